// vCard reading: cards of versions 2.1, 3.0 and 4.0 as other programs write
// them (folded lines, groups, parameters, quoted-printable, escapes).
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <strings.h>

#include "server/core/event_log.h"
#include "server/core/text.h"
#include "server/exchange/charset.h"
#include "server/exchange/fields.h"
#include "server/exchange/import.h"
#include "server/storage/contact_text.h"

namespace voxal {

namespace {

constexpr size_t kMaxConverters = 8;  // distinct CHARSET names one file may use

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string upper_ascii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return result;
}

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// Physical lines, CR LF or LF ended.
class LineSource {
 public:
  explicit LineSource(std::string_view text) : text_(text) {}
  bool peek(std::string_view& line) const {
    if (offset_ >= text_.size()) return false;
    const char* start = text_.data() + offset_;
    const size_t left = text_.size() - offset_;
    const char* end = static_cast<const char*>(std::memchr(start, '\n', left));
    size_t length = end == nullptr ? left : static_cast<size_t>(end - start);
    next_offset_ = offset_ + (end == nullptr ? left : length + 1);
    if (length > 0 && start[length - 1] == '\r') --length;
    line = std::string_view(start, length);
    return true;
  }
  void advance() { offset_ = next_offset_; }
  bool next(std::string_view& line) {
    if (!peek(line)) return false;
    advance();
    return true;
  }

 private:
  std::string_view text_;
  size_t offset_ = 0;
  mutable size_t next_offset_ = 0;
};

// One property: name without group, parameters upper-cased, raw value.
struct Property {
  std::string name;
  std::string parameters;
  std::string value;
  bool quoted_printable = false;
};

// Splits at ";" not escaped by "\"; with unescape, undoes the escapes of
// each part (all of them in 3.0 and 4.0, "\;" and "\\" in 2.1).
std::vector<std::string> split_components(std::string_view value, bool modern) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      const char next = value[i + 1];
      if (next == ';' || next == '\\') {
        parts.back() += next;
        ++i;
        continue;
      }
      if (modern && (next == ',' )) {
        parts.back() += ',';
        ++i;
        continue;
      }
      if (modern && (next == 'n' || next == 'N')) {
        parts.back() += "\r\n";
        ++i;
        continue;
      }
    }
    if (c == ';') {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  return parts;
}

std::string unescape_text(std::string_view value, bool modern) {
  if (!modern) return std::string(value);
  std::string result;
  result.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[i + 1];
      if (next == 'n' || next == 'N') {
        result += "\r\n";
        ++i;
        continue;
      }
      if (next == ',' || next == ';' || next == '\\') {
        result += next;
        ++i;
        continue;
      }
    }
    result += value[i];
  }
  return result;
}

std::string parameter_value(const std::string& parameters, const char* key) {
  const size_t at = parameters.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + std::strlen(key);
  size_t end = parameters.find(';', start);
  if (end == std::string::npos) end = parameters.size();
  std::string value = parameters.substr(start, end - start);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

class VcardReader {
 public:
  VcardReader(std::string_view text, const ImportContext& context, ImportedContacts& out, char* message,
              size_t message_size)
      : lines_(text), context_(context), out_(out), message_(message), message_size_(message_size) {}

  bool run();

 private:
  enum class Read { kLine, kEnd, kBadQuotedPrintable };
  Read read_property(Property& property);
  // A quoted-printable value goes on after each soft line break ("=" at the
  // end) with the next line as it stands; false when the file ends first.
  bool read_qp_field(std::string& line);
  void fail(const char* text) {
    if (message_ != nullptr && message_size_ > 0) snprintf(message_, message_size_, "%s", text);
  }
  // The value converted to the book's set, when the card or the property
  // declares one.
  std::string_view converted(const Property& property, std::string_view value);
  bool apply(Property& property);
  bool finish_card();
  bool start_card();

  LineSource lines_;
  const ImportContext& context_;
  ImportedContacts& out_;
  char* message_;
  size_t message_size_;

  bool in_card_ = false;
  bool modern_ = false;  // 3.0 or 4.0: UTF-8 and backslash escapes
  bool has_name_ = false;
  std::string full_name_;
  AbItem item_{};
  ContactTexts texts_;
  ByteVector scratch_;
  struct Converter {
    std::string name;
    std::unique_ptr<CharsetConverter> converter;
  };
  std::vector<Converter> converters_;
};

VcardReader::Read VcardReader::read_property(Property& property) {
  std::string_view first;
  if (!lines_.next(first)) return Read::kEnd;
  const size_t colon = first.find(':');
  std::string line(first);
  // Quoted-printable values continue after a soft break ("=" at the end)
  // with the next line as it stands; other lines unfold (a line starting
  // with a blank continues the one before).
  const bool quoted_printable =
      colon != std::string_view::npos && FindNoCase(std::string(first.substr(0, colon)).c_str(), "QUOTED-PRINTABLE");
  std::string_view next;
  for (;;) {
    if (quoted_printable && !read_qp_field(line)) return Read::kBadQuotedPrintable;
    if (lines_.peek(next) && !next.empty() && (next[0] == ' ' || next[0] == '\t')) {
      lines_.advance();
      line.append(modern_ ? next.substr(1) : next);
      continue;
    }
    break;
  }
  property = Property{};
  const size_t separator = line.find(':');
  if (separator == std::string::npos) return Read::kLine;  // no property: ignored
  std::string head = line.substr(0, separator);
  line.erase(0, separator + 1);
  property.value = std::move(line);
  const size_t semicolon = head.find(';');
  std::string name = head.substr(0, semicolon);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);  // "item1.TEL"
  property.name = upper_ascii(name);
  if (semicolon != std::string::npos) property.parameters = upper_ascii(head.substr(semicolon));
  property.quoted_printable = quoted_printable;
  return Read::kLine;
}

bool VcardReader::read_qp_field(std::string& line) {
  std::string_view next;
  while (!line.empty() && line.back() == '=') {
    if (!lines_.next(next)) return false;
    line.pop_back();
    line.append(next);
  }
  return true;
}

std::string_view VcardReader::converted(const Property& property, std::string_view value) {
  std::string charset = parameter_value(property.parameters, "CHARSET=");
  if (charset.empty() && modern_) charset = "UTF-8";
  if (charset.empty()) return value;
  CharsetConverter* converter = nullptr;
  for (Converter& entry : converters_) {
    if (entry.name == charset) converter = entry.converter.get();
  }
  if (converter == nullptr) {
    if (converters_.size() == kMaxConverters) converters_.erase(converters_.begin());
    converters_.push_back(Converter{charset, std::make_unique<CharsetConverter>(charset.c_str(), context_.charset)});
    converter = converters_.back().converter.get();
  }
  if (!converter->active()) return value;
  if (converter->convert(value, scratch_)) ++out_.lossy_values;
  return std::string_view(scratch_.data(), scratch_.size());
}

bool VcardReader::start_card() {
  in_card_ = true;
  modern_ = false;
  has_name_ = false;
  full_name_.clear();
  return start_import_record(context_, item_, texts_);
}

bool VcardReader::apply(Property& property) {
  const std::string& name = property.name;
  const std::string& parameters = property.parameters;
  // Pictures, sounds and keys are of no use here.
  if (contains(parameters, "BASE64") || contains(parameters, "ENCODING=B")) return true;
  std::string raw = std::move(property.value);
  if (property.quoted_printable) {
    ByteVector decoded;
    decode_quoted_printable(raw, decoded);
    raw.assign(decoded.data(), decoded.size());
  }
  auto text_value = [&]() { return std::string(converted(property, unescape_text(raw, modern_))); };
  auto set = [&](int field_number, std::string_view text) {
    return import_string_to_field(context_, field_number, text, item_, texts_);
  };

  if (name == "VERSION") {
    modern_ = raw.rfind("2.", 0) != 0;
  } else if (name == "N") {
    std::vector<std::string> parts = split_components(raw, modern_);
    const int fields[3] = {kFieldLastName, kFieldFirstName, kFieldMiddleName};
    for (size_t i = 0; i < 3 && i < parts.size(); ++i) set(fields[i], converted(property, parts[i]));
    has_name_ = true;
  } else if (name == "FN") {
    full_name_ = text_value();
    item_.nNameOrder = full_name_.find(',') != std::string::npos ? 1 : 0;
  } else if (name == "NICKNAME") {
    set(kFieldNickname, text_value());
  } else if (name == "TITLE") {
    set(kFieldJobTitle, text_value());
  } else if (name == "ORG") {
    std::vector<std::string> parts = split_components(raw, modern_);
    set(kFieldCompany, converted(property, parts[0]));
    if (parts.size() > 1) set(kFieldDepartment, converted(property, parts[1]));
  } else if (name == "NOTE") {
    return set(kFieldNotes, text_value());
  } else if (name == "TEL") {
    auto empty = [&](int slot) { return item_.szPhone[slot][0] == '\0' && item_.szPhoneArea[slot][0] == '\0'; };
    const bool home = contains(parameters, "HOME"), work = contains(parameters, "WORK"),
               voice = contains(parameters, "VOICE"), fax = contains(parameters, "FAX");
    int slot;
    if (home && voice) slot = 0;
    else if (home && fax) slot = 2;
    else if (home) slot = 1;
    else if (work && fax) slot = 5;
    else if (work) slot = empty(3) ? 3 : 4;
    else if (fax) slot = empty(2) ? 2 : 5;
    else if (contains(parameters, "CELL")) slot = 6;
    else if (contains(parameters, "CAR")) slot = 7;
    else if (contains(parameters, "PAGER")) slot = 8;
    else if (contains(parameters, "ISDN")) slot = 9;
    else if (empty(6)) slot = 6;
    else if (empty(7)) slot = 7;
    else return true;
    std::string number = text_value();
    if (number.size() >= 4 && strncasecmp(number.c_str(), "tel:", 4) == 0) number.erase(0, 4);
    set(kFieldPhone0 + slot, number);
  } else if (name == "ADR") {
    const int slot = contains(parameters, "HOME") ? 0 : contains(parameters, "WORK") ? 1 : contains(parameters, "POSTAL") ? 2 : 0;
    std::vector<std::string> parts = split_components(raw, modern_);
    for (size_t part = 2; part < 7 && part < parts.size(); ++part) {
      set(kFieldAddress0 + slot * 5 + static_cast<int>(part - 2), converted(property, parts[part]));
    }
  } else if (name == "URL") {
    set(kFieldWebPage, text_value());
  } else if (name == "BDAY") {
    set(kFieldBirthday, text_value());
  } else if (name == "EMAIL") {
    set(kFieldEmail0, text_value());
  } else if (name.size() == 14 && name.rfind("X-PALM-CUSTOM", 0) == 0 && name[13] >= '1' && name[13] <= '4') {
    set(kFieldCustom1 + (name[13] - '1'), text_value());
  }
  return true;
}

bool VcardReader::finish_card() {
  in_card_ = false;
  auto swap_slots = [this](int a, int b) {
    if (item_.szPhone[a][0] != '\0' || item_.szPhoneArea[a][0] != '\0') return;
    if (item_.szPhone[b][0] == '\0' && item_.szPhoneArea[b][0] == '\0') return;
    std::swap(item_.szPhone[a], item_.szPhone[b]);
    std::swap(item_.szPhoneArea[a], item_.szPhoneArea[b]);
    std::swap(item_.nPhoneCountry[a], item_.nPhoneCountry[b]);
  };
  swap_slots(0, 1);
  swap_slots(3, 4);
  if (!has_name_) {
    if (full_name_.empty()) {
      ++out_.skipped_cards;
      return true;
    }
    split_full_name(full_name_, item_);
  }
  if (out_.items.size() >= static_cast<size_t>(std::max(context_.max_contacts, 0))) {
    if (message_ != nullptr && message_size_ > 0) {
      snprintf(message_, message_size_, "The file holds more than %d contacts, the most one import may add.",
               context_.max_contacts);
    }
    return false;
  }
  if (out_.items.size() == out_.items.capacity()) out_.items.reserve(out_.items.size() * 2 + 64);
  if (out_.texts.size() == out_.texts.capacity()) out_.texts.reserve(out_.texts.size() * 2 + 64);
  out_.items.push_back(item_);
  out_.texts.push_back(std::move(texts_));
  return true;
}

bool VcardReader::run() {
  Property property;
  for (;;) {
    const Read read = read_property(property);
    if (read == Read::kEnd) break;
    if (read == Read::kBadQuotedPrintable) {
      LogEvent("Bad VCF Format");
      fail("Bad VCF Format: a quoted-printable value ends with the file.");
      return false;
    }
    if (property.name.empty() && property.value.empty()) continue;
    if (!in_card_) {
      if (property.name == "BEGIN" && same_text_no_case(collapse_white_space(property.value), "VCARD")) {
        if (!start_card()) {
          fail("Memory allocation import error");
          return false;
        }
      }
      continue;
    }
    if (property.name == "END") {
      if (!finish_card()) return false;
      continue;
    }
    if (property.name == "BEGIN") continue;  // a card inside a card (AGENT) is not read
    if (!apply(property)) {
      fail("Memory allocation import error");
      return false;
    }
  }
  // A card the file cut off before its END line is not added.
  if (in_card_) ++out_.skipped_cards;
  return true;
}

}  // namespace

void decode_quoted_printable(std::string_view text, ByteVector& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
}

bool importvcf(std::string_view text, const ImportContext& context, ImportedContacts& out, char* message,
               size_t message_size) {
  try {
    VcardReader reader(text, context, out, message, message_size);
    return reader.run();
  } catch (const std::bad_alloc&) {
    LogAllocFailure("importvcf", static_cast<long long>((out.items.size() + 1) * sizeof(AbItem)));
    if (message != nullptr && message_size > 0) snprintf(message, message_size, "%s", "Memory allocation import error");
    return false;
  }
}

}  // namespace voxal
