// Which contacts a search finds: a case-blind substring test over the texts a
// contact shows in one group of fields (addresses and phones in their
// formatted form, dates as their list cells), in book order, private
// contacts left out when the book hides them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/web/contact_list.h"

namespace voxal {

constexpr int kSearchAllFields = 0;
constexpr int kSearchNameFields = 1;
constexpr int kSearchAddressFields = 2;
constexpr int kSearchPhoneNumbers = 3;
constexpr int kSearchEmailAddresses = 4;
constexpr int kSearchWebAddress = 5;
constexpr int kSearchNotes = 6;
constexpr int kSearchCategories = 7;
constexpr int kSearchBusinessFields = 8;
constexpr int kSearchPersonalFields = 9;
constexpr int kSearchChatFields = 10;
constexpr int kSearchCustomFields = 11;
constexpr int kSearchGroupCount = 12;

constexpr size_t kSearchTextLimit = 255;

// The group a SEARCHIN text names, or -1 when it is absent, a word or
// outside 0..11.
int parse_search_group(std::string_view text);

// True when text contains needle, where needle is already in upper case and
// ASCII letters of text compare without regard to case; other bytes must be
// equal.
bool contains_upper(std::string_view text, std::string_view upper_needle);

// True when a text of the group (every group in order for group 0) contains
// the needle (upper case, non-empty).
bool contact_matches_search(const HomeCountry& viewer, const AbookData& book, size_t index, int group,
                            std::string_view upper_needle);

// The contacts that match, in book order: none when the text is empty or
// the group is not 0..11; private ones only when the book shows them.
void search_contacts(const HomeCountry& viewer, const AbookData& book, int group, std::string_view text,
                     ContactIndexes& out);

}  // namespace voxal
