/*
 * Builds a day-long P-256 certificate authority with OpenSSL and issues server certificates it
 * signs, writing each as PEM files in the CA's folder. New makes the key, self-signs a CA
 * certificate and writes it out; Issue makes a fresh key per server, adds subject alternative
 * names and server-usage extensions, signs with the CA key and writes the certificate and key.
 * Serial numbers come from one counter in Impl, starting at 1 for the CA, and also name each
 * server's files.
 */
#include "testing/test_ca.h"

#include <cerrno>
#include <cstdio>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ostrel::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Takes the oldest queued OpenSSL error and clears the rest, so a later failure does not report a
// stale one; with nothing queued the text is "unknown error".
base::Error sslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("test ca: {}: {}", what, buf);
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both given so extensions such as the key identifiers can be derived;
  // for the CA they are the same certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, valid from an hour ago for a day, named cn.
Cert newCert(EVP_PKEY* key, const std::string& cn, long serial) {
  Cert c(X509_new());
  if (!c) return nullptr;
  // The value 2 means X.509 version 3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from an hour before now until a day after, so a small clock difference does not make it
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

base::Result<> writePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return base::Fail(base::SysError("test ca: create " + path.string(), errno));
  // Writes the certificate when one is given, otherwise the private key, unencrypted.
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose runs even after a failed write, so the file is always closed, and either failure fails
  // the call.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return base::Fail(sslError("write " + path.string()));
  return {};
}

bool isIP(const std::string& s) { return s.find_first_not_of("0123456789.") == std::string::npos || s.find(':') != std::string::npos; }

}  // namespace

struct TestCA::Impl {
  std::filesystem::path dir;
  std::string name;
  std::filesystem::path caFile;
  Key key;
  Cert cert;
  // mutable so the const Issue can take the next serial.
  mutable long serial = 1;
};

TestCA::TestCA(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestCA::TestCA(TestCA&&) noexcept = default;
TestCA& TestCA::operator=(TestCA&&) noexcept = default;
TestCA::~TestCA() = default;

const std::filesystem::path& TestCA::caFile() const { return impl_->caFile; }

base::Result<TestCA> TestCA::New(const std::filesystem::path& dir, const std::string& name) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->name = name;
  impl->caFile = dir / (name + "-ca.pem");
  impl->key.reset(EVP_EC_gen("P-256"));
  if (!impl->key) return base::Fail(sslError("generate CA key"));
  impl->cert = newCert(impl->key.get(), name + " CA", impl->serial++);
  if (!impl->cert) return base::Fail(sslError("make CA certificate"));
  X509* c = impl->cert.get();
  // Self-signed: the issuer name is the certificate's own subject.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  if (!addExt(c, c, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(c, c, NID_subject_key_identifier, "hash")) {
    return base::Fail(sslError("CA extensions"));
  }
  if (X509_sign(c, impl->key.get(), EVP_sha256()) == 0) return base::Fail(sslError("sign CA certificate"));
  RETURN_IF_ERROR(writePem(impl->caFile, c, nullptr));
  return TestCA(std::move(impl));
}

base::Result<ServerCert> TestCA::Issue(const std::vector<std::string>& names) const {
  if (names.empty()) return base::Fail(base::Error("test ca: a server certificate needs a name"));
  Key key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(sslError("generate server key"));
  // The CA took serial 1, so the first server certificate gets 2 and the files
  // "<name>-server-2.pem" and "<name>-server-2-key.pem".
  long serial = impl_->serial++;
  Cert cert = newCert(key.get(), names.front(), serial);
  if (!cert) return base::Fail(sslError("make server certificate"));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + std::string(isIP(n) ? "IP:" : "DNS:") + n;
  // The authority key identifier is taken from the subject key identifier that New gave the CA
  // certificate.
  if (!addExt(cert.get(), impl_->cert.get(), NID_subject_alt_name, san) ||
      !addExt(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always")) {
    return base::Fail(sslError("server certificate extensions"));
  }
  if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) == 0) return base::Fail(sslError("sign server certificate"));
  std::string stem = impl_->name + "-server-" + std::to_string(serial);
  ServerCert out{impl_->dir / (stem + ".pem"), impl_->dir / (stem + "-key.pem")};
  RETURN_IF_ERROR(writePem(out.CertFile, cert.get(), nullptr));
  RETURN_IF_ERROR(writePem(out.KeyFile, nullptr, key.get()));
  return out;
}

}  // namespace ostrel::testing
