// Reading CSV rows as address-book programs write them: comma separated,
// values optionally in double quotes ("" inside is one quote), quoted values
// spanning lines (their line breaks become CR LF), blank and comma-only
// lines between rows skipped, lines of any length.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/core/fallible.h"

namespace voxal {

// The fields of one row, their texts one after another in one buffer (grown
// without zero-filling: the reader writes it through a cursor).
struct CsvRow {
  UninitializedVector<char> bytes;
  FallibleVector<size_t> ends;  // ends[i] is where field i ends in bytes

  size_t size() const { return ends.size(); }
  std::string_view field(size_t index) const {
    const size_t start = index == 0 ? 0 : ends[index - 1];
    return std::string_view(bytes.data() + start, ends[index] - start);
  }
  void clear() {
    bytes.clear();
    ends.clear();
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

  std::string_view text_;
  size_t offset_ = 0;
  int line_number_ = 0;
  int row_line_ = 0;
};

}  // namespace voxal
