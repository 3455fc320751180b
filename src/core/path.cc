/*
 * Normalises, joins and compares slash-separated paths as text, and asks the file system where
 * text is not enough. Clean gives the normal form that Join, Dir and EvalSymlinks build their
 * results on. In Clean a ".." cancels the name before it even if that name is a link on disk,
 * while EvalSymlinks resolves the link first. MkdirAll recurses on Dir of its path, so outer
 * directories exist before inner ones.
 */
#include "core/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace core::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view el = p.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // With no name left to cancel, ".." is dropped at the root but kept in a relative path:
      // "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  // Clean would turn this into ".", so two empty parts are answered here.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return Clean(s);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  std::string ab = Join(a, b);
  return Join(ab, c);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  auto slash = p.rfind('/');
  // Keeping the slash makes the parent of "/a" come out as "/" and not "."; a trailing slash
  // counts too, so "a/b/" gives "a/b".
  std::string_view d = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return Clean(d);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

// Compares text only, so both paths must already be in Clean form. The character after the prefix
// must be a slash, which keeps "/a/bc" out of "/a/b".
bool Within(std::string_view inner, std::string_view outer) {
  if (outer.empty()) return false;
  if (outer == "/") return IsAbs(inner);
  if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

// Walks p one element at a time, replacing each link by its target, as Go
// does: the result stays relative when p is relative and no link points to
// an absolute path; an error names the first element that cannot be read.
Result<std::string> EvalSymlinks(std::string_view p) {
  std::string path(p);
  // the volume is "/" for an absolute path and empty otherwise
  std::size_t vol_len = (!path.empty() && path[0] == '/') ? 1 : 0;
  std::string dest(vol_len, '/');
  int links_walked = 0;
  for (std::size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    std::string_view el = std::string_view(path).substr(start, end - start);
    if (el == ".") continue;
    if (el == "..") {
      // back up to the previous element when there is one
      std::size_t r = dest.size();
      while (r > vol_len && dest[r - 1] != '/') --r;
      bool no_slash = r <= vol_len;
      // A lone first element or a trailing ".." cannot be cut off here, so ".." is appended and
      // the final Clean settles it: "a" becomes "a/..", then ".".
      if (no_slash || std::string_view(dest).substr(r) == "..") {
        if (dest.size() > vol_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(r - 1);
      }
      continue;
    }
    if (dest.size() > vol_len && dest.back() != '/') dest += '/';
    dest += el;
    struct stat st;
    if (lstat(dest.c_str(), &st) != 0) return Error::Sys("lstat", dest, errno);
    if (!S_ISLNK(st.st_mode)) {
      // Even a trailing slash counts as remaining path, so "file/" fails with ENOTDIR.
      if (!S_ISDIR(st.st_mode) && end < path.size()) return Error::Errno(ENOTDIR);
      continue;
    }
    if (++links_walked > 255) return Error::New("EvalSymlinks: too many links");
    char buf[PATH_MAX];
    ssize_t n = readlink(dest.c_str(), buf, sizeof buf);
    if (n < 0) return Error::Sys("readlink", dest, errno);
    std::string link(buf, static_cast<std::size_t>(n));
    // The target is put before the unread rest and walked again, so links inside it are resolved
    // too. With "a/l/x" and l pointing to "b", path becomes "b/x", dest goes back to "a" and the
    // walk restarts at 0.
    path = link + path.substr(end);
    if (IsAbs(link)) {
      vol_len = 1;
      dest.assign(vol_len, '/');
      end = 1;
    } else {
      // a relative target replaces the last element of dest
      std::size_t r = dest.size();
      while (r > vol_len && dest[r - 1] != '/') --r;
      if (r <= vol_len) {
        dest.assign(vol_len, '/');
      } else {
        dest.resize(r - 1);
      }
      end = 0;
    }
  }
  return Clean(dest);
}

// On failure p comes back exactly as given, not cleaned.
std::string ResolveOrKeep(std::string_view p) {
  auto r = EvalSymlinks(p);
  return r.ok() ? r.value() : std::string(p);
}

Error MkdirAll(std::string_view p, mode_t mode) {
  std::string path(p);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::Sys("mkdir", path, ENOTDIR);
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // The directory may have appeared since the first check, or been made by the parent step when
    // the path ends in a slash; both are success. The errno of mkdir is saved first because stat
    // can overwrite it.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::Sys("mkdir", path, e);
  }
  return Error();
}

// stat follows links, so a link whose target is gone gives false, as does any other stat failure.
bool Exists(std::string_view p) {
  struct stat st;
  return stat(std::string(p).c_str(), &st) == 0;
}

}  // namespace core::path
