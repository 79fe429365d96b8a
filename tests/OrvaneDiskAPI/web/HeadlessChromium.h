// A headless chromium in a network namespace of the test's own, listening
// for the DevTools protocol on that namespace's loopback; the test scripts
// (cdp_tab.py) drive it from there.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

#include <boost/filesystem.hpp>

#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

class CHeadlessChromium
{
public:
    static constexpr int kDevToolsPort = 9222;  // inside the namespace

    ~CHeadlessChromium() { Stop(); }

    // `inNs` runs a command inside the namespace ("ip netns exec NAME ").
    // With `certificate`, HTTPS trusts that certificate by its public-key
    // hash and nothing else.
    bool Start(const std::string& inNs, const boost::filesystem::path& folder, bool https,
               const std::string& certificate = "")
    {
        const std::string pidFile = (folder / "chromium.pid").string();
        boost::filesystem::remove(pidFile);
        m_sInNs = inNs;
        const std::string flags = "--headless --disable-gpu --no-first-run --disable-background-networking "
                                  "--disable-component-update --disable-sync --window-size=1000,700 "
                                  "--remote-debugging-address=127.0.0.1 --remote-debugging-port=" +
                                  std::to_string(kDevToolsPort) + " --user-data-dir=" +
                                  (folder / (https ? "profile-https" : "profile-http")).string() +
                                  (::getuid() == 0 ? " --no-sandbox" : "") +
                                  (https ? " --ignore-certificate-errors-spki-list=" + SpkiHash(certificate) : "");
        ::Run("sh -c 'echo $$ > " + pidFile + "; exec timeout 290 " + inNs + "chromium " + flags +
              " about:blank' >/dev/null 2>&1 &");
        if (!WaitUntil([&] { return boost::filesystem::exists(pidFile) && !ReadText(pidFile).empty(); },
                       std::chrono::seconds(20)))
            return false;
        m_nPid = std::atoi(ReadText(pidFile).c_str());
        // The DevTools endpoint answers once the browser is up.
        return WaitUntil(
            [&] {
                return ::Run(inNs + "curl -s -m 2 -o /dev/null http://127.0.0.1:" + std::to_string(kDevToolsPort) +
                             "/json/version") == 0;
            },
            std::chrono::seconds(30));
    }
    void Stop()
    {
        if (m_nPid <= 0)
            return;
        ::kill(m_nPid, SIGTERM);
        WaitUntil([&] { return ::kill(m_nPid, 0) != 0; }, std::chrono::seconds(15));
        m_nPid = 0;
    }

    // base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo.
    static std::string SpkiHash(const std::string& certificate)
    {
        return Trim(Shell("openssl x509 -pubkey -noout -in " + certificate +
                          " | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64"));
    }

private:
    std::string m_sInNs;
    pid_t m_nPid = 0;
};
