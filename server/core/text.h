// Small byte-string helpers shared by the parsers: searches that ignore ASCII
// letter case, bounded searches in buffers that may hold NUL bytes, and
// bounded copies into fixed-width text fields.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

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
// Calls on_value(std::string_view value) for every such field, in the order
// sent, while it returns true: a list field sent on several lines is one
// list, its values joined by commas.
template <class OnValue>
void for_each_header_field(const char* headers, size_t length, const char* name, OnValue on_value) {
  if (headers == nullptr) return;
  const size_t name_length = std::strlen(name);
  const char* end = headers + length;
  const char* line = static_cast<const char*>(std::memchr(headers, '\n', length));
  while (line != nullptr && ++line < end) {
    const char* line_end = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (line_end == nullptr) line_end = end;
    const char* stop = line_end;
    if (stop > line && stop[-1] == '\r') --stop;
    if (stop == line) break;  // the blank line ends the header block
    if (static_cast<size_t>(stop - line) > name_length && strncasecmp(line, name, name_length) == 0) {
      const char* at = line + name_length;
      while (at < stop && (*at == ' ' || *at == '\t')) ++at;
      if (at < stop && *at == ':') {
        ++at;
        while (at < stop && (*at == ' ' || *at == '\t')) ++at;
        const char* value_end = stop;
        while (value_end > at && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
        if (!on_value(std::string_view(at, static_cast<size_t>(value_end - at)))) return;
      }
    }
    line = line_end < end ? line_end : nullptr;
  }
}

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
