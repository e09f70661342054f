// A minimal blocking TLS client for the HTTPS tests: connects to a loopback
// port, optionally limits versions and ciphers, sends a request (whole or in
// pieces) and reads the answer until the server closes.
#pragma once

#include <string>
#include <vector>

namespace voxal::testing {

struct TlsClientOptions {
  int min_version = 0;  // e.g. TLS1_2_VERSION; 0 = library default
  int max_version = 0;
  std::string cipher_list;      // TLS 1.2 and below; empty = default
  std::string ciphersuites;     // TLS 1.3; empty = default
  int pause_between_pieces_ms = 0;
  int timeout_ms = 5000;
};

struct TlsResult {
  bool handshake_ok = false;
  std::string answer;
  std::string protocol;            // e.g. "TLSv1.3"
  std::string cipher;
  std::string peer_names;          // the server certificate's subjectAltName DNS names, ", "-joined
  std::string error;               // why the handshake failed
};

TlsResult tls_exchange_in_pieces(int port, const std::vector<std::string>& pieces, const TlsClientOptions& options = {});
TlsResult tls_exchange(int port, const std::string& request, const TlsClientOptions& options = {});

}  // namespace voxal::testing
