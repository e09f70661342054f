#include "server/exchange/vcard_mapping.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <strings.h>

#include "server/core/event_log.h"
#include "server/core/text.h"
#include "server/exchange/charset.h"
#include "server/exchange/fields.h"
#include "server/exchange/import.h"
#include "server/storage/contact_text.h"
#include "server/storage/countries.h"

namespace voxal {

namespace {

constexpr size_t kFoldWidth = 75;
// Phone slots have no unambiguous vCard type of their own (two work phones,
// telex, radio); this parameter names the slot a line came from.
constexpr char kSlotParameter[] = "X-VOXAL-SLOT";
constexpr char kSeparator = '\x1F';

// The types a phone slot is written with; reading them back by the slot rule
// gives the same slot when the earlier slots of the same kind are taken.
constexpr const char* kPhoneTypes[12] = {"HOME,VOICE", "HOME", "HOME,FAX", "WORK,VOICE", "WORK",  "WORK,FAX",
                                         "CELL",       "CAR",  "PAGER",    "ISDN",       "X-TELEX", "X-RADIO"};

struct SimpleText {
  const char* name;
  MappedField field;
  int exchange_field;
};
constexpr SimpleText kSimpleTexts[] = {
    {"TITLE", kMapTitle, kFieldJobTitle},
    {"URL", kMapUrl, kFieldWebPage},
    {"X-SKYPE", kMapSkype, kFieldSkypeName},
    {"X-SPOUSE", kMapSpouse, kFieldSpouse},
    {"X-VOXAL-OFFICE", kMapOffice, kFieldOffice},
};

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return result;
}

// One content line: group, upper-cased name, parameters, raw value.
struct ContentLine {
  std::string line;  // unfolded, as received
  std::string name;
  std::vector<std::pair<std::string, std::string>> parameters;  // NAME, value as written
  std::string value;
};

bool parse_content_line(std::string_view line, ContentLine& out) {
  out = ContentLine{};
  out.line.assign(line);
  // The value starts at the first ":" outside a quoted parameter value.
  bool quoted = false;
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (!quoted && line[i] == ':') {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return false;
  out.value.assign(line.substr(colon + 1));
  std::string_view head = line.substr(0, colon);
  size_t at = 0;
  auto next_piece = [&]() {
    bool in_quotes = false;
    size_t start = at;
    while (at < head.size() && (in_quotes || head[at] != ';')) {
      if (head[at] == '"') in_quotes = !in_quotes;
      ++at;
    }
    std::string_view piece = head.substr(start, at - start);
    if (at < head.size()) ++at;
    return piece;
  };
  std::string_view name = next_piece();
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(dot + 1);
  if (name.empty()) return false;
  out.name = upper(name);
  while (at < head.size()) {
    std::string_view piece = next_piece();
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      out.parameters.emplace_back("TYPE", std::string(piece));  // a bare type, as older writers do
    } else {
      out.parameters.emplace_back(upper(piece.substr(0, equals)), std::string(piece.substr(equals + 1)));
    }
  }
  return true;
}

// Every TYPE value of a line, upper-cased, quotes removed, split at commas.
std::vector<std::string> types_of(const ContentLine& line) {
  std::vector<std::string> types;
  for (const auto& [name, value] : line.parameters) {
    if (name != "TYPE") continue;
    std::string text = value;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    size_t start = 0;
    for (;;) {
      const size_t comma = text.find(',', start);
      types.push_back(upper(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return types;
}

bool has_type(const std::vector<std::string>& types, const char* type) {
  for (const std::string& entry : types) {
    if (entry == type) return true;
  }
  return false;
}

bool has_parameter(const ContentLine& line, const char* name) {
  for (const auto& [parameter, value] : line.parameters) {
    if (parameter == name) return true;
  }
  return false;
}

std::string parameter(const ContentLine& line, const char* name) {
  for (const auto& [parameter, value] : line.parameters) {
    if (parameter == name) return value;
  }
  return {};
}

bool preferred(const ContentLine& line, const std::vector<std::string>& types) {
  return has_type(types, "PREF") || has_parameter(line, "PREF");
}

// Splits at separator characters not escaped by "\", undoing the escapes.
std::vector<std::string> split_value(std::string_view value, char separator) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      const char next = value[i + 1];
      parts.back() += (next == 'n' || next == 'N') ? std::string("\r\n") : std::string(1, next);
      ++i;
    } else if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

std::string unescape(std::string_view value) {
  std::string result;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[i + 1];
      result += (next == 'n' || next == 'N') ? std::string("\r\n") : std::string(1, next);
      ++i;
    } else {
      result += value[i];
    }
  }
  return result;
}

std::string field_text(const AbItem& item, int exchange_field) {
  std::span<const char> field = text_field(item, exchange_field);
  return std::string(field.data(), strnlen(field.data(), field.size()));
}

std::string date_state(int month, int day, int year) {
  return std::to_string(month) + "/" + std::to_string(day) + "/" + std::to_string(year);
}

// What a mapped field holds, for telling whether a kept line still stands.
std::string field_state(const AbItem& item, const ContactTexts& texts, int field) {
  auto joined = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) {
      out += part;
      out += kSeparator;
    }
    return out;
  };
  const std::string name = joined({field_text(item, kFieldLastName), field_text(item, kFieldFirstName),
                                   field_text(item, kFieldMiddleName)});
  switch (field) {
    case kMapName:
      return name;
    case kMapFullName:
      return name + std::to_string(item.nNameOrder != 0 ? 1 : 0);
    case kMapOrganisation:
      return joined({field_text(item, kFieldCompany), field_text(item, kFieldDepartment)});
    case kMapTitle:
      return field_text(item, kFieldJobTitle);
    case kMapNickname:
      return field_text(item, kFieldNickname);
    case kMapNote:
      return std::string(texts.note.data(), strnlen(texts.note.data(), texts.note.size()));
    case kMapUrl:
      return field_text(item, kFieldWebPage);
    case kMapCategories:
      return field_text(item, kFieldCategories);
    case kMapBirthday:
      return date_state(item.nBirthMonth, item.nBirthDay, item.nBirthYear);
    case kMapAnniversary:
      return date_state(item.nAnnivMonth, item.nAnnivDay, item.nAnnivYear);
    case kMapClass:
      return item.bPrivate != 0 ? "1" : "0";
    case kMapSkype:
      return field_text(item, kFieldSkypeName);
    case kMapSpouse:
      return field_text(item, kFieldSpouse);
    case kMapOffice:
      return field_text(item, kFieldOffice);
    default:
      break;
  }
  if (field >= kMapEmail0 && field <= kMapEmail2) {
    const int slot = field - kMapEmail0;
    return joined({field_text(item, kFieldEmail0 + slot), item.nDefaultEmail == slot ? "1" : "0"});
  }
  if (field >= kMapPhone0 && field <= kMapPhone11) {
    const int slot = field - kMapPhone0;
    return joined({std::to_string(item.nPhoneCountry[slot]), std::string(item.szPhoneArea[slot]),
                   std::string(item.szPhone[slot])});
  }
  if (field >= kMapAddress0 && field <= kMapAddress2) {
    const int base = kFieldAddress0 + 5 * (field - kMapAddress0);
    return joined({field_text(item, base), field_text(item, base + 1), field_text(item, base + 2),
                   field_text(item, base + 3), field_text(item, base + 4),
                   item.nDefaultAddress == field - kMapAddress0 ? "1" : "0"});
  }
  if (field >= kMapCustom0 && field <= kMapCustom7) return field_text(item, kFieldCustom1 + (field - kMapCustom0));
  return {};
}

bool valid_date(int month, int day, int year) {
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  if (month == 2 && day == 29 && year != 0) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (!leap) return false;
  }
  return year >= 0 && year <= 9999;
}

bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "YYYYMMDD", "YYYY-MM-DD", "--MMDD", "--MM-DD"; a time after "T" is ignored.
bool read_date(std::string_view text, int& month, int& day, int& year) {
  const size_t time = text.find('T');
  if (time != std::string_view::npos) text = text.substr(0, time);
  std::string compact;
  bool yearless = false;
  if (text.size() >= 2 && text.substr(0, 2) == "--") {
    yearless = true;
    text.remove_prefix(2);
  }
  for (char c : text) {
    if (c != '-') compact += c;
  }
  if (!digits(compact)) return false;
  int y = 0;
  int m = 0;
  int d = 0;
  if (yearless && compact.size() == 4) {
    m = std::stoi(compact.substr(0, 2));
    d = std::stoi(compact.substr(2, 2));
  } else if (!yearless && compact.size() == 8) {
    y = std::stoi(compact.substr(0, 4));
    m = std::stoi(compact.substr(4, 2));
    d = std::stoi(compact.substr(6, 2));
    if (y == 0) return false;
  } else {
    return false;
  }
  if (!valid_date(m, d, y)) return false;
  month = m;
  day = d;
  year = y;
  return true;
}

// Numbers in fixed widths without printf (two per card): the caller has
// checked that value has at most width digits and no sign.
char* put_digits(char* at, int value, int width) {
  for (int index = width - 1; index >= 0; --index) {
    at[index] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

bool in_range(int value, int most) { return value >= 0 && value <= most; }

std::string write_date(int month, int day, int year, int version) {
  if (month < 1 || month > 12) return {};
  char text[16];
  if (in_range(day, 99) && in_range(year, 9999)) {
    char* at = text;
    if (year == 0) {
      *at++ = '-';
      *at++ = '-';
    } else {
      at = put_digits(at, year, 4);
      if (version != 4) *at++ = '-';
    }
    at = put_digits(at, month, 2);
    if (year != 0 && version != 4) *at++ = '-';
    at = put_digits(at, day, 2);
    return std::string(text, at);
  }
  if (year == 0) {
    std::snprintf(text, sizeof text, "--%02d%02d", month, day);
  } else if (version == 4) {
    std::snprintf(text, sizeof text, "%04d%02d%02d", year, month, day);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  }
  return text;
}

// Conversion between UTF-8 and the book's set, noting values that lost
// characters. Values of single-byte sets go through a table; the iconv
// converters are opened only when needed.
class Transcoder {
 public:
  explicit Transcoder(const std::string& charset) : charset_(charset), table_(single_byte_to_utf8(charset)) {}
  std::string to_book(std::string_view text, bool& lossy) {
    CharsetConverter& converter = to_book_converter();
    if (!converter.active()) return std::string(text);
    if (converter.convert(text, scratch_)) lossy = true;
    return std::string(scratch_.data(), scratch_.size());
  }
  std::string to_utf8(std::string_view text) { return std::string(utf8(text, 0)); }
  // The text in UTF-8: text itself when the conversion leaves it as it is,
  // else a view of one of kBuffers buffers, valid until that buffer's next use.
  std::string_view utf8(std::string_view text, int buffer) {
    std::string& out = buffers_[buffer];
    if (table_ != nullptr) {
      if (table_->unchanged(text)) return text;
      out.clear();
      table_->append(out, text);
      return out;
    }
    CharsetConverter& converter = to_utf8_converter();
    if (!converter.active()) return text;
    converter.convert(text, scratch_);
    out.assign(scratch_.data(), scratch_.size());
    return out;
  }
  bool utf8_book() { return !to_book_converter().active(); }

  static constexpr int kBuffers = 5;

 private:
  CharsetConverter& to_book_converter() {
    if (!to_book_) to_book_.emplace("UTF-8", charset_.c_str());
    return *to_book_;
  }
  CharsetConverter& to_utf8_converter() {
    if (!to_utf8_) to_utf8_.emplace(charset_.c_str(), "UTF-8");
    return *to_utf8_;
  }

  const std::string& charset_;
  const SingleByteToUtf8* table_;
  std::optional<CharsetConverter> to_book_;
  std::optional<CharsetConverter> to_utf8_;
  ByteVector scratch_;
  std::string buffers_[kBuffers];
};

// Appends one content line, folded at 75 octets without splitting a UTF-8
// sequence.
void append_folded(std::string& out, std::string_view line) {
  size_t width = kFoldWidth;
  while (line.size() > width) {
    size_t cut = width;
    while (cut > 1 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out.append(line.substr(0, cut));
    out += "\r\n ";
    line.remove_prefix(cut);
    width = kFoldWidth - 1;
  }
  out.append(line);
  out += "\r\n";
}

// Appends text as a vCard value: "\", "," and ";" escaped, line breaks as "\n".
void append_escaped(std::string& out, std::string_view text) {
  size_t run = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != ',' && c != ';' && c != '\r' && c != '\n') continue;
    out.append(text.substr(run, i - run));
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\\n";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += '\\';
      out += c;
    }
    run = i + 1;
  }
  out.append(text.substr(run));
}

// A parameter's type as written: lower case in 4.0.
void append_type(std::string& out, std::string_view type, int version) {
  for (char c : type) out += version == 4 && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Most fields of most records are empty: those need no call.
std::string_view text_view(const char* text, size_t size) {
  if (size == 0 || text[0] == '\0') return {};
  return {text, strnlen(text, size)};
}

std::string_view field_view(const AbItem& item, int exchange_field) {
  std::span<const char> field = text_field(item, exchange_field);
  return text_view(field.data(), field.size());
}

template <size_t size>
std::string_view array_view(const char (&text)[size]) {
  return text_view(text, size);
}

// The record's own line (unfolded, UTF-8) for one mapped field into line;
// false when the field writes none.
bool own_line(const AbItem& item, const ContactTexts& texts, int field, int version, Transcoder& text,
              std::string& line) {
  line.clear();
  auto utf8 = [&](int exchange_field, int buffer = 0) { return text.utf8(field_view(item, exchange_field), buffer); };
  auto simple = [&](std::string_view name, int exchange_field) {
    const std::string_view value = utf8(exchange_field);
    if (value.empty()) return false;
    line += name;
    line += ':';
    append_escaped(line, value);
    return true;
  };
  // TYPE=a,b,c from the types given in order.
  bool typed = false;
  auto add_type = [&](std::string_view type) {
    line += typed ? "," : ";TYPE=";
    typed = true;
    append_type(line, type, version);
  };
  switch (field) {
    case kMapName:
      line += "N:";
      append_escaped(line, utf8(kFieldLastName));
      line += ';';
      append_escaped(line, utf8(kFieldFirstName));
      line += ';';
      append_escaped(line, utf8(kFieldMiddleName));
      line += ";;";
      return true;
    case kMapFullName: {
      const std::string name = format_display_name(item);
      line += "FN:";
      append_escaped(line, text.utf8(name, 0));
      return true;
    }
    case kMapOrganisation: {
      const std::string_view company = utf8(kFieldCompany, 0);
      const std::string_view department = utf8(kFieldDepartment, 1);
      if (company.empty() && department.empty()) return false;
      line += "ORG:";
      append_escaped(line, company);
      if (!department.empty()) {
        line += ';';
        append_escaped(line, department);
      }
      return true;
    }
    case kMapTitle:
      return simple("TITLE", kFieldJobTitle);
    case kMapNickname:
      return simple("NICKNAME", kFieldNickname);
    case kMapNote: {
      const std::string_view note =
          text.utf8(std::string_view(texts.note.data(), strnlen(texts.note.data(), texts.note.size())), 0);
      if (note.empty()) return false;
      line += "NOTE:";
      append_escaped(line, note);
      return true;
    }
    case kMapUrl:
      return simple("URL", kFieldWebPage);
    case kMapCategories: {
      CategoryList list;
      split_category_text(std::string(field_view(item, kFieldCategories)).c_str(), list);
      line += "CATEGORIES:";
      const size_t prefix = line.size();
      for (int i = 0; i < list.count; ++i) {
        if (i > 0) line += ',';
        append_escaped(line, text.utf8(array_view(list.names[i]), 0));
      }
      return line.size() > prefix;
    }
    case kMapBirthday: {
      const std::string date = write_date(item.nBirthMonth, item.nBirthDay, item.nBirthYear, version);
      if (date.empty()) return false;
      line += "BDAY:";
      line += date;
      return true;
    }
    case kMapAnniversary: {
      const std::string date = write_date(item.nAnnivMonth, item.nAnnivDay, item.nAnnivYear, version);
      if (date.empty()) return false;
      line += version == 4 ? "ANNIVERSARY:" : "X-ANNIVERSARY:";
      line += date;
      return true;
    }
    case kMapClass:
      if (item.bPrivate == 0) return false;
      line += "CLASS:PRIVATE";
      return true;
    case kMapSkype:
      return simple("X-SKYPE", kFieldSkypeName);
    case kMapSpouse:
      return simple("X-SPOUSE", kFieldSpouse);
    case kMapOffice:
      return simple("X-VOXAL-OFFICE", kFieldOffice);
    default:
      break;
  }
  static constexpr std::string_view kSlotTypes[3] = {"HOME", "WORK", ""};
  if (field >= kMapEmail0 && field <= kMapEmail2) {
    const int slot = field - kMapEmail0;
    const std::string_view address = utf8(kFieldEmail0 + slot);
    if (address.empty()) return false;
    const bool pref = item.nDefaultEmail == slot;
    line += "EMAIL";
    if (version == 3) add_type("INTERNET");
    if (!kSlotTypes[slot].empty()) add_type(kSlotTypes[slot]);
    if (pref && version == 3) add_type("PREF");
    if (pref && version == 4) line += ";PREF=1";
    line += ':';
    append_escaped(line, address);
    return true;
  }
  if (field >= kMapPhone0 && field <= kMapPhone11) {
    const int slot = field - kMapPhone0;
    const std::string_view number = text.utf8(array_view(item.szPhone[slot]), 0);
    const std::string_view area = text.utf8(array_view(item.szPhoneArea[slot]), 1);
    if (number.empty() && area.empty()) return false;
    line += "TEL;TYPE=";
    append_type(line, kPhoneTypes[slot], version);
    line += ';';
    line += kSlotParameter;
    line += '=';
    line += std::to_string(slot);
    line += ':';
    // The value is "+<calling code> (<area>) <number>"; only the texts need escaping.
    const int calling_code = item.nPhoneCountry[slot] >= 0 ? country_calling_code(item.nPhoneCountry[slot]) : 0;
    if (calling_code > 0) {
      line += '+';
      line += std::to_string(calling_code);
      line += ' ';
    }
    if (!area.empty()) {
      line += '(';
      append_escaped(line, area);
      line += ") ";
    }
    append_escaped(line, number);
    return true;
  }
  if (field >= kMapAddress0 && field <= kMapAddress2) {
    const int slot = field - kMapAddress0;
    const int base = kFieldAddress0 + 5 * slot;
    std::string_view parts[5];
    bool any = false;
    for (int i = 0; i < 5; ++i) {
      parts[i] = utf8(base + i, i);
      any = any || !parts[i].empty();
    }
    if (!any) return false;
    const bool pref = item.nDefaultAddress == slot;
    line += "ADR";
    if (!kSlotTypes[slot].empty()) add_type(kSlotTypes[slot]);
    if (pref && version == 3) add_type("PREF");
    if (pref && version == 4) line += ";PREF=1";
    line += ":;";
    for (std::string_view part : parts) {
      line += ';';
      append_escaped(line, part);
    }
    return true;
  }
  if (field >= kMapCustom0 && field <= kMapCustom7) {
    const int slot = field - kMapCustom0;
    const std::string name = "X-VOXAL-CUSTOM" + std::to_string(slot + 1);
    return simple(name, kFieldCustom1 + slot);
  }
  return false;
}

// The order fields are written in.
constexpr int kWriteOrder[] = {
    kMapName,        kMapFullName,    kMapNickname,    kMapOrganisation, kMapTitle,       kMapNote,
    kMapPhone0,      kMapPhone0 + 1,  kMapPhone0 + 2,  kMapPhone0 + 3,   kMapPhone0 + 4,  kMapPhone0 + 5,
    kMapPhone0 + 6,  kMapPhone0 + 7,  kMapPhone0 + 8,  kMapPhone0 + 9,   kMapPhone0 + 10, kMapPhone11,
    kMapAddress0,    kMapAddress1,    kMapAddress2,    kMapEmail0,       kMapEmail1,      kMapEmail2,
    kMapUrl,         kMapCategories,  kMapBirthday,    kMapAnniversary,  kMapClass,       kMapSkype,
    kMapSpouse,      kMapOffice,      kMapCustom0,     kMapCustom0 + 1,  kMapCustom0 + 2, kMapCustom0 + 3,
    kMapCustom0 + 4, kMapCustom0 + 5, kMapCustom0 + 6, kMapCustom7,
};
static_assert(std::size(kWriteOrder) == kMapFieldCount);

class CardReader {
 public:
  CardReader(const CardContext& context, ReadCard& out) : context_(context), out_(out), text_(context.charset) {}
  CardError read(std::string_view card);

 private:
  void apply(const ContentLine& line);
  // Puts a value into a text field, cut to its width; false when cut or lossy.
  void put(std::span<char> field, std::string_view utf8);
  void mapped(int field, const ContentLine& line) { lines_.push_back({field, line.line}); }
  void keep_whole(const ContentLine& line) { out_.kept.push_back(KeptLine{kKeptWholeLine, line.line, {}}); }
  bool lines_in(int field) const {
    for (const auto& entry : lines_) {
      if (entry.first == field) return true;
    }
    return false;
  }
  bool phone_free(int slot) const {
    return out_.item.szPhone[slot][0] == '\0' && out_.item.szPhoneArea[slot][0] == '\0' && !phone_taken_[slot];
  }

  const CardContext& context_;
  ReadCard& out_;
  Transcoder text_;
  std::vector<std::pair<int, std::string>> lines_;  // mapped field, line
  bool has_name_ = false;
  std::string full_name_;
  bool email_taken_[3] = {};
  bool phone_taken_[12] = {};
  bool address_taken_[3] = {};
  bool email_preferred_ = false;
  bool address_preferred_ = false;
};

void CardReader::put(std::span<char> field, std::string_view utf8) {
  bool lossy = false;
  std::string value = text_.to_book(utf8, lossy);
  size_t length = value.size();
  if (length > field.size() - 1) length = text_.utf8_book() ? utf8_cut(value, field.size() - 1) : field.size() - 1;
  std::memset(field.data(), 0, field.size());
  std::memcpy(field.data(), value.data(), length);
}

CardError CardReader::read(std::string_view card) {
  if (card.find('\0') != std::string_view::npos) return CardError::kNulByte;
  if (!valid_utf8(card)) return CardError::kInvalidUtf8;
  // Unfold: a line starting with a space or tab continues the one before.
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < card.size()) {
    size_t end = card.find('\n', at);
    std::string_view line = card.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? card.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      lines.back().append(line.substr(1));
    } else {
      lines.emplace_back(line);
    }
  }
  enum { kBefore, kInside, kAfter } where = kBefore;
  bool has_version = false;
  std::vector<ContentLine> properties;
  for (const std::string& text : lines) {
    if (text.empty()) continue;
    ContentLine line;
    const bool parsed = parse_content_line(text, line);
    if (where != kInside) {
      if (where == kBefore && parsed && line.name == "BEGIN" && same_text_no_case(line.value, "VCARD")) {
        where = kInside;
        continue;
      }
      return CardError::kNotOneCard;
    }
    if (!parsed) continue;  // not a property: nothing to keep
    if (line.name == "BEGIN") return CardError::kNotOneCard;
    if (line.name == "END") {
      if (!same_text_no_case(line.value, "VCARD")) return CardError::kNotOneCard;
      where = kAfter;
      continue;
    }
    if (line.name == "VERSION") {
      if (line.value == "3.0") {
        out_.version = 3;
      } else if (line.value == "4.0") {
        out_.version = 4;
      } else {
        return CardError::kVersion;
      }
      has_version = true;
      continue;
    }
    properties.push_back(std::move(line));
  }
  if (where == kBefore) return CardError::kNotOneCard;
  if (where == kInside) return CardError::kNoEnd;
  if (!has_version) return CardError::kVersion;

  if (!initialize_new_abitem(out_.item, out_.texts)) return CardError::kNoMemory;
  for (const ContentLine& line : properties) apply(line);
  if (!has_name_ && !full_name_.empty()) {
    bool lossy = false;
    split_full_name(text_.to_book(full_name_, lossy), out_.item, text_.utf8_book());
  }
  if (!full_name_.empty()) {
    // A comma makes the order last name first, unless the name is exactly
    // what one of the two orders writes.
    AbItem probe = out_.item;
    for (int order : {0, 1}) {
      probe.nNameOrder = order;
      if (text_.to_utf8(format_display_name(probe)) == full_name_) {
        out_.item.nNameOrder = order;
        break;
      }
    }
  }
  size_t kept_bytes = 0;
  // A mapped line is kept when the record would not give it back as it came:
  // cut, characters the book's set lacks, parts without a place, or several
  // lines in one field.
  for (const auto& [field, text] : lines_) {
    int in_field = 0;
    for (const auto& entry : lines_) in_field += entry.first == field ? 1 : 0;
    bool same = false;
    if (in_field == 1) {
      ContentLine received;
      parse_content_line(text, received);
      std::string own;
      if (own_line(out_.item, out_.texts, field, out_.version, text_, own)) {
        ContentLine ours;
        if (parse_content_line(own, ours) && ours.name == received.name && ours.value == received.value) same = true;
      }
    }
    if (!same) {
      KeptLine kept{static_cast<uint16_t>(field), text, field_state(out_.item, out_.texts, field)};
      kept_bytes += kept.line.size() + kept.produced.size();
      out_.kept.push_back(std::move(kept));
    }
  }
  for (const KeptLine& kept : out_.kept) kept_bytes += kept.field == kKeptWholeLine ? kept.line.size() : 0;
  if (kept_bytes > kMaxKeptBytes || out_.uid.size() > kMaxUidLength) return CardError::kTooLarge;
  return CardError::kNone;
}

void CardReader::apply(const ContentLine& line) {
  AbItem& item = out_.item;
  const std::string& name = line.name;
  if (name == "UID") {
    out_.uid = line.value;
    return;
  }
  if (name == "REV" || name == "PRODID") return;  // ours are written from the record
  for (const SimpleText& row : kSimpleTexts) {
    if (name == row.name) {
      if (lines_in(row.field)) return keep_whole(line);
      put(text_field(item, row.exchange_field), unescape(line.value));
      return mapped(row.field, line);
    }
  }
  if (name.size() == 15 && name.rfind("X-VOXAL-CUSTOM", 0) == 0 && name[14] >= '1' && name[14] <= '8') {
    const int slot = name[14] - '1';
    if (lines_in(kMapCustom0 + slot)) return keep_whole(line);
    put(text_field(item, kFieldCustom1 + slot), unescape(line.value));
    return mapped(kMapCustom0 + slot, line);
  }
  if (name == "N") {
    if (has_name_) return keep_whole(line);
    std::vector<std::string> parts = split_value(line.value, ';');
    const int fields[3] = {kFieldLastName, kFieldFirstName, kFieldMiddleName};
    for (size_t i = 0; i < 3 && i < parts.size(); ++i) put(text_field(item, fields[i]), parts[i]);
    has_name_ = true;
    return mapped(kMapName, line);
  }
  if (name == "FN") {
    if (lines_in(kMapFullName)) return keep_whole(line);
    full_name_ = unescape(line.value);
    item.nNameOrder = full_name_.find(',') != std::string::npos ? 1 : 0;
    return mapped(kMapFullName, line);
  }
  if (name == "ORG") {
    if (lines_in(kMapOrganisation)) return keep_whole(line);
    std::vector<std::string> parts = split_value(line.value, ';');
    put(text_field(item, kFieldCompany), parts[0]);
    if (parts.size() > 1) put(text_field(item, kFieldDepartment), parts[1]);
    return mapped(kMapOrganisation, line);
  }
  if (name == "NICKNAME") {
    if (lines_in(kMapNickname)) return keep_whole(line);
    put(text_field(item, kFieldNickname), unescape(line.value));
    return mapped(kMapNickname, line);
  }
  if (name == "NOTE") {
    if (lines_in(kMapNote)) return keep_whole(line);
    bool lossy = false;
    std::string note = text_.to_book(unescape(line.value), lossy);
    // Line breaks are CR LF in the record, whatever the card used.
    std::string normalised;
    for (size_t i = 0; i < note.size(); ++i) {
      if (note[i] == '\r') continue;
      if (note[i] == '\n') normalised += '\r';
      normalised += note[i];
    }
    out_.texts.note.assign(normalised.begin(), normalised.end());
    out_.texts.note.push_back('\0');
    item.nNoteLen = static_cast<int32_t>(out_.texts.note.size());
    return mapped(kMapNote, line);
  }
  if (name == "CATEGORIES") {
    // Several lines add up; the names are joined as the record writes them.
    std::vector<std::string> names = split_value(line.value, ',');
    std::string text = field_text(item, kFieldCategories);
    for (std::string& piece : names) {
      const size_t first = piece.find_first_not_of(" \t");
      const size_t last = piece.find_last_not_of(" \t");
      const std::string trimmed = first == std::string::npos ? std::string() : piece.substr(first, last - first + 1);
      if (trimmed.empty()) continue;
      if (!text.empty()) text += ", ";
      text += trimmed;
    }
    put(text_field(item, kFieldCategories), text);
    return mapped(kMapCategories, line);
  }
  if (name == "BDAY" || name == "ANNIVERSARY" || name == "X-ANNIVERSARY") {
    const int field = name == "BDAY" ? kMapBirthday : kMapAnniversary;
    if (lines_in(field)) return keep_whole(line);
    int month = -1;
    int day = -1;
    int year = -1;
    if (read_date(line.value, month, day, year)) {
      int32_t* target = field == kMapBirthday ? &item.nBirthMonth : &item.nAnnivMonth;
      target[0] = month;
      target[1] = day;
      target[2] = year;
    }
    return mapped(field, line);
  }
  if (name == "CLASS") {
    if (lines_in(kMapClass)) return keep_whole(line);
    item.bPrivate = same_text_no_case(line.value, "PRIVATE") ? 1 : 0;
    return mapped(kMapClass, line);
  }
  if (name == "EMAIL") {
    const std::vector<std::string> types = types_of(line);
    const int slot = has_type(types, "HOME") ? 0 : has_type(types, "WORK") ? 1 : 2;
    if (email_taken_[slot]) return keep_whole(line);
    email_taken_[slot] = true;
    put(text_field(item, kFieldEmail0 + slot), unescape(line.value));
    if (preferred(line, types) && !email_preferred_) {
      item.nDefaultEmail = slot;
      email_preferred_ = true;
    }
    return mapped(kMapEmail0 + slot, line);
  }
  if (name == "TEL") {
    const std::vector<std::string> types = types_of(line);
    int slot = -1;
    const std::string hint = parameter(line, kSlotParameter);
    if (hint.size() <= 2 && digits(hint) && std::stoi(hint) < 12 && phone_free(std::stoi(hint))) {
      slot = std::stoi(hint);
    } else {
      const VcardPhoneTypes phone = vcard_phone_types([&](const char* type) { return has_type(types, type); });
      slot = vcard_phone_slot(phone, [&](int candidate) { return phone_free(candidate); });
    }
    if (slot < 0 || !phone_free(slot)) return keep_whole(line);
    phone_taken_[slot] = true;
    std::string number = unescape(line.value);
    if (number.size() >= 4 && strncasecmp(number.c_str(), "tel:", 4) == 0) number.erase(0, 4);
    bool lossy = false;
    const ParsedPhone phone = parse_phone(context_.viewer, text_.to_book(number, lossy));
    item.nPhoneCountry[slot] = phone.country_id;
    std::memcpy(item.szPhoneArea[slot], phone.area_code, sizeof phone.area_code);
    std::memcpy(item.szPhone[slot], phone.number, sizeof phone.number);
    return mapped(kMapPhone0 + slot, line);
  }
  if (name == "ADR") {
    const std::vector<std::string> types = types_of(line);
    const int slot = has_type(types, "HOME") ? 0 : has_type(types, "WORK") ? 1 : 2;
    if (address_taken_[slot]) return keep_whole(line);
    address_taken_[slot] = true;
    std::vector<std::string> parts = split_value(line.value, ';');
    for (size_t part = 2; part < 7 && part < parts.size(); ++part) {
      put(text_field(item, kFieldAddress0 + slot * 5 + static_cast<int>(part - 2)), parts[part]);
    }
    if (preferred(line, types) && !address_preferred_) {
      item.nDefaultAddress = slot;
      address_preferred_ = true;
    }
    return mapped(kMapAddress0 + slot, line);
  }
  keep_whole(line);
}

}  // namespace

const char* card_error_text(CardError error) {
  switch (error) {
    case CardError::kNone:
      return "";
    case CardError::kNotOneCard:
      return "The body must hold exactly one vCard.";
    case CardError::kNoEnd:
      return "The vCard has no END:VCARD line.";
    case CardError::kNulByte:
      return "The vCard holds a NUL byte.";
    case CardError::kInvalidUtf8:
      return "The vCard is not valid UTF-8.";
    case CardError::kVersion:
      return "Only vCard 3.0 and 4.0 are accepted.";
    case CardError::kTooLarge:
      return "The vCard's UID or unmapped data are too large.";
    case CardError::kNoMemory:
      return "Out of memory.";
  }
  return "";
}

CardContext make_card_context(const Installation* installation, const LogonHandle* logon, const AbookData& book) {
  CardContext context;
  context.viewer = get_home_country(installation, logon);
  context.charset = book.web.record.szCharset[0] != '\0' ? book.web.record.szCharset : kDefaultCharset;
  return context;
}

bool record_to_vcard(const AbItem& item, const ContactTexts& texts, std::span<const KeptLine> kept,
                     std::string_view uid, int version, const CardContext& context, std::string& out) {
  try {
    Transcoder text(context.charset);
    out = version == 4 ? "BEGIN:VCARD\r\nVERSION:4.0\r\n" : "BEGIN:VCARD\r\nVERSION:3.0\r\n";
    std::string line;
    for (int field : kWriteOrder) {
      // A kept line stands in for the field while the field holds what it produced.
      bool standing = false;
      std::string state;
      for (const KeptLine& line : kept) {
        if (line.field != field) continue;
        if (!standing && state.empty()) state = field_state(item, texts, field);
        if (line.produced == state) {
          append_folded(out, line.line);
          standing = true;
        }
      }
      if (standing) continue;
      if (own_line(item, texts, field, version, text, line)) append_folded(out, line);
    }
    if (!uid.empty()) {
      line = "UID:";
      line += uid;
      append_folded(out, line);
    }
    const ContactTime& modified = item.stModified;
    if (modified.month >= 1 && modified.month <= 12) {
      char rev[40];
      if (in_range(modified.year, 9999) && in_range(modified.day, 99) && in_range(modified.hour, 99) &&
          in_range(modified.minute, 99) && in_range(modified.second, 99)) {
        char* at = rev;
        for (char c : std::string_view("REV:")) *at++ = c;
        at = put_digits(at, modified.year, 4);
        at = put_digits(at, modified.month, 2);
        at = put_digits(at, modified.day, 2);
        *at++ = 'T';
        at = put_digits(at, modified.hour, 2);
        at = put_digits(at, modified.minute, 2);
        at = put_digits(at, modified.second, 2);
        *at++ = 'Z';
        append_folded(out, std::string_view(rev, static_cast<size_t>(at - rev)));
      } else {
        std::snprintf(rev, sizeof rev, "REV:%04d%02d%02dT%02d%02d%02dZ", modified.year, modified.month, modified.day,
                      modified.hour, modified.minute, modified.second);
        append_folded(out, rev);
      }
    }
    for (const KeptLine& line : kept) {
      if (line.field == kKeptWholeLine) append_folded(out, line.line);
    }
    out += "END:VCARD\r\n";
  } catch (const std::bad_alloc&) {
    LogAllocFailure("record_to_vcard", static_cast<long long>(out.size()));
    return false;
  }
  return true;
}

CardError vcard_to_record(std::string_view card, const CardContext& context, ReadCard& out) {
  try {
    out = ReadCard{};
    CardReader reader(context, out);
    return reader.read(card);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("vcard_to_record", static_cast<long long>(card.size()));
    return CardError::kNoMemory;
  }
}

}  // namespace voxal
