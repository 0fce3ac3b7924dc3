#pragma once

// Splits the command line into option, value and positional tokens, reading
// argument files ("@path") as it reaches them.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace cli::detail {

struct Token {
  enum class Kind { kEnd, kLong, kShort, kArg, kError };
  Kind kind = Kind::kEnd;
  // Long: the name (after the dashes, before "="); short: the one
  // character; arg: the word; error: the error text.
  std::string value;
  // Index of the command-line word this token came from (for words read
  // from an argument file, the index of the "@" word).
  size_t origin = 0;
};

// Limits on argument files. A file that names itself, or a device that
// never ends, must not make the parser loop or eat all memory.
inline constexpr size_t kMaxArgFileLine = 64 * 1024;
inline constexpr size_t kMaxArgFileBytes = 16 * 1024 * 1024;
inline constexpr int kMaxArgFiles = 256;

// Reads an argument file: one word per line, "#" lines skipped, a carriage
// return before the line feed removed. `budget` is the number of bytes that
// may still be read and is reduced by what was read.
utils::Result<std::vector<std::string>> ReadArgumentsFile(std::string_view path,
                                                          size_t& budget);

class Tokenizer {
 public:
  // `short_takes_value` tells whether a short option (one character) takes
  // a value; that decides how the rest of "-xyz" is read.
  Tokenizer(const std::vector<std::string>& args,
            std::function<bool(std::string_view)> short_takes_value);

  Token Next();
  // Puts a token back; the next call of Next() returns it.
  void Push(Token token);

 private:
  struct Word {
    std::string text;
    size_t origin;
  };

  Token ShortGroup(std::string group, size_t origin);

  std::deque<Word> words_;
  std::vector<Token> pushed_;
  // Rest of a group of switches such as "-hx" after "h" was returned.
  std::string pending_shorts_;
  size_t pending_origin_ = 0;
  bool args_only_ = false;
  std::function<bool(std::string_view)> short_takes_value_;
  size_t file_budget_ = kMaxArgFileBytes;
  int files_read_ = 0;
};

}  // namespace cli::detail
