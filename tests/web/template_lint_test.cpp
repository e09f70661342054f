// Checks the page templates built into the program against the catalogue the
// page handlers are written for: the markers and panels each template offers,
// the panel pairs, where the version line and the secure link stand, the
// script functions the server's links call, and the style sheet's classes.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/web/templates.h"

namespace voxal {
namespace {

using Names = std::vector<std::string>;

// The style sheet is a template too, but it has no catalogue row. It is added to the catalogued
// set by hand and checked by the StyleSheet tests.
constexpr int kStyleSheetId = 253;

// Names are prefix + n + suffix for n from first to last inclusive: numbered("PERM", 0, 4) gives
// PERM0 to PERM4, five names, and first > last gives none.
Names numbered(const std::string& prefix, int first, int last, const std::string& suffix = "") {
  Names names;
  for (int n = first; n <= last; ++n) names.push_back(prefix + std::to_string(n) + suffix);
  return names;
}

// Concatenates the lists in order and keeps duplicates; callers turn the result into sets where
// duplicates would matter.
Names joined(std::initializer_list<Names> parts) {
  Names all;
  for (const Names& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The same nine codes appear as suffixes of the FNT and SIZ markers in kStyleMarkers.
const Names kAreas = {"MBN", "MAL", "MHD", "MTX", "DNM", "DHD", "DTX", "EHD", "ETX"};

// Three common markers come first. Then, for each of the nine areas, come eleven font names joined
// with "_" and seven sizes prefixed with "S", for 3 + 9 × 18 = 165 markers. Every per-area marker
// contains an underscore, which merges_a_bare_attribute relies on.
Names font_page_markers() {
  const Names words = {"ARIAL",  "BANTIQUA", "CGOTHIC", "COMIC",     "COURIER", "GARAMOND",
                       "GEORGIA", "TAHOMA",  "TIMES",   "TREBUCHET", "VERDANA"};
  const Names sizes = {"8", "10", "12", "14", "18", "24", "36"};
  Names names = {"ABOOK", "USERNAME", "RETURNURL"};
  for (const std::string& area : kAreas) {
    for (const std::string& word : words) names.push_back(area + "_" + word);
    for (const std::string& size : sizes) names.push_back("S" + area + "_" + size);
  }
  return names;
}

// Twenty fixed markers, three ALPHAFILTERIV, four EXPPRMIV (2 to 5), and an L and an S marker for
// each of the ten sizes give 47 markers.
Names preference_markers() {
  Names names = {"ABOOK",       "USERNAME",   "RETURNURL",  "INITDESC", "INITCHARSET", "BANNERTEXT",
                 "HEADERTEXT",  "FOOTERTEXT", "BACKIMAGE",  "SHOWPRIVATE", "DELCON",  "DATE0",
                 "DATE1",       "DELALLIV4",  "DELALLIV5",  "MAPSRV1",  "MAPSRV2",     "LNEWW",
                 "SNEWW",       "ENEWW"};
  names = joined({names, numbered("ALPHAFILTERIV", 0, 2), numbered("EXPPRMIV", 2, 5)});
  for (int size : {5, 10, 15, 20, 25, 30, 40, 50, 100, 200}) {
    names.push_back("LSELC" + std::to_string(size));
    names.push_back("SSELC" + std::to_string(size));
  }
  return names;
}

// Twelve labels, the suffix, twelve numbers and four rows of twelve DEFPHONE markers (such as
// DEFPHONE1_1) give 73 markers.
Names phone_section_markers() {
  Names names = joined({numbered("PHONELBL", 1, 12), {"PHONESUFFIX"}, numbered("PHONE", 1, 12)});
  for (int row = 1; row <= 4; ++row) {
    Names row_markers = numbered("DEFPHONE" + std::to_string(row) + "_", 1, 12);
    names.insert(names.end(), row_markers.begin(), row_markers.end());
  }
  return names;
}

// One row of the catalogue: the template's own markers (without the common
// ones) and its panels. Row panels are the ones handlers repeat.
struct CatalogueEntry {
  // The id passed to find_template.
  int id;
  Names markers;
  Names panels;
  // A subset of panels whose closing comment must end its line, as PanelsComeInOnePairEach checks.
  Names row_panels;
};

// Shared by the list page 248 and the category-filtered list 251. Each adds its own markers, and
// 248 also adds HEADERSPANEL.
const Names kListMarkers = {"ABOOK",  "USERNAME", "NEXTCMD", "ADD",     "BANNER",       "HEADER",      "FOOTER",
                            "BACKGRURL", "SORTIDX", "SORTASC", "COUNTRESULTS", "HEADERROW", "CONTACTROWS", "FIRST",
                            "PREVIOUS", "NEXT",     "LAST"};
const Names kListPanels = {"LOGONPANEL", "LOGOFFPANEL", "ADDPANEL", "BANNERPANEL", "HEADERPANEL", "FOOTERPANEL",
                           "BACKGRPANEL", "NOBACKGRPANEL", "RESULTS", "NAVIGATION", "NAVIGATION2"};
// Category rows on the book (259) and global (282) category pages. kOrderRowMarkers serves the
// column order pages 261 and 288.
const Names kCategoryRowMarkers = {"CATCOUNT", "CATNAME", "CATNUM", "DELNUM"};
const Names kOrderRowMarkers = {"COLCOUNT", "COLNAME", "DISP", "DISPCHECK", "ORDER", "INITORDER"};
// A panel name with spaces, which find_panel_comments accepts.
const std::string kSectionHeader = "SECTION HEADER PANEL";

// Built once on first call and returned by reference, so the parameterised tests and the coverage
// check read the same rows. Rows list only a template's own markers, and expected_markers adds the
// common ones, so a row with no markers may still expect some: 299 expects VERSION. Any embedded
// id without a row fails EveryEmbeddedTemplateIsCatalogued, unless it is the style sheet.
const std::vector<CatalogueEntry>& catalogue() {
  static const std::vector<CatalogueEntry> entries = {
      {245,
       {"USERNAME", "SECURELINK", "COLSPAN", "BOOKADMIN", "ABOOK", "ABOOKDESC", "LISTLINK", "SEARCHLINK"},
       {"JSLOGONPANEL", "LOGONPANEL", "LOGOFFPANEL", "SPACER1PANEL", "IADMINPANEL", "AVAILBOOKPANEL", "ABOOKROW",
        "ABOUTPANEL"},
       {"ABOOKROW"}},
      {246, {"INSTALLATION", "SECURELINK", "NEXTCMD"}, {"ERRORPANEL"}, {}},
      {247, {"REDIRECTURL"}, {}, {}},
      {248,
       joined({kListMarkers, {"INITSEARCHTEXT", "INITSEARCHIN", "ONLOADCMD"}}),
       joined({kListPanels, {"HEADERSPANEL"}}),
       {}},
      {249, {"LISTURL", "DETAILSURL"}, {}, {}},
      {250,
       {"ABOOK", "NAME", "NID", "LEFTDETAILS", "RIGHTDETAILS", "EDIT", "DELETE", "PROMPTFORDELETE"},
       {"DETAILBODYPANE", "EDITDELETEPANE"},
       {}},
      {251, joined({kListMarkers, {"CATOPTIONS", "INITCATFILTER", "CURRENTURLNOCAT", "FILTER"}}), kListPanels, {}},
      {255,
       {"RETURNURL", "ADDNEWURL"},
       {"SAVEINPOPUPPANE", "SAVENOPOPUPPANE", "SAVEADDINPOPUPPANE", "SAVEADDNOPOPUPPANE", "CANCELINPOPUPPANE",
        "CANCELNOPOPUPPANE"},
       {}},
      {256, {"RETURNURL"}, {"DELETEINPOPUPPANE", "DELETENOPOPUPPANE"}, {}},
      {257,
       {"ABOOK", "USERNAME", "BADM_CAT", "BADM_COLOR", "BADM_DELETE", "BADM_EDITOR", "BADM_EXPORT", "BADM_FONT",
        "BADM_IMPORT", "BADM_LABELS", "BADM_LIST", "BADM_PERM", "BADM_PREF", "IADM_DELBOOK", "IADM_RENBOOK"},
       {"PERMPANEL", "CATPANEL", "PREFPANEL", "EDITORPANEL", "LISTCOLPANEL", "LABELSPANEL", "COLORPANEL",
        "FONTPANEL", "IMPORTPANEL", "EXPORTPANEL", "DELETEPANEL", "DELETEBOOKPANEL", "RENAMEBOOKPANEL",
        "ABOUTPANEL"},
       {}},
      {258,
       joined({{"ABOOK", "USERNAME", "USERCOUNT", "PERMNUMB", "USER", "IADMIN"}, numbered("PERM", 0, 4)}),
       {"USERROW", "ABOUTPANEL"},
       {"USERROW"}},
      {259,
       joined({{"ABOOK", "USERNAME", "RETURNURL"}, kCategoryRowMarkers}),
       {"CATROW", "EMPTYCATSPANEL", "LISTCATSPANEL", "ABOUTPANEL"},
       {"CATROW"}},
      {260, preference_markers(), {"ABOUTPANEL"}, {}},
      {261, joined({{"ABOOK", "USERNAME", "RETURNURL"}, kOrderRowMarkers}), {"COLROW", "ABOUTPANEL"}, {"COLROW"}},
      {262,
       joined({{"ABOOK", "USERNAME", "RETURNURL"}, numbered("COLV", 1, 22), numbered("SELTH", 0, 9)}),
       {"CUSTOMCOLORSPANEL", "ABOUTPANEL"},
       {}},
      {263, {}, {"ABOUTPANEL"}, {}},
      {264, {}, {"DETAILBODYPANE"}, {}},
      {265, {}, {}, {}},
      {266, {"FIELD", "COLORITEM"}, {}, {}},
      {267, font_page_markers(), {"ABOUTPANEL"}, {}},
      {268,
       joined({{"ABOOK", "USERNAME", "RETURNURL", "IMPORTURL"}, numbered("SSRC_", 0, 5)}),
       {"OUTLOOKINSTPANEL", "WABINSTPANEL", "PALMINSTPANEL", "YAHOOINSTPANEL", "VCARDINSTPANEL",
        "KESTOCSVINSTPANEL", "ABOUTPANEL"},
       {}},
      {270, joined({{"ABOOK", "USERNAME", "RETURNURL"}, numbered("SSRC_", 0, 4)}), {"ABOUTPANEL"}, {}},
      {271, {"ABOOK", "USERNAME", "MESSAGE"}, {"ABOUTPANEL"}, {}},
      {272,
       {"USERNAME"},
       {"ADDBOOKPANEL", "RENBOOKPANEL", "DELBOOKPANEL", "ADDUSERPANEL", "EDITUSERSPANEL", "DELUSERPANEL",
        "LOGGEDUSERPANEL", "GCATPANEL", "ABOUTCMDPANEL", "ABOUTPANEL"},
       {}},
      {273, {"USERNAME", "RETURNURL"}, {"ABOUTPANEL"}, {}},
      {274, {"USERNAME", "MESSAGE"}, {"IADMINPANEL", "ABOUTPANEL"}, {}},
      {275, {"ABOOK", "USERNAME", "RETURNURL"}, {"ABOOKPANEL", "IADMINPANEL", "ABOUTPANEL"}, {"ABOOKPANEL"}},
      {276, {"ABOOK", "USERNAME", "RETURNURL"}, {"ABOOKPANEL", "ABOUTPANEL"}, {"ABOOKPANEL"}},
      {277,
       joined({{"USERNAME", "RETURNURL", "USERCOUNT", "USERNUMBER", "USERVAL", "PASSVAL", "SHOWPASSURL",
                "ADMINCHECKED", "ADMINACHECKED", "AREA", "AREAA", "COUNTRY", "COUNTRYA"},
               numbered("PERM", 0, 4), numbered("PERMA", 0, 4)}),
       {"USERPANEL", "ABOUTPANEL"},
       {"USERPANEL"}},
      {278, {"MESSAGE"}, {}, {}},
      {279, {"USERNAME", "RETURNURL", "COUNTRY"}, {"ABOUTPANEL"}, {}},
      {280, {"USERNAME", "RETURNURL", "USERCOUNT", "USERNUMBER", "USERVAL"}, {"USERPANEL", "ABOUTPANEL"},
       {"USERPANEL"}},
      {281,
       {"USERNAME", "RETURNURL", "USERVAL", "HANDLE", "LOGONTIME", "LASTACCESS", "NOTIP", "NOPORT", "OPENBOOK",
        "PERMISSIONS", "CLIENT"},
       {"LOGUSERPANEL", "ABOUTPANEL"},
       {"LOGUSERPANEL"}},
      {282,
       joined({{"USERNAME", "RETURNURL"}, kCategoryRowMarkers}),
       {"CATROW", "EMPTYGCATSPANEL", "LISTGCATSPANEL", "ABOUTPANEL"},
       {"CATROW"}},
      {283, {"NAME", "LEFTDETAILS", "RIGHTDETAILS"}, {"DETAILBODYPANE"}, {}},
      {284, {"USERNAME", "RETURNURL", "INSTQUOTAINFO"}, {"ABOUTPANEL"}, {}},
      {286, {"USERNAME", "INSTALLATION", "NEXTCMD"}, {}, {}},
      {287,
       joined({{"ABOOK", "USERNAME", "RETURNURL"}, numbered("MAIL", 0, 2), numbered("EMAIL", 0, 2),
               numbered("PHONE", 0, 11), numbered("CUSTOM", 0, 7)}),
       {"ABOUTPANEL"},
       {}},
      {288,
       joined({{"ABOOK", "USERNAME", "RETURNURL", "COMPACT", "PCSEL4", "PCSEL8", "PCSEL12"}, kOrderRowMarkers}),
       {"COLROW", "ABOUTPANEL"},
       {"COLROW"}},
      {289, {"ABOOK", "CALLURL", "INPOPUP", "NID"}, {}, {}},
      {290, {"FN", "MN", "LN"}, {kSectionHeader}, {}},
      {291, {"COMP", "TITL", "DEPT", "OFFC"}, {kSectionHeader}, {}},
      {292,
       joined({numbered("ADDLABEL", 1, 3), {"ADDRESSSUFFIX"}, numbered("ST", 1, 3), numbered("CT", 1, 3),
               numbered("STATE", 1, 3), numbered("ZIP", 1, 3), numbered("COUNTRY", 1, 3), numbered("DEFADD", 1, 3)}),
       {kSectionHeader},
       {}},
      {293,
       joined({numbered("EMAILLBL", 1, 3), {"EMAILSUFFIX"}, numbered("EMAIL", 1, 3), numbered("DEFEMAIL", 1, 3)}),
       {kSectionHeader},
       {}},
      {294, phone_section_markers(), {kSectionHeader, "ROW2PHONEPANEL", "ROW3PHONEPANEL"}, {}},
      {295, {"WEB", "NOTES", "CATOPTIONS", "PRIVATE"}, {kSectionHeader}, {}},
      {296, {"NICK", "SPOU", "BRTH", "ANNV", "DATEFMT"}, {kSectionHeader}, {}},
      {297, {"ICQ", "AIM"}, {kSectionHeader}, {}},
      {298, joined({numbered("CUSTOMLBL", 1, 8), numbered("CST", 1, 8)}), {kSectionHeader}, {}},
      {299, {}, {}, {}},
  };
  return entries;
}

// Lets googletest print a parameter as "template N" in failure messages instead of its name lists.
// It is found by argument-dependent lookup because it sits in CatalogueEntry's namespace.
void PrintTo(const CatalogueEntry& entry, std::ostream* out) { *out << "template " << entry.id; }

// The editor's section templates, 290 to 298, get no style sheet, no meta lines and no version.
bool is_editor_section(int id) { return id >= 290 && id <= 298; }

// Pages that carry the style sheet, the meta lines and the character set,
// and the ones that end a page and so show the version in their footer.
bool has_style_sheet(int id) {
  // For example, 283, the printable details page, gets the meta lines and the version but no
  // VOXALCSS. 299 gets only the version, and 247 gets none of the three.
  return id != 247 && id != 249 && id != 266 && id != 283 && !is_editor_section(id) && id != 299;
}
bool has_meta_lines(int id) { return id != 247 && !is_editor_section(id) && id != 299; }
bool ends_a_page(int id) { return id != 247 && id != 289 && !is_editor_section(id); }

const Names kStyleMarkers =
    joined({numbered("C", 1, 22),
            {"FNTMBN", "FNTMAL", "FNTMHD", "FNTMTX", "FNTDNM", "FNTDHD", "FNTDTX", "FNTEHD", "FNTETX"},
            {"SIZMBN", "SIZMAL", "SIZMHD", "SIZMTX", "SIZDNM", "SIZDHD", "SIZDTX", "SIZEHD", "SIZETX", "SIZDTXM1",
             "SIZETXM1"}});

// The printable details page carries no style sheet and uses the details
// fonts and sizes itself.
const Names kPrintableFontMarkers = {"FNTDNM", "SIZDNM", "FNTDHD", "SIZDHD", "FNTDTX", "SIZDTX", "SIZDTXM1"};

// Own markers plus the common ones the page kind implies. Template 246 expects INSTALLATION,
// SECURELINK and NEXTCMD plus VOXALCSS, GENERATOR, CHARSET and VERSION, seven in all; 247 expects
// only REDIRECTURL.
std::set<std::string> expected_markers(const CatalogueEntry& entry) {
  std::set<std::string> markers(entry.markers.begin(), entry.markers.end());
  if (has_style_sheet(entry.id)) markers.insert("VOXALCSS");
  if (has_meta_lines(entry.id)) {
    markers.insert("GENERATOR");
    markers.insert("CHARSET");
  }
  if (ends_a_page(entry.id)) markers.insert("VERSION");
  if (entry.id == 283) markers.insert(kPrintableFontMarkers.begin(), kPrintableFontMarkers.end());
  return markers;
}

// Upper case, digits and "_" only, so a lower-case "[[name]]" is not a marker.
bool is_marker_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

struct MarkerAt {
  std::string name;
  // Offset of the opening "[[".
  size_t position;
};

// Every "[[" must open a well-formed marker; a stray one is reported as "?".
std::vector<MarkerAt> find_markers(std::string_view text) {
  // A marker is "[[", one or more marker characters and "]]" straight after; anything else, such
  // as "[[]]" or "[[Abook]]", is recorded as "?". The search resumes two characters after each
  // "[[", so "[[[[X]]" gives a "?" at the first pair and X at the second.
  std::vector<MarkerAt> found;
  for (size_t at = text.find("[["); at != std::string_view::npos; at = text.find("[[", at + 2)) {
    size_t end = at + 2;
    while (end < text.size() && is_marker_char(text[end])) ++end;
    bool closed = end > at + 2 && text.substr(end, 2) == "]]";
    found.push_back({closed ? std::string(text.substr(at + 2, end - at - 2)) : "?", at});
  }
  return found;
}

// The exact panel comment text; its length locates the end of a closing comment.
std::string comment(const std::string& panel) { return "<!-- " + panel + " -->"; }

// Comments shaped like panel comments ("<!-- NAME -->", upper case).
std::map<std::string, std::vector<size_t>> find_panel_comments(std::string_view text) {
  // Names may hold only upper-case letters, digits, "_" and spaces, and must not be empty, so
  // ordinary prose comments are skipped. Offsets are kept in text order, so for a well-formed
  // panel the first is the opening comment and the second the closing one. Scanning stops at a
  // "<!-- " with no " -->" after it.
  std::map<std::string, std::vector<size_t>> found;
  for (size_t at = text.find("<!-- "); at != std::string_view::npos; at = text.find("<!-- ", at + 5)) {
    size_t end = text.find(" -->", at + 5);
    if (end == std::string_view::npos) break;
    std::string_view name = text.substr(at + 5, end - at - 5);
    bool panel_like = !name.empty();
    for (char c : name) panel_like = panel_like && (is_marker_char(c) || c == ' ');
    if (panel_like) found[std::string(name)].push_back(at);
  }
  return found;
}

// An empty view means no such template, as the tests below assume.
std::string_view template_text(int id) { return find_template(id); }

class TemplateLint : public ::testing::TestWithParam<CatalogueEntry> {};

TEST_P(TemplateLint, ExistsAndHoldsExactlyItsMarkers) {
  const CatalogueEntry& entry = GetParam();
  std::string_view text = template_text(entry.id);
  ASSERT_FALSE(text.empty()) << "no template " << entry.id;

  std::set<std::string> found;
  for (const MarkerAt& marker : find_markers(text)) found.insert(marker.name);
  // Set equality fails on a missing marker and on an extra one. A "?" from a malformed "[[" also
  // counts as an extra member.
  EXPECT_EQ(found, expected_markers(entry)) << "template " << entry.id;
}

TEST_P(TemplateLint, PanelsComeInOnePairEach) {
  const CatalogueEntry& entry = GetParam();
  std::string_view text = template_text(entry.id);
  auto comments = find_panel_comments(text);

  std::set<std::string> expected(entry.panels.begin(), entry.panels.end());
  std::set<std::string> found;
  // Every panel-like comment must appear exactly twice, and the set of such names must equal the
  // row's panels, so a stray upper-case comment fails too.
  for (const auto& [name, positions] : comments) {
    found.insert(name);
    EXPECT_EQ(positions.size(), 2u) << "template " << entry.id << " panel " << name;
  }
  EXPECT_EQ(found, expected) << "template " << entry.id;

  // A repeated row is cut out together with the character after its closing
  // comment, so that comment must end its line.
  for (const std::string& row : entry.row_panels) {
    auto it = comments.find(row);
    ASSERT_TRUE(it != comments.end() && it->second.size() == 2) << entry.id << " " << row;
    // For ABOOKROW, the closing comment "<!-- ABOOKROW -->" is 5 + 8 + 4 = 17 characters long, so
    // the character 17 past its start must be "\n".
    size_t after_closing = it->second[1] + comment(row).size();
    EXPECT_TRUE(after_closing < text.size() && text[after_closing] == '\n') << entry.id << " " << row;
  }
}

TEST_P(TemplateLint, PageEndsShowTheVersionInTheirFooter) {
  const CatalogueEntry& entry = GetParam();
  std::string_view text = template_text(entry.id);
  if (!ends_a_page(entry.id)) {
    // The redirect body is a page of its own without a footer; the editor's
    // head and sections come before the end of their page.
    if (entry.id != 247) {
      EXPECT_EQ(text.find("</html>"), std::string_view::npos) << entry.id;
    }
    return;
  }
  // The last [[VERSION]] must sit inside a footer, with a "<footer" at or before it and a
  // "</footer>" after it, and no footer may open after it. Where ABOUTPANEL has its pair, the
  // version must also lie between the two comments.
  size_t version = text.rfind("[[VERSION]]");
  ASSERT_NE(version, std::string_view::npos);
  size_t footer = text.rfind("<footer", version);
  size_t footer_end = text.find("</footer>", version);
  EXPECT_TRUE(footer != std::string_view::npos && footer_end != std::string_view::npos) << entry.id;
  EXPECT_EQ(text.find("<footer", version), std::string_view::npos) << "version not in the last footer " << entry.id;

  auto comments = find_panel_comments(text);
  auto about = comments.find("ABOUTPANEL");
  if (about != comments.end() && about->second.size() == 2) {
    EXPECT_GT(version, about->second[0]) << entry.id;
    EXPECT_LT(version, about->second[1]) << entry.id;
  }
}

// A value merged into an attribute must not be able to end it: every marker
// inside a tag stands in a quoted value, except the markers whose value is a
// bare attribute ("selected", "checked", or the search page's onload).
bool merges_a_bare_attribute(const std::string& name) {
  // Built once by the lambda on first call. Among font_page_markers only the per-area markers
  // contain "_". The filter therefore adds those 162 and leaves out ABOOK, USERNAME and RETURNURL,
  // which must stay quoted.
  static const std::set<std::string> bare = [] {
    Names names = joined({numbered("PERM", 0, 4), numbered("PERMA", 0, 4), numbered("DEFADD", 1, 3),
                          numbered("DEFEMAIL", 1, 3), numbered("SELTH", 0, 9), numbered("SSRC_", 0, 5),
                          numbered("ALPHAFILTERIV", 0, 2), numbered("EXPPRMIV", 2, 5), numbered("DATE", 0, 1),
                          {"DELALLIV4", "DELALLIV5", "MAPSRV1", "MAPSRV2", "PCSEL4", "PCSEL8", "PCSEL12", "PRIVATE",
                           "DISPCHECK", "COMPACT", "ADMINCHECKED", "ADMINACHECKED", "SHOWPRIVATE", "DELCON",
                           "LNEWW", "SNEWW", "ENEWW", "ONLOADCMD"}});
    for (int row = 1; row <= 4; ++row) {
      Names row_markers = numbered("DEFPHONE" + std::to_string(row) + "_", 1, 12);
      names.insert(names.end(), row_markers.begin(), row_markers.end());
    }
    for (int size : {5, 10, 15, 20, 25, 30, 40, 50, 100, 200}) {
      names.push_back("LSELC" + std::to_string(size));
      names.push_back("SSELC" + std::to_string(size));
    }
    for (const std::string& marker : font_page_markers()) {
      if (marker.find('_') != std::string::npos) names.push_back(marker);
    }
    return std::set<std::string>(names.begin(), names.end());
  }();
  return bare.count(name) != 0;
}

TEST_P(TemplateLint, MarkersInTagsAndScriptsAreQuoted) {
  const CatalogueEntry& entry = GetParam();
  std::string_view text = template_text(entry.id);
  for (const MarkerAt& marker : find_markers(text)) {
    // An ASSERT stops checking this template at its first malformed "[[".
    ASSERT_NE(marker.name, "?") << "stray [[ in " << entry.id << " at " << marker.position;
    // A marker is in a tag when the last "<" before it comes after the last ">" and does not open
    // a comment. It is in a script when the last "<script" before it comes after the last
    // "</script>".
    size_t open = text.rfind('<', marker.position);
    size_t close = text.rfind('>', marker.position);
    bool in_tag = open != std::string_view::npos && (close == std::string_view::npos || open > close) &&
                  text.substr(open, 4) != "<!--";
    size_t script_open = text.rfind("<script", marker.position);
    size_t script_close = text.rfind("</script>", marker.position);
    bool in_script = script_open != std::string_view::npos &&
                     (script_close == std::string_view::npos || script_open > script_close);
    // Just past the closing "]]": the name plus four bracket characters.
    size_t end = marker.position + marker.name.size() + 4;
    char before = marker.position > 0 ? text[marker.position - 1] : ' ';
    char after = end < text.size() ? text[end] : ' ';
    if (in_script) {
      EXPECT_TRUE(before == '"' && after == '"') << entry.id << " [[" << marker.name << "]] bare in a script";
    } else if (in_tag) {
      // Inside a quoted value: an odd number of quotes since the tag opened.
      size_t quotes = 0;
      for (size_t i = open; i < marker.position; ++i) quotes += text[i] == '"';
      bool quoted = quotes % 2 == 1;
      bool bare_attribute = before == ' ' && (after == ' ' || after == '>') && merges_a_bare_attribute(marker.name);
      EXPECT_TRUE(quoted || bare_attribute) << entry.id << " [[" << marker.name << "]] unquoted in a tag";
    }
  }
}

TEST_P(TemplateLint, PlainAsciiWithoutObsoleteFontElements) {
  const CatalogueEntry& entry = GetParam();
  std::string_view text = template_text(entry.id);
  // Each byte must be a newline or printable ASCII from space to "~"; tabs, carriage returns and
  // any byte above 0x7E fail. The "<font" search is case-sensitive.
  for (unsigned char c : text) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << entry.id << " holds byte " << int(c);
  }
  EXPECT_EQ(text.find("<font"), std::string_view::npos) << entry.id;
}

// Each catalogue row becomes one instance of every TEST_P above, named after its id, such as
// Template245.
INSTANTIATE_TEST_SUITE_P(Catalogue, TemplateLint, ::testing::ValuesIn(catalogue()),
                         [](const ::testing::TestParamInfo<CatalogueEntry>& info) {
                           return "Template" + std::to_string(info.param.id);
                         });

TEST(TemplateCatalogue, EveryEmbeddedTemplateIsCatalogued) {
  // kEmbeddedTemplates ends with an entry whose bytes are null. Each embedded id must have a
  // catalogue row or be the style sheet, and 252 must not resolve to a template.
  std::set<int> catalogued = {kStyleSheetId};
  for (const CatalogueEntry& entry : catalogue()) catalogued.insert(entry.id);
  for (const EmbeddedTemplate* entry = kEmbeddedTemplates; entry->bytes != nullptr; ++entry) {
    EXPECT_TRUE(catalogued.count(entry->id)) << entry->file_name;
  }
  EXPECT_TRUE(find_template(252).empty());
}

TEST(TemplatePages, ControlPanelSecureLinkIsOnlyInTheLogonPanel) {
  std::string_view text = template_text(245);
  auto panels = find_panel_comments(text);
  const auto& logon = panels["LOGONPANEL"];
  ASSERT_EQ(logon.size(), 2u);
  // The secure link must occur exactly once, between the two LOGONPANEL comments.
  size_t link = text.find("[[SECURELINK]]");
  ASSERT_NE(link, std::string_view::npos);
  EXPECT_GT(link, logon[0]);
  EXPECT_LT(link, logon[1]);
  EXPECT_EQ(text.find("[[SECURELINK]]", link + 1), std::string_view::npos);

  // A book row is four cells and the administration cell.
  const auto& row = panels["ABOOKROW"];
  ASSERT_EQ(row.size(), 2u);
  // The row text runs from the opening comment to the start of the closing one, and every "<td" or
  // "<th" counts as a cell.
  std::string_view row_text = text.substr(row[0], row[1] - row[0]);
  size_t cells = 0;
  for (std::string_view cell : {"<td", "<th"}) {
    for (size_t at = row_text.find(cell); at != std::string_view::npos; at = row_text.find(cell, at + 1)) ++cells;
  }
  EXPECT_EQ(cells, 4u);
  EXPECT_NE(row_text.find("[[BOOKADMIN]]</tr>"), std::string_view::npos);
}

TEST(TemplatePages, FormsCarryTheFieldsTheHandlersRead) {
  struct Case {
    int id;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {246,
       {"name=\"username\"", "name=\"password\"", "type=\"hidden\" name=\"NextCMD\" value=\"[[NEXTCMD]]\"",
        "type=\"hidden\" name=\"CMD\" value=\"LOGON\""}},
      {245, {"name=\"username\"", "name=\"password\"", "name=\"CMD\" value=\"LOGON\""}},
      {289,
       {"name=\"CMD\" value=\"EDITCONTACT\"", "name=\"BOOK\"", "name=\"CALLURL\"", "name=\"INPOPUP\"",
        "name=\"NID\"", "name=\"Save\"", "name=\"SaveAdd\"", "name=\"Cancel\""}},
      {249, {"<iframe", "name=\"List\"", "name=\"Details\""}},
      {277, {"name=\"OP\" value=\"MODUSERS\"", "name=\"OP\" value=\"Save\"", "name=\"PERMA\"", "name=\"ADMINA\""}},
  };
  // Each text is matched literally, so attribute order and quoting in the template must match it
  // exactly.
  for (const Case& c : cases) {
    std::string_view text = template_text(c.id);
    for (const std::string& wanted : c.texts) EXPECT_NE(text.find(wanted), std::string_view::npos) << c.id << " " << wanted;
  }
  // The hidden MODUSERS operation comes before the save button of the same name.
  std::string_view users = template_text(277);
  // Each search finds the first occurrence, so the hidden operation's first appearance must come
  // before the save button.
  EXPECT_LT(users.find("value=\"MODUSERS\""), users.find("name=\"OP\" value=\"Save\""));
}

TEST(TemplatePages, ScriptFunctionsAreDefinedWhereLinksCallThem) {
  struct Case {
    std::string function;
    std::vector<int> pages;
  };
  const std::vector<Case> cases = {
      {"encode_param", {250, 251, 248}},     {"addcontact", {251, 248}},
      {"addcontactinwin", {251, 248}},       {"editcontact", {250}},
      {"editcontactinwin", {250}},           {"delcontact", {250}},
      {"open_detail_win", {248}},            {"catchanged", {251}},
      {"initSelect", {245, 246, 251, 248, 289}}, {"cancelform", {289}},
  };
  // Each function must be defined, as "function name(", in every page listed for it. The second
  // table requires quoted strings the pages' scripts use.
  for (const Case& c : cases) {
    for (int id : c.pages) {
      EXPECT_NE(template_text(id).find("function " + c.function + "("), std::string_view::npos)
          << c.function << " in " << id;
    }
  }
  struct Text {
    int id;
    std::string text;
  };
  for (const Text& t : std::vector<Text>{{250, "\"Delete Contact?\""},
                                         {250, "\"EditContact\""},
                                         {251, "\"EditContact\""},
                                         {248, "\"EditContact\""},
                                         {248, "\"ContactDetails\""}}) {
    EXPECT_NE(template_text(t.id).find(t.text), std::string_view::npos) << t.id << " " << t.text;
  }
}

// The style sheet: exactly the 42 style markers, and each listed class styled
// from the markers the colour and font tables give it (through the custom
// properties the sheet declares at its top).
struct StyleRule {
  // Text before the rule's "{"; body is the text between the braces.
  std::string selectors;
  std::string body;
};

std::vector<StyleRule> parse_rules(std::string_view css) {
  std::vector<StyleRule> rules;
  size_t at = 0;
  while (true) {
    size_t open = css.find('{', at);
    if (open == std::string_view::npos) break;
    size_t close = css.find('}', open);
    if (close == std::string_view::npos) break;
    std::string selectors(css.substr(at, open - at));
    size_t comment_end = selectors.rfind("*/");
    if (comment_end != std::string::npos) selectors.erase(0, comment_end + 2);
    size_t media = selectors.rfind('{');
    if (media != std::string::npos) selectors.erase(0, media + 1);
    rules.push_back({selectors, std::string(css.substr(open + 1, close - open - 1))});
    at = close + 1;
    // Step out of a closing "}" of an @media block.
    while (at < css.size() && (css[at] == '\n' || css[at] == ' ' || css[at] == '}')) ++at;
  }
  return rules;
}

// Splits on commas, trims spaces, newlines and tabs from each piece, and compares the piece whole.
// "a:link,\n a:visited" holds "a:visited", but "table.list td" matches only that exact piece,
// never "td" alone.
bool selector_list_has(const std::string& selectors, const std::string& wanted) {
  size_t start = 0;
  while (start <= selectors.size()) {
    size_t comma = selectors.find(',', start);
    std::string one = selectors.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t first = one.find_first_not_of(" \n\t");
    size_t last = one.find_last_not_of(" \n\t");
    if (first != std::string::npos && one.substr(first, last - first + 1) == wanted) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

// The style markers a class's rules reach, directly or through var(--name).
std::set<std::string> markers_styling(const std::vector<StyleRule>& rules, const std::string& selector) {
  // First collects each ":root" rule's custom properties, from "--name" to the text between ":"
  // and ";". Then it starts from the bodies of the rules whose list holds the selector. For up to
  // four levels it records the markers in each text and queues the value of each var(--name) used.
  // So "color: var(--c1)" with ":root { --c1: [[C1]]; }" reaches C1 on the second level, and
  // longer chains or cycles stop at four.
  std::map<std::string, std::string> properties;  // custom property -> its value text
  for (const StyleRule& rule : rules) {
    if (!selector_list_has(rule.selectors, ":root")) continue;
    size_t at = 0;
    while ((at = rule.body.find("--", at)) != std::string::npos) {
      size_t colon = rule.body.find(':', at);
      size_t semi = rule.body.find(';', colon);
      properties[rule.body.substr(at, colon - at)] = rule.body.substr(colon + 1, semi - colon - 1);
      at = semi;
    }
  }
  std::set<std::string> markers;
  std::vector<std::string> pending;
  for (const StyleRule& rule : rules) {
    if (selector_list_has(rule.selectors, selector)) pending.push_back(rule.body);
  }
  for (size_t depth = 0; depth < 4 && !pending.empty(); ++depth) {
    std::vector<std::string> next;
    for (const std::string& text : pending) {
      for (const MarkerAt& marker : find_markers(text)) markers.insert(marker.name);
      size_t at = 0;
      while ((at = text.find("var(--", at)) != std::string::npos) {
        size_t end = text.find_first_of(",)", at);
        // at + 4 skips "var(", so the key keeps its leading "--" like the keys stored above; the
        // name ends at the first "," or ")".
        auto it = properties.find(text.substr(at + 4, end - at - 4));
        if (it != properties.end()) next.push_back(it->second);
        at = end;
      }
    }
    pending = next;
  }
  return markers;
}

TEST(StyleSheet, HoldsExactlyTheStyleMarkers) {
  std::string_view css = find_template(kStyleSheetId);
  ASSERT_FALSE(css.empty());
  std::set<std::string> found;
  for (const MarkerAt& marker : find_markers(css)) found.insert(marker.name);
  // 22 colour, 9 font and 11 size markers make 42, and the set must match exactly.
  EXPECT_EQ(found, std::set<std::string>(kStyleMarkers.begin(), kStyleMarkers.end()));
  EXPECT_EQ(kStyleMarkers.size(), 42u);
}

TEST(StyleSheet, StylesEveryClassFromItsMarkers) {
  std::vector<StyleRule> rules = parse_rules(find_template(kStyleSheetId));
  struct Case {
    std::string selector;
    std::vector<std::string> markers;
  };
  const std::vector<Case> cases = {
      {"body", {"C1", "C2", "FNTMTX", "SIZMTX"}},
      {"tr.normal", {"C2"}},
      {"table.banner", {"C3"}},
      {"td.mytitle", {"C4", "FNTMBN", "SIZMBN"}},
      {"tr.header", {"C5", "C6", "FNTMHD", "SIZMHD"}},
      {"tr.contact", {"C7", "C8", "FNTMTX", "SIZMTX"}},
      {"table.list td", {"C9"}},
      {"body.details", {"C10"}},
      {"font.det_text", {"C11", "FNTDTX", "SIZDTX"}},
      {"font.det_name", {"C12", "FNTDNM", "SIZDNM"}},
      {"font.det_label", {"C13", "FNTDHD", "SIZDHD"}},
      {".det_columns", {"C14"}},
      {"body.editor", {"C15", "C16"}},
      {"td.editbtn", {"C17"}},
      {"td.edithdr", {"C18", "C19", "FNTEHD", "SIZEHD"}},
      {"font.error", {"C20"}},
      {"a:link", {"C21"}},
      {"a:visited", {"C21"}},
      {"a:hover", {"C21"}},
      {"a:active", {"C21"}},
      {"font.currentfilter", {"C22", "FNTMAL", "SIZMAL"}},
      {"font.filter", {"FNTMAL", "SIZMAL"}},
      {"font.det_map", {"FNTDTX", "SIZDTXM1"}},
      {"td.editlbl", {"FNTETX", "SIZETXM1"}},
      {".EditorTextBoxStyle", {"FNTETX", "SIZETX"}},
      {"td.logon", {}},
      {"td.logo", {}},
      {"font.sortarrow", {}},
      {"td.det_text_commands", {}},
  };
  // Each selector must appear in some rule's list, and its listed markers must be among those
  // reached. Reaching more is allowed, and an empty list only requires that the selector is
  // styled.
  for (const Case& c : cases) {
    bool styled = false;
    for (const StyleRule& rule : rules) styled = styled || selector_list_has(rule.selectors, c.selector);
    EXPECT_TRUE(styled) << c.selector;
    std::set<std::string> reached = markers_styling(rules, c.selector);
    for (const std::string& marker : c.markers) EXPECT_TRUE(reached.count(marker)) << c.selector << " " << marker;
  }
}

}  // namespace
}  // namespace voxal
