#include "server/web/contact_format.h"

#include <algorithm>
#include <cstring>

#include "server/core/settings.h"
#include "server/core/text.h"

namespace voxal {

namespace {

// Room the query-style link needs besides the encoded address.
constexpr size_t kMapQueryOverhead = 40;

template <size_t N>
std::string_view field(const char (&text)[N]) {
  return std::string_view(text, strnlen(text, N));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void replace_line_breaks(std::string& text, std::string_view replacement) {
  if (replacement.size() == 2) {  // ", " in list cells: the same length, so in place
    for (size_t found = 0; (found = text.find("\r\n", found)) != std::string::npos; found += 2) {
      text.replace(found, 2, replacement);
    }
    return;
  }
  std::string result;
  size_t start = 0;
  for (size_t found; (found = text.find("\r\n", start)) != std::string::npos; start = found + 2) {
    result.append(text, start, found - start);
    result += replacement;
  }
  if (start == 0) return;
  result.append(text, start, std::string::npos);
  text = std::move(result);
}

// Every byte but ASCII letters and digits as %XX.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (char c : text) {
    if (is_digit(c) || is_letter(c)) {
      encoded += c;
    } else {
      unsigned char byte = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    }
  }
  return encoded;
}

// A stored default slot outside the slots counts as the first.
int slot_or_first(int slot, int count) { return slot >= 0 && slot < count ? slot : 0; }

void label_with_suffix(std::string& out, std::string_view label, const char* suffix) {
  out.assign(label);
  out += suffix;
}

// The address part columns 46..65: groups of four (default, slots 0..2).
constexpr int kFirstAddressPartColumn = 46;
constexpr int kAddressPartColumns = 20;
constexpr const char* kAddressPartWords[5] = {" Street", " City", " State/Province", " ZIP/Postal Code",
                                              " Country/Region"};

std::string_view address_part(const AbItem& item, int part, int slot) {
  switch (part) {
    case 0: return field(item.szStreet[slot]);
    case 1: return field(item.szCity[slot]);
    case 2: return field(item.szState[slot]);
    case 3: return field(item.szPostalCode[slot]);
    default: return field(item.szCountry[slot]);
  }
}

struct FormCountry {
  const char* name;
  const char* code;
};
// Countries the form-style map service takes a code for; names of the United
// States give "US".
constexpr FormCountry kFormCountries[] = {
    {"Canada", "CA"},  {"France", "FR"},      {"Austria", "AT"}, {"Belgium", "BE"},
    {"Denmark", "DK"}, {"Germany", "DE"},     {"Italy", "IT"},   {"Netherlands", "NL"},
    {"Netherlands, The", "NL"},  // the table's spelling, which the editor stores
    {"Spain", "ES"},   {"Sweden", "SE"},      {"Switzerland", "CH"}, {"United Kingdom", "GB"},
};

const char* form_country_code(std::string_view country) {
  if (is_usa_name(country)) return "US";
  for (const FormCountry& entry : kFormCountries) {
    if (same_text_no_case(country, entry.name)) return entry.code;
  }
  return "";
}

std::string map_service_url(const char* setting, const char* default_url) {
  char url[kPathSize];
  ReadRegistryString("Preferences", setting, url, default_url, sizeof url);
  std::string text(url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

void fold_to_lower_ascii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
}

void fold_to_upper_ascii(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
}

std::string custom_field_name(const AbookData& book, int slot) {
  std::string name(field(book.header.szCustomLabel[slot]));
  if (name.empty()) name = "Custom " + std::to_string(slot + 1);
  return name;
}

int custom_field_of_column(int column) {
  if (column >= 42 && column <= 45) return column - 42;
  if (column >= 69 && column < kColumnCount) return column - 69 + 4;
  return -1;
}

void column_label(const AbookData& book, int column, bool list_form, std::string& out) {
  static constexpr const char* kPhoneDesignations[4] = {"Primary Phone", "Secondary Phone", "Third Phone",
                                                        "Fourth Phone"};
  static constexpr const char* kBusinessLabels[6] = {"Company", "Title", "Department", "Office", "Nickname", "Spouse"};
  const BookHeader& header = book.header;
  out.clear();
  if (column < 0 || column >= kColumnCount) return;
  if (column <= 1) {
    out = list_form ? "Name" : (column == 0 ? "Name (Last, First)" : "Name (First Last)");
  } else if (column == 2) {
    out = "Last Name";
  } else if (column == 3) {
    out = "First Name";
  } else if (column == 4) {
    out = "Default Address";
  } else if (column <= 7) {
    label_with_suffix(out, field(header.szAddressLabel[column - 5]), " Address");
  } else if (column == 8) {
    out = "Default E-mail";
  } else if (column <= 11) {
    label_with_suffix(out, field(header.szEmailLabel[column - 9]), " E-mail");
  } else if (column <= 15) {
    out = kPhoneDesignations[column - 12];
  } else if (column <= 27) {
    label_with_suffix(out, field(header.szPhoneLabel[column - 16]), " Phone");
  } else if (column == 28) {
    out = "Web Page Address";
  } else if (column == 29) {
    out = "Notes";
  } else if (column == 30) {
    out = "Categories";
  } else if (column == 31) {
    out = "Private";
  } else if (column <= 37) {
    out = kBusinessLabels[column - 32];
  } else if (column == 38) {
    out = "Birthday";
  } else if (column == 39) {
    out = "Anniversary";
  } else if (column == 40) {
    out = "Skype Name";
  } else if (column == 41) {
    out = "IM Address";
  } else if (column <= 45) {
    out.assign(field(header.szCustomLabel[column - 42]));
  } else if (column < kFirstAddressPartColumn + kAddressPartColumns) {
    int part = (column - kFirstAddressPartColumn) / 4, which = (column - kFirstAddressPartColumn) % 4;
    label_with_suffix(out, which == 0 ? std::string_view("Default") : field(header.szAddressLabel[which - 1]),
                      kAddressPartWords[part]);
  } else if (column == 66) {
    out = "Last Modified";
  } else if (column == 67) {
    out = "Created";
  } else if (column == 68) {
    out = "Modified By";
  } else {
    out.assign(field(header.szCustomLabel[column - 69 + 4]));
  }
}

void column_text(const HomeCountry& viewer, const AbookData& book, size_t index, int column, std::string& out) {
  out.clear();
  if (column < 0 || column >= kColumnCount || index >= book.contacts.size()) return;
  const AbItem& item = book.contacts[index];
  // Fields are read only by the columns that show them: a contact is a
  // large record, and each needless read is another line of it to fetch.
  auto default_address = [&item] { return slot_or_first(item.nDefaultAddress, 3); };
  auto last = [&item] { return field(item.szLastName); };
  auto first_name = [&item] { return field(item.szFirstName); };
  auto middle_name = [&item] { return field(item.szMiddleName); };

  switch (column) {
    case 0: {
      const std::string_view last_name = last(), first = first_name(), middle = middle_name();
      std::string given(first);
      if (!middle.empty()) {
        if (!given.empty()) given += ' ';
        given += middle;
      }
      out.assign(last_name);
      if (!last_name.empty() && !given.empty()) out += ", ";
      out += given;
      break;
    }
    case 1: {
      const std::string_view last_name = last(), first = first_name(), middle = middle_name();
      out.assign(first);
      if (!first.empty()) out += ' ';
      out += middle;
      if (!middle.empty()) out += ' ';
      out += last_name;
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r' || out.back() == '\n')) {
        out.pop_back();
      }
      break;
    }
    case 2: out.assign(last()); break;
    case 3: out.assign(first_name()); break;
    case 4:
    case 5:
    case 6:
    case 7:
      format_address(viewer, item, column == 4 ? default_address() : column - 5, out);
      replace_line_breaks(out, ", ");
      break;
    case 8: out.assign(field(item.szEmail[slot_or_first(item.nDefaultEmail, 3)])); break;
    case 9:
    case 10:
    case 11: out.assign(field(item.szEmail[column - 9])); break;
    case 12:
    case 13:
    case 14:
    case 15: {
      int slot = item.nShownPhone[column - 12];
      if (slot >= 0 && slot < 12) format_contact_phone(viewer, item, slot, out);
      break;
    }
    case 28: out.assign(field(item.szWebPage)); break;
    case 29:
      if (index < book.texts.size() && !book.texts[index].note.empty()) {
        const ByteVector& note = book.texts[index].note;
        out.assign(note.data(), strnlen(note.data(), std::min(note.size(), kCellTextLimit)));
        replace_line_breaks(out, ", ");
      }
      break;
    case 30: out.assign(field(item.szCategories)); break;
    case 31:
      if (item.bPrivate != 0) out = "Yes";
      break;
    case 32: out.assign(field(item.szCompany)); break;
    case 33: out.assign(field(item.szJobTitle)); break;
    case 34: out.assign(field(item.szDepartment)); break;
    case 35: out.assign(field(item.szOffice)); break;
    case 36: out.assign(field(item.szNickname)); break;
    case 37: out.assign(field(item.szSpouse)); break;
    case 38:
      format_date_cell(item.nBirthMonth, item.nBirthDay, item.nBirthYear, book.web.record.nDateFormat != 0, out);
      break;
    case 39:
      format_date_cell(item.nAnnivMonth, item.nAnnivDay, item.nAnnivYear, book.web.record.nDateFormat != 0, out);
      break;
    case 40: out.assign(field(item.szSkypeName)); break;
    case 41: out.assign(field(item.szIMAddress)); break;
    case 42:
    case 43:
    case 44:
    case 45: out.assign(field(item.szCustom1to4[column - 42])); break;
    case 66:
    case 67: {
      std::string charset(field(book.web.record.szCharset));
      format_time_stamp(column == 66 ? item.stModified : item.stCreated, charset.c_str(), out);
      break;
    }
    case 68: out.assign(field(item.szModifiedBy)); break;
    case 69:
    case 70:
    case 71:
    case 72: out.assign(field(item.szCustom5to8[column - 69])); break;
    default:
      if (column >= 16 && column <= 27) {
        format_contact_phone(viewer, item, column - 16, out);
      } else if (column >= kFirstAddressPartColumn && column < kFirstAddressPartColumn + kAddressPartColumns) {
        int part = (column - kFirstAddressPartColumn) / 4, which = (column - kFirstAddressPartColumn) % 4;
        out.assign(address_part(item, part, which == 0 ? default_address() : which - 1));
      }
      break;
  }
  if (out.size() > kCellTextLimit) out.resize(kCellTextLimit);
}

bool make_map_link(const HomeCountry& viewer, const AbookData& book, size_t index, int slot, std::string& out) {
  out.clear();
  if (index >= book.contacts.size() || slot < 0 || slot > 2) return false;
  const AbItem& item = book.contacts[index];
  const int service = book.web.record.nMapServer;
  if (service == 0 || service == 2) {
    std::string address;
    format_address(viewer, item, slot, address);
    replace_line_breaks(address, ", ");
    std::string encoded = percent_encoded(address);
    if (encoded.size() + kMapQueryOverhead >= kMapLinkSize) return false;
    out = map_service_url("map query url", kDefaultMapQueryUrl);
    out += "/maps?q=";
    out += encoded;
  } else if (service == 1) {
    std::string street(field(item.szStreet[slot]));
    replace_line_breaks(street, " ");
    std::string state(field(item.szState[slot]));
    state_abbreviation(state);
    out = map_service_url("map form url", kDefaultMapFormUrl);
    out += "/maps/map.adp?addtohistory=&country=";
    out += form_country_code(field(item.szCountry[slot]));
    out += "&address=" + percent_encoded(street);
    out += "&city=" + percent_encoded(field(item.szCity[slot]));
    out += "&state=" + percent_encoded(state);
    out += "&zipcode=" + percent_encoded(field(item.szPostalCode[slot]));
    out += "&historyid=&submit.x=47&submit.y=11";
  } else {
    return false;
  }
  if (out.size() >= kMapLinkSize) {
    out.clear();
    return false;
  }
  return true;
}

void make_contact_sort_key(const HomeCountry& viewer, const AbookData& book, size_t index, int column,
                           ContactSortKey& key) {
  key.major = 0;
  key.minor = 0;
  key.text.clear();
  key.position = static_cast<uint32_t>(index);
  if (index >= book.contacts.size()) return;
  const AbItem& item = book.contacts[index];
  // Signed values keep their order as unsigned ones once the sign bit flips.
  auto order_bits = [](int32_t value) { return static_cast<uint64_t>(static_cast<uint32_t>(value) ^ 0x80000000u); };
  if (column == kColumnBirthday || column == kColumnAnniversary) {
    const bool birthday = column == kColumnBirthday;
    key.major = order_bits(birthday ? item.nBirthMonth : item.nAnnivMonth) << 32 |
                order_bits(birthday ? item.nBirthDay : item.nAnnivDay);
  } else if (column == kColumnModified || column == kColumnCreated) {
    const ContactTime& stamp = column == kColumnModified ? item.stModified : item.stCreated;
    key.major = uint64_t{stamp.year} << 32 | uint64_t{stamp.month} << 16 | stamp.day;
    key.minor = uint64_t{stamp.hour} << 32 | uint64_t{stamp.minute} << 16 | stamp.second;
  } else {
    column_text(viewer, book, index, column, key.text);
    fold_to_lower_ascii(key.text);
  }
}

int compare_contact_keys(const ContactSortKey& a, const ContactSortKey& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  int order = a.text.compare(b.text);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace voxal
