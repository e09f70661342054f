#include "server/carddav/dav_cards.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>

#include "server/carddav/dav_card.h"
#include "server/carddav/dav_xml.h"
#include "server/client/change_tracking.h"
#include "server/core/clock.h"
#include "server/core/event_log.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/exchange/vcard_mapping.h"
#include "server/storage/abook.h"
#include "server/storage/dav_state.h"
#include "server/storage/logons.h"

namespace voxal::dav {

namespace {

constexpr const char* kVcardType = "text/vcard; charset=utf-8";
// A new card named "<n>.vcf" past the book's last ID raises that ID to n, so
// no later contact gets n and shares the name. Raising leaves at least this
// many IDs for later contacts; names above that are refused.
constexpr int32_t kContactIdsKeptFree = 1 << 24;
constexpr int32_t kHighestClaimableId = INT32_MAX - kContactIdsKeptFree;

// What a card address names in the request's book.
struct CardAtTarget {
  int32_t id = 0;        // the contact, 0 for none
  size_t index = 0;      // its position
  bool hidden = false;   // a private contact the book does not show
  const DavGroup* group = nullptr;
  bool exists() const { return id != 0 || group != nullptr; }
};

CardAtTarget find_card(const DavContext& context) {
  CardAtTarget found;
  const AbookData& book = *context.book;
  if (const DavGroup* group = dav_find_group(book.dav, context.target.card)) {
    found.group = group;
    return found;
  }
  const int32_t id = dav_find_resource(book, context.target.card);
  if (id == 0) return found;
  const int position = find_contact_position(book, id);
  if (position < 0) return found;
  found.id = id;
  found.index = static_cast<size_t>(position);
  found.hidden = !dav_contact_visible(book, book.contacts[found.index]);
  return found;
}

std::string current_etag(const DavContext& context, const CardAtTarget& card) {
  if (card.group != nullptr) return dav_group_etag(context.book->dav, *card.group);
  if (card.id != 0) return dav_etag(context.book->dav, card.id);
  return std::string();
}

// Whether one entry of an If-Match / If-None-Match list matches the current
// entity tag; weak tags match only where weak comparison is allowed.
bool tag_matches(std::string_view entry, const std::string& current, bool weak_allowed) {
  if (current.empty()) return false;
  if (entry.size() >= 2 && (entry[0] == 'W' || entry[0] == 'w') && entry[1] == '/') {
    if (!weak_allowed) return false;
    entry.remove_prefix(2);
  }
  return entry == current;
}

// Calls on_entry for each element of an entity-tag list: "*", a tag with
// its quotes (and W/), or an unreadable element as it stands. A comma inside
// a tag's quotes belongs to the tag.
template <class OnEntry>
void for_each_list_entry(std::string_view value, OnEntry on_entry) {
  size_t at = 0;
  while (at < value.size()) {
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t' || value[at] == ',')) ++at;
    const size_t start = at;
    if (value.size() - at >= 2 && (value[at] == 'W' || value[at] == 'w') && value[at + 1] == '/') at += 2;
    if (at < value.size() && value[at] == '"') {
      const size_t close = value.find('"', at + 1);
      at = close == std::string_view::npos ? value.size() : close + 1;
    }
    while (at < value.size() && value[at] != ',') ++at;
    const std::string_view entry = trim_white_space(value.substr(start, at - start));
    if (!entry.empty()) on_entry(entry);
  }
}

enum class Precondition { kPass, kFailed, kNotModified };

// If-Match (strong comparison) and If-None-Match (weak) against the card's
// current entity tag, empty when there is no card.
Precondition check_preconditions(const Request& request, const std::string& current, bool safe_method) {
  const std::string_view headers(request.receive_buffer.data(), static_cast<size_t>(request.header_length));
  if (evaluate_condition(headers, "If-Match", current, false) == Condition::kNotMatched) return Precondition::kFailed;
  if (evaluate_condition(headers, "If-None-Match", current, true) == Condition::kMatched) {
    return safe_method ? Precondition::kNotModified : Precondition::kFailed;
  }
  return Precondition::kPass;
}

int answer_precondition_failed(Request& request) {
  return answer_plain(request, "412 Precondition Failed", "The card has changed");
}

int answer_not_found(Request& request) { return answer_plain(request, "404 Not Found", "Not Found"); }

// The version a client asks for in Accept ("text/vcard;version=4.0"), 0 for
// none.
int accepted_version(const Request& request) {
  std::string_view accept;
  if (find_header_field(request.receive_buffer.data(), static_cast<size_t>(request.header_length), "Accept",
                        &accept) == 0) {
    return 0;
  }
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const size_t semicolon = range.find(';');
    const std::string_view type = trim_white_space(range.substr(0, semicolon));
    if (type.size() != 10 || strncasecmp(type.data(), "text/vcard", 10) != 0) continue;
    int version = 0;
    bool refused = false;
    std::string_view parameters = semicolon == std::string_view::npos ? std::string_view() : range.substr(semicolon + 1);
    while (!parameters.empty()) {
      const size_t next = parameters.find(';');
      const std::string_view parameter = trim_white_space(parameters.substr(0, next));
      parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
      if (parameter == "version=4.0" || parameter == "version=\"4.0\"") version = 4;
      if (parameter == "version=3.0" || parameter == "version=\"3.0\"") version = 3;
      if (parameter == "q=0" || parameter == "q=0.0" || parameter == "q=0.00" || parameter == "q=0.000") refused = true;
    }
    if (version != 0 && !refused) return version;
  }
  return 0;
}

// The caller as the card mapping sees it: phone numbers are read and
// written for the user's home country.
CardContext card_context_of(const DavContext& context) {
  if (context.caller.credentials != DavCredentials::kValid) {
    return make_card_context(context.installation, nullptr, *context.book);
  }
  LogonHandle logon{};
  copy_field(logon.block.szUsername, context.caller.user.c_str());
  copy_field(logon.szInstallation, context.installation->szName);
  return make_card_context(context.installation, &logon, *context.book);
}

std::string card_href(const DavContext& context, const std::string& name) {
  return dav_card_href(context.target.installation, context.target.book, name);
}

unsigned card_privileges(int level) {
  return privileges_of_level(level) & (kPrivilegeRead | kPrivilegeWriteContent | kPrivilegeUnbind);
}

DavResourceView make_view(const DavContext& context, const std::string& name, const std::string& etag) {
  DavResourceView view{card_href(context, name), {}};
  view.properties.push_back({kDavNamespace, "getetag", xml_escape(etag)});
  view.properties.push_back({kDavNamespace, "getcontenttype", kVcardType});
  view.properties.push_back({kDavNamespace, "resourcetype", ""});
  view.properties.push_back(
      {kDavNamespace, "current-user-privilege-set", privilege_set_xml(card_privileges(context.level))});
  return view;
}

// The media type of a PUT body: a vCard type in UTF-8 (or none named).
bool supported_media_type(const Request& request) {
  std::string_view value;
  if (find_header_field(request.receive_buffer.data(), static_cast<size_t>(request.header_length), "Content-Type",
                        &value) == 0) {
    return true;
  }
  const size_t semicolon = value.find(';');
  const std::string_view type = trim_white_space(value.substr(0, semicolon));
  static const char* const kTypes[] = {"text/vcard", "text/x-vcard", "text/directory"};
  bool known = false;
  for (const char* candidate : kTypes) {
    known = known || (type.size() == std::strlen(candidate) && strncasecmp(type.data(), candidate, type.size()) == 0);
  }
  if (!known) return false;
  std::string_view parameters = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
  while (!parameters.empty()) {
    const size_t next = parameters.find(';');
    std::string_view parameter = trim_white_space(parameters.substr(0, next));
    parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
    if (parameter.size() < 8 || strncasecmp(parameter.data(), "charset=", 8) != 0) continue;
    std::string_view charset = parameter.substr(8);
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
    if (charset.size() != 5 || strncasecmp(charset.data(), "utf-8", 5) != 0) return false;
  }
  return true;
}

int answer_card_error(Request& request, CardError error) {
  switch (error) {
    case CardError::kNoMemory:
      return answer_plain(request, "500 Internal Server Error", "Out of memory");
    case CardError::kVersion:
    case CardError::kInvalidUtf8:
      return send_dav_answer(request, "415 Unsupported Media Type", "", error_body("<C:supported-address-data/>"),
                             kXmlType);
    default:
      return send_dav_answer(request, "400 Bad Request", "", error_body("<C:valid-address-data/>"), kXmlType);
  }
}

// A kept whole line saying the card is a group: KIND:group (4.0) or
// X-ADDRESSBOOKSERVER-KIND:group (3.0), with or without a property group.
bool is_group_line(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  name = name.substr(0, name.find(';'));
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  const std::string_view value = trim_white_space(line.substr(colon + 1));
  const bool kind = (name.size() == 4 && strncasecmp(name.data(), "KIND", 4) == 0) ||
                    (name.size() == 24 && strncasecmp(name.data(), "X-ADDRESSBOOKSERVER-KIND", 24) == 0);
  return kind && value.size() == 5 && strncasecmp(value.data(), "group", 5) == 0;
}

bool is_group_card(const ReadCard& read) {
  for (const KeptLine& kept : read.kept) {
    if (kept.field == kKeptWholeLine && is_group_line(kept.line)) return true;
  }
  return false;
}

void log_change(const DavContext& context, const char* method) {
  LogCommand("CardDAV %s: %s : %s : %s", method, context.installation->szName, context.book->szAbookName,
             context.target.card.c_str());
}

std::string etag_header(const std::string& etag) { return etag.empty() ? std::string() : "ETag: " + etag + "\r\n"; }

const char* caller_user(const DavContext& context) {
  return context.caller.credentials == DavCredentials::kValid ? context.caller.user.c_str() : "";
}

// The contact the card becomes, added as ADDCONTACT adds one: the next nID
// (or claimed_id, the one its name claims), created and modified now by the
// caller.
bool add_contact(DavContext& context, ReadCard& read, int32_t claimed_id, int32_t& id) {
  AbookData& book = *context.book;
  AbItem item = read.item;
  item.nID = claimed_id != 0 ? claimed_id : book.header.nLastID + 1;
  const ContactTime now = contact_time_now();
  item.stCreated = item.stModified = now;
  std::memset(item.szModifiedBy, 0, sizeof item.szModifiedBy);
  copy_field(item.szModifiedBy, caller_user(context));
  if (!append_contact(book, item, read.texts.note.data(), read.texts.note.size(), nullptr, 0, "CardDAV PUT")) {
    return false;
  }
  book.header.nLastID = item.nID;
  id = item.nID;
  return true;
}

// The contact takes the card's fields as EDITCONTACT takes a record; what a
// card cannot carry (the client's extra block, the shown phones, the IM
// address, the creation) stays as it was.
bool edit_contact(DavContext& context, ReadCard& read, size_t index) {
  AbookData& book = *context.book;
  const AbItem& old = book.contacts[index];
  AbItem item = read.item;
  item.nID = old.nID;
  item.stCreated = old.stCreated;
  std::memcpy(item.nShownPhone, old.nShownPhone, sizeof item.nShownPhone);
  std::memcpy(item.szIMAddress, old.szIMAddress, sizeof item.szIMAddress);
  std::memcpy(item.reserved, old.reserved, sizeof item.reserved);
  item.stModified = contact_time_now();
  std::memset(item.szModifiedBy, 0, sizeof item.szModifiedBy);
  copy_field(item.szModifiedBy, caller_user(context));
  ContactTexts& texts = book.texts[index];
  try {
    texts.note = read.texts.note;
    if (texts.note.empty()) texts.note.assign(1, '\0');
  } catch (const std::bad_alloc&) {
    LogAllocFailure("CardDAV PUT", static_cast<long long>(read.texts.note.size()));
    return false;
  }
  item.nNoteLen = static_cast<int32_t>(texts.note.size());
  item.nExtraLen = static_cast<int32_t>(texts.extra.size());
  item.note_address = item.extra_address = 0;
  book.contacts[index] = item;
  return true;
}

}  // namespace

Condition evaluate_condition(std::string_view headers, const char* field, const std::string& current,
                             bool weak_allowed) {
  bool present = false;
  bool matched = false;
  for_each_header_field(headers.data(), headers.size(), field, [&](std::string_view value) {
    present = true;
    for_each_list_entry(value, [&](std::string_view entry) {
      // "*" matches any current card.
      if (entry == "*" ? !current.empty() : tag_matches(entry, current, weak_allowed)) matched = true;
    });
    return !matched;
  });
  if (!present) return Condition::kAbsent;
  return matched ? Condition::kMatched : Condition::kNotMatched;
}

unsigned put_privileges_needed(const DavContext& context) {
  if (context.book == nullptr || context.target.kind != DavResource::kCard) return kPrivilegeBind;
  return find_card(context).exists() ? kPrivilegeWriteContent : kPrivilegeBind;
}

int answer_card_get(Request& request, DavContext& context) {
  const bool head_only = request.method == kMethodHead;
  const CardAtTarget card = find_card(context);
  if (!card.exists() || card.hidden) return answer_not_found(request);
  const std::string etag = current_etag(context, card);
  switch (check_preconditions(request, etag, true)) {
    case Precondition::kFailed: return answer_precondition_failed(request);
    case Precondition::kNotModified: return send_dav_answer(request, "304 Not Modified", etag_header(etag), "", nullptr);
    case Precondition::kPass: break;
  }
  if (card.group != nullptr) {
    return send_dav_answer(request, "200 OK", etag_header(etag), card.group->card, kVcardType, head_only);
  }
  std::string text;
  if (!dav_served_card(*context.book, card.index, accepted_version(request), card_context_of(context), text)) {
    return answer_plain(request, "500 Internal Server Error", "The card cannot be made now");
  }
  return send_dav_answer(request, "200 OK", etag_header(etag), text, kVcardType, head_only);
}

int answer_card_put(Request& request, DavContext& context) {
  AbookData& book = *context.book;
  const CardAtTarget card = find_card(context);
  // A private contact the book hides is not there for the caller, and its
  // name cannot be taken by another card either.
  if (card.hidden) return answer_plain(request, "403 Forbidden", "The name is taken");
  if (check_preconditions(request, current_etag(context, card), false) != Precondition::kPass) {
    return answer_precondition_failed(request);
  }
  if (!supported_media_type(request)) {
    return send_dav_answer(request, "415 Unsupported Media Type", "", error_body("<C:supported-address-data/>"),
                           kXmlType);
  }
  const std::string_view body = request_body(request);
  ReadCard read;
  const CardError error = vcard_to_record(body, card_context_of(context), read);
  if (error != CardError::kNone) {
    LogEvent("CardDAV: refused the card %s of %s from %s: %s", context.target.card.c_str(), book.szAbookName,
             peer_dotted_address(request).c_str(), card_error_text(error));
    return answer_card_error(request, error);
  }
  const bool group = is_group_card(read);
  if (card.exists() && group != (card.group != nullptr)) {
    return answer_plain(request, "409 Conflict", "A group card and a contact card cannot replace each other");
  }
  if (!read.uid.empty()) {
    const int32_t holder = dav_find_uid(book, read.uid);
    const std::string group_holder = dav_find_group_uid(book.dav, read.uid);
    std::string holder_name;
    if (holder != 0 && holder != card.id) holder_name = dav_resource_name(book.dav, holder);
    if (!group_holder.empty() && (card.group == nullptr || group_holder != card.group->name)) holder_name = group_holder;
    if (!holder_name.empty()) {
      return send_dav_answer(request, "409 Conflict", "",
                             error_body("<C:no-uid-conflict>" + href_xml(card_href(context, holder_name)) +
                                        "</C:no-uid-conflict>"),
                             kXmlType);
    }
  }

  // A name "<n>.vcf" of a new card is the one contact n would have: n is
  // claimed so no later contact takes it (the new contact itself takes it).
  int32_t claimed_id = 0;
  if (!card.exists()) {
    const int32_t named = dav_contact_id_of_name(context.target.card);
    if (named > book.header.nLastID) {
      if (named > kHighestClaimableId) {
        return answer_plain(request, "409 Conflict", "This name is kept for a contact the book adds later");
      }
      claimed_id = named;
    }
  }

  const char* status = card.exists() ? "204 No Content" : "201 Created";
  if (group) {
    if (!dav_put_group(book, context.target.card, read.uid, body)) {
      return answer_plain(request, "500 Internal Server Error", "The card cannot be stored now");
    }
    if (claimed_id != 0) book.header.nLastID = claimed_id;
    book.bDirty = true;
    log_change(context, "PUT");
    const DavGroup* stored = dav_find_group(book.dav, context.target.card);
    return send_dav_answer(request, status, etag_header(dav_group_etag(book.dav, *stored)), "", nullptr);
  }

  int32_t id = card.id;
  if (card.exists()) {
    if (!edit_contact(context, read, card.index)) {
      book.bDirty = true;
      return answer_plain(request, "500 Internal Server Error", "The card cannot be stored now");
    }
  } else if (!add_contact(context, read, claimed_id, id)) {
    book.bDirty = true;
    return answer_plain(request, "500 Internal Server Error", "The card cannot be stored now");
  }
  book.bDirty = true;
  // Stamps the new revision (which drops the card kept from before) and
  // tells the desktop sessions.
  if (!record_contacts_changed(*context.installation, nullptr, book.szAbookName, {&id, 1})) {
    LogAllocFailure("CardDAV PUT 2", static_cast<long long>(sizeof(int32_t)));
  }
  const DavContact* before = dav_contact(book, id);
  const std::string name = card.exists() ? (before != nullptr ? before->name : std::string()) : context.target.card;
  const std::string uid = !read.uid.empty() ? read.uid : (before != nullptr ? before->uid : std::string());
  DavContact* stored = nullptr;
  if (dav_set_names(book, id, name, uid)) stored = dav_contact(book, id);
  if (stored != nullptr) {
    try {
      stored->kept = std::move(read.kept);
      stored->card.assign(body);
      stored->card_revision = stored->revision;
    } catch (const std::bad_alloc&) {
      // Rendered from the record from now on.
      LogAllocFailure("CardDAV PUT 3", static_cast<long long>(body.size()));
      stored->card.clear();
      stored->card_revision = 0;
    }
  }
  log_change(context, "PUT");
  std::string headers = etag_header(dav_etag(book.dav, id));
  if (!card.exists()) headers += "Location: " + card_href(context, dav_resource_name(book.dav, id)) + "\r\n";
  return send_dav_answer(request, status, headers, "", nullptr);
}

int answer_card_delete(Request& request, DavContext& context) {
  AbookData& book = *context.book;
  const CardAtTarget card = find_card(context);
  if (!card.exists() || card.hidden) return answer_not_found(request);
  if (check_preconditions(request, current_etag(context, card), false) != Precondition::kPass) {
    return answer_precondition_failed(request);
  }
  if (card.group != nullptr) {
    if (!dav_delete_group(book, context.target.card)) {
      return answer_plain(request, "500 Internal Server Error", "The card cannot be removed now");
    }
  } else {
    const int32_t id = card.id;
    remove_contact(book, card.index);
    if (!record_contacts_deleted(*context.installation, nullptr, book.szAbookName, {&id, 1})) {
      LogAllocFailure("CardDAV DELETE", static_cast<long long>(sizeof(int32_t)));
    }
  }
  book.bDirty = true;
  log_change(context, "DELETE");
  return send_dav_answer(request, "204 No Content", "", "", nullptr);
}

bool card_view(const DavContext& context, DavResourceView& view) {
  const CardAtTarget card = find_card(context);
  if (!card.exists() || card.hidden) return false;
  const std::string name = card.group != nullptr ? card.group->name : dav_resource_name(context.book->dav, card.id);
  view = make_view(context, name, current_etag(context, card));
  return true;
}

bool add_card_views(const DavContext& context, std::vector<DavResourceView>& views) {
  const AbookData& book = *context.book;
  try {
    views.reserve(views.size() + book.contacts.size() + book.dav.groups.size());
    for (const AbItem& item : book.contacts) {
      if (!dav_contact_visible(book, item)) continue;
      views.push_back(make_view(context, dav_resource_name(book.dav, item.nID), dav_etag(book.dav, item.nID)));
    }
    dav_for_each_group(book.dav, [&](const DavGroup& group) {
      views.push_back(make_view(context, group.name, dav_group_etag(book.dav, group)));
    });
  } catch (const std::bad_alloc&) {
    LogAllocFailure("add_card_views", static_cast<long long>(book.contacts.size() * sizeof(DavResourceView)));
    return false;
  }
  return true;
}

}  // namespace voxal::dav
