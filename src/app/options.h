#pragma once

// The program's command line: every option, declared in one table in the
// order the help lists them, read into the plain records the modules take.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/app.h"
#include "config/config.h"
#include "ratelimit/options.h"

namespace app {

struct Options {
  config::Flags config;
  ratelimit::Options rate_limit;
};

class OptionTable {
 public:
  // Declares the options on `parser`, which must outlive the table.
  explicit OptionTable(cli::App& parser);
  OptionTable(const OptionTable&) = delete;
  OptionTable& operator=(const OptionTable&) = delete;

  // The values the last parse left; the defaults before any parse.
  Options Values() const;

 private:
  std::shared_ptr<std::string> scrape_uri_;
  std::shared_ptr<bool> insecure_;
  std::shared_ptr<std::string> config_;
  std::shared_ptr<std::chrono::nanoseconds> rate_limit_interval_;
  std::shared_ptr<int64_t> rate_limit_size_;
  std::shared_ptr<bool> use_ratelimit_;
  std::shared_ptr<std::chrono::nanoseconds> timeout_offset_;
  std::shared_ptr<int64_t> max_targets_;
  std::shared_ptr<std::chrono::nanoseconds> series_ttl_;
  std::shared_ptr<bool> isolated_;
  std::shared_ptr<std::chrono::nanoseconds> idle_connection_timeout_;
  std::shared_ptr<std::string> tls_ca_file_;
  std::shared_ptr<int64_t> max_requests_;
  std::shared_ptr<int64_t> max_connections_;
  std::shared_ptr<std::chrono::nanoseconds> read_header_timeout_;
  std::shared_ptr<bool> incidents_;
  std::shared_ptr<std::string> statusio_api_;
  const cli::App& parser_;
};

}  // namespace app
