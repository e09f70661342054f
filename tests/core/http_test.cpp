/*
 * Tests the request-side text helpers and the response writers. The helpers covered are in-place
 * URL decoding, name-value pairs from URL-encoded and multipart bodies, and the masked request
 * text used in logs. pairs_of turns a request's pairs into std::pair values so a whole list can be
 * compared at once. ResponseTest gives each test a SocketRequest whose answer() returns the bytes
 * the response functions wrote. Plain pages, redirects and both kinds of error answer are then
 * checked byte for byte.
 */
#include "server/core/http.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/core/settings.h"
#include "tests/support/socket_request.h"

namespace voxal {
namespace {

// c_str cuts each value at its first NUL, which is why the NUL-bearing multipart test reads value
// with its size instead.
std::vector<std::pair<std::string, std::string>> pairs_of(const Request& request) {
  std::vector<std::pair<std::string, std::string>> result;
  for (const NameValuePair& pair : request.pairs) result.emplace_back(pair.name.c_str(), pair.value.c_str());
  return result;
}

TEST(UrlDecodeTest, DecodesPlusAndPercentEscapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Hex digits of either case are accepted. "%zz" comes out as an empty string, while a '%' with
  // fewer than two characters after it at the end is left as it stands.
  const Case cases[] = {
      {"%41+c", "A c"}, {"a%2Fb", "a/b"}, {"%4a%4A", "JJ"}, {"%zz", "\0"}, {"50%", "50%"}, {"5%4", "5%4"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // UrlDecode works in place, and every input here fits the 32-byte buffer.
    char text[32];
    strcpy(text, c.in);
    UrlDecode(text);
    EXPECT_STREQ(text, c.out) << c.in;
  }
}

TEST(NameValuePairsTest, UrlEncodedTextGivesDecodedPairsInOrder) {
  Request request;
  // A segment without '=' runs on to the next '=', taking the '&' with it: "x&y=" gives the name
  // "x&y" with an empty value, and "a&b=1" gives "a&b". The pairs keep their order and duplicates.
  // find_param with "A" finds the first "a", so names match in any case.
  char text[] = "a=1&b=%41+c&a=2&x&y=&a&b=1";
  ASSERT_EQ(add_nv_pairs_to_request(text, request), 0);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(pairs_of(request), (Pairs{{"a", "1"}, {"b", "A c"}, {"a", "2"}, {"x&y", ""}, {"a&b", "1"}}));
  EXPECT_STREQ(find_param(request, "A"), "1");
  EXPECT_EQ(find_param(request, "missing"), nullptr);
}

// Multipart values are not URL-decoded: "1+%41" stays as it is. The CRLF before each delimiter is
// dropped, but line breaks inside a file part are kept.
TEST(NameValuePairsTest, MultipartPartsAreTakenAsTheyStand) {
  Request request;
  std::string body =
      "--XYZ\r\nContent-Disposition: form-data; name=\"first\"\r\n\r\n1+%41\r\n"
      "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n"
      "Content-Type: text/csv\r\n\r\nline1\r\nline2\r\n"
      "--XYZ--\r\n";
  // The function takes a mutable NUL-terminated buffer, so the body is copied and terminated.
  std::vector<char> text(body.begin(), body.end());
  text.push_back('\0');
  ASSERT_EQ(add_mpart_post_nv_pairs_to_request(text.data(), request, "--XYZ"), 0);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(pairs_of(request), (Pairs{{"first", "1+%41"}, {"file", "line1\r\nline2"}}));
}

TEST(NameValuePairsTest, MultipartFilesKeepTheirNulBytesWhenTakenByLength) {
  Request request;
  // The length is given explicitly because the literal holds NUL bytes, which would otherwise end
  // the string early.
  const std::string file("\xFF\xFE" "A\0d\0a\0\r\0\n\0", 12);
  const std::string body = "--XYZ\r\nContent-Disposition: form-data; name=\"IMPFILE\"; filename=\"u16.csv\"\r\n\r\n" +
                           file + "\r\n--XYZ\r\nContent-Disposition: form-data; name=\"Import\"\r\n\r\nImport\r\n--XYZ--\r\n";
  // Because the by-length variant is given the size, NUL bytes inside a part survive, and the
  // value is compared using its own size.
  ASSERT_EQ(add_mpart_post_nv_pairs_by_length(body.data(), body.size(), request, "--XYZ"), 0);
  ASSERT_EQ(request.pairs.size(), 2u);
  EXPECT_EQ(std::string(request.pairs[0].value.c_str(), request.pairs[0].value.size()), file);
  EXPECT_STREQ(request.pairs[1].name.c_str(), "Import");
}

// A part with no blank line ends parsing with 0, keeping the pairs found before it. With the bare
// "--" delimiter, no pair comes out at all.
TEST(NameValuePairsTest, MultipartStopsQuietlyAtABrokenPart) {
  Request request;
  char text[] = "--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XYZ\r\nno blank line";
  ASSERT_EQ(add_mpart_post_nv_pairs_to_request(text, request, "--XYZ"), 0);
  ASSERT_EQ(request.pairs.size(), 1u);
  Request short_delimiter;
  char other[] = "--\r\nname=\"a\"\r\n\r\n1\r\n--";
  EXPECT_EQ(add_mpart_post_nv_pairs_to_request(other, short_delimiter, "--"), 0);
  EXPECT_TRUE(short_delimiter.pairs.empty());
}

class ResponseTest : public ::testing::Test {
 protected:
  testing::SocketRequest connection_;
};

// The password in the query, the logon cookie's value and a PASSWORD2 body field each get one
// asterisk per character: "abc" gives three and the ten digits give ten. header_length points just
// past the blank line, so the body is masked as form data.
TEST_F(ResponseTest, MaskedRequestHidesPasswordsAndTheLogonCookie) {
  Request& request = connection_.request();
  std::string text =
      "POST /acme?password=abc&x=1 HTTP/1.1\r\nHost: a\r\nCookie: VOXALLogonHandle=0123456789\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 30\r\n\r\n"
      "USERNAME=bob&PASSWORD2=secret1";
  request.receive_buffer.grow(text.size() + 1, 0);
  memcpy(request.receive_buffer.data(), text.data(), text.size());
  request.bytes_received = static_cast<uint32_t>(text.size());
  request.header_length = static_cast<int>(text.find("\r\n\r\n") + 4);
  request.method = kMethodPost;
  std::string masked = masked_request_text(request);
  EXPECT_NE(masked.find("password=***&x=1"), std::string::npos) << masked;
  EXPECT_NE(masked.find("VOXALLogonHandle=**********\r\n"), std::string::npos) << masked;
  EXPECT_NE(masked.find("USERNAME=bob&PASSWORD2=*******"), std::string::npos) << masked;
}

// The nosniff header and Content-Length (5 for "a,b\r\n") come first, then the added headers in
// the order they were added, then the blank line and the body.
TEST_F(ResponseTest, PlainPageHasTypeLengthAndExtraHeaders) {
  Request& request = connection_.request();
  ASSERT_EQ(add_response_header(request, "Content-Type: text/csv\r\n"), 0);
  ASSERT_EQ(add_response_header(request, "Content-Disposition: attachment; filename=\"a.csv\"\r\n"), 0);
  ASSERT_EQ(SendSuccessBrowserResponse(request, "a,b\r\n", false, nullptr), 0);
  EXPECT_EQ(connection_.answer(),
            "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 5\r\n"
            "Content-Type: text/csv\r\nContent-Disposition: attachment; filename=\"a.csv\"\r\n\r\na,b\r\n");
}

TEST_F(ResponseTest, RedirectCarriesTheNextCommandUnlessItHasControlCharacters) {
  struct Case {
    const char* next;
    const char* location;
  };
  const Case cases[] = {
      {"CMD=LIST&BOOK=Sales", "Location: http://example.org:8080/acme?CMD=LIST&BOOK=Sales\r\n"},
      {"CMD=LIST\nSet-Cookie: x=1", "Location: http://example.org:8080/acme\r\n"},
      {"", "Location: http://example.org:8080/acme\r\n"},
  };
  for (const Case& c : cases) {
    testing::SocketRequest connection;
    Request& request = connection.request();
    strcpy(request.host, "example.org:8080");
    strcpy(request.installation_path, "/acme");
    ASSERT_EQ(SendSuccessBrowserResponse(request, "", true, c.next), 0);
    std::string answer = connection.answer();
    EXPECT_EQ(answer.substr(0, 20), "HTTP/1.1 302 Found\r\n");
    EXPECT_NE(answer.find(c.location), std::string::npos) << answer;
  }
}

// A client request gets a 200 status with a fixed 144-byte binary body, even for an error. The
// body starts with a 6-byte tag, then a NUL-terminated message. Four little-endian 32-bit fields
// start at offset 128: the first repeats the code passed to SendError (18) and the third equals
// the body size.
TEST_F(ResponseTest, ClientErrorIsA144ByteHeader) {
  Request& request = connection_.request();
  request.client_request = true;
  SendError(request, 18);
  std::string answer = connection_.answer();
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 144\r\n\r\n";
  ASSERT_EQ(answer.size(), head.size() + 144);
  EXPECT_EQ(answer.substr(0, head.size()), head);
  std::string body = answer.substr(head.size());
  EXPECT_EQ(body.substr(0, 6), std::string("KESTO\0", 6));
  EXPECT_EQ(std::string(body.c_str() + 6), "Logon Invalid");
  // Each byte is cast to unsigned char before shifting, so that a byte of 0x80 or more does not
  // sign-extend into the higher bits.
  auto le32 = [&](size_t offset) {
    return static_cast<int>(static_cast<unsigned char>(body[offset]) | static_cast<unsigned char>(body[offset + 1]) << 8 |
                            static_cast<unsigned char>(body[offset + 2]) << 16 |
                            static_cast<unsigned char>(body[offset + 3]) << 24);
  };
  EXPECT_EQ(le32(128), 18);
  EXPECT_EQ(le32(132), 0);
  EXPECT_EQ(le32(136), 144);
  EXPECT_EQ(le32(140), 0);
  // Everything between the message and offset 128 is zero: 6 + 13 = 19, and 19 + (122 - 13) = 19 +
  // 109 = 128.
  EXPECT_EQ(body.substr(6 + 13), std::string(122 - 13, '\0') + body.substr(128));
}

// A browser gets a status line and a small HTML body, where code 10 maps to 404 with
// Content-Length 35. A code outside the table writes nothing and leaves the connection open.
TEST_F(ResponseTest, BrowserErrorIsAStatusLineAndABody) {
  SendError(connection_.request(), 10);
  EXPECT_EQ(connection_.answer(),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 35\r\n\r\n<body><h1>404 Not Found</h1></body>");
  testing::SocketRequest other;
  SendError(other.request(), 45);  // outside the table: no answer at all
  EXPECT_FALSE(other.closed());
}

}  // namespace
}  // namespace voxal
