// The HTTPS listener beside HTTP: the TLS context made from the administrator's
// PEM certificate and key, TLS sessions driven by the same socket events as
// plain connections, certificate expiry warnings and reloading of renewed
// files, the redirect of browsers to HTTPS and the server's own addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "server/core/request.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace voxal {

constexpr size_t kTlsErrorSize = 300;
constexpr int kCertificateWarningDays = 14;

struct CertificateInfo {
  int64_t expires = 0;  // seconds since 1970 UTC; 0 when unreadable
  char names[300] = "";
  char short_name[120] = "";
};

// Called by StartServer when HTTPS is enabled; failures never stop HTTP.
void StartHttps();
// Called by StopServer: closes the HTTPS listener and releases the context.
void StopHttps();
int https_listener_socket();

SSL_CTX* CreateTlsContext(const char* certificate_path, const char* key_path, CertificateInfo& info,
                          char (&error)[kTlsErrorSize]);
SSL* NewTlsSession(int socket);
// Frees the session of a closed connection (CloseRequest, StopServer).
void FreeTlsSession(SSL* session);

enum class HandshakeResult { kDone, kNotYet, kFailed };
HandshakeResult TlsHandshakeStep(Request& request);

// Socket reads and writes, through TLS when the request has a session.
// Return the count, 0 for a clean close (reads), or -1 with errno set
// (EAGAIN when the call would block).
ssize_t RecvData(Request& request, char* buffer, size_t length);
ssize_t SendData(Request& request, const char* buffer, size_t length);
void TlsShutdown(SSL* session);

void CheckCertificateExpiry(bool force);
void ReloadCertificateIfChanged();

void HttpsStatusText(char* buffer, size_t size);
void TestCertificateFiles(const char* certificate_path, const char* key_path, char* buffer, size_t size);
bool IsHttpsRunning();
bool IsHttpsUsable();
// The certificate of the context in use (empty before the first load).
const CertificateInfo& loaded_certificate_info();

bool ShouldRedirectToHttps(const Request& request);
int send_https_redirect(Request& request);
bool GetSecureBaseUrl(const Request& request, std::string& base);
std::string secure_link_html(const Request& request, const char* query);
// "%s://%s%s" with the scheme, Host and installation path, then "?" and the
// formatted query when it is not empty. Empty string on allocation failure.
std::string make_link(const Request& request, size_t query_bound, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool IsSameHost(const Request& request, const char* address);

// Formats a time as "%04d-%02d-%02d" (UTC date) or "(unknown)".
std::string certificate_date_text(int64_t unix_seconds);

}  // namespace voxal
