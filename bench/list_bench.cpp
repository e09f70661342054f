// List and search pages against what they cannot avoid. Books of 1,000,
// 10,000 and 100,000 contacts (names, an address, three phones) are served by
// the real server over loopback, one request per connection. The reference
// is measured in the same rounds: std::stable_sort of the n pre-formatted,
// folded cell texts of the sort column, and nginx (one worker) serving the
// same page bytes as a static file. The search of the 10,000-contact book is
// set against an ASCII case-blind substring scan of the same raw text fields
// and notes, plus nginx serving the result page. Each case runs 20 rounds of
// one server request, one reference run and one nginx request, the order
// alternating from round to round; the figures are medians over the rounds
// and the ratio is the median of the rounds' ratios, so a burst of load on a
// shared machine weighs on both sides of a round.
// Usage: list_bench [sizes...]   (default 1000 10000 100000)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "server/core/settings.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "server/storage/storage.h"
#include "server/web/contact_format.h"
#include "server/web/contact_list.h"
#include "tests/support/server_process.h"

using namespace voxal;
using namespace voxal::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 20;
constexpr int kRowsPerPage = 10;  // a new book's list count
constexpr const char* kInstallation = "/bench";

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

const char* kFirstNames[] = {"James", "Mary", "john", "Patricia", "Robert", "Jennifer", "michael", "Linda",
                             "William", "Elizabeth", "David", "Barbara", "Richard", "Susan", "Joseph", "Jessica"};
const char* kLastNames[] = {"Smith", "johnson", "Williams", "Brown", "Jones", "Garcia", "Miller", "Davis",
                            "Rodriguez", "martinez", "Hernandez", "Lopez", "Gonzalez", "Wilson", "Anderson", "Thomas"};
const char* kCities[] = {"Springfield", "Riverside", "Franklin", "Greenville", "Bristol", "Clinton", "Fairview"};
const char* kStates[] = {"IL", "CA", "TX", "NY", "WA", "OH", "GA"};

AbItem bench_contact(uint32_t number, uint32_t& seed) {
  AbItem item;
  ContactTexts texts;
  initialize_new_abitem(item, texts);
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFFFF; };
  snprintf(item.szFirstName, sizeof item.szFirstName, "%s", kFirstNames[next() % 16]);
  snprintf(item.szLastName, sizeof item.szLastName, "%s%u", kLastNames[next() % 16], next() % 1000);
  snprintf(item.szStreet[0], sizeof item.szStreet[0], "%u %s Street", next() % 9000 + 100, kLastNames[next() % 16]);
  const uint32_t place = next() % 7;
  snprintf(item.szCity[0], sizeof item.szCity[0], "%s", kCities[place]);
  snprintf(item.szState[0], sizeof item.szState[0], "%s", kStates[place]);
  snprintf(item.szPostalCode[0], sizeof item.szPostalCode[0], "%05u", next() % 100000);
  snprintf(item.szCountry[0], sizeof item.szCountry[0], "United States");
  for (int phone = 0; phone < 3; ++phone) {
    item.nPhoneCountry[phone] = phone == 2 ? 44 : 1;
    snprintf(item.szPhoneArea[phone], sizeof item.szPhoneArea[phone], "%u", next() % 800 + 200);
    snprintf(item.szPhone[phone], sizeof item.szPhone[phone], "%07u", next() % 10000000);
  }
  item.nID = static_cast<int32_t>(number + 1);
  return item;
}

bool make_book(const std::string& name, int count) {
  AbookProperties properties{};
  snprintf(properties.szAbookName, sizeof properties.szAbookName, "%s", name.c_str());
  properties.nNoLogPerms = kPermView;
  AbookData* book = AddAbook(kInstallation, name.c_str(), true, &properties);
  if (book == nullptr) return false;
  uint32_t seed = static_cast<uint32_t>(count);
  for (int i = 0; i < count; ++i) {
    AbItem item = bench_contact(static_cast<uint32_t>(i), seed);
    if (!append_contact(*book, item, "", 1, nullptr, 0, "bench")) return false;
  }
  book->header.nLastID = count;
  book->bDirty = true;
  return save_abook(*book);
}

// One request on its own connection: the whole answer and its time.
std::string fetch(int port, const std::string& query, double* elapsed_ms) {
  const std::string request = "GET " + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto start = SteadyClock::now();
  std::string answer = exchange(port, request, 60000);
  if (elapsed_ms != nullptr) *elapsed_ms = ms_since(start);
  return answer;
}

std::string body_of(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// nginx with one worker serving a folder, run as our own child.
class Nginx {
 public:
  bool start(const std::string& root) {
    root_ = root;
    port_ = free_port();
    std::filesystem::create_directories(root + "/www");
    const std::string config = root + "/nginx.conf";
    write_file(config, "worker_processes 1;\ndaemon off;\nmaster_process off;\npid " + root + "/nginx.pid;\n" +
                           "error_log " + root + "/nginx-error.log;\nevents { worker_connections 1024; }\n" +
                           "http {\n access_log off;\n keepalive_timeout 0;\n types { text/html html; }\n" +
                           " server {\n  listen 127.0.0.1:" + std::to_string(port_) + ";\n  root " + root +
                           "/www;\n }\n}\n");
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-c", config.c_str(), "-p", root.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      int socket = connect_loopback(port_, 100);
      if (socket >= 0) {
        close(socket);
        return true;
      }
      usleep(50000);
    }
    return false;
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Puts the bytes in place and checks that nginx serves them unchanged.
  bool place(const std::string& name, const std::string& bytes) {
    write_file(root_ + "/www/" + name, bytes);
    const std::string check = body_of(fetch(port_, "/" + name, nullptr));
    if (check == bytes) return true;
    fprintf(stderr, "nginx served %zu bytes instead of %zu\n", check.size(), bytes.size());
    return false;
  }
  double serve_once(const std::string& name) {
    double elapsed = 0;
    fetch(port_, "/" + name, &elapsed);
    return elapsed;
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The reference sort: the cell texts formatted and folded beforehand.
std::vector<std::string> folded_cell_texts(const AbookData& book, int column) {
  Installation viewer_installation;
  const HomeCountry viewer = get_home_country(&viewer_installation, nullptr);
  std::vector<std::string> texts(book.contacts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    column_text(viewer, book, i, column, texts[i]);
    fold_to_lower_ascii(texts[i]);
  }
  return texts;
}

double reference_sort_ms(const std::vector<std::string>& texts) {
  std::vector<std::string> copy = texts;
  const auto start = SteadyClock::now();
  std::stable_sort(copy.begin(), copy.end());
  return ms_since(start);
}

bool contains_no_case(const char* text, size_t length, const std::string& upper) {
  if (upper.empty() || length < upper.size()) return false;
  for (size_t at = 0; at + upper.size() <= length; ++at) {
    size_t matched = 0;
    while (matched < upper.size() && std::toupper(static_cast<unsigned char>(text[at + matched])) ==
                                         static_cast<unsigned char>(upper[matched])) {
      ++matched;
    }
    if (matched == upper.size()) return true;
  }
  return false;
}

// The reference search: every raw text field and the note, case-blind,
// stopping at the first field that holds the text.
double reference_scan_ms(const AbookData& book, const std::string& text, size_t* found) {
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t hits = 0;
  const auto start = SteadyClock::now();
  for (size_t i = 0; i < book.contacts.size(); ++i) {
    const AbItem& item = book.contacts[i];
    auto has = [&](const char* field, size_t size) { return contains_no_case(field, strnlen(field, size), upper); };
    bool hit = has(item.szLastName, 80) || has(item.szFirstName, 80) || has(item.szMiddleName, 80);
    for (int slot = 0; slot < 3 && !hit; ++slot) {
      hit = has(item.szStreet[slot], 128) || has(item.szCity[slot], 64) || has(item.szState[slot], 64) ||
            has(item.szPostalCode[slot], 64) || has(item.szCountry[slot], 64) || has(item.szEmail[slot], 64);
    }
    for (int slot = 0; slot < 12 && !hit; ++slot) hit = has(item.szPhoneArea[slot], 16) || has(item.szPhone[slot], 32);
    hit = hit || has(item.szWebPage, 128) || has(item.szCategories, 256) || has(item.szCompany, 64) ||
          has(item.szDepartment, 64) || has(item.szJobTitle, 64) || has(item.szOffice, 64) ||
          has(item.szNickname, 80) || has(item.szSpouse, 80) || has(item.szSkypeName, 32) ||
          has(item.szIMAddress, 32);
    for (int slot = 0; slot < 4 && !hit; ++slot) hit = has(item.szCustom1to4[slot], 32) || has(item.szCustom5to8[slot], 32);
    if (!hit && i < book.texts.size() && !book.texts[i].note.empty()) {
      hit = has(book.texts[i].note.data(), book.texts[i].note.size());
    }
    hits += hit ? 1 : 0;
  }
  const double elapsed = ms_since(start);
  *found = hits;
  return elapsed;
}

// Time a process has spent on a processor, from /proc/PID/schedstat (ns).
double cpu_ms_of(pid_t pid) {
  FILE* file = fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  if (file == nullptr) return 0;
  unsigned long long on_cpu = 0;
  if (fscanf(file, "%llu", &on_cpu) != 1) on_cpu = 0;
  fclose(file);
  return static_cast<double>(on_cpu) / 1e6;
}

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The medians of a case's rounds: wall-clock times as a client sees them,
// and the processor time each side spent (server and nginx from their
// schedstat, the reference work from this thread's clock), which waiting
// for a processor on a loaded machine does not inflate.
struct RoundFigures {
  double server = 0, reference_work = 0, nginx = 0, reference = 0, ratio = 0;
  double server_cpu = 0, reference_cpu = 0, cpu_ratio = 0;
};

// kRounds rounds of: one server request, one run of the reference work, one
// nginx request; odd rounds run them in the opposite order. A request given
// as untimed_before goes to the server, unmeasured, just before its own.
template <typename ReferenceWork>
RoundFigures run_rounds(const ServerProcess& server_process, const std::string& query, Nginx& nginx,
                        const std::string& page_name, ReferenceWork reference_work,
                        const std::string& untimed_before = "") {
  std::vector<double> server, work, served, reference, ratio, server_cpu, reference_cpu, cpu_ratio;
  for (int round = 0; round < kRounds; ++round) {
    double server_ms = 0, work_ms = 0, nginx_ms = 0, server_cpu_ms = 0, work_cpu_ms = 0, nginx_cpu_ms = 0;
    auto run_server = [&] {
      if (!untimed_before.empty()) fetch(server_process.port(), untimed_before, nullptr);
      const double before = cpu_ms_of(server_process.pid());
      fetch(server_process.port(), query, &server_ms);
      server_cpu_ms = cpu_ms_of(server_process.pid()) - before;
    };
    auto run_work = [&] {
      const double before = thread_cpu_ms();
      work_ms = reference_work();
      work_cpu_ms = thread_cpu_ms() - before;
    };
    auto run_nginx = [&] {
      const double before = cpu_ms_of(nginx.pid());
      nginx_ms = nginx.serve_once(page_name);
      nginx_cpu_ms = cpu_ms_of(nginx.pid()) - before;
    };
    if (round % 2 == 0) {
      run_server();
      run_work();
      run_nginx();
    } else {
      run_nginx();
      run_work();
      run_server();
    }
    server.push_back(server_ms);
    work.push_back(work_ms);
    served.push_back(nginx_ms);
    reference.push_back(work_ms + nginx_ms);
    ratio.push_back(server_ms / (work_ms + nginx_ms));
    server_cpu.push_back(server_cpu_ms);
    reference_cpu.push_back(work_cpu_ms + nginx_cpu_ms);
    cpu_ratio.push_back(server_cpu_ms / (work_cpu_ms + nginx_cpu_ms));
  }
  return RoundFigures{median(server),     median(work),          median(served),   median(reference),
                      median(ratio),      median(server_cpu),    median(reference_cpu), median(cpu_ratio)};
}

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

int last_row(int total) {
  const int remainder = total % kRowsPerPage;
  return remainder != 0 ? total - remainder + 1 : total - kRowsPerPage + 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 100000};

  ServerProcess server;
  if (!server.start()) {
    fprintf(stderr, "list_bench: the server does not start\n%s", server.output().c_str());
    return 1;
  }
  strcpy(settings().data_folder, server.data_folder().c_str());
  storage_start();
  if (create_installation(kInstallation, -1, -1, -1, -1, false) == nullptr) {
    fprintf(stderr, "list_bench: cannot create the installation\n");
    return 1;
  }
  printf("building books...\n");
  fflush(stdout);
  for (int size : sizes) {
    if (!make_book("L" + std::to_string(size), size)) {
      fprintf(stderr, "list_bench: cannot build the %d-contact book\n", size);
      return 1;
    }
  }

  Nginx nginx;
  if (!nginx.start(server.root() + "/nginx")) {
    fprintf(stderr, "list_bench: nginx does not start (scripts/install-deps.sh installs it)\n");
    return 1;
  }

  // The server keeps the sort keys of the column last listed, so the cases
  // measure lists of a book whose keys are made; the last case first lists
  // by name (unmeasured), so that every measured request makes the address
  // keys again, as the first list after a change to the book does.
  struct PageCase {
    const char* what;
    int sort_position;
    bool last;
    bool keys_made_again = false;
  };
  const PageCase pages[] = {{"by name, page 1", 0, false},
                            {"by name, last page", 0, true},
                            {"by address, page 1", 4, false},
                            {"by address, last page", 4, true},
                            {"address last, new keys", 4, true, true}};
  std::vector<std::vector<double>> server_times(std::size(pages)), server_cpu_times(std::size(pages));

  printf("\nList page (LISTTOP), %d rows, one request per connection; medians of %d alternating rounds"
         " (load average %.1f)\n", kRowsPerPage, kRounds, load_average());
  printf("%-8s %-22s %10s %10s %10s %10s %8s | %10s %10s %8s\n", "contacts", "page", "server ms", "sort ms",
         "nginx ms", "ref ms", "ratio", "srv cpu", "ref cpu", "ratio");
  for (int size : sizes) {
    const std::string book_name = "L" + std::to_string(size);
    const AbookData* book = find_open_abook(kInstallation, book_name.c_str());
    // The first request opens the book in the server; it is not counted.
    fetch(server.port(), "/bench?CMD=LISTTOP&BOOK=" + book_name, nullptr);
    for (size_t p = 0; p < std::size(pages); ++p) {
      const PageCase& page = pages[p];
      const int row = page.last ? last_row(size) : 1;
      const std::string query = "/bench?CMD=LISTTOP&BOOK=" + book_name + "&SORTIDX=" +
                                std::to_string(page.sort_position) + "&SORTASC=1&ROW=" + std::to_string(row);
      const std::string answer = fetch(server.port(), query, nullptr);
      if (answer.find("Showing " + std::to_string(row) + " - ") == std::string::npos) {
        fprintf(stderr, "list_bench: unexpected answer for %s\n%.400s\n", query.c_str(), answer.c_str());
        return 1;
      }
      if (!nginx.place("page.html", body_of(answer))) return 1;
      const std::vector<std::string> texts =
          folded_cell_texts(*book, column_at_position(book->web.record, page.sort_position));
      const std::string other_column = "/bench?CMD=LISTTOP&BOOK=" + book_name + "&SORTIDX=0";
      const RoundFigures figures =
          run_rounds(server, query, nginx, "page.html", [&texts] { return reference_sort_ms(texts); },
                     page.keys_made_again ? other_column : std::string());
      server_times[p].push_back(figures.server);
      server_cpu_times[p].push_back(figures.server_cpu);
      printf("%-8d %-22s %10.3f %10.3f %10.3f %10.3f %8.2f | %10.3f %10.3f %8.2f\n", size, page.what,
             figures.server, figures.reference_work, figures.nginx, figures.reference, figures.ratio,
             figures.server_cpu, figures.reference_cpu, figures.cpu_ratio);
      fflush(stdout);
    }
  }
  printf("target: ratio <= 2 (wall clock; the cpu columns give the same comparison in processor time)\n"
         "(\"new keys\": every address formatted again, as after a change to the book)\n");
  for (size_t s = 1; s < sizes.size(); ++s) {
    const double n = sizes[s - 1], grown = sizes[s];
    const double bound = 1.3 * (grown / n) * std::log(grown) / std::log(n);
    for (size_t p = 0; p < std::size(pages); ++p) {
      printf("growth %d -> %d, %-22s %7.1fx, cpu %7.1fx (bound %.1fx; a pass per row would be about %.0fx)\n",
             sizes[s - 1], sizes[s], pages[p].what, server_times[p][s] / server_times[p][s - 1],
             server_cpu_times[p][s] / server_cpu_times[p][s - 1], bound, (grown / n) * (grown / n));
    }
  }

  // Search of the 10,000-contact book (or the nearest one built).
  const int search_size = std::find(sizes.begin(), sizes.end(), 10000) != sizes.end() ? 10000 : sizes.front();
  const std::string search_book = "L" + std::to_string(search_size);
  const AbookData* book = find_open_abook(kInstallation, search_book.c_str());
  printf("\nSearch of the %d-contact book in All Fields; medians of %d alternating rounds (load average %.1f)\n",
         search_size, kRounds, load_average());
  printf("%-18s %8s %10s %10s %10s %10s %8s | %10s %10s %8s\n", "text", "found", "server ms", "scan ms", "nginx ms",
         "ref ms", "ratio", "srv cpu", "ref cpu", "ratio");
  struct SearchCase {
    const char* what;
    const char* text;
  } searches[] = {{"found nowhere", "zqxjv"}, {"found everywhere", "street"}};
  for (const SearchCase& search : searches) {
    const std::string query = "/bench?CMD=SEARCH&BOOK=" + search_book + "&SEARCHIN=0&SEARCHTEXT=" + search.text;
    const std::string answer = fetch(server.port(), query, nullptr);
    if (!nginx.place("search.html", body_of(answer))) return 1;
    size_t found = 0;
    const RoundFigures figures = run_rounds(server, query, nginx, "search.html",
                                            [&] { return reference_scan_ms(*book, search.text, &found); });
    printf("%-18s %8zu %10.3f %10.3f %10.3f %10.3f %8.2f | %10.3f %10.3f %8.2f\n", search.what, found,
           figures.server, figures.reference_work, figures.nginx, figures.reference, figures.ratio, figures.server_cpu,
           figures.reference_cpu, figures.cpu_ratio);
  }
  printf("target: ratio <= 3 (load average now %.1f)\n", load_average());
  release_all_abooks();
  server.stop();
  return 0;
}
