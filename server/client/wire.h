// The desktop-client wire format: the 16-byte request header that starts every
// POST body, the 144-byte response header that starts every answer, and the
// command codes. All integers are 32-bit little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "server/storage/layouts.h"

namespace voxal {

constexpr char kKestoMagic[6] = {'K', 'E', 'S', 'T', 'O', '\0'};

struct ClientRequestHeader {
  char magic[6];
  char reserved[2];
  int32_t nCommand;
  int32_t nSize;
};
static_assert(sizeof(ClientRequestHeader) == 16);
static_assert(offsetof(ClientRequestHeader, nCommand) == 8);
static_assert(offsetof(ClientRequestHeader, nSize) == 12);

constexpr size_t kResponseMessageSize = 122;

struct ClientResponseHeader {
  char magic[6];
  char message[kResponseMessageSize];
  int32_t nStatus;
  int32_t nCommand;
  int32_t nSize;
  int32_t nMisc;
};
static_assert(sizeof(ClientResponseHeader) == 144);
static_assert(offsetof(ClientResponseHeader, message) == 6);
static_assert(offsetof(ClientResponseHeader, nStatus) == 128);
static_assert(offsetof(ClientResponseHeader, nCommand) == 132);
static_assert(offsetof(ClientResponseHeader, nSize) == 136);
static_assert(offsetof(ClientResponseHeader, nMisc) == 140);

// Payloads are copied in and out of these structs with memcpy: the wire is
// little-endian, and so must the machine be.
static_assert(std::endian::native == std::endian::little);

enum ClientCommand : int32_t {
  VOXAL_CMD_LOGON = 1,
  VOXAL_CMD_LOGOFF = 2,
  VOXAL_CMD_READUSERS = 3,
  VOXAL_CMD_ADDUSER = 4,
  VOXAL_CMD_EDITUSER = 5,
  VOXAL_CMD_DELETEUSER = 6,
  VOXAL_CMD_GETPERMISSIONS = 7,
  VOXAL_CMD_SETPERMISSIONS = 8,
  VOXAL_CMD_NEWABOOK = 9,
  VOXAL_CMD_LISTABOOKS = 10,
  VOXAL_CMD_EDITABOOK = 11,
  VOXAL_CMD_DELETEABOOK = 12,
  VOXAL_CMD_READABOOK = 13,
  VOXAL_CMD_ADDCONTACT = 14,
  VOXAL_CMD_EDITCONTACT = 15,
  VOXAL_CMD_DELETECONTACT = 16,
  VOXAL_CMD_ADDCATEGORY = 17,
  VOXAL_CMD_EDITCATEGORY = 18,
  VOXAL_CMD_DELETECATEGORY = 19,
  VOXAL_CMD_ADDGLOBALCATEGORY = 20,
  VOXAL_CMD_EDITGLOBALCATEGORY = 21,
  VOXAL_CMD_DELETEGLOBALCATEGORY = 22,
  VOXAL_CMD_GETUPDATES = 23,
};
constexpr int32_t kFirstCommand = VOXAL_CMD_LOGON;
constexpr int32_t kLastCommand = VOXAL_CMD_GETUPDATES;

// The name of a command code as the diagnostic log writes it, or nullptr.
const char* command_name(int32_t command);
// The fixed message size of a command (header included); 0 for the
// variable-size contact commands and for unknown codes.
int32_t command_message_size(int32_t command);

constexpr size_t kRequestHeaderSize = sizeof(ClientRequestHeader);
constexpr int32_t kContactListMinimum = 120;  // header + handle + book + count + reserved

// --- Payloads (message offset 16 onwards). ---

struct LogonPayload {
  LogonBlock block;
};
static_assert(sizeof(LogonPayload) == 172);

struct HandlePayload {  // LOGOFF, LISTABOOKS
  char szLogonHandle[32];
};
static_assert(sizeof(HandlePayload) == 32);

struct ReadUsersPayload {
  char szLogonHandle[32];
  int32_t bLoggedOnUsers;
};
static_assert(sizeof(ReadUsersPayload) == 36);

struct AddUserPayload {
  char szLogonHandle[32];
  char szUsername[32];
  char szPassword[16];
  int32_t nPermission;
  int32_t bSysAdmin;
};
static_assert(sizeof(AddUserPayload) == 88);
static_assert(offsetof(AddUserPayload, nPermission) == 80);

struct EditUserPayload {
  char szLogonHandle[32];
  char szOldUsername[32];
  char szOldPassword[16];
  char szUsername[32];
  char szPassword[16];
};
static_assert(sizeof(EditUserPayload) == 128);
static_assert(offsetof(EditUserPayload, szUsername) == 80);

struct DeleteUserPayload {
  char szLogonHandle[32];
  char szUsername[32];
};
static_assert(sizeof(DeleteUserPayload) == 64);

struct BookPayload {  // GETPERMISSIONS, DELETEABOOK, READABOOK, GETUPDATES
  char szLogonHandle[32];
  char szAbookName[64];
};
static_assert(sizeof(BookPayload) == 96);

struct SetPermissionsPayload {
  char szLogonHandle[32];
  char szUsername[32];
  char szAbookName[64];
  int32_t nPermission;
  int32_t bSysAdmin;
};
static_assert(sizeof(SetPermissionsPayload) == 136);
static_assert(offsetof(SetPermissionsPayload, nPermission) == 128);

struct NewAbookPayload {
  char szLogonHandle[32];
  AbookProperties abProps;
};
static_assert(sizeof(NewAbookPayload) == 540);

struct EditAbookPayload {
  char szLogonHandle[32];
  char szOldAbookName[64];
  int32_t bOnlyModifyName;
  AbookProperties abProps;
};
static_assert(sizeof(EditAbookPayload) == 608);
static_assert(offsetof(EditAbookPayload, abProps) == 100);

// ADDCONTACT, EDITCONTACT and DELETECONTACT start with this; records (or
// IDs), notes and extra blocks follow.
struct ContactListHead {
  char szLogonHandle[32];
  char szAbookName[64];
  int32_t nContacts;
  int32_t reserved;
};
static_assert(sizeof(ContactListHead) == 104);
static_assert(kRequestHeaderSize + sizeof(ContactListHead) == kContactListMinimum);

struct CategoryPayload {  // ADDCATEGORY, ADDGLOBALCATEGORY
  char szLogonHandle[32];
  char szAbookName[64];
  char szName[16];
  int32_t bDisplayed;
};
static_assert(sizeof(CategoryPayload) == 116);

struct EditCategoryPayload {  // EDITCATEGORY, EDITGLOBALCATEGORY
  char szLogonHandle[32];
  char szAbookName[64];
  char szOldName[16];
  char szName[16];
  int32_t bDisplayed;
};
static_assert(sizeof(EditCategoryPayload) == 132);

struct DeleteCategoryPayload {  // DELETECATEGORY, DELETEGLOBALCATEGORY
  char szLogonHandle[32];
  char szAbookName[64];
  char szName[16];
};
static_assert(sizeof(DeleteCategoryPayload) == 112);

// --- Result data. ---

struct LogonResult {
  char szLogonHandle[32];
  int32_t bSysAdmin;
};
static_assert(sizeof(LogonResult) == 36);

struct UserRow {
  char szUsername[32];
  char szPassword[16];
  int32_t nPermission;
  int32_t bSysAdmin;
  char szLogonHandle[32];
  char szAbookName[64];
  SystemTime stLogonTime;
  SystemTime stLastAccess;
  LogonBlock block;
};
static_assert(sizeof(UserRow) == 356);
static_assert(offsetof(UserRow, nPermission) == 48);
static_assert(offsetof(UserRow, szLogonHandle) == 56);
static_assert(offsetof(UserRow, szAbookName) == 88);
static_assert(offsetof(UserRow, stLogonTime) == 152);
static_assert(offsetof(UserRow, stLastAccess) == 168);
static_assert(offsetof(UserRow, block) == 184);

struct PermissionRow {
  char szUsername[32];
  int32_t nPermission;
};
static_assert(sizeof(PermissionRow) == 36);

struct BookRow {
  char szAbookName[64];
  int32_t nPermission;
};
static_assert(sizeof(BookRow) == 68);

// READABOOK: categories, global categories, records, notes and extra blocks follow.
struct ReadAbookHead {
  char magic[2];
  char reserved[2];
  int32_t nVersion;
  BookHeader header;
  int32_t nPermission;
  int32_t nGlobalCats;
};
static_assert(sizeof(ReadAbookHead) == 476);
static_assert(offsetof(ReadAbookHead, header) == 8);
static_assert(offsetof(ReadAbookHead, nPermission) == 468);

// GETUPDATES: deleted IDs, records, notes, extra blocks and categories follow.
struct GetUpdatesHead {
  int32_t nDeleted;
  int32_t nModified;
  int32_t bCatsChanged;
  int32_t bGCatsChanged;
  int32_t nAbookCats;
  int32_t nGlobalCats;
  int32_t nPermission;
  int32_t bSysAdmin;
};
static_assert(sizeof(GetUpdatesHead) == 32);

// The change knock sent to a client's notification port.
constexpr unsigned char kNotificationMessage[16] = {'K', 'E', 'S', 'T', 'O', 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

// Little-endian access to 32-bit fields of wire and file images.
inline int32_t read_le32(const void* source) {
  const unsigned char* bytes = static_cast<const unsigned char*>(source);
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                              (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24));
}

inline void write_le32(void* destination, int32_t value) {
  unsigned char* bytes = static_cast<unsigned char*>(destination);
  const uint32_t bits = static_cast<uint32_t>(value);
  bytes[0] = static_cast<unsigned char>(bits);
  bytes[1] = static_cast<unsigned char>(bits >> 8);
  bytes[2] = static_cast<unsigned char>(bits >> 16);
  bytes[3] = static_cast<unsigned char>(bits >> 24);
}

// Fills a 144-byte response header image.
void encode_response_header(unsigned char (&image)[sizeof(ClientResponseHeader)], const char* message,
                            int32_t status, int32_t command, int32_t size, int32_t misc);

}  // namespace voxal

// The fixed sizes agree with the payload structs.
namespace voxal {
static_assert(sizeof(ClientRequestHeader) + sizeof(LogonPayload) == 188);
static_assert(sizeof(ClientRequestHeader) + sizeof(HandlePayload) == 48);
static_assert(sizeof(ClientRequestHeader) + sizeof(ReadUsersPayload) == 52);
static_assert(sizeof(ClientRequestHeader) + sizeof(AddUserPayload) == 104);
static_assert(sizeof(ClientRequestHeader) + sizeof(EditUserPayload) == 144);
static_assert(sizeof(ClientRequestHeader) + sizeof(DeleteUserPayload) == 80);
static_assert(sizeof(ClientRequestHeader) + sizeof(BookPayload) == 112);
static_assert(sizeof(ClientRequestHeader) + sizeof(SetPermissionsPayload) == 152);
static_assert(sizeof(ClientRequestHeader) + sizeof(NewAbookPayload) == 556);
static_assert(sizeof(ClientRequestHeader) + sizeof(EditAbookPayload) == 624);
static_assert(sizeof(ClientRequestHeader) + sizeof(CategoryPayload) == 132);
static_assert(sizeof(ClientRequestHeader) + sizeof(EditCategoryPayload) == 148);
static_assert(sizeof(ClientRequestHeader) + sizeof(DeleteCategoryPayload) == 128);
}  // namespace voxal
