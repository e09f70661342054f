#include "server/storage/contact_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "server/core/text.h"

namespace voxal {

namespace {

constexpr size_t kPhoneTextLimit = 500;  // typed phone text beyond this is ignored
constexpr int kMaxCallingCodeDigits = 4;

template <size_t N>
std::string_view field(const char (&text)[N]) {
  return std::string_view(text, strnlen(text, N));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int count_digits(std::string_view text) {
  return static_cast<int>(std::count_if(text.begin(), text.end(), is_digit));
}

// The number written by the digits at the start of text; -1 when there are
// none or too many for a calling code.
int leading_code(std::string_view text) {
  size_t length = 0;
  while (length < text.size() && is_digit(text[length])) ++length;
  if (length == 0 || length > kMaxCallingCodeDigits) return -1;
  int value = 0;
  for (size_t i = 0; i < length; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

template <size_t N>
void set_field(char (&destination)[N], std::string_view text) {
  size_t length = std::min(text.size(), N - 1);
  std::memmove(destination, text.data(), length);  // text may lie in destination
  destination[length] = '\0';
}

void append_line(std::string& out, std::string_view line) {
  if (line.empty()) return;
  if (!out.empty()) out += "\r\n";
  out += line;
}

// "city, state  postal" or, with postal_first, "postal  city, state"; each
// separator only between non-empty parts. Appended as a line of its own.
void append_locality_line(std::string& out, std::string_view city, std::string_view state, std::string_view postal,
                          bool postal_first) {
  if (city.empty() && state.empty() && postal.empty()) return;
  if (!out.empty()) out += "\r\n";
  const size_t start = out.size();
  out += postal_first ? postal : city;
  if (postal_first) {
    if (out.size() > start && !city.empty()) out += "  ";
    out += city;
  }
  if (out.size() > start && !state.empty()) out += ", ";
  out += state;
  if (!postal_first) {
    if (out.size() > start && !postal.empty()) out += "  ";
    out += postal;
  }
}

// Writes pieces with white space collapsed as collapse_white_space does:
// runs of blanks, CR and LF become one space and both ends are trimmed.
class CollapsedText {
 public:
  explicit CollapsedText(char* out) : start_(out), end_(out) {}
  void add(std::string_view text) {
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        pending_space_ = end_ != start_;
        continue;
      }
      if (pending_space_) *end_++ = ' ';
      pending_space_ = false;
      *end_++ = c;
    }
  }
  size_t size() const { return static_cast<size_t>(end_ - start_); }

 private:
  char* start_;
  char* end_;
  bool pending_space_ = false;
};

// Appends pieces to a fixed-width text field, cutting at its width and
// keeping it terminated.
class FieldText {
 public:
  template <size_t N>
  explicit FieldText(char (&field)[N]) : field_(field), limit_(N - 1) {
    field_[0] = '\0';
  }
  void add(std::string_view text) {
    const size_t length = std::min(text.size(), limit_ - used_);
    std::memcpy(field_ + used_, text.data(), length);
    used_ += length;
    field_[used_] = '\0';
  }
  size_t size() const { return used_; }

 private:
  char* field_;
  size_t limit_;
  size_t used_ = 0;
};

// The phone text of format_phone into out, which holds at least the
// lengths of area code and number plus 32 bytes.
size_t write_phone(const HomeCountry& viewer, int country_id, std::string_view area_code, std::string_view number,
                   char* out) {
  CollapsedText text(out);
  if (country_id != -1 && (!area_code.empty() || !number.empty())) {
    const int calling_code = country_calling_code(country_id);
    if (calling_code != viewer.calling_code) {
      char code[24];
      code[0] = '+';
      char* end = write_decimal(code + 1, calling_code);
      *end++ = ' ';
      text.add(std::string_view(code, static_cast<size_t>(end - code)));
    }
  }
  if (!area_code.empty()) {
    text.add("(");
    text.add(area_code);
    text.add(") ");
  }
  if (number.size() == 7 && std::all_of(number.begin(), number.end(), is_digit)) {
    text.add(number.substr(0, 3));
    text.add("-");
    text.add(number.substr(3));
  } else {
    text.add(number);
  }
  return text.size();
}

}  // namespace

char* write_decimal(char* out, long long value, int width) {
  unsigned long long magnitude =
      value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    *out++ = '-';
    --width;
  }
  for (int i = count; i < width; ++i) *out++ = '0';
  while (count > 0) *out++ = digits[--count];
  return out;
}

size_t write_display_name(const AbItem& item, char* out) {
  CollapsedText name(out);
  std::string_view first = field(item.szFirstName), middle = field(item.szMiddleName), last = field(item.szLastName);
  if (item.nNameOrder != 0) {
    name.add(last);
    name.add(", ");
    name.add(first);
    name.add(" ");
    name.add(middle);
  } else {
    name.add(first);
    name.add(" ");
    name.add(middle);
    name.add(" ");
    name.add(last);
  }
  return name.size();
}

std::string format_display_name(const AbItem& item) {
  char text[kDisplayNameTextSize];
  return std::string(text, write_display_name(item, text));
}

void format_address(const HomeCountry& viewer, const AbItem& item, int slot, std::string& out) {
  out.clear();
  if (slot < 0 || slot > 2) return;
  std::string_view street = field(item.szStreet[slot]), city = field(item.szCity[slot]),
                   state = field(item.szState[slot]), postal = field(item.szPostalCode[slot]);
  // An address is what was typed into it: the editor stores a country in
  // every slot, which alone would show every unused slot to viewers abroad.
  if (street.empty() && city.empty() && state.empty() && postal.empty()) return;

  std::string_view country = field(item.szCountry[slot]);
  if (country.empty() || (find_country_by_name(country) < 0 && !is_usa_name(country))) country = viewer.name;
  const bool home_country = same_text_no_case(country, viewer.name);
  const bool usa = is_usa_name(country);

  if (usa || same_text_no_case(country, "Canada") || same_text_no_case(country, "Japan") ||
      same_text_no_case(country, "Australia")) {
    append_line(out, street);
    append_locality_line(out, city, state, postal, false);
    if (!home_country && !(usa && is_usa_name(viewer.name))) append_line(out, country);
  } else if (same_text_no_case(country, "United Kingdom")) {
    append_line(out, street);
    append_line(out, city);
    append_line(out, state);
    append_line(out, postal);
    if (!home_country) append_line(out, country);
  } else {
    append_line(out, street);
    append_locality_line(out, city, state, postal, true);
    if (!home_country) append_line(out, country);
  }
}

void format_phone(const HomeCountry& viewer, int country_id, std::string_view area_code, std::string_view number,
                  std::string& out) {
  out.resize(area_code.size() + number.size() + 32);
  out.resize(write_phone(viewer, country_id, area_code, number, out.data()));
}

void format_contact_phone(const HomeCountry& viewer, const AbItem& item, int slot, std::string& out) {
  out.clear();
  if (slot < 0 || slot > 11) return;
  format_phone(viewer, item.nPhoneCountry[slot], field(item.szPhoneArea[slot]), field(item.szPhone[slot]), out);
}

size_t write_contact_phone(const HomeCountry& viewer, const AbItem& item, int slot, char* out) {
  if (slot < 0 || slot > 11) return 0;
  static_assert(kContactPhoneTextSize >= sizeof item.szPhoneArea[0] + sizeof item.szPhone[0] + 32);
  return write_phone(viewer, item.nPhoneCountry[slot], field(item.szPhoneArea[slot]), field(item.szPhone[slot]), out);
}

ParsedPhone parse_phone(const HomeCountry& viewer, std::string_view input) {
  ParsedPhone result{};
  result.country_id = viewer.id;
  // Texts end at their first NUL, like the stored fields they come from.
  // One pass finds that end and the first parenthesised part.
  const size_t limit = std::min(input.size(), kPhoneTextLimit);
  size_t length = 0, open = std::string_view::npos, close = std::string_view::npos;
  for (; length < limit; ++length) {
    const char c = input[length];
    if (c == '\0') break;
    if (c == '(' && open == std::string_view::npos) open = length;
    if (c == ')' && open != std::string_view::npos && close == std::string_view::npos) close = length;
  }
  input = input.substr(0, length);

  // A blank on both sides of a parenthesised part, then blanks collapsed;
  // all in buffers on the stack, since imports parse a dozen phones a row.
  char collapsed[kPhoneTextLimit + 2];
  CollapsedText text(collapsed);
  if (close != std::string_view::npos) {
    text.add(input.substr(0, open));
    text.add(" ");
    text.add(input.substr(open, close + 1 - open));
    text.add(" ");
    text.add(input.substr(close + 1));
  } else {
    text.add(input);
  }
  const std::string_view whole(collapsed, text.size());
  if (whole.empty()) return result;

  bool has_letter = false;
  int text_digits = 0, token_count = 1;
  size_t first_space = std::string_view::npos, second_space = std::string_view::npos;
  for (size_t i = 0; i < whole.size(); ++i) {
    const char c = whole[i];
    if (is_digit(c)) {
      ++text_digits;
    } else if (is_letter(c)) {
      has_letter = true;
    } else if (c == ' ') {
      ++token_count;
      if (first_space == std::string_view::npos) {
        first_space = i;
      } else if (second_space == std::string_view::npos) {
        second_space = i;
      }
    }
  }
  if (text_digits == 0) {
    set_field(result.number, whole);
    return result;
  }

  const std::string_view first = whole.substr(0, first_space);
  std::string_view second, rest;
  if (first_space != std::string_view::npos) {
    second = whole.substr(first_space + 1, second_space == std::string_view::npos ? std::string_view::npos
                                                                                   : second_space - first_space - 1);
    if (second_space != std::string_view::npos) rest = whole.substr(second_space + 1);
  }

  // A found calling code sets the country.
  auto take_code = [&](int code) {
    int row = code < 0 ? -1 : find_country_by_calling_code(code, viewer);
    if (row >= 0) result.country_id = kCountries[row].id;
    return row >= 0;
  };
  // Area code and number are written straight into the result, cut to the
  // fields' widths.
  FieldText area(result.area_code), number(result.number);
  // Ten digits without letters are a three-digit area code and a number.
  auto split_ten_digits = [&area, &number](std::string_view token) {
    size_t digits = 0;
    for (char c : token) {
      if (!is_digit(c)) continue;
      (digits++ < 3 ? area : number).add(std::string_view(&c, 1));
    }
  };

  if (token_count == 1) {
    std::string_view token = first;
    if (token[0] == '+') {
      size_t end = 1;
      while (end < token.size() && is_digit(token[end])) ++end;
      if (end > 1 && end < token.size() && take_code(leading_code(token.substr(1)))) token = token.substr(end + 1);
    }
    if (text_digits == 10 && !has_letter) {
      split_ten_digits(token);
    } else {
      number.add(token);
    }
  } else if (token_count == 2) {
    const int first_digits = count_digits(first);
    if (first[0] == '+' && take_code(leading_code(first.substr(1)))) {
      if (count_digits(second) == 10 && !has_letter) {
        split_ten_digits(second);
      } else {
        number.add(second);
      }
    } else if (first_digits > 0 && first_digits != 7) {
      area.add(first);
      number.add(second);
    } else {
      number.add(first);
      number.add(" ");
      number.add(second);
    }
  } else {
    const int first_digits = count_digits(first), second_digits = count_digits(second), rest_digits = count_digits(rest);
    int code;
    if (first[0] == '+') {
      code = leading_code(first.substr(1));
    } else if ((first.find('(') != std::string_view::npos && first.find(')') != std::string_view::npos) ||
               (first_digits == 3 && second_digits == 3 && rest_digits == 4) || first[0] == '0') {
      code = -1;
    } else {
      code = leading_code(first);
    }
    if (take_code(code)) {
      area.add(second);
      number.add(rest);
    } else if (first_digits == 0) {
      number.add(first);
      number.add(" ");
      number.add(second);
      number.add(" ");
      number.add(rest);
    } else {
      area.add(first);
      number.add(second);
      if (!(second_digits == 3 && rest_digits == 4 && first_digits == 3)) number.add(" ");
      number.add(rest);
    }
  }

  // The texts added hold no NUL, so the fields are as long as what was added.
  std::string_view stored_area(result.area_code, area.size());
  if (stored_area.size() > 2 && stored_area.front() == '(' && stored_area.back() == ')') {
    set_field(result.area_code, stored_area.substr(1, stored_area.size() - 2));
  }

  // A local number gets the viewer's own area code.
  std::string_view stored_number(result.number, number.size());
  if (result.area_code[0] == '\0' && result.country_id == viewer.id && stored_number.size() > 4) {
    bool local;
    if (viewer.calling_code == 1) {
      size_t letter = std::find_if(stored_number.begin(), stored_number.end(), is_letter) - stored_number.begin();
      local = count_digits(stored_number.substr(0, letter)) == 7;
    } else {
      local = true;
      for (size_t i = 0; i < stored_number.size() && local; ++i) {
        char c = stored_number[i];
        local = !is_letter(c) || ((c == 'x' || c == 'X') && i > 0);
      }
    }
    if (local) set_field(result.area_code, field(viewer.area_code));
  }
  return result;
}

}  // namespace voxal
