#include "cli/tokenizer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "utils/format.h"
#include "utils/utf8.h"

namespace cli::detail {
namespace {

// Owns a file descriptor for the duration of one read.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

std::string SystemErrorText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Length in bytes of the UTF-8 character that starts `s`: the length its
// lead byte announces when that many continuation bytes follow, otherwise 1,
// so the parser always moves forward. Only the shape of the sequence counts,
// so an overlong form or a surrogate stays one option letter.
size_t CharLength(std::string_view s) {
  const size_t n = utils::Utf8LengthFromLead(s[0]);
  if (n <= 1 || n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if (!utils::IsUtf8Continuation(s[i])) return 1;
  }
  return n;
}

}  // namespace

utils::Result<std::vector<std::string>> ReadArgumentsFile(std::string_view path,
                                                          size_t& budget) {
  const std::string p(path);
  // A path with a NUL byte (possible from a line of another argument file)
  // would be silently cut short by the system call.
  if (p.find('\0') != std::string::npos) {
    return utils::Errorf("failed to open arguments file %q: %s", p,
                         SystemErrorText(EINVAL));
  }
  FileDescriptor fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    return utils::Errorf("failed to open arguments file %q: %s", p,
                         SystemErrorText(errno));
  }
  auto read_error = [&p](const std::string& why) {
    return utils::Errorf("failed to read arguments from %q: %s", p, why);
  };

  std::vector<std::string> words;
  std::string line;
  bool line_started = false;
  auto finish_line = [&]() -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxArgFileLine) return false;
    if (line.empty() || line[0] != '#') words.push_back(std::move(line));
    line.clear();
    line_started = false;
    return true;
  };

  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(SystemErrorText(errno));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > budget) {
      return read_error("arguments files too large");
    }
    budget -= static_cast<size_t>(n);
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      // One byte of slack for a carriage return that may precede the line
      // feed still to come.
      if (line.size() + part.size() > kMaxArgFileLine + 1) {
        return read_error("line too long");
      }
      line.append(part);
      line_started = true;
      if (nl == std::string_view::npos) break;
      if (!finish_line()) return read_error("line too long");
      chunk.remove_prefix(nl + 1);
    }
  }
  if (line_started && !finish_line()) return read_error("line too long");
  return words;
}

Tokenizer::Tokenizer(const std::vector<std::string>& args,
                     std::function<bool(std::string_view)> short_takes_value)
    : short_takes_value_(std::move(short_takes_value)) {
  for (size_t i = 0; i < args.size(); ++i) words_.push_back(Word{args[i], i});
}

void Tokenizer::Push(Token token) { pushed_.push_back(std::move(token)); }

Token Tokenizer::Next() {
  if (!pushed_.empty()) {
    Token t = std::move(pushed_.back());
    pushed_.pop_back();
    return t;
  }
  if (!pending_shorts_.empty()) {
    std::string group = std::move(pending_shorts_);
    pending_shorts_.clear();
    return ShortGroup(std::move(group), pending_origin_);
  }
  for (;;) {
    if (words_.empty()) return Token{Token::Kind::kEnd, "", 0};
    Word w = std::move(words_.front());
    words_.pop_front();
    const std::string& text = w.text;

    if (args_only_) return Token{Token::Kind::kArg, text, w.origin};
    if (text == "--") {
      args_only_ = true;
      continue;
    }
    if (text.starts_with("--")) {
      std::string name = text.substr(2);
      const size_t eq = name.find('=');
      if (eq != std::string::npos) {
        // A value attached with "=" is taken as written: it is never an
        // argument file.
        Push(Token{Token::Kind::kArg, name.substr(eq + 1), w.origin});
        name.resize(eq);
      }
      return Token{Token::Kind::kLong, std::move(name), w.origin};
    }
    if (text.starts_with("-")) {
      if (text.size() == 1) return Token{Token::Kind::kShort, "", w.origin};
      return ShortGroup(text.substr(1), w.origin);
    }
    if (text.starts_with("@")) {
      const std::string path = text.substr(1);
      if (path.empty()) {
        return Token{Token::Kind::kError,
                     "expected @ file to expand arguments from", w.origin};
      }
      if (files_read_ >= kMaxArgFiles) {
        return Token{Token::Kind::kError,
                     utils::Sprintf("failed to read arguments from %q: %s",
                                    path, "too many arguments files"),
                     w.origin};
      }
      ++files_read_;
      auto lines = ReadArgumentsFile(path, file_budget_);
      if (!lines.Ok()) {
        return Token{Token::Kind::kError, lines.Error().Text(), w.origin};
      }
      for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
        words_.push_front(Word{std::move(*it), w.origin});
      }
      continue;
    }
    return Token{Token::Kind::kArg, text, w.origin};
  }
}

Token Tokenizer::ShortGroup(std::string group, size_t origin) {
  const size_t len = CharLength(group);
  std::string name = group.substr(0, len);
  std::string rest = group.substr(len);
  if (short_takes_value_(name)) {
    // "-c/path": the rest of the word is the value, taken as written.
    if (!rest.empty()) Push(Token{Token::Kind::kArg, std::move(rest), origin});
  } else {
    // "-hx": the rest holds further short options.
    pending_shorts_ = std::move(rest);
    pending_origin_ = origin;
  }
  return Token{Token::Kind::kShort, std::move(name), origin};
}

}  // namespace cli::detail
