#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "server/client/change_tracking.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "tests/support/storage_fixture.h"

namespace voxal {
namespace {

// The change-tracking calls of the web pages, import, delete-all and the
// console stamp CardDAV revisions in the open book, with or without desktop
// sessions watching it.
class ChangeTrackingStampTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    installation_ = create_installation("/acme", -1, -1, -1, -1, false);
    ASSERT_NE(installation_, nullptr);
    AbookProperties properties{};
    std::strcpy(properties.szAbookName, "Sales");
    book_ = AddAbook("/acme", "Sales", true, &properties);
    ASSERT_NE(book_, nullptr);
    for (const char* name : {"Alpha", "Bravo", "Charlie"}) {
      AbItem item;
      ContactTexts texts;
      ASSERT_TRUE(initialize_new_abitem(item, texts));
      std::strcpy(item.szLastName, name);
      item.nID = ++book_->header.nLastID;
      ASSERT_TRUE(append_contact(*book_, item, "", 1, nullptr, 0, "test"));
      ids_.push_back(item.nID);
    }
    ASSERT_TRUE(record_contacts_changed(*installation_, nullptr, "Sales", ids_));
    book_->bDirty = true;
    ASSERT_TRUE(save_abook(*book_));
  }
  uint64_t revision(int32_t id) const {
    const DavContact* contact = dav_contact(*book_, id);
    return contact == nullptr ? 0 : contact->revision;
  }
  Installation* installation_ = nullptr;
  AbookData* book_ = nullptr;
  std::vector<int32_t> ids_;
};

TEST_F(ChangeTrackingStampTest, EveryTrackedChangeLeavesARevisionOrATombstone) {
  struct Path {
    const char* what;
    std::function<void()> change;
    int32_t id;
    bool deleted;
  };
  const int32_t alpha = ids_[0], bravo = ids_[1], charlie = ids_[2];
  const Path paths[] = {
      {"changed (editor, import)",
       [&] {
         std::strcpy(book_->contacts[0].szJobTitle, "Boss");
         ASSERT_TRUE(record_contacts_changed(*installation_, nullptr, "sales", {&alpha, 1}));
       },
       alpha, false},
      {"category rewritten (category pages)",
       [&] {
         std::strcpy(book_->contacts[1].szCategories, "Office");
         ASSERT_TRUE(record_book_categories_changed(*installation_, nullptr, "Sales", {&bravo, 1}));
       },
       bravo, false},
      {"stamped directly (web editor save)",
       [&] {
         std::strcpy(book_->contacts[1].szNickname, "B");
         ASSERT_TRUE(stamp_contacts_changed(*installation_, "Sales", {&bravo, 1}));
       },
       bravo, false},
      {"made private (desktop edit)",
       [&] {
         book_->contacts[0].bPrivate = 1;
         ASSERT_TRUE(record_contacts_changed(*installation_, nullptr, "Sales", {&alpha, 1}));
       },
       alpha, false},
      {"private contacts hidden (book settings)",
       [&] {
         book_->header.bShowingPrivate = 0;
         ASSERT_TRUE(stamp_private_visibility_changed(*installation_, "Sales"));
       },
       alpha, false},
      {"deleted (editor, delete-all, import replacing)",
       [&] {
         remove_contact(*book_, static_cast<size_t>(find_contact_position(*book_, charlie)));
         ASSERT_TRUE(record_contacts_deleted(*installation_, nullptr, "Sales", {&charlie, 1}));
       },
       charlie, true},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.what);
    const uint64_t before = book_->dav.revision;
    const uint64_t contact_before = revision(path.id);
    path.change();
    book_->bDirty = true;
    EXPECT_GT(book_->dav.revision, before);
    if (path.deleted) {
      EXPECT_EQ(dav_contact(*book_, path.id), nullptr);
      ASSERT_FALSE(book_->dav.tombstones.empty());
      EXPECT_EQ(book_->dav.tombstones.back().nID, path.id);
      EXPECT_EQ(book_->dav.tombstones.back().revision, book_->dav.revision);
    } else {
      EXPECT_GT(revision(path.id), contact_before);
      EXPECT_EQ(revision(path.id), book_->dav.revision);
    }
    ASSERT_TRUE(save_abook(*book_));
  }
  // Each path stamped by itself: the saves found nothing to report.
  EXPECT_EQ(all_events().find("changed without a revision"), std::string::npos) << all_events();
}

}  // namespace
}  // namespace voxal
