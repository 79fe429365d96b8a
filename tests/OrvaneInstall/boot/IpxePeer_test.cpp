// The boot script as a real iPXE runs it: Debian's ipxe.lkrn under qemu
// (TCG, user networking with no way out) with the generated script as its
// initrd, the serial console read for what iPXE did.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneInstall/boot/UsbBootISO.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
const char* const kLkrn = "/usr/lib/ipxe/ipxe.lkrn";
const char* const kMac = "52:54:00:12:34:56";

// Boots the script; returns the console text once `until` shows (or the
// time is up), qemu killed either way.
std::string BootScript(const fs::path& script, const std::string& until, int seconds)
{
    const fs::path console = script.parent_path() / (script.filename().string() + ".console");
    pid_t pid = ::fork();
    if (pid == 0)
    {
        const std::string serial = "file:" + console.string();
        const std::string device = std::string("e1000,netdev=n0,mac=") + kMac;
        execlp("qemu-system-x86_64", "qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-machine",
               "pc,graphics=off", "-display", "none", "-monitor", "none", "-serial", serial.c_str(), "-kernel", kLkrn,
               "-initrd", script.c_str(), "-netdev", "user,id=n0,restrict=on", "-device", device.c_str(), "-no-reboot",
               static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        text = ReadText(console);
        if (text.find(until) != std::string::npos)
            break;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (pid > 0)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return ReadText(console);
}

TEST(IpxePeer, GeneratedScriptsRunUnderIpxe)
{
    if (!fs::exists(kLkrn) || ::Run("command -v qemu-system-x86_64 >/dev/null") != 0)
        GTEST_SKIP() << "ipxe.lkrn or qemu-system-x86_64 missing";
    CTempDir dir;
    // The script is written for the machine that boots it: the VM's card is
    // the machine's adapter (an unknown MAC would be emptied, and iPXE stops
    // at the "iseq" with one argument).
    ClientSystem_ saved = ClientSystem();
    ClientSystem().readAdapters = [](CAdapterInfo& adapters) {
        auto adapter = boost::make_shared<AdapterNetwork>();
        const unsigned char mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
        std::memcpy(adapter->m_Mac, mac, sizeof mac);
        adapter->m_nMacLength = sizeof mac;
        adapters.m_Adapters.push_back(adapter);
    };
    auto make = [&](const std::string& name, const std::string& mac, ISOBOOTTYPE type) {
        CUsbBootISO script;
        script.AddServer("10.0.2.2");
        EXPECT_TRUE(script.AddComputer("PC01", "10.0.2.15", mac, "255.255.255.0", "10.0.2.2", "10.0.2.3", "", type, ""));
        const fs::path path = dir / name / "Boot" / "ip.ipxe";
        EXPECT_TRUE(script.SaveScript(path.string()));
        return path;
    };
    const auto start = std::chrono::steady_clock::now();

    // The machine's own section: diskless boot of LUN 0 from the server,
    // which iPXE cannot reach here.
    std::string console = BootScript(make("diskless", kMac, ISOBOOT_DISKLESS), "Could not open SAN device", 25);
    EXPECT_NE(console.find("Could not open SAN device"), std::string::npos) << console;
    EXPECT_EQ(console.find("not found"), std::string::npos) << "every command of the path exists";
    EXPECT_EQ(console.find("Invalid"), std::string::npos);

    // The legacy menu colours use a command this iPXE build lacks; the
    // tail is kept as written.
    console = BootScript(make("menu", kMac, ISOBOOT_MENU), "cpair: command not found", 25);
    EXPECT_NE(console.find("cpair: command not found"), std::string::npos) << console;

    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ClientSystem() = saved;
}
}  // namespace
