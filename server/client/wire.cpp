/*
 * Looks up command names and fixed message sizes by command code, and builds the 144-byte response
 * header image field by field in little-endian order.
 */
#include "server/client/wire.h"

#include <cstring>

namespace voxal {

namespace {
// name is the VOXAL_CMD_ spelling that the diagnostic log writes; size is the whole fixed message
// size, the header included.
struct CommandInfo {
  const char* name;
  int32_t size;
};
// Indexed directly by command code, so index 0 is an unused placeholder and the entries must keep
// the enum's order; each size is 16 plus the payload size asserted in wire.h, and 0 marks the
// variable-size contact commands.
const CommandInfo kCommands[] = {
    {nullptr, 0},
    {"VOXAL_CMD_LOGON", 188},
    {"VOXAL_CMD_LOGOFF", 48},
    {"VOXAL_CMD_READUSERS", 52},
    {"VOXAL_CMD_ADDUSER", 104},
    {"VOXAL_CMD_EDITUSER", 144},
    {"VOXAL_CMD_DELETEUSER", 80},
    {"VOXAL_CMD_GETPERMISSIONS", 112},
    {"VOXAL_CMD_SETPERMISSIONS", 152},
    {"VOXAL_CMD_NEWABOOK", 556},
    {"VOXAL_CMD_LISTABOOKS", 48},
    {"VOXAL_CMD_EDITABOOK", 624},
    {"VOXAL_CMD_DELETEABOOK", 112},
    {"VOXAL_CMD_READABOOK", 112},
    {"VOXAL_CMD_ADDCONTACT", 0},
    {"VOXAL_CMD_EDITCONTACT", 0},
    {"VOXAL_CMD_DELETECONTACT", 0},
    {"VOXAL_CMD_ADDCATEGORY", 132},
    {"VOXAL_CMD_EDITCATEGORY", 148},
    {"VOXAL_CMD_DELETECATEGORY", 128},
    {"VOXAL_CMD_ADDGLOBALCATEGORY", 132},
    {"VOXAL_CMD_EDITGLOBALCATEGORY", 148},
    {"VOXAL_CMD_DELETEGLOBALCATEGORY", 128},
    {"VOXAL_CMD_GETUPDATES", 112},
};
}  // namespace

const char* command_name(int32_t command) {
  // Codes outside 1..23 give nullptr instead of reading past the table.
  return (command >= kFirstCommand && command <= kLastCommand) ? kCommands[command].name : nullptr;
}

int32_t command_message_size(int32_t command) {
  return (command >= kFirstCommand && command <= kLastCommand) ? kCommands[command].size : 0;
}

void encode_response_header(unsigned char (&image)[sizeof(ClientResponseHeader)], const char* message,
                            int32_t status, int32_t command, int32_t size, int32_t misc) {
  // Zeroing first leaves every unused byte of the message field at zero.
  std::memset(image, 0, sizeof image);
  // All six magic bytes are copied, the trailing NUL included.
  std::memcpy(image + offsetof(ClientResponseHeader, magic), kKestoMagic, sizeof kKestoMagic);
  if (message != nullptr) {
    // At most 121 characters go into the 122-byte field, so the zeroed last byte always ends it; a
    // nullptr message leaves the field empty.
    size_t length = strnlen(message, kResponseMessageSize - 1);
    std::memcpy(image + offsetof(ClientResponseHeader, message), message, length);
  }
  // Integers are written at their asserted offsets through write_le32, byte by byte.
  write_le32(image + offsetof(ClientResponseHeader, nStatus), status);
  write_le32(image + offsetof(ClientResponseHeader, nCommand), command);
  write_le32(image + offsetof(ClientResponseHeader, nSize), size);
  write_le32(image + offsetof(ClientResponseHeader, nMisc), misc);
}

}  // namespace voxal
