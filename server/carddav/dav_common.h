// What the CardDAV handlers share: the resolved request (target, caller,
// book, level), privileges, answers with their XML error bodies, and the
// properties of a resource. Internal to server/carddav/.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/carddav/dav_auth.h"
#include "server/carddav/dav_target.h"
#include "server/core/request.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"

namespace voxal::dav {

inline constexpr const char* kDavCompliance = "1, 3, addressbook";
inline constexpr const char* kXmlType = "application/xml; charset=utf-8";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";
inline constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
inline constexpr const char* kNamespaces =
    " xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\" xmlns:CS=\"http://calendarserver.org/ns/\"";

// What each level may do, in the order privileges are listed.
enum Privilege : unsigned {
  kPrivilegeRead = 1,
  kPrivilegeBind = 2,
  kPrivilegeWriteContent = 4,
  kPrivilegeUnbind = 8,
  kPrivilegeWriteProperties = 16,
};

unsigned privileges_of_level(int level);
const char* privilege_element(unsigned privilege);

// Everything a CardDAV request resolves to before its method runs.
struct DavContext {
  DavTarget target;
  Installation* installation = nullptr;
  DavCaller caller;
  AbookData* book = nullptr;
  int level = 0;  // on the book; the installation's administrators get kPermAdmin
};

// The sync token of a book; none while its side state is not loaded.
std::optional<std::string> book_sync_token(const DavContext& context, const AbookData& book);

std::string request_target_text(const Request& request);
// Queues one complete answer. A fully read request of an HTTP/1.1 client may
// keep its connection for the next one.
int send_dav_answer(Request& request, const char* status, const std::string& headers, std::string_view body,
                    const char* content_type, bool head_only = false);
// Queues an answer whose body the producer streams (chunked for HTTP/1.1).
int send_dav_stream(Request& request, const char* status, const char* content_type,
                    std::unique_ptr<ResponseProducer> producer);
// "<D:error>" around the RFC's precondition element.
std::string error_body(const std::string& inner);
int answer_plain(Request& request, const char* status, const char* text, const std::string& headers = "");
int answer_unauthorized(Request& request);
int answer_need_privileges(Request& request, const std::string& href, unsigned missing);
int answer_bad_xml(Request& request, const std::string& reason);
const char* allowed_methods(DavResource kind);
unsigned privileges_needed(int method);
// Levels resolve as for a logon of the caller's user; without credentials as
// for a request without a logon.
int caller_level(const DavContext& context, const char* book);
// The absolute path of the request's resource.
std::string resource_href(const DavContext& context);
// The body of a fully read request (chunked bodies are decoded in place).
std::string_view request_body(const Request& request);

// --- Properties ---

struct DavProperty {
  std::string ns;
  std::string name;
  std::string value;  // inner XML
};

// One resource of an answer and the live properties it has.
struct DavResourceView {
  std::string href;
  std::vector<DavProperty> properties;
};

struct PropertyName {
  std::string ns;
  std::string name;
};

enum class PropfindKind { kAll, kNames, kListed };

std::string property_xml(const std::string& ns, const std::string& name, const std::string& value);
std::string href_xml(const std::string& href);
std::string privilege_set_xml(unsigned privileges);
// The book's description as plain text, else its name.
std::string book_display_name(const AbookData& book);
// One <D:response> with the properties asked for (missing ones under 404).
std::string response_xml(const DavResourceView& view, PropfindKind kind, const std::vector<PropertyName>& wanted);

}  // namespace voxal::dav
