// The HTTPS layer in process: context creation and its failure texts, the
// certificate summary, expiry warnings and reloading under a manual clock,
// status texts, TLS record I/O over a socket pair, the redirect and the
// address helpers.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "server/core/clock.h"
#include "server/core/connection.h"
#include "server/core/event_log.h"
#include "server/core/event_loop.h"
#include "server/core/https.h"
#include "server/core/settings.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "tests/support/certificates.h"
#include "tests/support/server_process.h"

namespace voxal {
namespace {

using testing::CertificateSpec;
using testing::TestCertificate;

// Seconds in one day, used to place certificate validity around t0_.
constexpr int64_t kDay = 86400;

// Collects event lines in place of the console. count tells how many lines contain the text, each
// line counting once however often it repeats the text.
class LineSink : public ConsoleSink {
 public:
  void event_line(const SystemTime&, std::string_view text) override { lines.emplace_back(text); }
  void command_line(std::string_view) override {}
  void connection_closed(uint32_t, uint32_t, uint32_t) override {}
  int count(const std::string& text) const {
    int found = 0;
    for (const std::string& line : lines) found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
  }
  std::vector<std::string> lines;
};

// 10:00 local time on a fixed day, so that day boundaries are known.
int64_t ten_in_the_morning() {
  // tm_mon counts from 0. With tm_isdst at -1, mktime decides for itself whether daylight saving
  // applies to that local time.
  tm parts{};
  parts.tm_year = 2026 - 1900;
  parts.tm_mon = 2;
  parts.tm_mday = 10;
  parts.tm_hour = 10;
  parts.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&parts));
}

class HttpsTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that writing to a closed peer returns an error instead of ending the
  // test process. All certificates are made once per suite, with validity measured from t0_.
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    t0_ = ten_in_the_morning();
    folder_ = testing::make_temporary_folder("voxal-https-unit");
    auto make = [](const std::string& stem, CertificateSpec spec) {
      // A zero bound means the default: valid from one day before t0_ until 90 days after.
      if (spec.not_before == 0) spec.not_before = t0_ - kDay;
      if (spec.not_after == 0) spec.not_after = t0_ + 90 * kDay;
      TestCertificate certificate(spec);
      ASSERT_TRUE(certificate.write_pair(folder_, stem)) << stem;
      // Only the valid pair also gets a DER copy and a password-protected key, for the refusal
      // cases.
      if (stem == "valid") {
        ASSERT_TRUE(certificate.write_certificate_der(folder_ + "/valid.der"));
        ASSERT_TRUE(certificate.write_key_pem(folder_ + "/valid-encrypted.key", "secret"));
      }
    };
    make("valid", {.common_name = "localhost", .dns_names = {"localhost", "www.example.test"}});
    make("renewed", {.common_name = "renewed", .dns_names = {"renewed.example.test"}});
    make("ten-days", {.dns_names = {"soon.example.test"}, .not_after = t0_ + 10 * kDay});
    // Fourteen days plus an hour, so exactly 14 whole days remain at t0_ and only 13 remain 3601
    // seconds later.
    make("fourteen-days", {.dns_names = {"later.example.test"}, .not_after = t0_ + 14 * kDay + 3600});
    // Expired since one hour less than two days before t0_, which sets the date in its refusal
    // text.
    make("expired", {.not_before = t0_ - 30 * kDay, .not_after = t0_ - 2 * kDay + 3600});
    std::vector<std::string> thirty;
    for (int index = 1; index <= 30; ++index) {
      thirty.push_back("name-" + std::string(index < 10 ? "0" : "") + std::to_string(index) + ".example.test");
    }
    // Thirty names are more than the summary text can hold, so this pair shows where it cuts off;
    // its common name is ignored because DNS names exist.
    make("thirty-names", {.common_name = "ignored", .dns_names = thirty});
    make("common-name-only", {.common_name = "only.example.test", .dns_names = {}});
    make("no-name", {.common_name = "", .dns_names = {}});
    // Two RSA pairs with different keys, for a mismatch between keys of the same type.
    make("rsa-one", {.rsa = true});
    make("rsa-two", {.rsa = true});
  }
  static void TearDownTestSuite() { testing::remove_folder(folder_); }

  void SetUp() override {
    // The manual clock is installed before anything reads the time, so every check sees t0_ until
    // a test advances it.
    clock_.set_unix_ms(t0_ * 1000);
    set_clock(&clock_);
    attach_console_sink(&sink_);
    ASSERT_TRUE(loop_.init());
    set_server_event_loop(&loop_);
    // Settings are reset and given free ports, so a test never depends on ports or files left by
    // an earlier one.
    settings() = ServerSettings{};
    settings().http_port = static_cast<uint16_t>(testing::free_port());
    settings().https_port = testing::free_port();
  }

  void TearDown() override {
    // Also frees connections that tests added without starting the server.
    StopServer();
    // The sink and the clock are detached in reverse order of SetUp, once the server no longer
    // runs, so no later test writes into this fixture's objects.
    settings() = ServerSettings{};
    attach_console_sink(nullptr);
    set_clock(nullptr);
  }

  static std::string path(const std::string& name) { return folder_ + "/" + name; }

  // Starts HTTP and HTTPS with the pair stem.crt / stem.key.
  void start(const std::string& stem) {
    // StartServer returns true even when HTTPS fails to start (see the start-problem cases), so
    // tests check IsHttpsRunning separately.
    settings().https_enabled = 1;
    copy_field(settings().https_cert_file, path(stem + ".crt").c_str());
    copy_field(settings().https_key_file, path(stem + ".key").c_str());
    ASSERT_TRUE(StartServer());
  }

  std::string status_text() {
    char text[600];
    HttpsStatusText(text, sizeof text);
    return text;
  }

  // These are shared by every test in the suite and set once in SetUpTestSuite.
  static inline std::string folder_;
  static inline int64_t t0_ = 0;
  ManualClock clock_;
  LineSink sink_;
  EventLoop loop_;
};

// Every case must return null and replace the "stale" text with its own reason, which shows the
// error buffer is always rewritten on failure.
TEST_F(HttpsTest, ContextRefusesBadFilesWithTheirReason) {
  struct Case {
    const char* label;
    std::string certificate;
    std::string key;
    std::string reason;
  };
  const Case cases[] = {
      {"missing certificate", path("none.crt"), path("valid.key"), "the certificate file was not found"},
      {"missing key", path("valid.crt"), path("none.key"), "the private key file was not found"},
      {"DER certificate", path("valid.der"), path("valid.key"),
       "the certificate file could not be read (it is not a PEM file of the right kind)"},
      {"key given as certificate", path("valid.key"), path("valid.key"),
       "the certificate file could not be read (it is not a PEM file of the right kind)"},
      {"certificate given as key", path("valid.crt"), path("valid.crt"),
       "the private key file could not be read (it is not a PEM file of the right kind)"},
      {"encrypted key", path("valid.crt"), path("valid-encrypted.key"),
       "the private key file is password protected (use a key file without a password)"},
      // Same key type: OpenSSL refuses the key itself (key values mismatch).
      {"other RSA key", path("rsa-one.crt"), path("rsa-two.key"), "the private key does not match the certificate"},
      // Other key type: the key loads and the final check refuses the pair.
      {"EC key for RSA certificate", path("rsa-one.crt"), path("valid.key"),
       "the private key does not match the certificate"},
      {"expired", path("expired.crt"), path("expired.key"),
       "the certificate expired on " + certificate_date_text(t0_ - 2 * kDay + 3600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CertificateInfo info;
    char error[kTlsErrorSize] = "stale";
    SSL_CTX* context = CreateTlsContext(c.certificate.c_str(), c.key.c_str(), info, error);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(std::string(error), c.reason);
    // Nothing may be left for the next connection's error report.
    EXPECT_EQ(ERR_peek_error(), 0u);
    // The context is null here, and SSL_CTX_free ignores a null pointer.
    SSL_CTX_free(context);
  }
}

// The context needs at least TLS 1.2, and a maximum of 0 leaves the upper version open. Partial
// writes and a moving write buffer let a nonblocking send be retried with a different buffer.
TEST_F(HttpsTest, ContextHasTheListedSettings) {
  CertificateInfo info;
  char error[kTlsErrorSize] = "";
  SSL_CTX* context = CreateTlsContext(path("valid.crt").c_str(), path("valid.key").c_str(), info, error);
  ASSERT_NE(context, nullptr) << error;
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(context), 0);
  const uint64_t options = SSL_CTX_get_options(context);
  EXPECT_TRUE(options & SSL_OP_NO_RENEGOTIATION);
  EXPECT_TRUE(options & SSL_OP_CIPHER_SERVER_PREFERENCE);
  EXPECT_TRUE(options & SSL_OP_IGNORE_UNEXPECTED_EOF);
  const long modes = SSL_CTX_get_mode(context);
  EXPECT_TRUE(modes & SSL_MODE_ENABLE_PARTIAL_WRITE);
  EXPECT_TRUE(modes & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Every TLS 1.2 suite on offer uses ECDHE or DHE with AES-GCM or ChaCha20.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
  int tls12 = 0;
  for (int index = 0; index < sk_SSL_CIPHER_num(ciphers); ++index) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, index);
    // Only the TLS 1.2 suites are checked; TLS 1.3 entries are skipped.
    if (std::strcmp(SSL_CIPHER_get_version(cipher), "TLSv1.3") == 0) continue;
    ++tls12;
    const std::string name = SSL_CIPHER_get_name(cipher);
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.rfind("ECDHE-", 0) == 0 || name.rfind("DHE-", 0) == 0);
    EXPECT_TRUE(name.find("GCM") != std::string::npos || name.find("CHACHA20") != std::string::npos);
  }
  EXPECT_GT(tls12, 0);
  SSL_CTX_free(context);
}

// The names text joins the DNS names with ", ". The short name is the first name plus "N more",
// the common name is used only when there are no DNS names, and "(no name)" appears when there is
// neither. With thirty names, 13 names take 20 + 12 * 22 = 284 characters and ", ..." brings that
// to 289. A fourteenth name would bring it to 306.
TEST_F(HttpsTest, CertificateSummaryNamesAndExpiry) {
  struct Case {
    const char* stem;
    std::string names;
    std::string short_name;
  };
  std::string thirteen;
  for (int index = 1; index <= 13; ++index) {
    thirteen += (index > 1 ? ", " : "") + std::string("name-") + (index < 10 ? "0" : "") + std::to_string(index) +
                ".example.test";
  }
  const Case cases[] = {
      {"valid", "localhost, www.example.test", "localhost + 1 more"},
      {"renewed", "renewed.example.test", "renewed.example.test"},
      // The names text stops before it would reach 300 characters.
      {"thirty-names", thirteen + ", ...", "name-01.example.test + 29 more"},
      {"common-name-only", "only.example.test", "only.example.test"},
      {"no-name", "(no name)", "(no name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    CertificateInfo info;
    char error[kTlsErrorSize] = "";
    SSL_CTX* context =
        CreateTlsContext(path(std::string(c.stem) + ".crt").c_str(), path(std::string(c.stem) + ".key").c_str(), info,
                         error);
    ASSERT_NE(context, nullptr) << error;
    EXPECT_EQ(std::string(info.names), c.names);
    EXPECT_LT(std::strlen(info.names), 300u);
    EXPECT_EQ(std::string(info.short_name), c.short_name);
    // Every stem here uses the default end of validity.
    EXPECT_EQ(info.expires, t0_ + 90 * kDay);
    SSL_CTX_free(context);
  }
}

// A time of 0 or below counts as unknown. Any other time gives a UTC calendar date: 86399 is still
// the first day, and one second before a midnight boundary gives the previous date.
TEST(CertificateDate, UtcCalendarDateOrUnknown) {
  EXPECT_EQ(certificate_date_text(0), "(unknown)");
  EXPECT_EQ(certificate_date_text(-86400), "(unknown)");
  EXPECT_EQ(certificate_date_text(86399), "1970-01-01");
  EXPECT_EQ(certificate_date_text(1'767'225'600), "2026-01-01");
  EXPECT_EQ(certificate_date_text(1'767'225'599), "2025-12-31");
}

// A good start logs the loaded certificate and the port once each, and the status shows port,
// short name and expiry date. After StopServer, the listener socket reads -1.
TEST_F(HttpsTest, StartLogsTheCertificateAndRuns) {
  start("valid");
  EXPECT_EQ(sink_.count("HTTPS certificate loaded: localhost, www.example.test (expires " +
                        certificate_date_text(t0_ + 90 * kDay) + ")"),
            1);
  EXPECT_EQ(sink_.count("HTTPS started on port " + std::to_string(settings().https_port)), 1);
  EXPECT_TRUE(IsHttpsRunning());
  EXPECT_TRUE(IsHttpsUsable());
  EXPECT_GE(https_listener_socket(), 0);
  EXPECT_EQ(status_text(), "Running on port " + std::to_string(settings().https_port) +
                               ".\nCertificate: localhost + 1 more\nExpires " + certificate_date_text(t0_ + 90 * kDay));
  StopServer();
  EXPECT_FALSE(IsHttpsRunning());
  EXPECT_EQ(https_listener_socket(), -1);
  EXPECT_EQ(status_text(), "The server is stopped.");
}

// In every case StartServer still returns true because HTTP runs. Each case breaks one setting,
// checks the log and the status, and stops the server before the next case.
TEST_F(HttpsTest, StartProblemsLeaveHttpRunningAndExplainThemselves) {
  struct Case {
    const char* label;
    std::string log;
    std::string status;
  };
  // Each case changes one thing in working settings.
  auto reset = [&]() {
    settings().https_enabled = 1;
    settings().https_port = testing::free_port();
    copy_field(settings().https_cert_file, path("valid.crt").c_str());
    copy_field(settings().https_key_file, path("valid.key").c_str());
  };
  {
    SCOPED_TRACE("same port as HTTP");
    sink_.lines.clear();
    reset();
    settings().https_port = settings().http_port;
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(sink_.count("HTTPS not started: the HTTPS port (" + std::to_string(settings().http_port) +
                          ") must be different from the HTTP port"),
              1);
    EXPECT_EQ(status_text(), "Not running: the HTTPS port must be different from the HTTP port");
    StopServer();
  }
  {
    SCOPED_TRACE("files not set");
    sink_.lines.clear();
    reset();
    settings().https_key_file[0] = '\0';
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(sink_.count("HTTPS: the certificate file and/or private key file is not set"), 1);
    EXPECT_EQ(status_text(), "Not running: the certificate file and/or private key file is not set");
    StopServer();
  }
  {
    SCOPED_TRACE("unreadable pair");
    sink_.lines.clear();
    reset();
    copy_field(settings().https_key_file, path("valid-encrypted.key").c_str());
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(sink_.count("HTTPS: could not load the certificate: the private key file is password protected"), 1);
    EXPECT_EQ(sink_.count("HTTPS: certificate file: " + path("valid.crt")), 1);
    EXPECT_EQ(sink_.count("HTTPS: private key file: " + path("valid-encrypted.key")), 1);
    EXPECT_EQ(sink_.count("HTTPS not started (HTTP is still running)"), 1);
    EXPECT_EQ(status_text(), "Not running: the private key file is password protected (use a key file without a "
                             "password)");
    StopServer();
  }
  {
    SCOPED_TRACE("port taken");
    sink_.lines.clear();
    reset();
    const int taken_port = settings().https_port;
    // HTTP is moved to another free port before the HTTPS port is held by a separate listener.
    settings().http_port = static_cast<uint16_t>(testing::free_port());
    int blocker = open_listener(taken_port);
    ASSERT_GE(blocker, 0);
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(sink_.count("HTTPS not started: could not open port " + std::to_string(taken_port) +
                          " (HTTP is still running)"),
              1);
    EXPECT_EQ(status_text(), "Not running: port " + std::to_string(taken_port) +
                                 " could not be opened (another program may be using it)");
    EXPECT_FALSE(IsHttpsRunning());
    close_listener(blocker);
    StopServer();
  }
  // With HTTPS switched off, the status says so instead of giving a reason.
  settings().https_enabled = 0;
  ASSERT_TRUE(StartServer());
  EXPECT_EQ(status_text(), "HTTPS is off.");
}

// The warning is logged at load and then at most once per calendar day of the manual clock. After
// 13 h 59 min it is 23:59 on the same day, so nothing new appears. Two minutes later a new day has
// begun and two Housekeeping calls add exactly one line, with 9 whole days left. Past the expiry
// the text changes and HTTPS keeps running but is no longer usable.
TEST_F(HttpsTest, ExpiryWarningAtLoadThenOncePerCalendarDay) {
  const std::string warning = "Warning: the HTTPS certificate expires in ";
  start("ten-days");
  EXPECT_EQ(sink_.count(warning + "10 day(s). Check that certificate renewal is working."), 1);
  // The status ends in " (soon)", which is 7 characters.
  EXPECT_EQ(status_text().substr(status_text().size() - 7), " (soon)");

  clock_.advance_ms((13 * 3600 + 59 * 60) * 1000LL);  // 23:59 the same day
  Housekeeping();
  EXPECT_EQ(sink_.count(warning), 1);

  clock_.advance_ms(2 * 60 * 1000LL);  // 00:01 the next day
  Housekeeping();
  Housekeeping();
  EXPECT_EQ(sink_.count(warning + "9 day(s)."), 1);
  EXPECT_EQ(sink_.count(warning), 2);

  // Past the expiry the wording changes, still once a day.
  clock_.advance_ms(10 * kDay * 1000LL);
  Housekeeping();
  Housekeeping();
  EXPECT_EQ(sink_.count("Warning: the HTTPS certificate has EXPIRED. Browsers and Kesto Clients will refuse HTTPS "
                        "connections until it is renewed."),
            1);
  EXPECT_FALSE(IsHttpsUsable());
  EXPECT_TRUE(IsHttpsRunning());
  EXPECT_EQ(status_text().substr(status_text().size() - 10), " (EXPIRED)");
}

// At load exactly 14 whole days remain, so there is no warning and no "(soon)" in the status.
TEST_F(HttpsTest, NoWarningWithFourteenDaysOrMoreLeft) {
  start("fourteen-days");
  Housekeeping();
  EXPECT_EQ(sink_.count("Warning: the HTTPS certificate"), 0);
  EXPECT_EQ(status_text().find("(soon)"), std::string::npos);
  // One hour later only 13 full days remain.
  clock_.advance_ms(3601 * 1000LL);
  Housekeeping();
  EXPECT_EQ(sink_.count("Warning: the HTTPS certificate expires in 13 day(s)."), 1);
}

// Runs the server on copies in a live folder so that tests can overwrite them. The first pair is
// dated an hour before t0_, so it counts as settled from the start.
class HttpsReloadTest : public HttpsTest {
 protected:
  void SetUp() override {
    HttpsTest::SetUp();
    live_ = testing::make_temporary_folder("voxal-https-live");
    install("valid", t0_ - 3600);
    settings().https_enabled = 1;
    copy_field(settings().https_cert_file, (live_ + "/server.crt").c_str());
    copy_field(settings().https_key_file, (live_ + "/server.key").c_str());
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(IsHttpsRunning());
  }
  void TearDown() override {
    // The server is stopped before the live files are removed.
    HttpsTest::TearDown();
    testing::remove_folder(live_);
  }
  // Copies a stored pair over the live files with the given modification times.
  void install(const std::string& stem, int64_t certificate_time, int64_t key_time = 0) {
    testing::write_file(live_ + "/server.crt", testing::read_file(path(stem + ".crt")));
    testing::write_file(live_ + "/server.key", testing::read_file(path(stem + ".key")));
    ASSERT_TRUE(testing::set_file_time(live_ + "/server.crt", certificate_time));
    ASSERT_TRUE(testing::set_file_time(live_ + "/server.key", key_time != 0 ? key_time : certificate_time));
  }
  std::string names() const { return loaded_certificate_info().names; }

  std::string live_;
};

// A changed pair is loaded only once both files are at least 30 seconds old by the manual clock.
// The key dated t0_ - 10 is 10 seconds old at first, 29 seconds old after 19 more, and 30 seconds
// old after one more, when the reload happens. Unchanged files never reload again.
TEST_F(HttpsReloadTest, RenewedPairIsPickedUpOnceBothFilesAreThirtySecondsOld) {
  ReloadCertificateIfChanged();
  EXPECT_EQ(sink_.count("HTTPS certificate reloaded"), 0);

  const int64_t now = t0_;
  install("renewed", now - 60, now - 10);  // the key was written just now
  ReloadCertificateIfChanged();
  clock_.advance_ms(19'000);
  ReloadCertificateIfChanged();
  EXPECT_EQ(names(), "localhost, www.example.test");
  EXPECT_EQ(sink_.count("HTTPS certificate reloaded"), 0);

  clock_.advance_ms(1'000);  // the key is now exactly 30 seconds old
  ReloadCertificateIfChanged();
  EXPECT_EQ(names(), "renewed.example.test");
  EXPECT_EQ(sink_.count("HTTPS certificate reloaded: renewed.example.test (expires " +
                        certificate_date_text(t0_ + 90 * kDay) + ")"),
            1);
  ReloadCertificateIfChanged();
  EXPECT_EQ(sink_.count("HTTPS certificate reloaded"), 1);
}

// The certificate of one RSA pair with the key of the other, both 120 seconds old. Three checks a
// minute apart log the failure and both file paths only once, and the old certificate stays in
// use.
TEST_F(HttpsReloadTest, BrokenPairIsTriedOnceAndTheOldCertificateKept) {
  const std::string failure =
      "HTTPS: certificate files changed but could not be loaded, still using the previous certificate: ";
  install("rsa-one", t0_ - 120);
  testing::write_file(live_ + "/server.key", testing::read_file(path("rsa-two.key")));
  ASSERT_TRUE(testing::set_file_time(live_ + "/server.key", t0_ - 120));
  for (int minute = 0; minute < 3; ++minute) {
    ReloadCertificateIfChanged();
    clock_.advance_ms(60'000);
  }
  EXPECT_EQ(sink_.count(failure + "the private key does not match the certificate"), 1);
  EXPECT_EQ(sink_.count("HTTPS: certificate file: " + live_ + "/server.crt"), 1);
  EXPECT_EQ(sink_.count("HTTPS: private key file: " + live_ + "/server.key"), 1);
  EXPECT_EQ(names(), "localhost, www.example.test");
  EXPECT_TRUE(IsHttpsUsable());

  // A new write of one file is a new attempt.
  ASSERT_TRUE(testing::set_file_time(live_ + "/server.key", t0_ - 60));
  ReloadCertificateIfChanged();
  EXPECT_EQ(sink_.count(failure), 2);

  // The expiry warning follows the new certificate once a good pair arrives.
  install("ten-days", t0_);
  clock_.advance_ms(30'000);
  ReloadCertificateIfChanged();
  EXPECT_EQ(names(), "soon.example.test");
  EXPECT_EQ(sink_.count("Warning: the HTTPS certificate expires in "), 1);
}

// An empty path gets a request to choose both files, a bad file gets "Problem: " and its reason,
// and a good pair gets the summary, with " (soon)" added when expiry is near.
TEST_F(HttpsTest, TestButtonReportsProblemOrSummary) {
  char text[600];
  TestCertificateFiles("", path("valid.key").c_str(), text, sizeof text);
  EXPECT_STREQ(text, "Choose both the certificate file and the private key file first.");
  TestCertificateFiles(path("valid.der").c_str(), path("valid.key").c_str(), text, sizeof text);
  EXPECT_STREQ(text, "Problem: the certificate file could not be read (it is not a PEM file of the right kind)");
  TestCertificateFiles(path("valid.crt").c_str(), path("valid.key").c_str(), text, sizeof text);
  EXPECT_EQ(std::string(text),
            "Files OK.\nCertificate: localhost + 1 more\nExpires " + certificate_date_text(t0_ + 90 * kDay));
  TestCertificateFiles(path("ten-days.crt").c_str(), path("ten-days.key").c_str(), text, sizeof text);
  EXPECT_EQ(std::string(text),
            "Files OK.\nCertificate: soon.example.test\nExpires " + certificate_date_text(t0_ + 10 * kDay) + " (soon)");
  // A short buffer is cut, never overrun.
  char tiny[6];
  // Six bytes hold "Files" and its terminator.
  TestCertificateFiles(path("valid.crt").c_str(), path("valid.key").c_str(), tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "Files");
}

// Drives a client TLS session against the server's session on a socket pair.
class TlsPairTest : public HttpsTest {
 protected:
  // The server is started with the valid pair, and one end of a socket pair becomes a Request with
  // a server TLS session. The other end is driven by a plain OpenSSL client.
  void SetUp() override {
    HttpsTest::SetUp();
    start("valid");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    request_ = AddRequest(pair[0]);
    ASSERT_NE(request_, nullptr);
    request_->https = true;
    request_->tls = NewTlsSession(pair[0]);
    ASSERT_NE(request_->tls, nullptr);
    peer_ = pair[1];
    client_context_ = SSL_CTX_new(TLS_client_method());
    client_ = SSL_new(client_context_);
    SSL_set_fd(client_, peer_);
    SSL_set_connect_state(client_);
  }
  void TearDown() override {
    // The garbage test has already closed the request, so it is closed here only if it is still
    // open. The client is freed before its socket is closed, and the server is stopped last.
    if (!request_->closed) CloseRequest(request_);
    SSL_free(client_);
    SSL_CTX_free(client_context_);
    close(peer_);
    HttpsTest::TearDown();
  }
  // Both sockets are nonblocking, so each side advances only as far as the other's data allows. Up
  // to 20 alternating steps are taken before giving up, and success needs the server's kDone and a
  // finished client.
  bool handshake() {
    for (int round = 0; round < 20; ++round) {
      SSL_do_handshake(client_);
      if (TlsHandshakeStep(*request_) == HandshakeResult::kDone && SSL_is_init_finished(client_)) return true;
    }
    return false;
  }
  Request* request_ = nullptr;
  int peer_ = -1;
  SSL_CTX* client_context_ = nullptr;
  SSL* client_ = nullptr;
};

// With no data, RecvData returns -1 with errno EAGAIN. A 3000-byte record read into 1024 bytes
// comes out as 1024, 1024 and 952 bytes. The last two come from OpenSSL's buffer after the socket
// is empty, and then EAGAIN follows. The client's close notification then reads as 0.
TEST_F(TlsPairTest, ReadsDrainBufferedRecordBeforeWouldBlock) {
  ASSERT_TRUE(handshake());
  EXPECT_TRUE(request_->handshake_done);
  char buffer[1024];
  errno = 0;
  EXPECT_EQ(RecvData(*request_, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EAGAIN);

  // One 3000-byte record: the socket is empty after the first read, the rest
  // comes out of OpenSSL's buffer.
  const std::string sent(3000, 'x');
  ASSERT_EQ(SSL_write(client_, sent.data(), static_cast<int>(sent.size())), 3000);
  std::string received;
  ssize_t got;
  while ((got = RecvData(*request_, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(got));
  EXPECT_EQ(got, -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(received, sent);

  const std::string answer = "HTTP/1.1 200 OK\r\n\r\nhello";
  EXPECT_EQ(SendData(*request_, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  char reply[64] = "";
  EXPECT_EQ(SSL_read(client_, reply, sizeof reply), static_cast<int>(answer.size()));
  EXPECT_EQ(std::string(reply), answer);

  // A close notification reads as a clean end.
  SSL_shutdown(client_);
  EXPECT_EQ(RecvData(*request_, buffer, sizeof buffer), 0);
}

// The peer ends its stream with no close notification; with SSL_OP_IGNORE_UNEXPECTED_EOF this
// reads as a plain end, leaving nothing in OpenSSL's error queue.
TEST_F(TlsPairTest, TcpCloseWithoutNotificationIsAnEnd) {
  ASSERT_TRUE(handshake());
  shutdown(peer_, SHUT_WR);
  char buffer[64];
  EXPECT_EQ(RecvData(*request_, buffer, sizeof buffer), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Bytes that are not a TLS hello fail the handshake step and close the request. One log line gives
// the socket, a plain reason and OpenSSL's own reason text, and the error queue is left empty.
TEST_F(TlsPairTest, GarbageInsteadOfAHelloFailsTheHandshakeAndCloses) {
  const std::string garbage = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
  ASSERT_EQ(send(peer_, garbage.data(), garbage.size(), MSG_NOSIGNAL), static_cast<ssize_t>(garbage.size()));
  EXPECT_EQ(TlsHandshakeStep(*request_), HandshakeResult::kFailed);
  EXPECT_TRUE(request_->closed);
  EXPECT_EQ(sink_.count("HTTPS handshake failed on socket "), 1);
  EXPECT_EQ(sink_.count(": the client didn't send a valid HTTPS request (often a scanner or a non-HTTPS program) "
                        "[OpenSSL: wrong version number]"),
            1);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// --- Redirect and address helpers. ---

class HttpsAddressTest : public HttpsTest {
 protected:
  // A plain-HTTP browser request with the given request line and Host.
  Request& browser_request(const std::string& request_line, const char* host = "voxal.test:8080") {
    // The Request is built by hand instead of by parsing. The text goes into the receive buffer,
    // the method is POST when the line starts with it and GET otherwise, and host and installation
    // path are copied. Each peer is kept so its answer can be read and the socket closed in
    // TearDown.
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    peers_.push_back(pair[1]);
    Request* request = AddRequest(pair[0]);
    const std::string text = request_line + "\r\nHost: " + host + "\r\n\r\n";
    request->receive_buffer.grow(text.size() + 1, 0);
    std::memcpy(request->receive_buffer.data(), text.data(), text.size());
    request->bytes_received = static_cast<uint32_t>(text.size());
    request->method = request_line.rfind("POST", 0) == 0 ? kMethodPost : kMethodGet;
    copy_field(request->host, host);
    copy_field(request->installation_path, "/inst");
    return *request;
  }
  // The peer is nonblocking, so reading stops at end of stream or at EAGAIN once the answer has
  // been drained.
  std::string sent_to_peer() {
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = recv(peers_.back(), buffer, sizeof buffer, 0)) > 0) bytes.append(buffer, static_cast<size_t>(got));
    return bytes;
  }
  // The server, which frees its requests, is stopped before the peers are closed.
  void TearDown() override {
    HttpsTest::TearDown();
    for (int peer : peers_) close(peer);
  }
  std::vector<int> peers_;
};

// Only a plain, non-client GET is redirected, with the setting on and HTTPS running. Each refused
// case changes one of these on a bare Request.
TEST_F(HttpsAddressTest, OnlyPlainBrowserGetsAreRedirected) {
  start("valid");
  settings().https_redirect = 1;
  Request& get = browser_request("GET /inst?CMD=LIST HTTP/1.1");
  EXPECT_TRUE(ShouldRedirectToHttps(get));
  struct Case {
    const char* label;
    bool https;
    bool client;
    int method;
    bool redirect_on;
  };
  const Case refused[] = {
      {"POST", false, false, kMethodPost, true},
      {"desktop client", false, true, kMethodGet, true},
      {"already HTTPS", true, false, kMethodGet, true},
      {"setting off", false, false, kMethodGet, false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    Request request;
    request.https = c.https;
    request.client_request = c.client;
    request.method = c.method;
    settings().https_redirect = c.redirect_on ? 1 : 0;
    EXPECT_FALSE(ShouldRedirectToHttps(request));
  }
  settings().https_redirect = 1;
  // Not while the certificate has expired: browsers would refuse the target.
  clock_.advance_ms(91 * kDay * 1000LL);
  EXPECT_FALSE(ShouldRedirectToHttps(get));
}

// The Location has the https scheme, the host without its port, https_port, and the path and query
// copied verbatim, so "%41" is not decoded. The request is closed after the answer. A target not
// starting with '/', a missing target, a target of over 2040 characters and an empty Host each
// give kStatusBadRequest.
TEST_F(HttpsAddressTest, RedirectAnswerKeepsPathAndQuery) {
  settings().https_port = 8443;
  Request& request = browser_request("GET /inst?CMD=LIST&x=%41 HTTP/1.1");
  EXPECT_EQ(send_https_redirect(request), 0);
  const std::string body = "<html><body>This page has moved to a secure (HTTPS) address.</body></html>";
  EXPECT_EQ(sent_to_peer(), "HTTP/1.1 302 Found\r\nLocation: https://voxal.test:8443/inst?CMD=LIST&x=%41\r\n"
                            "Content-Type: text/html\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n\r\n" + body);
  EXPECT_TRUE(request.closed);

  struct Case {
    const char* label;
    std::string line;
  };
  const Case refused[] = {
      {"target without slash", "GET * HTTP/1.1"},
      {"no target", "GET"},
      {"target too long", "GET /" + std::string(2040, 'a') + " HTTP/1.1"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(send_https_redirect(browser_request(c.line)), kStatusBadRequest);
  }
  EXPECT_EQ(send_https_redirect(browser_request("GET /inst HTTP/1.1", "")), kStatusBadRequest);
}

// A public URL wins: trailing slashes are dropped, a missing scheme is added, and its own case and
// port are kept. Without one, the Host is used with its port replaced by https_port, which is left
// out when it is 443; IPv6 brackets stay. With neither, there is no base.
TEST_F(HttpsAddressTest, SecureBaseFromPublicAddressOrHost) {
  struct Case {
    const char* public_url;
    const char* host;
    int port;
    const char* base;  // nullptr: no base
  };
  const Case cases[] = {
      {"https://book.example.org/", "ignored", 8443, "https://book.example.org"},
      {"HTTPS://Book.example.org//", "ignored", 443, "HTTPS://Book.example.org"},
      {"book.example.org:9443/", "", 443, "https://book.example.org:9443"},
      {"https://", "", 443, "https://"},
      {"", "voxal.test:8080", 8443, "https://voxal.test:8443"},
      {"", "voxal.test", 443, "https://voxal.test"},
      {"", "[2001:db8::1]:8080", 8443, "https://[2001:db8::1]:8443"},
      {"", "[::1]", 443, "https://[::1]"},
      {"", "", 443, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.public_url) + " | " + c.host);
    copy_field(settings().https_public_url, c.public_url);
    settings().https_port = c.port;
    Request request;
    copy_field(request.host, c.host);
    std::string base = "unchanged";
    EXPECT_EQ(GetSecureBaseUrl(request, base), c.base != nullptr);
    if (c.base != nullptr) {
      EXPECT_EQ(base, c.base);
    }
  }
}

// There is no link while HTTPS is not running or when the request is already HTTPS. The query is
// kept only when every character is a letter, digit or one of = & _ - . % +, and it is dropped
// when it holds 256 characters. Port 443 is left out.
TEST_F(HttpsAddressTest, SecureLinkOnlyForPlainConnectionsWithUsableHttps) {
  Request request;
  copy_field(request.host, "voxal.test");
  copy_field(request.installation_path, "/inst");
  EXPECT_EQ(secure_link_html(request, "CMD=LIST"), "");  // HTTPS not running
  start("valid");
  settings().https_port = 443;
  EXPECT_EQ(secure_link_html(request, "CMD=LIST&a=b_c-d.e%20+"),
            "<a href=\"https://voxal.test/inst?CMD=LIST&a=b_c-d.e%20+\">Use secure connection (HTTPS)</a>");
  for (const char* query : {"", "CMD=<script>", "a=\"b\""}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(secure_link_html(request, query),
              "<a href=\"https://voxal.test/inst\">Use secure connection (HTTPS)</a>");
  }
  EXPECT_EQ(secure_link_html(request, std::string(256, 'a').c_str()),
            "<a href=\"https://voxal.test/inst\">Use secure connection (HTTPS)</a>");
  request.https = true;
  EXPECT_EQ(secure_link_html(request, "CMD=LIST"), "");
}

TEST(MakeLink, SchemeHostPathAndOptionalQuery) {
  Request request;
  copy_field(request.host, "voxal.test:8080");
  copy_field(request.installation_path, "/inst/sub");
  // The query comes from a printf-style format; when it comes out empty there is no '?'. The
  // scheme follows request.https.
  EXPECT_EQ(make_link(request, 64, "CMD=%s&PAGE=%d", "LIST", 2), "http://voxal.test:8080/inst/sub?CMD=LIST&PAGE=2");
  EXPECT_EQ(make_link(request, 64, "%s", ""), "http://voxal.test:8080/inst/sub");
  request.https = true;
  EXPECT_EQ(make_link(request, 8, "CMD=%s", "LIST"), "https://voxal.test:8080/inst/sub?CMD=LIST");
}

// Scheme and host are compared case-insensitively, and 80 for http or 443 for https counts the
// same as no port. Path, query and fragment are ignored. An address without a scheme, an empty
// host, or a 128-character name against a host of its first 127 characters are all different.
TEST(SameHost, SchemeHostComparedWithoutDefaultPortsOrCase) {
  struct Case {
    const char* address;
    const char* host;
    bool same;
  };
  const std::string long_name(128, 'a');
  const std::string long_host = "http://" + long_name + "/";
  const std::string long_host_127 = long_name.substr(0, 127);
  const Case cases[] = {
      {"http://Voxal.Test/inst?CMD=LIST", "voxal.test", true},
      {"http://voxal.test:80/inst", "voxal.test", true},
      {"https://voxal.test:443", "voxal.test", true},
      {"https://voxal.test", "voxal.test:443", true},
      {"https://voxal.test:8443/", "voxal.test", false},
      {"https://voxal.test:8443/", "voxal.test:8443", true},
      {"http://voxal.test#top", "voxal.test", true},
      {"http://voxal.test?x=1", "voxal.test", true},
      {"http://other.test/", "voxal.test", false},
      {"voxal.test/inst", "voxal.test", false},
      {"http:///inst", "", false},
      {long_host.c_str(), long_host_127.c_str(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Request request;
    copy_field(request.host, c.host);
    EXPECT_EQ(IsSameHost(request, c.address), c.same);
  }
}

}  // namespace
}  // namespace voxal
