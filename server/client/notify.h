// Change notifications: after another session changes the book a desktop
// client has open, the server "knocks" at the address and port the client
// gave at logon (connect, send 16 bytes, close). Knocks never hold up the
// server thread: addresses in dotted form are connected without blocking from
// the event loop; host names are resolved and knocked on a thread of their own.
// A destination has at most one knock in flight and one queued behind it, so
// a burst of changes does not turn into a burst of knocks.
#pragma once

#include "server/storage/layouts.h"

namespace voxal {

constexpr int kKnockTimeoutMs = 10000;

// Starts one knock for the logon block; returns at once. Nothing happens
// while the server is stopped or when the block does not want notices.
void NotifyUser(const LogonBlock& block);

// Knocks still under way from the event loop (tests and the exit path).
int knocks_in_flight();

}  // namespace voxal
