// The country table of telephone calling codes and address countries (236
// entries in a fixed order that the editor's and user pages' option lists
// and their posted row numbers depend on), the viewer's home country, and
// the names of the United States and of US states and Canadian provinces.
// Names are windows-1252 bytes; every name comparison ignores the case of
// ASCII letters only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace voxal {

struct Installation;
struct LogonHandle;

struct Country {
  const char* name;      // at most 39 characters
  int32_t id;            // what phones and users store; the calling code but for 27 shared codes
  int32_t calling_code;  // ITU-T E.164
};

constexpr int kCountryCount = 236;
// In table order; a row number (0..235) indexes it.
extern const Country kCountries[kCountryCount];

constexpr size_t kAreaCodeSize = 16;  // area codes hold at most 15 characters

// Row of the entry named name (ASCII case ignored), or -1.
int find_country_by_name(std::string_view name);
// Row of the entry with this id, or -1.
int find_country_by_id(int id);
// The calling code of the country id; 1 when the id is not in the table.
int country_calling_code(int id);

// The viewer's home country: every phone and address is written relative to
// it. name points into the table, so it is never null.
struct HomeCountry {
  const char* name;
  int32_t id;
  int32_t calling_code;
  char area_code[kAreaCodeSize];
};

// A logged-on user's country and area code from the user record (the user
// name compared byte for byte); an anonymous viewer (no logon, or a logon
// without a user name) gets the installation's defaults. A missing user
// record, a missing installation or an id outside the table give the first
// entry (Afghanistan) and an empty area code.
HomeCountry get_home_country(const Installation* installation, const LogonHandle* logon);
// The same for a user name; empty means anonymous.
HomeCountry get_home_country_of_user(const Installation* installation, const char* username);

// Row of the entry a typed calling code stands for: the viewer's home
// country when it has that code (so a Canadian's "+1" stays Canada), else
// the entry whose id is the code (a "+1" is the United States, not
// Anguilla), else the first entry with that code in table order; -1 when
// no entry has it.
int find_country_by_calling_code(int calling_code, const HomeCountry& viewer);

// "United States of America", "United States", "USA", "US", "U.S.A.",
// "America", "U S A", or any text whose letters alone spell USA.
bool is_usa_name(std::string_view text);

// Replaces the full name of a US state, the District of Columbia or a
// Canadian province or territory by its two-letter postal code ("Ontario"
// becomes "ON", Newfoundland "NF"); other texts stay as they are.
void state_abbreviation(std::string& text);

// ASCII-only case-blind equality, locale-free; bytes from 128 up must match
// exactly.
bool same_text_no_case(std::string_view a, std::string_view b);

}  // namespace voxal
