/*
 * Makes and loads the TLS material for the HTTPS listener. EnsureFiles creates the cert folder and
 * then only the pieces that are needed: an RSA key when none exists, a self-signed certificate
 * when the key is new or the current certificate is missing, unreadable or expired, and DH
 * parameters when that file is absent. Every file goes through WriteFile, so a finished file is
 * either complete or not there at all. load_server_certificate then sets the protocol and cipher
 * policy and loads the three files, throwing on the first step that fails, so EnsureFiles has to
 * run before it.
 */
#include "OrvaneDiskAPI/web/WebTls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

namespace
{
// Each suite here uses ECDHE or DHE key exchange with an AEAD cipher; because
// load_server_certificate pins the protocol to TLS 1.2, this list alone decides which suites are
// offered.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
// The curves offered for ECDHE, applied with SSL_CTX_set1_groups_list.
constexpr const char* kGroups = "X25519:P-256:P-384";

// These deleters let unique_ptr free each OpenSSL object on every early return; BIO_free_all frees
// the whole BIO chain.
struct BioFree
{
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free
{
    void operator()(X509* x) const { X509_free(x); }
};
struct CtxFree
{
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// This is the PEM password callback: it copies at most size-1 bytes of the passphrase and returns
// how many it copied, e.g. size 1024 and a 10-character passphrase give 10. n is negative only
// when size is 0.
int PassCallback(char* buf, int size, int, void* user)
{
    const std::string& pass = *static_cast<const std::string*>(user);
    const int n = std::min<int>(size - 1, static_cast<int>(pass.size()));
    if (n < 0)
        return 0;
    memcpy(buf, pass.data(), n);
    return n;
}

// Written to a temporary beside the target and renamed, so a crash leaves
// no half file that would then be taken as present.
bool WriteFile(const boost::filesystem::path& path, const std::function<bool(BIO*)>& write, mode_t mode)
{
    // The temporary file is the target name plus ".new"; any leftover from an earlier failed run
    // is removed first.
    const std::string temp = path.string() + ".new";
    ::unlink(temp.c_str());
    BioPtr bio(BIO_new_file(temp.c_str(), "w"));
    if (!bio)
        return false;
    ::chmod(temp.c_str(), mode);
    // Both the writer callback and the flush must succeed; bio.reset closes the file before the
    // rename.
    const bool ok = write(bio.get()) && BIO_flush(bio.get()) == 1;
    bio.reset();
    // Rename swaps the target in one step; if anything failed, the temporary file is deleted and
    // the old target stays as it was.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0)
    {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Returns null when the file can't be opened or the key can't be decrypted with the passphrase;
// the local copy gives PassCallback a std::string to read through the user pointer.
PkeyPtr ReadKey(const boost::filesystem::path& path, const std::string& passphrase)
{
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio)
        return nullptr;
    std::string pass = passphrase;
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, PassCallback, &pass));
}

// This is true only when the file parses as a PEM certificate whose notAfter is still in the
// future; a missing, broken or expired file makes EnsureFiles issue a new one.
bool CertUsable(const boost::filesystem::path& path)
{
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio)
        return false;
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return cert && X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
}

bool MakeCert(const boost::filesystem::path& path, EVP_PKEY* key, const std::set<std::string>& addresses)
{
    X509Ptr cert(X509_new());
    if (!cert)
        return false;
    // Version value 2 means X.509 v3, which the extensions added below require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof(serial)) != 1)
        return false;
    // Clearing the top bit keeps the random 128-bit serial positive once it is encoded as an ASN.1
    // INTEGER.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // notBefore is set a minute in the past to allow for small clock differences; notAfter is 397
    // days ahead, which is 34,300,800 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * web_tls::kCertDays);
    X509_set_pubkey(cert.get(), key);
    // The buffer starts out as "localhost" and is zero-filled, and gethostname gets one byte less
    // than its size, so the name always stays terminated.
    char host[256] = "localhost";
    ::gethostname(host, sizeof(host) - 1);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    std::string san = std::string("DNS:") + host + ",IP:127.0.0.1";
    for (const std::string& address : addresses)
        if (address != "127.0.0.1")
            san += ",IP:" + address;
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is both issuer and subject, which makes it self-signed for the extension
    // context.
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                                     {NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                     {NID_ext_key_usage, "serverAuth"}})
    {
        // If any extension fails to build, the function returns before signing, so no certificate
        // file is written.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
        if (!ext)
            return false;
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key, EVP_sha256()) == 0)
        return false;
    return WriteFile(path, [&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; }, 0644);
}

// This generates parameters for a named group instead of searching for primes; the group string is
// a mutable array because OSSL_PARAM_construct_utf8_string takes a char pointer.
bool MakeDh(const boost::filesystem::path& path)
{
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0)
        return false;
    char group[] = "ffdhe2048";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0 || EVP_PKEY_paramgen(ctx.get(), &raw) <= 0)
        return false;
    PkeyPtr dh(raw);
    return WriteFile(path, [&](BIO* bio) { return PEM_write_bio_Parameters(bio, dh.get()) == 1; }, 0644);
}
}  // namespace

bool web_tls::EnsureFiles(const boost::filesystem::path& folder, const std::set<std::string>& addresses,
                          const std::string& passphrase, std::string& why)
{
    boost::system::error_code ec;
    // The error is ignored here; an unusable folder shows up later as a failed write.
    boost::filesystem::create_directories(folder, ec);
    const auto keyPath = folder / kKeyFile, certPath = folder / kChainFile, dhPath = folder / kDhFile;
    PkeyPtr key;
    const bool haveKey = boost::filesystem::exists(keyPath, ec);
    if (!haveKey)
    {
        key.reset(EVP_RSA_gen(2048));
        if (!key)
        {
            why = "no RSA key could be made";
            return false;
        }
        const bool ok = WriteFile(
            keyPath,
            [&](BIO* bio) {
                std::string pass = passphrase;
                // With an empty passphrase the PKCS#8 key is written unencrypted; otherwise it is
                // encrypted with AES-256-CBC under the passphrase.
                const EVP_CIPHER* cipher = pass.empty() ? nullptr : EVP_aes_256_cbc();
                return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), cipher, nullptr, 0, nullptr,
                                                     pass.empty() ? nullptr : pass.data()) == 1;
            },
            0600);
        if (!ok)
        {
            why = "the key file could not be written";
            return false;
        }
    }
    // A newly made key always gets a new certificate, because an existing certificate would belong
    // to a different key.
    if (!haveKey || !CertUsable(certPath))
    {
        // An existing key is read back with the passphrase; a wrong passphrase ends in the "pass
        // phrase?" reason.
        if (!key)
            key = ReadKey(keyPath, passphrase);
        if (!key)
        {
            why = "the key file could not be read (pass phrase?)";
            return false;
        }
        if (!MakeCert(certPath, key.get(), addresses))
        {
            why = "the certificate could not be made";
            return false;
        }
    }
    // The DH file is judged only by whether it exists; its contents are not checked.
    if (!boost::filesystem::exists(dhPath, ec) && !MakeDh(dhPath))
    {
        why = "the DH parameters could not be made";
        return false;
    }
    return true;
}

void load_server_certificate(boost::asio::ssl::context& ctx, const boost::filesystem::path& folder,
                             const std::string& passphrase)
{
    SSL_CTX* native = ctx.native_handle();
    // Setting the same minimum and maximum pins the protocol to TLS 1.2.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    ctx.set_password_callback(
        [passphrase](std::size_t max, boost::asio::ssl::context::password_purpose) {
            // Boost allows at most max characters; this returns at most max-1, and nothing when
            // max is 0.
            return passphrase.substr(0, max > 0 ? max - 1 : 0);
        });
    SSL_CTX_set_options(native, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                    SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(native, kCiphers) != 1 || SSL_CTX_set1_groups_list(native, kGroups) != 1)
        throw boost::system::system_error(boost::asio::error::invalid_argument, "set_cipher_list");
    boost::system::error_code ec;
    ctx.use_certificate_chain_file((folder / web_tls::kChainFile).string(), ec);
    if (ec)
        throw boost::system::system_error(ec, "use_certificate_chain");
    ctx.use_private_key_file((folder / web_tls::kKeyFile).string(), boost::asio::ssl::context::pem, ec);
    // SSL_CTX_check_private_key rejects a key that doesn't match the loaded certificate; that case
    // leaves ec clear, so invalid_argument is thrown instead.
    if (ec || SSL_CTX_check_private_key(native) != 1)
        throw boost::system::system_error(ec ? ec : boost::asio::error::invalid_argument, "use_private_key");
    // These DH parameters serve the DHE-RSA suites in kCiphers.
    ctx.use_tmp_dh_file((folder / web_tls::kDhFile).string(), ec);
    if (ec)
        throw boost::system::system_error(ec, "use_tmp_dh");
}
