#include "server/client/change_tracking.h"

#include "server/client/notify.h"
#include "server/storage/abook_cache.h"

namespace voxal {

void notify_logon(const LogonHandle& logon) { NotifyUser(logon.block); }

bool stamp_contacts_changed(Installation& installation, const char* book, std::span<const int32_t> ids) {
  AbookData* open = book == nullptr ? nullptr : find_open_abook(installation.szName, book);
  return open == nullptr || dav_stamp_changed(*open, ids);
}

bool stamp_contacts_deleted(Installation& installation, const char* book, std::span<const int32_t> ids) {
  AbookData* open = book == nullptr ? nullptr : find_open_abook(installation.szName, book);
  return open == nullptr || dav_stamp_deleted(*open, ids);
}

bool stamp_private_visibility_changed(Installation& installation, const char* book) {
  AbookData* open = book == nullptr ? nullptr : find_open_abook(installation.szName, book);
  return open == nullptr || dav_stamp_private_contacts(*open);
}

bool record_contacts_changed(Installation& installation, const LogonHandle* except, const char* book,
                             std::span<const int32_t> ids) {
  // A failed stamp is caught by the next save, which re-hashes every contact.
  stamp_contacts_changed(installation, book, ids);
  bool out_of_memory = false;
  track_change(installation, except, book, [&](LogonHandle& logon) {
    for (int32_t id : ids) {
      if (!logon.modified.add(id)) {
        out_of_memory = true;
        break;
      }
    }
  });
  return !out_of_memory;
}

bool record_contacts_deleted(Installation& installation, const LogonHandle* except, const char* book,
                             std::span<const int32_t> ids) {
  stamp_contacts_deleted(installation, book, ids);
  bool out_of_memory = false;
  track_change(installation, except, book, [&](LogonHandle& logon) {
    for (int32_t id : ids) {
      out_of_memory |= !logon.deleted.add(id);
      logon.modified.remove(id);
    }
  });
  return !out_of_memory;
}

bool record_book_categories_changed(Installation& installation, const LogonHandle* except, const char* book,
                                    std::span<const int32_t> ids) {
  stamp_contacts_changed(installation, book, ids);
  bool out_of_memory = false;
  track_change(installation, except, book, [&](LogonHandle& logon) {
    logon.bCatsChanged = 1;
    for (int32_t id : ids) {
      if (!logon.modified.add(id)) {
        out_of_memory = true;
        break;
      }
    }
  });
  return !out_of_memory;
}

void record_global_categories_changed(Installation& installation, const LogonHandle* except) {
  track_change(installation, except, nullptr, [](LogonHandle& logon) { logon.bGCatsChanged = 1; });
}

}  // namespace voxal
