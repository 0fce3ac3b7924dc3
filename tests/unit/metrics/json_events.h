#pragma once

// A JSON event decoder that writes each event down as a line, for either
// reader (nlohmann's, and ours through SaxParseRepaired): what holds the
// two readers to each other in the unit tests and in the fuzz target.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace metrics::testing {

class JsonEvents {
 public:
  bool null() { return Add("null"); }
  bool boolean(bool v) { return Add(v ? "true" : "false"); }
  bool number_integer(std::int64_t v) { return Add("int " + std::to_string(v)); }
  bool number_unsigned(std::uint64_t v) { return Add("uint " + std::to_string(v)); }
  bool number_float(double, const std::string& text) { return Add("float " + text); }
  bool string(std::string& v) { return Add("string " + v); }
  bool binary(nlohmann::json::binary_t&) { return Add("binary"); }
  bool key(std::string& k) { return Add("key " + k); }
  bool start_object(std::size_t) { return Add("{"); }
  bool end_object() { return Add("}"); }
  bool start_array(std::size_t) { return Add("["); }
  bool end_array() { return Add("]"); }
  // nlohmann's and ours.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }
  bool parse_error(std::size_t, const std::string& what) {
    error = what;
    return false;
  }

  std::vector<std::string> events;
  std::string error;

 private:
  bool Add(std::string e) {
    events.push_back(std::move(e));
    return true;
  }
};

}  // namespace metrics::testing
