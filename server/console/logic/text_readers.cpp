/*
 * Turns what the administrator types into values the dialogs can store: numbers read leniently
 * from the first digits, the public address forced to HTTPS, installation names given one leading
 * slash, and book and user names checked against a character set and a length.
 */
#include "server/console/logic/text_readers.h"

#include <cctype>
#include <climits>
#include <strings.h>

namespace voxal::console {

namespace {

// isascii comes first so that bytes above 127 never count as letters in a locale where isalnum
// would accept them.
bool is_name_character(char c) { return isascii(static_cast<unsigned char>(c)) && (isalnum(static_cast<unsigned char>(c)) || c == '_'); }

bool valid_word(const std::string& text, size_t limit) {
  if (text.empty() || text.size() > limit) return false;
  for (char c : text) {
    if (!is_name_character(c)) return false;
  }
  return true;
}

}  // namespace

int read_decimal(const std::string& text) {
  size_t position = 0;
  while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) ++position;
  bool negative = false;
  if (position < text.size() && (text[position] == '-' || text[position] == '+')) {
    negative = text[position] == '-';
    ++position;
  }
  long long value = 0;
  while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
    value = value * 10 + (text[position] - '0');
    // Capping at INT_MAX + 1 stops overflow on long digit runs and still lets the negation below
    // reach INT_MIN exactly: "-99999999999" gives -2147483648, "99999999999" gives 2147483647.
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;  // stays bounded
    ++position;
  }
  // Text with no digits leaves value 0, so "abc" and "-" both read as 0.
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int read_port_text(const std::string& text) {
  std::string digits;
  // The cut to 63 characters happens before commas are dropped, so "8,080" gives "8080" and 8080.
  for (char c : text.substr(0, kPortTextLimit)) {
    if (c != ',') digits += c;
  }
  return read_decimal(digits);
}

int read_quota_text(const std::string& text) { return read_decimal(text.substr(0, kQuotaTextLimit)); }

std::string trim_blanks(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool normalize_public_address(const std::string& text, std::string& out) {
  out = text.substr(0, kPathTextLimit);
  if (out.empty()) return true;
  if (strncasecmp(out.c_str(), "http://", 7) == 0) return false;
  if (strncasecmp(out.c_str(), "https://", 8) != 0) {
    if (out.size() + 8 > kPathTextLimit) out.resize(251);
    out = "https://" + out;
  }
  return true;
}

int normalize_installation_name(const std::string& text, bool add_mode, std::string& out) {
  constexpr int kCharacters = 225;
  constexpr int kEmpty = 226;
  std::string name = text.substr(0, kInstallationNameLimit);
  for (char c : name) {
    // The character check runs before the empty check, so any other character gives 225 even in a
    // name that would otherwise be valid.
    if (!is_name_character(c) && c != '/') return kCharacters;
  }
  if (name.empty()) return kEmpty;
  if (name[0] != '/') name = "/" + name;
  // Only one trailing slash goes: "east/" becomes "/east", "east//" becomes "/east/", and "/"
  // alone is kept as the default installation.
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  if (add_mode && name == "/") return kEmpty;
  out = name;
  return 0;
}

bool valid_book_name_text(const std::string& text) { return valid_word(text, kBookNameLimit); }
bool valid_user_name_text(const std::string& text) { return valid_word(text, kUserNameLimit); }

}  // namespace voxal::console
