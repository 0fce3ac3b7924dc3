/*
 * Chooses a proxy URL per request from environment settings read once by FromEnvironment: the HTTP
 * and HTTPS proxy texts, plus the NO_PROXY list parsed into a direct-for-all flag, IP or CIDR
 * matches and domain-suffix matches. ProxyFor picks the text by scheme, answers empty for loopback
 * or excluded hosts, and only then checks and normalises the proxy address, so a bad setting fails
 * only the requests that would use it.
 */
#include "httpclient/proxy.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "httpclient/curl_handles.h"
#include "utils/ascii.h"

namespace httpclient {

namespace {
// An empty value counts as unset, so HTTP_PROXY="" lets http_proxy through; with neither set the
// result is empty.
std::string FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto v = env(name); v && !v->empty()) return *v;
  }
  return "";
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool SplitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  // "[::1]:8080" gives host "::1" and port "8080"; "[::1]" alone or "[::1]:" returns false,
  // leaving the caller to strip the brackets itself.
  if (entry.starts_with("[")) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= entry.size() || entry[close + 1] != ':') return false;
    host = entry.substr(1, close - 1);
    port = entry.substr(close + 2);
    return !port.empty();
  }
  // "::1" has its last colon at 1 and its first at 0, so the check below treats it as having no
  // port.
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return false;
  // More than one colon without brackets is a bare IPv6 address.
  if (entry.find(':') != colon) return false;
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
  return !port.empty();
}

utils::Result<std::string> NormaliseProxy(const std::string& raw) {
  std::string text = raw;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parts = detail::ParseURL(text, /*allow_any_scheme=*/true);
  if (!parts) {
    return utils::Error("invalid proxy address \"" + raw + "\": " + parts.Error().Text(),
                        parts.Error());
  }
  const std::string& scheme = parts->scheme;
  if (scheme == "socks5") {
    // Let the proxy resolve names, as it would for an HTTP proxy.
    return "socks5h" + parts->url.substr(scheme.size());
  }
  if (scheme != "http" && scheme != "https" && scheme != "socks5h") {
    return utils::Error("invalid proxy address \"" + raw +
                        "\": unsupported scheme \"" + scheme + "\"");
  }
  return parts->url;
}
}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<ProxyConfig::Address> ProxyConfig::ParseIP(std::string_view text) {
  const std::string s(text);
  Address a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.bytes[10] = 0xff;
    a.bytes[11] = 0xff;
    std::memcpy(&a.bytes[12], &v4, 4);
    a.v4 = true;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.bytes.data(), &v6, 16);
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0,    0,
                                                 0, 0, 0, 0, 0xff, 0xff};
    a.v4 = std::memcmp(a.bytes.data(), kMapped, 12) == 0;
    return a;
  }
  return std::nullopt;
}

bool ProxyConfig::IsLoopback(std::string_view host) {
  if (utils::ToLowerAscii(host) == "localhost") return true;
  const auto ip = ParseIP(host);
  if (!ip) return false;
  // Every 127.x.x.x address counts, judged by its first IPv4 byte; for IPv6 only ::1 does.
  if (ip->v4) return ip->bytes[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kLoopback6;
}

ProxyConfig ProxyConfig::FromEnvironment(const EnvLookup& env) {
  ProxyConfig c;
  c.http_proxy_ = FirstSet(env, "HTTP_PROXY", "http_proxy");
  c.https_proxy_ = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  // Only the HTTP proxy is dropped under CGI; HTTPS_PROXY still applies.
  if (auto cgi = env("REQUEST_METHOD"); cgi && !cgi->empty()) {
    c.http_proxy_.clear();
  }
  const std::string no_proxy = FirstSet(env, "NO_PROXY", "no_proxy");
  std::string_view rest(no_proxy);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // Entries are trimmed and lowered; empty ones, as in "a,,b" or after a trailing comma, are
    // skipped.
    const std::string entry = utils::ToLowerAscii(utils::TrimBlank(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view()
                                           : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      c.all_direct_ = true;
      continue;
    }
    // CIDR range.
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIP(std::string_view(entry).substr(0, slash));
      int bits = -1;
      const char* first = entry.data() + slash + 1;
      const char* last = entry.data() + entry.size();
      auto [ptr, ec] = std::from_chars(first, last, bits);
      const int max_bits = net && net->v4 ? 32 : 128;
      if (net && ec == std::errc() && ptr == last && bits >= 0 &&
          bits <= max_bits) {
        c.ip_matches_.push_back(
            IPMatch{*net, net->v4 ? bits + 96 : bits, std::string()});
      }
      continue;  // a malformed range matches nothing
    }
    std::string_view host = entry, port;
    std::string_view h, p;
    if (SplitHostPort(entry, h, p)) {
      host = h;
      port = p;
      if (host.empty()) continue;
    } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (auto ip = ParseIP(host)) {
      c.ip_matches_.push_back(IPMatch{*ip, -1, std::string(port)});
      continue;
    }
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host.empty() || host == ".") continue;
    DomainMatch d;
    // "example.com" becomes suffix ".example.com" with match_host set, covering the name itself
    // too; ".example.com" and "*.example.com" give the same suffix with match_host clear, covering
    // only subdomains.
    d.match_host = host.front() != '.';
    d.suffix = d.match_host ? "." + std::string(host) : std::string(host);
    d.port = std::string(port);
    c.domain_matches_.push_back(std::move(d));
  }
  return c;
}

// IP entries apply only when the host parses as an address of the same family; an entry's port
// applies only when it equals the request port written as decimal text.
bool ProxyConfig::Excluded(std::string_view host_in, int port) const {
  if (all_direct_) return true;
  const std::string host = utils::ToLowerAscii(host_in);
  const std::string port_text = std::to_string(port);
  if (auto ip = ParseIP(host)) {
    for (const IPMatch& m : ip_matches_) {
      if (m.ip.v4 != ip->v4) continue;
      if (!m.port.empty() && m.port != port_text) continue;
      const int bits = m.prefix < 0 ? 128 : m.prefix;
      bool same = true;
      for (int i = 0; i < 16 && same; ++i) {
        const int take = std::min(8, std::max(0, bits - i * 8));
        if (take == 0) break;
        const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - take));
        same = (m.ip.bytes[i] & mask) == (ip->bytes[i] & mask);
      }
      if (same) return true;
    }
  }
  for (const DomainMatch& m : domain_matches_) {
    const bool hit =
        host.ends_with(m.suffix) ||
        (m.match_host && host == std::string_view(m.suffix).substr(1));
    if (hit && (m.port.empty() || m.port == port_text)) return true;
  }
  return false;
}

utils::Result<std::string> ProxyConfig::ProxyFor(std::string_view scheme,
                                                 std::string_view host,
                                                 int port) const {
  const std::string s = utils::ToLowerAscii(scheme);
  const std::string& raw = s == "https"  ? https_proxy_
                           : s == "http" ? http_proxy_
                                         : std::string();
  if (raw.empty()) return std::string();
  if (IsLoopback(host) || Excluded(host, port)) return std::string();
  return NormaliseProxy(raw);
}

}  // namespace httpclient
