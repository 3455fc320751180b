/*
 * Speaks HTTP/1 over Unix stream sockets. Incoming bytes go through Fill into the buffer of a
 * Conn; ReadHead cuts a head off its front, and ParseRequestHead or ParseResponseHead splits that
 * into fields. For a response, MakeBody picks from the head and the request's method how the end
 * of the body is found, and Body::Read goes on from the same buffer, so the head has to be read
 * first. send and recv are called without blocking, and WaitFd does the waiting up to the
 * deadline.
 */
#include "pkg/httpwire/httpwire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/fmt.h"

namespace httpwire {

namespace {

// The characters that may form a token (a method, a header key).
struct TokenTable {
  bool ok[256] = {};
  constexpr TokenTable() {
    for (int c = 'a'; c <= 'z'; ++c) ok[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) ok[c] = true;
    for (int c = '0'; c <= '9'; ++c) ok[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) ok[static_cast<unsigned char>(c)] = true;
  }
};
constexpr TokenTable kToken;

bool IsTokenChar(unsigned char c) { return kToken.ok[c]; }

// Folds ASCII letters alone, whatever the locale, so header names compare the same everywhere.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Waits until fd is ready for events or the deadline passes.
core::Error WaitFd(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Forever()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return core::Error::New(std::string(kTimeoutText));
      // The cast drops the fraction, so 1 is added: with 2.7 ms left poll waits 3, not 2, and does
      // not wake early. The cap keeps the value within int; the loop then computes the rest anew.
      timeout_ms = left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
    }
    struct pollfd p = {fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    // poll also reports an error or a hang-up this way; the caller's next send or recv then gives
    // the actual result.
    if (n > 0) return core::Error();
    if (n < 0 && errno != EINTR) return core::Error::Sys("poll", "", errno);
  }
}

// Takes the next line of a head off its front; lines end at "\r\n" (a bare
// "\n" is accepted too). False when the head is used up.
bool NextLine(std::string_view& head, std::string_view* line) {
  if (head.empty()) return false;
  // Both views stay within the caller's text. From "A: 1\r\nB: 2" the first call gives "A: 1" and
  // leaves "B: 2", which the second takes whole as it has no line end.
  auto nl = head.find('\n');
  *line = head.substr(0, nl);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
  return true;
}

// Parses the header lines that rest holds.
core::Error ParseHeaderLines(std::string_view rest, Headers& out) {
  out.reserve(8);  // the header lines of a usual message, without growing
  std::string_view line;
  while (NextLine(rest, &line)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return core::Errorf("malformed MIME header line: %s", std::string(line));
    }
    std::string_view key = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    // The key is not trimmed, so "Host : a" and " Host: a" are refused for their space. Repeated
    // keys are all kept, in order.
    if (!ValidHeaderKey(key)) return core::Errorf("malformed MIME header line: %s", std::string(line));
    if (!ValidHeaderValue(value)) return core::Errorf("invalid header field value for %q", std::string(key));
    out.push_back(Header{CanonicalKey(key), std::string(value)});
  }
  return core::Error();
}

bool ParseHex(std::string_view v, std::size_t* out) {
  auto semi = v.find(';');
  if (semi != std::string_view::npos) v = v.substr(0, semi);
  v = Trim(v);
  // 15 hex digits are 60 bits, so n cannot overflow a 64-bit size_t. "1a;x=1" loses its extension
  // above and gives 26.
  if (v.empty() || v.size() > 15) return false;
  std::size_t n = 0;
  for (char c : v) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    n = n * 16 + static_cast<std::size_t>(d);
  }
  *out = n;
  return true;
}

}  // namespace

// Compares the whole text, so WaitFd's error has to arrive here without a prefix.
bool IsTimeout(const core::Error& err) { return err && err.message() == kTimeoutText; }

std::string CanonicalKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    // A key with a non-token byte goes back unchanged, hence the fresh copy: out may have been
    // altered by then. Otherwise "content-LENGTH" becomes "Content-Length".
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(key);
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    // CR and LF are refused here, so an accepted value cannot hold a line break; tab and bytes
    // from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool HeaderHasToken(const std::string* value, std::string_view token) {
  if (value == nullptr) return false;
  std::string_view v = *value;
  while (!v.empty()) {
    auto comma = v.find(',');
    // Whole list elements are compared: in "Keep-Alive, Upgrade" the token keep-alive is found,
    // while "closed" does not match close.
    if (EqualFold(Trim(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

bool ParseContentLength(std::string_view v, std::size_t* out) {
  v = Trim(v);
  // 18 digits stay below 2^63, so n cannot overflow; a sign or an inner space fails the digit test
  // below.
  if (v.empty() || v.size() > 18) return false;
  std::size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  *out = n;
  return true;
}

// With repeated headers the first one wins. The pointer leads into headers, so it must not be used
// after that vector changes.
const std::string* FindHeader(const Headers& headers, std::string_view key) {
  for (const auto& h : headers) {
    if (EqualFold(h.key, key)) return &h.value;
  }
  return nullptr;
}

// ---- Conn ---------------------------------------------------------------------

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    // The source is left with -1, so that its Close does nothing and one object owns the
    // descriptor. The buffer moves along because it holds bytes already read from it.
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    pos_ = o.pos_;
  }
  return *this;
}

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // A second Close then does nothing, instead of closing a number that the system may have given
    // to another file.
    fd_ = -1;
  }
}

void Conn::ShutdownRead() {
  // The descriptor stays open for writing, but a thread waiting in WaitFd for input wakes, and
  // Fill sees the end of the stream.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

core::Error Conn::WriteAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error in place of SIGPIPE, which by default
    // ends the process. MSG_DONTWAIT leaves the waiting to WaitFd, so the deadline holds even on a
    // blocking socket.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (core::Error err = WaitFd(fd_, POLLOUT, deadline)) return err;
      continue;
    }
    return core::Error::Sys("write", "", errno);
  }
  return core::Error();
}

core::Error Conn::Fill(Deadline deadline, bool* eof) {
  *eof = false;
  // Space is reclaimed once all bytes are used and not before, so offsets counted from pos_ stay
  // valid for ReadHead and ReadLine.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char tmp[16384];
  for (;;) {
    // recv is tried before the deadline is looked at, so data that has already arrived is returned
    // even past it.
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return core::Error();
    }
    if (n == 0) {
      *eof = true;
      return core::Error();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (core::Error err = WaitFd(fd_, POLLIN, deadline)) return err;
      continue;
    }
    return core::Error::Sys("read", "", errno);
  }
}

core::Result<std::string> Conn::ReadHead(Deadline deadline, std::size_t max_bytes) {
  std::size_t scanned = 0;  // bytes after pos_ already searched
  for (;;) {
    // Blank lines before the first line are skipped.
    while (pos_ < buf_.size() && (buf_[pos_] == '\r' || buf_[pos_] == '\n') && scanned == 0) {
      if (buf_[pos_] == '\r' && pos_ + 1 >= buf_.size()) break;
      ++pos_;
    }
    // The head ends with an empty line; "\r\n" and "\n" line ends are accepted.
    for (std::size_t i = pos_ + scanned; i < buf_.size(); ++i) {
      if (buf_[i] != '\n' || i == pos_) continue;
      std::size_t end;
      if (buf_[i - 1] == '\n') {
        end = i - 1;
      } else if (buf_[i - 1] == '\r' && i - 1 > pos_ && buf_[i - 2] == '\n') {
        // For "A\r\nB\r\n\r\n" the match comes at i = 7 with end = 5; the text before it,
        // "A\r\nB\r", loses its \r below and the head is "A\r\nB".
        end = i - 2;
      } else {
        continue;
      }
      if (end - pos_ > max_bytes) return core::Error::New("header too long");
      std::string head = buf_.substr(pos_, end - pos_);
      // Bytes after the head, such as a body that came with it, stay in the buffer for the next
      // read.
      pos_ = i + 1;
      if (!head.empty() && head.back() == '\r') head.pop_back();
      return head;
    }
    // Counted from pos_, so it stays right when Fill resets an empty buffer. The search goes on at
    // the new bytes but looks back at up to two old ones, so an empty line split between two reads
    // is found.
    scanned = buf_.size() - pos_;
    if (scanned > max_bytes) return core::Error::New("header too long");
    bool eof = false;
    if (core::Error err = Fill(deadline, &eof)) return err;
    // "EOF" means that the peer closed before a new head began, "unexpected EOF" that it closed
    // inside one.
    if (eof) return core::Error::New(buf_.size() == pos_ ? "EOF" : "unexpected EOF");
  }
}

core::Result<std::string> Conn::ReadLine(Deadline deadline, std::size_t max_bytes) {
  std::size_t scanned = pos_;
  for (;;) {
    auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Tested while the line end is still missing, so that the buffer does not grow without end
    // when none comes.
    if (buf_.size() - pos_ > max_bytes) return core::Error::New("line too long");
    std::size_t have = buf_.size() - pos_;
    bool eof = false;
    if (core::Error err = Fill(deadline, &eof)) return err;
    scanned = pos_ + have;  // Fill compacts only an empty buffer, so pos_ is still valid
    if (eof) return core::Error::New("unexpected EOF");
  }
}

// A result of 0 means the end of the stream when n is above 0. Buffered bytes are given first:
// with 10 in the buffer and n = 4 it returns 4 without a system call.
core::Result<std::size_t> Conn::ReadSome(char* out, std::size_t n, Deadline deadline) {
  if (n == 0) return std::size_t{0};
  if (pos_ == buf_.size()) {
    bool eof = false;
    if (core::Error err = Fill(deadline, &eof)) return err;
    if (eof) return std::size_t{0};
  }
  std::size_t take = std::min(n, buf_.size() - pos_);
  std::memcpy(out, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

// Appends to out, which keeps the part already read when an error ends the call. The deadline is a
// point in time and so covers all rounds together.
core::Error Conn::ReadExact(std::string& out, std::size_t n, Deadline deadline) {
  while (n > 0) {
    if (pos_ == buf_.size()) {
      bool eof = false;
      if (core::Error err = Fill(deadline, &eof)) return err;
      if (eof) return core::Error::New("unexpected EOF");
    }
    std::size_t take = std::min(n, buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
    n -= take;
  }
  return core::Error();
}

// ---- sockets ----------------------------------------------------------------

namespace {
core::Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path of the full size is refused to leave room for the closing zero, which comes from the
  // zeroed addr.
  if (path.size() >= sizeof addr.sun_path) return core::Error::Sys("bind", path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}
}  // namespace

core::Result<std::shared_ptr<Conn>> DialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  std::string prefix = "dial unix " + path + ": ";
  auto addr = UnixAddr(path);
  if (!addr.ok()) return core::Error::New(prefix + "connect: " + core::ErrnoText(ENAMETOOLONG));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::Error::Sys("dial unix " + path + ": socket", "", errno);
  // conn owns fd from here on, so the error returns below do not close it themselves.
  auto conn = std::make_shared<Conn>(fd);
  Deadline deadline = After(timeout);
  for (;;) {
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
    if (rc == 0) return conn;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      // The listener's queue is full: try again until the time-out.
      if (Clock::now() >= deadline) return core::Error::New(prefix + std::string(kTimeoutText));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (e == EINPROGRESS) {
      // The connection is still being made: the socket turns writable when it is decided, and
      // SO_ERROR tells with what result, 0 for success.
      if (core::Error err = WaitFd(fd, POLLOUT, deadline)) return core::Error::New(prefix + err.message());
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr == 0) return conn;
      e = soerr;
    }
    return core::Error(core::Error::Sys("connect", "", e).Wrap(prefix));
  }
}

core::Result<int> ListenUnix(const std::string& path, int backlog) {
  auto addr = UnixAddr(path);
  if (!addr.ok()) return addr.err();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Error::Sys("socket", "", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(fd);
    return core::Error::Sys("bind", path, e);
  }
  if (::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    return core::Error::Sys("listen", path, e);
  }
  return fd;
}

// ---- messages -----------------------------------------------------------------

std::string FormatRequest(std::string_view method, std::string_view target, const Headers& headers,
                          std::string_view body) {
  // Adds no headers of its own, unlike AppendResponse: the caller has to give Content-Length or
  // other framing for a body.
  std::string out;
  out.reserve(128 + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& h : headers) out.append(h.key).append(": ").append(h.value).append("\r\n");
  out.append("\r\n");
  out.append(body);
  return out;
}

namespace {

std::string_view StatusTextView(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

void AppendNumber(std::string& out, long long value) {
  if (value < 0) out.push_back('-');
  // Negated as unsigned, since the lowest long long has no positive counterpart.
  unsigned long long n =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  char digits[24];
  std::size_t i = sizeof digits;
  do {
    digits[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(digits + i, sizeof digits - i);
}

}  // namespace

std::string StatusText(int status) { return std::string(StatusTextView(status)); }

std::string FormatResponse(int status, const Headers& headers, std::string_view body) {
  std::string out;
  AppendResponse(out, status, headers, body);
  return out;
}

void AppendResponse(std::string& out, int status, const Headers& headers, std::string_view body) {
  std::size_t size = 64 + body.size();
  // The 4 are ": " and "\r\n". The reserve below may move out's storage, so body must not be a
  // view into out.
  for (const auto& h : headers) size += h.key.size() + h.value.size() + 4;
  out.reserve(out.size() + size);
  out.append("HTTP/1.1 ");
  AppendNumber(out, status);
  out.push_back(' ');
  std::string_view text = StatusTextView(status);
  if (text.empty()) {
    out.append("status code ");
    AppendNumber(out, status);
  } else {
    out.append(text);
  }
  out.append("\r\n");
  for (const auto& h : headers) out.append(h.key).append(": ").append(h.value).append("\r\n");
  // Written here from the body's size, so headers should not hold one as well.
  out.append("Content-Length: ");
  AppendNumber(out, static_cast<long long>(body.size()));
  out.append("\r\n\r\n");
  out.append(body);
}

core::Result<ResponseHead> ParseResponseHead(std::string_view head) {
  std::string_view first;
  if (!NextLine(head, &first)) return core::Error::New("malformed HTTP response \"\"");
  auto bad = [&] { return core::Errorf("malformed HTTP response %q", std::string(first)); };
  auto sp = first.find(' ');
  if (sp == std::string_view::npos) return bad();
  ResponseHead out;
  out.proto = std::string(first.substr(0, sp));
  if (out.proto.rfind("HTTP/", 0) != 0) return bad();
  std::string_view rest = first.substr(sp + 1);
  out.status_line = std::string(rest);
  std::string_view code = rest.substr(0, rest.find(' '));
  if (code.size() != 3) return core::Errorf("malformed HTTP status code %q", std::string(code));
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return core::Errorf("malformed HTTP status code %q", std::string(code));
    status = status * 10 + (c - '0');
  }
  out.status = status;
  if (core::Error err = ParseHeaderLines(head, out.headers)) return err;
  return out;
}

core::Result<Request> ParseRequestHead(std::string_view head) {
  std::string_view first;
  if (!NextLine(head, &first)) return core::Error::New("malformed HTTP request \"\"");
  auto sp1 = first.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) {
    return core::Errorf("malformed HTTP request %q", std::string(first));
  }
  Request req;
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  // Takes all that follows the second space, so a target with a space fails the version test: "GET
  // /a b HTTP/1.1" gives the version "b HTTP/1.1".
  req.proto = std::string(first.substr(sp2 + 1));
  if (!ValidHeaderKey(req.method)) return core::Errorf("invalid method %q", req.method);
  if (req.proto != "HTTP/1.1" && req.proto != "HTTP/1.0") return core::Errorf("malformed HTTP version %q", req.proto);
  for (unsigned char c : req.target) {
    if (c <= 0x20 || c == 0x7f) return core::Errorf("malformed HTTP request %q", std::string(first));
  }
  if (core::Error err = ParseHeaderLines(head, req.headers)) return err;
  const std::string* connection = FindHeader(req.headers, "Connection");
  // HTTP/1.1 keeps the connection open unless close is asked for; HTTP/1.0 closes it unless
  // keep-alive is.
  req.close = req.proto == "HTTP/1.0" ? !HeaderHasToken(connection, "keep-alive") : HeaderHasToken(connection, "close");
  return req;
}

// ---- response bodies -----------------------------------------------------------

core::Result<std::unique_ptr<Body>> MakeBody(std::shared_ptr<Conn> conn, const ResponseHead& head,
                                             std::string_view method) {
  // Tested before the headers, since such a response has no body even when it names a length, as a
  // reply to HEAD may; waiting for those bytes could last forever.
  bool no_body =
      method == "HEAD" || head.status == 204 || head.status == 304 || (head.status >= 100 && head.status < 200);
  if (no_body) return std::make_unique<Body>(std::move(conn), Body::Framing::kLength, 0);
  // Ahead of Content-Length: when both are present the chunk sizes tell where the body ends.
  if (HeaderHasToken(FindHeader(head.headers, "Transfer-Encoding"), "chunked")) {
    return std::make_unique<Body>(std::move(conn), Body::Framing::kChunked, 0);
  }
  if (const std::string* cl = FindHeader(head.headers, "Content-Length")) {
    std::size_t n = 0;
    if (!ParseContentLength(*cl, &n)) return core::Errorf("bad Content-Length %q", *cl);
    return std::make_unique<Body>(std::move(conn), Body::Framing::kLength, n);
  }
  return std::make_unique<Body>(std::move(conn), Body::Framing::kUntilClose, 0);
}

// Gives 0 at the end of the body and on later calls. It waits without a deadline; ShutdownRead on
// the connection ends such a wait.
core::Result<std::size_t> Body::Read(char* out, std::size_t n) {
  if (done_ || n == 0) return std::size_t{0};
  if (!conn_) return core::Error::New("http: read on closed response body");
  switch (framing_) {
    case Framing::kLength: {
      if (remaining_ == 0) {
        done_ = true;
        return std::size_t{0};
      }
      auto got = conn_->ReadSome(out, std::min(n, remaining_), Forever());
      if (!got.ok()) return got.err();
      if (*got == 0) return core::Error::New("unexpected EOF");
      remaining_ -= *got;
      if (remaining_ == 0) done_ = true;
      return *got;
    }
    case Framing::kUntilClose: {
      auto got = conn_->ReadSome(out, n, Forever());
      if (!got.ok()) return got.err();
      if (*got == 0) done_ = true;
      return *got;
    }
    case Framing::kChunked: {
      // 0 means between chunks. For "3\r\nabc\r\n0\r\n\r\n" a first Read with room for it takes
      // the size 3 and gives "abc"; the second takes the line break, then the size 0 and the empty
      // line, and gives 0.
      if (remaining_ == 0) {
        if (chunk_started_) {
          // The data of a chunk ends with a line break and nothing else.
          auto crlf = conn_->ReadLine(Forever(), 2);
          if (!crlf.ok()) return crlf.err();
          if (!crlf->empty()) return core::Error::New("malformed chunked encoding: chunk data not followed by CRLF");
        }
        auto line = conn_->ReadLine(Forever(), 1024);
        if (!line.ok()) return line.err();
        std::size_t size = 0;
        if (!ParseHex(*line, &size)) return core::Error::New("invalid byte in chunk length");
        chunk_started_ = true;
        if (size == 0) {
          // Trailer lines are read and dropped, up to the empty line that ends the message, so the
          // next read on the connection starts after it.
          for (;;) {
            auto trailer = conn_->ReadLine(Forever(), 1 << 20);
            if (!trailer.ok()) return trailer.err();
            if (trailer->empty()) break;
          }
          done_ = true;
          return std::size_t{0};
        }
        remaining_ = size;
      }
      // Stops at the end of the chunk, so that the line break and the next size are not taken for
      // data.
      auto got = conn_->ReadSome(out, std::min(n, remaining_), Forever());
      if (!got.ok()) return got.err();
      if (*got == 0) return core::Error::New("unexpected EOF");
      remaining_ -= *got;
      return *got;
    }
  }
  return std::size_t{0};
}

core::Result<std::string> Body::ReadAll() {
  std::string out;
  if (framing_ == Framing::kLength && !done_) out.reserve(remaining_);
  char buf[16384];
  for (;;) {
    auto got = Read(buf, sizeof buf);
    if (!got.ok()) return got.err();
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

// Closes the shared connection itself, for its other owners too, so it cannot carry another
// request. Later Reads give 0.
void Body::Close() {
  done_ = true;
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
}

}  // namespace httpwire
