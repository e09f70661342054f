#include "server/core/status.h"

namespace voxal {

namespace {
// Codes 19 and 39 are reserved: nothing answers with them.
const char* const kStatusTexts[kStatusCount] = {
    "200 OK",
    "201 Created",
    "202 Accepted",
    "204 No Content",
    "301 Moved Permanently",
    "302 Moved Temporarily",
    "304 Not Modified",
    "400 Bad Request",
    "401 Unauthorized",
    "403 Forbidden",
    "404 Not Found",
    "500 Internal Server Error",
    "501 Not Implemented",
    "502 Bad Gateway",
    "Data Not POSTed",
    "Badly formatted request (No KESTO)",
    "Incomplete Data",
    "Unknown Command",
    "Logon Invalid",
    "Reserved",
    "Invalid Session Handle",
    "You do not have permissions for this operation",
    "Unknown Username",
    "Incorrect Password",
    "Invalid Address Book",
    "Invalid Permission Level",
    "Size of received message body incorrect",
    "Address book already exists",
    "Failed to create new address book",
    "This installation does not allow any more address books",
    "Unable to find contact",
    "Unable to find category",
    "You must be logged on to perform this operation",
    "Registered for a different book than update request",
    "404 Invalid Server Target",
    "Invalid Address Book Name (alphanumerics and underscores only)",
    "Category names cannot contain commas",
    "This category name already exists",
    "Invalid Username (alphanumerics and underscores only)",
    "Reserved",
    "This Installation has expired.",
    "Sending Favorite Icon",
    "Sent Image",
    "Sent HTML",
    "Protocol version error.  This version of Kesto Server requires Kesto Client 9.0 or later.",
};
}  // namespace

const char* status_text(int code) {
  if (code < 0 || code >= kStatusCount) return nullptr;
  return kStatusTexts[code];
}

}  // namespace voxal
