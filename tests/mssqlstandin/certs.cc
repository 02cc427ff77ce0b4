// Certificates of the stand-in, made with OpenSSL when a server starts: a certificate authority of
// its own (which tests hand to the client as the CA to verify against) and a server certificate it
// signed for the host name, "localhost" and 127.0.0.1.

#include "tests/mssqlstandin/internal.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace brevane::mssqlstandin {
namespace {

struct Made {
  EVP_PKEY* key;
  X509* cert;
};

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext) throw std::runtime_error("certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Made MakeCert(const std::string& cn, const Made* issuer, const std::string& san, long serial) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EC key generation failed");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  if (!issuer) {
    AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    AddExt(cert, issuer_cert, NID_subject_alt_name, san);
  }
  AddExt(cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (!X509_sign(cert, issuer ? issuer->key : key, EVP_sha256())) throw std::runtime_error("signing failed");
  return {key, cert};
}

std::string PEM(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

SSL_CTX* MakeTlsContext(const std::string& host, std::string& ca_pem) {
  Made ca = MakeCert("Brevane test CA", nullptr, "", 1);
  std::string san = "DNS:localhost,IP:127.0.0.1";
  if (!host.empty() && host != "localhost" && host != "127.0.0.1") {
    bool ip = host.find_first_not_of("0123456789.") == std::string::npos;
    san += (ip ? ",IP:" : ",DNS:") + host;
  }
  Made leaf = MakeCert(host.empty() ? "localhost" : host, &ca, san, 2);
  ca_pem = PEM(ca.cert);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // TLS 1.2 only, as SQL Server speaks it inside TDS 7.x (TLS 1.3 comes with TDS 8's strict mode):
  // with 1.3 the client's last handshake flight would be owed inside PRELOGIN packets that no
  // read on its side ever flushes.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // No session tickets: after the handshake nothing may follow inside PRELOGIN packets.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_use_certificate(ctx, leaf.cert);
  SSL_CTX_use_PrivateKey(ctx, leaf.key);
  X509_free(leaf.cert);
  EVP_PKEY_free(leaf.key);
  X509_free(ca.cert);
  EVP_PKEY_free(ca.key);
  return ctx;
}

}  // namespace brevane::mssqlstandin
