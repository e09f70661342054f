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
constexpr size_t kHeaderNameLimit = 63;
constexpr int kVcardPhoneSlots = 10;  // Telex and Radio have no vCard type
// After this many contacts the output is sized for the whole book from the
// bytes they took, instead of doubling its way there.
constexpr size_t kSizingSample = 64;
// The longest date text: month, day and year of any 32-bit values.
constexpr size_t kDateTextSize = 3 * 12;
// Room for one composed vCard value (N, ORG, ADR, a phone): every text field
// of a record escaped, with separators.
constexpr size_t kVcardValueSize = 2 * sizeof(AbItem) + 64;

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

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The output, written through a cursor into room made ahead: room() makes
// sure at least a bound's worth of bytes follows the cursor, and the cursor
// is handed back with commit(). The first failed growth is logged with the
// label given and every later request is refused. The output is cut to what
// was written when this ends.
class Output {
 public:
  explicit Output(ExportBytes& bytes) : bytes_(bytes), used_(bytes.size()) {}
  ~Output() { bytes_.resize(used_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool failed() const { return failed_; }
  size_t used() const { return used_; }
  char* room(size_t bound, const char* label) {
    if (failed_) return nullptr;
    if (bytes_.size() - used_ < bound && !grow(std::max(bytes_.size() * 2, used_ + bound + kGrowStep), label)) {
      return nullptr;
    }
    return bytes_.data() + used_;
  }
  void commit(char* end) { used_ = static_cast<size_t>(end - bytes_.data()); }
  bool append(std::string_view text, const char* label) {
    char* out = room(text.size(), label);
    if (out == nullptr) return false;
    commit(put(out, text));
    return true;
  }
  // Sizes the output for total bytes at once when it is smaller.
  void expect(size_t total, const char* label) {
    if (!failed_ && total > bytes_.size()) grow(total, label);
  }

 private:
  bool grow(size_t size, const char* label) {
    try {
      bytes_.resize(size);
    } catch (const std::bad_alloc&) {
      LogAllocFailure(label, static_cast<long long>(size));
      failed_ = true;
      return false;
    }
    return true;
  }

  ExportBytes& bytes_;
  size_t used_;
  bool failed_ = false;
};

// After the first contacts: the output sized for all of them, with an eighth
// to spare.
void size_from_sample(Output& out, size_t start, size_t written, size_t total, const char* label) {
  if (written != kSizingSample || total <= written) return;
  const size_t per_contact = (out.used() - start) / written + 1;
  out.expect(out.used() + per_contact * (total - written) * 9 / 8, label);
}

// Copies text with every double quote doubled (at most twice its length).
char* put_doubling_quotes(char* out, const char* text, size_t length) {
  const char* end = text + length;
  while (text < end) {
    const char* quote = static_cast<const char*>(std::memchr(text, '"', static_cast<size_t>(end - text)));
    if (quote == nullptr) return put(out, std::string_view(text, static_cast<size_t>(end - text)));
    out = put(out, std::string_view(text, static_cast<size_t>(quote + 1 - text)));
    *out++ = '"';
    text = quote + 1;
  }
  return out;
}

// A CSV date: month/day/year or day/month/year, month/day without a year,
// nothing for an unset month.
char* put_date(char* out, int month, int day, int year, bool month_first) {
  if (month < 1 || month > 12) return out;
  // A year of 0 means none; a negative one is an unset year.
  if (year <= 0 || month_first) {
    out = write_decimal(out, month);
    *out++ = '/';
    out = write_decimal(out, day);
  } else {
    out = write_decimal(out, day);
    *out++ = '/';
    out = write_decimal(out, month);
  }
  if (year > 0) {
    *out++ = '/';
    out = write_decimal(out, year);
  }
  return out;
}

// How each column of a CSV format is written, worked out once per export
// instead of once per field.
struct CsvColumn {
  enum class Kind : uint8_t { kText, kPhone, kNote, kPrivate, kBirthday, kAnniversary };
  Kind kind;
  uint8_t slot;     // phone slot
  uint16_t offset;  // of a text field in the record
  uint16_t width;   // of a text field, its NUL included
};

class CsvLayout {
 public:
  explicit CsvLayout(const ColumnSet& columns) : count_(columns.fields.size()) {
    AbItem probe{};
    const char* base = reinterpret_cast<const char*>(&probe);
    fixed_bound_ = 2;  // CR LF
    for (size_t i = 0; i < count_; ++i) {
      const int number = columns.fields[i];
      CsvColumn& column = columns_[i];
      column = CsvColumn{CsvColumn::Kind::kText, 0, 0, 0};
      if (number >= kFieldPhone0 && number <= kFieldPhone11) {
        column.kind = CsvColumn::Kind::kPhone;
        column.slot = static_cast<uint8_t>(number - kFieldPhone0);
        fixed_bound_ += 2 * kContactPhoneTextSize;
      } else if (number == kFieldNotes) {
        column.kind = CsvColumn::Kind::kNote;
      } else if (number == kFieldPrivate) {
        column.kind = CsvColumn::Kind::kPrivate;
        fixed_bound_ += 5;
      } else if (number == kFieldBirthday || number == kFieldAnniversary) {
        column.kind = number == kFieldBirthday ? CsvColumn::Kind::kBirthday : CsvColumn::Kind::kAnniversary;
        fixed_bound_ += kDateTextSize;
      } else {
        std::span<const char> text = text_field(probe, number);
        column.offset = static_cast<uint16_t>(text.data() - base);
        column.width = static_cast<uint16_t>(text.size());
        fixed_bound_ += 2 * text.size();
      }
      fixed_bound_ += 3;  // quotes and comma
    }
  }

  // The most bytes a row with a note of note_length bytes can take.
  size_t bound(size_t note_length) const { return fixed_bound_ + 2 * note_length; }

  char* write_row(const HomeCountry& viewer, const AbookData& book, size_t index, std::string_view note,
                  char* out) const {
    const AbItem& item = book.contacts[index];
    const char* record = reinterpret_cast<const char*>(&item);
    const bool month_first = book.web.record.nDateFormat != 0;
    for (size_t i = 0; i < count_; ++i) {
      const CsvColumn& column = columns_[i];
      if (i > 0) *out++ = ',';
      *out++ = '"';
      switch (column.kind) {
        case CsvColumn::Kind::kText: {
          const char* text = record + column.offset;
          out = put_doubling_quotes(out, text, strnlen(text, column.width));
          break;
        }
        case CsvColumn::Kind::kPhone: {
          char phone[kContactPhoneTextSize];
          out = put_doubling_quotes(out, phone, write_contact_phone(viewer, item, column.slot, phone));
          break;
        }
        case CsvColumn::Kind::kNote: out = put_doubling_quotes(out, note.data(), note.size()); break;
        case CsvColumn::Kind::kPrivate: out = put(out, item.bPrivate != 0 ? "TRUE" : "FALSE"); break;
        case CsvColumn::Kind::kBirthday:
          out = put_date(out, item.nBirthMonth, item.nBirthDay, item.nBirthYear, month_first);
          break;
        case CsvColumn::Kind::kAnniversary:
          out = put_date(out, item.nAnnivMonth, item.nAnnivDay, item.nAnnivYear, month_first);
          break;
      }
      *out++ = '"';
    }
    *out++ = '\r';
    *out++ = '\n';
    return out;
  }

 private:
  CsvColumn columns_[kFieldCount];
  size_t count_;
  size_t fixed_bound_;
};

bool output_row(const HomeCountry& viewer, const AbookData& book, size_t index, const CsvLayout& layout,
                Output& out) {
  const std::string_view note = note_of(book, index);
  char* cursor = out.room(layout.bound(note.size()), "output_csvline 2");
  if (cursor == nullptr) return false;
  out.commit(layout.write_row(viewer, book, index, note, cursor));
  return true;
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

// --- vCard ---

bool has_line_break(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n') return true;
  }
  return false;
}

// ";" and "\" escaped, for the components of N, ORG and ADR.
char* put_escaped_component(char* out, std::string_view text) {
  for (char c : text) {
    if (c == ';' || c == '\\') *out++ = '\\';
    *out++ = c;
  }
  return out;
}

// text in quoted-printable form (at most 3.1 times its length).
char* put_qp(char* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A piece that would pass the line length starts the next line, so an
  // escape is never split by a soft break.
  auto is_escaped = [](char c) { return c == '=' || c == '\r' || c == '\n'; };
  size_t column = 0;
  for (size_t i = 0; i < text.size();) {
    // Bytes written as they are go over in runs that end at an escaped byte
    // or at the end of the line's room.
    const size_t room = std::min(text.size() - i, kQuotedPrintableLine - column);
    size_t run = 0;
    while (run < room && !is_escaped(text[i + run])) ++run;
    out = put(out, text.substr(i, run));
    i += run;
    column += run;
    if (i == text.size()) break;
    const char c = text[i++];
    const bool escaped = is_escaped(c);
    const size_t width = escaped ? 3 : 1;
    if (column + width > kQuotedPrintableLine) {
      out = put(out, "=\r\n");
      column = 0;
    }
    if (escaped) {
      const unsigned char byte = static_cast<unsigned char>(c);
      *out++ = '=';
      *out++ = kHex[byte >> 4];
      *out++ = kHex[byte & 15];
    } else {
      *out++ = c;
    }
    column += width;
  }
  return out;
}

// "NAME:value" CR LF, or quoted-printable when the value holds a line break
// (a raw one would end the line and could start a property of its own).
char* put_property(char* out, std::string_view name, std::string_view value) {
  out = put(out, name);
  if (has_line_break(value)) {
    out = put(out, ";ENCODING=QUOTED-PRINTABLE:");
    out = put_qp(out, value);
  } else {
    *out++ = ':';
    out = put(out, value);
  }
  return put(out, "\r\n");
}

// "YYYYMMDDThhmmssZ" as "%d%02d%02dT%02d%02d%02dZ" writes it.
char* put_revision(char* out, int year, int month, int day, int hour, int minute, int second) {
  out = put(out, "REV:");
  out = write_decimal(out, year);
  out = write_decimal(out, month, 2);
  out = write_decimal(out, day, 2);
  *out++ = 'T';
  out = write_decimal(out, hour, 2);
  out = write_decimal(out, minute, 2);
  out = write_decimal(out, second, 2);
  return put(out, "Z\r\n");
}

constexpr const char* kPhoneProperties[kVcardPhoneSlots] = {
    "TEL;HOME;VOICE", "TEL;HOME", "TEL;HOME;FAX", "TEL;WORK;VOICE", "TEL;WORK;VOICE",
    "TEL;WORK;FAX",   "TEL;CELL;VOICE", "TEL;CAR;VOICE", "TEL;PAGER;VOICE", "TEL;ISDN"};
constexpr const char* kAddressTypes[3] = {"HOME", "WORK", "POSTAL"};

// The most bytes one card can take: every text field appears at most twice
// (escaped, then quoted-printable at most 3.1 times), the note once.
size_t card_bound(size_t note_length) { return 10 * sizeof(AbItem) + 4 * note_length + 4096; }

// One card. address is scratch for the address labels.
char* put_card(const HomeCountry& viewer, const AbookData& book, size_t index, const SystemTime& now,
               std::string& address, char* out) {
  const AbItem& item = book.contacts[index];
  char value[kVcardValueSize];
  out = put(out, "BEGIN:VCARD\r\nVERSION:2.1\r\n");

  char* end = put_escaped_component(value, field(item.szLastName));
  *end++ = ';';
  end = put_escaped_component(end, field(item.szFirstName));
  *end++ = ';';
  end = put_escaped_component(end, field(item.szMiddleName));
  out = put_property(out, "N", std::string_view(value, static_cast<size_t>(end - value)));
  out = put_property(out, "FN", std::string_view(value, write_display_name(item, value)));
  if (item.szNickname[0] != '\0') out = put_property(out, "NICKNAME", field(item.szNickname));
  if (item.szCompany[0] != '\0' || item.szDepartment[0] != '\0') {
    end = put_escaped_component(value, field(item.szCompany));
    if (item.szDepartment[0] != '\0') {
      *end++ = ';';
      end = put_escaped_component(end, field(item.szDepartment));
    }
    out = put_property(out, "ORG", std::string_view(value, static_cast<size_t>(end - value)));
  }
  if (item.szJobTitle[0] != '\0') out = put_property(out, "TITLE", field(item.szJobTitle));
  const std::string_view note = note_of(book, index);
  if (!note.empty()) {
    out = put(out, "NOTE;ENCODING=QUOTED-PRINTABLE:");
    out = put_qp(out, note);
    out = put(out, "\r\n");
  }

  for (int slot = 0; slot < kVcardPhoneSlots; ++slot) {
    // Written when the list would show it.
    if (write_contact_phone(viewer, item, slot, value) == 0) continue;
    value[0] = '+';
    end = write_decimal(value + 1, country_calling_code(item.nPhoneCountry[slot]));
    *end++ = ' ';
    if (item.szPhoneArea[slot][0] != '\0') {
      *end++ = '(';
      end = put(end, field(item.szPhoneArea[slot]));
      end = put(end, ") ");
    }
    end = put(end, field(item.szPhone[slot]));
    out = put_property(out, kPhoneProperties[slot], std::string_view(value, static_cast<size_t>(end - value)));
  }

  for (int slot = 0; slot < 3; ++slot) {
    format_address(viewer, item, slot, address);
    if (address.empty()) continue;
    end = put(value, ":;;");
    end = put_escaped_component(end, field(item.szStreet[slot]));
    *end++ = ';';
    end = put_escaped_component(end, field(item.szCity[slot]));
    *end++ = ';';
    end = put_escaped_component(end, field(item.szState[slot]));
    *end++ = ';';
    end = put_escaped_component(end, field(item.szPostalCode[slot]));
    *end++ = ';';
    end = put_escaped_component(end, field(item.szCountry[slot]));
    const std::string_view components(value, static_cast<size_t>(end - value));
    out = put(out, "ADR;");
    out = put(out, kAddressTypes[slot]);
    if (has_line_break(components)) {
      out = put(out, ";ENCODING=QUOTED-PRINTABLE");
      out = put_qp(out, components);
    } else {
      out = put(out, components);
    }
    out = put(out, "\r\nLABEL;");
    out = put(out, kAddressTypes[slot]);
    out = put(out, ";ENCODING=QUOTED-PRINTABLE:");
    out = put_qp(out, address);
    out = put(out, "\r\n");
  }

  if (item.szWebPage[0] != '\0') out = put_property(out, "URL", field(item.szWebPage));
  if (item.nBirthMonth >= 1 && item.nBirthMonth <= 12) {
    out = put(out, "BDAY:");
    out = write_decimal(out, std::max(item.nBirthYear, 0), 4);
    out = write_decimal(out, item.nBirthMonth, 2);
    out = write_decimal(out, item.nBirthDay, 2);
    out = put(out, "\r\n");
  }
  const int default_email = item.nDefaultEmail >= 0 && item.nDefaultEmail < 3 ? item.nDefaultEmail : 0;
  if (item.szEmail[default_email][0] != '\0') {
    out = put_property(out, "EMAIL;PREF;INTERNET", field(item.szEmail[default_email]));
  }
  // Every card carries the time of the export as its revision.
  out = put_revision(out, now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
  return put(out, "END:VCARD\r\n\r\n");
}

}  // namespace

ExportClocks server_export_clocks(uint32_t start_tick) {
  ExportClocks clocks;
  clocks.start_tick = start_tick;
  clocks.limit_ms = settings().export_ms;
  return clocks;
}

int export_abook(const Installation* installation, const LogonHandle* logon, const AbookData& book, int format,
                 const ExportClocks& clocks, ExportBytes& output, char* message, size_t message_size) {
  if (format < kExportOutlook || format > kExportVcard) {
    set_message(message, message_size, "Unknown export format");
    return -1;
  }
  const HomeCountry viewer = get_home_country(installation, logon);
  if (format == kExportVcard) return export_vcf(viewer, book, clocks, output, message, message_size);
  return exportcsv(viewer, book, format, clocks, output, message, message_size);
}

int exportcsv(const HomeCountry& viewer, const AbookData& book, int format, const ExportClocks& clocks,
              ExportBytes& output, char* message, size_t message_size) {
  const ColumnSet* columns = csv_column_set(format);
  if (columns == nullptr) {
    set_message(message, message_size, "Unknown export format");
    return -1;
  }
  output.clear();
  Output out(output);
  const CsvLayout layout(*columns);
  if (columns->header != nullptr) {
    // Header names hold no quotes: each is at most its length plus quotes and comma.
    char* cursor = out.room(kFieldCount * (kHeaderNameLimit + 3) + 2, "exportcsv");
    if (cursor == nullptr) {
      set_message(message, message_size, "Memory allocation export error");
      return -1;
    }
    bool first = true;
    for (int field_number : columns->fields) {
      if (!first) *cursor++ = ',';
      first = false;
      const std::string_view name = std::string_view(columns->header[field_number]).substr(0, kHeaderNameLimit);
      *cursor++ = '"';
      cursor = put_doubling_quotes(cursor, name.data(), name.size());
      *cursor++ = '"';
    }
    out.commit(put(cursor, "\r\n"));
  }
  const TimeLimit limit(clocks);
  const size_t start = out.used();
  int written = 0;
  for (size_t index = 0; index < book.contacts.size() && !out.failed(); ++index) {
    if (!exported(book, index)) continue;
    if (!output_row(viewer, book, index, layout, out)) break;
    ++written;
    size_from_sample(out, start, static_cast<size_t>(written), book.contacts.size(), "output_csvline 2");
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

bool output_csvline(const HomeCountry& viewer, const AbookData& book, size_t index, int format, ExportBytes& output) {
  const ColumnSet* columns = csv_column_set(format);
  if (columns == nullptr || index >= book.contacts.size()) return false;
  Output out(output);
  return output_row(viewer, book, index, CsvLayout(*columns), out);
}

int export_vcf(const HomeCountry& viewer, const AbookData& book, const ExportClocks& clocks, ExportBytes& output,
               char* message, size_t message_size) {
  output.clear();
  Output out(output);
  const TimeLimit limit(clocks);
  const SystemTime now = system_time_from_unix_ms(limit.source().unix_ms(), false);
  std::string address;
  int written = 0;
  try {
    address.reserve(kVcardValueSize);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("append_to_buffer", static_cast<long long>(kVcardValueSize));
    set_message(message, message_size, "Memory allocation export error - vcf");
    return -1;
  }
  for (size_t index = 0; index < book.contacts.size() && !out.failed(); ++index) {
    if (!exported(book, index)) continue;
    char* cursor = out.room(card_bound(note_of(book, index).size()), "append_to_buffer");
    if (cursor == nullptr) break;
    out.commit(put_card(viewer, book, index, now, address, cursor));
    ++written;
    size_from_sample(out, 0, static_cast<size_t>(written), book.contacts.size(), "append_to_buffer");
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

bool append_quoted_printable(std::string_view text, ExportBytes& output) {
  Output out(output);
  char* cursor = out.room(text.size() * 4 + 3, "append_to_buffer 2");
  if (cursor == nullptr) return false;
  out.commit(put_qp(cursor, text));
  return true;
}

}  // namespace voxal
