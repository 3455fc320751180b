#include "pkg/httpwire/request_parser.h"

#include <utility>
#include <vector>

#include "core/fmt.h"

namespace httpwire {

namespace {

// A chunk-size line holds a few hex digits and perhaps an extension; more is not a chunk size.
constexpr std::size_t kMaxChunkLine = 4096;
// Room of the head buffer kept between the requests of a connection.
constexpr std::size_t kKeptHeadRoom = 4096;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The values of every header line named key (in canonical form, as parsed heads hold them).
std::vector<const std::string*> AllValues(const Headers& headers, std::string_view key) {
  std::vector<const std::string*> out;
  for (const auto& h : headers) {
    if (h.key == key) out.push_back(&h.value);
  }
  return out;
}

bool IsChunked(std::string_view v) {
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
  if (v.size() != 7) return false;
  std::string lower(v);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "chunked";
}

}  // namespace

std::size_t RequestParser::Fail(int status, core::Error err, std::size_t used) {
  state_ = State::kFailed;
  status_ = Status::kFailed;
  error_status_ = status;
  error_ = std::move(err);
  return used;
}

bool RequestParser::ParseHead() {
  auto req = ParseRequestHead(head_);
  if (!req.ok()) {
    Fail(400, req.err(), 0);
    return false;
  }
  request_ = std::move(*req);
  head_.clear();
  // A large head's room goes back; a usual one's serves the next request.
  if (head_.capacity() > kKeptHeadRoom) head_.shrink_to_fit();
  head_done_ = true;

  std::vector<const std::string*> te = AllValues(request_.headers, "Transfer-Encoding");
  std::vector<const std::string*> cl = AllValues(request_.headers, "Content-Length");
  if (!te.empty()) {
    // Only "chunked" alone is understood; anything else would leave the end of the body unknown.
    if (te.size() != 1 || !IsChunked(*te[0])) {
      std::string all;
      for (const auto* v : te) all += (all.empty() ? "" : ", ") + *v;
      Fail(501, core::Errorf("unsupported transfer encoding %q", all), 0);
      return false;
    }
    if (!cl.empty()) {
      Fail(400, core::Error::New("both Transfer-Encoding and Content-Length are set"), 0);
      return false;
    }
    state_ = State::kChunkSize;
    return true;
  }
  std::size_t length = 0;
  for (std::size_t i = 0; i < cl.size(); ++i) {
    std::size_t n = 0;
    if (!ParseContentLength(*cl[i], &n)) {
      Fail(400, core::Errorf("bad Content-Length %q", *cl[i]), 0);
      return false;
    }
    if (i > 0 && n != length) {
      Fail(400, core::Error::New("conflicting Content-Length values"), 0);
      return false;
    }
    length = n;
  }
  if (length > limits_.max_body) {
    Fail(413, core::Error::New("http: request body too large"), 0);
    return false;
  }
  remaining_ = length;
  state_ = length > 0 ? State::kLength : State::kDone;
  if (state_ == State::kDone) status_ = Status::kDone;
  return true;
}

bool RequestParser::ParseChunkSize(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view size = line.substr(0, line.find(';'));
  while (!size.empty() && IsSpace(size.back())) size.remove_suffix(1);
  std::size_t n = 0;
  if (size.size() > 15) {
    Fail(413, core::Error::New("http: request body too large"), 0);
    return false;
  }
  if (size.empty()) {
    Fail(400, core::Errorf("malformed chunked encoding: invalid chunk size line %q", std::string(line)), 0);
    return false;
  }
  for (char c : size) {
    int d = HexValue(c);
    if (d < 0) {
      Fail(400, core::Errorf("malformed chunked encoding: invalid chunk size line %q", std::string(line)), 0);
      return false;
    }
    n = n * 16 + static_cast<std::size_t>(d);
  }
  if (request_.body.size() + n > limits_.max_body) {
    Fail(413, core::Error::New("http: request body too large"), 0);
    return false;
  }
  remaining_ = n;
  state_ = n == 0 ? State::kTrailer : State::kChunkData;
  return true;
}

std::size_t RequestParser::TakeBody(std::string_view data) {
  // A body of known length gets its room at once rather than by doubling
  // (each step a copy, and for a large body a mapping of its own). Not
  // before its first bytes: until then its room is not granted (the
  // daemon's body budget) and a client that announces much and sends
  // nothing makes it hold nothing.
  if (state_ == State::kLength && request_.body.empty()) request_.body.reserve(remaining_);
  std::size_t take = std::min(remaining_, data.size());
  request_.body.append(data.substr(0, take));
  remaining_ -= take;
  return take;
}

std::size_t RequestParser::Feed(std::string_view data) {
  std::size_t used = 0;
  while (used < data.size()) {
    switch (state_) {
      case State::kStart: {
        // Blank lines before the request line are skipped.
        char c = data[used];
        if (c == '\r' || c == '\n') {
          ++used;
          continue;
        }
        state_ = State::kHead;
        continue;
      }
      case State::kHead: {
        // The head ends at an empty line; "\r\n" and "\n" line ends are accepted.
        std::size_t take = data.size() - used;
        std::size_t room = limits_.max_head + 4 - head_.size();  // the final empty line is not counted
        if (take > room) take = room;
        head_.append(data.substr(used, take));
        std::size_t end = std::string::npos;
        for (std::size_t i = head_.find('\n', scanned_); i != std::string::npos; i = head_.find('\n', i + 1)) {
          if (i >= 1 && head_[i - 1] == '\n') {
            end = i + 1;
            break;
          }
          if (i >= 2 && head_[i - 1] == '\r' && head_[i - 2] == '\n') {
            end = i + 1;
            break;
          }
        }
        if (end == std::string::npos) {
          scanned_ = head_.size();
          used += take;
          // Room is left for the line ends that close the head, no more.
          if (head_.size() >= limits_.max_head + 4) return Fail(431, core::Error::New("header too long"), used);
          continue;
        }
        // Bytes after the empty line belong to the body or the next request.
        std::size_t extra = head_.size() - end;
        used += take - extra;
        head_.resize(end);
        while (!head_.empty() && (head_.back() == '\n' || head_.back() == '\r')) head_.pop_back();
        if (head_.size() > limits_.max_head) return Fail(431, core::Error::New("header too long"), used);
        scanned_ = 0;
        if (!ParseHead()) return used;
        return used;  // the caller sees the announced body before it comes
      }
      case State::kLength: {
        used += TakeBody(data.substr(used));
        if (remaining_ == 0) {
          state_ = State::kDone;
          status_ = Status::kDone;
          return used;
        }
        continue;
      }
      case State::kChunkSize: {
        std::size_t nl = data.find('\n', used);
        std::size_t upto = nl == std::string_view::npos ? data.size() : nl + 1;
        head_.append(data.substr(used, upto - used));
        used = upto;
        if (head_.size() > kMaxChunkLine) {
          return Fail(400, core::Error::New("malformed chunked encoding: chunk size line too long"), used);
        }
        if (nl == std::string_view::npos) continue;
        head_.pop_back();
        std::string line = std::move(head_);
        head_.clear();
        if (!ParseChunkSize(line)) return used;
        return used;  // the caller sees the announced chunk before it comes
      }
      case State::kChunkData: {
        used += TakeBody(data.substr(used));
        if (remaining_ == 0) {
          state_ = State::kChunkEnd;
          chunked_cr_ = false;
        }
        continue;
      }
      case State::kChunkEnd: {
        // The data of a chunk ends with a line break and nothing else.
        char c = data[used++];
        if (c == '\r' && !chunked_cr_) {
          chunked_cr_ = true;
          continue;
        }
        if (c == '\n') {
          state_ = State::kChunkSize;
          continue;
        }
        return Fail(400, core::Error::New("malformed chunked encoding: chunk data not followed by CRLF"), used);
      }
      case State::kTrailer: {
        // Trailer lines up to an empty line; they are read and dropped.
        std::size_t nl = data.find('\n', used);
        std::size_t upto = nl == std::string_view::npos ? data.size() : nl + 1;
        head_.append(data.substr(used, upto - used));
        trailer_ += upto - used;
        used = upto;
        if (trailer_ > limits_.max_head) return Fail(431, core::Error::New("header too long"), used);
        if (nl == std::string_view::npos) continue;
        bool empty = head_ == "\n" || head_ == "\r\n";
        head_.clear();
        if (empty) {
          state_ = State::kDone;
          status_ = Status::kDone;
          return used;
        }
        continue;
      }
      case State::kDone:
      case State::kFailed:
        return used;
    }
  }
  return used;
}

Request RequestParser::Take() {
  Request out = std::move(request_);
  request_ = Request{};
  state_ = State::kStart;
  status_ = Status::kMore;
  head_done_ = false;
  chunked_cr_ = false;
  head_.clear();
  scanned_ = 0;
  trailer_ = 0;
  remaining_ = 0;
  error_status_ = 0;
  error_ = core::Error();
  return out;
}

core::Result<Request> ReadRequest(Conn& conn, Deadline deadline, const Limits& limits) {
  RequestParser parser(limits);
  bool any = false;
  for (;;) {
    std::string_view avail = conn.Buffered();
    while (!avail.empty() && parser.status() == RequestParser::Status::kMore) {
      std::size_t used = parser.Feed(avail);
      any = any || used > 0;
      conn.Consume(used);
      avail = conn.Buffered();
    }
    if (parser.status() == RequestParser::Status::kDone) return parser.Take();
    if (parser.status() == RequestParser::Status::kFailed) return parser.error();
    bool eof = false;
    if (core::Error err = conn.ReadMore(deadline, &eof)) return err;
    if (eof) return core::Error::New(any ? "unexpected EOF" : "EOF");
  }
}

}  // namespace httpwire
