#include <gtest/gtest.h>

#include <random>
#include <string>

#include "server/exchange/charset.h"

namespace voxal {
namespace {

std::string by_iconv(const char* charset, const std::string& text) {
  CharsetConverter converter(charset, "UTF-8");
  if (!converter.active()) return text;
  ByteVector out;
  converter.convert(text, out);
  return std::string(out.data(), out.size());
}

// Texts that reach every byte, alone, in runs, after letters (where a
// combining set would compose) and at the ends.
std::vector<std::string> sample_texts() {
  std::vector<std::string> texts = {"", "plain ASCII, 0-9 ;:\\", "\x80", "\xFF", std::string(1, '\0') + "a"};
  std::string every;
  for (int byte = 0; byte < 256; ++byte) every.push_back(static_cast<char>(byte));
  texts.push_back(every);
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t length = random() % 40;
    for (size_t i = 0; i < length; ++i) {
      text.push_back(random() % 3 == 0 ? 'a' : static_cast<char>(random() % 256));
    }
    texts.push_back(text);
  }
  return texts;
}

TEST(CharsetTest, SingleByteTablesGiveWhatIconvGives) {
  enum class Table { kYes, kNo, kEither };
  const struct {
    const char* charset;
    Table table;
  } cases[] = {
      {"windows-1252", Table::kYes},  // the default; 0x81 and a few more are no character
      {"ISO-8859-1", Table::kYes},
      {"ISO-8859-5", Table::kYes},
      {"KOI8-R", Table::kYes},
      {"CP437", Table::kYes},
      {"windows-1250", Table::kYes},
      {"UTF-8", Table::kNo},  // values pass unchanged
      {"utf8", Table::kNo},
      {"Shift_JIS", Table::kNo},  // multi-byte
      {"GB18030", Table::kNo},
      {"UTF-16", Table::kNo},
      {"UTF-7", Table::kNo},        // "+" opens a shifted run
      {"ISO-2022-JP", Table::kNo},  // escape sequences switch sets
      {"TCVN5712-1", Table::kEither},  // combines a letter with a following mark
      {"no-such-set", Table::kNo},
  };
  const std::vector<std::string> texts = sample_texts();
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.charset);
    const SingleByteToUtf8* table = single_byte_to_utf8(test_case.charset);
    if (test_case.table == Table::kYes) {
      EXPECT_NE(table, nullptr);
    } else if (test_case.table == Table::kNo) {
      EXPECT_EQ(table, nullptr);
    }
    // Asked again, the same table (or none) comes back.
    EXPECT_EQ(single_byte_to_utf8(test_case.charset), table);
    if (table == nullptr) continue;
    for (const std::string& text : texts) {
      std::string got = "before:";
      table->append(got, text);
      ASSERT_EQ(got, "before:" + by_iconv(test_case.charset, text)) << "text of " << text.size() << " bytes";
      EXPECT_EQ(table->unchanged(text), by_iconv(test_case.charset, text) == text);
    }
  }
}

}  // namespace
}  // namespace voxal
