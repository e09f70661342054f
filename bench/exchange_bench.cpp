// Import and export benchmark: a 10,000-contact book with every field filled
// and 300-byte notes, exported in each format against memcpy plus write() of
// as many bytes, and each file (but Palm's) imported into an empty book and,
// with duplicates replaced, into the full one, against reading the bytes and
// splitting them at LF. Prints the figures and the ratios.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
constexpr int kRuns = 5;

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

template <class F>
double best_of(int runs, F body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = SteadyClock::now();
    body();
    best = std::min(best, ms_since(start));
  }
  return best;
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

}  // namespace

int main() {
  Installation installation;
  AbookData book;
  make_full_book(book);
  ManualClock clock;
  ExportClocks clocks;
  clocks.clock = &clock;
  clocks.limit_ms = 1 << 30;
  char message[kExportMessageSize];

  const char* temp = getenv("TMPDIR");
  const std::string sink_path = std::string(temp != nullptr ? temp : "/tmp") + "/voxal_exchange_bench.out";
  const char* names[5] = {"Outlook", "WAB", "Palm", "own CSV", "vCard"};
  const int sources[5] = {kImportOutlook, kImportWab, -1, kImportOwn, kImportVcard};
  printf("%d contacts, %zu-byte notes\n\n", kContacts, kNoteBytes);
  printf("%-8s %10s %10s %10s %7s | %10s %10s %7s | %12s %7s | %12s %12s\n", "format", "bytes", "export ms",
         "copy ms", "ratio", "import ms", "split ms", "ratio", "replace ms", "ratio", "held MB", "file+recs MB");
  for (int format = 0; format < 5; ++format) {
    ByteVector file;
    const double export_ms = best_of(kRuns, [&] {
      clocks.start_tick = static_cast<uint32_t>(clock.monotonic_ms());
      if (export_abook(&installation, nullptr, book, format, clocks, file, message, sizeof message) != kContacts) {
        fprintf(stderr, "export failed: %s\n", message);
        exit(1);
      }
    });
    // The floor: the same bytes copied into fresh memory and written out.
    const double copy_ms = best_of(kRuns, [&] {
      char* copy = static_cast<char*>(allocate_bytes(file.size()));
      std::memcpy(copy, file.data(), file.size());
      int fd = open(sink_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        size_t done = 0;
        while (done < file.size()) {
          ssize_t wrote = write(fd, copy + done, file.size() - done);
          if (wrote <= 0) break;
          done += static_cast<size_t>(wrote);
        }
        close(fd);
      }
      std::free(copy);
    });
    printf("%-8s %10zu %10.1f %10.1f %6.2fx |", names[format], file.size(), export_ms, copy_ms, export_ms / copy_ms);
    if (sources[format] < 0) {
      printf(" %10s %10s %7s | %12s %7s |\n", "-", "-", "-", "-", "-");
      continue;
    }
    const std::string_view text(file.data(), file.size());
    const double split_ms = best_of(kRuns, [&] {
      std::vector<std::string_view> lines;
      size_t start = 0;
      for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
      }
      if (lines.size() == 7) puts("");  // keeps the work
    });
    ImportOptions options;
    options.clock = &clock;
    options.max_contacts = kContacts * 2;
    size_t held = 0;
    const double import_ms = best_of(kRuns, [&] {
      AbookData empty;
      initialize_web_settings(empty.web);
      const size_t before = held_bytes();
      ImportResult result = import_abook(&installation, nullptr, empty, sources[format], kDuplicatesAllow, text, options);
      held = held_bytes() - before;
      if (result.count != kContacts) {
        fprintf(stderr, "import failed: %s\n", result.message);
        exit(1);
      }
    });
    // Only the import is timed, not filling the book before it.
    double replace_ms = 1e300;
    for (int run = 0; run < kRuns; ++run) {
      AbookData full;
      initialize_web_settings(full.web);
      for (size_t i = 0; i < book.contacts.size(); ++i) {
        append_contact(full, book.contacts[i], book.texts[i].note.data(), book.texts[i].note.size(), nullptr, 0, "bench");
      }
      full.header.nLastID = book.header.nLastID;
      auto start = SteadyClock::now();
      ImportResult result = import_abook(&installation, nullptr, full, sources[format], kDuplicatesReplace, text, options);
      const double elapsed = ms_since(start);
      if (result.count != kContacts || result.removed_ids.size() != static_cast<size_t>(kContacts)) {
        fprintf(stderr, "replacing import failed: %s\n", result.message);
        exit(1);
      }
      replace_ms = std::min(replace_ms, elapsed);
    }
    const double records_mb = (kContacts * (sizeof(AbItem) + kNoteBytes + 1.0)) / 1048576.0;
    printf(" %10.1f %10.2f %6.2fx | %12.1f %6.2fx | %12.1f %12.1f\n", import_ms, split_ms, import_ms / split_ms,
           replace_ms, replace_ms / split_ms, held / 1048576.0, file.size() / 1048576.0 + records_mb);
  }
  unlink(sink_path.c_str());
  return 0;
}
