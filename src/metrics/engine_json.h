#pragma once

// What the readers of engines.h share: lenient JSON documents, their members
// as texts and lists, engine words on the status scale, and fetching a
// document that must answer 2xx. For the reader files only.

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "httpclient/client.h"
#include "logger/logger.h"
#include "metrics/events.h"
#include "metrics/json.h"
#include "metrics/reading.h"
#include "metrics/records.h"
#include "utils/ascii.h"
#include "utils/url.h"
#include "utils/utf8.h"

namespace metrics::engine_detail {

using Json = nlohmann::json;

// Pages of a paginated list read at most, per collection.
inline constexpr int kMaxListPages = 20;

inline utils::Error ShapeError(std::string_view engine, std::string_view what) {
  return utils::Error(std::string("json: not ") + std::string(engine) + " " + std::string(what),
                      utils::ErrorKind::kParse);
}

inline utils::Result<Json> ParseDocument(std::string_view body) {
  if (auto status = RefuseDeepNesting(body); !status.Ok()) return status.Error();
  try {
    if (!detail::NeedsRepair(body)) return Json::parse(body.begin(), body.end());
    detail::RepairedInput input(body);
    return Json::parse(detail::RepairedIterator(&input), detail::RepairedIterator());
  } catch (const std::exception& e) {
    return utils::Error(std::string("json: ") + e.what(), utils::ErrorKind::kParse);
  }
}

inline const Json* Member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

inline const Json* Path(const Json& j, std::initializer_list<std::string_view> keys) {
  const Json* at = &j;
  for (auto key : keys) {
    at = Member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// A member as text: strings as they are, numbers as written, anything else
// empty. Cut like every text taken from a page.
inline std::string Text(const Json* j) {
  if (j == nullptr) return {};
  std::string out;
  if (j->is_string()) {
    out = j->get_ref<const std::string&>();
  } else if (j->is_number_integer() || j->is_number_unsigned()) {
    out = j->dump();
  } else if (j->is_number_float()) {
    out = j->dump();
  } else if (j->is_boolean()) {
    out = j->get<bool>() ? "true" : "false";
  }
  if (out.size() > kMaxRecordTextBytes) out = std::string(utils::CutUtf8(out, kMaxRecordTextBytes));
  return out;
}

inline std::string Text(const Json& j, std::string_view key) { return Text(Member(j, key)); }

inline const Json& EmptyArray() {
  static const Json kEmpty = Json::array();
  return kEmpty;
}

// The array at `key`, or an empty one.
inline const Json& Array(const Json& j, std::string_view key) {
  const Json* a = Member(j, key);
  return a != nullptr && a->is_array() ? *a : EmptyArray();
}

// A word of an engine's vocabulary on the status scale; any other word is 0,
// with a debug log that names it.
inline StatusCode Word(const std::map<std::string, StatusCode, std::less<>>& words, std::string_view word,
                std::string_view engine) {
  if (auto it = words.find(word); it != words.end()) return it->second;
  logger::Debug(logger::Fields{{"engine", std::string(engine)}, {"word", std::string(word)}},
                "An engine's word that maps to no state");
  return 0;
}

inline utils::Status AddComponent(PageReading& r, std::string name, StatusCode status,
                           std::string_view engine) {
  if (r.components.size() >= kMaxPageComponents) {
    return utils::Error("more than " + std::to_string(kMaxPageComponents) + " components on the " +
                            std::string(engine) + " page",
                        utils::ErrorKind::kParse);
  }
  r.components.push_back({std::move(name), status});
  return {};
}

// Components named in several places take their worst state.
inline void SetWorst(std::map<std::string, StatusCode>& states, const std::string& name, StatusCode s) {
  auto [it, made] = states.try_emplace(name, s);
  if (!made) it->second = std::max(it->second, s);
}

inline utils::Status TakeComponents(PageReading& r, const std::map<std::string, StatusCode>& states,
                             std::string_view engine) {
  for (const auto& [name, s] : states) {
    if (auto status = AddComponent(r, name, s, engine); !status.Ok()) return status;
  }
  return {};
}

// A date that may come without a zone, which then means UTC.
inline std::optional<double> DateUTC(std::string text, std::string_view what) {
  if (text.size() >= 19 && text.find_first_of("Zz+", 19) == std::string::npos &&
      text.find('-', 19) == std::string::npos) {
    text += 'Z';
  }
  return EventDate(text, what);
}

// The target with its path and query replaced.
inline utils::Result<std::string> At(std::string_view target, std::string_view path,
                              std::string_view query = {}) {
  auto url = utils::ParseUrl(target);
  if (!url) return url.Error();
  url->path = std::string(path);
  url->query = std::string(query);
  url->force_query = false;
  url->fragment.clear();
  url->has_fragment = false;
  return url->String();
}

// A document must answer 2xx; any other answer is a document of the wrong
// shape.
inline utils::Status Answered2xx(const httpclient::Response& r) {
  if (r.status < 200 || r.status > 299) {
    return utils::Error("answered " + std::to_string(r.status), utils::ErrorKind::kParse);
  }
  return {};
}

// The body of a fetched document, or why there is none (logged).
inline utils::Result<std::string> BodyOf(utils::Result<httpclient::Response> res) {
  if (!res) {
    logger::Error(logger::Fields{{"error", res.Error()}}, "Error fetching status page");
    return res.Error();
  }
  return std::move(res->body);
}

inline utils::Result<std::string> Fetch(const ReadContext& ctx, const utils::Result<std::string>& url) {
  if (!url) return utils::Errorf("failed to parse URL: %w", url.Error());
  return BodyOf(ctx.client.Get(*url, Answered2xx));
}

// Two documents that do not depend on each other, asked for together.
inline std::pair<utils::Result<std::string>, utils::Result<std::string>> FetchBoth(
    const ReadContext& ctx, const utils::Result<std::string>& first,
    const utils::Result<std::string>& second) {
  if (!first || !second) return {Fetch(ctx, first), Fetch(ctx, second)};
  auto [one, two] = ctx.client.DoBoth({httpclient::Method::kGet, *first}, Answered2xx,
                                      {httpclient::Method::kGet, *second}, Answered2xx);
  return {BodyOf(std::move(one)), BodyOf(std::move(two))};
}

inline std::string HostOf(std::string_view target) {
  auto url = utils::ParseUrl(target);
  if (!url) return {};
  std::string host = url->host;
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    host.resize(colon);
  }
  return utils::ToLowerAscii(host);
}

inline bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace metrics::engine_detail
