#include "manager/names.h"

#include "core/fmt.h"
#include "core/path.h"

namespace manager {

core::Error CheckVolumeName(const std::string& name) {
  bool bad = name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
             name.find('\0') != std::string::npos;
  if (!bad) return {};
  return core::Error::New(core::Sprintf("invalid volume name %q: a volume name must not be empty, \".\" or \"..\", "
                                        "nor contain \"/\" or NUL",
                                        name),
                          core::ErrorKind::kInvalid);
}

std::string VolumePath(const std::string& ns, const std::string& name) { return core::path::Join(ns, name); }

}  // namespace manager
