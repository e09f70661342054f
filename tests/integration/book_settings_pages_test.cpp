// The book settings, import, export and delete-all pages over real HTTP: a
// book administrator changes preferences, columns, editor layout, labels,
// colours and fonts and sees them survive a restart and reach desktop
// clients; uploads and downloads travel as browsers send and save them; the
// rights of each command; delete-all as the desktop clients with the book
// open see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/desktop_client.h"
#include "tests/support/notification_listener.h"
#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

struct HttpAnswer {
  std::string raw;
  std::string status_line;
  std::string headers;
  std::string body;

  bool has_header(const std::string& line) const { return headers.find(line + "\r\n") != std::string::npos; }
};

HttpAnswer split(const std::string& raw) {
  HttpAnswer answer;
  answer.raw = raw;
  const size_t line_end = raw.find("\r\n");
  const size_t head_end = raw.find("\r\n\r\n");
  if (line_end == std::string::npos || head_end == std::string::npos) return answer;
  answer.status_line = raw.substr(0, line_end);
  answer.headers = raw.substr(line_end + 2, head_end + 2 - line_end - 2);
  answer.body = raw.substr(head_end + 4);
  return answer;
}

std::string url_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string form_body(const Fields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += url_encode(name) + "=" + url_encode(value);
  }
  return body;
}

// A browser of one user: the logon cookie and plain requests on the
// installation "/".
class Browser {
 public:
  explicit Browser(int port) : port_(port) {}

  bool logon(const std::string& username, const std::string& password) {
    const HttpAnswer answer = post({{"CMD", "LOGON"}, {"USERNAME", username}, {"PASSWORD", password}});
    const std::string key = "Set-Cookie: VOXALLogonHandle=";
    const size_t at = answer.headers.find(key);
    if (at == std::string::npos) return false;
    const size_t start = at + key.size();
    cookie_ = answer.headers.substr(start, answer.headers.find(';', start) - start);
    return !cookie_.empty();
  }

  HttpAnswer get(const Fields& query) const {
    return send("GET /?" + form_body(query) + " HTTP/1.1\r\n" + common_headers() + "\r\n");
  }
  HttpAnswer post(const Fields& fields) const {
    const std::string body = form_body(fields);
    return send("POST / HTTP/1.1\r\n" + common_headers() +
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  }
  // A multipart form as browsers send an upload: the file part carries the
  // file's bytes as they are.
  HttpAnswer post_multipart(const Fields& fields, const std::string& file_field, const std::string& file_name,
                            const std::string& file) const {
    const std::string boundary = "----voxalFormBoundary7MA4YWxkTrZu0gW";
    std::string body;
    for (const auto& [name, value] : fields) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file_field + "\"; filename=\"" +
            file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file + "\r\n";
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"Import\"\r\n\r\nImport\r\n";
    body += "--" + boundary + "--\r\n";
    return send("POST / HTTP/1.1\r\n" + common_headers() + "Content-Type: multipart/form-data; boundary=" + boundary +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

 private:
  std::string common_headers() const {
    std::string headers = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nUser-Agent: Mozilla/5.0\r\n";
    if (!cookie_.empty()) headers += "Cookie: VOXALLogonHandle=" + cookie_ + "\r\n";
    return headers;
  }
  HttpAnswer send(const std::string& request) const { return split(exchange(port_, request, 10000)); }

  int port_;
  std::string cookie_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
bool is_not_authorized(const HttpAnswer& answer) { return contains(answer.body, "<title>Not authorized</title>"); }
bool redirects_to_menu(const HttpAnswer& answer) {
  return contains(answer.status_line, "302") && contains(answer.headers, "?CMD=BOOKADMIN&BOOK=Sales\r\n");
}

struct Desk {
  std::unique_ptr<NotificationListener> listener = std::make_unique<NotificationListener>();
  DesktopClient session;
  explicit Desk(int port) : session(port) {}
};

class BookPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.preferences["logging"] = "1";
    ASSERT_TRUE(server_.start(options)) << server_.output();
    DesktopClient boss(server_.port());
    ASSERT_TRUE(boss.logon().ok());
    ASSERT_TRUE(boss.add_user("ann", "pa", kPermAdmin).ok());
    ASSERT_TRUE(boss.add_user("ed", "pe", kPermEdit).ok());
    ASSERT_TRUE(boss.add_user("vi", "pv", kPermView).ok());
    ASSERT_TRUE(boss.new_abook("Sales").ok());
    ASSERT_TRUE(boss.new_abook("Staff").ok());
    ann_ = std::make_unique<Browser>(server_.port());
    ASSERT_TRUE(ann_->logon("ann", "pa"));
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "server output:\n" << server_.output();
  }

  // A desktop client of ed with Sales open, knocked on its own port.
  std::unique_ptr<Desk> open_desk() {
    auto desk = std::make_unique<Desk>(server_.port());
    EXPECT_TRUE(desk->listener->listening());
    EXPECT_TRUE(desk->session.logon("ed", "pe", desk->listener->port(), true).ok());
    EXPECT_TRUE(desk->session.read_abook("Sales").ok());
    return desk;
  }

  Browser& ann() { return *ann_; }

  ServerProcess server_;
  std::unique_ptr<Browser> ann_;
};

const char kTwoCards[] =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lovelace;Ada;;;\r\nFN:Ada Lovelace\r\nORG:Analytical Engines\r\n"
    "EMAIL;PREF;INTERNET:ada@example.org\r\nNOTE:Wrote the first program\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Hopper;Grace;;;\r\nFN:Grace Hopper\r\nTITLE:Rear Admiral\r\nEND:VCARD\r\n";

// --- Preferences, labels and their reach. ---

TEST_F(BookPagesTest, PreferencesAndLabelsAreSavedSurviveARestartAndReachDesktopClients) {
  const HttpAnswer form = ann().get({{"CMD", "BADM_PREF"}, {"BOOK", "Sales"}});
  ASSERT_TRUE(contains(form.status_line, "200")) << form.raw;
  EXPECT_TRUE(contains(form.body, "value=\"windows-1252\"")) << "character set shown";
  EXPECT_TRUE(contains(form.body, "<option value=\"10\" selected>10</option>")) << "list size 10";

  const HttpAnswer saved = ann().post({{"CMD", "BADM_PREF"},       {"BOOK", "Sales"},         {"Save", "Save"},
                                       {"BOOKDESC", "Sales & co"}, {"BOOKCHARSET", "UTF-8"},  {"LISTCOUNT", "50"},
                                       {"SEARCHCOUNT", "7"},       {"MAPSERVER", "1"},        {"DATEFMT", "0"},
                                       {"DELALLPERM", "5"},        {"EXPORTPERM", "3"},       {"ALPHAFILTER", "2"},
                                       {"BANNERTEXT", "<b>Sales</b>"}, {"FOOTERTEXT", "bye"}, {"BACKIMAGE", "/b.jpg"}});
  EXPECT_TRUE(redirects_to_menu(saved)) << saved.raw;

  const HttpAnswer labels = ann().post({{"CMD", "BADM_LABELS"}, {"BOOK", "Sales"}, {"Save", "Save"},
                                        {"PHONE6", "Cell \"A&B\""}, {"CUSTOM0", "Shoe size"}, {"MAIL0", "Home"},
                                        {"MAIL1", "Business"}, {"MAIL2", "Other"}});
  EXPECT_TRUE(redirects_to_menu(labels)) << labels.raw;

  ASSERT_EQ(server_.stop(), 0);
  ASSERT_TRUE(server_.start()) << server_.output();
  Browser again(server_.port());
  ASSERT_TRUE(again.logon("ann", "pa"));
  const HttpAnswer shown = again.get({{"CMD", "BADM_PREF"}, {"BOOK", "Sales"}});
  EXPECT_TRUE(contains(shown.body, "<meta charset=\"UTF-8\">")) << "every page declares the new set";
  EXPECT_TRUE(contains(shown.body, "value=\"Sales &amp; co\""));
  EXPECT_TRUE(contains(shown.body, "<option value=\"50\" selected>50</option>"));
  EXPECT_FALSE(contains(shown.body, "<option value=\"20\" selected>")) << "search size 7 selects no option";
  EXPECT_TRUE(contains(shown.body, "&lt;b&gt;Sales&lt;/b&gt;")) << "banner shown escaped in its text area";
  EXPECT_FALSE(contains(shown.body, "id=\"SHOWPRIVATE\" name=\"SHOWPRIVATE\" value=\"ON\" checked"));
  const HttpAnswer label_form = again.get({{"CMD", "BADM_LABELS"}, {"BOOK", "Sales"}});
  EXPECT_TRUE(contains(label_form.body, "value=\"Cell &quot;A&amp;B&quot;\"")) << label_form.body;

  DesktopClient desk(server_.port());
  ASSERT_TRUE(desk.logon("ann", "pa").ok());
  auto book = desk.read_abook("Sales");
  ASSERT_TRUE(book.ok()) << book.describe();
  EXPECT_EQ(get_text(book.value.head.header.szPhoneLabel[6]), "Cell \"A&B\"");
  EXPECT_EQ(get_text(book.value.head.header.szCustomLabel[0]), "Shoe size");
  EXPECT_EQ(book.value.head.header.bShowingPrivate, 0);
}

TEST_F(BookPagesTest, AnUnsafeCharsetIsRefusedWithAMessageAndNeverReachesAPage) {
  const HttpAnswer refused = ann().post({{"CMD", "BADM_PREF"}, {"BOOK", "Sales"}, {"Save", "Save"},
                                         {"BOOKCHARSET", "x\"><script>alert(1)</script>"}, {"LISTCOUNT", "25"}});
  ASSERT_TRUE(contains(refused.status_line, "200")) << refused.raw;
  EXPECT_TRUE(contains(refused.body, "is not known")) << refused.body;
  EXPECT_FALSE(contains(refused.body, "<script>alert(1)"));
  const HttpAnswer shown = ann().get({{"CMD", "BADM_PREF"}, {"BOOK", "Sales"}});
  EXPECT_TRUE(contains(shown.body, "<meta charset=\"windows-1252\">"));
  EXPECT_TRUE(contains(shown.body, "<option value=\"25\" selected>25</option>")) << "the other fields were saved";
}

// --- Columns and editor layout. ---

TEST_F(BookPagesTest, ColumnsAndSectionsMoveAndResetBringsBackTheDefaults) {
  Fields move_custom_first = {{"CMD", "BADM_EDITOR"}, {"BOOK", "Sales"}, {"Save", "Save"}, {"PHONECOUNT", "6"}};
  for (int row = 1; row <= 9; ++row) {
    move_custom_first.push_back({"ORDER" + std::to_string(row), row == 9 ? "1" : std::to_string(row)});
    if (row != 2) move_custom_first.push_back({"DISP" + std::to_string(row), "ON"});
  }
  EXPECT_TRUE(redirects_to_menu(ann().post(move_custom_first)));
  const HttpAnswer editor = ann().get({{"CMD", "BADM_EDITOR"}, {"BOOK", "Sales"}});
  const size_t custom = editor.body.find(">Custom<");
  const size_t name = editor.body.find(">Name<");
  ASSERT_NE(custom, std::string::npos) << editor.body;
  EXPECT_LT(custom, name) << "Custom is the first row";
  EXPECT_TRUE(contains(editor.body, "<option value=\"12\" selected")) << "6 phones means twelve";
  // The contact editor follows the layout: Custom first, Business (row 2, not ticked) gone.
  ASSERT_TRUE(redirects_to_menu(ann().post({{"CMD", "BADM_LABELS"}, {"BOOK", "Sales"}, {"Save", "Save"},
                                            {"CUSTOM0", "Shoe size"}})));
  const HttpAnswer contact_editor = ann().get({{"CMD", "EDITOR"}, {"BOOK", "Sales"}, {"NID", "-1"}});
  const size_t shoe = contact_editor.body.find(">Shoe size</label>");
  const size_t first_name = contact_editor.body.find(">First name</label>");
  ASSERT_NE(shoe, std::string::npos) << contact_editor.body;
  ASSERT_NE(first_name, std::string::npos);
  EXPECT_LT(shoe, first_name);
  EXPECT_FALSE(contains(contact_editor.body, "name=\"COMP\"")) << "the Business section is hidden";

  Fields columns = {{"CMD", "BADM_LIST"}, {"BOOK", "Sales"}, {"Save", "Save"}};
  columns.push_back({"ORDER73", "1"});
  columns.push_back({"DISP73", "ON"});
  EXPECT_TRUE(redirects_to_menu(ann().post(columns)));
  const HttpAnswer list = ann().get({{"CMD", "BADM_LIST"}, {"BOOK", "Sales"}});
  // Custom fields the book leaves unnamed are listed by their number.
  EXPECT_TRUE(contains(list.body, ">Shoe size</th>")) << list.body;
  EXPECT_TRUE(contains(list.body, ">Custom 2</th>"));
  EXPECT_TRUE(contains(list.body, ">Custom 8</th>"));
  EXPECT_FALSE(contains(list.body, "\"></th><td>")) << "no row without a name";
  const size_t first_row = list.body.find("name=\"DISP1\"");
  ASSERT_NE(first_row, std::string::npos);
  EXPECT_TRUE(contains(list.body.substr(first_row, 200), "checked")) << "the moved column is shown";
  EXPECT_FALSE(contains(list.body.substr(list.body.find("name=\"DISP2\""), 200), "checked"))
      << "Name (Last, First) was not ticked in the form";

  EXPECT_TRUE(redirects_to_menu(ann().post({{"CMD", "BADM_LIST"}, {"BOOK", "Sales"}, {"Reset", "Reset"}})));
  const HttpAnswer reset = ann().get({{"CMD", "BADM_LIST"}, {"BOOK", "Sales"}});
  size_t checked = 0;
  for (size_t at = reset.body.find(" checked>"); at != std::string::npos; at = reset.body.find(" checked>", at + 1)) {
    ++checked;
  }
  EXPECT_EQ(checked, 5u) << "the five default columns";
  EXPECT_TRUE(contains(reset.body.substr(reset.body.find("name=\"DISP1\"") - 200, 400), "Name (Last, First)"));
  // Each save and reset of the columns is counted among the processed commands.
  const std::string log = read_file(server_.data_folder() + "/EventLog.txt");
  size_t counted = 0;
  for (size_t at = log.find("[COM]"); at != std::string::npos; at = log.find("[COM]", at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (contains(line, " - Book Admin: ") && line.ends_with(" : Sales")) ++counted;
  }
  EXPECT_EQ(counted, 3u) << log;
}

// --- Colours and fonts. ---

TEST_F(BookPagesTest, ThemesCustomColoursAndFontsChangeTheBooksStyleSheet) {
  const HttpAnswer blue = ann().post({{"CMD", "BADM_COLOR"}, {"BOOK", "Sales"}, {"OP", "CHANGETHEME"}, {"SELTHEME", "6"}});
  ASSERT_TRUE(contains(blue.status_line, "200")) << blue.raw;
  EXPECT_TRUE(contains(blue.body, "#394472")) << "theme Blue in the page's own style";
  EXPECT_TRUE(contains(blue.body, "<option value=\"6\" selected>Blue</option>"));
  EXPECT_FALSE(contains(blue.body, "name=\"COLV1\"")) << "custom colours only under the custom theme";
  const HttpAnswer sample = ann().get({{"CMD", "BADM_COLOR"}, {"BOOK", "Sales"}, {"OP", "MAINSAMPLE"}});
  EXPECT_TRUE(contains(sample.body, "#394472"));

  ann().post({{"CMD", "BADM_COLOR"}, {"BOOK", "Sales"}, {"OP", "CHANGETHEME"}, {"SELTHEME", "9"}});
  ann().post({{"CMD", "BADM_COLOR"}, {"BOOK", "Sales"}, {"OP", "INITCUSTCOLTHEME"}, {"INITTHEME", "3"}});
  const HttpAnswer custom = ann().post({{"CMD", "BADM_COLOR"}, {"BOOK", "Sales"}, {"OP", "CUSTCOLCHANGED"},
                                        {"COLV1", "#12AB3c"}, {"COLV2", "red;}body{x"}, {"COLV3", "#12345"}});
  EXPECT_TRUE(contains(custom.body, "value=\"#12AB3c\"")) << custom.body;
  EXPECT_TRUE(contains(custom.body, "value=\"#535343\"")) << "C2 stays Light Yellow's";
  EXPECT_FALSE(contains(custom.body, "red;}body"));

  const HttpAnswer picker = ann().get({{"CMD", "BADM_COLOR"}, {"BOOK", "Sales"}, {"OP", "SHOWPICKCOLOR"},
                                       {"COLORFIELD", "COLV1;alert(1)"}, {"COLORITEM", "<i>Main</i>"}});
  EXPECT_FALSE(contains(picker.body, "alert(1)"));
  EXPECT_TRUE(contains(picker.body, "&lt;i&gt;Main&lt;/i&gt;"));

  const HttpAnswer fonts = ann().post({{"CMD", "BADM_FONT"}, {"BOOK", "Sales"}, {"OP", "CHANGEFONT"},
                                       {"MBN", "verdana"}, {"SMBN", "9"}, {"MTX", "Comic Sans MS\"}"}, {"SETX", "99"}});
  EXPECT_TRUE(contains(fonts.body, "verdana")) << "stored as sent and used in the style";
  const size_t mbn = fonts.body.find("name=\"MBN\"");
  ASSERT_NE(mbn, std::string::npos);
  const std::string mbn_select = fonts.body.substr(mbn, fonts.body.find("</select>", mbn) - mbn);
  EXPECT_TRUE(contains(mbn_select, "selected>Verdana")) << mbn_select;
  EXPECT_FALSE(contains(fonts.body, "Comic Sans MS\"}"));
  const size_t smbn = fonts.body.find("name=\"SMBN\"");
  const std::string size_select = fonts.body.substr(smbn, fonts.body.find("</select>", smbn) - smbn);
  EXPECT_FALSE(contains(size_select, "selected")) << "9pt is stored but offered by no option";
}

// --- Rights. ---

TEST_F(BookPagesTest, EachCommandNeedsItsLevel) {
  Browser ed(server_.port()), vi(server_.port());
  ASSERT_TRUE(ed.logon("ed", "pe"));
  ASSERT_TRUE(vi.logon("vi", "pv"));
  struct Case {
    const char* command;
    bool edit_allowed;
    bool view_allowed;
  };
  const Case cases[] = {
      {"BADM_PREF", false, false},   {"BADM_LIST", false, false},  {"BADM_EDITOR", false, false},
      {"BADM_LABELS", false, false}, {"BADM_COLOR", false, false}, {"BADM_FONT", false, false},
      {"BADM_IMPORT", true, false},  {"BADM_EXPORT", true, true},  {"BADM_DELETE", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!is_not_authorized(ed.get({{"CMD", c.command}, {"BOOK", "Sales"}})), c.edit_allowed) << c.command;
    EXPECT_EQ(!is_not_authorized(vi.get({{"CMD", c.command}, {"BOOK", "Sales"}})), c.view_allowed) << c.command;
    EXPECT_FALSE(is_not_authorized(ann().get({{"CMD", c.command}, {"BOOK", "Sales"}}))) << c.command;
  }
  // The book's own levels move export and delete-all up.
  ASSERT_TRUE(redirects_to_menu(ann().post({{"CMD", "BADM_PREF"}, {"BOOK", "Sales"}, {"Save", "Save"},
                                            {"BOOKCHARSET", "windows-1252"}, {"EXPORTPERM", "5"}, {"DELALLPERM", "5"}})));
  EXPECT_TRUE(is_not_authorized(ed.get({{"CMD", "BADM_EXPORT"}, {"BOOK", "Sales"}})));
  EXPECT_TRUE(is_not_authorized(ed.post({{"CMD", "BADM_DELETE"}, {"BOOK", "Sales"}})));
  // A refused save changes nothing.
  ed.post({{"CMD", "BADM_COLOR"}, {"BOOK", "Sales"}, {"OP", "CHANGETHEME"}, {"SELTHEME", "2"}});
  EXPECT_TRUE(contains(ann().get({{"CMD", "BADM_COLOR"}, {"BOOK", "Sales"}}).body, "<option value=\"0\" selected>"));
}

// --- Import, export, delete-all. ---

TEST_F(BookPagesTest, AnUploadedVcardIsImportedAndTheDesktopClientIsTold) {
  auto desk = open_desk();
  const HttpAnswer form = ann().get({{"CMD", "BADM_IMPORT"}, {"BOOK", "Sales"}, {"SOURCE", "4"}});
  EXPECT_TRUE(contains(form.body, "<option value=\"4\" selected>"));
  EXPECT_TRUE(contains(form.body, "vCard file (.vcf) from your address program"));
  EXPECT_FALSE(contains(form.body, "In Microsoft Outlook choose")) << "only the vCard instructions";
  const HttpAnswer unknown = ann().get({{"CMD", "BADM_IMPORT"}, {"BOOK", "Sales"}, {"SOURCE", "9"}});
  EXPECT_TRUE(contains(unknown.body, "In Microsoft Outlook choose"));
  EXPECT_TRUE(contains(unknown.body, "<option value=\"0\" selected>"));

  const HttpAnswer imported = ann().post_multipart({{"CMD", "BADM_IMPORT"}, {"BOOK", "Sales"}, {"SOURCE", "4"},
                                                    {"DUPS", "5"}},
                                                   "IMPFILE", "two.vcf", kTwoCards);
  EXPECT_TRUE(contains(imported.body, "<b>Imported 2 contact(s).</b>")) << imported.body;
  ASSERT_TRUE(desk->listener->wait_for(1));
  auto updates = desk->session.get_updates("Sales");
  ASSERT_TRUE(updates.ok()) << updates.describe();
  std::vector<std::string> names;
  for (const Contact& contact : updates.value.modified) names.push_back(get_text(contact.item.szLastName));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Hopper", "Lovelace"}));

  const HttpAnswer broken = ann().post_multipart({{"CMD", "BADM_IMPORT"}, {"BOOK", "Sales"}, {"SOURCE", "0"}},
                                                 "IMPFILE", "bad.csv", "\"First Name\",\"Last Name\"\r\n\"Ada,Lovelace\r\n");
  EXPECT_TRUE(contains(broken.body, "An error occured during the import.")) << broken.body;
  auto book = desk->session.read_abook("Sales");
  ASSERT_TRUE(book.ok());
  EXPECT_EQ(book.value.contacts.size(), 2u) << "nothing added on failure";
  const std::string utf16("\xFF\xFE" "F\0i\0r\0s\0t\0 \0N\0a\0m\0e\0\r\0\n\0A\0d\0a\0\r\0\n\0", 36);
  const HttpAnswer binary = ann().post_multipart({{"CMD", "BADM_IMPORT"}, {"BOOK", "Sales"}, {"SOURCE", "0"}},
                                                 "IMPFILE", "utf16.csv", utf16);
  EXPECT_TRUE(contains(binary.body, "The file holds NUL bytes")) << binary.body;
  EXPECT_EQ(desk->session.read_abook("Sales").value.contacts.size(), 2u);
}

TEST_F(BookPagesTest, ExportDownloadsNameTheFileAndRoundTripIntoAnotherBook) {
  ann().post_multipart({{"CMD", "BADM_IMPORT"}, {"BOOK", "Sales"}, {"SOURCE", "4"}}, "IMPFILE", "two.vcf", kTwoCards);
  const std::map<std::string, std::pair<std::string, std::string>> formats = {
      {"0", {"Outlook.csv", "text/csv"}}, {"1", {"WAB.csv", "text/csv"}},  {"2", {"Palm.csv", "text/csv"}},
      {"3", {"Kesto.csv", "text/csv"}},   {"4", {"KestoExport.vcf", "text/vcf"}},
      {"5", {"Kesto.csv", "text/csv"}},   {"", {"Kesto.csv", "text/csv"}},
  };
  for (const auto& [format, expected] : formats) {
    const HttpAnswer download = ann().get({{"CMD", "BADM_EXPORT"}, {"BOOK", "Sales"}, {"FORMAT", format},
                                           {"Export", "Export"}});
    SCOPED_TRACE("FORMAT=" + format);
    EXPECT_TRUE(contains(download.status_line, "200"));
    EXPECT_TRUE(download.has_header("Content-Disposition: attachment; filename=" + expected.first)) << download.headers;
    EXPECT_TRUE(download.has_header("Content-Type: " + expected.second)) << download.headers;
    EXPECT_FALSE(contains(download.headers, "text/html"));
    EXPECT_TRUE(contains(download.body, "Lovelace"));
    // The file as written: nothing after its last line, no NUL anywhere.
    EXPECT_TRUE(download.has_header("Content-Length: " + std::to_string(download.body.size()))) << download.headers;
    EXPECT_EQ(download.body.find('\0'), std::string::npos);
    ASSERT_GE(download.body.size(), 2u);
    EXPECT_EQ(download.body.substr(download.body.size() - 2), "\r\n");
  }

  // The system's own CSV and vCard come back into an empty book as they left.
  for (const std::string format : {"3", "4"}) {
    SCOPED_TRACE("FORMAT=" + format);
    DesktopClient boss(server_.port());
    ASSERT_TRUE(boss.logon().ok());
    const std::string book = "Copy" + format;
    ASSERT_TRUE(boss.new_abook(book).ok());
    const std::string exported =
        ann().get({{"CMD", "BADM_EXPORT"}, {"BOOK", "Sales"}, {"FORMAT", format}, {"Export", "Export"}}).body;
    const HttpAnswer imported = ann().post_multipart({{"CMD", "BADM_IMPORT"}, {"BOOK", book}, {"SOURCE", format}},
                                                     "IMPFILE", "export", exported);
    EXPECT_TRUE(contains(imported.body, "<b>Imported 2 contact(s).</b>")) << imported.body;
    const std::string again =
        ann().get({{"CMD", "BADM_EXPORT"}, {"BOOK", book}, {"FORMAT", format}, {"Export", "Export"}}).body;
    if (format == "3") {
      EXPECT_EQ(again, exported) << "own CSV round trip is byte for byte";
    } else {
      for (const char* line : {"N:Lovelace;Ada;", "ORG:Analytical Engines", "TITLE:Rear Admiral",
                               "EMAIL;PREF;INTERNET:ada@example.org"}) {
        EXPECT_TRUE(contains(again, line)) << line << "\n" << again;
      }
    }
  }

  const HttpAnswer page = ann().get({{"CMD", "BADM_EXPORT"}, {"BOOK", "Sales"}, {"FORMAT", "4"}});
  EXPECT_TRUE(contains(page.headers, "Content-Type: text/html"));
  EXPECT_TRUE(contains(page.body, "<option value=\"4\" selected>"));
}

TEST_F(BookPagesTest, DeleteAllNeedsAPostAndEveryOtherDesktopSessionHearsOfEachContact) {
  auto desk = open_desk();
  ann().post_multipart({{"CMD", "BADM_IMPORT"}, {"BOOK", "Sales"}, {"SOURCE", "4"}}, "IMPFILE", "two.vcf", kTwoCards);
  ASSERT_TRUE(desk->listener->wait_for(1));
  auto before = desk->session.read_abook("Sales");
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before.value.contacts.size(), 2u);
  // The import left two changed ids waiting; the delete must withdraw them.

  const HttpAnswer asked = ann().get({{"CMD", "BADM_DELETE"}, {"BOOK", "Sales"}});
  EXPECT_TRUE(contains(asked.body, "Delete all 2 contact(s)")) << asked.body;
  EXPECT_TRUE(contains(asked.body, "method=\"post\""));
  EXPECT_EQ(desk->session.read_abook("Sales").value.contacts.size(), 2u) << "a GET deletes nothing";

  const HttpAnswer done = ann().post({{"CMD", "BADM_DELETE"}, {"BOOK", "Sales"}, {"Delete", "Delete"}});
  EXPECT_TRUE(contains(done.body, "<b>Deleted All (2) Contacts.</b>")) << done.body;
  ASSERT_TRUE(desk->listener->wait_for(2));
  auto updates = desk->session.get_updates("Sales");
  ASSERT_TRUE(updates.ok()) << updates.describe();
  std::vector<int32_t> expected = {before.value.contacts[0].item.nID, before.value.contacts[1].item.nID};
  std::vector<int32_t> deleted = updates.value.deleted;
  std::sort(deleted.begin(), deleted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(deleted, expected);
  EXPECT_TRUE(updates.value.modified.empty()) << "pending changes of the deleted contacts are withdrawn";
  EXPECT_TRUE(desk->session.read_abook("Sales").value.contacts.empty());

  const HttpAnswer empty = ann().post({{"CMD", "BADM_DELETE"}, {"BOOK", "Sales"}, {"Delete", "Delete"}});
  EXPECT_TRUE(contains(empty.body, "<b>Deleted All (0) Contacts.</b>"));
}

}  // namespace
}  // namespace voxal::testing
