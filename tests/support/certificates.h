// Self-signed certificates and keys made at test time with the OpenSSL API:
// chosen names, validity and key type, written as PEM (optionally with an
// encrypted key) or as DER, so the HTTPS tests never ship key material.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace voxal::testing {

struct CertificateSpec {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names = {"localhost"};
  int64_t not_before = 0;  // seconds since 1970; 0 means an hour before now
  int64_t not_after = 0;   // 0 means 90 days after now
  bool rsa = false;        // RSA 2048 instead of EC P-256
};

class TestCertificate {
 public:
  explicit TestCertificate(const CertificateSpec& spec);
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  bool ok() const { return certificate_ != nullptr && key_ != nullptr; }
  bool write_certificate_pem(const std::string& path) const;
  bool write_certificate_der(const std::string& path) const;
  // With a password the key is written encrypted (AES-256-CBC).
  bool write_key_pem(const std::string& path, const std::string& password = "") const;
  // Certificate and key under folder/stem.crt and folder/stem.key.
  bool write_pair(const std::string& folder, const std::string& stem) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* certificate_ = nullptr;
};

// A fresh temporary folder (removed by remove_folder).
std::string make_temporary_folder(const std::string& prefix);
void remove_folder(const std::string& path);
// Sets a file's modification time, seconds since 1970.
bool set_file_time(const std::string& path, int64_t unix_seconds);

}  // namespace voxal::testing
