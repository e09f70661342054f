// CardDAV reports against the real server over loopback HTTP and HTTPS:
// multiget with missing and hidden hrefs and card subsets, the query
// filters, sync deltas after every change path and across a restart, bad
// tokens, and the streamed answers (slow readers, other connections served
// meanwhile, pinned books, a book deleted mid-answer, keep-alive after).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server/carddav/dav_xml.h"
#include "tests/support/certificates.h"
#include "tests/support/dav_exchange.h"
#include "tests/support/desktop_client.h"
#include "tests/support/server_process.h"
#include "tests/support/tls_client.h"

namespace voxal::testing {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Answer {
  std::string status_line;
  std::string headers;
  std::string body;  // de-chunked
  bool complete = false;  // the whole body arrived (last chunk, or Content-Length)
  size_t consumed = 0;    // bytes of the raw input this answer took
};

// One HTTP answer from the start of raw; chunked bodies are joined.
Answer parse_answer(const std::string& raw) {
  Answer answer;
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  answer.status_line = raw.substr(0, raw.find("\r\n"));
  answer.headers = raw.substr(0, head_end + 2);
  size_t at = head_end + 4;
  if (contains(answer.headers, "Transfer-Encoding: chunked\r\n")) {
    for (;;) {
      const size_t line_end = raw.find("\r\n", at);
      if (line_end == std::string::npos) return answer;
      const size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
      at = line_end + 2;
      if (size == 0) {
        answer.complete = raw.compare(at, 2, "\r\n") == 0;
        answer.consumed = at + 2;
        return answer;
      }
      if (raw.size() < at + size + 2) {
        answer.body += raw.substr(at);
        return answer;
      }
      answer.body += raw.substr(at, size);
      at += size + 2;
    }
  }
  const size_t length_at = answer.headers.find("Content-Length: ");
  if (length_at == std::string::npos) {
    answer.body = raw.substr(at);
    answer.complete = true;
    answer.consumed = raw.size();
    return answer;
  }
  const size_t length = std::stoul(answer.headers.substr(length_at + 16));
  answer.body = raw.substr(at, length);
  answer.complete = raw.size() >= at + length;
  answer.consumed = at + length;
  return answer;
}

// A multistatus read back: per href its status and properties.
struct Entry {
  std::string status;  // "200", "404", "507"
  std::string etag;
  std::string card;
  bool has_error_element = false;
};

struct Multistatus {
  bool parsed = false;
  std::map<std::string, Entry> entries;
  std::vector<std::string> order;
  std::string sync_token;
};

std::string status_code(const std::string& line) {
  const size_t space = line.find(' ');
  return space == std::string::npos ? "" : line.substr(space + 1, 3);
}

Multistatus read_multistatus(const std::string& body) {
  Multistatus out;
  XmlElement root;
  std::string reason;
  if (!parse_dav_xml(body, root, reason) || !root.is("DAV:", "multistatus")) return out;
  out.parsed = true;
  for (const XmlElement& element : root.children) {
    if (element.is("DAV:", "sync-token")) out.sync_token = element.text;
    if (!element.is("DAV:", "response")) continue;
    const XmlElement* href = element.child("DAV:", "href");
    if (href == nullptr) continue;
    Entry entry;
    if (const XmlElement* status = element.child("DAV:", "status")) entry.status = status_code(status->text);
    entry.has_error_element = element.child("DAV:", "error") != nullptr;
    for (const XmlElement& propstat : element.children) {
      if (!propstat.is("DAV:", "propstat")) continue;
      const XmlElement* status = propstat.child("DAV:", "status");
      const XmlElement* prop = propstat.child("DAV:", "prop");
      if (status == nullptr || prop == nullptr || status_code(status->text) != "200") continue;
      entry.status = "200";
      if (const XmlElement* etag = prop->child("DAV:", "getetag")) entry.etag = etag->text;
      if (const XmlElement* card = prop->child("urn:ietf:params:xml:ns:carddav", "address-data")) entry.card = card->text;
    }
    out.order.push_back(href->text);
    out.entries[href->text] = entry;
  }
  return out;
}

// The last name of a card (the first component of N).
std::string last_name(const std::string& card) {
  const size_t at = card.find("\nN:");
  if (at == std::string::npos) return "";
  const size_t start = at + 3;
  return card.substr(start, card.find_first_of(";\r\n", start) - start);
}

constexpr const char* kNamespaces = " xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\"";

std::string multiget_body(const std::vector<std::string>& hrefs, const std::string& address_data = "<C:address-data/>") {
  std::string body = std::string("<C:addressbook-multiget") + kNamespaces + "><D:prop><D:getetag/>" + address_data +
                     "</D:prop>";
  for (const std::string& href : hrefs) body += "<D:href>" + href + "</D:href>";
  return body + "</C:addressbook-multiget>";
}

std::string sync_body(const std::string& token, int limit = 0) {
  std::string body = std::string("<D:sync-collection") + kNamespaces + "><D:sync-token>" + token +
                     "</D:sync-token><D:sync-level>1</D:sync-level>";
  if (limit > 0) body += "<D:limit><D:nresults>" + std::to_string(limit) + "</D:nresults></D:limit>";
  return body + "<D:prop><D:getetag/><C:address-data/></D:prop></D:sync-collection>";
}

std::string report_request(const std::string& path, const std::string& body, const std::string& headers = "",
                           const char* version = "HTTP/1.1") {
  return std::string("REPORT ") + path + " " + version + "\r\nHost: localhost\r\nConnection: close\r\n" + headers +
         "Content-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class CardDavReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = make_temporary_folder("voxal-reports-it");
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override {
    if (HasFailure() && server_.running()) ADD_FAILURE() << "server output:\n" << server_.output();
    remove_folder(folder_);
  }

  void start(std::map<std::string, std::string> extra = {}, std::map<std::string, std::string> environment = {}) {
    TestCertificate certificate({});
    ASSERT_TRUE(certificate.write_pair(folder_, "server"));
    https_port_ = free_port();
    ServerOptions options;
    options.preferences = {{"https", "1"},
                           {"https port", std::to_string(https_port_)},
                           {"https cert file", folder_ + "/server.crt"},
                           {"https key file", folder_ + "/server.key"},
                           {"carddav loopback http", "1"}};
    for (const auto& [name, value] : extra) options.preferences[name] = value;
    options.environment = environment;
    ASSERT_TRUE(server_.start(options)) << server_.output();
    ASSERT_TRUE(server_.wait_for_output("HTTPS started on port " + std::to_string(https_port_))) << server_.output();
  }

  std::string over(bool https, const std::string& text, int timeout_ms = 10000) {
    TlsClientOptions options;
    options.timeout_ms = timeout_ms;
    return https ? tls_exchange(https_port_, text, options).answer : exchange(server_.port(), text, timeout_ms);
  }

  Answer report(bool https, const std::string& path, const std::string& body, const std::string& headers = "") {
    return parse_answer(over(https, report_request(path, body, headers)));
  }

  // Anonymous callers are installation administrators by default.
  DesktopClient desk() {
    DesktopClient client(server_.port());
    EXPECT_TRUE(client.logon().ok());
    return client;
  }

  std::string folder_;
  int https_port_ = 0;
  ServerProcess server_;
};

std::string card_href(const std::string& book, int32_t id) {
  return "/~dav/books/" + book + "/" + std::to_string(id) + ".vcf";
}

TEST_F(CardDavReportsTest, MultigetAnswersEachHrefWithItsCardOrNotFound) {
  start();
  DesktopClient boss = desk();
  ASSERT_TRUE(boss.new_abook("Team").ok());
  ASSERT_TRUE(boss.new_abook("Other").ok());
  std::vector<Contact> contacts = {make_contact("Ann", "Alpha"), make_contact("Bob", "Bravo"),
                                   make_contact("Pat", "Private")};
  set_text(contacts[0].item.szEmail[0], "ann@example.org");
  contacts[2].item.bPrivate = 1;  // the book does not show private contacts
  const Response added = boss.add_contacts("Team", contacts);
  ASSERT_TRUE(added.ok()) << added.describe();
  const int32_t ann = added.misc;
  const Response other = boss.add_contacts("Other", {make_contact("Oli", "Other")});
  ASSERT_TRUE(other.ok());

  struct Case {
    std::string href;
    const char* status;
    const char* last;  // the card's last name when found
  };
  const std::string id = std::to_string(ann);
  const std::vector<Case> cases = {
      {card_href("Team", ann), "200", "Alpha"},
      // Our own host form of a full URL, and an href with escapes decoded once.
      {"http://localhost" + card_href("Team", ann + 1), "200", "Bravo"},
      {"/~dav/books/T%65am/%3" + id.substr(0, 1) + id.substr(1) + ".vcf", "200", "Alpha"},
      {"/~dav/books/Team/%2533.vcf", "404", ""},
      {"http://elsewhere.example" + card_href("Team", ann), "404", ""},
      {card_href("Team", ann + 2), "404", ""},  // private, hidden
      {card_href("Team", 99999), "404", ""},
      {card_href("Other", other.misc), "404", ""},
      {card_href("Team", ann) + "/..", "404", ""},
      // Names right after the book's own href: the book in other letters,
      // a name too long, one that is no name, the extension in capitals.
      {"/~dav/books/team/" + id + ".vcf", "200", "Alpha"},
      {"/~dav/books/Team/" + std::string(256, '1'), "404", ""},
      {"/~dav/books/Team/..", "404", ""},
      {"/~dav/books/Team/" + id + ".VCF", "404", ""},
      {"/~dav/books/Team/", "404", ""},
      {"not a path", "404", ""},
  };
  std::vector<std::string> hrefs;
  for (const Case& c : cases) hrefs.push_back(c.href);
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "HTTPS" : "HTTP");
    const Answer answer = report(https, "/~dav/books/Team/", multiget_body(hrefs));
    ASSERT_EQ(answer.status_line, "HTTP/1.1 207 Multi-Status") << answer.headers << answer.body;
    EXPECT_TRUE(contains(answer.headers, "Transfer-Encoding: chunked\r\n"));
    ASSERT_TRUE(answer.complete);
    const Multistatus result = read_multistatus(answer.body);
    ASSERT_TRUE(result.parsed) << answer.body;
    EXPECT_EQ(result.order.size(), cases.size());
    EXPECT_EQ(server_.output().find("SendBuffer ERROR"), std::string::npos) << "a report is answered once";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.href);
      auto found = result.entries.find(c.href);
      ASSERT_NE(found, result.entries.end()) << answer.body;
      EXPECT_EQ(found->second.status, c.status);
      EXPECT_EQ(last_name(found->second.card), c.last);
      if (std::string(c.status) == "200") {
        EXPECT_EQ(found->second.etag.substr(0, 1), "\"");
        // Cards arrive byte for byte, CR LF line ends included.
        EXPECT_TRUE(contains(found->second.card, "BEGIN:VCARD\r\nVERSION:3.0\r\n")) << found->second.card;
      }
    }
  }
}

TEST_F(CardDavReportsTest, AddressDataVersionAndPropertySubsets) {
  start();
  DesktopClient boss = desk();
  ASSERT_TRUE(boss.new_abook("Team").ok());
  Contact ann = make_contact("Ann", "Alpha", "a note");
  set_text(ann.item.szEmail[0], "ann@example.org");
  set_text(ann.item.szJobTitle, "Captain");
  const Response added = boss.add_contacts("Team", {ann});
  ASSERT_TRUE(added.ok());
  const std::string href = card_href("Team", added.misc);

  struct Case {
    const char* name;
    std::string address_data;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {"default 3.0", "<C:address-data/>", {"VERSION:3.0", "EMAIL", "TITLE:Captain", "NOTE:a note", "UID:"}, {}},
      {"4.0 asked", "<C:address-data content-type=\"text/vcard\" version=\"4.0\"/>", {"VERSION:4.0", "EMAIL"},
       {"VERSION:3.0"}},
      {"FN only", "<C:address-data><C:prop name=\"FN\"/></C:address-data>",
       {"BEGIN:VCARD", "VERSION:3.0", "FN:", "UID:", "END:VCARD"}, {"EMAIL", "TITLE", "NOTE", "\nN:"}},
      {"names match without regard to case", "<C:address-data><C:prop name=\"email\"/><C:prop name=\"title\"/></C:address-data>",
       {"EMAIL", "TITLE:Captain"}, {"FN:", "NOTE"}},
      {"no value", "<C:address-data><C:prop name=\"TITLE\" novalue=\"yes\"/></C:address-data>", {"TITLE:\r\n"},
       {"Captain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = report(false, "/~dav/books/Team/", multiget_body({href}, c.address_data));
    const Multistatus result = read_multistatus(answer.body);
    ASSERT_EQ(result.entries.count(href), 1u) << answer.body;
    const std::string& card = result.entries.at(href).card;
    for (const char* part : c.present) EXPECT_TRUE(contains(card, part)) << part << "\n" << card;
    for (const char* part : c.absent) EXPECT_FALSE(contains(card, part)) << part << "\n" << card;
  }
  for (const char* refused : {"<C:address-data version=\"2.1\"/>", "<C:address-data content-type=\"text/x-vcard-json\"/>"}) {
    const Answer answer = report(false, "/~dav/books/Team/", multiget_body({href}, refused));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 403 Forbidden") << refused;
    EXPECT_TRUE(contains(answer.body, "<C:supported-address-data-conversion/>")) << answer.body;
  }
}

TEST_F(CardDavReportsTest, QueryFiltersTheServedCards) {
  start();
  DesktopClient boss = desk();
  ASSERT_TRUE(boss.new_abook("Team").ok());
  std::vector<Contact> contacts = {make_contact("Ann", "Alpha"), make_contact("\xC9mile", "Zola"),
                                   make_contact("Bob", "Bravo"), make_contact("Pat", "Private")};
  set_text(contacts[0].item.szEmail[0], "ann@home.example");
  set_text(contacts[0].item.szEmail[1], "Ann.Alpha@Work.Example");
  set_text(contacts[1].item.szEmail[0], "emile@home.example");
  set_text(contacts[3].item.szEmail[0], "pat@home.example");
  contacts[3].item.bPrivate = 1;
  ASSERT_TRUE(boss.add_contacts("Team", contacts).ok());

  auto text_match = [](const std::string& attributes, const std::string& text) {
    return "<C:text-match" + attributes + ">" + text + "</C:text-match>";
  };
  auto prop = [](const std::string& name, const std::string& inner, const std::string& attributes = "") {
    return "<C:prop-filter name=\"" + name + "\"" + attributes + ">" + inner + "</C:prop-filter>";
  };
  struct Case {
    const char* name;
    std::string filter;  // the filter element's content
    std::string filter_attributes;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no filter", "", "", {"Alpha", "Zola", "Bravo"}},
      {"contains, default collation folds case", prop("N", text_match("", "aNN")), "", {"Alpha"}},
      {"unicode casemap folds beyond ASCII", prop("N", text_match("", "\xC3\x89MILE")), "", {"Zola"}},
      {"unicode casemap: a precomposed letter is its letter and mark",
       prop("N", text_match("", "E\xCC\x81MILE")), "", {"Zola"}},
      {"unicode casemap: a letter with a mark holds its base letter",
       prop("N", text_match(" match-type=\"starts-with\"", "zola;e")), "", {"Zola"}},
      {"ascii casemap leaves other letters alone",
       prop("N", text_match(" collation=\"i;ascii-casemap\"", "\xC3\xA9MILE")), "", {}},
      {"ascii casemap folds ASCII", prop("N", text_match(" collation=\"i;ascii-casemap\"", "\xC3\x89MILE")), "",
       {"Zola"}},
      {"equals folds case", prop("EMAIL", text_match(" match-type=\"equals\"", "ann.alpha@work.example")), "",
       {"Alpha"}},
      {"equals is whole", prop("EMAIL", text_match(" match-type=\"equals\"", "ann.alpha@work")), "", {}},
      {"starts-with", prop("EMAIL", text_match(" match-type=\"starts-with\"", "EMILE@")), "", {"Zola"}},
      {"ends-with", prop("EMAIL", text_match(" match-type=\"ends-with\"", "@home.example")), "", {"Alpha", "Zola"}},
      {"negate: some address without home",
       prop("EMAIL", text_match(" negate-condition=\"yes\"", "home")), "", {"Alpha"}},
      {"is-not-defined", prop("EMAIL", "<C:is-not-defined/>"), "", {"Bravo"}},
      {"defined", prop("EMAIL", ""), "", {"Alpha", "Zola"}},
      {"param-filter", prop("EMAIL", "<C:param-filter name=\"type\">" + text_match(" match-type=\"equals\"", "work") +
                                         "</C:param-filter>"),
       "", {"Alpha"}},
      {"anyof", prop("N", text_match("", "bob")) + prop("EMAIL", text_match(" match-type=\"starts-with\"", "emile")),
       "", {"Bravo", "Zola"}},
      {"allof", prop("N", text_match("", "a")) + prop("EMAIL", "<C:is-not-defined/>"), " test=\"allof\"", {"Bravo"}},
      {"allof inside a prop-filter",
       prop("EMAIL", text_match("", "ann") + text_match("", "work"), " test=\"allof\""), "", {"Alpha"}},
      {"private contacts stay hidden", prop("N", text_match("", "Private")), "", {}},
  };
  for (bool https : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(https ? "HTTPS " : "HTTP ") + c.name);
      const std::string body = std::string("<C:addressbook-query") + kNamespaces +
                               "><D:prop><D:getetag/><C:address-data/></D:prop><C:filter" + c.filter_attributes + ">" +
                               c.filter + "</C:filter></C:addressbook-query>";
      const Answer answer = report(https, "/~dav/books/Team/", body, "Depth: 1\r\n");
      ASSERT_EQ(answer.status_line, "HTTP/1.1 207 Multi-Status") << answer.body;
      const Multistatus result = read_multistatus(answer.body);
      ASSERT_TRUE(result.parsed) << answer.body;
      std::set<std::string> names;
      for (const auto& [href, entry] : result.entries) {
        EXPECT_EQ(entry.status, "200") << href;
        names.insert(last_name(entry.card));
      }
      EXPECT_EQ(names, c.expected) << answer.body;
    }
  }

  // A limit cuts the results and says so for the book.
  const std::string limited = std::string("<C:addressbook-query") + kNamespaces +
                              "><D:prop><D:getetag/></D:prop><C:filter/><C:limit><C:nresults>2</C:nresults></C:limit>"
                              "</C:addressbook-query>";
  const Multistatus cut = read_multistatus(report(false, "/~dav/books/Team/", limited).body);
  ASSERT_EQ(cut.entries.size(), 3u);
  ASSERT_EQ(cut.entries.count("/~dav/books/Team/"), 1u);
  EXPECT_EQ(cut.entries.at("/~dav/books/Team/").status, "507");
  EXPECT_TRUE(cut.entries.at("/~dav/books/Team/").has_error_element);
  // Exactly as many as the limit: nothing is cut.
  std::string exact = limited;
  exact.replace(exact.find(">2<"), 3, ">3<");
  EXPECT_EQ(read_multistatus(report(false, "/~dav/books/Team/", exact).body).entries.count("/~dav/books/Team/"), 0u);

  struct Refusal {
    std::string filter;
    const char* element;
  };
  const Refusal refusals[] = {
      {prop("N", text_match(" collation=\"i;klingon\"", "x")), "<C:supported-collation/>"},
      {prop("N", "<C:param-filter name=\"TYPE\">" + text_match(" collation=\"en;q\"", "x") + "</C:param-filter>"),
       "<C:supported-collation/>"},
      {prop("N", text_match(" match-type=\"sounds-like\"", "x")), "<C:supported-filter/>"},
  };
  for (const Refusal& refusal : refusals) {
    const std::string body = std::string("<C:addressbook-query") + kNamespaces + "><D:prop><D:getetag/></D:prop><C:filter>" +
                             refusal.filter + "</C:filter></C:addressbook-query>";
    const Answer answer = report(false, "/~dav/books/Team/", body);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 403 Forbidden") << refusal.filter;
    EXPECT_TRUE(contains(answer.body, refusal.element)) << answer.body;
  }
}

// --- Sync ---

std::string url_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A browser without a logon (an administrator by default) posting a form.
std::string browser_post(int port, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) body += (body.empty() ? "" : "&") + url_encode(name) + "=" + url_encode(value);
  return exchange(port, "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUser-Agent: Mozilla/5.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                  10000);
}

std::string browser_import(int port, const std::string& book, const std::string& cards) {
  const std::string boundary = "----voxalFormBoundaryReports";
  std::string body;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"CMD", "BADM_IMPORT"}, {"BOOK", book}, {"SOURCE", "4"}}) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"IMPFILE\"; filename=\"cards.vcf\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" + cards + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"Import\"\r\n\r\nImport\r\n--" + boundary + "--\r\n";
  return exchange(port, "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUser-Agent: Mozilla/5.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                  10000);
}

// What a sync brought: last names of changed cards, hrefs gone.
struct Delta {
  std::set<std::string> changed;
  std::set<std::string> gone;
  std::string token;
  bool over_limit = false;
};

class CardDavSyncTest : public CardDavReportsTest {
 protected:
  Delta sync(bool https, const std::string& token, int limit = 0) {
    const Answer answer = report(https, "/~dav/books/Team/", sync_body(token, limit), "Depth: 0\r\n");
    EXPECT_EQ(answer.status_line, "HTTP/1.1 207 Multi-Status") << answer.body;
    const Multistatus result = read_multistatus(answer.body);
    EXPECT_TRUE(result.parsed) << answer.body;
    Delta delta;
    delta.token = result.sync_token;
    for (const auto& [href, entry] : result.entries) {
      if (href == "/~dav/books/Team/") {
        delta.over_limit = entry.status == "507";
      } else if (entry.status == "200") {
        delta.changed.insert(last_name(entry.card));
        names_[href] = last_name(entry.card);
      } else if (entry.status == "404") {
        delta.gone.insert(names_.count(href) != 0 ? names_[href] : href);
      } else {
        ADD_FAILURE() << href << " " << entry.status;
      }
    }
    return delta;
  }

  std::map<std::string, std::string> names_;  // href -> last name, as seen
};

TEST_F(CardDavSyncTest, EveryChangePathShowsInTheNextDelta) {
  start({{"carddav tombstones", "5"}});
  DesktopClient boss = desk();
  ASSERT_TRUE(boss.new_abook("Team").ok());
  ASSERT_TRUE(boss.add_category("Team", "Work").ok());
  std::vector<Contact> contacts = {make_contact("Ann", "Alpha"), make_contact("Bob", "Bravo", "", "", "Work"),
                                   make_contact("Pat", "Private")};
  contacts[2].item.bPrivate = 1;
  const Response added = boss.add_contacts("Team", contacts);
  ASSERT_TRUE(added.ok()) << added.describe();
  const int32_t ann = added.misc;
  const int32_t bob = ann + 1;

  const Delta first = sync(false, "");
  EXPECT_EQ(first.changed, (std::set<std::string>{"Alpha", "Bravo"})) << "hidden contacts are not listed";
  EXPECT_TRUE(first.gone.empty());
  ASSERT_TRUE(contains(first.token, "http://voxal.invalid/sync/"));
  // Nothing changed: nothing listed, the same token.
  const Delta idle = sync(true, first.token);
  EXPECT_TRUE(idle.changed.empty() && idle.gone.empty());
  EXPECT_EQ(idle.token, first.token);

  int32_t charlie = 0;
  const int port = server_.port();
  struct Step {
    const char* path;
    std::function<void()> change;
    std::set<std::string> changed;
    std::set<std::string> gone;
  };
  const std::vector<Step> steps = {
      {"desktop ADDCONTACT",
       [&] {
         const Response response = boss.add_contacts("Team", {make_contact("Cid", "Charlie")});
         ASSERT_TRUE(response.ok());
         charlie = response.misc;
       },
       {"Charlie"}, {}},
      {"desktop EDITCONTACT",
       [&] {
         auto image = boss.read_abook("Team");
         ASSERT_TRUE(image.ok());
         for (Contact contact : image.value.contacts) {
           if (contact.item.nID != ann) continue;
           set_text(contact.item.szJobTitle, "Captain");
           ASSERT_TRUE(boss.edit_contacts("Team", {contact}).ok());
         }
       },
       {"Alpha"}, {}},
      {"desktop DELETECONTACT", [&] { ASSERT_TRUE(boss.delete_contacts("Team", {charlie}).ok()); }, {}, {"Charlie"}},
      {"web editor",
       [&] {
         browser_post(port, {{"CMD", "EDITCONTACT"}, {"BOOK", "Team"}, {"NID", std::to_string(bob)}, {"Save", "Save"},
                             {"LN", "Brown"}});
       },
       {"Brown"}, {}},
      {"import",
       [&] {
         browser_import(port, "Team", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Delta;Dee;;;\r\nFN:Dee Delta\r\nEND:VCARD\r\n");
       },
       {"Delta"}, {}},
      {"category rename", [&] { ASSERT_TRUE(boss.edit_category("Team", "Work", "Office").ok()); }, {"Brown"}, {}},
      {"private contacts shown",
       [&] {
         AbookProperties properties = make_book_properties("Team", 5);
         properties.bShowingPrivate = 1;
         ASSERT_TRUE(boss.edit_abook("Team", false, properties).ok());
       },
       {"Private"}, {}},
      {"private contacts hidden",
       [&] { ASSERT_TRUE(boss.edit_abook("Team", false, make_book_properties("Team", 5)).ok()); }, {}, {"Private"}},
      {"delete all", [&] { browser_post(port, {{"CMD", "BADM_DELETE"}, {"BOOK", "Team"}, {"Delete", "Delete"}}); }, {},
       {"Alpha", "Brown", "Delta", "Private"}},
  };
  std::string token = first.token;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path);
    step.change();
    const Delta delta = sync(step.changed.size() % 2 == 0, token);
    EXPECT_EQ(delta.changed, step.changed);
    EXPECT_EQ(delta.gone, step.gone);
    EXPECT_NE(delta.token, token);
    token = delta.token;
  }
  EXPECT_EQ(server_.output().find("changed without a revision"), std::string::npos) << server_.output();

  // Tokens survive a restart (the settings and the HTTPS port stay; plain
  // HTTP is ready once the server accepts).
  ASSERT_EQ(server_.stop(SIGTERM), 0);
  ASSERT_TRUE(server_.start()) << server_.output();
  const Delta restarted = sync(false, token);
  EXPECT_TRUE(restarted.changed.empty() && restarted.gone.empty());
  EXPECT_EQ(restarted.token, token);
  DesktopClient again = desk();
  const Response echo = again.add_contacts("Team", {make_contact("Eve", "Echo")});
  ASSERT_TRUE(echo.ok());
  const Delta after_restart = sync(false, token);
  EXPECT_EQ(after_restart.changed, (std::set<std::string>{"Echo"}));

  // Only the last five deletions are remembered: a sixth makes tokens from
  // before the oldest one dropped too old; later tokens still work.
  ASSERT_TRUE(again.delete_contacts("Team", {echo.misc}).ok());
  const Answer too_old = report(false, "/~dav/books/Team/", sync_body(first.token), "Depth: 0\r\n");
  EXPECT_EQ(too_old.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(contains(too_old.body, "<D:valid-sync-token/>")) << too_old.body;
  EXPECT_EQ(sync(false, after_restart.token).gone, (std::set<std::string>{"Echo"}));
}

TEST_F(CardDavSyncTest, LimitedSyncGoesOnWhereItStopped) {
  start();
  DesktopClient boss = desk();
  ASSERT_TRUE(boss.new_abook("Team").ok());
  // Two added together share a revision; they are never split by a token.
  ASSERT_TRUE(boss.add_contacts("Team", {make_contact("A", "One")}).ok());
  ASSERT_TRUE(boss.add_contacts("Team", {make_contact("B", "Two"), make_contact("C", "Three")}).ok());
  ASSERT_TRUE(boss.add_contacts("Team", {make_contact("D", "Four")}).ok());
  ASSERT_TRUE(boss.add_contacts("Team", {make_contact("E", "Five")}).ok());

  struct Case {
    int limit;
    std::vector<std::set<std::string>> pages;
  };
  const Case cases[] = {
      {1, {{"One"}, {"Two", "Three"}, {"Four"}, {"Five"}}},
      {2, {{"One"}, {"Two", "Three"}, {"Four", "Five"}}},
      {3, {{"One", "Two", "Three"}, {"Four", "Five"}}},
      {5, {{"One", "Two", "Three", "Four", "Five"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::string token;
    for (size_t page = 0; page < c.pages.size(); ++page) {
      const Delta delta = sync(page % 2 == 1, token, c.limit);
      EXPECT_EQ(delta.changed, c.pages[page]) << page;
      EXPECT_EQ(delta.over_limit, page + 1 < c.pages.size()) << page;
      token = delta.token;
    }
    const Delta rest = sync(false, token, c.limit);
    EXPECT_TRUE(rest.changed.empty());
    EXPECT_FALSE(rest.over_limit);
  }
  // A deletion after a cut still reaches the client.
  std::string token = sync(false, "", 1).token;
  auto image = boss.read_abook("Team");
  ASSERT_TRUE(image.ok());
  ASSERT_TRUE(boss.delete_contacts("Team", {image.value.contacts[0].item.nID}).ok());
  std::set<std::string> changed;
  std::set<std::string> gone;
  for (int page = 0; page < 10; ++page) {
    const Delta delta = sync(false, token, 1);
    changed.insert(delta.changed.begin(), delta.changed.end());
    gone.insert(delta.gone.begin(), delta.gone.end());
    token = delta.token;
    if (!delta.over_limit) break;
  }
  EXPECT_EQ(gone, (std::set<std::string>{"One"}));
  EXPECT_EQ(changed, (std::set<std::string>{"Two", "Three", "Four", "Five"}));
}

TEST_F(CardDavSyncTest, BadTokensAndRequestsAreRefused) {
  start();
  DesktopClient boss = desk();
  ASSERT_TRUE(boss.new_abook("Team").ok());
  ASSERT_TRUE(boss.add_contacts("Team", {make_contact("A", "One")}).ok());
  const std::string token = sync(false, "").token;
  const std::string prefix = "http://voxal.invalid/sync/";
  const size_t dash = token.rfind('-');
  ASSERT_NE(dash, std::string::npos);
  const std::string generation = token.substr(prefix.size(), dash - prefix.size());
  const std::string revision = token.substr(dash + 1);
  struct Case {
    const char* name;
    std::string body;
    std::string headers;
    const char* status;
    const char* element;
  };
  const std::vector<Case> cases = {
      {"malformed", sync_body("not-a-token"), "", "403 Forbidden", "<D:valid-sync-token/>"},
      {"leading zero", sync_body(prefix + generation + "-0" + revision), "", "403 Forbidden", "<D:valid-sync-token/>"},
      {"other generation", sync_body(prefix + generation + "1-" + revision), "", "403 Forbidden",
       "<D:valid-sync-token/>"},
      {"from the future", sync_body(prefix + generation + "-" + revision + "9"), "", "403 Forbidden",
       "<D:valid-sync-token/>"},
      {"depth 1", sync_body(token), "Depth: 1\r\n", "400 Bad Request", ""},
      {"unknown report", std::string("<D:expand-property") + kNamespaces + "/>", "", "403 Forbidden",
       "<D:supported-report/>"},
      {"calendar report", "<Q:calendar-query xmlns:Q=\"urn:ietf:params:xml:ns:caldav\"/>", "", "403 Forbidden",
       "<D:supported-report/>"},
      {"bad limit", sync_body(token).replace(sync_body(token).find("<D:prop>"), 0,
                                             "<D:limit><D:nresults>-3</D:nresults></D:limit>"),
       "", "400 Bad Request", ""},
  };
  for (bool https : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(https ? "HTTPS " : "HTTP ") + c.name);
      const Answer answer = report(https, "/~dav/books/Team/", c.body, c.headers);
      EXPECT_EQ(answer.status_line, std::string("HTTP/1.1 ") + c.status) << answer.body;
      EXPECT_TRUE(contains(answer.body, c.element)) << answer.body;
    }
  }
  // Reports are for books.
  const Answer on_home = report(false, "/~dav/books/", sync_body(""));
  EXPECT_EQ(on_home.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(contains(on_home.body, "<D:supported-report/>"));
  // The book lists what it answers.
  const std::string propfind = "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:supported-report-set/></D:prop></D:propfind>";
  const std::string listed = exchange(server_.port(), "PROPFIND /~dav/books/Team/ HTTP/1.1\r\nHost: localhost\r\nDepth: 0\r\n"
                                                      "Connection: close\r\nContent-Length: " +
                                                          std::to_string(propfind.size()) + "\r\n\r\n" + propfind);
  for (const char* report_name : {"<C:addressbook-multiget/>", "<C:addressbook-query/>", "<D:sync-collection/>"}) {
    EXPECT_TRUE(contains(listed, report_name)) << listed;
  }
}

TEST_F(CardDavSyncTest, GroupCardsAndCardDavChangesReachEveryReport) {
  start();
  DesktopClient boss = desk();
  ASSERT_TRUE(boss.new_abook("Team").ok());
  ASSERT_TRUE(boss.add_contacts("Team", {make_contact("A", "One")}).ok());
  const std::string token = sync(false, "").token;
  auto put = [&](const std::string& name, const std::string& lines) {
    const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\n" + lines + "END:VCARD\r\n";
    return answer_status(over(false, dav_request("PUT", "/~dav/books/Team/" + name, "", card, "", "text/vcard")));
  };
  EXPECT_EQ(put("friends.vcf", "UID:group-1\r\nN:Friends;;;;\r\nFN:Friends\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
                               "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:x\r\n"),
            "HTTP/1.1 201 Created");
  EXPECT_EQ(put("ann.vcf", "UID:ann-1\r\nN:Alpha;Ann;;;\r\nFN:Ann Alpha\r\n"), "HTTP/1.1 201 Created");
  const Delta added = sync(true, token);
  EXPECT_EQ(added.changed, (std::set<std::string>{"Friends", "Alpha"}));

  // The group card in a multiget and a query, whole and as asked.
  const std::string group_href = "/~dav/books/Team/friends.vcf";
  const Multistatus got = read_multistatus(report(false, "/~dav/books/Team/", multiget_body({group_href})).body);
  ASSERT_EQ(got.entries.count(group_href), 1u);
  EXPECT_TRUE(contains(got.entries.at(group_href).card, "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:x\r\n"));
  EXPECT_FALSE(got.entries.at(group_href).etag.empty());
  const std::string query = std::string("<C:addressbook-query") + kNamespaces +
                            "><D:prop><D:getetag/><C:address-data><C:prop name=\"FN\"/></C:address-data></D:prop>"
                            "<C:filter><C:prop-filter name=\"X-ADDRESSBOOKSERVER-KIND\"><C:text-match "
                            "match-type=\"equals\">GROUP</C:text-match></C:prop-filter></C:filter></C:addressbook-query>";
  const Multistatus found = read_multistatus(report(true, "/~dav/books/Team/", query).body);
  ASSERT_EQ(found.entries.size(), 1u);
  ASSERT_EQ(found.entries.count(group_href), 1u);
  EXPECT_EQ(found.entries.at(group_href).card, "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:group-1\r\nFN:Friends\r\nEND:VCARD\r\n");

  // Changes and deletions over CardDAV show in the next delta.
  EXPECT_EQ(put("friends.vcf", "UID:group-1\r\nN:Friends;;;;\r\nFN:Friends\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"),
            "HTTP/1.1 204 No Content");
  const Delta edited = sync(false, added.token);
  EXPECT_EQ(edited.changed, (std::set<std::string>{"Friends"}));
  EXPECT_TRUE(edited.gone.empty());
  for (const char* name : {"friends.vcf", "ann.vcf"}) {
    EXPECT_EQ(answer_status(over(false, dav_request("DELETE", std::string("/~dav/books/Team/") + name, ""))),
              "HTTP/1.1 204 No Content");
  }
  const Delta deleted = sync(true, edited.token);
  EXPECT_TRUE(deleted.changed.empty());
  EXPECT_EQ(deleted.gone, (std::set<std::string>{"Friends", "Alpha"}));
  EXPECT_EQ(read_multistatus(report(false, "/~dav/books/Team/", multiget_body({group_href})).body)
                .entries.at(group_href)
                .status,
            "404");
}

// --- Streamed answers ---

// A client with a small receive window, so the server cannot push the whole
// answer into socket buffers and must stream it while the client reads.
int connect_small_window(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) return -1;
  int window = 8192;
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(socket);
    return -1;
  }
  return socket;
}

bool send_all(int socket, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t now = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (now <= 0) return false;
    sent += static_cast<size_t>(now);
  }
  return true;
}

// Reads in small pieces with a pause after each until the server closes or
// the time is up; closed tells which.
std::string read_slowly(int socket, int pause_ms, int timeout_ms, bool& closed) {
  std::string out;
  closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{socket, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) {
      closed = true;
      break;
    }
    out.append(buffer, static_cast<size_t>(got));
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  return out;
}

class CardDavStreamTest : public CardDavReportsTest {
 protected:
  static constexpr int kCards = 2000;
  static constexpr size_t kNoteBytes = 4000;  // about 8 MB of cards in all

  // A book far larger than the socket buffers; no desktop session keeps it
  // in use afterwards, so only a stream holds it open.
  void make_big_book(const std::string& name) {
    DesktopClient boss = desk();
    ASSERT_TRUE(boss.new_abook(name).ok());
    const std::string note(kNoteBytes, 'n');
    for (int first = 0; first < kCards; first += 250) {
      std::vector<Contact> batch;
      for (int index = first; index < first + 250 && index < kCards; ++index) {
        batch.push_back(make_contact("Card", "Number" + std::to_string(index), note));
      }
      const Response added = boss.add_contacts(name, batch);
      ASSERT_TRUE(added.ok()) << added.describe();
      if (first == 0) first_id_ = added.misc;
    }
    ASSERT_TRUE(boss.logoff().ok());
  }

  int32_t first_id_ = 0;
};

TEST_F(CardDavStreamTest, ASlowReaderGetsTheWholeAnswerWhileOthersAreServed) {
  // The storage pass (which releases books nobody uses) runs every 100 ms.
  start({{"logging", "1"}}, {{"VOXAL_TIMER3_MS", "100"}});
  make_big_book("Big");

  const int slow = connect_small_window(server_.port());
  ASSERT_GE(slow, 0);
  // The report and, pipelined behind it, a second request on the same connection.
  std::string pipelined = report_request("/~dav/books/Big/", sync_body(""), "Depth: 0\r\n");
  pipelined.replace(pipelined.find("Connection: close\r\n"), 19, "");
  pipelined += "OPTIONS /~dav/books/Big/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(send_all(slow, pipelined));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Another connection is answered meanwhile.
  const Answer other = parse_answer(exchange(server_.port(), report_request("/~dav/books/Big/",
                                                                            multiget_body({card_href("Big", first_id_)})),
                                             5000));
  EXPECT_EQ(other.status_line, "HTTP/1.1 207 Multi-Status");
  EXPECT_TRUE(contains(other.body, "Number0")) << other.body.substr(0, 500);

  bool closed = false;
  const std::string raw = read_slowly(slow, 2, 60000, closed);
  close(slow);
  EXPECT_TRUE(closed);
  const Answer answer = parse_answer(raw);
  EXPECT_EQ(answer.status_line, "HTTP/1.1 207 Multi-Status");
  ASSERT_TRUE(answer.complete) << raw.size() << " bytes\n" << server_.output().substr(0, 4000);
  EXPECT_GT(answer.body.size(), kCards * kNoteBytes);
  const Multistatus result = read_multistatus(answer.body);
  ASSERT_TRUE(result.parsed);
  EXPECT_EQ(result.entries.size(), static_cast<size_t>(kCards));
  EXPECT_FALSE(result.sync_token.empty());
  // Keep-alive: the pipelined request was answered after the stream.
  const Answer second = parse_answer(raw.substr(answer.consumed));
  EXPECT_EQ(second.status_line, "HTTP/1.1 200 OK") << raw.substr(answer.consumed, 300);
  EXPECT_TRUE(contains(second.headers, "DAV: 1, 3, addressbook"));
  // The passes ran all along: the book was left open only while the stream
  // read it, and is released once the answer is out.
  EXPECT_EQ(server_.output().find("during a report"), std::string::npos);
  bool released = false;
  for (int attempt = 0; attempt < 50 && !released; ++attempt) {
    released = contains(read_file(server_.data_folder() + "/EventLog.txt"), "Released Memory: / : Big");
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(released);

  // As many hrefs as a body may carry, most of them naming no card: one
  // answer for each, in order.
  std::string body = std::string("<C:addressbook-multiget") + kNamespaces +
                     "><D:prop><D:getetag/></D:prop>";
  int hrefs = 0;
  for (int32_t id = first_id_;; ++id, ++hrefs) {
    const std::string element = "<D:href>" + card_href("Big", id) + "</D:href>";
    if (body.size() + element.size() + 40 > 1024 * 1024) break;
    body += element;
  }
  body += "</C:addressbook-multiget>";
  ASSERT_GT(hrefs, 20000);
  const Answer many = parse_answer(exchange(server_.port(), report_request("/~dav/books/Big/", body), 30000));
  ASSERT_EQ(many.status_line, "HTTP/1.1 207 Multi-Status") << many.headers;
  ASSERT_TRUE(many.complete);
  const Multistatus listed = read_multistatus(many.body);
  ASSERT_EQ(listed.order.size(), static_cast<size_t>(hrefs));
  EXPECT_EQ(listed.order.front(), card_href("Big", first_id_));
  EXPECT_EQ(listed.entries.at(card_href("Big", first_id_ + kCards - 1)).status, "200");
  EXPECT_EQ(listed.entries.at(card_href("Big", first_id_ + kCards)).status, "404");

  // HTTP/1.0 clients get the body unchunked, ended by the close.
  const Answer old = parse_answer(exchange(server_.port(), report_request("/~dav/books/Big/",
                                                                          multiget_body({card_href("Big", first_id_)}),
                                                                          "", "HTTP/1.0")));
  EXPECT_EQ(old.status_line, "HTTP/1.1 207 Multi-Status");
  EXPECT_FALSE(contains(old.headers, "Transfer-Encoding"));
  EXPECT_TRUE(read_multistatus(old.body).parsed) << old.body.substr(0, 300);
}

TEST_F(CardDavStreamTest, ABookDeletedOrRenamedMidAnswerEndsTheConnection) {
  start();
  struct Case {
    const char* name;
    std::function<Response(DesktopClient&)> change;
  };
  const Case cases[] = {
      {"Deleted", [](DesktopClient& boss) { return boss.delete_abook("Deleted"); }},
      {"Renamed", [](DesktopClient& boss) { return boss.edit_abook("Renamed", true, make_book_properties("Moved")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_big_book(c.name);
    const int slow = connect_small_window(server_.port());
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(send_all(slow, report_request(std::string("/~dav/books/") + c.name + "/", sync_body(""))));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    DesktopClient boss = desk();
    const Response changed = c.change(boss);
    ASSERT_TRUE(changed.ok()) << changed.describe();
    bool closed = false;
    const std::string raw = read_slowly(slow, 0, 20000, closed);
    close(slow);
    EXPECT_TRUE(closed);
    const Answer answer = parse_answer(raw);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 207 Multi-Status");
    EXPECT_FALSE(answer.complete);
    EXPECT_FALSE(contains(answer.body, "</D:multistatus>"));
    EXPECT_LT(answer.body.size(), kCards * kNoteBytes);
  }
  EXPECT_TRUE(server_.wait_for_output("was deleted or renamed during a report")) << server_.output().substr(0, 3000);
}

}  // namespace
}  // namespace voxal::testing
