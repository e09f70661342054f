// Malformed desktop-client requests against the real server: wrong magic,
// sizes, counts, negative lengths and sums that overflow 32 bits are each
// refused with their status code, and the server keeps serving afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/desktop_client.h"
#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

// Sends malformed desktop-client messages to a live server and checks that each is refused with
// its own status in a bare 144-byte answer. Each test starts from a logged-on session that has
// made a book named Sales. Messages are built well-formed by the support helpers, then one field
// is patched (magic, nSize, command, list count, note or extra length) or the HTTP framing is
// changed. with_size keeps nSize equal to the byte length, so only the targeted field is wrong.
// TearDown then logs on afresh to show the server still serves after each refusal.
constexpr size_t kNoteLenOffset = 16 + 104 + offsetof(AbItem, nNoteLen);
// These offsets count the 16-byte message header and the 104-byte list head, so the first contact
// record starts at byte 120. Adding sizeof(AbItem) reaches the same field in the second record.
constexpr size_t kExtraLenOffset = 16 + 104 + offsetof(AbItem, nExtraLen);
// The record count sits 96 bytes into the list head, at byte 112 of the message; an empty list is
// exactly the 120-byte head.
constexpr size_t kCountOffset = 16 + 96;

class ClientBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.output();
    client_ = std::make_unique<DesktopClient>(server_.port());
    // Caps each send at 3000 ms, so a server that stalls on a bad request fails the test rather
    // than hanging it.
    client_->set_timeout_ms(3000);
    ASSERT_TRUE(client_->logon().ok());
    ASSERT_TRUE(client_->new_abook("Sales").ok());
  }
  // Uses its own connection and a new logon, apart from client_, so a refusal that spoiled
  // client_'s session cannot hide whether the server itself still answers. The server log is
  // attached only when something failed.
  void TearDown() override {
    // Whatever came before, the server still answers a well-formed request.
    DesktopClient after(server_.port());
    auto reply = after.logon();
    EXPECT_TRUE(reply.ok()) << "server no longer answers: " << reply.describe();
    if (HasFailure()) ADD_FAILURE() << "server output:\n" << server_.output();
  }

  const std::string& handle() const { return client_->handle(); }

  ServerProcess server_;
  std::unique_ptr<DesktopClient> client_;
};

// One refusal to check: the bytes to send, the status they must get, and HTTP options left at
// their defaults when only the body is wrong.
struct BadCase {
  std::string name;
  std::string message;
  int32_t status;
  HttpOptions http = {};
};

HttpOptions method(const std::string& name) {
  HttpOptions options;
  options.method = name;
  return options;
}

HttpOptions content_length(long long length) {
  HttpOptions options;
  options.content_length = length;
  return options;
}

// Every refusal has the same shape: a complete client answer with the case's status, command and
// misc zero, and only the 144-byte answer header in nSize and body. The first 200 raw bytes are
// printed when the reply is not a client answer at all.
void expect_refused(const DesktopClient& client, const BadCase& c) {
  SCOPED_TRACE(c.name);
  Response answer = client.send(c.message, c.http);
  ASSERT_TRUE(answer.complete()) << answer.describe() << "\n" << answer.raw.substr(0, 200);
  EXPECT_EQ(answer.status, c.status) << answer.describe();
  EXPECT_EQ(answer.command, 0);
  EXPECT_EQ(answer.size, 144);
  EXPECT_EQ(answer.misc, 0);
  EXPECT_EQ(answer.body.size(), 144u);
}

// Cuts the message or pads it with NULs to size, and writes that size into nSize so that header
// and length agree. For example, the 120-byte empty list cut to 119 carries nSize 119.
std::string with_size(std::string message, size_t size) {
  message.resize(size, '\0');
  set_message_size(message, static_cast<int32_t>(size));
  return message;
}

TEST_F(ClientBadInputTest, HeaderFaultsAreRefusedWithTheirCodes) {
  // The header faults start from a 48-byte LOGOFF, which is why nSize 49 and 47 are each one off
  // the Content-Length.
  const std::string logoff = handle_message(VOXAL_CMD_LOGOFF, "X");
  std::string bad_magic = logoff;
  set_message_magic(bad_magic, std::string("KESTX\0", 6));
  std::string unterminated_magic = logoff;
  set_message_magic(unterminated_magic, "KESTOX");
  std::string lower_magic = logoff;
  set_message_magic(lower_magic, std::string("kesto\0", 6));
  std::string size_above = logoff;
  set_message_size(size_above, 49);
  std::string size_below = logoff;
  set_message_size(size_below, 47);
  // A LOGOFF with no body is well framed but too short for its command, so it gets 26 rather than
  // a header fault.
  std::string header_only = request_message(VOXAL_CMD_LOGOFF, "", 0);

  std::vector<BadCase> cases = {
      {"LOGOFF of 16 bytes", header_only, 26},
      {"wrong magic", bad_magic, 15},
      {"magic without its NUL", unterminated_magic, 15},
      {"magic in lower case", lower_magic, 15},
      {"nSize one above Content-Length", size_above, 16},
      {"nSize one below Content-Length", size_below, 16},
      {"Content-Length below 16", logoff.substr(0, 10), 16},
      {"GET", logoff, 14, method("GET")},
  };
  // Unknown command numbers, including 0, -1 and both 32-bit extremes, are each refused with 17.
  for (int32_t command : {0, 24, -1, 0x7fffffff, static_cast<int32_t>(0x80000000)}) {
    std::string unknown = logoff;
    set_message_command(unknown, command);
    cases.push_back({"command " + std::to_string(command), unknown, 17});
  }
  for (const BadCase& c : cases) expect_refused(*client_, c);

  // The texts are checked on their own, because the status alone does not tell which check fired.
  Response text = client_->send(bad_magic);
  EXPECT_EQ(text.message, "Badly formatted request (No KESTO)");
  text = client_->send(header_only);
  EXPECT_EQ(text.message, "Size of received message body incorrect");
}

TEST_F(ClientBadInputTest, EveryFixedSizeCommandNeedsItsExactSize) {
  std::vector<BadCase> cases;
  // A zero from command_message_size marks a command whose length depends on its list, so only the
  // fixed-size commands are tried. Each gets a NUL body of its exact length and is then grown or
  // cut by one byte with nSize following, so only the command's own size check can refuse it.
  for (int32_t command = kFirstCommand; command <= kLastCommand; ++command) {
    const int32_t size = command_message_size(command);
    if (size == 0) continue;  // the contact lists
    std::string message = request_message(command, std::string(static_cast<size_t>(size) - 16, '\0').data(),
                                          static_cast<size_t>(size) - 16);
    cases.push_back({std::string(command_name(command)) + " one byte longer", with_size(message, size + 1), 26});
    cases.push_back({std::string(command_name(command)) + " one byte shorter", with_size(message, size - 1), 26});
  }
  for (const BadCase& c : cases) expect_refused(*client_, c);
}

TEST_F(ClientBadInputTest, ContactListsWithBadCountsAndLengthsAreRefused) {
  const std::string empty = contact_list_message(VOXAL_CMD_ADDCONTACT, handle(), "Sales", {});
  // The 120 bytes are the header plus a list head with count 0; one contact adds a 3468-byte
  // record and its one-byte note.
  ASSERT_EQ(empty.size(), 120u);
  const std::string one = contact_list_message(VOXAL_CMD_ADDCONTACT, handle(), "Sales", {make_contact("A", "B")});
  ASSERT_EQ(one.size(), 120u + 3468u + 1u);

  // Patches only the count and leaves nSize and the bytes after the head as they were.
  auto with_count = [](std::string message, int32_t count) {
    put_le32(message, kCountOffset, count);
    return message;
  };
  // Two records whose four lengths add up to 2^32 + 10: in 32 bits the sum
  // equals the 10 bytes that follow the records.
  auto wrapping_lengths = [&] {
    std::string message = contact_list_message(VOXAL_CMD_ADDCONTACT, handle(), "Sales",
                                               {make_contact("A", "B"), make_contact("C", "D")});
    put_le32(message, kNoteLenOffset, 0x7fffffff);
    put_le32(message, kExtraLenOffset, 0x7fffffff);
    put_le32(message, kNoteLenOffset + sizeof(AbItem), 12);
    put_le32(message, kExtraLenOffset + sizeof(AbItem), 0);
    return with_size(message, 120 + 2 * 3468 + 10);
  };
  auto with_lengths = [](std::string message, int32_t note, int32_t extra, size_t size) {
    put_le32(message, kNoteLenOffset, note);
    put_le32(message, kExtraLenOffset, extra);
    return with_size(message, size);
  };
  // With 0x40000000 records the record bytes come to 2^30 × 3468, a multiple of 2^32, so in 32
  // bits they are 0, the same as the empty list's trailing bytes.
  const std::vector<BadCase> cases = {
      {"shorter than the list head", with_size(empty, 119), 26},
      {"negative count", with_count(empty, -1), 26},
      {"count whose records overflow 32 bits", with_count(empty, 0x40000000), 26},
      {"count far beyond the message", with_count(empty, 0x7fffffff), 26},
      {"count of two with one record", with_count(one, 2), 26},
      {"one byte more than the record and note", with_size(one, one.size() + 1), 26},
      {"one byte less", with_size(one, one.size() - 1), 26},
      // The sums agree with the size; only the sign is wrong.
      {"negative note length", with_lengths(one, -1, 2, 120 + 3468 + 1), 26},
      {"negative extra length", with_lengths(one, 11, -10, 120 + 3468 + 1), 26},
      {"lengths whose sum wraps", wrapping_lengths(), 26},
  };
  for (const BadCase& c : cases) expect_refused(*client_, c);
  // Each malformed list is sent again as EDITCONTACT, which uses the same list layout and must
  // also be refused with 26.
  for (const BadCase& c : cases) {
    std::string edit = c.message;
    set_message_command(edit, VOXAL_CMD_EDITCONTACT);
    expect_refused(*client_, {"EDITCONTACT: " + c.name, edit, 26});
  }

  // The same shapes done right are accepted.
  Response accepted = client_->send(empty);
  EXPECT_TRUE(accepted.ok()) << accepted.describe();
  Contact noted = make_contact("A", "B", "four");
  // The text four plus its NUL gives nNoteLen 5, which agrees with the note bytes that follow the
  // record.
  ASSERT_EQ(noted.item.nNoteLen, 5);
  accepted = client_->add_contacts("Sales", {noted});
  EXPECT_TRUE(accepted.ok()) << accepted.describe();
  auto book = client_->read_abook("Sales");
  ASSERT_TRUE(book.ok());
  ASSERT_EQ(book.value.contacts.size(), 1u) << "only the well-formed list added a contact";
  EXPECT_EQ(book.value.contacts[0].note_text(), "four");
}

TEST_F(ClientBadInputTest, DeleteContactListsMustHoldExactlyTheirIds) {
  const int32_t first = client_->add_contacts("Sales", {make_contact("A", "B"), make_contact("C", "D")}).misc;
  // A fresh book numbers the two new contacts 1 and 2, the IDs the delete list below names.
  ASSERT_EQ(first, 1);
  const std::string two = delete_contacts_message(handle(), "Sales", {1, 2});
  // The 128 bytes are the 120 bytes of head plus two 4-byte IDs.
  ASSERT_EQ(two.size(), 128u);
  auto with_count = [](std::string message, int32_t count) {
    put_le32(message, kCountOffset, count);
    return message;
  };
  // For the overflow case with_size removes the IDs; 0x40000000 × 4 is 2^32, which wraps to 0 and
  // so matches the 0 ID bytes left.
  const std::vector<BadCase> cases = {
      {"negative count", with_count(two, -1), 26},
      {"count above the IDs", with_count(two, 3), 26},
      {"count below the IDs", with_count(two, 1), 26},
      {"count whose IDs overflow 32 bits", with_count(with_size(two, 120), 0x40000000), 26},
      {"shorter than the list head", with_size(two, 119), 26},
  };
  for (const BadCase& c : cases) expect_refused(*client_, c);
  // Both contacts are still there after all the refused deletes.
  auto book = client_->read_abook("Sales");
  ASSERT_TRUE(book.ok());
  EXPECT_EQ(book.value.contacts.size(), 2u);
}

TEST_F(ClientBadInputTest, RequestsNamingNoInstallationAreInvalidTargets) {
  // These targets name no installation: an unknown path, one with .., a trailing slash, no leading
  // slash and a 128-character path. Each gets client status 34 with the 404 text as its message.
  for (const std::string& target : {std::string("/nowhere"), std::string("/a/../b"), std::string("/a/"),
                                    std::string("nope"), "/" + std::string(127, 'a')}) {
    SCOPED_TRACE(target.substr(0, 20));
    DesktopClient elsewhere(server_.port(), target);
    auto reply = elsewhere.logon();
    ASSERT_TRUE(reply.response.complete()) << reply.describe();
    EXPECT_EQ(reply.response.status, 34);
    EXPECT_EQ(reply.response.message, "404 Invalid Server Target");
  }
}

TEST_F(ClientBadInputTest, OnlyAnExactKestoAgentMakesAClientRequest) {
  const std::string logon = logon_message(make_logon_block("", ""));
  // The agent kesto/9 in lower case is not taken as a client: the reply is neither a complete
  // client answer nor an octet-stream body. An upper-case KESTO agent with more text after it is
  // answered as a client.
  HttpOptions lower;
  lower.user_agent = "kesto/9";
  Response browser = client_->send(logon, lower);
  EXPECT_FALSE(browser.complete()) << "a browser request got a client answer";
  EXPECT_EQ(browser.raw.find("application/octet-stream"), std::string::npos) << browser.raw.substr(0, 200);
  HttpOptions prefixed;
  prefixed.user_agent = "KESTOClient/9.0 (Linux)";
  EXPECT_TRUE(client_->send(logon, prefixed).ok());
}

TEST_F(ClientBadInputTest, ANegativeContentLengthIsRefusedBeforeTheCommandRuns) {
  // The framing may turn it away as a malformed HTTP request (400) before
  // the client parser sees it; either way the LOGOFF must not run.
  Response answer = client_->send(handle_message(VOXAL_CMD_LOGOFF, handle()), content_length(-5));
  if (answer.complete()) {
    EXPECT_EQ(answer.status, 16) << answer.describe();
  } else {
    EXPECT_EQ(answer.status_line, "HTTP/1.1 400 Bad Request") << answer.raw.substr(0, 200);
  }
  // The handle still works, which shows that the LOGOFF never ran.
  EXPECT_TRUE(client_->list_abooks().ok()) << "the handle was logged off";
}

TEST_F(ClientBadInputTest, AnAbsurdContentLengthDoesNotBringTheServerDown) {
  // The body never arrives; the server must neither crash nor wait on it
  // for the next connection's sake.
  DesktopClient impatient(server_.port());
  // One second is enough, since the body never comes and each send should end in a refusal or a
  // timeout.
  impatient.set_timeout_ms(1000);
  const std::string message = handle_message(VOXAL_CMD_LOGOFF, handle());
  // The lengths are a value beyond 32 bits, the largest int32, and 2^32 + 16, which cut to 32 bits
  // reads as 16, a bare header.
  for (long long length : {99999999999LL, 2147483647LL, 4294967312LL}) {
    HttpOptions http;
    http.content_length = length;
    Response answer = impatient.send(message, http);
    // A timeout leaves the answer incomplete, and that is accepted; a complete answer must not
    // carry status 0.
    if (answer.complete()) {
      EXPECT_NE(answer.status, 0) << answer.describe();
    }
  }
  EXPECT_TRUE(client_->list_abooks().ok()) << "the handle was not logged off by a partial request";
}

}  // namespace
}  // namespace voxal::testing
