// The rules behind a book's settings pages, apart from requests and pages:
// the colour themes, the font families and sizes, saving the preferences and
// the field labels, and moving list columns and editor sections by position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "server/storage/layouts.h"
#include "server/storage/web_settings.h"

namespace voxal {

// Built-in themes 0..8 and the custom theme.
constexpr int kBuiltInThemes = 9;
constexpr int kCustomTheme = 9;
extern const char* const kThemeNames[kBuiltInThemes + 1];
// What the colours page calls each of the 22 colours.
extern const char* const kColorItemNames[kColorCount];
extern const char kColorThemes[kBuiltInThemes][kColorCount][8];

// Stores the theme number and makes its colours the active ones: theme 9
// copies the custom colours, a number outside 1..9 gives theme 0's.
void apply_color_theme(WebSettings& settings, int theme);
// Exactly "#" and six hexadecimal digits.
bool is_color_value(std::string_view text);

// The value of a form field by name; "" when the field was not sent.
using FieldReader = std::function<const char*(const char* name)>;

// A decimal integer as forms send it: leading blanks and a sign, then digits
// up to the first other character; nothing readable is 0. Saturates.
int decimal_value(const char* text);

// The colour operations; each returns whether the book changed.
bool change_color_theme(WebSettings& settings, const char* selected);
// Stores every COLV1..COLV22 that is a colour value as that custom colour and
// applies the current theme again.
void store_custom_colors(WebSettings& settings, const FieldReader& read);
// Under the custom theme only: starts the custom colours from built-in
// theme 0..8.
bool start_custom_colors_from(WebSettings& settings, const char* selected);

// --- Fonts ---
struct FontFamily {
  const char* word;  // in the fonts page's markers
  const char* name;  // as offered and stored
};
constexpr int kFontFamilyCount = 11;
extern const FontFamily kFontFamilies[kFontFamilyCount];
// The area codes in stored order.
extern const char* const kFontAreaCodes[kFontAreas];
constexpr int kOfferedSizeCount = 7;
extern const int kOfferedFontSizes[kOfferedSizeCount];
constexpr int kMinFontSize = 8;
constexpr int kMaxFontSize = 36;
// The family with that name, letter case ignored; nullptr for others.
const FontFamily* find_font_family(std::string_view name);
// Stores the families and sizes sent; values outside the offer are ignored.
bool apply_font_changes(WebSettings& settings, const FieldReader& read);

// --- Preferences ---
constexpr size_t kDescriptionLimit = 63;
constexpr size_t kCharsetLimit = 23;
constexpr size_t kBackImageLimit = 255;
constexpr int kMinPageSize = 5;
constexpr int kMaxPageSize = 200;
// The three alphabet-filter bits the page writes.
constexpr uint32_t kAlphaFilterBits = 1 | 2 | 4;

// A character-set name pages may declare: 1 to 23 letters, digits and
// - _ . : that iconv knows.
bool is_acceptable_charset(std::string_view name);

enum class PreferencesSave {
  kSaved,           // every field read
  kCharsetRefused,  // the rest saved; the stored character set kept
  kNoMemory,        // a banner, header or footer could not be stored (logged)
};
// Reads and applies the preferences form in its order. changed tells whether
// the book changed. show_private is the book's own flag.
PreferencesSave save_preferences(WebSettingsData& web, int32_t& show_private, const FieldReader& read,
                                 bool& changed);

// --- Field labels ---
// MAIL0..2, PHONE0..11, EMAIL0..2, CUSTOM0..7 into the book's labels; the
// first 15 characters of each differing value. Returns whether any changed.
bool save_labels(BookHeader& header, const FieldReader& read);

// --- Moving rows by position ---
// Makes order a permutation of 0..n-1: the first occurrence of each entry in
// range stays where it is, the missing entries fill the other positions in
// ascending order. Returns whether anything had to change.
bool repair_order(int32_t* order, int n);
// Applies a rows form (row r has "DISP<r>" and "ORDER<r>", r from 1): the
// shown flags (indexed by entry) and the new order. The order is repaired
// first. Returns whether either changed.
bool reorder_rows(int32_t* order, int32_t* shown, int n, const FieldReader& read);

// The list columns and editor sections as a new book has them.
void reset_list_columns(WebSettings& settings);
void reset_editor_layout(WebSettings& settings);
constexpr uint32_t kDefaultEditorOptions = 8;
extern const char* const kEditorSectionTitles[kEditorSections];
// COMPACT ("ON": bit 0) and PHONECOUNT (4, 8, else 12: bits 1, 2, 3) into the
// editor options; other bits kept. Returns whether the word changed.
bool apply_editor_options(uint32_t& options, const char* compact, const char* phone_count);

}  // namespace voxal
