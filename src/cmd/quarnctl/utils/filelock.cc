#include "cmd/quarnctl/utils/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fmt.h"
#include "pkg/monitor/log.h"

namespace utils {

FileLock::~FileLock() {
  if (f_ >= 0) ::close(f_);
}

core::Error FileLock::Lock() {
  for (;;) {
    int fd = ::open(fp_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      core::Error err = core::Error::Sys("open", fp_, errno);
      monitor::Errorf("open file %s failed!, err:%v", fp_, err);
      return err;
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int e = errno;
      ::close(fd);
      // The detailed form of a system error number is its hexadecimal value.
      return core::Errorf("cannot flock file %s,err: %#x", fp_, e);
    }
    // A holder that removed the file while we waited has freed the path for
    // a new file: our lock on the old one excludes nobody, so lock again.
    struct stat held = {};
    struct stat now = {};
    if (::fstat(fd, &held) == 0 && ::stat(fp_.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      if (f_ >= 0) ::close(f_);
      f_ = fd;
      return core::Error();
    }
    ::close(fd);
  }
}

void FileLock::Unlock(bool remove_file) {
  if (remove_file) ::unlink(fp_.c_str());
  if (f_ >= 0) {
    ::flock(f_, LOCK_UN);
    ::close(f_);
    f_ = -1;
  }
}

}  // namespace utils
