#include "tests/fuzz/environment.h"

#include <cstdlib>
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
}  // namespace

void ensure_server_environment() {
  if (loop != nullptr) return;
  char pattern[] = "/tmp/voxal-fuzz-XXXXXX";
  data_folder = mkdtemp(pattern);
  copy_field(settings().data_folder, data_folder.c_str());
  settings().logging = 0;
  create_installation("/", -1, -1, -1, -1, false);
  loop = new EventLoop();
  loop->init();
  set_server_event_loop(loop);
}

const std::string& fuzz_data_folder() { return data_folder; }

void run_raw_request(const uint8_t* data, size_t size) {
  ensure_server_environment();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return;
  size_t written = 0;
  while (written < size) {
    ssize_t sent = send(pair[1], data + written, size - written, MSG_NOSIGNAL);
    if (sent <= 0) break;
    written += static_cast<size_t>(sent);
  }
  shutdown(pair[1], SHUT_WR);
  Request* request = AddRequest(pair[0]);
  if (request == nullptr) {
    close(pair[0]);
    close(pair[1]);
    return;
  }
  // Bounded: each round either completes, closes, or reads more bytes.
  for (int round = 0; round < 4 && !request->closed && !request->request_complete; ++round) ProcessRequest(*request);
  if (!request->closed) CloseRequest(request);
  char scratch[4096];
  while (recv(pair[1], scratch, sizeof scratch, 0) > 0) {
  }
  close(pair[1]);
  loop->dispatch_ready();  // frees the closed record
}

}  // namespace voxal::fuzzing
