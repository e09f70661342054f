/*
 * Builds the binary request messages of the desktop protocol, wraps each in an HTTP POST, sends it
 * on a fresh loopback connection and turns the answer into a Response, or a typed Reply for
 * commands with result data. A request goes from a *_message builder through http_request and
 * post_loopback; the raw answer comes back through parse_response and then, when it is complete
 * with status 0, through a decode_* function. DesktopClient ties these steps together and holds
 * the logon handle that all its command methods except logon put into their payloads; handle_
 * stays empty until a logon succeeds or set_handle is called. The decoders check each count and
 * length against the bytes actually received and report a reason instead of reading past the end.
 */
#include "tests/support/desktop_client.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace voxal::testing {

namespace {

// No bounds check here: callers must first make sure offset plus four bytes lies inside bytes, as
// parse_response and decode_get_updates do before calling it.
int32_t le32_at(const std::string& bytes, size_t offset) { return read_le32(bytes.data() + offset); }

// memcpy into a local avoids misaligned or type-punned reads of the wire bytes; T must be
// trivially copyable, and the caller must guarantee offset + sizeof(T) <= bytes.size(), since
// nothing here checks it.
template <class T>
T copy_out(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Reads records, then their notes, then the extra blocks of those that
// have one, starting at offset; advances offset.
bool decode_contacts(const std::string& data, size_t& offset, int32_t count, std::vector<Contact>& out,
                     std::string& error) {
  // A negative count is rejected before the cast below, where it would otherwise become a huge
  // unsigned number.
  if (count < 0) {
    error = "negative contact count " + std::to_string(count);
    return false;
  }
  // The product is taken in 64 bits, so even the largest int32 count times the record size cannot
  // wrap before it is compared. offset never exceeds data.size() here, so the subtraction does not
  // underflow.
  const uint64_t records = static_cast<uint64_t>(count) * sizeof(AbItem);
  if (records > data.size() - offset) {
    error = std::to_string(count) + " records do not fit in the data";
    return false;
  }
  // All records come first, so every record is copied before any note is read; the three passes
  // must follow the same order contact_list_message writes: records, then notes, then extra
  // blocks.
  out.assign(static_cast<size_t>(count), Contact{});
  for (Contact& contact : out) {
    std::memcpy(&contact.item, data.data() + offset, sizeof(AbItem));
    offset += sizeof(AbItem);
  }
  // Each note length comes from the record just copied. A zero length is accepted and gives an
  // empty note, while a negative one fails. Example: nNoteLen 3 with only 2 bytes left reports
  // that the note does not fit.
  for (Contact& contact : out) {
    const int32_t length = contact.item.nNoteLen;
    if (length < 0 || static_cast<uint64_t>(length) > data.size() - offset) {
      error = "note of contact " + std::to_string(contact.item.nID) + " (" + std::to_string(length) +
              " bytes) does not fit";
      return false;
    }
    contact.note.assign(data, offset, static_cast<size_t>(length));
    offset += static_cast<size_t>(length);
  }
  for (Contact& contact : out) {
    const int32_t length = contact.item.nExtraLen;
    // Unlike notes, a zero or negative extra length is not an error: that contact simply has no
    // extra block and uses no bytes.
    if (length <= 0) continue;
    if (static_cast<uint64_t>(length) > data.size() - offset) {
      error = "extra block of contact " + std::to_string(contact.item.nID) + " does not fit";
      return false;
    }
    contact.extra.assign(data, offset, static_cast<size_t>(length));
    offset += static_cast<size_t>(length);
  }
  return true;
}

bool decode_categories(const std::string& data, size_t& offset, int32_t count, std::vector<CategoryEntry>& out,
                       std::string& error) {
  // Same overflow-proof check as for contact records: the count must be non-negative and count *
  // sizeof(CategoryEntry) must fit in what remains after offset.
  if (count < 0 || static_cast<uint64_t>(count) * sizeof(CategoryEntry) > data.size() - offset) {
    error = std::to_string(count) + " category entries do not fit";
    return false;
  }
  out.resize(static_cast<size_t>(count));
  for (CategoryEntry& entry : out) {
    std::memcpy(&entry, data.data() + offset, sizeof entry);
    offset += sizeof entry;
  }
  return true;
}

// Wraps raw struct bytes in a string, so fixed headers and records can be joined to the variable
// parts with +=.
std::string to_bytes(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

// The value of a header line in an HTTP head, or nullopt.
std::optional<std::string> header_value(const std::string& head, const std::string& name) {
  // The search starts at the first CR LF, so the first line of the head (the status line) is never
  // matched as a header.
  size_t position = 0;
  while ((position = head.find("\r\n", position)) != std::string::npos) {
    position += 2;
    // Stops once too few bytes remain for the name plus its colon, which also keeps the index
    // head[position + name.size()] inside the string.
    if (head.size() - position < name.size() + 1) break;
    // The name is compared without regard to letter case and must be followed directly by a colon,
    // so "Content-Length2:" or "Content-Length :" do not match. Only leading spaces of the value
    // are skipped; trailing spaces stay.
    if (strncasecmp(head.c_str() + position, name.c_str(), name.size()) == 0 && head[position + name.size()] == ':') {
      size_t start = position + name.size() + 1;
      while (start < head.size() && head[start] == ' ') ++start;
      size_t end = head.find("\r\n", start);
      // A value on the last line with no CR LF after it runs to the end of head.
      return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
  }
  return std::nullopt;
}

}  // namespace

// --- Contacts. ---

std::string Contact::note_text() const { return note.substr(0, note.find('\0')); }

// The note gets a trailing NUL, so nNoteLen counts it: note "hi" is sent as 3 bytes with nNoteLen
// 3, and an empty note as the single byte 0 with nNoteLen 1. The extra block is sent as given,
// with no NUL added.
Contact make_contact(const std::string& first_name, const std::string& last_name, const std::string& note,
                     const std::string& extra, const std::string& categories) {
  Contact contact;
  AbItem& item = contact.item;
  // Zeroing the whole record first gives every text field its terminating NUL and every unnamed
  // field zero, before the few non-zero defaults below are set.
  std::memset(&item, 0, sizeof item);
  set_text(item.szFirstName, first_name);
  set_text(item.szLastName, last_name);
  set_text(item.szCategories, categories);
  // -1 is written into every element of nPhoneCountry and into every birth and anniversary field,
  // while nShownPhone gets 0, 1, 2, 3 in its first four places.
  for (int32_t& country : item.nPhoneCountry) country = -1;
  for (int i = 0; i < 4; ++i) item.nShownPhone[i] = i;
  item.nBirthMonth = item.nBirthDay = item.nBirthYear = -1;
  item.nAnnivMonth = item.nAnnivDay = item.nAnnivYear = -1;
  contact.note = note + std::string(1, '\0');
  contact.extra = extra;
  item.nNoteLen = static_cast<int32_t>(contact.note.size());
  item.nExtraLen = static_cast<int32_t>(extra.size());
  return contact;
}

// Zeroing before setting the name means every property not passed in is sent as zero or empty
// text.
AbookProperties make_book_properties(const std::string& name, int32_t no_logon_permission) {
  AbookProperties properties;
  std::memset(&properties, 0, sizeof properties);
  set_text(properties.szAbookName, name);
  properties.nNoLogPerms = no_logon_permission;
  return properties;
}

LogonBlock make_logon_block(const std::string& username, const std::string& password, int notify_port,
                            bool wants_notices, const std::string& client_ip) {
  LogonBlock block;
  std::memset(&block, 0, sizeof block);
  set_text(block.szUsername, username);
  set_text(block.szPassword, password);
  // Nine shifted into the upper 16 bits with the lower half zero, 0x00090000; the declaration
  // describes this block as version 9.0 with protocol 3.
  block.dwKestoVersion = 9u << 16;
  block.nProtocolVers = 3;
  set_text(block.szClientIP, client_ip);
  block.nPort = notify_port;
  block.bWantsNotices = wants_notices ? 1 : 0;
  return block;
}

// --- Messages. ---

std::string request_message(int32_t command, const void* payload, size_t payload_size) {
  // The message starts as a zeroed header of kRequestHeaderSize bytes; the magic goes at offset 0,
  // then command and total size at their offsets in ClientRequestHeader.
  std::string message(kRequestHeaderSize, '\0');
  std::memcpy(message.data(), kKestoMagic, sizeof kKestoMagic);
  write_le32(message.data() + offsetof(ClientRequestHeader, nCommand), command);
  // nSize counts the whole message, header included: with a 16-byte header and a 100-byte payload
  // it is 116.
  write_le32(message.data() + offsetof(ClientRequestHeader, nSize),
             static_cast<int32_t>(kRequestHeaderSize + payload_size));
  message.append(static_cast<const char*>(payload), payload_size);
  return message;
}

// Uses the template overload, which sends the whole LogonBlock struct as the payload.
std::string logon_message(const LogonBlock& block) { return request_message(VOXAL_CMD_LOGON, block); }

std::string handle_message(int32_t command, const std::string& handle) {
  // Value-initialising the payload zeroes every field, so texts shorter than their fields are
  // padded with NULs.
  HandlePayload payload{};
  set_text(payload.szLogonHandle, handle);
  return request_message(command, payload);
}

std::string read_users_message(const std::string& handle, bool logons) {
  ReadUsersPayload payload{};
  set_text(payload.szLogonHandle, handle);
  payload.bLoggedOnUsers = logons ? 1 : 0;
  return request_message(VOXAL_CMD_READUSERS, payload);
}

std::string add_user_message(const std::string& handle, const std::string& username, const std::string& password,
                             int32_t permission, int32_t sys_admin) {
  AddUserPayload payload{};
  set_text(payload.szLogonHandle, handle);
  set_text(payload.szUsername, username);
  set_text(payload.szPassword, password);
  payload.nPermission = permission;
  payload.bSysAdmin = sys_admin;
  return request_message(VOXAL_CMD_ADDUSER, payload);
}

std::string edit_user_message(const std::string& handle, const std::string& old_username,
                              const std::string& old_password, const std::string& username,
                              const std::string& password) {
  EditUserPayload payload{};
  set_text(payload.szLogonHandle, handle);
  set_text(payload.szOldUsername, old_username);
  set_text(payload.szOldPassword, old_password);
  set_text(payload.szUsername, username);
  set_text(payload.szPassword, password);
  return request_message(VOXAL_CMD_EDITUSER, payload);
}

std::string delete_user_message(const std::string& handle, const std::string& username) {
  DeleteUserPayload payload{};
  set_text(payload.szLogonHandle, handle);
  set_text(payload.szUsername, username);
  return request_message(VOXAL_CMD_DELETEUSER, payload);
}

std::string book_message(int32_t command, const std::string& handle, const std::string& book) {
  BookPayload payload{};
  set_text(payload.szLogonHandle, handle);
  set_text(payload.szAbookName, book);
  return request_message(command, payload);
}

std::string set_permissions_message(const std::string& handle, const std::string& username,
                                    const std::string& book, int32_t permission, int32_t sys_admin) {
  SetPermissionsPayload payload{};
  set_text(payload.szLogonHandle, handle);
  set_text(payload.szUsername, username);
  set_text(payload.szAbookName, book);
  payload.nPermission = permission;
  payload.bSysAdmin = sys_admin;
  return request_message(VOXAL_CMD_SETPERMISSIONS, payload);
}

std::string new_abook_message(const std::string& handle, const AbookProperties& properties) {
  NewAbookPayload payload{};
  set_text(payload.szLogonHandle, handle);
  payload.abProps = properties;
  return request_message(VOXAL_CMD_NEWABOOK, payload);
}

std::string edit_abook_message(const std::string& handle, const std::string& old_name, bool only_name,
                               const AbookProperties& properties) {
  EditAbookPayload payload{};
  set_text(payload.szLogonHandle, handle);
  set_text(payload.szOldAbookName, old_name);
  payload.bOnlyModifyName = only_name ? 1 : 0;
  payload.abProps = properties;
  return request_message(VOXAL_CMD_EDITABOOK, payload);
}

std::string contact_list_message(int32_t command, const std::string& handle, const std::string& book,
                                 const std::vector<Contact>& contacts) {
  // nContacts is taken from the vector size, while each record's nNoteLen and nExtraLen go out
  // unchanged, so they can disagree with the note and extra bytes that follow.
  ContactListHead head{};
  set_text(head.szLogonHandle, handle);
  set_text(head.szAbookName, book);
  head.nContacts = static_cast<int32_t>(contacts.size());
  std::string payload = to_bytes(&head, sizeof head);
  for (const Contact& contact : contacts) payload += to_bytes(&contact.item, sizeof contact.item);
  // Notes of all contacts follow all records, then all extra blocks; an empty extra string adds no
  // bytes.
  for (const Contact& contact : contacts) payload += contact.note;
  for (const Contact& contact : contacts) payload += contact.extra;
  return request_message(command, payload.data(), payload.size());
}

std::string delete_contacts_message(const std::string& handle, const std::string& book,
                                    const std::vector<int32_t>& ids) {
  ContactListHead head{};
  set_text(head.szLogonHandle, handle);
  set_text(head.szAbookName, book);
  head.nContacts = static_cast<int32_t>(ids.size());
  std::string payload = to_bytes(&head, sizeof head);
  // Each ID follows the head as four bytes written by write_le32; nContacts counts IDs here, not
  // records.
  for (int32_t id : ids) {
    char bytes[4];
    write_le32(bytes, id);
    payload.append(bytes, 4);
  }
  return request_message(VOXAL_CMD_DELETECONTACT, payload.data(), payload.size());
}

std::string add_category_message(int32_t command, const std::string& handle, const std::string& book,
                                 const std::string& name, int32_t displayed) {
  CategoryPayload payload{};
  set_text(payload.szLogonHandle, handle);
  set_text(payload.szAbookName, book);
  set_text(payload.szName, name);
  payload.bDisplayed = displayed;
  return request_message(command, payload);
}

std::string edit_category_message(int32_t command, const std::string& handle, const std::string& book,
                                  const std::string& old_name, const std::string& name, int32_t displayed) {
  EditCategoryPayload payload{};
  set_text(payload.szLogonHandle, handle);
  set_text(payload.szAbookName, book);
  set_text(payload.szOldName, old_name);
  set_text(payload.szName, name);
  payload.bDisplayed = displayed;
  return request_message(command, payload);
}

std::string delete_category_message(int32_t command, const std::string& handle, const std::string& book,
                                    const std::string& name) {
  DeleteCategoryPayload payload{};
  set_text(payload.szLogonHandle, handle);
  set_text(payload.szAbookName, book);
  set_text(payload.szName, name);
  return request_message(command, payload);
}

void put_le32(std::string& message, size_t offset, int32_t value) {
  // Grows the message with zero bytes when it is too short, so a test can write a field into a
  // truncated message.
  if (message.size() < offset + 4) message.resize(offset + 4, '\0');
  write_le32(message.data() + offset, value);
}

void set_message_magic(std::string& message, const std::string& six_bytes) {
  if (message.size() < 6) message.resize(6, '\0');
  // Shorter input is padded with NULs and bytes past the sixth are ignored, so exactly six bytes
  // are written.
  for (size_t i = 0; i < 6; ++i) message[i] = i < six_bytes.size() ? six_bytes[i] : '\0';
}

void set_message_command(std::string& message, int32_t command) {
  put_le32(message, offsetof(ClientRequestHeader, nCommand), command);
}

void set_message_size(std::string& message, int32_t size) {
  put_le32(message, offsetof(ClientRequestHeader, nSize), size);
}

// --- HTTP. ---

std::string http_request(const std::string& installation, const std::string& message, const HttpOptions& options) {
  // The installation path is the request target and the Host header is always 127.0.0.1.
  std::string request = options.method + " " + installation + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += "User-Agent: " + options.user_agent + "\r\n";
  request += "Content-Type: application/octet-stream\r\n";
  // omit_content_length wins over content_length; otherwise a set content_length is announced even
  // when it differs from the body, which lets tests send a length that disagrees with the bytes.
  if (!options.omit_content_length) {
    const long long length = options.content_length ? *options.content_length : static_cast<long long>(message.size());
    request += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  request += "\r\n";
  request += message;
  return request;
}

// The deadline covers connecting, sending and reading together. A failed socket or connect returns
// an empty string, which parse_response reports as "no answer".
std::string post_loopback(int port, const std::string& bytes, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(socket);
    return {};
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    // The server may answer (and close) before reading everything, for
    // example when it refuses a header; what it answered still counts.
    ssize_t put = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A send error or a zero send ends sending, but the loop below still reads whatever the server
    // answered.
    if (put <= 0) break;
    sent += static_cast<size_t>(put);
  }
  std::string answer;
  // npos means the end of the answer is not known yet; reading then goes on until the peer closes
  // or the time runs out.
  size_t expected = std::string::npos;  // head + Content-Length, once known
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    // Stops as soon as head plus Content-Length bytes have arrived, without waiting for the server
    // to close the connection.
    if (expected != std::string::npos && answer.size() >= expected) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{socket, POLLIN, 0};
    // Waits at most the time left until the deadline; a timeout or poll error ends reading with
    // what has arrived so far.
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t got = recv(socket, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    answer.append(buffer.data(), static_cast<size_t>(got));
    if (expected == std::string::npos) {
      size_t end = answer.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The head passed on keeps the CR LF of its last header line, so header_value can find
        // that line's end.
        std::optional<std::string> length = header_value(answer.substr(0, end + 2), "Content-Length");
        // Example: head ending at index 120 and Content-Length 40 give expected = 120 + 4 + 40 =
        // 164. A value that is not a number reads as 0, so reading stops once the head has
        // arrived.
        if (length) expected = end + 4 + std::strtoull(length->c_str(), nullptr, 10);
      }
    }
  }
  close(socket);
  return answer;
}

// --- Answers. ---

std::string Response::describe() const {
  // Builds one line for failure messages from the decoded fields, adding the status text and
  // transport_error only when they are not empty.
  std::string text = "status " + std::to_string(status);
  if (!message.empty()) text += " \"" + message + "\"";
  text += ", command " + std::to_string(command) + ", size " + std::to_string(size) + ", misc " +
          std::to_string(misc) + ", " + std::to_string(data.size()) + " bytes of data";
  if (!transport_error.empty()) text += " [" + transport_error + "]";
  return text;
}

Response parse_response(const std::string& raw) {
  Response response;
  response.raw = raw;
  // An empty answer covers both a failed connect and a server that closed without replying.
  if (raw.empty()) {
    response.transport_error = "no answer";
    return response;
  }
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    response.transport_error = "answer without a complete HTTP head";
    return response;
  }
  // head keeps the final CR LF of its last header, which header_value needs to find that line; the
  // body is everything after the blank line.
  const std::string head = raw.substr(0, head_end + 2);
  response.status_line = head.substr(0, head.find("\r\n"));
  response.body = raw.substr(head_end + 4);
  // Only this exact status line is accepted; for any other, status_line, raw and body are still
  // filled in for inspection.
  if (response.status_line != "HTTP/1.1 200 OK") {
    response.transport_error = "status line \"" + response.status_line + "\"";
    return response;
  }
  std::optional<std::string> type = header_value(head, "Content-Type");
  if (!type || *type != "application/octet-stream") {
    response.transport_error = "Content-Type is not application/octet-stream";
    return response;
  }
  std::optional<std::string> length = header_value(head, "Content-Length");
  // The comparison is textual, so an announced "040" or "+40" counts as a mismatch with a 40-byte
  // body.
  if (!length || std::to_string(response.body.size()) != *length) {
    response.transport_error = "Content-Length " + (length ? *length : std::string("missing")) + " but " +
                               std::to_string(response.body.size()) + " bytes of body";
    return response;
  }
  if (response.body.size() < sizeof(ClientResponseHeader)) {
    response.transport_error = "body shorter than the response header";
    return response;
  }
  const std::string& body = response.body;
  // The fields are decoded before the magic and size checks below, so a test can still see them
  // when those checks fail, while transport_error keeps ok() false.
  response.status = le32_at(body, offsetof(ClientResponseHeader, nStatus));
  response.command = le32_at(body, offsetof(ClientResponseHeader, nCommand));
  response.size = le32_at(body, offsetof(ClientResponseHeader, nSize));
  response.misc = le32_at(body, offsetof(ClientResponseHeader, nMisc));
  // The status text is read through a copy of the whole header, which get_text cuts at its first
  // NUL or at the field's end.
  response.message = get_text(copy_out<ClientResponseHeader>(body, 0).message);
  response.data = body.substr(sizeof(ClientResponseHeader));
  if (std::memcmp(body.data(), kKestoMagic, sizeof kKestoMagic) != 0) {
    response.transport_error = "response header without the magic";
  } else if (static_cast<size_t>(response.size) != body.size()) {
    response.transport_error = "nSize " + std::to_string(response.size) + " but a body of " +
                               std::to_string(body.size()) + " bytes";
  }
  return response;
}

bool decode_logon(const std::string& data, LogonReply& out, std::string& error) {
  // The data must be exactly one LogonResult; shorter or longer data both fail.
  if (data.size() != sizeof(LogonResult)) {
    error = "LOGON data of " + std::to_string(data.size()) + " bytes";
    return false;
  }
  LogonResult result = copy_out<LogonResult>(data, 0);
  out.handle = get_text(result.szLogonHandle);
  out.sys_admin = result.bSysAdmin;
  return true;
}

bool decode_read_abook(const std::string& data, BookImage& out, std::string& error) {
  if (data.size() < sizeof(ReadAbookHead)) {
    error = "READABOOK data of " + std::to_string(data.size()) + " bytes";
    return false;
  }
  out.head = copy_out<ReadAbookHead>(data, 0);
  size_t offset = sizeof(ReadAbookHead);
  // The order is fixed: book categories, then global categories, then contacts with their notes
  // and extra blocks. Each step advances offset for the next one.
  if (!decode_categories(data, offset, out.head.header.nCategories, out.categories, error)) return false;
  if (!decode_categories(data, offset, out.head.nGlobalCats, out.global_categories, error)) return false;
  if (!decode_contacts(data, offset, out.head.header.nContacts, out.contacts, error)) return false;
  // Trailing bytes are an error, so the counts in the head must account for every byte of the
  // data.
  if (offset != data.size()) {
    error = std::to_string(data.size() - offset) + " bytes after the last extra block";
    return false;
  }
  return true;
}

bool decode_get_updates(const std::string& data, Updates& out, std::string& error) {
  if (data.size() < sizeof(GetUpdatesHead)) {
    error = "GETUPDATES data of " + std::to_string(data.size()) + " bytes";
    return false;
  }
  out.head = copy_out<GetUpdatesHead>(data, 0);
  size_t offset = sizeof(GetUpdatesHead);
  const int32_t deleted = out.head.nDeleted;
  // Deleted IDs are four bytes each; the 64-bit product keeps a large count from wrapping before
  // the fit check.
  if (deleted < 0 || static_cast<uint64_t>(deleted) * 4 > data.size() - offset) {
    error = std::to_string(deleted) + " deleted IDs do not fit";
    return false;
  }
  // Cleared first, so IDs left over in out from an earlier call are not kept; the contact and
  // category vectors are reset by their own decoders.
  out.deleted.clear();
  for (int32_t i = 0; i < deleted; ++i, offset += 4) out.deleted.push_back(le32_at(data, offset));
  // After the deleted IDs come the modified contacts, then book categories, then global
  // categories; offset must land exactly on the end.
  if (!decode_contacts(data, offset, out.head.nModified, out.modified, error)) return false;
  if (!decode_categories(data, offset, out.head.nAbookCats, out.categories, error)) return false;
  if (!decode_categories(data, offset, out.head.nGlobalCats, out.global_categories, error)) return false;
  if (offset != data.size()) {
    error = std::to_string(data.size() - offset) + " bytes after the global categories";
    return false;
  }
  return true;
}

template <class Row>
bool decode_rows(const std::string& data, int32_t count, std::vector<Row>& out, std::string& error) {
  // The data must hold exactly count rows, neither more nor less; for example 3 rows of 64 bytes
  // need exactly 192 bytes.
  if (count < 0 || static_cast<uint64_t>(count) * sizeof(Row) != data.size()) {
    error = std::to_string(count) + " rows of " + std::to_string(sizeof(Row)) + " bytes but " +
            std::to_string(data.size()) + " bytes of data";
    return false;
  }
  out.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], data.data() + i * sizeof(Row), sizeof(Row));
  return true;
}

// The template is defined only in this file, so other files can link against just these three row
// types.
template bool decode_rows<UserRow>(const std::string&, int32_t, std::vector<UserRow>&, std::string&);
template bool decode_rows<PermissionRow>(const std::string&, int32_t, std::vector<PermissionRow>&, std::string&);
template bool decode_rows<BookRow>(const std::string&, int32_t, std::vector<BookRow>&, std::string&);

// --- The client. ---

namespace {

// The decoder runs only for a complete answer with status 0. Otherwise value keeps its default and
// decode_error stays empty, while Reply::ok() is still false because the response is not ok. The
// decoder's bool result is dropped; a failure shows through decode_error.
template <class T, class Decoder>
Reply<T> decoded(Response response, Decoder decoder) {
  Reply<T> reply;
  reply.response = std::move(response);
  if (reply.response.ok()) decoder(reply.response, reply.value, reply.decode_error);
  return reply;
}

template <class Row>
Reply<std::vector<Row>> decoded_rows(Response response) {
  return decoded<std::vector<Row>>(std::move(response), [](const Response& r, std::vector<Row>& rows,
                                                           std::string& error) {
    // The row count for list answers is taken from the response's nMisc field.
    decode_rows(r.data, r.misc, rows, error);
  });
}

}  // namespace

// The handle starts empty and the timeout at 5000 ms until changed.
DesktopClient::DesktopClient(int port, std::string installation)
    : port_(port), installation_(std::move(installation)) {}

// Each call frames the message with the current installation path and sends it on a new
// connection.
Response DesktopClient::send(const std::string& message, const HttpOptions& options) const {
  return send_raw(http_request(installation_, message, options));
}

Response DesktopClient::send_raw(const std::string& http) const {
  // All transport failures show up only in the returned Response's transport_error; nothing is
  // thrown.
  return parse_response(post_loopback(port_, http, timeout_ms_));
}

Reply<LogonReply> DesktopClient::logon(const LogonBlock& block) {
  Reply<LogonReply> reply = decoded<LogonReply>(send(logon_message(block)),
                                                [](const Response& r, LogonReply& value, std::string& error) {
                                                  decode_logon(r.data, value, error);
                                                });
  // The handle changes only on full success, so a failed logon keeps whatever handle was set
  // before.
  if (reply.ok()) handle_ = reply.value.handle;
  return reply;
}

Reply<LogonReply> DesktopClient::logon(const std::string& username, const std::string& password, int notify_port,
                                       bool wants_notices) {
  // Sends the default logon block with client IP 127.0.0.1.
  return logon(make_logon_block(username, password, notify_port, wants_notices));
}

// Logging off does not clear handle_; later commands still send the old handle.
Response DesktopClient::logoff() { return send(handle_message(VOXAL_CMD_LOGOFF, handle_)); }

Reply<std::vector<UserRow>> DesktopClient::read_users(bool logons) {
  // With logons true the payload asks for logged-on users (bLoggedOnUsers = 1).
  return decoded_rows<UserRow>(send(read_users_message(handle_, logons)));
}

Response DesktopClient::add_user(const std::string& username, const std::string& password, int32_t permission,
                                 int32_t sys_admin) {
  return send(add_user_message(handle_, username, password, permission, sys_admin));
}

Response DesktopClient::edit_user(const std::string& old_username, const std::string& old_password,
                                  const std::string& username, const std::string& password) {
  return send(edit_user_message(handle_, old_username, old_password, username, password));
}

Response DesktopClient::delete_user(const std::string& username) {
  return send(delete_user_message(handle_, username));
}

Reply<std::vector<PermissionRow>> DesktopClient::get_permissions(const std::string& book) {
  return decoded_rows<PermissionRow>(send(book_message(VOXAL_CMD_GETPERMISSIONS, handle_, book)));
}

Response DesktopClient::set_permissions(const std::string& username, const std::string& book, int32_t permission,
                                        int32_t sys_admin) {
  return send(set_permissions_message(handle_, username, book, permission, sys_admin));
}

Response DesktopClient::new_abook(const AbookProperties& properties) {
  return send(new_abook_message(handle_, properties));
}

Reply<std::vector<BookRow>> DesktopClient::list_abooks() {
  // LISTABOOKS carries only the handle; the book list comes back as fixed BookRow rows.
  return decoded_rows<BookRow>(send(handle_message(VOXAL_CMD_LISTABOOKS, handle_)));
}

Response DesktopClient::edit_abook(const std::string& old_name, bool only_name, const AbookProperties& properties) {
  return send(edit_abook_message(handle_, old_name, only_name, properties));
}

Response DesktopClient::delete_abook(const std::string& book) {
  return send(book_message(VOXAL_CMD_DELETEABOOK, handle_, book));
}

Reply<BookImage> DesktopClient::read_abook(const std::string& book) {
  return decoded<BookImage>(send(book_message(VOXAL_CMD_READABOOK, handle_, book)),
                            [](const Response& r, BookImage& value, std::string& error) {
                              decode_read_abook(r.data, value, error);
                            });
}

Response DesktopClient::add_contacts(const std::string& book, const std::vector<Contact>& contacts) {
  // Contacts go out exactly as given, including their length fields; make_contact keeps those
  // lengths consistent.
  return send(contact_list_message(VOXAL_CMD_ADDCONTACT, handle_, book, contacts));
}

Response DesktopClient::edit_contacts(const std::string& book, const std::vector<Contact>& contacts) {
  return send(contact_list_message(VOXAL_CMD_EDITCONTACT, handle_, book, contacts));
}

Response DesktopClient::delete_contacts(const std::string& book, const std::vector<int32_t>& ids) {
  // The IDs are sent in the given order, with their count in nContacts.
  return send(delete_contacts_message(handle_, book, ids));
}

Response DesktopClient::add_category(const std::string& book, const std::string& name, int32_t displayed) {
  return send(add_category_message(VOXAL_CMD_ADDCATEGORY, handle_, book, name, displayed));
}

Response DesktopClient::edit_category(const std::string& book, const std::string& old_name, const std::string& name,
                                      int32_t displayed) {
  return send(edit_category_message(VOXAL_CMD_EDITCATEGORY, handle_, book, old_name, name, displayed));
}

Response DesktopClient::delete_category(const std::string& book, const std::string& name) {
  return send(delete_category_message(VOXAL_CMD_DELETECATEGORY, handle_, book, name));
}

Response DesktopClient::add_global_category(const std::string& name, int32_t displayed) {
  // Global category commands reuse the book category payloads with an empty book name.
  return send(add_category_message(VOXAL_CMD_ADDGLOBALCATEGORY, handle_, "", name, displayed));
}

Response DesktopClient::edit_global_category(const std::string& old_name, const std::string& name,
                                             int32_t displayed) {
  return send(edit_category_message(VOXAL_CMD_EDITGLOBALCATEGORY, handle_, "", old_name, name, displayed));
}

Response DesktopClient::delete_global_category(const std::string& name) {
  return send(delete_category_message(VOXAL_CMD_DELETEGLOBALCATEGORY, handle_, "", name));
}

Reply<Updates> DesktopClient::get_updates(const std::string& book) {
  // The reply's value holds deleted IDs, modified contacts and both category lists when decoding
  // succeeds.
  return decoded<Updates>(send(book_message(VOXAL_CMD_GETUPDATES, handle_, book)),
                          [](const Response& r, Updates& value, std::string& error) {
                            decode_get_updates(r.data, value, error);
                          });
}

}  // namespace voxal::testing
