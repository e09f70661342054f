// The list, details and search pages on the real server: books filled by a
// desktop client, pages fetched over HTTP as anonymous and logged-on
// browsers, checked for order, paging, filters, addresses, texts, rights
// and escaping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "server/core/settings.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/storage/web_settings.h"
#include "server/web/contact_format.h"
#include "tests/support/desktop_client.h"
#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

// One HTTP answer: headers holds everything up to the blank line, status line included, and body
// everything after it.
struct Page {
  std::string status_line;
  std::string headers;
  std::string body;
};

// The status line runs to the first CRLF, or is the whole text when there is none; without a blank
// line headers and body stay empty, so a cut-off answer yields an empty body rather than an error.
Page split_answer(const std::string& raw) {
  Page page;
  const size_t line_end = raw.find("\r\n");
  const size_t head_end = raw.find("\r\n\r\n");
  page.status_line = raw.substr(0, line_end);
  if (head_end != std::string::npos) {
    page.headers = raw.substr(0, head_end);
    page.body = raw.substr(head_end + 4);
  }
  return page;
}

// The details links of a list or search page, in row order.
std::vector<int> listed_ids(const std::string& body) {
  // NID may be negative. The pattern uses a plain '&', so it matches the list rows' links and not
  // addresses written with &amp;.
  static const std::regex link("CMD=DETAILS&BOOK=[A-Za-z0-9_]+&NID=(-?[0-9]+)&INPOPUP=");
  std::vector<int> ids;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), link); it != std::sregex_iterator(); ++it) {
    ids.push_back(std::stoi((*it)[1]));
  }
  return ids;
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Each test gets a fresh server with a logged-on desktop client, four users whose rights run from
// none to edit, and a Sales book that shows private contacts, with each user's Sales rights set to
// their own level.
class ContactPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.output();
    desk_ = std::make_unique<DesktopClient>(server_.port());
    ASSERT_TRUE(desk_->logon().ok());
    ASSERT_TRUE(desk_->add_user("viewer", "pv", kPermView).ok());
    ASSERT_TRUE(desk_->add_user("adder", "pa", kPermAdd).ok());
    ASSERT_TRUE(desk_->add_user("editor", "pe", kPermEdit).ok());
    ASSERT_TRUE(desk_->add_user("nobody", "pn", kPermNone).ok());
    AbookProperties sales = make_book_properties("Sales", kPermView);
    sales.bShowingPrivate = 1;
    ASSERT_TRUE(desk_->new_abook(sales).ok());
    ASSERT_TRUE(desk_->set_permissions("viewer", "Sales", kPermView).ok());
    ASSERT_TRUE(desk_->set_permissions("adder", "Sales", kPermAdd).ok());
    ASSERT_TRUE(desk_->set_permissions("editor", "Sales", kPermEdit).ok());
    ASSERT_TRUE(desk_->set_permissions("nobody", "Sales", kPermNone).ok());
  }

  // Adds the contacts and returns their ids in book order.
  std::vector<int> add(const std::vector<Contact>& contacts, const std::string& book = "Sales") {
    // The ids come from answer.misc taken as the first new id and counting up: misc 40 with three
    // contacts gives 40, 41, 42. A failed add is only reported, so the ids are still built from
    // whatever misc holds.
    Response answer = desk_->add_contacts(book, contacts);
    EXPECT_TRUE(answer.ok()) << answer.describe();
    std::vector<int> ids;
    for (size_t i = 0; i < contacts.size(); ++i) ids.push_back(answer.misc + static_cast<int>(i));
    return ids;
  }

  Page get(const std::string& query, const std::string& cookie = "") {
    // Connection: close is set, and the cookie goes out only when one is given, so an empty cookie
    // makes an anonymous request.
    std::string request = "GET /" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!cookie.empty()) request += "Cookie: VOXALLogonHandle=" + cookie + "\r\n";
    request += "Connection: close\r\n\r\n";
    return split_answer(exchange(server_.port(), request));
  }

  std::string web_logon(const std::string& user, const std::string& password) {
    // The user name and password are sent as given, without percent-encoding.
    const std::string body = "CMD=LOGON&USERNAME=" + user + "&PASSWORD=" + password;
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded"
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
    const std::string answer = exchange(server_.port(), request);
    // The handle is the uppercase hex run before ';' in the answer; with no match an empty string
    // comes back, which get then sends as an anonymous request.
    static const std::regex cookie("VOXALLogonHandle=([0-9A-F]+);");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(answer, match, cookie)) << answer;
    return match.size() > 1 ? match[1].str() : std::string();
  }

  // Stops the server, changes the book's web settings on disk, starts again.
  void edit_web_settings(const std::string& book, const std::function<void(WebSettings&)>& change) {
    // The on-disk edit happens between stop and start; afterwards desk_ is rebuilt and logged on
    // again because the old client talked to the stopped process.
    ASSERT_EQ(server_.stop(), 0);
    // Points this test process's settings at the server's data folder before the storage calls
    // below.
    strcpy(settings().data_folder, server_.data_folder().c_str());
    WebSettingsData data;
    OpenWebSettingsFromDisk(data, "/", book.c_str());
    change(data.record);
    // Only the book name, the installation "/" and the web settings are filled in for the save.
    AbookData holder;
    copy_field(holder.szAbookName, book.c_str());
    copy_field(holder.szInstallation, "/");
    holder.web = data;
    ASSERT_TRUE(save_web_settings(holder));
    ASSERT_TRUE(server_.start()) << server_.output();
    desk_ = std::make_unique<DesktopClient>(server_.port());
    ASSERT_TRUE(desk_->logon().ok());
  }

  ServerProcess server_;
  std::unique_ptr<DesktopClient> desk_;
};

Contact named(const std::string& first, const std::string& last) { return make_contact(first, last); }

// --- Sorting and paging. ---

TEST_F(ContactPagesTest, EveryPageInBothDirectionsFollowsAStableSortOfTheShownTexts) {
  // Last names mix case variants, an empty name, a leading underscore, a byte above 0x7F and
  // repeats, so many rows tie and the order of ties is checked as well.
  std::vector<Contact> contacts;
  const char* lasts[] = {"smith", "Adams", "SMITH", "Smith", "baker", "Baker", "", "_x", "\xC9mile", "Zorn",
                         "adams", "Smith", "smith", "Clark", "clark", "Young", "Smith", "Baker", "Young", "Adams",
                         "Smith", "Dunn", "dunn", "Evans", "SMITH"};
  for (int i = 0; i < 25; ++i) {
    Contact contact = named(i % 3 == 0 ? "Ann" : "bob", lasts[i]);
    // The other fields cycle with periods 2, 4, 5, 7 and 13, so each column sorts the rows
    // differently; i % 13 also yields a birth month of 0.
    contact.item.nPhoneCountry[0] = i % 2 ? 1 : 44;
    set_text(contact.item.szPhoneArea[0], i % 4 ? "206" : "");
    set_text(contact.item.szPhone[0], i % 5 ? "5551234" : "79460000");
    contact.item.nShownPhone[0] = 0;
    set_text(contact.item.szStreet[0], std::to_string(i % 7) + " Main St");
    set_text(contact.item.szCity[0], i % 2 ? "Springfield" : "Berlin");
    set_text(contact.item.szCountry[0], i % 2 ? "United States" : "Germany");
    contact.item.nBirthMonth = i % 13;
    contact.item.nBirthDay = i % 3 + 1;
    contact.item.nBirthYear = 1950 + i;
    contacts.push_back(contact);
  }
  const std::vector<int> ids = add(contacts);
  // The book is read back from the server so the expected order is built from the texts as stored.
  BookImage image = desk_->read_abook("Sales").value;
  ASSERT_EQ(image.contacts.size(), 25u);

  // The expected order from the texts a US viewer (the installation's
  // default) sees, sorted stably; descending keeps equal ones in book order.
  AbookData book;
  // A local book holds the same contacts, so the expected order can be made with the library's own
  // sort keys.
  initialize_web_settings(book.web);
  for (const Contact& contact : image.contacts) {
    ASSERT_TRUE(append_contact(book, contact.item, contact.note.c_str(), contact.note.size(), nullptr, 0, "test"));
  }
  Installation installation;
  const HomeCountry viewer = get_home_country(&installation, nullptr);
  // Positions in the default order equal the column numbers; column 2 (Last
  // Name) is not shown but still sorts.
  for (int column : {0, 2, 4, 12, 38}) {
    for (bool ascending : {true, false}) {
      std::vector<ContactSortKey> keys(book.contacts.size());
      for (size_t i = 0; i < keys.size(); ++i) make_contact_sort_key(viewer, book, i, column, keys[i]);
      std::stable_sort(keys.begin(), keys.end(), ContactKeyOrder{ascending});
      std::vector<int> expected;
      for (const ContactSortKey& key : keys) expected.push_back(book.contacts[key.position].nID);

      std::vector<int> listed;
      // Rows 1, 11 and 21 start the three pages of ten that cover all 25 contacts: 1-10, 11-20 and
      // 21-25.
      for (int row : {1, 11, 21}) {
        Page page = get("?CMD=LISTTOP&BOOK=Sales&SORTIDX=" + std::to_string(column) +
                        "&SORTASC=" + (ascending ? "1" : "0") + "&ROW=" + std::to_string(row));
        ASSERT_EQ(page.status_line, "HTTP/1.1 200 OK") << page.body;
        std::vector<int> part = listed_ids(page.body);
        listed.insert(listed.end(), part.begin(), part.end());
      }
      EXPECT_EQ(listed, expected) << "column " << column << (ascending ? " ascending" : " descending");
    }
  }
  (void)ids;
}

// The server keeps the sort keys of the column last listed between
// requests. Whatever changes the book in between, every page must follow a
// stable sort of the texts the book holds at that moment.
TEST_F(ContactPagesTest, ListsFollowEveryChangeMadeBetweenThem) {
  // The category exists first so contacts can carry it and it can be renamed later.
  ASSERT_TRUE(desk_->add_category("Sales", "Work").ok());
  std::vector<Contact> contacts;
  for (int i = 0; i < 23; ++i) {
    Contact contact = named(i % 2 ? "Ann" : "bob", i % 3 ? "Smith" : "adams");
    set_text(contact.item.szStreet[0], std::to_string(i % 6) + (i % 4 ? " Main St" : " main st"));
    set_text(contact.item.szCity[0], i % 2 ? "Springfield" : "Berlin");
    set_text(contact.item.szCountry[0], i % 3 ? "United States" : "Germany");
    set_text(contact.item.szCategories, i % 2 ? "Work" : "Home, Work");
    contacts.push_back(contact);
  }
  add(contacts);

  // Reads the book afresh on every call, so indexes taken from it refer to its current state.
  auto book_now = [&] { return desk_->read_abook("Sales").value; };
  // Rebuilds the expected orders from the book as it is now, as in the test above. An ASSERT
  // inside this lambda ends only the lambda, so the remaining changes still run.
  auto check = [&](const std::string& what, int column) {
    const BookImage image = book_now();
    AbookData book;
    initialize_web_settings(book.web);
    for (const Contact& contact : image.contacts) {
      ASSERT_TRUE(append_contact(book, contact.item, contact.note.c_str(), contact.note.size(), nullptr, 0, "test"));
    }
    Installation installation;
    const HomeCountry viewer = get_home_country(&installation, nullptr);
    for (bool ascending : {true, false}) {
      std::vector<ContactSortKey> keys(book.contacts.size());
      for (size_t i = 0; i < keys.size(); ++i) make_contact_sort_key(viewer, book, i, column, keys[i]);
      std::stable_sort(keys.begin(), keys.end(), ContactKeyOrder{ascending});
      std::vector<int> expected;
      for (const ContactSortKey& key : keys) expected.push_back(book.contacts[key.position].nID);
      std::vector<int> listed;
      // Pages start at 1, 11, 21 and so on up to the current count, so all contacts are covered as
      // the book grows to 24 or shrinks to 22.
      for (size_t row = 1; row <= expected.size(); row += 10) {
        Page page = get("?CMD=LISTTOP&BOOK=Sales&SORTIDX=" + std::to_string(column) +
                        "&SORTASC=" + (ascending ? "1" : "0") + "&ROW=" + std::to_string(row));
        ASSERT_EQ(page.status_line, "HTTP/1.1 200 OK") << page.body;
        std::vector<int> part = listed_ids(page.body);
        listed.insert(listed.end(), part.begin(), part.end());
      }
      EXPECT_EQ(listed, expected) << what << ", column " << column << (ascending ? " ascending" : " descending");
    }
  };

  // Each change names itself, the column listed around it and the action to run; the columns used
  // are 4 and 30.
  struct Change {
    const char* what;
    int column;  // listed before and after the change
    std::function<void()> apply;
  } changes[] = {
      {"nothing", 4, [] {}},
      {"an address edited by a desktop client", 4,
       [&] {
         // Index 7 is taken from the book as currently read, not from the contacts vector above.
         Contact contact = book_now().contacts[7];
         set_text(contact.item.szStreet[0], "0 Aardvark Way");
         ASSERT_TRUE(desk_->edit_contacts("Sales", {contact}).ok());
       }},
      {"a country edited by a desktop client", 4,
       [&] {
         Contact contact = book_now().contacts[2];
         set_text(contact.item.szCountry[0], "United Kingdom");
         ASSERT_TRUE(desk_->edit_contacts("Sales", {contact}).ok());
       }},
      {"a contact added", 4, [&] { add({named("Al", "Aaron")}); }},
      {"contacts deleted", 30,
       [&] {
         const BookImage image = book_now();
         ASSERT_TRUE(desk_->delete_contacts("Sales", {image.contacts[0].item.nID, image.contacts[5].item.nID}).ok());
       }},
      {"a category renamed", 30, [&] { ASSERT_TRUE(desk_->edit_category("Sales", "Work", "Arbeit").ok()); }},
      {"the server started again", 4, [&] { edit_web_settings("Sales", [](WebSettings&) {}); }},
      {"an address edited after the restart", 4,
       [&] {
         Contact contact = book_now().contacts[10];
         set_text(contact.item.szCity[0], "Aachen");
         ASSERT_TRUE(desk_->edit_contacts("Sales", {contact}).ok());
       }},
  };
  // Changes run in array order on one book, so each starts from the state the previous ones left.
  for (const Change& change : changes) {
    // The server makes the column's keys before the change...
    get("?CMD=LISTTOP&BOOK=Sales&SORTIDX=" + std::to_string(change.column));
    change.apply();
    // ...and must not list by them after it.
    check(change.what, change.column);
  }
}

// Twenty-five contacts at ten a page, the first twenty in category Twenty.
TEST_F(ContactPagesTest, PagingLinksAndCountLine) {
  std::vector<Contact> contacts;
  for (int i = 0; i < 25; ++i) {
    Contact contact = named("", "N" + std::to_string(100 + i));
    if (i < 20) set_text(contact.item.szCategories, "Twenty");
    contacts.push_back(contact);
  }
  add(contacts);
  // Rows past the end, up to a thirty-digit number, show no contacts; junk text and a row below
  // the int range fall back to the first page; the lowercase filter still finds the twenty, whose
  // last page starts at row 11.
  struct Case {
    std::string query;
    std::string count;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"", "Showing 1 - 10 of 25", {"ROW=11\">Next</a>", "ROW=21\">Last</a>"}, {"\">First</a>", "\">Previous</a>"}},
      {"&ROW=21", "Showing 21 - 25 of 25", {"ROW=1\">First</a>", "ROW=11\">Previous</a>"}, {"\">Next</a>", "\">Last</a>"}},
      {"&CATFILTER=twenty", "Showing 1 - 10 of 20", {"ROW=11\">Last</a>"}, {}},
      {"&ROW=26", "No contacts to display", {}, {"<table class=\"list contacts\">", "Next"}},
      {"&ROW=2147483647", "No contacts to display", {}, {}},
      {"&ROW=99999999999999999999999999999", "No contacts to display", {}, {}},
      {"&ROW=junk", "Showing 1 - 10 of 25", {}, {}},
      {"&ROW=-2147483649", "Showing 1 - 10 of 25", {}, {}},
  };
  for (const Case& c : cases) {
    Page page = get("?CMD=LISTTOP&BOOK=Sales" + c.query);
    ASSERT_EQ(page.status_line, "HTTP/1.1 200 OK") << c.query;
    EXPECT_TRUE(has(page.body, c.count)) << c.query;
    for (const std::string& piece : c.present) EXPECT_TRUE(has(page.body, piece)) << c.query << ": " << piece;
    for (const std::string& piece : c.absent) EXPECT_FALSE(has(page.body, piece)) << c.query << ": " << piece;
  }
  // Both copies of the navigation carry the links.
  Page first = get("?CMD=LISTTOP&BOOK=Sales");
  const std::string next = "ROW=11\">Next</a>";
  // find and rfind landing on different places means the Next link appears at least twice.
  EXPECT_NE(first.body.find(next), first.body.rfind(next));
}

// --- Filters and the two-frame page. ---

TEST_F(ContactPagesTest, LetterCategoryAndPrivateFilters) {
  Contact adams = named("", "Adams");
  Contact baker = named("", "baker");
  // The padded, comma-separated list is still expected to match the filter "work", so matching
  // ignores spaces and case.
  set_text(baker.item.szCategories, "Friends,   Work  ");
  Contact digit = named("", "9 Lives");
  Contact secret = named("", "Archer");
  // Sales shows private contacts, so Archer is expected under the letter A.
  secret.item.bPrivate = 1;
  const std::vector<int> ids = add({adams, baker, digit, secret});
  // As the cases show, filter 1 selects A, 2 selects B, 27 the name starting with a digit, and 28
  // every row in name order with the digit first; Friends together with A selects nothing.
  struct Case {
    std::string query;
    std::vector<int> expected;
  } cases[] = {
      {"&ALPHAFILTER=1", {ids[0], ids[3]}},
      {"&ALPHAFILTER=2", {ids[1]}},
      {"&ALPHAFILTER=27", {ids[2]}},
      {"&ALPHAFILTER=28", {ids[2], ids[0], ids[3], ids[1]}},
      {"&CATFILTER=work", {ids[1]}},
      {"&CATFILTER=Friends&ALPHAFILTER=1", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed_ids(get("?CMD=LISTTOP&BOOK=Sales" + c.query).body), c.expected) << c.query;
  }

  // A book that hides private contacts.
  AbookProperties properties = make_book_properties("Quiet", kPermView);
  // Quiet hides private contacts: the list leaves the private one out, its details answer 401 and
  // a search finds nothing.
  properties.bShowingPrivate = 0;
  ASSERT_TRUE(desk_->new_abook(properties).ok());
  const std::vector<int> quiet = add({named("", "Open"), secret}, "Quiet");
  EXPECT_EQ(listed_ids(get("?CMD=LISTTOP&BOOK=Quiet").body), std::vector<int>{quiet[0]});
  // substr(9, 3) skips "HTTP/1.1 " and keeps the three-digit code.
  EXPECT_EQ(get("?CMD=DETAILS&BOOK=Quiet&NID=" + std::to_string(quiet[1])).status_line.substr(9, 3), "401");
  EXPECT_TRUE(has(get("?CMD=SEARCH&BOOK=Quiet&SEARCHIN=0&SEARCHTEXT=archer").body, "No contacts to display"));
}

TEST_F(ContactPagesTest, TwoFramePageAddressesAndTargets) {
  const std::vector<int> ids = add({named("", "Zed"), named("", "Adams"), named("", "Young")});
  // The encoded %26 inside the category must stay encoded in the frame address while the
  // separators between parameters become &amp;.
  Page page = get("?CMD=LIST&BOOK=Sales&SORTIDX=0&SORTASC=1&ALPHAFILTER=0&CATFILTER=R%26D");
  ASSERT_EQ(page.status_line, "HTTP/1.1 200 OK");
  // The list frame and the first contact of the order in the details frame.
  EXPECT_TRUE(has(page.body, "?CMD=LISTTOP&amp;BOOK=Sales&amp;TFRAME=Details&amp;SORTIDX=0&amp;SORTASC=1&amp;"
                             "ALPHAFILTER=0&amp;CATFILTER=R%26D"))
      << page.body;
  page = get("?CMD=LIST&BOOK=Sales");
  // With no sort given Adams, ids[1], comes first, and the details frame's CALLURL carries the
  // list address percent-encoded, dots included.
  EXPECT_TRUE(has(page.body, "?CMD=DETAILS&amp;BOOK=Sales&amp;NID=" + std::to_string(ids[1]) + "&amp;INPOPUP=0&amp;"
                             "CALLURL=http%3A%2F%2F127%2E0%2E0%2E1%2F%3FCMD%3DLIST%26BOOK%3DSales%26NID%3D" +
                             std::to_string(ids[1])))
      << page.body;
  // A listed NID is kept; one that the filter drops is not.
  page = get("?CMD=LIST&BOOK=Sales&NID=" + std::to_string(ids[2]));
  EXPECT_TRUE(has(page.body, "NID=" + std::to_string(ids[2]) + "&amp;INPOPUP=0"));
  // Letter filter A drops Young, so the details frame falls back to the first listed contact,
  // Adams.
  page = get("?CMD=LIST&BOOK=Sales&ALPHAFILTER=1&NID=" + std::to_string(ids[2]));
  EXPECT_TRUE(has(page.body, "NID=" + std::to_string(ids[1]) + "&amp;INPOPUP=0"));

  // Inside the frame: sort headers and letters reload the whole page,
  // paging stays in the frame, contacts open in the Details frame.
  Page list = get("?CMD=LISTTOP&BOOK=Sales&TFRAME=Details");
  EXPECT_TRUE(has(list.body, "<td><a target=\"_top\" title=\"Sort by Name\" href=\"?CMD=LIST&BOOK=Sales&"));
  EXPECT_TRUE(has(list.body, "<font class=\"filter\"><a target=\"_top\" href=\"?CMD=LIST&BOOK=Sales&SORTIDX=0&"
                             "SORTASC=1&ALPHAFILTER=1&CATFILTER=\">A</a>"));
  EXPECT_TRUE(has(list.body, "<td><a target=\"Details\" href=\"?CMD=DETAILS&BOOK=Sales&NID="));
  // A TFRAME holding quote and tag characters gets no frame target, and its text does not reach
  // the page.
  Page alone = get("?CMD=LISTTOP&BOOK=Sales&TFRAME=%22%3E%3Cb%3E");
  EXPECT_TRUE(has(alone.body, "<td><a title=\"Sort by Name\" href=\"?CMD=LISTTOP&BOOK=Sales&"));
  EXPECT_TRUE(has(alone.body, "<td><a target=\"_top\" href=\"?CMD=DETAILS&BOOK=Sales&NID="));
  EXPECT_FALSE(has(alone.body, "<b>"));
}

// --- Details. ---

TEST_F(ContactPagesTest, DetailsShowTheContactAndTheRightCommands) {
  Contact contact = named("John", "Smith");
  set_text(contact.item.szCompany, "Acme");
  contact.item.nPhoneCountry[3] = 1;
  set_text(contact.item.szPhoneArea[3], "206");
  set_text(contact.item.szPhone[3], "5551234");
  // Both shown-phone slots point at phone 3, which the page must list only once.
  contact.item.nShownPhone[0] = 3;
  contact.item.nShownPhone[1] = 3;
  // The note carries its terminating NUL and the length counts it.
  contact.note = std::string("See www.example.com.") + '\0';
  contact.item.nNoteLen = static_cast<int32_t>(contact.note.size());
  const int id = add({contact})[0];
  const std::string query = "?CMD=DETAILS&BOOK=Sales&NID=" + std::to_string(id);

  Page page = get(query);
  ASSERT_EQ(page.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(has(page.body, "John Smith"));
  EXPECT_TRUE(has(page.body, "<font class=\"det_text\">Acme</font><br>"));
  const std::string phone = "(206) 555-1234";
  EXPECT_EQ(page.body.find(phone), page.body.rfind(phone)) << "the same slot twice shows once";
  // The address in the note becomes a link opening in a new window, with the trailing period left
  // outside it.
  EXPECT_TRUE(has(page.body, "<a target=\"_blank\" href=\"http://www.example.com\">www.example.com</a>."));

  struct Case {
    std::string user, password;
    bool commands;
  } cases[] = {{"viewer", "pv", false}, {"adder", "pa", false}, {"editor", "pe", true}};
  // Viewer and adder see neither edit nor delete, editor sees both; the delete call carries the
  // decoded CALLURL as its return address.
  for (const Case& c : cases) {
    Page seen = get(query + "&CALLURL=http%3A%2F%2F127.0.0.1%2F%3FCMD%3DLIST", web_logon(c.user, c.password));
    EXPECT_EQ(has(seen.body, "javascript:editcontact"), c.commands) << c.user;
    EXPECT_EQ(has(seen.body, "javascript:delcontact('?CMD=DELCONTACT&BOOK=Sales&NID=" + std::to_string(id) +
                                 "&INPOPUP=0', 'http://127.0.0.1/?CMD=LIST')"),
              c.commands)
        << c.user << seen.body;
  }
  // The printable page has the columns and no commands.
  Page print = get(query + "&FORMAT=PRINT");
  EXPECT_TRUE(has(print.body, "<font class=\"det_text\">Acme</font><br>"));
  EXPECT_FALSE(has(print.body, "delcontact("));
  // An unknown id: a page without the details.
  Page empty = get("?CMD=DETAILS&BOOK=Sales&NID=99999");
  EXPECT_EQ(empty.status_line, "HTTP/1.1 200 OK");
  EXPECT_FALSE(has(empty.body, "contact-name"));
  EXPECT_FALSE(has(empty.body, "Smith"));
  // A return address that would spell a quote inside the script call.
  Page hostile = get(query + "&CALLURL=http%3A%2F%2F127.0.0.1%2F%3F%26%2339%3B%26%2341%3B");
  // The check is that the two references do not appear literally anywhere in the page.
  EXPECT_FALSE(has(hostile.body, "&#39;&#41;")) << "a character reference survived into the link";
}

// --- Search. ---

TEST_F(ContactPagesTest, SearchGroupsCaseQuotesAndHeaders) {
  // A capitalised last name and a note with a quoted word serve the case and quote cases below.
  Contact smith = named("John", "SMITH");
  smith.item.nPhoneCountry[0] = 1;
  set_text(smith.item.szPhoneArea[0], "206");
  set_text(smith.item.szPhone[0], "5551234");
  Contact quoted = named("", "Other");
  quoted.note = std::string("the \"big\" one") + '\0';
  quoted.item.nNoteLen = static_cast<int32_t>(quoted.note.size());
  const std::vector<int> ids = add({smith, quoted});
  // Searches ignore case; 555 matches the phone while the unbroken 5551234 does not; a missing or
  // out-of-range SEARCHIN finds nothing; a quote in the text must meet a quote in the note;
  // SORTASC=0 reverses the two o hits.
  struct Case {
    std::string query;
    std::vector<int> expected;
  } cases[] = {
      {"&SEARCHIN=1&SEARCHTEXT=smith", {ids[0]}},
      {"&SEARCHIN=3&SEARCHTEXT=555", {ids[0]}},
      {"&SEARCHIN=3&SEARCHTEXT=5551234", {}},
      {"&SEARCHTEXT=smith", {}},
      {"&SEARCHIN=12&SEARCHTEXT=smith", {}},
      {"&SEARCHIN=0&SEARCHTEXT=%22BIG%22", {ids[1]}},
      {"&SEARCHIN=6&SEARCHTEXT=big%22+", {ids[1]}},
      {"&SEARCHIN=6&SEARCHTEXT=big%22x", {}},
      {"&SEARCHIN=0&SEARCHTEXT=o", {ids[1], ids[0]}},
      {"&SEARCHIN=0&SEARCHTEXT=o&SORTASC=0", {ids[0], ids[1]}},
  };
  for (const Case& c : cases) {
    Page page = get("?CMD=SEARCH&BOOK=Sales" + c.query);
    ASSERT_EQ(page.status_line, "HTTP/1.1 200 OK") << c.query;
    EXPECT_EQ(listed_ids(page.body), c.expected) << c.query;
  }
  // The first visit: the form with All Fields, no table, an empty count.
  Page first = get("?CMD=SEARCH&BOOK=Sales");
  EXPECT_FALSE(has(first.body, "<table class=\"list contacts\">"));
  EXPECT_FALSE(has(first.body, "No contacts to display"));
  EXPECT_TRUE(has(first.body, "parseInt(\"0\", 10)"));
  EXPECT_TRUE(has(first.body, "onload=\"initSelect()\""));
  // The form shows the text without its quotes.
  Page quotes = get("?CMD=SEARCH&BOOK=Sales&SEARCHIN=6&SEARCHTEXT=%22big%22");
  EXPECT_TRUE(has(quotes.body, "value=\"big\"")) << quotes.body;
  // SHOWHEADERS=off hides the form; sort links carry it, paging links not.
  Page bare = get("?CMD=SEARCH&BOOK=Sales&SEARCHIN=0&SEARCHTEXT=o&SHOWHEADERS=off");
  EXPECT_FALSE(has(bare.body, "id=\"searchtext\""));
  EXPECT_TRUE(has(bare.body, "&SORTIDX=0&SORTASC=0&ROW=1&SHOWHEADERS=off\">Name</a>")) << bare.body;
  Page quoted_headers = get("?CMD=SEARCH&BOOK=Sales&SEARCHIN=0&SEARCHTEXT=o&SHOWHEADERS=%22%3E%3C");
  // A hostile SHOWHEADERS is not copied into the sort links, which carry it empty.
  EXPECT_TRUE(has(quoted_headers.body, "&SHOWHEADERS=\">Name</a>"));
}

// --- Rights and escaping. ---

TEST_F(ContactPagesTest, CallersBelowViewGetTheNotAuthorizedPage) {
  add({named("", "Adams")});
  ASSERT_TRUE(desk_->new_abook(make_book_properties("Closed", kPermNone)).ok());
  // Anonymous callers no longer administer the installation.
  ASSERT_TRUE(desk_->set_permissions("", "", kPermNone, 0).ok());
  // One web logon without rights on Sales and one with view rights.
  const std::string nobody = web_logon("nobody", "pn");
  const std::string viewer = web_logon("viewer", "pv");
  for (const std::string& command : std::vector<std::string>{"LIST", "LISTTOP", "DETAILS&NID=1", "SEARCH&SEARCHIN=0&SEARCHTEXT=a"}) {
    Page refused = get("?CMD=" + command + "&BOOK=Sales", nobody);
    // No "[[" means no placeholder was left unfilled in the refusal page.
    EXPECT_TRUE(has(refused.body, "[[") == false) << command;
    EXPECT_FALSE(has(refused.body, "Adams")) << command;
    EXPECT_TRUE(has(refused.body, "<h1>Not authorized</h1>")) << command;
    EXPECT_TRUE(has(refused.body, "NEXTCMD=CMD%3D")) << command << ": the refused request is offered after logon";
    // Anonymous callers are refused on Closed, which was created with no rights.
    Page anonymous = get("?CMD=" + command + "&BOOK=Closed");
    EXPECT_TRUE(has(anonymous.body, "<h1>Not authorized</h1>")) << command;
    Page allowed = get("?CMD=" + command + "&BOOK=Sales", viewer);
    EXPECT_EQ(allowed.status_line, "HTTP/1.1 200 OK") << command;
    EXPECT_FALSE(has(allowed.body, "<h1>Not authorized</h1>")) << command;
  }
  // The logged-on viewer's page names the user; no Add link below Add level.
  Page list = get("?CMD=LISTTOP&BOOK=Sales", viewer);
  EXPECT_TRUE(has(list.body, "viewer"));
  EXPECT_FALSE(has(list.body, "javascript:addcontact"));
  EXPECT_TRUE(has(get("?CMD=LISTTOP&BOOK=Sales", web_logon("adder", "pa")).body, "javascript:addcontact"));
  // No BOOK: back to the control panel.
  EXPECT_TRUE(has(get("?CMD=LISTTOP").status_line, "302"));
  // A book name that does not exist answers 404.
  EXPECT_TRUE(has(get("?CMD=LISTTOP&BOOK=Missing").status_line, "404"));
}

TEST_F(ContactPagesTest, ContactTextsAreEscapedWhereverTheyLand) {
  // The text mixes a tag with a script handler, an ampersand, double quotes and a [[FOOTER]]
  // placeholder, so each escape and the template fill are tested at once.
  const std::string hostile = "<img src=x onerror=alert(1)>&\"q\"[[FOOTER]]";
  // The first name takes the first 40 characters of the same text.
  Contact contact = named(hostile.substr(0, 40), hostile);
  set_text(contact.item.szCompany, hostile);
  set_text(contact.item.szEmail[0], hostile);
  set_text(contact.item.szWebPage, hostile);
  set_text(contact.item.szCategories, "<b>");
  contact.note = hostile + '\0';
  contact.item.nNoteLen = static_cast<int32_t>(contact.note.size());
  const int id = add({contact})[0];
  // A category whose name is itself markup, filtered on below in encoded form.
  ASSERT_TRUE(desk_->add_category("Sales", "<i>&").ok());
  for (const std::string& query : std::vector<std::string>{"?CMD=LISTTOP&BOOK=Sales", "?CMD=LISTTOP&BOOK=Sales&CATFILTER=%3Ci%3E%26",
        "?CMD=DETAILS&BOOK=Sales&NID=" + std::to_string(id), "?CMD=SEARCH&BOOK=Sales&SEARCHIN=0&SEARCHTEXT=img",
        "?CMD=SEARCH&BOOK=Sales&SEARCHIN=0&SEARCHTEXT=%3Cimg%22"}) {
    Page page = get(query);
    ASSERT_EQ(page.status_line, "HTTP/1.1 200 OK") << query;
    EXPECT_FALSE(has(page.body, "<img")) << query;
    EXPECT_FALSE(has(page.body, "<b>")) << query;
    EXPECT_FALSE(has(page.body, "<i>")) << query;
    EXPECT_FALSE(has(page.body, "\"q\"")) << query;
    EXPECT_FALSE(has(page.body, "[[")) << query;
  }
  // The list shows the last name with every special character escaped.
  EXPECT_TRUE(has(get("?CMD=LISTTOP&BOOK=Sales").body, "&lt;img src=x onerror=alert(1)&gt;&amp;&quot;q&quot;"));
}

TEST_F(ContactPagesTest, HostileParametersGetDefaults) {
  add({named("", "Adams"), named("", "Baker")});
  // Thirty digits overflow both int and long long.
  const std::string thirty = "123456789012345678901234567890";
  // Each query gives one parameter a bad value: words, negatives, numbers past the int range,
  // 5000-character texts, invalid bytes and encoded NULs, quote and tag characters; all four
  // commands must answer 200 without echoing script or quote runs.
  for (const std::string& query : std::vector<std::string>{"SORTIDX=word", "SORTIDX=-1", "SORTIDX=2147483648", "SORTIDX=" + thirty, "ALPHAFILTER=1%22%3E%3Cscript%3E",
        "ALPHAFILTER=-2147483649", "NID=" + thirty, "ROW=" + thirty, "CATFILTER=" + std::string(5000, 'c'),
        "CATFILTER=%FF%FE%00abc", "TFRAME=%27%22%3C", "SEARCHIN=" + thirty + "&SEARCHTEXT=a",
        "SEARCHTEXT=" + std::string(5000, 'a') + "&SEARCHIN=0", "SEARCHTEXT=a%00b&SEARCHIN=0",
        "SHOWHEADERS=%22%3E%3Cscript%3E"}) {
    for (const char* command : {"LIST", "LISTTOP", "DETAILS", "SEARCH"}) {
      Page page = get(std::string("?CMD=") + command + "&BOOK=Sales&" + query);
      EXPECT_EQ(page.status_line, "HTTP/1.1 200 OK") << command << " " << query.substr(0, 60);
      EXPECT_FALSE(has(page.body, "\"><script>")) << command << " " << query.substr(0, 60);
      EXPECT_FALSE(has(page.body, "'\"<")) << command << " " << query.substr(0, 60);
    }
  }
  // The normalised letter filter is what the links carry.
  Page page = get("?CMD=LISTTOP&BOOK=Sales&ALPHAFILTER=1%22%3E%3Cscript%3E");
  // The malformed letter filter is reduced to 1 in the links.
  EXPECT_TRUE(has(page.body, "ALPHAFILTER=1&"));
}

}  // namespace
}  // namespace voxal::testing
