// The sanitizer of administrators' HTML, request parameters with their
// address rules, the cross-site check and the not-authorized page.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "server/core/request.h"
#include "server/core/text.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"
#include "server/web/dispatch.h"
#include "server/web/html_sanitizer.h"
#include "server/web/prologue.h"
#include "server/web/web_request.h"
#include "tests/support/socket_request.h"
#include "tests/support/storage_fixture.h"

namespace voxal {
namespace {

// Runs the sanitizer into a fresh PageBuffer and returns a copy of what it wrote. A false return
// from sanitize_html is recorded as a test failure, but the buffer's contents are still returned,
// so the caller's comparison also shows what came out.
std::string sanitized(const std::string& html) {
  PageBuffer out;
  EXPECT_TRUE(sanitize_html(html, out));
  return std::string(out.view());
}

// Each case pins the exact output, so the table records normalisation as well as filtering. A
// table gains a tbody, unclosed b and i are closed at the end, and an unknown element such as
// blink keeps only its text. A trailing unfinished "<x" vanishes, and double and single quotes in
// text come out as &quot; and &#39;.
TEST(HtmlSanitizer, KeepsFormattingAndDropsActiveContent) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"Sales <b>team</b> &amp; <i>friends</i>", "Sales <b>team</b> &amp; <i>friends</i>"},
      {"<font color=\"red\" face=\"Arial\" size=\"2\">x</font>", "<font color=\"red\" face=\"Arial\" size=\"2\">x</font>"},
      {"<a href=\"https://example.test/a?b=1&amp;c=2\" title=\"t\">l</a>",
       "<a href=\"https://example.test/a?b=1&amp;c=2\" title=\"t\">l</a>"},
      {"<a href=\"mailto:a@b.test\">m</a><a href=\"list.html\">r</a>",
       "<a href=\"mailto:a@b.test\">m</a><a href=\"list.html\">r</a>"},
      {"<img src=\"logo.gif\" alt=\"Logo\" width=\"10\">", "<img src=\"logo.gif\" alt=\"Logo\" width=\"10\">"},
      {"<p style=\"color: red\">s</p>", "<p style=\"color: red\">s</p>"},
      {"<table><tr><td>1</td></tr></table>", "<table><tbody><tr><td>1</td></tr></tbody></table>"},
      // Hostile inputs.
      {"<script>alert(1)</script>ok", "ok"},
      {"<SCRIPT SRC=//evil.test/x.js></SCRIPT>ok", "ok"},
      {"<ScRiPt>alert(1)</sCrIpT>", ""},
      {"<img src=x onerror=alert(1)>", "<img src=\"x\">"},
      {"<IMG SRC=\"jav&#x09;ascript:alert(1)\">", "<img>"},
      {"<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\" javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"JaVaScRiPt:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"data:text/html;base64,PHNjcmlwdD4=\">x</a>", "<a>x</a>"},
      {"<a href=\"vbscript:x\">x</a>", "<a>x</a>"},
      {"<svg onload=alert(1)><circle/></svg>after", "after"},
      {"<math><mi xlink:href=\"javascript:alert(1)\">x</mi></math>", ""},
      {"<iframe src=\"https://evil.test\"></iframe><object data=x></object><embed src=x>", ""},
      {"<form action=x><input name=a><button>b</button></form>", ""},
      {"<style>body{background:url(javascript:x)}</style>t", "t"},
      {"<div style=\"background:url(javascript:alert(1))\">d</div>", "<div>d</div>"},
      {"<div style=\"width: expression(alert(1))\">d</div>", "<div>d</div>"},
      {"<div style=\"background:u\\rl(x)\">d</div>", "<div>d</div>"},
      {"<b onmouseover=alert(1) class=\"k\">b</b>", "<b class=\"k\">b</b>"},
      {"<!-- <script>alert(1)</script> -->c", "c"},
      // Outside foreign content CDATA is a bogus comment that ends at the first ">".
      {"<![CDATA[<script>alert(1)</script>]]>c", "alert(1)]]&gt;c"},
      {"<b>unclosed <i>tags", "<b>unclosed <i>tags</i></b>"},
      {"<scr<script>ipt>alert(1)</script>", "ipt&gt;alert(1)"},
      {"<meta http-equiv=\"refresh\" content=\"0;url=x\"><base href=x><link rel=x>t", "t"},
      {"<blink>kept text</blink>", "kept text"},
      {"\"quotes\" and 'apostrophes' <x", "&quot;quotes&quot; and &#39;apostrophes&#39; "},
      {"", ""},
  };
  // Every output is also passed to html_has_only_allowed_content, so the checker must accept all
  // sanitizer output, including the empty string from the last case. The input is streamed into
  // the failure message to name the failing case.
  for (const Case& c : cases) {
    const std::string out = sanitized(c.input);
    EXPECT_EQ(out, c.expected) << c.input;
    EXPECT_TRUE(html_has_only_allowed_content(out)) << c.input;
  }
  // These two rejections show the checker does not accept every input: an event-handler attribute
  // or a script element makes it return false.
  EXPECT_FALSE(html_has_only_allowed_content("<b onclick=x>b</b>"));
  EXPECT_FALSE(html_has_only_allowed_content("<script>x</script>"));
}

// Five thousand unclosed divs must not turn into five thousand tags: the text survives while no
// div tag is emitted at all.
TEST(HtmlSanitizer, DeepNestingKeepsTheTextWithoutUnboundedTags) {
  std::string deep;
  for (int index = 0; index < 5000; ++index) deep += "<div>";
  deep += "core";
  const std::string out = sanitized(deep);
  EXPECT_NE(out.find("core"), std::string::npos);
  EXPECT_EQ(out.find("<div>"), std::string::npos);
  EXPECT_TRUE(html_has_only_allowed_content(out));
  // Within the parsed depth, elements beyond the flattening depth lose their tags.
  std::string nested;
  for (int index = 0; index < 100; ++index) nested += "<span>";
  const std::string flattened = sanitized(nested + "core");
  EXPECT_NE(flattened.find("core"), std::string::npos);
  // Only 64 span levels keep their tags. Sixty-four opening "<span>" of 6 characters, 64 closing
  // "</span>" of 7, and the 4 characters of "core" give 64 × 13 + 4 = 836 characters; the other 36
  // levels add nothing.
  EXPECT_EQ(flattened.size(), 64u * (6 + 7) + 4);
  // Many closed elements one after the other are parsed as usual.
  std::string flat;
  // The limit is on depth, not on element count: 500 sibling pairs of b and br, a thousand
  // elements, come back byte for byte.
  for (int index = 0; index < 500; ++index) flat += "<b>x</b><br>";
  EXPECT_EQ(sanitized(flat), flat);
}

class WebRequestTest : public test::DataFolderTest {
 protected:
  // The host and installation path set here are what the CALLURL rule compares addresses against,
  // so the cases below treat "example.test:8080/acme" as this server.
  void SetUp() override {
    DataFolderTest::SetUp();
    Request& request = connection_.request();
    std::strcpy(request.host, "example.test:8080");
    std::strcpy(request.installation_path, "/acme");
  }
  // Appends one request parameter as the parser would store it. Repeated names stay separate pairs
  // in arrival order, which get_param_nth depends on.
  void add_pair(const char* name, const std::string& value) {
    Request& request = connection_.request();
    request.pairs.emplace_back();
    request.pairs.back().name = name;
    request.pairs.back().value.assign(value.data(), value.size());
  }
  // Builds a request head from a fixed request line, the given header lines and the blank line
  // that ends the block, then sets header_length to the whole block so header lookups see only
  // these headers. An ASSERT failure here returns only from this helper.
  void set_headers(const std::string& headers) {
    Request& request = connection_.request();
    const std::string text = "GET /acme HTTP/1.1\r\n" + headers + "\r\n";
    ASSERT_TRUE(request.receive_buffer.grow(text.size() + 1, 0));
    std::memcpy(request.receive_buffer.data(), text.data(), text.size());
    request.header_length = static_cast<int>(text.size());
  }
  testing::SocketRequest connection_;
};

// Name lookup ignores case and returns the first match: "CMD" finds "cmd" = LIST, the match at
// index 1 is SEARCH, and index 2 is past the end and gives "". A value holding "=" and "&" is
// returned unchanged. So is an address on this host and path written with an upper-case scheme and
// host.
TEST_F(WebRequestTest, ParametersFollowTheAddressRules) {
  add_pair("cmd", "LIST");
  add_pair("CMD", "SEARCH");
  add_pair("NextCmd", "CMD=LIST&BOOK=Sales");
  add_pair("CallUrl", "HTTP://EXAMPLE.TEST:8080/acme?CMD=LIST");
  add_pair("CALLURL", "http://example.test:8080/other");
  Request& request = connection_.request();
  bool accepted = false;
  EXPECT_STREQ(get_param(request, "CMD", &accepted), "LIST");
  EXPECT_TRUE(accepted);
  EXPECT_STREQ(get_param_nth(request, "cmd", 1), "SEARCH");
  EXPECT_STREQ(get_param_nth(request, "cmd", 2), "");
  EXPECT_STREQ(get_param(request, "NEXTCMD"), "CMD=LIST&BOOK=Sales");
  EXPECT_STREQ(get_param(request, "CALLURL"), "HTTP://EXAMPLE.TEST:8080/acme?CMD=LIST");
  // A missing name gives "" and sets the accepted flag back to false after the earlier true.
  EXPECT_STREQ(get_param(request, "missing", &accepted), "");
  EXPECT_FALSE(accepted);
  // The copy is cut to the buffer: five bytes hold the four characters "CMD=" and the terminator,
  // and the call still returns true.
  char small[5];
  EXPECT_TRUE(get_param_copy(request, "NEXTCMD", small, sizeof small));
  EXPECT_STREQ(small, "CMD=");

  // accepted is the flag get_param reports; logged says whether the "characters not allowed in a
  // URL" warning was written. A space, a double quote or "<" in NEXTCMD, or an apostrophe in
  // CALLURL, is refused with that warning. A CALLURL on another host or with https is refused
  // without it. "/acmeX" passes, because a path starting with the installation path is enough
  // here.
  struct Case {
    const char* name;
    std::string value;
    bool accepted;
    bool logged;
  } cases[] = {
      {"NEXTCMD", "CMD=LIST x", false, true},
      {"NEXTCMD", "CMD=LIST\"", false, true},
      {"NEXTCMD", "CMD=<b>", false, true},
      {"CALLURL", "http://elsewhere.test/acme", false, false},
      {"CALLURL", "http://example.test:8080/acmeX", true, false},
      {"CALLURL", "http://example.test:8080/acme?x='", false, true},
      {"CALLURL", "https://example.test:8080/acme", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Pairs and logged events are cleared for each case, so a warning left by an earlier case
    // cannot satisfy the logged check, and only this case's pair is looked up.
    request.pairs.clear();
    sink_.events.clear();
    add_pair(c.name, c.value);
    get_param(request, c.name, &accepted);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(logged(std::string("Ignored a ") + c.name + " value containing characters not allowed in a URL"),
              c.logged);
  }
}

// is_cross_site_request decides from the header block that set_headers installs. A header name
// matches in any case and may be followed by a tab, but only when the colon comes straight after
// it. An Origin of "null" or on another port is cross-site, while an https Origin with an
// upper-case host and a trailing slash still matches. The Referer case shows its host is compared,
// rather than this server's address being searched for anywhere in the value.
TEST_F(WebRequestTest, CrossSiteHeadersAreReadFromTheHeaderBlockOnly) {
  struct Case {
    std::string headers;
    bool cross_site;
  } cases[] = {
      {"Host: example.test:8080\r\n", false},
      {"Sec-Fetch-Site: cross-site\r\n", true},
      {"sec-fetch-site:\tnone\r\n", false},
      {"Sec-Fetch-Site : same-origin\r\n", false},  // not the header: no colon right after the name
      {"Origin: http://example.test:8080\r\n", false},
      {"Origin: https://EXAMPLE.test:8080/\r\n", false},
      {"Origin: http://example.test:8081\r\n", true},
      {"Origin: null\r\n", true},
      {"X-Origin: http://evil.test\r\n", false},
      {"Referer: http://evil.test/?http://example.test:8080/\r\n", true},
      {"Referer: http://example.test:8080/acme?CMD=LIST\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    set_headers(c.headers);
    EXPECT_EQ(is_cross_site_request(connection_.request()), c.cross_site);
  }
}

// Command names are compared without regard to case, and the empty command is exempt.
// command_of_query takes the first CMD key in any case, so "cmd=LIST" wins over a later
// "CMD=IADMIN". It percent-decodes names and values before comparing: "C%4dD" counts as CMD and
// "%5F" yields the underscore. A query without CMD, or an empty one, gives "".
TEST(Dispatch, CommandNamesAndReplayedQueries) {
  EXPECT_TRUE(is_exempt_command(""));
  EXPECT_TRUE(is_exempt_command("list"));
  EXPECT_TRUE(is_exempt_command("LoGoN"));
  EXPECT_FALSE(is_exempt_command("EDITCONTACT"));
  EXPECT_FALSE(is_exempt_command("NOSUCH"));
  EXPECT_EQ(find_browser_command("nosuch"), nullptr);
  struct Case {
    const char* query;
    const char* command;
  } cases[] = {
      {"CMD=IADM_DELBOOK&BOOK=Sales", "IADM_DELBOOK"},
      {"BOOK=Sales&cmd=LIST&CMD=IADMIN", "LIST"},
      {"C%4dD=IADMIN", "IADMIN"},
      {"CMD=IADM%5FDELBOOK", "IADM_DELBOOK"},
      {"BOOK=Sales", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(command_of_query(c.query), c.command) << c.query;
}

class NotAuthorizedTest : public test::DataFolderTest {};

// The refused request is offered back as NEXTCMD: its pairs are joined as name=value with "&", and
// the whole string is percent-encoded once more. For FILTER = "a b/c" the value is first encoded
// as "a%20b%2Fc", and encoding its "%" signs again gives "a%2520b%252Fc". A request holding a
// password, or one too long to replay (a 1900-character value here), gets an empty NEXTCMD.
TEST_F(NotAuthorizedTest, TheRefusedRequestIsOfferedForReplayUnlessItHoldsAPassword) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> pairs;
    std::string next_command;
  } cases[] = {
      {{{"CMD", "LIST"}, {"BOOK", "Sales"}}, "CMD%3DLIST%26BOOK%3DSales"},
      {{{"CMD", "LIST"}, {"FILTER", "a b/c"}}, "CMD%3DLIST%26FILTER%3Da%2520b%252Fc"},
      {{{"CMD", "BADM_PERM"}, {"password", "secret"}}, ""},
      {{{"CMD", "LIST"}, {"X", std::string(1900, 'x')}}, ""},
  };
  for (const Case& c : cases) {
    // A fresh connection for each case keeps each page's answer separate.
    testing::SocketRequest connection;
    Request& request = connection.request();
    std::strcpy(request.host, "example.test");
    std::strcpy(request.installation_path, "/");
    for (const auto& [name, value] : c.pairs) {
      request.pairs.emplace_back();
      request.pairs.back().name = name;
      request.pairs.back().value.assign(value.data(), value.size());
    }
    ASSERT_EQ(send_not_authorized_page(request, nullptr, nullptr, nullptr), 0);
    const std::string answer = connection.answer();
    // With no logon, the page is sent as a normal 200 answer naming the user Anonymous, and no
    // "[[" may remain in it.
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(answer.find("Anonymous"), std::string::npos);
    EXPECT_EQ(answer.find("[["), std::string::npos);
    EXPECT_EQ(answer.find("secret"), std::string::npos);
    const std::string link = "NEXTCMD=" + c.next_command + "\"";
    EXPECT_NE(answer.find(link), std::string::npos) << c.next_command << "\n" << answer.substr(answer.find("<main"));
  }
}

}  // namespace
}  // namespace voxal

namespace voxal {
namespace {

class BookPrologueTest : public test::DataFolderTest {
 protected:
  // alice is added with kPermView, and the Sales book sets kPermNone for requests not logged on.
  // The logon starts at kPermNone, so any higher level after the prologue came from alice's user
  // entry.
  void SetUp() override {
    DataFolderTest::SetUp();
    installation_ = create_installation("/acme", -1, -1, -1, -1, false);
    ASSERT_NE(installation_, nullptr);
    installation_->bAnonSysAdmin = 0;
    UserEntry user{};
    copy_field(user.szUsername, "alice");
    copy_field(user.szPassword, "pw");
    user.nPermission = kPermView;
    ASSERT_TRUE(add_user(*installation_, user, "test"));
    AbookProperties properties{};
    copy_field(properties.szAbookName, "Sales");
    properties.nNoLogPerms = kPermNone;
    ASSERT_NE(AddAbook("/acme", "Sales", true, &properties), nullptr);
    logon_ = new_logon();
    ASSERT_NE(logon_, nullptr);
    ASSERT_TRUE(make_logon_handle(logon_));
    copy_field(logon_->szInstallation, "/acme");
    copy_field(logon_->block.szUsername, "alice");
    logon_->nPermission = kPermNone;
  }
  // Fills a request for CMD=LIST on this installation. The logon handle is attached only when
  // logged_on, and the book goes under the lower-case name "book" when one is given, so every case
  // also exercises the case-insensitive lookup.
  void prepare(Request& request, const char* book, bool logged_on) {
    std::strcpy(request.host, "example.test");
    std::strcpy(request.installation_path, "/acme");
    if (logged_on) copy_field(request.logon_handle, logon_->szLogonHandle);
    request.pairs.emplace_back();
    request.pairs.back().name = "CMD";
    request.pairs.back().value = "LIST";
    if (book != nullptr) {
      request.pairs.emplace_back();
      request.pairs.back().name = "book";
      request.pairs.back().value = book;
    }
  }
  Installation* installation_ = nullptr;
  LogonHandle* logon_ = nullptr;
};

// Status 0 means the prologue already sent an answer; nullopt means the page handler goes on. No
// book redirects to the installation root, and an unknown book returns 10. A request not logged on
// gets the not-authorized page, and alice passes a View page even when naming the book "sales". A
// page needing Edit refuses her and offers the encoded "CMD=LIST&book=sales" for replay.
TEST_F(BookPrologueTest, BookLevelAndTheAnswersOnTheWay) {
  struct Case {
    const char* name;
    const char* book;
    bool logged_on;
    int required;
    std::optional<int> status;  // nullopt: the handler goes on
    std::string answer_part;
  } cases[] = {
      {"no book", nullptr, true, kPermView, 0, "Location: http://example.test/acme\r\n"},
      {"missing book", "Nobody", true, kPermView, 10, ""},
      {"anonymous below View", "Sales", false, kPermView, 0, "Anonymous"},
      {"user at View", "sales", true, kPermView, std::nullopt, ""},
      {"user below Edit", "sales", true, kPermEdit, 0, "CMD%3DLIST%26book%3Dsales"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SocketRequest connection;
    Request& request = connection.request();
    prepare(request, c.book, c.logged_on);
    // Cleared before each run, so a true value afterwards shows that this run changed the
    // installation.
    installation_->bDirty = false;
    PageCaller caller;
    const std::optional<int> status = run_book_prologue(request, caller, c.required, true);
    EXPECT_EQ(status, c.status);
    if (!c.answer_part.empty()) {
      EXPECT_NE(connection.answer().find(c.answer_part), std::string::npos);
    }
    // On passing, the caller holds the book, the level View and the logon. The logon records the
    // book under its stored name "Sales", not the requested "sales", and its permission rises from
    // None to View.
    if (!status.has_value()) {
      ASSERT_NE(caller.book, nullptr);
      EXPECT_EQ(caller.level, kPermView);
      EXPECT_EQ(caller.logon, logon_);
      EXPECT_STREQ(logon_->szAbookName, "Sales");
      EXPECT_EQ(logon_->nPermission, kPermView);
      EXPECT_TRUE(installation_->bDirty);
    }
  }
  // Installation administrators pass whatever their level.
  logon_->bSysAdmin = 1;
  testing::SocketRequest connection;
  prepare(connection.request(), "Sales", true);
  PageCaller caller;
  // kPermAdmin lies above alice's View level, so this passes only through the administrator flag,
  // and the caller comes back marked admin.
  EXPECT_EQ(run_book_prologue(connection.request(), caller, kPermAdmin, false), std::nullopt);
  EXPECT_TRUE(caller.admin);
}

}  // namespace
}  // namespace voxal
