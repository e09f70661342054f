// Readers for what the administrator types into the dialogs: numbers as the
// edit fields give them ("8,080", "1500", "abc"), the public HTTPS address
// and installation names. Pure functions, shared by the dialogs and the fuzzer.
#pragma once

#include <string>

namespace voxal::console {

constexpr size_t kPortTextLimit = 63;
constexpr size_t kQuotaTextLimit = 14;
constexpr size_t kInstallationNameLimit = 126;
constexpr size_t kBookNameLimit = 63;
constexpr size_t kUserNameLimit = 31;
constexpr size_t kPasswordLimit = 15;
constexpr size_t kCategoryNameLimit = 15;
constexpr size_t kPathTextLimit = 259;

// The leading decimal number of text (after blanks and an optional sign);
// 0 when there is none; clamped to the int range.
int read_decimal(const std::string& text);
// A port field: at most 63 characters, every comma removed, then a decimal.
int read_port_text(const std::string& text);
// The quota field: at most 14 characters read as a decimal, no range check.
int read_quota_text(const std::string& text);
// Spaces and tabs removed at both ends.
std::string trim_blanks(const std::string& text);

// The public HTTPS address: "" stays ""; "http://..." (any case) is refused
// (false); one without "https://" gets it in front, cut first to 251
// characters when it would not fit in 259.
bool normalize_public_address(const std::string& text, std::string& out);

// An installation name as typed: returns 0 and the name with a leading "/"
// and without one trailing "/", or the string id that refuses it (225 for a
// character other than letters, digits, '_' and '/', 226 when empty, or
// "/" alone in add mode).
int normalize_installation_name(const std::string& text, bool add_mode, std::string& out);

// 1..63 letters, digits or '_'.
bool valid_book_name_text(const std::string& text);
// 1..31 letters, digits or '_'.
bool valid_user_name_text(const std::string& text);

}  // namespace voxal::console
