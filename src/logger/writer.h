#pragma once

// Where finished log lines go. The logger hands a writer one whole line per
// call, under its lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"

namespace logger {

// The outcome of one write: the bytes that reached the target, and whether
// an error stopped it.
struct WriteResult {
  int64_t written = 0;
  utils::Status status;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view data) = 0;
  // The operating-system descriptor behind the writer, or -1; used only for
  // the terminal test.
  virtual int Fd() const { return -1; }
};

// Writes to a descriptor it does not own (standard error, standard output,
// or a descriptor a test passes in).
class FdWriter : public Writer {
 public:
  // `name` stands for the descriptor in error texts ("/dev/stderr").
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  WriteResult Write(std::string_view data) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string name_;
};

namespace detail {
// Writes all of `data` to `fd`, retrying short writes and interruptions;
// `name` is the target's name in the error text.
WriteResult WriteAll(int fd, std::string_view data, std::string_view name);

// "<op> <path>: <reason>" for a failed file operation with `errnum`.
utils::Error OsError(std::string_view op, std::string_view path, int errnum);
}  // namespace detail

}  // namespace logger
