// The generated menu read by a real iPXE: qemu (TCG) with the iPXE NIC
// ROM under legacy BIOS and UEFI, the menu and logo served by qemu's own
// TFTP on a network that reaches nothing else. The items must appear in
// order, and names built to run commands must show as text.
#include "tests/OrvaneDiskAPI/virtualdisk/VirDiskFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OrvaneDll/records/OptionMain.h"
#include "tests/support/ImagePeers.h"

namespace
{
const char kRomBios[] = "/usr/lib/ipxe/qemu/pxe-e1000.rom";
const char kRomEfi[] = "/usr/lib/ipxe/qemu/efi-e1000.rom";
const char kOvmf[] = "/usr/share/ovmf/OVMF.fd";

// The serial text without terminal control sequences and carriage returns,
// runs of blanks as one (the firmware consoles move the cursor instead).
std::string Plain(const std::string& raw)
{
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i)
    {
        if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[')
        {
            i += 2;
            while (i < raw.size() && !((raw[i] >= 'a' && raw[i] <= 'z') || (raw[i] >= 'A' && raw[i] <= 'Z')))
                ++i;
            text += ' ';
            continue;
        }
        if (raw[i] != '\r')
            text += raw[i];
    }
    std::string collapsed;
    for (char c : text)
        if (!(c == ' ' && !collapsed.empty() && collapsed.back() == ' '))
            collapsed += c;
    return collapsed;
}
}  // namespace

class VirDiskMenuBootTest : public VirDiskFixture, public ::testing::WithParamInterface<bool>
{
protected:
    // Runs qemu until `done` holds for the serial text or `seconds` pass.
    std::string Boot(bool uefi, const boost::filesystem::path& tftp, int seconds,
                     const std::function<bool(const std::string&)>& done)
    {
        const std::string console = (m_Run.path() / "console.log").string();
        const std::string netdev = "user,id=n0,restrict=on,tftp=" + tftp.string() + ",bootfile=menu.ipxe";
        const std::string nic = std::string("e1000,netdev=n0,romfile=") + (uefi ? kRomEfi : kRomBios);
        std::vector<std::string> args = {"qemu-system-x86_64", "-accel",  "tcg",      "-m",      "512",
                                         "-display",           "none",    "-monitor", "none",    "-serial",
                                         "file:" + console,    "-netdev", netdev,     "-device", nic,
                                         "-no-reboot"};
        if (uefi)
            args.insert(args.end(), {"-machine", "q35,graphics=off", "-bios", kOvmf});
        else
            args.insert(args.end(), {"-machine", "pc,graphics=off", "-boot", "order=n"});
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        std::string text;
        for (int tick = 0; tick < seconds * 5; ++tick)
        {
            ::usleep(200000);
            text = Plain(ReadText(console));
            int status = 0;
            if (done(text) || ::waitpid(pid, &status, WNOHANG) == pid)
                break;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return Plain(ReadText(console));
    }

    CTempDir m_Run;
};

TEST_P(VirDiskMenuBootTest, IpxeShowsTheItemsInOrderAndRunsNoName)
{
    ORVANE_REQUIRE_PEER("qemu-system-x86_64");
    const bool uefi = GetParam();
    for (const char* file : {uefi ? kRomEfi : kRomBios, uefi ? kOvmf : kRomBios})
        if (!boost::filesystem::exists(file))
            GTEST_SKIP() << file << " missing (ipxe-qemu, ovmf)";
    AddBase(4, "a.vhd", L"Alpha system");
    AddBase(2, "b.vhd", L"x\r\nshell");
    AddBase(8, "c.vhd", L"x && shell");
    AddBase(6, "d.vhd", L"${net0/mac}");
    m_Server.m_Option.m_pOption->SetItemDataVal(OPT_SysMenuTime, 2);
    // 10.0.2.2 is qemu's own host side; restrict=on lets nothing through to it.
    std::string menu = Manager().MakeBootMenu(0x0A000202, false, L"4;2;8;6");
    if (!uefi)
    {
        // Debian's iPXE builds have neither "cpair" nor "console": their
        // legacy BIOS run would end at the first of these lines.
        std::string kept;
        size_t at = 0;
        while (at < menu.size())
        {
            const size_t end = menu.find("\r\n", at) + 2;
            const std::string line = menu.substr(at, end - at);
            if (line.find("cpair") == std::string::npos && line.find("console --picture") == std::string::npos)
                kept += line;
            at = end;
        }
        menu = kept;
    }
    const boost::filesystem::path tftp = m_Run.path() / "tftp";
    boost::filesystem::create_directories(tftp);
    WriteText(tftp / "menu.ipxe", menu);
    // A one-pixel PNG: the legacy branch shows it, UEFI skips it.
    const unsigned char png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                                 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x08,
                                 0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xdd, 0x8d,
                                 0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    WriteText(tftp / "logo.png", std::string(reinterpret_cast<const char*>(png), sizeof(png)));

    // Done once the menu has timed out and the script has ended: iPXE
    // offers its command line again, or the firmware moves on.
    const std::string text =
        Boot(uefi, tftp, uefi ? 150 : 90,
             [](const std::string& t)
             {
                 const size_t shown = t.find("Please choose an operating system to boot");
                 return shown != std::string::npos && (t.find("Press Ctrl-B", shown) != std::string::npos ||
                                                       t.find("BdsDxe", shown) != std::string::npos);
             });
    const size_t shown = text.find("Please choose an operating system to boot");
    ASSERT_NE(shown, std::string::npos) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    const size_t a = text.find("Alpha system", shown);
    const size_t b = text.find("x shell", shown);
    const size_t c = text.find("x & & shell", shown);
    const size_t d = text.find("$ {net0/mac}", shown);
    ASSERT_NE(a, std::string::npos) << text.substr(shown);
    ASSERT_NE(b, std::string::npos) << text.substr(shown);
    ASSERT_NE(c, std::string::npos) << text.substr(shown);
    ASSERT_NE(d, std::string::npos) << text.substr(shown);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    // No name reached the shell.
    EXPECT_EQ(text.find("iPXE>"), std::string::npos);
    // The time-out chose label0, which tried the SAN boot of LUN 0.
    EXPECT_NE(text.find("SAN", shown), std::string::npos) << text.substr(shown);
}

INSTANTIATE_TEST_SUITE_P(Firmware, VirDiskMenuBootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Uefi" : "Bios"; });
