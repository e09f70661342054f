// Books of random contacts exported and imported into a new book come back
// with every field the format carries.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "server/exchange/export.h"
#include "server/exchange/fields.h"
#include "server/exchange/import.h"
#include "server/storage/contact_text.h"
#include "tests/exchange/exchange_fixture.h"

namespace voxal {
namespace {

class RandomBook {
 public:
  explicit RandomBook(unsigned seed) : random_(seed) {}

  int below(int limit) { return std::uniform_int_distribution<int>(0, limit - 1)(random_); }

  // Up to limit bytes of awkward text: quotes, commas, semicolons,
  // backslashes, "=", windows-1252 letters, blanks and CR LF pairs.
  std::string text(size_t limit, bool line_breaks) {
    static const std::string kPieces[] = {"a", "Z", "7", " ", "\"", ",", ";", "\\", "=", ":", "\xE9", "\xFC",
                                          "'", "\t", "\"\"", ", ", "x\" ,y", "END:VCARD"};
    std::string result;
    const size_t length = below(4) == 0 ? 0 : static_cast<size_t>(below(static_cast<int>(limit) + 1));
    while (result.size() < length) {
      std::string piece = line_breaks && below(12) == 0 ? (below(2) ? "\r\n" : "\r\n\r\n") : kPieces[below(18)];
      if (result.size() + piece.size() > length) break;
      result += piece;
    }
    return result;
  }

  template <size_t N>
  void fill(char (&field)[N], bool line_breaks = false) {
    set_text(field, text(N - 1, line_breaks));
  }

  void phone(AbItem& item, int slot) {
    if (below(3) == 0) return;
    static const int kCountries[] = {1, 44, 49, -1};
    static const char* kAreas[] = {"", "206", "20", "30", "425"};
    static const char* kNumbers[] = {"5551234", "79460000", "555-0199", "1234567"};
    item.nPhoneCountry[slot] = kCountries[below(4)];
    set_text(item.szPhoneArea[slot], kAreas[below(5)]);
    set_text(item.szPhone[slot], kNumbers[below(4)]);
  }

  void date(int32_t& month, int32_t& day, int32_t& year) {
    if (below(4) == 0) return;  // unset
    month = 1 + below(12);
    day = 1 + below(28);
    year = below(3) == 0 ? 0 : 1900 + below(131);
  }

  void make(AbookData& book, int contacts) {
    make_book(book);
    book.web.record.nDateFormat = below(2);
    for (int i = 0; i < contacts; ++i) {
      AbItem item = blank_contact();
      for (int n = 0; n < kFieldCount; ++n) {
        std::span<char> field = text_field(item, n);
        if (field.empty()) continue;
        const bool line_breaks = n >= kFieldAddress0 && n < kFieldPhone0 && (n - kFieldAddress0) % 5 == 0;
        std::string value = text(field.size() - 1, line_breaks);
        std::memcpy(field.data(), value.data(), value.size());
        field[value.size()] = '\0';
      }
      for (int slot = 0; slot < 12; ++slot) phone(item, slot);
      item.nDefaultEmail = below(3);
      item.bPrivate = below(2);
      date(item.nBirthMonth, item.nBirthDay, item.nBirthYear);
      date(item.nAnnivMonth, item.nAnnivDay, item.nAnnivYear);
      add_contact(book, item, text(below(6) == 0 ? 5000 : 300, true));
    }
  }

 private:
  std::mt19937 random_;
};

const HomeCountry& viewer() {
  static const HomeCountry home = get_home_country(&us_installation(), nullptr);
  return home;
}

std::string phone_shown(const AbItem& item, int slot) {
  std::string shown;
  format_contact_phone(viewer(), item, slot, shown);
  return shown;
}

std::string text(std::span<const char> field) { return std::string(field.data(), strnlen(field.data(), field.size())); }

// The book after an export in format and an import of the file from source.
void round_trip(const AbookData& book, int format, int source, AbookData& back) {
  ManualClock clock;
  ExportClocks clocks;
  clocks.clock = &clock;
  clocks.start_tick = static_cast<uint32_t>(clock.monotonic_ms());
  ExportBytes file;
  char message[kExportMessageSize];
  ASSERT_EQ(export_abook(&us_installation(), nullptr, book, format, clocks, file, message, sizeof message),
            static_cast<int>(book.contacts.size()))
      << message;
  make_book(back);
  back.web.record.nDateFormat = book.web.record.nDateFormat;
  ImportOptions options;
  options.clock = &clock;
  ImportResult result =
      import_abook(&us_installation(), nullptr, back, source, kDuplicatesAllow, text_of(file), options);
  ASSERT_EQ(result.count, static_cast<int>(book.contacts.size())) << result.message;
  ASSERT_EQ(back.contacts.size(), book.contacts.size());
}

void expect_same_field(const AbookData& book, const AbookData& back, size_t index, int n) {
  const AbItem& a = book.contacts[index];
  const AbItem& b = back.contacts[index];
  if (n >= kFieldPhone0 && n <= kFieldPhone11) {
    EXPECT_EQ(phone_shown(a, n - kFieldPhone0), phone_shown(b, n - kFieldPhone0)) << "contact " << index << " field " << n;
  } else if (n == kFieldNotes) {
    EXPECT_EQ(note_text(book, index), note_text(back, index)) << "contact " << index;
  } else if (n == kFieldPrivate) {
    EXPECT_EQ(a.bPrivate, b.bPrivate) << "contact " << index;
  } else if (n == kFieldBirthday) {
    const bool set = a.nBirthMonth >= 1;
    EXPECT_EQ(set ? a.nBirthMonth : -1, b.nBirthMonth) << "contact " << index;
    if (set) {
      EXPECT_EQ(a.nBirthDay, b.nBirthDay) << "contact " << index;
    }
    if (set) {
      EXPECT_EQ(a.nBirthYear, b.nBirthYear) << "contact " << index;
    }
  } else if (n == kFieldAnniversary) {
    const bool set = a.nAnnivMonth >= 1;
    EXPECT_EQ(set ? a.nAnnivMonth : -1, b.nAnnivMonth) << "contact " << index;
    if (set) {
      EXPECT_EQ(a.nAnnivDay, b.nAnnivDay) << "contact " << index;
    }
    if (set) {
      EXPECT_EQ(a.nAnnivYear, b.nAnnivYear) << "contact " << index;
    }
  } else {
    EXPECT_EQ(text(text_field(a, n)), text(text_field(b, n))) << "contact " << index << " field " << n;
  }
}

TEST(RoundTrip, CsvFormatsBringBackEveryColumnTheyHold) {
  const int kWabFields[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 18,
                            20, 21, 23, 24, 26, 30, 33, 34, 37, 38, 39, 40, 41};
  for (unsigned seed : {1u, 2u, 3u}) {
    AbookData book;
    RandomBook(seed).make(book, 40);
    for (int format : {kExportOutlook, kExportOwn}) {
      AbookData back;
      round_trip(book, format, format == kExportOwn ? kImportOwn : kImportOutlook, back);
      for (size_t i = 0; i < book.contacts.size(); ++i) {
        for (int n = 0; n < kFieldCount; ++n) expect_same_field(book, back, i, n);
      }
    }
    AbookData back;
    round_trip(book, kExportWab, kImportWab, back);
    for (size_t i = 0; i < book.contacts.size(); ++i) {
      for (int n : kWabFields) expect_same_field(book, back, i, n);
    }
  }
}

TEST(RoundTrip, VcardBringsBackNamesAddressesPhonesAndTheDefaultEmail) {
  for (unsigned seed : {4u, 5u, 6u}) {
    AbookData book;
    RandomBook(seed).make(book, 40);
    AbookData back;
    round_trip(book, kExportVcard, kImportVcard, back);
    for (size_t i = 0; i < book.contacts.size(); ++i) {
      const AbItem& a = book.contacts[i];
      const AbItem& b = back.contacts[i];
      for (int n : {kFieldLastName, kFieldFirstName, kFieldMiddleName, kFieldNickname, kFieldCompany,
                    kFieldDepartment, kFieldJobTitle, kFieldWebPage, kFieldNotes}) {
        expect_same_field(book, back, i, n);
      }
      EXPECT_EQ(a.nBirthMonth >= 1 ? a.nBirthMonth : -1, b.nBirthMonth);
      if (a.nBirthMonth >= 1) {
        EXPECT_EQ(a.nBirthYear, b.nBirthYear);
      }
      EXPECT_EQ(text(a.szEmail[a.nDefaultEmail]), text(b.szEmail[0])) << i;
      // A lone second home or business phone comes back in the first slot.
      std::string expected[10];
      for (int slot = 0; slot < 10; ++slot) expected[slot] = phone_shown(a, slot);
      if (expected[0].empty()) std::swap(expected[0], expected[1]);
      if (expected[3].empty()) std::swap(expected[3], expected[4]);
      for (int slot = 0; slot < 10; ++slot) EXPECT_EQ(expected[slot], phone_shown(b, slot)) << i << " slot " << slot;
      for (int slot = 0; slot < 3; ++slot) {
        std::string shown;
        format_address(viewer(), a, slot, shown);
        if (shown.empty()) continue;
        for (int part = 0; part < 5; ++part) expect_same_field(book, back, i, kFieldAddress0 + slot * 5 + part);
      }
    }
  }
}

}  // namespace
}  // namespace voxal
