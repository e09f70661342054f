#include "server/client/client_request.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "server/client/wire.h"
#include "server/core/clock.h"
#include "server/core/connection.h"
#include "server/core/event_log.h"
#include "server/core/http.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"

namespace voxal {

namespace {

constexpr size_t kRequestLineScan = 255;


void append_line(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_line(std::string& text, const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  text += line;
}

bool is_client_user_agent(const char* head, size_t length) {
  std::string_view value;
  if (find_header_field(head, length, "User-Agent", &value) == 0) return false;
  return value.size() >= 5 && std::memcmp(value.data(), "KESTO", 5) == 0;
}

// The last byte of a text field of width bytes at offset becomes NUL.
inline void end_field(char* payload, size_t offset, size_t width) { payload[offset + width - 1] = '\0'; }

void end_fields(char* payload, size_t offset, size_t width, size_t count) {
  for (size_t index = 0; index < count; ++index) end_field(payload, offset + index * width, width);
}

void end_book_properties(char* properties) {
  end_field(properties, offsetof(AbookProperties, szAbookName), 64);
  end_fields(properties, offsetof(AbookProperties, szEmailLabel), 16, 3);
  end_fields(properties, offsetof(AbookProperties, szAddressLabel), 16, 3);
  end_fields(properties, offsetof(AbookProperties, szPhoneLabel), 16, 12);
  end_fields(properties, offsetof(AbookProperties, szCustomLabel1to4), 16, 4);
  end_field(properties, offsetof(AbookProperties, szBookPassword), 12);
  end_fields(properties, offsetof(AbookProperties, szCustomLabel5to8), 16, 4);
}

// Checks the size of a message against the command table; for the contact
// commands also every count and length, summed in 64 bits.
bool message_size_valid(int32_t command, const char* message, int64_t size) {
  if (command == VOXAL_CMD_ADDCONTACT || command == VOXAL_CMD_EDITCONTACT) {
    if (size < kContactListMinimum) return false;
    const int64_t count = read_le32(message + kRequestHeaderSize + offsetof(ContactListHead, nContacts));
    if (count < 0) return false;
    const int64_t records_end = kContactListMinimum + static_cast<int64_t>(sizeof(AbItem)) * count;
    if (records_end > size) return false;
    int64_t total = records_end;
    for (int64_t index = 0; index < count; ++index) {
      const char* record = message + kContactListMinimum + index * static_cast<int64_t>(sizeof(AbItem));
      const int64_t note = read_le32(record + offsetof(AbItem, nNoteLen));
      const int64_t extra = read_le32(record + offsetof(AbItem, nExtraLen));
      if (note < 0 || extra < 0) return false;
      total += note + extra;
    }
    return total == size;
  }
  if (command == VOXAL_CMD_DELETECONTACT) {
    if (size < kContactListMinimum) return false;
    const int64_t count = read_le32(message + kRequestHeaderSize + offsetof(ContactListHead, nContacts));
    return count >= 0 && size == kContactListMinimum + 4 * count;
  }
  return size == command_message_size(command);
}

void end_text_fields(int32_t command, char* message) {
  char* payload = message + kRequestHeaderSize;
  switch (command) {
    case VOXAL_CMD_LOGON:
      end_field(payload, offsetof(LogonBlock, szUsername), 32);
      end_field(payload, offsetof(LogonBlock, szPassword), 16);
      end_field(payload, offsetof(LogonBlock, szClientIP), 64);
      return;
    case VOXAL_CMD_LOGOFF:
    case VOXAL_CMD_LISTABOOKS:
    case VOXAL_CMD_READUSERS:
      end_field(payload, 0, 32);
      return;
    case VOXAL_CMD_ADDUSER:
      end_field(payload, 0, 32);
      end_field(payload, offsetof(AddUserPayload, szUsername), 32);
      end_field(payload, offsetof(AddUserPayload, szPassword), 16);
      return;
    case VOXAL_CMD_EDITUSER:
      end_field(payload, 0, 32);
      end_field(payload, offsetof(EditUserPayload, szOldUsername), 32);
      end_field(payload, offsetof(EditUserPayload, szOldPassword), 16);
      end_field(payload, offsetof(EditUserPayload, szUsername), 32);
      end_field(payload, offsetof(EditUserPayload, szPassword), 16);
      return;
    case VOXAL_CMD_DELETEUSER:
      end_field(payload, 0, 32);
      end_field(payload, offsetof(DeleteUserPayload, szUsername), 32);
      return;
    case VOXAL_CMD_SETPERMISSIONS:
      end_field(payload, 0, 32);
      end_field(payload, offsetof(SetPermissionsPayload, szUsername), 32);
      end_field(payload, offsetof(SetPermissionsPayload, szAbookName), 64);
      return;
    case VOXAL_CMD_NEWABOOK:
      end_field(payload, 0, 32);
      end_book_properties(payload + offsetof(NewAbookPayload, abProps));
      return;
    case VOXAL_CMD_EDITABOOK:
      end_field(payload, 0, 32);
      end_field(payload, offsetof(EditAbookPayload, szOldAbookName), 64);
      end_book_properties(payload + offsetof(EditAbookPayload, abProps));
      return;
    case VOXAL_CMD_ADDCONTACT:
    case VOXAL_CMD_EDITCONTACT: {
      end_field(payload, 0, 32);
      end_field(payload, 32, 64);
      const int32_t count = read_le32(payload + offsetof(ContactListHead, nContacts));
      char* records = message + kContactListMinimum;
      char* texts = records + static_cast<size_t>(count) * sizeof(AbItem);
      for (int32_t index = 0; index < count; ++index) {
        char* record = records + static_cast<size_t>(index) * sizeof(AbItem);
        AbItem item;
        std::memcpy(&item, record, sizeof item);
        restore_abitem_invariants(item);
        std::memcpy(record, &item, sizeof item);
        if (item.nNoteLen > 0) texts[item.nNoteLen - 1] = '\0';
        texts += item.nNoteLen;
      }
      return;
    }
    case VOXAL_CMD_DELETECONTACT:
    case VOXAL_CMD_GETPERMISSIONS:
    case VOXAL_CMD_DELETEABOOK:
    case VOXAL_CMD_READABOOK:
    case VOXAL_CMD_GETUPDATES:
      end_field(payload, 0, 32);
      end_field(payload, 32, 64);
      return;
    case VOXAL_CMD_ADDCATEGORY:
    case VOXAL_CMD_ADDGLOBALCATEGORY:
    case VOXAL_CMD_DELETECATEGORY:
    case VOXAL_CMD_DELETEGLOBALCATEGORY:
      end_field(payload, 0, 32);
      end_field(payload, 32, 64);
      end_field(payload, offsetof(CategoryPayload, szName), 16);
      return;
    case VOXAL_CMD_EDITCATEGORY:
    case VOXAL_CMD_EDITGLOBALCATEGORY:
      end_field(payload, 0, 32);
      end_field(payload, 32, 64);
      end_field(payload, offsetof(EditCategoryPayload, szOldName), 16);
      end_field(payload, offsetof(EditCategoryPayload, szName), 16);
      return;
    default:
      return;
  }
}

void write_request_log(const Request& request, int32_t command, const char* message) {
  const char* payload = message + kRequestHeaderSize;
  std::string text = event_log_block_line("KCLIENT-REQUEST", request.socket);
  append_line(text, "\tReceived Body Size: %d\n", read_le32(message + offsetof(ClientRequestHeader, nSize)));
  append_line(text, "\tCMD: %s\n", command_name(command));
  auto handle_line = [&]() { append_line(text, "\t\tszLogonHandle: %s\n", payload); };
  auto book_line = [&]() { append_line(text, "\t\tszAbookName: %s\n", payload + 32); };
  auto properties_lines = [&](const char* properties) {
    AbookProperties props;
    std::memcpy(&props, properties, sizeof props);
    append_line(text, "\t\tabProps.szAbookName: %s\n", props.szAbookName);
    append_line(text, "\t\tabProps.nNoLogPerms: %d\n", props.nNoLogPerms);
    append_line(text, "\t\tabProps.bWebEnabled: %d\n", props.bWebEnabled);
    append_line(text, "\t\tabProps.bShowingPrivate: %d\n", props.bShowingPrivate);
    append_line(text, "\t\tabProps.bPasswordSet: %d\n", props.bPasswordSet);
  };
  switch (command) {
    case VOXAL_CMD_LOGON: {
      LogonBlock block;
      std::memcpy(&block, payload, sizeof block);
      append_line(text, "\t\tszUsername: %s\n", block.szUsername);
      append_line(text, "\t\tszPassword: %s\n", std::string(strlen(block.szPassword), '*').c_str());
      append_line(text, "\t\tdwKestoVersion: %d;%d\n", static_cast<int>(block.dwKestoVersion >> 16),
                  static_cast<int>(block.dwKestoVersion & 0xFFFF));
      append_line(text, "\t\tnProtocolVers: %d\n", block.nProtocolVers);
      append_line(text, "\t\tszClientIP: %s\n", block.szClientIP);
      append_line(text, "\t\tnPort: %d\n", block.nPort);
      append_line(text, "\t\tbWantsNotices: %d\n", block.bWantsNotices);
      break;
    }
    case VOXAL_CMD_LOGOFF:
    case VOXAL_CMD_LISTABOOKS:
      handle_line();
      break;
    case VOXAL_CMD_NEWABOOK:
      handle_line();
      properties_lines(payload + offsetof(NewAbookPayload, abProps));
      break;
    case VOXAL_CMD_EDITABOOK:
      handle_line();
      append_line(text, "\t\tszOldAbookName: %s\n", payload + offsetof(EditAbookPayload, szOldAbookName));
      append_line(text, "\t\tbOnlyModifyName: %d\n", read_le32(payload + offsetof(EditAbookPayload, bOnlyModifyName)));
      properties_lines(payload + offsetof(EditAbookPayload, abProps));
      break;
    case VOXAL_CMD_READABOOK:
    case VOXAL_CMD_GETUPDATES:
      handle_line();
      book_line();
      break;
    case VOXAL_CMD_ADDCONTACT:
    case VOXAL_CMD_EDITCONTACT: {
      handle_line();
      book_line();
      const int32_t count = read_le32(payload + offsetof(ContactListHead, nContacts));
      append_line(text, "\t\tnContacts: %d\n", count);
      for (int32_t index = 0; index < count; ++index) {
        const char* record = message + kContactListMinimum + static_cast<size_t>(index) * sizeof(AbItem);
        append_line(text, "\t\t\tName: %s %s\n", record + offsetof(AbItem, szFirstName), record + offsetof(AbItem, szLastName));
      }
      break;
    }
    case VOXAL_CMD_DELETECONTACT: {
      handle_line();
      book_line();
      const int32_t count = read_le32(payload + offsetof(ContactListHead, nContacts));
      append_line(text, "\t\tnContacts: %d\n", count);
      for (int32_t index = 0; index < count; ++index) {
        append_line(text, "\t\t\tID: %d\n", read_le32(message + kContactListMinimum + 4 * static_cast<size_t>(index)));
      }
      break;
    }
    default:
      break;
  }
  append_to_event_log_file(text);
}

void write_response_log(const Request& request, size_t total, size_t head_length, int32_t misc, const char* data,
                        size_t size) {
  const int32_t command = client_command_code(request);
  std::string text = event_log_block_line("KCLIENT-RESPONSE", request.socket);
  append_line(text, "\tSize of Response: %d\n", static_cast<int>(total));
  append_line(text, "\tSize of HTTP Header: %d\n", static_cast<int>(head_length));
  append_line(text, "\tSize of Response Header: %d\n", 144);
  append_line(text, "\tnStatus: %d\n", 0);
  append_line(text, "\tMisc: %d\n", misc);
  text += "\tCommand Specific Response Data:\n";
  const char* name = command_name(command);
  if (name != nullptr) append_line(text, "\t\tCMD: %s\n", name);
  const size_t answer = size + 144;
  switch (command) {
    case VOXAL_CMD_LOGON:
      if (answer == 180) {
        append_line(text, "\t\tszLogonHandle: %s\n", data);
        append_line(text, "\t\tbSysAdmin: %d\n", read_le32(data + 32));
      } else {
        text += "\t\tSIZE ERROR\n";
      }
      break;
    case VOXAL_CMD_LISTABOOKS:
      if (misc >= 0 && answer == 144 + 68 * static_cast<size_t>(misc)) {
        for (int32_t row = 0; row < misc; ++row) {
          append_line(text, "\t\tszAbookName: %s\n", data + 68 * row);
          append_line(text, "\t\tnPermission: %d\n", read_le32(data + 68 * row + 64));
        }
      } else {
        text += "\t\tSIZE ERROR\n";
      }
      break;
    case VOXAL_CMD_READABOOK:
      if (answer >= 620) {
        append_line(text, "\t\tnPermission: %d\n", read_le32(data + offsetof(ReadAbookHead, nPermission)));
        append_line(text, "\t\tnGlobalCats: %d\n", read_le32(data + offsetof(ReadAbookHead, nGlobalCats)));
      } else {
        text += "\t\tSIZE ERROR\n";
      }
      break;
    case VOXAL_CMD_GETUPDATES:
      if (answer >= 176) {
        const char* labels[] = {"nDeleted", "nModified", "bCatsChanged", "bGCatsChanged",
                                "nAbookCats", "nGlobalCats", "nPermission", "bSysAdmin"};
        for (int index = 0; index < 8; ++index) append_line(text, "\t\t%s: %d\n", labels[index], read_le32(data + 4 * index));
      } else {
        text += "\t\tSIZE ERROR\n";
      }
      break;
    case VOXAL_CMD_GETPERMISSIONS:
      for (int32_t row = 0; row < misc && static_cast<size_t>(row + 1) * 36 <= size; ++row) {
        append_line(text, "\t\tszUsername: %s\n", data + 36 * row);
        append_line(text, "\t\tnPermission: %d\n", read_le32(data + 36 * row + 32));
      }
      break;
    case VOXAL_CMD_READUSERS:
      break;
    case VOXAL_CMD_LOGOFF:
    case VOXAL_CMD_ADDUSER:
    case VOXAL_CMD_EDITUSER:
    case VOXAL_CMD_DELETEUSER:
    case VOXAL_CMD_SETPERMISSIONS:
    case VOXAL_CMD_NEWABOOK:
    case VOXAL_CMD_EDITABOOK:
    case VOXAL_CMD_DELETEABOOK:
    case VOXAL_CMD_ADDCONTACT:
    case VOXAL_CMD_EDITCONTACT:
    case VOXAL_CMD_DELETECONTACT:
    case VOXAL_CMD_ADDCATEGORY:
    case VOXAL_CMD_EDITCATEGORY:
    case VOXAL_CMD_DELETECATEGORY:
    case VOXAL_CMD_ADDGLOBALCATEGORY:
    case VOXAL_CMD_EDITGLOBALCATEGORY:
    case VOXAL_CMD_DELETEGLOBALCATEGORY:
      text += "\t\tNo Supplemental Response Data Needed\n";
      break;
    default:
      text += "\t\tERROR UNKNOWN COMMAND\n";
      break;
  }
  append_to_event_log_file(text);
}

}  // namespace

int32_t client_command_code(const Request& request) {
  return request.client_header ? read_le32(request.client_header + offsetof(ClientRequestHeader, nCommand)) : 0;
}

int32_t client_message_size(const Request& request) {
  return request.client_header ? read_le32(request.client_header + offsetof(ClientRequestHeader, nSize)) : 0;
}

const char* client_payload(const Request& request) { return request.client_command; }

int parse_client_request(Request& request) {
  if (request.header_length < 3 || request.bytes_received < 6) return kStatusBadRequest;
  char* buffer = request.receive_buffer.data();
  const size_t header_end = static_cast<size_t>(request.header_length);
  if (!is_client_user_agent(buffer, header_end)) return ParseBrowserRequest(request);
  request.client_request = true;

  if (request.method != kMethodPost) return kStatusNotPosted;
  if (request.content_length < static_cast<long long>(kRequestHeaderSize)) return kStatusIncompleteData;

  char scan[kRequestLineScan + 1] = "";
  std::memcpy(scan, buffer, request.bytes_received < kRequestLineScan ? request.bytes_received : kRequestLineScan);
  char* save = nullptr;
  char* method = strtok_r(scan, " ?\r\n", &save);
  if (method == nullptr || strcasecmp(method, "POST") != 0) return kStatusNotPosted;
  char* target = strtok_r(nullptr, " ?\r\n", &save);
  if (target == nullptr || std::strlen(target) > 127) return kStatusInvalidTarget;
  char name[kInstallationPathSize];
  if (!validate_installation_name(target, name, sizeof name, sizeof name)) return kStatusInvalidTarget;
  Installation* installation = find_installation(name);
  if (installation == nullptr) return kStatusInvalidTarget;
  copy_field(request.installation_path, name);
  if (installation_expired(*installation, local_system_time())) return kStatusExpired;

  char* message = buffer + header_end;
  if (std::memcmp(message, kKestoMagic, sizeof kKestoMagic) != 0) return kStatusNoKesto;
  const int32_t size = read_le32(message + offsetof(ClientRequestHeader, nSize));
  if (size != request.content_length) return kStatusIncompleteData;
  const int32_t command = read_le32(message + offsetof(ClientRequestHeader, nCommand));
  if (command < kFirstCommand || command > kLastCommand) return kStatusUnknownCommand;
  if (!message_size_valid(command, message, size)) return kStatusBadMessageSize;

  end_text_fields(command, message);
  request.client_header = message;
  request.client_command = message + kRequestHeaderSize;
  if (logging_on()) write_request_log(request, command, message);
  return kStatusOk;
}

bool ClientResult::allocate(size_t size, const char* label) {
  char head[128];
  const int head_length = snprintf(head, sizeof head,
                                   "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %lld\r\n\r\n",
                                   static_cast<long long>(kHeaderSize + size));
  head_length_ = static_cast<size_t>(head_length);
  size_ = size;
  try {
    response_.resize(head_length_ + kHeaderSize + size);
  } catch (const std::bad_alloc&) {
    LogAllocFailure(label, static_cast<long long>(head_length_ + kHeaderSize + size));
    return false;
  }
  std::memcpy(response_.data(), head, head_length_);
  return true;
}

int ClientResult::send(int32_t misc) {
  unsigned char header[kHeaderSize];
  encode_response_header(header, nullptr, 0, client_command_code(request_), static_cast<int32_t>(kHeaderSize + size_),
                         misc);
  std::memcpy(response_.data() + head_length_, header, kHeaderSize);
  if (logging_on()) write_response_log(request_, response_.size(), head_length_, misc, data(), size_);
  if (queue_response(request_, std::move(response_)) == 0) {
    LogEvent("Error: Failed to send success response");
    return -1;
  }
  return 0;
}

int SendSuccessResponse(Request& request, const void* data, size_t size, int32_t misc) {
  ClientResult result(request);
  if (!result.allocate(size, "SendSuccessResponse 2")) return kStatusInternalError;
  if (size > 0) std::memcpy(result.data(), data, size);
  return result.send(misc);
}

}  // namespace voxal
