#include "server/carddav/dav_target.h"

#include <vector>

#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"

namespace voxal {

namespace {

constexpr std::string_view kWellKnown = "/.well-known/carddav";
constexpr std::string_view kContextSegment = "~dav";

// One segment decoded once; false for what must never reach a name.
bool decode_segment(std::string_view raw, std::string& out) {
  out.clear();
  for (size_t index = 0; index < raw.size(); ++index) {
    char c = raw[index];
    if (c == '%') {
      if (index + 2 >= raw.size()) return false;
      const int high = hex_digit_value(raw[index + 1]);
      const int low = hex_digit_value(raw[index + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      index += 2;
      if (c == '/') return false;
    }
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    out.push_back(c);
  }
  return out != ".." && out != ".";
}

std::string installation_prefix(const std::string& installation) {
  return installation == "/" ? std::string() : installation;
}

}  // namespace

std::string encode_path_segment(std::string_view segment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : segment) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

DavTargetResult parse_dav_target(std::string_view target, DavTarget& out) {
  out = DavTarget();
  if (target == kWellKnown || target == std::string(kWellKnown) + "/") {
    out.kind = DavResource::kWellKnown;
    return DavTargetResult::kOk;
  }
  if (target.empty() || target[0] != '/') return DavTargetResult::kNotDav;
  // Raw segments first: an encoded "/" never splits.
  std::vector<std::string_view> raw;
  size_t from = 1;
  for (;;) {
    const size_t slash = target.find('/', from);
    raw.push_back(target.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  size_t context = 0;
  while (context < raw.size() && raw[context] != kContextSegment) ++context;
  if (context == raw.size()) {
    // "%7Edav" is the same segment once decoded.
    if (target.find("%7E") == std::string_view::npos && target.find("%7e") == std::string_view::npos) {
      return DavTargetResult::kNotDav;
    }
  }
  std::vector<std::string> segments;
  segments.reserve(raw.size());
  for (std::string_view piece : raw) {
    std::string decoded;
    if (!decode_segment(piece, decoded)) return DavTargetResult::kBadRequest;
    segments.push_back(std::move(decoded));
  }
  context = 0;
  while (context < segments.size() && segments[context] != kContextSegment) ++context;
  if (context == segments.size()) return DavTargetResult::kNotDav;

  std::string installation = "/";
  for (size_t index = 0; index < context; ++index) {
    if (segments[index].empty()) return DavTargetResult::kNotFound;
    if (index > 0) installation += "/";
    installation += segments[index];
  }
  char validated[kInstallationNameSize];
  if (!validate_installation_name(installation.c_str(), validated, sizeof validated, kInstallationNameSize)) {
    return DavTargetResult::kNotFound;
  }
  out.installation = validated;

  // What follows "~dav"; a trailing empty segment marks a collection.
  std::vector<std::string> rest(segments.begin() + static_cast<std::ptrdiff_t>(context) + 1, segments.end());
  const bool trailing_slash = !rest.empty() && rest.back().empty();
  if (trailing_slash) rest.pop_back();
  for (const std::string& segment : rest) {
    if (segment.empty()) return DavTargetResult::kNotFound;
  }
  if (rest.empty()) {
    out.kind = DavResource::kRoot;
    return DavTargetResult::kOk;
  }
  if (rest[0] == "principals" && rest.size() == 2) {
    if (!valid_user_name(rest[1].c_str())) return DavTargetResult::kNotFound;
    out.kind = DavResource::kPrincipal;
    out.user = rest[1];
    return DavTargetResult::kOk;
  }
  if (rest[0] != "books" || rest.size() > 3) return DavTargetResult::kNotFound;
  if (rest.size() == 1) {
    out.kind = DavResource::kHome;
    return DavTargetResult::kOk;
  }
  if (!valid_book_name(rest[1].c_str())) return DavTargetResult::kNotFound;
  out.book = rest[1];
  if (rest.size() == 2) {
    out.kind = DavResource::kBook;
    return DavTargetResult::kOk;
  }
  if (trailing_slash || rest[2].size() > kMaxCardNameBytes) return DavTargetResult::kNotFound;
  out.kind = DavResource::kCard;
  out.card = rest[2];
  return DavTargetResult::kOk;
}

std::string dav_root_href(const std::string& installation) {
  return installation_prefix(installation) + "/~dav/";
}

std::string dav_principal_href(const std::string& installation, const std::string& user) {
  return dav_root_href(installation) + "principals/" + encode_path_segment(user) + "/";
}

std::string dav_home_href(const std::string& installation) { return dav_root_href(installation) + "books/"; }

std::string dav_book_href(const std::string& installation, const std::string& book) {
  return dav_home_href(installation) + encode_path_segment(book) + "/";
}

std::string dav_card_href(const std::string& installation, const std::string& book, const std::string& card) {
  return dav_book_href(installation, book) + encode_path_segment(card);
}

}  // namespace voxal
