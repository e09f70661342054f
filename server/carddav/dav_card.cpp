/*
 * Chooses the vCard text served for a contact in a CardDAV book and the vCard version it is in.
 * The stored text is sent as it is when it matches the record and the asked version; otherwise
 * record_to_vcard builds fresh text from the record, its texts and any kept lines. The version
 * helpers read the VERSION line of stored text, and dav_contact_visible hides private contacts
 * unless the book shows them.
 */
#include "server/carddav/dav_card.h"

#include <new>
#include <span>
#include <strings.h>

#include "server/core/event_log.h"
#include "server/storage/dav_state.h"

namespace voxal::dav {

bool dav_contact_visible(const AbookData& book, const AbItem& item) {
  return item.bPrivate == 0 || book.header.bShowingPrivate != 0;
}

// The first line starting with VERSION:, in any case, decides. Its value, after a trailing CR is
// dropped, must be exactly "4.0" or "3.0"; anything else, or no such line, gives 0.
int card_text_version(std::string_view card) {
  // VERSION follows BEGIN:VCARD; a folded or late VERSION line is still found.
  for (size_t start = 0; start < card.size();) {
    size_t end = card.find('\n', start);
    if (end == std::string_view::npos) end = card.size();
    std::string_view line = card.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 8 && strncasecmp(line.data(), "VERSION:", 8) == 0) {
      const std::string_view value = line.substr(8);
      if (value == "4.0") return 4;
      if (value == "3.0") return 3;
      return 0;
    }
    start = end + 1;
  }
  return 0;
}

int dav_stored_version(const AbookData& book, int32_t id) {
  const DavContact* contact = dav_contact(book, id);
  // No stored text counts as 3, and only text that reads 4.0 counts as 4, so a 0 from
  // card_text_version also falls back to 3.
  if (contact == nullptr || contact->card.empty()) return 3;
  return card_text_version(contact->card) == 4 ? 4 : 3;
}

bool dav_served_card(const AbookData& book, size_t index, int version, const CardContext& context,
                     std::string& out) {
  const AbItem& item = book.contacts[index];
  const DavContact* contact = dav_contact(book, item.nID);
  const int stored = dav_stored_version(book, item.nID);
  // Version 0 asks for whatever version the stored text holds.
  if (version == 0) version = stored;
  try {
    // Stored text is sent verbatim only while card_revision equals revision and it is in the asked
    // version. A current 4.0 card requested as version 3 is therefore rebuilt.
    if (contact != nullptr && !contact->card.empty() && contact->card_revision == contact->revision &&
        version == stored) {
      out = contact->card;
      return true;
    }
    const std::span<const KeptLine> kept =
        contact != nullptr ? std::span<const KeptLine>(contact->kept) : std::span<const KeptLine>();
    return record_to_vcard(item, book.texts[index], kept, dav_uid(book.dav, item.nID), version, context, out);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("dav_served_card", static_cast<long long>(out.capacity()));
    return false;
  }
}

}  // namespace voxal::dav
