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
// The receive buffer starts small (most requests fit) and doubles as bytes
// arrive, so an idle or slow connection costs little memory.
constexpr int kInitialReceiveCapacity = 2048;
constexpr long long kMaxHeaderBytes = 64 * 1024;
constexpr uint32_t kIdleConnectionMs = 120000;
constexpr int kDefaultHousekeepingMs = 60000;
// At the connection limit, a connection still waiting for its headers after
// this long may be closed to make room for a new one.
constexpr uint32_t kEvictableAfterMs = 500;
// Period of the connection tick: header deadlines, paused listeners.
constexpr uint32_t kConnectionTickMs = 1000;
// A kept-alive connection closes after answering this many requests.
constexpr int kMaxRequestsPerConnection = 1000;
// Streamed answers: the size of one slice, and the unsent amount under which
// the next slice is made.
constexpr size_t kStreamSliceBytes = 64 * 1024;
constexpr long long kStreamLowWaterBytes = 64 * 1024;

// The loop the server runs on; set once at start-up.
void set_server_event_loop(EventLoop* loop);
EventLoop& server_event_loop();
// The loop set last, or nullptr; tests that nest loops put the previous one
// back with restore_server_event_loop (it already frees closed requests).
EventLoop* current_server_event_loop();
void restore_server_event_loop(EventLoop* loop);

// Raises the soft open file limit to the hard one, settles the connection
// limit (the "max connections" setting, else the open file limit minus
// kReservedDescriptors) and logs both once.
void configure_connection_limit();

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
// A streamed answer: head holds the status line and header fields (with
// "Transfer-Encoding: chunked"); the producer's body follows in chunks, one
// slice per writable event while less than kStreamLowWaterBytes is unsent,
// so other connections are served in between and memory stays bounded.
// Unchunked (HTTP/1.0), the body ends with the connection.
int queue_streamed_response(Request& request, ResponseBytes&& head, std::unique_ptr<ResponseProducer> producer,
                            bool chunked = true);
void Housekeeping();
// Every kConnectionTickMs: closes connections whose headers missed their
// deadline, resumes paused listeners and ends a connection-limit episode.
void connection_tick();

void LoadBannedIPs();
bool IsBanned(const sockaddr_in& peer);
void free_banned_ips();

}  // namespace voxal
