// The browser pages that change data, run against the real server: the
// contact editor, a book's menu, permissions and categories, the
// installation's books, global categories and users. Every change must reach
// a desktop session on the book (knock and GETUPDATES) as the same change
// from a desktop client does, and callers without the right change nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/desktop_client.h"
#include "tests/support/notification_listener.h"
#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

// Percent-encodes every byte except ASCII letters, digits, '_' and '-', so a space becomes "%20"
// rather than '+', and "a\"&<b" becomes "a%22%26%3Cb". The buffer of four holds '%', two hex
// digits and the terminator; an unsigned char never needs more than two digits.
std::string form_encode(const std::string& text) {
  std::string out;
  char hex[4];
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      // The leading "%%" prints a literal percent sign, and %02X pads to two upper-case digits, so
      // '\n' (10) becomes "%0A".
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

using Form = std::vector<std::pair<std::string, std::string>>;

// Joins the pairs in vector order with '&', encoding names and values alike; duplicates are kept,
// an empty value still sends "NAME=", and an empty form gives an empty body.
std::string form_body(const Form& form) {
  std::string body;
  for (const auto& [name, value] : form) {
    if (!body.empty()) body += "&";
    body += form_encode(name) + "=" + form_encode(value);
  }
  return body;
}

// Returns the status line, everything before the first CRLF; with no CRLF, find gives npos and
// substr returns the whole answer, and an empty answer gives an empty string, so a comparison
// fails instead of throwing.
std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// A refusal is detected by the page title in the body, whatever status line came with it.
bool not_authorized(const std::string& answer) { return contains(answer, "<title>Not authorized</title>"); }

// A browser: one cookie, requests over loopback HTTP.
class Browser {
 public:
  // Requests carry only a Host header and, after a successful logon, the logon cookie; a Browser
  // that never logs on acts as the anonymous user.
  explicit Browser(int port) : port_(port) {}
  // The query goes into the URL as given, unencoded, so callers pass text that is already valid
  // there; each extra header must end in CRLF, and the blank line closes a request with no body.
  std::string get(const std::string& query, const std::string& extra_headers = "") const {
    return testing::exchange(port_, "GET /?" + query + " HTTP/1.1\r\n" + headers() + extra_headers + "\r\n");
  }
  // Content-Length counts the encoded body in bytes, so it matches what is actually sent after the
  // blank line.
  std::string post(const Form& form, const std::string& extra_headers = "") const {
    const std::string body = form_body(form);
    return testing::exchange(port_, "POST / HTTP/1.1\r\n" + headers() + extra_headers +
                               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Scans the whole answer, headers and body, for the cookie name; 17 is the length of
  // "VOXALLogonHandle=", and the value runs up to the next ';'. A failed logon can overwrite an
  // earlier cookie with an empty one.
  bool logon(const std::string& user, const std::string& password) {
    const std::string answer = post({{"CMD", "LOGON"}, {"USERNAME", user}, {"PASSWORD", password}});
    const size_t at = answer.find("VOXALLogonHandle=");
    if (at == std::string::npos) return false;
    cookie_ = answer.substr(at + 17, answer.find(';', at) - at - 17);
    return !cookie_.empty();
  }

 private:
  // Rebuilt for every request, so a cookie picked up by logon applies to every later get and post.
  std::string headers() const {
    std::string text = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!cookie_.empty()) text += "Cookie: VOXALLogonHandle=" + cookie_ + "\r\n";
    return text;
  }
  int port_;
  std::string cookie_;
};

// A desktop session paired with its own knock listener; the listener's port is handed to the
// session's logon so the server knocks there. Members are destroyed in reverse order, the session
// before the listener.
struct Desk {
  std::unique_ptr<NotificationListener> listener = std::make_unique<NotificationListener>();
  DesktopClient session;
  explicit Desk(int port) : session(port) {}
};

// Users: root (installation admin), alice (Admin in new books), bob (Edit),
// adder (Add), viewer (View). The anonymous user keeps no rights. A desktop
// session of alice has Sales open and listens for knocks.
class WebAdminTest : public ::testing::Test {
 protected:
  // Order matters: the desktop boss creates the users and the Sales book, then root's browser
  // logon makes the user edit below possible, and only then does alice's watcher open Sales so
  // that it receives knocks.
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.output();
    DesktopClient boss(server_.port());
    ASSERT_TRUE(boss.logon().ok());
    ASSERT_TRUE(boss.add_user("root", "pr", kPermAdmin, 1).ok());
    ASSERT_TRUE(boss.add_user("alice", "pa", kPermAdmin).ok());
    ASSERT_TRUE(boss.add_user("bob", "pb", kPermEdit).ok());
    ASSERT_TRUE(boss.add_user("adder", "pd", kPermAdd).ok());
    ASSERT_TRUE(boss.add_user("viewer", "pv", kPermView).ok());
    ASSERT_TRUE(boss.new_abook(make_book_properties("Sales", kPermNone)).ok());
    boss.logoff();
    root_ = std::make_unique<Browser>(server_.port());
    ASSERT_TRUE(root_->logon("root", "pr"));
    // The anonymous user loses its installation-admin flag (rows by stored
    // position: root, alice, bob, adder, viewer).
    Form users = {{"CMD", "IADM_EDITUSERS"}, {"OP", "MODUSERS"}, {"PERMA", "0"}, {"COUNTRYA", "0"}};
    // Levels for rows 0 to 4 in stored order; PERMA sets the anonymous row to 0, and only ADMIN0
    // is sent, so every other row, the anonymous one included, ends up without the
    // installation-admin flag.
    const char* levels[] = {"4", "4", "3", "2", "1"};
    for (int i = 0; i < 5; ++i) {
      users.push_back({"PERM" + std::to_string(i), levels[i]});
      users.push_back({"COUNTRY" + std::to_string(i), "0"});
    }
    users.push_back({"ADMIN0", "ON"});
    // A successful save answers with a redirect, not with a page.
    ASSERT_EQ(status_of(root_->post(users)), "HTTP/1.1 302 Found");
    watcher_ = std::make_unique<Desk>(server_.port());
    // The listener must be up before logon, because its port goes into the logon request.
    ASSERT_TRUE(watcher_->listener->listening());
    ASSERT_TRUE(watcher_->session.logon("alice", "pa", watcher_->listener->port(), true).ok());
    // Reading Sales opens the book for this session, which is what makes later changes to Sales
    // knock on the listener.
    ASSERT_TRUE(watcher_->session.read_abook("Sales").ok());
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "server output:\n" << server_.output();
  }

  // EXPECT rather than ASSERT: a failed logon is recorded but still returns a Browser without a
  // cookie, whose requests then go out as anonymous.
  Browser browser_as(const std::string& user, const std::string& password) {
    Browser browser(server_.port());
    EXPECT_TRUE(browser.logon(user, password)) << user;
    return browser;
  }
  // Each call is read as the changes since the previous call; for example, after the second knock
  // in the editor test it holds only the one renamed contact. On failure it records the failure
  // and returns whatever value the reply holds.
  Updates updates() {
    auto reply = watcher_->session.get_updates("Sales");
    EXPECT_TRUE(reply.ok()) << reply.describe();
    return reply.value;
  }
  // The id of a contact added by the desktop session.
  int32_t add_contact(const std::string& first, const std::string& last, const std::string& categories = "") {
    // The reply's misc field carries the new contact's id, which later requests put into NID.
    Response answer = watcher_->session.add_contacts("Sales", {make_contact(first, last, "a note", "", categories)});
    EXPECT_TRUE(answer.ok()) << answer.describe();
    return answer.misc;
  }

  // The server is started in SetUp, so root_ and watcher_ are built there, once its port is known.
  ServerProcess server_;
  std::unique_ptr<Browser> root_;
  std::unique_ptr<Desk> watcher_;
};

// NID -1 asks the editor for an empty form, and saving with NID -1 adds a contact.
TEST_F(WebAdminTest, EditorAddsEditsAndDeletesAndTheDesktopSeesEachChange) {
  Browser bob = browser_as("bob", "pb");
  const std::string form = bob.get("CMD=EDITOR&BOOK=Sales&NID=-1");
  ASSERT_EQ(status_of(form), "HTTP/1.1 200 OK");
  EXPECT_TRUE(contains(form, "<option value=\"1\" selected>")) << "the first phone is preselected";
  EXPECT_TRUE(contains(form, "name=\"NOTE\""));
  // Every custom field has a label, its number when the book gives it none.
  for (int slot = 1; slot <= 8; ++slot) {
    // An empty label would show up as the opening tag closed straight away; slots 1 to 8 are
    // checked.
    EXPECT_FALSE(contains(form, "for=\"CST" + std::to_string(slot) + "\"></label>")) << slot;
  }

  // The form parser splits "(206) 555-1234" into area "206" and number "555-1234", reads "3-14-71"
  // as month 3, day 14 and year 1971, and turns country 300 into "United States", as the checks
  // below show.
  std::string saved = bob.post({{"CMD", "EDITCONTACT"}, {"BOOK", "Sales"}, {"NID", "-1"}, {"Save", "Save"},
                                {"FN", "Ann"}, {"LN", "Lee"}, {"PN1", "(206) 555-1234"}, {"BRTH", "3-14-71"},
                                {"NOTE", "first note"}, {"COUNTRY1", "300"}});
  ASSERT_EQ(status_of(saved), "HTTP/1.1 200 OK");
  EXPECT_TRUE(contains(saved, "data-step=\"window\""));
  // Knock counts add up over the whole test, so later waits ask for 2 and then 3.
  ASSERT_TRUE(watcher_->listener->wait_for(1));
  Updates first = updates();
  ASSERT_EQ(first.modified.size(), 1u);
  const AbItem& added = first.modified[0].item;
  // The id only becomes known from the update, and the edit, cancel and delete steps below reuse
  // it.
  const int32_t id = added.nID;
  EXPECT_EQ(get_text(added.szFirstName), "Ann");
  EXPECT_EQ(get_text(added.szPhoneArea[0]), "206");
  EXPECT_EQ(get_text(added.szPhone[0]), "555-1234");
  EXPECT_EQ(get_text(added.szCountry[0]), "United States");
  EXPECT_EQ(get_text(added.szModifiedBy), "bob");
  EXPECT_EQ(added.nBirthMonth, 3);
  EXPECT_EQ(added.nBirthDay, 14);
  EXPECT_EQ(added.nBirthYear, 1971);
  EXPECT_EQ(first.modified[0].note_text(), "first note");

  // Without NOTE the notes stay; the changed name reaches the desktop.
  saved = bob.post({{"CMD", "EDITCONTACT"}, {"BOOK", "Sales"}, {"NID", std::to_string(id)}, {"SaveAdd", "1"},
                    {"LN", "Lane"}});
  // SaveAdd answers with a panel linking a fresh NID -1 form instead of the save window.
  EXPECT_TRUE(contains(saved, "NID=-1")) << "the save-and-add panel links a new form";
  ASSERT_TRUE(watcher_->listener->wait_for(2));
  Updates second = updates();
  ASSERT_EQ(second.modified.size(), 1u);
  EXPECT_EQ(get_text(second.modified[0].item.szLastName), "Lane");
  EXPECT_EQ(get_text(second.modified[0].item.szFirstName), "Ann");
  EXPECT_EQ(second.modified[0].note_text(), "first note");

  // Cancel changes nothing and knocks nobody.
  bob.post({{"CMD", "EDITCONTACT"}, {"BOOK", "Sales"}, {"NID", std::to_string(id)}, {"LN", "Ignored"}});
  // A post with neither Save nor SaveAdd counts as a cancel; stays_at checks that the count holds
  // at 2 for a while.
  EXPECT_TRUE(watcher_->listener->stays_at(2));

  // Deletion is a plain GET that carries the book and the contact id.
  const std::string deleted = bob.get("CMD=DELCONTACT&BOOK=Sales&NID=" + std::to_string(id));
  ASSERT_EQ(status_of(deleted), "HTTP/1.1 200 OK");
  ASSERT_TRUE(watcher_->listener->wait_for(3));
  Updates third = updates();
  // The delete shows up only in the deleted list, holding exactly this id, with nothing reported
  // as modified.
  EXPECT_EQ(third.deleted, std::vector<int32_t>{id});
  EXPECT_TRUE(third.modified.empty());
}

// The stored names hold markup and a quote, and the category was stored in lower case.
TEST_F(WebAdminTest, EditorEscapesStoredTextsAndMarksCategories) {
  // A new book holds the default categories: Personal 0, Business 1, ...
  const int32_t id = add_contact("<b>x</b>", "O\"Neil", "personal");
  const std::string form = root_->get("CMD=EDITOR&BOOK=Sales&NID=" + std::to_string(id));
  // Inside the value attribute, angle brackets become entities and the quote becomes &quot;.
  EXPECT_TRUE(contains(form, "value=\"&lt;b&gt;x&lt;/b&gt;\""));
  EXPECT_TRUE(contains(form, "O&quot;Neil"));
  // "personal" matched the book's "Personal" regardless of case, so option 0 is the selected one
  // and option 1 is not.
  EXPECT_TRUE(contains(form, "<option selected value=\"0\">Personal</option>"));
  EXPECT_TRUE(contains(form, "<option value=\"1\">Business</option>"));
}

// One request of the rights table: an empty user means no logon at all.
struct RightsCase {
  const char* user;
  const char* password;
  std::string query;
  // "refused" means the refusal title in the body; "page" means 200 without that title; anything
  // else must equal the status line exactly.
  const char* expected;  // "page", "refused", a status line
};

// Users with too low a level, book admins without the installation-admin flag, and the anonymous
// user must all be refused. Afterwards the book and the user list must show that none of the
// refused changes arrived.
TEST_F(WebAdminTest, RightsAreCheckedBeforeAnythingChanges) {
  const int32_t id = add_contact("Keep", "Me");
  const std::string nid = std::to_string(id);
  // adder may open an empty form but not an existing contact; an unknown contact or book gives
  // 404; BOOKADMIN without a BOOK redirects; viewer still sees the book menu.
  const RightsCase cases[] = {
      {"viewer", "pv", "CMD=EDITOR&BOOK=Sales&NID=-1", "refused"},
      {"adder", "pd", "CMD=EDITOR&BOOK=Sales&NID=-1", "page"},
      {"adder", "pd", "CMD=EDITOR&BOOK=Sales&NID=" + nid, "refused"},
      {"bob", "pb", "CMD=EDITOR&BOOK=Sales&NID=" + nid, "page"},
      {"adder", "pd", "CMD=DELCONTACT&BOOK=Sales&NID=" + nid, "refused"},
      {"bob", "pb", "CMD=DELCONTACT&BOOK=Sales&NID=999", "HTTP/1.1 404 Not Found"},
      {"bob", "pb", "CMD=EDITOR&BOOK=Nothing&NID=-1", "HTTP/1.1 404 Not Found"},
      {"bob", "pb", "CMD=BOOKADMIN", "HTTP/1.1 302 Found"},
      {"viewer", "pv", "CMD=BOOKADMIN&BOOK=Sales", "page"},
      {"bob", "pb", "CMD=BADM_PERM&BOOK=Sales", "refused"},
      {"bob", "pb", "CMD=BADM_CAT&BOOK=Sales&Add=1&ADDCATNAME=Sneaky", "refused"},
      {"alice", "pa", "CMD=BADM_PERM&BOOK=Sales", "page"},
      {"alice", "pa", "CMD=IADMIN", "refused"},
      {"alice", "pa", "CMD=IADM_RENBOOK&BOOK=Sales", "page"},
      {"bob", "pb", "CMD=IADM_RENBOOK&BOOK=Sales", "refused"},
      {"bob", "pb", "CMD=IADM_DELBOOK&BOOK=Sales", "refused"},
      {"alice", "pa", "CMD=IADM_DELBOOK", "refused"},
      {"alice", "pa", "CMD=IADM_GCAT&Add=1&ADDCATNAME=Sneaky", "refused"},
      {"alice", "pa", "CMD=IADM_EDITUSERS&OP=SHOWPASSWORD&USERID=0", "refused"},
      {"alice", "pa", "CMD=IADM_ADDUSER&Create=Create&USERNAME=mallory&PERM=4&ADMIN=ON", "refused"},
      {"alice", "pa", "CMD=IADM_DELUSERS&Delete=Delete&DELETE0=root", "refused"},
      {"alice", "pa", "CMD=IADM_LOGUSERS", "refused"},
      {"root", "pr", "CMD=IADM_LOGUSERS", "page"},
      {"", "", "CMD=EDITOR&BOOK=Sales&NID=-1", "refused"},
  };
  // A fresh Browser per case, so no cookie carries over from one case to the next.
  for (const RightsCase& c : cases) {
    Browser browser(server_.port());
    // Only the final case has an empty user; it sends its request without logging on.
    if (c.user[0] != '\0') {
      ASSERT_TRUE(browser.logon(c.user, c.password)) << c.user;
    }
    const std::string answer = browser.get(c.query);
    const std::string expected = c.expected;
    // expected is copied into a std::string so the comparisons check text, not pointers.
    if (expected == "refused") {
      EXPECT_TRUE(not_authorized(answer)) << c.user << " " << c.query << "\n" << status_of(answer);
    } else if (expected == "page") {
      EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK") << c.user << " " << c.query;
      EXPECT_FALSE(not_authorized(answer)) << c.user << " " << c.query;
    } else {
      EXPECT_EQ(status_of(answer), expected) << c.user << " " << c.query;
    }
  }
  // Nothing of the refused requests arrived.
  auto book = watcher_->session.read_abook("Sales");
  ASSERT_TRUE(book.ok());
  ASSERT_EQ(book.value.contacts.size(), 1u);
  // An added category would be appended last, so the last name must not be "Sneaky".
  EXPECT_TRUE(book.value.categories.empty() || get_text(book.value.categories.back().szName) != "Sneaky");
  EXPECT_TRUE(book.value.global_categories.empty());
  DesktopClient boss(server_.port());
  ASSERT_TRUE(boss.logon("root", "pr").ok());
  auto users = boss.read_users();
  ASSERT_TRUE(users.ok());
  std::vector<std::string> user_names;
  for (const UserRow& row : users.value) user_names.push_back(get_text(row.szUsername));
  // Still the same six names, including one empty one, in the same order: no "mallory" was added
  // and root was not deleted.
  EXPECT_EQ(user_names, (std::vector<std::string>{"root", "alice", "bob", "adder", "viewer", ""}));
}

// Which entries the book menu links depends on the caller's level for the book: View, Edit or
// Admin.
TEST_F(WebAdminTest, BookMenuShowsEntriesByLevel) {
  struct MenuCase {
    const char* user;
    const char* password;
    bool permissions, import, export_entry, delete_all;
  };
  const MenuCase cases[] = {
      {"viewer", "pv", false, false, true, false},
      {"bob", "pb", false, true, true, true},
      {"alice", "pa", true, true, true, true},
  };
  for (const MenuCase& c : cases) {
    const std::string menu = browser_as(c.user, c.password).get("CMD=BOOKADMIN&BOOK=Sales");
    // Links in the page are written with &amp; between parameters, so the search text must include
    // it.
    EXPECT_EQ(contains(menu, "CMD=BADM_PERM&amp;BOOK=Sales"), c.permissions) << c.user;
    EXPECT_EQ(contains(menu, "CMD=BADM_IMPORT&amp;BOOK=Sales"), c.import) << c.user;
    EXPECT_EQ(contains(menu, "CMD=BADM_EXPORT&amp;BOOK=Sales"), c.export_entry) << c.user;
    EXPECT_EQ(contains(menu, "CMD=BADM_DELETE&amp;BOOK=Sales"), c.delete_all) << c.user;
    // No "[[" may be left in the menu at any level.
    EXPECT_FALSE(contains(menu, "[[")) << c.user;
  }
}

// A book admin without the installation-admin flag can set levels, but any IADM field it sends is
// ignored. A lockout by an installation admin is refused, and an out-of-range level changes
// nothing.
TEST_F(WebAdminTest, PermissionsSaveReachesSessionsAndKeepsAnAdmin) {
  // alice (a book admin, no installation admin) sees Yes/No and cannot grant the flag.
  Browser alice = browser_as("alice", "pa");
  const std::string page = alice.get("CMD=BADM_PERM&BOOK=Sales");
  EXPECT_TRUE(contains(page, ">Yes<") || contains(page, "Yes<span"));
  EXPECT_FALSE(contains(page, "name=\"IADM"));
  // Rows by stored position + 1: root 1, alice 2, bob 3, adder 4, viewer 5.
  Form save = {{"CMD", "BADM_PERM"}, {"BOOK", "Sales"}, {"Save", "Save"}, {"PERM0", "1"}, {"PERM1", "4"},
               {"PERM2", "4"},       {"PERM3", "1"},    {"PERM4", "2"},    {"PERM5", "1"}, {"IADM3", "ON"}};
  // PERM3, bob's row, is set to 1, which the check below reads back as kPermView.
  EXPECT_EQ(status_of(alice.post(save)), "HTTP/1.1 302 Found");
  auto permissions = watcher_->session.get_permissions("Sales");
  ASSERT_TRUE(permissions.ok()) << permissions.describe();
  int bob_level = 0;
  // bob_level stays 0 if bob has no row, so a missing row also fails the check.
  for (const PermissionRow& row : permissions.value) {
    if (get_text(row.szUsername) == "bob") {
      bob_level = row.nPermission;
    }
  }
  EXPECT_EQ(bob_level, kPermView);
  DesktopClient boss(server_.port());
  ASSERT_TRUE(boss.logon("root", "pr").ok());
  auto users = boss.read_users();
  ASSERT_TRUE(users.ok());
  for (const UserRow& row : users.value) {
    if (get_text(row.szUsername) == "bob") {
      EXPECT_EQ(row.bSysAdmin, 0) << "IADM fields of a book admin are ignored";
    }
  }

  // bob's desktop session on Sales learns its new level with a knock.
  Desk bob_desk(server_.port());
  ASSERT_TRUE(bob_desk.session.logon("bob", "pb", bob_desk.listener->port(), true).ok());
  ASSERT_TRUE(bob_desk.session.read_abook("Sales").ok());
  // save[6] is {"PERM3", ...}: index 0 is CMD, 1 BOOK, 2 Save, 3 PERM0, and so on. Setting it to 3
  // changes bob's level again while his session has Sales open.
  save[6].second = "3";  // bob back to Edit
  EXPECT_EQ(status_of(alice.post(save)), "HTTP/1.1 302 Found");
  // bob_desk's listener is new, so its first knock is counted as 1.
  EXPECT_TRUE(bob_desk.listener->wait_for(1));

  // An installation admin's save that clears every admin flag changes nothing.
  Form lockout = {{"CMD", "BADM_PERM"}, {"BOOK", "Sales"}, {"Save", "Save"}, {"PERM0", "0"}, {"PERM1", "0"},
                  {"PERM2", "4"},       {"PERM3", "3"},    {"PERM4", "2"},    {"PERM5", "1"}};
  // The form carries no IADM field, so every admin flag would be cleared; the save is refused with
  // the message, and root can still open IADMIN.
  const std::string refused = root_->post(lockout);
  EXPECT_TRUE(contains(refused, "At least one user must have installation admin rights."));
  EXPECT_TRUE(browser_as("root", "pr").get("CMD=IADMIN").find("Not authorized") == std::string::npos);

  // An out-of-range anonymous level redirects to the root and changes nothing.
  Form bad = save;
  // bad[3] is PERM0, set to 7, outside the accepted levels.
  bad[3].second = "7";
  const std::string answer = alice.post(bad);
  EXPECT_EQ(status_of(answer), "HTTP/1.1 302 Found");
  // The redirect goes to the root, not back to the book menu.
  EXPECT_FALSE(contains(answer, "BOOKADMIN"));
}

// The book starts with eight default categories at indexes 0 to 7, so the two added ones take
// indexes 8 and 9.
TEST_F(WebAdminTest, CategoriesAddRenameDeleteAndRefuseASwap) {
  // Puts CMD and BOOK in front of the extra fields and posts them as root.
  auto post_cat = [&](const Form& extra) {
    Form form = {{"CMD", "BADM_CAT"}, {"BOOK", "Sales"}};
    form.insert(form.end(), extra.begin(), extra.end());
    return root_->post(form);
  };
  // A new book holds eight default categories: Personal 0, Business 1, ...
  for (const char* name : {"Friends", "Family"}) {
    const std::string page = post_cat({{"Add", "Add"}, {"ADDCATNAME", name}});
    EXPECT_TRUE(contains(page, std::string("value=\"") + name + "\"")) << name;
  }
  // Refused: "business" clashes with "Business" regardless of case; "a,b" holds the comma that
  // also separates names in a contact's category text; and "SixteenCharsLong" has 16 characters.
  for (const char* refused : {"business", "a,b", "SixteenCharsLong"}) post_cat({{"Add", "Add"}, {"ADDCATNAME", refused}});
  // Two knocks, one for each accepted name.
  ASSERT_TRUE(watcher_->listener->wait_for(2)) << watcher_->listener->knocks();
  EXPECT_TRUE(watcher_->listener->stays_at(2)) << "refused names knock nobody";
  Updates added = updates();
  // Eight defaults plus Friends and Family make 10.
  ASSERT_EQ(added.categories.size(), 10u);
  const int32_t id = add_contact("Cat", "Holder", "Personal,Business");
  // Drains the update caused by adding the contact, so the next updates() shows only the category
  // save.
  updates();
  const int knocks = watcher_->listener->knocks();

  // Rename Business to Work and delete Friends (8) and Family (9) in one save.
  EXPECT_EQ(status_of(post_cat({{"Save", "Save"}, {"CAT1", "Work"}, {"DEL8", "DEL"}, {"DEL9", "DEL"}})),
            "HTTP/1.1 302 Found");
  ASSERT_TRUE(watcher_->listener->wait_for(knocks + 1));
  Updates changed = updates();
  ASSERT_EQ(changed.modified.size(), 1u);
  EXPECT_EQ(changed.modified[0].item.nID, id);
  // The contact's category text is rewritten with the new name and joined with ", ".
  EXPECT_EQ(get_text(changed.modified[0].item.szCategories), "Personal, Work");
  std::vector<std::string> names;
  for (const CategoryEntry& entry : changed.categories) names.push_back(get_text(entry.szName));
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names[0], "Personal");
  EXPECT_EQ(names[1], "Work");
  for (const std::string& name : names) EXPECT_TRUE(name != "Friends" && name != "Family" && name != "Business");

  // A swap is refused for both rows.
  post_cat({{"Save", "Save"}, {"CAT0", "Work"}, {"CAT1", "Personal"}});
  // Renaming row 0 to Work and row 1 to Personal would clash with each other's current names, so
  // both rows keep their old names.
  auto book = watcher_->session.read_abook("Sales");
  ASSERT_TRUE(book.ok());
  ASSERT_EQ(book.value.categories.size(), 8u);
  EXPECT_EQ(get_text(book.value.categories[0].szName), "Personal");
  EXPECT_EQ(get_text(book.value.categories[1].szName), "Work");
}

TEST_F(WebAdminTest, GlobalCategoriesReachEveryDesktopSession) {
  // Global categories belong to the whole installation, and alice's session on Sales still
  // receives them in its updates.
  const std::string page = root_->post({{"CMD", "IADM_GCAT"}, {"Add", "Add"}, {"ADDCATNAME", "Clients"}});
  EXPECT_TRUE(contains(page, "value=\"Clients\""));
  ASSERT_TRUE(watcher_->listener->wait_for(1));
  Updates added = updates();
  ASSERT_EQ(added.global_categories.size(), 1u);
  EXPECT_EQ(get_text(added.global_categories[0].szName), "Clients");
  // CAT0 renames the only global category, which is at index 0.
  EXPECT_EQ(status_of(root_->post({{"CMD", "IADM_GCAT"}, {"Save", "Save"}, {"CAT0", "Customers"}})),
            "HTTP/1.1 302 Found");
  ASSERT_TRUE(watcher_->listener->wait_for(2));
  Updates renamed = updates();
  ASSERT_EQ(renamed.global_categories.size(), 1u);
  EXPECT_EQ(get_text(renamed.global_categories[0].szName), "Customers");
}

// Book names: "_" is accepted, a space is not, and "SALES" collides with "Sales", so names are
// compared regardless of case.
TEST_F(WebAdminTest, BooksAreCreatedRenamedAndDeleted) {
  struct AddCase {
    const char* name;
    const char* message;
  };
  const AddCase cases[] = {
      {"New_Book", "Created new address book: New_Book"},
      {"has space", "Invalid address book name."},
      {"SALES", "Address book already exists"},
  };
  for (const AddCase& c : cases) {
    const std::string answer =
        root_->post({{"CMD", "IADM_ADDBOOK"}, {"Create", "Create"}, {"BOOKNAME", c.name}, {"BOOKDESC", "d"}});
    EXPECT_TRUE(contains(answer, c.message)) << c.name;
  }
  // A hostile file name in the folder never becomes markup.
  write_file(server_.data_folder() + "/x\"<img src=x onerror=alert(1)>.abk", "junk");
  const std::string form = root_->get("CMD=IADM_RENBOOK");
  EXPECT_FALSE(contains(form, "<img")) << form;
  EXPECT_TRUE(contains(form, "value=\"Sales\""));

  // Renaming a book that is open with an unsaved contact moves the changed
  // book and ends the desktop session that had it open.
  add_contact("Moved", "Along");
  const std::string renamed = root_->post(
      {{"CMD", "IADM_RENBOOK"}, {"Rename", "Rename"}, {"CURRENTBOOK", "Sales"}, {"NEWBOOKNAME", "Sales2"}});
  EXPECT_TRUE(contains(renamed, "Renamed address book 'Sales' to 'Sales2'")) << renamed;
  struct stat info;
  // The old file is gone, and the watcher's session, which had Sales open, no longer gets updates.
  EXPECT_NE(stat((server_.data_folder() + "/Sales.abk").c_str(), &info), 0);
  EXPECT_FALSE(watcher_->session.get_updates("Sales").ok());
  DesktopClient again(server_.port());
  ASSERT_TRUE(again.logon("alice", "pa").ok());
  auto book = again.read_abook("Sales2");
  ASSERT_TRUE(book.ok()) << book.describe();
  ASSERT_EQ(book.value.contacts.size(), 1u);
  EXPECT_EQ(get_text(book.value.contacts[0].item.szFirstName), "Moved");
  // Renaming onto an existing name is refused.
  EXPECT_TRUE(contains(root_->post({{"CMD", "IADM_RENBOOK"}, {"Rename", "Rename"}, {"CURRENTBOOK", "Sales2"},
                                     {"NEWBOOKNAME", "New_Book"}}),
                       "Rename failed, the new name already exists."));

  // Deleting: an invalid name is refused and logged; a real one is deleted.
  EXPECT_TRUE(contains(root_->post({{"CMD", "IADM_DELBOOK"}, {"Delete", "Delete"}, {"CURRENTBOOK", "../x"}}),
                       "Invalid address book name."));
  EXPECT_TRUE(server_.wait_for_output("Refused to delete address book with an invalid name"));
  EXPECT_TRUE(contains(root_->post({{"CMD", "IADM_DELBOOK"}, {"Delete", "Delete"}, {"CURRENTBOOK", "New_Book"}}),
                       "Deleted address book 'New_Book'"));
  // The file itself is removed, so a second delete of the same name reports a failure.
  EXPECT_NE(stat((server_.data_folder() + "/New_Book.abk").c_str(), &info), 0);
  // A book whose file is gone is not reported as deleted.
  EXPECT_TRUE(contains(root_->post({{"CMD", "IADM_DELBOOK"}, {"Delete", "Delete"}, {"CURRENTBOOK", "New_Book"}}),
                       "Failed to delete address book 'New_Book'"));
}

// "newbie" and "Newbie" are both created, so user names are case-sensitive, unlike book names; a
// repeated name, an empty name or a name with a space is refused.
TEST_F(WebAdminTest, UsersAreAddedRenamedShownAndDeleted) {
  struct AddCase {
    const char* name;
    const char* message;
  };
  const AddCase cases[] = {
      {"newbie", "Created new user: newbie"},
      {"Newbie", "Created new user: Newbie"},
      {"newbie", "This username already exists."},
      {"", "Username is invalid"},
      {"bad name", "Username is invalid"},
  };
  for (const AddCase& c : cases) {
    // The password holds a quote, '&' and '<', so the password window below has to escape all
    // three.
    const std::string answer = root_->post({{"CMD", "IADM_ADDUSER"}, {"Create", "Create"}, {"USERNAME", c.name},
                                            {"PASSWORD", "a\"&<b"}, {"PERM", "2"}, {"COUNTRY", "300"}});
    EXPECT_TRUE(contains(answer, c.message)) << c.name;
  }
  // The modify form never carries passwords; the window shows one escaped.
  const std::string form = root_->get("CMD=IADM_EDITUSERS");
  EXPECT_FALSE(contains(form, "value=\"pr\""));
  EXPECT_TRUE(contains(form, "autocomplete=\"new-password\""));
  // USERID 5 is newbie, the sixth stored user after the five made in SetUp.
  const std::string window = root_->get("CMD=IADM_EDITUSERS&OP=SHOWPASSWORD&USERID=5");
  EXPECT_TRUE(contains(window, "Password for newbie is: <b>a&quot;&amp;&lt;b</b>")) << window;
  EXPECT_TRUE(contains(window, "Cache-Control: no-store"));
  // -1 and 7 are outside the stored rows, "x" is not a number, and 2147483648 is one past the
  // largest 32-bit int.
  for (const char* bad : {"-1", "7", "x", "2147483648"}) {
    EXPECT_TRUE(contains(root_->get(std::string("CMD=IADM_EDITUSERS&OP=SHOWPASSWORD&USERID=") + bad),
                         "Error showing password"))
        << bad;
  }

  // Renaming alice keeps her desktop session and her entry in the book;
  // empty password fields keep the passwords.
  Form save = {{"CMD", "IADM_EDITUSERS"}, {"OP", "MODUSERS"}, {"PERMA", "0"}, {"COUNTRYA", "0"}};
  // The edit sends no password fields, only names and levels, with alice renamed to alicia.
  const char* names[] = {"root", "alicia", "bob", "adder", "viewer", "newbie", "Newbie"};
  for (int i = 0; i < 7; ++i) {
    save.push_back({"USERNAME" + std::to_string(i), names[i]});
    save.push_back({"PERM" + std::to_string(i), "1"});
  }
  save.push_back({"ADMIN0", "ON"});
  // The book rights are set first: PERM2, alice's row, becomes 4, so alicia keeps book admin after
  // every level below drops to 1, and IADM1 keeps root's flag so the save is not refused.
  ASSERT_TRUE(root_->post({{"CMD", "BADM_PERM"}, {"BOOK", "Sales"}, {"Save", "Save"}, {"PERM0", "0"},
                           {"PERM2", "4"}, {"IADM1", "ON"}})
                  .find("302 Found") != std::string::npos);
  EXPECT_EQ(status_of(root_->post(save)), "HTTP/1.1 302 Found");
  EXPECT_TRUE(watcher_->session.get_updates("Sales").ok()) << "the renamed user's session lives on";
  EXPECT_TRUE(browser_as("alicia", "pa").get("CMD=BADM_PERM&BOOK=Sales").find("Not authorized") == std::string::npos);

  // Deleting a logged-on user ends the session; deleting every admin is refused.
  Browser viewer = browser_as("viewer", "pv");
  // Deleting root alone would leave nobody with installation admin rights, so the request is
  // refused.
  EXPECT_TRUE(contains(root_->post({{"CMD", "IADM_DELUSERS"}, {"Delete", "Delete"}, {"DELETE0", "root"}}),
                       "At least one user must have installation admin rights."));
  EXPECT_EQ(status_of(root_->post({{"CMD", "IADM_DELUSERS"}, {"Delete", "Delete"}, {"DELETE3", "viewer"}})),
            "HTTP/1.1 302 Found");
  EXPECT_TRUE(server_.wait_for_output("Logoff of deleted user: viewer"));
  EXPECT_FALSE(contains(root_->get("CMD=IADM_LOGUSERS"), ">viewer<"));

  // The logged-on list shows browser sessions and logs one off.
  const std::string list = root_->get("CMD=IADM_LOGUSERS");
  EXPECT_TRUE(contains(list, "Web Browser"));
  EXPECT_TRUE(contains(list, "&lt;Live Update Off&gt;"));
  EXPECT_TRUE(contains(list, "Kesto 9.0"));
}

// Each row of the modify-users form must show its own saved country and area, and the anonymous
// row its own choice.
TEST_F(WebAdminTest, ModifyUsersRowsShowEachUsersOwnChoices) {
  // Rows by stored position: root 0, alice 1, bob 2, adder 3, viewer 4.
  Form save = {{"CMD", "IADM_EDITUSERS"}, {"OP", "MODUSERS"}, {"PERMA", "0"}, {"COUNTRYA", "9"}, {"AREAA", "01"}};
  const char* countries[] = {"0", "5", "0", "7", "235"};
  const char* levels[] = {"4", "4", "3", "2", "1"};
  for (int i = 0; i < 5; ++i) {
    save.push_back({"PERM" + std::to_string(i), levels[i]});
    save.push_back({"COUNTRY" + std::to_string(i), countries[i]});
    // The areas "a0" to "a4" are unique, so each row can be matched to its own value.
    save.push_back({"AREA" + std::to_string(i), "a" + std::to_string(i)});
  }
  save.push_back({"ADMIN0", "ON"});
  ASSERT_EQ(status_of(root_->post(save)), "HTTP/1.1 302 Found");

  const std::string page = root_->get("CMD=IADM_EDITUSERS");
  const char* names[] = {"root", "alice", "bob", "adder", "viewer"};
  for (int i = 0; i < 5; ++i) {
    const std::string number = std::to_string(i);
    // A row runs from its USERNAME field to the next USERNAME field, or to the end of the page for
    // the last row.
    const size_t start = page.find("name=\"USERNAME" + number + "\"");
    ASSERT_NE(start, std::string::npos) << number;
    const size_t next = page.find("name=\"USERNAME", start + 1);
    const std::string row = page.substr(start, next == std::string::npos ? std::string::npos : next - start);
    EXPECT_TRUE(contains(row, std::string("value=\"") + names[i] + "\"")) << row.substr(0, 200);
    EXPECT_TRUE(contains(row, "name=\"COUNTRY" + number + "\""));
    EXPECT_TRUE(contains(row, "name=\"AREA" + number + "\" maxlength=\"15\" autocomplete=\"off\" value=\"a" + number + "\""));
    // Exactly one country chosen, the saved one, and the whole list present.
    const std::string chosen = std::string("<option selected value=\"") + countries[i] + "\">";
    const size_t at = row.find(chosen);
    EXPECT_NE(at, std::string::npos) << names[i];
    // No second selected option may follow the chosen one within the same row.
    EXPECT_EQ(row.find("<option selected value=", at + 1), std::string::npos) << names[i];
    // The option for 235 is written unselected in every row except viewer's, row 4, which chose
    // it.
    EXPECT_TRUE(contains(row, "<option value=\"235\">") || i == 4) << names[i];
    // Likewise, "0" shows up unselected only in rows that chose another country.
    EXPECT_TRUE(contains(row, "<option value=\"0\">") || countries[i][0] == '0') << names[i];
  }
  // The anonymous row has its own choice.
  const size_t anonymous = page.find("name=\"COUNTRYA\"");
  ASSERT_NE(anonymous, std::string::npos);
  EXPECT_NE(page.find("<option selected value=\"9\">", anonymous), std::string::npos);
}

TEST_F(WebAdminTest, BrowserLogsOffADesktopSession) {
  std::string handle = watcher_->session.handle();
  // The desktop session's handle is enough for the browser to log it off; the server logs the
  // user's name and the session then stops getting updates.
  const std::string list = root_->post({{"CMD", "IADM_LOGUSERS"}, {"OP", "LOGOFF"}, {"HANDLE", handle}});
  EXPECT_EQ(status_of(list), "HTTP/1.1 200 OK");
  EXPECT_TRUE(server_.wait_for_output("Web manually logged off user: alice"));
  EXPECT_FALSE(watcher_->session.get_updates("Sales").ok());
}

// Each changing command is sent as a GET by logged-on root, once with each header that marks it as
// coming from another site. Each must answer with a page and no success message, and afterwards
// the book, its categories and the users must be unchanged.
TEST_F(WebAdminTest, CrossSiteRequestsChangeNothing) {
  const int32_t id = add_contact("Stay", "Here");
  const std::string nid = std::to_string(id);
  const std::string queries[] = {
      "CMD=EDITCONTACT&BOOK=Sales&NID=-1&Save=Save&FN=Forged",
      "CMD=DELCONTACT&BOOK=Sales&NID=" + nid,
      "CMD=BADM_CAT&BOOK=Sales&Add=Add&ADDCATNAME=Forged",
      "CMD=BADM_PERM&BOOK=Sales&Save=Save&PERM0=4",
      "CMD=IADM_ADDBOOK&Create=Create&BOOKNAME=Forged",
      "CMD=IADM_DELBOOK&BOOK=Sales",
      "CMD=IADM_GCAT&Add=Add&ADDCATNAME=Forged",
      "CMD=IADM_ADDUSER&Create=Create&USERNAME=forged&PERM=4&ADMIN=ON",
      "CMD=IADM_DELUSERS&Delete=Delete&DELETE1=bob",
  };
  const std::string origins[] = {
      "Sec-Fetch-Site: cross-site\r\n",
      "Origin: http://evil.example\r\n",
      "Referer: http://evil.example/page\r\n",
  };
  for (const std::string& query : queries) {
    for (const std::string& origin : origins) {
      const std::string answer = root_->get(query, origin);
      EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK") << query << " " << origin;
      EXPECT_FALSE(contains(answer, "Created") || contains(answer, "Deleted")) << query;
    }
  }
  // One blocked command is confirmed in the server log as well.
  EXPECT_TRUE(server_.wait_for_output("Blocked a EDITCONTACT command started by another web site"));
  auto book = watcher_->session.read_abook("Sales");
  ASSERT_TRUE(book.ok()) << book.describe();
  ASSERT_EQ(book.value.contacts.size(), 1u);
  EXPECT_TRUE(book.value.categories.empty() || get_text(book.value.categories.back().szName) != "Forged");
  EXPECT_TRUE(book.value.global_categories.empty());
  DesktopClient boss(server_.port());
  ASSERT_TRUE(boss.logon("root", "pr").ok());
  auto users = boss.read_users();
  ASSERT_TRUE(users.ok());
  std::vector<std::string> user_names;
  for (const UserRow& row : users.value) user_names.push_back(get_text(row.szUsername));
  EXPECT_EQ(user_names, (std::vector<std::string>{"root", "alice", "bob", "adder", "viewer", ""}));
}

// Four commands, fourteen fields and seven values make 392 posts, including the int32 limits plus
// one, a 1 MiB number and an impossible date. Each must answer with 200, 302 or 404.
TEST_F(WebAdminTest, HostileFieldValuesNeverCrashOrGrantAnything) {
  const int32_t id = add_contact("Steady", "One", "Personal");
  const std::string huge(1 << 20, '7');
  const std::string values[] = {"", "x", "-1", "2147483648", "-2147483649", "99/99/99999999999", huge};
  const char* fields[] = {"PERM0", "PERM1", "PERMA", "COUNTRY1", "COUNTRYA", "CAT", "NID", "BRTH",
                          "CAT99",  "DEL99", "USERID", "PHONEPREF1", "ADDPREF", "IADM1"};
  const char* commands[][2] = {
      {"EDITCONTACT", "Save"}, {"BADM_PERM", "Save"}, {"BADM_CAT", "Save"}, {"IADM_EDITUSERS", "OP"},
  };
  for (const auto& command : commands) {
    for (const char* field : fields) {
      for (const std::string& value : values) {
        // OP takes MODUSERS; the other commands get their Save field set to "1". Every form also
        // names the book and the contact.
        Form form = {{"CMD", command[0]}, {"BOOK", "Sales"}, {command[1], std::string(command[1]) == "OP" ? "MODUSERS" : "1"},
                     {"NID", std::to_string(id)}, {field, value}};
        const std::string answer = root_->post(form);
        const std::string status = status_of(answer);
        EXPECT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 302 Found" || status == "HTTP/1.1 404 Not Found")
            << command[0] << " " << field << "=" << value.substr(0, 20) << ": " << status;
      }
    }
  }
  // The server still answers, the contact is still there and root is still
  // an installation admin.
  auto book = watcher_->session.read_abook("Sales");
  ASSERT_TRUE(book.ok()) << book.describe();
  EXPECT_EQ(book.value.contacts.size(), 1u);
  // No value may have removed root's installation admin rights.
  EXPECT_FALSE(not_authorized(root_->get("CMD=IADMIN")));
}

// Changes made only through the browser must still be there after the server is stopped and
// started again.
TEST_F(WebAdminTest, ASigtermRestartKeepsEveryBrowserChange) {
  root_->post({{"CMD", "EDITCONTACT"}, {"BOOK", "Sales"}, {"NID", "-1"}, {"Save", "Save"}, {"FN", "Kept"},
               {"NOTE", "kept note"}});
  root_->post({{"CMD", "BADM_CAT"}, {"BOOK", "Sales"}, {"Add", "Add"}, {"ADDCATNAME", "Survivors"}});
  root_->post({{"CMD", "IADM_GCAT"}, {"Add", "Add"}, {"ADDCATNAME", "Global"}});
  root_->post({{"CMD", "IADM_ADDUSER"}, {"Create", "Create"}, {"USERNAME", "later"}, {"PASSWORD", "pl"}, {"PERM", "1"}});
  // A zero return is required from stop before the restart.
  ASSERT_EQ(server_.stop(), 0);
  ASSERT_TRUE(server_.start()) << server_.output();
  DesktopClient later(server_.port());
  ASSERT_TRUE(later.logon("later", "pl").ok()) << "the new user survived";
  DesktopClient alice(server_.port());
  ASSERT_TRUE(alice.logon("alice", "pa").ok());
  auto book = alice.read_abook("Sales");
  ASSERT_TRUE(book.ok()) << book.describe();
  ASSERT_EQ(book.value.contacts.size(), 1u);
  EXPECT_EQ(get_text(book.value.contacts[0].item.szFirstName), "Kept");
  EXPECT_EQ(book.value.contacts[0].note_text(), "kept note");
  // The added category is appended after the defaults, so it is the last one.
  EXPECT_EQ(get_text(book.value.categories.back().szName), "Survivors");
  ASSERT_EQ(book.value.global_categories.size(), 1u);
  EXPECT_EQ(get_text(book.value.global_categories[0].szName), "Global");
}

}  // namespace
}  // namespace voxal::testing
