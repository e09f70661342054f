#include "server/storage/book_summaries.h"

#include <cstring>
#include <new>
#include <strings.h>
#include <sys/inotify.h>
#include <unordered_map>
#include <vector>

#include "server/core/event_log.h"
#include "server/core/text.h"
#include "server/storage/installations.h"
#include "server/storage/web_settings.h"

namespace voxal {

namespace {

// Bounds on what is kept; beyond them everything is dropped and read again.
constexpr size_t kMaxFolders = 1024;
constexpr size_t kMaxSummariesPerFolder = 100000;
constexpr size_t kMaxPendingChanges = 4096;

struct FolderBooks {
  std::shared_ptr<const BookListing> listing;  // nullptr: read it again
  std::unordered_map<std::string, std::shared_ptr<BookSummary>> summaries;  // by book name as asked
};

// A change reported by inotify, applied at the next use of the cache (the
// report arrives while files are being read, with summaries being built).
struct PendingChange {
  enum class Kind { kBook, kListing, kBelow } kind;
  std::string folder;  // kBelow: the folder and everything under it
  std::string book;    // kBook and kListing: the book whose summary goes
};

std::unordered_map<std::string, FolderBooks> folders;
std::vector<PendingChange> pending_changes;
bool forget_everything = false;

bool is_below(const std::string& kept, const std::string& folder) {
  return kept == folder ||
         (kept.size() > folder.size() && kept.compare(0, folder.size(), folder) == 0 && kept[folder.size()] == '/');
}

void drop_below(const std::string& folder) {
  for (auto it = folders.begin(); it != folders.end();) it = is_below(it->first, folder) ? folders.erase(it) : std::next(it);
}

// Drops the summaries of every book named book without regard to case: its
// files are found that way.
void drop_book(FolderBooks& kept, const std::string& book) {
  for (auto it = kept.summaries.begin(); it != kept.summaries.end();) {
    it = strcasecmp(it->first.c_str(), book.c_str()) == 0 ? kept.summaries.erase(it) : std::next(it);
  }
}

void apply(const PendingChange& change) {
  if (change.kind == PendingChange::Kind::kBelow) {
    drop_below(change.folder);
    return;
  }
  auto kept = folders.find(change.folder);
  if (kept == folders.end()) return;
  if (change.kind == PendingChange::Kind::kListing) kept->second.listing.reset();
  drop_book(kept->second, change.book);
}

void apply_pending_changes() {
  if (forget_everything) {
    folders.clear();
    pending_changes.clear();
    forget_everything = false;
    return;
  }
  for (const PendingChange& change : pending_changes) apply(change);
  pending_changes.clear();
}

void add_pending(PendingChange::Kind kind, const std::string& folder, std::string book) {
  if (forget_everything) return;
  if (pending_changes.size() >= kMaxPendingChanges) {
    forget_everything = true;
    pending_changes.clear();
    return;
  }
  try {
    pending_changes.push_back(PendingChange{kind, folder, std::move(book)});
  } catch (const std::bad_alloc&) {
    forget_everything = true;
    pending_changes.clear();
  }
}

// The stem of a book's .abk or .wst file name; false for other files.
bool book_file_stem(const char* name, std::string& stem, bool& book_file) {
  const size_t length = strlen(name);
  if (length <= 4) return false;
  const char* extension = name + length - 4;
  book_file = strcasecmp(extension, ".abk") == 0;
  if (!book_file && strcasecmp(extension, ".wst") != 0) return false;
  stem.assign(name, length - 4);
  return true;
}

bool installation_folder(const char* installation, std::string& folder) {
  char path[kPathSize];
  if (!build_installation_path(path, installation, "")) return false;
  folder = path;
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return true;
}

// The kept entry of a watched folder, nullptr when nothing may be kept.
FolderBooks* kept_folder(const std::string& folder) {
  try {
    if (auto kept = folders.find(folder); kept != folders.end()) return &kept->second;
    if (folders.size() >= kMaxFolders) folders.clear();
    return &folders[folder];
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<BookSummary> read_summary(const char* installation, const char* book) {
  std::shared_ptr<BookSummary> summary;
  try {
    summary = std::make_shared<BookSummary>();
  } catch (const std::bad_alloc&) {
    LogAllocFailure("cached_book_summary", static_cast<long long>(sizeof(BookSummary)));
    return nullptr;
  }
  peek_book_permissions(installation, book, summary->permissions);
  WebSettingsData settings;
  OpenWebSettingsFromDisk(settings, installation, book);
  const WebSettings& record = settings.record;
  try {
    summary->description.assign(record.szDescription, strnlen(record.szDescription, sizeof record.szDescription));
  } catch (const std::bad_alloc&) {
    free_web_settings(settings);
    LogAllocFailure("cached_book_summary", static_cast<long long>(sizeof record.szDescription));
    return nullptr;
  }
  summary->delete_all_permission = record.wDelAllPerm;
  summary->export_permission = record.wExportPerm;
  free_web_settings(settings);
  return summary;
}

}  // namespace

std::shared_ptr<const BookListing> cached_book_listing(const char* installation) {
  KeptBooks kept_books;
  open_kept_books(installation, kept_books);
  return cached_book_listing(kept_books);
}

std::shared_ptr<const BookListing> cached_book_listing(const KeptBooks& kept_books) {
  apply_pending_changes();
  FolderBooks* kept = kept_books.watched ? kept_folder(kept_books.folder) : nullptr;
  if (kept != nullptr && kept->listing != nullptr) return kept->listing;
  std::shared_ptr<BookListing> listing;
  try {
    listing = std::make_shared<BookListing>();
  } catch (const std::bad_alloc&) {
    LogAllocFailure("Getting Address Book List", static_cast<long long>(sizeof(BookListing)));
    return nullptr;
  }
  if (!list_abooks(kept_books.installation, *listing)) return nullptr;
  if (kept != nullptr) kept->listing = listing;
  return listing;
}

void open_kept_books(const char* installation, KeptBooks& kept) {
  kept.installation = installation;
  kept.watched = watch_installation_folder(installation, kept.folder);
  apply_pending_changes();
}

std::shared_ptr<BookSummary> cached_book_summary(const char* installation, const char* book) {
  KeptBooks kept_books;
  open_kept_books(installation, kept_books);
  return cached_book_summary(kept_books, book);
}

std::shared_ptr<BookSummary> cached_book_summary(const KeptBooks& kept_books, const char* book) {
  // Changes noted while earlier summaries of this page were read.
  apply_pending_changes();
  FolderBooks* kept = kept_books.watched ? kept_folder(kept_books.folder) : nullptr;
  if (kept != nullptr) {
    if (auto found = kept->summaries.find(book); found != kept->summaries.end()) return found->second;
  }
  std::shared_ptr<BookSummary> summary = read_summary(kept_books.installation, book);
  if (summary == nullptr || kept == nullptr) return summary;
  try {
    if (kept->summaries.size() >= kMaxSummariesPerFolder) kept->summaries.clear();
    kept->summaries[book] = summary;
  } catch (const std::bad_alloc&) {
    // Not kept: read again next time.
  }
  return summary;
}

void forget_cached_book(const char* installation, const char* book) {
  std::string folder;
  if (!installation_folder(installation, folder)) {
    folders.clear();
    return;
  }
  apply_pending_changes();
  auto kept = folders.find(folder);
  if (kept == folders.end()) return;
  kept->second.listing.reset();
  drop_book(kept->second, book);
}

void forget_cached_books(const char* installation) {
  std::string folder;
  if (!installation_folder(installation, folder)) {
    folders.clear();
    return;
  }
  apply_pending_changes();
  drop_below(folder);
}

void note_book_folder_change(const std::string& folder, const char* name, uint32_t mask) {
  constexpr uint32_t kNameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (name[0] == '\0') {  // the folder itself was moved or deleted
    add_pending(PendingChange::Kind::kBelow, folder, "");
    return;
  }
  std::string stem;
  bool book_file = false;
  if (book_file_stem(name, stem, book_file)) {
    const bool listing = book_file && (mask & kNameChanges) != 0;
    add_pending(listing ? PendingChange::Kind::kListing : PendingChange::Kind::kBook, folder, std::move(stem));
  } else if ((mask & IN_ISDIR) != 0 && (mask & kNameChanges) != 0) {
    // A folder below: installations under it may have moved or gone.
    add_pending(PendingChange::Kind::kBelow, folder + "/" + name, "");
  }
}

void note_book_folders_unwatched() {
  forget_everything = true;
  pending_changes.clear();
}

}  // namespace voxal
