/*
 * Deletes one directory tree through open descriptors, so that contents are listed and removed in
 * the very directory that was checked. RemoveMountDir tests the path as text, opens the base,
 * compares the target's mount with the base's and hands the open target to RemoveContents. That
 * empties it depth first, passing the target's mount down as the reference for every level. A
 * failure on one entry does not stop the sweep: the first error is kept and the siblings are still
 * removed.
 */
#include "cmd/quarnctl/utils/mountdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/fmt.h"
#include "core/path.h"

namespace utils {
namespace {

struct Where {
  uint64_t mnt_id = 0;
  uint32_t dev_major = 0;
  uint32_t dev_minor = 0;
  bool mount_root = false;
  bool is_dir = false;
};

// statx of dirfd/name (or of dirfd itself for an empty name), links not followed.
int StatAt(int dirfd, const char* name, Where& w) {
  struct statx sx {};
  int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT;
  if (name[0] == '\0') flags |= AT_EMPTY_PATH;
  if (statx(dirfd, name, flags, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return errno;
  // Where the kernel reports no mount ID, both sides of a comparison hold 0, and SameMount is
  // decided by the device numbers.
  w.mnt_id = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  w.dev_major = sx.stx_dev_major;
  w.dev_minor = sx.stx_dev_minor;
  // The attribute bit has a meaning only when the mask marks it as supported; otherwise the flag
  // reads as false.
  w.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  w.is_dir = S_ISDIR(sx.stx_mode);
  return 0;
}

bool SameMount(const Where& a, const Where& b) {
  return a.mnt_id == b.mnt_id && a.dev_major == b.dev_major && a.dev_minor == b.dev_minor;
}

void Keep(core::Error& first, core::Error err) {
  if (!first && err) first = std::move(err);
}

// Removes everything below the open directory dirfd (shown as dir_path) that
// lies on the mount `top`.
core::Error RemoveContents(int dirfd, const std::string& dir_path, const Where& top) {
  // All names are collected before anything is deleted, so the removals cannot disturb the
  // directory scan.
  std::vector<std::string> names;
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate and dirfd
  // stays open for the calls below.
  int dup_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return core::Error::Sys("open", dir_path, errno);
  DIR* d = fdopendir(dup_fd);
  if (d == nullptr) {
    int e = errno;
    close(dup_fd);
    return core::Error::Sys("open", dir_path, e);
  }
  errno = 0;
  while (struct dirent* ent = readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(d);

  core::Error first;
  for (const auto& n : names) {
    std::string child = core::path::Join(dir_path, n);
    Where w;
    if (int e = StatAt(dirfd, n.c_str(), w)) {
      if (e != ENOENT) Keep(first, core::Error::Sys("lstat", child, e));
      continue;
    }
    if (w.is_dir) {
      int fd = openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno != ENOENT) Keep(first, core::Error::Sys("open", child, errno));
        continue;
      }
      Where opened;
      int e = StatAt(fd, "", opened);
      if (e != 0) {
        Keep(first, core::Error::Sys("lstat", child, e));
        close(fd);
        continue;
      }
      // Checked on the opened descriptor, because the entry may have been replaced or mounted over
      // since StatAt looked at its name. A bind mount of the same file system has the same device
      // numbers as top, so the mount ID or the root flag has to tell it apart.
      if (opened.mount_root || !SameMount(opened, top)) {
        Keep(first, core::Errorf("%s is on another mount, not removed", child));
        close(fd);
        continue;
      }
      Keep(first, RemoveContents(fd, child, top));
      close(fd);
      // Tried even when the contents could not all be removed: it then fails on the non-empty
      // directory, and Keep holds on to the earlier error that names the cause.
      if (unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        Keep(first, core::Error::Sys("unlinkat", child, errno));
      }
    } else if (unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT) {
      Keep(first, core::Error::Sys("unlinkat", child, errno));
    }
  }
  return first;
}

}  // namespace

core::Error RemoveMountDir(std::string_view base, std::string_view path) {
  const std::string cbase = core::path::Clean(base);
  const std::string name = core::path::Base(path);
  // With base /d/m, the path /d/m/v passes. /d/m/a/b is refused because its parent is /d/m/a, and
  // /d/m/x/../v because it is not in clean form.
  if (base.empty() || !core::path::IsAbs(path) || core::path::Clean(path) != path || core::path::Dir(path) != cbase ||
      name == "/" || name == "." || name == "..") {
    return core::Errorf("refuse to remove %s: not a direct child of %s", path, base);
  }
  int basefd = open(cbase.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (basefd < 0) {
    if (errno == ENOENT) return core::Error();
    return core::Error::Sys("open", cbase, errno);
  }
  core::Error result;
  Where w;
  if (int e = StatAt(basefd, name.c_str(), w)) {
    if (e != ENOENT) result = core::Error::Sys("lstat", path, e);
    close(basefd);
    return result;
  }
  // StatAt does not follow links, so a symbolic link at the path takes this branch and its target
  // stays untouched.
  if (!w.is_dir) {
    if (unlinkat(basefd, name.c_str(), 0) != 0 && errno != ENOENT) result = core::Error::Sys("unlinkat", path, errno);
    close(basefd);
    return result;
  }
  Where parent;
  if (int e = StatAt(basefd, "", parent)) {
    close(basefd);
    return core::Error::Sys("lstat", cbase, e);
  }
  int fd = openat(basefd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) result = core::Error::Sys("open", path, errno);
    close(basefd);
    return result;
  }
  Where top;
  if (int e = StatAt(fd, "", top)) {
    result = core::Error::Sys("lstat", path, e);
  } else if (top.mount_root || !SameMount(top, parent)) {
    result = core::Errorf("%s is a mount point, not removed", path);
  } else {
    result = RemoveContents(fd, std::string(path), top);
    if (unlinkat(basefd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      Keep(result, core::Error::Sys("unlinkat", path, errno));
    }
  }
  close(fd);
  close(basefd);
  return result;
}

}  // namespace utils
