#include "server/web/contact_details.h"

#include <cstring>
#include <strings.h>

#include "server/web/contact_list.h"

namespace voxal {

namespace {

constexpr size_t kShortestHttpLink = 9;  // "http://" and two characters
constexpr size_t kShortestWwwLink = 5;   // "www." and one character

template <size_t N>
std::string_view field(const char (&text)[N]) {
  return std::string_view(text, strnlen(text, N));
}

bool is_alphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The pieces of the two columns.
class DetailsWriter {
 public:
  explicit DetailsWriter(std::string& out) : out_(out) {}

  // Escaped text in a font of the class; nothing for an empty text.
  void text(const char* css_class, std::string_view text, bool line_breaks, bool line_end) {
    if (text.empty()) return;
    open_font(css_class);
    append_escaped(out_, text, line_breaks);
    out_ += line_end ? "</font><br>" : "</font>";
  }
  // HTML written as it is.
  void raw(const char* css_class, std::string_view html, bool line_end) {
    if (html.empty()) return;
    open_font(css_class);
    out_ += html;
    out_ += "</font>";
    if (line_end) out_ += "<br>";
  }
  void row(std::string_view label, std::string_view value) {
    open_row(label);
    text("det_text", value, false, false);
    close_row();
  }
  void spacer_row() {
    out_ += "<tr>\r\n<td width=\"50%\">";
    raw("det_label", "&nbsp;", false);
    out_ += "</td>\r\n<td width=\"50%\">";
    raw("det_text", "&nbsp;", false);
    out_ += "</td>\r\n</tr>\r\n";
  }
  void mail_row(std::string_view label, std::string_view address) {
    open_row(label);
    if (!address.empty()) {
      out_ += "<font class=\"det_text\"><a href=\"mailto:";
      append_escaped(out_, address);
      out_ += "\">";
      append_escaped(out_, address);
      out_ += "</a></font>";
    }
    close_row();
  }
  void web_row(std::string_view label, std::string_view address, std::string_view target) {
    open_row(label);
    if (!address.empty()) {
      out_ += "<font class=\"det_text\"><a target=\"";
      out_ += target;
      out_ += "\" href=\"";
      if (!starts_with_no_case(address, "http://") && !starts_with_no_case(address, "https://")) out_ += "http://";
      append_escaped(out_, address);
      out_ += "\">";
      append_escaped(out_, address);
      out_ += "</a></font>";
    }
    close_row();
  }

 private:
  void open_font(const char* css_class) {
    out_ += "<font class=\"";
    out_ += css_class;
    out_ += "\">";
  }
  void open_row(std::string_view label) {
    out_ += "<tr>\r\n<td width=\"50%\">";
    text("det_label", label, false, false);
    out_ += "</td>\r\n<td width=\"50%\">";
  }
  void close_row() { out_ += "</td>\r\n</tr>\r\n"; }

  std::string& out_;
};

std::string with_colon(std::string_view label) {
  std::string text(label);
  text += ':';
  return text;
}

// A stored default slot outside the slots counts as the first.
int slot_or_first(int slot, int count) { return slot >= 0 && slot < count ? slot : 0; }

void append_addresses(DetailsWriter& writer, std::string& out, const HomeCountry& viewer, const AbookData& book,
                      size_t index, const char* target) {
  const AbItem& item = book.contacts[index];
  const int default_slot = slot_or_first(item.nDefaultAddress, 3);
  const int slots[3] = {default_slot, default_slot == 0 ? 1 : 0, default_slot == 2 ? 1 : 2};
  std::string address, link;
  for (int slot : slots) {
    format_address(viewer, item, slot, address);
    if (address.empty()) continue;
    out += "<br>\r\n";
    const std::string_view label = field(book.header.szAddressLabel[slot]);
    const bool mappable = !field(item.szStreet[slot]).empty() &&
                          (!field(item.szPostalCode[slot]).empty() ||
                           (!field(item.szCity[slot]).empty() && !field(item.szState[slot]).empty()));
    if (mappable && make_map_link(viewer, book, index, slot, link)) {
      std::string label_html;
      append_escaped(label_html, label);
      label_html += ":&nbsp;&nbsp;";
      writer.raw("det_label", label_html, false);
      std::string map_html = "[<a target=\"";
      map_html += target;
      map_html += "\" href=\"";
      append_escaped(map_html, link);
      map_html += "\">map</a>]";
      writer.raw("det_map", map_html, true);
    } else {
      writer.text("det_label", with_colon(label), false, true);
    }
    writer.text("det_text", address, true, true);
  }
}

void append_phones(DetailsWriter& writer, const HomeCountry& viewer, const AbookData& book, const AbItem& item) {
  int order[12];
  int count = 0;
  bool listed[12] = {};
  for (int designation : item.nShownPhone) {
    if (designation < 0 || designation >= 12 || listed[designation]) continue;
    listed[designation] = true;
    order[count++] = designation;
  }
  bool designated[12] = {};
  for (int designation : item.nShownPhone) {
    if (designation >= 0 && designation < 12) designated[designation] = true;
  }
  for (int slot = 0; slot < 12; ++slot) {
    if (!designated[slot]) order[count++] = slot;
  }
  std::string phone;
  bool first = true;
  for (int i = 0; i < count; ++i) {
    format_contact_phone(viewer, item, order[i], phone);
    if (phone.empty()) continue;
    if (first) writer.spacer_row();
    first = false;
    writer.row(with_colon(field(book.header.szPhoneLabel[order[i]])), phone);
  }
}

void append_emails(DetailsWriter& writer, const AbookData& book, const AbItem& item) {
  const int default_slot = slot_or_first(item.nDefaultEmail, 3);
  const int slots[3] = {default_slot, default_slot == 0 ? 1 : 0, default_slot == 2 ? 1 : 2};
  bool first = true;
  for (int slot : slots) {
    std::string_view address = field(item.szEmail[slot]);
    if (address.empty()) continue;
    if (first) writer.spacer_row();
    first = false;
    writer.mail_row(with_colon(field(book.header.szEmailLabel[slot])), address);
  }
}

void append_other_fields(DetailsWriter& writer, const AbookData& book, const AbItem& item, const char* target) {
  const std::string charset(field(book.web.record.szCharset));
  auto row_if = [&writer](const char* label, std::string_view value) {
    if (!value.empty()) writer.row(label, value);
  };
  if (!field(item.szWebPage).empty()) writer.web_row("Web:", field(item.szWebPage), target);
  row_if("Categories:", field(item.szCategories));
  if (item.bPrivate != 0) writer.row("Private:", "Yes");
  row_if("Nickname:", field(item.szNickname));
  row_if("Spouse:", field(item.szSpouse));
  std::string date;
  format_details_date(item.nBirthMonth, item.nBirthDay, item.nBirthYear, charset.c_str(), date);
  row_if("Birthday:", date);
  format_details_date(item.nAnnivMonth, item.nAnnivDay, item.nAnnivYear, charset.c_str(), date);
  row_if("Anniversary:", date);
  row_if("Skype:", field(item.szSkypeName));
  row_if("IM:", field(item.szIMAddress));
  for (int custom = 0; custom < 8; ++custom) {
    std::string_view value = custom < 4 ? field(item.szCustom1to4[custom]) : field(item.szCustom5to8[custom - 4]);
    if (!value.empty()) writer.row(with_colon(field(book.header.szCustomLabel[custom])), value);
  }
}

}  // namespace

const char* details_link_target(const AbookData& book) {
  return book.web.record.bLinksNewWindow != 0 ? "_blank" : "_top";
}

void append_notes_with_links(std::string& out, std::string_view notes, std::string_view target) {
  out += "<font class=\"det_text\">";
  size_t written = 0;  // notes before this are in out
  size_t at = 0;
  while (at < notes.size()) {
    const std::string_view rest = notes.substr(at);
    const bool http = rest.starts_with("http://") || rest.starts_with("https://");
    const bool www = !http && rest.starts_with("www.") && (at == 0 || !is_alphanumeric(notes[at - 1]));
    if (!http && !www) {
      ++at;
      continue;
    }
    size_t length = rest.find_first_of(std::string_view("\t\n\r \"'<>", 9));
    if (length == std::string_view::npos) length = rest.size();
    while (length > 0 && std::string_view(".!?:;,").find(rest[length - 1]) != std::string_view::npos) --length;
    const size_t shortest = http ? kShortestHttpLink : kShortestWwwLink;
    if (length >= shortest && length < kNotesLinkLimit) {
      const std::string_view link = rest.substr(0, length);
      append_escaped(out, notes.substr(written, at - written), true);
      out += "<a target=\"";
      out += target;
      out += "\" href=\"";
      if (www) out += "http://";
      append_escaped(out, link);
      out += "\">";
      append_escaped(out, link);
      out += "</a>";
      written = at + length;
    }
    at += length > 0 ? length : 1;
  }
  append_escaped(out, notes.substr(written), true);
  out += "</font>\r\n";
}

void build_details_html(const HomeCountry& viewer, const AbookData& book, size_t index, DetailsColumns& out) {
  out.left.clear();
  out.right.clear();
  if (index >= book.contacts.size()) return;
  const AbItem& item = book.contacts[index];
  const char* target = details_link_target(book);
  DetailsWriter left(out.left);

  left.text("det_text", field(item.szCompany), false, true);
  left.text("det_text", field(item.szDepartment), false, true);
  left.text("det_text", field(item.szOffice), false, true);
  left.text("det_text", field(item.szJobTitle), false, true);
  append_addresses(left, out.left, viewer, book, index, target);
  out.left +=
      "<br>\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" style=\"border-collapse: collapse\" "
      "width=\"100%\">\r\n";
  append_phones(left, viewer, book, item);
  append_emails(left, book, item);
  left.spacer_row();
  append_other_fields(left, book, item, target);
  out.left += "</table>\r\n";

  DetailsWriter right(out.right);
  std::string_view notes;
  if (index < book.texts.size() && !book.texts[index].note.empty()) {
    const ByteVector& note = book.texts[index].note;
    notes = std::string_view(note.data(), strnlen(note.data(), note.size()));
  }
  if (notes.empty()) {
    right.raw("det_label", "&nbsp;", false);
  } else {
    right.raw("det_label", "Notes:", true);
    append_notes_with_links(out.right, notes, target);
  }
}

}  // namespace voxal
