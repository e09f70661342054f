// What the browser pages read from a request: parameters with the rules for
// addresses that are replayed or returned to (NEXTCMD, CALLURL), raw header
// values, and whether another web site started the request.
#pragma once

#include <cstddef>
#include <string>

#include "server/core/request.h"

namespace voxal {

// Header values are cut to this many bytes.
constexpr size_t kHeaderValueLimit = 511;

// The value of the first pair named name (letter case ignored), or "" when
// there is none or it was refused; accepted (when given) tells which.
// NEXTCMD and CALLURL must be URL-safe (refusals are logged), and CALLURL
// must begin with this installation's own address.
const char* get_param(const Request& request, const char* name, bool* accepted = nullptr);
// The value of the (n+1)-th pair named name, without the address rules.
const char* get_param_nth(const Request& request, const char* name, size_t n);
// Copies the accepted value cut to size - 1 bytes; false when absent.
bool get_param_copy(const Request& request, const char* name, char* buffer, size_t size);

// The value of a header from the raw header block: a line after the request
// line that starts with name (any case) and a colon; leading blanks skipped,
// cut to kHeaderValueLimit bytes. False when there is no such line.
bool request_header_value(const Request& request, const char* name, std::string& value);

// True when the request was started by another web site: Sec-Fetch-Site
// other than same-origin or none, else an Origin, else a Referer whose host
// is not the request's.
bool is_cross_site_request(const Request& request);

}  // namespace voxal
