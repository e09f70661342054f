// The template engine: page and append buffers, merging values into markers
// ("[[ABOOK]]"), removing and repeating panels (stretches between two equal
// HTML comments), HTML escaping and URL encoding, and the markers every page
// receives (style sheet, version, colours, fonts, sizes, character set).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace voxal {

struct Installation;
struct AbookData;
struct WebSettings;

// A heap text that always ends with a NUL. "None" (empty()) until something
// is stored. Growth happens through the engine functions below; each of them
// logs its own failure with its label and size.
class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  bool empty() const { return data_ == nullptr; }
  const char* c_str() const { return data_ != nullptr ? data_ : ""; }
  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return std::string_view(c_str(), size_); }
  // Frees the text; the buffer is none again.
  void clear();

  // Low-level helpers for the engine: make room for capacity bytes (the NUL
  // included) keeping the text; false when memory runs out, nothing logged.
  bool reserve_exact(size_t capacity);
  // Sets the length (at most capacity - 1) and writes the NUL.
  void set_size(size_t size);
  // Takes over a malloc'd block holding size bytes and a NUL.
  void adopt(char* data, size_t size, size_t capacity);

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Generated fragments (rows, option lists) are collected in the same kind of
// buffer and merged once.
using AppendBuffer = PageBuffer;

// One marker and its value for field_merge_all.
struct MergeField {
  std::string_view marker;
  std::string_view value;
};

// Template ids.
constexpr int kStyleSheetId = 253;
constexpr int kControlPanelTemplate = 245;
constexpr int kLogonTemplate = 246;
constexpr int kRedirectTemplate = 247;
constexpr int kNotAuthorizedTemplate = 286;

// Loads the template into page and merges the common markers: the style
// sheet, version line, ABOUTPANEL (removed when the installation hides it),
// generator lines, colours, fonts, sizes and character set, from the book's
// web settings or the defaults. False (nothing logged) when the template is
// missing or memory runs out; without the style sheet the page comes back
// with no marker merged.
bool load_page_template(PageBuffer& page, const Installation* installation, const AbookData* book, int template_id);
// The merges of load_page_template after the template and the style sheet
// were found, for any template text already in page. False on memory
// exhaustion (logged).
bool merge_common_markers(PageBuffer& page, std::string_view style, const Installation* installation,
                          const AbookData* book);

// A template's text with the style sheet merged and the places of the common
// markers in it, worked out once: a page is then built in one pass of
// copies. Made per About panel state (hidden or shown).
struct CommonMergePlan;
struct CommonMergePlanDeleter {
  void operator()(CommonMergePlan* plan) const;
};
using CommonMergePlanPointer = std::unique_ptr<CommonMergePlan, CommonMergePlanDeleter>;
// nullptr when memory runs out (logged).
CommonMergePlanPointer prepare_common_merge_plan(std::string_view text, std::string_view style, bool hide_about);
// The page merge_common_markers makes of the plan's text, for an
// installation whose About panel state is the plan's (else false).
bool load_page_from_plan(PageBuffer& page, const CommonMergePlan& plan, const Installation* installation,
                         const AbookData* book);
// The style sheet's text; false when it is missing.
bool load_style_sheet(PageBuffer& style, int resource_id);

// Replaces every occurrence of marker by value (nullptr counts as empty),
// scanning on after each inserted value, so a value holding its own marker
// is inserted once. 0, or 11 when memory runs out ("field_merge").
int field_merge(PageBuffer& page, std::string_view marker, std::string_view value);
int field_merge(PageBuffer& page, std::string_view marker, const char* value);
// The same with the text HTML-escaped first.
int field_merge_text(PageBuffer& page, std::string_view marker, std::string_view text);
// The same result as merging the fields one after the other with
// field_merge (a value may hold a later field's marker, which is then
// replaced too), in one pass over the page in the usual case. 0 or 11.
int field_merge_all(PageBuffer& page, const MergeField* fields, size_t count);

// Removes the first panel of that comment (from the start of the first
// comment through the end of the second); nothing when either is missing.
void panel_remove(PageBuffer& page, std::string_view comment);
// Cuts the first panel out, together with the byte after the closing comment
// (the line end), and returns its inner text in copy and where it stood in
// position. False (page unchanged) when the panel is missing or memory runs
// out ("panel_remove_and_copy").
bool panel_remove_and_copy(PageBuffer& page, std::string_view comment, PageBuffer& copy, size_t& position);
// Inserts text at position (at most the page length). False on memory
// exhaustion ("insert_str_with_resize").
bool insert_str_with_resize(PageBuffer& page, size_t position, std::string_view text);

// Appends, growing geometrically. 0, or 11 when memory runs out
// ("append_to_buffer", "append_to_buffer 2").
int append_to_buffer(AppendBuffer& buffer, std::string_view text);
// Appends the text with & < > " ' as entities; with line_breaks each CR LF
// pair becomes "<br>\r\n". Every other byte is copied. 0 or 11.
int append_html_text(AppendBuffer& buffer, std::string_view text, bool line_breaks);
// A new escaped copy (empty text for an empty or missing text); false when
// memory runs out (not logged: callers log with their own label).
bool html_escape_copy(std::string_view text, PageBuffer& copy);
// Letters, digits and - . _ ~ stay; other bytes become %XX, or %25XX with
// double_encode so one decoding still leaves them encoded. 0 or 11.
int append_url_encoded(AppendBuffer& buffer, std::string_view text, bool double_encode);
// True when every byte is a letter, digit or one of -._~:/?#[]@!$&*+,;=%
bool is_url_safe(std::string_view text);
// In place: every byte that is not an ASCII letter or digit becomes %XX.
// text must have room for three times its length plus one.
void percent_encode_all(char* text);

// Values placed inside attributes or the style sheet (colours, font names,
// character set) are kept only when made of safe characters; otherwise the
// default is used. Exposed for tests.
bool is_safe_style_value(std::string_view value);

}  // namespace voxal
