#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace httpclient {

// Looks up one environment variable; none when it is not set.
using EnvLookup =
    std::function<std::optional<std::string>(const std::string& name)>;

// Reads the process environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

// Proxy choice from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (each also in lower
// case; the upper-case name wins when both are set and not empty).
//
// NO_PROXY is a comma-separated list: "*" for every host; an IP address or a
// CIDR range; a host name, which also covers its subdomains ("example.com"
// covers "www.example.com"); a name with a leading "." or "*." covering only
// subdomains. Any entry but "*" may carry ":port" to apply to that port only.
//
// Requests to "localhost" and to loopback addresses never go through a
// proxy: a remote proxy would reach its own loopback, not ours. Under CGI
// (REQUEST_METHOD set) HTTP_PROXY is ignored, since there it may come from a
// client's "Proxy:" request header.
class ProxyConfig {
 public:
  static ProxyConfig FromEnvironment(const EnvLookup& env);

  // The proxy URL for a request to scheme://host:port, or an empty text to
  // connect directly. Fails when the chosen proxy address is unusable.
  utils::Result<std::string> ProxyFor(std::string_view scheme,
                                      std::string_view host, int port) const;

 private:
  struct Address {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 stored as ::ffff:a.b.c.d
    bool v4 = false;
  };
  struct IPMatch {
    Address ip;
    int prefix = -1;  // -1: whole address must equal
    std::string port;
  };
  struct DomainMatch {
    std::string suffix;  // always begins with "."
    bool match_host = false;
    std::string port;
  };

  static std::optional<Address> ParseIP(std::string_view text);
  static bool IsLoopback(std::string_view host);
  bool Excluded(std::string_view host, int port) const;

  std::string http_proxy_;
  std::string https_proxy_;
  bool all_direct_ = false;
  std::vector<IPMatch> ip_matches_;
  std::vector<DomainMatch> domain_matches_;
};

}  // namespace httpclient
