// The console's string table: every message and keyword text by its id, and
// the small text helpers the dialogs share (installation display names, level
// names). No widget types here: the dialogs' logic and its tests use it alike.
#pragma once

#include <string>

namespace voxal::console {

// String ids.
enum StringId : int {
  kStrNotAccessible = 35,  // "%s was not accessible..."
  kStrKeywordInstallations = 40,
  kStrKeywordServerSettings = 51,
  kStrKeywordContact = 54,
  kStrKeywordBooks = 56,
  kStrKeywordUsers = 57,
  kStrKeywordTutorial = 58,
  kStrKeywordAdministration = 59,
  kStrKeywordGlobalCategories = 60,
  kStrKeywordCategories = 61,
  kStrKeywordPermissions = 62,
  kStrDefaultInstallation = 224,
  kStrInstallationNameChars = 225,
  kStrInstallationNameEmpty = 226,
  kStrInstallationExists = 227,
  kStrInstallationCreateFailed = 228,
  kStrConfirmDeleteInstallation = 229,
  kStrInstallationDeleteFailed = 230,
  kStrMissingBackslash = 231,
  kStrBookNameChars = 232,
  kStrBookAddFailed = 234,
  kStrBookExists = 235,
  kStrBookRenameFailed = 236,
  kStrBookDeleteFailed = 237,
  kStrLevelNone = 238,  // 238..242: None, View, Add, Edit, Admin
  kStrUserExists = 243,
  kStrMemoryAllocation = 244,
  kStrInstallationNotFound = 245,
  kStrUserChanged = 246,
  kStrUserNameEmpty = 247,
  kStrCategoryChanged = 248,
  kStrCategoryComma = 249,
  kStrCategoryExists = 250,
  kStrBookNotFound = 251,
  kStrNoLongerLoggedOn = 252,
  kStrUserGone = 253,
  kStrUserNameInvalid = 786,
  kStrInvalidDate = 789,
  kStrBookQuotaReached = 790,
  kStrHelpMissing = 791,
};

// The text of a string id; "" for an unknown id.
const char* string_text(int id);

// Permission levels 1..5 -> "None".."Admin"; "" outside the range.
const char* level_name(int level);
// "Admin" -> 5; 0 when the text names no level.
int level_from_name(const std::string& name);

// "/" -> "<Default Installation>", "/east" -> "east" (lists and combo boxes).
std::string installation_display_name(const std::string& name);
// "/" -> "<Default Installation>", "/east" -> "/east" (the "Installation:" texts).
std::string installation_label(const std::string& name);
// Back from a display name: "<default installation>" -> "/", "east" -> "/east".
std::string installation_from_display(const std::string& display);

// printf into a std::string.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace voxal::console
