/*
 * Runs the HTTPS side of the server on OpenSSL: it builds a TLS context from the configured
 * certificate and key files, opens the HTTPS listener, and gives each accepted connection a
 * server-side session whose handshake is stepped from the event loop. RecvData and SendData hide
 * the difference between plain sockets and TLS by turning OpenSSL outcomes into the errno values
 * the socket code already handles. One module-wide state holds the live context, the loaded
 * certificate's names and expiry, file timestamps for change detection and the last error text
 * shown in status messages. StartHttps must succeed before sessions can be made,
 * ReloadCertificateIfChanged swaps in a new context once renewed files have settled, and the
 * remaining functions build redirects and links to the secure address.
 */
#include "server/core/https.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "server/core/clock.h"
#include "server/core/connection.h"
#include "server/core/event_log.h"
#include "server/core/settings.h"
#include "server/core/status.h"
#include "server/core/text.h"

namespace voxal {

namespace {

// This list governs TLS 1.2 only; SSL_CTX_set_cipher_list does not touch TLS 1.3 suites, which
// stay at OpenSSL's defaults. Every entry pairs a forward-secret key exchange with an AEAD cipher.
constexpr const char* kCipherList = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20";
constexpr int64_t kSecondsPerDay = 86400;
// A renewal writes the certificate and the key one after the other; both must
// have rested this long before the pair is trusted to be complete.
constexpr int64_t kSettleNanoseconds = 30LL * 1'000'000'000LL;
// Sent as the body of the 302 built by send_https_redirect, for clients that show the body instead
// of following Location.
constexpr const char* kRedirectBody = "<html><body>This page has moved to a secure (HTTPS) address.</body></html>";

// Last-write times of the certificate file and the key file, in nanoseconds
// since 1970; 0 when a file cannot be examined.
struct FileTimes {
  int64_t certificate = 0;
  int64_t key = 0;
  bool operator==(const FileTimes&) const = default;
};

// The single HTTPS state of the process; a listener of -1 and a null context mean HTTPS is not
// started.
struct HttpsState {
  // Owned reference, dropped only through release_context; replaced as a whole when a reload
  // succeeds.
  SSL_CTX* context = nullptr;
  // Set only after the listener opened; IsHttpsRunning also needs a context, so both must hold.
  bool running = false;
  int listener = -1;
  // Names and expiry of the certificate in context, read by the status text, expiry warnings and
  // IsHttpsUsable.
  CertificateInfo info;
  // File times taken just before the last load, so a write made during loading shows up as a
  // change on the next check.
  FileTimes loaded;
  // File times of the last failed reload, so the same broken pair is not rebuilt and logged again
  // until either file changes.
  FileTimes failed;
  // Local day of the year of the last expiry warning; -1 lets the next check warn at once.
  int last_warning_day = -1;
  // Why HTTPS is not running, shown by HttpsStatusText; emptied when start succeeds.
  char last_error[kTlsErrorSize] = "";
};

HttpsState state;

// Joins seconds and nanoseconds into one count, e.g. 2 s and 500 ns give 2000000500. A null or
// empty path or a failed stat gives 0, so two missing files compare equal.
int64_t file_time(const char* path) {
  struct stat status {};
  if (path == nullptr || *path == '\0' || stat(path, &status) != 0) return 0;
  return static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000LL + status.st_mtim.tv_nsec;
}

// Paths are read from settings on every call, so changing a configured path also counts as a
// change of file times.
FileTimes current_file_times() {
  return FileTimes{file_time(settings().https_cert_file), file_time(settings().https_key_file)};
}

bool file_exists(const char* path) {
  struct stat status {};
  return stat(path, &status) == 0;
}

// The format attribute lets the compiler check arguments against the format; vsnprintf truncates
// to the buffer and always terminates it.
void set_error(char (&error)[kTlsErrorSize], const char* format, ...) __attribute__((format(printf, 2, 3)));
void set_error(char (&error)[kTlsErrorSize], const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(error, sizeof error, format, arguments);
  va_end(arguments);
}

// Turns the oldest queued OpenSSL error into the reason of a failed step and
// empties the queue.
void fail_with_detail(char (&error)[kTlsErrorSize], const char* step_text) {
  // Peeks rather than pops so the oldest error is read first; the whole queue is cleared at the
  // end either way.
  const unsigned long code = ERR_peek_error();
  const int library = ERR_GET_LIB(code);
  const int reason = ERR_GET_REASON(code);
  // A key mismatch replaces the step text entirely, since it names the real cause better than the
  // step did.
  if (code != 0 && library == ERR_LIB_X509 && reason == X509_R_KEY_VALUES_MISMATCH) {
    set_error(error, "%s", "the private key does not match the certificate");
  } else if (code != 0 && ((library == ERR_LIB_PEM && reason == PEM_R_NO_START_LINE) || reason == ERR_R_UNSUPPORTED)) {
    set_error(error, "%s (%s)", step_text, "it is not a PEM file of the right kind");
  } else {
    const char* detail = code != 0 ? ERR_reason_error_string(code) : nullptr;
    if (detail != nullptr && *detail != '\0') {
      set_error(error, "%s (%s)", step_text, detail);
    } else {
      set_error(error, "%s", step_text);
    }
  }
  ERR_clear_error();
}

// Logs up to three queued OpenSSL errors for an operation and empties the queue.
void report_openssl_errors(const char* operation) {
  int count = 0;
  // ERR_get_error pops each code, so the loop drains the whole queue while logging only the first
  // three; count keeps rising to notice an empty queue.
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    if (count < 3) {
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      LogEvent("%s: %s", operation, text);
    }
    ++count;
  }
  if (count == 0) LogEvent("%s: failed (no details from OpenSSL)", operation);
}

// OpenSSL calls this only when the key file is encrypted; returning 0 supplies no password, so the
// load fails and the flag tells CreateTlsContext why.
int password_callback(char*, int, int, void* called) {
  *static_cast<bool*>(called) = true;
  return 0;  // no password is ever supplied
}

int64_t not_after_seconds(X509* certificate) {
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
  tm parts{};
  // ASN1_TIME_to_tm gives UTC fields and timegm converts them without the local time zone. A
  // failure gives 0, which CreateTlsContext then treats as already expired.
  if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &parts) != 1) return 0;
  return static_cast<int64_t>(timegm(&parts));
}

void fill_certificate_info(X509* certificate, CertificateInfo& info) {
  // Reset first so fields from a previous certificate never survive.
  info = CertificateInfo{};
  info.expires = not_after_seconds(certificate);

  std::string names;
  std::string first_name;
  int dns_names = 0;
  bool cut = false;
  auto* alternatives =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (alternatives != nullptr) {
    for (int index = 0; index < sk_GENERAL_NAME_num(alternatives); ++index) {
      const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alternatives, index);
      // Only DNS entries of the subject alternative names are used; IP and other kinds are
      // skipped.
      if (entry->type != GEN_DNS) continue;
      const ASN1_STRING* value = entry->d.dNSName;
      std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<size_t>(ASN1_STRING_length(value)));
      // Cuts the name at its first embedded NUL, since the ASN.1 length may count bytes past one.
      name = name.substr(0, strnlen(name.c_str(), name.size()));
      // The first name and the count cover every DNS entry, including those after the list was
      // cut.
      if (dns_names == 0) first_name = name;
      ++dns_names;
      if (cut) continue;
      // Room is kept for the separator, ", ..." and the terminating NUL.
      if (names.size() + name.size() + 8 < sizeof info.names) {
        if (!names.empty()) names += ", ";
        names += name;
      } else {
        names += ", ...";
        cut = true;
      }
    }
    GENERAL_NAMES_free(alternatives);
  }

  if (dns_names > 0) {
    copy_field(info.names, names.c_str());
    // E.g. three DNS names starting with "a.example" give "a.example + 2 more"; the first name is
    // capped at 99 characters.
    std::string short_name = first_name.substr(0, 99);
    if (dns_names > 1) short_name += " + " + std::to_string(dns_names - 1) + " more";
    copy_field(info.short_name, short_name.c_str());
    return;
  }
  // Without any DNS name, the subject common name stands in for both fields.
  char common_name[256] = "";
  X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject != nullptr && X509_NAME_get_text_by_NID(subject, NID_commonName, common_name, sizeof common_name) > 0) {
    copy_field(info.names, common_name);
    copy_field(info.short_name, common_name);
  } else {
    copy_field(info.names, "(no name)");
    copy_field(info.short_name, "(no name)");
  }
}

// Integer division truncates toward zero, so 36 hours left gives 1 and an expiry 12 hours ago
// gives 0; callers test expiry itself separately.
int days_left(int64_t expires) { return static_cast<int>((expires - unix_seconds_now()) / kSecondsPerDay); }

void log_certificate_paths() {
  LogEvent("HTTPS: certificate file: %s", settings().https_cert_file);
  LogEvent("HTTPS: private key file: %s", settings().https_key_file);
}

void release_context() {
  if (state.context != nullptr) SSL_CTX_free(state.context);
  state.context = nullptr;
}

bool load_certificate_at_start() {
  // Clears everything from an earlier run, so a restart warns, logs and reports afresh.
  release_context();
  state.failed = FileTimes{};
  state.last_warning_day = -1;
  state.last_error[0] = '\0';
  const ServerSettings& s = settings();
  if (s.https_cert_file[0] == '\0' || s.https_key_file[0] == '\0') {
    copy_field(state.last_error, "the certificate file and/or private key file is not set");
    LogEvent("HTTPS: %s", state.last_error);
    return false;
  }
  // Stored even if loading fails; with no context, ReloadCertificateIfChanged returns early, so a
  // failed start is not retried automatically.
  state.loaded = current_file_times();
  CertificateInfo info;
  char error[kTlsErrorSize] = "";
  SSL_CTX* context = CreateTlsContext(s.https_cert_file, s.https_key_file, info, error);
  if (context == nullptr) {
    copy_field(state.last_error, error);
    LogEvent("HTTPS: %s: %s", "could not load the certificate", error);
    log_certificate_paths();
    return false;
  }
  state.context = context;
  state.info = info;
  LogEvent("HTTPS certificate loaded: %s (expires %s)", info.names, certificate_date_text(info.expires).c_str());
  // Forced, so a certificate inside the warning window is reported right after loading whatever
  // day was stored.
  CheckCertificateExpiry(true);
  return true;
}

// The text of the request line after its first space, up to the next space,
// CR, LF or the end.
std::string request_target(const Request& request) {
  // E.g. "GET /app?x=1 HTTP/1.1" gives "/app?x=1".
  if (request.receive_buffer.empty()) return "";
  const char* text = request.receive_buffer.data();
  const size_t line_length = std::strcspn(text, "\r\n");
  // The space is searched only within the first line, so a request line without one yields ""
  // instead of text from a later header.
  const char* space = static_cast<const char*>(std::memchr(text, ' ', line_length));
  if (space == nullptr) return "";
  const char* start = space + 1;
  return std::string(start, std::strcspn(start, " \r\n"));
}

bool is_query_character(char c) {
  // Characters allowed in a query copied into a secure link; anything else, such as quotes or
  // angle brackets, makes secure_link_html drop the query so the href attribute stays intact.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("=&_-.%+", c);
}

// Removes ":80" or else ":443" from the end of a host text.
std::string without_default_port(std::string host) {
  auto ends_with = [&](const char* suffix) {
    const size_t length = std::strlen(suffix);
    return host.size() >= length && host.compare(host.size() - length, length, suffix) == 0;
  };
  // The size tests leave a bare ":80" or ":443" as it is, and at most one suffix is removed:
  // "host:80" gives "host", "[::1]:443" gives "[::1]", "host:8080" is unchanged.
  if (host.size() > 3 && ends_with(":80")) {
    host.resize(host.size() - 3);
  } else if (host.size() > 4 && ends_with(":443")) {
    host.resize(host.size() - 4);
  }
  return host;
}

const char* classify_handshake_failure(unsigned long code) {
  // Codes from libraries other than the TLS layer get only the generic text.
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return "TLS error";
  switch (ERR_GET_REASON(code)) {
    case 155:  // https proxy request
    case 156:  // http request
      return "the client sent plain HTTP to the HTTPS port (address should start with https://)";
    case 193:   // no shared cipher
    case 258:   // unsupported protocol
    case 396:   // version too low
    case 1040:  // alert handshake failure
    case 1070:  // alert protocol version
      return "the client only supports older TLS versions or ciphers";
    case 198:  // packet length too long
    case 213:  // record length mismatch
    case 244:  // unexpected message
    case 245:  // unexpected record
    case 267:  // wrong version number
      return "the client didn't send a valid HTTPS request (often a scanner or a non-HTTPS program)";
    case 1042:  // alert bad certificate
    case 1043:  // alert unsupported certificate
    case 1044:  // alert certificate revoked
    case 1045:  // alert certificate expired
    case 1046:  // alert certificate unknown
    case 1048:  // alert unknown CA
      return "the client rejected the certificate (not trusted, wrong name, or expired)";
    default:
      return "TLS error";
  }
}

// The outcome of a TLS read or write that returned no bytes, in socket terms.
ssize_t tls_failure(SSL* session, int result, int saved_errno, const char* operation) {
  // WANT_READ and WANT_WRITE become EAGAIN so callers retry on readiness as with a non-blocking
  // socket.
  switch (SSL_get_error(session, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // The socket's own errno is kept; when it is 0 the peer is taken to have reset the
      // connection.
      errno = saved_errno != 0 ? saved_errno : ECONNRESET;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      // An orderly close seen by a read returns 0 like recv at end of stream; on a write it is
      // logged and reported as ECONNABORTED.
      if (std::strcmp(operation, "SSL_read") == 0) {
        ERR_clear_error();
        return 0;
      }
      [[fallthrough]];
    default:
      report_openssl_errors(operation);
      errno = ECONNABORTED;
      return -1;
  }
}

}  // namespace

std::string certificate_date_text(int64_t unix_seconds) {
  // Zero or negative times, as produced by not_after_seconds on failure, are shown as "(unknown)";
  // others become a UTC date as YYYY-MM-DD.
  if (unix_seconds <= 0) return "(unknown)";
  time_t seconds = static_cast<time_t>(unix_seconds);
  tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) return "(unknown)";
  char text[32];
  snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return text;
}

// Checks run in order: port range, distinct from the HTTP port, certificate, listener. Each
// failure stores a reason in last_error and leaves running false, with plain HTTP unaffected.
void StartHttps() {
  const ServerSettings& s = settings();
  if (s.https_port < kMinPort || s.https_port > kMaxPort) {
    set_error(state.last_error, "the HTTPS port must be between %d and %d", kMinPort, kMaxPort);
    LogEvent("HTTPS not started: %s", state.last_error);
    return;
  }
  if (s.https_port == s.http_port) {
    copy_field(state.last_error, "the HTTPS port must be different from the HTTP port");
    LogEvent("HTTPS not started: the HTTPS port (%d) must be different from the HTTP port", s.https_port);
    return;
  }
  if (!load_certificate_at_start()) {
    LogEvent("HTTPS not started (HTTP is still running)");
    return;
  }
  state.listener = open_listener(s.https_port);
  if (state.listener < 0) {
    // Without the context, IsHttpsRunning stays false and NewTlsSession refuses new sessions.
    release_context();
    set_error(state.last_error, "port %d could not be opened (another program may be using it)", s.https_port);
    LogEvent("HTTPS not started: could not open port %d (HTTP is still running)", s.https_port);
    return;
  }
  state.running = true;
  state.last_error[0] = '\0';
  LogEvent("HTTPS started on port %d", s.https_port);
}

void StopHttps() {
  close_listener(state.listener);
  state.listener = -1;
  state.running = false;
  // Sessions of connections still open hold their own reference to the context.
  release_context();
}

int https_listener_socket() { return state.listener; }

// Builds a new context without touching the module state, so start, reload and the settings test
// share it; the caller owns the result. ERR_clear_error before each step lets fail_with_detail see
// only that step's errors.
SSL_CTX* CreateTlsContext(const char* certificate_path, const char* key_path, CertificateInfo& info,
                          char (&error)[kTlsErrorSize]) {
  error[0] = '\0';
  ERR_clear_error();
  if (!file_exists(certificate_path)) {
    set_error(error, "%s", "the certificate file was not found");
    return nullptr;
  }
  ERR_clear_error();
  if (!file_exists(key_path)) {
    set_error(error, "%s", "the private key file was not found");
    return nullptr;
  }
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_method());
  if (context == nullptr) {
    fail_with_detail(error, "OpenSSL could not create a TLS context");
    return nullptr;
  }
  // Frees the half-built context on every failure; with_detail is false where the fixed text is
  // clearer than OpenSSL's reason.
  auto fail = [&](const char* step_text, bool with_detail) -> SSL_CTX* {
    if (with_detail) {
      fail_with_detail(error, step_text);
    } else {
      set_error(error, "%s", step_text);
      ERR_clear_error();
    }
    SSL_CTX_free(context);
    return nullptr;
  };

  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(context, kCipherList) != 1) {
    return fail("OpenSSL rejected the cipher list", true);
  }
  // Lets OpenSSL choose DH parameters matching the key size for the DHE suites.
  SSL_CTX_set_dh_auto(context, 1);
  // With SSL_OP_IGNORE_UNEXPECTED_EOF, a peer closing without a close notification is reported as
  // SSL_ERROR_ZERO_RETURN, which tls_failure turns into a normal end of stream on reads.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write return fewer bytes than asked, and a moving buffer lets a write
  // retried after WANT_WRITE use a different buffer address.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  static const unsigned char kSessionIdContext[] = {'V', 'O', 'X', 'A', 'L'};
  SSL_CTX_set_session_id_context(context, kSessionIdContext, sizeof kSessionIdContext);

  ERR_clear_error();
  // The chain file may hold intermediate certificates after the server's own; all are sent to
  // clients.
  if (SSL_CTX_use_certificate_chain_file(context, certificate_path) != 1) {
    return fail("the certificate file could not be read", true);
  }

  ERR_clear_error();
  bool password_asked = false;
  SSL_CTX_set_default_passwd_cb(context, password_callback);
  SSL_CTX_set_default_passwd_cb_userdata(context, &password_asked);
  const int key_loaded = SSL_CTX_use_PrivateKey_file(context, key_path, SSL_FILETYPE_PEM);
  // The flag lives on this stack frame: the context must not keep pointing at it.
  SSL_CTX_set_default_passwd_cb(context, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
  if (key_loaded != 1) {
    if (password_asked) return fail("the private key file is password protected (use a key file without a password)", false);
    return fail("the private key file could not be read", true);
  }

  ERR_clear_error();
  if (SSL_CTX_check_private_key(context) != 1) return fail("the private key does not match the certificate", false);

  ERR_clear_error();
  X509* certificate = SSL_CTX_get0_certificate(context);
  // A borrowed pointer owned by the context; it is not freed here.
  if (certificate == nullptr) return fail("no certificate was found in the certificate file", false);

  fill_certificate_info(certificate, info);
  // An expiry that could not be read is 0, so such a certificate is refused as expired too.
  if (unix_seconds_now() >= info.expires) {
    set_error(error, "the certificate expired on %s", certificate_date_text(info.expires).c_str());
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

SSL* NewTlsSession(int socket) {
  // Null when HTTPS was never started or has been stopped, so new TLS connections cannot be
  // served.
  if (state.context == nullptr) return nullptr;
  ERR_clear_error();
  // The session takes its own reference to the context, so a later reload or stop does not free it
  // under a live connection.
  SSL* session = SSL_new(state.context);
  if (session == nullptr) {
    report_openssl_errors("SSL_new");
    return nullptr;
  }
  if (SSL_set_fd(session, socket) != 1) {
    report_openssl_errors("SSL_set_fd");
    SSL_free(session);
    return nullptr;
  }
  // Server side only; the handshake is driven by TlsHandshakeStep, not here.
  SSL_set_accept_state(session);
  return session;
}

void FreeTlsSession(SSL* session) {
  if (session != nullptr) SSL_free(session);
}

// Called each time the socket is ready until kDone or kFailed. The request is closed before
// kFailed is returned, so the caller must stop using it.
HandshakeResult TlsHandshakeStep(Request& request) {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(request.tls);
  // Captured at once because the logging below may change errno.
  const int socket_error = errno;
  if (result == 1) {
    if (logging_on()) {
      LogEvent("HTTPS handshake done on socket %d: %s %s", request.socket, SSL_get_version(request.tls),
               SSL_get_cipher_name(request.tls));
    }
    request.handshake_done = true;
    // After the handshake, write interest is off until a response is queued.
    server_event_loop().want_write(request.socket, false);
    return HandshakeResult::kDone;
  }
  switch (SSL_get_error(request.tls, result)) {
    case SSL_ERROR_WANT_READ:
      // Level-triggered write interest would otherwise wake the loop for nothing.
      server_event_loop().want_write(request.socket, false);
      return HandshakeResult::kNotYet;
    case SSL_ERROR_WANT_WRITE:
      server_event_loop().want_write(request.socket, true);
      return HandshakeResult::kNotYet;
    default:
      break;
  }
  // An empty queue with a failed handshake means the socket itself closed or failed, reported with
  // the saved errno.
  const unsigned long code = ERR_peek_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    LogEvent("HTTPS handshake failed on socket %d: %s [OpenSSL: %s]", request.socket, classify_handshake_failure(code),
             reason != nullptr ? reason : "unknown");
    ERR_clear_error();
  } else {
    LogEvent("HTTPS handshake failed on socket %d: connection closed or reset by the client (%d)", request.socket,
             socket_error);
  }
  CloseRequest(&request);
  return HandshakeResult::kFailed;
}

ssize_t RecvData(Request& request, char* buffer, size_t length) {
  // Without a session the plain socket is read directly; either path returns as recv does: bytes
  // read, 0 at end of stream, or -1 with errno.
  if (request.tls == nullptr) return recv(request.socket, buffer, length, 0);
  ERR_clear_error();
  errno = 0;
  // SSL_read takes an int length, so larger requests are clamped to INT_MAX and simply return
  // fewer bytes.
  const int result = SSL_read(request.tls, buffer, static_cast<int>(length > INT_MAX ? INT_MAX : length));
  if (result > 0) return result;
  return tls_failure(request.tls, result, errno, "SSL_read");
}

ssize_t SendData(Request& request, const char* buffer, size_t length) {
  // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
  if (request.tls == nullptr) return send(request.socket, buffer, length, MSG_NOSIGNAL);
  ERR_clear_error();
  errno = 0;
  // With partial writes enabled, fewer bytes than asked may be written; callers send the rest
  // later.
  const int result = SSL_write(request.tls, buffer, static_cast<int>(length > INT_MAX ? INT_MAX : length));
  if (result > 0) return result;
  return tls_failure(request.tls, result, errno, "SSL_write");
}

void TlsShutdown(SSL* session) {
  if (session == nullptr) return;
  ERR_clear_error();
  // One close notification; the connection is closed without waiting for the peer's.
  SSL_shutdown(session);
  ERR_clear_error();
}

void CheckCertificateExpiry(bool force) {
  if (state.context == nullptr) return;
  const int64_t remaining = state.info.expires - unix_seconds_now();
  // Truncated, e.g. 10.5 days left gives 10; after expiry the value is negative and always below
  // the warning threshold.
  const int days = static_cast<int>(remaining / kSecondsPerDay);
  if (days >= kCertificateWarningDays) return;
  const int today = local_day_of_year();
  // Unforced checks warn at most once per local day.
  if (!force && state.last_warning_day == today) return;
  state.last_warning_day = today;
  if (remaining > 0) {
    LogEvent("Warning: the HTTPS certificate expires in %d day(s). Check that certificate renewal is working.", days);
  } else {
    LogEvent(
        "Warning: the HTTPS certificate has EXPIRED. Browsers and Kesto Clients will refuse HTTPS connections until "
        "it is renewed.");
  }
}

void ReloadCertificateIfChanged() {
  // Nothing is reloaded while HTTPS is not running.
  if (state.listener < 0 || state.context == nullptr) return;
  CheckCertificateExpiry(false);
  const FileTimes now_times = current_file_times();
  // Unchanged since the last good load.
  if (now_times == state.loaded) return;
  // The same times as the last failed attempt: only a further change triggers another try.
  if (now_times == state.failed) return;
  const int64_t now_ns = clock().unix_ms() * 1'000'000LL;
  // E.g. a key written 10 seconds ago delays the reload; both files must be at least 30 seconds
  // old. A missing file has time 0 and so looks old, letting the load run, fail and be recorded in
  // failed.
  if (now_ns - now_times.certificate < kSettleNanoseconds || now_ns - now_times.key < kSettleNanoseconds) return;

  const ServerSettings& s = settings();
  CertificateInfo info;
  char error[kTlsErrorSize] = "";
  SSL_CTX* context = CreateTlsContext(s.https_cert_file, s.https_key_file, info, error);
  if (context == nullptr) {
    state.failed = now_times;
    LogEvent("HTTPS: %s: %s", "certificate files changed but could not be loaded, still using the previous certificate",
             error);
    log_certificate_paths();
    return;
  }
  // The old context is released only after the new one is built; open sessions keep their
  // reference to it.
  release_context();
  state.context = context;
  state.info = info;
  state.loaded = now_times;
  // Reset so the forced check below judges the new certificate on its own.
  state.last_warning_day = -1;
  LogEvent("HTTPS certificate reloaded: %s (expires %s)", info.names, certificate_date_text(info.expires).c_str());
  CheckCertificateExpiry(true);
}

void HttpsStatusText(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  // Reports the first state that applies: HTTPS disabled, server stopped, running, or the stored
  // failure reason.
  if (!settings().https_enabled) {
    snprintf(buffer, size, "HTTPS is off.");
  } else if (!server_running()) {
    snprintf(buffer, size, "The server is stopped.");
  } else if (IsHttpsRunning()) {
    const int64_t now = unix_seconds_now();
    // An expired certificate shows "(EXPIRED)" even though HTTPS is still running with it.
    const char* suffix = now >= state.info.expires                              ? " (EXPIRED)"
                         : days_left(state.info.expires) < kCertificateWarningDays ? " (soon)"
                                                                                   : "";
    snprintf(buffer, size, "Running on port %d.\nCertificate: %s\nExpires %s%s", settings().https_port,
             state.info.short_name, certificate_date_text(state.info.expires).c_str(), suffix);
  } else {
    snprintf(buffer, size, "Not running: %s", state.last_error[0] != '\0' ? state.last_error : "see the event log.");
  }
}

void TestCertificateFiles(const char* certificate_path, const char* key_path, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  if (certificate_path == nullptr || key_path == nullptr || *certificate_path == '\0' || *key_path == '\0') {
    snprintf(buffer, size, "Choose both the certificate file and the private key file first.");
    return;
  }
  CertificateInfo info;
  char error[kTlsErrorSize] = "";
  // A context is built only to check the pair and then freed, so the running state and files in
  // use stay untouched.
  SSL_CTX* context = CreateTlsContext(certificate_path, key_path, info, error);
  if (context == nullptr) {
    snprintf(buffer, size, "Problem: %s", error);
    return;
  }
  SSL_CTX_free(context);
  snprintf(buffer, size, "Files OK.\nCertificate: %s\nExpires %s%s", info.short_name,
           certificate_date_text(info.expires).c_str(),
           days_left(info.expires) < kCertificateWarningDays ? " (soon)" : "");
}

bool IsHttpsRunning() { return state.context != nullptr && state.running; }

// Redirects and secure links need an unexpired certificate, although connections are still
// accepted after expiry.
bool IsHttpsUsable() { return IsHttpsRunning() && unix_seconds_now() < state.info.expires; }

const CertificateInfo& loaded_certificate_info() { return state.info; }

bool ShouldRedirectToHttps(const Request& request) {
  // Only plain-HTTP browser GET requests are redirected; desktop-client requests and other
  // methods, whose bodies a redirect would lose, never are.
  return settings().https_redirect && !request.https && !request.client_request && request.method == kMethodGet &&
         IsHttpsUsable();
}

int send_https_redirect(Request& request) {
  std::string base;
  if (!GetSecureBaseUrl(request, base)) return kStatusBadRequest;
  const std::string target = request_target(request);
  // The target must start with '/', which refuses absolute-form and "*" targets, and the full
  // address must stay under 2047 characters.
  if (target.empty() || target[0] != '/' || target.size() + base.size() >= 2047) return kStatusBadRequest;
  const std::string address = base + target;
  const size_t body_length = std::strlen(kRedirectBody);
  // Measures the head first so the buffer is sized exactly; the extra byte holds the NUL that
  // snprintf writes, trimmed off below.
  const int head_length = snprintf(nullptr, 0,
                                   "HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Type: text/html\r\nContent-Length: "
                                   "%d\r\nCache-Control: no-store\r\n\r\n",
                                   address.c_str(), static_cast<int>(body_length));
  const size_t size = static_cast<size_t>(head_length) + body_length;
  ResponseBytes response;
  try {
    response.resize(size + 1);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("send_https_redirect", static_cast<long long>(size + 1));
    return kStatusInternalError;
  }
  snprintf(response.data(), response.size(),
           "HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\nCache-Control: "
           "no-store\r\n\r\n%s",
           address.c_str(), static_cast<int>(body_length), kRedirectBody);
  response.resize(size);
  if (logging_on()) LogEvent("Redirecting browser to HTTPS: %s", address.c_str());
  queue_response(request, std::move(response));
  return kStatusOk;
}

bool GetSecureBaseUrl(const Request& request, std::string& base) {
  const char* public_url = settings().https_public_url;
  if (public_url[0] != '\0') {
    base = strncasecmp(public_url, "https://", 8) == 0 ? std::string(public_url) : "https://" + std::string(public_url);
    while (base.size() > 8 && base.back() == '/') base.pop_back();
    return true;
  }
  // Without a public address or a Host header, no secure address can be formed.
  if (request.host[0] == '\0') return false;
  std::string host = request.host;
  if (host[0] == '[') {
    const size_t close = host.find(']');
    if (close != std::string::npos) host.resize(close + 1);
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string::npos) host.resize(colon);
  }
  const int port = settings().https_port;
  base = port == 443 ? "https://" + host : "https://" + host + ":" + std::to_string(port);
  return true;
}

std::string secure_link_html(const Request& request, const char* query) {
  std::string base;
  // Empty when the request is already on HTTPS, the certificate is unusable or no base address
  // exists.
  if (request.https || !IsHttpsUsable() || !GetSecureBaseUrl(request, base)) return "";
  const size_t query_length = query != nullptr ? std::strlen(query) : 0;
  // The query is kept only when it is under 256 characters and made only of characters allowed by
  // is_query_character; otherwise the link points at the installation path alone.
  bool plain_query = query_length > 0 && query_length < 256;
  for (size_t index = 0; plain_query && index < query_length; ++index) plain_query = is_query_character(query[index]);
  std::string link = "<a href=\"" + base + request.installation_path;
  if (plain_query) link += "?" + std::string(query);
  link += "\">Use secure connection (HTTPS)</a>";
  return link;
}

// Builds an absolute link using the request's own scheme and Host. The formatted query is capped
// at query_bound characters, e.g. a bound of 10 and a 14-character result keeps the first 10;
// allocation failure gives "".
std::string make_link(const Request& request, size_t query_bound, const char* format, ...) {
  std::string link;
  std::string query;
  try {
    query.resize(query_bound + 1);
    va_list arguments;
    va_start(arguments, format);
    const int written = vsnprintf(query.data(), query.size(), format, arguments);
    va_end(arguments);
    // vsnprintf returns the length it wanted, which may exceed the bound, hence the min; a
    // negative result means an encoding error and drops the query.
    query.resize(written < 0 ? 0 : std::min(static_cast<size_t>(written), query_bound));
    link = std::string(request.https ? "https" : "http") + "://" + request.host + request.installation_path;
    if (!query.empty()) link += "?" + query;
  } catch (const std::bad_alloc&) {
    LogAllocFailure("make_link", static_cast<long long>(std::strlen(request.host) +
                                                        std::strlen(request.installation_path) + query_bound + 10));
    return "";
  }
  return link;
}

bool IsSameHost(const Request& request, const char* address) {
  if (address == nullptr) return false;
  const char* scheme_end = std::strstr(address, "://");
  if (scheme_end == nullptr) return false;
  const char* host_start = scheme_end + 3;
  const size_t host_length = std::strcspn(host_start, "/?#");
  // Addresses without "://", and hosts that are empty or longer than 127 characters, never match.
  if (host_length < 1 || host_length > 127) return false;
  const std::string theirs = without_default_port(std::string(host_start, host_length));
  const std::string ours = without_default_port(request.host);
  return theirs.size() == ours.size() && strcasecmp(theirs.c_str(), ours.c_str()) == 0;
}

}  // namespace voxal
