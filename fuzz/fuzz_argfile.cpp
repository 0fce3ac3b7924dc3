// The command-line tokenizer with argument files ("@path"). The fuzzer's
// bytes make up to four files, "a" to "d", in a directory of this process;
// the command line names the first ("@<dir>/a") and any line of a file that
// starts with "@" names a file of that directory, so nested and repeated
// references are reached while no input can make the tokenizer read a path
// outside it (a terminal or pipe would block the run).

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cli/tokenizer.h"

namespace {

using cli::detail::Token;

const std::string& FileDir() {
  static const std::string dir = [] {
    std::string d = "/tmp/vantel-fuzz-argfile." + std::to_string(::getpid());
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

// A word of the command line or of a file line: "@x" is pointed into this
// process's directory, with any "/" of x made harmless.
std::string confine(std::string_view word) {
  if (!word.starts_with("@") || word.size() == 1) return std::string(word);
  std::string name(word.substr(1));
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // "." and ".." would name the directory and its parent.
  if (name == "." || name == "..") name = "_" + name;
  return "@" + FileDir() + "/" + name;
}

std::string ConfineLines(std::string_view content) {
  std::string out;
  while (!content.empty()) {
    const std::size_t nl = content.find('\n');
    out += confine(content.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out += '\n';
    content.remove_prefix(nl + 1);
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void RemoveFiles() {
  for (const char* name : {"a", "b", "c", "d"}) {
    ::unlink((FileDir() + "/" + name).c_str());
  }
  ::rmdir(FileDir().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FileDir();
  std::atexit(RemoveFiles);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int files = in.ConsumeIntegralInRange(1, 4);
  const int extra = in.ConsumeIntegralInRange(0, 3);
  // Which one-character options take a value.
  const auto takes_value = in.ConsumeIntegral<uint32_t>();

  std::vector<std::string> args{"@" + FileDir() + "/a"};
  for (int i = 0; i < extra; ++i) args.push_back(confine(in.ConsumeRandomLengthString(32)));
  for (int i = 0; i < 4; ++i) {
    const std::string path = FileDir() + "/" + static_cast<char>('a' + i);
    if (i >= files) {
      ::unlink(path.c_str());
      continue;
    }
    const std::string content =
        i + 1 == files ? in.ConsumeRemainingBytesAsString() : in.ConsumeRandomLengthString();
    WriteFile(path, ConfineLines(content));
  }

  cli::detail::Tokenizer tok(args, [takes_value](std::string_view name) {
    return !name.empty() && ((takes_value >> (static_cast<unsigned char>(name[0]) % 32)) & 1U);
  });
  // Each file may be read at most kMaxArgFiles times and is small, so the
  // number of tokens is bounded; running past the bound is a loop.
  const std::size_t bound =
      (size + 1) * static_cast<std::size_t>(cli::detail::kMaxArgFiles + 1) + 64;
  std::size_t n = 0;
  for (;; ++n) {
    FUZZ_CHECK(n <= bound);
    const Token t = tok.Next();
    FUZZ_CHECK(t.origin < args.size() || t.kind == Token::Kind::kEnd);
    switch (t.kind) {
      case Token::Kind::kEnd:
        break;
      case Token::Kind::kLong:
        FUZZ_CHECK(t.value.find('=') == std::string::npos);
        continue;
      case Token::Kind::kShort:
        FUZZ_CHECK(t.value.size() <= 4);
        continue;
      case Token::Kind::kArg:
        continue;
      case Token::Kind::kError:
        FUZZ_CHECK(!t.value.empty());
        continue;
    }
    break;
  }
  // The end stays the end.
  FUZZ_CHECK(tok.Next().kind == Token::Kind::kEnd);
  return 0;
}
