// Streamed answers on a real socket driven by the event loop: chunk framing,
// at most one slice per turn, no new slice while the peer is behind, and a
// producer that fails ends the connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "server/core/connection.h"
#include "server/core/event_loop.h"

namespace voxal {
namespace {

// Slices of kStreamSliceBytes, each filled with its own letter; after
// `slices` of them it is done (or fails), unless endless.
class LetterProducer : public ResponseProducer {
 public:
  LetterProducer(int slices, bool fail, int* calls) : slices_(slices), fail_(fail), calls_(calls) {}
  Result produce(std::string& out) override {
    ++*calls_;
    if (made_ == slices_) return fail_ ? Result::kFailed : Result::kDone;
    out.append(kStreamSliceBytes, static_cast<char>('a' + made_ % 26));
    ++made_;
    return Result::kMore;
  }

 private:
  int slices_;
  bool fail_;
  int* calls_;
  int made_ = 0;
};

class StreamedResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loop_.init());
    previous_ = current_server_event_loop();
    set_server_event_loop(&loop_);
    int pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    socket_ = pair[0];
    peer_ = pair[1];
    request_ = AddRequest(socket_);
    ASSERT_NE(request_, nullptr);
    ASSERT_TRUE(loop_.watch_connection(socket_, OnSocketEvent));
    request_->request_complete = true;
  }
  void TearDown() override {
    if (Request* open = FindRequest(socket_); open != nullptr && open == request_) CloseRequest(open);
    loop_.dispatch_ready();
    close(peer_);
    restore_server_event_loop(previous_);
  }

  void start(std::unique_ptr<ResponseProducer> producer) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    queue_streamed_response(*request_, ResponseBytes(head.begin(), head.end()), std::move(producer));
  }

  // What the peer can read now; eof when the server closed.
  std::string drain(bool& eof) {
    std::string bytes;
    char buffer[65536];
    eof = false;
    for (;;) {
      const ssize_t got = recv(peer_, buffer, sizeof buffer, 0);
      if (got == 0) eof = true;
      if (got <= 0) return bytes;
      bytes.append(buffer, static_cast<size_t>(got));
    }
  }

  bool open() const { return FindRequest(socket_) == request_; }

  EventLoop loop_;
  EventLoop* previous_ = nullptr;
  int socket_ = -1;
  int peer_ = -1;
  Request* request_ = nullptr;
};

TEST_F(StreamedResponseTest, OneSlicePerTurnInChunksEndedByTheLastChunk) {
  int calls = 0;
  start(std::make_unique<LetterProducer>(5, false, &calls));
  EXPECT_EQ(calls, 1) << "the first slice goes out with the head";
  std::string received;
  bool eof = false;
  for (int turn = 0; turn < 1000 && !eof; ++turn) {
    const int before = calls;
    loop_.dispatch_ready();
    EXPECT_LE(calls - before, 1) << "turn " << turn;
    received += drain(eof);
  }
  ASSERT_TRUE(eof) << "without keep-alive the connection closes after the last chunk";
  EXPECT_EQ(calls, 6);
  std::string expected = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int slice = 0; slice < 5; ++slice) {
    expected += "10000\r\n" + std::string(kStreamSliceBytes, static_cast<char>('a' + slice)) + "\r\n";
  }
  expected += "0\r\n\r\n";
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST_F(StreamedResponseTest, APeerThatDoesNotReadStopsTheProducer) {
  int calls = 0;
  start(std::make_unique<LetterProducer>(1 << 30, false, &calls));
  for (int turn = 0; turn < 200; ++turn) loop_.dispatch_ready();
  // The socket buffers take a few slices; then nothing more is made and
  // at most one slice waits beside what the socket refused.
  const int stalled = calls;
  EXPECT_LT(stalled, 40);
  for (int turn = 0; turn < 50; ++turn) loop_.dispatch_ready();
  EXPECT_EQ(calls, stalled);
  EXPECT_LE(request_->send_length - static_cast<long long>(request_->bytes_sent),
            static_cast<long long>(2 * kStreamSliceBytes + 64));
  // Reading lets it go on.
  bool eof = false;
  drain(eof);
  for (int turn = 0; turn < 20; ++turn) loop_.dispatch_ready();
  EXPECT_GT(calls, stalled);
  EXPECT_TRUE(open());
}

TEST_F(StreamedResponseTest, AFailingProducerEndsTheConnectionWithoutTheLastChunk) {
  int calls = 0;
  start(std::make_unique<LetterProducer>(2, true, &calls));
  std::string received;
  bool eof = false;
  for (int turn = 0; turn < 100 && !eof; ++turn) {
    loop_.dispatch_ready();
    received += drain(eof);
  }
  EXPECT_TRUE(eof);
  EXPECT_FALSE(open());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(received.find("0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(received.size(), std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").size() +
                                 2 * (7 + kStreamSliceBytes + 2));
}

}  // namespace
}  // namespace voxal
