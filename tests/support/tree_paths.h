// Paths in the source tree and in the build tree of the test programs
// (QUARN_SOURCE_DIR and QUARN_BINARY_DIR). Built out of line: where GCC 12
// folds the lengths of such a concatenation at compile time it warns falsely
// (array-bounds, restrict), depending on the length of the checkout's path.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

[[gnu::noinline]] inline std::string TreePath(std::string_view root, std::string_view rel) {
  std::string path(root);
  path.append(rel);
  return path;
}

#ifdef QUARN_SOURCE_DIR
// A path below the source tree; rel starts with "/".
inline std::string SourcePath(std::string_view rel) { return TreePath(QUARN_SOURCE_DIR, rel); }
#endif

#ifdef QUARN_BINARY_DIR
// A path below the build tree; rel starts with "/".
inline std::string BinaryPath(std::string_view rel) { return TreePath(QUARN_BINARY_DIR, rel); }
#endif

}  // namespace testsupport
