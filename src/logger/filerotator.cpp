#include "logger/filerotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "utils/file.h"
#include "utils/format.h"

namespace logger {
namespace {

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) +
          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Opens a fresh, empty file at `path`.
utils::Result<detail::UniqueFd> createFile(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return detail::OsError("open", path, errno);
  return detail::UniqueFd(fd);
}

// Creates `dir` and its missing parents with permission bits 0755.
void makeDirectories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

FileRotator::FileRotator(std::string path, int64_t max_size,
                         std::chrono::nanoseconds max_age, Clock clock)
    : basePath(std::move(path)),
      maxSize(max_size),
      maxAge(max_age),
      clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

FileRotator::~FileRotator() = default;

std::string FileRotator::getLogPath(int n) const {
  return utils::Sprintf("%s.%d", basePath, n);
}

utils::Status FileRotator::setupCurrent() {
  if (current) return {};
  struct stat st {};
  if (::stat(basePath.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return detail::OsError("stat", basePath, err);
    auto created = createFile(basePath);
    if (!created) return created.Error();
    current = std::move(*created);
    size = 0;
    startTime = clock_();
    return {};
  }
  const int fd = ::open(basePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return detail::OsError("open", basePath, errno);
  current = detail::UniqueFd(fd);
  size = static_cast<int64_t>(st.st_size);
  startTime = modificationTime(st);
  return {};
}

bool FileRotator::shouldRotate() const {
  if (size > maxSize) return true;
  return clock_() - startTime > maxAge;
}

utils::Status FileRotator::rotate() {
  if (current) {
    // The descriptor is gone after close whatever it reports, so the file is
    // never written to or closed again; the next write reopens it.
    if (::close(current.release()) != 0) {
      return detail::OsError("close", basePath, errno);
    }
  }
  // A rotation that stopped part-way left the steps above shiftFrom_ done;
  // starting over would delete one more backup.
  for (int n = shiftFrom_; n >= 1; --n) {
    const std::string from = getLogPath(n);
    if (!utils::FileExists(from)) continue;
    if (n == keepFiles - 1) {
      if (::remove(from.c_str()) != 0) {
        shiftFrom_ = n;
        return detail::OsError("remove", from, errno);
      }
    } else {
      const std::string to = getLogPath(n + 1);
      if (::rename(from.c_str(), to.c_str()) != 0) {
        shiftFrom_ = n;
        return detail::OsError("rename " + from, to, errno);
      }
    }
  }
  shiftFrom_ = 0;
  const std::string first = getLogPath(1);
  if (::rename(basePath.c_str(), first.c_str()) != 0) {
    return detail::OsError("rename " + basePath, first, errno);
  }
  shiftFrom_ = keepFiles - 1;
  auto created = createFile(basePath);
  if (!created) return created.Error();
  current = std::move(*created);
  size = 0;
  startTime = clock_();
  return {};
}

WriteResult FileRotator::Write(std::string_view data) {
  if (auto status = setupCurrent(); !status.Ok()) return WriteResult{0, std::move(status)};
  if (shouldRotate()) {
    if (auto status = rotate(); !status.Ok()) return WriteResult{0, std::move(status)};
  }
  WriteResult res = detail::WriteAll(current.get(), data, basePath);
  if (res.status.Ok()) size += res.written;
  return res;
}

utils::Status FileRotator::Close() {
  if (!current) return {};
  if (::close(current.release()) != 0) {
    return detail::OsError("close", basePath, errno);
  }
  return {};
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size,
                                            std::chrono::nanoseconds max_age,
                                            FileRotator::Clock clock) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    // A directory that cannot be made shows up as failed writes later.
    makeDirectories(dir);
  }
  return std::make_shared<FileRotator>(std::move(path), max_size, max_age,
                                       std::move(clock));
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size,
                                            std::chrono::nanoseconds max_age) {
  return NewFileRotator(std::move(path), max_size, max_age, nullptr);
}

}  // namespace logger
