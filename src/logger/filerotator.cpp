/*
 * Writes log data to one file and rotates it by size or age. Write opens the file lazily through
 * SetupCurrent, asks ShouldRotate, runs Rotate when due and then appends, adding the written count
 * to size_. Rotate shifts the backups up by one number, moves the current file to .1 and creates a
 * new one, and shift_from_ carries a rotation that stopped part-way over to the next call.
 */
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

std::chrono::system_clock::time_point ModificationTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) +
          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Opens a fresh, empty file at `path`.
utils::Result<detail::UniqueFd> CreateFile(const std::string& path) {
  // O_TRUNC empties any file found at the path; callers create only after stat reported the path
  // missing or after moving the file away.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return detail::OsError("open", path, errno);
  return detail::UniqueFd(fd);
}

// Creates `dir` and its missing parents with permission bits 0755.
void MakeDirectories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  // Builds the path one component at a time; root, . and .. are joined but not made, and the first
  // mkdir failure other than EEXIST stops the walk.
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

FileRotator::FileRotator(std::string path, int64_t max_size, std::chrono::nanoseconds max_age,
                         Clock clock)
    : base_path_(std::move(path)),
      max_size_(max_size),
      max_age_(max_age),
      clock_(std::move(clock)) {
  std::filesystem::path dir = std::filesystem::path(base_path_).parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    // A directory that cannot be made shows up as failed writes later.
    MakeDirectories(dir);
  }
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

FileRotator::~FileRotator() = default;

std::string FileRotator::GetLogPath(int n) const { return utils::Sprintf("%s.%d", base_path_, n); }

utils::Status FileRotator::SetupCurrent() {
  if (current_) return {};
  struct stat st {};
  if (::stat(base_path_.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return detail::OsError("stat", base_path_, err);
    auto created = CreateFile(base_path_);
    if (!created) return created.Error();
    current_ = std::move(*created);
    size_ = 0;
    start_time_ = clock_();
    return {};
  }
  // An existing file is appended to, with its size from stat and its age counted from its last
  // modification, so a restart keeps the rotation schedule.
  const int fd = ::open(base_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return detail::OsError("open", base_path_, errno);
  current_ = detail::UniqueFd(fd);
  size_ = static_cast<int64_t>(st.st_size);
  start_time_ = ModificationTime(st);
  return {};
}

bool FileRotator::ShouldRotate() const {
  // Both limits are strict and are checked before the write: with max_size 100 and size 90, a
  // 50-byte write still lands (size 140) and the next write rotates first.
  if (size_ > max_size_) return true;
  return clock_() - start_time_ > max_age_;
}

utils::Status FileRotator::Rotate() {
  if (current_) {
    // The descriptor is gone after close whatever it reports, so the file is
    // never written to or closed again; the next write reopens it.
    if (::close(current_.Release()) != 0) {
      return detail::OsError("close", base_path_, errno);
    }
  }
  // A rotation that stopped part-way left the steps above shift_from_ done;
  // starting over would delete one more backup.
  for (int n = shift_from_; n >= 1; --n) {
    const std::string from = GetLogPath(n);
    if (!utils::FileExists(from)) continue;
    if (n == kKeepFiles - 1) {
      if (::remove(from.c_str()) != 0) {
        shift_from_ = n;
        return detail::OsError("remove", from, errno);
      }
    } else {
      const std::string to = GetLogPath(n + 1);
      if (::rename(from.c_str(), to.c_str()) != 0) {
        shift_from_ = n;
        return detail::OsError("rename " + from, to, errno);
      }
    }
  }
  // Set before moving the current file, so a failed rename retries only that step.
  shift_from_ = 0;
  const std::string first = GetLogPath(1);
  if (::rename(base_path_.c_str(), first.c_str()) != 0) {
    return detail::OsError("rename " + base_path_, first, errno);
  }
  // Reset as soon as the current file has moved: if creating the new one fails, the next Write
  // finds the path missing and SetupCurrent creates it.
  shift_from_ = kKeepFiles - 1;
  auto created = CreateFile(base_path_);
  if (!created) return created.Error();
  current_ = std::move(*created);
  size_ = 0;
  start_time_ = clock_();
  return {};
}

WriteResult FileRotator::Write(std::string_view data) {
  if (auto status = SetupCurrent(); !status.Ok()) return WriteResult{0, std::move(status)};
  if (ShouldRotate()) {
    if (auto status = Rotate(); !status.Ok()) return WriteResult{0, std::move(status)};
  }
  WriteResult res = detail::WriteAll(current_.Get(), data, base_path_);
  if (res.status.Ok()) size_ += res.written;
  return res;
}

utils::Status FileRotator::Close() {
  if (!current_) return {};
  // Release empties current_ before close, so a later Close returns at once.
  if (::close(current_.Release()) != 0) {
    return detail::OsError("close", base_path_, errno);
  }
  return {};
}

}  // namespace logger
