// Storage benchmark: opening and saving a 10,000-contact book against the
// raw read()/write()+fsync() of the same bytes, the memory of an open book,
// a housekeeping pass over 100 clean books, and listing 1,000 installations.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "server/core/fallible.h"
#include "server/storage/logons.h"
#include "server/core/settings.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "server/storage/storage.h"

using namespace voxal;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Elapsed steady-clock time in fractional milliseconds, so runs shorter than a millisecond still
// compare.
double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Best of several runs, so page-cache warm-up does not decide the ratio.
template <class F>
double best_of(int runs, F body) {
  // Starts far above any real time, so the first run always replaces it. Every caller here passes
  // 5 runs, and only the fastest run's time is returned.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = SteadyClock::now();
    body();
    best = std::min(best, ms_since(start));
  }
  return best;
}

// Reads the file into the caller's buffer, which is already sized to the file and already touched,
// so the timed runs pay no page faults on the destination. A short read, end of file or an error
// ends the loop early.
double raw_read(const std::string& path, std::vector<char>& buffer) {
  return best_of(5, [&] {
    int fd = open(path.c_str(), O_RDONLY);
    size_t done = 0;
    while (done < buffer.size()) {
      ssize_t got = read(fd, buffer.data() + done, buffer.size() - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    close(fd);
  });
}

// The same read into memory allocated for it, as any reader of the file
// must: page faults on fresh memory are part of the physical cost. The
// memory comes from the allocator the server uses for large blocks.
double raw_read_fresh(const std::string& path, size_t size) {
  // Each run allocates a new block, so every run, not only the first, pays for faulting in
  // untouched pages.
  return best_of(5, [&] {
    char* fresh = static_cast<char*>(voxal::allocate_bytes(size));
    int fd = open(path.c_str(), O_RDONLY);
    size_t done = 0;
    while (done < size) {
      ssize_t got = read(fd, fresh + done, size - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    close(fd);
    free(fresh);
  });
}

// Writes the same bytes the raw read filled. The fsync puts the device flush inside the timed
// body, so the flush is part of the reference that save_abook is compared with.
double raw_write(const std::string& path, const std::vector<char>& buffer) {
  return best_of(5, [&] {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    size_t done = 0;
    while (done < buffer.size()) {
      ssize_t put = write(fd, buffer.data() + done, buffer.size() - done);
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    fsync(fd);
    close(fd);
  });
}

// Estimates an open book's memory from the capacities of its vectors and web strings, not from
// what the allocator really holds.
size_t book_memory(const AbookData& book) {
  size_t bytes = sizeof book + book.contacts.capacity() * sizeof(AbItem) +
                 book.texts.capacity() * sizeof(ContactTexts) + book.categories.capacity() * sizeof(CategoryEntry) +
                 book.perms.capacity() * sizeof(PermEntry) + book.web.banner.capacity() +
                 book.web.header.capacity() + book.web.footer.capacity();
  // Each separately allocated text also costs malloc's 16-byte header,
  // rounded to 16 bytes.
  for (const ContactTexts& t : book.texts) {
    // Adds only the rounding overhead: capacity plus 8, rounded up to a multiple of 16, minus the
    // capacity already counted. A capacity of 200 gives (200 + 8 + 15) / 16 * 16 = 208, so 8 bytes
    // are added.
    if (t.note.capacity()) bytes += (t.note.capacity() + 8 + 15) / 16 * 16 - t.note.capacity();
    if (t.extra.capacity()) bytes += (t.extra.capacity() + 8 + 15) / 16 * 16 - t.extra.capacity();
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/tmp/voxal-storage-bench";
  // Everything under root is deleted first, so each run starts from an empty data folder. It is
  // deleted again at the end.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/data");
  std::string data = root + "/data";
  // The storage layer is pointed at the fresh data folder before storage_start runs.
  strcpy(settings().data_folder, data.c_str());
  storage_start();
  Installation* installation = create_installation("/bench", -1, -1, -1, -1, false);
  if (installation == nullptr) {
    fprintf(stderr, "cannot create the installation\n");
    return 1;
  }

  // A book of 10,000 contacts with 200-byte notes.
  AbookProperties properties{};
  strcpy(properties.szAbookName, "Big");
  AbookData* book = AddAbook("/bench", "Big", true, &properties);
  // 199 characters plus the terminating NUL, so each note is passed as 200 bytes.
  std::string note(199, 'n');
  for (int i = 0; i < 10000; ++i) {
    AbItem item;
    ContactTexts texts;
    initialize_new_abitem(item, texts);
    snprintf(item.szLastName, sizeof item.szLastName, "Contact%05d", i);
    // Ids run from 1 to 10,000.
    item.nID = i + 1;
    append_contact(*book, item, note.c_str(), note.size() + 1, nullptr, 0, "bench");
  }
  // Marked dirty so save_abook writes it, then released so that the timed opens below read the
  // file rather than a cached book.
  book->bDirty = true;
  save_abook(*book);
  release_all_abooks();
  // The file's place follows from the installation name /bench and the book name Big.
  const std::string path = data + "/bench/Big.abk";
  const size_t file_size = std::filesystem::file_size(path);

  std::vector<char> buffer(file_size);
  double read_ms = raw_read(path, buffer);
  double fresh_read_ms = raw_read_fresh(path, file_size);
  double write_ms = raw_write(root + "/raw.bin", buffer);

  AbookData* opened = nullptr;
  // Each run first deletes the book the previous run opened (nothing on the first run) and then
  // opens it again. The book opened last stays open for the save timing.
  double open_ms = best_of(5, [&] {
    delete opened;
    opened = OpenAbookFromDisk(installation, "Big");
  });
  double save_ms = best_of(5, [&] {
    // Set before every save, so each of the five runs writes the whole book.
    opened->bDirty = true;
    save_abook(*opened);
  });
  size_t memory = book_memory(*opened);
  delete opened;

  printf("book file: %zu bytes (%.1f MB), 10000 contacts\n", file_size, file_size / 1e6);
  printf("raw read:          %8.2f ms\n", read_ms);
  printf("raw read (fresh):  %8.2f ms\n", fresh_read_ms);
  printf("OpenAbookFromDisk: %8.2f ms  ratio %.2f to raw read, %.2f to raw read into fresh memory (target <= 1.5)\n",
         open_ms, open_ms / read_ms, open_ms / fresh_read_ms);
  printf("raw write+fsync:   %8.2f ms\n", write_ms);
  printf("save_abook:        %8.2f ms  ratio %.2f (target <= 1.5)\n", save_ms, save_ms / write_ms);
  printf("open book memory:  %zu bytes  ratio %.3f (target <= 1.1)\n", memory,
         static_cast<double>(memory) / static_cast<double>(file_size));

  // Housekeeping over 100 open, clean books with recent logons.
  for (int i = 0; i < 100; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Small%03d", i);
    strcpy(properties.szAbookName, name);
    AddAbook("/bench", name, true, &properties);
    LogonHandle* logon = new_logon();
    strcpy(logon->szInstallation, "/bench");
    strcpy(logon->szAbookName, name);
    logon->stLastAccess = utc_system_time();
  }
  // Cleared before timing, so the passes measure housekeeping while the installation itself is
  // unchanged.
  installation->bDirty = false;
  double pass_ms = best_of(5, [] { housekeeping_pass(); });
  // Counted after the passes, so the printed number is the books in /bench that stayed open
  // through them.
  int still_open = count_open_abooks("/bench");
  printf("housekeeping pass over %d clean books: %.3f ms\n", still_open, pass_ms);

  // list_installations over 1,000 installations.
  for (int i = 0; i < 1000; ++i) {
    char name[64];
    // Groups 100 sites under each of ten parents: i = 523 gives /org05/site523.
    snprintf(name, sizeof name, "/org%02d/site%03d", i / 100, i);
    create_installation(name, -1, -1, -1, -1, false);
  }
  FallibleVector<InstallationName> names;
  double list_ms = best_of(5, [&] { list_installations(names); });
  printf("list_installations: %zu installations in %.2f ms\n", names.size(), list_ms);

  // Storage is shut down before its folder is deleted.
  storage_exit();
  std::filesystem::remove_all(root);
  return 0;
}
