// CardDAV addresses: the installation before "~dav", the resource after it,
// segments decoded once, and hrefs that come back to the same resource.
#include <gtest/gtest.h>

#include <string>

#include "server/carddav/dav_target.h"

namespace voxal {
namespace {

TEST(DavTargetTest, AddressesNameTheirResource) {
  struct Case {
    std::string target;
    DavTargetResult result;
    DavResource kind;
    const char* installation;
    const char* book;
    const char* card;
  };
  const std::string long_name(256, 'n');
  const Case cases[] = {
      {"/~dav/", DavTargetResult::kOk, DavResource::kRoot, "/", "", ""},
      {"/~dav", DavTargetResult::kOk, DavResource::kRoot, "/", "", ""},
      {"/acme/east/~dav/books/", DavTargetResult::kOk, DavResource::kHome, "/acme/east", "", ""},
      {"/%7Edav/books/Team", DavTargetResult::kOk, DavResource::kBook, "/", "Team", ""},
      {"/~dav/books/Team/a%20b%2Bc.vcf", DavTargetResult::kOk, DavResource::kCard, "/", "Team", "a b+c.vcf"},
      // Decoded once: "%2541" is "%41", not "A".
      {"/~dav/books/Team/%2541", DavTargetResult::kOk, DavResource::kCard, "/", "Team", "%41"},
      {"/~dav/principals/anna/", DavTargetResult::kOk, DavResource::kPrincipal, "/", "", ""},
      {"/.well-known/carddav", DavTargetResult::kOk, DavResource::kWellKnown, "", "", ""},
      {"/~dav/books/Team/x.vcf/", DavTargetResult::kNotFound, DavResource::kRoot, "", "", ""},
      {"/~dav/books/Team/" + long_name, DavTargetResult::kNotFound, DavResource::kRoot, "", "", ""},
      {"/~dav/books/Te-am/", DavTargetResult::kNotFound, DavResource::kRoot, "", "", ""},
      {"/~dav/principals/", DavTargetResult::kNotFound, DavResource::kRoot, "", "", ""},
      {"/~dav/other/", DavTargetResult::kNotFound, DavResource::kRoot, "", "", ""},
      {"/a.b/~dav/", DavTargetResult::kNotFound, DavResource::kRoot, "", "", ""},
      {"//~dav/", DavTargetResult::kNotFound, DavResource::kRoot, "", "", ""},
      {"/~dav/books/Team/a%2Fb", DavTargetResult::kBadRequest, DavResource::kRoot, "", "", ""},
      {"/~dav/books/%2e%2e/", DavTargetResult::kBadRequest, DavResource::kRoot, "", "", ""},
      {"/~dav/books/Team/%00", DavTargetResult::kBadRequest, DavResource::kRoot, "", "", ""},
      {"/~dav/books/Team/%7F", DavTargetResult::kBadRequest, DavResource::kRoot, "", "", ""},
      {"/~dav/books/Team/%4", DavTargetResult::kBadRequest, DavResource::kRoot, "", "", ""},
      {"/~davx/", DavTargetResult::kNotDav, DavResource::kRoot, "", "", ""},
      {"/acme", DavTargetResult::kNotDav, DavResource::kRoot, "", "", ""},
      {"/readme.txt", DavTargetResult::kNotDav, DavResource::kRoot, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    DavTarget target;
    ASSERT_EQ(parse_dav_target(c.target, target), c.result);
    if (c.result != DavTargetResult::kOk) continue;
    EXPECT_EQ(target.kind, c.kind);
    EXPECT_EQ(target.installation, c.installation);
    EXPECT_EQ(target.book, c.book);
    EXPECT_EQ(target.card, c.card);
  }
}

TEST(DavTargetTest, HrefsLeadBackToTheSameResource) {
  const std::string card = "x/y z%.vcf";
  const std::string href = dav_card_href("/acme", "Team", card);
  EXPECT_EQ(href, "/acme/~dav/books/Team/x%2Fy%20z%25.vcf");
  DavTarget target;
  // An encoded "/" inside a name is refused on the way in, so such a name
  // can never be stored; every other byte comes back as it was.
  EXPECT_EQ(parse_dav_target(href, target), DavTargetResult::kBadRequest);
  const std::string plain = dav_card_href("/", "Team", "y z%\xC3\xA9.vcf");
  ASSERT_EQ(parse_dav_target(plain, target), DavTargetResult::kOk);
  EXPECT_EQ(target.card, "y z%\xC3\xA9.vcf");
  EXPECT_EQ(dav_principal_href("/", "anna"), "/~dav/principals/anna/");
  EXPECT_EQ(dav_book_href("/acme", "Team"), "/acme/~dav/books/Team/");
}

}  // namespace
}  // namespace voxal
