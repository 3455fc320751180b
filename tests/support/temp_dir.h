// Temporary folders of the tests: all of them are made under $TMPDIR (/tmp
// when it is not set), so that a run can be pointed elsewhere and what a
// stopped run left be found and cleaned in one place. Unix socket paths
// (108 bytes at most) are made inside these folders: keep TMPDIR short.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

// $TMPDIR without trailing slashes when it names an absolute path, else /tmp.
inline std::string TempRoot() {
  const char* env = std::getenv("TMPDIR");
  std::string root = env != nullptr ? env : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() || root[0] != '/') return "/tmp";
  return root;
}

// A new folder <TempRoot>/<prefix>XXXXXX (mkdtemp); throws when it cannot be made.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = TempRoot() + "/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  return tmpl;
}

// A temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  // A short name keeps Unix socket paths below their length limit.
  explicit TempDir(const std::string& tag = "q") : path_(MakeTempDir(tag)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport
