/*
 * Runs one blocking TLS conversation with a server on a loopback port. tls_exchange_in_pieces
 * builds a client context from TlsClientOptions, connects, and handshakes with certificate checks
 * turned off. It then records the negotiated protocol, the cipher and the server certificate's DNS
 * names, writes each piece and reads until the connection ends. Failures up to and including the
 * handshake come back as text in TlsResult::error, and tls_exchange is the one-piece form.
 */
#include "tests/support/tls_client.h"

#include <chrono>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "tests/support/server_process.h"

namespace voxal::testing {

namespace {

// Returns an empty string when the certificate has no subjectAltName extension. Non-DNS entries
// such as IP addresses are skipped, so two DNS names come out as "a, b".
std::string dns_names_of(X509* certificate) {
  std::string names;
  auto* alternatives =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (alternatives == nullptr) return names;
  for (int index = 0; index < sk_GENERAL_NAME_num(alternatives); ++index) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alternatives, index);
    if (entry->type != GEN_DNS) continue;
    if (!names.empty()) names += ", ";
    // ASN1 strings carry an explicit length and need not end in a null byte, so the bytes are
    // appended by length.
    names.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(entry->d.dNSName)),
                 static_cast<size_t>(ASN1_STRING_length(entry->d.dNSName)));
  }
  GENERAL_NAMES_free(alternatives);
  return names;
}

// Reports the oldest queued error and then empties the queue, so a later failure is not described
// by a stale entry.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

TlsResult tls_exchange_in_pieces(int port, const std::vector<std::string>& pieces, const TlsClientOptions& options) {
  TlsResult result;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    result.error = "no client context";
    return result;
  }
  // No verification, so the handshake succeeds with any certificate the server presents;
  // peer_names is the only view of it.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  if (options.min_version != 0) SSL_CTX_set_min_proto_version(context, options.min_version);
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(context, options.max_version);
  if (!options.cipher_list.empty()) SSL_CTX_set_cipher_list(context, options.cipher_list.c_str());
  if (!options.ciphersuites.empty()) SSL_CTX_set_ciphersuites(context, options.ciphersuites.c_str());

  int socket = connect_loopback(port, options.timeout_ms);
  if (socket < 0) {
    SSL_CTX_free(context);
    result.error = "connect failed";
    return result;
  }
  // Splits milliseconds for timeval, e.g. 1500 gives 1 s and 500000 µs, so a silent server makes
  // reads and writes fail instead of blocking forever.
  timeval timeout{options.timeout_ms / 1000, (options.timeout_ms % 1000) * 1000};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  SSL* session = SSL_new(context);
  SSL_set_fd(session, socket);
  SSL_set_tlsext_host_name(session, "localhost");
  if (SSL_connect(session) != 1) {
    result.error = openssl_error_text();
  } else {
    result.handshake_ok = true;
    result.protocol = SSL_get_version(session);
    result.cipher = SSL_get_cipher_name(session);
    // The get1 form returns a counted reference, hence the X509_free.
    if (X509* peer = SSL_get1_peer_certificate(session)) {
      result.peer_names = dns_names_of(peer);
      X509_free(peer);
    }
    bool first = true;
    for (const std::string& piece : pieces) {
      if (!first && options.pause_between_pieces_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.pause_between_pieces_ms));
      }
      first = false;
      // Empty pieces are not written but still get the pause before them; a failed write stops
      // sending, and the answer is still read.
      if (!piece.empty() && SSL_write(session, piece.data(), static_cast<int>(piece.size())) <= 0) break;
    }
    char buffer[16384];
    for (;;) {
      int got = SSL_read(session, buffer, sizeof buffer);
      if (got <= 0) break;
      result.answer.append(buffer, static_cast<size_t>(got));
    }
    // Reading ends on close, error or timeout, and whatever arrived up to then is kept; the error
    // this leaves queued is dropped.
    ERR_clear_error();
  }
  SSL_free(session);
  // The socket is closed separately because SSL_set_fd does not hand its ownership to the session.
  close(socket);
  SSL_CTX_free(context);
  return result;
}

TlsResult tls_exchange(int port, const std::string& request, const TlsClientOptions& options) {
  return tls_exchange_in_pieces(port, {request}, options);
}

}  // namespace voxal::testing
