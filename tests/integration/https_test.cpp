// The real server with HTTPS beside HTTP: the same answers over TLS 1.2 and
// 1.3 as over plain HTTP, requests that arrive in many TLS records, handshake
// failures and their causes, certificate reloading and expiry while running,
// and the redirect of browsers from HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <openssl/ssl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "tests/support/certificates.h"
#include "tests/support/server_process.h"
#include "tests/support/tls_client.h"

namespace voxal::testing {
namespace {

constexpr int64_t kDay = 86400;

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

int count_of(const std::string& text, const std::string& part) {
  int found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

class HttpsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary folder, so certificate files written or damaged by one test
    // never reach another.
    folder_ = make_temporary_folder("voxal-https-it");
    ASSERT_FALSE(folder_.empty());
    // The starting certificate names two hosts; the reload test checks for exactly this pair,
    // "localhost, first.example.test", before and after the broken files.
    TestCertificate certificate({.dns_names = {"localhost", "first.example.test"}});
    // The pair is written under the base name "server", which start() turns into the server.crt
    // and server.key paths it passes to the server.
    ASSERT_TRUE(certificate.write_pair(folder_, "server"));
  }
  void TearDown() override { remove_folder(folder_); }

  // Starts the server with HTTPS on a free port and the pair in folder_.
  void start(std::map<std::string, std::string> extra = {}, std::map<std::string, std::string> environment = {}) {
    // free_port() is called on every start, so the HTTPS port is fresh each time while the HTTP
    // port comes from server_.port().
    https_port_ = free_port();
    ServerOptions options;
    options.preferences = {{"https", "1"},
                           {"https port", std::to_string(https_port_)},
                           {"https cert file", folder_ + "/server.crt"},
                           {"https key file", folder_ + "/server.key"}};
    // The extras are applied after the defaults, so a caller can add preferences or replace any of
    // the four HTTPS ones.
    for (const auto& [name, value] : extra) options.preferences[name] = value;
    options.environment = std::move(environment);
    // The three files differ in kind: a 10-byte text file, a 20 KiB page, and a 1500-byte icon
    // made of one non-text byte repeated.
    options.data_files = {{"readme.txt", "hello text"},
                          {"page.html", std::string(20 * 1024, 'p')},
                          {"favicon.ico", std::string(1500, '\x42')}};
    ASSERT_TRUE(server_.start(options)) << server_.output();
    // Tests connect only after this line names the port, so no request can reach the HTTPS port
    // before it listens.
    ASSERT_TRUE(server_.wait_for_output("HTTPS started on port " + std::to_string(https_port_))) << server_.output();
  }

  std::string folder_;
  int https_port_ = 0;
  ServerProcess server_;
};

TEST_F(HttpsServerTest, TlsClientsGetExactlyTheHttpAnswers) {
  start();
  // A TLS record carries at most 16 KiB of plaintext, so this 150 KiB body needs at least ten
  // records (150 / 16 = 9.4, rounded up).
  const std::string post_body(150 * 1024, 'b');
  const std::string requests[] = {
      "GET /readme.txt HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET /?CMD=LISTTOP&BOOK=Nosuch HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET /EventLog.txt HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "HEAD /readme.txt HTTP/1.1\r\nHost: localhost\r\n\r\n",
      // Pages name their own scheme (links, the secure-connection link), so
      // the posts go where both answers are the same.
      "POST /nosuch HTTP/1.1\r\nHost: localhost\r\n\r\na=1",
      // Larger than one TLS record: the body arrives in many reads.
      "POST /nosuch HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(post_body.size()) + "\r\n\r\n" + post_body,
  };
  struct Version {
    const char* label;
    int version;
  };
  // Each request is sent once pinned to TLS 1.2 and once to TLS 1.3, and the negotiated protocol
  // must match the label.
  const Version versions[] = {{"TLSv1.2", TLS1_2_VERSION}, {"TLSv1.3", TLS1_3_VERSION}};
  for (const std::string& request : requests) {
    // The plain HTTP answer is fetched once per request and serves as the expected bytes for both
    // TLS versions.
    const std::string plain = exchange(server_.port(), request);
    ASSERT_FALSE(plain.empty());
    for (const Version& version : versions) {
      SCOPED_TRACE(std::string(version.label) + ": " + request.substr(0, 40));
      TlsClientOptions options;
      // Setting the minimum and maximum to the same value leaves the client a single version to
      // offer, so the handshake either uses it or fails.
      options.min_version = options.max_version = version.version;
      TlsResult result = tls_exchange(https_port_, request, options);
      ASSERT_TRUE(result.handshake_ok) << result.error;
      EXPECT_EQ(result.protocol, version.label);
      // The whole answer must match byte for byte, not just the status line, so headers and bodies
      // must come out the same over TLS.
      EXPECT_EQ(result.answer, plain);
    }
  }
  // Every connection was closed again (the last lines may still be on their way).
  for (int wait = 0; wait < 200; ++wait) {
    // Open and closed connections are counted from the server's own log lines, polling every 10 ms
    // for up to 2 s until the two counts agree.
    if (count_of(server_.output(), "Connection accepted on socket") == count_of(server_.output(), "Closing socket:")) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count_of(server_.output(), "Connection accepted on socket"),
            count_of(server_.output(), "Closing socket:"));
}

TEST_F(HttpsServerTest, RequestInSmallRecordsWithPausesCompletes) {
  start();
  const std::string request = "GET /readme.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<std::string> pieces;
  // The 45-byte request is cut into nine 5-byte pieces, each sent separately with a 5 ms pause
  // between them.
  for (size_t at = 0; at < request.size(); at += 5) pieces.push_back(request.substr(at, 5));
  TlsClientOptions options;
  options.pause_between_pieces_ms = 5;
  TlsResult result = tls_exchange_in_pieces(https_port_, pieces, options);
  ASSERT_TRUE(result.handshake_ok) << result.error;
  // Content-Length 10 is the length of "hello text", the readme file set up in start().
  EXPECT_EQ(result.answer, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nhello text");
}

TEST_F(HttpsServerTest, HandshakeFailuresNameTheirLikelyCause) {
  start();
  // Plain HTTP to the HTTPS port.
  EXPECT_EQ(exchange(https_port_, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"), "");
  EXPECT_TRUE(server_.wait_for_output(
      ": the client sent plain HTTP to the HTTPS port (address should start with https://) [OpenSSL: http request]"))
      << server_.output();

  struct Case {
    const char* label;
    TlsClientOptions options;
  };
  TlsClientOptions tls11;
  tls11.min_version = TLS1_VERSION;
  tls11.max_version = TLS1_1_VERSION;
  // "@SECLEVEL=0" lowers OpenSSL's security level so the client is allowed to offer TLS 1.0 and
  // 1.1 with legacy suites.
  tls11.cipher_list = "ALL:@SECLEVEL=0";
  TlsClientOptions old_ciphers;
  old_ciphers.max_version = TLS1_2_VERSION;
  // This client stops at TLS 1.2 and offers only these three suites; the expected log line shows
  // that the server shares none of them.
  old_ciphers.cipher_list = "AES128-SHA:AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA";
  for (const Case& c : {Case{"TLS 1.1 only", tls11}, Case{"no shared TLS 1.2 cipher", old_ciphers}}) {
    SCOPED_TRACE(c.label);
    // The count is taken before each case, so each failed handshake must add exactly one
    // explanatory line, neither none nor a duplicate.
    const int before = count_of(server_.output(), "the client only supports older TLS versions or ciphers");
    TlsResult result = tls_exchange(https_port_, "GET / HTTP/1.1\r\n\r\n", c.options);
    EXPECT_FALSE(result.handshake_ok);
    // The log line can arrive after the client has seen the failure, so the count is polled for up
    // to 2 s (200 × 10 ms).
    for (int wait = 0; wait < 200; ++wait) {
      if (count_of(server_.output(), "the client only supports older TLS versions or ciphers") > before) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count_of(server_.output(), "the client only supports older TLS versions or ciphers"), before + 1)
        << server_.output();
  }

  // A client that gives up in the middle of the handshake.
  const std::string gave_up = "HTTPS handshake failed on socket ";
  const int failures_before = count_of(server_.output(), gave_up);
  int socket = connect_loopback(https_port_);
  ASSERT_GE(socket, 0);
  // Eleven bytes are sent as the opening of a handshake that is never completed, and then the
  // socket is closed.
  const std::string partial_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  ASSERT_EQ(write(socket, partial_hello.data(), partial_hello.size()), static_cast<ssize_t>(partial_hello.size()));
  // The pause gives the server time to read the partial bytes, so the close lands during the
  // handshake rather than before it starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  close(socket);
  for (int wait = 0; wait < 200 && count_of(server_.output(), gave_up) == failures_before; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count_of(server_.output(), gave_up), failures_before + 1) << server_.output();
  // Only TLS 1.2 and 1.3 are offered; HTTP still answers throughout.
  EXPECT_EQ(status_line(exchange(server_.port(), "GET /readme.txt HTTP/1.1\r\nHost: a\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(HttpsServerTest, HttpsPortEqualToHttpPortLeavesHttpAlone) {
  // Both the HTTP "port" preference and the "https port" preference below name this same free
  // port.
  const int port = free_port();
  ServerOptions options;
  options.pass_port = false;
  options.preferences = {{"port", std::to_string(port)},
                         {"https", "1"},
                         {"https port", std::to_string(port)},
                         {"https cert file", folder_ + "/server.crt"},
                         {"https key file", folder_ + "/server.key"}};
  options.data_files = {{"readme.txt", "hello text"}};
  ASSERT_TRUE(server_.start(options));
  ASSERT_TRUE(server_.wait_for_output("HTTPS not started: the HTTPS port (" + std::to_string(port) +
                                      ") must be different from the HTTP port"))
      << server_.output();
  EXPECT_EQ(status_line(exchange(port, "GET /readme.txt HTTP/1.1\r\nHost: a\r\n\r\n")), "HTTP/1.1 200 OK");
  // The whole output is searched, so HTTPS must not have started at any point, not merely after
  // the refusal line.
  EXPECT_EQ(server_.output().find("HTTPS started"), std::string::npos);
}

TEST_F(HttpsServerTest, RenewedCertificateIsServedAndBrokenOneIgnored) {
  // The minute timer runs every 100 ms.
  start({}, {{"VOXAL_TIMER4_MS", "100"}});
  // peer_names is read from the certificate the server presents, which is how each step tells the
  // old certificate from the new one.
  EXPECT_EQ(tls_exchange(https_port_, "GET /readme.txt HTTP/1.1\r\nHost: a\r\n\r\n").peer_names,
            "localhost, first.example.test");

  // A broken pair, written long enough ago: one failure, the old certificate stays.
  write_file(folder_ + "/server.crt", "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  // Backdating both files by 120 s makes them old enough to load at once, so the single failure
  // shows up within a few timer runs.
  ASSERT_TRUE(set_file_time(folder_ + "/server.crt", now_seconds() - 120));
  ASSERT_TRUE(set_file_time(folder_ + "/server.key", now_seconds() - 120));
  ASSERT_TRUE(server_.wait_for_output("certificate files changed but could not be loaded")) << server_.output();
  // Half a second is about five 100 ms timer runs; the failure must still be logged only once, so
  // unchanged broken files are not retried and reported on each run.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(count_of(server_.output(), "certificate files changed but could not be loaded"), 1);
  TlsResult during = tls_exchange(https_port_, "GET /readme.txt HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(during.peer_names, "localhost, first.example.test");
  EXPECT_EQ(status_line(during.answer), "HTTP/1.1 200 OK");

  // A good pair written just now waits until the server's clock says both
  // files are 30 seconds old.
  TestCertificate renewed({.dns_names = {"renewed.example.test"}});
  ASSERT_TRUE(renewed.write_pair(folder_, "server"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The renewed files are new, so after 500 ms they must not have been loaded yet.
  EXPECT_EQ(server_.output().find("HTTPS certificate reloaded"), std::string::npos);
  // Moving the server clock 31 s forward passes the 30-second age without the test having to wait
  // in real time.
  server_.advance_clock_ms(31'000);
  ASSERT_TRUE(server_.wait_for_output("HTTPS certificate reloaded: renewed.example.test (expires ")) << server_.output();
  TlsResult after = tls_exchange(https_port_, "GET /readme.txt HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(after.peer_names, "renewed.example.test");
  EXPECT_EQ(status_line(after.answer), "HTTP/1.1 200 OK");
}

TEST_F(HttpsServerTest, BrowsersOnHttpAreSentToHttpsWhileItIsUsable) {
  // Ten days minus an hour leaves 9 days 23 hours; the expected warning reads "9 day(s)", so
  // partial days are dropped.
  TestCertificate soon({.dns_names = {"localhost"}, .not_after = now_seconds() + 10 * kDay - 3600});
  ASSERT_TRUE(soon.write_pair(folder_, "server"));
  start({{"https redirect", "1"}}, {{"VOXAL_TIMER4_MS", "100"}});
  EXPECT_TRUE(server_.wait_for_output(
      "Warning: the HTTPS certificate expires in 9 day(s). Check that certificate renewal is working."))
      << server_.output();

  // The Host header carries the HTTP port, and the Location must replace it with the HTTPS port
  // while keeping the path and query unchanged.
  const std::string host = "localhost:" + std::to_string(server_.port());
  const std::string body = "<html><body>This page has moved to a secure (HTTPS) address.</body></html>";
  EXPECT_EQ(exchange(server_.port(), "GET /?CMD=LIST&PAGE=2 HTTP/1.1\r\nHost: " + host + "\r\n\r\n"),
            "HTTP/1.1 302 Found\r\nLocation: https://localhost:" + std::to_string(https_port_) +
                "/?CMD=LIST&PAGE=2\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nCache-Control: no-store\r\n\r\n" + body);
  EXPECT_EQ(status_line(exchange(server_.port(), "GET /?CMD=LIST HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n")),
            "HTTP/1.1 302 Found");
  EXPECT_NE(exchange(server_.port(), "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n")
                .find("Location: https://[::1]:" + std::to_string(https_port_) + "/\r\n"),
            std::string::npos);
  // Not redirected: a POST, anything over HTTPS already, static files alike.
  EXPECT_EQ(status_line(exchange(server_.port(), "POST / HTTP/1.1\r\nHost: " + host +
                                                     "\r\nContent-Length: 3\r\n\r\na=1")),
            "HTTP/1.1 200 OK");
  // The same control-panel GET sent over TLS is answered directly, so a request is redirected only
  // when it arrives over plain HTTP.
  EXPECT_EQ(status_line(tls_exchange(https_port_, "GET /?CMD=CPANEL HTTP/1.1\r\nHost: " + host + "\r\n\r\n").answer),
            "HTTP/1.1 200 OK");

  // Eleven days on the certificate has expired: no more redirects, and the
  // warning changes its wording.
  server_.advance_clock_ms(11 * kDay * 1000);
  ASSERT_TRUE(server_.wait_for_output("Warning: the HTTPS certificate has EXPIRED.")) << server_.output();
  // Once the certificate has expired, the GET that was redirected before is served over plain
  // HTTP.
  EXPECT_EQ(status_line(exchange(server_.port(), "GET /?CMD=CPANEL HTTP/1.1\r\nHost: " + host + "\r\n\r\n")),
            "HTTP/1.1 200 OK");
}

TEST_F(HttpsServerTest, RedirectUsesThePublicAddressWhenSet) {
  // With the trailing slash in the public URL, the expected Location joins it to "/?CMD=LIST" with
  // a single slash and leaves out the HTTPS port.
  start({{"https redirect", "1"}, {"https public url", "voxal.example.org/"}});
  EXPECT_NE(exchange(server_.port(), "GET /?CMD=LIST HTTP/1.1\r\nHost: localhost\r\n\r\n")
                .find("\r\nLocation: https://voxal.example.org/?CMD=LIST\r\n"),
            std::string::npos);
}

// The listener as an outside scanner sees it (scripts/tls-scan.sh runs sslscan).
TEST(HttpsScan, OnlyTls12And13WithTheListedSuites) {
  // "command -v" exits non-zero when sslscan is absent, so the test is skipped rather than failed.
  if (system("command -v sslscan >/dev/null 2>&1") != 0) GTEST_SKIP() << "sslscan is not installed";
  const std::string command = std::string("bash ") + VOXAL_SOURCE_DIR + "/scripts/tls-scan.sh " + VOXAL_BINARY +
                              " > /dev/null 2>&1";
  // The script's output is thrown away; only its exit status decides, and the message gives the
  // command for reading the report.
  EXPECT_EQ(system(command.c_str()), 0) << "run " << command << " to see the report";
}

}  // namespace
}  // namespace voxal::testing
