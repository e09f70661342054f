// Listening sockets, the connection table and the socket events: accepting
// (turning away banned addresses), framing one request per connection,
// handing it to the classifier and dispatcher, sending the response and
// closing. A housekeeping pass every minute closes idle connections.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "server/core/event_loop.h"
#include "server/core/request.h"

namespace voxal {

constexpr int kReadChunk = 1024;
constexpr int kInitialReceiveCapacity = 1025;
constexpr long long kReceiveGrowth = 102400;
constexpr long long kMaxHeaderBytes = 64 * 1024;
constexpr uint32_t kIdleConnectionMs = 120000;
constexpr int kDefaultHousekeepingMs = 60000;

// The loop the server runs on; set once at start-up.
void set_server_event_loop(EventLoop* loop);
EventLoop& server_event_loop();
// The loop set last, or nullptr; tests that nest loops put the previous one
// back with restore_server_event_loop (it already frees closed requests).
EventLoop* current_server_event_loop();
void restore_server_event_loop(EventLoop* loop);

bool StartServer();
void StopServer();
bool server_running();

void OnSocketEvent(int socket, SocketEvent event);
// Opens a non-blocking IPv4 listener on all addresses; -1 on failure (logged).
int open_listener(int port);
void close_listener(int socket);

Request* AddRequest(int socket);
Request* FindRequest(int socket);
void CloseRequest(Request* request);
int count_connections();

int RecvRequest(Request& request);
void ProcessRequest(Request& request);
int SendBuffer(Request* request);
// Hands a complete response to SendBuffer; the buffer's bytes are the response.
int queue_response(Request& request, ResponseBytes&& response);
void Housekeeping();

void LoadBannedIPs();
bool IsBanned(const sockaddr_in& peer);
void free_banned_ips();

}  // namespace voxal
