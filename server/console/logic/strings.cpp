/*
 * Maps string ids to texts through one fixed table searched in order, and builds permission level
 * names and installation display names on top of it. level_name depends on the level ids 238..242
 * being consecutive in both the table and the StringId enum. format_text fills the "%s" texts such
 * as kStrNotAccessible into a std::string.
 */
#include "server/console/logic/strings.h"

#include <cstdarg>
#include <cstdio>
#include <strings.h>

namespace voxal::console {

namespace {

struct StringEntry {
  int id;
  const char* text;
};

// Ids here must equal the StringId values in the header; a missing id just reads as "".
constexpr StringEntry kStrings[] = {
    {35, "%s was not accessible.\nThe desktop may not be configured to open links."},
    {40, "installations"},
    {51, "server settings"},
    {54, "contact"},
    {56, "address book management in GUI"},
    {57, "user management in GUI"},
    {58, "tutorial"},
    {59, "server administration"},
    {60, "global categories in GUI"},
    {61, "categories in GUI"},
    {62, "permissions in GUI"},
    {224, "<Default Installation>"},
    {225, "Installation names must consist of only alpanumerics, underscores, and forward slashes."},
    {226, "Please enter an installation name."},
    {227, "The newly specified installation name already exists."},
    {228, "Unable to create destination installation."},
    {229, "All address books in this installation will also be deleted.  Are you sure you want to delete this "
          "installation?"},
    {230, "Unable to delete installation."},
    {231, "Missing backslash in path error."},
    {232, "Address book names must consist of alphanumerics or underscores."},
    {234, "Failed to add address book."},
    {235, "This address book already exists."},
    {236, "Rename failed."},
    {237, "Failed to delete address book."},
    {238, "None"},
    {239, "View"},
    {240, "Add"},
    {241, "Edit"},
    {242, "Admin"},
    {243, "This username already exists."},
    {244, "Memory Allocation Error."},
    {245, "Could not find installation."},
    {246, "This username has already been changed."},
    {247, "The username cannot be empty."},
    {248, "This category has already been changed."},
    {249, "Commas are not allowed in category names."},
    {250, "Category name already exists."},
    {251, "The address book could not be found."},
    {252, "User is no longer logged on, refresh list?"},
    {253, "Could no longer find this user."},
    {786, "Username is invalid, it must consist of only alphanumeric and underscore characters."},
    {789, "Invalid date"},
    {790, "This installation has reached its address book quota.  Raise the quota in the installation's "
          "properties or delete an address book first."},
    {791, "The help files could not be read from %s."},
};

}  // namespace

const char* string_text(int id) {
  // A linear scan suffices for this short table; the first entry with the id wins.
  for (const StringEntry& entry : kStrings) {
    if (entry.id == id) return entry.text;
  }
  // Returning "" rather than null lets callers build std::string or compare without a check.
  return "";
}

const char* level_name(int level) {
  if (level < 1 || level > 5) return "";
  // Level 3 maps to 238 + 3 - 1 = 240, the "Add" entry.
  return string_text(kStrLevelNone + level - 1);
}

int level_from_name(const std::string& name) {
  for (int level = 1; level <= 5; ++level) {
    // The comparison is exact and case-sensitive: "Admin" gives 5, "admin" and "" give 0.
    if (name == level_name(level)) return level;
  }
  return 0;
}

std::string installation_display_name(const std::string& name) {
  if (name == "/") return string_text(kStrDefaultInstallation);
  // Names without a leading "/", including "", come back unchanged; "/east" loses only its first
  // character.
  return name.empty() || name[0] != '/' ? name : name.substr(1);
}

std::string installation_label(const std::string& name) {
  return name == "/" ? string_text(kStrDefaultInstallation) : name;
}

std::string installation_from_display(const std::string& display) {
  // The default label matches without regard to case, so "<DEFAULT INSTALLATION>" also maps to
  // "/".
  if (strcasecmp(display.c_str(), string_text(kStrDefaultInstallation)) == 0) return "/";
  return "/" + display;
}

std::string format_text(const char* format, ...) {
  char buffer[2048];
  va_list arguments;
  va_start(arguments, format);
  // Results longer than 2047 characters are cut there; vsnprintf still ends the buffer with a
  // terminator.
  vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  return buffer;
}

}  // namespace voxal::console
