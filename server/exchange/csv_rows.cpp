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

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Writes text with every "" made one ".
char* put_unquoted(char* out, std::string_view text) {
  for (size_t start = 0;;) {
    size_t pair = text.find("\"\"", start);
    if (pair == std::string_view::npos) return put(out, text.substr(start));
    out = put(out, text.substr(start, pair + 1 - start));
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

bool CsvRowReader::read_quoted(std::string_view line, size_t& position, char*& out) {
  while (position < line.size()) {
    const size_t quote = line.find('"', position);
    if (quote == std::string_view::npos) {
      out = put(out, line.substr(position));
      position = line.size();
      break;
    }
    out = put(out, line.substr(position, quote - position));
    if (quote + 1 < line.size() && line[quote + 1] == '"') {
      *out++ = '"';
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
    *out++ = '"';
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
    // A line gives the row at most its own length, plus CR LF when a quoted
    // value goes on past it: room is made a line at a time.
    row.bytes.resize(line.size());
    char* out = row.bytes.data();
    size_t position = 0;
    for (;;) {
      label = "make_new_import_field";
      if (position < line.size() && line[position] == '"') {
        ++position;
        label = "append_import_field";
        const int opened = line_number_;
        while (!read_quoted(line, position, out)) {
          // The value goes on on the next line; empty and comma-only lines
          // belong to it too.
          if (!next_line(line)) {
            row_line_ = opened;
            row.bytes.resize(static_cast<size_t>(out - row.bytes.data()));
            return Step::kUnterminated;
          }
          const size_t used = static_cast<size_t>(out - row.bytes.data());
          row.bytes.resize(used + 2 + line.size());
          out = row.bytes.data() + used;
          *out++ = '\r';
          *out++ = '\n';
          position = 0;
        }
        row.ends.push_back(static_cast<size_t>(out - row.bytes.data()));
        if (position == std::string_view::npos) break;
        continue;
      }
      const size_t comma = line.find(',', position);
      out = put_unquoted(out, line.substr(position, comma == std::string_view::npos ? std::string_view::npos
                                                                                  : comma - position));
      label = "make_new_import_field 2";
      row.ends.push_back(static_cast<size_t>(out - row.bytes.data()));
      if (comma == std::string_view::npos) break;
      position = comma + 1;
    }
    row.bytes.resize(static_cast<size_t>(out - row.bytes.data()));
    return Step::kRow;
  } catch (const std::bad_alloc&) {
    LogAllocFailure(label, static_cast<long long>(row.bytes.size()));
    row.clear();
    return Step::kNoMemory;
  }
}

}  // namespace voxal
