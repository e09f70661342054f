// Browser request parsing (installation path, name/value pairs, logon cookie,
// Host), the static files the server knows (site icon, text, HTML, images) and
// every HTTP response format: error answers for browsers and desktop clients
// and page responses, plain or as a redirect.
#pragma once

#include <span>
#include <string_view>

#include "server/core/request.h"

namespace voxal {

int ParseBrowserRequest(Request& request);
int add_nv_pairs_to_request(char* text, Request& request);
int add_mpart_post_nv_pairs_to_request(char* body, Request& request, const char* delimiter);
// The same over length bytes that may hold NUL bytes (uploaded files).
int add_mpart_post_nv_pairs_by_length(const char* body, size_t length, Request& request, const char* delimiter);
void UrlDecode(char* text);

void SendError(Request& request, int code);
void SendFavicon(Request& request);
void SendHtmlTxt(Request& request);
bool SendImage(Request& request, const char* file_name);
// 0 when queued, 11 on a size or memory failure, -1 when sending failed.
// In redirect mode, page is the redirect page whose [[REDIRECTURL]] markers
// receive the address (nullptr: a built-in one).
int SendSuccessBrowserResponse(Request& request, const char* page, bool redirect, const char* next_command);
// The same for a page whose length is known (not a redirect).
int SendSuccessBrowserPage(Request& request, std::string_view page);
// The same for a page given as pieces, sent one after the other (copied
// once, into the response).
int SendSuccessBrowserPage(Request& request, std::span<const std::string_view> parts);
int add_response_header(Request& request, const char* header);

// The first pair whose name matches without regard to letter case, or
// nullptr; no rules applied (the pages use get_param of server/web).
const char* find_param(const Request& request, const char* name);

// The text appended to EventLog.txt for a browser request: the received bytes
// with password parameters and the logon cookie masked.
std::string masked_request_text(const Request& request);

// The 144-byte response header of the desktop-client protocol.
constexpr int kClientResponseHeaderSize = 144;

}  // namespace voxal
