// Small books for the import and export tests: a book in memory with its web
// settings, a viewer in the United States, contacts built field by field.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "server/core/fallible.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/storage/web_settings.h"

namespace voxal {

// An installation whose anonymous user lives in the United States without
// an area code: exports and imports without a logon see it.
inline Installation& us_installation() {
  static Installation installation;
  installation.nDefaultCountryCode = 1;
  installation.szDefaultAreaCode[0] = '\0';
  return installation;
}

inline void make_book(AbookData& book, const char* charset = "windows-1252") {
  book.contacts.clear();
  book.texts.clear();
  std::strcpy(book.szAbookName, "Friends");
  initialize_web_settings(book.web);
  std::strcpy(book.web.record.szCharset, charset);
  book.header.nLastID = 0;
  book.header.bShowingPrivate = 1;
}

inline AbItem blank_contact() {
  AbItem item;
  ContactTexts texts;
  EXPECT_TRUE(initialize_new_abitem(item, texts));
  return item;
}

inline void add_contact(AbookData& book, AbItem item, std::string_view note = {}) {
  item.nID = ++book.header.nLastID;
  std::string text(note);
  ASSERT_TRUE(append_contact(book, item, text.c_str(), text.size() + 1, nullptr, 0, "test"));
}

template <class Bytes>
std::string text_of(const Bytes& bytes) {
  return std::string(bytes.data(), bytes.size());
}

inline std::string note_text(const AbookData& book, size_t index) {
  const ByteVector& note = book.texts[index].note;
  return std::string(note.data(), strnlen(note.data(), note.size()));
}

template <size_t N>
void set_text(char (&field)[N], std::string_view text) {
  ASSERT_LT(text.size(), N);
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
}

}  // namespace voxal
