/*
 * Sets up a temporary data folder with the default installation and a server event loop, once per
 * process, then runs raw bytes through the server's request path. run_request writes the bytes
 * into one end of a Unix socket pair and half-closes it. It then registers the other end as a
 * request, runs a few processing rounds, closes the request, drains any answer and lets the loop
 * free the record.
 */
#include "tests/fuzz/environment.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/core/connection.h"
#include "server/core/event_loop.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/storage/installations.h"

namespace voxal::fuzzing {

namespace {
EventLoop* loop = nullptr;
std::string data_folder;
int remove_entry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

// The data folder goes when the fuzzer ends normally; after a crash it stays
// for a look.
void remove_data_folder() {
  // FTW_DEPTH visits entries before their folder, so remove() meets emptied folders; FTW_PHYS does
  // not follow symbolic links.
  if (!data_folder.empty()) nftw(data_folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

void ensure_server_environment() {
  // A set loop marks the environment as ready, so later calls return here.
  if (loop != nullptr) return;
  const char* temporary = getenv("TMPDIR");
  std::string pattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                        "/voxal-fuzz-XXXXXX";
  const char* made = mkdtemp(pattern.data());
  if (made == nullptr) abort();
  data_folder = made;
  atexit(remove_data_folder);
  copy_field(settings().data_folder, data_folder.c_str());
  settings().logging = 0;
  create_installation("/", -1, -1, -1, -1, false);
  loop = new EventLoop();
  loop->init();
  set_server_event_loop(loop);
}

const std::string& fuzz_data_folder() { return data_folder; }

namespace {

void run_request(const uint8_t* data, size_t size, bool loopback) {
  ensure_server_environment();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return;
  size_t written = 0;
  // The send loop stops early on error or a full buffer; the request then sees only the bytes
  // written.
  while (written < size) {
    ssize_t sent = send(pair[1], data + written, size - written, MSG_NOSIGNAL);
    if (sent <= 0) break;
    written += static_cast<size_t>(sent);
  }
  // Half-closing gives the reading end end-of-file after the input, so a short request is not held
  // waiting for more bytes.
  shutdown(pair[1], SHUT_WR);
  Request* request = AddRequest(pair[0]);
  // No request owns pair[0] here, so both ends are closed directly.
  if (request == nullptr) {
    close(pair[0]);
    close(pair[1]);
    return;
  }
  if (loopback) {
    request->peer_address.sin_family = AF_INET;
    request->peer_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  // Bounded: each round either completes, closes, or reads more bytes.
  for (int round = 0; round < 4 && !request->closed && !request->request_complete; ++round) ProcessRequest(*request);
  if (!request->closed) CloseRequest(request);
  char scratch[4096];
  // The socket is nonblocking, so draining ends once no answer bytes are left.
  while (recv(pair[1], scratch, sizeof scratch, 0) > 0) {
  }
  close(pair[1]);
  loop->dispatch_ready();  // frees the closed record
}

}  // namespace

void run_raw_request(const uint8_t* data, size_t size) { run_request(data, size, false); }

void run_raw_request_from_loopback(const uint8_t* data, size_t size) { run_request(data, size, true); }

}  // namespace voxal::fuzzing
