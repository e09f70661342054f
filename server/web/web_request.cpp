/*
 * Reads request parameters and headers for the web pages. get_param screens two parameters: the
 * next-command and the return-address values must pass is_url_safe, and the return address must
 * also begin with this installation's own link. Header lookup scans the raw header bytes in the
 * receive buffer, and is_cross_site_request uses it to judge a request's origin from the fetch
 * metadata, Origin or Referer headers.
 */
#include "server/web/web_request.h"

#include <cstring>
#include <strings.h>

#include "server/core/event_log.h"
#include "server/core/http.h"
#include "server/core/https.h"
#include "server/core/text.h"
#include "server/web/page.h"

namespace voxal {

// A missing or rejected value comes back as "" with accepted false, so callers can always read the
// result as a string.
const char* get_param(const Request& request, const char* name, bool* accepted) {
  if (accepted != nullptr) *accepted = false;
  const char* value = find_param(request, name);
  if (value == nullptr) return "";
  const bool next_command = strcasecmp(name, "NEXTCMD") == 0;
  const bool return_address = strcasecmp(name, "CALLURL") == 0;
  if (next_command || return_address) {
    if (!is_url_safe(value)) {
      LogEvent("Ignored a %s value containing characters not allowed in a URL", name);
      return "";
    }
  }
  if (return_address) {
    // A return address may only point back into this installation on this host.
    const std::string base = make_link(request, 0, "%s", "");
    // The prefix is compared without regard to case against the base link made for this request,
    // so an address to another host or installation is dropped.
    if (base.empty() || strncasecmp(value, base.c_str(), base.size()) != 0) return "";
  }
  if (accepted != nullptr) *accepted = true;
  return value;
}

// Returns the n-th value, counted from zero, of a name matched without regard to case, or "" when
// there are fewer.
const char* get_param_nth(const Request& request, const char* name, size_t n) {
  for (const NameValuePair& pair : request.pairs) {
    if (strcasecmp(pair.name.c_str(), name) != 0) continue;
    if (n == 0) return pair.value.c_str();
    --n;
  }
  return "";
}

// With size zero nothing is written; otherwise the buffer gets even a rejected value's "", and the
// result tells whether the value was accepted.
bool get_param_copy(const Request& request, const char* name, char* buffer, size_t size) {
  if (size == 0) return false;
  bool accepted = false;
  const char* value = get_param(request, name, &accepted);
  copy_field(buffer, size, value);
  return accepted;
}

bool request_header_value(const Request& request, const char* name, std::string& value) {
  value.clear();
  if (request.receive_buffer.empty() || request.header_length <= 0) return false;
  const char* text = request.receive_buffer.data();
  const char* end = text + request.header_length;
  const size_t name_length = std::strlen(name);
  // Starts after the first newline, so the request line is never taken for a header.
  const char* line = static_cast<const char*>(std::memchr(text, '\n', static_cast<size_t>(end - text)));
  while (line != nullptr && ++line < end) {
    const char* line_end = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    const char* stop = line_end != nullptr ? line_end : end;
    // The name must run up to a colon at once; leading spaces and tabs and a trailing CR are
    // dropped, and the first match wins.
    if (static_cast<size_t>(stop - line) > name_length && strncasecmp(line, name, name_length) == 0 &&
        line[name_length] == ':') {
      const char* start = line + name_length + 1;
      while (start < stop && (*start == ' ' || *start == '\t')) ++start;
      const char* finish = stop;
      if (finish > start && finish[-1] == '\r') --finish;
      size_t length = static_cast<size_t>(finish - start);
      if (length > kHeaderValueLimit) length = kHeaderValueLimit;
      value.assign(start, length);
      return true;
    }
    line = line_end;
  }
  return false;
}

bool is_cross_site_request(const Request& request) {
  std::string value;
  if (request_header_value(request, "Sec-Fetch-Site", value)) {
    // same-origin and none count as local and every other value as cross-site. Without that
    // header, Origin and then Referer are compared to this host, and a request with none of the
    // three is treated as local.
    return strcasecmp(value.c_str(), "same-origin") != 0 && strcasecmp(value.c_str(), "none") != 0;
  }
  if (request_header_value(request, "Origin", value)) return !IsSameHost(request, value.c_str());
  if (request_header_value(request, "Referer", value)) return !IsSameHost(request, value.c_str());
  return false;
}

}  // namespace voxal
