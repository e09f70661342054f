// CardDAV addresses: which resource a request target names. Every address
// lies below "<installation>/~dav/" (installation names never hold "~", so
// the split is unambiguous); segments are percent-decoded exactly once.
#pragma once

#include <string>
#include <string_view>

namespace voxal {

enum class DavResource {
  kWellKnown,  // /.well-known/carddav
  kRoot,       // P/~dav/
  kPrincipal,  // P/~dav/principals/<user>/
  kHome,       // P/~dav/books/
  kBook,       // P/~dav/books/<book>/
  kCard,       // P/~dav/books/<book>/<name>
};

struct DavTarget {
  DavResource kind = DavResource::kRoot;
  std::string installation;  // "/" or "/name/..."; empty for kWellKnown
  std::string user;
  std::string book;
  std::string card;
};

enum class DavTargetResult {
  kNotDav,      // an address of the browser pages or static files
  kOk,
  kBadRequest,  // an encoded "/", "..", a control character or a bad escape
  kNotFound,    // below ~dav but naming nothing that can exist
};

constexpr size_t kMaxCardNameBytes = 255;

// The request target as it stands in the request line (without the query).
DavTargetResult parse_dav_target(std::string_view target, DavTarget& out);

// Absolute paths of the server's own resources, never taken from Host.
std::string dav_root_href(const std::string& installation);
std::string dav_principal_href(const std::string& installation, const std::string& user);
std::string dav_home_href(const std::string& installation);
std::string dav_book_href(const std::string& installation, const std::string& book);
std::string dav_card_href(const std::string& installation, const std::string& book, const std::string& card);

// Percent-encodes everything but unreserved characters.
std::string encode_path_segment(std::string_view segment);

}  // namespace voxal
