#include "server/exchange/csv_rows.h"

#include <cstring>
#include <new>

#include "server/core/event_log.h"

namespace voxal {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Nothing but blanks and commas: such a line between rows holds no row.
bool holds_no_row(std::string_view line) {
  for (char c : line) {
    if (!is_blank(c) && c != ',') return false;
  }
  return true;
}

// Appends text with every "" made one ".
void append_unquoted(ByteVector& bytes, std::string_view text) {
  for (size_t start = 0;;) {
    size_t pair = text.find("\"\"", start);
    if (pair == std::string_view::npos) {
      bytes.insert(bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(start), text.end());
      return;
    }
    bytes.insert(bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(start),
                 text.begin() + static_cast<std::ptrdiff_t>(pair + 1));
    start = pair + 2;
  }
}

}  // namespace

bool CsvRowReader::next_line(std::string_view& line) {
  if (offset_ >= text_.size()) return false;
  const char* start = text_.data() + offset_;
  const size_t left = text_.size() - offset_;
  const char* end = static_cast<const char*>(std::memchr(start, '\n', left));
  size_t length = end == nullptr ? left : static_cast<size_t>(end - start);
  offset_ += end == nullptr ? left : length + 1;
  if (length > 0 && start[length - 1] == '\r') --length;
  line = std::string_view(start, length);
  ++line_number_;
  return true;
}

bool CsvRowReader::read_quoted(std::string_view line, size_t& position, CsvRow& row) {
  while (position < line.size()) {
    const size_t quote = line.find('"', position);
    if (quote == std::string_view::npos) {
      row.bytes.insert(row.bytes.end(), line.begin() + static_cast<std::ptrdiff_t>(position), line.end());
      position = line.size();
      break;
    }
    row.bytes.insert(row.bytes.end(), line.begin() + static_cast<std::ptrdiff_t>(position),
                     line.begin() + static_cast<std::ptrdiff_t>(quote));
    if (quote + 1 < line.size() && line[quote + 1] == '"') {
      row.bytes.push_back('"');
      position = quote + 2;
      continue;
    }
    // A single quote closes the value when only blanks stand between it and
    // a comma or the end of the line; elsewhere it is part of the value.
    size_t after = quote + 1;
    while (after < line.size() && is_blank(line[after])) ++after;
    if (after == line.size()) {
      position = std::string_view::npos;
      return true;
    }
    if (line[after] == ',') {
      position = after + 1;
      return true;
    }
    row.bytes.push_back('"');
    position = quote + 1;
  }
  return false;
}

CsvRowReader::Step CsvRowReader::next(CsvRow& row) {
  row.clear();
  std::string_view line;
  do {
    if (!next_line(line)) return Step::kEnd;
  } while (holds_no_row(line));
  row_line_ = line_number_;
  const char* label = "make_new_import_field";
  try {
    size_t position = 0;
    for (;;) {
      label = "make_new_import_field";
      if (position < line.size() && line[position] == '"') {
        ++position;
        label = "append_import_field";
        const int opened = line_number_;
        while (!read_quoted(line, position, row)) {
          // The value goes on on the next line; empty and comma-only lines
          // belong to it too.
          if (!next_line(line)) {
            row_line_ = opened;
            return Step::kUnterminated;
          }
          row.bytes.insert(row.bytes.end(), {'\r', '\n'});
          position = 0;
        }
        row.ends.push_back(row.bytes.size());
        if (position == std::string_view::npos) return Step::kRow;
        continue;
      }
      const size_t comma = line.find(',', position);
      append_unquoted(row.bytes, line.substr(position, comma == std::string_view::npos ? std::string_view::npos
                                                                                    : comma - position));
      label = "make_new_import_field 2";
      row.ends.push_back(row.bytes.size());
      if (comma == std::string_view::npos) return Step::kRow;
      position = comma + 1;
    }
  } catch (const std::bad_alloc&) {
    LogAllocFailure(label, static_cast<long long>(row.bytes.size()));
    row.clear();
    return Step::kNoMemory;
  }
}

}  // namespace voxal
