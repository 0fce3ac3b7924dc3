#pragma once

// The log file of the file form: appends each line to one file and, before a
// write, rotates that file when it has grown past a size or lived past an
// age, keeping four numbered backups ("<path>.1" is the most recent).
//
// The rotator has no lock of its own: the logger calls it under its lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logger/unique_fd.h"
#include "logger/writer.h"
#include "utils/error.h"

namespace logger {

class FileRotator : public Writer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A rotator for `path`; creates the path's directory (0755) when it does
  // not exist. Never fails: a file that cannot be opened shows up as failed
  // writes. `clock` gives the time used for ages (for tests that move time);
  // a null one is the system clock.
  FileRotator(std::string path, int64_t max_size, std::chrono::nanoseconds max_age,
              Clock clock = nullptr);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Appends `data` to the current file, rotating first when due. On failure
  // the data is not written (or only the returned count of it) and the next
  // call starts again from the file's status.
  WriteResult Write(std::string_view data) override;

  // Closes the current file, if one is open.
  utils::Status Close();

  // The path of backup `n` ("%s.%d").
  std::string GetLogPath(int n) const;

  static constexpr int kKeepFiles = 5;

 private:
  utils::Status SetupCurrent();
  bool ShouldRotate() const;
  utils::Status Rotate();

  std::string base_path_;
  int64_t max_size_;
  std::chrono::nanoseconds max_age_;
  detail::UniqueFd current_;  // none until the first write
  int64_t size_ = 0;
  std::chrono::system_clock::time_point start_time_;
  Clock clock_;
  // The backup number at which the next rotation starts shifting. A rotation
  // that stopped part-way resumes where it stopped, so that retrying it does
  // not delete a backup a second time; 0 means only the current file is
  // still to be moved.
  int shift_from_ = kKeepFiles - 1;
};

}  // namespace logger
