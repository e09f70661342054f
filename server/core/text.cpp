#include "server/core/text.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace voxal {

namespace {
inline unsigned char upper(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return (byte >= 'a' && byte <= 'z') ? static_cast<unsigned char>(byte - 32) : byte;
}
}  // namespace

const char* find_no_case(const char* text, size_t length, const char* pattern) {
  const size_t pattern_length = std::strlen(pattern);
  if (pattern_length == 0) return text;
  if (length < pattern_length) return nullptr;
  const unsigned char first = upper(pattern[0]);
  const bool first_is_letter = first >= 'A' && first <= 'Z';
  for (size_t position = 0; position + pattern_length <= length; ++position) {
    if (!first_is_letter) {
      // No other case to match: memchr finds the candidates.
      const void* next = std::memchr(text + position, first, length - pattern_length + 1 - position);
      if (next == nullptr) return nullptr;
      position = static_cast<size_t>(static_cast<const char*>(next) - text);
    } else if (upper(text[position]) != first) {
      continue;
    }
    size_t index = 1;
    while (index < pattern_length && upper(text[position + index]) == upper(pattern[index])) ++index;
    if (index == pattern_length) return text + position;
  }
  return nullptr;
}

int find_header_field(const char* headers, size_t length, const char* name, std::string_view* value) {
  int count = 0;
  if (headers == nullptr) return 0;
  for_each_header_field(headers, length, name, [&](std::string_view found) {
    if (count == 0 && value != nullptr) *value = found;
    ++count;
    return true;
  });
  return count;
}

std::string_view trim_white_space(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string collapse_white_space(std::string_view raw) {
  std::string text;
  bool pending_space = false;
  for (char c : raw) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending_space = !text.empty();
      continue;
    }
    if (pending_space) text += ' ';
    pending_space = false;
    text += c;
  }
  return text;
}

const char* FindNoCase(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  return find_no_case(text, std::strlen(text), pattern);
}

const char* find_bytes(const char* text, size_t length, const char* pattern, size_t pattern_length) {
  if (pattern_length == 0) return text;
  if (length < pattern_length) return nullptr;
  const void* found = memmem(text, length, pattern, pattern_length);
  return static_cast<const char*>(found);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace voxal
