// Validation of desktop-client messages before any handler runs: the status
// each malformed message gets, and the repairs made to the ones that pass.
#include "server/client/client_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/client/wire.h"
#include "server/core/connection.h"
#include "server/core/status.h"
#include "server/storage/installations.h"
#include "tests/support/byte_builder.h"
#include "tests/support/socket_request.h"
#include "tests/support/storage_fixture.h"

namespace voxal {
namespace {

using test::ByteBuilder;

// Builds a raw HTTP/1.1 POST around the body. By default it sends a client user agent to the
// default installation "/", and its Content-Length matches the body.
std::string http_post(const std::string& body, const std::string& user_agent = "KESTOClient/9",
                      long long content_length = -1, const std::string& target = "/") {
  // A negative length means "use the body's real length", so the header can disagree with the body
  // only when a caller passes a length on purpose.
  if (content_length < 0) content_length = static_cast<long long>(body.size());
  return "POST " + target + " HTTP/1.1\r\nHost: server\r\nUser-Agent: " + user_agent +
         "\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n" + body;
}

// A message header followed by payload bytes; nSize is the whole length
// unless given.
std::string message(int32_t command, const std::string& payload, int32_t size = -1) {
  ByteBuilder bytes;
  // The 16-byte header is the six bytes "KESTO\0", two zero bytes, the command, then nSize, each
  // written by i32.
  bytes.raw(std::string("KESTO\0", 6)).zeros(2).i32(command);
  // By default nSize counts the header plus the payload. A LOGOFF (command 2) with 32 zero bytes
  // gives 16 + 32 = 48, the size that the first case's empty payload lacks.
  bytes.i32(size >= 0 ? size : static_cast<int32_t>(16 + payload.size()));
  return bytes.str() + payload;
}

// Makes one zero-filled, AbItem-sized record. The first name goes at offset 80, where the repair
// test later reads szFirstName; the note and extra lengths go at offsets 244 and 3332.
std::string contact_record(int32_t note_length, int32_t extra_length, const std::string& first_name = "Ann") {
  std::string record(sizeof(AbItem), '\0');
  ByteBuilder fields;
  std::memcpy(&record[80], first_name.data(), first_name.size());
  auto put = [&](size_t offset, int32_t value) {
    // Writes the value little-endian, lowest byte first, so -5 becomes FB FF FF FF and reads back
    // as a negative length.
    for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
  };
  put(244, note_length);
  put(3332, extra_length);
  return record;
}

std::string contact_list(int32_t count, const std::string& records_and_texts) {
  // A contact list starts with a 32-byte empty text, the 64-byte book name, the record count and a
  // zero word; the records and their trailing texts follow.
  return ByteBuilder().text("", 32).text("Sales", 64).i32(count).i32(0).str() + records_and_texts;
}

class ClientRequestTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // Every request aimed at "/" needs the default installation, so each test begins with it in
    // place.
    ASSERT_NE(create_installation("/", -1, -1, -1, -1, false), nullptr);
  }

  // Frames the bytes and runs the classifier; the status it returns.
  int classify(const std::string& bytes) {
    // The previous connection is destroyed before the new one is built, so each call classifies a
    // fresh Request and never one left over from an earlier case.
    connection_.reset();
    connection_ = std::make_unique<testing::SocketRequest>();
    connection_->peer_send(bytes);
    Request& request = connection_->request();
    // Classification runs only once RecvRequest has returned 1 with the request marked complete,
    // so parse_client_request always sees the whole message.
    EXPECT_EQ(RecvRequest(request), 1);
    EXPECT_TRUE(request.request_complete);
    return parse_client_request(request);
  }

  std::unique_ptr<testing::SocketRequest> connection_;
};

TEST_F(ClientRequestTest, MalformedMessagesGetTheirStatus) {
  const std::string record = contact_record(5, 0);
  struct Case {
    const char* label;
    std::string bytes;
    int status;
  };
  // In the contact cases, a record with note length 5 must be followed by exactly 5 note bytes; a
  // sixth byte gives the size status. Two lengths of 0x7FFFFFFF plus 2 would wrap a 32-bit sum,
  // and that list is refused too. Command 16 takes four bytes per ID, so 2 IDs need 8 bytes and 7
  // bytes fall short.
  const Case cases[] = {
      {"LOGOFF needs 48 bytes", http_post(message(2, "")), kStatusBadMessageSize},
      {"nSize one byte off", http_post(message(2, std::string(32, '\0'), 49)), kStatusIncompleteData},
      {"command 0", http_post(message(0, std::string(32, '\0'))), kStatusUnknownCommand},
      {"command 24", http_post(message(24, std::string(32, '\0'))), kStatusUnknownCommand},
      {"wrong magic", http_post("KESTA" + message(2, std::string(32, '\0')).substr(5)), kStatusNoKesto},
      {"shorter than a header", http_post("KESTO\0\0\0\2\0\0\0"), kStatusIncompleteData},
      {"unknown installation", http_post(message(2, std::string(32, '\0')), "KESTO", -1, "/nosuch"),
       kStatusInvalidTarget},
      {"invalid installation name", http_post(message(2, std::string(32, '\0')), "KESTO", -1, "/a.b"),
       kStatusInvalidTarget},
      {"GET", "GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: KESTO\r\n\r\n", kStatusNotPosted},
      {"no contacts", http_post(message(14, contact_list(0, ""))), kStatusOk},
      {"negative count", http_post(message(14, contact_list(-1, ""))), kStatusBadMessageSize},
      {"count beyond the message", http_post(message(14, contact_list(0x7FFFFFFF, ""))), kStatusBadMessageSize},
      {"one record with its note", http_post(message(14, contact_list(1, record + std::string("note\0", 5)))), kStatusOk},
      {"one byte too many", http_post(message(14, contact_list(1, record + std::string("note\0x", 6)))), kStatusBadMessageSize},
      {"negative note length", http_post(message(14, contact_list(1, contact_record(-5, 0)))), kStatusBadMessageSize},
      {"lengths summing past 32 bits",
       http_post(message(15, contact_list(2, contact_record(0x7FFFFFFF, 0x7FFFFFFF) + contact_record(2, 0)))),
       kStatusBadMessageSize},
      {"delete two IDs", http_post(message(16, contact_list(2, std::string(8, '\1')))), kStatusOk},
      {"delete with a short list", http_post(message(16, contact_list(2, std::string(7, '\1')))),
       kStatusBadMessageSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(classify(c.bytes), c.status);
  }
}

TEST_F(ClientRequestTest, LowerCaseUserAgentIsABrowser) {
  // The agent check is case-sensitive. With "kesto" the message still gets kStatusOk, but it is
  // handled as a browser request, so client_request stays false.
  EXPECT_EQ(classify(http_post(message(2, std::string(32, '\0')), "kesto")), kStatusOk);
  EXPECT_FALSE(connection_->request().client_request);
}

TEST_F(ClientRequestTest, ExpiredInstallationIsRefusedBeforeTheBody) {
  // The manual clock stands at 2026-01-01; the installation expired the day before.
  ASSERT_NE(create_installation("/old", -1, 12, 31, 2025, false), nullptr);
  // This body is not a message, yet the status is kStatusExpired. The expiry check therefore runs
  // before the body is parsed.
  EXPECT_EQ(classify(http_post("not a message at all", "KESTO", -1, "/old")), kStatusExpired);
  ASSERT_NE(create_installation("/today", -1, 1, 1, 2026, false), nullptr);
  // An installation whose expiry date is today is still accepted.
  EXPECT_EQ(classify(http_post(message(2, std::string(32, '\0')), "KESTO", -1, "/today")), kStatusOk);
}

TEST_F(ClientRequestTest, TextFieldsAndNotesEndWithinTheirWidths) {
  // An 80-character first name leaves no room for a terminator, and note length 4 covers "abcd"
  // with no terminator either.
  std::string record = contact_record(4, 0, std::string(80, 'x'));
  record[444] = 7;  // nDefaultEmail out of range
  record[2228] = 12;  // first shown phone out of range
  // The message still passes: these out-of-range values are repaired instead of refused.
  ASSERT_EQ(classify(http_post(message(14, contact_list(1, record + "abcd")))), kStatusOk);
  const Request& request = connection_->request();
  AbItem item;
  std::memcpy(&item, request.client_header + kContactListMinimum, sizeof item);
  // The repairs are checked here: the name is cut to 79 characters, both out-of-range indexes drop
  // to 0, and the note's last byte becomes its terminator.
  EXPECT_EQ(std::string(item.szFirstName), std::string(79, 'x'));
  EXPECT_EQ(item.nDefaultEmail, 0);
  EXPECT_EQ(item.nShownPhone[0], 0);
  EXPECT_EQ(std::string(request.client_header + kContactListMinimum + sizeof(AbItem), 4), std::string("abc\0", 4));
}

TEST_F(ClientRequestTest, ErrorAnswerOfAClientRequestIsTheHeaderAlone) {
  connection_.reset();
  connection_ = std::make_unique<testing::SocketRequest>();
  connection_->peer_send(http_post(message(0, std::string(32, '\0'))));
  connection_->process();
  std::string answer = connection_->answer();
  std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  // An error answer is a 144-byte body with no payload: the text starts at offset 6, the status
  // sits at 128 and the total size at 136.
  ASSERT_EQ(body.size(), 144u);
  EXPECT_EQ(std::string(body.c_str() + 6), "Unknown Command");
  EXPECT_EQ(test::le_i32(body, 128), kStatusUnknownCommand);
  EXPECT_EQ(test::le_i32(body, 136), 144);
}

}  // namespace
}  // namespace voxal
