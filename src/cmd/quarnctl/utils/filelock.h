// An advisory whole-file lock that excludes other tool processes (and other
// tasks of this process) that lock the same path.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"

namespace utils {

class FileLock {
 public:
  explicit FileLock(std::string path) : fp_(std::move(path)) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens the file (created with mode 0640 when missing) and waits for an
  // exclusive lock on it. The lock is held on the file that is at the path
  // when it is granted: when the path was removed or replaced meanwhile, the
  // new file is opened and locked instead.
  core::Error Lock();
  // Deletes the file when asked, then releases the lock and closes the file.
  void Unlock(bool remove_file);

  const std::string& path() const { return fp_; }
  bool locked() const { return f_ >= 0; }

 private:
  int f_ = -1;
  std::string fp_;
};

// A lock for path with no file open yet.
inline FileLock NewFileLock(std::string path) { return FileLock(std::move(path)); }

}  // namespace utils
