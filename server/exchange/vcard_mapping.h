// One vCard 3.0 or 4.0 (UTF-8) to one contact record and back, for CardDAV.
// Values are converted between UTF-8 and the book's character set; whatever
// has no place in the record, or did not fit, is returned as kept lines and
// put back when the card is rendered while its field still holds what the
// line produced. Knows nothing of HTTP.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/storage/abook.h"
#include "server/storage/countries.h"
#include "server/storage/dav_state.h"

namespace voxal {

// The record fields a mapped vCard line fills; the field number of a kept
// line (KeptLine::field) is one of these.
enum MappedField : uint16_t {
  kMapName = 0,        // N
  kMapFullName,        // FN (decides nNameOrder)
  kMapOrganisation,    // ORG
  kMapTitle,           // TITLE
  kMapNickname,        // NICKNAME
  kMapNote,            // NOTE
  kMapUrl,             // URL
  kMapCategories,      // CATEGORIES
  kMapBirthday,        // BDAY
  kMapAnniversary,     // ANNIVERSARY (4.0), X-ANNIVERSARY (3.0)
  kMapEmail0,          // EMAIL slots 0..2
  kMapEmail1,
  kMapEmail2,
  kMapPhone0,          // TEL slots 0..11
  kMapPhone11 = kMapPhone0 + 11,
  kMapAddress0,        // ADR slots 0..2
  kMapAddress1,
  kMapAddress2,
  kMapClass,           // CLASS
  kMapSkype,           // X-SKYPE
  kMapSpouse,          // X-SPOUSE
  kMapOffice,          // X-VOXAL-OFFICE
  kMapCustom0,         // X-VOXAL-CUSTOM1..8
  kMapCustom7 = kMapCustom0 + 7,
  kMapFieldCount,
};

enum class CardError {
  kNone,
  kNotOneCard,    // no BEGIN:VCARD, or more than one card
  kNoEnd,         // the card has no END:VCARD
  kNulByte,
  kInvalidUtf8,
  kVersion,       // VERSION missing or other than 3.0 / 4.0
  kTooLarge,      // a UID, resource or kept data beyond the limits
  kNoMemory,
};
const char* card_error_text(CardError error);

// What reading and writing depend on besides the card.
struct CardContext {
  HomeCountry viewer;            // the caller's country for phone numbers
  std::string charset;           // the book's character set
};
CardContext make_card_context(const Installation* installation, const LogonHandle* logon, const AbookData& book);

// A card read into a record: the record starts as a new contact
// (initialize_new_abitem) and receives every mapped property.
struct ReadCard {
  AbItem item;
  ContactTexts texts;
  std::vector<KeptLine> kept;
  std::string uid;
  int version = 3;  // 3 or 4
};
CardError vcard_to_record(std::string_view card, const CardContext& context, ReadCard& out);

// Renders a contact as vCard 3.0 or 4.0: the record's fields, each kept line
// in place of its field's own line while the field holds what the line
// produced, then the kept whole lines. CR LF line ends, lines folded at 75
// octets.
bool record_to_vcard(const AbItem& item, const ContactTexts& texts, std::span<const KeptLine> kept,
                     std::string_view uid, int version, const CardContext& context, std::string& out);

}  // namespace voxal
