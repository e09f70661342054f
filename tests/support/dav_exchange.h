// Small helpers for the CardDAV integration tests: one HTTP/1.1 request with
// Basic credentials, and the parts of the answer tests look at.
#pragma once

#include <string>

namespace voxal::testing {

std::string base64_text(const std::string& text);

// A whole request that closes its connection; credentials "user:password"
// (empty: none); headers are complete lines ending in CR LF.
std::string dav_request(const std::string& method, const std::string& path, const std::string& credentials,
                        const std::string& body = "", const std::string& headers = "",
                        const std::string& content_type = "application/xml");

std::string answer_status(const std::string& answer);
std::string answer_body(const std::string& answer);
// The value of the first header field of that name (letter case ignored),
// empty when missing.
std::string answer_header(const std::string& answer, const std::string& name);
bool answer_has_header(const std::string& answer, const std::string& name);

}  // namespace voxal::testing
