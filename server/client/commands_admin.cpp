// LOGON, LOGOFF, users, permissions and books.
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "server/client/command_context.h"
#include "server/client/commands.h"
#include "server/client/commands_internal.h"
#include "server/client/notify.h"
#include "server/client/wire.h"
#include "server/core/event_log.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/book_summaries.h"

namespace voxal {

namespace {

// True only when the installation path for "<book>.abk" can be built and a file exists there.
// Nothing is opened or read; access checks existence alone.
bool book_file_exists(const char* installation, const char* book) {
  char path[kPathSize];
  std::string file = std::string(book) + ".abk";
  return build_installation_path(path, installation, file.c_str()) && access(path, F_OK) == 0;
}

// A system admin may administer every book. Anyone else needs exactly kPermAdmin on this book, as
// peek_book_permission reports it for the caller's logon.
bool may_administer_book(const Caller& caller, const char* book) {
  return caller.admin || peek_book_permission(caller.installation, caller.logon, book) == kPermAdmin;
}

}  // namespace

// Accepts only protocol version 3. It matches the user by name and password, or logs on
// anonymously when the name is empty. It then creates and fills a new logon and answers with its
// handle and system admin flag. If that answer cannot be sent, the new logon is ended, so no
// session stays open that the client never learned about.
int execute_cmd_logon(Request& request) {
  LogCommand("Logon: %s", request.installation_path);
  LogonPayload payload = read_payload<LogonPayload>(request);
  LogonBlock& block = payload.block;
  if (block.nProtocolVers != 3) return kStatusProtocolVersion;
  Installation* installation = find_installation(request.installation_path);
  if (installation == nullptr) return kStatusInvalidTarget;

  const UserEntry* user = nullptr;
  // Both the name and the password are compared up to the full field size, and the first entry
  // matching both wins. A wrong password therefore leaves user null, just like an unknown name.
  for (const UserEntry& entry : installation->users) {
    if (std::strncmp(entry.szUsername, block.szUsername, sizeof entry.szUsername) == 0 &&
        std::strncmp(entry.szPassword, block.szPassword, sizeof entry.szPassword) == 0) {
      user = &entry;
      break;
    }
  }
  // With an empty name and no match, the code falls through as an anonymous logon with user still
  // null. A non-empty name that failed to match is rejected.
  if (user == nullptr && block.szUsername[0] != '\0') return kStatusLogonInvalid;
  // A client that wants notices but sent no address gets the dotted peer address of this
  // connection as its notification target.
  if (block.bWantsNotices != 0 && block.szClientIP[0] == '\0') {
    copy_field(block.szClientIP, peer_dotted_address(request).c_str());
  }
  // Anonymous logons take the installation's anonymous system admin flag instead of a user's flag.
  const int32_t system_admin = user != nullptr ? user->bSysAdmin : installation->bAnonSysAdmin;

  // This runs before the new logon is created, so it can only end logons that already existed.
  end_replaced_logons(installation->szName, block);

  LogonHandle* logon = new_logon();
  if (logon == nullptr) {
    LogAllocFailure("execute_cmd_logon", static_cast<long long>(sizeof(LogonHandle)));
    return kStatusInternalError;
  }
  copy_field(logon->szInstallation, installation->szName);
  // If no handle can be made, the half-built logon is ended rather than left registered.
  if (!make_logon_handle(logon)) {
    end_logon(logon);
    return kStatusInternalError;
  }
  logon->block = block;
  logon->bSysAdmin = system_admin;
  // A new logon starts with no book permission and an empty book name.
  logon->nPermission = kPermNone;
  logon->szAbookName[0] = '\0';
  logon->stLogonTime = logon->stLastAccess = utc_system_time();
  installation->bDirty = true;

  LogonResult result{};
  copy_field(result.szLogonHandle, logon->szLogonHandle);
  result.bSysAdmin = system_admin;
  // A non-zero result means the answer was not queued. The logon is then ended, and that result is
  // returned to the dispatcher.
  int sent = SendSuccessResponse(request, &result, sizeof result, 0);
  if (sent != 0) end_logon(logon);
  return sent;
}

// The logon ends before the answer is sent, so the session is gone even when sending fails. An
// unknown handle gives kStatusInvalidSession.
int execute_cmd_logoff(Request& request) {
  LogCommand("Logoff: %s", request.installation_path);
  HandlePayload payload = read_payload<HandlePayload>(request);
  LogonHandle* logon = find_logon(request.installation_path, payload.szLogonHandle);
  if (logon == nullptr) return kStatusInvalidSession;
  end_logon(logon);
  return SendSuccessResponse(request, nullptr, 0, 0);
}

// Only admins may call this. With bLoggedOnUsers zero, it returns one row per configured user and
// then a final anonymous row. Otherwise it returns one row per current logon of the installation,
// with that logon's handle, open book, times and logon block. The row count goes out as the result
// count.
int execute_cmd_readusers(Request& request) {
  LogCommand("Read Users: %s", request.installation_path);
  ReadUsersPayload payload = read_payload<ReadUsersPayload>(request);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  if (!caller.admin) return kStatusNoPermission;
  Installation& installation = *caller.installation;

  FallibleVector<UserRow> rows;
  try {
    if (payload.bLoggedOnUsers == 0) {
      const SystemTime now = utc_system_time();
      for (const UserEntry& user : installation.users) {
        UserRow row{};
        copy_field(row.szUsername, user.szUsername);
        std::memcpy(row.szPassword, user.szPassword, sizeof row.szPassword);
        row.nPermission = user.nPermission;
        row.bSysAdmin = user.bSysAdmin;
        // Configured users carry no logon here, so both time fields get the moment of the request.
        row.stLogonTime = row.stLastAccess = now;
        rows.push_back(row);
      }
      // The anonymous row is always last. It has an empty name and the installation's anonymous
      // permission and system admin flag.
      UserRow anonymous{};
      anonymous.nPermission = installation.nAnonPermission;
      anonymous.bSysAdmin = installation.bAnonSysAdmin;
      anonymous.stLogonTime = anonymous.stLastAccess = now;
      rows.push_back(anonymous);
    } else {
      for (LogonHandle* logon = first_logon(installation.szName); logon != nullptr;
           logon = next_logon(installation.szName, logon)) {
        UserRow row{};
        std::memcpy(row.szUsername, logon->block.szUsername, sizeof row.szUsername);
        std::memcpy(row.szPassword, logon->block.szPassword, sizeof row.szPassword);
        row.nPermission = logon->nPermission;
        row.bSysAdmin = logon->bSysAdmin;
        std::memcpy(row.szLogonHandle, logon->szLogonHandle, sizeof row.szLogonHandle);
        std::memcpy(row.szAbookName, logon->szAbookName, sizeof row.szAbookName);
        row.stLogonTime = logon->stLogonTime;
        row.stLastAccess = logon->stLastAccess;
        row.block = logon->block;
        rows.push_back(row);
      }
    }
  } catch (const std::bad_alloc&) {
    // The logged size is the rows built so far plus the one that failed to fit.
    LogAllocFailure("execute_cmd_readusers", static_cast<long long>((rows.size() + 1) * sizeof(UserRow)));
    return kStatusInternalError;
  }
  // An installation with no current logons answers with zero bytes and a count of 0.
  return SendSuccessResponse(request, rows.data(), rows.size() * sizeof(UserRow), static_cast<int32_t>(rows.size()));
}

// Only admins may add users, and the name must pass valid_user_name. Besides the payload's name,
// password, permission and admin flag, the new entry takes the installation's default country code
// and area code.
int execute_cmd_adduser(Request& request) {
  LogCommand("Add User: %s", request.installation_path);
  AddUserPayload payload = read_payload<AddUserPayload>(request);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  if (!caller.admin) return kStatusNoPermission;
  if (!valid_user_name(payload.szUsername)) return kStatusInvalidUsername;
  Installation& installation = *caller.installation;
  UserEntry entry{};
  copy_field(entry.szUsername, payload.szUsername);
  copy_field(entry.szPassword, payload.szPassword);
  entry.nPermission = payload.nPermission;
  entry.bSysAdmin = payload.bSysAdmin;
  entry.nCountryCode = installation.nDefaultCountryCode;
  std::memcpy(entry.szAreaCode, installation.szDefaultAreaCode, sizeof entry.szAreaCode);
  if (!add_user(installation, entry, "execute_cmd_adduser")) return kStatusInternalError;
  installation.bDirty = true;
  return SendSuccessResponse(request, nullptr, 0, 0);
}

// No admin check happens up front. A non-admin must instead supply the current password of the
// user being edited. The new name is validated only after that check. Live logons and book
// permission entries under the old name are then moved to the new name.
int execute_cmd_edituser(Request& request) {
  LogCommand("Edit User: %s", request.installation_path);
  EditUserPayload payload = read_payload<EditUserPayload>(request);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  Installation& installation = *caller.installation;
  const int index = find_user(installation, payload.szOldUsername);
  if (index < 0) return kStatusUnknownUsername;
  UserEntry& user = installation.users[static_cast<size_t>(index)];
  if (!caller.admin && std::strncmp(user.szPassword, payload.szOldPassword, sizeof user.szPassword) != 0) {
    return kStatusIncorrectPassword;
  }
  if (!valid_user_name(payload.szUsername)) return kStatusInvalidUsername;
  copy_field(user.szUsername, payload.szUsername);
  // The whole password field is zeroed first, so any bytes copy_field leaves after the new,
  // possibly shorter, password are zero.
  std::memset(user.szPassword, 0, sizeof user.szPassword);
  copy_field(user.szPassword, payload.szPassword);
  installation.bDirty = true;
  // Permission changes in execute_cmd_setpermissions find logons by user name. Renaming the live
  // logons keeps them reachable under the new name.
  for (LogonHandle* logon = first_logon(installation.szName); logon != nullptr;
       logon = next_logon(installation.szName, logon)) {
    if (std::strncmp(logon->block.szUsername, payload.szOldUsername, sizeof logon->block.szUsername) == 0) {
      copy_field(logon->block.szUsername, payload.szUsername);
    }
  }
  rename_user_in_books(&installation, payload.szOldUsername, payload.szUsername);
  return SendSuccessResponse(request, nullptr, 0, 0);
}

// Only admins may delete users. The entry is removed by the index just found, and after that the
// index no longer refers to it. All logons of that name then end, and the name is removed from
// every book's permission list.
int execute_cmd_deleteuser(Request& request) {
  LogCommand("Delete User: %s", request.installation_path);
  DeleteUserPayload payload = read_payload<DeleteUserPayload>(request);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  if (!caller.admin) return kStatusNoPermission;
  Installation& installation = *caller.installation;
  const int index = find_user(installation, payload.szUsername);
  if (index < 0) return kStatusUnknownUsername;
  delete_user(installation, static_cast<size_t>(index));
  installation.bDirty = true;
  // The caller's own logon may end here; it is not used afterwards.
  end_logons_of_user(installation.szName, payload.szUsername);
  remove_user_from_books(&installation, payload.szUsername);
  return SendSuccessResponse(request, nullptr, 0, 0);
}

// The caller must be able to administer the book. AddAbook is called with false here and returns
// null when the book cannot be had, giving kStatusInvalidAbook. Each user row starts with the
// user's installation-wide permission. A book entry with the same name overrides it, and the first
// match wins. For example, a user with view permission overall but an admin entry in this book
// gets a row with admin permission. The final row has an empty name and the book's no-logon
// permission.
int execute_cmd_getpermissions(Request& request) {
  LogCommand("Get Permissions: %s", request.installation_path);
  BookPayload payload = read_payload<BookPayload>(request);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  if (!may_administer_book(caller, payload.szAbookName)) return kStatusNoPermission;
  AbookData* book = AddAbook(caller.installation->szName, payload.szAbookName, false, nullptr);
  if (book == nullptr) return kStatusInvalidAbook;

  FallibleVector<PermissionRow> rows;
  try {
    for (const UserEntry& user : caller.installation->users) {
      PermissionRow row{};
      copy_field(row.szUsername, user.szUsername);
      row.nPermission = user.nPermission;
      for (const PermEntry& entry : book->perms) {
        if (std::strncmp(entry.szUsername, user.szUsername, sizeof entry.szUsername) == 0) {
          row.nPermission = entry.nPermission;
          break;
        }
      }
      rows.push_back(row);
    }
    PermissionRow anonymous{};
    anonymous.nPermission = book->header.nNoLogPerms;
    rows.push_back(anonymous);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("execute_cmd_getpermissions", static_cast<long long>((rows.size() + 1) * sizeof(PermissionRow)));
    return kStatusInternalError;
  }
  return SendSuccessResponse(request, rows.data(), rows.size() * sizeof(PermissionRow),
                             static_cast<int32_t>(rows.size()));
}

// An empty book name sets the installation-level permission, which needs a system admin. A book
// name sets that book's permission, which needs book admin rights. An empty user name targets
// anonymous access: the book's no-logon permission or the installation's anonymous permission. A
// named user must exist. The permission must lie between kPermNone and kPermAdmin.
int execute_cmd_setpermissions(Request& request) {
  LogCommand("Set Permissions: %s", request.installation_path);
  SetPermissionsPayload payload = read_payload<SetPermissionsPayload>(request);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  Installation& installation = *caller.installation;
  const bool book_level = payload.szAbookName[0] != '\0';
  if (book_level ? !may_administer_book(caller, payload.szAbookName) : !caller.admin) return kStatusNoPermission;
  if (payload.nPermission < kPermNone || payload.nPermission > kPermAdmin) return kStatusInvalidPermission;
  const bool named_user = payload.szUsername[0] != '\0';
  const int user_index = named_user ? find_user(installation, payload.szUsername) : -1;
  if (named_user && user_index < 0) return kStatusUnknownUsername;

  if (book_level) {
    AbookData* book = AddAbook(installation.szName, payload.szAbookName, false, nullptr);
    if (book == nullptr) return kStatusInvalidAbook;
    // unchanged is true only when the stored value already equals the new one. In that case no
    // logon is updated or notified.
    bool unchanged = false;
    if (named_user) {
      PermEntry* existing = nullptr;
      for (PermEntry& entry : book->perms) {
        if (std::strncmp(entry.szUsername, payload.szUsername, sizeof entry.szUsername) == 0) {
          existing = &entry;
          break;
        }
      }
      // An existing book entry for the user is overwritten. Otherwise a new entry is appended.
      if (existing != nullptr) {
        unchanged = existing->nPermission == payload.nPermission;
        existing->nPermission = payload.nPermission;
      } else {
        PermEntry entry{};
        copy_field(entry.szUsername, payload.szUsername);
        entry.nPermission = payload.nPermission;
        try {
          book->perms.push_back(entry);
        } catch (const std::bad_alloc&) {
          LogAllocFailure("execute_cmd_setpermissions", static_cast<long long>((book->perms.size() + 1) * sizeof entry));
          book->perms.clear();
          return kStatusInternalError;
        }
      }
    } else {
      unchanged = book->header.nNoLogPerms == payload.nPermission;
      book->header.nNoLogPerms = payload.nPermission;
    }
    // The book is marked dirty even when the value did not change.
    book->bDirty = true;
    if (!unchanged) {
      // The caller's own logon is skipped, so its nPermission is not touched here. Every other
      // logon with this exact user name and this book open, with the book name compared
      // case-insensitively, gets the new permission. An empty user name matches anonymous logons.
      // Only desktop logons are notified.
      for (LogonHandle* logon = first_logon(installation.szName); logon != nullptr;
           logon = next_logon(installation.szName, logon)) {
        if (logon == caller.logon) continue;
        if (strncmp(logon->block.szUsername, payload.szUsername, sizeof logon->block.szUsername) != 0) continue;
        if (strncasecmp(logon->szAbookName, payload.szAbookName, sizeof logon->szAbookName) != 0) continue;
        logon->nPermission = payload.nPermission;
        if (is_desktop_logon(*logon)) notify_logon(*logon);
        installation.bDirty = true;
      }
    }
  } else {
    // At installation level, the payload's system admin flag is stored along with the permission.
    const int32_t system_admin = payload.bSysAdmin;
    if (named_user) {
      UserEntry& user = installation.users[static_cast<size_t>(user_index)];
      user.nPermission = payload.nPermission;
      user.bSysAdmin = system_admin;
    } else {
      installation.nAnonPermission = payload.nPermission;
      installation.bAnonSysAdmin = system_admin;
    }
    installation.bDirty = true;
    // Logons of that name get the new system admin flag. A notification goes out only when the
    // flag actually changed, the logon is a desktop logon, and it is not the caller's.
    for (LogonHandle* logon = first_logon(installation.szName); logon != nullptr;
         logon = next_logon(installation.szName, logon)) {
      if (std::strncmp(logon->block.szUsername, payload.szUsername, sizeof logon->block.szUsername) != 0) continue;
      const bool changed = logon->bSysAdmin != system_admin;
      logon->bSysAdmin = system_admin;
      if (changed && is_desktop_logon(*logon) && logon != caller.logon) notify_logon(*logon);
    }
  }
  return SendSuccessResponse(request, nullptr, 0, 0);
}

// Only admins may create books. The name must be valid, the book quota must allow another book,
// and no book of that name may be open or on disk. A zero no-logon permission is replaced by the
// installation's anonymous permission before AddAbook creates the book, with true as its create
// flag.
int execute_cmd_newabook(Request& request) {
  LogCommand("New Address Book: %s", request.installation_path);
  NewAbookPayload payload = read_payload<NewAbookPayload>(request);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  if (!caller.admin) return kStatusNoPermission;
  AbookProperties& properties = payload.abProps;
  if (!valid_book_name(properties.szAbookName)) return kStatusInvalidAbookName;
  Installation& installation = *caller.installation;
  if (!check_book_quota(installation.szName)) return kStatusBookQuotaReached;
  if (find_open_abook(installation.szName, properties.szAbookName) != nullptr ||
      book_file_exists(installation.szName, properties.szAbookName)) {
    return kStatusAbookExists;
  }
  if (properties.nNoLogPerms == 0) properties.nNoLogPerms = installation.nAnonPermission;
  if (AddAbook(installation.szName, properties.szAbookName, true, &properties) == nullptr) {
    return kStatusAbookCreateFailed;
  }
  return SendSuccessResponse(request, nullptr, 0, 0);
}

int execute_cmd_listabooks(Request& request) {
  LogCommand("List Address Books: %s", request.installation_path);
  HandlePayload payload = read_payload<HandlePayload>(request);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  Installation& installation = *caller.installation;
  char pattern[kPathSize];
  // The "*.abk" path is only checked for validity. If it cannot be built, the request fails with
  // kStatusInvalidTarget.
  if (!build_installation_path(pattern, installation.szName, "*.abk")) {
    LogEvent("Failed to validate address book file for listing: %s : %s", installation.szName, "*.abk");
    return kStatusInvalidTarget;
  }
  FallibleVector<BookName> names;
  if (!list_abooks(installation.szName, names)) {
    LogAllocFailure("execute_cmd_listabooks", static_cast<long long>(sizeof(BookName)));
    return kStatusInternalError;
  }
  // A quota of -1 means no limit. Otherwise the list is cut to the quota; for example, a quota of
  // 5 with 7 files keeps the first 5 names.
  if (installation.nBookQuota != -1 && names.size() > static_cast<size_t>(installation.nBookQuota)) {
    LogEvent("Book quota of %d reached while listing address books: %s", installation.nBookQuota, installation.szName);
    names.resize(static_cast<size_t>(installation.nBookQuota));
  }
  FallibleVector<BookRow> rows;
  try {
    for (const BookName& name : names) {
      const int permission = peek_book_permission(&installation, caller.logon, name.name);
      // Non-admins see only books where they have at least view permission. Admins see every
      // listed book along with their own permission on it.
      if (!caller.admin && permission < kPermView) continue;
      BookRow row{};
      copy_field(row.szAbookName, name.name);
      row.nPermission = permission;
      rows.push_back(row);
    }
  } catch (const std::bad_alloc&) {
    LogAllocFailure("execute_cmd_listabooks", static_cast<long long>((rows.size() + 1) * sizeof(BookRow)));
    return kStatusInternalError;
  }
  return SendSuccessResponse(request, rows.data(), rows.size() * sizeof(BookRow), static_cast<int32_t>(rows.size()));
}

// The new name is checked for clashes only when it differs from the old name ignoring case. The
// permission check comes after that clash check. renamed compares case-sensitively against the
// stored name, so "Sales" to "sales" skips the clash check but still counts as a rename. With
// bOnlyModifyName zero, all header properties are replaced from the payload.
int execute_cmd_editabook(Request& request) {
  LogCommand("Edit Address Book: %s", request.installation_path);
  EditAbookPayload payload = read_payload<EditAbookPayload>(request);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  Installation& installation = *caller.installation;
  const AbookProperties& properties = payload.abProps;
  if (!valid_book_name(properties.szAbookName)) return kStatusInvalidAbookName;
  const bool other_name = strncasecmp(properties.szAbookName, payload.szOldAbookName, kBookNameSize) != 0;
  if (other_name && (find_open_abook(installation.szName, properties.szAbookName) != nullptr ||
                     book_file_exists(installation.szName, properties.szAbookName))) {
    return kStatusAbookExists;
  }
  if (!may_administer_book(caller, payload.szOldAbookName)) return kStatusNoPermission;
  AbookData* book = AddAbook(installation.szName, payload.szOldAbookName, false, nullptr);
  if (book == nullptr) return kStatusInvalidAbook;
  const bool renamed = std::strncmp(book->szAbookName, properties.szAbookName, kBookNameSize) != 0;
  char old_name[kBookNameSize];
  copy_field(old_name, book->szAbookName);
  copy_field(book->szAbookName, properties.szAbookName);

  if (payload.bOnlyModifyName == 0) {
    BookHeader& header = book->header;
    header.nNoLogPerms = properties.nNoLogPerms;
    header.bWebEnabled = properties.bWebEnabled;
    std::memcpy(header.szEmailLabel, properties.szEmailLabel, sizeof header.szEmailLabel);
    std::memcpy(header.szAddressLabel, properties.szAddressLabel, sizeof header.szAddressLabel);
    std::memcpy(header.szPhoneLabel, properties.szPhoneLabel, sizeof header.szPhoneLabel);
    // The eight custom labels arrive as two blocks of four and are copied into header slots 0 to 3
    // and 4 to 7.
    std::memcpy(header.szCustomLabel[0], properties.szCustomLabel1to4, sizeof properties.szCustomLabel1to4);
    std::memcpy(header.szCustomLabel[4], properties.szCustomLabel5to8, sizeof properties.szCustomLabel5to8);
    // Private contacts are restamped for CardDAV only when the show-private setting actually
    // flips.
    if (header.bShowingPrivate != properties.bShowingPrivate) {
      header.bShowingPrivate = properties.bShowingPrivate;
      dav_stamp_private_contacts(*book);
    }
    header.bPasswordSet = properties.bPasswordSet;
    std::memcpy(header.szBookPassword, properties.szBookPassword, sizeof header.szBookPassword);
  }
  book->bDirty = true;

  if (renamed) {
    // Other desktop logons on the old name are ended; the caller's logon is passed so it can be
    // left open.
    end_desktop_logons_of_book(installation.szName, old_name, caller.logon);
    char path[kPathSize];
    const std::string book_file = std::string(old_name) + ".abk";
    if (!build_installation_path(path, installation.szName, book_file.c_str())) {
      LogEvent("Failed to validate address book file for deleting: %s : %s", installation.szName, book_file.c_str());
    } else if (unlink(path) != 0) {
      LogEvent("Unable to delete address book file: %s", path);
    } else {
      // The book keeps its web settings and CardDAV state in memory and
      // writes them under the new name below.
      delete_book_side_files(installation.szName, old_name);
    }
    // The cache entry under the old name is dropped and the book is saved under its new name,
    // whether or not the old file was removed.
    forget_cached_book(installation.szName, old_name);
    save_abook(*book);
  }
  return SendSuccessResponse(request, nullptr, 0, 0);
}

// The caller must be able to administer the book. The book is deleted first and then every logon
// that has it open is ended, after which the answer is still sent on this request.
int execute_cmd_deleteabook(Request& request) {
  LogCommand("Delete Address Book: %s", request.installation_path);
  BookPayload payload = read_payload<BookPayload>(request);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  if (!may_administer_book(caller, payload.szAbookName)) return kStatusNoPermission;
  Installation& installation = *caller.installation;
  delete_abook(&installation, payload.szAbookName);
  // The caller's own logon ends too when it had this book open.
  end_logons_of_book(installation.szName, payload.szAbookName);
  return SendSuccessResponse(request, nullptr, 0, 0);
}

}  // namespace voxal
