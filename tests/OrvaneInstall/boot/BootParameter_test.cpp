// Reading the boot parameters from an iSCSI boot firmware table written by
// the test, or from the boot script on a boot volume folder of the test;
// the LUN text as the kernel writes it; the server address rules.
#include "OrvaneInstall/boot/BootParameter.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneInstall/boot/UsbBootISO.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
// Points the seams at the test's folders and records host-name changes.
class BootParameterTest : public ::testing::Test
{
protected:
    // Copies the whole seam struct before changing anything, so TearDown can restore every seam,
    // including ones a test changes later such as runDhclient, sLeaseFile or the real setHostName.
    // Both roots then point into the test's folder, and host-name changes are only recorded.
    void SetUp() override
    {
        m_Saved = ClientSystem();
        ClientSystem().sIbftRoot = (m_Dir / "ibft").string();
        ClientSystem().sHostRoot = (m_Dir / "host").string();
        // The recorder reports 0 and never touches the machine. Tests check m_Names to see whether
        // a rename was asked for, and with which name.
        ClientSystem().setHostName = [this](const std::string& name) {
            m_Names.push_back(name);
            return 0;
        };
    }
    void TearDown() override { ClientSystem() = m_Saved; }

    // Writes the bytes exactly as given, so a test controls trailing line feeds and NULs the way a
    // sysfs attribute would show them. The block folder is created first because each block is its
    // own directory under ibft.
    void Attr(const std::string& block, const std::string& name, const std::string& bytes)
    {
        fs::create_directories(m_Dir / "ibft" / block);
        WriteText(m_Dir / "ibft" / block / name, bytes);
    }
    void Ethernet(const std::string& block, const std::string& flags, const std::string& host)
    {
        Attr(block, "flags", flags + "\n");
        Attr(block, "ip-addr", "192.168.0.5\n");
        Attr(block, "subnet-mask", "255.255.255.0\n");
        Attr(block, "gateway", "192.168.0.1\n");
        Attr(block, "primary-dns", "192.168.0.2\n");
        Attr(block, "dhcp", "192.168.0.250\n");
        Attr(block, "mac", "52:54:00:12:34:56\n");
        Attr(block, "hostname", host + "\n");
    }

    // Holds both trees, ibft and host, that SetUp points the seams at, so nothing outside it is
    // read.
    CTempDir m_Dir;
    ClientSystem_ m_Saved;
    std::vector<std::string> m_Names;
};

// A LUN is accepted as "0" or as 8 or 16 hex digits. "01000000" and "0001000000000000" both give
// 1, and "4001000000000000" also gives 1. Odd lengths other than "0", non-hex digits, 24 digits, a
// nonzero byte past the second, and empty text all give -1.
TEST(IbftLun, KernelHexDumpOfTheEightLunBytes)
{
    const std::pair<const char*, int32_t> cases[] = {
        {"0", 0},
        {"00000000", 0},
        {"01000000", 1},
        {"0001000000000000", 1},
        {"4001000000000000", 1},
        {"00ff000000000000", 255},
        {"0100000", -1},
        {"12a", -1},
        {"000000000000000000000000", -1},
        {"0000000g", -1},
        {"00000001", -1},  // a byte past the second set
        {"", -1},
        {"1", -1},
    };
    for (const auto& [text, lun] : cases)
        EXPECT_EQ(ParseIbftLun(text), lun) << '"' << text << '"';
}

TEST_F(BootParameterTest, SysfsAttributeLosesTrailingNulAndLineFeeds)
{
    Attr("x", "a", std::string("192.168.0.5\n\0", 13));
    Attr("x", "empty", "\n\n");
    Attr("x", "n", "3260abc\n");
    std::string text = "old";
    EXPECT_TRUE(ReadSysfsFile(m_Dir / "ibft/x/a", text));
    EXPECT_EQ(text, "192.168.0.5");
    EXPECT_FALSE(ReadSysfsFile(m_Dir / "ibft/x/empty", text));
    EXPECT_FALSE(ReadSysfsFile(m_Dir / "ibft/x/missing", text));
    EXPECT_EQ(text, "192.168.0.5");
    int64_t n = 7;
    EXPECT_TRUE(ReadSysfsFile(m_Dir / "ibft/x/n", n));
    EXPECT_EQ(n, 3260);
    n = 7;
    EXPECT_FALSE(ReadSysfsFile(m_Dir / "ibft/x/empty", n));
    EXPECT_EQ(n, 7);
}

// Every block carries flags 3, so all three are used. Each address text becomes a host-order
// dword. DNS2 has no attribute and keeps its default of 0. The LUN "01000000" goes through the
// hex-byte rule and gives 1.
TEST_F(BootParameterTest, FirmwareTableBlocksFillTheRecord)
{
    Ethernet("ethernet0", "3", "PC01");
    Attr("target0", "flags", "3\n");
    Attr("target0", "ip-addr", "192.168.0.9\n");
    Attr("target0", "port", "3261\n");
    Attr("target0", "lun", "01000000\n");
    Attr("target0", "chap-name", "user\n");
    Attr("target0", "chap-secret", "s3cret\n");
    Attr("initiator", "flags", "3\n");
    ISCSI_PARAMETER_ record;
    ASSERT_TRUE(ReadiSCSIParameter(record));
    EXPECT_EQ(record.m_bIbftGrub, kBootSourceIbft);
    EXPECT_EQ(record.m_nDisableBoot, kBootModeIbft);
    EXPECT_EQ(record.m_dwIP, 0xC0A80005u);
    EXPECT_EQ(record.m_dwMask, 0xFFFFFF00u);
    EXPECT_EQ(record.m_dwGateway, 0xC0A80001u);
    EXPECT_EQ(record.m_dwDNS1, 0xC0A80002u);
    EXPECT_EQ(record.m_dwDNS2, 0u) << "no attribute: unchanged";
    EXPECT_EQ(record.m_dwDHCPIP, 0xC0A800FAu);
    EXPECT_EQ(mac2wstring(record.m_Mac), L"52:54:00:12:34:56");
    EXPECT_EQ(record.m_sComputerName, L"PC01");
    EXPECT_EQ(record.m_bSuperUser, 0);
    // The name has no "-S-" suffix, so it is stored without asking the system to rename the host.
    EXPECT_TRUE(m_Names.empty()) << "a plain name is only stored";
    EXPECT_EQ(record.m_sTargetIP, L"192.168.0.9");
    EXPECT_EQ(record.m_nTargetPort, 3261u);
    EXPECT_EQ(record.m_nBootLun, 1) << "hex bytes, not the decimal 1000000";
    EXPECT_EQ(record.m_sChapName, L"user");
    EXPECT_EQ(record.m_sChapPassword, L"s3cret");
}

// Flags 1, flags 0 and a missing flags file all cause the block to be skipped, while 2 and 3
// elsewhere are used. The table still counts as present, so the call returns true with the iBFT
// source and never falls back to the script.
TEST_F(BootParameterTest, BlocksWithoutTheValidBitAreSkippedYetTheTableCounts)
{
    Ethernet("ethernet0", "1", "PC01");
    Attr("target0", "flags", "0\n");
    Attr("target0", "ip-addr", "192.168.0.9\n");
    Attr("ethernet1", "hostname", "NOFLAGS\n");  // no flags file
    // A script that must not be read.
    CUsbBootISO script;
    script.AddComputer("S", "10.0.0.1", "52:54:00:00:00:01", "", "", "", "", ISOBOOT_DISKLESS, "");
    ASSERT_TRUE(script.SaveScript(m_Dir / "host/Boot/ip.ipxe"));
    ISCSI_PARAMETER_ record;
    ASSERT_TRUE(ReadiSCSIParameter(record));
    EXPECT_EQ(record.m_bIbftGrub, kBootSourceIbft);
    EXPECT_EQ(record.m_nDisableBoot, kBootModeIbft);
    EXPECT_EQ(record.m_dwIP, 0u);
    EXPECT_TRUE(record.m_sTargetIP.empty());
    EXPECT_TRUE(record.m_sComputerName.empty());
    EXPECT_EQ(record.m_nBootLun, -1);
}

// A "-S-" suffix sets m_bSuperUser and cuts the name at its first "-S-": "PC-S-01-S-" gives "PC",
// and that name goes to setHostName. Spaces are trimmed. Lower-case "-s-" also sets the flag but
// stays in the stored name. Without a suffix the flag is 0 and no rename happens.
TEST_F(BootParameterTest, SuperUserSuffixOfTheHostName)
{
    struct Case
    {
        const char* raw;
        const wchar_t* stored;
        int superUser;
        const char* machineName;  // null: unchanged
    } cases[] = {
        {"PC01-S-", L"PC01", 1, "PC01"},
        {"  PC01-s-  ", L"PC01-s-", 1, "PC01-s-"},
        {"PC01", L"PC01", 0, nullptr},
        {"PC-S-01-S-", L"PC", 1, "PC"},
    };
    for (const auto& c : cases)
    {
        // Clears the previous case's table and recorded names, which would otherwise mix into this
        // case.
        fs::remove_all(m_Dir / "ibft");
        m_Names.clear();
        Ethernet("ethernet0", "2", c.raw);
        ISCSI_PARAMETER_ record;
        ReadIbftSysfs(record);
        EXPECT_EQ(record.m_sComputerName, c.stored) << c.raw;
        EXPECT_EQ(record.m_bSuperUser, c.superUser) << c.raw;
        if (c.machineName)
            EXPECT_EQ(m_Names, std::vector<std::string>{c.machineName}) << c.raw;
        else
            EXPECT_TRUE(m_Names.empty()) << c.raw;
    }
}

TEST_F(BootParameterTest, TwoFlaggedBlocksEachOverwrite)
{
    Ethernet("ethernet0", "2", "A");
    Ethernet("ethernet1", "2", "B");
    ISCSI_PARAMETER_ record;
    ReadIbftSysfs(record);
    // Which wins is the directory listing's order.
    EXPECT_TRUE(record.m_sComputerName == L"A" || record.m_sComputerName == L"B");
    EXPECT_EQ(record.m_dwIP, 0xC0A80005u);
}

// The real host-name call, in a UTS namespace of a child of the test.
TEST_F(BootParameterTest, SuperUserBootRenamesOnlyTheTestsNamespace)
{
    // Taken in the parent and compared at the end to show the child's rename stayed inside the
    // child's UTS namespace.
    const std::string before = GetLocalHostName();
    // Restores the real seams so setHostName really renames. Only the ibft root is pointed at the
    // test folder again.
    ClientSystem() = m_Saved;
    ClientSystem().sIbftRoot = (m_Dir / "ibft").string();
    Ethernet("ethernet0", "2", "PC77-S-");
    Attr("ethernet1", "flags", "2\n");
    // A 300-character name is never applied. Whichever of the two blocks comes last, the host name
    // ends as "PC77".
    Attr("ethernet1", "hostname", std::string(300, 'a') + "-S-\n");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // unshare needs privilege. Exit code 2 tells the parent to skip the test rather than fail
        // it.
        if (::unshare(CLONE_NEWUTS) != 0)
            ::_exit(2);
        ::sethostname("before", 6);
        ISCSI_PARAMETER_ record;
        ReadIbftSysfs(record);
        std::string now = GetLocalHostName();
        // Either block may come last: a 300-byte name is never applied.
        ::_exit(now == "PC77" && record.m_bSuperUser == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 2 means no namespace could be made; any other nonzero code is a real failure.
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no UTS namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(GetLocalHostName(), before);
}

TEST_F(BootParameterTest, LocalScriptSuppliesItsFirstEntry)
{
    CUsbBootISO script;
    script.AddComputer("FIRST", "10.0.0.21", "52:54:00:00:00:21", "255.255.0.0", "10.0.0.1", "10.0.0.2", "", ISOBOOT_MENU,
                       "10.0.0.9");
    script.AddComputer("SECOND", "10.0.0.22", "52:54:00:00:00:22", "", "", "", "", ISOBOOT_DISKLESS, "");
    // Only the lower-case folder: found after one "not found" for "Boot".
    ASSERT_TRUE(script.SaveScript(m_Dir / "host/boot/ip.ipxe"));
    CTempDir logDir;
    // Makes a log system only when no global one exists. Otherwise the pointer holds null, so an
    // existing global log is not deleted at the end.
    std::unique_ptr<CLogSystem> log(CLogSystem::g_pLogSystem ? nullptr : new CLogSystem());
    CLogSystem::g_pLogSystem->StartLog(logDir.path(), L"boot");

    ISCSI_PARAMETER_ record;
    record.m_nTargetPort = 3262;
    record.m_sChapName = L"n";
    record.m_sChapPassword = L"TOPSECRET";
    ASSERT_TRUE(ReadiSCSIParameter(record));
    EXPECT_EQ(record.m_bIbftGrub, kBootSourceScript);
    EXPECT_EQ(record.m_nDisableBoot, kBootModeScriptChap) << "CHAP name and secret both set";
    EXPECT_EQ(record.m_sComputerName, L"FIRST");
    EXPECT_EQ(record.m_dwIP, 0x0A000015u);
    EXPECT_EQ(record.m_sTargetIP, L"10.0.0.9");
    EXPECT_EQ(record.m_nTargetPort, 3262u) << "kept";
    const std::string logText = ReadFolderText(logDir.path());
    EXPECT_EQ(CountOf(logText, "Read iSCSI Parameter file is not found: "), 1);
    // The log shows the password's length, 9 characters, and never the password itself.
    EXPECT_NE(logText.find("Chap password length:9"), std::string::npos);
    EXPECT_EQ(logText.find("TOPSECRET"), std::string::npos);

    // With the secret cleared, the same script gives the plain script mode.
    record.m_sChapPassword.clear();
    ASSERT_TRUE(ReadLocalIpxeFile(record));
    EXPECT_EQ(record.m_nDisableBoot, kBootModeScript);
}

// Returns false with no table, with a script that has a head but no entry, and with bare-LF lines.
// Each failed read leaves the record's defaults: port 3260, LUN -1, source 0 and an empty name.
TEST_F(BootParameterTest, NoTableAndNoUsableScriptLeaveTheDefaults)
{
    ISCSI_PARAMETER_ record;
    EXPECT_FALSE(ReadiSCSIParameter(record));
    fs::create_directories(m_Dir / "host/Boot");
    WriteText(m_Dir / "host/Boot/ip.ipxe", "#!ipxe\r\nifopen net0 || goto label_exit\r\n");
    EXPECT_FALSE(ReadiSCSIParameter(record)) << "a script without an entry";
    WriteText(m_Dir / "host/Boot/ip.ipxe", "#!ipxe\n:label_mac0\nset net0/ip 10.0.0.1\n");
    EXPECT_FALSE(ReadiSCSIParameter(record)) << "bare LF";
    EXPECT_EQ(record.m_nTargetPort, 3260u);
    EXPECT_EQ(record.m_nBootLun, -1);
    EXPECT_EQ(record.m_bIbftGrub, 0);
    EXPECT_TRUE(record.m_sComputerName.empty());
}

// A DHCP server address other than 0 or 0xFFFFFFFF wins over m_sTargetIP. With neither and no
// adapters, the result is empty and dhclient never runs. With adapters, dhclient runs once, the
// lease's dhcp-server-identifier is returned, and it is stored in the record.
TEST_F(BootParameterTest, ServerAddressPrefersTheDhcpServer)
{
    ISCSI_PARAMETER_ record;
    record.m_sTargetIP = L"10.0.0.9";
    record.m_dwDHCPIP = 0x0A000001;
    EXPECT_EQ(GetServerTargetIP(record, nullptr), L"10.0.0.1");
    record.m_dwDHCPIP = 0;
    EXPECT_EQ(GetServerTargetIP(record, nullptr), L"10.0.0.9");
    record.m_dwDHCPIP = 0xFFFFFFFF;
    EXPECT_EQ(GetServerTargetIP(record, nullptr), L"10.0.0.9");

    // No address: the DHCP client's lease names the server.
    int dhclientRuns = 0;
    ClientSystem().runDhclient = [&](const std::string& program) {
        EXPECT_EQ(program, "dhclient");
        ++dhclientRuns;
    };
    ClientSystem().sLeaseFile = (m_Dir / "leases").string();
    WriteText(m_Dir / "leases", "lease {\n  option dhcp-server-identifier 10.0.0.77;\n}\n");
    ISCSI_PARAMETER_ none;
    EXPECT_EQ(GetServerTargetIP(none, nullptr), L"") << "without adapters the DHCP client is not asked";
    EXPECT_EQ(dhclientRuns, 0);
    CAdapterInfo adapters;
    EXPECT_EQ(GetServerTargetIP(none, &adapters), L"10.0.0.77");
    EXPECT_EQ(dhclientRuns, 1);
    EXPECT_EQ(none.m_sTargetIP, L"10.0.0.77");
}

// Only a regular file counts as a marker, not a folder or a missing name. A full path given as the
// first argument is found whatever the second folder is.
TEST_F(BootParameterTest, ModeMarkersAreRegularFiles)
{
    fs::create_directories(m_Dir / "Boot/keep1");
    WriteText(m_Dir / "Boot/keep", "");
    EXPECT_TRUE(IsMode_("keep", m_Dir / "Boot"));
    EXPECT_FALSE(IsMode_("keep1", m_Dir / "Boot")) << "a folder";
    EXPECT_FALSE(IsMode_("compatible", m_Dir / "Boot"));
    EXPECT_TRUE(IsMode_(m_Dir / "Boot/keep", "/nonexistent"));
}
}  // namespace
