/*
 * Decodes the YAML configuration file into two records read from the same text: ServiceKeys (log,
 * address, port, metrics path and the probe, web, collect and statusio sections) and ScrapeKeys
 * (scrape URI and insecure). ReadFile loads the bytes. Decode checks that the text holds a
 * document, parses it with yaml-cpp, and walks the mappings with a Decoder that collects type
 * errors and keeps going. Probe-related keys are stored as optionals, so only keys the file names
 * take part in the later overlay. DefaultServiceKeys gives the values used when the file is
 * missing or fails.
 */
#include "config/file.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>

#include "config/yamldecode.h"

namespace config {
namespace {

using detail::Decoder;

void DecodeLogging(Decoder& d, const YAML::Node& node, Logging& out) {
  // A null log section resets logging to Logging{}, not to the values DefaultServiceKeys sets.
  if (Decoder::IsNull(node)) {
    out = Logging{};
    return;
  }
  d.Mapping(node, "logger.Config", [&](const std::string& key, const YAML::Node& v) {
    if (key == "level") d.Text(v, out.level);
    else if (key == "log_path") d.Text(v, out.log_path);
    else if (key == "max_size") d.Text(v, out.max_size);
    else if (key == "max_age") d.Duration(v, out.max_age);
  });
}

// Decodes a key that is kept only when the file names it.
template <typename T, typename Decode>
void Optional(const YAML::Node& v, std::optional<T>& out, Decode decode) {
  // The optional is set whenever the key appears, to whatever decode leaves in a value that starts
  // as T{}.
  T value{};
  decode(v, value);
  out = value;
}

void DecodeProbe(Decoder& d, const YAML::Node& node, ProbeKeys& out) {
  // A null section leaves earlier keys untouched, unlike a null log section; unknown keys inside
  // it are ignored.
  if (Decoder::IsNull(node)) return;
  d.Mapping(node, "config.Probe", [&](const std::string& key, const YAML::Node& v) {
    auto duration = [&](const YAML::Node& n, std::chrono::nanoseconds& o) { d.Duration(n, o); };
    auto integer = [&](const YAML::Node& n, int64_t& o) { d.Int(n, o); };
    if (key == "timeout_offset") Optional(v, out.timeout_offset, duration);
    else if (key == "max_targets") Optional(v, out.max_targets, integer);
    else if (key == "series_ttl") Optional(v, out.series_ttl, duration);
    else if (key == "isolated") Optional(v, out.isolated, [&](const YAML::Node& n, bool& o) { d.Bool(n, o); });
    else if (key == "idle_connection_timeout") Optional(v, out.idle_connection_timeout, duration);
    else if (key == "tls_ca_file") Optional(v, out.tls_ca_file, [&](const YAML::Node& n, std::string& o) { d.Text(n, o); });
  });
}

// The web, collect and statusio sections fill the same ProbeKeys as probe, so in ComposeProbe each
// of their keys still yields to its flag.
void DecodeWeb(Decoder& d, const YAML::Node& node, ProbeKeys& out) {
  if (Decoder::IsNull(node)) return;
  d.Mapping(node, "config.Web", [&](const std::string& key, const YAML::Node& v) {
    if (key == "max_requests") Optional(v, out.max_requests, [&](const YAML::Node& n, int64_t& o) { d.Int(n, o); });
    else if (key == "max_connections") Optional(v, out.max_connections, [&](const YAML::Node& n, int64_t& o) { d.Int(n, o); });
    else if (key == "read_header_timeout") Optional(v, out.read_header_timeout, [&](const YAML::Node& n, std::chrono::nanoseconds& o) { d.Duration(n, o); });
  });
}

void DecodeCollect(Decoder& d, const YAML::Node& node, ProbeKeys& out) {
  if (Decoder::IsNull(node)) return;
  d.Mapping(node, "config.Collect", [&](const std::string& key, const YAML::Node& v) {
    if (key == "incidents") Optional(v, out.incidents, [&](const YAML::Node& n, bool& o) { d.Bool(n, o); });
  });
}

void DecodeStatusIO(Decoder& d, const YAML::Node& node, ProbeKeys& out) {
  if (Decoder::IsNull(node)) return;
  d.Mapping(node, "config.StatusIO", [&](const std::string& key, const YAML::Node& v) {
    if (key == "api_url") {
      Optional(v, out.statusio_api, [&](const YAML::Node& n, std::string& o) { d.Text(n, o); });
    }
  });
}

void DecodeInto(Decoder& d, const YAML::Node& root, ServiceKeys& out) {
  // Top-level keys not listed here are ignored without an error.
  d.Mapping(root, "exporter.Config", [&](const std::string& key, const YAML::Node& v) {
    if (key == "log")
      DecodeLogging(d, v, out.log);
    else if (key == "address")
      d.Text(v, out.address);
    else if (key == "port")
      d.Int(v, out.port);
    else if (key == "metricsPath")
      d.Text(v, out.metrics_path);
    else if (key == "probe")
      DecodeProbe(d, v, out.probe);
    else if (key == "web")
      DecodeWeb(d, v, out.probe);
    else if (key == "collect")
      DecodeCollect(d, v, out.probe);
    else if (key == "statusio")
      DecodeStatusIO(d, v, out.probe);
  });
}

void DecodeInto(Decoder& d, const YAML::Node& root, ScrapeKeys& out) {
  // Reads the same root as the service pass, so both records come from one file and each skips the
  // other's keys.
  d.Mapping(root, "config.Settings", [&](const std::string& key, const YAML::Node& v) {
    if (key == "scrape_uri") d.Text(v, out.scrape_uri);
    else if (key == "insecure") d.Bool(v, out.insecure);
  });
}

// A text with nothing but blank lines and comments holds no document.
bool HasDocument(const std::string& text) {
  // Example: "  # note\n\n" gives false and "port: 1" gives true. A '#' counts as a comment only
  // when nothing but spaces, tabs or carriage returns came before it on its line.
  bool line_start = true, comment = false;
  for (char c : text) {
    if (c == '\n') {
      line_start = true;
      comment = false;
      continue;
    }
    if (comment || c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '#' && line_start) {
      comment = true;
      continue;
    }
    return true;
  }
  return false;
}

// Decodes into a copy so that a failed decode leaves `out` as it was.
template <typename Record>
utils::Status DecodeRecord(const std::string& text, Record& out, bool* found) {
  // found stays false when there is no document or the parse throws; it turns true once a document
  // is parsed, even a null one.
  if (found) *found = false;
  YAML::Node root;
  try {
    // Only the first document is read; later ones are never parsed.
    if (!HasDocument(text)) return {};
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // The mark's line is 0-based, hence the +1.
    return utils::Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return utils::Error(std::string("yaml: ") + e.what());
  }
  if (found) *found = true;
  // A document holding only a null (or nothing but comments) changes nothing.
  if (Decoder::IsNull(root)) return {};
  Record copy = out;
  Decoder d;
  DecodeInto(d, root, copy);
  // Fields without a type error keep their new values, as decoding goes on
  // past a type error; callers never use a record after an error.
  out = copy;
  // All collected errors are reported together, each on its own indented line under one heading.
  if (d.Errors().empty()) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : d.Errors()) msg += "\n  " + e;
  return utils::Error(msg);
}

}  // namespace

utils::Result<std::string> ReadFile(const std::string& path, bool* opened) {
  // 4 << 20 is 4194304 bytes. Only a read that takes the total past this is rejected, so a file of
  // exactly that size is accepted.
  constexpr size_t kMaxConfigBytes = 4 << 20;
  if (opened) *opened = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::Error("open " + path + ": " + std::strerror(errno));
  // Set before reading, so a caller can tell a failed open from a failed or oversized read.
  if (opened) *opened = true;
  std::string text;
  char buf[65536];
  utils::Status status;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = utils::Error("read " + path + ": " + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      status = utils::Error("read " + path + ": file larger than 4 MiB");
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The descriptor was closed above on every path after a successful open, including the error
  // ones.
  if (!status.Ok()) return status.Error();
  return text;
}

const ServiceKeys& DefaultServiceKeys() {
  // Built once, on the first call. The probe keys stay unset, so ComposeProbe falls back to the
  // Probe defaults for them; 168 hours is seven days.
  static const ServiceKeys kDefaults = [] {
    ServiceKeys k;
    k.log.level = "debug";
    k.log.log_path = "./vantel.log";
    k.log.max_size = "10MB";
    k.log.max_age = std::chrono::hours(168);
    k.address = "127.0.0.1";
    k.port = 8080;
    k.metrics_path = "/metrics";
    return k;
  }();
  return kDefaults;
}

// found tells whether the text held a document at all; pass null when that does not matter.
utils::Status Decode(const std::string& text, ServiceKeys& out, bool* found) {
  return DecodeRecord(text, out, found);
}

utils::Status Decode(const std::string& text, ScrapeKeys& out, bool* found) {
  return DecodeRecord(text, out, found);
}


}  // namespace config
