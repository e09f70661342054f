/*
 * Checks the page engine: single and batch marker merges, HTML and URL escaping, panels marked by
 * paired comments, buffer growth, and the merge of the common markers every page carries.
 * reference_merge gives the plain meaning of one merge, and sequential_common_page builds a whole
 * common page from it. The batch merge, prepared plans and loaded templates are all compared with
 * merging one marker after another, often on random input from fixed seeds. Installations come
 * from create_installation inside the data folder fixture, and their About flag decides whether
 * the About panel is cut out.
 */
#include "server/web/page.h"

#include <gtest/gtest.h>

#include <cstring>

#include <random>
#include <string>
#include <vector>

#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/storage/web_settings.h"
#include "server/web/templates.h"
#include "tests/support/storage_fixture.h"

namespace voxal {
namespace {

// append_to_buffer returns 0 on success; EXPECT is used because ASSERT needs a void function.
PageBuffer page_of(std::string_view text) {
  PageBuffer page;
  EXPECT_EQ(append_to_buffer(page, text), 0);
  return page;
}

// The plain reading of a merge: replace each occurrence, resume after the
// inserted value. The engine must match it byte for byte.
std::string reference_merge(std::string text, const std::string& marker, const std::string& value) {
  // The next search starts after the inserted value, so text the value brings in is never merged
  // again. For "[[[A]]]]" with marker "[[A]]" and value "[[A", the hit at 1 gives "[[[A]]" and the
  // search resumes at 4, leaving the new "[[A]]" that the value forms with the following "]]".
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

// A value equal to its marker changes nothing, an empty value deletes the marker, matching is case
// sensitive, and the buffer stays NUL terminated whether it grows or shrinks.
TEST(FieldMerge, ReplacesAsSequentialMergesDo) {
  struct Case {
    const char* page;
    const char* marker;
    const char* value;
    const char* expected;
  } cases[] = {
      {"<p>nothing here</p>", "[[ABOOK]]", "Sales", "<p>nothing here</p>"},
      {"[[ABOOK]] and [[ABOOK]]", "[[ABOOK]]", "[[ABOOK]]", "[[ABOOK]] and [[ABOOK]]"},
      {"[[FIRST]]-[[FIRST]]-[[FIRST]]", "[[FIRST]]", "1", "1-1-1"},
      {"[[FIRST]][[FIRST]]", "[[FIRST]]", "a much longer value", "a much longer valuea much longer value"},
      {"x[[A]]y", "[[A]]", "", "xy"},
      {"[[A]]", "[[A]]", "v", "v"},
      {"[[[A]]]]", "[[A]]", "[[A", "[[[A]]"},
      {"[[ab]] [[AB]]", "[[AB]]", "z", "[[ab]] z"},
  };
  for (const Case& c : cases) {
    PageBuffer page = page_of(c.page);
    ASSERT_EQ(field_merge(page, c.marker, c.value), 0) << c.page;
    EXPECT_EQ(page.view(), c.expected) << c.page;
    EXPECT_EQ(page.view(), reference_merge(c.page, c.marker, c.value)) << c.page;
    EXPECT_EQ(page.c_str()[page.size()], '\0');
  }
}

TEST(FieldMerge, EarlierValueIsPageTextForLaterMerges) {
  // The default banner is "[[ABOOK]]": merged first, then filled by the book name.
  PageBuffer page = page_of("<div>[[BANNER]]</div><h1>[[ABOOK]]</h1>");
  ASSERT_EQ(field_merge(page, "[[BANNER]]", "[[ABOOK]]"), 0);
  ASSERT_EQ(field_merge(page, "[[ABOOK]]", "Sales"), 0);
  EXPECT_EQ(page.view(), "<div>Sales</div><h1>Sales</h1>");
  // A missing value counts as empty.
  ASSERT_EQ(field_merge(page, "Sales", static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(page.view(), "<div></div><h1></h1>");
}

// Escapes &, ", <, > and ' but leaves CR, LF and bytes above 0x7F, and adds no <br>.
TEST(FieldMerge, TextIsEscaped) {
  PageBuffer page = page_of("<b>[[USERNAME]]</b>");
  ASSERT_EQ(field_merge_text(page, "[[USERNAME]]", "R&D \"<x>\" 'q'\r\n\xE9"), 0);
  EXPECT_EQ(page.view(), "<b>R&amp;D &quot;&lt;x&gt;&quot; &#39;q&#39;\r\n\xE9</b>");
}

// Random pages over a tiny alphabet make markers appear across value
// boundaries, inside values and next to each other; the batch merge must
// give exactly what merging one field after the other gives.
TEST(FieldMergeAll, MatchesSequentialMergesOnRandomInput) {
  // Fixed seeds make a failing page reproducible.
  std::mt19937 random(20261215);
  const std::string alphabet = "[[]]AB1x_";
  const std::vector<std::string> markers = {"[[A]]", "[[B]]", "[[A1]]", "[[AB]]", "[[B_]]"};
  auto random_text = [&](size_t max_length) {
    std::string text;
    const size_t length = random() % (max_length + 1);
    for (size_t index = 0; index < length; ++index) {
      if (random() % 4 == 0) {
        text += markers[random() % markers.size()];
      } else {
        text += alphabet[random() % alphabet.size()];
      }
    }
    return text;
  };
  for (int round = 0; round < 50000; ++round) {
    const std::string text = random_text(24);
    std::vector<std::string> values;
    std::vector<MergeField> fields;
    const size_t count = 1 + random() % 4;
    // Values without brackets take the one-pass path; short names and empty
    // values can still complete a marker with the text around them.
    const char* plain_values[] = {"", "A", "1", "B_", "v", "AB"};
    for (size_t index = 0; index < count; ++index) {
      // A third of the values are random text that may hold brackets or whole markers.
      values.push_back(random() % 3 == 0 ? random_text(6) : plain_values[random() % 6]);
    }
    std::string expected = text;
    // (round + index) % 5 gives distinct markers within a round since at most four are taken, and
    // the expected text applies the reference merges in field order, so later fields see earlier
    // values.
    for (size_t index = 0; index < count; ++index) {
      fields.push_back({markers[(round + index) % markers.size()], values[index]});
      expected = reference_merge(expected, std::string(fields.back().marker), values[index]);
    }
    PageBuffer page = page_of(text);
    ASSERT_EQ(field_merge_all(page, fields.data(), fields.size()), 0);
    ASSERT_EQ(page.view(), expected) << "page: " << text;
  }
}

// 1000 rows with two markers each check that 2000 replacements in one call keep every row intact.
TEST(FieldMergeAll, ManyOccurrencesInOnePass) {
  std::string text;
  std::string expected;
  for (int index = 0; index < 1000; ++index) {
    text += "<td class=\"[[C1]]\">[[FNTMTX]]</td>\r\n";
    expected += "<td class=\"#F0E8CF\">arial</td>\r\n";
  }
  PageBuffer page = page_of(text);
  const MergeField fields[] = {{"[[C1]]", "#F0E8CF"}, {"[[FNTMTX]]", "arial"}};
  ASSERT_EQ(field_merge_all(page, fields, 2), 0);
  EXPECT_EQ(page.view(), expected);
}

// Each call takes the first two occurrences of the exact marker from the start and removes them
// with the text between; a lone occurrence stays, and "<!--P-->" is not the marker. With three
// markers, the first pair goes and the third stays.
TEST(Panels, RemoveFindsPairsFromTheStart) {
  struct Case {
    const char* page;
    const char* expected;
  } cases[] = {
      {"a<!-- P -->b<!-- P -->c", "ac"},
      {"a<!-- P -->b", "a<!-- P -->b"},
      {"a<!-- P -->1<!-- P -->b<!-- P -->2<!-- P -->c", "ab<!-- P -->2<!-- P -->c"},
      {"a<!-- P -->1<!-- P -->b<!-- P -->c", "ab<!-- P -->c"},
      {"no panel", "no panel"},
      {"<!--P-->x<!--P-->", "<!--P-->x<!--P-->"},
  };
  for (const Case& c : cases) {
    PageBuffer page = page_of(c.page);
    panel_remove(page, "<!-- P -->");
    EXPECT_EQ(page.view(), c.expected) << c.page;
  }
  PageBuffer page = page_of("a<!-- P -->1<!-- P -->b<!-- P -->2<!-- P -->c");
  panel_remove(page, "<!-- P -->");
  // The second call removes the pair the first one left.
  panel_remove(page, "<!-- P -->");
  EXPECT_EQ(page.view(), "abc");
}

TEST(Panels, RowsAreInsertedInOrderWhereThePanelStood) {
  PageBuffer page = page_of("<table>\r\n<!-- ROW -->\r\n<tr><td>[[NAME]]</td></tr>\r\n<!-- ROW -->\r\n</table>");
  PageBuffer row_template;
  size_t position = 0;
  // The text between the comments is copied out, and position is set where the panel stood, 9
  // bytes in after "<table>\r\n". The '\r' after the closing comment goes too, leaving
  // "\n</table>".
  ASSERT_TRUE(panel_remove_and_copy(page, "<!-- ROW -->", row_template, position));
  EXPECT_EQ(row_template.view(), "\r\n<tr><td>[[NAME]]</td></tr>\r\n");
  EXPECT_EQ(page.view(), "<table>\r\n\n</table>");
  for (const char* name : {"Ann", "Bob", "Cy"}) {
    PageBuffer row = page_of(row_template.view());
    ASSERT_EQ(field_merge_text(row, "[[NAME]]", name), 0);
    // Each row is inserted at position and position is advanced by its size, so rows come out in
    // insertion order.
    ASSERT_TRUE(insert_str_with_resize(page, position, row.view()));
    position += row.size();
  }
  EXPECT_EQ(page.view(),
            "<table>\r\n\r\n<tr><td>Ann</td></tr>\r\n\r\n<tr><td>Bob</td></tr>\r\n\r\n<tr><td>Cy</td></tr>\r\n\n</table>");

  // A closing comment that ends the page takes nothing after it; a missing
  // panel gives no copy and leaves the page.
  PageBuffer tail = page_of("x<!-- ROW -->r<!-- ROW -->");
  ASSERT_TRUE(panel_remove_and_copy(tail, "<!-- ROW -->", row_template, position));
  EXPECT_EQ(tail.view(), "x");
  EXPECT_EQ(position, 1u);
  PageBuffer none = page_of("x<!-- ROW -->r");
  // Without a closing comment the call fails, empties row_template and leaves the page as it was.
  EXPECT_FALSE(panel_remove_and_copy(none, "<!-- ROW -->", row_template, position));
  EXPECT_TRUE(row_template.empty());
  EXPECT_EQ(none.view(), "x<!-- ROW -->r");
}

TEST(Escaping, HtmlAndUrl) {
  struct Case {
    std::string text;
    bool line_breaks;
    std::string expected;
  } html_cases[] = {
      {"\"&'<>", false, "&quot;&amp;&#39;&lt;&gt;"},
      {"a\r\nb", true, "a<br>\r\nb"},
      {"a\r\nb", false, "a\r\nb"},
      {"a\nb\rc", true, "a\nb\rc"},
      {"\r\r\n", true, "\r<br>\r\n"},
      {"\x80\xFF caf\xC3\xA9", true, "\x80\xFF caf\xC3\xA9"},
      {"", true, ""},
      {std::string("a\0b", 3), false, std::string("a\0b", 3)},
  };
  // line_breaks adds "<br>" only before a CR LF pair, not before a lone CR or LF; high bytes and
  // an embedded NUL pass through.
  for (const Case& c : html_cases) {
    AppendBuffer buffer;
    ASSERT_EQ(append_html_text(buffer, c.text, c.line_breaks), 0);
    EXPECT_EQ(buffer.view(), c.expected) << c.text;
  }
  PageBuffer copy;
  ASSERT_TRUE(html_escape_copy("", copy));
  // Copying empty text succeeds, and the test expects empty() to be false for the copy although
  // its text is empty.
  EXPECT_FALSE(copy.empty());
  EXPECT_EQ(copy.view(), "");

  struct UrlCase {
    std::string text;
    bool double_encode;
    std::string expected;
  } url_cases[] = {
      {"a b/c", false, "a%20b%2Fc"},
      {"a b/c", true, "a%2520b%252Fc"},
      {"Az09-._~", false, "Az09-._~"},
      {"\xE9&=?%", false, "%E9%26%3D%3F%25"},
      {"R&D", true, "R%2526D"},
  };
  // Letters, digits and - . _ ~ stay, every other byte becomes %XX in upper-case hex, and
  // double_encode encodes the result again, so "%" becomes "%25".
  for (const UrlCase& c : url_cases) {
    AppendBuffer buffer;
    ASSERT_EQ(append_url_encoded(buffer, c.text, c.double_encode), 0);
    EXPECT_EQ(buffer.view(), c.expected) << c.text;
  }

  struct EncodeAllCase {
    const char* text;
    const char* expected;
  } encode_all_cases[] = {{"Sales", "Sales"}, {"R&D 2", "R%26D%202"}, {"", ""}, {"\xFF-", "%FF%2D"}};
  for (const EncodeAllCase& c : encode_all_cases) {
    // percent_encode_all works in place, so the buffer must hold the text after growth; 64 bytes
    // covers three times these inputs. Unlike append_url_encoded it also encodes "-".
    char room[64];
    snprintf(room, sizeof room, "%s", c.text);
    percent_encode_all(room);
    EXPECT_STREQ(room, c.expected);
  }
}

TEST(Escaping, UrlSafety) {
  struct Case {
    const char* text;
    bool safe;
  } cases[] = {
      {"", true},
      {"CMD=LIST&BOOK=Sales", true},
      {"CMD%3DLIST%26BOOK%3DSales", true},
      {"http://host:8080/x?a=[1]@!$*+,;#~", true},
      {"a b", false},
      {"a\"b", false},
      {"<x>", false},
      {"it's", false},
      {"(x)", false},
      {"a\r\nb", false},
      {"caf\xC3\xA9", false},
  };
  // Letters, digits, reserved characters and % escapes are safe; space, quotes, angle brackets,
  // parentheses, CR, LF and bytes above 0x7F are not, and empty text is safe.
  for (const Case& c : cases) EXPECT_EQ(is_url_safe(c.text), c.safe) << c.text;
}

TEST(AppendBuffer, GrowsGeometrically) {
  AppendBuffer buffer;
  const std::string row(100, 'r');
  // 10000 appends of 100 bytes reach 1,000,000 bytes, and counting capacity changes shows whether
  // capacity multiplies rather than adding a fixed step.
  int capacity_changes = 0;
  size_t last_capacity = 0;
  for (int index = 0; index < 10000; ++index) {
    ASSERT_EQ(append_to_buffer(buffer, row), 0);
    if (buffer.capacity() != last_capacity) ++capacity_changes;
    last_capacity = buffer.capacity();
  }
  EXPECT_EQ(buffer.size(), 1000000u);
  EXPECT_LT(capacity_changes, 40);  // 1 KiB steps would move the text about a thousand times
  EXPECT_EQ(buffer.c_str()[buffer.size()], '\0');
}

class CommonMarkersTest : public test::DataFolderTest {};

// Without an installation or book the defaults apply: windows-1252, the default colors and fonts,
// and the About panel comments kept in place. [[UNKNOWN]] stays, and the generator meta tag
// follows a CR LF.
TEST_F(CommonMarkersTest, DefaultsWithoutABookAndTheVersionLine) {
  const std::string style = "body{background:[[C1]];color:[[C2]];font:[[SIZMTX]] [[FNTMTX]]}"
                            "td.logo{font-size:[[SIZDTXM1]]/[[SIZETXM1]]}a{color:[[C21]]}";
  PageBuffer page = page_of(
      "<meta charset=\"[[CHARSET]]\">[[GENERATOR]]<style>[[VOXALCSS]]</style>"
      "<!-- ABOUTPANEL -->[[VERSION]]<!-- ABOUTPANEL -->[[SIZMBN]][[C22]][[UNKNOWN]]");
  ASSERT_TRUE(merge_common_markers(page, style, nullptr, nullptr));
  const std::string text(page.view());
  EXPECT_NE(text.find("<meta charset=\"windows-1252\">"), std::string::npos) << text;
  EXPECT_NE(text.find("body{background:#F0E8CF;color:#000000;font:10pt arial}"), std::string::npos) << text;
  EXPECT_NE(text.find("td.logo{font-size:9pt/9pt}a{color:#0000FF}"), std::string::npos) << text;
  EXPECT_NE(text.find("Version 1.0.1<!-- ABOUTPANEL -->24pt#800000[[UNKNOWN]]"), std::string::npos) << text;
  EXPECT_NE(text.find("<meta name=\"generator\" content=\"Kesto Address Book Server - "), std::string::npos);
  EXPECT_NE(text.find("\r\n<meta name=\"generator\""), std::string::npos);

  // The final true sets the installation's About flag, so the panel and its version line are cut
  // out. Clearing dwFlags shows the line again, which with an installation starts with the expiry.
  Installation* installation = create_installation("/exp", -1, 3, 14, 2031, true);
  ASSERT_NE(installation, nullptr);
  PageBuffer hidden = page_of("a<!-- ABOUTPANEL -->[[VERSION]]<!-- ABOUTPANEL -->b");
  ASSERT_TRUE(merge_common_markers(hidden, style, installation, nullptr));
  EXPECT_EQ(hidden.view(), "ab");
  installation->dwFlags = 0;
  PageBuffer shown = page_of("[[VERSION]]");
  ASSERT_TRUE(merge_common_markers(shown, style, installation, nullptr));
  EXPECT_EQ(shown.view().substr(0, 22), "Installation Expires: ");
  EXPECT_NE(shown.view().find("2031<br>&nbsp;Version 1.0.1"), std::string_view::npos) << shown.view();
}

// The common markers in the order they are merged.
const char* const kCommonMarkers[] = {
    "[[VERSION]]", "[[GENERATOR]]", "[[C1]]", "[[C2]]", "[[C3]]", "[[C4]]", "[[C5]]", "[[C6]]", "[[C7]]",
    "[[C8]]", "[[C9]]", "[[C10]]", "[[C11]]", "[[C12]]", "[[C13]]", "[[C14]]", "[[C15]]", "[[C16]]",
    "[[C17]]", "[[C18]]", "[[C19]]", "[[C20]]", "[[C21]]", "[[C22]]", "[[FNTMBN]]", "[[FNTMAL]]",
    "[[FNTMHD]]", "[[FNTMTX]]", "[[FNTDNM]]", "[[FNTDHD]]", "[[FNTDTX]]", "[[FNTEHD]]", "[[FNTETX]]",
    "[[SIZMBN]]", "[[SIZMAL]]", "[[SIZMHD]]", "[[SIZMTX]]", "[[SIZDNM]]", "[[SIZDHD]]", "[[SIZDTX]]",
    "[[SIZEHD]]", "[[SIZETX]]", "[[SIZDTXM1]]", "[[SIZETXM1]]", "[[CHARSET]]"};

// The common pages built as the plain reading says: the style sheet, the
// About panel, then each marker in turn with the reference merge. The
// values come from a probe page where every marker stands alone.
std::string sequential_common_page(const std::string& text, const std::string& style,
                                   const Installation* installation, const AbookData* book) {
  std::string probe;
  // Every marker is prefixed with \x01 so the merged probe splits back into one value per marker;
  // this relies on no value containing \x01.
  for (const char* marker : kCommonMarkers) probe += std::string("\x01") + marker;
  PageBuffer values_page = page_of(probe);
  // The probe uses no installation, so only the version line, which depends on it, is fetched
  // again below.
  EXPECT_TRUE(merge_common_markers(values_page, "", nullptr, book));
  std::vector<std::string> values;
  std::string merged_values(values_page.view());
  for (size_t at = 0; at < merged_values.size();) {
    const size_t next = merged_values.find('\x01', at + 1);
    // Takes the bytes between this separator and the next, or up to the end for the last value.
    values.push_back(merged_values.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next == std::string::npos ? merged_values.size() : next;
  }
  EXPECT_EQ(values.size(), std::size(kCommonMarkers));
  if (installation != nullptr) {  // the version line depends on the installation
    PageBuffer version = page_of("[[VERSION]]");
    EXPECT_TRUE(merge_common_markers(version, "", installation, book));
    values[0] = std::string(version.view());
  }
  // The style sheet goes in first so its markers are filled by the later merges. Next the About
  // panel is cut if the installation hides it. Then each marker is merged in kCommonMarkers order.
  std::string page = reference_merge(text, "[[VOXALCSS]]", style);
  if (installation != nullptr && (installation->dwFlags & INST_HIDE_ABOUT) != 0) {
    PageBuffer without_panel = page_of(page);
    panel_remove(without_panel, "<!-- ABOUTPANEL -->");
    page = std::string(without_panel.view());
  }
  for (size_t index = 0; index < values.size(); ++index) page = reference_merge(page, kCommonMarkers[index], values[index]);
  return page;
}

TEST_F(CommonMarkersTest, PlannedPagesEqualSequentialMergesOnRandomInput) {
  std::mt19937 random(20261216);
  // Split pieces such as "[[C2", "]]" and "C1]]" let markers form across pieces and across the
  // style sheet boundary.
  const std::vector<std::string> pieces = {"[[C1]]",    "[[C12]]",  "[[VERSION]]", "[[CHARSET]]", "[[SIZMTX]]",
                                           "[[VOXALCSS]]", "[[C2",    "]]",          "[[",          "C1]]",
                                           "<!-- ABOUTPANEL -->", "[",  "]",  "A", "1", "_", "x", " "};
  auto random_text = [&](size_t max_pieces) {
    std::string text;
    const size_t count = random() % (max_pieces + 1);
    for (size_t index = 0; index < count; ++index) text += pieces[random() % pieces.size()];
    return text;
  };
  Installation* hidden = create_installation("/hidden", -1, 3, 14, 2031, true);
  Installation* shown = create_installation("/shown", -1, 3, 14, 2031, false);
  ASSERT_NE(hidden, nullptr);
  ASSERT_NE(shown, nullptr);
  AbookData book;
  initialize_web_settings(book.web);
  copy_field(book.web.record.szColor[0], "#123456");
  copy_field(book.web.record.szCharset, "utf-8");
  book.web.record.nFontSize[3] = 18;
  const Installation* installations[] = {nullptr, hidden, shown};
  const AbookData* books[] = {nullptr, &book};
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(12);
    const std::string style = random_text(4);
    // round % 3 picks the installation and (round / 3) % 2 the book, so every six rounds cover all
    // six pairs.
    const Installation* installation = installations[round % 3];
    const AbookData* with_book = books[(round / 3) % 2];
    const bool hide = installation == hidden;
    // The plan's hide flag must match the installation: only the hidden one gets true, while
    // nullptr and the shown installation get false.
    CommonMergePlanPointer plan = prepare_common_merge_plan(text, style, hide);
    ASSERT_NE(plan, nullptr);
    PageBuffer page;
    ASSERT_TRUE(load_page_from_plan(page, *plan, installation, with_book));
    ASSERT_EQ(page.view(), sequential_common_page(text, style, installation, with_book))
        << "page: " << text << "\nstyle: " << style;
  }
  free_web_settings(book.web);
}

TEST_F(CommonMarkersTest, EveryTemplateLoadsAsSequentialMergesMakeIt) {
  Installation* hidden = create_installation("/hidden", -1, 3, 14, 2031, true);
  ASSERT_NE(hidden, nullptr);
  AbookData book;
  initialize_web_settings(book.web);
  copy_field(book.web.record.szColor[2], "#ABCDEF");
  const std::string style(find_template(kStyleSheetId));
  ASSERT_FALSE(style.empty());
  // The template table ends at an entry with id 0. The style sheet is skipped because it serves as
  // the [[VOXALCSS]] value, not as a page.
  for (const EmbeddedTemplate* entry = kEmbeddedTemplates; entry->id != 0; ++entry) {
    if (entry->id == kStyleSheetId) continue;
    SCOPED_TRACE(entry->file_name);
    const std::string text(entry->bytes, entry->size);
    for (const Installation* installation : {static_cast<const Installation*>(nullptr),
                                             static_cast<const Installation*>(hidden)}) {
      for (const AbookData* with_book : {static_cast<const AbookData*>(nullptr),
                                         static_cast<const AbookData*>(&book)}) {
        for (int twice = 0; twice < 2; ++twice) {  // the plan made, then the plan kept
          PageBuffer page;
          ASSERT_TRUE(load_page_template(page, installation, with_book, entry->id));
          EXPECT_EQ(page.view(), sequential_common_page(text, style, installation, with_book));
        }
      }
    }
  }
  // A plan serves only installations with its About panel state.
  CommonMergePlanPointer shown_plan = prepare_common_merge_plan("[[C1]]", "", false);
  ASSERT_NE(shown_plan, nullptr);
  PageBuffer page;
  // The plan was prepared with the panel shown, so loading it for the hidden installation is
  // refused.
  EXPECT_FALSE(load_page_from_plan(page, *shown_plan, hidden, nullptr));
  free_web_settings(book.web);
}

// Book values replace defaults only when usable: the color "red;}x" and the font name with a quote
// and tags fall back to #000000 and arial, while #123456, Times New Roman, 18pt and utf-8 are
// taken.
TEST_F(CommonMarkersTest, BookValuesAndUnsafeValuesFallBack) {
  AbookData book;
  initialize_web_settings(book.web);
  copy_field(book.web.record.szColor[0], "#123456");
  copy_field(book.web.record.szColor[1], "red;}x");  // would leave the declaration
  copy_field(book.web.record.szFontName[3], "Times New Roman");
  copy_field(book.web.record.szFontName[4], "x\"><script>");
  book.web.record.nFontSize[3] = 18;
  copy_field(book.web.record.szCharset, "utf-8");
  PageBuffer page = page_of("[[C1]]|[[C2]]|[[FNTMTX]]|[[FNTDNM]]|[[SIZMTX]]|[[CHARSET]]");
  ASSERT_TRUE(merge_common_markers(page, "", nullptr, &book));
  EXPECT_EQ(page.view(), "#123456|#000000|Times New Roman|arial|18pt|utf-8");
  free_web_settings(book.web);
}

}  // namespace
}  // namespace voxal
