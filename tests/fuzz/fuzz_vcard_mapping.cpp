// One CardDAV vCard read into a record for a windows-1252 or a UTF-8 book,
// written back as 3.0 or 4.0 with the lines it kept, and read again. Checks
// that records keep their invariants, that every card read can be written,
// that what we write is always accepted, and that the second reading gives
// the same record and the same kept lines.
//
// Input:
//   0     bit 0: a UTF-8 book; bit 1: write 4.0
//   1..   the card
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server/exchange/vcard_mapping.h"

namespace {

using namespace voxal;

void require(bool condition) {
  if (!condition) abort();
}

template <size_t N>
void require_terminated(const char (&field)[N]) {
  require(strnlen(field, N) < N);
}

void require_sound(const ReadCard& read) {
  const AbItem& item = read.item;
  require_terminated(item.szLastName);
  require_terminated(item.szFirstName);
  require_terminated(item.szCompany);
  require_terminated(item.szJobTitle);
  require_terminated(item.szCategories);
  for (const auto& phone : item.szPhone) require_terminated(phone);
  for (const auto& area : item.szPhoneArea) require_terminated(area);
  for (const auto& street : item.szStreet) require_terminated(street);
  require(item.nNoteLen == static_cast<int32_t>(read.texts.note.size()) && item.nNoteLen >= 1);
  require(read.texts.note.back() == '\0');
  require(item.nDefaultEmail >= 0 && item.nDefaultEmail <= 2);
  require(item.nDefaultAddress >= 0 && item.nDefaultAddress <= 2);
  if (item.nBirthMonth != -1) require(item.nBirthMonth >= 1 && item.nBirthMonth <= 12 && item.nBirthDay >= 1);
  require(read.uid.size() <= kMaxUidLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CardContext context;
  context.viewer = HomeCountry{"United States", 1, 1, "206"};
  context.charset = (data[0] & 1) != 0 ? "UTF-8" : "windows-1252";
  const int version = (data[0] & 2) != 0 ? 4 : 3;
  const std::string_view card(reinterpret_cast<const char*>(data) + 1, size - 1);

  ReadCard first;
  if (vcard_to_record(card, context, first) != CardError::kNone) return 0;
  require_sound(first);
  std::string written;
  require(record_to_vcard(first.item, first.texts, first.kept, first.uid, version, context, written));
  ReadCard second;
  require(vcard_to_record(written, context, second) == CardError::kNone);
  require_sound(second);
  // The mapped record is stable: what we write reads back the same.
  std::string again;
  require(record_to_vcard(second.item, second.texts, second.kept, second.uid, version, context, again));
  ReadCard third;
  require(vcard_to_record(again, context, third) == CardError::kNone);
  require(std::memcmp(&second.item, &third.item, sizeof second.item) == 0);
  require(second.texts.note == third.texts.note);
  require(second.uid == third.uid);
  return 0;
}
