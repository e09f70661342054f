/*
 * Builds raw HTTP/1.1 WebDAV request text and pulls the status line, headers and body out of raw
 * answer text. Requests always send Host: localhost and Connection: close, and Basic credentials
 * when given. The answer helpers search by the CRLF line breaks and the blank line that ends the
 * headers.
 */
#include "tests/support/dav_exchange.h"

#include <openssl/evp.h>
#include <strings.h>

namespace voxal::testing {

std::string base64_text(const std::string& text) {
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes plus a NUL. For example, the 7
  // bytes "user:pw" need 12 characters in a 13-byte buffer, which is then cut back to 12.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string dav_request(const std::string& method, const std::string& path, const std::string& credentials,
                        const std::string& body, const std::string& headers, const std::string& content_type) {
  // Extra headers must each end with CRLF.
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers;
  if (!credentials.empty()) text += "Authorization: Basic " + base64_text(credentials) + "\r\n";
  // A PUT always gets a Content-Length, so an empty PUT sends 0. Content-Type is sent only
  // alongside Content-Length.
  if (!body.empty() || method == "PUT") {
    if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

// With no CRLF the whole answer comes back.
std::string answer_status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string answer_body(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

namespace {

// The scan starts after the status line and stops at the blank line, so body text never matches.
// Names compare case-insensitively and must be followed directly by a colon. The result is the
// offset just past that colon.
size_t header_at(const std::string& answer, const std::string& name) {
  const size_t end = answer.find("\r\n\r\n");
  size_t line = answer.find("\r\n");
  while (line != std::string::npos && line < end) {
    line += 2;
    if (answer.size() > line + name.size() && strncasecmp(answer.c_str() + line, name.c_str(), name.size()) == 0 &&
        answer[line + name.size()] == ':') {
      return line + name.size() + 1;
    }
    line = answer.find("\r\n", line);
  }
  return std::string::npos;
}

}  // namespace

std::string answer_header(const std::string& answer, const std::string& name) {
  size_t at = header_at(answer, name);
  if (at == std::string::npos) return std::string();
  while (at < answer.size() && answer[at] == ' ') ++at;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

bool answer_has_header(const std::string& answer, const std::string& name) {
  return header_at(answer, name) != std::string::npos;
}

}  // namespace voxal::testing
