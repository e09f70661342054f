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

bool CsvRowReader::read_plain_quoted(std::string_view line, size_t& position, size_t& end) {
  for (size_t scan = position;;) {
    const size_t quote = line.find('"', scan);
    if (quote == std::string_view::npos) return false;                    // goes on past the line
    if (quote + 1 < line.size() && line[quote + 1] == '"') return false;  // "" becomes one quote
    // The closing rule of read_quoted; a quote it does not close on stays.
    size_t after = quote + 1;
    while (after < line.size() && is_blank(line[after])) ++after;
    if (after == line.size() || line[after] == ',') {
      end = quote;
      position = after == line.size() ? std::string_view::npos : after + 1;
      return true;
    }
    scan = quote + 1;
  }
}

CsvRowReader::Step CsvRowReader::next(CsvRow& row) {
  row.clear();
  row.text = text_;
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
        size_t end = 0;
        const size_t start = position;
        if (read_plain_quoted(line, position, end)) {
          row.fields.push_back(CsvRow::Field{offset_of(line, start), end - start, false});
          if (position == std::string_view::npos) break;
          continue;
        }
        // Written out: a line gives the value at most its own length, plus
        // CR LF when the value goes on past it.
        const size_t first = row.bytes.size();
        row.bytes.resize(first + line.size() - position);
        char* out = row.bytes.data() + first;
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
        const size_t used = static_cast<size_t>(out - row.bytes.data());
        row.bytes.resize(used);
        row.fields.push_back(CsvRow::Field{first, used - first, true});
        if (position == std::string_view::npos) break;
        continue;
      }
      const size_t comma = line.find(',', position);
      const std::string_view value =
          line.substr(position, comma == std::string_view::npos ? std::string_view::npos : comma - position);
      label = "make_new_import_field 2";
      if (value.find("\"\"") == std::string_view::npos) {
        row.fields.push_back(CsvRow::Field{offset_of(line, position), value.size(), false});
      } else {
        const size_t first = row.bytes.size();
        row.bytes.resize(first + value.size());
        char* out = put_unquoted(row.bytes.data() + first, value);
        const size_t used = static_cast<size_t>(out - row.bytes.data());
        row.bytes.resize(used);
        row.fields.push_back(CsvRow::Field{first, used - first, true});
      }
      if (comma == std::string_view::npos) break;
      position = comma + 1;
    }
    return Step::kRow;
  } catch (const std::bad_alloc&) {
    LogAllocFailure(label, static_cast<long long>(row.bytes.size()));
    row.clear();
    return Step::kNoMemory;
  }
}

}  // namespace voxal
