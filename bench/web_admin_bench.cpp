// The browser's administration pages against the real server over loopback,
// each against a reference measured in the same run, rounds alternating:
//   1. EDITCONTACT in a 10,000-contact book with five desktop sessions
//      watching (knocks counted), the whole editor form posted and its
//      result page read, against EDITCONTACT from the desktop client; also
//      EDITOR pages per second.
//   2. 1,000 users: IADM_EDITUSERS against a static .html file of the same
//      size served by the same server; an unchanged MODUSERS save against the
//      same body posted to CPANEL (parsing and the small control panel).
//   3. A category that every contact holds renamed through BADM_CAT at
//      10,000 contacts against 1,000 contacts, and against EDITCATEGORY from
//      the desktop client at 10,000, five sessions watching each book.
// Usage: web_admin_bench [rounds]  (default 5; the median ratio is reported)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/desktop_client.h"
#include "tests/support/notification_listener.h"
#include "tests/support/server_process.h"

using namespace voxal;
using namespace voxal::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kBigBook = 10000;
constexpr int kSmallBook = 1000;
constexpr int kUsers = 1000;
constexpr int kWatchers = 5;
constexpr int kEditsPerRound = 60;
constexpr int kEditorPagesPerRound = 30;
// An odd count, so each round's page median is one measured request rather than the mean of two.
constexpr int kPageFetchesPerRound = 9;
// An even count, so the median of a round's saves is the mean of the middle two.
constexpr int kSavesPerRound = 20;
constexpr int kRenamesPerRound = 6;
// Contacts per ADDCONTACT message when filling books: 10,000 contacts take 20 messages and 1,000
// take 2.
constexpr int kAddBatch = 500;
// Timeout in milliseconds for each HTTP exchange and each desktop session.
constexpr int kLargeTimeoutMs = 60000;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Sorts a copy of the values. An odd count gives the middle value and an even count the mean of
// the middle two, so {1, 2, 3, 10} gives 2.5. The values must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Ends the whole bench with exit code 1 at any failed step, so no later ratio is computed from a
// broken state.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "web_admin_bench: %s\n", what.c_str());
  std::exit(1);
}

using Form = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte except ASCII letters, digits, '_', '-' and '.', using upper-case hex.
// A space becomes %20, not '+', so "a b&c" becomes "a%20b%26c".
std::string form_encode(const std::string& text) {
  std::string out;
  char hex[4];
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
        c == '.') {
      out += static_cast<char>(c);
    } else {
      // hex holds the '%', two digits and the NUL.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Joins the pairs as name=value with '&' in their given order and keeps duplicates, so a list with
// several choices sends each one.
std::string form_body(const Form& form) {
  std::string body;
  for (const auto& [name, value] : form) {
    if (!body.empty()) body += "&";
    body += form_encode(name) + "=" + form_encode(value);
  }
  return body;
}

// Decodes only the six listed entities and copies any other '&' sequence as it is. Decoding is a
// single pass, so "&amp;lt;" becomes "&lt;", not "<".
std::string html_unescape(const std::string& text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&#34;", '"'}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        const std::string name(entity);
        if (text.compare(i, name.size(), name) == 0) {
          out += c;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The value of a double-quoted attribute of one tag's text, or "" (present
// tells whether it was there).
std::string attribute(const std::string& tag, const std::string& name, bool* present = nullptr) {
  if (present != nullptr) *present = false;
  // Tries each occurrence of name=" in turn until one stands as a whole attribute.
  for (size_t at = tag.find(name + "=\""); at != std::string::npos; at = tag.find(name + "=\"", at + 1)) {
    // The name must follow a space, newline or tab, so a search for name does not match inside
    // data-name="...". A match at position 0 is skipped.
    if (at == 0 || (tag[at - 1] != ' ' && tag[at - 1] != '\n' && tag[at - 1] != '\t')) continue;
    const size_t start = at + name.size() + 2;
    const size_t end = tag.find('"', start);
    // An unterminated value yields "" and leaves present false.
    if (end == std::string::npos) return "";
    if (present != nullptr) *present = true;
    return html_unescape(tag.substr(start, end - start));
  }
  return "";
}

// True when word stands alone among the tag's words: it is preceded by a space or newline and
// followed by a space, '/', newline or the end of the text. Tag texts stop before their '>', so
// running off the end counts as '>'. "checked" does not match inside "unchecked".
bool has_word(const std::string& tag, const std::string& word) {
  for (size_t at = tag.find(word); at != std::string::npos; at = tag.find(word, at + 1)) {
    const char before = tag[at - 1];
    const char after = at + word.size() < tag.size() ? tag[at + word.size()] : '>';
    if ((before == ' ' || before == '\n') && (after == ' ' || after == '>' || after == '/' || after == '\n')) {
      return true;
    }
  }
  return false;
}

// What a browser submits from the form holding marker: text and hidden
// inputs, checked boxes, each select's chosen option and the text areas;
// buttons are left to the caller.
Form submitted_form(const std::string& page, const std::string& marker) {
  const size_t marked = page.find(marker);
  if (marked == std::string::npos) fail("no form holding " + marker);
  // The nearest <form before the marker and the first </form> after it bound the form's text.
  const size_t begin = page.rfind("<form", marked);
  const size_t end = page.find("</form>", marked);
  if (begin == std::string::npos || end == std::string::npos) fail("no form around " + marker);
  const std::string html = page.substr(begin, end - begin);
  Form form;
  size_t at = 0;
  // Walks the tags in order. Each tag's text runs from '<' up to, but not including, its '>'.
  while ((at = html.find('<', at)) != std::string::npos) {
    const size_t close = html.find('>', at);
    if (close == std::string::npos) break;
    const std::string tag = html.substr(at, close - at);
    at = close + 1;
    if (tag.rfind("<input", 0) == 0) {
      const std::string type = attribute(tag, "type");
      bool named = false;
      const std::string name = attribute(tag, "name", &named);
      // Unnamed inputs and buttons send nothing. An input with no type attribute counts as a text
      // input.
      if (!named || type == "submit" || type == "button" || type == "reset" || type == "file") continue;
      if ((type == "checkbox" || type == "radio") && !has_word(tag, "checked")) continue;
      bool has_value = false;
      std::string value = attribute(tag, "value", &has_value);
      // A checked box without a value sends "on", as browsers do.
      if (!has_value && (type == "checkbox" || type == "radio")) value = "on";
      form.emplace_back(name, value);
    } else if (tag.rfind("<select", 0) == 0) {
      const std::string name = attribute(tag, "name");
      const size_t select_end = html.find("</select>", at);
      if (select_end == std::string::npos) break;
      // A list allowing several choices sends each chosen one, maybe none;
      // a plain one its chosen option, else its first.
      const bool multiple = has_word(tag, "multiple");
      std::string chosen;
      bool first = true;
      bool any = false;
      // Only options before this select's </select> belong to it.
      for (size_t option = html.find("<option", at); option != std::string::npos && option < select_end;
           option = html.find("<option", option + 1)) {
        const std::string option_tag = html.substr(option, html.find('>', option) - option);
        const bool selected = has_word(option_tag, "selected");
        if (multiple) {
          if (selected) form.emplace_back(name, attribute(option_tag, "value"));
          continue;
        }
        // The first option's value is kept as the fallback and is replaced by a selected one.
        // Options A and B (selected) send B; with none selected, A is sent.
        if (first || selected) chosen = attribute(option_tag, "value");
        first = false;
        if (selected) {
          any = true;
          break;
        }
      }
      // A plain list with no options at all sends nothing.
      if (!multiple && (any || !first)) form.emplace_back(name, chosen);
      // Resumes after the options, so their tags are not read again as tags of the form.
      at = select_end;
    } else if (tag.rfind("<textarea", 0) == 0) {
      const size_t text_end = html.find("</textarea>", at);
      if (text_end == std::string::npos) break;
      // The text between the tag and </textarea> is the value, decoded as the page escaped it.
      form.emplace_back(attribute(tag, "name"), html_unescape(html.substr(at, text_end - at)));
      at = text_end;
    }
  }
  return form;
}

// Replaces the first field of that name and keeps its place in the body, or appends the field when
// it is absent. Later fields with the same name are left as they are.
void set_field(Form& form, const std::string& name, const std::string& value) {
  for (auto& field : form) {
    if (field.first == name) {
      field.second = value;
      return;
    }
  }
  form.emplace_back(name, value);
}

// The status line, or the whole answer if it has no CRLF.
std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  // The body starts after the first blank line. An answer without one has an empty body.
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Plays a browser session. Every request carries the Host header and, once logon has succeeded,
// the logon cookie, so later pages run as that user.
class Browser {
 public:
  explicit Browser(int port) : port_(port) {}
  std::string get(const std::string& target) const {
    return exchange(port_, "GET " + target + " HTTP/1.1\r\n" + headers() + "\r\n", kLargeTimeoutMs);
  }
  std::string post_body(const std::string& body) const {
    // Every form goes to "/", and Content-Length counts the bytes of the encoded body.
    return exchange(port_, "POST / HTTP/1.1\r\n" + headers() +
                               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body,
                    kLargeTimeoutMs);
  }
  std::string post(const Form& form) const { return post_body(form_body(form)); }
  void logon(const std::string& user, const std::string& password) {
    const std::string answer = post({{"CMD", "LOGON"}, {"USERNAME", user}, {"PASSWORD", password}});
    // 17 is the length of "VOXALLogonHandle=". The cookie value runs to the next ';', or to the
    // end of the answer when no ';' follows.
    const size_t at = answer.find("VOXALLogonHandle=");
    if (at == std::string::npos) fail("browser logon of " + user);
    cookie_ = answer.substr(at + 17, answer.find(';', at) - at - 17);
  }

 private:
  std::string headers() const {
    std::string text = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!cookie_.empty()) text += "Cookie: VOXALLogonHandle=" + cookie_ + "\r\n";
    return text;
  }
  int port_;
  std::string cookie_;
};

// The listener is held by pointer and created together with the watcher, so its port, given to the
// server at logon, stays with it when the vector moves its elements.
struct Watcher {
  std::unique_ptr<NotificationListener> listener = std::make_unique<NotificationListener>();
  std::unique_ptr<DesktopClient> session;
};

// Logs on kWatchers desktop sessions as user_prefix0, user_prefix1 and so on with password pw,
// each giving the port of its own listener. Each session then reads the book, so it holds the book
// before any edit is timed.
std::vector<Watcher> watch(int port, const std::string& book, const std::string& user_prefix) {
  std::vector<Watcher> watchers(kWatchers);
  for (int i = 0; i < kWatchers; ++i) {
    Watcher& watcher = watchers[static_cast<size_t>(i)];
    watcher.session = std::make_unique<DesktopClient>(port);
    watcher.session->set_timeout_ms(kLargeTimeoutMs);
    const std::string name = user_prefix + std::to_string(i);
    if (!watcher.session->logon(name, "pw", watcher.listener->port(), true).ok()) fail("watcher logon " + name);
    if (!watcher.session->read_abook(book).ok()) fail("watcher READABOOK " + book);
  }
  return watchers;
}

int total_knocks(const std::vector<Watcher>& watchers) {
  int total = 0;
  for (const Watcher& watcher : watchers) total += watcher.listener->knocks();
  return total;
}

// Waits until every watcher has at least its count before plus added knocks.
bool wait_knocks(const std::vector<Watcher>& watchers, const std::vector<int>& before, int added) {
  bool all = true;
  for (size_t i = 0; i < watchers.size(); ++i) all = watchers[i].listener->wait_for(before[i] + added, 30000) && all;
  return all;
}

// One count per watcher, in the vector's order. These are the before values that wait_knocks pairs
// with watchers by index.
std::vector<int> knocks_now(const std::vector<Watcher>& watchers) {
  std::vector<int> counts;
  for (const Watcher& watcher : watchers) counts.push_back(watcher.listener->knocks());
  return counts;
}

// Every contact gets the category Personal, the one renamed in part 3, and last names cycle over
// 97 values. Contacts go in batches of kAddBatch; the last batch is shorter when contacts is not a
// multiple of it.
void fill_book(DesktopClient& admin, const std::string& book, int contacts) {
  if (!admin.new_abook(make_book_properties(book, kPermNone)).ok()) fail("NEWABOOK " + book);
  for (int first = 0; first < contacts; first += kAddBatch) {
    std::vector<Contact> batch;
    for (int i = first; i < first + kAddBatch && i < contacts; ++i) {
      batch.push_back(make_contact("First" + std::to_string(i), "Last" + std::to_string(i % 97),
                                   "a short note about contact " + std::to_string(i), "", "Personal"));
    }
    Response added = admin.add_contacts(book, batch);
    if (!added.ok()) fail("ADDCONTACT " + book + ": " + added.describe());
  }
}

// Prints the median ratio, then each round's ratio in order, then the target.
void print_ratio(const char* what, const std::vector<double>& ratios, const char* target) {
  std::printf("  %-58s median %.2f (rounds:", what, median(ratios));
  for (double ratio : ratios) std::printf(" %.2f", ratio);
  std::printf(")  target %s\n", target);
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round is run. An argument that atoi reads as zero or less gives one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ServerProcess server;
  if (!server.start()) fail("starting the server: " + server.output());
  const int port = server.port();

  DesktopClient admin(port);
  admin.set_timeout_ms(kLargeTimeoutMs);
  if (!admin.logon().ok()) fail("administrator logon");
  // The browser and the desktop client edit as two installation
  // administrators: a user's new logon ends that user's previous one.
  if (!admin.add_user("root", "pr", kPermAdmin, 1).ok()) fail("ADDUSER root");
  if (!admin.add_user("deskroot", "pd", kPermAdmin, 1).ok()) fail("ADDUSER deskroot");
  for (int i = 0; i < kWatchers; ++i) {
    for (const char* prefix : {"bigwatch", "smallwatch"}) {
      // Five users for each book's watchers, each with edit permission. Their sessions are opened
      // later by watch.
      if (!admin.add_user(prefix + std::to_string(i), "pw", kPermEdit).ok()) fail("ADDUSER watcher");
    }
  }
  fill_book(admin, "Big", kBigBook);
  fill_book(admin, "Small", kSmallBook);
  auto users = admin.read_users();
  if (!users.ok()) fail("READUSERS");
  // Adds users only up to kUsers in total, counting those already there. With 12 present, it adds
  // user12 to user999.
  for (size_t i = users.value.size(); i < static_cast<size_t>(kUsers); ++i) {
    if (!admin.add_user("user" + std::to_string(i), "pw" + std::to_string(i), kPermView).ok()) fail("ADDUSER");
  }
  users = admin.read_users();
  if (!users.ok()) fail("READUSERS");
  // The list is read again so the count includes every user the server holds. Part 2 checks
  // against this number.
  const size_t user_count = users.value.size();

  std::vector<Watcher> big_watchers = watch(port, "Big", "bigwatch");
  std::vector<Watcher> small_watchers = watch(port, "Small", "smallwatch");
  Browser root(port);
  root.logon("root", "pr");
  DesktopClient editor(port);
  editor.set_timeout_ms(kLargeTimeoutMs);
  if (!editor.logon("deskroot", "pd").ok()) fail("desktop logon of deskroot");
  auto big = editor.read_abook("Big");
  // The desktop read must return every contact before the middle one, index 5,000, is chosen for
  // editing.
  if (!big.ok() || big.value.contacts.size() != kBigBook) fail("READABOOK Big: " + big.describe());
  Contact edited = big.value.contacts[kBigBook / 2];
  const std::string edited_id = std::to_string(edited.item.nID);
  std::printf("web_admin_bench: %d rounds, rounds alternate which side goes first\n", rounds);

  // 1. EDITCONTACT: browser form against the desktop client.
  const std::string editor_target = "/?CMD=EDITOR&BOOK=Big&NID=" + edited_id;
  const std::string editor_page = root.get(editor_target);
  if (status_of(editor_page) != "HTTP/1.1 200 OK") fail("EDITOR: " + status_of(editor_page));
  // The editor form is the one holding the NOTE field, and its fields are sent back as a browser
  // would send them.
  Form contact_form = submitted_form(editor_page, "name=\"NOTE\"");
  // submitted_form leaves buttons out, so the Save button's pair is added by hand.
  set_field(contact_form, "Save", "Save");
  // One save from each side first: the first knocks open connections.
  set_field(contact_form, "COMP", "Warm-up");
  if (status_of(root.post(contact_form)) != "HTTP/1.1 200 OK") fail("EDITCONTACT warm-up");
  if (!editor.edit_contacts("Big", {edited}).ok()) fail("EDITCONTACT warm-up (desktop)");
  std::vector<double> edit_ratios;
  double browser_rate_sum = 0;
  double desktop_rate_sum = 0;
  double editor_pages_sum = 0;
  int edit_number = 0;
  int browser_knocks = 0;
  int desktop_knocks = 0;
  for (int round = 0; round < rounds; ++round) {
    // The sessions read their updates first: an id a session already holds
    // is not told again by the browser's save.
    auto read_updates = [&]() {
      for (Watcher& watcher : big_watchers) {
        if (!watcher.session->get_updates("Big").ok()) fail("watcher GETUPDATES");
      }
    };
    // Times kEditsPerRound browser saves plus the wait for every watcher's next knock, so the rate
    // includes notification delivery. Returns edits per second.
    auto browser_side = [&]() {
      read_updates();
      const std::vector<int> before = knocks_now(big_watchers);
      const auto start = SteadyClock::now();
      for (int i = 0; i < kEditsPerRound; ++i) {
        // edit_number is shared with the desktop side, so every save sets a company name not used
        // before, and each save is a real change.
        set_field(contact_form, "COMP", "Browser company " + std::to_string(++edit_number));
        const std::string answer = root.post(contact_form);
        if (status_of(answer) != "HTTP/1.1 200 OK") fail("EDITCONTACT (browser): " + status_of(answer));
      }
      if (!wait_knocks(big_watchers, before, 1)) fail("browser edits: knocks missing");
      const double rate = kEditsPerRound / seconds_since(start);
      // Knocks added during the batch: the current total minus the sum of the before counts.
      browser_knocks += total_knocks(big_watchers) - std::accumulate(before.begin(), before.end(), 0);
      return rate;
    };
    auto desktop_side = [&]() {
      read_updates();
      const std::vector<int> before = knocks_now(big_watchers);
      const auto start = SteadyClock::now();
      for (int i = 0; i < kEditsPerRound; ++i) {
        // The desktop side edits the same contact that the browser's editor form shows.
        set_text(edited.item.szCompany, "Desktop company " + std::to_string(++edit_number));
        Response answer = editor.edit_contacts("Big", {edited});
        if (!answer.ok()) fail("EDITCONTACT (desktop): " + answer.describe());
      }
      if (!wait_knocks(big_watchers, before, 1)) fail("desktop edits: knocks missing");
      const double rate = kEditsPerRound / seconds_since(start);
      desktop_knocks += total_knocks(big_watchers) - std::accumulate(before.begin(), before.end(), 0);
      return rate;
    };
    double browser_rate = 0;
    double desktop_rate = 0;
    // Even rounds time the browser first; odd rounds time the desktop client first.
    if (round % 2 == 0) {
      browser_rate = browser_side();
      desktop_rate = desktop_side();
    } else {
      desktop_rate = desktop_side();
      browser_rate = browser_side();
    }
    const auto start = SteadyClock::now();
    // EDITOR pages are timed after both edit batches, fetching the same contact's page each time.
    for (int i = 0; i < kEditorPagesPerRound; ++i) {
      if (status_of(root.get(editor_target)) != "HTTP/1.1 200 OK") fail("EDITOR page");
    }
    editor_pages_sum += kEditorPagesPerRound / seconds_since(start);
    browser_rate_sum += browser_rate;
    desktop_rate_sum += desktop_rate;
    // A per-round ratio above 1 means the browser saved faster than the desktop client.
    edit_ratios.push_back(browser_rate / desktop_rate);
  }
  std::printf("1. One contact edited in a %d-contact book, %d sessions watching (each knocked before the time stops)\n", kBigBook,
              kWatchers);
  std::printf("  browser EDITCONTACT %.0f edits/s (form %zu fields), desktop EDITCONTACT %.0f edits/s (means)\n",
              browser_rate_sum / rounds, contact_form.size(), desktop_rate_sum / rounds);
  std::printf("  knocks counted: browser saves %d, desktop edits %d (a browser save tells a session only of an id\n"
              "  it does not yet hold; the sessions read their updates before each batch)\n",
              browser_knocks, desktop_knocks);
  print_ratio("browser / desktop edits per second", edit_ratios, ">= 0.70");
  // The size printed is the body alone, without headers.
  std::printf("  EDITOR pages: %.0f pages/s, %zu bytes each\n", editor_pages_sum / rounds, body_of(editor_page).size());

  // 2. Users pages against a static file and against CPANEL.
  const std::string users_page = root.get("/?CMD=IADM_EDITUSERS");
  if (status_of(users_page) != "HTTP/1.1 200 OK") fail("IADM_EDITUSERS: " + status_of(users_page));
  const std::string users_body = body_of(users_page);
  // The page's exact body becomes a static file in the server's data folder and serves as the
  // size-matched reference. The next line checks that the server returns it byte for byte.
  write_file(server.data_folder() + "/users-copy.html", users_body);
  if (body_of(root.get("/users-copy.html")) != users_body) fail("the static copy is not served as it is");
  // The form holding the MODUSERS value is posted back unchanged, except that CMD becomes
  // IADM_EDITUSERS; set_field replaces the first CMD pair.
  Form users_form = submitted_form(users_page, "value=\"MODUSERS\"");
  set_field(users_form, "CMD", "IADM_EDITUSERS");
  const std::string modify_body = form_body(users_form);
  // The CPANEL body differs only in its CMD value, so both posts parse the same pairs.
  Form panel_form = users_form;
  set_field(panel_form, "CMD", "CPANEL");
  const std::string panel_body = form_body(panel_form);
  // The first save stores what the form shows for fields the page cannot
  // show as stored (a country id outside the list becomes the first row);
  // the saves timed below change nothing.
  if (status_of(root.post_body(modify_body)) != "HTTP/1.1 302 Found") fail("first MODUSERS");
  std::vector<double> page_ratios;
  std::vector<double> save_ratios;
  double page_ms_sum = 0, static_ms_sum = 0, save_ms_sum = 0, panel_ms_sum = 0;
  for (int round = 0; round < rounds; ++round) {
    // The median request of the round: one stalled request on a busy
    // machine moves it little.
    auto time_page = [&](const std::string& target) {
      std::vector<double> ms;
      for (int i = 0; i < kPageFetchesPerRound; ++i) {
        const auto start = SteadyClock::now();
        const std::string answer = root.get(target);
        ms.push_back(seconds_since(start) * 1000);
        // The answer includes headers, so anything shorter than the users page body is wrong for
        // both targets.
        if (answer.size() < users_body.size()) fail("short answer for " + target);
      }
      return median(ms);
    };
    auto time_post = [&](const std::string& body, const char* expected_status) {
      std::vector<double> ms;
      for (int i = 0; i < kSavesPerRound; ++i) {
        const auto start = SteadyClock::now();
        const std::string answer = root.post_body(body);
        ms.push_back(seconds_since(start) * 1000);
        // Each post must answer with the expected status: 302 for MODUSERS and 200 for CPANEL.
        if (status_of(answer) != expected_status) fail("post: " + status_of(answer));
      }
      return median(ms);
    };
    double page_ms, static_ms, save_ms, panel_ms;
    // The order of the four timings flips each round.
    if (round % 2 == 0) {
      page_ms = time_page("/?CMD=IADM_EDITUSERS");
      static_ms = time_page("/users-copy.html");
      save_ms = time_post(modify_body, "HTTP/1.1 302 Found");
      panel_ms = time_post(panel_body, "HTTP/1.1 200 OK");
    } else {
      static_ms = time_page("/users-copy.html");
      page_ms = time_page("/?CMD=IADM_EDITUSERS");
      panel_ms = time_post(panel_body, "HTTP/1.1 200 OK");
      save_ms = time_post(modify_body, "HTTP/1.1 302 Found");
    }
    page_ms_sum += page_ms;
    static_ms_sum += static_ms;
    save_ms_sum += save_ms;
    panel_ms_sum += panel_ms;
    page_ratios.push_back(page_ms / static_ms);
    save_ratios.push_back(save_ms / panel_ms);
  }
  auto after = admin.read_users();
  // The timed saves posted the list as it was shown, so the user count must be the same as before
  // them.
  if (!after.ok() || after.value.size() != user_count) fail("the unchanged MODUSERS changed the user list");
  std::printf("2. %zu users: IADM_EDITUSERS page %zu bytes, MODUSERS body %zu bytes (%zu pairs)\n", user_count,
              users_body.size(), modify_body.size(), users_form.size());
  std::printf("  IADM_EDITUSERS %.1f ms, static copy %.1f ms; MODUSERS %.2f ms, CPANEL %.2f ms (means of medians)\n",
              page_ms_sum / rounds, static_ms_sum / rounds, save_ms_sum / rounds, panel_ms_sum / rounds);
  print_ratio("IADM_EDITUSERS / static .html of the same size", page_ratios, "<= 3");
  print_ratio("unchanged MODUSERS / the same body to CPANEL", save_ratios, "<= 2");

  // 3. Renaming a category every contact holds.
  auto categories_form = [&](const std::string& book) {
    const std::string page = root.get("/?CMD=BADM_CAT&BOOK=" + book);
    if (status_of(page) != "HTTP/1.1 200 OK") fail("BADM_CAT page: " + status_of(page));
    // The form holding CAT0 is the categories editor, and CAT0 is the field that gets renamed.
    Form form = submitted_form(page, "name=\"CAT0\"");
    set_field(form, "Save", "Save");
    return form;
  };
  int rename_number = 0;
  std::string big_name = "Personal";
  std::string small_name = "Personal";
  auto browser_rename = [&](const std::string& book, std::string& current, const std::vector<Watcher>& watchers) {
    Form form = categories_form(book);
    // Names cycle through Personal0 to Personal999: the seventh rename gives Personal7 and the
    // 1,001st gives Personal1.
    const std::string next = "Personal" + std::to_string(++rename_number % 1000);
    set_field(form, "CAT0", next);
    const std::vector<int> before = knocks_now(watchers);
    // Only the post is timed. The wait for knocks that follows checks that every watcher was told,
    // but adds nothing to ms.
    const auto start = SteadyClock::now();
    const std::string answer = root.post(form);
    const double ms = seconds_since(start) * 1000;
    if (status_of(answer) != "HTTP/1.1 302 Found") fail("BADM_CAT save: " + status_of(answer));
    if (!wait_knocks(watchers, before, 1)) fail("BADM_CAT: knocks missing");
    // current is updated only after a successful save, so the caller's name tracks what the book
    // holds.
    current = next;
    return ms;
  };
  // Renames from current, the name Big's contacts hold now. Browser renames of Big update the same
  // big_name, so the two channels take turns on one name.
  auto desktop_rename = [&](std::string& current) {
    const std::string next = "Personal" + std::to_string(++rename_number % 1000);
    const std::vector<int> before = knocks_now(big_watchers);
    const auto start = SteadyClock::now();
    Response answer = editor.edit_category("Big", current, next);
    const double ms = seconds_since(start) * 1000;
    if (!answer.ok()) fail("EDITCATEGORY: " + answer.describe());
    if (!wait_knocks(big_watchers, before, 1)) fail("EDITCATEGORY: knocks missing");
    current = next;
    return ms;
  };
  // The first renames fill every session's pending list.
  browser_rename("Big", big_name, big_watchers);
  browser_rename("Small", small_name, small_watchers);
  std::vector<double> size_ratios;
  std::vector<double> channel_ratios;
  double big_sum = 0, small_sum = 0, desktop_sum = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> big_ms, small_ms, desktop_ms;
    for (int i = 0; i < kRenamesPerRound; ++i) {
      // The order of the three renames flips with round + i, so neither book is always renamed
      // first.
      if ((round + i) % 2 == 0) {
        big_ms.push_back(browser_rename("Big", big_name, big_watchers));
        desktop_ms.push_back(desktop_rename(big_name));
        small_ms.push_back(browser_rename("Small", small_name, small_watchers));
      } else {
        small_ms.push_back(browser_rename("Small", small_name, small_watchers));
        desktop_ms.push_back(desktop_rename(big_name));
        big_ms.push_back(browser_rename("Big", big_name, big_watchers));
      }
    }
    // Six renames per side each round, so each median is the mean of the third and fourth fastest.
    const double big_median = median(big_ms), small_median = median(small_ms), desktop_median = median(desktop_ms);
    big_sum += big_median;
    small_sum += small_median;
    desktop_sum += desktop_median;
    size_ratios.push_back(big_median / small_median);
    channel_ratios.push_back(big_median / desktop_median);
  }
  auto check_book = editor.read_abook("Big");
  if (!check_book.ok()) fail("READABOOK after the renames");
  // After renames through both channels, a contact must hold the name set most recently, which
  // big_name tracks.
  const std::string held = get_text(check_book.value.contacts[0].item.szCategories);
  if (held != big_name) fail("a contact holds \"" + held + "\", not \"" + big_name + "\"");
  std::printf("3. Category held by every contact renamed, %d sessions watching each book\n", kWatchers);
  std::printf("  BADM_CAT %d contacts %.2f ms, %d contacts %.2f ms; EDITCATEGORY %d contacts %.2f ms (means of medians)\n",
              kBigBook, big_sum / rounds, kSmallBook, small_sum / rounds, kBigBook, desktop_sum / rounds);
  print_ratio("BADM_CAT 10,000 / 1,000 contacts", size_ratios, "<= 12");
  print_ratio("BADM_CAT / EDITCATEGORY at 10,000 contacts", channel_ratios, "<= 1.5");
  std::printf("  knocks received: %d (Big watchers), %d (Small watchers)\n", total_knocks(big_watchers),
              total_knocks(small_watchers));
  // Stops the server the bench started.
  server.stop();
  return 0;
}
