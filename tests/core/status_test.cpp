#include "server/core/status.h"

#include <gtest/gtest.h>

namespace voxal {
namespace {

TEST(StatusTable, TextsAtTheEdgesOfTheTable) {
  EXPECT_STREQ(status_text(0), "200 OK");
  EXPECT_STREQ(status_text(7), "400 Bad Request");
  EXPECT_STREQ(status_text(18), "Logon Invalid");
  EXPECT_STREQ(status_text(34), "404 Invalid Server Target");
  EXPECT_STREQ(status_text(44),
               "Protocol version error.  This version of Kesto Server requires Kesto Client 9.0 or later.");
  EXPECT_EQ(status_text(45), nullptr);
  EXPECT_EQ(status_text(-1), nullptr);
}

TEST(StatusTable, QuotaTextSaysNoMoreBooks) {
  EXPECT_NE(std::string(status_text(29)).find("address books"), std::string::npos);
}

}  // namespace
}  // namespace voxal
