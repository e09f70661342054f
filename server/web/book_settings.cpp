/*
 * Holds the built-in tables for a book's look (colour themes, colour item names, font families,
 * font area codes, offered sizes and editor section titles) and applies submitted form values to
 * its web settings and header. Every save routine reads fields by name through a FieldReader,
 * checks them, writes only values that differ and reports whether anything changed, so the caller
 * can decide whether to store the book. szColor is the live colour set, and apply_color_theme
 * always rebuilds it from a built-in row or from szCustomColor; edits to custom colours therefore
 * go to szCustomColor and are then re-applied. The order arrays for list columns and editor
 * sections are kept as permutations: repair_order restores one when it is broken, before
 * reorder_rows applies visibility and new positions.
 */
#include "server/web/book_settings.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <strings.h>

#include "server/core/text.h"

namespace voxal {

// Indexed by theme number; the extra last entry follows the built-in themes.
const char* const kThemeNames[kBuiltInThemes + 1] = {
    "Default", "Black on White", "White on Black", "Light Yellow", "Light Green",
    "Light Blue", "Blue", "Silver", "Tan", "Custom..."};

// In the same order as the colour columns of each kColorThemes row and the COLV1.. form fields.
const char* const kColorItemNames[kColorCount] = {
    "Main - Background",
    "Main - Text",
    "Main - Banner Background",
    "Main - Banner Text",
    "Main - List Header Background",
    "Main - List Header Text",
    "Main - List Background",
    "Main - List Text",
    "Main - List Border",
    "Details - Background",
    "Details - Text",
    "Details - Name Text",
    "Details - Headings Text",
    "Details - Border",
    "Editor - Background",
    "Editor - Text",
    "Editor - Button Bar Background",
    "Editor - Section Background",
    "Editor - Section Text",
    "Error Text",
    "Link Text",
    "Highlight Text",
};

// One row per theme, the colours C1..C22 in order.
const char kColorThemes[kBuiltInThemes][kColorCount][8] = {
    {  // 0
        "#F0E8CF", "#000000", "#AA8E55", "#000099", "#C0C0C0", "#000000", "#FFFFFF", "#000000",
        "#E6E6E6", "#FAF8ED", "#000000", "#800000", "#000080", "#111111", "#FAF8ED", "#000000",
        "#999966", "#AA8E55", "#000000", "#FF0000", "#0000FF", "#800000",
    },
    {  // 1
        "#FFFFFF", "#000000", "#FFFFFF", "#000000", "#FFFFFF", "#000000", "#FFFFFF", "#000000",
        "#000000", "#FFFFFF", "#000000", "#000000", "#000000", "#000000", "#FFFFFF", "#000000",
        "#FFFFFF", "#FFFFFF", "#000000", "#000000", "#000000", "#000000",
    },
    {  // 2
        "#000000", "#FFFFFF", "#000000", "#FFFFFF", "#000000", "#FFFFFF", "#000000", "#FFFFFF",
        "#FFFFFF", "#000000", "#FFFFFF", "#FFFFFF", "#FFFFFF", "#FFFFFF", "#000000", "#FFFFFF",
        "#000000", "#000000", "#FFFFFF", "#FFFFFF", "#FFFFFF", "#FFFFFF",
    },
    {  // 3
        "#FBFBE2", "#535343", "#FFFF99", "#666633", "#DCDB89", "#000000", "#FBFACF", "#000000",
        "#C4C397", "#FFF4BC", "#000000", "#CE9306", "#503ED1", "#57553F", "#FFFFD5", "#000000",
        "#7F7D69", "#CAC378", "#000000", "#FF0000", "#3366CC", "#999933",
    },
    {  // 4
        "#F6F6EC", "#56662D", "#8DA05C", "#FFFFFF", "#EBEADB", "#000000", "#F7F7F7", "#000000",
        "#CBC7B8", "#ECE9D8", "#000000", "#016201", "#56662D", "#CBD8AC", "#F6F6EC", "#56662D",
        "#AAB883", "#ECEFCD", "#56662D", "#DA2C01", "#0167CC", "#72D73F",
    },
    {  // 5
        "#FFFFFF", "#000000", "#3D77CB", "#FFFFFF", "#E1EBFB", "#333333", "#FFFFFF", "#333333",
        "#95B3DE", "#F6F6F6", "#333333", "#3162A6", "#3D77CB", "#95B3DE", "#FFFFFF", "#333333",
        "#95B3DE", "#E6E6E6", "#3162A6", "#FF0033", "#003399", "#AA246D",
    },
    {  // 6
        "#394472", "#FFFFFF", "#6071BF", "#FFFFFF", "#5B6CB0", "#FFFFFF", "#394472", "#FFFFFF",
        "#5B6CB0", "#2E3967", "#FFFFFF", "#89E116", "#ABAB61", "#60647F", "#394472", "#FFFFFF",
        "#6071BF", "#C1D2EA", "#000000", "#F73200", "#CBE0F8", "#ABA854",
    },
    {  // 7
        "#ECECED", "#000000", "#83839C", "#FFFFFF", "#F9FAFD", "#000000", "#F7F7F7", "#000000",
        "#BDBECE", "#F0F1F5", "#3F3D3D", "#534D78", "#6C7CB8", "#E1E2E8", "#BBBECE", "#000000",
        "#F9FAFD", "#7D7D97", "#FFFFFF", "#FF3333", "#6860AE", "#DE843C",
    },
    {  // 8
        "#FFFBF5", "#6F5631", "#EDDABE", "#9A7E54", "#CCCCCC", "#000000", "#F8EDDD", "#000000",
        "#CCCCCC", "#FAF7E8", "#000000", "#8CA282", "#973C3C", "#9C998B", "#D6D2C2", "#000000",
        "#B1A679", "#EFDA87", "#000000", "#FF0000", "#3D5AA5", "#800000",
    },
};

// find_font_family matches a submitted value against each entry's name field.
const FontFamily kFontFamilies[kFontFamilyCount] = {
    {"ARIAL", "Arial"},          {"BANTIQUA", "Book Antiqua"},   {"CGOTHIC", "Century Gothic"},
    {"COMIC", "Comic Sans MS"},  {"COURIER", "Courier New"},     {"GARAMOND", "Garamond"},
    {"GEORGIA", "Georgia"},      {"TAHOMA", "Tahoma"},           {"TIMES", "Times New Roman"},
    {"TREBUCHET", "Trebuchet MS"}, {"VERDANA", "Verdana"},
};

// Used both as the form field name for an area's family and, with an S in front (for example
// "SMBN"), as the field name for its size.
const char* const kFontAreaCodes[kFontAreas] = {"MBN", "MAL", "MHD", "MTX", "DNM", "DHD", "DTX", "EHD", "ETX"};
const int kOfferedFontSizes[kOfferedSizeCount] = {8, 10, 12, 14, 18, 24, 36};

const char* const kEditorSectionTitles[kEditorSections] = {"Name",     "Business", "Address", "E-mail", "Phone",
                                                           "Other",    "Personal", "Online",  "Custom"};

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The field may fill its whole width with no terminator, so the length is bounded by width.
std::string_view stored_text(const char* field, size_t width) { return std::string_view(field, strnlen(field, width)); }

// Stores the first width - 1 bytes of value; true when the field changed.
template <size_t N>
bool store_cut(char (&field)[N], const char* value) {
  // The comparison is made on the cut copy, not the raw value. So an over-long submission whose
  // first N-1 bytes are already stored reports no change.
  char cut[N];
  copy_field(cut, value);
  if (std::strcmp(cut, field) == 0) return false;
  std::memcpy(field, cut, N);
  return true;
}

// Only the exact, case-sensitive "ON" counts as checked; any other value, the empty string
// included, means off.
bool checkbox_on(const char* value) { return std::strcmp(value, "ON") == 0; }

bool store_flag(int32_t& flag, const char* value) {
  const int32_t on = checkbox_on(value) ? 1 : 0;
  if (flag == on) return false;
  flag = on;
  return true;
}

// A value outside low..high is ignored and the old setting kept. With MAPSERVER's bounds 1..2, for
// example, "3" changes nothing and returns false.
bool store_in_range(int32_t& setting, const char* value, int low, int high) {
  const int number = decimal_value(value);
  if (number < low || number > high || number == setting) return false;
  setting = number;
  return true;
}

std::string_view text_of(const ByteVector& text) {
  return text.empty() ? std::string_view() : std::string_view(text.data(), std::strlen(text.data()));
}

}  // namespace

// --- Colours ---

void apply_color_theme(WebSettings& settings, int theme) {
  // The theme number is stored as given, but colours come from szCustomColor for the custom theme,
  // from the matching row for themes 1 to kBuiltInThemes-1, and from row 0 for 0 or any other
  // number.
  settings.nTheme = theme;
  for (int k = 0; k < kColorCount; ++k) {
    const char* colour = theme == kCustomTheme                 ? settings.szCustomColor[k]
                         : (theme >= 1 && theme < kBuiltInThemes) ? kColorThemes[theme][k]
                                                                 : kColorThemes[0][k];
    // Each colour is cut to the width of its szColor entry before it is copied in.
    char copy[sizeof settings.szColor[k]];
    copy_field(copy, colour);
    std::memcpy(settings.szColor[k], copy, sizeof copy);
  }
}

// Needs exactly '#' followed by six hex digits in either case: "#F0E8CF" passes, while "#FFF"
// fails on length.
bool is_color_value(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i) {
    if (!is_hex_digit(text[i])) return false;
  }
  return true;
}

// Skips leading whitespace, takes one optional sign and reads digits up to the first non-digit. A
// null pointer or text with no digits gives 0. The running value is held at INT_MAX+1, so long
// inputs cannot overflow, and the result is clamped to int. For example, " 12abc" gives 12,
// "-2147483648" gives INT_MIN and "99999999999" gives INT_MAX.
int decimal_value(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool change_color_theme(WebSettings& settings, const char* selected) {
  const int theme = decimal_value(selected);
  // Accepts 0..kCustomTheme; picking the current theme again reports no change.
  if (theme < 0 || theme > kCustomTheme || theme == settings.nTheme) return false;
  apply_color_theme(settings, theme);
  return true;
}

// Reads COLV1, COLV2 and so on, one per colour. A value that is not a valid colour leaves that
// custom colour as it was.
void store_custom_colors(WebSettings& settings, const FieldReader& read) {
  for (int k = 0; k < kColorCount; ++k) {
    char name[8];
    std::snprintf(name, sizeof name, "COLV%d", k + 1);
    const char* value = read(name);
    if (is_color_value(value)) copy_field(settings.szCustomColor[k], value);
  }
  // Re-applies the current theme, so that szColor shows the new custom colours when the custom
  // theme is active.
  apply_color_theme(settings, settings.nTheme);
}

bool start_custom_colors_from(WebSettings& settings, const char* selected) {
  const int theme = decimal_value(selected);
  // Works only while the custom theme is active, and only with a built-in theme number as the
  // starting point.
  if (theme < 0 || theme >= kBuiltInThemes || settings.nTheme != kCustomTheme) return false;
  apply_color_theme(settings, theme);
  // apply_color_theme set nTheme to the built-in number, so it is put back to custom here, after
  // which the built-in colours become the custom set.
  settings.nTheme = kCustomTheme;
  std::memcpy(settings.szCustomColor, settings.szColor, sizeof settings.szCustomColor);
  return true;
}

// --- Fonts ---

const FontFamily* find_font_family(std::string_view name) {
  for (const FontFamily& family : kFontFamilies) {
    // Requiring equal length makes this a whole-name match that ignores case, never a prefix
    // match.
    if (name.size() == std::strlen(family.name) && strncasecmp(name.data(), family.name, name.size()) == 0) {
      return &family;
    }
  }
  return nullptr;
}

bool apply_font_changes(WebSettings& settings, const FieldReader& read) {
  bool changed = false;
  for (int area = 0; area < kFontAreas; ++area) {
    const char* family = read(kFontAreaCodes[area]);
    char* stored = settings.szFontName[area];
    // A family is stored only when it differs from the stored one (ignoring case) and names a
    // known family; unknown names leave the stored family in place.
    if (strncasecmp(family, stored, sizeof settings.szFontName[area]) != 0 && find_font_family(family) != nullptr) {
      copy_field(stored, sizeof settings.szFontName[area], family);
      changed = true;
    }
  }
  for (int area = 0; area < kFontAreas; ++area) {
    char name[8];
    std::snprintf(name, sizeof name, "S%s", kFontAreaCodes[area]);
    // Sizes are accepted only in kMinFontSize..kMaxFontSize.
    changed |= store_in_range(settings.nFontSize[area], read(name), kMinFontSize, kMaxFontSize);
  }
  return changed;
}

// --- Preferences ---

bool is_acceptable_charset(std::string_view name) {
  // A name must be non-empty, at most kCharsetLimit long and made only of letters, digits, '-',
  // '_', '.' and ':'. iconv must then open conversions both to and from UTF-8; each descriptor is
  // closed straight away, since only the opening is tested.
  if (name.empty() || name.size() > kCharsetLimit) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.' || c == ':';
    if (!allowed) return false;
  }
  const std::string text(name);
  iconv_t to_book = iconv_open(text.c_str(), "UTF-8");
  if (to_book == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(to_book);
  iconv_t from_book = iconv_open("UTF-8", text.c_str());
  if (from_book == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(from_book);
  return true;
}

// changed is only ever OR-ed and never cleared, so the caller must start it at false. A refused
// charset still lets all other fields be saved, with kCharsetRefused returned. kNoMemory returns
// at once and leaves the remaining texts and BACKIMAGE unsaved.
PreferencesSave save_preferences(WebSettingsData& web, int32_t& show_private, const FieldReader& read,
                                 bool& changed) {
  WebSettings& record = web.record;
  PreferencesSave result = PreferencesSave::kSaved;
  changed |= store_cut(record.szDescription, read("BOOKDESC"));

  const char* charset = read("BOOKCHARSET");
  // The charset is checked only when it differs from the stored one, so resubmitting an unchanged
  // charset is never refused.
  if (stored_text(record.szCharset, sizeof record.szCharset) != charset) {
    if (is_acceptable_charset(charset)) {
      changed |= store_cut(record.szCharset, charset);
    } else {
      result = PreferencesSave::kCharsetRefused;
    }
  }

  changed |= store_in_range(record.nSearchCount, read("SEARCHCOUNT"), kMinPageSize, kMaxPageSize);
  changed |= store_in_range(record.nListCount, read("LISTCOUNT"), kMinPageSize, kMaxPageSize);
  changed |= store_flag(record.bSearchNewWindow, read("SEARCHNEWW"));
  changed |= store_flag(record.bEditNewWindow, read("EDITNEWW"));
  changed |= store_flag(record.bLinksNewWindow, read("LINKSNEWW"));
  changed |= store_flag(show_private, read("SHOWPRIVATE"));
  changed |= store_in_range(record.nMapServer, read("MAPSERVER"), 1, 2);
  // Any value other than 1, a missing field included, selects format 0.
  const int32_t date_format = decimal_value(read("DATEFMT")) == 1 ? 1 : 0;
  if (record.nDateFormat != date_format) {
    record.nDateFormat = date_format;
    changed = true;
  }
  changed |= store_flag(record.bPromptDelete, read("PROMPTDEL"));

  const int delete_all = decimal_value(read("DELALLPERM"));
  // Only 4 or 5 is accepted; any other value leaves the stored level.
  if ((delete_all == 4 || delete_all == 5) && record.wDelAllPerm != delete_all) {
    record.wDelAllPerm = static_cast<uint16_t>(delete_all);
    changed = true;
  }
  const int export_level = decimal_value(read("EXPORTPERM"));
  // Only levels 2 to 5 are accepted.
  if (export_level >= 2 && export_level <= 5 && record.wExportPerm != export_level) {
    record.wExportPerm = static_cast<uint16_t>(export_level);
    changed = true;
  }
  const int filter = decimal_value(read("ALPHAFILTER"));
  if (filter >= 0 && filter <= 2) {
    // Clears the kAlphaFilterBits and sets bit number filter (2 sets the value 4), leaving all
    // other bits of the word as they were.
    const uint32_t word = (record.dwAlphaFilter & ~kAlphaFilterBits) | (1u << filter);
    if (word != record.dwAlphaFilter) {
      record.dwAlphaFilter = word;
      changed = true;
    }
  }

  // Each entry ties a form field to a WebSettingsData text by member pointer. first_label is
  // passed to set_web_text when the book had no text, and replace_label when text is being
  // replaced.
  struct Text {
    const char* field;
    ByteVector WebSettingsData::*text;
    const char* first_label;
    const char* replace_label;
  };
  static const Text kTexts[] = {
      {"BANNERTEXT", &WebSettingsData::banner, "execute_cmd_badm_pref_browser", "execute_cmd_badm_pref_browser 2"},
      {"HEADERTEXT", &WebSettingsData::header, "execute_cmd_badm_pref_browser 3", "execute_cmd_badm_pref_browser 4"},
      {"FOOTERTEXT", &WebSettingsData::footer, "execute_cmd_badm_pref_browser 5", "execute_cmd_badm_pref_browser 6"},
  };
  for (const Text& text : kTexts) {
    const char* value = read(text.field);
    const bool had_text = !(web.*text.text).empty();
    // An empty submission clears existing text and does nothing when there was none.
    if (value[0] == '\0') {
      if (had_text) {
        set_web_text(web, text.text, nullptr, text.first_label);
        changed = true;
      }
      continue;
    }
    if (had_text && text_of(web.*text.text) == value) continue;
    changed = true;
    // changed is already true at this point. If storing fails, the text is cleared and the save
    // stops with kNoMemory.
    if (!set_web_text(web, text.text, value, had_text ? text.replace_label : text.first_label)) {
      set_web_text(web, text.text, nullptr, text.first_label);
      return PreferencesSave::kNoMemory;
    }
  }
  // The background address is stored as submitted; merge_book_page_frame checks it before it is
  // ever used on a page.
  changed |= store_cut(record.szBackImage, read("BACKIMAGE"));
  return result;
}

// --- Labels ---

bool save_labels(BookHeader& header, const FieldReader& read) {
  bool changed = false;
  char name[16];
  for (int i = 0; i < 3; ++i) {
    std::snprintf(name, sizeof name, "MAIL%d", i);
    changed |= store_cut(header.szAddressLabel[i], read(name));
  }
  for (int i = 0; i < 12; ++i) {
    std::snprintf(name, sizeof name, "PHONE%d", i);
    changed |= store_cut(header.szPhoneLabel[i], read(name));
  }
  for (int i = 0; i < 3; ++i) {
    std::snprintf(name, sizeof name, "EMAIL%d", i);
    changed |= store_cut(header.szEmailLabel[i], read(name));
  }
  for (int i = 0; i < 8; ++i) {
    std::snprintf(name, sizeof name, "CUSTOM%d", i);
    changed |= store_cut(header.szCustomLabel[i], read(name));
  }
  return changed;
}

// --- Rows by position ---

bool repair_order(int32_t* order, int n) {
  bool placed[kListColumns > kEditorSections ? kListColumns : kEditorSections] = {};
  if (n <= 0 || n > static_cast<int>(sizeof placed)) return false;
  bool repaired = false;
  for (int position = 0; position < n; ++position) {
    const int32_t entry = order[position];
    if (entry >= 0 && entry < n && !placed[entry]) {
      placed[entry] = true;
    } else {
      order[position] = -1;
      repaired = true;
    }
  }
  if (!repaired) return false;
  int next_missing = 0;
  for (int position = 0; position < n; ++position) {
    if (order[position] != -1) continue;
    while (placed[next_missing]) ++next_missing;
    order[position] = next_missing;
    placed[next_missing] = true;
  }
  return true;
}

bool reorder_rows(int32_t* order, int32_t* shown, int n, const FieldReader& read) {
  constexpr int kMaxRows = kListColumns > kEditorSections ? kListColumns : kEditorSections;
  if (n <= 0 || n > kMaxRows) return false;
  bool changed = repair_order(order, n);
  char name[16];
  for (int row = 1; row <= n; ++row) {
    std::snprintf(name, sizeof name, "DISP%d", row);
    const int32_t on = checkbox_on(read(name)) ? 1 : 0;
    // shown is indexed by entry, not by position, so DISPn updates whichever entry sits at
    // position n-1.
    int32_t& flag = shown[order[row - 1]];
    if (flag != on) {
      flag = on;
      changed = true;
    }
  }

  int32_t previous[kMaxRows];
  std::memcpy(previous, order, sizeof(int32_t) * static_cast<size_t>(n));
  int wanted[kMaxRows];
  for (int row = 1; row <= n; ++row) {
    std::snprintf(name, sizeof name, "ORDER%d", row);
    // The subtraction is done in long long so that INT_MIN minus one cannot overflow. The wanted
    // position is then clamped to 0..n-1.
    const long long position = static_cast<long long>(decimal_value(read(name))) - 1;
    wanted[row - 1] = position < 0 ? 0 : position > n - 1 ? n - 1 : static_cast<int>(position);
  }
  for (int position = 0; position < n; ++position) order[position] = -1;
  // Only rows whose wanted position differs from their own are placed first; when two such rows
  // want the same position, the later one wins.
  for (int row = 0; row < n; ++row) {
    if (wanted[row] != row) order[wanted[row]] = previous[row];
  }
  bool placed[kMaxRows] = {};
  for (int position = 0; position < n; ++position) {
    if (order[position] >= 0) placed[order[position]] = true;
  }
  int free_position = 0;
  // The remaining entries fill the free positions in their previous order. For example, previous
  // {0,1,2} with ORDER1=3, ORDER2=2 and ORDER3=3 places 0 at position 2 and then fills in 1 and 2,
  // giving {1,2,0}. Free positions always equal the unplaced entries, because previous is a
  // permutation.
  for (int row = 0; row < n; ++row) {
    const int32_t entry = previous[row];
    if (placed[entry]) continue;
    while (order[free_position] != -1) ++free_position;
    order[free_position] = entry;
    placed[entry] = true;
  }
  if (std::memcmp(previous, order, sizeof(int32_t) * static_cast<size_t>(n)) != 0) changed = true;
  return changed;
}

void reset_list_columns(WebSettings& settings) {
  for (int i = 0; i < kListColumns; ++i) {
    settings.nListOrder[i] = i;
    // Puts the columns back in their natural order, with only entries 0, 4, 8, 12 and 13 shown.
    settings.bListShown[i] = (i == 0 || i == 4 || i == 8 || i == 12 || i == 13) ? 1 : 0;
  }
}

void reset_editor_layout(WebSettings& settings) {
  settings.dwEditorOptions = kDefaultEditorOptions;
  for (int i = 0; i < kEditorSections; ++i) {
    settings.nEditorOrder[i] = i;
    settings.bEditorShown[i] = 1;
  }
}

bool apply_editor_options(uint32_t& options, const char* compact, const char* phone_count) {
  // Rebuilds the low four bits and keeps all others. Bit 1 is set when compact is on, plus exactly
  // one phone bit: 2 for "4", 4 for "8" and 8 for anything else. For example, compact on with "8"
  // gives low bits 5.
  uint32_t word = options & ~(1u | 2u | 4u | 8u);
  if (checkbox_on(compact)) word |= 1u;
  const int phones = decimal_value(phone_count);
  word |= phones == 4 ? 2u : phones == 8 ? 4u : 8u;
  if (word == options) return false;
  options = word;
  return true;
}

}  // namespace voxal
