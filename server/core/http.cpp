/*
 * Turns a browser's raw request into Request fields and queues the answers to it.
 * ParseBrowserRequest reads the target, the query or body pairs, the logon cookie and the Host,
 * and returns a status that tells the caller what follows; image requests are answered during
 * parsing. Answers are built whole as ResponseBytes and handed to queue_response: error pages,
 * files from the data folder, and HTML pages or redirects, which also carry the headers gathered
 * by add_response_header. masked_request_text gives the copy of a request that goes to the event
 * log, with passwords, credentials and the logon cookie replaced by stars.
 */
#include "server/core/http.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <strings.h>

#include "server/client/wire.h"
#include "server/core/clock.h"
#include "server/core/connection.h"
#include "server/core/event_log.h"
#include "server/core/file_util.h"
#include "server/core/settings.h"
#include "server/core/static_files.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/storage/installations.h"

namespace voxal {

namespace {

constexpr size_t kResponseHeaderBlockSize = 2048;
constexpr size_t kRedirectAddressSize = 2048;
constexpr size_t kRequestLineScan = 255;
constexpr size_t kErrorPageSize = 512;

// The redirect page when the caller brings none (the pages bring template 247).
constexpr const char* kRedirectPage =
    "<html><head><meta http-equiv=\"refresh\" content=\"0; url=[[REDIRECTURL]]\"></head>"
    "<body><a href=\"[[REDIRECTURL]]\">Continue</a></body></html>";


// The value of a header field matched by its whole name at a line start;
// empty when the field is missing.
std::string header_value(const char* headers, size_t length, const char* name) {
  // strnlen cuts the value at an embedded NUL, so the string never holds bytes past one.
  std::string_view value;
  if (find_header_field(headers, length, name, &value) == 0) return std::string();
  return std::string(value.substr(0, strnlen(value.data(), value.size())));
}

// The VOXALLogonHandle cookie among the others of a Cookie line: its value
// ends at ";" or white space, since other applications on the same host
// send their own cookies too. Too long a value is no handle.
void copy_logon_cookie(const char* cookies, char (&handle)[kLogonCookieSize]) {
  // A match counts only where a cookie starts: at the start of the text or after ";", a space or a
  // tab. That way "XVOXALLogonHandle=1" is skipped. Only the first real match is used; a value of
  // kLogonCookieSize characters or more leaves handle empty.
  static constexpr char kName[] = "VOXALLogonHandle";
  constexpr size_t kNameLength = sizeof kName - 1;
  handle[0] = '\0';
  for (const char* at = FindNoCase(cookies, kName); at != nullptr; at = FindNoCase(at + kNameLength, kName)) {
    const bool starts_cookie = at == cookies || at[-1] == ';' || at[-1] == ' ' || at[-1] == '\t';
    const char* value = at + kNameLength;
    while (*value == ' ') ++value;
    if (!starts_cookie || *value != '=') continue;
    ++value;
    while (*value == ' ') ++value;
    const size_t length = std::strcspn(value, "; \t");
    if (length < kLogonCookieSize) {
      std::memcpy(handle, value, length);
      handle[length] = '\0';
    }
    return;
  }
}

// Letters, digits, hyphen and dot, plus ":" for a port and brackets for an IPv6 address.
bool is_host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']';
}

bool ends_with_extension(const char* name, const char* extension) {
  // Only the first case-blind occurrence is tested, so "a.txt.txt" does not count as ending in
  // ".txt".
  const char* found = FindNoCase(name, extension);
  return found != nullptr && found[std::strlen(extension)] == '\0';
}

// The name rules shared by text, HTML and image files; the content type is
// chosen from the first extension that must end the name.
bool static_file_type(const char* name, const char* first_extension, const char* first_type,
                      const char* second_extension, const char* second_type, const char*& type) {
  // Any slash, backslash or ".." is refused, so only files directly in the data folder can be
  // named.
  if (std::strstr(name, "..") != nullptr || std::strchr(name, '\\') != nullptr || std::strchr(name, '/') != nullptr ||
      std::strlen(name) >= kInstallationPathSize) {
    return false;
  }
  // The first extension wins whenever it occurs anywhere in the name. "a.txt.html" is therefore
  // refused, because ".txt" is present but does not end the name.
  if (FindNoCase(name, first_extension) != nullptr) {
    if (!ends_with_extension(name, first_extension)) return false;
    type = first_type;
    return true;
  }
  if (FindNoCase(name, second_extension) != nullptr) {
    if (!ends_with_extension(name, second_extension)) return false;
    type = second_type;
    return true;
  }
  return false;
}

// Reads a file of the data folder into a complete response after its header.
enum class FileAnswer { kQueued, kUnreadable, kNoMemory, kSendFailed };

FileAnswer answer_with_file(Request& request, const std::string& path, const char* content_type, const char* label) {
  ByteVector scratch;
  const char* contents = nullptr;
  size_t size = 0;
  // contents and size describe the file as read_static_file delivers it, which need not be the
  // bytes of scratch.
  ReadResult read = read_static_file(path, scratch, contents, size);
  if (read == ReadResult::kNoMemory) {
    LogAllocFailure(label, static_cast<long long>(scratch.size()));
    return FileAnswer::kNoMemory;
  }
  if (read != ReadResult::kOk) return FileAnswer::kUnreadable;
  char head[160];
  // The header is built in a fixed buffer and copied with the body into a single response, so the
  // answer is handed over whole.
  int head_length = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n",
                             content_type, static_cast<int>(size));
  ResponseBytes response;
  try {
    response.resize(static_cast<size_t>(head_length) + size);
  } catch (const std::bad_alloc&) {
    LogAllocFailure(label, static_cast<long long>(head_length) + static_cast<long long>(size));
    return FileAnswer::kNoMemory;
  }
  std::memcpy(response.data(), head, static_cast<size_t>(head_length));
  if (size > 0) std::memcpy(response.data() + head_length, contents, size);
  // A return of 0 from queue_response means the response could not be queued.
  return queue_response(request, std::move(response)) == 0 ? FileAnswer::kSendFailed : FileAnswer::kQueued;
}

void mask_value(std::string& text, size_t from, size_t to) {
  for (size_t position = from; position < to && position < text.size(); ++position) text[position] = '*';
}

// Masks the values of parameters whose name begins with PASSWORD in a
// url-encoded text running from begin to end.
void mask_password_parameters(std::string& text, size_t begin, size_t end) {
  // Each name=value segment is tested. The name must be at least 8 characters and start with
  // PASSWORD in any case. For example, "user=a&Password2=xy" becomes "user=a&Password2=**".
  size_t position = begin;
  while (position < end) {
    size_t ampersand = text.find('&', position);
    // The last segment ends at end, and moving one past it ends the loop.
    if (ampersand == std::string::npos || ampersand > end) ampersand = end;
    size_t equals = text.find('=', position);
    if (equals != std::string::npos && equals < ampersand && equals - position >= 8 &&
        strncasecmp(text.c_str() + position, "PASSWORD", 8) == 0) {
      mask_value(text, equals + 1, ampersand);
    }
    position = ampersand + 1;
  }
}

}  // namespace

std::string masked_request_text(const Request& request) {
  const char* buffer = request.receive_buffer.data();
  if (buffer == nullptr) return std::string();
  std::string text(buffer, request.bytes_received);
  // Without a known header length, the whole text is treated as header, and no body is masked.
  const size_t header_end = request.header_length > 0 ? static_cast<size_t>(request.header_length) : text.size();
  // Query string of the request line.
  size_t line_end = text.find_first_of("\r\n");
  if (line_end == std::string::npos) line_end = text.size();
  size_t question = text.find('?');
  if (question != std::string::npos && question < line_end) {
    size_t space = text.find(' ', question);
    if (space == std::string::npos || space > line_end) space = line_end;
    // The query runs from "?" to the space before the protocol, or to the end of the line.
    mask_password_parameters(text, question + 1, space);
  }
  // A url-encoded body, or the PASSWORD parts of a multipart body.
  if (request.method == kMethodPost && header_end < text.size()) {
    std::string content_type = header_value(text.c_str(), header_end, "Content-Type");
    if (content_type.find("multipart/form-data") == std::string::npos) {
      // Only the body's first line is masked as url-encoded pairs.
      size_t body_end = text.find_first_of("\r\n", header_end);
      mask_password_parameters(text, header_end, body_end == std::string::npos ? text.size() : body_end);
    } else {
      size_t position = header_end;
      while ((position = text.find("name=\"", position)) != std::string::npos) {
        size_t name_begin = position + 6;
        position = name_begin;
        // Parts whose name starts with PASSWORD have their content masked from the blank line
        // after their headers up to the next "\r\n--" boundary.
        if (strncasecmp(text.c_str() + name_begin, "PASSWORD", 8) != 0) continue;
        size_t content_begin = text.find("\r\n\r\n", name_begin);
        if (content_begin == std::string::npos) break;
        content_begin += 4;
        size_t content_end = text.find("\r\n--", content_begin);
        if (content_end == std::string::npos) content_end = text.size();
        mask_value(text, content_begin, content_end);
        position = content_end;
      }
    }
  }
  // Credentials: the scheme stays readable, what follows it (Base64 of the
  // user name and password for Basic) becomes stars.
  for (const char* field_name : {"Authorization", "Proxy-Authorization"}) {
    std::string_view value;
    if (find_header_field(text.c_str(), header_end, field_name, &value) == 0) continue;
    size_t from = static_cast<size_t>(value.data() - text.c_str());
    const size_t to = from + value.size();
    while (from < to && text[from] != ' ' && text[from] != '\t') ++from;
    while (from < to && (text[from] == ' ' || text[from] == '\t')) ++from;
    // A value without a scheme word and a following space is masked whole.
    if (from == to) from = static_cast<size_t>(value.data() - text.c_str());
    mask_value(text, from, to);
  }
  // The logon cookie.
  if (const char* cookie = find_no_case(text.c_str(), header_end, "Cookie:"); cookie != nullptr) {
    size_t cookie_line_end = text.find_first_of("\r\n", static_cast<size_t>(cookie - text.c_str()));
    if (cookie_line_end == std::string::npos) cookie_line_end = text.size();
    const char* name = find_no_case(cookie, static_cast<size_t>(text.c_str() + cookie_line_end - cookie), "VOXALLogonHandle");
    if (name != nullptr) {
      // 16 is the length of "VOXALLogonHandle". Any "=" and spaces after it are skipped, so only
      // the value turns to stars.
      size_t value = static_cast<size_t>(name - text.c_str()) + 16;
      while (value < cookie_line_end && (text[value] == '=' || text[value] == ' ')) ++value;
      size_t value_end = text.find(';', value);
      if (value_end == std::string::npos || value_end > cookie_line_end) value_end = cookie_line_end;
      mask_value(text, value, value_end);
    }
  }
  return text;
}

// Decodes in place; output never runs ahead of input because "%XY" shrinks to one byte. A "%"
// needs two more characters to be decoded, and a character that is not a hex digit counts as 0.
void UrlDecode(char* text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  char* out = text;
  for (char* in = text; *in != '\0'; ++in) {
    if (*in == '+') {
      *out++ = ' ';
    } else if (*in == '%' && in[1] != '\0' && in[2] != '\0') {
      *out++ = static_cast<char>(16 * hex(in[1]) + hex(in[2]));
      in += 2;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
}

int add_nv_pairs_to_request(char* text, Request& request) {
  char* position = text;
  // An empty text or a segment without "=" ends parsing with 0, keeping the pairs already added.
  while (position != nullptr && *position != '\0') {
    char* equals = std::strchr(position, '=');
    if (equals == nullptr) return 0;
    char* value = equals + 1;
    char* ampersand = std::strchr(value, '&');
    const size_t name_length = static_cast<size_t>(equals - position);
    const size_t value_length = ampersand ? static_cast<size_t>(ampersand - value) : std::strlen(value);
    try {
      request.pairs.emplace_back();
    } catch (const std::bad_alloc&) {
      // Only a failed emplace clears the list; a later failed assign leaves the new pair partly
      // filled.
      request.pairs.clear();
      LogAllocFailure("add_nv_pairs_to_request", static_cast<long long>(sizeof(NameValuePair)));
      return kStatusInternalError;
    }
    NameValuePair& pair = request.pairs.back();
    try {
      pair.name.assign(position, name_length);
    } catch (const std::bad_alloc&) {
      LogAllocFailure("add_nv_pairs_to_request 2", static_cast<long long>(name_length) + 1);
      return kStatusInternalError;
    }
    try {
      pair.value.assign(value, value_length);
    } catch (const std::bad_alloc&) {
      LogAllocFailure("add_nv_pairs_to_request 3", static_cast<long long>(value_length) + 1);
      return kStatusInternalError;
    }
    UrlDecode(pair.name.data());
    // Decoding only shortens, so the length is reset to where the decoded text ends.
    pair.name.resize(std::strlen(pair.name.c_str()));
    UrlDecode(pair.value.data());
    pair.value.resize(std::strlen(pair.value.c_str()));
    position = ampersand ? ampersand + 1 : nullptr;
  }
  return 0;
}

int add_mpart_post_nv_pairs_to_request(char* body, Request& request, const char* delimiter) {
  return add_mpart_post_nv_pairs_by_length(body, std::strlen(body), request, delimiter);
}

int add_mpart_post_nv_pairs_by_length(const char* body, size_t length, Request& request, const char* delimiter) {
  const size_t delimiter_length = std::strlen(delimiter);
  // A delimiter under 3 characters parses nothing and reports success.
  if (delimiter_length < 3) return 0;
  const char* end = body + length;
  const char* position = find_bytes(body, length, delimiter, delimiter_length);
  while (position != nullptr) {
    const char* part_headers = position + delimiter_length;
    // The closing "--boundary--" has no blank line after it, so the search fails there and parsing
    // ends with 0.
    const char* headers_end = find_bytes(part_headers, static_cast<size_t>(end - part_headers), "\r\n\r\n", 4);
    if (headers_end == nullptr) return 0;
    const char* content = headers_end + 4;
    const char* next = find_bytes(content, static_cast<size_t>(end - content), delimiter, delimiter_length);
    if (next == nullptr) return 0;
    // Content must end in CRLF right before the next delimiter; that CRLF is not part of the
    // value.
    if (next - content < 2 || next[-2] != '\r' || next[-1] != '\n') return 0;
    const size_t content_length = static_cast<size_t>(next - 2 - content);
    // Part headers are text: a NUL in them ends them.
    const std::string headers(part_headers, strnlen(part_headers, static_cast<size_t>(headers_end - part_headers)));
    size_t name_at = headers.find("name=\"");
    if (name_at == std::string::npos) return 0;
    size_t name_end = headers.find('"', name_at + 6);
    if (name_end == std::string::npos) return 0;
    try {
      request.pairs.emplace_back();
    } catch (const std::bad_alloc&) {
      request.pairs.clear();
      LogAllocFailure("add_mpart_post_nv_pairs_to_request", static_cast<long long>(sizeof(NameValuePair)));
      return kStatusInternalError;
    }
    NameValuePair& pair = request.pairs.back();
    try {
      // The name is the text between name=" and the next quote in the part's headers. The value is
      // taken by length, so binary content may hold NUL bytes.
      pair.name.assign(headers, name_at + 6, name_end - name_at - 6);
    } catch (const std::bad_alloc&) {
      LogAllocFailure("add_mpart_post_nv_pairs_to_request 2", static_cast<long long>(name_end - name_at - 5));
      return kStatusInternalError;
    }
    try {
      pair.value.assign(content, content_length);
    } catch (const std::bad_alloc&) {
      LogAllocFailure("add_mpart_post_nv_pairs_to_request 3", static_cast<long long>(content_length) + 1);
      return kStatusInternalError;
    }
    position = next;
  }
  return 0;
}

int ParseBrowserRequest(Request& request) {
  if (request.method != kMethodGet && request.method != kMethodPost) return kStatusNotImplemented;
  const char* buffer = request.receive_buffer.data();
  const size_t header_end = static_cast<size_t>(request.header_length);

  // The log gets the masked copy, never the raw request.
  if (logging_on()) append_to_event_log_file(event_log_block_line("BROWSER-REQUEST", request.socket) + masked_request_text(request));

  // The target is the second token of the request's first 255 bytes.
  char scan[kRequestLineScan + 1] = "";
  // The copy is cut to 255 bytes and scan ends in a NUL, so strtok_r cannot run past it. The first
  // token is the method, and the second is the path up to "?" or white space.
  std::memcpy(scan, buffer, request.bytes_received < kRequestLineScan ? request.bytes_received : kRequestLineScan);
  char* save = nullptr;
  char* token = strtok_r(scan, " ?\r\n", &save);
  char* target = token ? strtok_r(nullptr, " ?\r\n", &save) : nullptr;
  if (target == nullptr || std::strlen(target) >= kInstallationPathSize) return kStatusInvalidTarget;
  copy_field(request.installation_path, target);

  char validated[kInstallationPathSize];
  if (!validate_installation_name(target, validated, sizeof validated, kInstallationPathSize)) {
    // A target that is no installation name is looked at as a file of the data folder, or as the
    // favicon.
    if (strcasecmp(target, "/favicon.ico") == 0) return kStatusSendFavicon;
    // The server's own files in the data folder are never served; of the rest
    // only the served kinds are (temporary files of saves end in ".tmp-XXXXXX"
    // and so are none of them).
    if (FindNoCase(target, "Deny.txt") || FindNoCase(target, "EventLog.txt") || FindNoCase(target, "EventLog.1.txt") ||
        FindNoCase(target, "lock.txt") || target[0] != '/') {
      return kStatusInvalidTarget;
    }
    if (FindNoCase(target, ".txt") || FindNoCase(target, ".html")) return kStatusSendHtml;
    // When SendImage cannot read the file, the request falls through to kStatusInvalidTarget.
    if ((FindNoCase(target, ".jpg") || FindNoCase(target, ".gif")) && SendImage(request, target + 1)) {
      return kStatusSentImage;
    }
    return kStatusInvalidTarget;
  }

  if (find_installation(validated) == nullptr) return kStatusInvalidTarget;

  if (request.method == kMethodPost) {
    std::string content_type = header_value(buffer, header_end, "Content-Type");
    std::string delimiter;
    if (content_type.find("multipart/form-data") != std::string::npos) {
      size_t boundary = content_type.find("boundary=");
      if (boundary != std::string::npos) {
        std::string text = content_type.substr(boundary + 9);
        // Boundaries of 3 to 125 characters are accepted. The delimiter in the body is the
        // boundary with "--" in front.
        if (text.size() >= 3 && text.size() <= 125) delimiter = "--" + text;
      }
    }
    const char* body = buffer + header_end;
    if (!delimiter.empty()) {
      // Uploaded files are taken by length: a NUL byte in one must not cut
      // the body short.
      const size_t received = request.bytes_received > header_end ? request.bytes_received - header_end : 0;
      // The smaller of the bytes received after the header and Content-Length; so a request that
      // is still incomplete is parsed only as far as its received bytes.
      const size_t length = static_cast<long long>(received) < request.content_length
                                ? received
                                : static_cast<size_t>(request.content_length);
      return add_mpart_post_nv_pairs_by_length(body, length, request, delimiter.c_str());
    }
    size_t body_length = std::strlen(body);
    // A body longer than Content-Length is accepted only when a CR follows the declared length.
    // For example, length 10 with "a=1&b=2345\r\n" is trimmed to its first 10 bytes.
    if (static_cast<long long>(body_length) > request.content_length) {
      if (body[request.content_length] != '\r') {
        LogEvent("Body size mismatch: %d - %d", static_cast<int>(body_length), static_cast<int>(request.content_length));
        return kStatusIncompleteData;
      }
      body_length = static_cast<size_t>(request.content_length);
    }
    ByteVector copy;
    try {
      // The copy ends in a NUL so the pair parser can work on it as a writable C string.
      copy.assign(body, body + body_length);
      copy.push_back('\0');
    } catch (const std::bad_alloc&) {
      LogAllocFailure("ParseBrowserRequest 2", static_cast<long long>(body_length) + 1);
      return kStatusInternalError;
    }
    int result = delimiter.empty() ? add_nv_pairs_to_request(copy.data(), request)
                                   : add_mpart_post_nv_pairs_to_request(copy.data(), request, delimiter.c_str());
    if (result != 0) return result;
  } else {
    const char* line_end = static_cast<const char*>(std::memchr(buffer, '\r', request.bytes_received));
    if (line_end == nullptr) return kStatusBadRequest;
    ByteVector line;
    try {
      line.assign(buffer, line_end);
      line.push_back('\0');
    } catch (const std::bad_alloc&) {
      LogAllocFailure("ParseBrowserRequest", static_cast<long long>(line_end - buffer) + 1);
      return kStatusInternalError;
    }
    char* question = std::strchr(line.data(), '?');
    // Without a space after the "?", no query pairs are read.
    char* space = question ? std::strchr(question, ' ') : nullptr;
    if (space != nullptr) {
      *space = '\0';
      int result = add_nv_pairs_to_request(question + 1, request);
      if (result != 0) return result;
    }
  }

  // Headers are looked for in the header block only, never in the body.
  std::string cookie = header_value(buffer, header_end, "Cookie");
  copy_logon_cookie(cookie.c_str(), request.logon_handle);
  std::string host = header_value(buffer, header_end, "Host");
  // A Host value of kHostSize characters or more is not copied.
  if (host.size() < kHostSize) copy_field(request.host, host.c_str());
  if (request.host[0] == '\0') return kStatusBadRequest;
  for (const char* c = request.host; *c != '\0'; ++c) {
    if (!is_host_character(*c)) return kStatusBadRequest;
  }
  return kStatusOk;
}

const char* find_param(const Request& request, const char* name) {
  const NameValuePair* pair = request.pairs.find_first(name);
  return pair != nullptr ? pair->value.c_str() : nullptr;
}

// A code with no status text sends nothing. Any partly sent response is dropped before the error
// is queued.
void SendError(Request& request, int code) {
  const char* text = status_text(code);
  if (text == nullptr) return;
  LogEvent("Error: %s", text);
  request.send_buffer.clear();
  request.send_length = 0;
  request.bytes_sent = 0;
  ResponseBytes response;
  // A client request gets a 200 whose body is the encoded binary response header carrying the
  // error, not an HTML page.
  if (request.client_request) {
    static const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 144\r\n\r\n";
    unsigned char header[sizeof(ClientResponseHeader)];
    encode_response_header(header, text, code, 0, kClientResponseHeaderSize, 0);
    try {
      response.reserve(sizeof kHead - 1 + sizeof header);
      response.insert(response.end(), kHead, kHead + sizeof kHead - 1);
      response.insert(response.end(), header, header + sizeof header);
    } catch (const std::bad_alloc&) {
      LogAllocFailure("SendError", kClientResponseHeaderSize);
      // A client that cannot get its error answer has its request closed. A browser in the same
      // case just gets nothing.
      CloseRequest(&request);
      LogEvent("Error: Failed to send error to client");
      return;
    }
  } else {
    // The length lets a client take the answer without waiting for the close.
    char page[kErrorPageSize];
    // The body length is measured apart from the page, so Content-Length counts only the body.
    const int body_length = snprintf(nullptr, 0, "<body><h1>%s</h1></body>", text);
    const int page_length = snprintf(page, sizeof page, "HTTP/1.1 %s\r\nContent-Length: %d\r\n\r\n<body><h1>%s</h1></body>",
                                     text, body_length, text);
    try {
      // When snprintf truncated, the page is cut at the buffer's last byte.
      response.assign(page, page + (page_length < static_cast<int>(sizeof page) ? page_length : sizeof page - 1));
    } catch (const std::bad_alloc&) {
      LogAllocFailure("SendError", page_length);
      LogEvent("Error: Failed to send error to client");
      return;
    }
  }
  if (queue_response(request, std::move(response)) == 0) LogEvent("Error: Failed to send error to client");
}

void SendFavicon(Request& request) {
  std::string path = std::string(settings().data_folder) + "/favicon.ico";
  switch (answer_with_file(request, path, "image/x-icon", "SendFavicon")) {
    case FileAnswer::kQueued:
      return;
    case FileAnswer::kSendFailed:
      LogEvent("Error: Failed to send favicon to client");
      return;
    case FileAnswer::kUnreadable:
    case FileAnswer::kNoMemory:
      // A missing or unreadable favicon and a lack of memory both answer as an invalid target.
      SendError(request, kStatusInvalidTarget);
      return;
  }
}

void SendHtmlTxt(Request& request) {
  // The leading "/" of the target is dropped to get the file name.
  const char* name = request.installation_path[0] == '/' ? request.installation_path + 1 : request.installation_path;
  const char* type = nullptr;
  if (!static_file_type(name, ".txt", "text/plain", ".html", "text/html", type)) {
    SendError(request, kStatusInvalidTarget);
    return;
  }
  std::string path = std::string(settings().data_folder) + "/" + name;
  switch (answer_with_file(request, path, type, "SendHtmlTxt")) {
    case FileAnswer::kQueued:
      return;
    case FileAnswer::kSendFailed:
      LogEvent("Error: Failed to send txt/html to client");
      return;
    case FileAnswer::kUnreadable:
    case FileAnswer::kNoMemory:
      SendError(request, kStatusInvalidTarget);
      return;
  }
}

bool SendImage(Request& request, const char* file_name) {
  const char* type = nullptr;
  if (!static_file_type(file_name, ".jpg", "image/jpeg", ".gif", "image/gif", type)) return false;
  std::string path = std::string(settings().data_folder) + "/" + file_name;
  switch (answer_with_file(request, path, type, "SendImage")) {
    case FileAnswer::kQueued:
      return true;
    case FileAnswer::kSendFailed:
      LogEvent("Error: Failed to send image to client");
      // Still true: the file was read, and only queuing failed, which is logged.
      return true;
    case FileAnswer::kUnreadable:
    case FileAnswer::kNoMemory:
      return false;
  }
  return false;
}

// The text is appended as given, so it must bring its own line ending. On failure the headers
// already added stay.
int add_response_header(Request& request, const char* header) {
  const bool first = request.extra_headers.empty();
  try {
    request.extra_headers.append(header);
  } catch (const std::bad_alloc&) {
    LogAllocFailure(first ? "add_response_header 1" : "add_response_header 2",
                    static_cast<long long>(request.extra_headers.size() + std::strlen(header) + 1));
    return kStatusInternalError;
  }
  return 0;
}

namespace {
// Escapes the characters that could end an attribute value or open a tag. For example, a&b"c
// becomes a&amp;b&quot;c.
std::string html_escape_attribute(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}
}  // namespace

namespace {

int queue_browser_response(Request& request, std::string& header, std::span<const std::string_view> body);

int send_browser_response(Request& request, std::string_view page, bool redirect, const char* next_command) {
  std::string header;
  // A plain page is copied once, straight into the response (pages of a
  // thousand rows run to megabytes); a redirect page is rewritten first.
  std::string redirect_body;
  std::string_view body;
  if (!redirect) {
    body = page;
    header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
  } else {
    const size_t host_length = std::strlen(request.host);
    const size_t path_length = std::strlen(request.installation_path);
    if (host_length + path_length + 8 >= kRedirectAddressSize) return kStatusInternalError;
    std::string address = std::string(request.https ? "https" : "http") + "://" + request.host + request.installation_path;
    if (next_command != nullptr && next_command[0] != '\0') {
      bool control = false;
      for (const char* c = next_command; *c != '\0'; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        // Any control byte drops the whole NEXTCMD, since the Location line takes the address
        // unescaped and a CR or LF there would split header lines.
        if (byte < 0x20 || byte == 0x7F) control = true;
      }
      if (control) {
        LogEvent("Ignored a NEXTCMD containing control characters");
      } else {
        if (address.size() + 1 + std::strlen(next_command) >= kRedirectAddressSize) return kStatusInternalError;
        address += "?";
        address += next_command;
      }
    }
    // The address goes into HTML attributes; the Location line takes it as it is.
    redirect_body = page.data() != nullptr ? page : kRedirectPage;
    const std::string in_page = html_escape_attribute(address);
    for (size_t at = redirect_body.find("[[REDIRECTURL]]"); at != std::string::npos;
         at = redirect_body.find("[[REDIRECTURL]]", at)) {
      redirect_body.replace(at, 15, in_page);
      // Searching resumes after the inserted address, so a marker inside the address is not
      // replaced again.
      at += in_page.size();
    }
    body = redirect_body;
    header = "HTTP/1.1 302 Found\r\nContent-Type: text/html\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nLocation: " + address + "\r\n";
  }
  return queue_browser_response(request, header, std::span<const std::string_view>(&body, 1));
}

// The header's block (the request's extra headers added) and the body's
// pieces, copied once into the response.
int queue_browser_response(Request& request, std::string& header, std::span<const std::string_view> body) {
  // Header and extra headers together must stay under 2048 bytes, or the page is not sent.
  if (header.size() >= kResponseHeaderBlockSize) return kStatusInternalError;
  if (!request.extra_headers.empty()) {
    if (header.size() + request.extra_headers.size() >= kResponseHeaderBlockSize) return kStatusInternalError;
    // A Content-Type among the extra headers replaces the built one, so the response carries only
    // one.
    if (request.extra_headers.find("Content-Type: ") != FallibleString::npos) {
      size_t own = header.find("Content-Type: ");
      if (own != std::string::npos) header.erase(own, header.find("\r\n", own) + 2 - own);
    }
    header.append(request.extra_headers.c_str(), request.extra_headers.size());
  }
  size_t body_size = 0;
  for (std::string_view part : body) body_size += part.size();
  ResponseBytes response;
  try {
    // Sized once and written over: inserting ranges copies byte by byte
    // with this allocator.
    header += "\r\n";
    response.resize(header.size() + body_size);
    char* out = std::copy(header.begin(), header.end(), response.data());
    for (std::string_view part : body) {
      if (part.empty()) continue;
      std::memcpy(out, part.data(), part.size());
      out += part.size();
    }
  } catch (const std::bad_alloc&) {
    LogAllocFailure("SendSuccessBrowserResponse", static_cast<long long>(header.size() + body_size));
    return kStatusInternalError;
  }
  if (logging_on()) {
    std::string dump = event_log_block_line("BROWSER-RESPONSE", request.socket);
    char line[64];
    snprintf(line, sizeof line, "\tSize of Response: %d\n", static_cast<int>(response.size()));
    dump += line;
    dump += "\tFirst 100 chars of Response: ";
    // Only the size and the first 100 bytes are logged, not the whole page.
    dump.append(response.data(), response.size() < 100 ? response.size() : 100);
    dump += "\n";
    append_to_event_log_file(dump);
  }
  if (queue_response(request, std::move(response)) == 0) {
    LogEvent("Error: Failed to send success response");
    return -1;
  }
  return 0;
}

}  // namespace

int SendSuccessBrowserResponse(Request& request, const char* page, bool redirect, const char* next_command) {
  // A null page for a redirect becomes a view with no data, which selects the built-in redirect
  // page; without a redirect it becomes an empty page.
  if (redirect) return send_browser_response(request, page != nullptr ? std::string_view(page) : std::string_view(), true, next_command);
  return send_browser_response(request, page != nullptr ? std::string_view(page) : std::string_view(""), false, nullptr);
}

int SendSuccessBrowserPage(Request& request, std::string_view page) {
  return send_browser_response(request, page.data() != nullptr ? page : std::string_view(""), false, nullptr);
}

int SendSuccessBrowserPage(Request& request, std::span<const std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  // Content-Length is the sum of all parts, which queue_browser_response copies in order into one
  // response without joining them first.
  std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
                       std::to_string(size) + "\r\n";
  return queue_browser_response(request, header, parts);
}

}  // namespace voxal
