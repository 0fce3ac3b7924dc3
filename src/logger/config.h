#pragma once

#include <chrono>
#include <string>

namespace logger {

// The logging settings of the configuration file (the `log` mapping).
struct Config {
  std::string Level;
  std::string LogPath;
  std::string MaxSize;  // a byte size, read when the log is set up
  std::chrono::nanoseconds MaxAge{0};
};

}  // namespace logger
