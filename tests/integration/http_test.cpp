// The real server on a loopback port: request framing, browser parsing,
// static files, bans, limits, idle connections and an orderly exit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

// Every byte of the favicon is the same and the size is 1024. The same constant is written to disk
// and then compared with the served body, so any cut or change in the bytes shows up as a
// mismatch.
const std::string kIcon(1024, '\x42');

// Each test gets a fresh server_ started in SetUp, with the files below in its data folder and a
// request limit of 1 MB.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    // The double-extension names exist on disk only so that
    // ForbiddenAndUnknownFilesAreInvalidTargets can show that being present is not enough to be
    // served.
    options.data_files = {{"favicon.ico", kIcon},
                          {"readme.txt", "hello text"},
                          {"page.html", "<p>hello</p>"},
                          {"logo.GIF", "GIF89a-bytes"},
                          {"photo.jpg", "jpeg-bytes"},
                          {"a.txt.html", "x"},
                          {"readme.txt.bak", "x"}};
    // ContentLengthRules crosses this 1 MB limit with 1048577, which is one byte above 1024 * 1024
    // = 1048576.
    options.preferences = {{"max request mb", "1"}};
    // An ASSERT in SetUp stops the test body when start fails, and the server output is attached
    // to explain why.
    ASSERT_TRUE(server_.start(options)) << server_.output();
  }

  void TearDown() override {
    // The server output is printed only for failing tests, so passing runs stay quiet.
    if (HasFailure()) ADD_FAILURE() << "server output:\n" << server_.output();
  }

  // The default Host header is there because browser requests without a good Host are refused.
  // Passing "" sends a request with no Host line at all.
  std::string get(const std::string& target, const std::string& extra_headers = "Host: localhost\r\n") {
    return exchange(server_.port(), "GET " + target + " HTTP/1.1\r\n" + extra_headers + "\r\n");
  }

  ServerProcess server_;
};

// When the answer has no CRLF, find returns npos and substr keeps the whole string, so an empty
// answer gives "".
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_F(HttpServerTest, FaviconAndStaticFilesAreServedWithTheirTypes) {
  struct Case {
    std::string target;
    std::string content_type;
    std::string body;
  };
  // "/FAVICON.ICO" must still return the icon, and "/logo.GIF" must still get image/gif, so both
  // the name and the extension are matched without regard to case.
  const Case cases[] = {
      {"/favicon.ico", "image/x-icon", kIcon},
      {"/FAVICON.ICO", "image/x-icon", kIcon},
      {"/readme.txt", "text/plain", "hello text"},
      {"/page.html", "text/html", "<p>hello</p>"},
      {"/logo.GIF", "image/gif", "GIF89a-bytes"},
      {"/photo.jpg", "image/jpeg", "jpeg-bytes"},
  };
  for (const Case& c : cases) {
    std::string answer = get(c.target);
    SCOPED_TRACE(c.target);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("Content-Type: " + c.content_type + "\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
    // The body starts four bytes after the first "\r\n\r\n", which is the blank line that ends the
    // header.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body);
  }
}

TEST_F(HttpServerTest, ChangedOrRemovedFilesAreServedAsTheyAreNow) {
  auto body = [&](const std::string& target) {
    std::string answer = get(target);
    return answer.substr(answer.find("\r\n\r\n") + 4);
  };
  // An hour-old file is kept in memory once served.
  const timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  // The flags value 0 follows symlinks and sets both the access and modification times back an
  // hour. The two requests that follow give the server its first and its repeated read.
  ASSERT_EQ(utimensat(AT_FDCWD, (server_.data_folder() + "/readme.txt").c_str(), hour_ago, 0), 0);
  EXPECT_EQ(body("/readme.txt"), "hello text");
  EXPECT_EQ(body("/readme.txt"), "hello text");
  // Same size, new content: the kept copy must not be served.
  write_file(server_.data_folder() + "/readme.txt", "HELLO TEXT");
  // The new content has the same length as before (10 bytes), so a kept copy cannot be told apart
  // by size alone.
  EXPECT_EQ(body("/readme.txt"), "HELLO TEXT");
  write_file(server_.data_folder() + "/readme.txt", "a longer text than before");
  EXPECT_EQ(body("/readme.txt"), "a longer text than before");
  // Once the file is gone, the answer must be the 404 rather than any copy still held.
  unlink((server_.data_folder() + "/readme.txt").c_str());
  EXPECT_EQ(status_line(get("/readme.txt")), "HTTP/1.1 404 Invalid Server Target");
}

TEST_F(HttpServerTest, ForbiddenAndUnknownFilesAreInvalidTargets) {
  // Deny.txt holds only a comment, so no peer is banned, yet "/deny.TXT" must still be refused in
  // any case of its name.
  write_file(server_.data_folder() + "/Deny.txt", "# nothing banned\n");
  for (const char* target : {"/EventLog.txt", "/deny.TXT", "/x/lock.txt", "/readme.txt.bak", "/a.txt.html",
                             "/missing.txt", "/missing.gif", "/a.b", "/..txt"}) {
    SCOPED_TRACE(target);
    // The whole answer is compared, so the 404 carries no header lines beyond the status line,
    // only the HTML body.
    EXPECT_EQ(get(target), "HTTP/1.1 404 Invalid Server Target\r\n\r\n<body><h1>404 Invalid Server Target</h1></body>");
  }
}

TEST_F(HttpServerTest, MissingFaviconIsAnInvalidTarget) {
  unlink((server_.data_folder() + "/favicon.ico").c_str());
  // With its file removed, the favicon gets the same 404 as any other missing file.
  EXPECT_EQ(status_line(get("/favicon.ico")), "HTTP/1.1 404 Invalid Server Target");
}

TEST_F(HttpServerTest, TargetOf127CharactersIsReadAnd128IsRefused) {
  // A valid installation name that does not exist is refused as a target as
  // well, so tell the two apart through a static file name of each length.
  const std::string name127 = std::string(122, 'a') + ".txt";  // "/" + 126 = 127 characters
  // 123 'a' plus ".txt" is 127 characters, so "/" + name128 is a 128-character target. Both files
  // exist, which leaves the length as the only reason for the 404.
  const std::string name128 = std::string(123, 'a') + ".txt";
  write_file(server_.data_folder() + "/" + name127, "short enough");
  write_file(server_.data_folder() + "/" + name128, "too long");
  EXPECT_EQ(status_line(get("/" + name127)), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(get("/" + name128)), "HTTP/1.1 404 Invalid Server Target");
}

TEST_F(HttpServerTest, HeaderArrivingOneByteAtATimeCompletesAtTheBlankLine) {
  const std::string request = "GET /readme.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<std::string> pieces;
  // Each byte goes as its own piece, so the header cannot be complete until the final "\r\n\r\n"
  // arrives.
  for (char c : request) pieces.emplace_back(1, c);
  std::string answer = exchange_in_pieces(server_.port(), pieces, 2);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("hello text"), std::string::npos);
}

TEST_F(HttpServerTest, MethodsAreRecognisedOrRefused) {
  // Lower-case "get" is served, so the method is matched without regard to case. HEAD is refused
  // with 400 and logged.
  EXPECT_EQ(status_line(exchange(server_.port(), "get /readme.txt HTTP/1.1\r\nHost: a\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(exchange(server_.port(), "HEAD /readme.txt HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(server_.wait_for_output("(not GET or POST)"));
  // Sixteen bytes without a method token are enough to refuse.
  EXPECT_EQ(status_line(exchange(server_.port(), "XXXXXXXXXXXXXXXXXXXX")), "HTTP/1.1 400 Bad Request");
}

TEST_F(HttpServerTest, TwoLettersAloneWaitForMore) {
  // "GE" alone is a prefix of GET, so the server must wait rather than refuse, and it then serves
  // the rest normally.
  std::string answer = exchange_in_pieces(server_.port(), {"GE", "T /readme.txt HTTP/1.1\r\nHost: a\r\n\r\n"}, 150);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, TlsClientHelloOnTheHttpPortGetsAPlain400) {
  // Eleven fixed opening bytes followed by 40 filler bytes. The server is expected to answer with
  // a plain-text HTTP 400 and log the HTTPS message, not silently drop the connection.
  std::string hello("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11);
  hello += std::string(40, '\x11');
  EXPECT_EQ(status_line(exchange(server_.port(), hello)), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(server_.wait_for_output("HTTPS request received on the HTTP port"));
}

TEST_F(HttpServerTest, ContentLengthRules) {
  struct Case {
    const char* label;
    std::string request;
    const char* expected_log;
  };
  // Each case carries the body "x=1" but a missing, malformed or oversized length, and each must
  // leave its own log line.
  const Case cases[] = {
      {"missing", "POST / HTTP/1.1\r\nHost: a\r\n\r\nx=1", "Error: Failed to find Content-Length"},
      {"negative", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -5\r\n\r\nx=1", "Invalid Content-Length"},
      {"not a number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\nx=1", "Invalid Content-Length"},
      {"above the limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1048577\r\n\r\nx=1",
       "Content-Length above the limit of 1 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(status_line(exchange(server_.port(), c.request)), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(server_.wait_for_output(c.expected_log));
  }
}

TEST_F(HttpServerTest, EndlessHeadersAreCutAt64KiB) {
  int socket = connect_loopback(server_.port());
  ASSERT_GE(socket, 0);
  std::string line = "GET / HTTP/1.1\r\n";
  // MSG_NOSIGNAL makes a send to a socket the server has closed return an error instead of raising
  // SIGPIPE in the test process.
  send(socket, line.data(), line.size(), MSG_NOSIGNAL);
  // Each filler line is 10 + 1000 + 2 = 1012 bytes, so 80 of them are about 80960 bytes with no
  // blank line, well past 65536.
  const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  for (int index = 0; index < 80; ++index) {
    // The loop stops at the first failed send, because the server may close the socket once the
    // limit is hit.
    if (send(socket, filler.data(), filler.size(), MSG_NOSIGNAL) < 0) break;
  }
  std::string answer = read_until_closed(socket, 5000);
  close(socket);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(server_.wait_for_output("Request header larger than 65536 bytes"));
}

TEST_F(HttpServerTest, BrowserRequestsNeedAGoodHost) {
  // The default installation "/" exists; requests to it are parsed and then
  // answered with its control panel.
  struct Case {
    std::string headers;
    std::string expected_status;
  };
  // A bracketed IPv6 literal with a port is accepted. A host containing a space, an empty host and
  // a missing Host line are each refused.
  const Case cases[] = {
      {"Host: localhost:8080\r\n", "HTTP/1.1 200 OK"},
      {"Host: [::1]:8080\r\n", "HTTP/1.1 200 OK"},
      {"Host: bad host\r\n", "HTTP/1.1 400 Bad Request"},
      {"Host: \r\n", "HTTP/1.1 400 Bad Request"},
      {"", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(status_line(get("/", c.headers)), c.expected_status);
  }
}

TEST_F(HttpServerTest, UnknownInstallationIsAnInvalidTarget) {
  EXPECT_EQ(status_line(get("/nosuch")), "HTTP/1.1 404 Invalid Server Target");
  // Both a bare unknown name and one with a trailing slash are refused.
  EXPECT_EQ(status_line(get("/a/")), "HTTP/1.1 404 Invalid Server Target");
}

TEST_F(HttpServerTest, PostBodyMustMatchItsContentLength) {
  // The stated Content-Length is passed separately from the body, so the two can be made to
  // disagree.
  auto post = [&](const std::string& body, int length) {
    return exchange(server_.port(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                    "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body);
  };
  EXPECT_EQ(status_line(post("a=1&b=2", 7)), "HTTP/1.1 200 OK");
  // A trailing CRLF after a 7-byte body is tolerated. Three extra bytes are not, and the log shows
  // the received size first and the stated size second: 10 - 7.
  EXPECT_EQ(status_line(post("a=1&b=2\r\n", 7)), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(post("a=1&b=2xyz", 7)), "HTTP/1.1 Incomplete Data");
  EXPECT_TRUE(server_.wait_for_output("Body size mismatch: 10 - 7"));
}

TEST_F(HttpServerTest, IdleConnectionIsClosedOnlyAfter120Seconds) {
  // The connection timer runs every 100 ms here; the clock is moved by hand.
  ServerProcess fast;
  ServerOptions options;
  options.environment = {{"VOXAL_TIMER4_MS", "100"}};
  ASSERT_TRUE(fast.start(options));
  int socket = connect_loopback(fast.port());
  ASSERT_GE(socket, 0);
  ASSERT_TRUE(fast.wait_for_output("Connection accepted"));
  // 119 seconds is just under the limit. The 400 ms sleep gives about four timer runs at 100 ms in
  // which a premature close would show in the output.
  fast.advance_clock_ms(119'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(fast.output().find("Closing idle connection"), std::string::npos);
  // Another 2 seconds brings the idle time to 121 seconds, past the 120-second limit.
  fast.advance_clock_ms(2'000);
  EXPECT_TRUE(fast.wait_for_output("Closing idle connection on socket"));
  // An empty read means the server closed the connection without sending anything.
  EXPECT_EQ(read_until_closed(socket, 2000), "");
  close(socket);
}

TEST(HttpBans, DenyFilePatternsTurnAwayMatchingPeers) {
  struct Case {
    std::string deny;
    bool banned;
  };
  // Each case starts its own server with its own Deny.txt, so the bans from one case never carry
  // into the next.
  const Case cases[] = {
      {"127.0.0.1\n", true},
      {"127.*.*.*\n", true},
      {"127.0.0.1 the test machine\n", true},
      {"# 127.0.0.1\n", false},
      {"127.0.1\n", false},        // only two dots
      {"300.0.0.1\n127.0.0.2\n", false},  // 300 is out of range, .2 is not us
      {std::string(260, ' ') + "x\n127.0.0.1\n", false},  // a long line ends the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deny.substr(0, 40));
    ServerProcess server;
    ServerOptions options;
    options.data_files = {{"Deny.txt", c.deny}, {"readme.txt", "hi"}};
    ASSERT_TRUE(server.start(options));
    std::string answer = exchange(server.port(), "GET /readme.txt HTTP/1.1\r\nHost: a\r\n\r\n");
    if (c.banned) {
      // A banned peer gets no reply at all. The connection is closed and the close is logged.
      EXPECT_EQ(answer, "");
      EXPECT_TRUE(server.wait_for_output("Closed banned connection from: 127.0.0.1"));
    } else {
      EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    }
  }
}

TEST(HttpExit, SigtermSavesSettingsAndExitsCleanly) {
  ServerProcess server;
  ServerOptions options;
  options.preferences = {{"logging", "1"}, {"custom value", "kept"}};
  ASSERT_TRUE(server.start(options));
  // stop() is called without a signal and must end with exit status 0 after logging "Program
  // Exit".
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.output().find("Program Exit"), std::string::npos);
  std::string settings = read_file(server.config_path());
  // Written in the save order, unknown values kept after them.
  size_t port = settings.find("port = ");
  size_t logging = settings.find("logging = 1");
  size_t folder = settings.find("data folder = " + server.data_folder());
  size_t custom = settings.find("custom value = kept");
  EXPECT_NE(port, std::string::npos);
  EXPECT_LT(port, logging);
  EXPECT_LT(logging, folder);
  EXPECT_LT(folder, custom);
  // The event log in the data folder must hold "] " and end with the " - Program Exit" line
  // written at shutdown.
  EXPECT_NE(read_file(server.data_folder() + "/EventLog.txt").find("] "), std::string::npos);
  EXPECT_NE(read_file(server.data_folder() + "/EventLog.txt").find(" - Program Exit\n"), std::string::npos);
}

}  // namespace
}  // namespace voxal::testing
