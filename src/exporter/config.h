#pragma once

#include <cstdint>
#include <string>

#include "config/settings.h"
#include "logger/config.h"
#include "utils/error.h"

namespace exporter {

// The service settings, read once at set-up.
struct Config {
  logger::Config Logging;
  std::string Address;
  int64_t Port = 0;
  std::string MetricsPath;
};

// The built-in defaults that a new server starts from.
const Config& DefaultConfig();

// The configuration file's path: the --config option, fixed once the command
// line has been parsed.
const std::string& ConfigPath();
void RegisterConfigOption();

// Decoding of a YAML text into a record by the file's rules: the first
// document only, unknown keys ignored, the last of repeated keys wins, null
// sets zero, type errors collected (each with its line) while decoding goes
// on, a syntax error decodes nothing. `found_document` tells whether the
// text held a document at all.
utils::MaybeError Decode(const std::string& text, Config& out,
                         bool* found_document = nullptr);
utils::MaybeError Decode(const std::string& text, config::Settings& out,
                         bool* found_document = nullptr);

// The whole text of the configuration file at `path`. A configuration file
// is small: one larger than 4 MiB (or an endless one such as /dev/zero) is an
// error rather than a hang. `opened` tells whether the open succeeded.
utils::Result<std::string> ReadConfigFile(const std::string& path, bool* opened = nullptr);

// Reads the configuration file into `record`. A path whose status cannot be
// read is logged and is no error; a file without a document gives "EOF".
utils::MaybeError Unpack(Config& record);
utils::MaybeError Unpack(config::Settings& record);

}  // namespace exporter
