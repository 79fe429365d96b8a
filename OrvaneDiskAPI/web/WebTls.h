// The HTTPS listener's TLS context: TLS 1.2 only, forward-secret key
// exchange (ECDHE with ECDSA or RSA, DHE-RSA) with AES-GCM or
// ChaCha20-Poly1305, groups X25519, P-256 and P-384, no compression, no
// renegotiation. The certificate chain, key and DH parameters are PEM files
// in cert/ beside the program; missing ones are made at start (RSA 2048 key
// in PKCS#8, mode 0600; a self-signed certificate for the host name, the
// own addresses and 127.0.0.1, 397 days, renewed when expired; the RFC 7919
// ffdhe2048 group).
#pragma once

#include <set>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/filesystem/path.hpp>

namespace web_tls
{
constexpr const char* kChainFile = "server.crt";
constexpr const char* kKeyFile = "server.key";
constexpr const char* kDhFile = "dh.pem";
constexpr int kCertDays = 397;

// Makes whatever of the three files is missing (and a certificate that has
// expired); false with the reason when one cannot be made.
bool EnsureFiles(const boost::filesystem::path& folder, const std::set<std::string>& addresses,
                 const std::string& passphrase, std::string& why);
}  // namespace web_tls

// Protocol limits and the three PEM files; throws boost::system::system_error
// naming the failing step ("use_certificate_chain", "use_private_key",
// "use_tmp_dh").
void load_server_certificate(boost::asio::ssl::context& ctx, const boost::filesystem::path& folder,
                             const std::string& passphrase);
