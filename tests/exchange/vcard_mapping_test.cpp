#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "server/exchange/charset.h"
#include "server/exchange/vcard_mapping.h"
#include "server/storage/countries.h"

namespace voxal {
namespace {

CardContext context(const char* charset = "windows-1252") {
  CardContext result;
  const int us = find_country_by_id(1);
  result.viewer = HomeCountry{kCountries[us].name, 1, 1, "206"};
  result.charset = charset;
  return result;
}

std::string card(const std::string& lines, const char* version = "3.0") {
  return "BEGIN:VCARD\r\nVERSION:" + std::string(version) + "\r\n" + lines + "END:VCARD\r\n";
}

std::string note_of(const ReadCard& read) { return std::string(read.texts.note.data()); }

// The unfolded lines of a rendered card.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 2;
    if (!line.empty() && line[0] == ' ' && !lines.empty()) {
      lines.back() += line.substr(1);
    } else {
      lines.push_back(line);
    }
  }
  return lines;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& entry : lines_of(text)) {
    if (entry == line) return true;
  }
  return false;
}

std::string render(const ReadCard& read, int version, const CardContext& ctx = context()) {
  std::string out;
  EXPECT_TRUE(record_to_vcard(read.item, read.texts, read.kept, read.uid, version, ctx, out));
  return out;
}

struct MappingRow {
  const char* line;                                 // as a client sends it, version 3.0
  std::function<bool(const ReadCard&)> holds;       // what the record must hold
  const char* written3;                             // how the record writes it back in 3.0
  const char* written4;                             // and in 4.0
};

TEST(VcardMappingTest, EveryMappedPropertyBothWays) {
  const MappingRow rows[] = {
      {"N:Smith;John;Paul;;",
       [](const ReadCard& r) {
         return !std::strcmp(r.item.szLastName, "Smith") && !std::strcmp(r.item.szFirstName, "John") &&
                !std::strcmp(r.item.szMiddleName, "Paul");
       },
       "N:Smith;John;Paul;;", "N:Smith;John;Paul;;"},
      {"FN:Smith\\, John", [](const ReadCard& r) { return r.item.nNameOrder == 1; }, nullptr, nullptr},
      {"ORG:Acme\\; Co;Sales",
       [](const ReadCard& r) { return !std::strcmp(r.item.szCompany, "Acme; Co") && !std::strcmp(r.item.szDepartment, "Sales"); },
       "ORG:Acme\\; Co;Sales", "ORG:Acme\\; Co;Sales"},
      {"TITLE:Boss", [](const ReadCard& r) { return !std::strcmp(r.item.szJobTitle, "Boss"); }, "TITLE:Boss", "TITLE:Boss"},
      {"NICKNAME:Jo", [](const ReadCard& r) { return !std::strcmp(r.item.szNickname, "Jo"); }, "NICKNAME:Jo",
       "NICKNAME:Jo"},
      {"NOTE:one\\ntwo\\, three", [](const ReadCard& r) { return note_of(r) == "one\r\ntwo, three"; },
       "NOTE:one\\ntwo\\, three", "NOTE:one\\ntwo\\, three"},
      {"URL:https://example.org/a", [](const ReadCard& r) { return !std::strcmp(r.item.szWebPage, "https://example.org/a"); },
       "URL:https://example.org/a", "URL:https://example.org/a"},
      {"CATEGORIES:Business,Golf", [](const ReadCard& r) { return !std::strcmp(r.item.szCategories, "Business, Golf"); },
       "CATEGORIES:Business,Golf", "CATEGORIES:Business,Golf"},
      {"BDAY:1970-07-03",
       [](const ReadCard& r) { return r.item.nBirthMonth == 7 && r.item.nBirthDay == 3 && r.item.nBirthYear == 1970; },
       "BDAY:1970-07-03", "BDAY:19700703"},
      {"BDAY:--0229",
       [](const ReadCard& r) { return r.item.nBirthMonth == 2 && r.item.nBirthDay == 29 && r.item.nBirthYear == 0; },
       "BDAY:--0229", "BDAY:--0229"},
      {"X-ANNIVERSARY:2001-05-06",
       [](const ReadCard& r) { return r.item.nAnnivMonth == 5 && r.item.nAnnivDay == 6 && r.item.nAnnivYear == 2001; },
       "X-ANNIVERSARY:2001-05-06", "ANNIVERSARY:20010506"},
      {"EMAIL;TYPE=INTERNET,HOME:h@x.org", [](const ReadCard& r) { return !std::strcmp(r.item.szEmail[0], "h@x.org"); },
       "EMAIL;TYPE=INTERNET,HOME,PREF:h@x.org", "EMAIL;TYPE=home;PREF=1:h@x.org"},
      {"EMAIL;TYPE=INTERNET,WORK,PREF:w@x.org",
       [](const ReadCard& r) { return !std::strcmp(r.item.szEmail[1], "w@x.org") && r.item.nDefaultEmail == 1; },
       "EMAIL;TYPE=INTERNET,WORK,PREF:w@x.org", "EMAIL;TYPE=work;PREF=1:w@x.org"},
      {"EMAIL:o@x.org", [](const ReadCard& r) { return !std::strcmp(r.item.szEmail[2], "o@x.org"); },
       "EMAIL;TYPE=INTERNET:o@x.org", "EMAIL:o@x.org"},
      {"TEL;TYPE=CELL:+44 (20) 79460000",
       [](const ReadCard& r) {
         return r.item.nPhoneCountry[6] == 44 && !std::strcmp(r.item.szPhoneArea[6], "20") &&
                !std::strcmp(r.item.szPhone[6], "79460000");
       },
       "TEL;TYPE=CELL;X-VOXAL-SLOT=6:+44 (20) 79460000", "TEL;TYPE=cell;X-VOXAL-SLOT=6:+44 (20) 79460000"},
      {"TEL;TYPE=HOME,FAX:+1 (425) 5550001",
       [](const ReadCard& r) { return !std::strcmp(r.item.szPhone[2], "5550001") && !std::strcmp(r.item.szPhoneArea[2], "425"); },
       "TEL;TYPE=HOME,FAX;X-VOXAL-SLOT=2:+1 (425) 5550001", "TEL;TYPE=home,fax;X-VOXAL-SLOT=2:+1 (425) 5550001"},
      {"ADR;TYPE=WORK,PREF:;;1 Main St\\nFloor 2;Springfield;IL;62701;USA",
       [](const ReadCard& r) {
         return !std::strcmp(r.item.szStreet[1], "1 Main St\r\nFloor 2") && !std::strcmp(r.item.szCity[1], "Springfield") &&
                !std::strcmp(r.item.szState[1], "IL") && !std::strcmp(r.item.szPostalCode[1], "62701") &&
                !std::strcmp(r.item.szCountry[1], "USA") && r.item.nDefaultAddress == 1;
       },
       "ADR;TYPE=WORK,PREF:;;1 Main St\\nFloor 2;Springfield;IL;62701;USA",
       "ADR;TYPE=work;PREF=1:;;1 Main St\\nFloor 2;Springfield;IL;62701;USA"},
      {"CLASS:PRIVATE", [](const ReadCard& r) { return r.item.bPrivate == 1; }, "CLASS:PRIVATE", "CLASS:PRIVATE"},
      {"X-SKYPE:jo.skype", [](const ReadCard& r) { return !std::strcmp(r.item.szSkypeName, "jo.skype"); },
       "X-SKYPE:jo.skype", "X-SKYPE:jo.skype"},
      {"X-SPOUSE:Mary", [](const ReadCard& r) { return !std::strcmp(r.item.szSpouse, "Mary"); }, "X-SPOUSE:Mary",
       "X-SPOUSE:Mary"},
      {"X-VOXAL-OFFICE:B-12", [](const ReadCard& r) { return !std::strcmp(r.item.szOffice, "B-12"); },
       "X-VOXAL-OFFICE:B-12", "X-VOXAL-OFFICE:B-12"},
      {"X-VOXAL-CUSTOM1:first", [](const ReadCard& r) { return !std::strcmp(r.item.szCustom1to4[0], "first"); },
       "X-VOXAL-CUSTOM1:first", "X-VOXAL-CUSTOM1:first"},
      {"X-VOXAL-CUSTOM8:eighth", [](const ReadCard& r) { return !std::strcmp(r.item.szCustom5to8[3], "eighth"); },
       "X-VOXAL-CUSTOM8:eighth", "X-VOXAL-CUSTOM8:eighth"},
  };
  for (const MappingRow& row : rows) {
    SCOPED_TRACE(row.line);
    ReadCard read;
    const std::string line = row.line;
    const std::string name = line.rfind("N:", 0) == 0 ? "" : "N:A;B;;;\r\n";
    ASSERT_EQ(vcard_to_record(card(name + line + "\r\n"), context(), read), CardError::kNone);
    EXPECT_TRUE(row.holds(read));
    if (row.written3 == nullptr) continue;
    // Written from the record alone, without what the card left behind.
    read.kept.clear();
    EXPECT_TRUE(has_line(render(read, 3), row.written3)) << render(read, 3);
    EXPECT_TRUE(has_line(render(read, 4), row.written4)) << render(read, 4);
  }
}

TEST(VcardMappingTest, FullNameIsWrittenFromTheNameFields) {
  ReadCard read;
  ASSERT_EQ(vcard_to_record(card("N:Smith;John;;;\r\nFN:Smith\\, John\r\n"), context(), read), CardError::kNone);
  EXPECT_EQ(read.item.nNameOrder, 1);
  read.kept.clear();
  EXPECT_TRUE(has_line(render(read, 3), "FN:Smith\\, John"));
  read.item.nNameOrder = 0;
  EXPECT_TRUE(has_line(render(read, 4), "FN:John Smith"));
}

TEST(VcardMappingTest, RefusesAnythingButOneWholeUtf8Card) {
  const struct {
    std::string body;
    CardError error;
  } cases[] = {
      {"", CardError::kNotOneCard},
      {"N:A;B\r\n", CardError::kNotOneCard},
      {card("N:A;B;;;\r\n") + card("N:C;D;;;\r\n"), CardError::kNotOneCard},
      {card("N:A;B;;;\r\n") + "N:after\r\n", CardError::kNotOneCard},
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nBEGIN:VCARD\r\nEND:VCARD\r\nEND:VCARD\r\n", CardError::kNotOneCard},
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nN:A;B;;;\r\n", CardError::kNoEnd},
      {card(std::string("N:A\0B;;;;\r\n", 11)), CardError::kNulByte},
      {card("N:M\xFCller;;;;\r\n"), CardError::kInvalidUtf8},
      {card("N:\xC0\xAF;;;;\r\n"), CardError::kInvalidUtf8},      // overlong
      {card("N:\xED\xA0\x80;;;;\r\n"), CardError::kInvalidUtf8},  // surrogate
      {card("N:A;B;;;\r\n", "2.1"), CardError::kVersion},
      {"BEGIN:VCARD\r\nN:A;B;;;\r\nEND:VCARD\r\n", CardError::kVersion},
      {card("N:A;B;;;\r\nUID:" + std::string(kMaxUidLength + 1, 'u') + "\r\n"), CardError::kTooLarge},
  };
  for (const auto& test_case : cases) {
    ReadCard read;
    EXPECT_EQ(vcard_to_record(test_case.body, context(), read), test_case.error) << test_case.body;
  }
  ReadCard read;
  EXPECT_EQ(vcard_to_record("\r\n" + card("N:A;B;;;\r\n") + "\r\n", context(), read), CardError::kNone);
  EXPECT_EQ(vcard_to_record(card("N:A;B;;;\r\n", "4.0"), context(), read), CardError::kNone);
  EXPECT_EQ(read.version, 4);
}

TEST(VcardMappingTest, KeptDataSurviveAnEditOfAnotherField) {
  std::string phones;
  const char* kinds[] = {"HOME,VOICE", "HOME", "HOME,FAX", "WORK,VOICE", "WORK",     "WORK,FAX", "CELL",
                         "CAR",        "PAGER", "ISDN",    "X-TELEX",    "X-RADIO"};
  for (int slot = 0; slot < 12; ++slot) {
    phones += "TEL;TYPE=" + std::string(kinds[slot]) + ";X-VOXAL-SLOT=" + std::to_string(slot) + ":+1 (206) 555000" +
              std::to_string(slot % 10) + "\r\n";
  }
  const std::string thirteenth = "TEL;TYPE=CELL:+1 (206) 5559999";
  const std::string long_title = "TITLE:" + std::string(70, 't');
  const std::string photo = "PHOTO;ENCODING=b;TYPE=JPEG:" + std::string(200, 'A');
  const std::string euro_and_kanji = "X-SPOUSE:\xE2\x82\xAC \xE6\x97\xA5";  // the euro fits windows-1252, the kanji not
  const std::string body = card("N:Doe;Jane;;;\r\nitem1.X-ABLabel:Pet\r\nX-CUSTOM-THING;A=b:value\r\n" + photo + "\r\n" +
                                long_title + "\r\n" + euro_and_kanji + "\r\n" + phones + thirteenth + "\r\n");
  ReadCard read;
  ASSERT_EQ(vcard_to_record(body, context(), read), CardError::kNone);
  EXPECT_EQ(std::string(read.item.szJobTitle), std::string(63, 't'));
  EXPECT_EQ(std::string(read.item.szSpouse), "\x80 ?");

  // A desktop client edits the nickname and leaves the rest.
  std::strcpy(read.item.szNickname, "Janie");
  const std::string out = render(read, 3);
  for (const std::string& line : {photo, long_title, euro_and_kanji, thirteenth, std::string("item1.X-ABLabel:Pet"),
                                  std::string("X-CUSTOM-THING;A=b:value"), std::string("NICKNAME:Janie")}) {
    EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
  }
  EXPECT_FALSE(has_line(out, "TITLE:" + std::string(63, 't')));

  // Once the title itself changes, the record's title is written instead.
  std::strcpy(read.item.szJobTitle, "Chief");
  const std::string changed = render(read, 3);
  EXPECT_TRUE(has_line(changed, "TITLE:Chief"));
  EXPECT_FALSE(has_line(changed, long_title));
  EXPECT_TRUE(has_line(changed, photo));
}

TEST(VcardMappingTest, CardsFromOtherProgramsComeBackPropertyForProperty) {
  const std::string body =
      "BEGIN:VCARD\r\nVERSION:3.0\r\n"
      "N:M\xC3\xBCller;Hans\\, Jr.;;;\r\n"
      "FN:Hans\\, Jr. M\xC3\xBCller\r\n"
      "NOTE:first line\\nsecond \\\\ line\\, with\r\n  folding\r\n"
      "item1.TEL;TYPE=work,voice;VALUE=uri:tel:+49 (30) 1234567\r\n"
      "item1.X-ABLabel:ignored\r\n"
      "PHOTO;ENCODING=b;TYPE=JPEG:AAAABBBB\r\n CCCCDDDD\r\n"
      "ORG:Firma\\; GmbH;Entwicklung\r\n"
      "ADR;TYPE=WORK:;;Stra\xC3\x9F" "e 1;Berlin;;10115;Germany\r\n"
      "BDAY:--0229\r\n"
      "UID:1234-abcd\r\n"
      "END:VCARD\r\n";
  ReadCard read;
  ASSERT_EQ(vcard_to_record(body, context(), read), CardError::kNone);
  EXPECT_EQ(read.uid, "1234-abcd");
  const std::string out = render(read, 3);
  for (const std::string& line : lines_of(body)) {
    if (line.empty()) continue;
    EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
  }
}

// Reads a card, writes it, reads that, writes and reads once more: every
// card we accept must give a record that writes a card we accept, and from
// then on the same record.
TEST(VcardMappingTest, WhatWeWriteReadsBackToTheSameRecord) {
  const std::string ninety_letters(90, 'x');
  const struct {
    const char* what;
    std::string card;
    const char* charset;
    int version;
  } cases[] = {
      // Found by the mapping fuzzer: a full name without N whose last word runs
      // past the name field's width, cut inside the two bytes of a "ü".
      {"full name cut inside a character",
       card("-:M\xC3\xBCller;Hans;EN\r\n"
            "FN:Ha    \x16            l:+4Axxxxxxxx000000000000000000000000000000000000012297829382473034409xxxxxxxx"
            "\xC3\xBCller\r\n"
            "TEL;VAxxxxxx\r\n",
            "4.0"),
       "UTF-8", 4},
      {"last name first, cut inside a character",
       card("FN:" + std::string(78, 'a') + "\xE2\x82\xAC\\, Hans\r\n"), "UTF-8", 3},
      {"full name past the whole-name limit inside a character",
       card("FN:A " + ninety_letters + " " + ninety_letters + " " + std::string(70, 'b') + "\xC3\xBC" + "c\r\n"),
       "UTF-8", 4},
      {"the same names in a windows-1252 book",
       card("FN:Ha " + std::string(78, 'l') + "\xC3\xBCller\r\nNOTE:n\r\n"), "windows-1252", 3},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    const CardContext ctx = context(test_case.charset);
    ReadCard first;
    ASSERT_EQ(vcard_to_record(test_case.card, ctx, first), CardError::kNone);
    ReadCard reads[2];
    const ReadCard* from = &first;
    std::string written[2];
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(record_to_vcard(from->item, from->texts, from->kept, from->uid, test_case.version, ctx, written[round]));
      ASSERT_EQ(vcard_to_record(written[round], ctx, reads[round]), CardError::kNone) << written[round];
      from = &reads[round];
    }
    EXPECT_EQ(std::memcmp(&reads[0].item, &reads[1].item, sizeof reads[0].item), 0) << written[0] << written[1];
    EXPECT_EQ(note_of(reads[0]), note_of(reads[1]));
    EXPECT_EQ(written[0], written[1]);
    // The record itself never holds half a character of a UTF-8 book.
    if (std::string(test_case.charset) == "UTF-8") {
      const std::string names = std::string("NOTE:") + first.item.szLastName + " " + first.item.szFirstName + " " +
                                first.item.szMiddleName + "\r\n";
      ReadCard probe;
      EXPECT_EQ(vcard_to_record(card(names), ctx, probe), CardError::kNone) << names;
    }
  }
}

// The exact bytes of two rendered cards: lines kept from the client beside
// fields edited since, values in a single-byte set (converted by its table)
// with characters the set lacks, escapes, folding, both versions.
TEST(VcardMappingTest, RenderedCardsKeepTheirExactBytes) {
  const std::string sent =
      "BEGIN:VCARD\r\nVERSION:3.0\r\n"
      "N:M\xC3\xBCller;J\xC3\xA9r\xC3\xB4me;\xD0\x96\xE2\x82\xAC;;\r\n"
      "FN:J\xC3\xA9r\xC3\xB4me M\xC3\xBCller\r\n"
      "ORG:Caf\xC3\xA9 & Sons <Ltd>\\, \"Quoted\";R\\;D\r\n"
      "TITLE:" + std::string(70, 't') + "\xC3\xA9" + std::string(20, 'u') + "\r\n"
      "NOTE:First line\\nSecond \xE2\x80\x94 line\\, with\\; marks\\\\\r\n"
      "TEL;TYPE=WORK,VOICE:+44 (20) 7946 0000\r\nTEL;TYPE=CELL:555 0100\r\n"
      "TEL;TYPE=HOME:1\r\nTEL;TYPE=HOME:2\r\nTEL;TYPE=HOME:3\r\n"
      "ADR;TYPE=HOME:;;1 Rue de l'\xC3\x89glise\\nB\xC3\xA2timent 2;Paris;;75001;France\r\n"
      "EMAIL;TYPE=INTERNET,WORK,PREF:j@example.com\r\nEMAIL;TYPE=INTERNET:other@example.com\r\n"
      "URL:https://example.com/a?b=1&c=2\r\nCATEGORIES:Business,Golf\r\nBDAY:1970-01-31\r\n"
      "X-ANNIVERSARY:--0615\r\nCLASS:PRIVATE\r\nX-SKYPE:jm.skype\r\nPHOTO;ENCODING=b;TYPE=JPEG:QUJD\r\n"
      "X-CUSTOM-THING;X-P=\"a:b\":value\r\nUID:uid-42\r\nEND:VCARD\r\n";
  const struct {
    const char* charset;
    int version;
    const char* expected;
  } cases[] = {
      {"windows-1252", 3,
       "BEGIN:VCARD\r\n"
       "VERSION:3.0\r\n"
       "N:M\xC3\xBCller-\xC3\x86;J\xC3\xA9r\xC3\xB4me;?\xE2\x82\xAC;;\r\n"
       "FN:J\xC3\xA9r\xC3\xB4me ?\xE2\x82\xAC M\xC3\xBCller-\xC3\x86\r\n"
       "ORG:Caf\xC3\xA9 <Neuf> & Fils\\; S\xC3\xA0RL;R\\;D\r\n"
       "TITLE:ttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt\r\n"
       " t\xC3\xA9uuuuuuuuuuuuuuuuuuuu\r\n"
       "NOTE:Line \xC3\xA9\\nnext\\, \\\\ \"q\" \xE2\x82\xAC\r\n"
       "TEL;TYPE=HOME:1\r\n"
       "TEL;TYPE=WORK,VOICE;X-VOXAL-SLOT=3:+44 (20) 7946 0000\r\n"
       "TEL;TYPE=CELL;X-VOXAL-SLOT=6:+1 (555) 555\xC2\xA0" "0199\r\n"
       "ADR;TYPE=HOME,PREF:;;1 Rue de l'\xC3\x89glise\\nB\xC3\xA2timent 2;Z\xC3\xBCrich;;75001;France\r\n"
       "EMAIL;TYPE=INTERNET,WORK,PREF:j@example.com\r\n"
       "EMAIL;TYPE=INTERNET:other@example.com\r\n"
       "URL:https://example.com/a?b=1&c=2\r\n"
       "CATEGORIES:Business,Golf\r\n"
       "BDAY:1970-01-31\r\n"
       "X-ANNIVERSARY:--0615\r\n"
       "CLASS:PRIVATE\r\n"
       "X-SKYPE:jm.skype\r\n"
       "UID:uid-42\r\n"
       "REV:20261216T080000Z\r\n"
       "TEL;TYPE=HOME:2\r\n"
       "TEL;TYPE=HOME:3\r\n"
       "PHOTO;ENCODING=b;TYPE=JPEG:QUJD\r\n"
       "X-CUSTOM-THING;X-P=\"a:b\":value\r\n"
       "END:VCARD\r\n"},
      {"KOI8-R", 4,
       "BEGIN:VCARD\r\n"
       "VERSION:4.0\r\n"
       "N:M\xD0\xADller-\xD1\x84;J?r?me;\xD0\x96?;;\r\n"
       "FN:J?r?me \xD0\x96? M\xD0\xADller-\xD1\x84\r\n"
       "ORG:Caf\xD0\x98 <Neuf> & Fils\\; S\xD0\xAERL;R\\;D\r\n"
       "TITLE:ttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt\r\n"
       " t\xC3\xA9uuuuuuuuuuuuuuuuuuuu\r\n"
       "NOTE:Line \xD0\x98\\nnext\\, \\\\ \"q\" \xE2\x94\x80\r\n"
       "TEL;TYPE=HOME:1\r\n"
       "TEL;TYPE=work,voice;X-VOXAL-SLOT=3:+44 (20) 7946 0000\r\n"
       "TEL;TYPE=cell;X-VOXAL-SLOT=6:+1 (555) 555\xE2\x95\x90" "0199\r\n"
       "ADR;TYPE=home;PREF=1:;;1 Rue de l'?glise\\nB?timent 2;Z\xD0\xADrich;;75001;France\r\n"
       "EMAIL;TYPE=work;PREF=1:j@example.com\r\n"
       "EMAIL:other@example.com\r\n"
       "URL:https://example.com/a?b=1&c=2\r\n"
       "CATEGORIES:Business,Golf\r\n"
       "BDAY:19700131\r\n"
       "ANNIVERSARY:--0615\r\n"
       "CLASS:PRIVATE\r\n"
       "X-SKYPE:jm.skype\r\n"
       "UID:uid-42\r\n"
       "REV:20261216T080000Z\r\n"
       "TEL;TYPE=HOME:2\r\n"
       "TEL;TYPE=HOME:3\r\n"
       "PHOTO;ENCODING=b;TYPE=JPEG:QUJD\r\n"
       "X-CUSTOM-THING;X-P=\"a:b\":value\r\n"
       "END:VCARD\r\n"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.charset);
    const CardContext ctx = context(test_case.charset);
    ReadCard read;
    ASSERT_EQ(vcard_to_record(sent, ctx, read), CardError::kNone);
    // Edited since: these fields no longer hold what the client's lines made.
    std::strcpy(read.item.szCompany, "Caf\xE9 <Neuf> & Fils; S\xE0RL");
    std::strcpy(read.item.szLastName, "M\xFCller-\xC6");
    std::strcpy(read.item.szPhone[6], "555\xA0" "0199");
    std::strcpy(read.item.szCity[0], "Z\xFCrich");
    const std::string note = "Line \xE9\r\nnext, \\ \"q\" \x80";
    read.texts.note.assign(note.begin(), note.end());
    read.texts.note.push_back('\0');
    read.item.stModified = {};
    read.item.stModified.year = 2026;
    read.item.stModified.month = 12;
    read.item.stModified.day = 16;
    read.item.stModified.hour = 8;
    EXPECT_EQ(render(read, test_case.version, ctx), test_case.expected);
  }
}

// A record whose every mapped field holds a value the vCard can carry.
void random_record(std::mt19937& random, AbItem& item, ContactTexts& texts) {
  ASSERT_TRUE(initialize_new_abitem(item, texts));
  const std::string alphabet = "abcXYZ 019-\xE9\xFC,;\\:\"'";
  auto word = [&](size_t most) {
    std::string text;
    const size_t length = 1 + random() % most;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    // Single blanks, none at the ends: a display name collapses and trims them.
    for (size_t at = text.find("  "); at != std::string::npos; at = text.find("  ")) text.erase(at, 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text.empty() ? std::string("x") : text;
  };
  auto set = [&](char* field, size_t size, size_t most) {
    const std::string text = word(std::min(most, size - 1));
    std::memcpy(field, text.c_str(), text.size() + 1);
  };
  set(item.szLastName, 80, 20);
  set(item.szFirstName, 80, 20);
  set(item.szMiddleName, 80, 20);
  item.nNameOrder = static_cast<int32_t>(random() % 2);
  set(item.szCompany, 64, 20);
  set(item.szDepartment, 64, 20);
  set(item.szJobTitle, 64, 63);
  set(item.szNickname, 80, 20);
  set(item.szWebPage, 128, 60);
  set(item.szSpouse, 80, 20);
  set(item.szOffice, 64, 20);
  set(item.szSkypeName, 32, 31);
  for (auto& custom : item.szCustom1to4) set(custom, 32, 31);
  for (auto& custom : item.szCustom5to8) set(custom, 32, 31);
  std::strcpy(item.szCategories, random() % 2 ? "Business, Golf" : "Personal");
  for (int slot = 0; slot < 3; ++slot) {
    set(item.szEmail[slot], 64, 30);
    set(item.szStreet[slot], 128, 30);
    std::strcat(item.szStreet[slot], "\r\nline 2");
    set(item.szCity[slot], 64, 20);
    set(item.szState[slot], 64, 10);
    set(item.szPostalCode[slot], 64, 10);
    set(item.szCountry[slot], 64, 20);
  }
  item.nDefaultEmail = static_cast<int32_t>(random() % 3);
  item.nDefaultAddress = static_cast<int32_t>(random() % 3);
  // Phones with a country that its calling code names, an area code, digits.
  const int countries[] = {1, 44, 49, 33, 61};
  for (int slot = 0; slot < 12; ++slot) {
    if (random() % 4 == 0) continue;
    item.nPhoneCountry[slot] = countries[random() % 5];
    std::snprintf(item.szPhoneArea[slot], sizeof item.szPhoneArea[slot], "%d", 20 + static_cast<int>(random() % 900));
    std::snprintf(item.szPhone[slot], sizeof item.szPhone[slot], "%d", 1000000 + static_cast<int>(random() % 8999999));
  }
  item.bPrivate = static_cast<int32_t>(random() % 2);
  item.nBirthMonth = 1 + static_cast<int32_t>(random() % 12);
  item.nBirthDay = 1 + static_cast<int32_t>(random() % 28);
  item.nBirthYear = random() % 3 == 0 ? 0 : 1900 + static_cast<int32_t>(random() % 120);
  if (random() % 2) {
    item.nAnnivMonth = 1 + static_cast<int32_t>(random() % 12);
    item.nAnnivDay = 1 + static_cast<int32_t>(random() % 28);
    item.nAnnivYear = 1990 + static_cast<int32_t>(random() % 30);
  }
  const std::string note = word(40) + "\r\n" + word(40);
  texts.note.assign(note.begin(), note.end());
  texts.note.push_back('\0');
  item.nNoteLen = static_cast<int32_t>(texts.note.size());
}

TEST(VcardMappingTest, RandomRecordsKeepEveryMappedFieldThroughBothVersions) {
  std::mt19937 random(99);
  for (int round = 0; round < 200; ++round) {
    AbItem item;
    ContactTexts texts;
    random_record(random, item, texts);
    for (int version : {3, 4}) {
      SCOPED_TRACE("round " + std::to_string(round) + " version " + std::to_string(version));
      std::string text;
      ASSERT_TRUE(record_to_vcard(item, texts, {}, "uid-1", version, context(), text));
      ReadCard read;
      ASSERT_EQ(vcard_to_record(text, context(), read), CardError::kNone) << text;
      const AbItem& back = read.item;
      EXPECT_STREQ(back.szLastName, item.szLastName);
      EXPECT_STREQ(back.szFirstName, item.szFirstName);
      EXPECT_STREQ(back.szMiddleName, item.szMiddleName);
      EXPECT_STREQ(back.szCompany, item.szCompany);
      EXPECT_STREQ(back.szDepartment, item.szDepartment);
      EXPECT_STREQ(back.szJobTitle, item.szJobTitle);
      EXPECT_STREQ(back.szNickname, item.szNickname);
      EXPECT_STREQ(back.szWebPage, item.szWebPage);
      EXPECT_STREQ(back.szSpouse, item.szSpouse);
      EXPECT_STREQ(back.szOffice, item.szOffice);
      EXPECT_STREQ(back.szSkypeName, item.szSkypeName);
      EXPECT_STREQ(back.szCategories, item.szCategories);
      for (int i = 0; i < 4; ++i) EXPECT_STREQ(back.szCustom1to4[i], item.szCustom1to4[i]);
      for (int i = 0; i < 4; ++i) EXPECT_STREQ(back.szCustom5to8[i], item.szCustom5to8[i]);
      for (int slot = 0; slot < 3; ++slot) {
        EXPECT_STREQ(back.szEmail[slot], item.szEmail[slot]);
        EXPECT_STREQ(back.szStreet[slot], item.szStreet[slot]);
        EXPECT_STREQ(back.szCity[slot], item.szCity[slot]);
        EXPECT_STREQ(back.szState[slot], item.szState[slot]);
        EXPECT_STREQ(back.szPostalCode[slot], item.szPostalCode[slot]);
        EXPECT_STREQ(back.szCountry[slot], item.szCountry[slot]);
      }
      EXPECT_EQ(back.nDefaultEmail, item.nDefaultEmail);
      EXPECT_EQ(back.nDefaultAddress, item.nDefaultAddress);
      for (int slot = 0; slot < 12; ++slot) {
        EXPECT_STREQ(back.szPhone[slot], item.szPhone[slot]) << slot;
        EXPECT_STREQ(back.szPhoneArea[slot], item.szPhoneArea[slot]) << slot;
        if (item.szPhone[slot][0] != '\0') {
          EXPECT_EQ(back.nPhoneCountry[slot], item.nPhoneCountry[slot]) << slot;
        }
      }
      EXPECT_EQ(back.nNameOrder, item.nNameOrder);
      EXPECT_EQ(back.bPrivate, item.bPrivate);
      EXPECT_EQ(back.nBirthMonth, item.nBirthMonth);
      EXPECT_EQ(back.nBirthDay, item.nBirthDay);
      EXPECT_EQ(back.nBirthYear, item.nBirthYear);
      EXPECT_EQ(back.nAnnivMonth, item.nAnnivMonth);
      EXPECT_EQ(back.nAnnivDay, item.nAnnivDay);
      EXPECT_EQ(back.nAnnivYear, item.nAnnivYear);
      EXPECT_EQ(note_of(read), std::string(texts.note.data()));
      EXPECT_EQ(read.uid, "uid-1");
      EXPECT_TRUE(read.kept.empty() || ::testing::Test::HasFailure()) << text;
    }
  }
}

}  // namespace
}  // namespace voxal
