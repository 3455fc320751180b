// The HTTP/1.1 codec on real socket pairs: request reading with its framings
// and limits, response heads, header keys, deadlines.
#include "pkg/httpwire/httpwire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "pkg/httpwire/request_parser.h"

namespace {

using namespace std::chrono_literals;

// Two connected ends; the test writes raw bytes on one and reads with the codec on the other.
struct Pair {
  // The first descriptor goes into the Conn under test and the second stays raw in writer, the
  // only one this struct closes itself. A stream socket keeps no message borders, so the codec has
  // to find the end of a request from its framing alone.
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader = httpwire::Conn(fds[0]);
    writer = fds[1];
  }
  // CloseWriter leaves -1 here, so an end already closed is not closed again; by then its number
  // could belong to another descriptor.
  ~Pair() {
    if (writer >= 0) ::close(writer);
  }
  // Most tests send before they read on the same thread, so the bytes must fit in the socket
  // buffer or this write would block. A short write fails the check, but ASSERT_EQ only leaves
  // Send and the calling test runs on.
  void Send(const std::string& bytes) { ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  void CloseWriter() {
    ::close(writer);
    writer = -1;
  }
  httpwire::Conn reader;
  int writer = -1;
};

TEST(HttpWireTest, CanonicalKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The first letter and each letter after a hyphen become capitals and the others small, so a--b
  // gives A--B. A key with a blank is no valid header name and comes back unchanged.
  for (const auto& c : std::vector<Case>{{"x-namespace-id", "X-Namespace-Id"},
                                         {"CONTEXT-TYPE", "Context-Type"},
                                         {"authorization", "Authorization"},
                                         {"user-agent", "User-Agent"},
                                         {"a--b", "A--B"},
                                         {"bad key", "bad key"}}) {
    EXPECT_EQ(httpwire::CanonicalKey(c.in), c.out);
  }
  httpwire::Headers h = {{"Content-Length", "4"}, {"X-Namespace-Id", "ns"}};
  // Lookup ignores case and answers with a pointer to the value, null when the header is absent,
  // so a caller must test it before reading through it.
  ASSERT_NE(httpwire::FindHeader(h, "x-namespace-ID"), nullptr);
  EXPECT_EQ(*httpwire::FindHeader(h, "content-length"), "4");
  EXPECT_EQ(httpwire::FindHeader(h, "Host"), nullptr);
}

TEST(HttpWireTest, ReadsRequestsOfEveryFraming) {
  struct Case {
    const char* name;
    std::string raw;
    std::string method, target, body;
    bool close;
  };
  // In the chunked case the chunks of 3 and 2 bytes join to abcde; the ;ext=1 extension and the T:
  // v trailer are read past and add nothing to the body. close follows the version: false for
  // HTTP/1.1 unless a close is asked for, true for HTTP/1.0 unless keep-alive is.
  std::vector<Case> cases = {
      {"content length", "GET /v1/node/info HTTP/1.1\r\nHost: \r\nContent-Length: 4\r\n\r\nnull", "GET",
       "/v1/node/info", "null", false},
      {"no body", "DELETE /v1/node HTTP/1.1\r\n\r\n", "DELETE", "/v1/node", "", false},
      {"chunked",
       "POST /v1/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nT: v\r\n\r\n",
       "POST", "/v1/x", "abcde", false},
      {"close asked", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", "GET", "/a", "", true},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", "GET", "/a", "", true},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/a", "", false},
      {"leading blank line", "\r\nGET /b HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "GET", "/b", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer stays open during the read, so ReadRequest must return once the framing is
    // complete and may not wait for the end of the stream.
    Pair p;
    p.Send(c.raw);
    auto req = httpwire::ReadRequest(p.reader, httpwire::After(10s), {});
    ASSERT_TRUE(req.ok()) << req.err().message();
    EXPECT_EQ(req->method, c.method);
    EXPECT_EQ(req->target, c.target);
    EXPECT_EQ(req->body, c.body);
    EXPECT_EQ(req->close, c.close);
  }
}

TEST(HttpWireTest, ReadsPipelinedRequestsInOrder) {
  Pair p;
  // One write with two requests, the second split over two writes.
  p.Send("POST /one HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /two HT");
  // The first call can read past its 3 body bytes, and the Conn must keep "GET /two HT" for the
  // second call. That call then lacks the rest of its request line until this thread writes it
  // about 20 ms later.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    p.Send("TP/1.1\r\ncontent-length: 2\r\n\r\nxy");
  });
  auto a = httpwire::ReadRequest(p.reader, httpwire::After(10s), {});
  auto b = httpwire::ReadRequest(p.reader, httpwire::After(10s), {});
  // Joined before the assertions, since a failing ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  later.join();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->target, "/one");
  EXPECT_EQ(a->body, "abc");
  EXPECT_EQ(b->target, "/two");
  EXPECT_EQ(b->body, "xy");
  p.CloseWriter();
  // Both requests are used up, so the close falls on a request boundary and reads as EOF. A close
  // inside a head or a body gives "unexpected EOF" instead, as the cut-short cases below check.
  auto c = httpwire::ReadRequest(p.reader, httpwire::After(10s), {});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err().message(), "EOF");  // a clean close between requests
}

TEST(HttpWireTest, RefusesBadAndOversizedRequests) {
  httpwire::Limits small;
  // The header value of 100 bytes breaks the limit of 64 and the bodies of 9 bytes break that of
  // 8, while the heads of the other cases fit.
  small.max_head = 64;
  small.max_body = 8;
  struct Case {
    const char* name;
    std::string raw;
    // True for the two cut-short cases. The others leave the connection open, so they must be
    // refused from the bytes already sent, with no wait for the peer to close.
    bool close_after;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no version", "GET /a\r\n\r\n", false, "malformed HTTP request \"GET /a\""},
      {"bad version", "GET /a SPDY/3\r\n\r\n", false, "malformed HTTP version \"SPDY/3\""},
      {"bad header line", "GET /a HTTP/1.1\r\nno colon here\r\n\r\n", false,
       "malformed MIME header line: no colon here"},
      {"bad length", "GET /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, "bad Content-Length \"-1\""},
      {"body too large", "GET /a HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789", false,
       "http: request body too large"},
      {"chunks too large", "GET /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n", false,
       "http: request body too large"},
      {"head too long", "GET /a HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n", false, "header too long"},
      {"body cut short", "GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", true, "unexpected EOF"},
      {"head cut short", "GET /a HTTP/1.1\r\nHo", true, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.Send(c.raw);
    if (c.close_after) p.CloseWriter();
    auto req = httpwire::ReadRequest(p.reader, httpwire::After(10s), small);
    ASSERT_FALSE(req.ok());
    EXPECT_EQ(req.err().message(), c.error);
  }
}

// Feeds raw to a parser in pieces of the given size (0: all at once), as far as it takes.
struct Parsed {
  httpwire::RequestParser::Status status;
  int error_status = 0;
  std::string error;
  httpwire::Request req;
  std::size_t used = 0;
};
Parsed ParseInPieces(const std::string& raw, std::size_t piece, const httpwire::Limits& limits = {}) {
  httpwire::RequestParser p(limits);
  Parsed out;
  std::size_t pos = 0;
  // Ends at kDone or kFailed even with input left over, or when raw runs out while the parser
  // still wants more; the status then stays kMore.
  while (pos < raw.size() && p.status() == httpwire::RequestParser::Status::kMore) {
    // With 10 bytes and pieces of 7 this offers 7 and then 3, provided all are taken; with piece 0
    // it offers all that is left.
    std::size_t n = piece == 0 ? raw.size() - pos : std::min(piece, raw.size() - pos);
    std::string_view chunk(raw.data() + pos, n);
    // Feed may take less than it was given, so pos moves by its answer and not by n, and the
    // untaken bytes are offered again. The loop relies on Feed making progress while the status is
    // kMore.
    std::size_t used = p.Feed(chunk);
    pos += used;
    if (used < n && p.status() == httpwire::RequestParser::Status::kMore) continue;  // stopped at a checkpoint
  }
  out.status = p.status();
  out.error_status = p.error_status();
  out.error = p.error().message();
  out.used = pos;
  // A request is taken out only when it is finished; after a refusal req keeps its default values.
  if (out.status == httpwire::RequestParser::Status::kDone) out.req = p.Take();
  return out;
}

TEST(HttpWireTest, ParserGivesTheSameRequestWhateverThePieces) {
  std::vector<std::string> raws = {
      "GET /v1/node/info HTTP/1.1\r\nHost: \r\nContent-Length: 4\r\n\r\nnull",
      "POST /v1/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nT: v\r\n\r\n",
      "\r\nGET /b HTTP/1.0\nContent-Length: 1\n\nx",
      "DELETE /v1/node HTTP/1.1\r\n\r\n",
  };
  for (const auto& raw : raws) {
    SCOPED_TRACE(raw);
    // The next request's bytes stay with the caller.
    std::string with_next = raw + "GET /next HTTP/1.1\r\n\r\n";
    Parsed whole = ParseInPieces(with_next, 0);
    ASSERT_EQ(whole.status, httpwire::RequestParser::Status::kDone) << whole.error;
    // The parser must stop exactly at the end of its request; a byte taken from "GET /next" would
    // be lost to the following one.
    EXPECT_EQ(whole.used, raw.size());
    // Pieces of 1 cut through each CRLF and chunk size line, and the other sizes move the cuts
    // elsewhere. What has been read so far must therefore live in the parser and not in a single
    // Feed call.
    for (std::size_t piece : {1, 2, 3, 7}) {
      Parsed p = ParseInPieces(raw, piece);
      ASSERT_EQ(p.status, httpwire::RequestParser::Status::kDone) << piece << ": " << p.error;
      EXPECT_EQ(p.req.method, whole.req.method);
      EXPECT_EQ(p.req.target, whole.req.target);
      EXPECT_EQ(p.req.body, whole.req.body);
      EXPECT_EQ(p.req.close, whole.req.close);
      EXPECT_EQ(p.req.headers.size(), whole.req.headers.size());
    }
  }
}

TEST(HttpWireTest, ParserFramingIsStrict) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string error;
  };
  const std::string post = "POST /a HTTP/1.1\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // The value "3, 3" is refused, though equal lengths on separate lines are accepted below.
  // Repeated codings are joined with a comma before they are judged, hence "chunked, chunked" in
  // the message. The chunk size with many leading zeros is worth only 1 and still gets 413, so its
  // digits are limited as well as its value. The folded line keeps its own blank in the message,
  // which makes two after the colon.
  std::vector<Case> cases = {
      {"chunk data followed by more data", chunked + "2\r\n{}XXXX\r\n0\r\n\r\n", 400,
       "malformed chunked encoding: chunk data not followed by CRLF"},
      {"chunk data followed by CR and junk", chunked + "2\r\n{}\rX\n0\r\n\r\n", 400,
       "malformed chunked encoding: chunk data not followed by CRLF"},
      {"chunk size not hex", chunked + "zz\r\n", 400, "malformed chunked encoding: invalid chunk size line \"zz\""},
      {"chunk size with a leading blank", chunked + " 2\r\n", 400,
       "malformed chunked encoding: invalid chunk size line \" 2\""},
      {"chunk size empty", chunked + "\r\n", 400, "malformed chunked encoding: invalid chunk size line \"\""},
      {"chunk size line endless", chunked + "1;" + std::string(5000, 'e'), 400,
       "malformed chunked encoding: chunk size line too long"},
      {"chunk size too many digits", chunked + "00000000000000001\r\n", 413, "http: request body too large"},
      {"both framings", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400,
       "both Transfer-Encoding and Content-Length are set"},
      {"conflicting lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 400,
       "conflicting Content-Length values"},
      {"length list", post + "Content-Length: 3, 3\r\n\r\n", 400, "bad Content-Length \"3, 3\""},
      {"other coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501,
       "unsupported transfer encoding \"gzip, chunked\""},
      {"coding twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501,
       "unsupported transfer encoding \"chunked, chunked\""},
      {"CR inside a header value", post + "X-A: a\rb\r\n\r\n", 400, "invalid header field value for \"X-A\""},
      {"NUL inside a header value", post + std::string("X-A: a\0b\r\n\r\n", 13), 400,
       "invalid header field value for \"X-A\""},
      {"folded header line", post + "X-A: a\r\n b\r\n\r\n", 400, "malformed MIME header line:  b"},
      {"bad method", "G(T /a HTTP/1.1\r\n\r\n", 400, "invalid method \"G(T\""},
      {"HTTP/2", "GET /a HTTP/2.0\r\n\r\n", 400, "malformed HTTP version \"HTTP/2.0\""},
      {"two blanks in the request line", "GET  /a HTTP/1.1\r\n\r\n", 400,
       "malformed HTTP request \"GET  /a HTTP/1.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All at once and byte by byte must give the same refusal, so an error may not depend on which
    // bytes arrive together.
    for (std::size_t piece : {0, 1}) {
      Parsed p = ParseInPieces(c.raw, piece);
      ASSERT_EQ(p.status, httpwire::RequestParser::Status::kFailed) << piece;
      EXPECT_EQ(p.error_status, c.status) << piece;
      EXPECT_EQ(p.error, c.error) << piece;
    }
  }
  // Equal repeated lengths are one length.
  Parsed same = ParseInPieces(post + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nok", 0);
  ASSERT_EQ(same.status, httpwire::RequestParser::Status::kDone) << same.error;
  EXPECT_EQ(same.req.body, "ok");
}

TEST(HttpWireTest, ParserLimitsHoldAtTheirBound) {
  httpwire::Limits limits;
  limits.max_head = 100;
  limits.max_body = 10;
  // start is 24 bytes long, so size 100 adds 76 letters. The limit counts the CRLF inside the head
  // but not the CRLF pair that closes it: 104 bytes are sent and still pass. A size below 24 would
  // wrap round in the unsigned subtraction.
  auto head_of = [](std::size_t size) {
    std::string start = "GET /a HTTP/1.1\r\nX-Pad: ";
    return start + std::string(size - start.size(), 'p') + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string raw;
    int status;  // 0: parsed
  };
  // Chunk sizes add up: 5 + 5 meets the limit of 10, and 5 + 6 is refused at the second size line,
  // before its data. A Content-Length of 11 is likewise refused with no body byte sent. Trailers
  // are held to the head limit, so one of 123 bytes gives 431.
  std::vector<Case> cases = {
      {"head at the limit", head_of(100), 0},
      {"head one past", head_of(101), 431},
      {"body at the limit", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 0},
      {"body one past", "POST /a HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413},
      {"chunks at the limit",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", 0},
      {"chunks one past", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n6\r\n", 413},
      {"trailer past the head limit",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(120, 't') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {0, 1}) {
      Parsed p = ParseInPieces(c.raw, piece, limits);
      if (c.status == 0) {
        EXPECT_EQ(p.status, httpwire::RequestParser::Status::kDone) << piece << ": " << p.error;
      } else {
        EXPECT_EQ(p.status, httpwire::RequestParser::Status::kFailed) << piece;
        EXPECT_EQ(p.error_status, c.status) << piece;
      }
    }
  }
}

// A refused request leaves the rest of its bytes to the caller, who answers
// and then drops them: the parser takes no more than it needs to refuse.
TEST(HttpWireTest, ParserStopsWhereItRefuses) {
  httpwire::Limits limits;
  limits.max_head = 100;
  limits.max_body = 10;
  const std::string mib(1u << 20, 'x');
  const std::string body_head = "POST /a HTTP/1.1\r\nContent-Length: 11\r\n\r\n";
  const std::string chunked_head = "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::size_t used;  // bytes taken, all fed at once
  };
  // A head at its limit takes 100 bytes and the 4 of the closing CRLF pair, so 104 bytes without
  // an end are enough to refuse it. The body case stops right after its head. The chunk case takes
  // 3 bytes more, "b" and CRLF, since hex b is 11 and passes the limit of 10.
  std::vector<Case> cases = {
      {"a header line of 1 MiB", "GET /a HTTP/1.1\r\nX-Pad: " + mib + "\r\n\r\n", 431, 104},
      {"a head without end", "GET /a HTTP/1.1\r\n" + mib, 431, 104},
      {"a body past the limit, sent", body_head + std::string(11, 'b') + mib, 413, body_head.size()},
      {"a chunk past the limit, sent", chunked_head + "b\r\n" + mib, 413, chunked_head.size() + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = ParseInPieces(c.raw, 0, limits);
    ASSERT_EQ(p.status, httpwire::RequestParser::Status::kFailed);
    EXPECT_EQ(p.error_status, c.status);
    EXPECT_EQ(p.used, c.used);
  }
}

TEST(HttpWireTest, DeadlinesEndWaits) {
  Pair p;
  p.Send("GET /a HTTP/1.1\r\n");
  // The blank line that ends the head is not sent and the writer stays open, so neither data nor
  // end of stream can finish the wait; only the deadline can.
  auto req = httpwire::ReadRequest(p.reader, httpwire::After(50ms), {});
  ASSERT_FALSE(req.ok());
  EXPECT_TRUE(httpwire::IsTimeout(req.err()));
  EXPECT_EQ(req.err().message(), "i/o timeout");
}

TEST(HttpWireTest, ResponsesRoundTrip) {
  // FormatResponse adds Content-Length itself, 7 for "not yet" and 0 for the empty body below. A
  // status with no known phrase is spelled out as "status code 299".
  std::string out = httpwire::FormatResponse(501, {{"Content-Type", "text/plain; charset=utf-8"}}, "not yet");
  EXPECT_EQ(
      out,
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 7\r\n\r\nnot yet");
  EXPECT_EQ(httpwire::FormatResponse(299, {}, ""), "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\n\r\n");
  // The head is passed without its closing blank line, and header names come out in canonical
  // form.
  auto head = httpwire::ParseResponseHead("HTTP/1.1 404 Not Found\r\ncontent-length: 3");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->status_line, "404 Not Found");
  EXPECT_EQ(head->headers[0].key, "Content-Length");
  for (const char* bad : {"HTTP/1.1 2000 OK", "HTTP/1.1 abc OK", "ICY 200 OK", "HTTP/1.1"}) {
    EXPECT_FALSE(httpwire::ParseResponseHead(bad).ok()) << bad;
  }
  EXPECT_EQ(httpwire::FormatRequest("GET", "/v1/info", {{"Host", ""}, {"Content-Length", "4"}}, "null"),
            "GET /v1/info HTTP/1.1\r\nHost: \r\nContent-Length: 4\r\n\r\nnull");
}

TEST(HttpWireTest, DialFailuresNameTheSocket) {
  auto c = httpwire::DialUnix("/nonexistent/dir/quarn.sock", 1s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err().message(), "dial unix /nonexistent/dir/quarn.sock: connect: no such file or directory");
  // A path of 205 bytes does not fit in a Unix socket address, which holds about 108 on Linux, so
  // no connection can be tried with it. The error still has the form of a failed connect.
  std::string long_path = "/tmp/" + std::string(200, 'x');
  auto l = httpwire::DialUnix(long_path, 1s);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.err().message(), "dial unix " + long_path + ": connect: file name too long");
}

}  // namespace
