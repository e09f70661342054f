// Request framing: header fields by whole name, Content-Length and chunked
// bodies, what stays in the buffer for the next request, and the request
// log's masking of credentials.
#include <gtest/gtest.h>

#include <string>

#include "server/core/connection.h"
#include "server/core/http.h"
#include "server/core/settings.h"
#include "tests/support/socket_request.h"

namespace voxal {
namespace {

// Holds what frame saw: the last RecvRequest result, whether the request completed, and the
// Content-Length the request ended with. body and after stay empty unless the request completed.
// The loop in frame treats any result other than 1 as final.
struct Framed {
  int result = -1;
  bool complete = false;
  long long content_length = -1;
  std::string body;
  std::string after;  // bytes received beyond the request
};

// Feeds the bytes (in pieces of piece bytes; 0 = at once) to RecvRequest.
Framed frame(const std::string& bytes, size_t piece = 0, bool finish = false) {
  // Each piece is sent from the peer side and then RecvRequest runs, much as bytes would arrive on
  // a live socket one read at a time.
  testing::SocketRequest connection;
  Request& request = connection.request();
  Framed framed;
  // A piece of 0 means a single step over the whole input. For example, 10 bytes with a piece of 7
  // are sent as the substrings at 0 (7 bytes) and at 7 (3 bytes).
  const size_t step = piece == 0 ? bytes.size() : piece;
  for (size_t at = 0; at < bytes.size(); at += step) {
    connection.peer_send(bytes.substr(at, step));
    framed.result = RecvRequest(request);
    // Sending stops at the first result other than 1 or once the request is complete. Later pieces
    // are never sent, so after only holds what came in the last piece past the request's end.
    if (framed.result != 1 || request.request_complete) break;
  }
  // With finish, the peer ends its stream while the request is still open, so RecvRequest sees end
  // of input in the middle of a body. The truncated chunked cases depend on this.
  if (finish && framed.result == 1 && !request.request_complete) {
    connection.peer_finish();
    framed.result = RecvRequest(request);
  }
  framed.complete = request.request_complete;
  framed.content_length = request.content_length;
  if (framed.complete) {
    const char* buffer = request.receive_buffer.data();
    // The body is read from header_length for content_length bytes. For a chunked request this
    // only matches because the decoded data is expected right after the headers, with
    // content_length set to the decoded size.
    framed.body.assign(buffer + request.header_length, static_cast<size_t>(request.content_length));
    // Whatever lies between request_end and bytes_received belongs to the next request on the same
    // connection.
    framed.after.assign(buffer + request.request_end, request.bytes_received - request.request_end);
  }
  return framed;
}

// Only a header line whose own name is Content-Length counts. The request target, a longer name
// such as X-Content-Length, and text inside another header's value are all ignored. A blank before
// the colon and lower case are accepted. Two lengths, a length together with chunked, or any
// coding other than chunked give 0.
TEST(FramingTest, HeaderFieldsCountOnlyByTheirWholeNameAtALineStart) {
  struct Case {
    const char* label;
    std::string request;
    int result;
    long long content_length;
  };
  const Case cases[] = {
      {"name in the target", "POST /Content-Length:7 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 1, 3},
      {"longer name first", "POST / HTTP/1.1\r\nX-Content-Length: 99\r\nContent-Length: 2\r\n\r\nab", 1, 2},
      {"only a longer name", "POST / HTTP/1.1\r\nHost: a\r\nX-Content-Length: 5\r\n\r\nhello", 0, -1},
      {"name inside a value", "POST / HTTP/1.1\r\nReferer: /?Content-Length: 4\r\n\r\nabcd", 0, -1},
      {"blank before the colon", "POST / HTTP/1.1\r\ncontent-length : 4\r\n\r\nabcd", 1, 4},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", 0, -1},
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       0, -1},
      {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Framed framed = frame(c.request);
    EXPECT_EQ(framed.result, c.result);
    if (c.result == 1) {
      EXPECT_TRUE(framed.complete);
      EXPECT_EQ(framed.content_length, c.content_length);
    }
  }
}

// The sizes are hexadecimal: 3 gives "abc", 0a (with an extension after ';') gives ten digits, and
// 1 gives a single "\n". That is 3 + 10 + 1 = 14 bytes. The trailer after the 0 chunk is skipped,
// and "Chunked" shows that the coding name matches in any case.
TEST(FramingTest, ChunkedBodiesAreDecodedAlsoWhenTheyArriveByteByByte) {
  const std::string request =
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "3\r\nabc\r\n0a;name=value\r\n0123456789\r\n1\r\n\n\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\n";
  // Whole, byte by byte, and in 7-byte pieces, so the chunk boundaries fall in different places
  // within the parser's reads.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(piece);
    Framed framed = frame(request + next, piece);
    ASSERT_EQ(framed.result, 1);
    ASSERT_TRUE(framed.complete);
    EXPECT_EQ(framed.body, "abc0123456789\n");
    EXPECT_EQ(framed.content_length, 14);
    // With one piece everything is read at once; the rest waits for the next request.
    if (piece == 0) {
      EXPECT_EQ(framed.after, next);
    }
  }
}

// Both 2^64 and 2^64 - 1 give 2 rather than a parse error, so a size too big to hold and a size
// too big to accept end the same way. Non-hex, a sign, extra data, an overlong size line and early
// end of stream all give 0.
TEST(FramingTest, BadChunksAndShortBodiesAreRefused) {
  struct Case {
    const char* label;
    std::string body;
    bool finish;
    int result;  // 0: 400; 2: refused as too large
  };
  const Case cases[] = {
      {"size of 2^64", "10000000000000000\r\nx\r\n0\r\n\r\n", false, 2},
      {"size of 2^64 - 1", "ffffffffffffffff\r\nx\r\n0\r\n\r\n", false, 2},
      {"not hexadecimal", "zz\r\nx\r\n0\r\n\r\n", false, 0},
      {"negative", "-1\r\nx\r\n0\r\n\r\n", false, 0},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", false, 0},
      {"endless size line", std::string(2000, '0'), false, 0},
      {"stream ends inside a chunk", "5\r\nab", true, 0},
      {"stream ends before the last chunk", "2\r\nab\r\n", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Framed framed = frame("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body, 0, c.finish);
    EXPECT_EQ(framed.result, c.result);
    // No refused request may be left marked complete, or its bytes would be handled as a request.
    EXPECT_FALSE(framed.complete);
  }
}

// Two pipelined requests in one read: the body is cut at exactly 3 bytes and the second request
// waits in after.
TEST(FramingTest, BytesAfterAContentLengthBodyStayForTheNextRequest) {
  Framed framed = frame("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(framed.complete);
  EXPECT_EQ(framed.body, "abc");
  EXPECT_EQ(framed.after, "GET / HTTP/1.1\r\n\r\n");
}

// Masking keeps the header name and the scheme word and puts one asterisk in place of each
// character of the credential. The name matches in any case, with or without a blank after the
// colon, and only as a whole name, so X-Authorization stays readable.
TEST(FramingTest, RequestLogMasksCredentials) {
  testing::SocketRequest connection;
  Request& request = connection.request();
  const std::string text =
      "PROPFIND /~dav/ HTTP/1.1\r\nHost: a\r\nAuthorization: Basic YW5uYTpzZWNyZXQ=\r\n"
      "proxy-authorization:Basic Ym9iOnB3\r\nX-Authorization: visible\r\n\r\n";
  // The request is filled in by hand, bypassing RecvRequest, with the buffer grown one byte beyond
  // the text.
  request.receive_buffer.grow(text.size() + 1, 0);
  memcpy(request.receive_buffer.data(), text.data(), text.size());
  request.bytes_received = static_cast<uint32_t>(text.size());
  // There is no body, so the headers take up the whole text.
  request.header_length = static_cast<int>(text.size());
  request.method = kMethodPropfind;
  const std::string masked = masked_request_text(request);
  EXPECT_NE(masked.find("Authorization: Basic ****************\r\n"), std::string::npos) << masked;
  EXPECT_NE(masked.find("proxy-authorization:Basic ********\r\n"), std::string::npos) << masked;
  EXPECT_NE(masked.find("X-Authorization: visible"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("YW5uYTpzZWNyZXQ"), std::string::npos);
}

}  // namespace
}  // namespace voxal
