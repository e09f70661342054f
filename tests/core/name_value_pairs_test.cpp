#include "server/core/name_value_pairs.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <vector>

#include "server/core/http.h"
#include "server/core/request.h"

namespace voxal {
namespace {

// The lookup as it was before the index: the first pair in arrival order
// whose name strcasecmp calls equal.
const NameValuePair* scanned(const NameValuePairs& pairs, const char* name) {
  for (const NameValuePair& pair : pairs) {
    if (strcasecmp(pair.name.c_str(), name) == 0) return &pair;
  }
  return nullptr;
}

// Enough filler pairs to take a form past the size where lookups use the index.
std::string filler(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += "FILL" + std::to_string(i) + "=v" + std::to_string(i) + "&";
  return text;
}

void expect_same_lookups(const Request& request, const std::vector<std::string>& names, const std::string& label) {
  for (const std::string& name : names) {
    const NameValuePair* expected = scanned(request.pairs, name.c_str());
    const NameValuePair* found = request.pairs.find_first(name.c_str());
    EXPECT_EQ(found, expected) << label << " name '" << name << "'";
  }
}

TEST(NameValuePairsIndexTest, IndexedLookupsMatchTheScanOverTrickyForms) {
  struct Case {
    const char* label;
    const char* form;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"repeated names, first wins", "USER0=ann&user0=bob&USER0=cy", {"USER0", "user0", "User0"}},
      {"empty values", "A=&B=x&A=y&C=", {"A", "B", "C", "a", "c"}},
      {"names that are prefixes of others", "PERM1=2&PERM10=3&PERM=1&PERM100=4", {"PERM", "PERM1", "PERM10", "PERM100", "PERM1000", "PER"}},
      {"plus and escapes in names and values", "N%41ME=a+b&NAME=second&%50ERM=%31&first+name=x", {"NAME", "name", "PERM", "first name", "first+name", "N%41ME"}},
      {"a pair without equals joins the next name", "A=1&NOEQUALS&B=2", {"A", "NOEQUALS", "B"}},
      {"empty name", "=blank&A=1&=again", {"", "A"}},
      {"escaped NUL cuts a name", "AB%00CD=1&AB=2", {"AB", "AB%00CD", "ABCD"}},
      {"high bytes", "%C3%A9T%C3%A9=summer&%C3%89T%C3%89=upper", {"\xC3\xA9T\xC3\xA9", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"}},
      {"names absent", "A=1&B=2", {"Z", "AA", "FILL", "FILL99999"}},
  };
  // Each form both alone (plain scan) and after filler (the index), and with
  // the filler after it (the case's pairs come first).
  for (const Case& c : cases) {
    for (int placement = 0; placement < 3; ++placement) {
      std::string text = placement == 1 ? filler(2 * kPairIndexThreshold) + c.form : c.form;
      if (placement == 2) text += "&" + filler(2 * kPairIndexThreshold);
      Request request;
      ASSERT_EQ(add_nv_pairs_to_request(text.data(), request), 0) << c.label;
      std::vector<std::string> names = c.names;
      names.push_back("FILL0");
      names.push_back("fill" + std::to_string(2 * kPairIndexThreshold - 1));
      expect_same_lookups(request, names, std::string(c.label) + " placement " + std::to_string(placement));
    }
  }
}

TEST(NameValuePairsIndexTest, ThousandsOfRowsWithRepeatsMatchTheScan) {
  // A modify-users form: six fields per row, every row sent twice with the
  // second copy in other letter case, so every name collides once.
  std::string text;
  for (int pass = 0; pass < 2; ++pass) {
    for (int row = 0; row < 1000; ++row) {
      for (const char* field : {"USER", "PASS", "PERM", "ADMIN", "COUNTRY", "AREA"}) {
        std::string name = std::string(field) + std::to_string(row);
        if (pass == 1) name[0] = static_cast<char>(name[0] + 'a' - 'A');
        text += name + "=" + std::to_string(pass) + "&";
      }
    }
  }
  Request request;
  ASSERT_EQ(add_nv_pairs_to_request(text.data(), request), 0);
  ASSERT_EQ(request.pairs.size(), 12000u);
  std::vector<std::string> names;
  for (int row = 0; row < 1001; ++row) {
    names.push_back("user" + std::to_string(row));
    names.push_back("Area" + std::to_string(row));
  }
  expect_same_lookups(request, names, "rows");
  const NameValuePair* first = request.pairs.find_first("country999");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->value.c_str(), "0");
}

TEST(NameValuePairsIndexTest, ChangesAfterALookupAreSeen) {
  std::string text = filler(2 * kPairIndexThreshold) + "A=1";
  Request request;
  ASSERT_EQ(add_nv_pairs_to_request(text.data(), request), 0);
  ASSERT_NE(request.pairs.find_first("A"), nullptr);
  EXPECT_EQ(request.pairs.find_first("B"), nullptr);

  // A pair added later (the replayed command of a logon) is found.
  NameValuePair& added = request.pairs.emplace_back();
  added.name.assign("B");
  added.value.assign("2");
  const NameValuePair* b = request.pairs.find_first("b");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->value.c_str(), "2");

  // A pair renamed in place is found under its new name only.
  request.pairs[0].name.assign("RENAMED");
  EXPECT_EQ(request.pairs.find_first("FILL0"), nullptr);
  EXPECT_EQ(request.pairs.find_first("renamed"), &request.pairs[0]);

  // Cleared and filled again with as many pairs: the old names are gone.
  request.pairs.clear();
  std::string other = filler(2 * kPairIndexThreshold) + "C=3&D=4";
  for (size_t i = 0; i < other.size(); ++i) {
    if (other[i] == 'F') other[i] = 'G';
  }
  ASSERT_EQ(add_nv_pairs_to_request(other.data(), request), 0);
  EXPECT_EQ(request.pairs.find_first("A"), nullptr);
  EXPECT_EQ(request.pairs.find_first("FILL3"), nullptr);
  ASSERT_NE(request.pairs.find_first("GILL3"), nullptr);
  EXPECT_STREQ(request.pairs.find_first("d")->value.c_str(), "4");
}

}  // namespace
}  // namespace voxal
