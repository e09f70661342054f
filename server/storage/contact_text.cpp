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

std::string digits_of(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (is_digit(c)) digits += c;
  }
  return digits;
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

// Appends "city, state  postal" or, with postal_first, "postal  city,
// state" as one line; each separator only between non-empty parts.
void append_locality_line(std::string& out, std::string_view city, std::string_view state,
                          std::string_view postal, bool postal_first) {
  if (city.empty() && state.empty() && postal.empty()) return;
  if (!out.empty()) out += "\r\n";
  const size_t start = out.size();
  auto append_part = [&out, start](std::string_view part, const char* separator) {
    if (part.empty()) return;
    if (out.size() > start) out += separator;
    out += part;
  };
  if (postal_first) {
    append_part(postal, "");
    append_part(city, "  ");
    append_part(state, ", ");
  } else {
    append_part(city, "");
    append_part(state, ", ");
    append_part(postal, "  ");
  }
}

// Writes pieces of text with each run of blanks made one space and none at
// either end, as collapse_white_space does to their concatenation, without
// building the concatenation.
class CollapsingWriter {
 public:
  explicit CollapsingWriter(std::string& out) : out_(out) {}
  void put(std::string_view raw) {
    for (char c : raw) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        pending_space_ = !out_.empty();
        continue;
      }
      if (pending_space_) out_ += ' ';
      pending_space_ = false;
      out_ += c;
    }
  }

 private:
  std::string& out_;
  bool pending_space_ = false;
};

}  // namespace

std::string format_display_name(const AbItem& item) {
  std::string name;
  std::string_view first = field(item.szFirstName), middle = field(item.szMiddleName), last = field(item.szLastName);
  if (item.nNameOrder != 0) {
    name.append(last).append(", ").append(first).append(" ").append(middle);
  } else {
    name.append(first).append(" ").append(middle).append(" ").append(last);
  }
  return collapse_white_space(name);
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
  bool usa = !country.empty() && is_usa_name(country);
  if (country.empty() || (!usa && find_country_by_name(country) < 0)) {
    country = viewer.name;
    usa = is_usa_name(country);
  }
  const bool home_country = same_text_no_case(country, viewer.name);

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
  out.clear();
  if (area_code.empty() && number.empty()) return;
  CollapsingWriter writer(out);
  if (country_id != -1) {
    int calling_code = country_calling_code(country_id);
    if (calling_code != viewer.calling_code) {
      char code[16];
      snprintf(code, sizeof code, "+%d ", calling_code);
      writer.put(code);
    }
  }
  if (!area_code.empty()) {
    writer.put("(");
    writer.put(area_code);
    writer.put(") ");
  }
  if (number.size() == 7 && std::all_of(number.begin(), number.end(), is_digit)) {
    writer.put(number.substr(0, 3));
    writer.put("-");
    writer.put(number.substr(3));
  } else {
    writer.put(number);
  }
}

void format_contact_phone(const HomeCountry& viewer, const AbItem& item, int slot, std::string& out) {
  out.clear();
  if (slot < 0 || slot > 11) return;
  format_phone(viewer, item.nPhoneCountry[slot], field(item.szPhoneArea[slot]), field(item.szPhone[slot]), out);
}

ParsedPhone parse_phone(const HomeCountry& viewer, std::string_view input) {
  ParsedPhone result{};
  result.country_id = viewer.id;
  // Texts end at their first NUL, like the stored fields they come from.
  input = input.substr(0, std::min(input.find('\0'), kPhoneTextLimit));

  std::string text(input);
  size_t open = text.find('(');
  if (open != std::string::npos) {
    size_t close = text.find(')', open);
    if (close != std::string::npos) {
      text.insert(close + 1, " ");
      text.insert(open, " ");
    }
  }
  text = collapse_white_space(text);
  if (text.empty()) return result;

  const bool has_letter = std::any_of(text.begin(), text.end(), is_letter);
  const int text_digits = count_digits(text);
  if (text_digits == 0) {
    set_field(result.number, text);
    return result;
  }

  const std::string_view whole(text);
  const size_t first_space = whole.find(' ');
  const std::string_view first = whole.substr(0, first_space);
  std::string_view second, rest;
  int token_count = 1 + static_cast<int>(std::count(whole.begin(), whole.end(), ' '));
  if (first_space != std::string_view::npos) {
    std::string_view after = whole.substr(first_space + 1);
    size_t second_space = after.find(' ');
    second = after.substr(0, second_space);
    if (second_space != std::string_view::npos) rest = after.substr(second_space + 1);
  }

  // A found calling code sets the country.
  auto take_code = [&](int code) {
    int row = code < 0 ? -1 : find_country_by_calling_code(code, viewer);
    if (row >= 0) result.country_id = kCountries[row].id;
    return row >= 0;
  };
  // Ten digits without letters are a three-digit area code and a number.
  auto split_ten_digits = [](std::string_view token, std::string& area, std::string& number) {
    std::string digits = digits_of(token);
    area = digits.substr(0, 3);
    number = digits.size() > 3 ? digits.substr(3) : std::string();
  };

  std::string area, number;
  if (token_count == 1) {
    std::string_view token = first;
    if (token[0] == '+') {
      size_t end = 1;
      while (end < token.size() && is_digit(token[end])) ++end;
      if (end > 1 && end < token.size() && take_code(leading_code(token.substr(1)))) token = token.substr(end + 1);
    }
    number = token;
    if (text_digits == 10 && !has_letter) split_ten_digits(token, area, number);
  } else if (token_count == 2) {
    const int first_digits = count_digits(first);
    if (first[0] == '+' && take_code(leading_code(first.substr(1)))) {
      if (count_digits(second) == 10 && !has_letter) {
        split_ten_digits(second, area, number);
      } else {
        number = second;
      }
    } else if (first_digits > 0 && first_digits != 7) {
      area = first;
      number = second;
    } else {
      number.assign(first).append(" ").append(second);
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
      area = second;
      number = rest;
    } else if (first_digits == 0) {
      number.assign(first).append(" ").append(second).append(" ").append(rest);
    } else {
      area = first;
      if (second_digits == 3 && rest_digits == 4 && first_digits == 3) {
        number.assign(second).append(rest);
      } else {
        number.assign(second).append(" ").append(rest);
      }
    }
  }
  set_field(result.area_code, area);
  set_field(result.number, number);

  std::string_view stored_area = field(result.area_code);
  if (stored_area.size() > 2 && stored_area.front() == '(' && stored_area.back() == ')') {
    set_field(result.area_code, stored_area.substr(1, stored_area.size() - 2));
  }

  // A local number gets the viewer's own area code.
  std::string_view stored_number = field(result.number);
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
