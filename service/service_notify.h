// Status messages to the service manager: one datagram of "NAME=value" lines
// to the socket named by NOTIFY_SOCKET (a path, or "@name" for an abstract
// socket). Run by hand there is no such socket and nothing is sent.
#pragma once

#include <string>

namespace voxal::service {

// 0 when sent or when no service manager listens; otherwise the errno.
int notify_service_manager(const std::string& state);

}  // namespace voxal::service
