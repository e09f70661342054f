/*
 * Makes throwaway self-signed certificates and keys with the OpenSSL API and writes them to files,
 * with helpers for temporary folders and file times. The TestCertificate constructor builds and
 * signs the certificate in one pass. If any step fails, certificate_ stays null, ok() turns false,
 * and every writer returns false without opening a file. All the writers go through write_with,
 * which opens a file BIO, runs the given lambda and frees the BIO whatever the result.
 */
#include "tests/support/certificates.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voxal::testing {

namespace {

// The certificate is passed as both issuer and subject because it signs itself. The extension is
// appended at the end (-1) and the local copy is then freed, since X509_add_ext stores its own
// copy.
bool add_extension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

template <class Write>
bool write_with(const std::string& path, Write write) {
  BIO* file = BIO_new_file(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = write(file);
  BIO_free(file);
  return written;
}

}  // namespace

TestCertificate::TestCertificate(const CertificateSpec& spec) {
  // A failed key generation returns early with both pointers null.
  key_ = spec.rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (key_ == nullptr) return;
  X509* certificate = X509_new();
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // A spec of 0 picks the default, so a bound of exactly the 1970 epoch cannot be asked for. The
  // default lifetime is 90 × 86400 = 7,776,000 seconds.
  const int64_t not_before = spec.not_before != 0 ? spec.not_before : now - 3600;
  const int64_t not_after = spec.not_after != 0 ? spec.not_after : now + 90LL * 86400;
  // The serial counter is shared by every certificate in the process, so successive certificates
  // get 1, 2, 3 and so on.
  static long serial = 1;
  // The version value 2 selects X.509 v3. The && chain stops at the first failed call.
  bool built = certificate != nullptr && X509_set_version(certificate, 2) == 1 &&
               ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++) == 1 &&
               ASN1_TIME_set(X509_getm_notBefore(certificate), static_cast<time_t>(not_before)) != nullptr &&
               ASN1_TIME_set(X509_getm_notAfter(certificate), static_cast<time_t>(not_after)) != nullptr &&
               X509_set_pubkey(certificate, key_) == 1;
  if (built) {
    X509_NAME* name = X509_get_subject_name(certificate);
    if (!spec.common_name.empty()) {
      built = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1,
                                         0) == 1;
    } else {
      built = X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tests"),
                                         -1, -1, 0) == 1;
    }
    // The issuer is set to the subject name, which makes the certificate self-signed.
    built = built && X509_set_issuer_name(certificate, name) == 1;
  }
  if (built && !spec.dns_names.empty()) {
    std::string names;
    // Names {"localhost", "a.test"} become "DNS:localhost,DNS:a.test".
    for (const std::string& dns : spec.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    built = add_extension(certificate, NID_subject_alt_name, names);
  }
  // Signing comes last because the signature covers every field set before it.
  built = built && X509_sign(certificate, key_, EVP_sha256()) > 0;
  // key_ is kept here and freed by the destructor; ok() is false because certificate_ is null.
  if (!built) {
    X509_free(certificate);
    return;
  }
  certificate_ = certificate;
}

TestCertificate::~TestCertificate() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

bool TestCertificate::write_certificate_pem(const std::string& path) const {
  return ok() && write_with(path, [&](BIO* file) { return PEM_write_bio_X509(file, certificate_) == 1; });
}

bool TestCertificate::write_certificate_der(const std::string& path) const {
  return ok() && write_with(path, [&](BIO* file) { return i2d_X509_bio(file, certificate_) == 1; });
}

bool TestCertificate::write_key_pem(const std::string& path, const std::string& password) const {
  return ok() && write_with(path, [&](BIO* file) {
           // With an empty password the key is written unencrypted.
           if (password.empty()) return PEM_write_bio_PrivateKey(file, key_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
           return PEM_write_bio_PrivateKey(file, key_, EVP_aes_256_cbc(),
                                           reinterpret_cast<const unsigned char*>(password.data()),
                                           static_cast<int>(password.size()), nullptr, nullptr) == 1;
         });
}

bool TestCertificate::write_pair(const std::string& folder, const std::string& stem) const {
  // The key goes out unencrypted, and it is not written when the certificate write fails.
  return write_certificate_pem(folder + "/" + stem + ".crt") && write_key_pem(folder + "/" + stem + ".key");
}

std::string make_temporary_folder(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  // TMPDIR is used only when it is set and not empty; mkdtemp replaces the XXXXXX in place.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

void remove_folder(const std::string& path) {
  // Paths shorter than 8 characters are skipped, so the empty result of a failed
  // make_temporary_folder never reaches rm.
  if (path.size() < 8) return;
  std::string command = "rm -rf '" + path + "'";
  if (system(command.c_str()) != 0) {
    // A failed clean-up must not fail a test.
  }
}

bool set_file_time(const std::string& path, int64_t unix_seconds) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unix_seconds);
  times[0].tv_nsec = 0;
  // The access and modification times are set to the same second. Flag 0 follows symbolic links.
  times[1] = times[0];
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace voxal::testing
