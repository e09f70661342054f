#include "server/exchange/export.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "server/core/event_log.h"
#include "server/core/settings.h"
#include "server/exchange/fields.h"
#include "server/storage/contact_text.h"

namespace voxal {

namespace {

// Output grows by at least this much, so small appends rarely reallocate.
constexpr size_t kGrowStep = 2048;
constexpr size_t kInitialCsvSize = 2048;
constexpr size_t kHeaderNameLimit = 63;
constexpr int kVcardPhoneSlots = 10;  // Telex and Radio have no vCard type

constexpr char kCsvTimeLimit[] =
    "Maximum execution time of export exceeded (%d : %d).<br>Increase the server timeout or use the Kesto "
    "Address Book Client to export.";
constexpr char kVcardTimeLimit[] =
    "Maximum execution time of VCF export exceeded (%d : %d).<br>Increase the server timeout or use the Kesto "
    "Address Book Client to export.";

template <size_t N>
std::string_view field(const char (&text)[N]) {
  return std::string_view(text, strnlen(text, N));
}

std::string_view note_of(const AbookData& book, size_t index) {
  if (index >= book.texts.size() || book.texts[index].note.empty()) return {};
  const ByteVector& note = book.texts[index].note;
  return std::string_view(note.data(), strnlen(note.data(), note.size()));
}

void set_message(char* message, size_t size, const char* text) {
  if (message != nullptr && size > 0) snprintf(message, size, "%s", text);
}

// Appends to the output; the first failed growth is logged with the label
// given and every later append is refused. The bytes are written into room
// made ahead, and the output is cut to what was written when this ends.
class Output {
 public:
  explicit Output(ByteVector& bytes) : bytes_(bytes), used_(bytes.size()) {}
  ~Output() { bytes_.resize(used_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool failed() const { return failed_; }
  bool append(std::string_view text, const char* label) {
    if (failed_) return false;
    if (used_ + text.size() > bytes_.size()) {
      try {
        bytes_.resize(std::max(bytes_.size() * 2, used_ + text.size() + kGrowStep));
      } catch (const std::bad_alloc&) {
        LogAllocFailure(label, static_cast<long long>(used_ + text.size() + kGrowStep));
        failed_ = true;
        return false;
      }
    }
    if (!text.empty()) std::memcpy(bytes_.data() + used_, text.data(), text.size());
    used_ += text.size();
    return true;
  }

 private:
  ByteVector& bytes_;
  size_t used_;
  bool failed_ = false;
};

// "text" with every double quote doubled.
bool append_csv_value(Output& out, std::string_view text, const char* label) {
  out.append("\"", label);
  for (size_t start = 0;;) {
    size_t quote = text.find('"', start);
    if (quote == std::string_view::npos) {
      out.append(text.substr(start), label);
      break;
    }
    out.append(text.substr(start, quote + 1 - start), label);
    out.append("\"", label);
    start = quote + 1;
  }
  return out.append("\"", label);
}

void date_text(int month, int day, int year, bool month_first, std::string& out) {
  out.clear();
  if (month < 1 || month > 12) return;
  char text[48];
  // A year of 0 means none; a negative one is an unset year.
  if (year <= 0) {
    snprintf(text, sizeof text, "%d/%d", month, day);
  } else if (month_first) {
    snprintf(text, sizeof text, "%d/%d/%d", month, day, year);
  } else {
    snprintf(text, sizeof text, "%d/%d/%d", day, month, year);
  }
  out = text;
}

// The text of one CSV column; the note is returned as a view instead.
std::string_view csv_field_text(const HomeCountry& viewer, const AbookData& book, size_t index, int field_number,
                                std::string& scratch) {
  const AbItem& item = book.contacts[index];
  const bool month_first = book.web.record.nDateFormat != 0;
  if (field_number >= kFieldPhone0 && field_number <= kFieldPhone11) {
    format_contact_phone(viewer, item, field_number - kFieldPhone0, scratch);
    return scratch;
  }
  switch (field_number) {
    case kFieldNotes: return note_of(book, index);
    case kFieldPrivate: return item.bPrivate != 0 ? "TRUE" : "FALSE";
    case kFieldBirthday:
      date_text(item.nBirthMonth, item.nBirthDay, item.nBirthYear, month_first, scratch);
      return scratch;
    case kFieldAnniversary:
      date_text(item.nAnnivMonth, item.nAnnivDay, item.nAnnivYear, month_first, scratch);
      return scratch;
    default: {
      std::span<const char> text = text_field(item, field_number);
      return std::string_view(text.data(), strnlen(text.data(), text.size()));
    }
  }
}

bool exported(const AbookData& book, size_t index) {
  return book.contacts[index].bPrivate == 0 || book.header.bShowingPrivate == 1;
}

class TimeLimit {
 public:
  explicit TimeLimit(const ExportClocks& clocks)
      : clock_(clocks.clock != nullptr ? *clocks.clock : voxal::clock()), start_(clocks.start_tick), limit_(clocks.limit_ms) {}
  // After every tenth contact: true when the limit has passed.
  bool exceeded(int written) const {
    if (written % kExportCheckEvery != 0) return false;
    const uint32_t elapsed = static_cast<uint32_t>(clock_.monotonic_ms()) - start_;
    return static_cast<int64_t>(elapsed) > static_cast<int64_t>(limit_);
  }
  void message(const char* format, int written, char* out, size_t size) const {
    if (out != nullptr && size > 0) snprintf(out, size, format, limit_ / 1000, written);
  }
  const Clock& source() const { return clock_; }

 private:
  const Clock& clock_;
  uint32_t start_;
  int limit_;
};

bool output_row(const HomeCountry& viewer, const AbookData& book, size_t index, const ColumnSet& columns,
                Output& out) {
  std::string scratch;
  bool first = true;
  for (int field_number : columns.fields) {
    if (!first) out.append(",", "output_csvline 2");
    first = false;
    append_csv_value(out, csv_field_text(viewer, book, index, field_number, scratch), "output_csvline 2");
  }
  return out.append("\r\n", "output_csvline 2");
}

// --- vCard ---

bool has_line_break(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n') return true;
  }
  return false;
}

// ";" and "\" escaped, for the components of N, ORG and ADR.
std::string escaped_component(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c == ';' || c == '\\') result += '\\';
    result += c;
  }
  return result;
}

bool append_qp(std::string_view text, Output& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // One line at a time: a piece that would pass the line length starts the
  // next line, so an escape is never split by a soft break.
  char line[kQuotedPrintableLine + 4];
  size_t column = 0;
  for (char c : text) {
    const bool escaped = c == '=' || c == '\r' || c == '\n';
    const size_t width = escaped ? 3 : 1;
    if (column + width > kQuotedPrintableLine) {
      std::memcpy(line + column, "=\r\n", 3);
      out.append(std::string_view(line, column + 3), "append_to_buffer 2");
      column = 0;
    }
    if (escaped) {
      const unsigned char byte = static_cast<unsigned char>(c);
      line[column++] = '=';
      line[column++] = kHex[byte >> 4];
      line[column++] = kHex[byte & 15];
    } else {
      line[column++] = c;
    }
  }
  return out.append(std::string_view(line, column), "append_to_buffer 2");
}

// "NAME:value" CR LF, or quoted-printable when the value holds a line break
// (a raw one would end the line and could start a property of its own).
void append_property(Output& out, std::string_view name, std::string_view value) {
  out.append(name, "append_to_buffer");
  if (has_line_break(value)) {
    out.append(";ENCODING=QUOTED-PRINTABLE:", "append_to_buffer");
    append_qp(value, out);
  } else {
    out.append(":", "append_to_buffer");
    out.append(value, "append_to_buffer");
  }
  out.append("\r\n", "append_to_buffer");
}

constexpr const char* kPhoneProperties[kVcardPhoneSlots] = {
    "TEL;HOME;VOICE", "TEL;HOME", "TEL;HOME;FAX", "TEL;WORK;VOICE", "TEL;WORK;VOICE",
    "TEL;WORK;FAX",   "TEL;CELL;VOICE", "TEL;CAR;VOICE", "TEL;PAGER;VOICE", "TEL;ISDN"};
constexpr const char* kAddressTypes[3] = {"HOME", "WORK", "POSTAL"};

void append_card(const HomeCountry& viewer, const AbookData& book, size_t index, const SystemTime& now,
                 Output& out) {
  const AbItem& item = book.contacts[index];
  std::string scratch;
  out.append("BEGIN:VCARD\r\nVERSION:2.1\r\n", "append_to_buffer");

  std::string name = escaped_component(field(item.szLastName));
  name.append(";").append(escaped_component(field(item.szFirstName)));
  name.append(";").append(escaped_component(field(item.szMiddleName)));
  append_property(out, "N", name);
  append_property(out, "FN", format_display_name(item));
  if (item.szNickname[0] != '\0') append_property(out, "NICKNAME", field(item.szNickname));
  if (item.szCompany[0] != '\0' || item.szDepartment[0] != '\0') {
    std::string organisation = escaped_component(field(item.szCompany));
    if (item.szDepartment[0] != '\0') organisation.append(";").append(escaped_component(field(item.szDepartment)));
    append_property(out, "ORG", organisation);
  }
  if (item.szJobTitle[0] != '\0') append_property(out, "TITLE", field(item.szJobTitle));
  std::string_view note = note_of(book, index);
  if (!note.empty()) {
    out.append("NOTE;ENCODING=QUOTED-PRINTABLE:", "append_to_buffer");
    append_qp(note, out);
    out.append("\r\n", "append_to_buffer");
  }

  for (int slot = 0; slot < kVcardPhoneSlots; ++slot) {
    format_contact_phone(viewer, item, slot, scratch);
    if (scratch.empty()) continue;
    std::string value = "+" + std::to_string(country_calling_code(item.nPhoneCountry[slot])) + " ";
    if (item.szPhoneArea[slot][0] != '\0') value.append("(").append(field(item.szPhoneArea[slot])).append(") ");
    value.append(field(item.szPhone[slot]));
    append_property(out, kPhoneProperties[slot], value);
  }

  for (int slot = 0; slot < 3; ++slot) {
    std::string formatted;
    format_address(viewer, item, slot, formatted);
    if (formatted.empty()) continue;
    std::string value = ":;;" + escaped_component(field(item.szStreet[slot]));
    value.append(";").append(escaped_component(field(item.szCity[slot])));
    value.append(";").append(escaped_component(field(item.szState[slot])));
    value.append(";").append(escaped_component(field(item.szPostalCode[slot])));
    value.append(";").append(escaped_component(field(item.szCountry[slot])));
    out.append("ADR;", "append_to_buffer");
    out.append(kAddressTypes[slot], "append_to_buffer");
    if (has_line_break(value)) {
      out.append(";ENCODING=QUOTED-PRINTABLE", "append_to_buffer");
      append_qp(value, out);
    } else {
      out.append(value, "append_to_buffer");
    }
    out.append("\r\nLABEL;", "append_to_buffer");
    out.append(kAddressTypes[slot], "append_to_buffer");
    out.append(";ENCODING=QUOTED-PRINTABLE:", "append_to_buffer");
    append_qp(formatted, out);
    out.append("\r\n", "append_to_buffer");
  }

  if (item.szWebPage[0] != '\0') append_property(out, "URL", field(item.szWebPage));
  if (item.nBirthMonth >= 1 && item.nBirthMonth <= 12) {
    char text[64];
    snprintf(text, sizeof text, "BDAY:%04d%02d%02d\r\n", std::max(item.nBirthYear, 0), item.nBirthMonth,
             item.nBirthDay);
    out.append(text, "append_to_buffer");
  }
  const int default_email = item.nDefaultEmail >= 0 && item.nDefaultEmail < 3 ? item.nDefaultEmail : 0;
  if (item.szEmail[default_email][0] != '\0') {
    append_property(out, "EMAIL;PREF;INTERNET", field(item.szEmail[default_email]));
  }
  char revision[64];
  snprintf(revision, sizeof revision, "REV:%d%02d%02dT%02d%02d%02dZ\r\n", now.wYear, now.wMonth, now.wDay, now.wHour,
           now.wMinute, now.wSecond);
  out.append(revision, "append_to_buffer");
  out.append("END:VCARD\r\n\r\n", "append_to_buffer");
}

}  // namespace

ExportClocks server_export_clocks(uint32_t start_tick) {
  ExportClocks clocks;
  clocks.start_tick = start_tick;
  clocks.limit_ms = settings().export_ms;
  return clocks;
}

int export_abook(const Installation* installation, const LogonHandle* logon, const AbookData& book, int format,
                 const ExportClocks& clocks, ByteVector& output, char* message, size_t message_size) {
  if (format < kExportOutlook || format > kExportVcard) {
    set_message(message, message_size, "Unknown export format");
    return -1;
  }
  const HomeCountry viewer = get_home_country(installation, logon);
  if (format == kExportVcard) return export_vcf(viewer, book, clocks, output, message, message_size);
  return exportcsv(viewer, book, format, clocks, output, message, message_size);
}

int exportcsv(const HomeCountry& viewer, const AbookData& book, int format, const ExportClocks& clocks,
              ByteVector& output, char* message, size_t message_size) {
  const ColumnSet* columns = csv_column_set(format);
  if (columns == nullptr) {
    set_message(message, message_size, "Unknown export format");
    return -1;
  }
  output.clear();
  try {
    output.reserve(kInitialCsvSize);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("exportcsv", static_cast<long long>(kInitialCsvSize));
    set_message(message, message_size, "Memory allocation export error");
    return -1;
  }
  Output out(output);
  if (columns->header != nullptr) {
    bool first = true;
    for (int field_number : columns->fields) {
      if (!first) out.append(",", "output_csvline 2");
      first = false;
      std::string_view name = columns->header[field_number];
      append_csv_value(out, name.substr(0, kHeaderNameLimit), "output_csvline 2");
    }
    out.append("\r\n", "output_csvline 2");
  }
  const TimeLimit limit(clocks);
  int written = 0;
  for (size_t index = 0; index < book.contacts.size() && !out.failed(); ++index) {
    if (!exported(book, index)) continue;
    if (!output_row(viewer, book, index, *columns, out)) break;
    ++written;
    if (limit.exceeded(written)) {
      limit.message(kCsvTimeLimit, written, message, message_size);
      return -1;
    }
  }
  if (out.failed()) {
    set_message(message, message_size, "Memory allocation export error 2");
    return -1;
  }
  return written;
}

bool output_csvline(const HomeCountry& viewer, const AbookData& book, size_t index, int format, ByteVector& output) {
  const ColumnSet* columns = csv_column_set(format);
  if (columns == nullptr || index >= book.contacts.size()) return false;
  Output out(output);
  return output_row(viewer, book, index, *columns, out);
}

int export_vcf(const HomeCountry& viewer, const AbookData& book, const ExportClocks& clocks, ByteVector& output,
               char* message, size_t message_size) {
  output.clear();
  Output out(output);
  const TimeLimit limit(clocks);
  const SystemTime now = system_time_from_unix_ms(limit.source().unix_ms(), false);
  int written = 0;
  for (size_t index = 0; index < book.contacts.size() && !out.failed(); ++index) {
    if (!exported(book, index)) continue;
    append_card(viewer, book, index, now, out);
    if (out.failed()) break;
    ++written;
    if (limit.exceeded(written)) {
      limit.message(kVcardTimeLimit, written, message, message_size);
      return -1;
    }
  }
  if (out.failed()) {
    set_message(message, message_size, "Memory allocation export error - vcf");
    return -1;
  }
  return written;
}

bool append_quoted_printable(std::string_view text, ByteVector& output) {
  Output out(output);
  return append_qp(text, out);
}

}  // namespace voxal
