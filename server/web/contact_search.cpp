/*
 * Decides which contacts match a search text. search_contacts cuts the text at its first NUL or at
 * 255 bytes, upper-cases it once, skips private contacts when the book hides them, and tests each
 * remaining contact in book order with contact_matches_search. That function checks the index and
 * the group, then runs a SearchScan over one group, or over groups 1 to 11 for group 0. SearchScan
 * formats each text into one scratch string and tests it with contains_upper.
 */
#include "server/web/contact_search.h"

#include <algorithm>
#include <cstring>

namespace voxal {

namespace {

// The array as text up to its first NUL, or all N bytes when it holds none.
template <size_t N>
std::string_view field(const char (&text)[N]) {
  return std::string_view(text, strnlen(text, N));
}

inline char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// One contact's texts, group by group; a scratch string keeps formatting
// from allocating per text.
class SearchScan {
 public:
  // item_ is bound to book.contacts[index], so the index must already be in range;
  // contact_matches_search checks it before building a scan.
  SearchScan(const HomeCountry& viewer, const AbookData& book, size_t index, std::string_view needle)
      : viewer_(viewer), book_(book), index_(index), item_(book.contacts[index]), needle_(needle) {}

  // Returns true at the first text of the group that holds the needle, and later texts of that
  // group are not formatted. Group 0 and unknown groups fall to default and give false.
  bool group(int group) {
    switch (group) {
      case kSearchNameFields:
        column_text(viewer_, book_, index_, search_name_column(book_.web.record), scratch_);
        return has(scratch_);
      case kSearchAddressFields:
        for (int slot = 0; slot < 3; ++slot) {
          format_address(viewer_, item_, slot, scratch_);
          if (has(scratch_)) return true;
        }
        return false;
      case kSearchPhoneNumbers:
        for (int slot = 0; slot < 12; ++slot) {
          format_contact_phone(viewer_, item_, slot, scratch_);
          if (has(scratch_)) return true;
        }
        return false;
      case kSearchEmailAddresses:
        return has(field(item_.szEmail[0])) || has(field(item_.szEmail[1])) || has(field(item_.szEmail[2]));
      case kSearchWebAddress: return has(field(item_.szWebPage));
      case kSearchNotes: {
        // Notes live in book_.texts, apart from contacts, so a contact beyond the end of texts has
        // no note. The note is read up to its first NUL.
        if (index_ >= book_.texts.size() || book_.texts[index_].note.empty()) return false;
        const ByteVector& note = book_.texts[index_].note;
        return has(std::string_view(note.data(), strnlen(note.data(), note.size())));
      }
      case kSearchCategories: return has(field(item_.szCategories));
      case kSearchBusinessFields:
        return has(field(item_.szCompany)) || has(field(item_.szDepartment)) || has(field(item_.szJobTitle)) ||
               has(field(item_.szOffice));
      case kSearchPersonalFields:
        if (has(field(item_.szNickname)) || has(field(item_.szSpouse))) return true;
        column_text(viewer_, book_, index_, kColumnBirthday, scratch_);
        if (has(scratch_)) return true;
        column_text(viewer_, book_, index_, kColumnAnniversary, scratch_);
        return has(scratch_);
      case kSearchChatFields: return has(field(item_.szSkypeName)) || has(field(item_.szIMAddress));
      case kSearchCustomFields:
        for (const auto& custom : item_.szCustom1to4) {
          if (has(field(custom))) return true;
        }
        for (const auto& custom : item_.szCustom5to8) {
          if (has(field(custom))) return true;
        }
        return false;
      default: return false;
    }
  }

 private:
  bool has(std::string_view text) const { return contains_upper(text, needle_); }

  const HomeCountry& viewer_;
  const AbookData& book_;
  size_t index_;
  const AbItem& item_;
  std::string_view needle_;
  std::string scratch_;
};

}  // namespace

// "7" gives 7, while "12", "-1" and "abc" all give -1.
int parse_search_group(std::string_view text) {
  int group = -1;
  if (!parse_number(text, group) || group < 0 || group >= kSearchGroupCount) return -1;
  return group;
}

bool contains_upper(std::string_view text, std::string_view upper_needle) {
  if (upper_needle.empty()) return true;
  // This check also keeps last_start from wrapping below zero.
  if (text.size() < upper_needle.size()) return false;
  const char first = upper_needle[0];
  const char first_lower = (first >= 'A' && first <= 'Z') ? static_cast<char>(first + 32) : first;
  const size_t last_start = text.size() - upper_needle.size();
  // Only bytes equal to the needle's first byte, or to its lower-case form when that byte is A-Z,
  // start a comparison. Example: needle "AB" in "xaB" matches at 1.
  for (size_t at = 0; at <= last_start; ++at) {
    if (text[at] != first && text[at] != first_lower) continue;
    size_t matched = 1;
    while (matched < upper_needle.size() && upper_ascii(text[at + matched]) == upper_needle[matched]) ++matched;
    if (matched == upper_needle.size()) return true;
  }
  return false;
}

bool contact_matches_search(const HomeCountry& viewer, const AbookData& book, size_t index, int group,
                            std::string_view upper_needle) {
  if (index >= book.contacts.size() || group < 0 || group >= kSearchGroupCount) return false;
  SearchScan scan(viewer, book, index, upper_needle);
  if (group != kSearchAllFields) return scan.group(group);
  // One scan serves every group, so its scratch string is reused.
  for (int each = kSearchNameFields; each < kSearchGroupCount; ++each) {
    if (scan.group(each)) return true;
  }
  return false;
}

void search_contacts(const HomeCountry& viewer, const AbookData& book, int group, std::string_view text,
                     ContactIndexes& out) {
  out.clear();
  // find returns npos when there is no NUL, which min ignores. Example: "ab\0cd" becomes "ab", and
  // a 300-byte text keeps 255 bytes.
  text = text.substr(0, std::min({text.size(), text.find('\0'), kSearchTextLimit}));
  if (text.empty() || group < 0 || group >= kSearchGroupCount) return;
  std::string needle(text);
  fold_to_upper_ascii(needle);
  // The book's private setting is read once, and private contacts are skipped before any text is
  // formatted.
  const bool show_private = book.header.bShowingPrivate != 0;
  for (size_t index = 0; index < book.contacts.size(); ++index) {
    if (!show_private && book.contacts[index].bPrivate != 0) continue;
    if (contact_matches_search(viewer, book, index, group, needle)) out.push_back(static_cast<uint32_t>(index));
  }
}

}  // namespace voxal
