// The rules of the book settings pages without a server: colour themes and
// custom colours, fonts, the preferences form, labels, and moving rows by
// position (with damaged stored orders).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "server/storage/abook.h"
#include "server/web/book_settings.h"

namespace voxal {
namespace {

using Form = std::map<std::string, std::string>;

// The reader keeps a reference to form, so the map must outlive it and stay unchanged while it is
// in use. Absent names read as "", which the tests rely on to mean an unchecked box or an empty
// field.
FieldReader reader(const Form& form) {
  return [&form](const char* name) {
    auto found = form.find(name);
    return found == form.end() ? "" : found->second.c_str();
  };
}

WebSettingsData fresh_settings() {
  WebSettingsData settings;
  initialize_web_settings(settings);
  return settings;
}

// k counts from 1, like the C<k> and COLV<k> numbering the cases use, while the arrays count from
// 0.
std::string colour(const WebSettings& settings, int k) { return settings.szColor[k - 1]; }
std::string custom(const WebSettings& settings, int k) { return settings.szCustomColor[k - 1]; }

TEST(ColorThemes, ApplyingAThemeSetsItsColumnOfColours) {
  struct Case {
    int theme;
    int stored_theme;
    int item;
    const char* expected;
  };
  // One colour per theme is enough to show which column was applied. The -1 and 42 cases expect
  // the out-of-range number to be stored as given.
  const Case cases[] = {
      {0, 0, 1, "#F0E8CF"},  {3, 3, 1, "#FBFBE2"},  {6, 6, 12, "#89E116"}, {8, 8, 22, "#800000"},
      {2, 2, 21, "#FFFFFF"}, {7, 7, 18, "#7D7D97"}, {5, 5, 5, "#E1EBFB"},  {4, 4, 20, "#DA2C01"},
      {1, 1, 9, "#000000"},  {-1, -1, 3, "#AA8E55"}, {42, 42, 4, "#000099"},
  };
  for (const Case& c : cases) {
    WebSettingsData settings = fresh_settings();
    apply_color_theme(settings.record, c.theme);
    EXPECT_EQ(settings.record.nTheme, c.stored_theme);
    EXPECT_EQ(colour(settings.record, c.item), c.expected) << "theme " << c.theme << " C" << c.item;
  }
}

TEST(ColorThemes, TheCustomThemeCopiesTheCustomColoursAndANewBookStartsWithTheDefaults) {
  WebSettingsData settings = fresh_settings();
  // Going to the custom theme after theme 3 shows the custom colours of a new book, which start as
  // column 0, and not theme 3's colours.
  apply_color_theme(settings.record, 3);
  apply_color_theme(settings.record, kCustomTheme);
  for (int k = 1; k <= kColorCount; ++k) EXPECT_EQ(colour(settings.record, k), kColorThemes[0][k - 1]);
  // Changing a custom colour only shows once the custom theme is applied again.
  std::strcpy(settings.record.szCustomColor[1], "#123456");
  apply_color_theme(settings.record, kCustomTheme);
  EXPECT_EQ(colour(settings.record, 2), "#123456");
}

TEST(ColorThemes, ChangingTheThemeReportsAChangeOnlyForANewThemeInRange) {
  struct Case {
    const char* selected;
    bool changed;
    int theme;
  };
  // The fresh theme is 0, so selecting "0" is no change. "10", "-1", letters and "" are refused
  // and leave the theme at 0, while "9" is still in range.
  const Case cases[] = {{"3", true, 3}, {"0", false, 0}, {"10", false, 0}, {"-1", false, 0},
                        {"abc", false, 0}, {"9", true, 9}, {"", false, 0}};
  for (const Case& c : cases) {
    WebSettingsData settings = fresh_settings();
    EXPECT_EQ(change_color_theme(settings.record, c.selected), c.changed) << c.selected;
    EXPECT_EQ(settings.record.nTheme, c.theme) << c.selected;
  }
}

TEST(ColorThemes, CustomColoursKeepInvalidValuesAndShowOnlyUnderTheCustomTheme) {
  Form form;
  // The mixed case "#0A0B0c" is stored unaltered. A colour one digit short, one with a non-hex
  // letter, one with a trailing quote and an absent one each keep their previous value.
  for (int k = 1; k <= kColorCount; ++k) form["COLV" + std::to_string(k)] = "#0A0B0c";
  form["COLV3"] = "#12345";
  form["COLV4"] = "#12G456";
  form["COLV5"] = "#123456\"";
  form.erase("COLV6");
  // The custom colours are stored under either theme, but colour 1 only takes the custom value
  // while the custom theme is active.
  for (const int theme : {5, kCustomTheme}) {
    WebSettingsData settings = fresh_settings();
    apply_color_theme(settings.record, theme);
    store_custom_colors(settings.record, reader(form));
    for (const int k : {3, 4, 5, 6}) EXPECT_EQ(custom(settings.record, k), kColorThemes[0][k - 1]) << "COLV" << k;
    EXPECT_EQ(custom(settings.record, 1), "#0A0B0c");
    EXPECT_EQ(custom(settings.record, 22), "#0A0B0c");
    EXPECT_EQ(colour(settings.record, 1), theme == kCustomTheme ? "#0A0B0c" : kColorThemes[5][0]);
  }
}

TEST(ColorThemes, StartingCustomColoursFromAThemeWorksOnlyUnderTheCustomTheme) {
  struct Case {
    int theme;
    const char* selected;
    bool changed;
  };
  // The selected theme is copied into both the shown and custom colours, and the theme becomes the
  // custom one. Numbers 100, 9 and -1 are refused, as is any choice under a non-custom theme.
  const Case cases[] = {{kCustomTheme, "3", true}, {5, "3", false}, {kCustomTheme, "100", false},
                        {kCustomTheme, "9", false}, {kCustomTheme, "-1", false}};
  for (const Case& c : cases) {
    WebSettingsData settings = fresh_settings();
    apply_color_theme(settings.record, c.theme);
    const WebSettings before = settings.record;
    EXPECT_EQ(start_custom_colors_from(settings.record, c.selected), c.changed) << c.selected;
    if (!c.changed) {
      // A refusal must leave every byte of the record as it was.
      EXPECT_EQ(std::memcmp(&before, &settings.record, sizeof before), 0) << c.selected;
      continue;
    }
    EXPECT_EQ(settings.record.nTheme, kCustomTheme);
    for (int k = 1; k <= kColorCount; ++k) {
      EXPECT_EQ(colour(settings.record, k), kColorThemes[3][k - 1]);
      EXPECT_EQ(custom(settings.record, k), kColorThemes[3][k - 1]);
    }
  }
}

TEST(Fonts, OnlyOfferedFamiliesAndSizesInRangeAreStored) {
  WebSettingsData settings = fresh_settings();
  // MBN, MAL, MHD and ETX name font slots 0, 1, 2 and 8, and the leading S names the matching
  // size. DNM is expected to leave slot 4 at "arial".
  Form form = {{"MBN", "verdana"}, {"MAL", "Wingdings"}, {"MHD", "ARIAL"},   {"ETX", "Courier New"},
               {"SMBN", "9"},      {"SMAL", "37"},       {"SMHD", "7"},     {"SETX", "36"},
               {"DNM", "Arial\"><script>"}};
  EXPECT_TRUE(apply_font_changes(settings.record, reader(form)));
  const WebSettings& r = settings.record;
  EXPECT_STREQ(r.szFontName[0], "verdana") << "stored as sent";
  EXPECT_STREQ(r.szFontName[1], "arial") << "not offered";
  EXPECT_STREQ(r.szFontName[2], "arial") << "same family, other case: unchanged";
  EXPECT_STREQ(r.szFontName[4], "arial");
  EXPECT_STREQ(r.szFontName[8], "Courier New");
  // Sizes 9 and 36 are stored. 37 and 7 are out of range, so slot 1 keeps 12 and slot 2 keeps 10.
  EXPECT_EQ(r.nFontSize[0], 9);
  EXPECT_EQ(r.nFontSize[1], 12);
  EXPECT_EQ(r.nFontSize[2], 10);
  EXPECT_EQ(r.nFontSize[8], 36);
  // The same form again changes nothing.
  EXPECT_FALSE(apply_font_changes(settings.record, reader(form)));
}

TEST(FormNumbers, DecimalValuesReadLikeFormsSendThem) {
  struct Case {
    const char* text;
    int value;
  };
  // Leading spaces and a sign are read, reading stops at the first non-digit, and "" or letters
  // give 0. Values too large for an int are clamped to INT_MAX or INT_MIN.
  const Case cases[] = {{"", 0},     {"7", 7},   {" 12x", 12}, {"-3", -3},           {"abc", 0},
                        {"+5", 5},   {"0100", 100}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}};
  for (const Case& c : cases) EXPECT_EQ(decimal_value(c.text), c.value) << c.text;
}

TEST(Preferences, CharsetNamesMustBeSafeAndKnown) {
  struct Case {
    const char* name;
    bool accepted;
  };
  // Case does not matter for known names. Names with spaces or markup are refused, as is the
  // 24-character one.
  const Case cases[] = {{"windows-1252", true},     {"UTF-8", true},       {"iso-8859-1", true},
                        {"", false},                {"no-such-set", false}, {"utf-8\"><script>", false},
                        {"UTF 8", false},           {"ISO_8859-15:1998", true},
                        {"123456789012345678901234", false}};
  for (const Case& c : cases) EXPECT_EQ(is_acceptable_charset(c.name), c.accepted) << c.name;
}

// A form that posts back exactly what a new book holds.
Form unchanged_form() {
  // Each value must match what initialize_web_settings stores. If a default changes, this form
  // must change with it, or PostingTheStoredValuesChangesNothing fails.
  return {{"BOOKDESC", ""},       {"BOOKCHARSET", "windows-1252"}, {"SEARCHCOUNT", "20"}, {"LISTCOUNT", "10"},
          {"SEARCHNEWW", "ON"},   {"LINKSNEWW", "ON"},             {"SHOWPRIVATE", "ON"}, {"MAPSERVER", "2"},
          {"DATEFMT", "1"},       {"PROMPTDEL", "ON"},             {"DELALLPERM", "4"},   {"EXPORTPERM", "2"},
          {"ALPHAFILTER", "0"},   {"BANNERTEXT", "[[ABOOK]]"},     {"BACKIMAGE", ""}};
}

TEST(Preferences, PostingTheStoredValuesChangesNothing) {
  WebSettingsData settings = fresh_settings();
  int32_t show_private = 1;
  bool changed = false;
  const Form form = unchanged_form();
  EXPECT_EQ(save_preferences(settings, show_private, reader(form), changed), PreferencesSave::kSaved);
  EXPECT_FALSE(changed);
  const WebSettingsData reference = fresh_settings();
  // The whole record is compared byte by byte, so even a field the form does not name must be left
  // alone.
  EXPECT_EQ(std::memcmp(&reference.record, &settings.record, sizeof reference.record), 0);
}

TEST(Preferences, EachFieldKeepsItsRange) {
  struct Case {
    const char* field;
    std::string value;
    bool changed;
    std::function<void(const WebSettingsData&, int32_t)> check;
  };
  // Counts outside the accepted range, such as 4 searches or 201 list rows, are refused and keep
  // the stored value. A checkbox sent as "on" rather than "ON" counts as unchecked.
  const std::vector<Case> cases = {
      {"SEARCHCOUNT", "7", true, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.nSearchCount, 7); }},
      {"SEARCHCOUNT", "4", false, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.nSearchCount, 20); }},
      {"LISTCOUNT", "201", false, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.nListCount, 10); }},
      {"LISTCOUNT", "200", true, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.nListCount, 200); }},
      {"SEARCHNEWW", "on", true, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.bSearchNewWindow, 0); }},
      {"SHOWPRIVATE", "", true, [](const WebSettingsData&, int32_t p) { EXPECT_EQ(p, 0); }},
      {"MAPSERVER", "3", false, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.nMapServer, 2); }},
      {"MAPSERVER", "1", true, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.nMapServer, 1); }},
      {"DATEFMT", "7", true, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.nDateFormat, 0); }},
      {"DELALLPERM", "3", false, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.wDelAllPerm, 4); }},
      {"DELALLPERM", "5", true, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.wDelAllPerm, 5); }},
      {"EXPORTPERM", "1", false, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.wExportPerm, 2); }},
      {"EXPORTPERM", "5", true, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.wExportPerm, 5); }},
      {"ALPHAFILTER", "1", true, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.dwAlphaFilter, 2u | 16u); }},
      {"ALPHAFILTER", "2", true, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.dwAlphaFilter, 4u | 16u); }},
      {"ALPHAFILTER", "3", false, [](const WebSettingsData& s, int32_t) { EXPECT_EQ(s.record.dwAlphaFilter, 1u | 16u); }},
      {"BOOKDESC", std::string(80, 'd'), true,
       [](const WebSettingsData& s, int32_t) { EXPECT_EQ(std::string(s.record.szDescription), std::string(63, 'd')); }},
      {"BACKIMAGE", "/img/back.jpg", true,
       [](const WebSettingsData& s, int32_t) { EXPECT_STREQ(s.record.szBackImage, "/img/back.jpg"); }},
      {"BOOKCHARSET", "utf-8", true,
       [](const WebSettingsData& s, int32_t) { EXPECT_STREQ(s.record.szCharset, "utf-8"); }},
      {"BANNERTEXT", "", true, [](const WebSettingsData& s, int32_t) {
         // An empty banner stores length 0 and no bytes.
         EXPECT_TRUE(s.banner.empty());
         EXPECT_EQ(s.record.nBannerLen, 0);
       }},
      {"FOOTERTEXT", "<i>bye</i>", true, [](const WebSettingsData& s, int32_t) {
         EXPECT_STREQ(s.footer.data(), "<i>bye</i>");
         // "<i>bye</i>" has 10 characters, and the stored length of 11 includes the terminating
         // null.
         EXPECT_EQ(s.record.nFooterLen, 11);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    WebSettingsData settings = fresh_settings();
    // ALPHAFILTER 0, 1 and 2 select bits 1, 2 and 4. Bit 16 must survive every save, and 3 is
    // refused, leaving 1 | 16.
    settings.record.dwAlphaFilter = 1u | 16u;  // a bit the page does not own
    int32_t show_private = 1;
    Form form = unchanged_form();
    form[c.field] = c.value;
    bool changed = false;
    EXPECT_EQ(save_preferences(settings, show_private, reader(form), changed), PreferencesSave::kSaved);
    EXPECT_EQ(changed, c.changed);
    c.check(settings, show_private);
  }
}

TEST(Preferences, AnUnsafeOrUnknownCharsetIsRefusedAndTheRestSaved) {
  for (const char* name : {"x\"><script>alert(1)</script>", "klingon-8", ""}) {
    WebSettingsData settings = fresh_settings();
    int32_t show_private = 1;
    Form form = unchanged_form();
    form["BOOKCHARSET"] = name;
    form["LISTCOUNT"] = "50";
    bool changed = false;
    // A refused charset does not stop the save: LISTCOUNT still becomes 50, changed is set, and
    // the charset stays at its default.
    EXPECT_EQ(save_preferences(settings, show_private, reader(form), changed), PreferencesSave::kCharsetRefused)
        << name;
    EXPECT_STREQ(settings.record.szCharset, "windows-1252");
    EXPECT_EQ(settings.record.nListCount, 50);
    EXPECT_TRUE(changed);
  }
}

TEST(Preferences, AnAbsentBannerRemovesItAndAnAbsentFieldCountsAsEmpty) {
  WebSettingsData settings = fresh_settings();
  int32_t show_private = 1;
  bool changed = false;
  const Form form;  // nothing sent at all
  // With nothing posted, every checkbox reads as off and every number as 0. Fields where 0 is out
  // of range, such as the search count, keep their value.
  save_preferences(settings, show_private, reader(form), changed);
  EXPECT_TRUE(settings.banner.empty());
  EXPECT_EQ(settings.record.bSearchNewWindow, 0);
  EXPECT_EQ(show_private, 0);
  EXPECT_EQ(settings.record.nDateFormat, 0);
  EXPECT_EQ(settings.record.nSearchCount, 20) << "0 is out of range";
  // dwAlphaFilter is not preset here, so the value 0 gives just bit 1.
  EXPECT_EQ(settings.record.dwAlphaFilter, 1u) << "0 means by name";
}

TEST(Labels, DifferingValuesAreStoredCutTo15AndSpecialCharactersKept) {
  BookHeader header{};
  // Keys map to arrays as PHONE to szPhoneLabel, EMAIL to szEmailLabel, CUSTOM to szCustomLabel
  // and MAIL to szAddressLabel, with the digit as the index.
  std::strcpy(header.szPhoneLabel[6], "Mobile");
  std::strcpy(header.szEmailLabel[0], "Home");
  Form form;
  form["PHONE6"] = "Mobile";
  form["EMAIL0"] = "A \"quoted\" & co.";
  form["CUSTOM7"] = "Twenty characters!!!";
  form["MAIL2"] = "<b>";
  EXPECT_TRUE(save_labels(header, reader(form)));
  EXPECT_STREQ(header.szPhoneLabel[6], "Mobile");
  // The 16-character label loses its final "." to the 15-character limit, while quotes and & stay
  // as sent.
  EXPECT_STREQ(header.szEmailLabel[0], "A \"quoted\" & co");
  EXPECT_EQ(std::string(header.szCustomLabel[7]), "Twenty characte");
  EXPECT_STREQ(header.szAddressLabel[2], "<b>");
  EXPECT_STREQ(header.szAddressLabel[0], "") << "absent counts as empty";
  // The second identical post finds nothing different and reports no change.
  EXPECT_FALSE(save_labels(header, reader(form)));
}

// Rows of the editor layout: the titles of the order after a save.
std::vector<std::string> titles(const int32_t* order) {
  std::vector<std::string> out;
  // Each order entry is a section index, so this reads the titles in row order.
  for (int i = 0; i < kEditorSections; ++i) out.push_back(kEditorSectionTitles[order[i]]);
  return out;
}

Form rows_form(const std::map<int, std::string>& moved) {
  Form form;
  // Every row starts shown and at its own position, so only the entries in moved differ from the
  // stored state.
  for (int row = 1; row <= kEditorSections; ++row) {
    form["DISP" + std::to_string(row)] = "ON";
    form["ORDER" + std::to_string(row)] = std::to_string(row);
  }
  for (const auto& [row, value] : moved) form["ORDER" + std::to_string(row)] = value;
  return form;
}

TEST(RowOrder, RowsGivenANewPositionTakeItAndTheOthersKeepTheirOrder) {
  struct Case {
    const char* what;
    std::map<int, std::string> moved;
    std::vector<std::string> expected;
    bool changed;
  };
  // A row given a new position is placed there and the rest close up in their old order; for
  // example, moving Name to 3 shifts Business and Address up one. When two rows ask for 2,
  // Personal (row 7) takes it and E-mail stays behind Address.
  const std::vector<Case> cases = {
      {"nothing moved", {}, {"Name", "Business", "Address", "E-mail", "Phone", "Other", "Personal", "Online", "Custom"}, false},
      {"Custom first", {{9, "1"}}, {"Custom", "Name", "Business", "Address", "E-mail", "Phone", "Other", "Personal", "Online"}, true},
      {"Name third", {{1, "3"}}, {"Business", "Address", "Name", "E-mail", "Phone", "Other", "Personal", "Online", "Custom"}, true},
      {"two ask for 2: the later wins", {{4, "2"}, {7, "2"}},
       {"Name", "Personal", "Business", "Address", "E-mail", "Phone", "Other", "Online", "Custom"}, true},
      {"0 is position 1", {{5, "0"}}, {"Phone", "Name", "Business", "Address", "E-mail", "Other", "Personal", "Online", "Custom"}, true},
      {"100 is the last", {{1, "100"}}, {"Business", "Address", "E-mail", "Phone", "Other", "Personal", "Online", "Custom", "Name"}, true},
      {"letters are position 1", {{3, "abc"}}, {"Address", "Name", "Business", "E-mail", "Phone", "Other", "Personal", "Online", "Custom"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebSettingsData settings = fresh_settings();
    const Form form = rows_form(c.moved);
    EXPECT_EQ(reorder_rows(settings.record.nEditorOrder, settings.record.bEditorShown, kEditorSections, reader(form)),
              c.changed);
    EXPECT_EQ(titles(settings.record.nEditorOrder), c.expected);
  }
}

TEST(RowOrder, ShownFlagsFollowTheRowsOfTheCurrentOrder) {
  WebSettingsData settings = fresh_settings();
  WebSettings& r = settings.record;
  // Current order: Custom first.
  const int32_t order[kEditorSections] = {8, 0, 1, 2, 3, 4, 5, 6, 7};
  // Row 1 now shows Custom (section 8) and row 3 shows Business (section 1).
  std::memcpy(r.nEditorOrder, order, sizeof order);
  Form form = rows_form({});
  form.erase("DISP1");   // the row showing Custom
  form["DISP3"] = "on";  // Business: not exactly ON
  EXPECT_TRUE(reorder_rows(r.nEditorOrder, r.bEditorShown, kEditorSections, reader(form)));
  // Shown flags are indexed by section, not by row: removing DISP1 clears Custom's flag and the
  // lowercase DISP3 clears Business's.
  EXPECT_EQ(r.bEditorShown[8], 0);
  EXPECT_EQ(r.bEditorShown[1], 0);
  EXPECT_EQ(r.bEditorShown[0], 1);
  // Each ORDER value equals its row, so the order is unchanged and the return of true comes from
  // the flags alone.
  EXPECT_EQ(std::memcmp(r.nEditorOrder, order, sizeof order), 0);
}

TEST(RowOrder, DamagedStoredOrdersAreRepairedIntoPermutations) {
  struct Case {
    std::vector<int32_t> stored;
    std::vector<int32_t> repaired;
    bool damaged;
  };
  // The first occurrence of each in-range index is kept. Out-of-range values and repeats get the
  // unused indices in ascending order. For example, in {-1, 99, 2, 0, -7, 2, 1, 1, 8}, slots 2, 3,
  // 6 and 8 keep 2, 0, 1 and 8, and slots 0, 1, 4, 5 and 7 receive 3, 4, 5, 6 and 7.
  const std::vector<Case> cases = {
      {{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
      {{8, 7, 6, 5, 4, 3, 2, 1, 0}, {8, 7, 6, 5, 4, 3, 2, 1, 0}, false},
      {{3, 3, 3, 3, 3, 3, 3, 3, 3}, {3, 0, 1, 2, 4, 5, 6, 7, 8}, true},
      {{-1, 99, 2, 0, -7, 2, 1, 1, 8}, {3, 4, 2, 0, 5, 6, 1, 7, 8}, true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, true},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> order = c.stored;
    EXPECT_EQ(repair_order(order.data(), kEditorSections), c.damaged);
    EXPECT_EQ(order, c.repaired);
  }
  // A save over a damaged order yields a permutation, and shown flags stay in range.
  WebSettingsData settings = fresh_settings();
  // Every entry out of range; with an empty form the save must still leave each of 0 to
  // kListColumns - 1 exactly once.
  for (int32_t& entry : settings.record.nListOrder) entry = 500;
  const Form form;
  EXPECT_TRUE(reorder_rows(settings.record.nListOrder, settings.record.bListShown, kListColumns, reader(form)));
  std::vector<int32_t> sorted(settings.record.nListOrder, settings.record.nListOrder + kListColumns);
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < kListColumns; ++i) EXPECT_EQ(sorted[i], i);
}

TEST(EditorOptions, CompactAndPhoneCountSetTheirBitsAndKeepTheOthers) {
  struct Case {
    uint32_t before;
    const char* compact;
    const char* phones;
    uint32_t after;
    bool changed;
  };
  // Only an exact "ON" sets bit 1. Phone counts 4, 8 and 12 select bits 2, 4 and 8, and "6" is
  // expected to end as 8, like 12. Bits the options do not own, such as 0x100, are kept, and a
  // result equal to the input reports no change.
  const Case cases[] = {{8, "", "12", 8, false},       {8, "ON", "4", 1 | 2, true}, {8, "on", "8", 4, true},
                        {2, "", "6", 8, true},         {0x108, "ON", "12", 0x109, true}};
  for (const Case& c : cases) {
    uint32_t options = c.before;
    EXPECT_EQ(apply_editor_options(options, c.compact, c.phones), c.changed) << c.phones;
    EXPECT_EQ(options, c.after) << c.phones;
  }
}

}  // namespace
}  // namespace voxal
