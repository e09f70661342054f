// The card CardDAV serves for a contact, shared by GET and the reports: the
// card as its client sent it while the contact is unchanged since, else the
// record rendered with the lines kept for it. Private contacts are seen as
// the pages see them.
#pragma once

#include <cstddef>
#include <string>

#include "server/exchange/vcard_mapping.h"
#include "server/storage/abook.h"

namespace voxal::dav {

// Private contacts are visible only while the book shows private contacts.
bool dav_contact_visible(const AbookData& book, const AbItem& item);

// The vCard version (3 or 4) of a card text, 0 when it names none.
int card_text_version(std::string_view card);

// The version a contact is served in when the client asks for none: the
// version it was last sent in over CardDAV, else 3.0.
int dav_stored_version(const AbookData& book, int32_t id);

// The card of the contact at position index, in version 3 or 4 (0: the
// stored version). False on memory exhaustion (logged).
bool dav_served_card(const AbookData& book, size_t index, int version, const CardContext& context,
                     std::string& out);

}  // namespace voxal::dav
