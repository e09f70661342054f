// Conditional requests on cards: If-Match and If-None-Match as lists of
// entity tags, however many field lines carry them.
#include <gtest/gtest.h>

#include <string>

#include "server/carddav/dav_cards.h"

namespace voxal::dav {
namespace {

TEST(DavConditionTest, EveryFieldLineOfAConditionIsOneList) {
  struct Case {
    const char* label;
    std::string fields;  // header lines after the request line, each ending in CR LF
    const char* field;
    std::string current;  // the card's entity tag, empty for no card
    Condition expected;
  };
  const std::string tag = "\"7-3\"";
  const Case cases[] = {
      {"no field", "Host: a\r\n", "If-Match", tag, Condition::kAbsent},
      {"one tag", "If-Match: \"7-3\"\r\n", "If-Match", tag, Condition::kMatched},
      {"a list on one line", "If-Match: \"1-1\", \"7-3\"\r\n", "If-Match", tag, Condition::kMatched},
      {"the match on a second line", "If-Match: \"1-1\"\r\nHost: a\r\nIf-Match: \"7-3\"\r\n", "If-Match", tag,
       Condition::kMatched},
      {"the match on a third line", "If-Match: \"1-1\"\r\nIf-Match: \"2-2\", \"3-3\"\r\nif-match:\"7-3\"\r\n",
       "If-Match", tag, Condition::kMatched},
      {"no line matches", "If-Match: \"1-1\"\r\nIf-Match: \"2-2\"\r\n", "If-Match", tag, Condition::kNotMatched},
      {"an empty line is present and matches nothing", "If-Match:\r\n", "If-Match", tag, Condition::kNotMatched},
      {"a weak tag on a later line fails strong comparison", "If-Match: \"1-1\"\r\nIf-Match: W/\"7-3\"\r\n",
       "If-Match", tag, Condition::kNotMatched},
      {"a weak tag on a later line passes weak comparison", "If-None-Match: \"1-1\"\r\nIf-None-Match: W/\"7-3\"\r\n",
       "If-None-Match", tag, Condition::kMatched},
      {"a star on a later line, a card there", "If-None-Match: \"1-1\"\r\nIf-None-Match: *\r\n", "If-None-Match", tag,
       Condition::kMatched},
      {"a star, no card", "If-Match: \"1-1\"\r\nIf-Match: *\r\n", "If-Match", "", Condition::kNotMatched},
      {"a comma inside a tag's quotes", "If-Match: \"x,\"7-3\"\r\n", "If-Match", tag, Condition::kNotMatched},
      {"a tag holding a comma, then the match", "If-Match: \"a,b\", \"7-3\"\r\n", "If-Match", tag, Condition::kMatched},
      {"bytes after a tag", "If-Match: \"7-3\"x\r\n", "If-Match", tag, Condition::kNotMatched},
      {"empty list elements", "If-Match: , ,\"7-3\",\r\n", "If-Match", tag, Condition::kMatched},
      {"a longer field name", "X-If-Match: \"7-3\"\r\nIf-Matches: \"7-3\"\r\n", "If-Match", tag, Condition::kAbsent},
      {"a field after the header block", "Host: a\r\n\r\nIf-Match: \"7-3\"\r\n", "If-Match", tag, Condition::kAbsent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string headers = "PUT /~dav/books/Team/a.vcf HTTP/1.1\r\n" + c.fields + "\r\n";
    EXPECT_EQ(evaluate_condition(headers, c.field, c.current, std::string(c.field) == "If-None-Match"), c.expected);
  }
}

}  // namespace
}  // namespace voxal::dav
