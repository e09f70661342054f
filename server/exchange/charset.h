// Character-set conversion of imported values into a book's character set
// (glibc iconv). Books hold 8-bit text in their own set; a file that declares
// its encoding is converted, a file that declares nothing is taken as it is.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/core/fallible.h"

namespace voxal {

// The set a book without one uses.
inline constexpr char kDefaultCharset[] = "windows-1252";

// True for the names of UTF-8 ("UTF-8", "utf8", letter case ignored).
bool is_utf8_name(std::string_view name);
// True when both names stand for the same set (letter case, "-" and "_"
// ignored).
bool same_charset(std::string_view a, std::string_view b);

// One conversion from a file's set to a book's. Inactive (values pass
// unchanged) when the sets are the same or iconv knows either not.
class CharsetConverter {
 public:
  CharsetConverter(const char* from, const char* to);
  ~CharsetConverter();
  CharsetConverter(const CharsetConverter&) = delete;
  CharsetConverter& operator=(const CharsetConverter&) = delete;

  bool active() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  // Converts text into out (replaced). Characters the target cannot hold and
  // bytes that are no character of the source become "?"; returns true when
  // that happened. Throws std::bad_alloc when out cannot grow.
  bool convert(std::string_view text, ByteVector& out);

 private:
  iconv_t handle_ = reinterpret_cast<iconv_t>(-1);
  bool from_utf8_ = false;
};

// A single-byte set's conversion to UTF-8 as a table of its 256 bytes: the
// same bytes CharsetConverter gives ("?" for a byte that is no character),
// without a call into iconv per value. Rendering a book's cards converts
// every text field of every contact.
class SingleByteToUtf8 {
 public:
  // Appends text converted; throws std::bad_alloc when out cannot grow.
  void append(std::string& out, std::string_view text) const;
  // True when text is the same in UTF-8 (only bytes this set keeps as they are).
  bool unchanged(std::string_view text) const;

 private:
  friend const SingleByteToUtf8* single_byte_to_utf8(std::string_view charset);
  // The table of a set, or nullptr when it is not such a set.
  static std::unique_ptr<SingleByteToUtf8> make(const std::string& charset);

  char bytes_[256][4] = {};
  uint8_t lengths_[256] = {};
  bool ascii_unchanged_ = false;
};

// The table of a set whose every byte converts alone and the same wherever it
// stands (checked against iconv when first asked); nullptr for UTF-8,
// multi-byte or stateful sets and names iconv does not know. Tables are made
// once per set and kept for the life of the process.
const SingleByteToUtf8* single_byte_to_utf8(std::string_view charset);

// The length of the longest prefix of text within limit bytes that does not
// end inside a UTF-8 sequence.
size_t utf8_cut(std::string_view text, size_t limit);

}  // namespace voxal
