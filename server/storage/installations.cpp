/*
 * Keeps the table of loaded installations as a singly linked list and maps installation names to
 * folders below the data folder, where an installation is a folder holding voxal.kbs.
 * find_installation validates a name, then returns the loaded record or reads one from its file
 * and appends it. Creating, renaming and deleting work on folders and files, then load or drop
 * records to match. build_installation_path composes the paths, and resolve_path_case fixes each
 * component's letter case to what is on disk, helped by FolderListings, a cache of folder listings
 * kept current through inotify events. Edits set bDirty, and write_dirty_installations saves the
 * dirty records.
 */
#include "server/storage/installations.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/storage/logons.h"
#include "server/core/event_log.h"
#include "server/core/file_util.h"
#include "server/storage/abook_cache.h"
#include "server/storage/book_summaries.h"
#include "server/storage/installation_file.h"

namespace voxal {

namespace {

// Head of the loaded-installation list. Records are appended at the tail, so a walk from
// first_installation follows load order.
Installation* table_head = nullptr;

// Only ASCII letters, digits and underscore pass; installation names additionally allow '/',
// checked by the caller.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Walks to the tail on every call, so appending takes time linear in the number of loaded records.
void append_to_table(Installation* record) {
  record->next = nullptr;
  if (table_head == nullptr) {
    table_head = record;
    return;
  }
  Installation* last = table_head;
  while (last->next != nullptr) last = last->next;
  last->next = record;
}

// Walks the links by address so the head and inner records are removed the same way. A record not
// in the list is left alone.
void unlink_from_table(Installation* record) {
  for (Installation** link = &table_head; *link != nullptr; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      record->next = nullptr;
      return;
    }
  }
}

// Compares without regard to letter case, so /Sales and /sales find the same record.
Installation* find_loaded(const char* name) {
  for (Installation* record = table_head; record != nullptr; record = record->next) {
    if (strcasecmp(record->szName, name) == 0) return record;
  }
  return nullptr;
}

// Readable here means it can be opened for reading; the descriptor is closed at once.
bool readable_file(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Folder part of a composed path (everything before the last '/').
bool cut_at_last_slash(char* path) {
  // The path is cut in place. With no '/' the function returns false and the path is unchanged.
  char* slash = strrchr(path, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  return true;
}

// Directory entries of a folder; d_type tells folders from files without a
// stat per entry where the file system reports it.
struct FolderEntry {
  std::string name;
  bool is_folder;
  bool is_file;
};

// Appends every entry except . and .. and returns false only when the folder cannot be opened.
// When d_type is unknown and lstat fails, both flags stay false, so the entry is neither counted
// as a file nor walked as a folder.
bool read_folder(const std::string& folder, std::vector<FolderEntry>& entries) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    bool is_folder = entry->d_type == DT_DIR;
    bool is_file = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      std::string full = folder + "/" + entry->d_name;
      // Symbolic links are not followed: a link loop must not hang a walk.
      if (lstat(full.c_str(), &info) == 0) {
        is_folder = S_ISDIR(info.st_mode);
        is_file = S_ISREG(info.st_mode);
      }
    }
    entries.push_back(FolderEntry{entry->d_name, is_folder, is_file});
  }
  closedir(dir);
  return true;
}

bool has_suffix_nocase(const std::string& name, const char* suffix) {
  size_t length = strlen(suffix);
  // The name must be longer than the suffix, so a file named just .abk does not count.
  return name.size() > length && strcasecmp(name.c_str() + name.size() - length, suffix) == 0;
}

// Counts .abk files in folder and in every folder below it, nested installations included. An
// unreadable folder counts 0.
int count_abooks_below(const std::string& folder) {
  std::vector<FolderEntry> entries;
  if (!read_folder(folder, entries)) return 0;
  int count = 0;
  for (const FolderEntry& entry : entries) {
    if (entry.is_file && has_suffix_nocase(entry.name, ".abk")) ++count;
  }
  for (const FolderEntry& entry : entries) {
    if (entry.is_folder) count += count_abooks_below(folder + "/" + entry.name);
  }
  return count;
}

// Adds folder to out when it holds a readable voxal.kbs, naming it by the path after the data
// folder; the data folder itself becomes "/". Every subfolder is then walked, so nested
// installations are listed too.
void list_below(const std::string& folder, size_t prefix_length, FallibleVector<InstallationName>& out) {
  std::vector<FolderEntry> entries;
  if (!read_folder(folder, entries)) return;
  bool is_installation = false;
  for (const FolderEntry& entry : entries) {
    if (!entry.is_folder && strcasecmp(entry.name.c_str(), "voxal.kbs") == 0 &&
        readable_file((folder + "/" + entry.name).c_str())) {
      is_installation = true;
      break;
    }
  }
  if (is_installation) {
    std::string name = folder.substr(prefix_length);
    if (name.empty()) name = "/";
    // Names too long to fit with their NUL are left out of the list.
    if (name.size() < static_cast<size_t>(kInstallationNameSize)) {
      InstallationName entry{};
      memcpy(entry.name, name.c_str(), name.size() + 1);
      out.push_back(entry);  // may throw std::bad_alloc, caught by list_installations
    }
  }
  for (const FolderEntry& entry : entries) {
    if (entry.is_folder) list_below(folder + "/" + entry.name, prefix_length, out);
  }
}

// Creates every missing folder of path (a folder path), one level at a time,
// starting below the data folder. mkdir on full paths leaves the process's
// current directory alone.
bool create_folders(const char* path) {
  size_t base = strlen(settings().data_folder);
  std::string full(path);
  // The index starts past the data folder, which must already exist. Each '/' and the end of the
  // path mark a prefix to create: for data folder /d and path /d/a/b, /d/a and then /d/a/b are
  // made.
  for (size_t i = base + 1; i <= full.size(); ++i) {
    if (i != full.size() && full[i] != '/') continue;
    std::string prefix = full.substr(0, i);
    if (folder_exists(prefix)) continue;
    if (mkdir(prefix.c_str(), 0755) != 0) {
      LogEvent("Error: %s : %s : %d", "mkdir", system_error_text(errno).c_str(), errno);
      return false;
    }
  }
  return true;
}

void free_record(Installation* record) { delete record; }

// The files an installation saves through a temporary file: its data file,
// its books and their web settings.
bool is_installation_file(const std::string& target) {
  return strcasecmp(target.c_str(), "voxal.kbs") == 0 || has_suffix_nocase(target, ".abk") ||
         has_suffix_nocase(target, ".wst") || has_suffix_nocase(target, ".dav");
}

// Drops a record from the table, writing it first when asked and dirty.
void drop_installation(Installation* record, bool write_first) {
  // A failed write is not reported here; the record is unlinked and freed either way.
  if (write_first && record->bDirty) write_installation_file(*record);
  unlink_from_table(record);
  free_record(record);
}

// Each group of fields sets bDirty only when its value actually changes, so passing the current
// properties again causes no save.
void apply_properties(Installation& record, int book_quota, int expire_month, int expire_day, int expire_year,
                      bool hide_about) {
  if (record.nBookQuota != book_quota) {
    record.nBookQuota = book_quota;
    record.bDirty = true;
  }
  if (record.nExpireMonth != expire_month || record.nExpireDay != expire_day ||
      record.nExpireYear != expire_year) {
    record.nExpireMonth = expire_month;
    record.nExpireDay = expire_day;
    record.nExpireYear = expire_year;
    record.bDirty = true;
  }
  uint32_t flags = hide_about ? (record.dwFlags | INST_HIDE_ABOUT) : (record.dwFlags & ~INST_HIDE_ABOUT);
  if (flags != record.dwFlags) {
    record.dwFlags = flags;
    record.bDirty = true;
  }
}

// The names in folders whose letter case was resolved, kept between requests
// so that a name nobody has (anyone can send one) costs no folder read. Each
// kept folder is watched through inotify; the events, which the server's own
// changes produce as well, are read before every use and drop the listing of
// the folder concerned and of every folder below it.
class FolderListings {
 public:
  // names answers exact lookups. first_by_lower_case maps a lower-cased name to one spelling on
  // disk and is used when the exact name is missing.
  struct Listing {
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::string> first_by_lower_case;  // the first case variant in byte order
  };

  // At exit only the descriptor is closed: the book summaries may already be
  // destroyed, so they are not told (the process is ending anyway).
  ~FolderListings() {
    if (inotify_fd_ >= 0) close(inotify_fd_);
  }

  // Reads the pending change events; cheap when there are none.
  void refresh() {
    if (inotify_fd_ < 0) return;
    // Aligned for inotify_event, because events are read in place from this buffer.
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      ssize_t got = read(inotify_fd_, buffer, sizeof buffer);
      // The descriptor is non-blocking, so an empty queue ends the loop with a failed read instead
      // of waiting.
      if (got <= 0) return;
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Each event is followed by len bytes of name, so the next event starts after both.
        at += sizeof(inotify_event) + event->len;
        // An overflowed queue means events were lost. Every listing is dropped and
        // note_book_folders_unwatched is called, since no listing can be trusted now.
        if (event->mask & IN_Q_OVERFLOW) {
          listings_.clear();
          note_book_folders_unwatched();
          continue;
        }
        auto folder = folder_of_watch_.find(event->wd);
        if (folder == folder_of_watch_.end()) continue;
        note_book_folder_change(folder->second, event->len > 0 ? event->name : "", event->mask);
        // A name appearing, vanishing or moving in the folder, or the folder itself going,
        // invalidates its listing and the listings of every folder below it.
        if (event->mask & kNameChanges) drop_below(folder->second);
        // IN_IGNORED means the kernel ended the watch, so its descriptor is forgotten.
        if (event->mask & IN_IGNORED) folder_of_watch_.erase(folder);
      }
    }
  }

  // The listing of folder, read now when it is not kept; nullptr when the
  // folder cannot be watched or read (the caller then reads it itself).
  const Listing* find(const std::string& folder) {
    if (auto kept = listings_.find(folder); kept != listings_.end()) return &kept->second;
    if (!open_inotify()) return nullptr;
    // Past kMaxFolders everything, descriptor included, is dropped at once rather than evicting
    // single entries. The descriptor is then opened again.
    if (listings_.size() >= kMaxFolders) reset();
    if (!open_inotify()) return nullptr;
    // Watch first: a change while the folder is read then drops the listing.
    // Writes into files matter to the book summaries, not to the listings.
    const int watch =
        inotify_add_watch(inotify_fd_, folder.c_str(), kNameChanges | IN_MODIFY | IN_CLOSE_WRITE | IN_ONLYDIR);
    // A folder that cannot be watched is not cached, since its listing could not be kept current.
    if (watch < 0) return nullptr;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return nullptr;
    try {
      Listing listing;
      while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        std::string name = entry->d_name;
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        auto [first, added] = listing.first_by_lower_case.emplace(lower, name);
        // When several names differ only in case, the smallest in byte order wins, so the choice
        // does not depend on readdir's order.
        if (!added && name < first->second) first->second = name;
        listing.names.insert(std::move(name));
      }
      closedir(dir);
      folder_of_watch_[watch] = folder;
      // The listing is kept only once the whole folder has been read.
      return &(listings_[folder] = std::move(listing));
    } catch (const std::bad_alloc&) {
      closedir(dir);
      return nullptr;
    }
  }

 private:
  static constexpr size_t kMaxFolders = 4096;
  // IN_IGNORED is included so that the end of a watch also drops the listing.
  static constexpr uint32_t kNameChanges =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

  bool open_inotify() {
    if (inotify_fd_ < 0) inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return inotify_fd_ >= 0;
  }

  // Removes folder's listing and every listing whose path continues with folder followed by '/'.
  // For /d/a, /d/a/b goes but /d/ab stays.
  void drop_below(const std::string& folder) {
    for (auto it = listings_.begin(); it != listings_.end();) {
      const std::string& kept = it->first;
      const bool below = kept == folder || (kept.size() > folder.size() && kept.compare(0, folder.size(), folder) == 0 &&
                                            kept[folder.size()] == '/');
      it = below ? listings_.erase(it) : std::next(it);
    }
  }

  // Forgets every listing; closing the descriptor ends every watch.
  void reset() {
    if (inotify_fd_ >= 0) note_book_folders_unwatched();
    listings_.clear();
    folder_of_watch_.clear();
    if (inotify_fd_ >= 0) close(inotify_fd_);
    inotify_fd_ = -1;
  }

  int inotify_fd_ = -1;
  std::unordered_map<std::string, Listing> listings_;
  std::unordered_map<int, std::string> folder_of_watch_;
};

FolderListings folder_listings;

}  // namespace

// Accepts only names that start with '/', do not end with '/' unless they are just "/", hold only
// name characters and '/', and contain no "..". The length must be below both limit and out_size
// so that the copy fits with its NUL; with a 64-byte buffer, names of up to 63 characters pass.
bool validate_installation_name(const char* name, char* out, size_t out_size, size_t limit) {
  if (name == nullptr) return false;
  size_t length = strnlen(name, limit);
  if (length >= limit || length >= out_size || length < 1) return false;
  if (name[0] != '/') return false;
  if (length > 1 && name[length - 1] == '/') return false;
  for (size_t i = 0; i < length; ++i) {
    if (!is_name_char(name[i]) && name[i] != '/') return false;
  }
  if (strstr(name, "..") != nullptr) return false;
  memcpy(out, name, length + 1);
  return true;
}

// Changes each path component after base_length, in place, to the spelling found on disk when the
// exact spelling is missing. The path's length never changes. It stops at the first component that
// exists in no case, or at one containing '*'.
void resolve_path_case(char* path, size_t base_length) {
  // Pending change events are applied first, so no stale listing is trusted.
  folder_listings.refresh();
  size_t length = strlen(path);
  size_t start = base_length;
  while (start < length) {
    if (path[start] == '/') {
      ++start;
      continue;
    }
    size_t end = start;
    while (end < length && path[end] != '/') ++end;
    std::string component(path + start, end - start);
    if (component.find('*') != std::string::npos) return;  // a search pattern
    // The parent is the path up to the '/' before this component; a component right after the root
    // gets "/".
    std::string parent(path, start > 0 ? start - 1 : 0);
    if (parent.empty()) parent = "/";
    if (const FolderListings::Listing* listing = folder_listings.find(parent)) {
      if (listing->names.count(component) == 0) {
        std::string lower = component;
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        auto first = listing->first_by_lower_case.find(lower);
        // Nothing by that name: the rest cannot exist either; keep it as
        // given so that creation uses the caller's spelling.
        if (first == listing->first_by_lower_case.end()) return;
        // Lower-casing maps byte for byte, so the found name has the component's length and
        // overwrites it in place.
        memcpy(path + start, first->second.data(), first->second.size());
      }
      start = end + 1;
      continue;
    }
    // Without a usable listing, lstat on the prefix decides. Only a prefix missing as spelled
    // leads to a case-insensitive scan of the parent.
    std::string prefix(path, end);
    struct stat info {};
    if (lstat(prefix.c_str(), &info) != 0) {
      DIR* dir = opendir(parent.c_str());
      if (dir == nullptr) return;
      std::string best;
      while (dirent* entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, component.c_str()) != 0) continue;
        // As in the cache, the smallest matching spelling in byte order is taken.
        if (best.empty() || strcmp(entry->d_name, best.c_str()) < 0) best = entry->d_name;
      }
      closedir(dir);
      if (best.empty()) return;
      memcpy(path + start, best.data(), best.size());
    }
    start = end + 1;
  }
}

// Composes the installation's folder without its trailing '/' and asks for its listing, which also
// sets up a watch. Returns false when the name is invalid or the folder cannot be watched or read.
bool watch_installation_folder(const char* installation, std::string& folder) {
  char path[kPathSize];
  if (!build_installation_path(path, installation, "")) return false;
  folder = path;
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder_listings.find(folder) != nullptr;
}

bool build_installation_path(char* out, const char* installation, const char* file_name) {
  char name[kInstallationNameSize];
  if (!validate_installation_name(installation, name, sizeof name, sizeof name)) return false;
  const char* data = settings().data_folder;
  size_t data_length = strlen(data);
  // A first length check before building the string; the exact check follows once the file name is
  // added.
  if (data_length + strlen(name) + 10 >= kPathSize) return false;
  std::string path(data);
  // The root installation "/" lives in the data folder itself, so only one '/' is added.
  if (strcmp(name, "/") == 0) {
    path += "/";
  } else {
    path += name;
    path += "/";
  }
  path += file_name;
  if (path.find("..") != std::string::npos) return false;
  if (path.size() > kPathSize - 1) return false;
  memcpy(out, path.c_str(), path.size() + 1);
  // Only the part after the data folder has its case corrected; the data folder is used as
  // configured.
  resolve_path_case(out, data_length);
  return true;
}

void remove_installation_leftovers(const char* name) {
  char folder[kPathSize];
  if (!build_installation_path(folder, name, "")) return;
  // Only files accepted by is_installation_file are treated as leftovers of interrupted saves.
  remove_leftover_temporary_files(folder, is_installation_file);
}

Installation* first_installation() { return table_head; }

Installation* next_installation(const Installation* installation) {
  return installation == nullptr ? nullptr : installation->next;
}

namespace {

// A fresh installation lets anyone administer it; that must not go unnoticed.
void warn_about_anonymous_admin(const Installation& installation) {
  if (installation.bAnonSysAdmin == 0) return;
  LogEvent("Warning: anonymous users administer installation %s; add a user with installation admin rights and "
           "clear the anonymous admin flag",
           installation.szName);
}

}  // namespace

// Loads a record on first use; later calls return the same record from the table until it is
// dropped.
Installation* find_installation(const char* name) {
  char valid[kInstallationNameSize];
  if (!validate_installation_name(name, valid, sizeof valid, sizeof valid)) return nullptr;
  if (Installation* loaded = find_loaded(valid)) return loaded;
  Installation* record = new (std::nothrow) Installation();
  if (record == nullptr) {
    LogAllocFailure("find_installation", static_cast<long long>(sizeof(Installation)));
    return nullptr;
  }
  if (!read_installation_file(*record, valid)) {
    free_record(record);
    return nullptr;
  }
  // The name is set here, after a successful read, because read_installation_file does not set it;
  // the table keeps the spelling given on first load.
  copy_field(record->szName, sizeof record->szName, valid);
  append_to_table(record);
  warn_about_anonymous_admin(*record);
  // Saves interrupted by a crash or a kill leave their temporary files.
  remove_installation_leftovers(valid);
  return record;
}

Installation* create_installation(const char* name, int book_quota, int expire_month, int expire_day,
                                  int expire_year, bool hide_about) {
  char valid[kInstallationNameSize];
  if (!validate_installation_name(name, valid, sizeof valid, sizeof valid)) return nullptr;
  // find_installation also loads from disk, so an installation that exists but is not loaded yet
  // is refused too.
  if (find_installation(valid) != nullptr) return nullptr;
  char path[kPathSize];
  if (!build_installation_path(path, valid, "voxal.kbs")) return nullptr;
  // A data file that exists but cannot be loaded is never overwritten.
  if (readable_file(path)) return nullptr;
  // Any name other than "/" needs its own folder, which is created level by level when missing.
  if (strlen(valid) > 1) {
    if (!cut_at_last_slash(path)) return nullptr;
    if (!folder_exists(path) && !create_folders(path)) return nullptr;
  }
  Installation* record = new (std::nothrow) Installation();
  if (record == nullptr) {
    LogAllocFailure("create_installation", static_cast<long long>(sizeof(Installation)));
    return nullptr;
  }
  record->nBookQuota = book_quota;
  record->nExpireMonth = expire_month;
  record->nExpireDay = expire_day;
  record->nExpireYear = expire_year;
  if (hide_about) record->dwFlags |= INST_HIDE_ABOUT;
  record->bDirty = true;
  // Appended before the save. If the save fails, the record stays in the table and stays dirty, so
  // write_dirty_installations tries again.
  append_to_table(record);
  copy_field(record->szName, sizeof record->szName, valid);
  write_installation_file(*record);
  warn_about_anonymous_admin(*record);
  return record;
}

// A real rename creates the new installation through create_installation to get its folder, then
// deletes the new data file again. It moves every file of the old folder across and reloads the
// record from the moved voxal.kbs. The properties are applied last and set bDirty only where they
// differ from the moved file's.
RenameResult rename_installation(const char* old_name, const char* new_name, int book_quota, int expire_month,
                                 int expire_day, int expire_year, bool hide_about) {
  // Only the letter case or nothing changed: the same installation, so only
  // its properties are updated.
  if (strcasecmp(old_name, new_name) == 0) {
    Installation* record = find_installation(old_name);
    if (record == nullptr) return RenameResult::kCreateFailed;
    apply_properties(*record, book_quota, expire_month, expire_day, expire_year, hide_about);
    return RenameResult::kOk;
  }
  if (find_installation(new_name) != nullptr) return RenameResult::kNameExists;
  char old_folder[kPathSize];
  if (!build_installation_path(old_folder, old_name, "voxal.kbs") || !cut_at_last_slash(old_folder)) {
    return RenameResult::kCreateFailed;
  }
  end_logons_of_installation(old_name);
  // Open books still point at the old folder; save and drop them now so no
  // later save writes into a folder that is about to move.
  release_abooks_of_installation(old_name, true);
  // Saved before dropping, so the data file that moves holds every change.
  if (Installation* old_record = find_loaded(old_name)) drop_installation(old_record, true);

  Installation* created = create_installation(new_name, book_quota, expire_month, expire_day, expire_year,
                                              hide_about);
  if (created == nullptr) return RenameResult::kCreateFailed;
  char new_kbs[kPathSize];
  bool composed = build_installation_path(new_kbs, new_name, "voxal.kbs");
  // The created record is dropped unsaved, and its data file is removed next so that the old one
  // can take its place.
  drop_installation(created, false);
  if (!composed) return RenameResult::kCreateFailed;
  unlink(new_kbs);
  char new_folder[kPathSize];
  memcpy(new_folder, new_kbs, sizeof new_folder);
  cut_at_last_slash(new_folder);

  std::vector<FolderEntry> entries;
  if (!read_folder(old_folder, entries)) return RenameResult::kCreateFailed;
  // Only files move; subfolders, which may hold nested installations, stay under the old folder.
  for (const FolderEntry& entry : entries) {
    if (!entry.is_file) continue;
    std::string from = std::string(old_folder) + "/" + entry.name;
    std::string to = std::string(new_folder) + "/" + entry.name;
    if (rename(from.c_str(), to.c_str()) != 0) {
      LogEvent("Error: %s : %s : %d", "rename", system_error_text(errno).c_str(), errno);
      return RenameResult::kCreateFailed;
    }
  }
  rmdir(old_folder);  // fails quietly while nested installations remain
  forget_cached_books(old_name);
  forget_cached_books(new_name);
  // Reloaded from the moved data file, since the table now holds neither record.
  Installation* moved = find_installation(new_name);
  if (moved == nullptr) return RenameResult::kCreateFailed;
  apply_properties(*moved, book_quota, expire_month, expire_day, expire_year, hide_about);
  return RenameResult::kOk;
}

bool delete_installation(const char* name) {
  char folder[kPathSize];
  if (!build_installation_path(folder, name, "voxal.kbs") || !cut_at_last_slash(folder)) return false;
  end_logons_of_installation(name);
  // Books of a deleted installation are dropped unsaved: a later save would
  // bring their files back.
  release_abooks_of_installation(name, false);
  if (Installation* record = find_loaded(name)) drop_installation(record, false);
  std::vector<FolderEntry> entries;
  if (read_folder(folder, entries)) {
    for (const FolderEntry& entry : entries) {
      // Only files are removed; nested installations in subfolders survive, and rmdir then fails
      // while any remain.
      if (entry.is_file) unlink((std::string(folder) + "/" + entry.name).c_str());
    }
  }
  rmdir(folder);
  forget_cached_books(name);
  return true;
}

bool list_installations(FallibleVector<InstallationName>& out) {
  out.clear();
  std::string root(settings().data_folder);
  try {
    list_below(root, root.size(), out);
  } catch (const std::bad_alloc&) {
    // The logged size is that of the list with one more entry; the partial list is discarded.
    LogAllocFailure("Getting Installation List",
                    static_cast<long long>((out.size() + 1) * sizeof(InstallationName)));
    out.clear();
    return false;
  }
  return true;
}

int count_installation_abooks(const char* name) {
  char path[kPathSize];
  // The file name only serves to compose a path; cutting at the last '/' leaves the installation
  // folder.
  if (!build_installation_path(path, name, "junk")) {
    LogEvent("Failed to validate address book file for count_installation_abooks: %s", name);
    return -1;
  }
  if (!cut_at_last_slash(path)) {
    LogEvent("Missing backslash error 1: %s", name);
    return -1;
  }
  return count_abooks_below(path);
}

bool installation_expired(const Installation& installation, const SystemTime& today) {
  // nExpireMonth of -1 means the installation never expires.
  if (installation.nExpireMonth == -1) return false;
  // Compares year, then month, then day, so an installation expiring on day 15 of a month is still
  // valid on the 15th and expired on the 16th.
  if (installation.nExpireYear != today.wYear) return installation.nExpireYear < today.wYear;
  if (installation.nExpireMonth != today.wMonth) return installation.nExpireMonth < today.wMonth;
  return installation.nExpireDay < today.wDay;
}

bool installation_locked(const char* name) {
  char path[kPathSize];
  // An installation counts as locked while a readable lock.txt is in its folder.
  if (!build_installation_path(path, name, "lock.txt")) return false;
  return readable_file(path);
}

bool check_book_quota(const char* name) {
  int count = count_installation_abooks(name);
  if (count < 0) return false;
  Installation* installation = find_installation(name);
  if (installation == nullptr) {
    LogEvent("Installation not found while checking the book quota: %s", name);
    return false;
  }
  // A quota of -1 means no limit. Otherwise one more book is allowed while the count is below the
  // quota: quota 5 with 4 books passes, and with 5 books it fails. Books of nested installations
  // count too, since the count walks every subfolder.
  if (installation->nBookQuota == -1 || count < installation->nBookQuota) return true;
  LogEvent("Quota of address books reached for %s: %d", name, count);
  return false;
}

bool validate_calendar_date(int month, int day, int* year) {
  // Two-digit years are widened in place: 0–39 become 2000–2039 and 40–99 become 1940–1999, so 7
  // becomes 2007 and 85 becomes 1985.
  if (*year >= 0 && *year < 100) *year += *year < 40 ? 2000 : 1900;
  if (month < 1 || month > 12 || day < 1) return false;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int length = kDays[month - 1];
  // February gets 29 days in Gregorian leap years: years divisible by 4 but not by 100, or
  // divisible by 400.
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (month == 2 && leap) length = 29;
  return day <= length;
}

// Failed saves leave bDirty set, so a later call tries them again.
void write_dirty_installations() {
  for (Installation* record = table_head; record != nullptr; record = record->next) {
    if (record->bDirty) write_installation_file(*record);
  }
}

// Frees every record without saving; call write_dirty_installations first to keep unsaved changes.
void free_all_installations() {
  while (table_head != nullptr) {
    Installation* record = table_head;
    table_head = record->next;
    free_record(record);
  }
}

bool valid_user_name(const char* name) {
  size_t length = strnlen(name, kUsernameSize);
  // The length must be 1 to kUsernameSize - 1 characters, all of them name characters.
  if (length < 1 || length >= static_cast<size_t>(kUsernameSize)) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!is_name_char(name[i])) return false;
  }
  return true;
}

bool valid_category_name(const char* name) {
  size_t length = strnlen(name, kCategoryNameSize);
  // Any bytes except a comma are accepted, with a length from 1 to kCategoryNameSize - 1.
  return length >= 1 && length < static_cast<size_t>(kCategoryNameSize) && memchr(name, ',', length) == nullptr;
}

int find_user(const Installation& installation, const char* username) {
  for (size_t i = 0; i < installation.users.size(); ++i) {
    // User names compare with letter case, unlike categories in find_category.
    if (strncmp(installation.users[i].szUsername, username, kUsernameSize) == 0) return static_cast<int>(i);
  }
  return -1;
}

int find_category(const FallibleVector<CategoryEntry>& list, const char* name, int except_index) {
  for (size_t i = 0; i < list.size(); ++i) {
    // except_index skips one entry, so an entry can be checked against the others without matching
    // itself; -1 checks them all.
    if (static_cast<int>(i) == except_index) continue;
    if (strncasecmp(list[i].szName, name, kCategoryNameSize) == 0) return static_cast<int>(i);
  }
  return -1;
}

bool add_user(Installation& installation, const UserEntry& entry, const char* alloc_label) {
  try {
    // No duplicate check is made here; callers use find_user for that.
    installation.users.push_back(entry);
  } catch (const std::bad_alloc&) {
    LogAllocFailure(alloc_label, static_cast<long long>((installation.users.size() + 1) * sizeof(UserEntry)));
    return false;
  }
  installation.bDirty = true;
  return true;
}

void delete_user(Installation& installation, size_t index) {
  // An index out of range changes nothing and leaves bDirty as it was.
  if (index >= installation.users.size()) return;
  installation.users.erase(installation.users.begin() + static_cast<std::ptrdiff_t>(index));
  installation.bDirty = true;
}

bool add_global_category(Installation& installation, const CategoryEntry& entry, const char* alloc_label) {
  try {
    installation.global_cats.push_back(entry);
  } catch (const std::bad_alloc&) {
    LogAllocFailure(alloc_label,
                    static_cast<long long>((installation.global_cats.size() + 1) * sizeof(CategoryEntry)));
    return false;
  }
  installation.bDirty = true;
  return true;
}

void delete_global_category(Installation& installation, size_t index) {
  // An index out of range changes nothing and leaves bDirty as it was.
  if (index >= installation.global_cats.size()) return;
  installation.global_cats.erase(installation.global_cats.begin() + static_cast<std::ptrdiff_t>(index));
  installation.bDirty = true;
}

}  // namespace voxal
