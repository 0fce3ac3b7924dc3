// Writers on descriptors, and the text that is both printed on standard
// output and logged.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <source_location>
#include <string>

#include "logger/internal.h"
#include "logger/logger.h"
#include "logger/writer.h"
#include "utils/ascii.h"

namespace logger {
namespace detail {

utils::Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) {
    reason[0] = utils::ToLowerAscii(reason[0]);
  }
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return utils::Error(std::move(text));
}

WriteResult WriteAll(int fd, std::string_view data, std::string_view name) {
  WriteResult result;
  while (static_cast<size_t>(result.written) < data.size()) {
    const ssize_t n =
        ::write(fd, data.data() + result.written,
                data.size() - static_cast<size_t>(result.written));
    if (n < 0) {
      if (errno == EINTR) continue;
      result.status = OsError("write", name, errno);
      return result;
    }
    result.written += n;
  }
  return result;
}

}  // namespace detail

WriteResult FdWriter::Write(std::string_view data) {
  return detail::WriteAll(fd_, data, name_);
}

void LogOutputText(const std::string& text) {
  // What reaches standard output is best effort: a closed or full stream
  // must not stop the caller, and the record below still carries the text.
  (void)detail::WriteAll(STDOUT_FILENO, text, "/dev/stdout");
  if (Enabled(Level::kInfo)) {
    detail::Emit(Level::kInfo, std::source_location::current(), text, {});
  }
}

}  // namespace logger
