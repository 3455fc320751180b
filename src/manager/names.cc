/*
 * Decides whether a requested namespace or volume name may become one element of a store key, and
 * joins the two into a path. Both checks rest on one predicate and quote one shared rule text, so
 * a change to either must be matched in the other. An empty core::Error means accepted.
 */
#include "manager/names.h"

#include "core/fmt.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "volume/volume.h"

namespace manager {

namespace {

// With the limit at 1024 this needs kRecordGrowth to be at least 49152, since 3 * 1024 = 3072 and
// 3072 * 16 = 49152.
static_assert(3 * kMaxNamespaceBytes <= volume::kRecordGrowth / 16,
              "a namespace's share of a store write must stay small beside a record's room to grow");

// Whether text can stand as one element of a store key and of a path.
bool PlainElement(const std::string& text) {
  // Dots are refused only as the whole text: "..." and "a..b" pass.
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
         !core::HasControlChar(text) && core::ValidUtf8(text);
}

constexpr char kElementRule[] =
    "must not be empty, \".\" or \"..\", nor contain \"/\", a control character (U+0000 to U+001F, U+007F) or a "
    "byte that is not UTF-8";

core::Error Invalid(std::string text) { return core::Error::New(std::move(text), core::ErrorKind::kInvalid); }

}  // namespace

core::Error CheckVolumeName(const std::string& name) {
  if (PlainElement(name)) return {};
  // Length is not checked here, unlike for a namespace.
  return Invalid(core::Sprintf("invalid volume name %q: a volume name %s", core::Clip(name), kElementRule));
}

core::Error CheckNamespace(const std::string& ns) {
  // Tested first, so an oversized namespace is reported by size alone and the message below quotes
  // at most 1024 bytes.
  if (ns.size() > kMaxNamespaceBytes) {
    return Invalid(core::Sprintf("invalid namespace of %d bytes: a namespace is at most %d bytes long",
                                 static_cast<uint64_t>(ns.size()), static_cast<uint64_t>(kMaxNamespaceBytes)));
  }
  if (PlainElement(ns)) return {};
  return Invalid(core::Sprintf("invalid namespace %q: a namespace %s", ns, kElementRule));
}

core::Error CheckVolumeRef(const std::string& ns, const std::string& name) {
  // A bad namespace hides a bad name: only the first error is returned.
  if (core::Error err = CheckNamespace(ns)) return err;
  return CheckVolumeName(name);
}

core::Error CheckListNamespace(const std::string& ns) { return ns.empty() ? core::Error() : CheckNamespace(ns); }

std::string VolumePath(const std::string& ns, const std::string& name) { return core::path::Join(ns, name); }

}  // namespace manager
