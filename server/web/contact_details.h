// The two columns of a contact's details page: business lines, addresses
// with map links, phones, e-mail addresses and the other fields on the left,
// the notes with their web addresses turned into links on the right.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/storage/abook.h"
#include "server/web/contact_format.h"

namespace voxal {

// A notes link is shorter than this.
constexpr size_t kNotesLinkLimit = 255;

struct DetailsColumns {
  std::string left;
  std::string right;
};

void build_details_html(const HomeCountry& viewer, const AbookData& book, size_t index, DetailsColumns& out);

// The notes, escaped with line breaks, where "http://", "https://" and
// "www." (at the start or after a character that is not a letter or digit)
// begin links that open in target; trailing punctuation stays outside.
void append_notes_with_links(std::string& out, std::string_view notes, std::string_view target);

// "_blank" when the book opens links in a new window, else "_top".
const char* details_link_target(const AbookData& book);

}  // namespace voxal
