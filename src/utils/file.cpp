/*
 * Any stat failure, whatever its cause, counts as the path being absent.
 */
#include "utils/file.h"

#include <sys/stat.h>

namespace utils {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace utils
