/*
 * Rewrites an HTML fragment so only a fixed set of formatting tags and attributes survive, and
 * separately tells whether a fragment already keeps to that rule. sanitize_html first estimates
 * nesting with a plain scan of tag openings. Past the limit it escapes the whole input as text.
 * Otherwise Gumbo parses the input and Writer walks the body's children: it copies kept elements
 * with filtered attributes, unwraps other tags and escapes text. Writer stops after the first
 * failed append and reports that through ok. html_has_only_allowed_content applies the same tag
 * and attribute rules to the parse tree and writes nothing.
 */
#include "server/web/html_sanitizer.h"

#include <gumbo.h>

#include <cstring>
#include <strings.h>

namespace voxal {

namespace {

// Nesting deeper than this is flattened: its text stays, its tags go.
constexpr int kMaximumDepth = 64;
// The parser slows down sharply with deep nesting (a quarter of a second for
// a thousand open elements); text that opens more elements than this without
// closing them is shown as plain text instead of being parsed.
constexpr int kMaximumOpenElements = 128;

// Matched case-insensitively against raw tag names, since this runs on unparsed text; a void tag
// never closes, so counting it would inflate the depth.
bool is_void_tag_name(std::string_view name) {
  static const char* const kVoid[] = {"br", "hr", "img", "meta", "link", "input", "wbr", "col", "area",
                                      "base", "embed", "source", "track", "param", "keygen"};
  for (const char* tag : kVoid) {
    if (name.size() == std::strlen(tag) && strncasecmp(name.data(), tag, name.size()) == 0) return true;
  }
  return false;
}

// A rough count of elements left open at the deepest point of the text.
int deepest_open_elements(std::string_view html) {
  int depth = 0;
  int deepest = 0;
  // Each '<' followed by a letter opens a level and each '</' closes one, never going below zero;
  // for "<b><i>x</i></b><br>" the deepest point is 2.
  for (size_t at = html.find('<'); at != std::string_view::npos && at + 1 < html.size(); at = html.find('<', at + 1)) {
    const char next = html[at + 1];
    if (next == '/') {
      if (depth > 0) --depth;
      continue;
    }
    if (!((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z'))) continue;
    size_t end = at + 1;
    while (end < html.size() && ((html[end] >= 'a' && html[end] <= 'z') || (html[end] >= 'A' && html[end] <= 'Z') ||
                                 (html[end] >= '0' && html[end] <= '9'))) {
      ++end;
    }
    if (is_void_tag_name(html.substr(at + 1, end - at - 1))) continue;
    if (++depth > deepest) deepest = depth;
  }
  return deepest;
}

// Tags copied to the output with their allowed attributes; any other tag not dropped with its
// content is unwrapped, keeping its children.
bool is_kept_element(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_B: case GUMBO_TAG_I: case GUMBO_TAG_U: case GUMBO_TAG_EM: case GUMBO_TAG_STRONG:
    case GUMBO_TAG_SMALL: case GUMBO_TAG_BIG: case GUMBO_TAG_SUB: case GUMBO_TAG_SUP: case GUMBO_TAG_BR:
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SPAN: case GUMBO_TAG_CENTER: case GUMBO_TAG_FONT:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_LI: case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TR: case GUMBO_TAG_TD:
    case GUMBO_TAG_TH: case GUMBO_TAG_HR: case GUMBO_TAG_A: case GUMBO_TAG_IMG:
      return true;
    default:
      return false;
  }
}

// Elements dropped together with everything inside them.
bool is_dropped_with_content(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED: case GUMBO_TAG_FORM: case GUMBO_TAG_INPUT: case GUMBO_TAG_META: case GUMBO_TAG_LINK:
    case GUMBO_TAG_BASE: case GUMBO_TAG_BUTTON: case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_SVG: case GUMBO_TAG_MATH: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_FRAME: case GUMBO_TAG_FRAMESET: case GUMBO_TAG_APPLET: case GUMBO_TAG_TITLE:
    case GUMBO_TAG_XMP: case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_AUDIO: case GUMBO_TAG_VIDEO: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK:
    case GUMBO_TAG_CANVAS: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_HEAD:
      return true;
    default:
      return false;
  }
}

// Among kept elements only these three are written without a closing tag or children.
bool is_void_element(GumboTag tag) { return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG; }

bool contains_no_case(std::string_view text, const char* pattern) {
  const size_t length = std::strlen(pattern);
  for (size_t index = 0; index + length <= text.size(); ++index) {
    if (strncasecmp(text.data() + index, pattern, length) == 0) return true;
  }
  return false;
}

// Relative addresses and http, https and mailto ones.
bool is_allowed_address(std::string_view address) {
  const size_t scheme_end = address.find_first_of(":/?#");
  // No colon, or a colon after the first '/', '?' or '#', means no scheme: "/a:b" and "page?x=1:2"
  // count as relative, while "javascript:x" has the scheme javascript and is refused.
  if (scheme_end == std::string_view::npos || address[scheme_end] != ':') return true;
  const std::string_view scheme = address.substr(0, scheme_end);
  // Comparison ignores case, so "HTTPS:" passes; a scheme with leading blanks matches none of the
  // three.
  return (scheme.size() == 4 && strncasecmp(scheme.data(), "http", 4) == 0) ||
         (scheme.size() == 5 && strncasecmp(scheme.data(), "https", 5) == 0) ||
         (scheme.size() == 6 && strncasecmp(scheme.data(), "mailto", 6) == 0);
}

// The substring checks ignore case, so "URL(" and "Expression" are caught as well.
bool is_allowed_style(std::string_view style) {
  // Escapes and comments could spell the forbidden words in pieces.
  return !contains_no_case(style, "url(") && !contains_no_case(style, "expression") &&
         !contains_no_case(style, "javascript") && !contains_no_case(style, "@import") &&
         !contains_no_case(style, "behavior") && style.find('\\') == std::string_view::npos &&
         style.find("/*") == std::string_view::npos;
}

bool is_allowed_attribute(const GumboAttribute& attribute) {
  const char* name = attribute.name;
  const std::string_view value(attribute.value);
  // Addresses and styles are judged by value and every other attribute by name alone, so event
  // handlers such as onclick and any unlisted name are refused.
  if (std::strcmp(name, "href") == 0 || std::strcmp(name, "src") == 0) return is_allowed_address(value);
  if (std::strcmp(name, "style") == 0) return is_allowed_style(value);
  static const char* const kPlain[] = {"align", "color", "size", "face", "width", "height",
                                       "border", "alt", "title", "class"};
  for (const char* plain : kPlain) {
    if (std::strcmp(name, plain) == 0) return true;
  }
  return false;
}

class Writer {
 public:
  explicit Writer(PageBuffer& out) : out_(out) {}
  bool ok() const { return ok_; }
  void raw(std::string_view text) {
    // Once an append fails, ok_ stays false and every later write is skipped.
    if (ok_ && append_to_buffer(out_, text) != 0) ok_ = false;
  }
  void escaped(std::string_view text) {
    if (ok_ && append_html_text(out_, text, false) != 0) ok_ = false;
  }

  void node(const GumboNode* node, int depth) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        escaped(node->v.text.text);
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(node, depth);
        return;
      default:
        return;  // comments and the document node
    }
  }

 private:
  void children(const GumboVector& list, int depth) {
    for (unsigned index = 0; index < list.length && ok_; ++index) {
      node(static_cast<const GumboNode*>(list.data[index]), depth);
    }
  }

  void element(const GumboNode* node, int depth) {
    const GumboElement& element = node->v.element;
    // Templates, the listed elements and anything in another namespace, such as SVG or MathML
    // content, vanish with everything inside them.
    if (node->type == GUMBO_NODE_TEMPLATE || is_dropped_with_content(element.tag) ||
        element.tag_namespace != GUMBO_NAMESPACE_HTML) {
      return;
    }
    // Unknown tags, and kept ones with 64 or more kept ancestors, are unwrapped: their children
    // are written at the same depth, so only kept elements add a level.
    if (!is_kept_element(element.tag) || depth >= kMaximumDepth) {
      children(element.children, depth);
      return;
    }
    const char* name = gumbo_normalized_tagname(element.tag);
    raw("<");
    raw(name);
    // Attribute names go out unescaped only after matching one of the fixed names in
    // is_allowed_attribute; values are always escaped inside double quotes.
    for (unsigned index = 0; index < element.attributes.length; ++index) {
      const GumboAttribute& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[index]);
      if (!is_allowed_attribute(attribute)) continue;
      raw(" ");
      raw(attribute.name);
      raw("=\"");
      escaped(attribute.value);
      raw("\"");
    }
    raw(">");
    if (is_void_element(element.tag)) return;
    children(element.children, depth + 1);
    raw("</");
    raw(name);
    raw(">");
  }

  PageBuffer& out_;
  bool ok_ = true;
};

// The parsed fragment's nodes: the children of the document's body.
const GumboNode* body_of(const GumboOutput* output) {
  // Gumbo wraps every fragment in html, head and body elements, so the fragment's own nodes are
  // the body's children.
  const GumboNode* root = output->root;
  if (root == nullptr || root->type != GUMBO_NODE_ELEMENT) return nullptr;
  const GumboVector& children = root->v.element.children;
  for (unsigned index = 0; index < children.length; ++index) {
    const GumboNode* child = static_cast<const GumboNode*>(children.data[index]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) return child;
  }
  return nullptr;
}

bool only_allowed(const GumboNode* node, bool top) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
      return true;
    case GUMBO_NODE_ELEMENT: {
      const GumboElement& element = node->v.element;
      // The body itself is not judged, since the parser creates it; below it, any element outside
      // the kept set or carrying a refused attribute fails.
      if (!top) {
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML || !is_kept_element(element.tag)) return false;
        for (unsigned index = 0; index < element.attributes.length; ++index) {
          if (!is_allowed_attribute(*static_cast<const GumboAttribute*>(element.attributes.data[index]))) {
            return false;
          }
        }
      }
      for (unsigned index = 0; index < element.children.length; ++index) {
        if (!only_allowed(static_cast<const GumboNode*>(element.children.data[index]), false)) return false;
      }
      return true;
    }
    // Comments, CDATA, templates and the document node all fail the check.
    default:
      return false;
  }
}

}  // namespace

bool sanitize_html(std::string_view html, PageBuffer& out) {
  // Earlier contents are dropped; an empty input then returns true with nothing added.
  out.clear();
  if (append_to_buffer(out, "") != 0) return false;
  if (html.empty()) return true;
  // Past 128 open levels the whole input is escaped as text instead of parsed, so its tags show
  // literally.
  if (deepest_open_elements(html) > kMaximumOpenElements) return append_html_text(out, html, false) == 0;
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (output == nullptr) return false;
  Writer writer(out);
  if (const GumboNode* body = body_of(output); body != nullptr) {
    const GumboVector& children = body->v.element.children;
    for (unsigned index = 0; index < children.length && writer.ok(); ++index) {
      writer.node(static_cast<const GumboNode*>(children.data[index]), 0);
    }
  }
  // The tree is freed only after writing, since the Writer reads text and attribute strings that
  // belong to it.
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return writer.ok();
}

bool html_has_only_allowed_content(std::string_view html) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (output == nullptr) return false;
  const GumboNode* body = body_of(output);
  bool allowed = body != nullptr && only_allowed(body, true);
  // Anything outside the body (head elements) came from the input too.
  const GumboVector& top = output->root->v.element.children;
  for (unsigned index = 0; index < top.length && allowed; ++index) {
    const GumboNode* child = static_cast<const GumboNode*>(top.data[index]);
    if (child == body || child->type != GUMBO_NODE_ELEMENT) continue;
    allowed = child->v.element.children.length == 0;
  }
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return allowed;
}

}  // namespace voxal
