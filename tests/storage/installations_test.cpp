/*
 * Tests the installation layer: name and date checks, and the mapping of installation names to
 * paths in the data folder, with letter case resolved against what is on disk. It also tests the
 * table of Installation records, which lookups load from voxal.kbs files and which are saved back
 * to them. Most tests run in DataFolderTest's scratch data folder and check both returned values
 * and the files left behind. Later tests cover listing, book counting and quota, expiry, lock
 * files, rename, delete, and the user and category lists kept in a record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/storage/logons.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installation_file.h"
#include "server/storage/installations.h"
#include "server/storage/storage.h"
#include "tests/support/storage_fixture.h"

namespace voxal {
namespace {

using test::DataFolderTest;

TEST(InstallationNameTest, AcceptsAndRefusesByTheNameRules) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // Names must start with "/" and must not end with one unless they are just "/"; letters, digits,
  // "_" and inner "/" pass. "..", spaces, dots and bytes above 127 are refused. The last two cases
  // put the limit at 127 characters, which with the terminator exactly fills the 128-byte buffer.
  const Case cases[] = {
      {"/", true},          {"/a", true},         {"/acme/east_2", true}, {"/a/", false},
      {"a", false},         {"", false},          {"/a/../b", false},     {"/a b", false},
      {"/a.b", false},      {"/caf\xC3\xA9", false}, {"/" + std::string(126, 'x'), true},
      {"/" + std::string(127, 'x'), false},
  };
  for (const Case& c : cases) {
    char out[128] = "unchanged";
    EXPECT_EQ(validate_installation_name(c.name.c_str(), out, sizeof out, sizeof out), c.accepted) << c.name;
    // Only accepted names are compared; what a refused name leaves in the buffer is not checked.
    if (c.accepted) {
      EXPECT_EQ(std::string(out), c.name);
    }
  }
}

TEST(CalendarDateTest, ValidatesDatesAndReadsTwoDigitYears) {
  struct Case {
    int month, day, year;
    bool valid;
    int year_after;
  };
  // Leap years follow the century rule: 2024 and 2000 have February 29, while 2023 and 1900 do
  // not. Two-digit years are widened: 39 becomes 2039, 40 becomes 1940, and 0 becomes 2000, a leap
  // year, so 2/29/0 is valid.
  const Case cases[] = {
      {2, 29, 2024, true, 2024}, {2, 29, 2023, false, 2023}, {2, 29, 1900, false, 1900},
      {2, 29, 2000, true, 2000}, {4, 31, 2024, false, 2024}, {12, 31, 2024, true, 2024},
      {13, 1, 2024, false, 2024}, {0, 1, 2024, false, 2024}, {1, 0, 2024, false, 2024},
      {1, 1, 39, true, 2039},    {1, 1, 40, true, 1940},     {2, 29, 0, true, 2000},
  };
  for (const Case& c : cases) {
    int year = c.year;
    EXPECT_EQ(validate_calendar_date(c.month, c.day, &year), c.valid) << c.month << "/" << c.day << "/" << c.year;
    // The year is passed by pointer so the function can write the widened value back; four-digit
    // years come back unchanged.
    EXPECT_EQ(year, c.year_after);
  }
}

class InstallationsTest : public DataFolderTest {};

TEST_F(InstallationsTest, BuildsPathsInsideTheDataFolder) {
  char out[kPathSize];
  // The root installation "/" maps to the data folder itself.
  ASSERT_TRUE(build_installation_path(out, "/", "voxal.kbs"));
  EXPECT_EQ(std::string(out), path("voxal.kbs"));
  ASSERT_TRUE(build_installation_path(out, "/acme/east", "Sales.abk"));
  EXPECT_EQ(std::string(out), path("acme/east/Sales.abk"));
  // An empty file name yields the folder path with a trailing slash.
  ASSERT_TRUE(build_installation_path(out, "/acme/east", ""));
  EXPECT_EQ(std::string(out), path("acme/east/"));
  // A file name that climbs out with ".." and an installation name without its leading "/" are
  // both refused.
  EXPECT_FALSE(build_installation_path(out, "/acme", "../voxal.kbs"));
  EXPECT_FALSE(build_installation_path(out, "acme", "voxal.kbs"));
}

TEST_F(InstallationsTest, ResolvesLetterCaseOfExistingComponents) {
  make_folder("acme/East");
  write_file("acme/East/Sales.abk", "x");
  char out[kPathSize];
  // Each existing component takes its spelling on disk, so "/ACME/east" with "SALES.abk" becomes
  // acme/East/Sales.abk.
  ASSERT_TRUE(build_installation_path(out, "/ACME/east", "SALES.abk"));
  EXPECT_EQ(std::string(out), path("acme/East/Sales.abk"));
  // Missing components keep the spelling given, below a resolved parent.
  ASSERT_TRUE(build_installation_path(out, "/ACME/NewOne", "Book.abk"));
  EXPECT_EQ(std::string(out), path("acme/NewOne/Book.abk"));
}

TEST_F(InstallationsTest, ExactMatchWinsThenFirstCaseVariantInByteOrder) {
  make_folder("acme");
  make_folder("Acme");
  make_folder("ACME");
  char out[kPathSize];
  // The asked spelling exists exactly, so it wins over the two other variants.
  ASSERT_TRUE(build_installation_path(out, "/acme", ""));
  EXPECT_EQ(std::string(out), path("acme/"));
  // "aCmE" matches no folder exactly, so the first variant in byte order wins; upper-case letters
  // sort before lower-case ones in ASCII, for example 'C' 0x43 before 'c' 0x63.
  ASSERT_TRUE(build_installation_path(out, "/aCmE", ""));
  EXPECT_EQ(std::string(out), path("ACME/"));  // "ACME" < "Acme" < "acme"
}

TEST_F(InstallationsTest, KeptFolderListingsFollowEveryChangeOnDisk) {
  // Each step changes the folder between two resolutions of the same name;
  // a listing kept from before the change would give the old answer.
  struct Step {
    const char* change;  // shell command run in the data folder
    const char* asked;
    const char* resolved;
  };
  // With nothing on disk, "/acme" keeps its spelling. After mkdir Acme, that is the only variant,
  // and after renaming it to ACME the answer follows the rename. Once acme exists, the exact match
  // wins, and after both are removed "/ACME" keeps the asked spelling. Renaming a file inside
  // ACME/East leaves the folder answer alone. Moving ACME away and recreating it as ACME/EAST must
  // yield the new folder.
  const Step steps[] = {
      {"true", "/acme", "acme/"},
      {"mkdir Acme", "/acme", "Acme/"},
      {"mv Acme ACME", "/acme", "ACME/"},
      {"mkdir acme", "/acme", "acme/"},
      {"rmdir acme ACME", "/ACME", "ACME/"},
      {"mkdir -p ACME/East && touch ACME/East/Sales.abk", "/acme/east", "ACME/East/"},
      {"mv ACME/East/Sales.abk ACME/East/sales.ABK", "/acme/east", "ACME/East/"},
      {"mv ACME Other && mkdir -p ACME/EAST", "/acme/east", "ACME/EAST/"},
  };
  char out[kPathSize];
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    // Runs the step with the shell inside the data folder; path("") is that folder, quoted so its
    // path stays one word.
    ASSERT_EQ(system(("cd '" + path("") + "' && " + step.change).c_str()), 0);
    ASSERT_TRUE(build_installation_path(out, step.asked, ""));
    EXPECT_EQ(std::string(out), path(step.resolved));
  }
  // The new ACME/EAST holds no file, so "SALES.abk" is kept as given.
  ASSERT_TRUE(build_installation_path(out, "/acme/east", "SALES.abk"));
  EXPECT_EQ(std::string(out), path("ACME/EAST/SALES.abk")) << "the moved folder's file is gone";
  ASSERT_EQ(system(("touch '" + path("ACME/EAST/sales.Abk") + "'").c_str()), 0);
  // Once sales.Abk exists, the same request resolves to it.
  ASSERT_TRUE(build_installation_path(out, "/acme/east", "SALES.abk"));
  EXPECT_EQ(std::string(out), path("ACME/EAST/sales.Abk"));
}

TEST_F(InstallationsTest, CreatesFindsAndSharesRecordsWithoutRegardToCase) {
  // The arguments are quota 3, expiry 12/31/2030 and the hide flag. The data file is written at
  // once and the record starts clean.
  Installation* created = create_installation("/x/y/z", 3, 12, 31, 2030, true);
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(exists("x/y/z/voxal.kbs"));
  EXPECT_FALSE(created->bDirty);
  // Creating an existing installation under another letter case fails instead of making a second
  // record.
  EXPECT_EQ(create_installation("/X/Y/Z", -1, -1, -1, -1, false), nullptr);
  // Lookups ignore letter case and return the same shared record. A parent folder without its own
  // data file has no record, and ".." is refused.
  EXPECT_EQ(find_installation("/X/y/Z"), created);
  EXPECT_EQ(find_installation("/x/y"), nullptr);
  EXPECT_EQ(find_installation("/x/../x/y/z"), nullptr);

  storage_exit();  // drop the table; the next lookup loads from disk
  Installation* loaded = find_installation("/X/Y/Z");
  ASSERT_NE(loaded, nullptr);
  // szName keeps the spelling given to this lookup, not the one used at creation.
  EXPECT_STREQ(loaded->szName, "/X/Y/Z");
  EXPECT_EQ(loaded->nBookQuota, 3);
  EXPECT_EQ(loaded->nExpireMonth, 12);
  EXPECT_EQ(loaded->nExpireDay, 31);
  EXPECT_EQ(loaded->nExpireYear, 2030);
  // Anonymous permission 5, system-admin flag 1 and country code 1 come from the file, as the
  // defaults a new installation writes.
  EXPECT_EQ(loaded->dwFlags, INST_HIDE_ABOUT);
  EXPECT_EQ(loaded->nAnonPermission, 5);
  EXPECT_EQ(loaded->bAnonSysAdmin, 1);
  EXPECT_EQ(loaded->nDefaultCountryCode, 1);
}

TEST_F(InstallationsTest, DefaultInstallationIsCreatedOnceAndNeverOverwritten) {
  // storage_start creates the root installation's voxal.kbs when it is missing.
  storage_start();
  ASSERT_TRUE(exists("voxal.kbs"));
  Installation* root = find_installation("/");
  ASSERT_NE(root, nullptr);
  root->nBookQuota = 7;
  root->bDirty = true;
  // The quota of 7 can only come back from disk, so exit saved the dirty root, and the second
  // start found the file and kept it.
  storage_exit();
  storage_start();  // exists already: changes nothing
  EXPECT_EQ(find_installation("/")->nBookQuota, 7);

  storage_exit();
  // A data file that cannot be read is still not replaced by a fresh default.
  write_file("voxal.kbs", "garbage that is not a data file");
  storage_start();
  EXPECT_EQ(read_file("voxal.kbs"), "garbage that is not a data file");
}

TEST_F(InstallationsTest, UnreadableDataFileIsNeverOverwrittenByCreate) {
  // Two bytes are too short to load, so the lookup fails, and create must then refuse rather than
  // overwrite the file.
  write_file("acme/voxal.kbs", "ka");
  EXPECT_EQ(find_installation("/acme"), nullptr);
  EXPECT_EQ(create_installation("/acme", -1, -1, -1, -1, false), nullptr);
  EXPECT_EQ(read_file("acme/voxal.kbs"), "ka");
}

TEST_F(InstallationsTest, ListsParentsBeforeChildrenWithNamesAsOnDisk) {
  storage_start();
  ASSERT_NE(create_installation("/a", -1, -1, -1, -1, false), nullptr);
  ASSERT_NE(create_installation("/a/b", -1, -1, -1, -1, false), nullptr);
  make_folder("Other/Deep");
  // The upper-case VOXAL.KBS still marks Other/Deep as an installation, while "plain" has no data
  // file and is left out, so four names come back.
  write_file("Other/Deep/VOXAL.KBS", std::string(356, '\0'));
  make_folder("plain");
  FallibleVector<InstallationName> names;
  ASSERT_TRUE(list_installations(names));
  std::vector<std::string> listed;
  for (const InstallationName& entry : names) listed.emplace_back(entry.name);
  ASSERT_EQ(listed.size(), 4u);
  // The root comes first, each parent comes before its children, and Other/Deep keeps its on-disk
  // spelling.
  EXPECT_EQ(listed[0], "/");
  auto position = [&](const std::string& name) {
    return std::find(listed.begin(), listed.end(), name) - listed.begin();
  };
  EXPECT_LT(position("/a"), position("/a/b"));
  EXPECT_LT(position("/Other/Deep"), 4);
}

TEST_F(InstallationsTest, CountsBooksInTheFolderAndEveryFolderBelow) {
  storage_start();
  ASSERT_NE(create_installation("/a", -1, -1, -1, -1, false), nullptr);
  write_file("One.abk", "");
  write_file("a/Two.ABK", "");
  write_file("a/sub/Three.abk", "");
  write_file("a/notes.txt", "");
  // "/a" counts Two.ABK and sub/Three.abk, and notes.txt is ignored; "/" adds One.abk for a total
  // of 3. An invalid name gives -1 and a log line.
  EXPECT_EQ(count_installation_abooks("/a"), 2);
  EXPECT_EQ(count_installation_abooks("/"), 3);
  EXPECT_EQ(count_installation_abooks("bad"), -1);
  EXPECT_TRUE(logged("Failed to validate address book file for count_installation_abooks: bad"));
}

TEST_F(InstallationsTest, BookQuotaRefusesTheBookBeyondTheQuota) {
  ASSERT_NE(create_installation("/q", 3, -1, -1, -1, false), nullptr);
  write_file("q/A.abk", "");
  write_file("q/B.abk", "");
  // With quota 3 and two books, a third may still be made; with three books, the next one would
  // pass the quota.
  EXPECT_TRUE(check_book_quota("/q"));
  write_file("q/C.abk", "");
  EXPECT_FALSE(check_book_quota("/q"));
  // A quota of -1 means no limit, and an unknown installation is refused.
  find_installation("/q")->nBookQuota = -1;
  EXPECT_TRUE(check_book_quota("/q"));
  EXPECT_FALSE(check_book_quota("/missing"));
}

TEST_F(InstallationsTest, ExpiresTheDayAfterTheExpiryDate) {
  Installation installation;
  installation.nExpireMonth = 3;
  installation.nExpireDay = 15;
  installation.nExpireYear = 2026;
  // Builds a SystemTime that holds only a date, with the other fields left zero.
  auto day = [](int year, int month, int d) {
    SystemTime t{};
    t.wYear = static_cast<uint16_t>(year);
    t.wMonth = static_cast<uint16_t>(month);
    t.wDay = static_cast<uint16_t>(d);
    return t;
  };
  // The expiry day itself is still allowed. Any later date expires, whether it is the next day, a
  // later month or a later year, while earlier dates do not.
  EXPECT_FALSE(installation_expired(installation, day(2026, 3, 15)));
  EXPECT_TRUE(installation_expired(installation, day(2026, 3, 16)));
  EXPECT_TRUE(installation_expired(installation, day(2026, 4, 1)));
  EXPECT_TRUE(installation_expired(installation, day(2027, 1, 1)));
  EXPECT_FALSE(installation_expired(installation, day(2025, 12, 31)));
  EXPECT_FALSE(installation_expired(installation, day(2026, 2, 28)));
  // A month of -1 turns expiry off.
  installation.nExpireMonth = -1;
  EXPECT_FALSE(installation_expired(installation, day(2099, 1, 1)));
}

TEST_F(InstallationsTest, LockFileLocksWhileItExistsInAnyLetterCase) {
  ASSERT_NE(create_installation("/acme", -1, -1, -1, -1, false), nullptr);
  EXPECT_FALSE(installation_locked("/acme"));
  write_file("acme/Lock.TXT", "");
  // The upper-case file name still counts, and the installation name is matched ignoring case.
  EXPECT_TRUE(installation_locked("/ACME"));
  std::remove(path("acme/Lock.TXT").c_str());
  EXPECT_FALSE(installation_locked("/acme"));
  // An invalid name is reported as not locked.
  EXPECT_FALSE(installation_locked("not valid"));
}

TEST_F(InstallationsTest, RenameMovesFilesEndsLogonsAndAppliesProperties) {
  Installation* old_record = create_installation("/old", -1, -1, -1, -1, false);
  ASSERT_NE(old_record, nullptr);
  write_file("old/Book.abk", "book bytes");
  // This logon belongs to /old, so the rename must end it.
  LogonHandle* logon = new_logon();
  ASSERT_NE(logon, nullptr);
  strcpy(logon->szInstallation, "/old");
  ASSERT_NE(create_installation("/taken", -1, -1, -1, -1, false), nullptr);

  // The target name exists under another letter case, so the rename is refused.
  EXPECT_EQ(rename_installation("/old", "/TAKEN", -1, -1, -1, -1, false), RenameResult::kNameExists);
  // The intermediate folder "new" is created and the files move. The given quota, expiry and hide
  // flag replace the old ones, leaving the record dirty for the next save.
  EXPECT_EQ(rename_installation("/old", "/new/place", 4, 1, 2, 2030, true), RenameResult::kOk);
  EXPECT_EQ(first_logon("/old"), nullptr);
  EXPECT_FALSE(exists("old"));
  EXPECT_EQ(read_file("new/place/Book.abk"), "book bytes");
  Installation* moved = find_installation("/new/place");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->nBookQuota, 4);
  EXPECT_EQ(moved->nExpireYear, 2030);
  EXPECT_EQ(moved->dwFlags, INST_HIDE_ABOUT);
  EXPECT_TRUE(moved->bDirty);
  EXPECT_EQ(find_installation("/old"), nullptr);
}

TEST_F(InstallationsTest, DeleteRemovesFilesButKeepsNestedInstallations) {
  ASSERT_NE(create_installation("/gone", -1, -1, -1, -1, false), nullptr);
  ASSERT_NE(create_installation("/outer", -1, -1, -1, -1, false), nullptr);
  ASSERT_NE(create_installation("/outer/inner", -1, -1, -1, -1, false), nullptr);
  write_file("gone/A.abk", "");
  // Deleting removes the whole folder when no other installation lies inside it.
  EXPECT_TRUE(delete_installation("/gone"));
  EXPECT_FALSE(exists("gone"));
  EXPECT_EQ(find_installation("/gone"), nullptr);
  // With /outer/inner nested, only outer's own data file goes, and inner's folder and file remain.
  EXPECT_TRUE(delete_installation("/outer"));
  EXPECT_FALSE(exists("outer/voxal.kbs"));
  EXPECT_TRUE(exists("outer/inner/voxal.kbs"));
  EXPECT_FALSE(delete_installation("bad name"));
}

TEST_F(InstallationsTest, EntryMaintenanceKeepsOrderAndMarksDirty) {
  Installation* record = create_installation("/e", -1, -1, -1, -1, false);
  ASSERT_NE(record, nullptr);
  for (const char* name : {"ann", "bob", "cy"}) {
    UserEntry user{};
    strcpy(user.szUsername, name);
    ASSERT_TRUE(add_user(*record, user, "test"));
  }
  EXPECT_TRUE(record->bDirty);
  record->bDirty = false;
  // Deleting index 1 removes "bob" and shifts "cy" down, keeping the order.
  delete_user(*record, 1);
  EXPECT_TRUE(record->bDirty);
  ASSERT_EQ(record->users.size(), 2u);
  EXPECT_STREQ(record->users[1].szUsername, "cy");
  EXPECT_EQ(find_user(*record, "cy"), 1);
  EXPECT_EQ(find_user(*record, "CY"), -1);  // user names are byte-exact

  CategoryEntry category{};
  strcpy(category.szName, "Friends");
  ASSERT_TRUE(add_global_category(*record, category, "test"));
  // Category lookup ignores case; with a third argument of 0, the same name is not found.
  EXPECT_EQ(find_category(record->global_cats, "FRIENDS"), 0);
  EXPECT_EQ(find_category(record->global_cats, "FRIENDS", 0), -1);
  // User names accept letters, digits and "_" and refuse 32 characters; category names take 15
  // characters but not 16, and refuse a comma.
  EXPECT_TRUE(valid_user_name("A_1"));
  EXPECT_FALSE(valid_user_name(""));
  EXPECT_FALSE(valid_user_name("a b"));
  EXPECT_FALSE(valid_user_name(std::string(32, 'u').c_str()));
  EXPECT_TRUE(valid_category_name(std::string(15, 'c').c_str()));
  EXPECT_FALSE(valid_category_name(std::string(16, 'c').c_str()));
  EXPECT_FALSE(valid_category_name("a,b"));
}

}  // namespace
}  // namespace voxal
