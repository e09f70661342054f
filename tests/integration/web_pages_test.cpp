// The browser front door against the real server: logon and logoff with
// the cookie, the control panel by the caller's rights, the cross-site
// block, unknown commands and expired installations.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "server/storage/layouts.h"
#include "server/storage/web_settings.h"
#include "tests/support/byte_builder.h"
#include "tests/support/certificates.h"
#include "tests/support/desktop_client.h"
#include "tests/support/server_process.h"
#include "tests/support/tls_client.h"

namespace voxal::testing {
namespace {

// Everything before the first CRLF, so "HTTP/1.1 302 Found\r\nLocation: ..." gives "HTTP/1.1 302
// Found". An answer with no CRLF comes back whole, because find returns npos and substr then takes
// the rest.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Matches the name only at the start of a line and with exact case, and takes the first such line.
// A match that lies past the blank line belongs to the body and gives "". When the answer has no
// blank line, head_end is npos, so a match anywhere counts.
std::string header_of(const std::string& answer, const std::string& name) {
  const size_t head_end = answer.find("\r\n\r\n");
  const size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > head_end) return "";
  // The 4 skips the CRLF before the name and the ": " after it. For "Location" (8 letters) the
  // value starts 12 characters after the match.
  const size_t start = at + 4 + name.size();
  return answer.substr(start, answer.find("\r\n", start) - start);
}

// Everything after the first blank line. An answer without one has no body here, so it gives "".
std::string body_of(const std::string& answer) {
  const size_t head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? "" : answer.substr(head_end + 4);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds the raw bytes of an installation file. The quota, the expiry as month, day and year, and
// the hide-about flags sit at fixed places among constant fields and zero padding. The tests write
// those constants as given and do not read them.
std::string installation_file(int32_t book_quota, int32_t expire_month, int32_t expire_day, int32_t expire_year,
                              int32_t hide_about_flags) {
  voxal::test::ByteBuilder file;
  file.raw("ka").u16(0).i32(2).i32(0).i32(0).i32(book_quota).i32(expire_month).i32(expire_day).i32(expire_year);
  file.i32(5).i32(1).i32(0).i32(1).zeros(16).u32(static_cast<uint32_t>(hide_about_flags)).zeros(288);
  return file.str();
}

// A web settings file with the given description and minimum levels.
std::string web_settings_file(const std::string& description, uint16_t delete_all, uint16_t export_level) {
  // The defaults come from the same initializer the server code uses. Only the description and the
  // two levels are changed afterwards.
  WebSettingsData settings;
  initialize_web_settings(settings);
  WebSettings record = settings.record;
  std::memset(record.szDescription, 0, sizeof record.szDescription);
  // Copies at most one byte less than the field, so the zero left by memset always ends the text.
  // Longer descriptions are cut.
  std::memcpy(record.szDescription, description.data(), std::min(description.size(), sizeof record.szDescription - 1));
  record.wDelAllPerm = delete_all;
  record.wExportPerm = export_level;
  record.nBannerLen = record.nHeaderLen = record.nFooterLen = 0;
  // The eight-byte header holds NUL bytes, so its length is given explicitly. Built from the
  // literal alone, the string would stop at the first NUL.
  std::string file("ws\0\0\3\0\0\0", 8);
  // The record goes in as its in-memory bytes, so the file follows the struct layout of this
  // build.
  file.append(reinterpret_cast<const char*>(&record), sizeof record);
  // Runs only after the record has been copied out of settings into the local.
  free_web_settings(settings);
  return file;
}

// Each test gets a freshly started server process. Requests go to it as raw HTTP text over its
// plain port.
class WebPagesTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before its body runs, and the server's output is shown.
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.output(); }
  void TearDown() override {
    // Server output is dumped only for tests that already failed, so passing runs stay quiet.
    if (HasFailure()) ADD_FAILURE() << "server output:\n" << server_.output();
  }

  // Each line in headers must end in CRLF. Only POST gets a form Content-Type and a Content-Length
  // taken from the body size, and the bare CRLF added before the body ends the head.
  std::string request(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& headers) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
    if (method == "POST") {
      text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    }
    return exchange(server_.port(), text + "\r\n" + body);
  }
  std::string get(const std::string& target, const std::string& headers = "") {
    return request("GET", target, "", headers);
  }
  std::string post(const std::string& target, const std::string& body, const std::string& headers = "") {
    return request("POST", target, body, headers);
  }
  // An empty handle still gives a well-formed header whose cookie value is empty.
  static std::string cookie(const std::string& handle) { return "Cookie: VOXALLogonHandle=" + handle + "\r\n"; }

  // Logs on through the form; returns the handle from Set-Cookie ("" when none).
  std::string browser_logon(const std::string& user, const std::string& password) {
    const std::string answer = post("/", "CMD=LOGON&USERNAME=" + user + "&PASSWORD=" + password);
    std::smatch match;
    const std::string set_cookie = header_of(answer, "Set-Cookie");
    // regex_match must match the whole header, so the handle has to be exactly 30 uppercase hex
    // digits followed by "; " and attributes. A missing header ("") or any other shape returns "".
    if (!std::regex_match(set_cookie, match, std::regex("VOXALLogonHandle=([0-9A-F]{30}); .*"))) return "";
    // The match points into set_cookie, which is still alive while match[1] is turned into the
    // returned string.
    return match[1];
  }

  // Uses the no-argument desktop logon; the tests below treat that session as the anonymous
  // administrator. EXPECT_TRUE is used because gtest's ASSERT macros only work in functions
  // returning void.
  DesktopClient admin() {
    DesktopClient session(server_.port(), "/");
    auto reply = session.logon();
    EXPECT_TRUE(reply.ok()) << reply.describe();
    return session;
  }

  // One server per test. The WebPagesHttpsTest case below builds its own server instead.
  ServerProcess server_;
};

TEST_F(WebPagesTest, LogonSetsTheCookieAndLogoffClearsIt) {
  ASSERT_TRUE(admin().add_user("alice", "Secret1", kPermView).ok());

  // A logon form post answers with a redirect back to the panel and sets the handle cookie. It
  // does not render a page.
  const std::string answer = post("/", "CMD=LOGON&USERNAME=alice&PASSWORD=Secret1");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 302 Found");
  EXPECT_EQ(header_of(answer, "Location"), "http://localhost/");
  EXPECT_TRUE(std::regex_match(header_of(answer, "Set-Cookie"),
                               std::regex("VOXALLogonHandle=[0-9A-F]{30}; path=/; HttpOnly; SameSite=Lax")))
      << answer;
  // "VOXALLogonHandle=" is 17 characters long, and the regex above has already shown that 30 hex
  // digits follow it.
  const std::string handle = header_of(answer, "Set-Cookie").substr(17, 30);

  const std::string panel = body_of(get("/", cookie(handle)));
  // The panel for the logged-on user names the user and offers logoff but no password field. The
  // "[[" check, repeated through these tests, requires that no page contains that sequence.
  EXPECT_TRUE(contains(panel, "<strong>alice</strong>")) << panel;
  EXPECT_TRUE(contains(panel, "CMD=LOGOFF"));
  EXPECT_FALSE(contains(panel, "name=\"password\""));
  EXPECT_FALSE(contains(panel, "[["));
  // Another application's cookies on the same line do not hide the handle.
  EXPECT_TRUE(contains(get("/", "Cookie: theme=dark; VOXALLogonHandle=" + handle + "; lang=en\r\n"),
                       "<strong>alice</strong>"));
  // A cookie whose name merely ends in the handle's name must not log anyone on; the name has to
  // match whole.
  EXPECT_FALSE(contains(get("/", "Cookie: XVOXALLogonHandle=" + handle + "\r\n"), "<strong>alice</strong>"));

  // Logoff is a GET with the cookie. It redirects and overwrites the cookie with an empty value
  // carrying the same attributes.
  const std::string logoff = get("/?CMD=LOGOFF", cookie(handle));
  EXPECT_EQ(status_line(logoff), "HTTP/1.1 302 Found");
  EXPECT_EQ(header_of(logoff, "Set-Cookie"), "VOXALLogonHandle=; path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(header_of(logoff, "Location"), "http://localhost/");
  // The old handle is dead on the server too, not only cleared in the browser.
  EXPECT_TRUE(contains(get("/", cookie(handle)), "<strong>Anonymous</strong>"));
  // Logoff without a handle still clears the cookie.
  EXPECT_EQ(header_of(get("/?CMD=LOGOFF"), "Set-Cookie"), "VOXALLogonHandle=; path=/; HttpOnly; SameSite=Lax");
}

TEST_F(WebPagesTest, RefusedLogonsShowTheFormWithTheErrorOnlyAfterAnAttempt) {
  ASSERT_TRUE(admin().add_user("alice", "Secret1", kPermView).ok());
  // Wrong password, user name in another case, password in another case and a missing password all
  // count as attempts. A bare CMD=LOGON only shows the form, without the error.
  struct Case {
    const char* body;
    bool error_shown;
  } cases[] = {
      {"CMD=LOGON&USERNAME=alice&PASSWORD=wrong", true},
      {"CMD=LOGON&USERNAME=Alice&PASSWORD=Secret1", true},
      {"CMD=LOGON&USERNAME=alice&PASSWORD=secret1", true},
      {"CMD=LOGON&USERNAME=alice", true},
      {"CMD=LOGON", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string answer = post("/", c.body);
    // Refused logons answer 200 with the form and never set a cookie.
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_of(answer, "Set-Cookie"), "");
    EXPECT_TRUE(contains(answer, "name=\"password\""));
    EXPECT_EQ(contains(answer, "role=\"alert\">The user name or the password"), c.error_shown);
    EXPECT_FALSE(contains(body_of(answer), "[["));
  }
}

TEST_F(WebPagesTest, TheNextCommandIsReplayedOnlyWhenSafe) {
  ASSERT_TRUE(admin().add_user("alice", "Secret1", kPermView).ok());
  // The 17-character encoded prefix plus 2100 'x' decodes to "CMD=LIST&X=" followed by the x's,
  // 2111 characters. It is sent to be refused as too long for a redirect address.
  const std::string long_command = "CMD%3DLIST%26X%3D" + std::string(2100, 'x');
  struct Case {
    const char* name;
    std::string next_command;  // as sent, URL-encoded once
    std::string headers;
    std::string location;
    std::string logged;
  } cases[] = {
      {"kept", "CMD%3DLIST%26BOOK%3DSales", "", "http://localhost/?CMD=LIST&BOOK=Sales", ""},
      {"space", "CMD%3DLIST%20x", "", "http://localhost/",
       "Ignored a NEXTCMD value containing characters not allowed in a URL"},
      {"quote", "CMD%3DLIST%22", "", "http://localhost/",
       "Ignored a NEXTCMD value containing characters not allowed in a URL"},
      {"too long", long_command, "", "http://localhost/", "Ignored a NEXTCMD too long for a redirect address"},
      {"cross-site delete", "CMD%3DIADM_DELBOOK%26BOOK%3DSales", "Sec-Fetch-Site: cross-site\r\n",
       "http://localhost/", "Blocked a IADM_DELBOOK command started by another web site"},
      {"cross-site, any case", "cmd%3Diadm_delbook", "Origin: http://evil.test\r\n", "http://localhost/",
       "Blocked a iadm_delbook command started by another web site"},
      {"cross-site list", "CMD%3DLIST%26BOOK%3DSales", "Sec-Fetch-Site: cross-site\r\n",
       "http://localhost/?CMD=LIST&BOOK=Sales", ""},
      {"same-origin delete", "CMD%3DIADM_DELBOOK%26BOOK%3DSales", "Sec-Fetch-Site: same-origin\r\n",
       "http://localhost/?CMD=IADM_DELBOOK&BOOK=Sales", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer =
        post("/", "CMD=LOGON&USERNAME=alice&PASSWORD=Secret1&NEXTCMD=" + c.next_command, c.headers);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 302 Found");
    EXPECT_EQ(header_of(answer, "Location"), c.location);
    // Every case logs on, whatever happens to the command.
    EXPECT_TRUE(contains(header_of(answer, "Set-Cookie"), "VOXALLogonHandle="));
    // An empty logged field means no message is awaited. The absence of a message is not checked.
    if (!c.logged.empty()) {
      EXPECT_TRUE(server_.wait_for_output(c.logged)) << c.logged;
    }
  }
  // A refused logon offers the next command again in the form, escaped.
  const std::string page = post("/", "CMD=LOGON&USERNAME=alice&PASSWORD=no&NEXTCMD=CMD%3DLIST%26BOOK%3DSales");
  // The refused form carries the decoded command back in a hidden field, with & written as &amp;.
  EXPECT_TRUE(contains(page, "name=\"NextCMD\" value=\"CMD=LIST&amp;BOOK=Sales\"")) << body_of(page);
}

TEST_F(WebPagesTest, ANewBrowserLogonReplacesOnlyTheSameUsersBrowserSession) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "Secret1", kPermView).ok());
  ASSERT_TRUE(boss.add_user("bob", "Secret2", kPermView).ok());
  DesktopClient desktop(server_.port(), "/");
  ASSERT_TRUE(desktop.logon("alice", "Secret1").ok());

  // The desktop session of alice is still open here, and a browser logon beside it must work.
  const std::string first = browser_logon("alice", "Secret1");
  const std::string bob = browser_logon("bob", "Secret2");
  ASSERT_FALSE(first.empty());
  // The desktop logon of the same user does not end the browser session.
  DesktopClient desktop_again(server_.port(), "/");
  ASSERT_TRUE(desktop_again.logon("alice", "Secret1").ok());
  EXPECT_TRUE(contains(get("/", cookie(first)), "<strong>alice</strong>"));

  // A second browser logon of alice ends her first browser session, logs why, and gets a different
  // handle. Bob's browser session and alice's newest desktop session stay valid.
  const std::string second = browser_logon("alice", "Secret1");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_TRUE(server_.wait_for_output("Logged off alice so new logon could continue"));
  EXPECT_TRUE(contains(get("/", cookie(first)), "<strong>Anonymous</strong>"));
  EXPECT_TRUE(contains(get("/", cookie(second)), "<strong>alice</strong>"));
  EXPECT_TRUE(contains(get("/", cookie(bob)), "<strong>bob</strong>"));
  // The newest desktop session of alice is still valid.
  EXPECT_TRUE(desktop_again.list_abooks().ok());
}

TEST_F(WebPagesTest, TheControlPanelListsTheBooksEachCallerMayView) {
  DesktopClient anonymous = admin();
  ASSERT_TRUE(anonymous.add_user("viewer", "pw", kPermView).ok());
  ASSERT_TRUE(anonymous.add_user("editor", "pw", kPermView).ok());
  // boss is the user the cases below call installation admin, and it has no rights of its own on
  // any book.
  ASSERT_TRUE(anonymous.add_user("boss", "pw", kPermNone, 1).ok());
  DesktopClient boss(server_.port(), "/");
  ASSERT_TRUE(boss.logon("boss", "pw").ok());
  // Public: anonymous View; Closed: anonymous None; Export: export from View.
  ASSERT_TRUE(boss.new_abook(make_book_properties("Public", kPermView)).ok());
  ASSERT_TRUE(boss.new_abook(make_book_properties("Closed", kPermNone)).ok());
  ASSERT_TRUE(boss.new_abook(make_book_properties("Export", kPermNone)).ok());
  ASSERT_TRUE(boss.set_permissions("viewer", "Closed", kPermView).ok());
  ASSERT_TRUE(boss.set_permissions("editor", "Closed", kPermEdit).ok());
  ASSERT_TRUE(boss.set_permissions("viewer", "Export", kPermView).ok());
  ASSERT_TRUE(boss.set_permissions("editor", "Export", kPermNone).ok());
  // Restarted, so the books are not open and their files decide.
  ASSERT_TRUE(anonymous.logoff().ok());
  // stop() returns the process exit status, and a clean stop must give 0.
  ASSERT_EQ(server_.stop(), 0);
  const std::string folder = server_.data_folder() + "/";
  // The settings files are written while the server is down, so the restarted server reads them
  // from disk. The two numbers are the delete-all and export levels.
  write_file(folder + "Public.wst", web_settings_file("Open to <b>all</b>", 4, 4));
  write_file(folder + "Closed.wst", web_settings_file("Staff only", 4, 4));
  write_file(folder + "Export.wst", web_settings_file("Exports", 5, 2));
  ASSERT_TRUE(server_.start()) << server_.output();
  // A fresh client is needed, because the old one belonged to the stopped process and the port is
  // asked for again.
  boss = DesktopClient(server_.port(), "/");
  ASSERT_TRUE(boss.logon("boss", "pw").ok());

  const std::string viewer = browser_logon("viewer", "pw");
  const std::string editor = browser_logon("editor", "pw");
  const std::string chief = browser_logon("boss", "pw");
  ASSERT_FALSE(viewer.empty());
  ASSERT_FALSE(chief.empty());

  struct Expected {
    const char* book;
    bool row;
    bool admin_cell;
  };
  struct Case {
    const char* caller;
    std::string headers;
    std::vector<Expected> books;
    bool admin_link;
  };
  auto row = [](const char* book) { return std::string("<th scope=\"row\">") + book + "</th>"; };
  auto admin_cell = [](const char* book) {
    return std::string("<td><a href=\"http://localhost/?CMD=BOOKADMIN&amp;BOOK=") + book + "\">Administration</a></td>";
  };
  // With no cookie the caller is anonymous, and the anonymous admin flag still set by the default
  // installation gives that caller every row and every administration cell.
  const Case anonymous_admin{"anonymous admin", "", {{"Public", true, true}, {"Closed", true, true}, {"Export", true, true}}, true};
  const std::vector<Case> cases = {
      anonymous_admin,
      {"viewer", cookie(viewer), {{"Public", true, false}, {"Closed", true, false}, {"Export", true, true}}, false},
      {"editor", cookie(editor), {{"Public", true, false}, {"Closed", true, true}, {"Export", false, false}}, false},
      {"installation admin", cookie(chief), {{"Public", true, true}, {"Closed", true, true}, {"Export", true, true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    const std::string page = body_of(get("/", c.headers));
    ASSERT_FALSE(page.empty());
    bool any_admin_cell = false;
    for (const Expected& book : c.books) {
      SCOPED_TRACE(book.book);
      EXPECT_EQ(contains(page, row(book.book)), book.row);
      EXPECT_EQ(contains(page, admin_cell(book.book)), book.admin_cell);
      any_admin_cell = any_admin_cell || book.admin_cell;
    }
    // The installation administration link appears only for callers with installation admin
    // rights.
    EXPECT_EQ(contains(page, "CMD=IADMIN\""), c.admin_link);
    // Every row has the same number of cells.
    EXPECT_TRUE(contains(page, any_admin_cell ? "colspan=\"5\"" : "colspan=\"4\""));
    EXPECT_EQ(contains(page, "<td>&nbsp;</td>"), any_admin_cell);
    EXPECT_FALSE(contains(page, "[["));
  }
  const std::string anonymous_page = body_of(get("/"));
  // The description is shown as written, with its <b> markup kept, and links use the Host header's
  // address.
  EXPECT_TRUE(contains(anonymous_page, "Open to <b>all</b>"));
  EXPECT_TRUE(contains(anonymous_page, "href=\"http://localhost/?CMD=LIST&amp;BOOK=Public\""));
  EXPECT_TRUE(contains(anonymous_page, "Anyone can administer this installation"));

  // Without the anonymous admin flag, anonymous callers see the public book only.
  ASSERT_TRUE(boss.set_permissions("", "", kPermNone, 0).ok());
  const std::string plain = body_of(get("/"));
  EXPECT_TRUE(contains(plain, row("Public")));
  EXPECT_FALSE(contains(plain, row("Closed")));
  EXPECT_FALSE(contains(plain, row("Export")));
  EXPECT_FALSE(contains(plain, "Administration</a>"));
  EXPECT_FALSE(contains(plain, "CMD=IADMIN\""));
  EXPECT_FALSE(contains(plain, "Anyone can administer this installation"));
  // None visible: no book table at all.
  ASSERT_TRUE(boss.set_permissions("viewer", "Closed", kPermNone).ok());
  ASSERT_TRUE(boss.set_permissions("viewer", "Export", kPermNone).ok());
  ASSERT_TRUE(boss.set_permissions("viewer", "Public", kPermNone).ok());
  const std::string none = body_of(get("/", cookie(viewer)));
  EXPECT_FALSE(contains(none, "<table")) << none;
}

TEST_F(WebPagesTest, BookNamesAndDescriptionsCannotBreakThePage) {
  ASSERT_TRUE(admin().new_abook(make_book_properties("Sales", kPermView)).ok());
  ASSERT_EQ(server_.stop(), 0);
  const std::string folder = server_.data_folder() + "/";
  const std::string book = read_file(folder + "Sales.abk");
  ASSERT_FALSE(book.empty());
  // A copy restored from a backup under a file name no book could have,
  // with a description written to attack whoever views the panel.
  write_file(folder + "R&D\".abk", book);
  write_file(folder + "R&D\".wst",
             web_settings_file("<img src=x onerror=alert(1)><a href=\"javascript:x\">l</a>", 4, 4));
  ASSERT_TRUE(server_.start()) << server_.output();
  const std::string page = body_of(get("/"));
  // The name is HTML-escaped in the row header and percent-encoded in links: & becomes %26 and "
  // becomes %22.
  EXPECT_TRUE(contains(page, "<th scope=\"row\">R&amp;D&quot;</th>")) << page;
  EXPECT_TRUE(contains(page, "BOOK=R%26D%22\"")) << page;
  // The description keeps harmless markup but loses the event attribute and the javascript link.
  // The img src is written back quoted.
  EXPECT_FALSE(contains(page, "onerror"));
  EXPECT_FALSE(contains(page, "javascript:"));
  EXPECT_TRUE(contains(page, "<img src=\"x\"><a>l</a>")) << page;
}

// The control panel keeps what it shows of books that are not open; no
// change, ours or another program's, may leave it showing older data.
TEST_F(WebPagesTest, TheControlPanelNeverShowsBookDataOlderThanTheFiles) {
  {
    DesktopClient anonymous = admin();
    ASSERT_TRUE(anonymous.new_abook(make_book_properties("Sales", kPermView)).ok());
    ASSERT_TRUE(anonymous.new_abook(make_book_properties("Support", kPermView)).ok());
    ASSERT_TRUE(anonymous.logoff().ok());
  }
  ASSERT_EQ(server_.stop(), 0);
  const std::string folder = server_.data_folder() + "/";
  write_file(folder + "Sales.wst", web_settings_file("First words", 4, 4));
  ServerOptions options;
  // The server reads this variable from the environment passed at start.
  options.environment["VOXAL_TIMER3_MS"] = "200";  // books not in use are released quickly
  ASSERT_TRUE(server_.start(options)) << server_.output();
  auto panel = [&] { return body_of(get("/")); };
  auto row = [](const std::string& book) { return "<th scope=\"row\">" + book + "</th>"; };
  ASSERT_TRUE(contains(panel(), "First words"));
  ASSERT_TRUE(contains(panel(), row("Support")));

  // Another program writes the settings file in place.
  write_file(folder + "Sales.wst", web_settings_file("Second words", 4, 4));
  std::string page = panel();
  EXPECT_TRUE(contains(page, "Second words")) << page;
  EXPECT_FALSE(contains(page, "First words"));

  // The settings page changes the open book; it is saved and released later.
  const std::string saved = post("/", "CMD=BADM_PREF&BOOK=Sales&Save=Save&BOOKDESC=Third+words&BOOKCHARSET=UTF-8"
                                      "&LISTCOUNT=10&SEARCHCOUNT=10&DATEFMT=0&DELALLPERM=4&EXPORTPERM=4&ALPHAFILTER=0");
  EXPECT_FALSE(contains(status_line(saved), "500")) << saved;
  EXPECT_TRUE(contains(panel(), "Third words"));
  // The housekeeping pass saves the book and then releases it.
  bool written = false;
  // Polls for up to 100 × 50 ms, five seconds, until the background save has written the new
  // description to disk.
  for (int attempt = 0; attempt < 100 && !written; ++attempt) {
    written = contains(read_file(folder + "Sales.wst"), "Third words");
    if (!written) usleep(50 * 1000);
  }
  ASSERT_TRUE(written);
  // Once the book is released, the panel reads the file again and must not fall back to the older
  // text.
  page = panel();
  EXPECT_TRUE(contains(page, "Third words")) << page;
  EXPECT_FALSE(contains(page, "Second words"));

  // Books added, renamed and deleted through the administration pages.
  EXPECT_TRUE(contains(post("/", "CMD=IADM_ADDBOOK&Create=Create&BOOKNAME=Fresh&BOOKDESC=Fresh+words"),
                       "Created new address book: Fresh"));
  page = panel();
  EXPECT_TRUE(contains(page, row("Fresh")));
  EXPECT_TRUE(contains(page, "Fresh words"));
  EXPECT_TRUE(contains(post("/", "CMD=IADM_RENBOOK&Rename=Rename&CURRENTBOOK=Fresh&NEWBOOKNAME=Renamed"),
                       "Renamed address book"));
  page = panel();
  EXPECT_FALSE(contains(page, row("Fresh")));
  EXPECT_TRUE(contains(page, row("Renamed")));
  // A rename keeps the book's description.
  EXPECT_TRUE(contains(page, "Fresh words"));
  EXPECT_TRUE(contains(post("/", "CMD=IADM_DELBOOK&Delete=Delete&CURRENTBOOK=Renamed"), "Deleted address book"));
  EXPECT_FALSE(contains(panel(), row("Renamed")));

  // A desktop client deletes a book; another program copies one in.
  DesktopClient desktop = admin();
  ASSERT_TRUE(desktop.delete_abook("Support").ok());
  EXPECT_FALSE(contains(panel(), row("Support")));
  // A book copied in from outside, with its own settings file, must appear on the next panel
  // request.
  write_file(folder + "Copied.abk", read_file(folder + "Sales.abk"));
  write_file(folder + "Copied.wst", web_settings_file("Copied words", 4, 4));
  page = panel();
  EXPECT_TRUE(contains(page, row("Copied")));
  EXPECT_TRUE(contains(page, "Copied words"));
  EXPECT_FALSE(contains(page, "[["));
  // The rows stand whole inside the table body, after its header row.
  const size_t body = page.find("<tbody>\n");
  ASSERT_NE(body, std::string::npos) << page;
  // The column header row ends with the empty fifth cell because the anonymous admin has
  // administration cells. It must come before the table body.
  EXPECT_LT(page.find("<th scope=\"col\">Search</th><td>&nbsp;</td></tr>"), body) << page;
  // The first row inside the body must be a book row, so no kept row is left outside the table or
  // split.
  EXPECT_EQ(page.find("<tr><th scope=\"row\">"), page.find("<tr>", body)) << page;
}

// Finished rows are kept between requests; what a row shows beyond the
// book's files (the caller's administration cell, the page's column count,
// the address its links start with) must still follow each request.
TEST_F(WebPagesTest, KeptControlPanelRowsFollowTheCallerTheAddressAndTheLevels) {
  {
    DesktopClient anonymous = admin();
    ASSERT_TRUE(anonymous.add_user("viewer", "pw", kPermView).ok());
    ASSERT_TRUE(anonymous.new_abook(make_book_properties("Sales", kPermView)).ok());
    ASSERT_TRUE(anonymous.new_abook(make_book_properties("Other", kPermView)).ok());
    ASSERT_TRUE(anonymous.logoff().ok());
  }
  ASSERT_EQ(server_.stop(), 0);
  const std::string folder = server_.data_folder() + "/";
  // Levels of 5 are above View, so at first the viewer has no administration cell on either book.
  write_file(folder + "Sales.wst", web_settings_file("Sales words", 5, 5));
  write_file(folder + "Other.wst", web_settings_file("Other words", 5, 5));
  ASSERT_TRUE(server_.start()) << server_.output();
  const std::string viewer = browser_logon("viewer", "pw");
  ASSERT_FALSE(viewer.empty());
  // The same server reached under a second Host value; links must carry the host of each request.
  const std::string numeric_host = "127.0.0.1:" + std::to_string(server_.port());

  struct Caller {
    const char* name;
    std::string cookie;
  };
  const std::vector<Caller> callers = {{"anonymous admin", ""}, {"viewer", cookie(viewer)}};
  const std::vector<std::string> hosts = {"localhost", numeric_host};
  auto page_for = [&](const Caller& caller, const std::string& host) {
    // The raw request carries the chosen Host header and the caller's cookie line, which is empty
    // for the anonymous caller.
    return body_of(exchange(server_.port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + caller.cookie + "\r\n"));
  };
  auto admin_cell = [](const std::string& host, const std::string& book) {
    return "<td><a href=\"http://" + host + "/?CMD=BOOKADMIN&amp;BOOK=" + book + "\">Administration</a></td>";
  };
  // Other's row as it ends with and without the fifth column.
  auto other_row_end = [](const std::string& host, bool five_columns) {
    return "<a href=\"http://" + host + "/?CMD=SEARCH&amp;BOOK=Other\">Search</a></td>" +
           (five_columns ? "<td>&nbsp;</td>" : "") + "</tr>";
  };
  struct Expected {
    bool sales_row;
    bool sales_admin_cell;
    bool other_admin_cell;
  };
  // Each state is checked twice over, callers and hosts taking turns, so
  // every page after the first is built from kept rows.
  auto check = [&](const char* state, const std::vector<Expected>& by_caller) {
    for (int round = 0; round < 2; ++round) {
      for (size_t index = 0; index < callers.size(); ++index) {
        // The second round walks the callers in reverse, so each caller's page follows one built
        // for the other caller.
        const Caller& caller = callers[round == 0 ? index : callers.size() - 1 - index];
        const Expected& expected = by_caller[round == 0 ? index : callers.size() - 1 - index];
        for (const std::string& host : hosts) {
          SCOPED_TRACE(std::string(state) + " / " + caller.name + " / " + host + " / round " + std::to_string(round));
          const std::string page = page_for(caller, host);
          const std::string other_host = host == hosts[0] ? hosts[1] : hosts[0];
          EXPECT_TRUE(contains(page, "href=\"http://" + host + "/?CMD=LIST&amp;BOOK=Other\"")) << page;
          // No link may keep the host of an earlier request.
          EXPECT_FALSE(contains(page, "http://" + other_host + "/?CMD=")) << page;
          EXPECT_EQ(contains(page, "<th scope=\"row\">Sales</th>"), expected.sales_row) << page;
          EXPECT_EQ(contains(page, admin_cell(host, "Sales")), expected.sales_admin_cell) << page;
          EXPECT_EQ(contains(page, admin_cell(host, "Other")), expected.other_admin_cell) << page;
          const bool five_columns = expected.sales_admin_cell || expected.other_admin_cell;
          // Other's row end is checked only when Other has no administration cell. Then it must
          // end with or without the padding cell, depending on whether Sales gave the page a fifth
          // column.
          if (!expected.other_admin_cell) {
            EXPECT_TRUE(contains(page, other_row_end(host, five_columns))) << page;
          }
          EXPECT_FALSE(contains(page, "[[")) << page;
        }
      }
    }
  };
  // The viewer's View level reaches neither book's administration levels.
  check("levels above View", {{true, true, true}, {true, false, false}});
  // Another program lowers Sales's export level to View: the viewer now has
  // Sales's administration cell, and Other's kept row gains the fifth column.
  write_file(folder + "Sales.wst", web_settings_file("Sales words", 5, 2));
  check("export from View", {{true, true, true}, {true, true, false}});
  // Raising the level again must remove both Sales's cell and the padding from Other's kept row.
  write_file(folder + "Sales.wst", web_settings_file("Sales words", 5, 5));
  check("levels raised again", {{true, true, true}, {true, false, false}});
  // The viewer's rights on Sales are taken away.
  {
    DesktopClient anonymous = admin();
    ASSERT_TRUE(anonymous.set_permissions("viewer", "Sales", kPermNone).ok());
    ASSERT_TRUE(anonymous.logoff().ok());
  }
  // The viewer now loses the Sales row, while the anonymous admin's page is unchanged.
  check("viewer without rights on Sales", {{true, true, true}, {false, false, false}});
}

TEST_F(WebPagesTest, CommandsStartedByOtherSitesAreBlocked) {
  struct Header {
    const char* name;
    std::string line;
    bool cross_site;
  } headers[] = {
      {"no headers", "", false},
      {"sec-fetch cross-site", "Sec-Fetch-Site: cross-site\r\n", true},
      {"sec-fetch same-site", "Sec-Fetch-Site: same-site\r\n", true},
      {"sec-fetch same-origin", "Sec-Fetch-Site: Same-Origin\r\n", false},
      {"sec-fetch none", "Sec-Fetch-Site: none\r\n", false},
      {"sec-fetch wins over origin", "Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.test\r\n", false},
      {"origin with port 80", "Origin: http://localhost:80\r\n", false},
      {"origin https 443", "Origin: https://localhost:443\r\n", false},
      {"origin other port", "Origin: http://localhost:8081\r\n", true},
      {"origin null", "Origin: null\r\n", true},
      {"origin before referer", "Origin: http://evil.test\r\nReferer: http://localhost/\r\n", true},
      {"referer same", "Referer: http://localhost/?CMD=LIST\r\n", false},
      {"referer other", "Referer: http://evil.test/page\r\n", true},
      {"long origin", "Origin: http://" + std::string(10000, 'a') + "\r\n", true},
  };
  struct Command {
    const char* name;
    bool exempt;
  } commands[] = {{"EDITCONTACT", false}, {"IADM_DELBOOK", false}, {"bookadmin", false}, {"FOO", false},
                  {"LIST", true},         {"search", true},        {"CPANEL", true}};
  for (const Header& header : headers) {
    for (const Command& command : commands) {
      SCOPED_TRACE(std::string(header.name) + " / " + command.name);
      const std::string answer = post("/", std::string("CMD=") + command.name + "&BOOK=Sales", header.line);
      // For example, "origin other port" with EDITCONTACT is blocked, while the same header with
      // LIST goes through to the normal answer.
      const bool blocked = header.cross_site && !command.exempt;
      // Every other command is about the book named, and there is none.
      const bool shows_control_panel = std::strcmp(command.name, "CPANEL") == 0 || std::strcmp(command.name, "FOO") == 0;
      // A blocked command answers 200 with the anonymous control panel. Unblocked commands about
      // the missing book answer 404.
      EXPECT_EQ(status_line(answer), blocked || shows_control_panel ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found");
      if (blocked) {
        EXPECT_TRUE(server_.wait_for_output(std::string("Blocked a ") + command.name +
                                            " command started by another web site (cross-site request forgery "
                                            "protection)"));
        EXPECT_TRUE(contains(answer, "<h1>Welcome, Anonymous</h1>"));
      }
    }
  }
  // Names that are not plain are not logged as sent.
  for (const std::string& name : {std::string("bad-name"), std::string(40, 'A'), std::string("X%00Y")}) {
    EXPECT_EQ(status_line(post("/", "CMD=" + name, "Sec-Fetch-Site: cross-site\r\n")), "HTTP/1.1 200 OK");
  }
  EXPECT_TRUE(server_.wait_for_output("Blocked a (invalid) command started by another web site"));
  EXPECT_FALSE(contains(server_.output(), "Blocked a bad-name"));
}

TEST_F(WebPagesTest, QuotaHiddenAboutAndExpiry) {
  const std::string folder = server_.data_folder();
  // A folder under the data folder is its own installation, addressed by the request path
  // "/quota".
  ASSERT_EQ(mkdir((folder + "/quota").c_str(), 0755), 0);
  // A quota of 2 and the hide-about flags set to 1; the three date parts are passed as -1.
  write_file(folder + "/quota/voxal.kbs", installation_file(2, -1, -1, -1, 1));
  DesktopClient boss(server_.port(), "/quota");
  ASSERT_TRUE(boss.logon().ok());
  // The quota stops new books too, so the third comes from a copy.
  ASSERT_TRUE(boss.new_abook(make_book_properties("One", kPermView)).ok());
  ASSERT_TRUE(boss.new_abook(make_book_properties("Two", kPermView)).ok());
  // Three books exist on disk, but the panel lists only two rows and logs that the list was cut.
  write_file(folder + "/quota/Three.abk", read_file(folder + "/quota/One.abk"));
  const std::string page = body_of(get("/quota"));
  int rows = 0;
  // Counts the book row headers, moving one character past each match so every row is counted
  // once.
  for (size_t at = page.find("<th scope=\"row\">"); at != std::string::npos; at = page.find("<th scope=\"row\">", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 2);
  EXPECT_TRUE(server_.wait_for_output("lists only the first 2 address books"));
  EXPECT_FALSE(contains(page, "Version 1."));  // hidden About information
  EXPECT_FALSE(contains(page, "ABOUTPANEL"));

  // Expired yesterday: nothing is served; expiring today still works.
  ASSERT_EQ(mkdir((folder + "/old").c_str(), 0755), 0);
  // The expiry date is long past. Every request to the folder, logon included, gets a status line
  // whose reason text is the expiry message.
  write_file(folder + "/old/voxal.kbs", installation_file(-1, 1, 1, 2001, 0));
  EXPECT_EQ(status_line(get("/old")), "HTTP/1.1 This Installation has expired.");
  EXPECT_EQ(status_line(post("/old", "CMD=LOGON&USERNAME=a&PASSWORD=b")), "HTTP/1.1 This Installation has expired.");
  ASSERT_EQ(mkdir((folder + "/later").c_str(), 0755), 0);
  write_file(folder + "/later/voxal.kbs", installation_file(-1, 12, 31, 2099, 0));
  const std::string later = body_of(get("/later"));
  // An expiry date in the future is shown in the panel's About text. The default anonymous admin
  // flag also logs a warning for this installation.
  EXPECT_TRUE(contains(later, "Installation Expires: 31 December 2099<br>&nbsp;Version")) << later;
  EXPECT_TRUE(server_.wait_for_output("Warning: anonymous users administer installation /later; add a user with "
                                      "installation admin rights and clear the anonymous admin flag"));
}

TEST_F(WebPagesTest, BadInputGetsAPageNeverACrash) {
  // "CMD=CPANEL" followed by 5000 extra form pairs.
  const std::string many_pairs = [] {
    std::string body = "CMD=CPANEL";
    for (int index = 0; index < 5000; ++index) body += "&p" + std::to_string(index) + "=v";
    return body;
  }();
  // An oversized command, an embedded NUL, a CRLF meant to add a header to the redirect, and many
  // pairs. Each one must still get a 200 page.
  const std::string inputs[] = {
      "CMD=" + std::string(5000, 'C'),
      "CMD=LO%00GON",
      "CMD=LOGON&NEXTCMD=CMD%3DLIST%0D%0ASet-Cookie:x",
      many_pairs,
  };
  for (const std::string& body : inputs) {
    EXPECT_EQ(status_line(post("/", body)), "HTTP/1.1 200 OK") << body.substr(0, 60);
  }
  // A 200-character handle, far longer than a real one, is treated as no logon.
  EXPECT_EQ(status_line(get("/", "Cookie: VOXALLogonHandle=" + std::string(200, 'F') + "\r\n")), "HTTP/1.1 200 OK");
  // Checked last, so a crash during any of the requests above shows up here.
  EXPECT_TRUE(server_.running());
}

TEST(WebPagesHttpsTest, TheCookieIsSecureOverHttps) {
  // This test has no fixture. It runs its own server with HTTPS enabled through preferences and a
  // certificate written for localhost.
  const std::string folder = make_temporary_folder("voxal-web-https");
  ASSERT_FALSE(folder.empty());
  TestCertificate certificate({.dns_names = {"localhost"}});
  ASSERT_TRUE(certificate.write_pair(folder, "server"));
  const int https_port = free_port();
  ServerOptions options;
  options.preferences = {{"https", "1"},
                         {"https port", std::to_string(https_port)},
                         {"https cert file", folder + "/server.crt"},
                         {"https key file", folder + "/server.key"}};
  ServerProcess server;
  ASSERT_TRUE(server.start(options)) << server.output();
  // Logging on before HTTPS is listening would make the TLS exchanges fail, so the test waits for
  // the start message.
  ASSERT_TRUE(server.wait_for_output("HTTPS started on port " + std::to_string(https_port))) << server.output();
  DesktopClient boss(server.port(), "/");
  ASSERT_TRUE(boss.logon().ok());
  ASSERT_TRUE(boss.add_user("alice", "Secret1", kPermView).ok());

  const std::string body = "CMD=LOGON&USERNAME=alice&PASSWORD=Secret1";
  const TlsResult logon = tls_exchange(
      https_port, "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(logon.handshake_ok) << logon.error;
  // Over HTTPS the cookie gains the Secure attribute, and the redirect uses the https scheme.
  EXPECT_TRUE(std::regex_match(header_of(logon.answer, "Set-Cookie"),
                               std::regex("VOXALLogonHandle=[0-9A-F]{30}; path=/; HttpOnly; SameSite=Lax; Secure")))
      << logon.answer;
  EXPECT_EQ(header_of(logon.answer, "Location"), "https://localhost/");
  // Logoff without a cookie still clears it, again marked Secure.
  const TlsResult logoff = tls_exchange(https_port, "GET /?CMD=LOGOFF HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(header_of(logoff.answer, "Set-Cookie"), "VOXALLogonHandle=; path=/; HttpOnly; SameSite=Lax; Secure");
  // Over HTTP the anonymous control panel offers the secure connection.
  const std::string panel = exchange(server.port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The plain HTTP panel links to the HTTPS port when HTTPS is enabled.
  EXPECT_TRUE(contains(panel, "<a href=\"https://localhost:" + std::to_string(https_port) +
                                  "/\">Use secure connection (HTTPS)</a>"))
      << panel.substr(0, 200);
  server.stop();
  remove_folder(folder);
}

}  // namespace
}  // namespace voxal::testing
