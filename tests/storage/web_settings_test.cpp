/*
 * Tests how per-book web settings files are read and saved, checked against byte images that
 * ByteBuilder builds from fixed offsets. The fixture makes the "/acme" installation in a temporary
 * data folder, writes a crafted image as acme/Sales.wst and opens it. Opening it as "sales" or
 * "SALES" must reach that same file. The cases cover a missing file, a version 3 round trip,
 * versions 1 and 2 moving their old list columns, damaged or hostile files that fall back to the
 * defaults and log a numbered message, and a text with no terminator.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/storage/web_settings.h"
#include "tests/support/byte_builder.h"
#include "tests/support/storage_fixture.h"

namespace voxal {
namespace {

using test::ByteBuilder;
using test::le_i32;

// A web settings file: head, the record image (1968 bytes for version 1)
// with the given banner length, then the banner.
std::string wst_file(int version, const std::string& banner, int banner_length) {
  // The record image is 1968 bytes for version 1 and 3072 otherwise, so a version 3 file is 8 head
  // bytes plus 3072 plus the banner.
  ByteBuilder record;
  record.zeros(version == 1 ? 1968 : 3072);
  record.put_text(0, "My book");
  // The 69 old flags fill offsets 64 to 339 and the 69 old order entries fill 340 to 615, laid end
  // to end. The flags alternate 0 and 1, and the order runs backwards from 68 to 0, so a moved
  // column is easy to spot.
  for (int i = 0; i < 69; ++i) {
    record.put_i32(64 + 4 * i, i % 2);    // old shown flags
    record.put_i32(340 + 4 * i, 68 - i);  // old column order
  }
  // Offset 1648 holds the banner length, and the version 3 save test reads it back at 8 + 1648.
  // The value 7 comes back as nListCount in the old-version test.
  record.put_i32(616, 33).put_i32(620, 7).put_i32(1648, banner_length);
  record.put_i32(1928, -1).put_i32(1932, -1);  // repaired to 8 and 1
  ByteBuilder file;
  // The head is 8 bytes: the magic "ws", a 16-bit zero and the 32-bit version. The record starts
  // at offset 8, which is why later offsets add 8.
  file.raw("ws").u16(0).i32(version).raw(record.str()).raw(banner);
  return file.str();
}

class WebSettingsTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    ASSERT_NE(create_installation("/acme", -1, -1, -1, -1, false), nullptr);
    sink_.events.clear();  // the warning that anonymous users administer it
  }
  // The file is written with a capital S but opened by the lowercase book name.
  WebSettingsData open(const std::string& bytes) {
    write_file("acme/Sales.wst", bytes);
    WebSettingsData settings;
    OpenWebSettingsFromDisk(settings, "/acme", "sales");
    return settings;
  }
  // The default banner "[[ABOOK]]" is 9 characters, and nBannerLen is 10 because it counts the
  // terminating NUL.
  void expect_defaults(const WebSettingsData& s) {
    EXPECT_EQ(s.record.nListCount, 10);
    EXPECT_EQ(s.record.nSearchCount, 20);
    EXPECT_EQ(std::string(s.banner.data()), "[[ABOOK]]");
    EXPECT_EQ(s.record.nBannerLen, 10);
    EXPECT_STREQ(s.record.szDescription, "");
  }
};

TEST_F(WebSettingsTest, MissingFileGivesTheDefaults) {
  WebSettingsData s;
  OpenWebSettingsFromDisk(s, "/acme", "Nothing");
  expect_defaults(s);
  int shown = 0;
  for (int i = 0; i < kListColumns; ++i) shown += s.record.bListShown[i];
  EXPECT_EQ(shown, 5);
  EXPECT_EQ(s.record.bListShown[13], 1);
  // The order entries beyond the 69 old columns still hold their own index, as with 72 here.
  EXPECT_EQ(s.record.nListOrder[72], 72);
  EXPECT_STREQ(s.record.szCharset, "windows-1252");
  EXPECT_STREQ(s.record.szColor[0], "#F0E8CF");
  EXPECT_STREQ(s.record.szCustomColor[21], "#800000");
  EXPECT_EQ(s.record.nFontSize[0], 24);
  EXPECT_EQ(s.record.wDelAllPerm, 4);
  EXPECT_EQ(s.record.wExportPerm, 2);
  EXPECT_EQ(s.record.old_list_order[0], -1);
  EXPECT_EQ(s.record.reserved6[54], -1);
  EXPECT_EQ(s.record.reserved3[2], -1);
  // A missing file is not an error, so nothing is logged.
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(WebSettingsTest, Version3SavesAndReadsBackWithItsTexts) {
  AbookData book;
  strcpy(book.szAbookName, "Sales");
  strcpy(book.szInstallation, "/acme");
  initialize_web_settings(book.web);
  ASSERT_TRUE(save_web_settings(book));
  std::string bytes = read_file("acme/Sales.wst");
  // The expected size is 3090: 8 head bytes, the 3072-byte record and the 10-byte default banner,
  // which starts at offset 3080.
  ASSERT_EQ(bytes.size(), 3090u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("ws\0\0\3\0\0\0", 8));
  EXPECT_EQ(le_i32(bytes, 8 + 1648), 10);
  EXPECT_EQ(bytes.substr(3080), std::string("[[ABOOK]]\0", 10));

  // "<b>hi</b>" is 9 characters, so nHeaderLen is expected to be 10. The empty banner must save a
  // length of 0 and load as an empty buffer.
  ASSERT_TRUE(set_web_text(book.web, &WebSettingsData::header, "<b>hi</b>", "test"));
  ASSERT_TRUE(set_web_text(book.web, &WebSettingsData::banner, "", "test"));
  ASSERT_TRUE(save_web_settings(book));
  WebSettingsData s;
  OpenWebSettingsFromDisk(s, "/acme", "SALES");
  EXPECT_TRUE(s.banner.empty());
  EXPECT_EQ(s.record.nBannerLen, 0);
  EXPECT_EQ(std::string(s.header.data()), "<b>hi</b>");
  EXPECT_EQ(s.record.nHeaderLen, 10);
}

TEST_F(WebSettingsTest, OldVersionsMoveTheListColumns) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    WebSettingsData s = open(wst_file(version, std::string("Top\0", 4), 4));
    EXPECT_STREQ(s.record.szDescription, "My book");
    EXPECT_EQ(s.record.nListCount, 7);
    // The reversed old order moves across: entry 0 holds 68 and entry 68 holds 0. Entries from 69
    // on keep their defaults, and the old arrays are reset after the move.
    EXPECT_EQ(s.record.nListOrder[0], 68);
    EXPECT_EQ(s.record.nListOrder[68], 0);
    EXPECT_EQ(s.record.bListShown[1], 1);
    EXPECT_EQ(s.record.bListShown[2], 0);
    EXPECT_EQ(s.record.nListOrder[69], 69);
    EXPECT_EQ(s.record.bListShown[72], 0);
    EXPECT_EQ(s.record.old_list_shown[1], 0);
    EXPECT_EQ(s.record.old_list_order[0], -1);
    EXPECT_EQ(s.record.dwEditorOptions, 8u);
    EXPECT_EQ(s.record.dwAlphaFilter, 1u);
    EXPECT_STREQ(s.record.szCharset, "windows-1252");
    EXPECT_EQ(std::string(s.banner.data()), "Top");
    // Version 1 takes the rest of the record from the defaults.
    if (version == 1) {
      EXPECT_EQ(s.record.wDelAllPerm, 4);
    }
  }
}

TEST_F(WebSettingsTest, DamagedFilesGiveTheDefaultsWithTheirMessage) {
  const std::string good = wst_file(3, std::string("Top\0", 4), 4);
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Each message number marks the stage that failed: 1 for the head, 2a or 2b for the record, then
  // 3, 4 and 5 for the texts whose lengths sit at record offsets 1648, 1656 and 1664. "short
  // banner" stops at 3082, two bytes short of a 4-byte banner.
  const Case cases[] = {
      {"version 4", ByteBuilder().raw(good).put_i32(4, 4).str(), "Unable to read web settings file (1): %s"},
      {"bad magic", "wx" + good.substr(2), "Unable to read web settings file (1): %s"},
      {"short head", good.substr(0, 5), "Unable to read web settings file (1): %s"},
      {"short v1 record", wst_file(1, "", 0).substr(0, 1000), "Unable to read web settings file (2a): %s"},
      {"short record", good.substr(0, 2000), "Unable to read web settings file (2b): %s"},
      {"short banner", good.substr(0, 3082), "Unable to read web settings file (3): %s"},
      {"hostile banner length", wst_file(3, "", 0x7FFFFFFF), "Unable to read web settings file (3): %s"},
      {"hostile header length", ByteBuilder().raw(good).put_i32(8 + 1656, 0x7FFFFFFF).str(),
       "Unable to read web settings file (4): %s"},
      {"hostile footer length", ByteBuilder().raw(good).put_i32(8 + 1664, 1000).str(),
       "Unable to read web settings file (5): %s"},
  };
  for (const Case& c : cases) {
    sink_.events.clear();
    WebSettingsData s = open(c.bytes);
    SCOPED_TRACE(c.what);
    expect_defaults(s);
    char expected[512];
    // Each message carries the full path of the file through %s.
    snprintf(expected, sizeof expected, c.message, path("acme/Sales.wst").c_str());
    EXPECT_TRUE(logged(expected)) << all_events();
  }
}

TEST_F(WebSettingsTest, UnterminatedTextIsCutAtItsLastByte) {
  // The 4-byte banner "ABCD" has no NUL, so its last byte is overwritten and it reads as "ABC".
  WebSettingsData s = open(wst_file(3, "ABCD", 4));
  ASSERT_EQ(s.banner.size(), 4u);
  EXPECT_EQ(std::string(s.banner.data()), "ABC");
}

}  // namespace
}  // namespace voxal
