// CardDAV against the real server: discovery per level over HTTP and HTTPS,
// who may call and how, bad input, pipelining and keep-alive.
#include <gtest/gtest.h>

#include <chrono>
#include <openssl/evp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server/carddav/dav_xml.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installation_file.h"
#include "server/storage/installations.h"
#include "server/storage/storage.h"
#include "tests/support/certificates.h"
#include "tests/support/server_process.h"
#include "tests/support/tls_client.h"

namespace voxal::testing {
namespace {

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL, so
// the buffer is 4*ceil(n/3)+1 long. For example, "anna:s3cret:x" has 13 bytes, which gives
// (13+2)/3 = 5 groups, 20 characters and a 21-byte buffer. The length the call returns leaves out
// the NUL, and the resize drops it.
std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

// If there is no CRLF, find returns npos and substr(0, npos) gives back the whole answer, so a
// cut-off reply still shows up in the failure message.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  // The body starts after the first blank line. An answer whose header never ended gives an empty
  // body.
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Each search starts one past the start of the last match, so overlapping matches count. For
// example, "aa" in "aaa" counts 2.
int count_of(const std::string& text, const std::string& part) {
  int found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Builds a zero-filled UserEntry, so fields that are not set here stay zero. A failed ASSERT_TRUE
// in this void helper ends only the helper; the failure is still recorded for the test.
void add_user_entry(Installation& installation, const char* name, const char* password, int level, bool admin) {
  UserEntry user{};
  copy_field(user.szUsername, name);
  copy_field(user.szPassword, password);
  user.nPermission = level;
  user.bSysAdmin = admin ? 1 : 0;
  user.nCountryCode = 1;
  ASSERT_TRUE(add_user(installation, user, "test"));
}

// Creates the book under installation "/" and adds one permission entry per (user, level) pair.
// Users not listed fall back to their own level. The book is marked dirty before save_abook is
// asked to write it.
void add_book(const char* name, int no_logon_level, const std::vector<std::pair<const char*, int>>& entries,
              const char* description = "") {
  AbookProperties properties{};
  copy_field(properties.szAbookName, name);
  properties.nNoLogPerms = no_logon_level;
  AbookData* book = AddAbook("/", name, true, &properties);
  ASSERT_NE(book, nullptr);
  for (const auto& [user, level] : entries) {
    PermEntry entry{};
    copy_field(entry.szUsername, user);
    entry.nPermission = level;
    book->perms.push_back(entry);
  }
  copy_field(book->web.record.szDescription, description);
  book->bDirty = true;
  ASSERT_TRUE(save_abook(*book));
}

// The default installation: callers without credentials are no
// administrators and see only what a book gives requests without a logon.
//   anna   Edit everywhere, Admin on Team     boss   installation administrator
//   viewer View, None on Secret              nobody None
//   books: Team (no logon: None), Open (no logon: View), Secret
void seed(const std::string& root) {
  // seed runs as the server's prepare step, so the data folder must be set before storage_start
  // opens storage.
  copy_field(settings().data_folder, (root + "/data").c_str());
  storage_start();
  Installation* installation = find_installation("/");
  ASSERT_NE(installation, nullptr);
  // Callers without credentials are neither administrators nor given any level of their own. What
  // they see comes only from each book's level for requests without a logon.
  installation->bAnonSysAdmin = 0;
  installation->nAnonPermission = kPermNone;
  add_user_entry(*installation, "anna", "s3cret:x", kPermEdit, false);
  add_user_entry(*installation, "boss", "boss", kPermNone, true);
  add_user_entry(*installation, "viewer", "v", kPermView, false);
  add_user_entry(*installation, "nobody", "n", kPermNone, false);
  // The users added above change the installation, and write_dirty_installations below saves only
  // installations flagged this way.
  installation->bDirty = true;
  // The description holds the HTML entity &amp;. The test later expects it as the text "&" escaped
  // again for XML, so it reads &amp; there too.
  add_book("Team", kPermNone, {{"anna", kPermAdmin}}, "Our &amp; their team");
  add_book("Open", kPermView, {});
  // An explicit None for viewer on Secret overrides viewer's installation-wide View, which hides
  // Secret from viewer.
  add_book("Secret", kPermNone, {{"viewer", kPermNone}});
  write_dirty_installations();
  // Storage is closed again so that the server process opens the seeded files itself.
  storage_exit();
}

// Asks for six named properties. It is the default body of propfind() and the request body in the
// pipelining test. sync-token is included so that Team's token can be checked both as present and
// as not reported missing.
constexpr const char* kPropfindAll =
    "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:prop>"
    "<D:resourcetype/><D:displayname/><D:current-user-principal/><D:current-user-privilege-set/>"
    "<C:addressbook-home-set/><D:sync-token/></D:prop></D:propfind>";

// Each test gets its own temporary folder with a certificate pair and starts the server through
// start(). The server's output is shown only when a test fails.
class CardDavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = make_temporary_folder("voxal-carddav-it");
    ASSERT_FALSE(folder_.empty());
    // start() points the server at server.crt and server.key in this folder, so the pair must
    // exist before any test starts the server.
    TestCertificate certificate({});
    ASSERT_TRUE(certificate.write_pair(folder_, "server"));
  }
  void TearDown() override {
    // Server output is attached only on failure, which keeps passing runs quiet.
    if (HasFailure() && server_.running()) ADD_FAILURE() << "server output:\n" << server_.output();
    remove_folder(folder_);
  }

  // extra is applied after the defaults, so a test can override one, as {"carddav loopback http",
  // "0"} does. Waiting for the "HTTPS started" line keeps the first request from racing the TLS
  // listener.
  void start(std::map<std::string, std::string> extra = {}) {
    https_port_ = free_port();
    ServerOptions options;
    options.preferences = {{"https", "1"},
                           {"https port", std::to_string(https_port_)},
                           {"https cert file", folder_ + "/server.crt"},
                           {"https key file", folder_ + "/server.key"},
                           {"carddav loopback http", "1"}};
    for (const auto& [name, value] : extra) options.preferences[name] = value;
    // readme.txt gives the keep-alive test an ordinary page that is not CardDAV.
    options.data_files = {{"readme.txt", "hello text"}};
    options.prepare = seed;
    ASSERT_TRUE(server_.start(options)) << server_.output();
    ASSERT_TRUE(server_.wait_for_output("HTTPS started on port " + std::to_string(https_port_))) << server_.output();
  }

  // Every request sends Connection: close so that one exchange reads one answer. headers must end
  // each line with CRLF itself. Empty credentials send no Authorization header at all. Basic
  // splits user and password at the first colon, so "anna:s3cret:x" carries the password
  // "s3cret:x".
  static std::string request(const std::string& method, const std::string& path, const std::string& credentials,
                             const std::string& body = "", const std::string& headers = "") {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers;
    if (!credentials.empty()) text += "Authorization: Basic " + base64(credentials) + "\r\n";
    // Content-Type and Content-Length are added only for a non-empty body, so bodiless requests
    // have no length header.
    if (!body.empty()) text += "Content-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
  }

  std::string over(bool https, const std::string& text) {
    // HTTPS goes to the port chosen in start(). Plain HTTP goes to the server's main port, which
    // reaches CardDAV only through the loopback setting.
    return https ? tls_exchange(https_port_, text).answer : exchange(server_.port(), text);
  }

  std::string propfind(bool https, const std::string& path, const std::string& credentials, const char* depth = "0",
                       const std::string& body = kPropfindAll) {
    return over(https, request("PROPFIND", path, credentials, body, std::string("Depth: ") + depth + "\r\n"));
  }

  std::string folder_;
  int https_port_ = 0;
  ServerProcess server_;
};

// Each step runs over plain HTTP from loopback and then over HTTPS, so both transports must give
// the same discovery answers.
TEST_F(CardDavTest, DiscoveryLeadsEachUserToTheBooksTheirLevelShows) {
  start();
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "HTTPS" : "HTTP from loopback");
    const std::string root = propfind(https, "/~dav/", "anna:s3cret:x");
    EXPECT_EQ(status_line(root), "HTTP/1.1 207 Multi-Status") << root;
    EXPECT_NE(root.find("<D:current-user-principal><D:href>/~dav/principals/anna/</D:href>"), std::string::npos);
    // Unknown properties come back as missing, in well-formed XML whatever their namespace.
    const std::string odd = propfind(https, "/~dav/books/Open/", "anna:s3cret:x", "0",
                                     "<D:propfind xmlns:D=\"DAV:\"><D:prop><plain xmlns=\"\"/>"
                                     "<Y:other xmlns:Y=\"urn:example:a&amp;b\"/><D:displayname/></D:prop></D:propfind>");
    // The answer must parse with the server's own DAV parser, which shows that unknown properties
    // did not break the XML.
    XmlElement tree;
    std::string reason;
    EXPECT_TRUE(parse_dav_xml(body_of(odd), tree, reason)) << reason << "\n" << odd;
    // Both unknown properties come back under a 404 propstat. The one with no namespace keeps
    // xmlns="", and the other gets the prefix X while its namespace text stays escaped.
    EXPECT_NE(odd.find("<plain xmlns=\"\"/><X:other xmlns:X=\"urn:example:a&amp;b\"/></D:prop><D:status>HTTP/1.1 404"),
              std::string::npos)
        << odd;
    const std::string principal = propfind(https, "/~dav/principals/anna/", "anna:s3cret:x");
    EXPECT_NE(principal.find("<C:addressbook-home-set><D:href>/~dav/books/</D:href>"), std::string::npos)
        << principal;

    // A book in shown must appear as an href. A book in hidden must not appear anywhere in the
    // listing.
    struct Case {
      const char* credentials;
      std::vector<const char*> shown;
      std::vector<const char*> hidden;
      const char* team_privileges;  // on Team; empty when Team is hidden
    };
    // anna is only Edit but Admin on Team, so her Team privileges include write-properties. boss
    // has None but is an administrator. Callers without credentials see only Open, the one book
    // whose level for requests without a logon is View.
    const Case cases[] = {
        {"anna:s3cret:x", {"Team", "Open", "Secret"}, {},
         "<D:privilege><D:read/></D:privilege><D:privilege><D:bind/></D:privilege><D:privilege><D:write-content/>"
         "</D:privilege><D:privilege><D:unbind/></D:privilege><D:privilege><D:write-properties/></D:privilege>"},
        {"boss:boss", {"Team", "Open", "Secret"}, {}, "<D:write-properties/>"},
        {"viewer:v", {"Team", "Open"}, {"Secret"},
         "<D:current-user-privilege-set><D:privilege><D:read/></D:privilege></D:current-user-privilege-set>"},
        // A user's level comes from the user, never from the book's level for requests without a logon.
        {"nobody:n", {}, {"Team", "Open", "Secret"}, ""},
        {"", {"Open"}, {"Team", "Secret"}, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.credentials);
      // Depth 1 lists the home collection and the books it holds.
      const std::string home = propfind(https, "/~dav/books/", c.credentials, "1");
      ASSERT_EQ(status_line(home), "HTTP/1.1 207 Multi-Status") << home;
      for (const char* book : c.shown) {
        EXPECT_NE(home.find(std::string("<D:href>/~dav/books/") + book + "/</D:href>"), std::string::npos) << book;
      }
      for (const char* book : c.hidden) {
        // The search for hidden books omits the href tags, so any mention of the book's path fails
        // the check.
        EXPECT_EQ(home.find(std::string("/~dav/books/") + book + "/"), std::string::npos) << book;
      }
      // An empty team_privileges marks the cases where Team is hidden and must not be asked for.
      if (c.team_privileges[0] != '\0') {
        const std::string team = propfind(https, "/~dav/books/Team/", c.credentials);
        EXPECT_NE(team.find(c.team_privileges), std::string::npos) << team;
        EXPECT_NE(team.find("<D:collection/><C:addressbook/>"), std::string::npos);
        // The description is HTML in the book and plain text here.
        EXPECT_NE(team.find("<D:displayname>Our &amp; their team</D:displayname>"), std::string::npos) << team;
        // The token names the book's generation and revision.
        EXPECT_NE(team.find("<D:sync-token>http://voxal.invalid/sync/"), std::string::npos) << team;
        // The sync-token must not be among the properties reported under 404 Not Found.
        EXPECT_EQ(team.find("<D:sync-token/></D:prop><D:status>HTTP/1.1 404 Not Found"), std::string::npos) << team;
      }
    }
  }
}

// Each case sends one request over HTTPS and checks the status line and one fragment of the
// answer. After the loop, the log is checked for failed-logon lines and for leaked passwords.
TEST_F(CardDavTest, WhoMayCallAndWhatTheyGet) {
  start();
  struct Case {
    const char* label;
    std::string method;
    std::string path;
    std::string credentials;
    std::string body;
    std::string status;
    std::string in_answer;
  };
  // The new name contains escaped angle brackets. Reading Team back later must return the same
  // escaped text.
  const std::string rename =
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:displayname>Crew &lt;1&gt;</D:displayname></D:prop>"
      "</D:set></D:propertyupdate>";
  const Case cases[] = {
      {"wrong password", "PROPFIND", "/~dav/", "anna:wrong", "", "HTTP/1.1 401 Unauthorized",
       "WWW-Authenticate: Basic realm=\"voxal\"\r\n"},
      {"password differs in case", "PROPFIND", "/~dav/", "anna:S3CRET:x", "", "HTTP/1.1 401 Unauthorized", ""},
      {"user name differs in case", "PROPFIND", "/~dav/", "Anna:s3cret:x", "", "HTTP/1.1 401 Unauthorized", ""},
      {"no credentials on the root", "PROPFIND", "/~dav/", "", "", "HTTP/1.1 401 Unauthorized", ""},
      {"no credentials on a principal", "PROPFIND", "/~dav/principals/anna/", "", "", "HTTP/1.1 401 Unauthorized", ""},
      {"another user's principal", "PROPFIND", "/~dav/principals/anna/", "viewer:v", "", "HTTP/1.1 403 Forbidden",
       "<D:need-privileges>"},
      {"a book the caller has None on", "PROPFIND", "/~dav/books/Team/", "nobody:n", "", "HTTP/1.1 404 Not Found", ""},
      {"without credentials too low", "PROPFIND", "/~dav/books/Team/", "", "", "HTTP/1.1 401 Unauthorized", ""},
      {"missing book", "PROPFIND", "/~dav/books/Nothing/", "anna:s3cret:x", "", "HTTP/1.1 404 Not Found", ""},
      {"View may not rename", "PROPPATCH", "/~dav/books/Team/", "viewer:v", rename, "HTTP/1.1 403 Forbidden",
       "<D:need-privileges><D:resource><D:href>/~dav/books/Team/</D:href><D:privilege><D:write-properties/>"},
      {"Admin renames", "PROPPATCH", "/~dav/books/Team/", "anna:s3cret:x", rename, "HTTP/1.1 207 Multi-Status",
       "<D:displayname/></D:prop><D:status>HTTP/1.1 200 OK"},
      {"infinite depth", "PROPFIND", "/~dav/books/", "anna:s3cret:x", "", "HTTP/1.1 403 Forbidden",
       "<D:propfind-finite-depth/>"},
      {"options", "OPTIONS", "/~dav/books/Team/", "", "", "HTTP/1.1 200 OK", "DAV: 1, 3, addressbook\r\n"},
      {"mkcol", "MKCOL", "/~dav/books/New/", "boss:boss", "", "HTTP/1.1 405 Method Not Allowed", "Allow: "},
      {"lock", "LOCK", "/~dav/books/Team/", "boss:boss", "", "HTTP/1.1 405 Method Not Allowed", "Allow: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the "infinite depth" case sends Depth: infinity. Every other request uses depth 0.
    const std::string depth = c.label == std::string("infinite depth") ? "Depth: infinity\r\n" : "Depth: 0\r\n";
    const std::string answer = over(true, request(c.method, c.path, c.credentials, c.body, depth));
    EXPECT_EQ(status_line(answer), c.status) << answer;
    // An empty in_answer always passes, because find("") returns 0.
    EXPECT_NE(answer.find(c.in_answer), std::string::npos) << answer;
  }
  // The new name is stored escaped for the pages and read back as text.
  const std::string team = propfind(true, "/~dav/books/Team/", "boss:boss");
  EXPECT_NE(team.find("<D:displayname>Crew &lt;1&gt;</D:displayname>"), std::string::npos) << team;

  // Three failures of one name from one address: one log line.
  EXPECT_TRUE(server_.wait_for_output("CardDAV logon failed for anna from 127.0.0.1"));
  EXPECT_EQ(count_of(server_.output(), "CardDAV logon failed for anna from"), 1);
  // The case-sensitive search covers the right password. A line with any password text would
  // contain it.
  EXPECT_EQ(server_.output().find("s3cret"), std::string::npos) << "a password reached the log";
}

TEST_F(CardDavTest, ABookThatCannotOpenNowAsksToComeBackLater) {
  start();
  // Team is open already; the others are not, and the lock keeps them closed.
  ASSERT_EQ(status_line(propfind(true, "/~dav/books/Team/", "boss:boss")), "HTTP/1.1 207 Multi-Status");
  // Once lock.txt exists in the data folder, books not yet open cannot open. Both a single book
  // and the Depth 1 listing must then answer 503 with a 60-second retry.
  write_file(server_.data_folder() + "/lock.txt", "maintenance");
  for (const char* path : {"/~dav/books/Secret/", "/~dav/books/"}) {
    SCOPED_TRACE(path);
    const std::string answer = propfind(true, path, "boss:boss", "1");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable") << answer;
    EXPECT_NE(answer.find("Retry-After: 60\r\n"), std::string::npos);
  }
  // Team was opened before the lock, so it is still served.
  EXPECT_EQ(status_line(propfind(true, "/~dav/books/Team/", "boss:boss")), "HTTP/1.1 207 Multi-Status");
  // A book that does not exist is still missing.
  EXPECT_EQ(status_line(propfind(true, "/~dav/books/Gone/", "boss:boss")), "HTTP/1.1 404 Not Found");
}

TEST_F(CardDavTest, PlainHttpNeedsTheLoopbackException) {
  // Turning the loopback setting off means plain HTTP may no longer carry CardDAV, even from
  // 127.0.0.1.
  start({{"carddav loopback http", "0"}});
  const std::string refused = exchange(server_.port(), request("PROPFIND", "/~dav/", "anna:s3cret:x", "", "Depth: 0\r\n"));
  EXPECT_EQ(status_line(refused), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(body_of(refused), "CardDAV needs HTTPS\n");
  // The refusal has no Basic challenge, unlike the 401 answers in the other test.
  EXPECT_EQ(refused.find("WWW-Authenticate"), std::string::npos);
  // The server logs the refused attempt with the caller's address.
  EXPECT_TRUE(server_.wait_for_output("Refused a CardDAV password sent over plain HTTP from 127.0.0.1"));
  // The same credentials still work over HTTPS.
  EXPECT_EQ(status_line(propfind(true, "/~dav/", "anna:s3cret:x")), "HTTP/1.1 207 Multi-Status");
  // The well-known address leads to HTTPS when asked over HTTP.
  const std::string moved = exchange(server_.port(), request("GET", "/.well-known/carddav", ""));
  EXPECT_EQ(status_line(moved), "HTTP/1.1 301 Moved Permanently");
  // Over plain HTTP, the redirect is an absolute URL with the HTTPS port.
  EXPECT_NE(moved.find("Location: https://localhost:" + std::to_string(https_port_) + "/~dav/\r\n"),
            std::string::npos)
      << moved;
  const std::string secure = tls_exchange(https_port_, request("PROPFIND", "/.well-known/carddav", "")).answer;
  // Over HTTPS, the redirect stays relative. A PROPFIND to the well-known address is redirected as
  // well.
  EXPECT_NE(secure.find("Location: /~dav/\r\n"), std::string::npos) << secure;
}

TEST_F(CardDavTest, BadInputIsRefusedWithA4xx) {
  start();
  struct Case {
    const char* label;
    std::string path;
    std::string body;
    std::string status;
  };
  // The body nests 40 prop elements inside propfind, 41 elements deep in all, which the server
  // must refuse as too deep.
  std::string deep = "<D:propfind xmlns:D=\"DAV:\">";
  for (int level = 0; level < 40; ++level) deep += "<D:prop>";
  for (int level = 0; level < 40; ++level) deep += "</D:prop>";
  deep += "</D:propfind>";
  // std::string keeps the embedded NUL, and request() counts it in Content-Length, so the NUL
  // reaches the server.
  std::string nul = "<D:propfind xmlns:D=\"DAV:\"><D:allprop/>";
  nul += '\0';
  nul += "</D:propfind>";
  // b expands to only 8 × 10 = 80 characters. The 400 therefore has to come from the entity
  // declarations themselves, not from the size of the expansion.
  const std::string entity_bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:displayname>&b;</D:displayname></D:prop></D:propfind>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:displayname>&x;</D:displayname></D:prop></D:propfind>";
  // In the "invalid UTF-8" case, 0xC3 starts a two-byte sequence but is followed by '(', which is
  // not a continuation byte. A path of 60000 characters gives 404, not 400, so a long name is
  // treated as a missing book.
  const Case cases[] = {
      {"entity expansion", "/~dav/books/", entity_bomb, "HTTP/1.1 400 Bad Request"},
      {"external entity", "/~dav/books/", external, "HTTP/1.1 400 Bad Request"},
      {"deep XML", "/~dav/books/", deep, "HTTP/1.1 400 Bad Request"},
      {"invalid UTF-8", "/~dav/books/", "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:x\xC3\x28/></D:prop></D:propfind>",
       "HTTP/1.1 400 Bad Request"},
      {"NUL byte", "/~dav/books/", nul, "HTTP/1.1 400 Bad Request"},
      {"not XML", "/~dav/books/", "propfind please", "HTTP/1.1 400 Bad Request"},
      {"encoded slash", "/~dav/books/Te%2Fam/", "", "HTTP/1.1 400 Bad Request"},
      {"dot dot", "/~dav/books/../books/", "", "HTTP/1.1 400 Bad Request"},
      {"encoded dot dot", "/~dav/books/%2E%2E/", "", "HTTP/1.1 400 Bad Request"},
      {"control character", "/~dav/books/T%0Aeam/", "", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "/~dav/books/T%zzeam/", "", "HTTP/1.1 400 Bad Request"},
      {"huge href", "/~dav/books/" + std::string(60000, 'a') + "/", "", "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case uses valid credentials and Depth 1, so only the path or the body can cause the
    // refusal.
    const std::string answer = over(true, request("PROPFIND", c.path, "anna:s3cret:x", c.body, "Depth: 1\r\n"));
    EXPECT_EQ(status_line(answer), c.status) << answer.substr(0, 300);
  }
  // No text of the file named by the external entity may reach the server output.
  EXPECT_EQ(server_.output().find("root:"), std::string::npos);

  // Bodies over 1 MiB are refused before they are read, by length or by chunks.
  const std::string big = request("PROPFIND", "/~dav/books/", "anna:s3cret:x", "", "Depth: 0\r\nContent-Length: 1048577\r\n");
  // No body follows the Content-Length of 1048577, which is one byte over 1 MiB. A 413 can
  // therefore only come from the announced length.
  EXPECT_EQ(status_line(exchange(server_.port(), big)), "HTTP/1.1 413 Content Too Large");
  // The chunk size 10000000000000000 is 17 hex digits, one more than 64 bits can hold. It must be
  // refused as too large, not wrapped around.
  const std::string huge_chunk = "PROPFIND /~dav/books/ HTTP/1.1\r\nHost: a\r\nDepth: 0\r\nAuthorization: Basic " +
                                 base64("anna:s3cret:x") +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx\r\n0\r\n\r\n";
  EXPECT_EQ(status_line(exchange(server_.port(), huge_chunk)), "HTTP/1.1 413 Content Too Large");
  // A chunked body that is fine is read like any other.
  const std::string chunked = "PROPFIND /~dav/books/ HTTP/1.1\r\nHost: a\r\nDepth: 0\r\nConnection: close\r\n"
                              "Authorization: Basic " + base64("anna:s3cret:x") +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n<D:propfind xmln\r\n"
                              "1c\r\ns:D=\"DAV:\"><D:allprop/></D:p\r\n8\r\nropfind>\r\n0\r\n\r\n";
  // The chunk sizes 0x10, 0x1c and 0x8 are 16, 28 and 8 bytes. Joined together they make one whole
  // propfind asking for allprop.
  const std::string read = exchange(server_.port(), chunked);
  EXPECT_EQ(status_line(read), "HTTP/1.1 207 Multi-Status") << read;
}

// Reads answers framed by Content-Length until count arrived, the peer
// closed or timeout_ms passed; closed tells whether the server closed.
std::vector<std::string> read_answers(int socket, size_t count, int timeout_ms, bool& closed) {
  std::vector<std::string> answers;
  std::string pending;
  closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Answers already buffered are split off first, so bytes from one recv can produce several
  // answers.
  while (answers.size() < count) {
    for (;;) {
      const size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::string_view length_text;
      size_t length = 0;
      // An answer without Content-Length is taken to end at its blank line, with a body of length
      // 0.
      if (find_header_field(pending.data(), end + 4, "Content-Length", &length_text) > 0) {
        length = std::stoul(std::string(length_text));
      }
      // If the body is not all here yet, the loop stops splitting and waits for more bytes.
      if (pending.size() < end + 4 + length) break;
      answers.push_back(pending.substr(0, end + 4 + length));
      pending.erase(0, end + 4 + length);
    }
    if (answers.size() >= count) break;
    // The time left is recomputed on each round, so the whole call waits at most timeout_ms.
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd wait{socket, POLLIN, 0};
    // A timeout or poll error ends the loop with closed still false.
    if (poll(&wait, 1, left) <= 0) break;
    char buffer[65536];
    const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
    // recv returning 0 means the peer closed. An error is reported as closed too.
    if (got <= 0) {
      closed = true;
      break;
    }
    pending.append(buffer, static_cast<size_t>(got));
  }
  return answers;
}

// Returns true only if the socket becomes readable within the limit and the next recv returns 0,
// meaning end of stream. A timeout, an error or an arriving data byte gives false, and the data
// byte is consumed.
bool closes_within(int socket, int timeout_ms) {
  pollfd wait{socket, POLLIN, 0};
  if (poll(&wait, 1, timeout_ms) <= 0) return false;
  char byte;
  return recv(socket, &byte, 1, 0) == 0;
}

TEST_F(CardDavTest, PipelinedRequestsAreAnsweredInTurnOnAKeptConnection) {
  // The keep-alive setting is 1. The test then expects the idle connection to close within 4000 ms
  // of its last answer.
  start({{"carddav keep alive s", "1"}});
  const std::string auth = "Authorization: Basic " + base64("anna:s3cret:x") + "\r\n";
  // These OPTIONS requests do not send Connection: close, so the server may keep the connection
  // open.
  const std::string options = "OPTIONS /~dav/ HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string find = "PROPFIND /~dav/books/ HTTP/1.1\r\nHost: a\r\nDepth: 0\r\n" + auth + "Content-Length: " +
                           std::to_string(std::strlen(kPropfindAll)) + "\r\n\r\n" + kPropfindAll;
  int socket = connect_loopback(server_.port());
  ASSERT_GE(socket, 0);
  // All three requests go out in one send. The answers must come back in request order: 200, 207,
  // 200.
  const std::string burst = options + find + options;
  ASSERT_EQ(send(socket, burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
  bool closed = false;
  std::vector<std::string> answers = read_answers(socket, 3, 5000, closed);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(status_line(answers[0]), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(answers[1]), "HTTP/1.1 207 Multi-Status");
  EXPECT_EQ(status_line(answers[2]), "HTTP/1.1 200 OK");
  // The connection must still be open after three pipelined answers.
  EXPECT_FALSE(closed);
  // One more later on the same connection, then the idle limit closes it.
  ASSERT_EQ(send(socket, find.data(), find.size(), MSG_NOSIGNAL), static_cast<ssize_t>(find.size()));
  answers = read_answers(socket, 1, 5000, closed);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(status_line(answers[0]), "HTTP/1.1 207 Multi-Status");
  // Nothing more is sent, so only the idle limit can close the connection here.
  EXPECT_TRUE(closes_within(socket, 4000));
  close(socket);

  // Other answers still close their connection.
  socket = connect_loopback(server_.port());
  // The page is not CardDAV, so its answer closes the connection and the OPTIONS pipelined behind
  // it is never answered.
  const std::string page = "GET /readme.txt HTTP/1.1\r\nHost: a\r\n\r\n" + options;
  send(socket, page.data(), page.size(), MSG_NOSIGNAL);
  const std::string rest = read_until_closed(socket, 5000);
  close(socket);
  EXPECT_EQ(status_line(rest), "HTTP/1.1 200 OK");
  // The readme body does not contain "HTTP/1.1 ", so one match means exactly one answer.
  EXPECT_EQ(count_of(rest, "HTTP/1.1 "), 1) << rest;
}

TEST_F(CardDavTest, AConnectionCarriesAtMostAThousandRequests) {
  start();
  const std::string options = "OPTIONS /~dav/ HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string burst;
  // There are exactly 1000 requests, all pipelined on one connection, which reaches the
  // per-connection limit.
  for (int index = 0; index < 1000; ++index) burst += options;
  int socket = connect_loopback(server_.port());
  ASSERT_GE(socket, 0);
  // Sending on another thread lets answers be read while requests are still going out. One thread
  // writing everything first could fill the socket buffers in both directions and stall.
  std::thread sender([&] { send(socket, burst.data(), burst.size(), MSG_NOSIGNAL); });
  bool closed = false;
  std::vector<std::string> answers = read_answers(socket, 1000, 20000, closed);
  sender.join();
  // read_answers stops once it has 1000 answers, which can be before the close arrives, so the
  // close is awaited separately.
  if (!closed) closed = closes_within(socket, 2000);
  close(socket);
  ASSERT_EQ(answers.size(), 1000u);
  EXPECT_TRUE(closed);
  // Only the thousandth answer, at index 999, announces the close. The one before it must not.
  EXPECT_EQ(answers[998].find("Connection: close"), std::string::npos);
  EXPECT_NE(answers[999].find("Connection: close\r\n"), std::string::npos) << answers[999];
}

TEST_F(CardDavTest, ExpectContinueWaitsForTheCallerToPass) {
  start();
  const std::string body =
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:displayname>Crew</D:displayname></D:prop></D:set>"
      "</D:propertyupdate>";
  // Builds only the head, with Expect: 100-continue. The body is sent separately once the interim
  // answer has arrived.
  auto head = [&](const std::string& credentials) {
    return "PROPPATCH /~dav/books/Team/ HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nAuthorization: Basic " +
           base64(credentials) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };
  int socket = connect_loopback(server_.port());
  ASSERT_GE(socket, 0);
  std::string text = head("anna:s3cret:x");
  send(socket, text.data(), text.size(), MSG_NOSIGNAL);
  // The buffer starts zero-filled and recv reads at most 63 bytes. The interim answer is 25 bytes
  // long.
  char interim[64] = "";
  pollfd wait{socket, POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 3000), 1);
  const ssize_t got = recv(socket, interim, sizeof interim - 1, 0);
  // If recv failed, the compared text is empty and the check fails, not reading past the buffer.
  EXPECT_EQ(std::string(interim, got > 0 ? static_cast<size_t>(got) : 0), "HTTP/1.1 100 Continue\r\n\r\n");
  // The body goes out only after the interim 100 Continue, which is the order Expect requires.
  send(socket, body.data(), body.size(), MSG_NOSIGNAL);
  bool closed = false;
  std::vector<std::string> answers = read_answers(socket, 1, 3000, closed);
  close(socket);
  ASSERT_EQ(answers.size(), 1u);
  // anna is Admin on Team, so the rename completes with 207.
  EXPECT_EQ(status_line(answers[0]), "HTTP/1.1 207 Multi-Status");

  // Refused callers get their final answer instead, and the body is never read.
  for (const char* credentials : {"anna:wrong", "viewer:v"}) {
    SCOPED_TRACE(credentials);
    const std::string answer = exchange(server_.port(), head(credentials));
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_NE(status_line(answer), "HTTP/1.1 207 Multi-Status");
  }
}

}  // namespace
}  // namespace voxal::testing
