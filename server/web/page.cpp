/*
 * Builds HTML pages in a growable, NUL-terminated PageBuffer by replacing [[NAME]] markers and
 * cutting out panels that lie between a pair of equal HTML comments. load_page_template merges the
 * style sheet, handles the About panel and fills the common markers (version, generator, colours,
 * fonts, sizes, charset) from installation and book settings. Per template it caches a
 * CommonMergePlan of marker positions, so later loads only copy text and values. field_merge
 * replaces one marker everywhere, and field_merge_all replaces many, in one pass when no merge
 * could form a new marker. Escaping and encoding helpers append through make_room, which doubles
 * capacity.
 */
#include "server/web/page.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "server/core/event_log.h"
#include "server/core/fallible.h"
#include "server/core/version.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/storage/web_settings.h"
#include "server/web/date_text.h"
#include "server/web/templates.h"

namespace voxal {

namespace {

constexpr size_t kMinimumCapacity = 64;
// Escaping writes at most six bytes for one ("&quot;"), URL encoding five.
constexpr size_t kEscapeWorstCase = 6;

// memcpy of a view that may be empty (and then hold no pointer at all).
inline void copy_bytes(char* destination, std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(destination, bytes.data(), bytes.size());
}

bool is_marker_name_character(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool is_bracket_or_name_character(char c) { return c == '[' || c == ']' || is_marker_name_character(c); }

// "[[NAME]]" with a name of upper-case letters, digits and underscores.
bool is_plain_marker(std::string_view marker) {
  // The shortest plain marker is five bytes, as in "[[A]]"; "[[]]" fails the size test, and the
  // loop checks only the bytes between the bracket pairs.
  if (marker.size() < 5 || marker.substr(0, 2) != "[[" || marker.substr(marker.size() - 2) != "]]") return false;
  for (size_t index = 2; index + 2 < marker.size(); ++index) {
    if (!is_marker_name_character(marker[index])) return false;
  }
  return true;
}

// Markers and panel comments are found by memchr on their rarest byte in
// page text ('[' of a marker, '!' of a comment), then compared whole: pages
// hold few of those bytes, so this runs at memchr speed.
size_t anchor_of(std::string_view pattern) {
  // Tries '[' first, then '!', then ']'; a pattern with none of them anchors on its first byte.
  // For "<!-- ERRORPANEL -->" the anchor is the '!' at index 1.
  for (const char rare : {'[', '!', ']'}) {
    const size_t at = pattern.find(rare);
    if (at != std::string_view::npos) return at;
  }
  return 0;
}

const char* find_text(const char* text, size_t length, std::string_view pattern) {
  if (pattern.empty() || pattern.size() > length) return nullptr;
  const size_t anchor = anchor_of(pattern);
  const char anchor_byte = pattern[anchor];
  // last_start is the last place a whole match can begin, so the anchor byte of any match lies at
  // or before last_start + anchor, and memchr searches only that far. Each hit is stepped back by
  // anchor to a candidate start and compared in full.
  const char* last_start = text + (length - pattern.size());
  const char* scan = text + anchor;
  while (scan <= last_start + anchor) {
    const char* hit = static_cast<const char*>(
        std::memchr(scan, anchor_byte, static_cast<size_t>(last_start + anchor - scan) + 1));
    if (hit == nullptr) return nullptr;
    const char* start = hit - anchor;
    if (std::memcmp(start, pattern.data(), pattern.size()) == 0) return start;
    scan = hit + 1;
  }
  return nullptr;
}

// The capacity to grow to when at least needed bytes must fit: doubling, so
// that appending row after row costs linear time.
size_t grown_capacity(size_t current, size_t needed) {
  // Starts from at least 64 bytes and doubles until needed fits, so current 100 and needed 300
  // give 200, then 400. Once doubling would pass the largest size_t, needed itself is returned.
  size_t capacity = current < kMinimumCapacity ? kMinimumCapacity : current;
  while (capacity < needed) {
    if (capacity > (static_cast<size_t>(-1) >> 1)) return needed;
    capacity *= 2;
  }
  return capacity;
}

// Makes sure extra more bytes fit, logging label_first or label_growth.
int make_room(AppendBuffer& buffer, size_t extra, const char* label_first, const char* label_growth) {
  // The extra byte keeps room for the NUL that set_size writes. The first label is logged when the
  // buffer held nothing yet, the second when it was growing.
  const size_t needed = buffer.size() + extra + 1;
  if (needed <= buffer.capacity()) return 0;
  const size_t capacity = grown_capacity(buffer.capacity(), needed);
  if (!buffer.reserve_exact(capacity)) {
    LogAllocFailure(buffer.empty() ? label_first : label_growth, static_cast<long long>(capacity));
    return 11;
  }
  return 0;
}

// out must have room for six bytes per input byte. With line_breaks, a CR LF pair becomes
// "<br>\r\n", six bytes for two; a lone CR, or any CR without line_breaks, is copied unchanged.
char* write_escaped(char* out, std::string_view text, bool line_breaks) {
  for (size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    switch (c) {
      case '"': std::memcpy(out, "&quot;", 6); out += 6; break;
      case '&': std::memcpy(out, "&amp;", 5); out += 5; break;
      case '\'': std::memcpy(out, "&#39;", 5); out += 5; break;
      case '<': std::memcpy(out, "&lt;", 4); out += 4; break;
      case '>': std::memcpy(out, "&gt;", 4); out += 4; break;
      case '\r':
        if (line_breaks && index + 1 < text.size() && text[index + 1] == '\n') {
          std::memcpy(out, "<br>\r\n", 6);
          out += 6;
          ++index;
          break;
        }
        *out++ = c;
        break;
      default: *out++ = c;
    }
  }
  return out;
}

// Letters, digits and - . _ ~ are the only bytes append_url_encoded copies unchanged.
bool is_url_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// --- The common markers. ---

constexpr int kFontAreaCount = 9;
constexpr const char* kFontMarkers[kFontAreaCount] = {"[[FNTMBN]]", "[[FNTMAL]]", "[[FNTMHD]]",
                                                      "[[FNTMTX]]", "[[FNTDNM]]", "[[FNTDHD]]",
                                                      "[[FNTDTX]]", "[[FNTEHD]]", "[[FNTETX]]"};
constexpr const char* kSizeMarkers[kFontAreaCount] = {"[[SIZMBN]]", "[[SIZMAL]]", "[[SIZMHD]]",
                                                      "[[SIZMTX]]", "[[SIZDNM]]", "[[SIZDHD]]",
                                                      "[[SIZDTX]]", "[[SIZEHD]]", "[[SIZETX]]"};
// Point sizes used when no book settings are given, in the order of kFontMarkers.
constexpr int kDefaultFontSizes[kFontAreaCount] = {24, 12, 10, 10, 14, 10, 10, 12, 10};
// The areas whose size, one point smaller, also fills [[SIZDTXM1]] and [[SIZETXM1]]: index 6 is
// the DTX area and index 8 the ETX area.
constexpr int kDetailsTextArea = 6;
constexpr int kEditorTextArea = 8;
constexpr const char* kDefaultFont = "arial";
constexpr const char* kDefaultCharset = "windows-1252";
constexpr const char* kColorMarkers[22] = {
    "[[C1]]",  "[[C2]]",  "[[C3]]",  "[[C4]]",  "[[C5]]",  "[[C6]]",  "[[C7]]",  "[[C8]]",
    "[[C9]]",  "[[C10]]", "[[C11]]", "[[C12]]", "[[C13]]", "[[C14]]", "[[C15]]", "[[C16]]",
    "[[C17]]", "[[C18]]", "[[C19]]", "[[C20]]", "[[C21]]", "[[C22]]"};
// Completed at first use with kProductAddress and a closing quote and bracket to form the
// [[GENERATOR]] value.
constexpr char kGeneratorLines[] =
    "<meta name=\"keywords\" content=\"web address book, server, software, address book, Kesto Address Book "
    "Server\">\r\n<meta name=\"generator\" content=\"Kesto Address Book Server - ";

// A stored text field as a view ending at its NUL or its width.
std::string_view field_text(const char* field, size_t width) { return std::string_view(field, strnlen(field, width)); }

// "%dpt" without the cost of a formatted print.
void write_points(char (&out)[16], int size) {
  // to_chars may use at most 13 bytes, which leaves three for "pt" and its NUL; 24 gives "24pt".
  auto result = std::to_chars(out, out + sizeof out - 3, size);
  std::memcpy(result.ptr, "pt", 3);
}

// The fallback replaces a value that is empty or holds any byte is_safe_style_value rejects.
// Stored settings therefore reach the page only as letters, digits and the few punctuation marks
// it allows.
std::string_view safe_or(std::string_view value, std::string_view fallback) {
  return is_safe_style_value(value) && !value.empty() ? value : fallback;
}

// The fields of one field_merge_all call by marker: open addressing on a
// hash of the marker text, the first field winning for a repeated marker.
class MarkerIndex {
 public:
  MarkerIndex(const MergeField* fields, size_t count) : fields_(fields), count_(count) {
    // A few fields are looked up one by one: cheaper than filling the table.
    if (count <= kLinearFields) {
      ok_ = true;
      return;
    }
    // More than 128 fields (half of the 256 slots) leave ok_ false, and callers then merge field
    // by field. This cap keeps the table at most half full.
    if (count > kSlots / 2) return;
    // Every slot starts as count, the empty mark. Each marker probes linearly until it meets an
    // empty slot or a slot already holding the same marker, which then keeps the earlier field.
    for (size_t slot = 0; slot < kSlots; ++slot) slots_[slot] = count;
    for (size_t field = 0; field < count; ++field) {
      size_t slot = hash(fields[field].marker) & (kSlots - 1);
      while (slots_[slot] != count && fields[slots_[slot]].marker != fields[field].marker) {
        slot = (slot + 1) & (kSlots - 1);
      }
      if (slots_[slot] == count) slots_[slot] = field;
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }
  // The field of the marker, or count when none.
  size_t find(std::string_view marker) const {
    if (count_ <= kLinearFields) {
      for (size_t field = 0; field < count_; ++field) {
        if (fields_[field].marker == marker) return field;  // the first wins, as below
      }
      return count_;
    }
    // Probing stops at the first empty slot, and because at most 128 of the 256 slots are used,
    // one is always reached.
    size_t slot = hash(marker) & (kSlots - 1);
    while (slots_[slot] != count_) {
      if (fields_[slots_[slot]].marker == marker) return slots_[slot];
      slot = (slot + 1) & (kSlots - 1);
    }
    return count_;
  }

 private:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kLinearFields = 8;
  // Mixes each byte in by xor and multiply, then folds the upper bits down, because only the low
  // eight bits select a slot.
  static size_t hash(std::string_view text) {
    size_t value = 14695981039346656037ull;
    for (const char c : text) value = (value ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return value ^ (value >> 29);
  }
  const MergeField* fields_;
  size_t count_;
  size_t slots_[kSlots];
  bool ok_ = false;
};

enum class ScanResult { kDone, kNotOnePass, kFailed };

// Calls hit(position, field, marker_size) for each marker of the index in
// text, left to right, as a one-pass merge replaces them. kNotOnePass when a
// marker touches bracket or name characters on both sides (merging it
// could join its neighbours into a new marker), kFailed when hit returns
// false.
template <class OnHit>
ScanResult scan_field_markers(std::string_view text, const MarkerIndex& index, size_t count, OnHit&& hit) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* scan = begin;
  while (scan < end) {
    // Each '[' is tried as the start of "[[NAME]]". scan moves one byte past it, so "[[[X]]" is
    // retried from its second bracket and still found.
    const char* open = static_cast<const char*>(std::memchr(scan, '[', static_cast<size_t>(end - scan)));
    if (open == nullptr || open + 1 >= end) break;
    scan = open + 1;
    if (open[1] != '[') continue;
    const char* name_end = open + 2;
    while (name_end < end && is_marker_name_character(*name_end)) ++name_end;
    if (name_end + 1 >= end || name_end[0] != ']' || name_end[1] != ']') continue;
    const std::string_view candidate(open, static_cast<size_t>(name_end + 2 - open));
    const size_t field = index.find(candidate);
    if (field == count) continue;
    // In "[[X[[A]]Y]]" the marker "[[A]]" has 'X' before it and 'Y' after it. Merging an empty
    // value for it one field at a time would leave "[[XY]]", a marker a later field could replace,
    // so a single pass cannot match that result.
    const bool touches_before = open > begin && is_bracket_or_name_character(open[-1]);
    const bool touches_after = name_end + 2 < end && is_bracket_or_name_character(name_end[2]);
    if (touches_before && touches_after) return ScanResult::kNotOnePass;
    if (!hit(static_cast<size_t>(open - begin), field, candidate.size())) return ScanResult::kFailed;
    scan = name_end + 2;
  }
  return ScanResult::kDone;
}

// A value holding '[' or ']' could complete a marker together with its surroundings, so it rules
// out the one-pass merges.
bool has_bracket(std::string_view value) { return value.find_first_of("[]") != std::string_view::npos; }

}  // namespace

// --- PageBuffer ---

PageBuffer::~PageBuffer() { std::free(data_); }

// The moved-from buffer keeps no block and reads as empty, as after clear.
PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

// Guards self-move, which would otherwise free the block it then keeps.
PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

void PageBuffer::clear() {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

// Grows with realloc to exactly capacity and never shrinks. On failure the old block stays owned
// and unchanged. A first block gets a NUL at its start, so a buffer that has storage but no text
// reads as "".
bool PageBuffer::reserve_exact(size_t capacity) {
  if (capacity <= capacity_) return true;
  char* grown = static_cast<char*>(std::realloc(data_, capacity));
  if (grown == nullptr) return false;
  if (data_ == nullptr) grown[0] = '\0';
  data_ = grown;
  capacity_ = capacity;
  return true;
}

// Requires size < capacity, because the NUL goes at data_[size].
void PageBuffer::set_size(size_t size) {
  size_ = size;
  data_[size] = '\0';
}

// Takes ownership of a malloc'd block, which clear and the destructor release with free; the block
// held before is freed first.
void PageBuffer::adopt(char* data, size_t size, size_t capacity) {
  std::free(data_);
  data_ = data;
  size_ = size;
  capacity_ = capacity;
}

// --- Merging ---

int field_merge(PageBuffer& page, std::string_view marker, const char* value) {
  // A null value merges as empty, which removes the marker.
  return field_merge(page, marker, value != nullptr ? std::string_view(value) : std::string_view());
}

int field_merge(PageBuffer& page, std::string_view marker, std::string_view value) {
  // An empty page or an empty marker changes nothing and succeeds.
  if (page.empty() || marker.empty()) return 0;
  const char* text = page.c_str();
  const size_t length = page.size();
  // Non-overlapping occurrences are counted first, left to right, because the count decides the
  // strategy and the new length.
  size_t occurrences = 0;
  for (const char* at = find_text(text, length, marker); at != nullptr;
       at = find_text(at + marker.size(), static_cast<size_t>(text + length - at) - marker.size(), marker)) {
    ++occurrences;
  }
  if (occurrences == 0) return 0;
  if (value.size() <= marker.size()) {
    // Shrinking or equal: in place, left to right.
    char* out = page.data();
    const char* read = text;
    const char* end = text + length;
    for (const char* at = find_text(read, length, marker); at != nullptr;
         at = find_text(read, static_cast<size_t>(end - read), marker)) {
      const size_t before = static_cast<size_t>(at - read);
      // memmove is used because out trails read: while a value is no longer than its marker,
      // output never overtakes unread input.
      std::memmove(out, read, before);
      out += before;
      copy_bytes(out, value);
      out += value.size();
      read = at + marker.size();
    }
    const size_t rest = static_cast<size_t>(end - read);
    std::memmove(out, read, rest);
    page.set_size(static_cast<size_t>(out + rest - page.data()));
    return 0;
  }
  const size_t growth = value.size() - marker.size();
  // Checks that length + occurrences * growth + 1 fits in a size_t before computing it.
  if (occurrences > (static_cast<size_t>(-1) - length - 1) / growth) {
    LogEvent("field_merge error");
    return 11;
  }
  const size_t new_length = length + occurrences * growth;
  constexpr size_t kInPlaceOccurrences = 64;
  // A 100-byte page with three 5-byte "[[X]]" markers and an 8-byte value grows by 3 each, to 109
  // bytes. With capacity above 109 and at most 64 occurrences it is rewritten in place; otherwise
  // it goes into a new block. The strict < keeps a byte for the NUL.
  if (new_length < page.capacity() && occurrences <= kInPlaceOccurrences) {
    // Room enough: move the pieces right, from the last occurrence back.
    size_t positions[kInPlaceOccurrences];
    size_t found = 0;
    for (const char* at = find_text(text, length, marker); at != nullptr;
         at = find_text(at + marker.size(), static_cast<size_t>(text + length - at) - marker.size(), marker)) {
      positions[found++] = static_cast<size_t>(at - text);
    }
    char* data = page.data();
    size_t tail_end = length;  // end of the original text not yet moved
    size_t write_end = new_length;
    // Works from the last occurrence back. Each tail moves right to its final place before the
    // value is written in front of it, so no unread text is overwritten.
    for (size_t index = found; index-- > 0;) {
      const size_t tail_start = positions[index] + marker.size();
      const size_t tail = tail_end - tail_start;
      std::memmove(data + write_end - tail, data + tail_start, tail);
      write_end -= tail;
      copy_bytes(data + write_end - value.size(), value);
      write_end -= value.size();
      tail_end = positions[index];
    }
    page.set_size(new_length);
    return 0;
  }
  // The general case builds the result in a block of exactly new_length + 1 bytes, and adopt frees
  // the page's old block.
  char* merged = static_cast<char*>(std::malloc(new_length + 1));
  if (merged == nullptr) {
    LogAllocFailure("field_merge", static_cast<long long>(new_length + 1));
    return 11;
  }
  char* out = merged;
  const char* read = text;
  const char* end = text + length;
  for (const char* at = find_text(read, length, marker); at != nullptr;
       at = find_text(read, static_cast<size_t>(end - read), marker)) {
    const size_t before = static_cast<size_t>(at - read);
    std::memcpy(out, read, before);
    out += before;
    copy_bytes(out, value);
    out += value.size();
    read = at + marker.size();
  }
  const size_t rest = static_cast<size_t>(end - read);
  std::memcpy(out, read, rest);
  out[rest] = '\0';
  page.adopt(merged, new_length, new_length + 1);
  return 0;
}

int field_merge_text(PageBuffer& page, std::string_view marker, std::string_view text) {
  PageBuffer escaped;
  // The escaped copy can be up to six times the length of the text; field_merge then inserts it
  // like any other value.
  if (!html_escape_copy(text, escaped)) {
    LogAllocFailure("field_merge_text", static_cast<long long>(text.empty() ? 1 : text.size() * 6));
    return 11;
  }
  return field_merge(page, marker, escaped.view());
}

int field_merge_all(PageBuffer& page, const MergeField* fields, size_t count) {
  if (page.empty() || count == 0) return 0;
  // One pass gives the sequential result when no value holds a bracket and
  // no replaced marker touches bracket or name characters on both sides;
  // otherwise a merge could create or expose a marker for a later field, and
  // the fields are merged one after the other.
  bool one_pass = true;
  for (size_t index = 0; index < count && one_pass; ++index) {
    if (!is_plain_marker(fields[index].marker) || has_bracket(fields[index].value)) one_pass = false;
  }
  MarkerIndex index(fields, count);
  // An index that refused the fields, more than 128 of them, also forces the field-by-field merge.
  if (one_pass && !index.ok()) one_pass = false;
  const char* text = page.c_str();
  const size_t length = page.size();
  struct Hit {
    size_t position;
    size_t field;
  };
  // The first 256 hits stay on the stack and later ones go to more_hits. An allocation failure
  // there is caught in the callback and ends the scan as kFailed.
  constexpr size_t kInlineHits = 256;
  Hit inline_hits[kInlineHits];
  FallibleVector<Hit> more_hits;
  size_t hit_count = 0;
  size_t new_length = length;
  if (one_pass) {
    const ScanResult result =
        scan_field_markers(page.view(), index, count, [&](size_t position, size_t field, size_t marker_size) {
          const Hit hit{position, field};
          if (hit_count < kInlineHits) {
            inline_hits[hit_count] = hit;
          } else {
            try {
              more_hits.push_back(hit);
            } catch (const std::bad_alloc&) {
              LogAllocFailure("field_merge", static_cast<long long>((more_hits.size() + 1) * sizeof(Hit)));
              return false;
            }
          }
          ++hit_count;
          // new_length follows each replacement, so a 6-byte marker with a 7-byte value adds one
          // byte.
          new_length = new_length - marker_size + fields[field].value.size();
          return true;
        });
    if (result == ScanResult::kFailed) return 11;
    // kNotOnePass leaves the page untouched and falls through to the field-by-field merge.
    one_pass = result == ScanResult::kDone;
  }
  if (!one_pass) {
    // The first failing field_merge ends the loop, and the fields merged before it stay in the
    // page.
    for (size_t index = 0; index < count; ++index) {
      if (int status = field_merge(page, fields[index].marker, fields[index].value); status != 0) return status;
    }
    return 0;
  }
  // No marker was found, so the page stays as it was.
  if (hit_count == 0) return 0;
  char* merged = static_cast<char*>(std::malloc(new_length + 1));
  if (merged == nullptr) {
    LogAllocFailure("field_merge", static_cast<long long>(new_length + 1));
    return 11;
  }
  char* out = merged;
  size_t read = 0;
  // Hits are in text order and never overlap, so copying gap, value, gap and so on reproduces the
  // page with every hit replaced.
  for (size_t index = 0; index < hit_count; ++index) {
    const Hit& hit = index < kInlineHits ? inline_hits[index] : more_hits[index - kInlineHits];
    std::memcpy(out, text + read, hit.position - read);
    out += hit.position - read;
    const MergeField& field = fields[hit.field];
    copy_bytes(out, field.value);
    out += field.value.size();
    read = hit.position + field.marker.size();
  }
  std::memcpy(out, text + read, length - read);
  merged[new_length] = '\0';
  page.adopt(merged, new_length, new_length + 1);
  return 0;
}

// --- Panels ---

void panel_remove(PageBuffer& page, std::string_view comment) {
  // Cuts from the start of the first comment through the end of the second, both comments
  // included. With fewer than two occurrences the page is left unchanged.
  if (page.empty()) return;
  const char* text = page.c_str();
  const char* first = find_text(text, page.size(), comment);
  if (first == nullptr) return;
  const char* after_first = first + comment.size();
  const char* second = find_text(after_first, static_cast<size_t>(text + page.size() - after_first), comment);
  if (second == nullptr) return;
  const size_t start = static_cast<size_t>(first - text);
  const size_t stop = static_cast<size_t>(second - text) + comment.size();
  std::memmove(page.data() + start, page.data() + stop, page.size() - stop);
  page.set_size(page.size() - (stop - start));
}

// The text between the two comments goes to copy and the panel is cut from page. position is set
// to where the panel began, so the copy can be filled and put back with insert_str_with_resize.
// Returns false with copy empty and position unchanged when the pair is missing or the copy cannot
// be allocated.
bool panel_remove_and_copy(PageBuffer& page, std::string_view comment, PageBuffer& copy, size_t& position) {
  copy.clear();
  if (page.empty()) return false;
  const char* text = page.c_str();
  const char* first = find_text(text, page.size(), comment);
  if (first == nullptr) return false;
  const char* inner = first + comment.size();
  const char* second = find_text(inner, static_cast<size_t>(text + page.size() - inner), comment);
  if (second == nullptr) return false;
  const size_t inner_length = static_cast<size_t>(second - inner);
  if (!copy.reserve_exact(inner_length + 1)) {
    LogAllocFailure("panel_remove_and_copy", static_cast<long long>(inner_length + 1));
    return false;
  }
  std::memcpy(copy.data(), inner, inner_length);
  copy.set_size(inner_length);
  const size_t start = static_cast<size_t>(first - text);
  size_t stop = static_cast<size_t>(second - text) + comment.size();
  if (stop < page.size()) ++stop;  // the line end after the closing comment
  std::memmove(page.data() + start, page.data() + stop, page.size() - stop);
  page.set_size(page.size() - (stop - start));
  position = start;
  return true;
}

bool insert_str_with_resize(PageBuffer& page, size_t position, std::string_view text) {
  // A position past the end appends the text.
  if (position > page.size()) position = page.size();
  const size_t needed = page.size() + text.size() + 1;
  // Growth doubles through grown_capacity, so repeated inserts stay linear in total.
  if (needed > page.capacity() && !page.reserve_exact(grown_capacity(page.capacity(), needed))) {
    LogAllocFailure("insert_str_with_resize", static_cast<long long>(page.size() + text.size()));
    return false;
  }
  char* data = page.data();
  std::memmove(data + position + text.size(), data + position, page.size() - position);
  if (!text.empty()) std::memcpy(data + position, text.data(), text.size());
  page.set_size(page.size() + text.size());
  return true;
}

// --- Append buffers, escaping, encoding ---

int append_to_buffer(AppendBuffer& buffer, std::string_view text) {
  if (int status = make_room(buffer, text.size(), "append_to_buffer", "append_to_buffer 2"); status != 0) return status;
  if (!text.empty()) std::memcpy(buffer.data() + buffer.size(), text.data(), text.size());
  buffer.set_size(buffer.size() + text.size());
  return 0;
}

int append_html_text(AppendBuffer& buffer, std::string_view text, bool line_breaks) {
  if (text.empty()) return 0;
  // Room for the worst case, six output bytes per input byte, is made first, so write_escaped
  // needs no bounds checks.
  if (int status = make_room(buffer, text.size() * kEscapeWorstCase, "append_to_buffer", "append_to_buffer 2");
      status != 0) {
    return status;
  }
  char* end = write_escaped(buffer.data() + buffer.size(), text, line_breaks);
  buffer.set_size(static_cast<size_t>(end - buffer.data()));
  return 0;
}

bool html_escape_copy(std::string_view text, PageBuffer& copy) {
  copy.clear();
  // The copy is sized for the worst case plus a NUL and may keep far more capacity than the
  // escaped text uses.
  if (!copy.reserve_exact(text.size() * kEscapeWorstCase + 1)) return false;
  char* end = write_escaped(copy.data(), text, false);
  copy.set_size(static_cast<size_t>(end - copy.data()));
  return true;
}

// Bytes outside the unreserved set become %XX with upper-case hex. With double_encode they become
// %25XX, so a space turns into "%2520", which decodes twice to a space. Five bytes per input byte
// covers both forms.
int append_url_encoded(AppendBuffer& buffer, std::string_view text, bool double_encode) {
  if (text.empty()) return 0;
  if (int status = make_room(buffer, text.size() * 5, "append_to_buffer", "append_to_buffer 2"); status != 0) {
    return status;
  }
  char* out = buffer.data() + buffer.size();
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (is_url_unreserved(byte)) {
      *out++ = c;
      continue;
    }
    *out++ = '%';
    if (double_encode) {
      *out++ = '2';
      *out++ = '5';
    }
    *out++ = kHexDigits[byte >> 4];
    *out++ = kHexDigits[byte & 15];
  }
  buffer.set_size(static_cast<size_t>(out - buffer.data()));
  return 0;
}

// Accepts letters, digits and the listed URL punctuation, '%' included, and rejects every other
// byte; empty text passes.
bool is_url_safe(std::string_view text) {
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&*+,;=%";
  for (const char c : text) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Encodes in place: every byte but an ASCII letter or digit becomes %XX, so "a b" becomes "a%20b".
// The buffer must hold the encoded length and its NUL, and counting first tells where the new end
// goes.
void percent_encode_all(char* text) {
  const size_t length = std::strlen(text);
  size_t encoded_length = 0;
  for (size_t index = 0; index < length; ++index) {
    const char c = text[index];
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    encoded_length += alphanumeric ? 1 : 3;
  }
  // From the end, so nothing is overwritten before it is read.
  text[encoded_length] = '\0';
  size_t out = encoded_length;
  for (size_t index = length; index-- > 0;) {
    const unsigned char byte = static_cast<unsigned char>(text[index]);
    const bool alphanumeric = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    if (alphanumeric) {
      text[--out] = static_cast<char>(byte);
    } else {
      text[--out] = kHexDigits[byte & 15];
      text[--out] = kHexDigits[byte >> 4];
      text[--out] = '%';
    }
  }
}

// Allows only letters, digits, '#', space, '-', '_', '.' and ','. Empty text counts as safe, which
// is why safe_or also tests for emptiness.
bool is_safe_style_value(std::string_view value) {
  for (const char c : value) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric && c != '#' && c != ' ' && c != '-' && c != '_' && c != '.' && c != ',') return false;
  }
  return true;
}

// --- Loading a page ---

bool load_style_sheet(PageBuffer& style, int resource_id) {
  // Copies the built-in text of resource_id. An unknown or empty resource, or a failed allocation,
  // leaves style empty and returns false.
  style.clear();
  const std::string_view text = find_template(resource_id);
  if (text.empty()) return false;
  if (!style.reserve_exact(text.size() + 1)) return false;
  std::memcpy(style.data(), text.data(), text.size());
  style.set_size(text.size());
  return true;
}

namespace {

// Two for version and generator, 22 colours, a font and a size per area, two reduced sizes and the
// charset: 2 + 22 + 18 + 2 + 1 = 45.
constexpr size_t kCommonFieldCount = 2 + 22 + kFontAreaCount * 2 + 2 + 1;
constexpr char kAboutPanel[] = "<!-- ABOUTPANEL -->";
// Spare capacity that load_page_from_plan gives a page, so later field_merge calls can grow it in
// place.
constexpr size_t kMergeRoom = 1024;

// The values of the common markers for an installation and book, in a fixed
// order; the fields point into the other members, so it stays where it was
// filled.
struct CommonValues {
  char version[256];
  std::string charset_text;
  // One "%dpt" text per font area, plus two for the reduced sizes.
  char sizes[kFontAreaCount + 2][16];
  // Fields 0 and 1 are always [[VERSION]] and [[GENERATOR]]; load_page_from_plan tests those two
  // by index.
  MergeField fields[kCommonFieldCount];
  size_t count = 0;

  CommonValues(const Installation* installation, const AbookData* book) {
    int major = 0, minor = 0, build = 0;
    get_my_version(major, minor, build);
    const WebSettings* settings = book != nullptr ? &book->web.record : nullptr;
    // The charset comes from the book's settings. The default is used without settings, or when
    // the stored charset is empty or fails is_safe_style_value.
    charset_text = settings != nullptr
                       ? safe_or(field_text(settings->szCharset, sizeof settings->szCharset), kDefaultCharset)
                       : std::string_view(kDefaultCharset);
    // With no installation, or an expiry month of -1, the line holds only the version. Otherwise
    // it starts with the expiry date as format_long_date writes it for the charset.
    if (installation == nullptr || installation->nExpireMonth == -1) {
      // Built once by the first call and reused afterwards; later calls read the version numbers
      // again, but only that first text is kept.
      static const std::string plain_version = [&] {
        char text[64];
        snprintf(text, sizeof text, "Version %d.%d.%d", major, minor, build);
        return std::string(text);
      }();
      copy_field(version, sizeof version, plain_version.c_str());
    } else {
      std::string date;
      format_long_date(installation->nExpireMonth, installation->nExpireDay, installation->nExpireYear,
                       charset_text.c_str(), date);
      snprintf(version, sizeof version, "Installation Expires: %s<br>&nbsp;Version %d.%d.%d", date.c_str(), major,
               minor, build);
    }
    fields[count++] = {"[[VERSION]]", version};
    static const std::string generator = std::string(kGeneratorLines) + kProductAddress + "\">";
    fields[count++] = {"[[GENERATOR]]", generator};
    for (int index = 0; index < 22; ++index) {
      std::string_view color = settings != nullptr
                                   ? safe_or(field_text(settings->szColor[index], sizeof settings->szColor[index]),
                                             kDefaultColors[index])
                                   : std::string_view(kDefaultColors[index]);
      fields[count++] = {kColorMarkers[index], color};
    }
    for (int area = 0; area < kFontAreaCount; ++area) {
      std::string_view font = settings != nullptr ? safe_or(field_text(settings->szFontName[area],
                                                                       sizeof settings->szFontName[area]),
                                                            kDefaultFont)
                                                  : std::string_view(kDefaultFont);
      fields[count++] = {kFontMarkers[area], font};
    }
    for (int area = 0; area < kFontAreaCount; ++area) {
      // Sizes are numbers, so they need no safe_or check.
      const int size = settings != nullptr ? settings->nFontSize[area] : kDefaultFontSizes[area];
      write_points(sizes[area], size);
      fields[count++] = {kSizeMarkers[area], sizes[area]};
    }
    const int details_text = settings != nullptr ? settings->nFontSize[kDetailsTextArea]
                                                 : kDefaultFontSizes[kDetailsTextArea];
    const int editor_text = settings != nullptr ? settings->nFontSize[kEditorTextArea]
                                                : kDefaultFontSizes[kEditorTextArea];
    // The reduced sizes are one point below the details and editor text sizes, so 10 gives "9pt".
    write_points(sizes[kFontAreaCount], details_text - 1);
    write_points(sizes[kFontAreaCount + 1], editor_text - 1);
    fields[count++] = {"[[SIZDTXM1]]", sizes[kFontAreaCount]};
    fields[count++] = {"[[SIZETXM1]]", sizes[kFontAreaCount + 1]};
    fields[count++] = {"[[CHARSET]]", charset_text};
  }
  // Copying is deleted because the fields hold views into this object's own members.
  CommonValues(const CommonValues&) = delete;
  CommonValues& operator=(const CommonValues&) = delete;
};

bool hides_about(const Installation* installation) {
  return installation != nullptr && (installation->dwFlags & INST_HIDE_ABOUT) != 0;
}

// The style sheet merge and the About panel, the first steps of every page.
bool merge_style_and_about(PageBuffer& page, std::string_view style, bool hide_about) {
  if (field_merge(page, "[[VOXALCSS]]", style) != 0) return false;
  // The version line starts with a capital I or V and ends with a digit, none
  // of which the panel comment holds, so no comment can begin or end inside
  // it: removing the panel before merging it gives the same page as merging
  // first, and the line joins the one pass after.
  if (hide_about) panel_remove(page, kAboutPanel);
  return true;
}

}  // namespace

// The result of scanning one template once: its text after the style and About steps, and where
// each common marker sits in that text. A load then only copies text and values.
struct CommonMergePlan {
  struct Hit {
    size_t position;
    size_t field;  // in CommonValues order
    size_t marker_size;
  };
  PageBuffer text;  // the template with the style sheet merged and the About panel handled
  FallibleVector<Hit> hits;
  bool one_pass = false;  // false: the markers are merged one after the other
  bool hide_about = false;
};

void CommonMergePlanDeleter::operator()(CommonMergePlan* plan) const { delete plan; }

// Returns null when the plan, its text or a hit cannot be allocated. A template whose markers
// cannot be merged in one pass gives a plan with one_pass false and no hits.
CommonMergePlanPointer prepare_common_merge_plan(std::string_view text, std::string_view style, bool hide_about) {
  CommonMergePlanPointer plan(new (std::nothrow) CommonMergePlan);
  if (plan == nullptr) {
    LogAllocFailure("prepare_common_merge_plan", static_cast<long long>(sizeof(CommonMergePlan)));
    return nullptr;
  }
  plan->hide_about = hide_about;
  if (append_to_buffer(plan->text, text) != 0 || !merge_style_and_about(plan->text, style, hide_about)) return nullptr;
  const CommonValues defaults(nullptr, nullptr);  // only the markers matter here
  const MarkerIndex index(defaults.fields, defaults.count);
  // An index that refuses the fields gives a plan without hits, merged the general way on every
  // load.
  if (!index.ok()) return plan;
  const ScanResult result = scan_field_markers(
      plan->text.view(), index, defaults.count, [&](size_t position, size_t field, size_t marker_size) {
        try {
          plan->hits.push_back(CommonMergePlan::Hit{position, field, marker_size});
        } catch (const std::bad_alloc&) {
          LogAllocFailure("prepare_common_merge_plan",
                          static_cast<long long>((plan->hits.size() + 1) * sizeof(CommonMergePlan::Hit)));
          return false;
        }
        return true;
      });
  if (result == ScanResult::kFailed) return nullptr;
  plan->one_pass = result == ScanResult::kDone;
  if (!plan->one_pass) plan->hits.clear();
  return plan;
}

bool load_page_from_plan(PageBuffer& page, const CommonMergePlan& plan, const Installation* installation,
                         const AbookData* book) {
  page.clear();
  // A plan holds the text with the About panel either kept or removed, so a plan made for the
  // other state is refused rather than used.
  if (plan.hide_about != hides_about(installation)) return false;
  const CommonValues values(installation, book);
  // Colours, fonts and the character set pass is_safe_style_value and sizes
  // are digits, so only the version line (a date in the locale's words) and
  // the generator lines could hold a bracket.
  const bool one_pass = plan.one_pass && !has_bracket(values.fields[0].value) && !has_bracket(values.fields[1].value);
  size_t length = plan.text.size();
  if (!one_pass) {
    // A value that could form a marker: the general merge, from the text
    // the plan holds.
    if (append_to_buffer(page, plan.text.view()) != 0) return false;
    return field_merge_all(page, values.fields, values.count) == 0;
  }
  // The final length is known from the hits alone, since each hit swaps marker_size bytes for its
  // value's bytes.
  for (const CommonMergePlan::Hit& hit : plan.hits) length = length - hit.marker_size + values.fields[hit.field].value.size();
  // Room beyond the page lets the handler's own merges grow it in place.
  if (!page.reserve_exact(length + 1 + kMergeRoom)) {
    LogAllocFailure("field_merge", static_cast<long long>(length + 1));
    return false;
  }
  const char* text = plan.text.c_str();
  char* out = page.data();
  size_t read = 0;
  for (const CommonMergePlan::Hit& hit : plan.hits) {
    std::memcpy(out, text + read, hit.position - read);
    out += hit.position - read;
    const std::string_view value = values.fields[hit.field].value;
    copy_bytes(out, value);
    out += value.size();
    read = hit.position + hit.marker_size;
  }
  // Copies the text after the last hit; set_size then writes the NUL.
  std::memcpy(out, text + read, plan.text.size() - read);
  page.set_size(length);
  return true;
}

bool load_page_template(PageBuffer& page, const Installation* installation, const AbookData* book, int template_id) {
  page.clear();
  const std::string_view text = find_template(template_id);
  if (text.empty()) return false;
  const std::string_view style = find_template(kStyleSheetId);
  // Without a style sheet the template is copied unchanged, with no markers merged and no plan
  // cached.
  if (style.empty()) {
    if (!page.reserve_exact(text.size() + 1)) return false;
    std::memcpy(page.data(), text.data(), text.size());
    page.set_size(text.size());
    return true;
  }
  // One plan per template and About panel state, made at first use: the
  // built-in templates never change while the server runs.
  static std::unordered_map<int, CommonMergePlanPointer> plans[2];
  const bool hide_about = hides_about(installation);
  // plans[1] holds the plans made with the About panel removed, plans[0] those made with it kept.
  auto& kept = plans[hide_about ? 1 : 0];
  auto found = kept.find(template_id);
  if (found == kept.end()) {
    CommonMergePlanPointer plan = prepare_common_merge_plan(text, style, hide_about);
    if (plan == nullptr) return false;
    try {
      // A failed emplace drops the new plan, and the next load of this template prepares it again.
      found = kept.emplace(template_id, std::move(plan)).first;
    } catch (const std::bad_alloc&) {
      LogAllocFailure("load_page_template", static_cast<long long>(sizeof(CommonMergePlanPointer)));
      return false;
    }
  }
  return load_page_from_plan(page, *found->second, installation, book);
}

// Serves a page already in hand: the style sheet and About steps, then all common markers through
// field_merge_all, with no cached plan.
bool merge_common_markers(PageBuffer& page, std::string_view style, const Installation* installation,
                          const AbookData* book) {
  if (!merge_style_and_about(page, style, hides_about(installation))) return false;
  const CommonValues values(installation, book);
  return field_merge_all(page, values.fields, values.count) == 0;
}

}  // namespace voxal
