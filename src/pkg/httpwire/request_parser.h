// Reads one HTTP/1.1 request from bytes as they arrive: the head, then a
// Content-Length or chunked body, with strict framing and size limits. The
// daemon's event loop feeds it what each read returns; ReadRequest feeds it
// from a blocking connection. One parser per connection, used by one thread
// at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "pkg/httpwire/httpwire.h"

namespace httpwire {

class RequestParser {
 public:
  enum class Status { kMore, kDone, kFailed };

  explicit RequestParser(const Limits& limits) : limits_(limits) {}

  // Consumes bytes of data and returns how many it used. It stops early
  // after the head, after each chunk-size line (so the caller can check the
  // body announced so far, see body_announced) and at the end of the
  // request: bytes past the request are left to the caller.
  std::size_t Feed(std::string_view data);

  Status status() const { return status_; }
  // True once a byte of the request itself arrived (blank lines before the
  // request line do not count).
  bool started() const { return state_ != State::kStart; }
  bool head_done() const { return head_done_; }
  // Body bytes received plus those announced but not received yet (the rest
  // of the Content-Length, or of the current chunk).
  std::size_t body_announced() const { return request_.body.size() + remaining_; }
  // Body bytes received so far.
  std::size_t body_received() const { return request_.body.size(); }

  // When failed: the answer's status (400 malformed, 413 body too large, 431
  // head too large, 501 unsupported transfer coding) and what was wrong.
  int error_status() const { return error_status_; }
  const core::Error& error() const { return error_; }

  // Hands out the complete request and makes the parser ready for the next one.
  Request Take();

 private:
  enum class State { kStart, kHead, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone, kFailed };

  std::size_t Fail(int status, core::Error err, std::size_t used);
  // Parses the complete head in head_; sets the framing of the body.
  bool ParseHead();
  bool ParseChunkSize(std::string_view line);
  // Appends to the body what data holds of the bytes still due; returns how many.
  std::size_t TakeBody(std::string_view data);

  Limits limits_;
  State state_ = State::kStart;
  Status status_ = Status::kMore;
  bool head_done_ = false;
  bool chunked_cr_ = false;    // a CR after chunk data was seen, its LF is due
  std::string head_;           // head bytes, or the current chunk-size or trailer line
  std::size_t scanned_ = 0;    // bytes of head_ already searched for the end of the head
  std::size_t trailer_ = 0;    // trailer bytes so far
  std::size_t remaining_ = 0;  // body bytes still due (Content-Length or current chunk)
  Request request_;
  int error_status_ = 0;
  core::Error error_;
};

}  // namespace httpwire
