// Import and export benchmark: a 10,000-contact book with every field filled
// and 300-byte notes. Export in each format, written to a file, against
// memcpy into fresh memory plus write() of as many bytes. Import of each
// file (but Palm's) from disk into an empty book and, with duplicates
// replaced, into the full one, against reading the same file and splitting
// its bytes at LF. Each pair is timed in rounds that alternate which side
// runs first; the medians and the median of the per-round ratios are shown.
// Arguments: format names (outlook, wab, palm, own, vcard) to run only
// those, "--rounds N", "--import-only" to skip timing the export and
// "--no-replace" to skip the import into the full book (for profiling one
// of them alone).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "server/core/fallible.h"
#include "server/exchange/export.h"
#include "server/exchange/import.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/storage/web_settings.h"

using namespace voxal;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kContacts = 10000;
constexpr size_t kNoteBytes = 300;
constexpr int kDefaultRounds = 7;
int rounds = kDefaultRounds;

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

long minor_faults() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Page faults taken by the last timed body: on a virtual machine each costs
// as much as copying tens of kilobytes, so they explain much of a figure.
long last_faults = 0;
// Processor time of the last timed body: on a shared machine it leaves out
// the waits for a processor that the wall clock counts.
double last_processor_ms = 0;

double processor_ms() {
  struct timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

template <class F>
double timed(F body) {
  const long faults = minor_faults();
  const double processor_start = processor_ms();
  auto start = SteadyClock::now();
  body();
  const double elapsed = ms_since(start);
  last_processor_ms = processor_ms() - processor_start;
  last_faults = minor_faults() - faults;
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Both sides of one comparison, kRounds times, alternating which goes first.
struct Comparison {
  std::vector<double> measured, reference, ratios;
  std::vector<double> measured_faults, reference_faults;
  std::vector<double> processor_ratios;
  template <class Measured, class Reference>
  void run(Measured measured_body, Reference reference_body) {
    for (int round = 0; round < rounds; ++round) {
      double m, r;
      long m_faults, r_faults;
      double m_processor, r_processor;
      if (round % 2 == 0) {
        m = measured_body();
        m_faults = last_faults;
        m_processor = last_processor_ms;
        r = reference_body();
        r_faults = last_faults;
        r_processor = last_processor_ms;
      } else {
        r = reference_body();
        r_faults = last_faults;
        r_processor = last_processor_ms;
        m = measured_body();
        m_faults = last_faults;
        m_processor = last_processor_ms;
      }
      processor_ratios.push_back(r_processor > 0 ? m_processor / r_processor : 0);
      measured.push_back(m);
      reference.push_back(r);
      ratios.push_back(m / r);
      measured_faults.push_back(static_cast<double>(m_faults));
      reference_faults.push_back(static_cast<double>(r_faults));
    }
  }
};

void write_all(const std::string& path, const char* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    perror("open");
    exit(1);
  }
  size_t done = 0;
  while (done < size) {
    ssize_t wrote = write(fd, data + done, size - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  close(fd);
}

// The file's bytes in fresh memory, as an upload arrives.
char* read_all(const std::string& path, size_t size) {
  char* bytes = static_cast<char*>(allocate_bytes(size));
  int fd = open(path.c_str(), O_RDONLY);
  size_t done = 0;
  while (fd >= 0 && done < size) {
    ssize_t got = read(fd, bytes + done, size - done);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  if (fd >= 0) close(fd);
  if (done != size) {
    fprintf(stderr, "short read of %s\n", path.c_str());
    exit(1);
  }
  return bytes;
}

double load_average() {
  double load = 0;
  if (FILE* file = fopen("/proc/loadavg", "r")) {
    if (fscanf(file, "%lf", &load) != 1) load = 0;
    fclose(file);
  }
  return load;
}

template <size_t N>
void fill(char (&field)[N], const char* prefix, int number) {
  // As long as the field holds, like a full record.
  const std::string text = std::string(prefix) + " " + std::to_string(number) + " filler text to use the width";
  const size_t length = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

void make_full_book(AbookData& book) {
  initialize_web_settings(book.web);
  std::strcpy(book.web.record.szCharset, "windows-1252");
  book.header.bShowingPrivate = 1;
  std::string note(kNoteBytes, 'n');
  for (size_t i = 0; i < note.size(); i += 60) note.replace(i, 2, "\r\n");
  note.replace(100, 8, "\"quoted\"");
  for (int i = 0; i < kContacts; ++i) {
    AbItem item;
    ContactTexts texts;
    initialize_new_abitem(item, texts);
    fill(item.szFirstName, "First", i);
    fill(item.szMiddleName, "Middle", i);
    fill(item.szLastName, "Last, \"name\"", i);
    for (int slot = 0; slot < 3; ++slot) {
      fill(item.szStreet[slot], "Street", i);
      fill(item.szCity[slot], "City", i);
      fill(item.szState[slot], "State", i);
      fill(item.szPostalCode[slot], "Postal", i);
      std::strcpy(item.szCountry[slot], slot == 1 ? "United Kingdom" : "United States");
      fill(item.szEmail[slot], "mail", i);
    }
    for (int slot = 0; slot < 12; ++slot) {
      item.nPhoneCountry[slot] = slot % 3 == 0 ? 44 : 1;
      std::strcpy(item.szPhoneArea[slot], "206");
      snprintf(item.szPhone[slot], sizeof item.szPhone[slot], "555%04d", i % 10000);
    }
    fill(item.szWebPage, "https://example.org/", i);
    std::strcpy(item.szCategories, "Business, Personal");
    fill(item.szCompany, "Company", i);
    fill(item.szDepartment, "Department", i);
    fill(item.szOffice, "Office", i);
    fill(item.szJobTitle, "Title", i);
    fill(item.szNickname, "Nick", i);
    fill(item.szSpouse, "Spouse", i);
    item.nBirthMonth = 1 + i % 12, item.nBirthDay = 1 + i % 28, item.nBirthYear = 1950 + i % 50;
    item.nAnnivMonth = 1 + i % 12, item.nAnnivDay = 1 + i % 28, item.nAnnivYear = 0;
    fill(item.szSkypeName, "skype", i);
    fill(item.szIMAddress, "im", i);
    for (auto& custom : item.szCustom1to4) fill(custom, "c", i);
    for (auto& custom : item.szCustom5to8) fill(custom, "d", i);
    item.nID = ++book.header.nLastID;
    append_contact(book, item, note.c_str(), note.size() + 1, nullptr, 0, "bench");
  }
}

// Bytes in use: small blocks from the heap and large ones mapped alone.
size_t held_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void fill_copy(const AbookData& book, AbookData& full) {
  initialize_web_settings(full.web);
  for (size_t i = 0; i < book.contacts.size(); ++i) {
    append_contact(full, book.contacts[i], book.texts[i].note.data(), book.texts[i].note.size(), nullptr, 0, "bench");
  }
  full.header.nLastID = book.header.nLastID;
}

}  // namespace

int main(int argc, char** argv) {
  const char* keys[5] = {"outlook", "wab", "palm", "own", "vcard"};
  bool chosen[5] = {false, false, false, false, false};
  bool any_chosen = false, import_only = false, no_replace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, atoi(argv[++i]));
      continue;
    }
    if (argument == "--import-only") {
      import_only = true;
      continue;
    }
    if (argument == "--no-replace") {
      no_replace = true;
      continue;
    }
    bool known = false;
    for (int format = 0; format < 5; ++format) {
      if (argument == keys[format]) chosen[format] = any_chosen = known = true;
    }
    if (!known) {
      fprintf(stderr, "usage: %s [outlook|wab|palm|own|vcard]... [--rounds N] [--import-only] [--no-replace]\n", argv[0]);
      return 2;
    }
  }
  Installation installation;
  AbookData book;
  make_full_book(book);
  ManualClock clock;
  ExportClocks clocks;
  clocks.clock = &clock;
  clocks.limit_ms = 1 << 30;
  char message[kExportMessageSize];

  const char* temp = getenv("TMPDIR");
  const std::string folder = temp != nullptr ? temp : "/tmp";
  const std::string sink_path = folder + "/voxal_exchange_bench.out";
  const std::string file_path = folder + "/voxal_exchange_bench.in";
  std::string fault_lines, processor_lines;
  const char* names[5] = {"Outlook", "WAB", "Palm", "own CSV", "vCard"};
  const int sources[5] = {kImportOutlook, kImportWab, -1, kImportOwn, kImportVcard};
  printf("%d contacts, %zu-byte notes, %d rounds (medians), load average %.1f\n\n", kContacts, kNoteBytes, rounds,
         load_average());
  printf("%-8s %10s %10s %10s %7s | %10s %10s %7s | %12s %7s | %9s %12s\n", "format", "bytes", "export ms",
         "copy ms", "ratio", "import ms", "read+split", "ratio", "replace ms", "ratio", "held MB", "file+recs MB");
  for (int format = 0; format < 5; ++format) {
    if (any_chosen && !chosen[format]) continue;
    if (import_only && sources[format] < 0) continue;
    ExportBytes file;
    auto export_file = [&] {
      clocks.start_tick = static_cast<uint32_t>(clock.monotonic_ms());
      if (export_abook(&installation, nullptr, book, format, clocks, file, message, sizeof message) != kContacts) {
        fprintf(stderr, "export failed: %s\n", message);
        exit(1);
      }
    };
    // Export: the file made and written out, against its bytes copied into
    // fresh memory and written out.
    Comparison exporting;
    if (import_only) {
      export_file();
      exporting.measured = exporting.reference = exporting.ratios = {0.0};
    } else {
      exporting.run(
          [&] {
            return timed([&] {
              export_file();
              write_all(sink_path, file.data(), file.size());
            });
          },
          [&] {
            return timed([&] {
              char* copy = static_cast<char*>(allocate_bytes(file.size()));
              std::memcpy(copy, file.data(), file.size());
              write_all(sink_path, copy, file.size());
              std::free(copy);
            });
          });
    }
    printf("%-8s %10zu %10.1f %10.1f %6.2fx |", names[format], file.size(), median(exporting.measured),
           median(exporting.reference), median(exporting.ratios));
    if (sources[format] < 0) {
      printf(" %10s %10s %7s | %12s %7s |\n", "-", "-", "-", "-", "-");
      fflush(stdout);
      continue;
    }
    write_all(file_path, file.data(), file.size());
    const size_t size = file.size();
    // The reference: the file read into fresh memory and split at LF.
    auto read_and_split = [&] {
      return timed([&] {
        char* bytes = read_all(file_path, size);
        const std::string_view text(bytes, size);
        std::vector<std::string_view> lines;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
          lines.push_back(text.substr(start, end - start));
        }
        if (lines.size() == 7) puts("");  // keeps the work
        std::free(bytes);
      });
    };
    ImportOptions options;
    options.clock = &clock;
    options.max_contacts = kContacts * 2;
    size_t held = 0;
    Comparison importing;
    importing.run(
        [&] {
          AbookData empty;
          initialize_web_settings(empty.web);
          return timed([&] {
            char* bytes = read_all(file_path, size);
            const size_t before = held_bytes();
            ImportResult result = import_abook(&installation, nullptr, empty, sources[format], kDuplicatesAllow,
                                               std::string_view(bytes, size), options);
            held = held_bytes() - before;
            std::free(bytes);
            if (result.count != kContacts) {
              fprintf(stderr, "import failed: %s\n", result.message);
              exit(1);
            }
          });
        },
        read_and_split);
    // Only the import is timed, not filling the book before it.
    Comparison replacing;
    if (no_replace) replacing.measured = replacing.reference = replacing.ratios = replacing.measured_faults =
        replacing.reference_faults = {0.0};
    if (!no_replace) replacing.run(
        [&] {
          AbookData full;
          fill_copy(book, full);
          return timed([&] {
            char* bytes = read_all(file_path, size);
            ImportResult result = import_abook(&installation, nullptr, full, sources[format], kDuplicatesReplace,
                                               std::string_view(bytes, size), options);
            std::free(bytes);
            if (result.count != kContacts || result.removed_ids.size() != static_cast<size_t>(kContacts)) {
              fprintf(stderr, "replacing import failed: %s\n", result.message);
              exit(1);
            }
          });
        },
        read_and_split);
    const double records_mb = (kContacts * (sizeof(AbItem) + kNoteBytes + 1.0)) / 1048576.0;
    printf(" %10.1f %10.2f %6.2fx | %12.1f %6.2fx | %9.1f %12.1f\n", median(importing.measured),
           median(importing.reference), median(importing.ratios), median(replacing.measured),
           median(replacing.ratios), held / 1048576.0, size / 1048576.0 + records_mb);
    fflush(stdout);
    char line[160];
    snprintf(line, sizeof line, "%-8s %10.0f %10.0f | %12.0f %10.0f\n", names[format], median(importing.measured_faults),
             median(importing.reference_faults), median(replacing.measured_faults),
             median(replacing.reference_faults));
    fault_lines += line;
    snprintf(line, sizeof line, "%-8s %10.2fx | %10.2fx | %10.2fx\n", names[format],
             import_only ? 0.0 : median(exporting.processor_ratios), median(importing.processor_ratios),
             no_replace ? 0.0 : median(replacing.processor_ratios));
    processor_lines += line;
  }
  unlink(sink_path.c_str());
  unlink(file_path.c_str());
  printf("\npage faults per run (medians)\n%-8s %10s %10s | %12s %10s\n%s", "format", "import", "read+split",
         "replace", "read+split", fault_lines.c_str());
  printf("\nratios of processor time (medians)\n%-8s %11s | %11s | %11s\n%s", "format", "export", "import",
         "replace", processor_lines.c_str());
  printf("\nload average at the end %.1f\n", load_average());
  return 0;
}
