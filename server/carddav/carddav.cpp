/*
 * Serves CardDAV requests: maps the request address to a target, checks transport, caller and
 * rights, then builds raw HTTP answers and WebDAV multistatus XML for OPTIONS, PROPFIND, PROPPATCH
 * and the well-known redirect, and hands card and report methods to their handlers.
 * check_dav_headers runs once the header block is in, before the body, to set the body limit and
 * answer oversized or Expect: 100-continue requests early. dispatch_dav runs on the complete
 * request. Both call resolve, which fills a DavContext (target, installation, caller, book, level)
 * and sends every refusal itself, so a caller only proceeds on Resolved::kReady. Each answer goes
 * through send_dav_answer or send_dav_stream, which decide from the Request whether the connection
 * is kept.
 */
#include "server/carddav/carddav.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "server/carddav/dav_auth.h"
#include "server/carddav/dav_cards.h"
#include "server/carddav/dav_common.h"
#include "server/carddav/dav_reports.h"
#include "server/carddav/dav_target.h"
#include "server/carddav/dav_xml.h"
#include "server/core/connection.h"
#include "server/core/event_log.h"
#include "server/core/https.h"
#include "server/core/router.h"
#include "server/core/settings.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"

namespace voxal {

namespace dav {



// Each threshold the level reaches adds its bits, so a level meeting all four gets all five
// privilege bits, and a level below kPermView gets none, which resolve treats as no access at all.
unsigned privileges_of_level(int level) {
  unsigned privileges = 0;
  if (level >= kPermView) privileges |= kPrivilegeRead;
  if (level >= kPermAdd) privileges |= kPrivilegeBind;
  if (level >= kPermEdit) privileges |= kPrivilegeWriteContent | kPrivilegeUnbind;
  if (level >= kPermAdmin) privileges |= kPrivilegeWriteProperties;
  return privileges;
}

// Takes one privilege bit at a time, as the shifting loops pass it. Any value not listed,
// including a combination of bits, falls to "write-properties".
const char* privilege_element(unsigned privilege) {
  switch (privilege) {
    case kPrivilegeRead: return "read";
    case kPrivilegeBind: return "bind";
    case kPrivilegeWriteContent: return "write-content";
    case kPrivilegeUnbind: return "unbind";
    default: return "write-properties";
  }
}


// The sync token of a book. The per-book revision that tokens are made of is
// not kept yet, so no token exists: sync-token and getctag are answered as
// missing until it is.
// A book whose side state is not loaded has no history to name: the token is
// left out rather than made up.
std::optional<std::string> book_sync_token(const DavContext&, const AbookData& book) {
  // A generation of zero gives no token, so book_view leaves out both sync-token and getctag. Any
  // other generation yields what dav_sync_token builds from the side state.
  if (book.dav.generation == 0) return std::nullopt;
  return dav_sync_token(book.dav);
}

// Takes the second space-separated field of the request line and drops any query. For example
// "PROPFIND  /dav/a/?x=1 HTTP/1.1" gives "/dav/a/", because the extra leading spaces are skipped.
// A line without a space gives an empty string. strnlen keeps the view inside the header bytes and
// stops early at a NUL.
std::string request_target_text(const Request& request) {
  const char* buffer = request.receive_buffer.data();
  const size_t length = request.header_length > 0 ? static_cast<size_t>(request.header_length) : 0;
  std::string_view head(buffer, strnlen(buffer, length));
  const size_t line_end = head.find_first_of("\r\n");
  std::string_view line = head.substr(0, line_end);
  const size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos) return std::string();
  std::string_view rest = line.substr(first_space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view target = rest.substr(0, rest.find(' '));
  return std::string(target.substr(0, target.find('?')));
}

// Only the first line counts: trailing spaces are trimmed, and its last eight characters must be
// exactly "HTTP/1.1", compared case-sensitively. "GET / HTTP/1.0" gives false, and so does a line
// shorter than eight characters.
bool request_is_http11(const Request& request) {
  const char* buffer = request.receive_buffer.data();
  std::string_view head(buffer, strnlen(buffer, static_cast<size_t>(request.header_length)));
  std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  return line.size() >= 8 && line.substr(line.size() - 8) == "HTTP/1.1";
}

// A missing Connection field means keep. Otherwise "close" is looked for anywhere in the value
// through find_no_case, so "keep-alive, close" also asks to close.
bool asks_to_close(const Request& request) {
  std::string_view value;
  if (find_header_field(request.receive_buffer.data(), static_cast<size_t>(request.header_length), "Connection",
                        &value) == 0) {
    return false;
  }
  return find_no_case(value.data(), value.size(), "close") != nullptr;
}

// Queues one complete answer. A fully read request of an HTTP/1.1 client may
// keep its connection for the next one.
int send_dav_answer(Request& request, const char* status, const std::string& headers, std::string_view body,
                    const char* content_type, bool head_only) {
  // The connection is kept only if the body was fully read, nothing was refused, the client speaks
  // HTTP/1.1 and does not ask to close. The request cap also applies: with a cap of 100, the
  // answer to the 100th request already carries Connection: close.
  request.keep_alive = request.request_complete && request.refused_status == 0 && request_is_http11(request) &&
                       !asks_to_close(request) && request.requests_served + 1 < kMaxRequestsPerConnection;
  std::string head = "HTTP/1.1 ";
  head += status;
  head += "\r\n";
  if (content_type != nullptr) {
    head += "Content-Type: ";
    head += content_type;
    head += "\r\n";
  }
  // Extra headers are pasted in as given, so each must end with CRLF.
  head += headers;
  // For HEAD this is still the length of the body a GET would get, even though head_only leaves
  // the body out of the queued bytes.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!request.keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  ResponseBytes response;
  try {
    response.reserve(head.size() + (head_only ? 0 : body.size()));
    response.insert(response.end(), head.begin(), head.end());
    if (!head_only) response.insert(response.end(), body.begin(), body.end());
  } catch (const std::bad_alloc&) {
    LogAllocFailure("send_dav_answer", static_cast<long long>(head.size() + body.size()));
    request.keep_alive = false;
    // Nothing is queued on this path, so the caller's kStatusInternalError is the only sign of the
    // failure.
    return kStatusInternalError;
  }
  queue_response(request, std::move(response));
  return kStatusOk;
}

int send_dav_stream(Request& request, const char* status, const char* content_type,
                    std::unique_ptr<ResponseProducer> producer) {
  const bool http11 = request_is_http11(request);
  // Keep-alive requires HTTP/1.1 here too. An HTTP/1.0 stream has neither a length nor chunking,
  // so its end can only be marked by closing the connection.
  request.keep_alive = http11 && request.request_complete && request.refused_status == 0 && !asks_to_close(request) &&
                       request.requests_served + 1 < kMaxRequestsPerConnection;
  std::string head = "HTTP/1.1 ";
  head += status;
  head += "\r\nContent-Type: ";
  head += content_type;
  head += "\r\n";
  // Chunked framing is chosen only for HTTP/1.1 clients; the same flag goes to
  // queue_streamed_response so the producer's output is framed to match.
  if (http11) head += "Transfer-Encoding: chunked\r\n";
  if (!request.keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  ResponseBytes bytes;
  try {
    bytes.assign(head.begin(), head.end());
  } catch (const std::bad_alloc&) {
    LogAllocFailure("send_dav_stream", static_cast<long long>(head.size()));
    request.keep_alive = false;
    return kStatusInternalError;
  }
  queue_streamed_response(request, std::move(bytes), std::move(producer), http11);
  return kStatusOk;
}

std::string error_body(const std::string& inner) {
  // kNamespaces is expected to declare the D:, C: and CS: prefixes used by the inner elements.
  return std::string(kXmlDeclaration) + "<D:error" + kNamespaces + ">" + inner + "</D:error>\n";
}

int answer_plain(Request& request, const char* status, const char* text, const std::string& headers) {
  return send_dav_answer(request, status, headers, std::string(text) + "\n", kTextType);
}

int answer_unauthorized(Request& request) {
  return answer_plain(request, "401 Unauthorized", "Authentication required",
                      "WWW-Authenticate: Basic realm=\"voxal\"\r\n");
}

// One resource element is written per missing bit, each with the same href. For example, missing
// bind and unbind gives two entries, in the order of the bits.
int answer_need_privileges(Request& request, const std::string& href, unsigned missing) {
  std::string inner = "<D:need-privileges>";
  for (unsigned privilege = kPrivilegeRead; privilege <= kPrivilegeWriteProperties; privilege <<= 1) {
    if ((missing & privilege) == 0) continue;
    inner += "<D:resource><D:href>" + xml_escape(href) + "</D:href><D:privilege><D:" + privilege_element(privilege) +
             "/></D:privilege></D:resource>";
  }
  inner += "</D:need-privileges>";
  return send_dav_answer(request, "403 Forbidden", "", error_body(inner), kXmlType);
}

// Root, home, principal and any other kind share the last list.
const char* allowed_methods(DavResource kind) {
  switch (kind) {
    case DavResource::kBook: return "OPTIONS, PROPFIND, PROPPATCH, REPORT";
    case DavResource::kCard: return "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND";
    default: return "OPTIONS, PROPFIND";
  }
}

// PUT is mapped to bind here, but resolve asks put_privileges_needed instead for PUT. OPTIONS
// needs nothing, and every method not listed needs read.
unsigned privileges_needed(int method) {
  switch (method) {
    case kMethodProppatch: return kPrivilegeWriteProperties;
    case kMethodPut: return kPrivilegeBind;
    case kMethodDelete: return kPrivilegeUnbind;
    case kMethodOptions: return 0;
    default: return kPrivilegeRead;
  }
}

// The book file is "<book>.abk" under the installation path. A path that cannot be built counts as
// no file.
bool book_file_exists(const Installation& installation, const std::string& book) {
  char path[kPathSize];
  if (!build_installation_path(path, installation.szName, (book + ".abk").c_str())) return false;
  struct stat info{};
  return stat(path, &info) == 0;
}

// Levels resolve as for a logon of the caller's user; without credentials as
// for a request without a logon.
int caller_level(const DavContext& context, const char* book) {
  if (context.caller.sys_admin) return kPermAdmin;
  if (context.caller.credentials != DavCredentials::kValid) {
    return get_book_permission(context.installation, nullptr, book);
  }
  // A throwaway logon carrying only the user name and installation, so get_book_permission
  // resolves rights for that user without a real session.
  LogonHandle logon{};
  copy_field(logon.block.szUsername, context.caller.user.c_str());
  copy_field(logon.szInstallation, context.installation->szName);
  return get_book_permission(context.installation, &logon, book);
}

std::string resource_href(const DavContext& context) {
  const DavTarget& target = context.target;
  switch (target.kind) {
    case DavResource::kPrincipal: return dav_principal_href(target.installation, target.user);
    case DavResource::kHome: return dav_home_href(target.installation);
    case DavResource::kBook: return dav_book_href(target.installation, target.book);
    case DavResource::kCard: return dav_card_href(target.installation, target.book, target.card);
    // Root and any kind not listed answer with the root address.
    default: return dav_root_href(target.installation);
  }
}

// kNotDav means the address is not a CardDAV one and the caller should route it elsewhere.
// kAnswered means a response has already been queued. kReady means the context is filled far
// enough for the method.
enum class Resolved { kNotDav, kReady, kAnswered };

// Target, transport, caller and rights; answers every refusal itself.
Resolved resolve(Request& request, DavContext& context) {
  const std::string target_text = request_target_text(request);
  const DavTargetResult parsed = parse_dav_target(target_text, context.target);
  if (parsed == DavTargetResult::kNotDav) return Resolved::kNotDav;
  if (parsed == DavTargetResult::kBadRequest) {
    answer_plain(request, "400 Bad Request", "Bad address");
    return Resolved::kAnswered;
  }
  // The well-known address is ready before the transport and credential checks, so it can still
  // redirect a plain-HTTP client. Installation and caller stay unset in that case.
  if (parsed == DavTargetResult::kOk && context.target.kind == DavResource::kWellKnown) return Resolved::kReady;
  const bool has_credentials = find_header_field(request.receive_buffer.data(),
                                                 static_cast<size_t>(request.header_length), "Authorization",
                                                 nullptr) > 0;
  // This check comes before any 404, so a plain-HTTP request learns nothing about which addresses
  // exist. A password that was sent anyway is logged with the peer address.
  if (!dav_transport_allowed(request)) {
    if (has_credentials) {
      LogEvent("Refused a CardDAV password sent over plain HTTP from %s", peer_dotted_address(request).c_str());
    }
    answer_plain(request, "403 Forbidden", "CardDAV needs HTTPS");
    return Resolved::kAnswered;
  }
  if (parsed == DavTargetResult::kNotFound) {
    answer_plain(request, "404 Not Found", "Not Found");
    return Resolved::kAnswered;
  }
  context.installation = find_installation(context.target.installation.c_str());
  if (context.installation == nullptr) {
    answer_plain(request, "404 Not Found", "Not Found");
    return Resolved::kAnswered;
  }
  context.caller = identify_dav_caller(request, *context.installation);
  if (context.caller.credentials == DavCredentials::kFailed) {
    answer_unauthorized(request);
    return Resolved::kAnswered;
  }
  // A caller with no credentials at all gets the installation's anonymous sys-admin flag. Failed
  // credentials were answered with 401 above.
  if (context.caller.credentials == DavCredentials::kNone) context.caller.sys_admin = context.installation->bAnonSysAdmin != 0;
  // OPTIONS and the methods refused on every resource need no rights.
  switch (request.method) {
    case kMethodOptions:
    case kMethodPost:
    case kMethodMkcol:
    case kMethodCopy:
    case kMethodMove:
    case kMethodLock:
    case kMethodUnlock:
    case kMethodAcl:
      return Resolved::kReady;
    default:
      break;
  }
  const bool signed_in = context.caller.credentials == DavCredentials::kValid;
  const unsigned needed = privileges_needed(request.method);
  switch (context.target.kind) {
    case DavResource::kRoot:
    case DavResource::kHome:
      // The root needs a signed-in caller, while the home collection is open to anyone the
      // transport check let through.
      if (!signed_in && context.target.kind == DavResource::kRoot) {
        answer_unauthorized(request);
        return Resolved::kAnswered;
      }
      return Resolved::kReady;
    case DavResource::kPrincipal:
      if (!signed_in) {
        answer_unauthorized(request);
        return Resolved::kAnswered;
      }
      // A principal can be read only by a signed-in caller, only if the user exists, and only by
      // that user or a sys admin; others get a need-privileges 403 for read.
      if (find_user(*context.installation, context.target.user.c_str()) < 0) {
        answer_plain(request, "404 Not Found", "Not Found");
        return Resolved::kAnswered;
      }
      if (context.target.user != context.caller.user && !context.caller.sys_admin) {
        answer_need_privileges(request, resource_href(context), kPrivilegeRead);
        return Resolved::kAnswered;
      }
      return Resolved::kReady;
    default:
      break;
  }
  // A book or a card in it.
  context.book = AddAbook(context.installation->szName, context.target.book.c_str(), false, nullptr);
  if (context.book == nullptr) {
    // A book whose file exists but cannot be opened answers 503 rather than 404. An anonymous
    // caller without sys-admin gets 401 for an unknown book, so it is prompted for credentials
    // instead of being told the name is free.
    if (book_file_exists(*context.installation, context.target.book)) {
      // Locked installation, memory: a sync client must not take this for a deletion.
      answer_plain(request, "503 Service Unavailable", "The address book cannot be opened now",
                   "Retry-After: " + std::to_string(kDavRetryAfterSeconds) + "\r\n");
    } else if (!signed_in && context.caller.credentials == DavCredentials::kNone && !context.caller.sys_admin) {
      answer_unauthorized(request);
    } else {
      answer_plain(request, "404 Not Found", "Not Found");
    }
    return Resolved::kAnswered;
  }
  context.level = caller_level(context, context.book->szAbookName);
  const unsigned granted = privileges_of_level(context.level);
  // Without read, a signed-in caller is told 404, which hides the book's existence, while an
  // anonymous caller is asked to sign in.
  if ((granted & kPrivilegeRead) == 0) {
    if (signed_in) {
      answer_plain(request, "404 Not Found", "Not Found");
    } else {
      answer_unauthorized(request);
    }
    return Resolved::kAnswered;
  }
  // A PUT on a card that exists edits it.
  const unsigned required = request.method == kMethodPut ? put_privileges_needed(context) : needed;
  // The 403 body lists only the missing bits. For example, granted read and bind against required
  // unbind lists unbind alone.
  if ((granted & required) != required) {
    if (signed_in) {
      answer_need_privileges(request, resource_href(context), required & ~granted);
    } else {
      answer_unauthorized(request);
    }
    return Resolved::kAnswered;
  }
  return Resolved::kReady;
}

// --- Properties -----------------------------------------------------------


std::string element_name(const std::string& ns, const std::string& name, std::string* declaration) {
  // D, C and CS are assumed to be declared on the enclosing multistatus or error element. For
  // example, ns "urn:x" and name "foo" give "X:foo" with the declaration xmlns:X="urn:x" carried
  // on the element itself.
  if (ns == kDavNamespace) return "D:" + name;
  if (ns == kCardDavNamespace) return "C:" + name;
  if (ns == kCalendarServerNamespace) return "CS:" + name;
  // A prefix cannot stand for no namespace: such names are written unprefixed.
  if (ns.empty()) {
    // An empty namespace resets the default namespace on the element, so the unprefixed name is
    // not read as belonging to any outer one.
    if (declaration != nullptr) *declaration = " xmlns=\"\"";
    return name;
  }
  if (declaration != nullptr) *declaration = " xmlns:X=\"" + xml_escape(ns) + "\"";
  return "X:" + name;
}

std::string property_xml(const std::string& ns, const std::string& name, const std::string& value) {
  std::string declaration;
  const std::string element = element_name(ns, name, &declaration);
  // The value is inserted as XML without escaping, so callers pass already escaped text or markup.
  // An empty value gives a self-closing element, which is also how requested and missing
  // properties are named.
  if (value.empty()) return "<" + element + declaration + "/>";
  return "<" + element + declaration + ">" + value + "</" + element + ">";
}

// The href is escaped here, so callers pass the plain address.
std::string href_xml(const std::string& href) { return "<D:href>" + xml_escape(href) + "</D:href>"; }

// Bits are written from read upward, one privilege element per bit set. Zero gives an empty
// string.
std::string privilege_set_xml(unsigned privileges) {
  std::string out;
  for (unsigned privilege = kPrivilegeRead; privilege <= kPrivilegeWriteProperties; privilege <<= 1) {
    if ((privileges & privilege) != 0) out += std::string("<D:privilege><D:") + privilege_element(privilege) + "/></D:privilege>";
  }
  return out;
}

// HTML-escaped in the book (the pages insert the description as HTML), plain
// text over CardDAV.
std::string description_to_text(const char* description) {
  std::string text = description;
  struct Entity {
    const char* coded;
    char plain;
  };
  static const Entity kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&amp;", '&'}};
  std::string out;
  // Decodes in one left-to-right pass, each entity once. For example "&amp;lt;" becomes "&lt;",
  // not "<", because "&amp;" is matched at the first position and the "lt;" after it is copied as
  // plain text.
  for (size_t index = 0; index < text.size();) {
    bool replaced = false;
    for (const Entity& entity : kEntities) {
      const size_t length = std::strlen(entity.coded);
      if (text.compare(index, length, entity.coded) == 0) {
        out.push_back(entity.plain);
        index += length;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[index++]);
  }
  return out;
}

// The inverse of description_to_text. proppatch also uses it to measure the stored, escaped size,
// which can be up to six times the text: one apostrophe becomes the five bytes "&#39;".
std::string text_to_description(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string book_display_name(const AbookData& book) {
  // An empty description falls back to the book's own name. The copy into a local buffer of the
  // same size gives description_to_text its own string to read.
  if (book.web.record.szDescription[0] != '\0') {
    char description[sizeof book.web.record.szDescription];
    copy_field(description, book.web.record.szDescription);
    return description_to_text(description);
  }
  return book.szAbookName;
}


// The value is stored as ready XML, exactly as property_xml will emit it.
void add(std::vector<DavProperty>& properties, const char* ns, const char* name, std::string value) {
  properties.push_back({ns, name, std::move(value)});
}

void add_common(const DavContext& context, std::vector<DavProperty>& properties) {
  // A signed-in caller gets its principal href. Anyone else gets the unauthenticated marker.
  const std::string principal = context.caller.credentials == DavCredentials::kValid
                                    ? href_xml(dav_principal_href(context.target.installation, context.caller.user))
                                    : "<D:unauthenticated/>";
  add(properties, kDavNamespace, "current-user-principal", principal);
}

DavResourceView root_view(const DavContext& context) {
  DavResourceView view{dav_root_href(context.target.installation), {}};
  add(view.properties, kDavNamespace, "resourcetype", "<D:collection/>");
  add(view.properties, kDavNamespace, "displayname", "CardDAV");
  add_common(context, view.properties);
  // Only read is granted on the root, whatever the caller's book rights.
  add(view.properties, kDavNamespace, "current-user-privilege-set", privilege_set_xml(kPrivilegeRead));
  // The home set is offered only to signed-in callers.
  if (context.caller.credentials == DavCredentials::kValid) {
    add(view.properties, kCardDavNamespace, "addressbook-home-set",
        href_xml(dav_home_href(context.target.installation)));
  }
  return view;
}

DavResourceView principal_view(const DavContext& context) {
  const std::string& user = context.target.user;
  DavResourceView view{dav_principal_href(context.target.installation, user), {}};
  add(view.properties, kDavNamespace, "resourcetype", "<D:collection/><D:principal/>");
  add(view.properties, kDavNamespace, "displayname", xml_escape(user));
  add_common(context, view.properties);
  add(view.properties, kDavNamespace, "principal-URL", href_xml(view.href));
  add(view.properties, kCardDavNamespace, "addressbook-home-set", href_xml(dav_home_href(context.target.installation)));
  add(view.properties, kDavNamespace, "current-user-privilege-set", privilege_set_xml(kPrivilegeRead));
  return view;
}

DavResourceView home_view(const DavContext& context) {
  DavResourceView view{dav_home_href(context.target.installation), {}};
  add(view.properties, kDavNamespace, "resourcetype", "<D:collection/>");
  add(view.properties, kDavNamespace, "displayname", "Address books");
  add_common(context, view.properties);
  if (context.caller.credentials == DavCredentials::kValid) {
    add(view.properties, kDavNamespace, "owner",
        href_xml(dav_principal_href(context.target.installation, context.caller.user)));
  }
  add(view.properties, kDavNamespace, "current-user-privilege-set", privilege_set_xml(kPrivilegeRead));
  // An empty value makes this a self-closing supported-report-set, so the home advertises no
  // reports.
  add(view.properties, kDavNamespace, "supported-report-set", "");
  return view;
}

// The level is passed in because the home listing computes it per book. The display name and
// description both come from the book's stored description, or its name when that is empty.
DavResourceView book_view(const DavContext& context, const AbookData& book, int level) {
  DavResourceView view{dav_book_href(context.target.installation, book.szAbookName), {}};
  add(view.properties, kDavNamespace, "resourcetype", "<D:collection/><C:addressbook/>");
  add(view.properties, kDavNamespace, "displayname", xml_escape(book_display_name(book)));
  add(view.properties, kCardDavNamespace, "addressbook-description", xml_escape(book_display_name(book)));
  add_common(context, view.properties);
  if (context.caller.credentials == DavCredentials::kValid) {
    add(view.properties, kDavNamespace, "owner",
        href_xml(dav_principal_href(context.target.installation, context.caller.user)));
  }
  add(view.properties, kDavNamespace, "current-user-privilege-set", privilege_set_xml(privileges_of_level(level)));
  add(view.properties, kDavNamespace, "supported-report-set",
      "<D:supported-report><D:report><C:addressbook-multiget/></D:report></D:supported-report>"
      "<D:supported-report><D:report><C:addressbook-query/></D:report></D:supported-report>"
      "<D:supported-report><D:report><D:sync-collection/></D:report></D:supported-report>");
  add(view.properties, kCardDavNamespace, "supported-address-data",
      "<C:address-data-type content-type=\"text/vcard\" version=\"3.0\"/>"
      "<C:address-data-type content-type=\"text/vcard\" version=\"4.0\"/>");
  // The setting is in kilobytes. For example, 100 gives 102400 bytes, the same limit
  // check_dav_headers applies to a PUT body.
  add(view.properties, kCardDavNamespace, "max-resource-size",
      std::to_string(static_cast<long long>(settings().carddav_max_card_kb) * 1024));
  // The same token serves as sync-token and as getctag. Both are left out when book_sync_token
  // gives none.
  if (std::optional<std::string> token = book_sync_token(context, book)) {
    add(view.properties, kDavNamespace, "sync-token", xml_escape(*token));
    add(view.properties, kCalendarServerNamespace, "getctag", xml_escape(*token));
  }
  return view;
}



// For a listed PROPFIND each wanted property lands under 200 or 404. Without a break, the last
// matching candidate is the one used. kNames keeps every name but empties the values, and kAll
// emits everything.
std::string response_xml(const DavResourceView& view, PropfindKind kind, const std::vector<PropertyName>& wanted) {
  std::string found;
  std::string missing;
  if (kind == PropfindKind::kListed) {
    for (const PropertyName& property : wanted) {
      const DavProperty* match = nullptr;
      for (const DavProperty& candidate : view.properties) {
        if (candidate.ns == property.ns && candidate.name == property.name) match = &candidate;
      }
      if (match != nullptr) {
        found += property_xml(match->ns, match->name, match->value);
      } else {
        missing += property_xml(property.ns, property.name, "");
      }
    }
  } else {
    for (const DavProperty& property : view.properties) {
      found += property_xml(property.ns, property.name, kind == PropfindKind::kNames ? "" : property.value);
    }
  }
  std::string out = "<D:response>" + href_xml(view.href);
  if (!found.empty()) out += "<D:propstat><D:prop>" + found + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  if (!missing.empty()) {
    out += "<D:propstat><D:prop>" + missing + "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
  }
  // A response with no property at all, such as an empty prop list, still carries a status so the
  // response element is well-formed.
  if (found.empty() && missing.empty()) out += "<D:status>HTTP/1.1 200 OK</D:status>";
  return out + "</D:response>";
}

std::string_view request_body(const Request& request) {
  const char* buffer = request.receive_buffer.data();
  // The body starts right after the header bytes and is content_length bytes long.
  return std::string_view(buffer + request.header_length, static_cast<size_t>(request.content_length));
}

int answer_bad_xml(Request& request, const std::string& reason) {
  // The parser's reason goes to the log only; the client gets a generic text.
  LogEvent("CardDAV: unreadable XML from %s: %s", peer_dotted_address(request).c_str(), reason.c_str());
  return answer_plain(request, "400 Bad Request", "Unreadable XML body");
}

int answer_propfind(Request& request, DavContext& context) {
  std::string_view depth_text;
  // A bad Depth value is 400. A missing field or "infinity", in any letter case, is refused with
  // the propfind-finite-depth precondition.
  int depth = -1;  // infinity, also when the field is missing
  if (find_header_field(request.receive_buffer.data(), static_cast<size_t>(request.header_length), "Depth",
                        &depth_text) > 0) {
    if (depth_text == "0") {
      depth = 0;
    } else if (depth_text == "1") {
      depth = 1;
    } else if (depth_text.size() != 8 || strncasecmp(depth_text.data(), "infinity", 8) != 0) {
      return answer_plain(request, "400 Bad Request", "Bad Depth");
    }
  }
  if (depth < 0) {
    return send_dav_answer(request, "403 Forbidden", "", error_body("<D:propfind-finite-depth/>"), kXmlType);
  }
  PropfindKind kind = PropfindKind::kAll;
  std::vector<PropertyName> wanted;
  // An empty body means allprop.
  if (request.content_length > 0) {
    XmlElement root;
    std::string reason;
    if (!parse_dav_xml(request_body(request), root, reason)) return answer_bad_xml(request, reason);
    if (!root.is(kDavNamespace, "propfind")) return answer_bad_xml(request, "not a propfind");
    // Children of prop are taken as property names only; any content they have is ignored. A
    // propfind element with none of prop, propname or allprop is rejected.
    if (const XmlElement* prop = root.child(kDavNamespace, "prop")) {
      kind = PropfindKind::kListed;
      for (const XmlElement& property : prop->children) wanted.push_back({property.ns, property.name});
    } else if (root.child(kDavNamespace, "propname") != nullptr) {
      kind = PropfindKind::kNames;
    } else if (root.child(kDavNamespace, "allprop") == nullptr) {
      return answer_bad_xml(request, "no prop, propname or allprop");
    }
  }
  std::vector<DavResourceView> views;
  switch (context.target.kind) {
    case DavResource::kRoot:
      views.push_back(root_view(context));
      // Depth 1 on the root adds the home collection as its only child.
      if (depth == 1) views.push_back(home_view(context));
      break;
    case DavResource::kPrincipal:
      views.push_back(principal_view(context));
      break;
    case DavResource::kHome: {
      views.push_back(home_view(context));
      if (depth == 0) break;
      FallibleVector<BookName> names;
      // Every book of the installation is opened, but only those the caller can at least view are
      // listed. A book that fails to open makes the whole answer 503 rather than a shorter list.
      if (!list_abooks(context.installation->szName, names)) {
        return answer_plain(request, "500 Internal Server Error", "The address books cannot be listed");
      }
      for (const BookName& name : names) {
        AbookData* book = AddAbook(context.installation->szName, name.name, false, nullptr);
        if (book == nullptr) {
          // A book missing from the list looks deleted to a sync client.
          return answer_plain(request, "503 Service Unavailable", "An address book cannot be opened now",
                              "Retry-After: " + std::to_string(kDavRetryAfterSeconds) + "\r\n");
        }
        const int level = caller_level(context, book->szAbookName);
        if (level >= kPermView) views.push_back(book_view(context, *book, level));
      }
      break;
    }
    case DavResource::kBook:
      views.push_back(book_view(context, *context.book, context.level));
      // Depth 1 on a book adds one view per card through add_card_views, and a failure there fails
      // the whole answer.
      if (depth == 1 && !add_card_views(context, views)) {
        return answer_plain(request, "500 Internal Server Error", "The cards cannot be listed now");
      }
      break;
    default: {
      DavResourceView card;
      // Any other kind is a card; card_view failing means it is not in the book.
      if (!card_view(context, card)) return answer_plain(request, "404 Not Found", "Not Found");
      views.push_back(std::move(card));
      break;
    }
  }
  std::string body = std::string(kXmlDeclaration) + "<D:multistatus" + kNamespaces + ">";
  for (const DavResourceView& view : views) body += response_xml(view, kind, wanted);
  body += "</D:multistatus>\n";
  return send_dav_answer(request, "207 Multi-Status", "", body, kXmlType);
}

// One byte of the description field is kept for the terminating NUL.
constexpr size_t kDescriptionBytes = sizeof(WebSettings::szDescription) - 1;

// Only a book's displayname can be changed, and the whole update is all or nothing: if any
// property is refused, the refused ones get 403, the rest get 424 Failed Dependency, and the book
// is left untouched.
int answer_proppatch(Request& request, DavContext& context) {
  if (context.target.kind != DavResource::kBook) {
    return send_dav_answer(request, "405 Method Not Allowed",
                           std::string("Allow: ") + allowed_methods(context.target.kind) + "\r\n", "", nullptr);
  }
  XmlElement root;
  std::string reason;
  if (!parse_dav_xml(request_body(request), root, reason)) return answer_bad_xml(request, reason);
  if (!root.is(kDavNamespace, "propertyupdate")) return answer_bad_xml(request, "not a propertyupdate");
  struct Change {
    PropertyName property;
    bool set;
    std::string value;
    bool allowed;
  };
  std::vector<Change> changes;
  bool all_allowed = true;
  // Children other than set and remove, and instructions without a prop, are skipped. Each
  // property inside is one change, in document order.
  for (const XmlElement& instruction : root.children) {
    const bool set = instruction.is(kDavNamespace, "set");
    if (!set && !instruction.is(kDavNamespace, "remove")) continue;
    const XmlElement* prop = instruction.child(kDavNamespace, "prop");
    if (prop == nullptr) continue;
    for (const XmlElement& property : prop->children) {
      Change change{{property.ns, property.name}, set, property.text, false};
      if (property.is(kDavNamespace, "displayname")) {
        // The limit is checked on the escaped form that will be stored. For example, a name of 60
        // ampersands needs 300 bytes.
        change.allowed = text_to_description(change.value).size() <= kDescriptionBytes;
      }
      all_allowed = all_allowed && change.allowed;
      changes.push_back(std::move(change));
    }
  }
  if (changes.empty()) return answer_bad_xml(request, "no property to change");
  std::string ok;
  std::string refused;
  std::string failed;
  for (const Change& change : changes) {
    const std::string element = property_xml(change.property.ns, change.property.name, "");
    if (!change.allowed) {
      refused += element;
    } else if (all_allowed) {
      ok += element;
    } else {
      failed += element;
    }
  }
  if (all_allowed) {
    AbookData& book = *context.book;
    // Every change writes the same field in order, so the last displayname instruction wins. A
    // remove stores an empty description, so the display name falls back to the book name.
    for (const Change& change : changes) {
      const std::string stored = change.set ? text_to_description(change.value) : std::string();
      copy_field(book.web.record.szDescription, stored.c_str());
    }
    // The book is only marked changed here; the edit lives in the loaded book record until it is
    // written out.
    book.bDirty = true;
    LogCommand("CardDAV %s: %s : %s : %s", "PROPPATCH", context.installation->szName, book.szAbookName, "displayname");
  }
  // A group with no properties produces no propstat at all.
  auto propstat = [](const std::string& properties, const char* status) {
    return properties.empty() ? std::string()
                              : "<D:propstat><D:prop>" + properties + "</D:prop><D:status>HTTP/1.1 " + status +
                                    "</D:status></D:propstat>";
  };
  std::string body = std::string(kXmlDeclaration) + "<D:multistatus" + kNamespaces + "><D:response>" +
                     href_xml(resource_href(context)) + propstat(ok, "200 OK") + propstat(refused, "403 Forbidden") +
                     propstat(failed, "424 Failed Dependency") + "</D:response></D:multistatus>\n";
  return send_dav_answer(request, "207 Multi-Status", "", body, kXmlType);
}

int answer_well_known(Request& request) {
  char installation[kInstallationNameSize];
  // The configured installation must pass validate_installation_name. Otherwise the redirect
  // points at dav_root_href("/").
  if (!validate_installation_name(settings().carddav_well_known_installation, installation, sizeof installation,
                                  kInstallationNameSize)) {
    copy_field(installation, "/");
  }
  std::string location = dav_root_href(installation);
  // A plain-HTTP request is sent to an absolute HTTPS address when HTTPS is running and a secure
  // base is known; otherwise the location stays relative.
  if (!request.https && IsHttpsRunning()) {
    std::string base;
    if (GetSecureBaseUrl(request, base)) location = base + location;
  }
  return send_dav_answer(request, "301 Moved Permanently", "Location: " + location + "\r\n", "", nullptr);
}

// Host as the pages take it: letters, digits and "-.:[]" only.
void copy_host(Request& request) {
  std::string_view host;
  // The host is cleared first, so any rejection below leaves it empty.
  request.host[0] = '\0';
  if (find_header_field(request.receive_buffer.data(), static_cast<size_t>(request.header_length), "Host", &host) ==
          0 ||
      host.size() >= kHostSize) {
    return;
  }
  for (char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == ':' || c == '[' || c == ']';
    // One disallowed character rejects the whole value rather than trimming it.
    if (!allowed) return;
  }
  std::memcpy(request.host, host.data(), host.size());
  request.host[host.size()] = '\0';
}

}  // namespace dav

using namespace dav;

// Runs on the header block alone, before the body is read. It returns 0 to let reading go on, or
// kHeadersAnswered when a response has already been queued.
int check_dav_headers(Request& request) {
  const std::string target_text = request_target_text(request);
  DavTarget target;
  if (parse_dav_target(target_text, target) == DavTargetResult::kNotDav) return 0;
  request.dav = true;
  // A PUT may carry one card of up to carddav_max_card_kb kilobytes; every other method gets
  // kMaxDavBodyBytes.
  request.body_limit = request.method == kMethodPut ? static_cast<long long>(settings().carddav_max_card_kb) * 1024
                                                    : kMaxDavBodyBytes;
  if (request.content_length > request.body_limit) {
    answer_dav_body_too_large(request);
    return kHeadersAnswered;
  }
  std::string_view expect;
  const bool body_follows = request.chunked || request.content_length > 0;
  // Only an exact "100-continue", in any letter case, and only when a body is expected, triggers
  // the early resolve. Refusals such as 401, 403 or 404 then reach the client before it uploads
  // the body.
  if (body_follows &&
      find_header_field(request.receive_buffer.data(), static_cast<size_t>(request.header_length), "Expect",
                        &expect) > 0 &&
      expect.size() == 12 && strncasecmp(expect.data(), "100-continue", 12) == 0) {
    DavContext context;
    // The context filled here is discarded; dispatch_dav resolves again once the body is in.
    if (resolve(request, context) == Resolved::kAnswered) return kHeadersAnswered;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    // Best effort: a client that misses it sends the body after its own wait.
    if (SendData(request, kContinue, sizeof kContinue - 1) > 0) request.earlier_bytes_sent += sizeof kContinue - 1;
  }
  return 0;
}

void answer_dav_body_too_large(Request& request) {
  request.keep_alive = false;
  LogEvent("CardDAV: request body over %lld bytes from %s", request.body_limit, peer_dotted_address(request).c_str());
  std::string inner;
  // Only a PUT gets the max-resource-size precondition body; other methods get an empty body with
  // no content type.
  if (request.method == kMethodPut) inner = error_body("<C:max-resource-size/>");
  send_dav_answer(request, "413 Content Too Large", "", inner, inner.empty() ? nullptr : kXmlType);
}

int dispatch_dav(Request& request) {
  // The host is taken before resolving, so any later answer has it in request.host.
  copy_host(request);
  DavContext context;
  switch (resolve(request, context)) {
    case Resolved::kNotDav:
      // kStatusInvalidTarget tells the caller the address is not a CardDAV one. kAnswered maps to
      // kStatusOk, because the refusal is already queued.
      return kStatusInvalidTarget;
    case Resolved::kAnswered:
      return kStatusOk;
    case Resolved::kReady:
      break;
  }
  if (context.target.kind == DavResource::kWellKnown) {
    // The well-known address redirects on GET, HEAD and PROPFIND and refuses everything else with
    // its own Allow list.
    if (request.method == kMethodGet || request.method == kMethodHead || request.method == kMethodPropfind) {
      return answer_well_known(request);
    }
    return send_dav_answer(request, "405 Method Not Allowed", "Allow: GET, HEAD, PROPFIND\r\n", "", nullptr);
  }
  const char* allow = allowed_methods(context.target.kind);
  switch (request.method) {
    case kMethodOptions:
      // OPTIONS reaches here without a rights check and advertises the DAV compliance classes and
      // the methods of this kind of resource.
      return send_dav_answer(request, "200 OK",
                             std::string("DAV: ") + kDavCompliance + "\r\nAllow: " + allow + "\r\n", "", nullptr);
    case kMethodPropfind:
      return answer_propfind(request, context);
    case kMethodProppatch:
      return answer_proppatch(request, context);
    case kMethodGet:
    case kMethodHead:
    case kMethodPut:
    case kMethodDelete:
      // Reading, writing and deleting are allowed only on cards; books and collections answer 405
      // with their Allow list.
      if (context.target.kind != DavResource::kCard) {
        return send_dav_answer(request, "405 Method Not Allowed", std::string("Allow: ") + allow + "\r\n", "",
                               nullptr);
      }
      if (request.method == kMethodPut) return answer_card_put(request, context);
      if (request.method == kMethodDelete) return answer_card_delete(request, context);
      return answer_card_get(request, context);
    case kMethodReport:
      return answer_report(request, context);
    default:
      // Methods that resolve let through without rights, such as MKCOL, COPY, MOVE, LOCK and ACL,
      // end here with 405.
      return send_dav_answer(request, "405 Method Not Allowed", std::string("Allow: ") + allow + "\r\n", "", nullptr);
  }
}

}  // namespace voxal
