#include "server/storage/countries.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "server/core/text.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"

namespace voxal {

// Ids differ from calling codes only where several entries share a code.
const Country kCountries[kCountryCount] = {
    {"Afghanistan", 93, 93},
    {"Albania", 355, 355},
    {"Algeria", 213, 213},
    {"American Samoa", 684, 684},
    {"Andorra", 376, 376},
    {"Angola", 244, 244},
    {"Anguilla", 101, 1},
    {"Antigua and Barbuda", 102, 1},
    {"Argentina", 54, 54},
    {"Armenia", 374, 374},
    {"Aruba", 297, 297},
    {"Ascension Island", 247, 247},
    {"Australia", 61, 61},
    {"Austria", 43, 43},
    {"Azerbaijan", 994, 994},
    {"Bahamas, The", 103, 1},
    {"Bahrain", 973, 973},
    {"Bangladesh", 880, 880},
    {"Barbados", 104, 1},
    {"Belarus", 375, 375},
    {"Belgium", 32, 32},
    {"Belize", 501, 501},
    {"Benin", 229, 229},
    {"Bermuda", 105, 1},
    {"Bhutan", 975, 975},
    {"Bolivia", 591, 591},
    {"Bosnia and Herzegovina", 387, 387},
    {"Botswana", 267, 267},
    {"Brazil", 55, 55},
    {"Brunei", 673, 673},
    {"Bulgaria", 359, 359},
    {"Burkina Faso", 226, 226},
    {"Burundi", 257, 257},
    {"Cambodia", 855, 855},
    {"Cameroon", 237, 237},
    {"Canada", 107, 1},
    {"Cape Verde", 238, 238},
    {"Cayman Islands", 108, 1},
    {"Central African Republic", 236, 236},
    {"Chad", 235, 235},
    {"Chile", 56, 56},
    {"China", 86, 86},
    {"Cocos (Keeling) Islands", 6101, 61},
    {"Colombia", 57, 57},
    {"Comoros", 2691, 269},
    {"Congo", 242, 242},
    {"Congo (DRC)", 243, 243},
    {"Cook Islands", 682, 682},
    {"Costa Rica", 506, 506},
    {"C\xF4te d\x92Ivoire", 225, 225},
    {"Croatia", 385, 385},
    {"Cuba", 53, 53},
    {"Cyprus", 357, 357},
    {"Czech Republic", 420, 420},
    {"Denmark", 45, 45},
    {"Diego Garcia", 246, 246},
    {"Djibouti", 253, 253},
    {"Dominica", 109, 1},
    {"Dominican Republic", 110, 1},
    {"Ecuador", 593, 593},
    {"Egypt", 20, 20},
    {"El Salvador", 503, 503},
    {"Equatorial Guinea", 240, 240},
    {"Eritrea", 291, 291},
    {"Estonia", 372, 372},
    {"Ethiopia", 251, 251},
    {"Falkland Islands (Islas Malvinas)", 500, 500},
    {"Faroe Islands", 298, 298},
    {"Fiji Islands", 679, 679},
    {"Finland", 358, 358},
    {"France", 33, 33},
    {"French Antilles", 5901, 590},
    {"French Guiana", 594, 594},
    {"French Polynesia", 689, 689},
    {"Gabon", 241, 241},
    {"Gambia, The", 220, 220},
    {"Georgia", 995, 995},
    {"Germany", 49, 49},
    {"Ghana", 233, 233},
    {"Gibraltar", 350, 350},
    {"Greece", 30, 30},
    {"Greenland", 299, 299},
    {"Grenada", 111, 1},
    {"Guadeloupe", 590, 590},
    {"Guam", 124, 1},
    {"Guantanamo Bay", 5399, 53},
    {"Guatemala", 502, 502},
    {"Guinea", 224, 224},
    {"Guinea-Bissau", 245, 245},
    {"Guyana", 592, 592},
    {"Haiti", 509, 509},
    {"Honduras", 504, 504},
    {"Hong Kong SAR", 852, 852},
    {"Hungary", 36, 36},
    {"Iceland", 354, 354},
    {"India", 91, 91},
    {"Indonesia", 62, 62},
    {"INMARSAT", 870, 870},
    {"INMARSAT (Atlantic-East)", 871, 871},
    {"INMARSAT (Atlantic-West)", 874, 874},
    {"INMARSAT (Indian)", 873, 873},
    {"INMARSAT (Pacific)", 872, 872},
    {"International Freephone Service", 800, 800},
    {"Iran", 98, 98},
    {"Iraq", 964, 964},
    {"Ireland", 353, 353},
    {"Israel", 972, 972},
    {"Italy", 39, 39},
    {"Jamaica", 112, 1},
    {"Japan", 81, 81},
    {"Jordan", 962, 962},
    {"Kazakhstan", 705, 7},
    {"Kenya", 254, 254},
    {"Kiribati", 686, 686},
    {"Korea", 82, 82},
    {"Kuwait", 965, 965},
    {"Kyrgyzstan", 996, 996},
    {"Laos", 856, 856},
    {"Latvia", 371, 371},
    {"Lebanon", 961, 961},
    {"Lesotho", 266, 266},
    {"Liberia", 231, 231},
    {"Libya", 218, 218},
    {"Liechtenstein", 423, 423},
    {"Lithuania", 370, 370},
    {"Luxembourg", 352, 352},
    {"Macao SAR", 853, 853},
    {"Macedonia", 389, 389},
    {"Madagascar", 261, 261},
    {"Malawi", 265, 265},
    {"Malaysia", 60, 60},
    {"Maldives", 960, 960},
    {"Mali", 223, 223},
    {"Malta", 356, 356},
    {"Marshall Islands", 692, 692},
    {"Martinique", 596, 596},
    {"Mauritania", 222, 222},
    {"Mauritius", 230, 230},
    {"Mayotte", 269, 269},
    {"Mexico", 52, 52},
    {"Micronesia", 691, 691},
    {"Moldova", 373, 373},
    {"Monaco", 377, 377},
    {"Mongolia", 976, 976},
    {"Montserrat", 113, 1},
    {"Morocco", 212, 212},
    {"Mozambique", 258, 258},
    {"Myanmar", 95, 95},
    {"Namibia", 264, 264},
    {"Nauru", 674, 674},
    {"Nepal", 977, 977},
    {"Netherlands Antilles", 599, 599},
    {"Netherlands, The", 31, 31},
    {"New Caledonia", 687, 687},
    {"New Zealand", 64, 64},
    {"Nicaragua", 505, 505},
    {"Niger", 227, 227},
    {"Nigeria", 234, 234},
    {"Niue", 683, 683},
    {"Norfolk Island", 672, 672},
    {"North Korea", 850, 850},
    {"Norway", 47, 47},
    {"Oman", 968, 968},
    {"Pakistan", 92, 92},
    {"Palau", 680, 680},
    {"Panama", 507, 507},
    {"Papua New Guinea", 675, 675},
    {"Paraguay", 595, 595},
    {"Peru", 51, 51},
    {"Philippines", 63, 63},
    {"Poland", 48, 48},
    {"Portugal", 351, 351},
    {"Puerto Rico", 121, 1},
    {"Qatar", 974, 974},
    {"Reunion", 262, 262},
    {"Romania", 40, 40},
    {"Russia", 7, 7},
    {"Rwanda", 250, 250},
    {"Samoa", 685, 685},
    {"San Marino", 378, 378},
    {"S\xE3o Tom\xE9 and Pr\xEDncipe", 239, 239},
    {"Saudi Arabia", 966, 966},
    {"Senegal", 221, 221},
    {"Serbia and Montenegro", 381, 381},
    {"Seychelles", 248, 248},
    {"Sierra Leone", 232, 232},
    {"Singapore", 65, 65},
    {"Slovakia", 421, 421},
    {"Slovenia", 386, 386},
    {"Solomon Islands", 677, 677},
    {"Somalia", 252, 252},
    {"South Africa", 27, 27},
    {"Spain", 34, 34},
    {"Sri Lanka", 94, 94},
    {"St. Helena", 290, 290},
    {"St. Kitts and Nevis", 115, 1},
    {"St. Lucia", 122, 1},
    {"St. Pierre and Miquelon", 508, 508},
    {"St. Vincent and the Grenadines", 116, 1},
    {"Sudan", 249, 249},
    {"Suriname", 597, 597},
    {"Swaziland", 268, 268},
    {"Sweden", 46, 46},
    {"Switzerland", 41, 41},
    {"Syria", 963, 963},
    {"Taiwan", 886, 886},
    {"Tajikistan", 992, 992},
    {"Tanzania", 255, 255},
    {"Thailand", 66, 66},
    {"Timor-Leste", 670, 670},
    {"Togo", 228, 228},
    {"Tokelau", 690, 690},
    {"Tonga", 676, 676},
    {"Trinidad and Tobago", 117, 1},
    {"Tunisia", 216, 216},
    {"Turkey", 90, 90},
    {"Turkmenistan", 993, 993},
    {"Turks and Caicos Islands", 118, 1},
    {"Tuvalu", 688, 688},
    {"Uganda", 256, 256},
    {"Ukraine", 380, 380},
    {"United Arab Emirates", 971, 971},
    {"United Kingdom", 44, 44},
    {"United States", 1, 1},
    {"Uruguay", 598, 598},
    {"Uzbekistan", 998, 998},
    {"Vanuatu", 678, 678},
    {"Vatican City", 379, 39},
    {"Venezuela", 58, 58},
    {"Vietnam", 84, 84},
    {"Virgin Islands", 123, 1},
    {"Virgin Islands, British", 106, 1},
    {"Wallis and Futuna", 681, 681},
    {"Yemen", 967, 967},
    {"Zambia", 260, 260},
    {"Zimbabwe", 263, 263},
};

namespace {

constexpr int kFallbackRow = 0;  // Afghanistan

inline unsigned char fold_lower(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte + 32) : byte;
}

// Negative, zero or positive like strcmp, ASCII letters folded to lower case,
// other bytes compared unsigned.
int compare_no_case(std::string_view a, std::string_view b) {
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    int difference = fold_lower(a[i]) - fold_lower(b[i]);
    if (difference != 0) return difference;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

using RowIndex = std::array<uint8_t, kCountryCount>;
static_assert(kCountryCount <= 256, "rows are kept in bytes");

RowIndex make_name_index() {
  RowIndex rows{};
  for (int row = 0; row < kCountryCount; ++row) rows[row] = static_cast<uint8_t>(row);
  std::sort(rows.begin(), rows.end(),
            [](uint8_t a, uint8_t b) { return compare_no_case(kCountries[a].name, kCountries[b].name) < 0; });
  return rows;
}

RowIndex make_id_index() {
  RowIndex rows{};
  for (int row = 0; row < kCountryCount; ++row) rows[row] = static_cast<uint8_t>(row);
  std::sort(rows.begin(), rows.end(), [](uint8_t a, uint8_t b) { return kCountries[a].id < kCountries[b].id; });
  return rows;
}

const RowIndex& name_index() {
  static const RowIndex index = make_name_index();
  return index;
}

const RowIndex& id_index() {
  static const RowIndex index = make_id_index();
  return index;
}

HomeCountry home_from(int country_id, const char* area_code, size_t area_size) {
  int row = find_country_by_id(country_id);
  HomeCountry home{};
  if (row < 0) {
    row = kFallbackRow;
  } else {
    size_t length = std::min(strnlen(area_code, area_size), sizeof home.area_code - 1);
    std::memcpy(home.area_code, area_code, length);
    home.area_code[length] = '\0';
  }
  home.name = kCountries[row].name;
  home.id = kCountries[row].id;
  home.calling_code = kCountries[row].calling_code;
  return home;
}

HomeCountry fallback_home() { return home_from(kCountries[kFallbackRow].id, "", 1); }

struct StateCode {
  const char* name;
  const char* code;
};

// US Postal Service codes of the states and the District of Columbia; Canada
// Post codes of the provinces and territories, except that Newfoundland
// keeps its older "NF".
constexpr StateCode kStateCodes[] = {
    {"Alabama", "AL"},
    {"Alaska", "AK"},
    {"Arizona", "AZ"},
    {"Arkansas", "AR"},
    {"California", "CA"},
    {"Colorado", "CO"},
    {"Connecticut", "CT"},
    {"Delaware", "DE"},
    {"District of Columbia", "DC"},
    {"Florida", "FL"},
    {"Georgia", "GA"},
    {"Hawaii", "HI"},
    {"Idaho", "ID"},
    {"Illinois", "IL"},
    {"Indiana", "IN"},
    {"Iowa", "IA"},
    {"Kansas", "KS"},
    {"Kentucky", "KY"},
    {"Louisiana", "LA"},
    {"Maine", "ME"},
    {"Maryland", "MD"},
    {"Massachusetts", "MA"},
    {"Michigan", "MI"},
    {"Minnesota", "MN"},
    {"Mississippi", "MS"},
    {"Missouri", "MO"},
    {"Montana", "MT"},
    {"Nebraska", "NE"},
    {"Nevada", "NV"},
    {"New Hampshire", "NH"},
    {"New Jersey", "NJ"},
    {"New Mexico", "NM"},
    {"New York", "NY"},
    {"North Carolina", "NC"},
    {"North Dakota", "ND"},
    {"Ohio", "OH"},
    {"Oklahoma", "OK"},
    {"Oregon", "OR"},
    {"Pennsylvania", "PA"},
    {"Rhode Island", "RI"},
    {"South Carolina", "SC"},
    {"South Dakota", "SD"},
    {"Tennessee", "TN"},
    {"Texas", "TX"},
    {"Utah", "UT"},
    {"Vermont", "VT"},
    {"Virginia", "VA"},
    {"Washington", "WA"},
    {"West Virginia", "WV"},
    {"Wisconsin", "WI"},
    {"Wyoming", "WY"},
    {"Alberta", "AB"},
    {"British Columbia", "BC"},
    {"Manitoba", "MB"},
    {"New Brunswick", "NB"},
    {"Newfoundland", "NF"},
    {"Newfoundland and Labrador", "NF"},
    {"Northwest Territories", "NT"},
    {"Nova Scotia", "NS"},
    {"Nunavut", "NU"},
    {"Ontario", "ON"},
    {"Prince Edward Island", "PE"},
    {"Qu\xE9" "bec", "QC"},
    {"Saskatchewan", "SK"},
    {"Yukon Territory", "YT"},
};

constexpr const char* kUsaNames[] = {
    "United States of America", "United States", "USA", "US", "U.S.A.", "America", "U S A",
};

}  // namespace

bool same_text_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && compare_no_case(a, b) == 0;
}

int find_country_by_name(std::string_view name) {
  const RowIndex& index = name_index();
  auto found = std::lower_bound(index.begin(), index.end(), name,
                                [](uint8_t row, std::string_view key) { return compare_no_case(kCountries[row].name, key) < 0; });
  if (found == index.end() || compare_no_case(kCountries[*found].name, name) != 0) return -1;
  return *found;
}

int find_country_by_id(int id) {
  const RowIndex& index = id_index();
  auto found = std::lower_bound(index.begin(), index.end(), id,
                                [](uint8_t row, int key) { return kCountries[row].id < key; });
  if (found == index.end() || kCountries[*found].id != id) return -1;
  return *found;
}

int country_calling_code(int id) {
  int row = find_country_by_id(id);
  return row < 0 ? 1 : kCountries[row].calling_code;
}

HomeCountry get_home_country_of_user(const Installation* installation, const char* username) {
  if (installation == nullptr) return fallback_home();
  if (username == nullptr || username[0] == '\0') {
    return home_from(installation->nDefaultCountryCode, installation->szDefaultAreaCode,
                     sizeof installation->szDefaultAreaCode);
  }
  int user = find_user(*installation, username);
  if (user < 0) return fallback_home();
  const UserEntry& entry = installation->users[static_cast<size_t>(user)];
  return home_from(entry.nCountryCode, entry.szAreaCode, sizeof entry.szAreaCode);
}

HomeCountry get_home_country(const Installation* installation, const LogonHandle* logon) {
  if (logon == nullptr) return get_home_country_of_user(installation, nullptr);
  char username[kUsernameSize];
  copy_field(username, logon->block.szUsername);
  return get_home_country_of_user(installation, username);
}

int find_country_by_calling_code(int calling_code, const HomeCountry& viewer) {
  if (viewer.calling_code == calling_code) {
    int home = find_country_by_id(viewer.id);
    if (home >= 0) return home;
  }
  int same_id = find_country_by_id(calling_code);
  if (same_id >= 0 && kCountries[same_id].calling_code == calling_code) return same_id;
  for (int row = 0; row < kCountryCount; ++row) {
    if (kCountries[row].calling_code == calling_code) return row;
  }
  return -1;
}

bool is_usa_name(std::string_view text) {
  for (const char* name : kUsaNames) {
    if (same_text_no_case(text, name)) return true;
  }
  std::string letters;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) {
      if (letters.size() == 3) return false;
      letters += static_cast<char>(fold_lower(c));
    }
  }
  return letters == "usa";
}

void state_abbreviation(std::string& text) {
  for (const StateCode& state : kStateCodes) {
    if (same_text_no_case(text, state.name)) {
      text = state.code;
      return;
    }
  }
}

}  // namespace voxal
