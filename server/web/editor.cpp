/*
 * Serves three contact commands. EDITOR assembles the edit form from a head template, the shown
 * sections in the book's order and an end template, then merges the record's fields. EDITCONTACT
 * applies the posted form to a copy of the record, stores it, stamps the change and notifies other
 * desktop sessions on the same book. DELCONTACT removes one contact and records the deletion. All
 * three call the prologue with kPermNone and check rights themselves, because what is needed
 * depends on whether the id exists. The form's marker names and apply_form's field names must stay
 * in step, and so must the category numbering that merged_categories writes and apply_form reads
 * back.
 */
#include "server/web/editor.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "server/client/change_tracking.h"
#include "server/core/clock.h"
#include "server/core/event_log.h"
#include "server/core/http.h"
#include "server/core/https.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"
#include "server/web/contact_format.h"
#include "server/storage/countries.h"
#include "server/web/form_date.h"
#include "server/web/page.h"
#include "server/web/prologue.h"
#include "server/web/web_request.h"

namespace voxal {

namespace {

constexpr int kEditorHeadTemplate = 289;
// Section s loads template 290 + s, so the section templates need consecutive ids starting here.
constexpr int kEditorFirstSectionTemplate = 290;
constexpr int kEditorEndTemplate = 299;
constexpr int kContactSavedTemplate = 255;
constexpr int kContactDeletedTemplate = 256;
// Upper bound on the joined category text that apply_form builds.
constexpr size_t kCategoryTextLimit = 255;

int find_contact(const AbookData& book, int32_t id) { return find_contact_position(book, id); }

// A strict decimal integer; false for an empty, non-numeric or too large text.
bool read_int(const char* text, long long& value) {
  // Examples: "12" is accepted; "", "12a" and "3000000000" (above INT32_MAX) are rejected.
  if (text == nullptr || text[0] == '\0') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text, &end, 10);
  // errno catches strtoll's out-of-range result; *end == '\0' rejects trailing text.
  return errno == 0 && end != text && *end == '\0' && value >= INT32_MIN && value <= INT32_MAX;
}

// The value of the NID parameter; -1 when absent or not a number.
int32_t requested_id(const Request& request) {
  long long value = -1;
  if (!read_int(get_param(request, "NID"), value)) return -1;
  return static_cast<int32_t>(value);
}

// A zero bShowingPrivate means the book currently hides private contacts.
bool hides_private(const AbookData& book) { return book.header.bShowingPrivate == 0; }

// One entry of the editor's category list: book categories are numbered
// first, global ones after them.
struct CategoryOption {
  // Points into the book's or the installation's category arrays; it stays valid only while those
  // are unchanged.
  const char* name;
  int number;
};

// Numbers are assigned before sorting, so each keeps its place in the combined list: with two book
// categories and one global "Alpha", "Alpha" sorts first but keeps number 2. stable_sort keeps
// equal names in number order.
bool merged_categories(const AbookData& book, const Installation& installation, std::vector<CategoryOption>& out) {
  try {
    out.clear();
    out.reserve(book.categories.size() + installation.global_cats.size());
    int number = 0;
    for (const CategoryEntry& entry : book.categories) out.push_back({entry.szName, number++});
    for (const CategoryEntry& entry : installation.global_cats) out.push_back({entry.szName, number++});
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::stable_sort(out.begin(), out.end(), [](const CategoryOption& a, const CategoryOption& b) {
    return std::strncmp(a.name, b.name, kCategoryNameSize) < 0;
  });
  return true;
}

// A full fixed-width field may have no terminator; strnlen keeps the read within size.
std::string field_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

template <size_t N>
std::string field_text(const char (&field)[N]) {
  return field_text(field, N);
}

std::string date_text(int32_t month, int32_t day, int32_t year, bool month_first) {
  // Month -1 marks an unset date, shown as an empty field; otherwise the year is always written,
  // so year 0 gives "3/14/0".
  if (month == -1) return std::string();
  char text[48];
  std::snprintf(text, sizeof text, "%d/%d/%d", month_first ? month : day, month_first ? day : month, year);
  return text;
}

// The option list of the 236 countries with the row named selected_name
// (letter case ignored) selected.
int append_country_options(AppendBuffer& out, std::string_view selected_name) {
  char line[128];
  for (int row = 0; row < kCountryCount; ++row) {
    // Case-insensitive, so a stored "united states" still selects the "United States" row.
    const bool selected = same_text_no_case(kCountries[row].name, selected_name);
    std::snprintf(line, sizeof line, selected ? "<option selected value=\"%d\">" : "<option value=\"%d\">", row);
    if (append_to_buffer(out, line) != 0 || append_html_text(out, kCountries[row].name, false) != 0 ||
        append_to_buffer(out, "</option>\r\n") != 0) {
      // Any failed append ends the page with 500.
      return kStatusInternalError;
    }
  }
  return kStatusOk;
}

// Levels and the hidden-private rule shared by the editor and its save.
// Returns nullopt when the caller may go on.
std::optional<int> check_edit_rights(Request& request, const PageCaller& caller, int index) {
  // A new contact needs add rights and an existing one needs edit rights; administrators pass
  // either way.
  const int required = index >= 0 ? kPermEdit : kPermAdd;
  if (!caller.admin && caller.level < required) {
    // Answers with the not-authorized page and returns its status.
    return send_not_authorized_page(request, caller.installation, nullptr, caller.logon);
  }
  // A hidden private contact gets 401 without a page.
  if (index >= 0 && caller.book->contacts[static_cast<size_t>(index)].bPrivate != 0 && hides_private(*caller.book)) {
    return kStatusUnauthorized;
  }
  return std::nullopt;
}

int phone_rows(uint32_t options) {
  // Bit 2 wins over bit 4: 4 rows; bit 4 alone gives 8; neither gives all 12.
  if ((options & 2u) != 0) return 4;
  if ((options & 4u) != 0) return 8;
  return 12;
}

// The return address with its first "&NID=" parameter taken out.
std::string without_id(const std::string& address) {
  // Only the first "&NID=" (any letter case) is removed, up to the next "&":
  // "?CMD=LIST&NID=7&BOOK=x" becomes "?CMD=LIST&BOOK=x". A NID written right after "?" is not
  // matched.
  const char* found = FindNoCase(address.c_str(), "&NID=");
  if (found == nullptr) return address;
  const size_t start = static_cast<size_t>(found - address.c_str());
  size_t end = address.find('&', start + 1);
  if (end == std::string::npos) end = address.size();
  return address.substr(0, start) + address.substr(end);
}

// A return address to the list shows the contact with this id.
std::string return_address_for(const std::string& address, int32_t id) {
  // Only addresses containing "CMD=LIST" in any case get the id, which includes "CMD=LISTTOP".
  // With id 9, "?CMD=LIST&NID=7&BOOK=x" becomes "?CMD=LIST&BOOK=x&NID=9".
  if (FindNoCase(address.c_str(), "CMD=LIST") == nullptr) return address;
  return without_id(address) + "&NID=" + std::to_string(id);
}

// Only the exact text "1" counts.
bool in_popup(const Request& request) { return strcasecmp(get_param(request, "INPOPUP"), "1") == 0; }

}  // namespace

int execute_cmd_editor_browser(Request& request) {
  PageCaller caller;
  if (std::optional<int> answered = run_book_prologue(request, caller, kPermNone, false)) return *answered;
  AbookData& book = *caller.book;
  const int32_t id = requested_id(request);
  // A negative index, whether from id -1 or from an id not in the book, is treated as a new
  // contact and needs add rights.
  const int index = id == -1 ? -1 : find_contact(book, id);
  if (std::optional<int> refused = check_edit_rights(request, caller, index)) return *refused;

  const WebSettings& settings = book.web.record;
  PageBuffer page;
  if (!load_page_template(page, caller.installation, &book, kEditorHeadTemplate)) {
    LogAllocFailure("execute_cmd_editor_browser", 0);
    return kStatusInternalError;
  }
  // nEditorOrder gives the display order; entries out of range, or sections marked hidden, are
  // skipped.
  for (int position = 0; position < kEditorSections; ++position) {
    const int section = settings.nEditorOrder[position];
    if (section < 0 || section >= kEditorSections || settings.bEditorShown[section] == 0) continue;
    PageBuffer part;
    if (!load_page_template(part, caller.installation, &book, kEditorFirstSectionTemplate + section) ||
        append_to_buffer(page, part.view()) != 0) {
      LogAllocFailure("execute_cmd_editor_browser", static_cast<long long>(part.size()));
      return kStatusInternalError;
    }
  }
  {
    PageBuffer end;
    if (!load_page_template(end, caller.installation, &book, kEditorEndTemplate) ||
        append_to_buffer(page, end.view()) != 0) {
      LogAllocFailure("execute_cmd_editor_browser 2", static_cast<long long>(end.size()));
      return kStatusInternalError;
    }
  }

  // Bit 1 is the compact layout: section headers go and the " Address", " E-mail" and " Phone"
  // suffixes are merged into the labels.
  const bool compact = (settings.dwEditorOptions & 1u) != 0;
  if (compact) {
    // One removal per section, as many as there can be section headers.
    for (int section = 0; section < kEditorSections; ++section) panel_remove(page, "<!-- SECTION HEADER PANEL -->");
  }
  const int rows = phone_rows(settings.dwEditorOptions);
  // Four rows drop the panels for phone rows 2 and 3; eight rows drop only row 3.
  if (rows == 4) panel_remove(page, "<!-- ROW2PHONEPANEL -->");
  if (rows <= 8) panel_remove(page, "<!-- ROW3PHONEPANEL -->");

  AbItem empty{};
  ContactTexts empty_texts;
  // A new contact starts from initialize_new_abitem's defaults; empty_texts is not used after
  // this.
  if (index < 0 && !initialize_new_abitem(empty, empty_texts)) return kStatusInternalError;
  const AbItem& item = index >= 0 ? book.contacts[static_cast<size_t>(index)] : empty;
  const bool existing = index >= 0;
  const HomeCountry viewer = get_home_country(caller.installation, caller.logon);
  // A nonzero nDateFormat means month first, for the date fields and for the format hint.
  const bool month_first = settings.nDateFormat != 0;

  char number[32];
  const std::string call_url = get_param(request, "CALLURL");
  long long popup = 0;
  // INPOPUP stays 0 when absent.
  read_int(get_param(request, "INPOPUP"), popup);
  if (field_merge_text(page, "[[ABOOK]]", book.szAbookName) != 0 ||
      field_merge(page, "[[ADDRESSSUFFIX]]", compact ? " Address" : "") != 0 ||
      field_merge(page, "[[EMAILSUFFIX]]", compact ? " E-mail" : "") != 0 ||
      field_merge(page, "[[PHONESUFFIX]]", compact ? " Phone" : "") != 0 ||
      field_merge_text(page, "[[CALLURL]]", call_url) != 0) {
    return kStatusInternalError;
  }
  std::snprintf(number, sizeof number, "%d", static_cast<int>(popup));
  if (field_merge(page, "[[INPOPUP]]", number) != 0) return kStatusInternalError;
  std::snprintf(number, sizeof number, "%d", static_cast<int>(id));
  if (field_merge(page, "[[NID]]", number) != 0) return kStatusInternalError;

  std::string value;
  // merge goes through field_merge_text for record and label texts; field_merge is used for
  // generated markup such as options and "selected".
  auto merge = [&](const char* marker, const std::string& text) { return field_merge_text(page, marker, text); };
  if (merge("[[FN]]", field_text(item.szFirstName)) != 0 || merge("[[MN]]", field_text(item.szMiddleName)) != 0 ||
      merge("[[LN]]", field_text(item.szLastName)) != 0) {
    return kStatusInternalError;
  }
  char marker[32];
  for (int slot = 0; slot < 3; ++slot) {
    const int n = slot + 1;
    std::snprintf(marker, sizeof marker, "[[ADDLABEL%d]]", n);
    if (merge(marker, field_text(book.header.szAddressLabel[slot])) != 0) return kStatusInternalError;
    std::snprintf(marker, sizeof marker, "[[ST%d]]", n);
    if (merge(marker, field_text(item.szStreet[slot])) != 0) return kStatusInternalError;
    std::snprintf(marker, sizeof marker, "[[CT%d]]", n);
    if (merge(marker, field_text(item.szCity[slot])) != 0) return kStatusInternalError;
    std::snprintf(marker, sizeof marker, "[[STATE%d]]", n);
    if (merge(marker, field_text(item.szState[slot])) != 0) return kStatusInternalError;
    std::snprintf(marker, sizeof marker, "[[ZIP%d]]", n);
    if (merge(marker, field_text(item.szPostalCode[slot])) != 0) return kStatusInternalError;
    std::string country = field_text(item.szCountry[slot]);
    // An empty country shows the viewer's home country; the US spellings are normalised to "United
    // States" so that its option row matches.
    if (country.empty()) country = viewer.name;
    if (is_usa_name(country)) country = "United States";
    AppendBuffer options;
    if (append_country_options(options, country) != 0) return kStatusInternalError;
    std::snprintf(marker, sizeof marker, "[[COUNTRY%d]]", n);
    if (field_merge(page, marker, options.view()) != 0) return kStatusInternalError;
    std::snprintf(marker, sizeof marker, "[[DEFADD%d]]", n);
    // Record defaults are 0-based slots, while the markers count from 1.
    if (field_merge(page, marker, item.nDefaultAddress == slot ? "selected" : "") != 0) return kStatusInternalError;
    std::snprintf(marker, sizeof marker, "[[EMAILLBL%d]]", n);
    if (merge(marker, field_text(book.header.szEmailLabel[slot])) != 0) return kStatusInternalError;
    std::snprintf(marker, sizeof marker, "[[EMAIL%d]]", n);
    if (merge(marker, field_text(item.szEmail[slot])) != 0) return kStatusInternalError;
    std::snprintf(marker, sizeof marker, "[[DEFEMAIL%d]]", n);
    if (field_merge(page, marker, item.nDefaultEmail == slot ? "selected" : "") != 0) return kStatusInternalError;
  }
  for (int slot = 0; slot < 12; ++slot) {
    std::snprintf(marker, sizeof marker, "[[PHONELBL%d]]", slot + 1);
    if (merge(marker, field_text(book.header.szPhoneLabel[slot])) != 0) return kStatusInternalError;
    value.clear();
    if (existing) format_contact_phone(viewer, item, slot, value);
    std::snprintf(marker, sizeof marker, "[[PHONE%d]]", slot + 1);
    if (merge(marker, value) != 0) return kStatusInternalError;
    for (int designation = 0; designation < 4; ++designation) {
      // For a new record, designation d is shown from phone slot d, so designations 1 to 4 start
      // on phones 1 to 4.
      const bool selected = existing ? item.nShownPhone[designation] == slot : designation == slot;
      std::snprintf(marker, sizeof marker, "[[DEFPHONE%d_%d]]", designation + 1, slot + 1);
      if (field_merge(page, marker, selected ? "selected" : "") != 0) return kStatusInternalError;
    }
  }
  // A record with no stored note shows an empty field.
  const char* note = existing && !book.texts[static_cast<size_t>(index)].note.empty()
                         ? book.texts[static_cast<size_t>(index)].note.data()
                         : "";
  if (merge("[[NOTES]]", note) != 0) return kStatusInternalError;

  std::vector<CategoryOption> categories;
  if (!merged_categories(book, *caller.installation, categories)) {
    LogAllocFailure("execute_cmd_editor_browser", static_cast<long long>(book.categories.size()));
    return kStatusInternalError;
  }
  CategoryList held;
  // Each of the record's categories is compared with each option case-insensitively to decide what
  // is selected.
  split_category_text(item.szCategories, held);
  AppendBuffer options;
  for (const CategoryOption& option : categories) {
    bool selected = false;
    for (int piece = 0; piece < held.count && !selected; ++piece) {
      selected = same_text_no_case(held.names[piece], field_text(option.name, kCategoryNameSize));
    }
    // The option's value is the category number, not its name; apply_form decodes CAT by that
    // number.
    std::snprintf(number, sizeof number, "%d", option.number);
    if (append_to_buffer(options, selected ? "<option selected value=\"" : "<option value=\"") != 0 ||
        append_to_buffer(options, number) != 0 || append_to_buffer(options, "\">") != 0 ||
        append_html_text(options, field_text(option.name, kCategoryNameSize), false) != 0 ||
        append_to_buffer(options, "</option>\r\n") != 0) {
      return kStatusInternalError;
    }
  }
  if (field_merge(page, "[[CATOPTIONS]]", options.view()) != 0) return kStatusInternalError;

  if (merge("[[WEB]]", field_text(item.szWebPage)) != 0 || merge("[[COMP]]", field_text(item.szCompany)) != 0 ||
      merge("[[TITL]]", field_text(item.szJobTitle)) != 0 || merge("[[DEPT]]", field_text(item.szDepartment)) != 0 ||
      merge("[[OFFC]]", field_text(item.szOffice)) != 0 ||
      field_merge(page, "[[PRIVATE]]", item.bPrivate == 1 ? "checked" : "") != 0 ||
      field_merge(page, "[[DATEFMT]]", month_first ? "(mm/dd/yyyy)" : "(dd/mm/yyyy)") != 0 ||
      merge("[[SPOU]]", field_text(item.szSpouse)) != 0 || merge("[[NICK]]", field_text(item.szNickname)) != 0 ||
      merge("[[BRTH]]", date_text(item.nBirthMonth, item.nBirthDay, item.nBirthYear, month_first)) != 0 ||
      merge("[[ANNV]]", date_text(item.nAnnivMonth, item.nAnnivDay, item.nAnnivYear, month_first)) != 0 ||
      merge("[[ICQ]]", field_text(item.szSkypeName)) != 0 || merge("[[AIM]]", field_text(item.szIMAddress)) != 0) {
    return kStatusInternalError;
  }
  for (int slot = 0; slot < 8; ++slot) {
    std::snprintf(marker, sizeof marker, "[[CUSTOMLBL%d]]", slot + 1);
    if (merge(marker, custom_field_name(book, slot)) != 0) return kStatusInternalError;
    std::snprintf(marker, sizeof marker, "[[CST%d]]", slot + 1);
    // The eight custom fields are split across two arrays; each is 32 bytes wide, the same width
    // apply_form writes.
    const char* custom = slot < 4 ? item.szCustom1to4[slot] : item.szCustom5to8[slot - 4];
    if (merge(marker, field_text(custom, 32)) != 0) return kStatusInternalError;
  }
  return send_page(request, page);
}

namespace {

// Copies a present form field into a record field, cut to its width.
void take_text(const Request& request, const char* name, char* field, size_t size) {
  // A field absent from the form leaves the record unchanged, so a form without a hidden section
  // keeps that section's values.
  const char* value = find_param(request, name);
  if (value != nullptr) copy_field(field, size, value);
}

int country_row(const char* text) {
  long long row = -1;
  // Rows outside the country table, or non-numbers, give -1.
  if (!read_int(text, row) || row < 0 || row >= kCountryCount) return -1;
  return static_cast<int>(row);
}

// The form's fields over the record, in the order of the field table.
void apply_form(const Request& request, const PageCaller& caller, AbItem& item, std::string* note,
                bool& note_present) {
  const HomeCountry viewer = get_home_country(caller.installation, caller.logon);
  const AbookData& book = *caller.book;
  char name[16];
  take_text(request, "FN", item.szFirstName, sizeof item.szFirstName);
  take_text(request, "MN", item.szMiddleName, sizeof item.szMiddleName);
  take_text(request, "LN", item.szLastName, sizeof item.szLastName);
  for (int slot = 0; slot < 3; ++slot) {
    std::snprintf(name, sizeof name, "ST%d", slot + 1);
    take_text(request, name, item.szStreet[slot], sizeof item.szStreet[slot]);
    std::snprintf(name, sizeof name, "CT%d", slot + 1);
    take_text(request, name, item.szCity[slot], sizeof item.szCity[slot]);
    std::snprintf(name, sizeof name, "STATE%d", slot + 1);
    take_text(request, name, item.szState[slot], sizeof item.szState[slot]);
    std::snprintf(name, sizeof name, "ZIP%d", slot + 1);
    take_text(request, name, item.szPostalCode[slot], sizeof item.szPostalCode[slot]);
    std::snprintf(name, sizeof name, "COUNTRY%d", slot + 1);
    if (const char* value = find_param(request, name); value != nullptr) {
      const int row = country_row(value);
      // A present but invalid row stores "United States".
      copy_field(item.szCountry[slot], row >= 0 ? kCountries[row].name : "United States");
    }
  }
  if (const char* value = find_param(request, "ADDPREF"); value != nullptr) {
    long long slot = 0;
    // ADDPREF 1 to 3 becomes slot 0 to 2; anything else gives slot 0.
    item.nDefaultAddress = read_int(value, slot) && slot >= 1 && slot <= 3 ? static_cast<int32_t>(slot - 1) : 0;
  }
  for (int slot = 0; slot < 3; ++slot) {
    std::snprintf(name, sizeof name, "EM%d", slot + 1);
    take_text(request, name, item.szEmail[slot], sizeof item.szEmail[slot]);
  }
  if (const char* value = find_param(request, "EMAILPREF"); value != nullptr) {
    long long slot = 0;
    item.nDefaultEmail = read_int(value, slot) && slot >= 1 && slot <= 3 ? static_cast<int32_t>(slot - 1) : 0;
  }
  for (int slot = 0; slot < 12; ++slot) {
    std::snprintf(name, sizeof name, "PN%d", slot + 1);
    const char* value = find_param(request, name);
    if (value == nullptr) continue;
    // parse_phone splits the entered text into country id, area code and number, using the
    // viewer's home country.
    const ParsedPhone phone = parse_phone(viewer, value);
    item.nPhoneCountry[slot] = phone.country_id;
    copy_field(item.szPhoneArea[slot], phone.area_code);
    copy_field(item.szPhone[slot], phone.number);
  }
  for (int designation = 0; designation < 4; ++designation) {
    std::snprintf(name, sizeof name, "PHONEPREF%d", designation + 1);
    const char* value = find_param(request, name);
    if (value == nullptr) continue;
    long long slot = 0;
    item.nShownPhone[designation] =
        read_int(value, slot) && slot >= 1 && slot <= 12 ? static_cast<int32_t>(slot - 1) : designation;
  }
  const char* note_value = find_param(request, "NOTE");
  // The NOTE field also gates categories, the web page and the private flag: a form without NOTE
  // leaves all of them unchanged, even though an unchecked private box sends nothing.
  note_present = note_value != nullptr;
  if (note_present) {
    *note = note_value;
    // Categories are rebuilt from the selected numbers: book ones first,
    // then global ones; the text stays within 255 characters.
    const size_t book_count = book.categories.size();
    const size_t total = book_count + caller.installation->global_cats.size();
    std::string text;
    // Every CAT pair is taken in request order; non-numbers and numbers outside the combined list
    // are ignored.
    for (const NameValuePair& pair : request.pairs) {
      if (strcasecmp(pair.name.c_str(), "CAT") != 0) continue;
      long long number = -1;
      if (!read_int(pair.value.c_str(), number) || number < 0 || static_cast<size_t>(number) >= total) continue;
      const size_t at = static_cast<size_t>(number);
      const CategoryEntry& entry =
          at < book_count ? book.categories[at] : caller.installation->global_cats[at - book_count];
      const std::string category = field_text(entry.szName);
      const size_t grown = text.size() + (text.empty() ? 0 : 2) + category.size();
      // A category that would pass 255 characters is skipped, but a later shorter one may still
      // fit: with 250 characters, ", Friends" (259) is skipped and ", Al" (254) is added.
      if (grown > kCategoryTextLimit) continue;
      if (!text.empty()) text += ", ";
      text += category;
    }
    copy_field(item.szCategories, text.c_str());
    take_text(request, "WEB", item.szWebPage, sizeof item.szWebPage);
    // Only "ON", in any letter case, makes the contact private.
    item.bPrivate = strcasecmp(get_param(request, "Private"), "ON") == 0 ? 1 : 0;
  }
  take_text(request, "COMP", item.szCompany, sizeof item.szCompany);
  take_text(request, "TITL", item.szJobTitle, sizeof item.szJobTitle);
  take_text(request, "DEPT", item.szDepartment, sizeof item.szDepartment);
  take_text(request, "OFFC", item.szOffice, sizeof item.szOffice);
  take_text(request, "SPOU", item.szSpouse, sizeof item.szSpouse);
  take_text(request, "NICK", item.szNickname, sizeof item.szNickname);
  const bool month_first = book.web.record.nDateFormat != 0;
  if (const char* value = find_param(request, "BRTH"); value != nullptr) {
    // The entered date is read in the book's date order, the same order the editor showed.
    const FormDate date = parse_form_date(month_first, value);
    item.nBirthMonth = date.month;
    item.nBirthDay = date.day;
    item.nBirthYear = date.year;
  }
  if (const char* value = find_param(request, "ANNV"); value != nullptr) {
    const FormDate date = parse_form_date(month_first, value);
    item.nAnnivMonth = date.month;
    item.nAnnivDay = date.day;
    item.nAnnivYear = date.year;
  }
  take_text(request, "ICQ", item.szSkypeName, sizeof item.szSkypeName);
  take_text(request, "AIM", item.szIMAddress, sizeof item.szIMAddress);
  for (int slot = 0; slot < 8; ++slot) {
    std::snprintf(name, sizeof name, "CST%d", slot + 1);
    char* field = slot < 4 ? item.szCustom1to4[slot] : item.szCustom5to8[slot - 4];
    take_text(request, name, field, 32);
  }
}

}  // namespace

int execute_cmd_editcontact_browser(Request& request) {
  PageCaller caller;
  if (std::optional<int> answered = run_book_prologue(request, caller, kPermNone, false)) return *answered;
  AbookData& book = *caller.book;
  const int32_t requested = requested_id(request);
  int index = requested == -1 ? -1 : find_contact(book, requested);
  if (std::optional<int> refused = check_edit_rights(request, caller, index)) return *refused;

  enum class Mode { kSave, kSaveAdd, kCancel };
  Mode mode = Mode::kCancel;
  // "Save" wins over "SaveAdd"; with neither, nothing is stored but the result page is still sent.
  if (get_param(request, "Save")[0] != '\0') {
    mode = Mode::kSave;
  } else if (get_param(request, "SaveAdd")[0] != '\0') {
    mode = Mode::kSaveAdd;
  }

  int32_t saved_id = requested;
  if (mode != Mode::kCancel) {
    AbItem item{};
    ContactTexts texts;
    std::string note;
    if (index >= 0) {
      // Edits start from a copy of the stored record, so fields the form leaves out keep their
      // values.
      item = book.contacts[static_cast<size_t>(index)];
      const ContactTexts& old = book.texts[static_cast<size_t>(index)];
      // The stored note is copied up to its first NUL.
      if (!old.note.empty()) note.assign(old.note.data(), strnlen(old.note.data(), old.note.size()));
      try {
        texts.extra = old.extra;
      } catch (const std::bad_alloc&) {
        LogAllocFailure("execute_cmd_editcontact_browser 101a", static_cast<long long>(old.extra.size()));
        return kStatusInternalError;
      }
    } else if (!initialize_new_abitem(item, texts)) {
      LogAllocFailure("execute_cmd_editcontact_browser 100b", 1);
      return kStatusInternalError;
    }
    bool note_present = false;
    apply_form(request, caller, item, &note, note_present);
    // Run after the form has been applied and before anything is stored.
    restore_abitem_invariants(item);

    const ContactTime now = contact_time_now();
    item.stModified = now;
    // Cleared first, so the field stays empty when there is no logon.
    std::memset(item.szModifiedBy, 0, sizeof item.szModifiedBy);
    if (caller.logon != nullptr) copy_field(item.szModifiedBy, caller.logon->block.szUsername);
    if (index < 0) {
      item.stCreated = now;
      // The new id is nLastID + 1; nLastID is advanced only after the append succeeds, so a failed
      // append leaves the counter as it was.
      item.nID = book.header.nLastID + 1;
      // The note goes in with its terminating NUL, hence size + 1.
      if (!append_contact(book, item, note.c_str(), note.size() + 1, texts.extra.data(), texts.extra.size(),
                          "execute_cmd_editcontact_browser")) {
        return kStatusInternalError;
      }
      book.header.nLastID = item.nID;
    } else {
      ContactTexts& stored = book.texts[static_cast<size_t>(index)];
      try {
        // The stored note keeps its terminating NUL, and nNoteLen below counts it.
        stored.note.assign(note.c_str(), note.c_str() + note.size() + 1);
      } catch (const std::bad_alloc&) {
        LogAllocFailure("execute_cmd_editcontact_browser 100", static_cast<long long>(note.size() + 1));
        return kStatusInternalError;
      }
      stored.extra.swap(texts.extra);
      item.nNoteLen = static_cast<int32_t>(stored.note.size());
      item.nExtraLen = static_cast<int32_t>(stored.extra.size());
      item.note_address = item.extra_address = 0;
      book.contacts[static_cast<size_t>(index)] = item;
    }
    saved_id = item.nID;
    book.bDirty = true;
    // The change is stamped for this one id.
    stamp_contacts_changed(*caller.installation, book.szAbookName, {&saved_id, 1});

    // Sessions already holding the id have been told and are not knocked again.
    bool out_of_memory = false;
    // Visits every logon of the installation except the caller's own, non-desktop ones and those
    // on another book. An allocation failure for one logon does not stop the others; it is
    // reported as 500 after the loop, when the record has already been stored in memory.
    for (LogonHandle* logon = first_logon(caller.installation->szName); logon != nullptr;
         logon = next_logon(caller.installation->szName, logon)) {
      if (logon == caller.logon || !is_desktop_logon(*logon)) continue;
      if (strncasecmp(logon->szAbookName, book.szAbookName, sizeof logon->szAbookName) != 0) continue;
      if (logon->modified.contains(saved_id)) continue;
      if (!logon->modified.add(saved_id)) {
        out_of_memory = true;
        continue;
      }
      notify_logon(*logon);
      caller.installation->bDirty = true;
    }
    if (out_of_memory) {
      LogAllocFailure("execute_cmd_editcontact_browser 4", static_cast<long long>(sizeof(int32_t)));
      return kStatusInternalError;
    }
  }

  PageBuffer page;
  if (!load_page_template(page, caller.installation, &book, kContactSavedTemplate)) return kStatusInternalError;
  const char* call_url = get_param(request, "CALLURL");
  const size_t call_length = std::strlen(call_url);
  long long popup = 0;
  // Any nonzero INPOPUP number counts as a popup for the add-new link.
  const bool popup_number = read_int(get_param(request, "INPOPUP"), popup) && popup != 0;
  std::string encoded_return(call_url);
  // Makes room for each byte to become three when percent-encoded, then trims at the terminator
  // the encoding leaves.
  encoded_return.resize(call_length * 3 + 1);
  percent_encode_all(encoded_return.data());
  encoded_return.resize(std::strlen(encoded_return.c_str()));
  char encoded_book[kBookNameSize * 3 + 1];
  copy_field(encoded_book, sizeof encoded_book, book.szAbookName);
  percent_encode_all(encoded_book);
  // make_link is given 192 + 3 * call_length as its size; an empty result is treated as an
  // allocation failure.
  const std::string add_new = make_link(request, 192 + 3 * call_length, "CMD=EDITOR&BOOK=%s&NID=-1&INPOPUP=%d&CALLURL=%s",
                                        encoded_book, popup_number ? 1 : 0, encoded_return.c_str());
  if (add_new.empty()) {
    LogAllocFailure("execute_cmd_editcontact_browser 5", static_cast<long long>(192 + 3 * call_length));
    return kStatusInternalError;
  }
  // When returning to the list, the address points at the saved contact.
  const std::string return_url = return_address_for(call_url, saved_id);
  if (field_merge_text(page, "[[ADDNEWURL]]", add_new) != 0 || field_merge_text(page, "[[RETURNURL]]", return_url) != 0) {
    return kStatusInternalError;
  }
  const bool popup_window = in_popup(request);
  const char* keep = nullptr;
  // Picks one pane from the mode and from whether the page is in a popup.
  switch (mode) {
    case Mode::kSave: keep = popup_window ? "<!-- SAVEINPOPUPPANE -->" : "<!-- SAVENOPOPUPPANE -->"; break;
    case Mode::kSaveAdd: keep = popup_window ? "<!-- SAVEADDINPOPUPPANE -->" : "<!-- SAVEADDNOPOPUPPANE -->"; break;
    case Mode::kCancel: keep = popup_window ? "<!-- CANCELINPOPUPPANE -->" : "<!-- CANCELNOPOPUPPANE -->"; break;
  }
  for (const char* panel : {"<!-- SAVEINPOPUPPANE -->", "<!-- SAVENOPOPUPPANE -->", "<!-- SAVEADDINPOPUPPANE -->",
                            "<!-- SAVEADDNOPOPUPPANE -->", "<!-- CANCELINPOPUPPANE -->", "<!-- CANCELNOPOPUPPANE -->"}) {
    // Exactly one of the six panes remains.
    if (std::strcmp(panel, keep) != 0) panel_remove(page, panel);
  }
  return send_page(request, page);
}

int execute_cmd_delcontact_browser(Request& request) {
  PageCaller caller;
  if (std::optional<int> answered = run_book_prologue(request, caller, kPermNone, false)) return *answered;
  AbookData& book = *caller.book;
  const int32_t id = requested_id(request);
  const int index = find_contact(book, id);
  // An id that is not found gives 404 before any rights check.
  if (index < 0) return kStatusNotFound;
  // Deleting needs edit rights, not add rights.
  if (!caller.admin && caller.level < kPermEdit) {
    return send_not_authorized_page(request, caller.installation, nullptr, caller.logon);
  }
  if (book.contacts[static_cast<size_t>(index)].bPrivate != 0 && hides_private(book)) return kStatusUnauthorized;
  // The contact is removed in memory before the deletion is recorded for the installation.
  remove_contact(book, static_cast<size_t>(index));
  book.bDirty = true;
  const int32_t ids[1] = {id};
  if (!record_contacts_deleted(*caller.installation, caller.logon, book.szAbookName, ids)) {
    LogAllocFailure("execute_cmd_delcontact_browser", static_cast<long long>(sizeof(int32_t)));
    return kStatusInternalError;
  }
  PageBuffer page;
  if (!load_page_template(page, caller.installation, &book, kContactDeletedTemplate)) return kStatusInternalError;
  // The return address drops its NID, so it does not point at the removed contact.
  if (field_merge_text(page, "[[RETURNURL]]", without_id(get_param(request, "CALLURL"))) != 0) {
    return kStatusInternalError;
  }
  // Removes the pane that does not match the window, leaving the popup or the in-page version.
  panel_remove(page, in_popup(request) ? "<!-- DELETENOPOPUPPANE -->" : "<!-- DELETEINPOPUPPANE -->");
  return send_page(request, page);
}

}  // namespace voxal
