#pragma once

// Typed reading of YAML nodes by the configuration file's rules. Type errors
// are collected, with their lines, so that decoding can go on past them.

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace config::detail {

class Decoder {
 public:
  // Calls `on_key` for each pair of a mapping, in file order, so that a
  // repeated key ends with its last value. A node that is not a mapping is a
  // type error named after `into`.
  void Mapping(const YAML::Node& node, const std::string& into,
               const std::function<void(const std::string& key,
                                        const YAML::Node& value)>& on_key);

  void Text(const YAML::Node& node, std::string& out);
  void Int(const YAML::Node& node, int64_t& out);
  void Duration(const YAML::Node& node, std::chrono::nanoseconds& out);
  void Bool(const YAML::Node& node, bool& out);

  static bool IsNull(const YAML::Node& node);

  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  void TypeError(const YAML::Node& node, const std::string& into);

  std::vector<std::string> errors_;
};

}  // namespace config::detail
