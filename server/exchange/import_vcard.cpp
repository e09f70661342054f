// vCard reading: cards of versions 2.1, 3.0 and 4.0 as other programs write
// them (folded lines, groups, parameters, quoted-printable, escapes).
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <strings.h>

#include "server/core/event_log.h"
#include "server/core/fallible_text.h"
#include "server/core/text.h"
#include "server/exchange/charset.h"
#include "server/exchange/fields.h"
#include "server/exchange/import.h"
#include "server/storage/contact_text.h"

namespace voxal {

namespace {

constexpr size_t kMaxConverters = 8;     // distinct CHARSET names one file may use
constexpr size_t kCharsetNameLimit = 63;  // longer CHARSET names are left alone

void make_upper_ascii(FallibleString& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
}

// Physical lines, CR LF or LF ended. Every line is looked at twice (once to
// see whether it continues the property before it), so the line found last
// is kept and not searched for again.
class LineSource {
 public:
  explicit LineSource(std::string_view text) : text_(text) {}
  bool peek(std::string_view& line) const {
    if (offset_ >= text_.size()) return false;
    if (peeked_offset_ != offset_) {
      const char* start = text_.data() + offset_;
      const size_t left = text_.size() - offset_;
      const char* end = static_cast<const char*>(std::memchr(start, '\n', left));
      size_t length = end == nullptr ? left : static_cast<size_t>(end - start);
      next_offset_ = offset_ + (end == nullptr ? left : length + 1);
      if (length > 0 && start[length - 1] == '\r') --length;
      peeked_ = std::string_view(start, length);
      peeked_offset_ = offset_;
    }
    line = peeked_;
    return true;
  }
  void advance() { offset_ = next_offset_; }
  bool next(std::string_view& line) {
    if (!peek(line)) return false;
    advance();
    return true;
  }
  size_t offset() const { return offset_; }

 private:
  std::string_view text_;
  size_t offset_ = 0;
  mutable size_t next_offset_ = 0;
  mutable std::string_view peeked_;
  mutable size_t peeked_offset_ = static_cast<size_t>(-1);
};

// The words of a property's parameters that reading asks about, each found
// anywhere in them (so "TYPE=HOME,VOICE" holds HOME and VOICE), in one pass.
enum ParameterWord : unsigned {
  kWordBase64 = 1u << 0,
  kWordEncodingB = 1u << 1,
  kWordHome = 1u << 2,
  kWordWork = 1u << 3,
  kWordPostal = 1u << 4,
  kWordVoice = 1u << 5,
  kWordFax = 1u << 6,
  kWordCell = 1u << 7,
  kWordCar = 1u << 8,
  kWordPager = 1u << 9,
  kWordIsdn = 1u << 10,
};

struct WordEntry {
  std::string_view text;
  unsigned word;
};
constexpr WordEntry kParameterWords[] = {
    {"BASE64", kWordBase64}, {"ENCODING=B", kWordEncodingB}, {"HOME", kWordHome}, {"WORK", kWordWork},
    {"POSTAL", kWordPostal}, {"VOICE", kWordVoice},          {"FAX", kWordFax},   {"CELL", kWordCell},
    {"CAR", kWordCar},       {"PAGER", kWordPager},          {"ISDN", kWordIsdn},
};

// Whether word stands in text at position, compared as a whole of known
// length, which the compiler inlines.
template <size_t N>
bool word_at(std::string_view text, size_t position, const char (&word)[N]) {
  return text.size() - position >= N - 1 && std::memcmp(text.data() + position, word, N - 1) == 0;
}

unsigned find_parameter_words(std::string_view parameters) {
  unsigned found = 0;
  for (size_t i = 0; i < parameters.size(); ++i) {
    switch (parameters[i]) {
      case 'B': if (word_at(parameters, i, "BASE64")) found |= kWordBase64; break;
      case 'E': if (word_at(parameters, i, "ENCODING=B")) found |= kWordEncodingB; break;
      case 'H': if (word_at(parameters, i, "HOME")) found |= kWordHome; break;
      case 'W': if (word_at(parameters, i, "WORK")) found |= kWordWork; break;
      case 'V': if (word_at(parameters, i, "VOICE")) found |= kWordVoice; break;
      case 'F': if (word_at(parameters, i, "FAX")) found |= kWordFax; break;
      case 'I': if (word_at(parameters, i, "ISDN")) found |= kWordIsdn; break;
      case 'C':
        if (word_at(parameters, i, "CELL")) found |= kWordCell;
        if (word_at(parameters, i, "CAR")) found |= kWordCar;
        break;
      case 'P':
        if (word_at(parameters, i, "POSTAL")) found |= kWordPostal;
        if (word_at(parameters, i, "PAGER")) found |= kWordPager;
        break;
      default: break;
    }
  }
  return found;
}

// The property names reading acts on, told apart once per property.
enum class KnownName : unsigned char {
  kOther, kBegin, kEnd, kVersion, kN, kFn, kNickname, kTitle, kOrg, kNote, kTel, kAdr, kUrl, kBday, kEmail,
};

// A whole comparison with a word of known length, which the compiler inlines.
template <size_t N>
bool is_word(std::string_view text, const char (&word)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
}

KnownName known_name(std::string_view name) {
  switch (name.size()) {
    case 1: return is_word(name, "N") ? KnownName::kN : KnownName::kOther;
    case 2: return is_word(name, "FN") ? KnownName::kFn : KnownName::kOther;
    case 3:
      if (is_word(name, "END")) return KnownName::kEnd;
      if (is_word(name, "ORG")) return KnownName::kOrg;
      if (is_word(name, "TEL")) return KnownName::kTel;
      if (is_word(name, "ADR")) return KnownName::kAdr;
      if (is_word(name, "URL")) return KnownName::kUrl;
      return KnownName::kOther;
    case 4:
      if (is_word(name, "NOTE")) return KnownName::kNote;
      if (is_word(name, "BDAY")) return KnownName::kBday;
      return KnownName::kOther;
    case 5:
      if (is_word(name, "BEGIN")) return KnownName::kBegin;
      if (is_word(name, "TITLE")) return KnownName::kTitle;
      if (is_word(name, "EMAIL")) return KnownName::kEmail;
      return KnownName::kOther;
    case 7: return is_word(name, "VERSION") ? KnownName::kVersion : KnownName::kOther;
    case 8: return is_word(name, "NICKNAME") ? KnownName::kNickname : KnownName::kOther;
    default: return KnownName::kOther;
  }
}

// One property: name without group, parameters upper-cased, raw value (in
// the file or in the reader's joined line, until the next property). The
// buffers are kept from line to line.
struct Property {
  FallibleString name;
  KnownName known = KnownName::kOther;
  FallibleString parameters;
  std::string_view value;
  bool quoted_printable = false;
  unsigned words = 0;            // the ParameterWord bits of parameters
  std::string_view charset;      // the CHARSET parameter's value, if any
  void clear() {
    name.clear();
    known = KnownName::kOther;
    parameters.clear();
    value = {};
    quoted_printable = false;
    words = 0;
    charset = {};
  }
};

// The parts of a structured value (N, ORG, ADR), split at ";" not escaped by
// "\", with the escapes of each part undone (all of them in 3.0 and 4.0,
// "\;" and "\\" in 2.1). Only the first kMaxParts parts are kept apart: no
// property reads more.
class Components {
 public:
  static constexpr size_t kMaxParts = 8;
  void split(std::string_view value, bool modern) {
    count_ = 1;
    if (value.find('\\') == std::string_view::npos) {
      // Nothing to undo: the parts are pieces of the value as it stands.
      size_t start = 0;
      for (size_t semicolon; count_ < kMaxParts && (semicolon = value.find(';', start)) != std::string_view::npos;
           start = semicolon + 1) {
        parts_[count_++ - 1] = value.substr(start, semicolon - start);
      }
      parts_[count_ - 1] = value.substr(start);
      return;
    }
    bytes_.clear();
    size_t ends[kMaxParts] = {};
    for (size_t i = 0; i < value.size();) {
      // Runs without a backslash or semicolon are taken whole (found by a
      // plain scan: find_first_of calls memchr once per byte).
      size_t special = i;
      while (special < value.size() && value[special] != '\\' && value[special] != ';') ++special;
      if (special == value.size()) {
        bytes_.append(value.substr(i));
        break;
      }
      bytes_.append(value.substr(i, special - i));
      i = special;
      const char c = value[i];
      if (c == '\\' && i + 1 < value.size()) {
        const char next = value[i + 1];
        if (next == ';' || next == '\\' || (modern && next == ',')) {
          bytes_ += next;
          i += 2;
          continue;
        }
        if (modern && (next == 'n' || next == 'N')) {
          bytes_ += "\r\n";
          i += 2;
          continue;
        }
      }
      if (c == ';' && count_ < kMaxParts) {
        ends[count_++ - 1] = bytes_.size();
        ++i;
        continue;
      }
      bytes_ += c;
      ++i;
    }
    ends[count_ - 1] = bytes_.size();
    for (size_t part = 0; part < count_; ++part) {
      const size_t start = part == 0 ? 0 : ends[part - 1];
      parts_[part] = std::string_view(bytes_).substr(start, ends[part] - start);
    }
  }
  size_t size() const { return count_; }
  std::string_view operator[](size_t index) const { return parts_[index]; }

 private:
  FallibleString bytes_;
  std::string_view parts_[kMaxParts];
  size_t count_ = 0;
};

// The escapes of a 3.0 or 4.0 text value undone into out.
std::string_view unescape_text(std::string_view value, bool modern, FallibleString& out) {
  if (!modern || value.find('\\') == std::string_view::npos) return value;
  out.clear();
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[i + 1];
      if (next == 'n' || next == 'N') {
        out += "\r\n";
        ++i;
        continue;
      }
      if (next == ',' || next == ';' || next == '\\') {
        out += next;
        ++i;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

std::string_view parameter_value(std::string_view parameters, std::string_view key) {
  const size_t at = parameters.find(key);
  if (at == std::string_view::npos) return {};
  const size_t start = at + key.size();
  size_t end = parameters.find(';', start);
  if (end == std::string_view::npos) end = parameters.size();
  std::string_view value = parameters.substr(start, end - start);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

class VcardReader {
 public:
  VcardReader(std::string_view text, const ImportContext& context, ImportedContacts& out, char* message,
              size_t message_size)
      : lines_(text), file_size_(text.size()), context_(context), out_(out), message_(message),
        message_size_(message_size) {}

  // Every buffer here is fallible: running out of memory throws
  // std::bad_alloc to importvcf, which logs it and fails the import.
  bool run();

 private:
  enum class Read { kLine, kEnd, kBadQuotedPrintable };
  Read read_property(Property& property);
  // A quoted-printable value goes on after each soft line break ("=" at the
  // end) with the next line as it stands; false when the file ends first.
  bool read_qp_field();
  void fail(const char* text) {
    if (message_ != nullptr && message_size_ > 0) snprintf(message_, message_size_, "%s", text);
  }
  // The value converted to the book's set, when the card or the property
  // declares one.
  std::string_view converted(const Property& property, std::string_view value);
  bool apply(Property& property);
  bool finish_card();
  void start_card();
  AbItem& item() { return out_.last_item(); }
  ContactTexts& texts() { return out_.last_texts(); }

  LineSource lines_;
  size_t file_size_;
  const ImportContext& context_;
  ImportedContacts& out_;
  char* message_;
  size_t message_size_;

  bool in_card_ = false;
  bool modern_ = false;  // 3.0 or 4.0: UTF-8 and backslash escapes
  bool has_name_ = false;
  FallibleString line_;
  FallibleString full_name_;
  FallibleString unescaped_;
  FallibleString number_;
  Components parts_;
  ByteVector decoded_;
  ByteVector scratch_;
  // The sets this file names, most recent last in turn.
  struct Converter {
    char name[kCharsetNameLimit + 1] = "";
    std::optional<CharsetConverter> converter;
  };
  std::array<Converter, kMaxConverters> converters_;
  size_t next_converter_ = 0;
};

VcardReader::Read VcardReader::read_property(Property& property) {
  std::string_view first;
  if (!lines_.next(first)) return Read::kEnd;
  const size_t colon = first.find(':');
  // Quoted-printable values continue after a soft break ("=" at the end)
  // with the next line as it stands; other lines unfold (a line starting
  // with a blank continues the one before). Only a property spread over
  // lines is joined in line_; most stand on one line and are read in place.
  const bool quoted_printable =
      colon != std::string_view::npos && find_no_case(first.data(), colon, "QUOTED-PRINTABLE") != nullptr;
  bool joined = false;
  auto join = [&] {
    if (!joined) line_.assign(first);
    joined = true;
  };
  std::string_view next;
  for (;;) {
    if (quoted_printable && (joined || (!first.empty() && first.back() == '='))) {
      join();
      if (!read_qp_field()) return Read::kBadQuotedPrintable;
    }
    if (lines_.peek(next) && !next.empty() && (next[0] == ' ' || next[0] == '\t')) {
      lines_.advance();
      join();
      line_.append(modern_ ? next.substr(1) : next);
      continue;
    }
    break;
  }
  property.clear();
  const std::string_view line = joined ? std::string_view(line_) : first;
  // A joined line starts with the first line, so a colon found there stands.
  const size_t separator = colon != std::string_view::npos || !joined ? colon : line.find(':');
  if (separator == std::string_view::npos) return Read::kLine;  // no property: ignored
  const std::string_view head = line.substr(0, separator);
  property.value = line.substr(separator + 1);
  const size_t semicolon = head.find(';');
  std::string_view name = head.substr(0, semicolon);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(dot + 1);  // "item1.TEL"
  property.name.assign(name);
  make_upper_ascii(property.name);
  property.known = known_name(property.name);
  if (semicolon != std::string_view::npos) {
    property.parameters.assign(head.substr(semicolon));
    make_upper_ascii(property.parameters);
    property.words = find_parameter_words(property.parameters);
    property.charset = parameter_value(property.parameters, "CHARSET=");
  }
  property.quoted_printable = quoted_printable;
  return Read::kLine;
}

bool VcardReader::read_qp_field() {
  std::string_view next;
  while (!line_.empty() && line_.back() == '=') {
    if (!lines_.next(next)) return false;
    line_.pop_back();
    line_.append(next);
  }
  return true;
}

std::string_view VcardReader::converted(const Property& property, std::string_view value) {
  std::string_view charset = property.charset;
  if (charset.empty() && modern_) charset = "UTF-8";
  // A name longer than any set's is no set iconv knows.
  if (charset.empty() || charset.size() > kCharsetNameLimit) return value;
  CharsetConverter* converter = nullptr;
  for (Converter& entry : converters_) {
    if (entry.converter && charset == entry.name) converter = &*entry.converter;
  }
  if (converter == nullptr) {
    // The oldest of the sets in use makes room.
    Converter& entry = converters_[next_converter_];
    next_converter_ = (next_converter_ + 1) % kMaxConverters;
    entry.converter.reset();
    std::memcpy(entry.name, charset.data(), charset.size());
    entry.name[charset.size()] = '\0';
    entry.converter.emplace(entry.name, context_.charset);
    converter = &*entry.converter;
  }
  if (!converter->active()) return value;
  if (converter->convert(value, scratch_)) ++out_.lossy_values;
  return std::string_view(scratch_.data(), scratch_.size());
}

void VcardReader::start_card() {
  if (out_.count() == kImportSizingSample) out_.expect(lines_.offset(), file_size_, context_.max_contacts);
  out_.add(context_);
  in_card_ = true;
  modern_ = false;
  has_name_ = false;
  full_name_.clear();
}

bool VcardReader::apply(Property& property) {
  const std::string_view name = property.name;
  const KnownName known = property.known;
  const unsigned words = property.words;
  // Pictures, sounds and keys are of no use here, nor are properties that
  // fill no field.
  if (words & (kWordBase64 | kWordEncodingB)) return true;
  const bool custom = name.size() == 14 && name.rfind("X-PALM-CUSTOM", 0) == 0 && name[13] >= '1' && name[13] <= '4';
  if (known == KnownName::kOther && !custom) return true;
  std::string_view raw = property.value;
  if (property.quoted_printable) {
    decode_quoted_printable(raw, decoded_);
    raw = std::string_view(decoded_.data(), decoded_.size());
  }
  auto text_value = [&]() { return converted(property, unescape_text(raw, modern_, unescaped_)); };
  auto set = [&](int field_number, std::string_view text) {
    return import_string_to_field(context_, field_number, text, item(), texts());
  };

  if (known == KnownName::kVersion) {
    modern_ = raw.rfind("2.", 0) != 0;
  } else if (known == KnownName::kN) {
    parts_.split(raw, modern_);
    const int fields[3] = {kFieldLastName, kFieldFirstName, kFieldMiddleName};
    for (size_t i = 0; i < 3 && i < parts_.size(); ++i) set(fields[i], converted(property, parts_[i]));
    has_name_ = true;
  } else if (known == KnownName::kFn) {
    full_name_.assign(text_value());
    item().nNameOrder = full_name_.find(',') != FallibleString::npos ? 1 : 0;
  } else if (known == KnownName::kNickname) {
    set(kFieldNickname, text_value());
  } else if (known == KnownName::kTitle) {
    set(kFieldJobTitle, text_value());
  } else if (known == KnownName::kOrg) {
    parts_.split(raw, modern_);
    set(kFieldCompany, converted(property, parts_[0]));
    if (parts_.size() > 1) set(kFieldDepartment, converted(property, parts_[1]));
  } else if (known == KnownName::kNote) {
    return set(kFieldNotes, text_value());
  } else if (known == KnownName::kTel) {
    const AbItem& current = item();
    auto empty = [&current](int slot) { return current.szPhone[slot][0] == '\0' && current.szPhoneArea[slot][0] == '\0'; };
    const VcardPhoneTypes types = vcard_phone_types([words](const char* type) {
      for (const WordEntry& entry : kParameterWords) {
        if (entry.text == type) return (words & entry.word) != 0;
      }
      return false;
    });
    const int slot = vcard_phone_slot(types, empty);
    if (slot < 0) return true;
    std::string_view number = text_value();
    if (number.size() >= 4 && strncasecmp(number.data(), "tel:", 4) == 0) number.remove_prefix(4);
    set(kFieldPhone0 + slot, number);
  } else if (known == KnownName::kAdr) {
    const int slot = words & kWordHome ? 0 : words & kWordWork ? 1 : words & kWordPostal ? 2 : 0;
    parts_.split(raw, modern_);
    for (size_t part = 2; part < 7 && part < parts_.size(); ++part) {
      set(kFieldAddress0 + slot * 5 + static_cast<int>(part - 2), converted(property, parts_[part]));
    }
  } else if (known == KnownName::kUrl) {
    set(kFieldWebPage, text_value());
  } else if (known == KnownName::kBday) {
    set(kFieldBirthday, text_value());
  } else if (known == KnownName::kEmail) {
    set(kFieldEmail0, text_value());
  } else if (custom) {
    set(kFieldCustom1 + (name[13] - '1'), text_value());
  }
  return true;
}

bool VcardReader::finish_card() {
  in_card_ = false;
  AbItem& card = item();
  auto swap_slots = [&card](int a, int b) {
    if (card.szPhone[a][0] != '\0' || card.szPhoneArea[a][0] != '\0') return;
    if (card.szPhone[b][0] == '\0' && card.szPhoneArea[b][0] == '\0') return;
    std::swap(card.szPhone[a], card.szPhone[b]);
    std::swap(card.szPhoneArea[a], card.szPhoneArea[b]);
    std::swap(card.nPhoneCountry[a], card.nPhoneCountry[b]);
  };
  swap_slots(0, 1);
  swap_slots(3, 4);
  if (!has_name_) {
    if (full_name_.empty()) {
      out_.remove_last();
      ++out_.skipped_cards;
      return true;
    }
    split_full_name(full_name_, card, context_.utf8_book);
  }
  if (out_.count() > static_cast<size_t>(std::max(context_.max_contacts, 0))) {
    if (message_ != nullptr && message_size_ > 0) {
      snprintf(message_, message_size_, "The file holds more than %d contacts, the most one import may add.",
               context_.max_contacts);
    }
    return false;
  }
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
      if (property.known == KnownName::kBegin && same_text_no_case(trim_white_space(property.value), "VCARD")) start_card();
      continue;
    }
    if (property.known == KnownName::kEnd) {
      if (!finish_card()) return false;
      continue;
    }
    if (property.known == KnownName::kBegin) continue;  // a card inside a card (AGENT) is not read
    if (!apply(property)) {
      fail("Memory allocation import error");
      return false;
    }
  }
  // A card the file cut off before its END line is not added.
  if (in_card_) {
    out_.remove_last();
    ++out_.skipped_cards;
  }
  return true;
}

}  // namespace

void decode_quoted_printable(std::string_view text, ByteVector& out) {
  // The decoded text is never longer than the text.
  out.resize(text.size());
  char* written = out.data();
  for (size_t i = 0; i < text.size();) {
    const char* escape = static_cast<const char*>(std::memchr(text.data() + i, '=', text.size() - i));
    const size_t run = escape == nullptr ? text.size() - i : static_cast<size_t>(escape - text.data()) - i;
    std::memcpy(written, text.data() + i, run);
    written += run;
    i += run;
    if (i == text.size()) break;
    if (i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]), low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        *written++ = static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    *written++ = '=';
    ++i;
  }
  out.resize(static_cast<size_t>(written - out.data()));
}

bool importvcf(std::string_view text, const ImportContext& context, ImportedContacts& out, char* message,
               size_t message_size) {
  try {
    VcardReader reader(text, context, out, message, message_size);
    return reader.run();
  } catch (const std::bad_alloc&) {
    LogAllocFailure("importvcf", static_cast<long long>((out.count() + 1) * sizeof(AbItem)));
    if (message != nullptr && message_size > 0) snprintf(message, message_size, "%s", "Memory allocation import error");
    return false;
  }
}

}  // namespace voxal
