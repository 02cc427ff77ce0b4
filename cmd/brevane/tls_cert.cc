// The self-signed certificate of automatic TLS.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <filesystem>
#include <memory>

#include "cmd/brevane/commands.h"

namespace brevane::cmd {
namespace {

// Turns a C free function into a deleter type at compile time, so the handles below are released
// on each early return.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure isn't
// described by a stale entry. With an empty queue the text is "unknown error".
base::Error SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return base::Error(base::ErrorKind::kInternal, fmt::format("{}: {}", what, buf));
}

std::string HostName() {
  char buf[256] = {};
  // The last byte is held back and stays zero, since gethostname need not terminate a name it cuts
  // short. On failure the name is empty and the certificate goes without that DNS entry.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The addresses of the network interfaces that are not loopback, in the system's order.
std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failure here is not fatal: the certificate still gets localhost and the loopback addresses.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test has to come before the
    // family is read.
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// Builds the extension from OpenSSL's configuration syntax. The certificate is passed as both
// issuer and subject because it signs itself.
base::Status AddExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return base::Fail(SslError("certificate extension"));
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  // The -1 appends it at the end.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::Fail(SslError("certificate extension"));
  return base::Ok();
}

// The callback writes into a memory BIO and has to return 1 for success; any other value becomes
// an error.
base::Result<std::string> ToPem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return base::Fail(SslError("encoding PEM"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  return std::string(data, static_cast<size_t>(n));
}

// True when the pair can be used: both parse, the key belongs to the certificate and the
// certificate is valid now.
bool UsablePair(const std::string& cert_path, const std::string& key_path) {
  auto cert_pem = base::ReadFile(cert_path);
  auto key_pem = base::ReadFile(key_path);
  // A file that can't be read makes the pair unusable, not an error, which is how the first start
  // gets to create it.
  if (!cert_pem || !key_pem) return false;
  Bio cb(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  Bio kb(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  Cert cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  PKey key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  // X509_cmp_current_time is positive for a time still to come and negative for one gone by. It
  // returns 0 on an error, which fails both strict comparisons.
  bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1 &&
            X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0 &&
            X509_cmp_current_time(X509_get0_notBefore(cert.get())) < 0;
  // A file that doesn't parse leaves entries in OpenSSL's error queue, which SslError would
  // otherwise report for a later, unrelated failure.
  ERR_clear_error();
  return ok;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> EnsureSelfSigned(const std::string& folder) {
  std::string cert_path = folder + "/cert.pem";
  std::string key_path = folder + "/key.pem";
  // An expired certificate or a pair that does not match would make every client fail; such files
  // are replaced like missing ones.
  if (UsablePair(cert_path, key_path)) return std::pair{cert_path, key_path};

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Fail(base::OsError("mkdir", folder, ec.value()));
  ::chmod(folder.c_str(), 0700);

  PKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(SslError("generating the key"));
  Cert cert(X509_new());
  if (!cert) return base::Fail(SslError("making the certificate"));
  // Versions are numbered from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);

  // Read as an unsigned number, so the serial is not negative, and shorter than the 20 octets a
  // serial may take.
  unsigned char serial_bytes[15];  // 120 bits
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return base::Fail(SslError("random serial number"));
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  // The number is written into the certificate's own serial field, so the returned pointer must
  // not be freed.
  ASN1_INTEGER* asn_serial = BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  if (!asn_serial) return base::Fail(SslError("serial number"));

  std::string host = HostName();
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = "Brevane " + host;
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Brevane"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // The issuer is a copy of the subject, so it is set once both name entries are in place.
  X509_set_issuer_name(cert.get(), name);

  std::time_t now = std::time(nullptr);
  std::tm later{};
  localtime_r(&now, &later);
  // Ten calendar years, not a fixed number of seconds; mktime turns a 29 February that the target
  // year lacks into 1 March.
  later.tm_year += 10;
  std::time_t not_after = std::mktime(&later);
  // Starting an hour back tolerates clients whose clocks run behind, and lets UsablePair accept
  // the new certificate at once.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after))
    return base::Fail(SslError("validity"));
  X509_set_pubkey(cert.get(), key.get());

  // Clients match the address they dialled against this list, so it covers localhost, the host
  // name, loopback and the interface addresses found now.
  std::string san = "DNS:localhost";
  if (!host.empty()) san += ",DNS:" + host;
  san += ",IP:127.0.0.1,IP:::1";
  for (const auto& a : InterfaceAddresses()) san += ",IP:" + a;
  BRV_TRY(AddExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
  BRV_TRY(AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  BRV_TRY(AddExt(cert.get(), NID_ext_key_usage, "serverAuth"));
  BRV_TRY(AddExt(cert.get(), NID_subject_alt_name, san));
  // The signature covers the fields and extensions set above, so it comes after them. The call
  // returns the signature's size, and 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return base::Fail(SslError("signing the certificate"));

  auto cert_pem = BRV_TRY(ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }));
  // SEC 1 form under the "EC PRIVATE KEY" label.
  auto key_pem = BRV_TRY(ToPem([&](BIO* b) {
    OSSL_ENCODER_CTX* ectx =
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
    if (!ectx) return 0;
    int ok = OSSL_ENCODER_to_bio(ectx, b);
    OSSL_ENCODER_CTX_free(ectx);
    return ok;
  }));
  // If writing the key fails after this, the next call finds a missing or mismatched pair and
  // makes a new one.
  BRV_TRY(base::WriteFileAtomic(cert_path, cert_pem, 0644));
  BRV_TRY(base::WriteFileAtomic(key_path, key_pem, 0600));
  return std::pair{cert_path, key_path};
}

// The digest is taken over the certificate's binary form, not the PEM text, so line breaks or text
// around the block don't change it. The result is 64 lowercase hex digits without separators.
base::Result<std::string> CertFileSHA256(const std::string& path) {
  std::string pem = BRV_TRY(base::ReadFile(path));
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return base::Fail(
        base::Error(base::ErrorKind::kInvalid, fmt::format("{}: no certificate in the file", path)));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1)
    return base::Fail(SslError("certificate fingerprint"));
  std::string hex;
  // Two digits per byte keep leading zeros: a byte of 10 becomes "0a".
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace brevane::cmd
