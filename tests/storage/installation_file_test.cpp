/*
 * Checks how an installation's voxal.kbs data file is read and written by building exact byte
 * images with ByteBuilder and comparing them with what the storage layer loads and writes back. A
 * version 2 file is a 356-byte header, then 20-byte category entries, 76-byte user entries and
 * 464-byte logon records, and each logon is followed by its modified and deleted ID lists as
 * 4-byte integers. The helpers below produce those pieces so that tests can cut or patch them at
 * known offsets. Version 1 conversion, damaged files, a failed write and password scrambling are
 * all checked against this one layout.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>

#include "server/storage/logons.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installation_file.h"
#include "server/storage/installations.h"
#include "server/storage/storage.h"
#include "tests/support/byte_builder.h"
#include "tests/support/storage_fixture.h"

namespace voxal {
namespace {

using test::ByteBuilder;
using test::le_i32;

// Installation header fields after the 8-byte head, offsets 8..63.
ByteBuilder& header_fields(ByteBuilder& b, int cats, int users, int logons) {
  // Puts the category count at 8 and the user count at 12. The book quota and the expiry month,
  // day and year go at 16 through 28, and the logon count at 40. That makes 40 bytes of integers,
  // followed by the 16-byte area code at 48.
  return b.i32(cats).i32(users).i32(-1).i32(6).i32(30).i32(2027).i32(3).i32(0).i32(logons).i32(44).text("020",
                                                                                                        16);
}

// Writes one 76-byte user entry: a 32-byte name, then the password as 16 raw bytes at offset 32,
// then four more fields. The password bytes are scrambled for version 2 and left in clear for
// version 1.
ByteBuilder& user_entry(ByteBuilder& b, const std::string& name, const std::string& password_bytes, int perm,
                        int admin) {
  return b.text(name, 32).text(password_bytes, 16).i32(perm).i32(admin).i32(49).text("30", 16);
}

// Writes one 464-byte logon record. The handle is at 0, the user at 32, the password at 64 and the
// installation name at 212. Two 16-byte times end at 436, followed by the modified count at 436
// and the deleted count at 444.
ByteBuilder& logon_record(ByteBuilder& b, const std::string& handle, const std::string& user,
                          const std::string& password_bytes, int modified, int deleted,
                          const std::string& installation = "/acme") {
  b.text(handle, 32).text(user, 32).text(password_bytes, 16).fill(44, 'r');
  b.u32(0x00090001).i32(3).text("10.0.0.7", 64).i32(4321).i32(1);
  b.i32(4).i32(0).text(installation, 128).text("Sales", 64);
  for (int i = 0; i < 2; ++i) b.u16(2026).u16(1).u16(4).u16(1).u16(12).u16(30).u16(15).u16(500);
  // The 0xDEADBEEF words sit at 440, 448 and 460, the offsets whose values the round-trip test
  // expects the writer to replace with zero.
  return b.i32(modified).u32(0xDEADBEEF).i32(deleted).u32(0xDEADBEEF).i32(1).i32(0).u32(0xDEADBEEF);
}

// XORs every byte with kScrambleMask, which matches scramble_text for strings with no NUL inside.
// Applying it twice gives the text back.
std::string scrambled(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) ^ kScrambleMask);
  return out;
}

// A version 2 file with one category, one user and one logon whose lists
// hold 3 modified and 2 deleted IDs.
std::string version2_file() {
  ByteBuilder b;
  // The magic "ka", a zero 16-bit word and version 2 fill the 8-byte head.
  b.raw("ka").u16(0).i32(2);
  // The 32-bit word at 64 is the flags word, and 288 zeros pad the header to 356 bytes. One
  // category, one user and one logon are declared.
  header_fields(b, 1, 1, 1).u32(1).zeros(288);
  b.text("Friends", 16).i32(1);
  user_entry(b, "ann", scrambled("secret"), 4, 1);
  logon_record(b, "0123456789ABCDEF0123456789ABCD", "ann", scrambled("secret"), 3, 2);
  // The five IDs follow the logon record in order: 11, 12 and 13 for its modified count of 3, then
  // 21 and 22 for its deleted count of 2.
  b.i32(11).i32(12).i32(13).i32(21).i32(22);
  return b.str();
}

class InstallationFileTest : public test::DataFolderTest {};

TEST_F(InstallationFileTest, EmptyInstallationFileIsExactly356BytesInOrder) {
  Installation* record = create_installation("/acme", 5, 2, 28, 2030, true);
  ASSERT_NE(record, nullptr);
  std::string bytes = read_file("acme/voxal.kbs");
  // With no categories, users or logons, the file is only the 356-byte header.
  ASSERT_EQ(bytes.size(), 356u);
  EXPECT_EQ(bytes.substr(0, 2), "ka");
  EXPECT_EQ(test::le_u16(bytes, 2), 0);
  EXPECT_EQ(le_i32(bytes, 4), 2);
  // Offsets 16 to 28 take the quota 5 and the expiry 2/28/2030 passed in. Offsets 32, 36 and 44
  // hold defaults that come from none of the arguments.
  EXPECT_EQ(le_i32(bytes, 16), 5);
  EXPECT_EQ(le_i32(bytes, 20), 2);
  EXPECT_EQ(le_i32(bytes, 24), 28);
  EXPECT_EQ(le_i32(bytes, 28), 2030);
  EXPECT_EQ(le_i32(bytes, 32), 5);
  EXPECT_EQ(le_i32(bytes, 36), 1);
  EXPECT_EQ(le_i32(bytes, 44), 1);
  // The word at 64 is 1 because the last argument was true, and everything after it is zero
  // padding.
  EXPECT_EQ(le_i32(bytes, 64), 1);
  EXPECT_EQ(bytes.substr(68), std::string(288, '\0'));
}

TEST_F(InstallationFileTest, Version2LoadsAndWritesBackByteForByte) {
  std::string original = version2_file();
  write_file("acme/voxal.kbs", original);
  // A lookup of an installation not yet in memory loads its file from disk.
  Installation* record = find_installation("/acme");
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->users.size(), 1u);
  // The password is stored scrambled on disk and comes back in clear in memory.
  EXPECT_STREQ(record->users[0].szPassword, "secret");
  EXPECT_EQ(record->nAnonPermission, 3);
  EXPECT_STREQ(record->szDefaultAreaCode, "020");
  // The installation part of the lookup ignores letter case, so "/ACME" finds the logon loaded for
  // "/acme".
  LogonHandle* logon = find_logon("/ACME", "0123456789ABCDEF0123456789ABCD");
  ASSERT_NE(logon, nullptr);
  EXPECT_STREQ(logon->block.szPassword, "secret");
  EXPECT_EQ(logon->block.nPort, 4321);
  EXPECT_EQ(logon->modified.size(), 3u);
  ASSERT_EQ(logon->deleted.size(), 2u);
  EXPECT_EQ(logon->deleted.ids()[1], 22);
  EXPECT_EQ(logon->stLastAccess.wMilliseconds, 500);

  record->bDirty = true;
  ASSERT_TRUE(write_installation_file(*record));
  std::string written = read_file("acme/voxal.kbs");
  // The in-memory list addresses and the link are written as zero.
  std::string expected = original;
  // The logon record starts after the 356-byte header, one 20-byte category and one 76-byte user,
  // at offset 452.
  size_t logon_at = 356 + 20 + 76;
  for (size_t offset : {440, 448, 460}) expected.replace(logon_at + offset, 4, std::string(4, '\0'));
  // 356 + 20 + 76 + 464 + 12 + 8 = 936 bytes, the last 20 being three modified and two deleted
  // 4-byte IDs.
  EXPECT_EQ(written.size(), 356u + 20 + 76 + 464 + 12 + 8);
  EXPECT_EQ(written, expected);
}

TEST_F(InstallationFileTest, Version1LoadsInClearAndIsWrittenAsVersion2) {
  ByteBuilder b;
  b.raw("ka").u16(0).i32(1);
  header_fields(b, 0, 1, 1);
  user_entry(b, "bob", "pass15charslong", 2, 0);
  logon_record(b, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "bob", "pass15charslong", 0, 0, "/v1");
  write_file("v1/voxal.kbs", b.str());
  Installation* record = find_installation("/v1");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->dwFlags, 0u);
  EXPECT_EQ(record->nVersion, 2);
  // Loading a version 1 file reports version 2 but does not mark the record dirty; only the quota
  // change below makes this test write.
  EXPECT_FALSE(record->bDirty);
  EXPECT_STREQ(record->users[0].szPassword, "pass15charslong");
  LogonHandle* logon = find_logon("/v1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_NE(logon, nullptr);
  EXPECT_STREQ(logon->block.szPassword, "pass15charslong");

  record->nBookQuota = 9;
  record->bDirty = true;
  ASSERT_TRUE(write_installation_file(*record));
  std::string written = read_file("v1/voxal.kbs");
  // The version 2 output holds the header, one user and one logon, with no categories and no
  // pending IDs because the logon's counts were 0.
  ASSERT_EQ(written.size(), 356u + 76 + 464);
  EXPECT_EQ(le_i32(written, 4), 2);
  // The password at user offset 32 is now scrambled, while its terminating NUL stays zero because
  // scrambling stops at the terminator.
  EXPECT_EQ(written.substr(356 + 32, 16), scrambled("pass15charslong") + '\0');
  // The logon password sits 64 bytes into the logon record, after the 32-byte handle and the
  // 32-byte user name.
  EXPECT_EQ(written.substr(356 + 76 + 64, 16), scrambled("pass15charslong") + '\0');

  // Dropping the in-memory table forces the next lookup to reread the rewritten file, which shows
  // it loads as version 2.
  storage_exit();
  record = find_installation("/v1");
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->users[0].szPassword, "pass15charslong");
  EXPECT_EQ(record->nBookQuota, 9);
}

TEST_F(InstallationFileTest, DamagedFilesFailWithTheirMessageAndLeaveNoLogons) {
  const std::string good = version2_file();
  // As in version2_file, users begin after the 356-byte header and one 20-byte category, at 376,
  // and the logon begins at 452.
  const size_t users_at = 356 + 20;
  const size_t logon_at = users_at + 76;
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  std::string wrong_magic = good;
  wrong_magic[1] = 'b';
  std::string version3 = good;
  version3[4] = 3;
  std::string v1_short = good.substr(0, 40);
  // Forty bytes are short of even a version 1 header, which is 64 bytes with no flags word or
  // padding.
  v1_short[4] = 1;
  // Each truncation stops inside a different section, and the expected message changes with the
  // section where reading stops. Patched counts ask for more entries than the file holds. The ID
  // counts get 0x40000000, which at 4 bytes an ID is 2^32 bytes, a size that is 0 in 32-bit
  // arithmetic, and the load must still fail.
  const Case cases[] = {
      {"short head", good.substr(0, 7), "Badly formatted voxal.kbs file: %s"},
      {"wrong magic", wrong_magic, "Badly formatted voxal.kbs file: %s"},
      {"version 3", version3, "Badly formatted voxal.kbs file: %s"},
      {"short v2 header", good.substr(0, 300), "Badly formatted voxal.kbs file 2b: %s"},
      {"short v1 header", v1_short, "Badly formatted voxal.kbs file 2a: %s"},
      {"inside categories", good.substr(0, 366), "Badly formatted voxal.kbs file 3: %s"},
      {"inside users", good.substr(0, users_at + 40), "Badly formatted voxal.kbs file 4: %s"},
      {"inside logon", good.substr(0, logon_at + 100), "Badly formatted voxal.kbs file 5: %s"},
      {"inside modified", good.substr(0, logon_at + 464 + 8), "Badly formatted voxal.kbs file 6: %s"},
      {"inside deleted", good.substr(0, logon_at + 464 + 16), "Badly formatted voxal.kbs file 7: %s"},
      {"huge category count", ByteBuilder().raw(good).put_i32(8, 0x7FFFFFFF).str(),
       "Badly formatted voxal.kbs file 3: %s"},
      {"huge user count", ByteBuilder().raw(good).put_i32(12, 0x7FFFFFFF).str(),
       "Badly formatted voxal.kbs file 4: %s"},
      {"negative user count", ByteBuilder().raw(good).put_i32(12, -1).str(), "Badly formatted voxal.kbs file 4: %s"},
      {"huge logon count", ByteBuilder().raw(good).put_i32(40, 0x7FFFFFFF).str(),
       "Badly formatted voxal.kbs file 5: %s"},
      {"huge modified count", ByteBuilder().raw(good).put_i32(logon_at + 436, 0x40000000).str(),
       "Badly formatted voxal.kbs file 6: %s"},
      {"huge deleted count", ByteBuilder().raw(good).put_i32(logon_at + 444, 0x40000000).str(),
       "Badly formatted voxal.kbs file 7: %s"},
  };
  for (const Case& c : cases) {
    // Clearing the captured log means each case's message check sees only that case's events.
    sink_.events.clear();
    write_file("bad/voxal.kbs", c.bytes);
    EXPECT_EQ(find_installation("/bad"), nullptr) << c.what;
    char expected[512];
    // The expected text is the message format with the full path of the file filled into its %s.
    snprintf(expected, sizeof expected, c.message, path("bad/voxal.kbs").c_str());
    EXPECT_TRUE(logged(expected)) << c.what << "\n" << all_events();
    // The cases cut inside the modified or deleted lists fail after a whole logon record was read,
    // so this checks that such a logon is not left registered.
    EXPECT_EQ(first_logon("/acme"), nullptr) << c.what;  // the logon names /acme
    // No installation at all remains, not even a half-built /bad record.
    EXPECT_EQ(first_installation(), nullptr) << c.what;
  }
}

TEST_F(InstallationFileTest, MissingFileLoadsNothingAndLogsNothing) {
  // A folder without a data file simply yields no record and, unlike a damaged file, logs no
  // error.
  EXPECT_EQ(find_installation("/nowhere"), nullptr);
  EXPECT_TRUE(sink_.events.empty()) << all_events();
}


TEST_F(InstallationFileTest, FailedWriteKeepsTheOldFileAndTheRecordDirty) {
  Installation* record = create_installation("/acme", -1, -1, -1, -1, false);
  ASSERT_NE(record, nullptr);
  const std::string before = read_file("acme/voxal.kbs");
  // Twenty 76-byte users make the file 356 + 20 × 76 = 1876 bytes.
  for (int i = 0; i < 20; ++i) {
    UserEntry user{};
    snprintf(user.szUsername, sizeof user.szUsername, "user%d", i);
    ASSERT_TRUE(add_user(*record, user, "test"));
  }
  {
    // Under a 1000-byte file size limit, below the 1876 bytes needed, the write must fail; the
    // limit ends with the block, before the retry.
    test::FileSizeLimit limit(1000);
    EXPECT_FALSE(write_installation_file(*record));
  }
  EXPECT_TRUE(logged("Failed to write to data file (4): " + path("acme/voxal.kbs"))) << all_events();
  EXPECT_TRUE(record->bDirty);
  // The earlier file survives byte for byte, so the failed save left no truncated data file.
  EXPECT_EQ(read_file("acme/voxal.kbs"), before);

  housekeeping_pass();  // the next save point writes it
  EXPECT_FALSE(record->bDirty);
  // After the retry, the full 1876-byte file is on disk.
  EXPECT_EQ(read_file("acme/voxal.kbs").size(), 356u + 20 * 76);
}

TEST(ScrambleTest, ScramblesOnlyUpToTheTerminatorAndIsItsOwnInverse) {
  // With the mask's high bit set, any ASCII byte below 128 scrambles to 128 or more, which is
  // never NUL, so a scrambled string keeps its length.
  static_assert(kScrambleMask >= 128);
  char text[16] = "abc";
  text[5] = 'z';
  // Only the three bytes before the terminator change, and byte 5 lies past it and stays 'z'.
  scramble_text(text, sizeof text);
  EXPECT_NE(text[0], 'a');
  EXPECT_EQ(text[3], '\0');
  EXPECT_EQ(text[5], 'z');
  // XOR with the same mask twice restores each byte.
  scramble_text(text, sizeof text);
  EXPECT_STREQ(text, "abc");
  char full[4] = {'a', 'b', 'c', 'd'};  // no terminator: stops at the width
  scramble_text(full, sizeof full);
  scramble_text(full, sizeof full);
  EXPECT_EQ(std::string(full, 4), "abcd");
}

}  // namespace
}  // namespace voxal
