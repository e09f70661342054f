// Installations: the folders below the data folder that hold a voxal.kbs,
// their name rules, the only way to compose a path to their files (with
// letter case resolved as a case-blind file system would), and the table of
// loaded installation records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/core/clock.h"
#include "server/core/fallible.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/storage/layouts.h"

namespace voxal {

constexpr uint32_t INST_HIDE_ABOUT = 1;

struct Installation {
  char szName[kInstallationNameSize] = "";  // letter case of the request that loaded it
  int32_t nVersion = 2;
  FallibleVector<CategoryEntry> global_cats;  // nGlobalCats is its size
  FallibleVector<UserEntry> users;            // nUsers is its size
  int32_t nBookQuota = -1;
  int32_t nExpireMonth = -1;
  int32_t nExpireDay = -1;
  int32_t nExpireYear = -1;
  int32_t nAnonPermission = kPermAdmin;
  int32_t bAnonSysAdmin = 1;
  int32_t nDefaultCountryCode = 1;
  char szDefaultAreaCode[16] = "";
  uint32_t dwFlags = 0;
  bool bDirty = false;
  Installation* next = nullptr;
};


// True when name is 1..limit-1 characters of letters, digits, '_' and '/',
// starts with '/', does not end with '/' (except "/") and holds no "..".
bool validate_installation_name(const char* name, char* out, size_t out_size, size_t limit);

// Full path of file_name in the installation's folder; with an empty file
// name the folder with a trailing '/'. Existing components are matched
// without regard to letter case (an exact match wins, otherwise the first
// case variant in byte order); missing ones keep the case given. out must
// hold kPathSize bytes.
bool build_installation_path(char* out, const char* installation, const char* file_name);

// Resolves the letter case of the components of path that lie below base
// (base itself is taken as it is). Used by build_installation_path. Folder
// listings are kept between calls while inotify reports no change in them.
void resolve_path_case(char* path, size_t base_length);

// Makes sure inotify reports changes in the installation's folder (to the
// book summaries); folder receives its path as resolved, without a trailing
// '/'. False when the folder cannot be watched.
bool watch_installation_folder(const char* installation, std::string& folder);

// Removes what interrupted saves left in the installation's folder (its data
// file, books and web settings); runs whenever an installation is loaded.
void remove_installation_leftovers(const char* name);

// The installation table, in load order.
Installation* first_installation();
Installation* next_installation(const Installation* installation);

Installation* find_installation(const char* name);
Installation* create_installation(const char* name, int book_quota, int expire_month, int expire_day,
                                  int expire_year, bool hide_about);

enum class RenameResult {
  kOk,
  kNameExists,    // "The newly specified installation name already exists."
  kCreateFailed,  // "Unable to create destination installation."
};
RenameResult rename_installation(const char* old_name, const char* new_name, int book_quota, int expire_month,
                                 int expire_day, int expire_year, bool hide_about);
// False when the folder path cannot be composed ("Unable to delete installation.").
bool delete_installation(const char* name);

// Every installation on disk, parents before children. False (and an empty
// list) when memory runs out.
bool list_installations(FallibleVector<InstallationName>& out);
// Books in the installation's folder and every folder below it; -1 on failure.
int count_installation_abooks(const char* name);
// today is the local date.
bool installation_expired(const Installation& installation, const SystemTime& today);
bool installation_locked(const char* name);
bool check_book_quota(const char* name);

// A calendar date as typed in the dialogs; a year below 100 becomes 20yy
// below 40 and 19yy otherwise (written back through year).
bool validate_calendar_date(int month, int day, int* year);

// Writes every dirty installation; frees them all when free_records is set.
void write_dirty_installations();
void free_all_installations();

// --- User and global category entries (callers check names first). ---
bool valid_user_name(const char* name);
// 1..15 characters, no comma.
bool valid_category_name(const char* name);
// Index of the user whose name matches byte for byte, or -1.
int find_user(const Installation& installation, const char* username);
// Index of the category whose name matches without regard to case, or -1;
// except_index is skipped (the entry being renamed).
int find_category(const FallibleVector<CategoryEntry>& list, const char* name, int except_index = -1);
// Appends; on memory exhaustion logs alloc_label and returns false.
bool add_user(Installation& installation, const UserEntry& entry, const char* alloc_label);
void delete_user(Installation& installation, size_t index);
bool add_global_category(Installation& installation, const CategoryEntry& entry, const char* alloc_label);
void delete_global_category(Installation& installation, size_t index);


}  // namespace voxal
