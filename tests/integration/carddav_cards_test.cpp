// Card resources over CardDAV against the real server: GET/HEAD and the
// listing per level and the private rule, PUT/DELETE with their
// preconditions, refused cards, UID conflicts, the mapping seen through a
// desktop client's READABOOK both ways, the desktop sessions told of every
// change, group cards, and what survives a restart.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/carddav/dav_xml.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/dav_state.h"
#include "server/storage/installation_file.h"
#include "server/storage/installations.h"
#include "server/storage/storage.h"
#include "tests/support/certificates.h"
#include "tests/support/dav_exchange.h"
#include "tests/support/desktop_client.h"
#include "tests/support/notification_listener.h"
#include "tests/support/server_process.h"
#include "tests/support/tls_client.h"

namespace voxal::testing {
namespace {

constexpr const char* kEd = "ed:pe";          // Edit
constexpr const char* kAdder = "adder:pa";    // Add
constexpr const char* kViewer = "viewer:pv";  // View
constexpr const char* kNobody = "nobody:pn";  // None
constexpr const char* kBook = "/~dav/books/Team/";

void add_user_entry(Installation& installation, const char* name, const char* password, int level, bool admin) {
  UserEntry user{};
  copy_field(user.szUsername, name);
  copy_field(user.szPassword, password);
  user.nPermission = level;
  user.bSysAdmin = admin ? 1 : 0;
  user.nCountryCode = 1;
  ASSERT_TRUE(add_user(installation, user, "test"));
}

// Requests without credentials get no rights; the book Team gives every
// user the level of their own entry.
void seed(const std::string& root) {
  copy_field(settings().data_folder, (root + "/data").c_str());
  storage_start();
  Installation* installation = find_installation("/");
  ASSERT_NE(installation, nullptr);
  installation->bAnonSysAdmin = 0;
  installation->nAnonPermission = kPermNone;
  add_user_entry(*installation, "ed", "pe", kPermEdit, false);
  add_user_entry(*installation, "adder", "pa", kPermAdd, false);
  add_user_entry(*installation, "viewer", "pv", kPermView, false);
  add_user_entry(*installation, "nobody", "pn", kPermNone, false);
  add_user_entry(*installation, "boss", "pb", kPermNone, true);
  installation->bDirty = true;
  AbookProperties properties{};
  copy_field(properties.szAbookName, "Team");
  properties.nNoLogPerms = kPermNone;
  AbookData* book = AddAbook("/", "Team", true, &properties);
  ASSERT_NE(book, nullptr);
  book->bDirty = true;
  ASSERT_TRUE(save_abook(*book));
  write_dirty_installations();
  storage_exit();
}

std::string vcard(const std::string& lines, const std::string& version = "3.0") {
  return "BEGIN:VCARD\r\nVERSION:" + version + "\r\n" + lines + "END:VCARD\r\n";
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The unfolded content lines of a card.
std::vector<std::string> card_lines(const std::string& card) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < card.size()) {
    size_t end = card.find("\r\n", at);
    if (end == std::string::npos) end = card.size();
    const std::string line = card.substr(at, end - at);
    if (!line.empty() && line[0] == ' ' && !lines.empty()) {
      lines.back() += line.substr(1);
    } else if (!line.empty()) {
      lines.push_back(line);
    }
    at = end + 2;
  }
  return lines;
}

bool has_line(const std::string& card, const std::string& wanted) {
  for (const std::string& line : card_lines(card)) {
    if (line == wanted) return true;
  }
  return false;
}

std::string line_value(const std::string& card, const std::string& prefix) {
  for (const std::string& line : card_lines(card)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return std::string();
}

class CardResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = make_temporary_folder("voxal-dav-cards");
    ASSERT_FALSE(folder_.empty());
    TestCertificate certificate({});
    ASSERT_TRUE(certificate.write_pair(folder_, "server"));
    https_port_ = free_port();
    options_.preferences = {{"https", "1"},
                            {"https port", std::to_string(https_port_)},
                            {"https cert file", folder_ + "/server.crt"},
                            {"https key file", folder_ + "/server.key"},
                            {"carddav loopback http", "1"},
                            {"logging", "1"}};
    options_.prepare = seed;
    start();
  }
  void TearDown() override {
    if (HasFailure() && server_.running()) ADD_FAILURE() << "server output:\n" << server_.output();
    if (server_.running()) server_.stop(SIGTERM);
    remove_folder(folder_);
  }

  void start() {
    ASSERT_TRUE(server_.start(options_)) << server_.output();
    ASSERT_TRUE(server_.wait_for_output("HTTPS started on port " + std::to_string(https_port_))) << server_.output();
    boss_ = std::make_unique<DesktopClient>(server_.port());
    auto reply = boss_->logon("boss", "pb");
    ASSERT_TRUE(reply.ok()) << reply.describe();
    ASSERT_TRUE(boss_->read_abook("Team").ok());
  }

  std::string over(bool https, const std::string& text) {
    return https ? tls_exchange(https_port_, text).answer : exchange(server_.port(), text);
  }
  std::string get(const std::string& name, const std::string& credentials = kEd, const std::string& headers = "",
                  bool https = false) {
    return over(https, dav_request("GET", kBook + name, credentials, "", headers));
  }
  std::string put(const std::string& name, const std::string& card, const std::string& credentials = kEd,
                  const std::string& headers = "", const std::string& type = "text/vcard; charset=utf-8",
                  bool https = false) {
    return over(https, dav_request("PUT", kBook + name, credentials, card, headers, type));
  }
  std::string remove(const std::string& name, const std::string& credentials = kEd, const std::string& headers = "",
                     bool https = false) {
    return over(https, dav_request("DELETE", kBook + name, credentials, "", headers));
  }
  std::string propfind(const std::string& path, const char* depth, const std::string& credentials = kEd) {
    const std::string body =
        "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/><D:getcontenttype/><D:resourcetype/>"
        "<D:current-user-privilege-set/><D:sync-token/></D:prop></D:propfind>";
    return over(false, dav_request("PROPFIND", path, credentials, body, std::string("Depth: ") + depth + "\r\n"));
  }

  std::vector<Contact> contacts() {
    auto image = boss_->read_abook("Team");
    EXPECT_TRUE(image.ok()) << image.describe();
    return image.value.contacts;
  }
  Contact contact(int32_t id) {
    for (const Contact& one : contacts()) {
      if (one.item.nID == id) return one;
    }
    ADD_FAILURE() << "no contact " << id;
    return {};
  }
  // The nID of the contact with that last name (0: none), as the desktop
  // client reads the book.
  int32_t id_of_last_name(const std::string& last_name) {
    for (const Contact& one : contacts()) {
      if (get_text(one.item.szLastName) == last_name) return one.item.nID;
    }
    return 0;
  }
  std::string sync_token() {
    const std::string answer = propfind(kBook, "0");
    const size_t start = answer.find("<D:sync-token>");
    if (start == std::string::npos) return std::string();
    const size_t end = answer.find("</D:sync-token>", start);
    return answer.substr(start + 14, end - start - 14);
  }

  std::string folder_;
  int https_port_ = 0;
  ServerOptions options_;
  ServerProcess server_;
  std::unique_ptr<DesktopClient> boss_;
};

TEST_F(CardResourceTest, GetHeadAndListingFollowTheLevelAndThePrivateRule) {
  std::vector<Contact> added = {make_contact("Ann", "Alpha", "first note"), make_contact("Pat", "Hidden")};
  added[1].item.bPrivate = 1;
  Response answer = boss_->add_contacts("Team", added);
  ASSERT_TRUE(answer.ok()) << answer.describe();
  const std::string shown = std::to_string(answer.misc) + ".vcf";
  const std::string hidden = std::to_string(answer.misc + 1) + ".vcf";

  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "HTTPS" : "HTTP from loopback");
    const std::string plain = get(shown, kViewer, "", https);
    ASSERT_EQ(answer_status(plain), "HTTP/1.1 200 OK") << plain;
    EXPECT_EQ(answer_header(plain, "Content-Type"), "text/vcard; charset=utf-8");
    const std::string etag = answer_header(plain, "ETag");
    EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    EXPECT_EQ(card_lines(answer_body(plain)).at(1), "VERSION:3.0");
    EXPECT_TRUE(has_line(answer_body(plain), "N:Alpha;Ann;;;")) << plain;
    EXPECT_TRUE(has_line(answer_body(plain), "NOTE:first note")) << plain;

    struct Case {
      const char* label;
      std::string name;
      std::string credentials;
      std::string headers;
      const char* status;
      const char* version;  // the VERSION line served; nullptr: no card
    };
    const Case cases[] = {
        {"asked as 4.0", shown, kViewer, "Accept: text/vcard;version=4.0\r\n", "HTTP/1.1 200 OK", "VERSION:4.0"},
        {"asked as 3.0 among others", shown, kViewer, "Accept: text/html, text/vcard; version=3.0\r\n",
         "HTTP/1.1 200 OK", "VERSION:3.0"},
        {"a level of None", shown, kNobody, "", "HTTP/1.1 404 Not Found", nullptr},
        {"no credentials and no rights", shown, "", "", "HTTP/1.1 401 Unauthorized", nullptr},
        {"wrong password", shown, "viewer:x", "", "HTTP/1.1 401 Unauthorized", nullptr},
        {"a private contact while the book hides them", hidden, kEd, "", "HTTP/1.1 404 Not Found", nullptr},
        {"no such card", "999.vcf", kEd, "", "HTTP/1.1 404 Not Found", nullptr},
        {"unchanged since", shown, kViewer, "If-None-Match: " + etag + "\r\n", "HTTP/1.1 304 Not Modified", nullptr},
        {"changed since", shown, kViewer, "If-None-Match: \"1-1\"\r\n", "HTTP/1.1 200 OK", "VERSION:3.0"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const std::string got = get(c.name, c.credentials, c.headers, https);
      EXPECT_EQ(answer_status(got), c.status) << got;
      if (c.version != nullptr) {
        EXPECT_TRUE(has_line(answer_body(got), c.version)) << got;
      } else {
        EXPECT_FALSE(has(got, "BEGIN:VCARD")) << got;
      }
    }

    const std::string head = over(https, dav_request("HEAD", kBook + shown, kViewer));
    EXPECT_EQ(answer_status(head), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer_header(head, "ETag"), etag);
    EXPECT_EQ(answer_header(head, "Content-Type"), "text/vcard; charset=utf-8");
    EXPECT_EQ(answer_header(head, "Content-Length"), std::to_string(answer_body(plain).size()));
    EXPECT_EQ(answer_body(head), "");

    const std::string listing = propfind(kBook, "1", kViewer);
    ASSERT_EQ(answer_status(listing), "HTTP/1.1 207 Multi-Status") << listing;
    EXPECT_TRUE(has(listing, "<D:href>/~dav/books/Team/" + shown + "</D:href><D:propstat><D:prop><D:getetag>" +
                                 xml_escape(etag) + "</D:getetag>"))
        << listing;
    EXPECT_TRUE(has(listing, "<D:getcontenttype>text/vcard; charset=utf-8</D:getcontenttype><D:resourcetype/>"));
    EXPECT_FALSE(has(listing, hidden)) << listing;
    const std::string one = propfind(kBook + shown, "0", kViewer);
    EXPECT_EQ(answer_status(one), "HTTP/1.1 207 Multi-Status") << one;
    EXPECT_TRUE(has(one, "<D:current-user-privilege-set><D:privilege><D:read/></D:privilege>"
                         "</D:current-user-privilege-set>"))
        << one;
    EXPECT_EQ(answer_status(propfind(kBook + hidden, "0", kViewer)), "HTTP/1.1 404 Not Found");
  }

  // Shown once the book shows private contacts.
  AbookProperties properties = make_book_properties("Team", kPermNone);
  properties.bShowingPrivate = 1;
  ASSERT_TRUE(boss_->edit_abook("Team", false, properties).ok());
  EXPECT_EQ(answer_status(get(hidden, kViewer)), "HTTP/1.1 200 OK");
  EXPECT_TRUE(has(propfind(kBook, "1", kViewer), "/~dav/books/Team/" + hidden));
}

TEST_F(CardResourceTest, PutAndDeleteHonourLevelsAndPreconditions) {
  const std::string first = vcard("UID:card-1\r\nN:Beta;Bea;;;\r\nFN:Bea Beta\r\nTITLE:One\r\n");
  const std::string second = vcard("UID:card-1\r\nN:Beta;Bea;;;\r\nFN:Bea Beta\r\nTITLE:Two\r\n");
  const std::string third = vcard("UID:card-1\r\nN:Beta;Bea;;;\r\nFN:Bea Beta\r\nTITLE:Three\r\n");

  const std::string created = put("bea.vcf", first, kEd, "If-None-Match: *\r\n", "text/vcard", true);
  ASSERT_EQ(answer_status(created), "HTTP/1.1 201 Created") << created;
  const std::string etag1 = answer_header(created, "ETag");
  ASSERT_FALSE(etag1.empty());
  EXPECT_EQ(answer_header(created, "Location"), "/~dav/books/Team/bea.vcf");
  // Stored as the desktop ADDCONTACT stores a record, and served as received.
  const int32_t id = id_of_last_name("Beta");
  ASSERT_NE(id, 0);
  const Contact stored = contact(id);
  EXPECT_EQ(get_text(stored.item.szModifiedBy), "ed");
  EXPECT_EQ(get_text(stored.item.szJobTitle), "One");
  EXPECT_NE(stored.item.stCreated.year, 0);
  const std::string served = get("bea.vcf");
  EXPECT_EQ(answer_body(served), first);
  EXPECT_EQ(answer_header(served, "ETag"), etag1);
  // The client's name is the only one the card answers to.
  EXPECT_EQ(answer_status(get(std::to_string(id) + ".vcf")), "HTTP/1.1 404 Not Found");

  struct Step {
    const char* label;
    std::string method;
    std::string credentials;
    std::string condition;  // "{1}" and "{2}" stand for the first and second ETag
    std::string body;
    const char* status;
  };
  const Step steps[] = {
      {"creating over an existing card", "PUT", kEd, "If-None-Match: *", first, "HTTP/1.1 412 Precondition Failed"},
      {"edit against the current tag", "PUT", kEd, "If-Match: {1}", second, "HTTP/1.1 204 No Content"},
      {"a lost update within the same second", "PUT", kEd, "If-Match: {1}", third, "HTTP/1.1 412 Precondition Failed"},
      {"a weak tag never matches If-Match", "PUT", kEd, "If-Match: W/{2}", third, "HTTP/1.1 412 Precondition Failed"},
      {"delete against a stale tag", "DELETE", kEd, "If-Match: {1}", "", "HTTP/1.1 412 Precondition Failed"},
      {"Add may not edit", "PUT", kAdder, "", third, "HTTP/1.1 403 Forbidden"},
      {"Add may not delete", "DELETE", kAdder, "", "", "HTTP/1.1 403 Forbidden"},
      {"View may not create", "PUT", kViewer, "", first, "HTTP/1.1 403 Forbidden"},
  };
  std::string etag2;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    std::string condition = step.condition;
    if (const size_t at = condition.find("{1}"); at != std::string::npos) condition.replace(at, 3, etag1);
    if (const size_t at = condition.find("{2}"); at != std::string::npos) condition.replace(at, 3, etag2);
    const std::string headers = condition.empty() ? "" : condition + "\r\n";
    const std::string path = step.credentials == kViewer ? "other.vcf" : "bea.vcf";
    const std::string got = step.method == "PUT" ? put(path, step.body, step.credentials, headers)
                                                 : remove(path, step.credentials, headers);
    EXPECT_EQ(answer_status(got), step.status) << got;
    if (std::string(step.status) == "HTTP/1.1 204 No Content") {
      etag2 = answer_header(got, "ETag");
      EXPECT_FALSE(etag2.empty());
      EXPECT_NE(etag2, etag1);
    }
  }
  EXPECT_TRUE(has(put("bea.vcf", third, kAdder), "<D:write-content/>"));
  EXPECT_TRUE(has(remove("bea.vcf", kAdder), "<D:unbind/>"));
  EXPECT_TRUE(has(put("other.vcf", first, kViewer), "<D:bind/>"));
  // Every refused step left the second version in place.
  EXPECT_EQ(answer_body(get("bea.vcf")), second);
  EXPECT_EQ(get_text(contact(id).item.szJobTitle), "Two");
  EXPECT_EQ(answer_status(get("other.vcf")), "HTTP/1.1 404 Not Found");

  // Add may create; Edit deletes against the current tag.
  EXPECT_EQ(answer_status(put("added.vcf", vcard("N:Gamma;Gil;;;\r\n"), kAdder)), "HTTP/1.1 201 Created");
  const std::string wildcard = put("bea.vcf", third, kEd, "If-Match: *\r\n");
  ASSERT_EQ(answer_status(wildcard), "HTTP/1.1 204 No Content");
  const std::string etag3 = answer_header(wildcard, "ETag");
  EXPECT_EQ(answer_status(remove("bea.vcf", kEd, "If-Match: " + etag3 + "\r\n", true)), "HTTP/1.1 204 No Content");
  EXPECT_EQ(answer_status(get("bea.vcf")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(id_of_last_name("Beta"), 0);
  EXPECT_EQ(answer_status(put("bea.vcf", third, kEd, "If-Match: *\r\n")), "HTTP/1.1 412 Precondition Failed");
  EXPECT_EQ(answer_status(remove("bea.vcf")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(id_of_last_name("Beta"), 0);
  // A card name, not a collection: PUT on the book is not allowed.
  EXPECT_EQ(answer_status(over(false, dav_request("PUT", kBook, kEd, first, "", "text/vcard"))),
            "HTTP/1.1 405 Method Not Allowed");
}

// Clients may send a condition on several field lines: they form one list,
// so a match on any line counts, and a refused step changes nothing.
TEST_F(CardResourceTest, ConditionsSentOnSeveralLinesAreOneList) {
  const std::string created = put("multi.vcf", vcard("N:Multi;Mo;;;\r\nTITLE:Zero\r\n"));
  ASSERT_EQ(answer_status(created), "HTTP/1.1 201 Created") << created;
  std::string etag = answer_header(created, "ETag");
  const std::string stale = etag;
  struct Step {
    const char* label;
    std::string method;
    std::string headers;  // "{tag}" stands for the card's current ETag, "{stale}" for its first
    const char* title;    // the TITLE a PUT sends
    const char* status;
  };
  const Step steps[] = {
      {"If-Match, the current tag on the second line", "PUT", "If-Match: \"0-0\"\r\nIf-Match: {tag}\r\n", "One",
       "HTTP/1.1 204 No Content"},
      {"If-Match, stale tags on both lines", "PUT", "If-Match: {stale}\r\nIf-Match: \"0-0\", W/{tag}\r\n", "Lost",
       "HTTP/1.1 412 Precondition Failed"},
      {"If-None-Match, the current tag on the second line", "PUT", "If-None-Match: \"0-0\"\r\nIf-None-Match: {tag}\r\n",
       "Lost", "HTTP/1.1 412 Precondition Failed"},
      {"If-None-Match on GET, the current tag on the second line", "GET",
       "If-None-Match: {stale}\r\nIf-None-Match: {tag}\r\n", "", "HTTP/1.1 304 Not Modified"},
      {"If-None-Match on GET, no line matches", "GET", "If-None-Match: {stale}\r\nIf-None-Match: \"0-0\"\r\n", "",
       "HTTP/1.1 200 OK"},
      {"DELETE with stale tags on every line", "DELETE", "If-Match: {stale}\r\nIf-Match: \"0-0\"\r\n", "",
       "HTTP/1.1 412 Precondition Failed"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    std::string headers = step.headers;
    for (const auto& [mark, value] : {std::pair{std::string("{tag}"), etag}, std::pair{std::string("{stale}"), stale}}) {
      for (size_t at = headers.find(mark); at != std::string::npos; at = headers.find(mark)) headers.replace(at, mark.size(), value);
    }
    std::string got;
    if (step.method == "PUT") {
      got = put("multi.vcf", vcard("N:Multi;Mo;;;\r\nTITLE:" + std::string(step.title) + "\r\n"), kEd, headers);
    } else if (step.method == "GET") {
      got = get("multi.vcf", kEd, headers);
    } else {
      got = remove("multi.vcf", kEd, headers);
    }
    EXPECT_EQ(answer_status(got), step.status) << got;
    if (std::string(step.status) == "HTTP/1.1 204 No Content") etag = answer_header(got, "ETag");
  }
  EXPECT_NE(etag, stale);
  EXPECT_TRUE(has_line(answer_body(get("multi.vcf")), "TITLE:One"));
  EXPECT_EQ(get_text(contact(id_of_last_name("Multi")).item.szJobTitle), "One");
}

TEST_F(CardResourceTest, AUidHeldByAnotherCardIsAConflictNamingIt) {
  ASSERT_EQ(answer_status(put("a.vcf", vcard("UID:shared-uid\r\nN:Alpha;A;;;\r\n"))), "HTTP/1.1 201 Created");
  Response desk = boss_->add_contacts("Team", {make_contact("Dee", "Desk")});
  ASSERT_TRUE(desk.ok());
  const std::string desk_name = std::to_string(desk.misc) + ".vcf";
  const std::string made_uid = line_value(answer_body(get(desk_name)), "UID:");
  ASSERT_FALSE(made_uid.empty());
  const std::string token = sync_token();

  struct Case {
    const char* label;
    std::string name;
    std::string uid;
    std::string holder;
  };
  const Case cases[] = {
      {"a new card with a client's UID", "b.vcf", "shared-uid", "a.vcf"},
      {"a new card with a made UID", "c.vcf", made_uid, desk_name},
      {"an edit taking another card's UID", desk_name, "shared-uid", "a.vcf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = put(c.name, vcard("UID:" + c.uid + "\r\nN:Other;O;;;\r\n"));
    EXPECT_EQ(answer_status(got), "HTTP/1.1 409 Conflict") << got;
    EXPECT_TRUE(has(got, "<C:no-uid-conflict><D:href>/~dav/books/Team/" + c.holder + "</D:href></C:no-uid-conflict>"))
        << got;
  }
  EXPECT_EQ(answer_status(get("b.vcf")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(id_of_last_name("Other"), 0);
  EXPECT_EQ(sync_token(), token);
  // A card keeps its own UID on an edit.
  EXPECT_EQ(answer_status(put("a.vcf", vcard("UID:shared-uid\r\nN:Alpha;Al;;;\r\n"))), "HTTP/1.1 204 No Content");
}

TEST_F(CardResourceTest, BadCardsAreRefusedAndNothingIsStored) {
  const std::string good = vcard("UID:keep\r\nN:Keep;Kim;;;\r\n");
  ASSERT_EQ(answer_status(put("keep.vcf", good)), "HTTP/1.1 201 Created");
  const std::string token = sync_token();
  ASSERT_FALSE(token.empty());
  const size_t count = contacts().size();

  struct Case {
    const char* label;
    std::string body;
    std::string type;
    const char* status;
    const char* element;
  };
  const Case cases[] = {
      {"no END", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Bad;B;;;\r\n", "text/vcard", "HTTP/1.1 400 Bad Request",
       "<C:valid-address-data/>"},
      {"a NUL byte", vcard(std::string("N:Bad;B\0x;;;\r\n", 14)), "text/vcard", "HTTP/1.1 400 Bad Request",
       "<C:valid-address-data/>"},
      {"invalid UTF-8", vcard("N:Bad;B\xC3\x28;;;\r\n"), "text/vcard", "HTTP/1.1 415 Unsupported Media Type",
       "<C:supported-address-data/>"},
      {"two cards", vcard("N:Bad;B;;;\r\n") + vcard("N:Worse;W;;;\r\n"), "text/vcard", "HTTP/1.1 400 Bad Request",
       "<C:valid-address-data/>"},
      {"version 2.1", vcard("N:Bad;B;;;\r\n", "2.1"), "text/vcard", "HTTP/1.1 415 Unsupported Media Type",
       "<C:supported-address-data/>"},
      {"not a vCard type", vcard("N:Bad;B;;;\r\n"), "application/json", "HTTP/1.1 415 Unsupported Media Type",
       "<C:supported-address-data/>"},
      {"another charset", vcard("N:Bad;B;;;\r\n"), "text/vcard; charset=iso-8859-1",
       "HTTP/1.1 415 Unsupported Media Type", "<C:supported-address-data/>"},
      {"no card at all", "hello", "text/vcard", "HTTP/1.1 400 Bad Request", "<C:valid-address-data/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* name : {"bad.vcf", "keep.vcf"}) {
      SCOPED_TRACE(name);
      const std::string got = put(name, c.body, kEd, "", c.type);
      EXPECT_EQ(answer_status(got), c.status) << got;
      EXPECT_TRUE(has(got, c.element)) << got;
    }
  }
  EXPECT_EQ(answer_status(get("bad.vcf")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(answer_body(get("keep.vcf")), good);
  EXPECT_EQ(contacts().size(), count);
  EXPECT_EQ(sync_token(), token);
}

// Each mapped property as a client sends it, what the desktop client then
// reads in the record, and how the record is served again after a desktop
// edit of another field (3.0 and 4.0).
struct MappingRow {
  const char* line;
  std::function<bool(const AbItem&, const std::string& note)> holds;
  const char* served3;
  const char* served4;
};

TEST_F(CardResourceTest, EveryMappedPropertyTravelsBothWaysThroughTheDesktopClient) {
  const MappingRow rows[] = {
      {"N:Smith;John;Paul;;",
       [](const AbItem& i, const std::string&) {
         return get_text(i.szLastName) == "Smith" && get_text(i.szFirstName) == "John" &&
                get_text(i.szMiddleName) == "Paul";
       },
       "N:Smith;John;Paul;;", "N:Smith;John;Paul;;"},
      {"FN:Smith\\, John", [](const AbItem& i, const std::string&) { return i.nNameOrder == 1; }, "FN:B\\, A",
       "FN:B\\, A"},
      {"ORG:Acme\\; Co;Sales",
       [](const AbItem& i, const std::string&) {
         return get_text(i.szCompany) == "Acme; Co" && get_text(i.szDepartment) == "Sales";
       },
       "ORG:Acme\\; Co;Sales", "ORG:Acme\\; Co;Sales"},
      {"TITLE:Boss", [](const AbItem& i, const std::string&) { return get_text(i.szJobTitle) == "Boss"; },
       "TITLE:Boss", "TITLE:Boss"},
      {"NICKNAME:Jo", [](const AbItem& i, const std::string&) { return get_text(i.szNickname) == "Jo"; },
       "NICKNAME:Jo", "NICKNAME:Jo"},
      {"NOTE:one\\ntwo\\, three", [](const AbItem&, const std::string& note) { return note == "one\r\ntwo, three"; },
       "NOTE:one\\ntwo\\, three", "NOTE:one\\ntwo\\, three"},
      {"URL:https://example.org/a",
       [](const AbItem& i, const std::string&) { return get_text(i.szWebPage) == "https://example.org/a"; },
       "URL:https://example.org/a", "URL:https://example.org/a"},
      {"CATEGORIES:Business,Golf",
       [](const AbItem& i, const std::string&) { return get_text(i.szCategories) == "Business, Golf"; },
       "CATEGORIES:Business,Golf", "CATEGORIES:Business,Golf"},
      {"BDAY:1970-07-03",
       [](const AbItem& i, const std::string&) {
         return i.nBirthMonth == 7 && i.nBirthDay == 3 && i.nBirthYear == 1970;
       },
       "BDAY:1970-07-03", "BDAY:19700703"},
      {"BDAY:--0229",
       [](const AbItem& i, const std::string&) { return i.nBirthMonth == 2 && i.nBirthDay == 29 && i.nBirthYear == 0; },
       "BDAY:--0229", "BDAY:--0229"},
      {"X-ANNIVERSARY:2001-05-06",
       [](const AbItem& i, const std::string&) {
         return i.nAnnivMonth == 5 && i.nAnnivDay == 6 && i.nAnnivYear == 2001;
       },
       "X-ANNIVERSARY:2001-05-06", "ANNIVERSARY:20010506"},
      {"EMAIL;TYPE=INTERNET,WORK,PREF:w@x.org",
       [](const AbItem& i, const std::string&) { return get_text(i.szEmail[1]) == "w@x.org" && i.nDefaultEmail == 1; },
       "EMAIL;TYPE=INTERNET,WORK,PREF:w@x.org", "EMAIL;TYPE=work;PREF=1:w@x.org"},
      {"EMAIL:o@x.org", [](const AbItem& i, const std::string&) { return get_text(i.szEmail[2]) == "o@x.org"; },
       "EMAIL;TYPE=INTERNET:o@x.org", "EMAIL:o@x.org"},
      {"TEL;TYPE=CELL:+44 (20) 79460000",
       [](const AbItem& i, const std::string&) {
         return i.nPhoneCountry[6] == 44 && get_text(i.szPhoneArea[6]) == "20" && get_text(i.szPhone[6]) == "79460000";
       },
       "TEL;TYPE=CELL;X-VOXAL-SLOT=6:+44 (20) 79460000", "TEL;TYPE=cell;X-VOXAL-SLOT=6:+44 (20) 79460000"},
      {"ADR;TYPE=WORK,PREF:;;1 Main St\\nFloor 2;Springfield;IL;62701;USA",
       [](const AbItem& i, const std::string&) {
         return get_text(i.szStreet[1]) == "1 Main St\r\nFloor 2" && get_text(i.szCity[1]) == "Springfield" &&
                get_text(i.szState[1]) == "IL" && get_text(i.szPostalCode[1]) == "62701" &&
                get_text(i.szCountry[1]) == "USA" && i.nDefaultAddress == 1;
       },
       "ADR;TYPE=WORK,PREF:;;1 Main St\\nFloor 2;Springfield;IL;62701;USA",
       "ADR;TYPE=work;PREF=1:;;1 Main St\\nFloor 2;Springfield;IL;62701;USA"},
      {"X-SKYPE:jo.skype", [](const AbItem& i, const std::string&) { return get_text(i.szSkypeName) == "jo.skype"; },
       "X-SKYPE:jo.skype", "X-SKYPE:jo.skype"},
      {"X-SPOUSE:Mary", [](const AbItem& i, const std::string&) { return get_text(i.szSpouse) == "Mary"; },
       "X-SPOUSE:Mary", "X-SPOUSE:Mary"},
      {"X-VOXAL-OFFICE:B-12", [](const AbItem& i, const std::string&) { return get_text(i.szOffice) == "B-12"; },
       "X-VOXAL-OFFICE:B-12", "X-VOXAL-OFFICE:B-12"},
      {"X-VOXAL-CUSTOM1:first",
       [](const AbItem& i, const std::string&) { return get_text(i.szCustom1to4[0]) == "first"; },
       "X-VOXAL-CUSTOM1:first", "X-VOXAL-CUSTOM1:first"},
      {"X-VOXAL-CUSTOM8:eighth",
       [](const AbItem& i, const std::string&) { return get_text(i.szCustom5to8[3]) == "eighth"; },
       "X-VOXAL-CUSTOM8:eighth", "X-VOXAL-CUSTOM8:eighth"},
  };
  // Every row in a card of its own; the desktop client then edits another
  // field of each (the FN row's card is renamed B, A to show the order).
  int row_number = 0;
  for (const MappingRow& row : rows) {
    SCOPED_TRACE(row.line);
    const std::string name = "row" + std::to_string(++row_number) + ".vcf";
    const std::string line = row.line;
    const std::string names = line.rfind("N:", 0) == 0 ? "" : "N:Row" + std::to_string(row_number) + ";R;;;\r\n";
    const std::string put_answer = put(name, vcard(names + line + "\r\n"));
    ASSERT_EQ(answer_status(put_answer), "HTTP/1.1 201 Created") << put_answer;
    const std::string last = line.rfind("N:", 0) == 0 ? "Smith" : "Row" + std::to_string(row_number);
    const int32_t id = id_of_last_name(last);
    ASSERT_NE(id, 0);
    Contact record = contact(id);
    EXPECT_TRUE(row.holds(record.item, record.note_text()));

    set_text(record.item.szCustom1to4[2], "desk");
    if (line.rfind("FN:", 0) == 0) {
      set_text(record.item.szLastName, "B");
      set_text(record.item.szFirstName, "A");
    }
    ASSERT_TRUE(boss_->edit_contacts("Team", {record}).ok());
    const std::string served3 = answer_body(get(name));
    const std::string served4 = answer_body(get(name, kEd, "Accept: text/vcard; version=4.0\r\n"));
    EXPECT_TRUE(has_line(served3, "X-VOXAL-CUSTOM3:desk")) << served3;
    EXPECT_TRUE(has_line(served3, row.served3)) << served3;
    EXPECT_TRUE(has_line(served4, row.served4)) << served4;
    EXPECT_TRUE(has_line(served4, "VERSION:4.0")) << served4;
  }

  // The other way: a record the desktop client makes, served as a card and
  // read back by PUT unchanged.
  Contact made = make_contact("Wes", "Desk", "line one\r\nline two");
  set_text(made.item.szEmail[0], "wes@home.example");
  set_text(made.item.szCompany, "Works");
  set_text(made.item.szPhone[1], "5550123");
  set_text(made.item.szPhoneArea[1], "212");
  made.item.nPhoneCountry[1] = 1;
  made.item.nBirthMonth = 12;
  made.item.nBirthDay = 24;
  made.item.nBirthYear = 1980;
  Response added = boss_->add_contacts("Team", {made});
  ASSERT_TRUE(added.ok());
  const std::string name = std::to_string(added.misc) + ".vcf";
  const std::string served = answer_body(get(name));
  for (const char* expected : {"N:Desk;Wes;;;", "NOTE:line one\\nline two", "BDAY:1980-12-24"}) {
    EXPECT_TRUE(has_line(served, expected)) << expected << "\n" << served;
  }
  EXPECT_TRUE(has(served, "wes@home.example")) << served;
  EXPECT_TRUE(has(served, "\r\nORG:Works")) << served;
  EXPECT_TRUE(has(served, "(212) 5550123")) << served;
  const Contact before = contact(added.misc);
  ASSERT_EQ(answer_status(put(name, served)), "HTTP/1.1 204 No Content");
  const Contact after = contact(added.misc);
  EXPECT_EQ(get_text(after.item.szEmail[0]), get_text(before.item.szEmail[0]));
  EXPECT_EQ(get_text(after.item.szPhone[1]), "5550123");
  EXPECT_EQ(get_text(after.item.szPhoneArea[1]), "212");
  EXPECT_EQ(after.item.nPhoneCountry[1], 1);
  EXPECT_EQ(after.note_text(), "line one\r\nline two");
  EXPECT_EQ(after.item.nBirthYear, 1980);
  EXPECT_EQ(get_text(after.item.szCompany), "Works");
}

TEST_F(CardResourceTest, WhatADesktopEditLeavesAloneIsStillServed) {
  // A card with properties the record has no place for, and a contact with
  // the desktop client's own extra block.
  const std::string card = vcard(
      "UID:kept-1\r\nN:Kept;Kay;;;\r\nTITLE:Start\r\nPHOTO;ENCODING=b;TYPE=JPEG:AAAABBBB\r\nX-FOO;A=b:bar\r\n"
      "item1.X-ABLABEL:Gym\r\nitem1.EMAIL:gym@x.org\r\n");
  ASSERT_EQ(answer_status(put("kept.vcf", card)), "HTTP/1.1 201 Created");
  const int32_t id = id_of_last_name("Kept");
  ASSERT_NE(id, 0);
  Contact record = contact(id);
  EXPECT_EQ(get_text(record.item.szEmail[2]), "gym@x.org");
  set_text(record.item.szJobTitle, "Changed on the desktop");
  ASSERT_TRUE(boss_->edit_contacts("Team", {record}).ok());
  const std::string served = answer_body(get("kept.vcf"));
  EXPECT_NE(served, card);
  for (const char* line : {"TITLE:Changed on the desktop", "PHOTO;ENCODING=b;TYPE=JPEG:AAAABBBB", "X-FOO;A=b:bar",
                           "item1.X-ABLABEL:Gym", "UID:kept-1"}) {
    EXPECT_TRUE(has_line(served, line)) << line << "\n" << served;
  }

  // A CardDAV edit never touches the desktop client's extra block, nor what a
  // card cannot carry.
  Contact desk = make_contact("Xena", "Extra", "", std::string("\x01\x02opaque\x00tail", 13));
  desk.item.nShownPhone[0] = 7;
  set_text(desk.item.szIMAddress, "xena-im");
  Response added = boss_->add_contacts("Team", {desk});
  ASSERT_TRUE(added.ok());
  const Contact original = contact(added.misc);
  const std::string name = std::to_string(added.misc) + ".vcf";
  const std::string edited = vcard("N:Extra;Xena;;;\r\nTITLE:Via CardDAV\r\n");
  ASSERT_EQ(answer_status(put(name, edited)), "HTTP/1.1 204 No Content");
  const Contact now = contact(added.misc);
  EXPECT_EQ(now.extra, desk.extra);
  EXPECT_EQ(now.item.nShownPhone[0], 7);
  EXPECT_EQ(get_text(now.item.szIMAddress), "xena-im");
  EXPECT_EQ(get_text(now.item.szJobTitle), "Via CardDAV");
  EXPECT_EQ(get_text(now.item.szModifiedBy), "ed");
  EXPECT_EQ(std::memcmp(&now.item.stCreated, &original.item.stCreated, sizeof(ContactTime)), 0);
  // Still at its own address, served as it was sent.
  EXPECT_EQ(answer_body(get(name)), edited);
}

TEST_F(CardResourceTest, DesktopSessionsAreToldOfEveryCardDavChange) {
  NotificationListener knocks;
  ASSERT_TRUE(knocks.listening());
  DesktopClient desk(server_.port());
  ASSERT_TRUE(desk.logon("ed", "pe", knocks.port(), true).ok());
  ASSERT_TRUE(desk.read_abook("Team").ok());
  NotificationListener elsewhere;
  DesktopClient other_book(server_.port());
  ASSERT_TRUE(other_book.logon("viewer", "pv", elsewhere.port(), true).ok());

  ASSERT_EQ(answer_status(put("new.vcf", vcard("N:Knock;Kim;;;\r\n"))), "HTTP/1.1 201 Created");
  ASSERT_TRUE(knocks.wait_for(1));
  const int32_t id = id_of_last_name("Knock");
  auto updates = desk.get_updates("Team");
  ASSERT_TRUE(updates.ok()) << updates.describe();
  ASSERT_EQ(updates.value.modified.size(), 1u);
  EXPECT_EQ(updates.value.modified[0].item.nID, id);
  EXPECT_EQ(get_text(updates.value.modified[0].item.szLastName), "Knock");

  ASSERT_EQ(answer_status(put("new.vcf", vcard("N:Knock;Kit;;;\r\n"))), "HTTP/1.1 204 No Content");
  ASSERT_TRUE(knocks.wait_for(2));
  updates = desk.get_updates("Team");
  ASSERT_EQ(updates.value.modified.size(), 1u);
  EXPECT_EQ(get_text(updates.value.modified[0].item.szFirstName), "Kit");

  ASSERT_EQ(answer_status(remove("new.vcf")), "HTTP/1.1 204 No Content");
  ASSERT_TRUE(knocks.wait_for(3));
  updates = desk.get_updates("Team");
  ASSERT_TRUE(updates.ok());
  EXPECT_EQ(updates.value.deleted, std::vector<int32_t>{id});
  EXPECT_TRUE(updates.value.modified.empty());
  // A session without the book open hears nothing.
  EXPECT_TRUE(elsewhere.stays_at(0));

  // One command line per change.
  const std::string log = read_file(server_.data_folder() + "/EventLog.txt");
  int lines = 0;
  for (size_t at = log.find("[COM]"); at != std::string::npos; at = log.find("[COM]", at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (has(line, " - CardDAV PUT: / : Team : new.vcf") || has(line, " - CardDAV DELETE: / : Team : new.vcf")) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, 3) << log;
  // Revisions came through the tracking: the save finds nothing unstamped.
  ASSERT_EQ(server_.stop(SIGTERM), 0);
  EXPECT_FALSE(has(server_.output(), "changed without a revision")) << server_.output();
}

TEST_F(CardResourceTest, GroupCardsAreKeptWholeBesideTheContacts) {
  const std::string group4 = vcard("UID:group-4\r\nKIND:group\r\nFN:Friends\r\nMEMBER:urn:uuid:kept-1\r\n", "4.0");
  const std::string group3 = vcard(
      "UID:group-3\r\nN:Colleagues;;;;\r\nFN:Colleagues\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
      "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:kept-1\r\n");
  const size_t count = contacts().size();
  const std::string token = sync_token();
  const std::string created4 = put("friends.vcf", group4);
  ASSERT_EQ(answer_status(created4), "HTTP/1.1 201 Created") << created4;
  ASSERT_EQ(answer_status(put("colleagues.vcf", group3)), "HTTP/1.1 201 Created");
  EXPECT_EQ(contacts().size(), count) << "a group card makes no contact";
  EXPECT_NE(sync_token(), token);

  const std::string served = get("friends.vcf");
  EXPECT_EQ(answer_body(served), group4);
  EXPECT_EQ(answer_header(served, "ETag"), answer_header(created4, "ETag"));
  const std::string listing = propfind(kBook, "1");
  EXPECT_TRUE(has(listing, "<D:href>/~dav/books/Team/friends.vcf</D:href>")) << listing;
  EXPECT_TRUE(has(listing, "<D:href>/~dav/books/Team/colleagues.vcf</D:href>")) << listing;
  EXPECT_EQ(answer_status(propfind(kBook + std::string("friends.vcf"), "0")), "HTTP/1.1 207 Multi-Status");

  struct Case {
    const char* label;
    std::string name;
    std::string card;
    std::string headers;
    const char* status;
  };
  const std::string edited4 = vcard("UID:group-4\r\nKIND:group\r\nFN:Good friends\r\n", "4.0");
  const Case cases[] = {
      {"a second group with a taken UID", "copy.vcf", group4, "", "HTTP/1.1 409 Conflict"},
      {"a contact with a group's UID", "person.vcf", vcard("UID:group-3\r\nN:P;P;;;\r\n"), "",
       "HTTP/1.1 409 Conflict"},
      {"a group turned into a contact", "friends.vcf", vcard("UID:group-4\r\nN:P;P;;;\r\n"), "",
       "HTTP/1.1 409 Conflict"},
      {"a stale edit", "friends.vcf", edited4, "If-Match: \"1-1\"\r\n", "HTTP/1.1 412 Precondition Failed"},
      {"an edit", "friends.vcf", edited4, "If-Match: " + answer_header(created4, "ETag") + "\r\n",
       "HTTP/1.1 204 No Content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(answer_status(put(c.name, c.card, kEd, c.headers)), c.status);
  }
  EXPECT_EQ(answer_body(get("friends.vcf")), edited4);
  EXPECT_TRUE(has(put("copy.vcf", group4), "<C:no-uid-conflict><D:href>/~dav/books/Team/friends.vcf</D:href>"));
  EXPECT_EQ(answer_status(get("copy.vcf")), "HTTP/1.1 404 Not Found");

  // Deleting leaves a tombstone under the group's name; the other group and
  // both cards' contents survive a restart.
  EXPECT_EQ(answer_status(remove("colleagues.vcf", kAdder)), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(answer_status(remove("colleagues.vcf")), "HTTP/1.1 204 No Content");
  EXPECT_EQ(answer_status(get("colleagues.vcf")), "HTTP/1.1 404 Not Found");
  const std::string etag = answer_header(get("friends.vcf"), "ETag");
  ASSERT_EQ(server_.stop(SIGTERM), 0) << server_.output();
  DavState state;
  ASSERT_TRUE(dav_decode(read_file(server_.data_folder() + "/Team.dav"), state));
  ASSERT_EQ(state.tombstones.size(), 1u);
  EXPECT_EQ(state.tombstones[0].nID, 0);
  EXPECT_EQ(state.tombstones[0].name, "colleagues.vcf");
  ASSERT_EQ(state.groups.size(), 1u);
  start();
  const std::string again = get("friends.vcf");
  EXPECT_EQ(answer_body(again), edited4);
  EXPECT_EQ(answer_header(again, "ETag"), etag);
  EXPECT_EQ(answer_status(get("colleagues.vcf")), "HTTP/1.1 404 Not Found");
}

// A client may name a new card "<n>.vcf" with n an nID the book has not
// handed out yet. The card then holds n, so no later contact gets that ID
// and shares its address; a name of an existing contact edits it.
TEST_F(CardResourceTest, ACardNamedLikeALaterContactKeepsItsIdFromTheDesktopClient) {
  Response first = boss_->add_contacts("Team", {make_contact("Dan", "Desk")});
  ASSERT_TRUE(first.ok()) << first.describe();
  const int32_t next = first.misc + 1;
  const std::string claimed = std::to_string(next + 1) + ".vcf";
  const std::string client_card = vcard("UID:client-1\r\nN:Client;Cleo;;;\r\nFN:Cleo Client\r\n");
  const std::string created = put(claimed, client_card, kEd, "If-None-Match: *\r\n");
  ASSERT_EQ(answer_status(created), "HTTP/1.1 201 Created") << created;
  EXPECT_EQ(answer_header(created, "Location"), std::string(kBook) + claimed);
  EXPECT_EQ(id_of_last_name("Client"), next + 1);
  // A group card claims its name's ID the same way.
  const std::string group_name = std::to_string(next + 3) + ".vcf";
  ASSERT_EQ(answer_status(put(group_name, vcard("UID:group-1\r\nFN:Friends\r\nKIND:group\r\n", "4.0"))),
            "HTTP/1.1 201 Created");

  // Contacts the desktop client adds later, before and after a restart,
  // take other IDs, and every card answers under its own address.
  std::vector<std::pair<int32_t, std::string>> desk;  // nID, N line
  auto add_desk_contacts = [&](const std::string& last_name, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string first_name = "D" + std::to_string(i);
      Response added = boss_->add_contacts("Team", {make_contact(first_name, last_name)});
      ASSERT_TRUE(added.ok()) << added.describe();
      desk.emplace_back(added.misc, "N:" + last_name + ";" + first_name + ";;;");
    }
  };
  add_desk_contacts("Later", 3);
  ASSERT_EQ(server_.stop(SIGTERM), 0) << server_.output();
  start();
  add_desk_contacts("Restarted", 2);
  ASSERT_EQ(desk.size(), 5u);
  EXPECT_EQ(desk.front().first, next + 4);
  for (const auto& [id, n_line] : desk) {
    SCOPED_TRACE(n_line);
    EXPECT_NE(id, next + 1);
    EXPECT_NE(id, next + 3);
    const std::string served = answer_body(get(std::to_string(id) + ".vcf"));
    EXPECT_TRUE(has_line(served, n_line)) << served;
  }
  EXPECT_EQ(answer_body(get(claimed)), client_card);
  EXPECT_TRUE(has(answer_body(get(group_name)), "KIND:group"));
  EXPECT_EQ(answer_status(get(std::to_string(next) + ".vcf")), "HTTP/1.1 404 Not Found");

  // A PUT to the name of an existing desktop contact edits that contact.
  const std::string desk_name = std::to_string(first.misc) + ".vcf";
  const std::string edited = put(desk_name, vcard("N:Desk;Daniel;;;\r\nTITLE:Edited\r\n"), kEd,
                                 "If-Match: " + answer_header(get(desk_name), "ETag") + "\r\n");
  EXPECT_EQ(answer_status(edited), "HTTP/1.1 204 No Content") << edited;
  EXPECT_EQ(get_text(contact(first.misc).item.szJobTitle), "Edited");
  EXPECT_EQ(id_of_last_name("Desk"), first.misc);

  // Names that claim nothing, and names too close to the ID limit to claim.
  const int32_t highest = INT32_MAX - (1 << 24);
  struct Case {
    const char* label;
    std::string name;
    const char* status;
    int32_t id;  // the contact's nID when created; -1 when none is stored
  };
  const int32_t after_restart = desk.back().first + 1;
  const Case cases[] = {
      {"a leading zero is no contact's name", "0" + std::to_string(after_restart + 5) + ".vcf", "HTTP/1.1 201 Created",
       after_restart},
      {"past the IDs the book may hand out", std::to_string(highest + 1) + ".vcf", "HTTP/1.1 409 Conflict", -1},
      {"the highest", std::to_string(INT32_MAX) + ".vcf", "HTTP/1.1 409 Conflict", -1},
      {"beyond 32 bits", "4294967353.vcf", "HTTP/1.1 201 Created", after_restart + 1},
      {"the last one that can be claimed", std::to_string(highest) + ".vcf", "HTTP/1.1 201 Created", highest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string last_name = std::string("Case") + std::to_string(&c - cases);
    const std::string got = put(c.name, vcard("N:" + last_name + ";C;;;\r\n"));
    EXPECT_EQ(answer_status(got), c.status) << got;
    EXPECT_EQ(id_of_last_name(last_name), c.id < 0 ? 0 : c.id);
    EXPECT_EQ(answer_status(get(c.name)), c.id < 0 ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK");
  }
  Response last = boss_->add_contacts("Team", {make_contact("Lou", "Last")});
  ASSERT_TRUE(last.ok()) << last.describe();
  EXPECT_EQ(last.misc, highest + 1);
}

TEST_F(CardResourceTest, CardsAndTheirTagsSurviveARestart) {
  const std::string card = vcard("UID:stay\r\nN:Stay;Sam;;;\r\nX-CUSTOM-THING:kept\r\n", "4.0");
  ASSERT_EQ(answer_status(put("stay.vcf", card)), "HTTP/1.1 201 Created");
  Response desk = boss_->add_contacts("Team", {make_contact("Dora", "Desk")});
  ASSERT_TRUE(desk.ok());
  const std::string desk_name = std::to_string(desk.misc) + ".vcf";
  const std::string before_put = get("stay.vcf");
  const std::string before_desk = get(desk_name);
  const std::string token = sync_token();
  ASSERT_EQ(server_.stop(SIGTERM), 0) << server_.output();
  start();
  for (const auto& [name, before] : {std::pair{std::string("stay.vcf"), before_put}, std::pair{desk_name, before_desk}}) {
    SCOPED_TRACE(name);
    const std::string after = get(name);
    EXPECT_EQ(answer_status(after), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer_header(after, "ETag"), answer_header(before, "ETag"));
    EXPECT_EQ(answer_body(after), answer_body(before));
  }
  EXPECT_EQ(answer_body(get("stay.vcf")), card);
  EXPECT_EQ(sync_token(), token);
}

}  // namespace
}  // namespace voxal::testing
