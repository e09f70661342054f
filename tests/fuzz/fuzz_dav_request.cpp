// CardDAV requests: raw bytes through framing (lengths, chunks, pipelining),
// the address parser, Basic credentials and the XML bodies, from a loopback
// peer that may use plain HTTP; the address and XML parsers also alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/carddav/dav_auth.h"
#include "server/carddav/dav_target.h"
#include "server/carddav/dav_xml.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "tests/fuzz/environment.h"

namespace {

// A user "fuzz" (password "fuzz", Edit) and a book "Book" to reach.
void ensure_dav_environment() {
  static bool ready = false;
  if (ready) return;
  ready = true;
  voxal::fuzzing::ensure_server_environment();
  voxal::settings().carddav_loopback_http = 1;
  voxal::Installation* installation = voxal::find_installation("/");
  if (installation == nullptr) return;
  installation->bAnonSysAdmin = 0;
  voxal::UserEntry user{};
  voxal::copy_field(user.szUsername, "fuzz");
  voxal::copy_field(user.szPassword, "fuzz");
  user.nPermission = voxal::kPermEdit;
  voxal::add_user(*installation, user, "fuzz");
  voxal::AbookProperties properties{};
  voxal::copy_field(properties.szAbookName, "Book");
  properties.nNoLogPerms = voxal::kPermView;
  voxal::AddAbook("/", "Book", true, &properties);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  ensure_dav_environment();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  voxal::DavTarget target;
  voxal::parse_dav_target(text.substr(0, text.find(' ')), target);
  voxal::XmlElement root;
  std::string reason;
  voxal::parse_dav_xml(text, root, reason);
  std::string user;
  std::string password;
  voxal::decode_basic_credentials(text.substr(0, 200), user, password);
  voxal::fuzzing::run_raw_request_from_loopback(data, size);
  return 0;
}
