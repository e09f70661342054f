// Small byte-string helpers shared by the parsers: searches that ignore ASCII
// letter case, bounded searches in buffers that may hold NUL bytes, and
// bounded copies into fixed-width text fields.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace voxal {

// First occurrence of pattern in the NUL-terminated text, ignoring ASCII
// letter case; nullptr when absent.
const char* FindNoCase(const char* text, const char* pattern);
// The same within the first length bytes of text.
const char* find_no_case(const char* text, size_t length, const char* pattern);
// First occurrence of a byte pattern within length bytes.
const char* find_bytes(const char* text, size_t length, const char* pattern, size_t pattern_length);

// The value 0..15 of a hexadecimal digit in either case, -1 for any other byte.
int hex_digit_value(char c);

// Header fields of a request's header block (request line first, lines
// ending in CR LF). A field counts only where its whole name starts a line
// and is followed by optional blanks and a colon, so a target or a longer
// name holding the same letters never matches. Returns how many such fields
// there are; value receives the first one's value without surrounding blanks.
int find_header_field(const char* headers, size_t length, const char* name, std::string_view* value);

// Runs of spaces, tabs, CR and LF become one space; both ends are trimmed.
std::string collapse_white_space(std::string_view text);
// The text without spaces, tabs, CR and LF at either end.
std::string_view trim_white_space(std::string_view text);

// Copies at most size - 1 bytes and always terminates.
inline void copy_field(char* destination, size_t size, const char* source) {
  if (size == 0) return;
  size_t length = strnlen(source, size - 1);
  std::memcpy(destination, source, length);
  destination[length] = '\0';
}

template <size_t N>
inline void copy_field(char (&destination)[N], const char* source) {
  copy_field(destination, N, source);
}

}  // namespace voxal
