// The HTTPS listener against openssl s_client: the generated certificate
// verifies, only TLS 1.2 with forward-secret AEAD suites is spoken, an
// encrypted key loads with its pass phrase, and a TLS failure leaves HTTPS
// closed while HTTP serves.
#include <sys/stat.h>

#include "tests/OrvaneDiskAPI/web/WebServerFixture.h"

class WebTlsTest : public WebServerTest
{
protected:
    // s_client's exit status with `args`; its output into `out`.
    int Client(const std::string& args, std::string* out = nullptr)
    {
        return ::Run("timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(m_nHttps) + " " + args +
                       " </dev/null 2>&1",
                   out);
    }
    std::string Cert() const { return (m_Dir.path() / "cert" / "server.crt").string(); }
};

TEST_F(WebTlsTest, GeneratedFilesAndProtocolLimits)
{
    StartWeb();
    ASSERT_NE(m_nHttps, 0);
    struct stat st;
    ASSERT_EQ(::stat((m_Dir.path() / "cert" / "server.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ReadText(m_Dir.path() / "cert" / "server.key").find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_NE(ReadText(m_Dir.path() / "cert" / "dh.pem").find("BEGIN DH PARAMETERS"), std::string::npos);
    std::string text;
    ::Run("openssl x509 -noout -text -in " + Cert(), &text);
    EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos);
    EXPECT_NE(text.find("rsaEncryption"), std::string::npos);

    std::string out;
    EXPECT_EQ(Client("-tls1_2 -CAfile " + Cert() + " -verify_return_error -verify_ip 127.0.0.1", &out), 0) << out;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos);
    EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos);
    EXPECT_NE(out.find("Compression: NONE"), std::string::npos);
    const struct
    {
        const char* args;
        bool works;
    } cases[] = {
        {"-tls1_3", false},
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
        {"-tls1_2 -cipher AES128-GCM-SHA256", false},     // RSA key exchange
        {"-tls1_2 -cipher AES128-SHA", false},            // RSA key exchange, CBC
        {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", false},  // CBC
        {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", true},
        {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
        {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", true},
        {"-tls1_2 -groups P-384", true},
        {"-tls1_2 -groups X25519", true},
    };
    for (const auto& c : cases)
    {
        const int status = Client(std::string(c.args) + " -CAfile " + Cert(), &out);
        const bool handshake = status == 0 && out.find("Cipher is (NONE)") == std::string::npos &&
                               out.find("New, (NONE)") == std::string::npos;
        EXPECT_EQ(handshake, c.works) << c.args << "\n" << out;
    }
    // JSON over HTTPS carries the relay cookie with Secure.
    const std::string login = Shell("curl -s -D - --cacert " + Cert() + " -X POST -d '{\"para1\":{\"password\":\"\"}}' " +
                                    Url("/basic-api/login", true));
    EXPECT_NE(login.find("SameSite=Strict; Secure"), std::string::npos) << login;
}

TEST_F(WebTlsTest, EncryptedKeyNeedsItsPassPhrase)
{
    const auto cert = m_Dir.path() / "cert";
    MakeDirectory(cert);
    ASSERT_EQ(::Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes256 -pass pass:right-phrase -out " +
                  (cert / "server.key").string() + " 2>/dev/null"), 0);
    ASSERT_EQ(::Run("openssl req -new -x509 -days 30 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -key " +
                  (cert / "server.key").string() + " -passin pass:right-phrase -out " + (cert / "server.crt").string() +
                  " 2>/dev/null"), 0);
    const auto settings = m_Dir.path() / "OrvaneWeb.set";
    WriteText(settings, "{\"KeyPassphrase\": \"right-phrase\"}");
    ::chmod(settings.c_str(), 0600);
    StartWeb();
    ASSERT_NE(m_nHttps, 0);
    std::string out;
    EXPECT_EQ(Client("-tls1_2 -CAfile " + Cert() + " -verify_return_error", &out), 0) << out;
    m_pWeb.reset();

    WriteText(settings, "{\"KeyPassphrase\": \"wrong-phrase\"}");
    ::chmod(settings.c_str(), 0600);
    StartWeb();
    EXPECT_EQ(m_nHttps, 0);
    EXPECT_NE(Curl(Url("/")).find("<html>index</html>"), std::string::npos);
}

TEST_F(WebTlsTest, BadPemLeavesHttpsClosed)
{
    const auto cert = m_Dir.path() / "cert";
    MakeDirectory(cert);
    WriteText(cert / "server.key", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    WriteText(cert / "server.crt", "garbage");
    StartWeb();
    EXPECT_EQ(m_nHttps, 0);
    EXPECT_NE(Curl(Url("/")).find("200"), std::string::npos);
}

TEST_F(WebTlsTest, SettingsReadableByOthersAreNotUsed)
{
    const auto settings = m_Dir.path() / "OrvaneWeb.set";
    WriteText(settings, "{\"DefaultPassword\": \"Dflt\"}");
    ::chmod(settings.c_str(), 0644);
    StartWeb();
    // Not read: no default password, so the empty one works from loopback.
    EXPECT_EQ(Jq(Api("login", "{\"para1\":{\"password\":\"\"}}"), ".status"), "0");
}
