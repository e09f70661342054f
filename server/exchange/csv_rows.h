// Reading CSV rows as address-book programs write them: comma separated,
// values optionally in double quotes ("" inside is one quote), quoted values
// spanning lines (their line breaks become CR LF), blank and comma-only
// lines between rows skipped, lines of any length.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/core/fallible.h"

namespace voxal {

// The fields of one row. Most values are a stretch of the text as it stands
// and are kept as one; values whose quotes are undone or that span lines
// are written out into one buffer (grown without zero-filling).
struct CsvRow {
  struct Field {
    size_t start;    // in the text, or in bytes when rewritten
    size_t length;
    bool rewritten;
  };
  std::string_view text;  // the text the row was read from
  UninitializedVector<char> bytes;
  FallibleVector<Field> fields;

  size_t size() const { return fields.size(); }
  std::string_view field(size_t index) const {
    const Field& value = fields[index];
    // An empty value still points somewhere: callers may copy zero bytes from it.
    if (value.length == 0) return std::string_view("", 0);
    return std::string_view((value.rewritten ? bytes.data() : text.data()) + value.start, value.length);
  }
  void clear() {
    bytes.clear();
    fields.clear();
  }
};

class CsvRowReader {
 public:
  enum class Step {
    kRow,           // row holds the next row
    kEnd,           // no more rows
    kUnterminated,  // a quoted value is still open at the end of the text; see line()
    kNoMemory,      // the row could not grow (logged)
  };

  explicit CsvRowReader(std::string_view text) : text_(text) {}
  Step next(CsvRow& row);
  // The line (from 1) on which the last row began, or on which the value
  // that was never closed opened.
  int line() const { return row_line_; }
  // How far into the text the rows read so far reach.
  size_t offset() const { return offset_; }

 private:
  bool next_line(std::string_view& line);
  // Reads a quoted value from position on within line into out (advanced;
  // it takes at most the bytes it reads); true when its closing quote was
  // found (position then follows the value's comma, or npos when the row
  // ends with it).
  static bool read_quoted(std::string_view line, size_t& position, char*& out);
  // The same for a value that reads as it stands (no doubled quote, closed
  // on its line): true with end at its closing quote; false when the value
  // needs read_quoted.
  static bool read_plain_quoted(std::string_view line, size_t& position, size_t& end);
  size_t offset_of(std::string_view line, size_t position) const {
    return static_cast<size_t>(line.data() - text_.data()) + position;
  }

  std::string_view text_;
  size_t offset_ = 0;
  int line_number_ = 0;
  int row_line_ = 0;
};

}  // namespace voxal
