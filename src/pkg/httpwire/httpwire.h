// A small HTTP/1.1 codec over Unix stream sockets, shared by the service
// client and the daemon: writing and parsing requests and responses,
// Content-Length (and, when reading, chunked or close-delimited) bodies, and
// deadlines on every wait.
//
// Every socket is opened close-on-exec and written with MSG_NOSIGNAL, so a
// peer that goes away never raises SIGPIPE.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace httpwire {

using Clock = std::chrono::steady_clock;
// A point in time after which a wait fails with kTimeoutText; Forever() for none.
using Deadline = Clock::time_point;
inline Deadline Forever() { return Deadline::max(); }
inline Deadline After(std::chrono::milliseconds d) { return Clock::now() + d; }

// The text of the error a wait returns when its deadline passes.
inline constexpr std::string_view kTimeoutText = "i/o timeout";
bool IsTimeout(const core::Error& err);

struct Header {
  std::string key;
  std::string value;
};
// Header lines in the order they are written or were read.
using Headers = std::vector<Header>;

// The canonical form of a header key: first letter and every letter after a
// hyphen upper case, the rest lower case ("x-namespace-id" -> "X-Namespace-Id").
// A key holding a blank or a character that is not a token character is kept as it is.
std::string CanonicalKey(std::string_view key);
// The value of the first header whose key equals key without regard to case.
const std::string* FindHeader(const Headers& headers, std::string_view key);
// True when key can name a header: one or more token characters.
bool ValidHeaderKey(std::string_view key);
// True when value can stand on a header line: no control character but tab
// (a CR or LF would end the line and start another).
bool ValidHeaderValue(std::string_view value);
// True when the comma-separated list value holds token, without regard to case.
bool HeaderHasToken(const std::string* value, std::string_view token);
// Reads a Content-Length value: decimal digits only, at most 18 of them.
bool ParseContentLength(std::string_view value, std::size_t* out);

// One connected stream socket with a read buffer. Owns the descriptor.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), pos_(o.pos_) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }

  core::Error WriteAll(std::string_view data, Deadline deadline);
  // Reads up to and including the first empty line; returns the text before
  // it. EOF before the first byte gives the error "EOF", EOF later
  // "unexpected EOF"; a head longer than max_bytes is an error.
  core::Result<std::string> ReadHead(Deadline deadline, std::size_t max_bytes);
  // Reads one line ending in "\n" (returned without "\r\n" / "\n").
  core::Result<std::string> ReadLine(Deadline deadline, std::size_t max_bytes);
  // Reads at most n bytes; 0 means the peer closed its side.
  core::Result<std::size_t> ReadSome(char* out, std::size_t n, Deadline deadline);
  // Reads exactly n bytes and appends them to out ("unexpected EOF" when the peer closes first).
  core::Error ReadExact(std::string& out, std::size_t n, Deadline deadline);
  // True when buffered bytes are waiting (already read from the socket).
  bool buffered() const { return pos_ < buf_.size(); }
  // The bytes read from the socket and not consumed yet.
  std::string_view Buffered() const { return std::string_view(buf_).substr(pos_); }
  void Consume(std::size_t n) { pos_ += std::min(n, buf_.size() - pos_); }
  // Reads what the socket has into the buffer, waiting until the deadline;
  // *eof tells that the peer closed its side.
  core::Error ReadMore(Deadline deadline, bool* eof) { return Fill(deadline, eof); }

  void ShutdownRead();
  void Close();

 private:
  core::Error Fill(Deadline deadline, bool* eof);

  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Opens a Unix stream connection to path within timeout.
core::Result<std::shared_ptr<Conn>> DialUnix(const std::string& path, std::chrono::milliseconds timeout);
// Creates a listening Unix stream socket at path (the caller sets umask and mode).
core::Result<int> ListenUnix(const std::string& path, int backlog);

// ---- messages ----------------------------------------------------------------

// "METHOD target HTTP/1.1\r\n", the header lines as given, "\r\n", body.
std::string FormatRequest(std::string_view method, std::string_view target, const Headers& headers,
                          std::string_view body);
// "HTTP/1.1 <status> <reason>\r\n", the header lines, "Content-Length", "\r\n", body.
std::string FormatResponse(int status, const Headers& headers, std::string_view body);
// Appends what FormatResponse gives to out.
void AppendResponse(std::string& out, int status, const Headers& headers, std::string_view body);
std::string StatusText(int status);

struct ResponseHead {
  std::string proto;
  int status = 0;
  std::string status_line;  // e.g. "200 OK"
  Headers headers;
};
core::Result<ResponseHead> ParseResponseHead(std::string_view head);

struct Request {
  std::string method;
  std::string target;
  std::string proto;
  Headers headers;
  std::string body;
  bool close = false;  // the client asked to close the connection after this exchange
};

// Limits of what a server reads of one request. The head (request line and
// header lines, without the final empty line) and the body are counted apart.
struct Limits {
  std::size_t max_head = 64u << 10;
  std::size_t max_body = 16u << 20;
};

// Parses a request head (the text before the empty line): request line and
// header lines. The body is not read here; see RequestParser.
core::Result<Request> ParseRequestHead(std::string_view head);

// Reads one request with its body from a blocking connection (RequestParser
// over conn). A clean close before the first byte gives the error "EOF".
core::Result<Request> ReadRequest(Conn& conn, Deadline deadline, const Limits& limits);

// The body of a response, read from its connection as the framing says.
class Body {
 public:
  enum class Framing { kLength, kChunked, kUntilClose };
  Body(std::shared_ptr<Conn> conn, Framing framing, std::size_t length)
      : conn_(std::move(conn)), framing_(framing), remaining_(length) {}
  ~Body() { Close(); }
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // Reads up to n bytes; 0 at the end of the body.
  core::Result<std::size_t> Read(char* out, std::size_t n);
  core::Result<std::string> ReadAll();
  // Closes the connection; what was not read is dropped.
  void Close();

 private:
  std::shared_ptr<Conn> conn_;
  Framing framing_;
  std::size_t remaining_;  // bytes left in the body (kLength) or in the current chunk (kChunked)
  bool done_ = false;
  bool chunk_started_ = false;
};

// Reads the framing headers of a response head and makes its body.
core::Result<std::unique_ptr<Body>> MakeBody(std::shared_ptr<Conn> conn, const ResponseHead& head,
                                             std::string_view method);

}  // namespace httpwire
