// The XML of CardDAV request bodies, read with expat into a small tree, and
// escaping for the answers. Bodies with a DOCTYPE (and so any entity), bad
// UTF-8, or elements nested deeper than kMaxXmlDepth are refused.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxal {

constexpr int kMaxXmlDepth = 32;
constexpr size_t kMaxXmlElements = 200000;

constexpr const char* kDavNamespace = "DAV:";
constexpr const char* kCardDavNamespace = "urn:ietf:params:xml:ns:carddav";
constexpr const char* kCalendarServerNamespace = "http://calendarserver.org/ns/";

struct XmlElement {
  std::string ns;    // namespace URI, empty when none
  std::string name;  // local name
  std::string text;  // character data directly inside
  std::vector<XmlElement> children;
  // Attributes without a namespace, by local name, as (name, value).
  std::vector<std::pair<std::string, std::string>> attributes;

  bool is(const char* wanted_ns, const char* wanted_name) const { return ns == wanted_ns && name == wanted_name; }
  // The first child of that name, or nullptr.
  const XmlElement* child(const char* wanted_ns, const char* wanted_name) const;
  // The value of an attribute without a namespace, or nullptr.
  const std::string* attribute(std::string_view wanted_name) const;
};

// Parses a whole document into root; false with a short reason when the body
// is not acceptable.
bool parse_dav_xml(std::string_view body, XmlElement& root, std::string& reason);

// Text for element content and attribute values; bytes XML cannot carry are dropped.
std::string xml_escape(std::string_view text);
// The same, appended to out.
void append_xml_escaped(std::string& out, std::string_view text);

}  // namespace voxal
