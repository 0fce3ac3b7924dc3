/*
 * Reads the configuration file and decodes its YAML into either the service Config or the scrape
 * Settings. Unpack checks that the file exists, reads it with ReadConfigFile's bounded loop and
 * hands the text to decode. decode parses once, fills a copy through a Decoder and joins the
 * collected type errors into one message. The path comes from the --config option that
 * RegisterConfigOption installs, so Unpack reads the intended file only after the command line is
 * parsed.
 */
#include "exporter/config.h"

#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/app.h"
#include "exporter/yamldecode.h"
#include "logger/logger.h"
#include "utils/file.h"

namespace exporter {
namespace {

using detail::Decoder;

void decodeLogging(Decoder& d, const YAML::Node& node, logger::Config& out) {
  // A `log:` key with a null value resets the whole logging record to empty, not to
  // DefaultConfig's values.
  if (Decoder::IsNull(node)) {
    out = logger::Config{};
    return;
  }
  d.Mapping(node, "logger.Config", [&](const std::string& key, const YAML::Node& v) {
    if (key == "level") d.Text(v, out.Level);
    else if (key == "log_path") d.Text(v, out.LogPath);
    else if (key == "max_size") d.Text(v, out.MaxSize);
    else if (key == "max_age") d.Duration(v, out.MaxAge);
  });
}

void decodeInto(Decoder& d, const YAML::Node& root, Config& out) {
  d.Mapping(root, "exporter.Config", [&](const std::string& key, const YAML::Node& v) {
    // Each known key goes to one typed reader; any other key is skipped without an error.
    if (key == "log") decodeLogging(d, v, out.Logging);
    else if (key == "address") d.Text(v, out.Address);
    else if (key == "port") d.Int(v, out.Port);
    else if (key == "metricsPath") d.Text(v, out.MetricsPath);
  });
}

void decodeInto(Decoder& d, const YAML::Node& root, config::Settings& out) {
  d.Mapping(root, "config.Settings", [&](const std::string& key, const YAML::Node& v) {
    if (key == "scrape_uri") d.Text(v, out.ScrapeUri);
    else if (key == "insecure") d.Bool(v, out.Insecure);
  });
}

// A text with nothing but blank lines and comments holds no document.
bool hasDocument(const std::string& text) {
  // lineStart is never cleared, so an indented "# note" still counts as a comment. A '#' after
  // other text on the line is never reached, because that text already returned true.
  bool lineStart = true, comment = false;
  for (char c : text) {
    if (c == '\n') {
      lineStart = true;
      comment = false;
      continue;
    }
    if (comment || c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '#' && lineStart) {
      comment = true;
      continue;
    }
    return true;
  }
  return false;
}

// Decodes into a copy so that a failed decode leaves `out` as it was.
template <typename Record>
utils::MaybeError decode(const std::string& text, Record& out, bool* found) {
  if (found) *found = false;
  YAML::Node root;
  try {
    // Only the first document is read; later ones are never parsed.
    if (!hasDocument(text)) return std::nullopt;
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // A syntax error returns before any field is touched, reporting a one-based line.
    return utils::Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return utils::Error(std::string("yaml: ") + e.what());
  }
  if (found) *found = true;
  // A document holding only a null (or nothing but comments) changes nothing.
  if (Decoder::IsNull(root)) return std::nullopt;
  Record copy = out;
  Decoder d;
  decodeInto(d, root, copy);
  // Fields without a type error keep their new values, as decoding goes on
  // past a type error; callers never use a record after an error.
  out = copy;
  if (d.errors().empty()) return std::nullopt;
  std::string msg = "yaml: unmarshal errors:";
  // Each type error goes on its own indented line under one header, so two bad keys give a
  // three-line message.
  for (const auto& e : d.errors()) msg += "\n  " + e;
  return utils::Error(msg);
}

template <typename Record>
utils::MaybeError unpack(Record& record) {
  const std::string& path = ConfigPath();
  // When FileExists reports false, the error is only logged: the record keeps its values and no
  // error is returned.
  if (!utils::FileExists(path)) {
    logger::Errorf("%s file not found", path);
    return std::nullopt;
  }
  bool opened = false;
  auto text = ReadConfigFile(path, &opened);
  if (!text) {
    // Only open failures are logged here; a read error or an oversized file is returned without a
    // log line.
    if (!opened) logger::Error("Failed to open config file: ", text.error());
    return text.error();
  }
  bool found = false;
  auto err = decode(*text, record, &found);
  if (err) return err;
  if (!found) return utils::Error("EOF");
  return std::nullopt;
}

}  // namespace

utils::Result<std::string> ReadConfigFile(const std::string& path, bool* opened) {
  // 4 << 20 is 4194304 bytes, which is 4 MiB.
  constexpr size_t kMaxConfigBytes = 4 << 20;
  if (opened) *opened = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::Error("open " + path + ": " + std::strerror(errno));
  if (opened) *opened = true;
  std::string text;
  char buf[65536];
  utils::MaybeError err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = utils::Error("read " + path + ": " + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    // Checked before appending, so the text never exceeds 4 MiB and an endless source stops at the
    // first read that would cross the limit.
    if (text.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      err = utils::Error("read " + path + ": file larger than 4 MiB");
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The descriptor is closed on every exit from the loop before any error is returned.
  if (err) return *err;
  return text;
}

const Config& DefaultConfig() {
  // Built once, on the first call. A max_age of 168 hours is one week.
  static const Config defaults = [] {
    Config c;
    c.Logging.Level = "debug";
    c.Logging.LogPath = "./vantel.log";
    c.Logging.MaxSize = "10MB";
    c.Logging.MaxAge = std::chrono::hours(168);
    c.Address = "127.0.0.1";
    c.Port = 8080;
    c.MetricsPath = "/metrics";
    return c;
  }();
  return defaults;
}

utils::MaybeError Decode(const std::string& text, Config& out, bool* found) {
  return decode(text, out, found);
}

utils::MaybeError Decode(const std::string& text, config::Settings& out, bool* found) {
  return decode(text, out, found);
}

utils::MaybeError Unpack(Config& record) { return unpack(record); }
utils::MaybeError Unpack(config::Settings& record) { return unpack(record); }

}  // namespace exporter

namespace exporter {
namespace {

std::shared_ptr<std::string>& configPath() {
  // Starts as the built-in path, so ConfigPath has a value even before RegisterConfigOption runs.
  static std::shared_ptr<std::string> value =
      std::make_shared<std::string>("/etc/mirel-exporter/vantel.yaml");
  return value;
}

}  // namespace

const std::string& ConfigPath() { return *configPath(); }

void RegisterConfigOption() {
  // Taking the pointer the parser returns means parsing writes straight into the string ConfigPath
  // reads.
  configPath() = cli::String(cli::Default(), "config", "Configuration file",
                             "/etc/mirel-exporter/vantel.yaml", 'c');
  cli::SetShort(cli::Default(), "help", 'h');
}

}  // namespace exporter
