/*
 * Checks the fixed country table and the lookups built on it: searches by name, id and calling
 * code, the calling code of an id, a viewer's home country, and two address-text helpers.
 * kPublishedTable spells each entry as a name and code separated by "; ", and published_entries
 * parses it so the table is compared row by row. HomeCountryTest fills an Installation with a
 * default country and three users before get_home_country is asked about each viewer, and
 * viewer_in builds a viewer without a logon for the calling-code search.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "server/storage/installations.h"
#include "server/storage/logons.h"
#include "server/storage/countries.h"

namespace voxal {
namespace {

// Every entry in table order with its calling code, as published.
constexpr char kPublishedTable[] =
    "Afghanistan 93; Albania 355; Algeria 213; American Samoa 684; Andorra 376; Angola 244; Anguilla 1; "
    "Antigua and Barbuda 1; Argentina 54; Armenia 374; Aruba 297; Ascension Island 247; Australia 61; "
    "Austria 43; Azerbaijan 994; Bahamas, The 1; Bahrain 973; Bangladesh 880; Barbados 1; Belarus 375; "
    "Belgium 32; Belize 501; Benin 229; Bermuda 1; Bhutan 975; Bolivia 591; Bosnia and Herzegovina 387; "
    "Botswana 267; Brazil 55; Brunei 673; Bulgaria 359; Burkina Faso 226; Burundi 257; Cambodia 855; "
    "Cameroon 237; Canada 1; Cape Verde 238; Cayman Islands 1; Central African Republic 236; Chad 235; "
    "Chile 56; China 86; Cocos (Keeling) Islands 61; Colombia 57; Comoros 269; Congo 242; "
    "Congo (DRC) 243; Cook Islands 682; Costa Rica 506; C\xF4te d\x92Ivoire 225; Croatia 385; Cuba 53; "
    "Cyprus 357; Czech Republic 420; Denmark 45; Diego Garcia 246; Djibouti 253; Dominica 1; "
    "Dominican Republic 1; Ecuador 593; Egypt 20; El Salvador 503; Equatorial Guinea 240; Eritrea 291; "
    "Estonia 372; Ethiopia 251; Falkland Islands (Islas Malvinas) 500; Faroe Islands 298; "
    "Fiji Islands 679; Finland 358; France 33; French Antilles 590; French Guiana 594; "
    "French Polynesia 689; Gabon 241; Gambia, The 220; Georgia 995; Germany 49; Ghana 233; "
    "Gibraltar 350; Greece 30; Greenland 299; Grenada 1; Guadeloupe 590; Guam 1; Guantanamo Bay 53; "
    "Guatemala 502; Guinea 224; Guinea-Bissau 245; Guyana 592; Haiti 509; Honduras 504; "
    "Hong Kong SAR 852; Hungary 36; Iceland 354; India 91; Indonesia 62; INMARSAT 870; "
    "INMARSAT (Atlantic-East) 871; INMARSAT (Atlantic-West) 874; INMARSAT (Indian) 873; "
    "INMARSAT (Pacific) 872; International Freephone Service 800; Iran 98; Iraq 964; Ireland 353; "
    "Israel 972; Italy 39; Jamaica 1; Japan 81; Jordan 962; Kazakhstan 7; Kenya 254; Kiribati 686; "
    "Korea 82; Kuwait 965; Kyrgyzstan 996; Laos 856; Latvia 371; Lebanon 961; Lesotho 266; Liberia 231; "
    "Libya 218; Liechtenstein 423; Lithuania 370; Luxembourg 352; Macao SAR 853; Macedonia 389; "
    "Madagascar 261; Malawi 265; Malaysia 60; Maldives 960; Mali 223; Malta 356; Marshall Islands 692; "
    "Martinique 596; Mauritania 222; Mauritius 230; Mayotte 269; Mexico 52; Micronesia 691; Moldova 373; "
    "Monaco 377; Mongolia 976; Montserrat 1; Morocco 212; Mozambique 258; Myanmar 95; Namibia 264; "
    "Nauru 674; Nepal 977; Netherlands Antilles 599; Netherlands, The 31; New Caledonia 687; "
    "New Zealand 64; Nicaragua 505; Niger 227; Nigeria 234; Niue 683; Norfolk Island 672; "
    "North Korea 850; Norway 47; Oman 968; Pakistan 92; Palau 680; Panama 507; Papua New Guinea 675; "
    "Paraguay 595; Peru 51; Philippines 63; Poland 48; Portugal 351; Puerto Rico 1; Qatar 974; "
    "Reunion 262; Romania 40; Russia 7; Rwanda 250; Samoa 685; San Marino 378; "
    "S\xE3o Tom\xE9 and Pr\xEDncipe 239; Saudi Arabia 966; Senegal 221; Serbia and Montenegro 381; "
    "Seychelles 248; Sierra Leone 232; Singapore 65; Slovakia 421; Slovenia 386; Solomon Islands 677; "
    "Somalia 252; South Africa 27; Spain 34; Sri Lanka 94; St. Helena 290; St. Kitts and Nevis 1; "
    "St. Lucia 1; St. Pierre and Miquelon 508; St. Vincent and the Grenadines 1; Sudan 249; "
    "Suriname 597; Swaziland 268; Sweden 46; Switzerland 41; Syria 963; Taiwan 886; Tajikistan 992; "
    "Tanzania 255; Thailand 66; Timor-Leste 670; Togo 228; Tokelau 690; Tonga 676; "
    "Trinidad and Tobago 1; Tunisia 216; Turkey 90; Turkmenistan 993; Turks and Caicos Islands 1; "
    "Tuvalu 688; Uganda 256; Ukraine 380; United Arab Emirates 971; United Kingdom 44; United States 1; "
    "Uruguay 598; Uzbekistan 998; Vanuatu 678; Vatican City 39; Venezuela 58; Vietnam 84; "
    "Virgin Islands 1; Virgin Islands, British 1; Wallis and Futuna 681; Yemen 967; Zambia 260; "
    "Zimbabwe 263";

// An entry whose id is not its calling code: several entries share a code, so they carry other ids
// to keep ids unique.
struct SharedCode {
  const char* name;
  int id;
  int calling_code;
};

// The entries whose id is not their calling code.
const std::vector<SharedCode> kSharedCodes = {
    {"Anguilla", 101, 1},
    {"Antigua and Barbuda", 102, 1},
    {"Bahamas, The", 103, 1},
    {"Barbados", 104, 1},
    {"Bermuda", 105, 1},
    {"Canada", 107, 1},
    {"Cayman Islands", 108, 1},
    {"Cocos (Keeling) Islands", 6101, 61},
    {"Comoros", 2691, 269},
    {"Dominica", 109, 1},
    {"Dominican Republic", 110, 1},
    {"French Antilles", 5901, 590},
    {"Grenada", 111, 1},
    {"Guam", 124, 1},
    {"Guantanamo Bay", 5399, 53},
    {"Jamaica", 112, 1},
    {"Kazakhstan", 705, 7},
    {"Montserrat", 113, 1},
    {"Puerto Rico", 121, 1},
    {"St. Kitts and Nevis", 115, 1},
    {"St. Lucia", 122, 1},
    {"St. Vincent and the Grenadines", 116, 1},
    {"Trinidad and Tobago", 117, 1},
    {"Turks and Caicos Islands", 118, 1},
    {"Vatican City", 379, 39},
    {"Virgin Islands", 123, 1},
    {"Virgin Islands, British", 106, 1},
};

// The code is taken after the last space so names with spaces or commas stay whole: "Bahamas, The
// 1" gives ("Bahamas, The", 1). start steps over the two-character separator; the last entry has
// none and ends at the end of the text.
std::vector<std::pair<std::string, int>> published_entries() {
  std::vector<std::pair<std::string, int>> entries;
  std::string text = kPublishedTable;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("; ", start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    size_t space = entry.rfind(' ');
    entries.emplace_back(entry.substr(0, space), std::stoi(entry.substr(space + 1)));
    start = end + 2;
  }
  return entries;
}

TEST(CountryTable, HoldsThePublishedEntriesInOrder) {
  std::vector<std::pair<std::string, int>> published = published_entries();
  // Both the parsed text and the table hold 236 rows, so the loop below covers every row.
  ASSERT_EQ(published.size(), 236u);
  ASSERT_EQ(kCountryCount, 236);
  for (int row = 0; row < kCountryCount; ++row) {
    SCOPED_TRACE(published[row].first);
    EXPECT_EQ(kCountries[row].name, published[row].first);
    EXPECT_EQ(kCountries[row].calling_code, published[row].second);
    // Every name must be at most 39 characters long.
    EXPECT_LE(std::strlen(kCountries[row].name), 39u);
  }
}

// The number of rows whose id differs from their code must equal the size of kSharedCodes, so a
// row missing from that list fails the count; each listed row must then be found by both name and
// id.
TEST(CountryTable, IdsAreUniqueAndEqualTheCodeExceptForSharedCodes) {
  std::set<int> ids;
  int differing = 0;
  for (const Country& country : kCountries) {
    EXPECT_TRUE(ids.insert(country.id).second) << "duplicate id " << country.id;
    if (country.id != country.calling_code) ++differing;
  }
  EXPECT_EQ(differing, static_cast<int>(kSharedCodes.size()));
  for (const SharedCode& shared : kSharedCodes) {
    SCOPED_TRACE(shared.name);
    int row = find_country_by_name(shared.name);
    ASSERT_GE(row, 0);
    EXPECT_EQ(kCountries[row].id, shared.id);
    EXPECT_EQ(kCountries[row].calling_code, shared.calling_code);
    EXPECT_EQ(find_country_by_id(shared.id), row);
  }
}

// Whole names match with ASCII letters folded; other bytes must match exactly, and a trailing
// space, a prefix or an empty text finds nothing. "Netherlands" alone matches no row.
TEST(CountryTable, NamesAreFoundIgnoringTheCaseOfAsciiLetters) {
  struct Case {
    const char* text;
    const char* found;  // nullptr: not in the table
  };
  const Case cases[] = {
      {"United Kingdom", "United Kingdom"},
      {"uNITED kINGDOM", "United Kingdom"},
      {"NETHERLANDS, THE", "Netherlands, The"},
      {"C\xF4te d\x92Ivoire", "C\xF4te d\x92Ivoire"},
      {"c\xF4TE D\x92ivoire", "C\xF4te d\x92Ivoire"},
      {"S\xE3o Tom\xE9 and Pr\xEDncipe", "S\xE3o Tom\xE9 and Pr\xEDncipe"},
      {"Afghanistan", "Afghanistan"},
      {"Zimbabwe", "Zimbabwe"},
      {"C\xD4te d\x92Ivoire", nullptr},  // only ASCII letters fold
      {"Germany ", nullptr},
      {"Germ", nullptr},
      {"Netherlands", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int row = find_country_by_name(c.text);
    if (c.found == nullptr) {
      EXPECT_EQ(row, -1);
    } else {
      ASSERT_GE(row, 0);
      EXPECT_STREQ(kCountries[row].name, c.found);
    }
  }
}

// Ids in the table give their code even when it differs (705 gives 7, 5399 gives 53), and 53
// itself gives 53; ids not in the table, here 0, -1 and 9999, give 1.
TEST(CountryTable, CallingCodeOfAnIdIsOneWhenTheIdIsUnknown) {
  const std::pair<int, int> cases[] = {
      {705, 7}, {6101, 61}, {5399, 53}, {2691, 269}, {5901, 590}, {379, 39}, {107, 1}, {1, 1},
      {44, 44}, {49, 49},   {998, 998}, {7, 7},      {0, 1},      {-1, 1},   {53, 53}, {9999, 1},
  };
  for (auto [id, code] : cases) EXPECT_EQ(country_calling_code(id), code) << "id " << id;
}

// An installation defaulting to id 107 with area 416, and users whose ids are in the table (ann,
// kaz) or not (lost).
class HomeCountryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installation_.nDefaultCountryCode = 107;
    std::strcpy(installation_.szDefaultAreaCode, "416");
    add_user("ann", 44, "20");
    add_user("kaz", 705, "727");
    add_user("lost", 4242, "99");
  }
  void add_user(const char* name, int country, const char* area) {
    UserEntry user{};
    std::strcpy(user.szUsername, name);
    user.nCountryCode = country;
    std::strcpy(user.szAreaCode, area);
    installation_.users.push_back(user);
  }
  LogonHandle logon_for(const char* name) {
    LogonHandle logon{};
    std::strcpy(logon.block.szUsername, name);
    return logon;
  }

  Installation installation_;
};

// A user with a known id gets that row and their area code; no logon or an empty name gets the
// installation default. An unknown id, an unknown user or a name differing only in case falls back
// to the first row, 93, with an empty area code even though lost has "99".
TEST_F(HomeCountryTest, UsersGetTheirRecordAnonymousViewersTheInstallationDefault) {
  struct Case {
    const char* username;  // nullptr: no logon
    const char* name;
    int id;
    int calling_code;
    const char* area;
  };
  const Case cases[] = {
      {"ann", "United Kingdom", 44, 44, "20"},
      {"kaz", "Kazakhstan", 705, 7, "727"},
      {nullptr, "Canada", 107, 1, "416"},
      {"", "Canada", 107, 1, "416"},
      {"lost", "Afghanistan", 93, 93, ""},   // id outside the table
      {"nobody", "Afghanistan", 93, 93, ""}, // no user record
      {"Ann", "Afghanistan", 93, 93, ""},    // user names compare exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username == nullptr ? "(no logon)" : c.username);
    LogonHandle logon = logon_for(c.username == nullptr ? "" : c.username);
    HomeCountry home = get_home_country(&installation_, c.username == nullptr ? nullptr : &logon);
    EXPECT_STREQ(home.name, c.name);
    EXPECT_EQ(home.id, c.id);
    EXPECT_EQ(home.calling_code, c.calling_code);
    EXPECT_STREQ(home.area_code, c.area);
  }
}

// A default id of 0 is not in the table, so the first row is used and the area code comes back
// empty rather than "416"; a null installation gives the same first row.
TEST_F(HomeCountryTest, DefaultOutsideTheTableAndMissingInstallationFallBackToTheFirstEntry) {
  installation_.nDefaultCountryCode = 0;
  HomeCountry home = get_home_country(&installation_, nullptr);
  EXPECT_EQ(home.id, 93);
  EXPECT_STREQ(home.area_code, "");
  home = get_home_country(nullptr, nullptr);
  EXPECT_STREQ(home.name, "Afghanistan");
}

// The default area code is filled with no terminator at all, yet the result stops after 15
// characters.
TEST_F(HomeCountryTest, AreaCodeWithoutTerminatorIsCutToFifteenCharacters) {
  std::memset(installation_.szDefaultAreaCode, '7', sizeof installation_.szDefaultAreaCode);
  HomeCountry home = get_home_country(&installation_, nullptr);
  EXPECT_EQ(std::string(home.area_code), std::string(15, '7'));
}

// A viewer without a logon whose home country is the given id, through the installation default.
HomeCountry viewer_in(int id) {
  Installation installation;
  installation.nDefaultCountryCode = id;
  return get_home_country(&installation, nullptr);
}

// The viewer's own country wins when its code matches: viewer 107 with code 1 gives 107. Otherwise
// the row whose id equals the code is taken: viewer 44 with code 1 gives 1, with code 7 gives 7.
// No such row, as for 999 or 0, gives -1.
TEST(CallingCodeLookup, PrefersTheViewersCountryThenTheEntryWhoseIdIsTheCode) {
  struct Case {
    int viewer;
    int calling_code;
    int expected_id;  // -1: no entry
  };
  const Case cases[] = {
      {1, 1, 1},        {44, 1, 1},      {107, 1, 107},    {101, 1, 101},  {44, 7, 7},     {705, 7, 705},
      {1, 61, 61},      {6101, 61, 6101}, {1, 590, 590},    {5901, 590, 5901}, {1, 269, 269}, {1, 39, 39},
      {379, 39, 379},   {1, 53, 53},      {1, 44, 44},      {1, 999, -1},    {1, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "viewer " << c.viewer << " code " << c.calling_code);
    int row = find_country_by_calling_code(c.calling_code, viewer_in(c.viewer));
    if (c.expected_id < 0) {
      EXPECT_EQ(row, -1);
    } else {
      ASSERT_GE(row, 0);
      EXPECT_EQ(kCountries[row].id, c.expected_id);
    }
  }
}

// Listed names match ignoring case, and so does text whose letters alone spell USA or US once
// spaces, dots, hyphens and digits are dropped. Longer names, "USAF" and "South America" do not
// match.
TEST(UsaNames, ListedNamesAndAnyTextSpellingUsa) {
  const std::pair<const char*, bool> cases[] = {
      {"United States of America", true},
      {"united states", true},
      {"USA", true},
      {"us", true},
      {"U.S.A.", true},
      {"America", true},
      {"U S A", true},
      {"u-s-a", true},
      {" U. S. A ", true},
      {"USA 1", true},
      {"United States Minor Outlying Islands", false},
      {"USAF", false},
      {"Russia", false},
      {"Australia", false},
      {"South America", false},
      {"", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(is_usa_name(text), expected) << text;
}

// Full state and province names become their two-letter codes ignoring ASCII case while non-ASCII
// bytes must match exactly; codes, names with a trailing space, partial names, unknown names and
// the empty text stay unchanged.
TEST(StateAbbreviation, FullNamesBecomePostalCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ontario", "ON"},
      {"ONTARIO", "ON"},
      {"Newfoundland", "NF"},
      {"Qu\xE9" "bec", "QC"},
      {"qu\xE9" "BEC", "QC"},
      {"Yukon Territory", "YT"},
      {"Prince Edward Island", "PE"},
      {"British Columbia", "BC"},
      {"District of Columbia", "DC"},
      {"new york", "NY"},
      {"Washington", "WA"},
      {"West Virginia", "WV"},
      {"Wyoming", "WY"},
      {"Alabama", "AL"},
      {"Bavaria", "Bavaria"},
      {"ON", "ON"},
      {"Ontario ", "Ontario "},
      {"New", "New"},
      {"", ""},
  };
  // The helper rewrites its argument in place, so each case works on a copy.
  for (auto [name, expected] : cases) {
    std::string text = name;
    state_abbreviation(text);
    EXPECT_EQ(text, expected) << name;
  }
}

}  // namespace
}  // namespace voxal
