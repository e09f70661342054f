// Status codes shared by every handler: small integers that index one table
// of texts. 0 means the response is already queued; 41 to 43 are classifier
// results that need no error answer; anything outside 0..44 is never answered.
#pragma once

namespace voxal {

enum Status : int {
  kStatusOk = 0,
  kStatusBadRequest = 7,
  kStatusUnauthorized = 8,
  kStatusNotFound = 10,
  kStatusInternalError = 11,
  kStatusNotImplemented = 12,
  kStatusNotPosted = 14,
  kStatusNoKesto = 15,
  kStatusIncompleteData = 16,
  kStatusUnknownCommand = 17,
  kStatusLogonInvalid = 18,
  kStatusInvalidSession = 20,
  kStatusNoPermission = 21,
  kStatusUnknownUsername = 22,
  kStatusIncorrectPassword = 23,
  kStatusInvalidAbook = 24,
  kStatusInvalidPermission = 25,
  kStatusBadMessageSize = 26,
  kStatusAbookExists = 27,
  kStatusAbookCreateFailed = 28,
  kStatusBookQuotaReached = 29,
  kStatusUnknownContact = 30,
  kStatusUnknownCategory = 31,
  kStatusNotLoggedOn = 32,
  kStatusWrongUpdateBook = 33,
  kStatusInvalidTarget = 34,
  kStatusInvalidAbookName = 35,
  kStatusCategoryComma = 36,
  kStatusCategoryExists = 37,
  kStatusInvalidUsername = 38,
  kStatusExpired = 40,
  kStatusSendFavicon = 41,
  kStatusSentImage = 42,
  kStatusSendHtml = 43,
  kStatusProtocolVersion = 44,
};

constexpr int kStatusCount = 45;

// The text of a status code, or nullptr for codes outside the table.
const char* status_text(int code);

}  // namespace voxal
