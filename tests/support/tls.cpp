/*
 * Makes keys, certificates and a pair of TLS contexts in memory for tests. MakeTestTls has NewKey
 * and NewCert build the server's certificate and an unrelated one, loads the first into the server
 * context and puts exactly one trust anchor into the client's store. The same anchor is what the
 * caller gets back as PEM. TlsTransport works apart from this: it decides which TLS layer a test
 * exercises by wrapping the TCP Conn or leaving it bare.
 */
#include "support/tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "util/net/forwarding_conn.hpp"

namespace bridge::testing {
namespace {

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key NewKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("key");
  return key;
}

// A certificate for `key`, signed by `issuer_key` (itself when null).
Cert NewCert(EVP_PKEY* key, const char* common_name, const std::string& names, bool authority,
             long valid_from, long valid_until, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new(), X509_free);
  if (!cert) throw std::runtime_error("certificate");
  static std::atomic<long> serial{1};
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // The counter is shared by the whole process, so certificates that carry the same issuer name
  // still differ in serial number.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), valid_from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_until);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate names itself as issuer, so this has to follow the CN entry above;
  // the name is copied as it stands now.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (!names.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, names.c_str());
  AddExtension(cert.get(), signer, NID_basic_constraints,
               authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // The signature covers every field, so signing comes last: a later change would invalidate it.
  // X509_sign returns the signature's size, or 0 on failure.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    throw std::runtime_error("signing");
  return cert;
}

}  // namespace

TestTls MakeTestTls(const TestTlsOptions& options) {
  Key key = NewKey();
  Key authority_key = NewKey();
  Cert authority = NewCert(authority_key.get(), "Test authority", "", true, -3600, 7 * 24 * 3600,
                           nullptr, nullptr);
  // The self-signed form is marked as an authority because it doubles as the client's trust
  // anchor; the signed leaf is not.
  Cert cert = options.from_authority
                  ? NewCert(key.get(), "localhost", options.names, false, options.valid_from,
                            options.valid_until, authority.get(), authority_key.get())
                  : NewCert(key.get(), "localhost", options.names, true, options.valid_from,
                            options.valid_until, nullptr, nullptr);
  // What the client trusts when it should not trust this server: an unrelated certificate.
  Key stranger_key = NewKey();
  Cert stranger = NewCert(stranger_key.get(), "Stranger", "DNS:stranger.example", true, -3600,
                          7 * 24 * 3600, nullptr, nullptr);

  TestTls tls;
  namespace ssl = boost::asio::ssl;
  tls.server = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_use_certificate(tls.server->native_handle(), cert.get());
  SSL_CTX_use_PrivateKey(tls.server->native_handle(), key.get());
  tls.client = std::make_shared<ssl::context>(ssl::context::tls_client);
  // client_trusts is tested first, so when it is false the stranger is used whatever
  // from_authority says.
  X509* trusted = !options.client_trusts   ? stranger.get()
                  : options.from_authority ? authority.get()
                                           : cert.get();
  // The store takes its own reference, as the server context did above, so the local handles may
  // free theirs on return.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(tls.client->native_handle()), trusted);
  tls.client->set_verify_mode(ssl::verify_peer);

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, trusted);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text must be copied before BIO_free.
  long size = BIO_get_mem_data(bio, &data);
  tls.certificate_pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return tls;
}

const char* Name(TlsOver over) {
  return over == TlsOver::socket ? "socket" : "conn";
}

util::ConnPtr TlsTransport(util::ConnPtr tcp, TlsOver over) {
  // Only a Conn of MakeTcpConn itself gets TLS on its socket: any decorator hides it.
  if (over == TlsOver::conn) return std::make_shared<util::ForwardingConn>(std::move(tcp));
  return tcp;
}

}  // namespace bridge::testing
