#include "server/carddav/dav_xml.h"

#include <expat.h>

namespace voxal {

namespace {

struct ParseState {
  XML_Parser parser = nullptr;
  std::vector<XmlElement*> open;  // the path from the root to the current element
  XmlElement* root = nullptr;
  bool have_root = false;
  size_t elements = 0;
  const char* refusal = nullptr;
};

void stop(ParseState& state, const char* reason) {
  if (state.refusal == nullptr) state.refusal = reason;
  XML_StopParser(state.parser, XML_FALSE);
}

void split_name(const XML_Char* full, XmlElement& element) {
  // With namespace processing expat joins URI and local name with a space.
  std::string_view name(full);
  const size_t space = name.rfind(' ');
  if (space == std::string_view::npos) {
    element.name = std::string(name);
  } else {
    element.ns = std::string(name.substr(0, space));
    element.name = std::string(name.substr(space + 1));
  }
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& state = *static_cast<ParseState*>(data);
  if (static_cast<int>(state.open.size()) >= kMaxXmlDepth) return stop(state, "nested too deeply");
  if (++state.elements > kMaxXmlElements) return stop(state, "too many elements");
  XmlElement* element = nullptr;
  if (state.open.empty()) {
    element = state.root;
    state.have_root = true;
  } else {
    state.open.back()->children.emplace_back();
    element = &state.open.back()->children.back();
  }
  split_name(name, *element);
  for (const XML_Char** attribute = attributes; attribute[0] != nullptr && attribute[1] != nullptr; attribute += 2) {
    // Namespaced attributes come as "URI name"; only plain ones are kept.
    if (std::string_view(attribute[0]).find(' ') != std::string_view::npos) continue;
    element->attributes.emplace_back(attribute[0], attribute[1]);
  }
  state.open.push_back(element);
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto& state = *static_cast<ParseState*>(data);
  if (!state.open.empty()) state.open.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto& state = *static_cast<ParseState*>(data);
  if (!state.open.empty()) state.open.back()->text.append(text, static_cast<size_t>(length));
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(*static_cast<ParseState*>(data), "a DOCTYPE");
}

void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
  stop(*static_cast<ParseState*>(data), "an entity declaration");
}

int XMLCALL on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

}  // namespace

const XmlElement* XmlElement::child(const char* wanted_ns, const char* wanted_name) const {
  for (const XmlElement& element : children) {
    if (element.is(wanted_ns, wanted_name)) return &element;
  }
  return nullptr;
}

const std::string* XmlElement::attribute(std::string_view wanted_name) const {
  for (const auto& [attribute_name, value] : attributes) {
    if (attribute_name == wanted_name) return &value;
  }
  return nullptr;
}

bool parse_dav_xml(std::string_view body, XmlElement& root, std::string& reason) {
  root = XmlElement();
  if (body.size() > static_cast<size_t>(INT32_MAX)) {
    reason = "too large";
    return false;
  }
  // The encoding given here overrides any declaration: bodies are UTF-8.
  XML_Parser parser = XML_ParserCreateNS("UTF-8", ' ');
  if (parser == nullptr) {
    reason = "out of memory";
    return false;
  }
  ParseState state;
  state.parser = parser;
  state.root = &root;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetStartDoctypeDeclHandler(parser, on_doctype);
  XML_SetEntityDeclHandler(parser, on_entity);
  XML_SetExternalEntityRefHandler(parser, on_external_entity);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status status = XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
  bool ok = status == XML_STATUS_OK && state.refusal == nullptr && state.have_root;
  if (!ok) {
    if (state.refusal != nullptr) {
      reason = state.refusal;
    } else if (!state.have_root && status == XML_STATUS_OK) {
      reason = "no element";
    } else {
      reason = XML_ErrorString(XML_GetErrorCode(parser));
    }
  }
  XML_ParserFree(parser);
  return ok;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_xml_escaped(out, text);
  return out;
}

void append_xml_escaped(std::string& out, std::string_view text) {
  size_t run = 0;  // start of the bytes not yet appended
  for (size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && c != '&' && c != '<' && c != '>' && c != '"') continue;
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.append(text.substr(run, index - run));
    run = index + 1;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: break;  // a control character XML cannot carry
    }
  }
  out.append(text.substr(run));
}

}  // namespace voxal
