/*
 * Serves the book administration pages for preferences, list columns, editor layout, field labels,
 * colours and fonts. Each handler first calls start_book_admin_page with admin permission, and
 * returns its answer when it gives one. A handler passes a template number there only when it will
 * show its form; it passes 0 when it saves or resets, and the colours and fonts handlers always
 * pass 0 and load their template after any change. A save or reset applies the form through the
 * rules declared in book_settings.h, sets bDirty when the book changed and redirects to the book
 * menu. Otherwise the handler merges the stored values into the template's markers and sends the
 * page.
 */
#include "server/web/book_settings_pages.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "server/core/event_log.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/web/book_admin.h"
#include "server/web/book_settings.h"
#include "server/web/contact_format.h"
#include "server/web/web_request.h"

namespace voxal {

namespace {

// Template numbers given to load_page_template and start_book_admin_page.
constexpr int kPreferencesTemplate = 260;
constexpr int kListColumnsTemplate = 261;
constexpr int kColorsTemplate = 262;
constexpr int kMainSampleTemplate = 263;
constexpr int kDetailsSampleTemplate = 264;
constexpr int kEditorSampleTemplate = 265;
constexpr int kColorPickerTemplate = 266;
constexpr int kFontsTemplate = 267;
constexpr int kBookResultTemplate = 271;
constexpr int kLabelsTemplate = 287;
constexpr int kEditorLayoutTemplate = 288;

// Merged into option markers (kSelected) and checkbox markers (kChecked) when the stored value
// matches.
constexpr char kSelected[] = "selected";
constexpr char kChecked[] = "checked";

// A button counts as pressed when its parameter is not empty; a field that was not sent reads as
// "".
bool pressed(const Request& request, const char* button) { return get_param(request, button)[0] != '\0'; }

// The lambda holds the request by reference, so the reader must not be kept after the request is
// gone. Each call goes straight to get_param.
FieldReader reader_of(const Request& request) {
  return [&request](const char* name) { return get_param(request, name); };
}

// A false condition gives "", which clears the marker rather than leaving it in the page.
const char* when(bool condition, const char* text) { return condition ? text : ""; }

// 24 characters hold any long long: up to 19 digits, a sign and the terminator. Returns
// field_merge's status.
int merge_number(PageBuffer& page, const char* marker, long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", value);
  return field_merge(page, marker, text);
}

// Writes one log line naming the installation and the book. Only the list-column and editor-layout
// saves and resets call it.
void count_book_admin(const PageCaller& caller) {
  LogCommand("Book Admin: %s : %s", caller.installation->szName, caller.book->szAbookName);
}

// The rows of the list columns and editor layout pages: one per position of
// the (repaired) order, with its name, shown flag and position.
int merge_order_rows(PageBuffer& page, const int32_t* stored_order, const int32_t* shown, int n,
                     const std::function<void(int entry, std::string& name)>& name_of, const char* label) {
  // The copy has room for kListColumns entries, so n must not exceed that; the editor pages pass
  // kEditorSections here too. Only the copy is repaired, so a damaged stored order is shown as a
  // permutation but stays as it is until it is saved.
  int32_t order[kListColumns];
  std::memcpy(order, stored_order, sizeof(int32_t) * static_cast<size_t>(n));
  repair_order(order, n);
  PageBuffer row_template;
  size_t position = 0;
  // The COLROW panel is taken out of the page into row_template, and position is where the rows
  // go. Without the panel the page cannot be built.
  if (!panel_remove_and_copy(page, "<!-- COLROW -->", row_template, position)) return kStatusInternalError;
  std::string name;
  // Rows count from 1 to match the DISP<r> and ORDER<r> fields that reorder_rows reads, and row r
  // shows entry order[r-1]. For example, with order {2,0,1}, row 1 shows entry 2 with fields DISP1
  // and ORDER1, INITORDER 1, and its checkbox taken from shown[2].
  for (int row = 1; row <= n; ++row) {
    const int entry = order[row - 1];
    name_of(entry, name);
    char disp[16], order_field[16], number[16];
    std::snprintf(disp, sizeof disp, "DISP%d", row);
    std::snprintf(order_field, sizeof order_field, "ORDER%d", row);
    std::snprintf(number, sizeof number, "%d", row);
    PageBuffer filled;
    // One byte more than the template leaves room for a terminator; the template is then copied in
    // and the size set to its length.
    if (!filled.reserve_exact(row_template.size() + 1)) {
      LogAllocFailure(label, static_cast<long long>(row_template.size() + 1));
      return kStatusInternalError;
    }
    std::memcpy(filled.data(), row_template.c_str(), row_template.size());
    filled.set_size(row_template.size());
    // The name comes from book data and goes through field_merge_text, the call this file uses for
    // stored text. The field names and numbers are built here and merged as they are.
    if (field_merge_text(filled, "[[COLNAME]]", name) != 0 || field_merge(filled, "[[DISP]]", disp) != 0 ||
        field_merge(filled, "[[ORDER]]", order_field) != 0 || field_merge(filled, "[[INITORDER]]", number) != 0 ||
        field_merge(filled, "[[DISPCHECK]]", when(shown[entry] != 0, kChecked)) != 0) {
      return kStatusInternalError;
    }
    // Each row is inserted at the end of the previous one, so the rows appear in position order.
    if (!insert_str_with_resize(page, position, filled.view())) return kStatusInternalError;
    position += filled.size();
  }
  return kStatusOk;
}

// The book's own result page, with a message that is HTML as given.
int send_book_result(Request& request, const PageCaller& caller, const std::string& message) {
  PageBuffer page;
  // The message is merged with field_merge, without escaping, so callers must escape any user text
  // in it.
  if (!load_page_template(page, caller.installation, caller.book, kBookResultTemplate)) return kStatusInternalError;
  if (field_merge_text(page, "[[ABOOK]]", caller.book->szAbookName) != 0 ||
      field_merge_text(page, "[[USERNAME]]", caller.display_name()) != 0 ||
      field_merge(page, "[[MESSAGE]]", message) != 0) {
    return kStatusInternalError;
  }
  return send_page(request, page);
}

// The sample is sent exactly as its template loads; no markers are merged.
int send_sample(Request& request, const PageCaller& caller, int template_id) {
  PageBuffer page;
  if (!load_page_template(page, caller.installation, caller.book, template_id)) return kStatusInternalError;
  return send_page(request, page);
}

// The sample pages both the colours and the fonts page show in frames; 0
// when op names none.
int sample_template(const char* op) {
  // Any other op, including an empty one, gives 0 and the caller goes on with its own operations.
  if (std::strcmp(op, "MAINSAMPLE") == 0) return kMainSampleTemplate;
  if (std::strcmp(op, "DETAILSSAMPLE") == 0) return kDetailsSampleTemplate;
  if (std::strcmp(op, "EDITORSSAMPLE") == 0) return kEditorSampleTemplate;
  return 0;
}

// An empty vector gives an empty string. Otherwise the text runs to the first NUL, so a non-empty
// vector must hold a terminated string.
std::string text_of(const ByteVector& text) {
  return text.empty() ? std::string() : std::string(text.data(), std::strlen(text.data()));
}

}  // namespace

// --- Preferences ---

int execute_cmd_badm_pref_browser(Request& request) {
  const bool save = pressed(request, "Save");
  BookAdminPage admin;
  // A save needs no form template, so 0 is passed.
  if (auto answered = start_book_admin_page(request, admin, kPermAdmin, save ? 0 : kPreferencesTemplate)) {
    return *answered;
  }
  AbookData& book = *admin.caller.book;
  WebSettings& record = book.web.record;

  if (save) {
    bool changed = false;
    // The raw name is read only for the refusal message; save_preferences reads the field itself
    // through the reader.
    const char* charset = get_param(request, "BOOKCHARSET");
    // The old flag is kept to detect a change. When the flag changes, private contacts are
    // stamped, and that happens before any error return, like the dirty mark. Fields saved before
    // a no-memory failure are therefore still marked for writing.
    const int32_t showing_private = book.header.bShowingPrivate;
    const PreferencesSave saved = save_preferences(book.web, book.header.bShowingPrivate, reader_of(request), changed);
    if (book.header.bShowingPrivate != showing_private) dav_stamp_private_contacts(book);
    if (changed) book.bDirty = true;
    if (saved == PreferencesSave::kNoMemory) return kStatusInternalError;
    // Both names are HTML-escaped before they are joined into the message, because
    // send_book_result inserts the message as HTML.
    if (saved == PreferencesSave::kCharsetRefused) {
      // A name the pages cannot declare safely is never stored.
      PageBuffer shown;
      if (!html_escape_copy(charset, shown)) return kStatusInternalError;
      PageBuffer kept;
      // strnlen stops at the field's size, so a stored name without a terminator is still read
      // within bounds.
      if (!html_escape_copy(std::string_view(record.szCharset, strnlen(record.szCharset, sizeof record.szCharset)),
                            kept)) {
        return kStatusInternalError;
      }
      std::string message = "<b>The character set \"";
      message += shown.c_str();
      message += "\" is not known; the book keeps \"";
      message += kept.c_str();
      message += "\".</b><p>A character set name is made of letters, digits and - _ . : (at most 23), for example "
                 "windows-1252 or UTF-8. The other preferences were saved.</p><p><a href=\"";
      message += admin.menu_link;
      message += "\">Back to the administration of the book</a></p>";
      return send_book_result(request, admin.caller, message);
    }
    return redirect_to_book_menu(request, book.szAbookName);
  }

  PageBuffer& page = admin.page;
  // The description and character set are bounded by their field sizes in the same way.
  if (field_merge_text(page, "[[INITDESC]]",
                       std::string_view(record.szDescription, strnlen(record.szDescription, sizeof record.szDescription))) != 0 ||
      field_merge_text(page, "[[INITCHARSET]]",
                       std::string_view(record.szCharset, strnlen(record.szCharset, sizeof record.szCharset))) != 0) {
    return kStatusInternalError;
  }
  // The page sizes offered, within kMinPageSize..kMaxPageSize. A stored count not in this list
  // selects no option in either list.
  static const int kPageSizes[] = {5, 10, 15, 20, 25, 30, 40, 50, 100, 200};
  for (const int size : kPageSizes) {
    // The longest marker, "[[LSELC200]]", fits easily in 24 characters.
    char marker[24];
    std::snprintf(marker, sizeof marker, "[[SSELC%d]]", size);
    if (field_merge(page, marker, when(record.nSearchCount == size, kSelected)) != 0) return kStatusInternalError;
    std::snprintf(marker, sizeof marker, "[[LSELC%d]]", size);
    if (field_merge(page, marker, when(record.nListCount == size, kSelected)) != 0) return kStatusInternalError;
  }
  // The flags are compared with exactly 1, so any other non-zero value shows as unchecked. The
  // three alphabet-filter markers test the bits 1, 2 and 4 that make up kAlphaFilterBits.
  const MergeField fields[] = {
      {"[[SNEWW]]", when(record.bSearchNewWindow == 1, kChecked)},
      {"[[ENEWW]]", when(record.bEditNewWindow == 1, kChecked)},
      {"[[LNEWW]]", when(record.bLinksNewWindow == 1, kChecked)},
      {"[[SHOWPRIVATE]]", when(book.header.bShowingPrivate == 1, kChecked)},
      {"[[DELCON]]", when(record.bPromptDelete == 1, kChecked)},
      {"[[MAPSRV1]]", when(record.nMapServer == 1, kSelected)},
      {"[[MAPSRV2]]", when(record.nMapServer == 2, kSelected)},
      {"[[DATE1]]", when(record.nDateFormat == 1, kSelected)},
      {"[[DATE0]]", when(record.nDateFormat == 0, kSelected)},
      {"[[DELALLIV4]]", when(record.wDelAllPerm == 4, kSelected)},
      {"[[DELALLIV5]]", when(record.wDelAllPerm == 5, kSelected)},
      {"[[EXPPRMIV2]]", when(record.wExportPerm == 2, kSelected)},
      {"[[EXPPRMIV3]]", when(record.wExportPerm == 3, kSelected)},
      {"[[EXPPRMIV4]]", when(record.wExportPerm == 4, kSelected)},
      {"[[EXPPRMIV5]]", when(record.wExportPerm == 5, kSelected)},
      {"[[ALPHAFILTERIV0]]", when((record.dwAlphaFilter & 1) != 0, kSelected)},
      {"[[ALPHAFILTERIV1]]", when((record.dwAlphaFilter & 2) != 0, kSelected)},
      {"[[ALPHAFILTERIV2]]", when((record.dwAlphaFilter & 4) != 0, kSelected)},
  };
  if (field_merge_all(page, fields, sizeof fields / sizeof fields[0]) != 0) return kStatusInternalError;
  // Banner, header and footer come from their vectors through text_of, and the background image is
  // bounded by its field size.
  if (field_merge_text(page, "[[BANNERTEXT]]", text_of(book.web.banner)) != 0 ||
      field_merge_text(page, "[[HEADERTEXT]]", text_of(book.web.header)) != 0 ||
      field_merge_text(page, "[[FOOTERTEXT]]", text_of(book.web.footer)) != 0 ||
      field_merge_text(page, "[[BACKIMAGE]]",
                       std::string_view(record.szBackImage, strnlen(record.szBackImage, sizeof record.szBackImage))) != 0) {
    return kStatusInternalError;
  }
  return send_page(request, page);
}

// --- List columns ---

int execute_cmd_badm_list_browser(Request& request) {
  // Reset takes precedence: when both buttons are sent, save is false and only the reset happens.
  const bool reset = pressed(request, "Reset");
  const bool save = !reset && pressed(request, "Save");
  BookAdminPage admin;
  if (auto answered = start_book_admin_page(request, admin, kPermAdmin, reset || save ? 0 : kListColumnsTemplate)) {
    return *answered;
  }
  AbookData& book = *admin.caller.book;
  WebSettings& record = book.web.record;
  if (reset || save) {
    if (reset) {
      reset_list_columns(record);
      book.bDirty = true;
    } else if (reorder_rows(record.nListOrder, record.bListShown, kListColumns, reader_of(request))) {
      book.bDirty = true;
    }
    count_book_admin(admin.caller);
    return redirect_to_book_menu(request, book.szAbookName);
  }
  PageBuffer& page = admin.page;
  if (merge_number(page, "[[COLCOUNT]]", kListColumns) != 0) return kStatusInternalError;
  // A column that maps to a custom field slot (a slot of 0 or more) shows that field's name; every
  // other column shows its column label.
  const auto name_of = [&book](int column, std::string& name) {
    const int slot = custom_field_of_column(column);
    if (slot >= 0) {
      name = custom_field_name(book, slot);
    } else {
      column_label(book, column, false, name);
    }
  };
  // The label identifies this page in the allocation-failure log.
  if (int status = merge_order_rows(page, record.nListOrder, record.bListShown, kListColumns, name_of,
                                    "execute_cmd_badm_list_browser 2");
      status != 0) {
    return status;
  }
  return send_page(request, page);
}

// --- Editor layout ---

int execute_cmd_badm_editor_browser(Request& request) {
  const bool reset = pressed(request, "Reset");
  const bool save = !reset && pressed(request, "Save");
  BookAdminPage admin;
  if (auto answered = start_book_admin_page(request, admin, kPermAdmin, reset || save ? 0 : kEditorLayoutTemplate)) {
    return *answered;
  }
  AbookData& book = *admin.caller.book;
  WebSettings& record = book.web.record;
  if (reset || save) {
    if (reset) {
      reset_editor_layout(record);
      book.bDirty = true;
    } else {
      // The two changes are combined with |=, so reorder_rows runs even when the options already
      // changed; a short-circuit || would skip it.
      bool changed = apply_editor_options(record.dwEditorOptions, get_param(request, "COMPACT"),
                                          get_param(request, "PHONECOUNT"));
      changed |= reorder_rows(record.nEditorOrder, record.bEditorShown, kEditorSections, reader_of(request));
      if (changed) book.bDirty = true;
    }
    count_book_admin(admin.caller);
    return redirect_to_book_menu(request, book.szAbookName);
  }
  PageBuffer& page = admin.page;
  const uint32_t options = record.dwEditorOptions;
  // Bit 0 is the compact view; bits 1, 2 and 3 select 4, 8 or 12 phone rows, as
  // apply_editor_options writes them.
  if (merge_number(page, "[[COLCOUNT]]", kEditorSections) != 0 ||
      field_merge(page, "[[COMPACT]]", when((options & 1) != 0, kChecked)) != 0 ||
      field_merge(page, "[[PCSEL4]]", when((options & 2) != 0, kSelected)) != 0 ||
      field_merge(page, "[[PCSEL8]]", when((options & 4) != 0, kSelected)) != 0 ||
      field_merge(page, "[[PCSEL12]]", when((options & 8) != 0, kSelected)) != 0) {
    return kStatusInternalError;
  }
  // Sections are shown by their fixed titles, indexed by entry.
  const auto name_of = [](int section, std::string& name) { name = kEditorSectionTitles[section]; };
  if (int status = merge_order_rows(page, record.nEditorOrder, record.bEditorShown, kEditorSections, name_of,
                                    "execute_cmd_badm_editor_browser 2");
      status != 0) {
    return status;
  }
  return send_page(request, page);
}

// --- Field labels ---

int execute_cmd_badm_labels_browser(Request& request) {
  const bool save = pressed(request, "Save");
  BookAdminPage admin;
  if (auto answered = start_book_admin_page(request, admin, kPermAdmin, save ? 0 : kLabelsTemplate)) {
    return *answered;
  }
  AbookData& book = *admin.caller.book;
  if (save) {
    if (save_labels(book.header, reader_of(request))) book.bDirty = true;
    return redirect_to_book_menu(request, book.szAbookName);
  }
  PageBuffer& page = admin.page;
  const BookHeader& header = book.header;
  struct LabelGroup {
    const char* prefix;
    const char (*labels)[kLabelSize];
    int count;
  };
  // The counts match the fields save_labels reads: MAIL0..2, PHONE0..11, EMAIL0..2 and CUSTOM0..7.
  const LabelGroup groups[] = {
      {"MAIL", header.szAddressLabel, 3},
      {"PHONE", header.szPhoneLabel, 12},
      {"EMAIL", header.szEmailLabel, 3},
      {"CUSTOM", header.szCustomLabel, 8},
  };
  for (const LabelGroup& group : groups) {
    for (int i = 0; i < group.count; ++i) {
      char marker[24];
      std::snprintf(marker, sizeof marker, "[[%s%d]]", group.prefix, i);
      // Labels are bounded by kLabelSize, so a label filling its whole field is shown without
      // reading past it.
      if (field_merge_text(page, marker, std::string_view(group.labels[i], strnlen(group.labels[i], kLabelSize))) !=
          0) {
        return kStatusInternalError;
      }
    }
  }
  return send_page(request, page);
}

// --- Colours ---

int execute_cmd_badm_color_browser(Request& request) {
  BookAdminPage admin;
  // No template is passed here: the samples and the picker use their own templates, and the
  // colours page is loaded only after any change.
  if (auto answered = start_book_admin_page(request, admin, kPermAdmin, 0)) return *answered;
  AbookData& book = *admin.caller.book;
  WebSettings& record = book.web.record;
  const char* op = get_param(request, "OP");

  if (const int sample = sample_template(op); sample != 0) return send_sample(request, admin.caller, sample);
  // The picker page echoes COLORFIELD as it is only when every character is a letter, digit or
  // underscore; for example "col_1" is kept and "a b" becomes "". An empty field stays empty.
  // COLORITEM is merged with escaping.
  if (std::strcmp(op, "SHOWPICKCOLOR") == 0) {
    PageBuffer page;
    if (!load_page_template(page, admin.caller.installation, &book, kColorPickerTemplate)) return kStatusInternalError;
    const char* field = get_param(request, "COLORFIELD");
    bool plain = true;
    for (const char* c = field; *c != '\0'; ++c) {
      plain = plain && ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_');
    }
    if (field_merge(page, "[[FIELD]]", plain ? field : "") != 0 ||
        field_merge_text(page, "[[COLORITEM]]", get_param(request, "COLORITEM")) != 0) {
      return kStatusInternalError;
    }
    return send_page(request, page);
  }
  // An unknown or empty op changes nothing and just shows the page.
  if (std::strcmp(op, "CHANGETHEME") == 0) {
    if (change_color_theme(record, get_param(request, "SELTHEME"))) book.bDirty = true;
  } else if (std::strcmp(op, "CUSTCOLCHANGED") == 0) {
    // store_custom_colors returns nothing, so the book is marked dirty whenever the custom colours
    // are sent.
    book.bDirty = true;
    store_custom_colors(record, reader_of(request));
  } else if (std::strcmp(op, "INITCUSTCOLTHEME") == 0) {
    if (start_custom_colors_from(record, get_param(request, "INITTHEME"))) book.bDirty = true;
  }

  // Loaded after the change, so the page shows the new colours.
  PageBuffer& page = admin.page;
  if (!load_page_template(page, admin.caller.installation, &book, kColorsTemplate)) return kStatusInternalError;
  if (field_merge_text(page, "[[ABOOK]]", book.szAbookName) != 0 ||
      field_merge_text(page, "[[USERNAME]]", admin.caller.display_name()) != 0 ||
      field_merge_text(page, "[[RETURNURL]]", admin.menu_link) != 0) {
    return kStatusInternalError;
  }
  // The custom-colour fields appear only under the custom theme; for any other theme their panel
  // is removed.
  if (record.nTheme == kCustomTheme) {
    for (int k = 0; k < kColorCount; ++k) {
      char marker[16];
      std::snprintf(marker, sizeof marker, "[[COLV%d]]", k + 1);
      const char* colour = record.szCustomColor[k];
      // Stored values from elsewhere (an old file) are shown only when they
      // cannot leave the attribute.
      const std::string_view value(colour, strnlen(colour, sizeof record.szCustomColor[k]));
      if (field_merge_text(page, marker, is_color_value(value) ? value : std::string_view()) != 0) {
        return kStatusInternalError;
      }
    }
  } else {
    panel_remove(page, "<!-- CUSTOMCOLORSPANEL -->");
  }
  // SELTH0..SELTH9 cover the nine built-in themes and the custom one.
  for (int theme = 0; theme <= kCustomTheme; ++theme) {
    char marker[16];
    std::snprintf(marker, sizeof marker, "[[SELTH%d]]", theme);
    if (field_merge(page, marker, when(record.nTheme == theme, kSelected)) != 0) return kStatusInternalError;
  }
  return send_page(request, page);
}

// --- Fonts ---

int execute_cmd_badm_font_browser(Request& request) {
  BookAdminPage admin;
  if (auto answered = start_book_admin_page(request, admin, kPermAdmin, 0)) return *answered;
  AbookData& book = *admin.caller.book;
  WebSettings& record = book.web.record;
  const char* op = get_param(request, "OP");
  if (const int sample = sample_template(op); sample != 0) return send_sample(request, admin.caller, sample);
  // The font changes are applied before the page is loaded, so the page shows the new values.
  if (std::strcmp(op, "CHANGEFONT") == 0 && apply_font_changes(record, reader_of(request))) book.bDirty = true;

  PageBuffer& page = admin.page;
  if (!load_page_template(page, admin.caller.installation, &book, kFontsTemplate)) return kStatusInternalError;
  if (field_merge_text(page, "[[ABOOK]]", book.szAbookName) != 0 ||
      field_merge_text(page, "[[USERNAME]]", admin.caller.display_name()) != 0 ||
      field_merge_text(page, "[[RETURNURL]]", admin.menu_link) != 0) {
    return kStatusInternalError;
  }
  // Each area gets one marker per family, "[[<area code>_<family word>]]", and one per offered
  // size, "[[S<area code>_<size>]]". A stored size that is not offered selects nothing.
  for (int area = 0; area < kFontAreas; ++area) {
    const char* code = kFontAreaCodes[area];
    const char* stored = record.szFontName[area];
    for (const FontFamily& family : kFontFamilies) {
      char marker[32];
      std::snprintf(marker, sizeof marker, "[[%s_%s]]", code, family.word);
      // Case is ignored, as in find_font_family. The comparison stops at the field's size, so a
      // stored name without a terminator is not read past its field.
      const bool chosen = strncasecmp(stored, family.name, sizeof record.szFontName[area]) == 0;
      if (field_merge(page, marker, when(chosen, kSelected)) != 0) return kStatusInternalError;
    }
    for (const int size : kOfferedFontSizes) {
      char marker[32];
      std::snprintf(marker, sizeof marker, "[[S%s_%d]]", code, size);
      if (field_merge(page, marker, when(record.nFontSize[area] == size, kSelected)) != 0) return kStatusInternalError;
    }
  }
  return send_page(request, page);
}

}  // namespace voxal
