/*
 * Builds errors, derives new ones with another text or kind, and renders errno texts. Wrap and
 * WithKind make a new record and carry the errno and exit status along; the empty error has no
 * record and stays empty through both. The errno, not the text, decides the not-exist and exists
 * checks.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace core {

namespace {
// message() returns a reference, so the empty error needs a string that outlives the call.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

const std::string& Error::message() const { return rep_ ? rep_->text : EmptyText(); }

Error Error::Sys(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  text += ErrnoText(errnum);
  return Error(std::move(text), errnum, -1, errnum == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnknown);
}

Error Error::Errno(int errnum) {
  return Error(ErrnoText(errnum), errnum, -1, errnum == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnknown);
}

Error Error::WithKind(ErrorKind kind) const {
  if (!rep_) return Error();
  return Error(rep_->text, rep_->errnum, rep_->exit_status, kind);
}

bool Error::is_not_exist() const { return rep_ && rep_->errnum == ENOENT; }
bool Error::is_exist() const { return rep_ && (rep_->errnum == EEXIST || rep_->errnum == ENOTEMPTY); }

Error Error::Wrap(std::string_view prefix) const {
  if (!rep_) return Error();
  return Error(std::string(prefix) + rep_->text, rep_->errnum, rep_->exit_status, rep_->kind);
}

std::string ErrnoText(int errnum) {
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);  // GNU variant
  std::string text(msg ? msg : "unknown error");
  // Only a capital not followed by another capital is lowered: "No such" becomes "no such", but a
  // leading "RPC" stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace core
