/*
 * Identifies CardDAV callers from the HTTP Basic Authorization field and decides whether plain
 * HTTP is accepted. identify_dav_caller finds the field, decode_basic_credentials and
 * decode_base64 split it into name and password, and the name is looked up among the
 * installation's users before the password is compared. Failed logons go through log_failure,
 * which uses a file-scope map shared by every call to write at most one line per name and peer
 * address per period. reset_dav_logon_failure_log empties that map.
 */
#include "server/carddav/dav_auth.h"

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>
#include <map>
#include <openssl/crypto.h>
#include <utility>

#include "server/core/clock.h"
#include "server/core/event_log.h"
#include "server/core/settings.h"
#include "server/core/text.h"

namespace voxal {

namespace {

// Kept small: entries older than the period are dropped when the map grows.
constexpr size_t kFailureLogEntriesBeforeSweep = 1024;
constexpr size_t kLoggedNameBytes = 64;

// Last log time in tick_count milliseconds for each (user name, peer address) pair; only the sweep
// in log_failure and reset_dav_logon_failure_log remove entries.
std::map<std::pair<std::string, std::string>, uint32_t> last_failure_logged;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Accepts only the padded form: the length must be a multiple of 4, and '=' may stand only in the
// last two places of the final group, with nothing but '=' after the first one. Empty text decodes
// to empty output. For example, "YTpi" gives the values 24, 19, 41 and 34, which are packed into
// 24 bits and split into the three bytes "a:b".
bool decode_base64(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (size_t index = 0; index < text.size(); index += 4) {
    int values[4];
    int padding = 0;
    for (int part = 0; part < 4; ++part) {
      const char c = text[index + static_cast<size_t>(part)];
      if (c == '=' && index + 4 == text.size() && part >= 2) {
        values[part] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return false;
      values[part] = base64_value(c);
      if (values[part] < 0) return false;
    }
    const unsigned bits = (static_cast<unsigned>(values[0]) << 18) | (static_cast<unsigned>(values[1]) << 12) |
                          (static_cast<unsigned>(values[2]) << 6) | static_cast<unsigned>(values[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    // One '=' drops the last byte and two drop the last two, so "YQ==" yields just "a".
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return true;
}

// A name from the network goes into the log without line breaks or control bytes.
std::string loggable_name(const std::string& name) {
  std::string out;
  // The name is cut to kLoggedNameBytes first; control bytes and DEL become '?', while bytes from
  // 0x80 up pass through unchanged.
  for (char c : name.substr(0, kLoggedNameBytes)) {
    const unsigned char byte = static_cast<unsigned char>(c);
    out.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
  }
  return out;
}

void log_failure(const std::string& user, const std::string& peer) {
  const uint32_t now = tick_count();
  // The sweep runs only once the map has reached kFailureLogEntriesBeforeSweep entries. The
  // unsigned subtraction keeps ages right across a wrap of the tick counter.
  if (last_failure_logged.size() >= kFailureLogEntriesBeforeSweep) {
    for (auto it = last_failure_logged.begin(); it != last_failure_logged.end();) {
      it = static_cast<uint32_t>(now - it->second) >= kLogonFailureLogMs ? last_failure_logged.erase(it) : std::next(it);
    }
  }
  auto key = std::make_pair(user, peer);
  auto found = last_failure_logged.find(key);
  // A pair logged less than kLogonFailureLogMs ago stays silent: if it was logged at tick 1000, it
  // is quiet until tick 61000 and can log again from then on.
  if (found != last_failure_logged.end() && static_cast<uint32_t>(now - found->second) < kLogonFailureLogMs) return;
  last_failure_logged[key] = now;
  LogEvent("CardDAV logon failed for %s from %s", loggable_name(user).c_str(), peer.c_str());
}

}  // namespace

bool decode_basic_credentials(std::string_view field, std::string& user, std::string& password) {
  // The scheme is matched regardless of case and must be followed by a space or tab; a bare
  // "Basic" fails the size check.
  if (field.size() < 6 || strncasecmp(field.data(), "Basic", 5) != 0 || (field[5] != ' ' && field[5] != '\t')) {
    return false;
  }
  std::string_view encoded = field.substr(6);
  while (!encoded.empty() && (encoded.front() == ' ' || encoded.front() == '\t')) encoded.remove_prefix(1);
  std::string decoded;
  if (!decode_base64(encoded, decoded)) return false;
  // The split is at the first colon, so a password may contain colons but a user name cannot.
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

DavCaller identify_dav_caller(const Request& request, const Installation& installation) {
  DavCaller caller;
  std::string_view field;
  const char* headers = request.receive_buffer.data();
  if (headers == nullptr ||
      find_header_field(headers, static_cast<size_t>(request.header_length), "Authorization", &field) == 0) {
    return caller;
  }
  std::string password;
  // From here every early return reports kFailed, because an Authorization field was present.
  caller.credentials = DavCredentials::kFailed;
  if (!decode_basic_credentials(field, caller.user, password)) {
    log_failure(caller.user, peer_dotted_address(request));
    return caller;
  }
  // A name holding a NUL byte is not looked up, because c_str() would cut it at that byte and let
  // "alice\0x" match alice.
  const int index = caller.user.find('\0') == std::string::npos ? find_user(installation, caller.user.c_str()) : -1;
  bool matches = false;
  if (index >= 0) {
    const UserEntry& entry = installation.users[static_cast<size_t>(index)];
    // The stored password is a fixed array that may be filled without a terminator, hence the
    // bounded length. The lengths must agree before CRYPTO_memcmp compares the bytes in time that
    // does not depend on where they differ.
    const size_t stored_length = strnlen(entry.szPassword, sizeof entry.szPassword);
    matches = password.size() == stored_length && CRYPTO_memcmp(password.data(), entry.szPassword, stored_length) == 0;
    if (matches) caller.sys_admin = entry.bSysAdmin != 0;
  }
  if (!matches) {
    log_failure(caller.user, peer_dotted_address(request));
    return caller;
  }
  caller.credentials = DavCredentials::kValid;
  return caller;
}

bool dav_transport_allowed(const Request& request) {
  if (request.https) return true;
  // The exception needs the setting to be exactly 1. The address is converted to host order so
  // that its top byte is the first octet.
  if (settings().carddav_loopback_http != 1) return false;
  const uint32_t address = ntohl(request.peer_address.sin_addr.s_addr);
  return (address >> 24) == 127;
}

void reset_dav_logon_failure_log() { last_failure_logged.clear(); }

}  // namespace voxal
