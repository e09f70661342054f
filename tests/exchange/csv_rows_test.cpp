#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/exchange/csv_rows.h"

namespace voxal {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every row of text, or the step that ended the reading early.
Rows read_all(const std::string& text, CsvRowReader::Step* failure = nullptr, int* line = nullptr) {
  CsvRowReader reader(text);
  CsvRow row;
  Rows rows;
  for (;;) {
    CsvRowReader::Step step = reader.next(row);
    if (step != CsvRowReader::Step::kRow) {
      if (failure != nullptr) *failure = step;
      if (line != nullptr) *line = reader.line();
      return rows;
    }
    std::vector<std::string> fields;
    for (size_t i = 0; i < row.size(); ++i) fields.emplace_back(row.field(i));
    rows.push_back(fields);
  }
}

TEST(CsvRows, ReadsQuotedAndPlainValues) {
  const struct {
    const char* name;
    std::string text;
    Rows expected;
  } cases[] = {
      {"doubled quotes", "a,\"b\"\"c\",d\n", {{"a", "b\"c", "d"}}},
      {"quote then comma inside quotes", "\"say \"\"hi\"\", ok\",next\r\n", {{"say \"hi\", ok", "next"}}},
      {"value ending in a quote", "\"end\"\"\",x\n", {{"end\"", "x"}}},
      {"lone quote inside", "\"5\" tall\",x\n", {{"5\" tall", "x"}}},
      {"blanks after the closing quote", "\"a\"  ,\"b\" \t\r\n", {{"a", "b"}}},
      {"empty and trailing fields", ",,x,\n", {{"", "", "x", ""}}},
      {"quotes doubled in a plain field", "a\"\"b,c\n", {{"a\"b", "c"}}},
      {"line break inside becomes CR LF", "\"one\ntwo\",x\n", {{"one\r\ntwo", "x"}}},
      {"blank and comma lines inside a value", "\"one\n\n,,\ntwo\",x\n", {{"one\r\n\r\n,,\r\ntwo", "x"}}},
      {"blank and comma lines between rows", "a\n\n  \n,,,\r\nb\n", {{"a"}, {"b"}}},
      {"no line end at the end", "a,b", {{"a", "b"}}},
      {"bare CR stays inside a line", "a\rb,c\n", {{"a\rb", "c"}}},
      // Values read in place and values written out, in every order, and
      // values after one that spans lines.
      {"mixed row", "\"a\"\"b\",plain,\"in place\",c\"\"d,\"x\" y\",\"last\"\n",
       {{"a\"b", "plain", "in place", "c\"d", "x\" y", "last"}}},
      {"values after a value spanning lines",
       "\"p\",\"one\ntwo\",\"q\",r\"\"s,t\n\"u\"\n",
       {{"p", "one\r\ntwo", "q", "r\"s", "t"}, {"u"}}},
      {"value spanning lines with doubled quotes then plain values",
       "\"1\"\"\n2\",3,\"4\"\n",
       {{"1\"\r\n2", "3", "4"}}},
      {"quote closing with blanks before the line end", "\"a \" \t\n", {{"a "}}},
      {"long line is one row",
       std::string("\"") + std::string(5000, 'n') + "\"," + std::string(3000, 'm') + "\n",
       {{std::string(5000, 'n'), std::string(3000, 'm')}}},
  };
  for (const auto& c : cases) {
    CsvRowReader::Step end = CsvRowReader::Step::kRow;
    EXPECT_EQ(read_all(c.text, &end), c.expected) << c.name;
    EXPECT_EQ(end, CsvRowReader::Step::kEnd) << c.name;
  }
}

TEST(CsvRows, UnterminatedQuoteNamesTheLineWhereItOpened) {
  CsvRowReader::Step end = CsvRowReader::Step::kRow;
  int line = 0;
  Rows rows = read_all("h1,h2\r\nok,row\r\n\r\nx,\"never closed\r\nmore\r\n", &end, &line);
  EXPECT_EQ(end, CsvRowReader::Step::kUnterminated);
  EXPECT_EQ(line, 4);
  EXPECT_EQ(rows, (Rows{{"h1", "h2"}, {"ok", "row"}}));
}

}  // namespace
}  // namespace voxal
