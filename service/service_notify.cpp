/*
 * Sends one status datagram to the socket named by NOTIFY_SOCKET, building the address by hand and
 * returning 0 or the errno.
 */
#include "service/service_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace voxal::service {

int notify_service_manager(const std::string& state) {
  const char* name = getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = strlen(name);
  if (name[0] != '/' && name[0] != '@') return EAFNOSUPPORT;
  if (length >= sizeof address.sun_path) return ENAMETOOLONG;
  memcpy(address.sun_path, name, length);
  // The address length counts only the bytes in use. A path adds one byte for its terminator; an
  // abstract name, whose '@' becomes a leading NUL, does not. "/run/notify" (11 bytes) gives the
  // offset plus 12.
  socklen_t address_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (name[0] == '@') {
    address.sun_path[0] = '\0';  // abstract name: not terminated
  } else {
    address_size += 1;
  }
  const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender < 0) return errno;
  const ssize_t sent = sendto(sender, state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), address_size);
  const int error = sent < 0 ? errno : 0;
  close(sender);
  return error;
}

}  // namespace voxal::service
