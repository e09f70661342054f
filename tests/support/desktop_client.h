// A desktop client for the binary command protocol: builds every request
// message (correct by default, with hooks to spoil magic, sizes and counts),
// posts it to the server over loopback HTTP and decodes every answer.
// Used by the integration tests, the benchmarks and command-line tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/client/wire.h"
#include "server/storage/layouts.h"

namespace voxal::testing {

// --- Contacts as they travel: the fixed record and its two outside parts. ---

struct Contact {
  AbItem item{};
  std::string note;   // exactly the bytes sent or received (nNoteLen of them)
  std::string extra;  // the opaque client block (nExtraLen bytes)

  // The note up to its first NUL.
  std::string note_text() const;
};

// A fresh record as the desktop client makes one: empty texts, no phone
// countries, shown phones 0..3, unset dates; the names, note, categories and
// extra block given; the length fields agree with the texts.
Contact make_contact(const std::string& first_name, const std::string& last_name, const std::string& note = "",
                     const std::string& extra = "", const std::string& categories = "");

// Copies text into a fixed field, cut so that the field keeps its NUL.
template <size_t N>
void set_text(char (&field)[N], const std::string& text) {
  size_t length = text.size() < N ? text.size() : N - 1;
  for (size_t i = 0; i < N; ++i) field[i] = i < length ? text[i] : '\0';
}
template <size_t N>
std::string get_text(const char (&field)[N]) {
  size_t length = 0;
  while (length < N && field[length] != '\0') ++length;
  return std::string(field, length);
}

// Book properties for NEWABOOK and EDITABOOK: the name, the permission
// without logon (0 lets the server choose), everything else empty or zero.
AbookProperties make_book_properties(const std::string& name, int32_t no_logon_permission = 0);

// The logon block of a desktop client of version 9.0 speaking protocol 3.
LogonBlock make_logon_block(const std::string& username, const std::string& password, int notify_port = 0,
                            bool wants_notices = false, const std::string& client_ip = "127.0.0.1");

// --- Request messages (header and payload; no HTTP). ---

// A message of any command: the 16-byte header (magic, command, size of the
// whole message) followed by the payload bytes.
std::string request_message(int32_t command, const void* payload, size_t payload_size);
template <class Payload>
std::string request_message(int32_t command, const Payload& payload) {
  return request_message(command, &payload, sizeof payload);
}

std::string logon_message(const LogonBlock& block);
std::string handle_message(int32_t command, const std::string& handle);  // LOGOFF, LISTABOOKS
std::string read_users_message(const std::string& handle, bool logons);
std::string add_user_message(const std::string& handle, const std::string& username, const std::string& password,
                             int32_t permission, int32_t sys_admin);
std::string edit_user_message(const std::string& handle, const std::string& old_username,
                              const std::string& old_password, const std::string& username,
                              const std::string& password);
std::string delete_user_message(const std::string& handle, const std::string& username);
// GETPERMISSIONS, DELETEABOOK, READABOOK, GETUPDATES.
std::string book_message(int32_t command, const std::string& handle, const std::string& book);
std::string set_permissions_message(const std::string& handle, const std::string& username,
                                    const std::string& book, int32_t permission, int32_t sys_admin);
std::string new_abook_message(const std::string& handle, const AbookProperties& properties);
std::string edit_abook_message(const std::string& handle, const std::string& old_name, bool only_name,
                               const AbookProperties& properties);
// ADDCONTACT, EDITCONTACT: the records are sent as they are (their nNoteLen
// and nExtraLen fields included), then every note, then every extra block,
// so a test can make the length fields disagree with the bytes.
std::string contact_list_message(int32_t command, const std::string& handle, const std::string& book,
                                 const std::vector<Contact>& contacts);
std::string delete_contacts_message(const std::string& handle, const std::string& book,
                                    const std::vector<int32_t>& ids);
// ADDCATEGORY, ADDGLOBALCATEGORY.
std::string add_category_message(int32_t command, const std::string& handle, const std::string& book,
                                 const std::string& name, int32_t displayed);
// EDITCATEGORY, EDITGLOBALCATEGORY.
std::string edit_category_message(int32_t command, const std::string& handle, const std::string& book,
                                  const std::string& old_name, const std::string& name, int32_t displayed);
// DELETECATEGORY, DELETEGLOBALCATEGORY.
std::string delete_category_message(int32_t command, const std::string& handle, const std::string& book,
                                    const std::string& name);

// Spoiling a message for the tests of bad input. Offsets are message offsets.
void put_le32(std::string& message, size_t offset, int32_t value);
void set_message_magic(std::string& message, const std::string& six_bytes);
void set_message_command(std::string& message, int32_t command);
void set_message_size(std::string& message, int32_t size);

// --- HTTP framing. ---

struct HttpOptions {
  std::string method = "POST";
  std::string user_agent = "KESTOClient/9.0";
  // Content-Length to announce; the body's real size when unset.
  std::optional<long long> content_length;
  bool omit_content_length = false;
};

std::string http_request(const std::string& installation, const std::string& message,
                         const HttpOptions& options = {});

// --- Answers. ---

// One answer: the HTTP layer, the 144-byte response header and the result
// data. transport_error is empty when the answer was complete and well
// formed (status line 200, Content-Length equal to the body, a header with
// the magic whose nSize equals the body size).
struct Response {
  std::string transport_error;
  std::string raw;  // the whole HTTP answer
  std::string status_line;
  std::string body;  // response header and result data
  int32_t status = -1;
  int32_t command = -1;
  int32_t size = -1;
  int32_t misc = -1;
  std::string message;  // the status text (empty on success)
  std::string data;     // result data after the 144-byte header

  bool complete() const { return transport_error.empty(); }
  bool ok() const { return complete() && status == 0; }
  // A line for test failure messages.
  std::string describe() const;
};

Response parse_response(const std::string& raw);

// A decoded answer: the response and the command's result.
template <class T>
struct Reply {
  Response response;
  T value{};
  std::string decode_error;  // empty when value was decoded from response.data

  bool ok() const { return response.ok() && decode_error.empty(); }
  std::string describe() const { return response.describe() + (decode_error.empty() ? "" : " / " + decode_error); }
};

struct LogonReply {
  std::string handle;
  int32_t sys_admin = 0;
};

struct BookImage {
  ReadAbookHead head{};
  std::vector<CategoryEntry> categories;
  std::vector<CategoryEntry> global_categories;
  std::vector<Contact> contacts;
};

struct Updates {
  GetUpdatesHead head{};
  std::vector<int32_t> deleted;
  std::vector<Contact> modified;
  std::vector<CategoryEntry> categories;
  std::vector<CategoryEntry> global_categories;
};

// Decoders of result data; false with a reason when the data do not have
// the documented layout (every count and length is checked against the size).
bool decode_logon(const std::string& data, LogonReply& out, std::string& error);
bool decode_read_abook(const std::string& data, BookImage& out, std::string& error);
bool decode_get_updates(const std::string& data, Updates& out, std::string& error);
// Fixed rows (UserRow, PermissionRow, BookRow): exactly count rows.
template <class Row>
bool decode_rows(const std::string& data, int32_t count, std::vector<Row>& out, std::string& error);

// --- The client. ---

class DesktopClient {
 public:
  explicit DesktopClient(int port, std::string installation = "/");

  int port() const { return port_; }
  const std::string& installation() const { return installation_; }
  void set_installation(std::string installation) { installation_ = std::move(installation); }
  // The handle sent with every command; set by a successful logon.
  const std::string& handle() const { return handle_; }
  void set_handle(std::string handle) { handle_ = std::move(handle); }
  // How long one exchange may take before it counts as failed.
  void set_timeout_ms(int timeout_ms) { timeout_ms_ = timeout_ms; }

  // Sends one message in one POST on its own connection.
  Response send(const std::string& message, const HttpOptions& options = {}) const;
  // Sends arbitrary bytes (a whole HTTP request) on its own connection.
  Response send_raw(const std::string& http) const;

  Reply<LogonReply> logon(const LogonBlock& block);
  Reply<LogonReply> logon(const std::string& username = "", const std::string& password = "", int notify_port = 0,
                          bool wants_notices = false);
  Response logoff();
  Reply<std::vector<UserRow>> read_users(bool logons = false);
  Response add_user(const std::string& username, const std::string& password, int32_t permission,
                    int32_t sys_admin = 0);
  Response edit_user(const std::string& old_username, const std::string& old_password, const std::string& username,
                     const std::string& password);
  Response delete_user(const std::string& username);
  Reply<std::vector<PermissionRow>> get_permissions(const std::string& book);
  Response set_permissions(const std::string& username, const std::string& book, int32_t permission,
                           int32_t sys_admin = 0);
  Response new_abook(const AbookProperties& properties);
  Response new_abook(const std::string& name) { return new_abook(make_book_properties(name)); }
  Reply<std::vector<BookRow>> list_abooks();
  Response edit_abook(const std::string& old_name, bool only_name, const AbookProperties& properties);
  Response delete_abook(const std::string& book);
  Reply<BookImage> read_abook(const std::string& book);
  // nMisc of a successful answer is the first new ID.
  Response add_contacts(const std::string& book, const std::vector<Contact>& contacts);
  Response edit_contacts(const std::string& book, const std::vector<Contact>& contacts);
  Response delete_contacts(const std::string& book, const std::vector<int32_t>& ids);
  Response add_category(const std::string& book, const std::string& name, int32_t displayed = 1);
  Response edit_category(const std::string& book, const std::string& old_name, const std::string& name,
                         int32_t displayed = 1);
  Response delete_category(const std::string& book, const std::string& name);
  Response add_global_category(const std::string& name, int32_t displayed = 1);
  Response edit_global_category(const std::string& old_name, const std::string& name, int32_t displayed = 1);
  Response delete_global_category(const std::string& name);
  Reply<Updates> get_updates(const std::string& book);

 private:
  int port_;
  std::string installation_;
  std::string handle_;
  int timeout_ms_ = 5000;
};

// Sends bytes to 127.0.0.1:port on a new connection and reads until the
// peer closes, the announced Content-Length has arrived, or the time is up.
std::string post_loopback(int port, const std::string& bytes, int timeout_ms);

}  // namespace voxal::testing
