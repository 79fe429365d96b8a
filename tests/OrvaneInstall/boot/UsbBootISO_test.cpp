// The boot script model: the text it writes against fixtures byte for byte,
// what parsing gives back, the refused fields, the whole-file replace under
// kill -9, and the embedded-script template.
#include "OrvaneInstall/boot/UsbBootISO.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "tests/support/TestSupport.h"

namespace
{
// The fixture folder comes from the ORVANE_TEST_SRC_DIR build definition, so fixtures are read
// from the source tree.
const std::string kFixtures = std::string(ORVANE_TEST_SRC_DIR) + "/fixtures/";

std::string Fixture(const std::string& name)
{
    return ReadText(kFixtures + name);
}

// Default name servers of the service's settings for one test.
class DefaultDns
{
public:
    // Saves both defaults before overwriting them, and the destructor puts them back. A failing
    // ASSERT inside a test therefore still restores the settings.
    DefaultDns(const std::string& dns1, const std::string& dns2)
        : m_Saved1(ClientSystem().sDefaultDns1), m_Saved2(ClientSystem().sDefaultDns2)
    {
        ClientSystem().sDefaultDns1 = dns1;
        ClientSystem().sDefaultDns2 = dns2;
    }
    ~DefaultDns()
    {
        ClientSystem().sDefaultDns1 = m_Saved1;
        ClientSystem().sDefaultDns2 = m_Saved2;
    }

private:
    std::string m_Saved1, m_Saved2;
};

// Every line, the last included, ends in CR LF. Comparing against script text needs this, because
// the parser treats bare LF as no line break.
std::string Lines(std::initializer_list<const char*> lines)
{
    std::string text;
    for (const char* line : lines)
        text += std::string(line) + "\r\n";
    return text;
}

// Fixes mask, gateway and DNS1 so the entry's text does not depend on the default name servers or
// the default addresses.
USBBOOTISO_COMPUTER_ Entry(const std::string& mac, const std::string& ip, const std::string& name)
{
    USBBOOTISO_COMPUTER_ entry;
    entry.m_sMac = mac;
    entry.m_sIP = ip;
    entry.m_sHostName = name;
    entry.m_sNetmask = "255.255.0.0";
    entry.m_sGateway = "10.1.0.1";
    entry.m_sDns1 = "10.1.0.2";
    return entry;
}

// The tail fixture must match kTailBytes and kTailLines exactly. With no entries, MakeScript(true)
// gives the same text as MakeScript(false), and that text parses as false because it has no entry.
TEST(UsbBootISO, EmptyModelIsHeadCatchAllAndTail)
{
    CUsbBootISO script;
    const std::string tail = Fixture("tail.txt");
    ASSERT_EQ(tail.size(), CUsbBootISO::kTailBytes);
    EXPECT_EQ(CountOf(tail, "\r\n"), static_cast<int>(CUsbBootISO::kTailLines));
    EXPECT_EQ(CUsbBootISO::FixedTail(), tail);
    EXPECT_EQ(script.MakeScript(false), Fixture("empty.ipxe"));
    EXPECT_EQ(script.MakeScript(true), Fixture("empty.ipxe")) << "no device section without entries";
    EXPECT_FALSE(script.ParseScript(Fixture("empty.ipxe")));
}

TEST(UsbBootISO, EntryWithoutAddressesGetsTheDefaults)
{
    for (const auto& [dns1, dnsLine] : {std::pair<std::string, std::string>{"10.0.0.53", "set dns 10.0.0.53\r\n"},
                                        {"", ""}})
    {
        DefaultDns defaults(dns1, "");
        CUsbBootISO script;
        USBBOOTISO_COMPUTER_ entry;
        entry.m_sMac = "52:54:00:AA:BB:CC";
        entry.m_sIP = "10.0.0.7";
        entry.m_sHostName = "PC07";
        ASSERT_TRUE(script.AddComputer(std::move(entry)));
        const std::string expected = Lines({"#!ipxe", "ifopen net0 || goto label_exit", ":label_mac0",
                                            "iseq ${mac} 52:54:00:aa:bb:cc || goto label_mac1", "set net0/ip 10.0.0.7",
                                            "set net0/netmask 255.255.255.0", "set net0/gateway 192.168.0.1"}) +
                                     dnsLine +
                                     Lines({"set hostname PC07", "# DHCP=0.0.0.0", "goto label_diskless",
                                            ":label_mac1", "goto label_exit"}) +
                                     Fixture("tail.txt");
        EXPECT_EQ(script.MakeScript(false), expected) << "default dns '" << dns1 << "'";
    }
}

TEST(UsbBootISO, ServerRotationSpreadsEntries)
{
    DefaultDns defaults("", "");
    CUsbBootISO script;
    ASSERT_TRUE(script.AddServer("10.9.0.1"));
    ASSERT_TRUE(script.AddServer("10.9.0.2"));
    EXPECT_FALSE(script.AddServer("10.9.0.2"));
    EXPECT_FALSE(script.AddServer(""));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(script.AddComputer(Entry("52:54:00:00:00:0" + std::to_string(i), "10.1.0." + std::to_string(10 + i),
                                             "PC" + std::to_string(i))));
    std::string text = script.MakeScript(false);
    // Cuts from label k up to label k+1. For the last entry, label k+1 is the catch-all label. The
    // lambda captures text by reference, so it also sees the reassignment made for the four-server
    // model.
    auto section = [&](int k) {
        size_t from = text.find(":label_mac" + std::to_string(k) + "\r\n");
        size_t to = text.find(":label_mac" + std::to_string(k + 1) + "\r\n");
        return text.substr(from, to - from);
    };
    EXPECT_EQ(section(0), Lines({":label_mac0", "iseq ${mac} 52:54:00:00:00:00 || goto label_mac1",
                                 "set net0/ip 10.1.0.10", "set net0/netmask 255.255.0.0", "set net0/gateway 10.1.0.1",
                                 "set dns 10.1.0.2", "set hostname PC0", "set next-server 10.9.0.1",
                                 "set next-server1 10.9.0.2", "# DHCP=0.0.0.0", "goto label_diskless"}));
    EXPECT_NE(section(1).find("set next-server 10.9.0.2\r\nset next-server1 10.9.0.1\r\n"), std::string::npos);
    EXPECT_NE(section(2).find("set next-server 10.9.0.1\r\nset next-server1 10.9.0.2\r\n"), std::string::npos);

    CUsbBootISO four;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(four.AddServer("10.8.0." + std::to_string(i)));
    EXPECT_FALSE(four.AddServer("10.8.0.9")) << "a fifth server";
    for (int i = 0; i < 4; ++i)
        four.AddComputer(Entry("52:54:00:00:01:0" + std::to_string(i), "10.1.1." + std::to_string(i + 1), "P"));
    text = four.MakeScript(false);
    EXPECT_NE(section(3).find("set next-server 10.8.0.3\r\nset next-server1 10.8.0.0\r\n"
                              "set next-server2 10.8.0.1\r\nset next-server3 10.8.0.2\r\n"),
              std::string::npos)
        << section(3);
}

TEST(UsbBootISO, ParseGivesBackWhatMakeWrote)
{
    DefaultDns defaults("10.0.0.53", "");
    CUsbBootISO script;
    script.AddServer("10.9.0.1");
    script.AddServer("10.9.0.2");
    USBBOOTISO_COMPUTER_ a = Entry("52:54:00:00:00:01", "10.1.0.10", "PC-A");
    a.m_nBootType = ISOBOOT_MENU;
    a.m_bCompatibility = 1;
    a.m_sDns2 = "10.1.0.3";
    a.m_sDHCPServer = "10.1.0.250";
    USBBOOTISO_COMPUTER_ b;  // everything left to the defaults, on DHCP
    b.m_sMac = "52:54:00:00:00:02";
    b.m_bLocalDHCP = 1;
    b.m_nBootType = ISOBOOT_LOCAL;
    USBBOOTISO_COMPUTER_ c = Entry("52:54:00:00:00:03", "10.1.0.12", "PC-C");
    c.m_sTargetServer = "10.7.0.1";
    c.m_nBootType = ISOBOOT_EXIT;
    for (auto* entry : {&a, &b, &c})
        script.AddComputer(USBBOOTISO_COMPUTER_(*entry));

    CUsbBootISO back;
    ASSERT_TRUE(back.ParseScript(script.MakeScript(false)));
    EXPECT_EQ(back.m_Servers, script.m_Servers);
    ASSERT_EQ(back.m_Computers.size(), 3u);
    // Only these differ: empty texts come back as the defaults written in
    // their place, an empty DHCP server as 0.0.0.0.
    b.m_sNetmask = "255.255.255.0";
    b.m_sGateway = "192.168.0.1";
    b.m_sDns1 = "10.0.0.53";
    b.m_sDHCPServer = "0.0.0.0";
    c.m_sDHCPServer = "0.0.0.0";
    auto it = back.m_Computers.begin();
    EXPECT_EQ(*it++, a);
    EXPECT_EQ(*it++, b);
    EXPECT_EQ(*it++, c);

    // With exactly one server an entry without a target gets it as its own.
    CUsbBootISO one;
    one.AddServer("10.9.0.1");
    one.AddComputer(Entry("52:54:00:00:00:04", "10.1.0.13", "PC-D"));
    CUsbBootISO oneBack;
    ASSERT_TRUE(oneBack.ParseScript(one.MakeScript(false)));
    // A single server is not kept as a server list. It becomes the target of each entry that had
    // none.
    EXPECT_TRUE(oneBack.m_Servers.empty());
    EXPECT_EQ(oneBack.m_Computers.front().m_sTargetServer, "10.9.0.1");
}

// Keywords match in any case, while the MAC keeps its case. Lines before the first label are
// ignored. A section whose IP is empty merges into the next section with the same MAC. "# DHCP"
// with no value gives 255.255.255.255. The "goto label_exit" belongs to the catch-all, so the
// third entry keeps diskless boot.
TEST(UsbBootISO, ParseIsTolerantAndFirstMatchWins)
{
    const std::string text = Lines({"#!ipxe", "set net0/ip 1.1.1.1", ":label_mac0", "ISEQ ${MAC} 52:54:00:00:00:0A || goto label_mac1",
                                    "SET NET0/IP 10.0.0.1", "set hostname ", ":label_mac1", "set net0/ip ",
                                    "iseq ${mac} 52:54:00:00:00:0b || goto label_mac2", "set hostname MERGED",
                                    ":label_mac2", "iseq ${mac} 52:54:00:00:00:0b || goto label_mac3",
                                    "set net0/ip 10.0.0.1", ":label_mac3", "# LocalDHCP", "# DHCP", ":label_mac4",
                                    "goto label_exit"});
    CUsbBootISO script;
    ASSERT_TRUE(script.ParseScript(text));
    ASSERT_EQ(script.m_Computers.size(), 3u);
    auto it = script.m_Computers.begin();
    EXPECT_EQ(it->m_sMac, "52:54:00:00:00:0A") << "case kept";
    EXPECT_EQ(it->m_sIP, "10.0.0.1");
    ++it;
    // No IP line: merged with the section that follows.
    EXPECT_EQ(it->m_sHostName, "MERGED");
    EXPECT_EQ(it->m_sIP, "10.0.0.1");
    EXPECT_EQ(it->m_sMac, "52:54:00:00:00:0b");
    ++it;
    EXPECT_EQ(it->m_bLocalDHCP, 1) << "on DHCP without an address: an entry of its own";
    EXPECT_EQ(it->m_sDHCPServer, "255.255.255.255");
    EXPECT_EQ(it->m_nBootType, ISOBOOT_DISKLESS) << "the catch-all took the \"goto label_exit\"";
    // Refused because the parsed model already holds "52:54:00:00:00:0b"; the upper-case "0B"
    // still counts as that MAC.
    EXPECT_FALSE(script.AddComputer(Entry("52:54:00:00:00:0B", "10.0.0.9", "X")))
        << "a third entry with that MAC";

    CUsbBootISO lf;
    // Without CR, the text is one long line holding no label, so parsing finds no entry.
    EXPECT_FALSE(lf.ParseScript("#!ipxe\n:label_mac0\nset net0/ip 10.0.0.1\n")) << "bare LF is one line";
}

// The file must start with the 8-byte head "#!ipxe" CR LF, and good.substr(8) drops exactly that.
// A head with bare LF, a cut head, or a head with nothing after it are all refused. A missing file
// is refused too.
TEST(UsbBootISO, ReadScriptNeedsTheHead)
{
    CTempDir dir;
    CUsbBootISO model;
    model.AddComputer(Entry("52:54:00:00:00:01", "10.1.0.10", "PC"));
    const std::string good = model.MakeScript(false);
    struct Case
    {
        const char* name;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"good", good, true},
        {"no head", good.substr(8), false},
        {"head with bare LF", "#!ipxe\n" + good.substr(8), false},
        {"short", "#!ipx", false},
        {"head only", "#!ipxe\r\n", false},
    };
    for (const auto& c : cases)
    {
        WriteText(dir / "ip.ipxe", c.bytes);
        CUsbBootISO script;
        script.AddServer("10.5.5.5");
        EXPECT_EQ(script.ReadScript(dir / "ip.ipxe"), c.ok) << c.name;
        // Only inputs shorter than the head are checked for leaving the model untouched: the
        // preset server is still its only one.
        if (!c.ok && c.bytes.size() < 8)
            EXPECT_EQ(script.m_Servers.size(), 1u) << c.name << ": model unchanged";
    }
    CUsbBootISO script;
    EXPECT_FALSE(script.ReadScript(dir / "missing"));
}

// The device block before "ifopen" names the adapter whose MAC equals the first entry's. MAC
// ...:02 is the second fake adapter, with device 4+1=5. TargetIP is the single server, with port
// 3260 and LUN 0.
TEST(UsbBootISO, DeviceSectionNamesTheFirstEntryAndItsAdapter)
{
    DefaultDns defaults("", "");
    ClientSystem_ saved = ClientSystem();
    ClientSystem().readAdapters = [](CAdapterInfo& adapters) {
        for (int i = 0; i < 2; ++i)
        {
            auto adapter = boost::make_shared<AdapterNetwork>();
            const unsigned char mac[6] = {0x52, 0x54, 0, 0, 0, static_cast<unsigned char>(i + 1)};
            std::memcpy(adapter->m_Mac, mac, 6);
            adapter->m_nMacLength = 6;
            adapter->m_nBus = 3;
            adapter->m_nDevice = static_cast<uint16_t>(4 + i);
            adapter->m_nFunction = 1;
            adapters.m_Adapters.push_back(adapter);
        }
    };
    CUsbBootISO script;
    script.AddServer("10.9.0.1");
    script.AddComputer(Entry("52:54:00:00:00:02", "10.1.0.10", "PC"));
    std::string text = script.MakeScript(true);
    EXPECT_EQ(text.substr(0, text.find("ifopen")),
              Lines({"#!ipxe", "#[OrvanePnp]", "#Bus=3", "#Dev=5", "#Func=1", "#HostName=PC", "#LocalDHCP=0",
                     "#DHCP=0.0.0.0", "#BindIP=10.1.0.10", "#Mac=52:54:00:00:00:02", "#Mask=255.255.0.0",
                     "#GatewayIP=10.1.0.1", "#Dns1=10.1.0.2", "#Dns2=", "#TargetIP=10.9.0.1", "#TargetPort=3260",
                     "#BootLun=0", "#ChapName=", "#ChapPwd="}));

    // No adapter has ...:09, so both the device block's MAC and the entry's iseq MAC are emptied.
    // There is no server, so no TargetIP line is written.
    CUsbBootISO unknown;
    unknown.AddComputer(Entry("52:54:00:00:00:09", "10.1.0.10", "PC"));
    text = unknown.MakeScript(true);
    EXPECT_NE(text.find("#Mac=\r\n"), std::string::npos);
    EXPECT_NE(text.find("iseq ${mac}  || goto label_mac1"), std::string::npos) << "the model's MAC emptied";
    EXPECT_EQ(text.find("#TargetIP"), std::string::npos);
    // Read back, the emptied entry has no MAC and saves again.
    CUsbBootISO back;
    ASSERT_TRUE(back.ParseScript(text));
    ASSERT_FALSE(back.m_Computers.empty());
    EXPECT_EQ(back.m_Computers.front().m_sMac, "");
    CTempDir dir;
    EXPECT_TRUE(back.SaveScript((dir / "ip.ipxe").string()));
    ClientSystem() = saved;
}

// CR LF or "&&" in a name would add iPXE commands run at boot.
TEST(UsbBootISO, SavesRefuseFieldsThatCouldAddCommands)
{
    CTempDir dir;
    const auto path = dir / "Boot" / "ip.ipxe";
    // A boot image template whose script area holds any of the scripts here.
    WriteText(dir / "template.bin", "BIN#!ipxe\r\n" + std::string(4096, 'x') + "\r\n\r\nEND");
    const auto image = dir / "out" / "usb.bin";
    CUsbBootISO good;
    good.AddComputer(Entry("52:54:00:00:00:01", "10.1.0.10", "PC-01.lab"));
    // The boot server hands the script out: readable by all, whatever the umask.
    mode_t mask = ::umask(077);
    ASSERT_TRUE(good.SaveScript(path));
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string before = ReadText(path);
    // CR LF, "&&", "||", a space, ";" and "${" are each refused, both in an entry field and in a
    // server.
    const char* bad[] = {"PC\r\nshell", "PC && shell", "PC||shell", "PC shell", "PC;x", "${x}"};
    for (const char* text : bad)
    {
        for (int field = 0; field < 3; ++field)
        {
            CUsbBootISO script;
            USBBOOTISO_COMPUTER_ entry = Entry("52:54:00:00:00:01", "10.1.0.10", "PC");
            (field == 0 ? entry.m_sHostName : field == 1 ? entry.m_sGateway : entry.m_sTargetServer) = text;
            script.AddComputer(std::move(entry));
            EXPECT_FALSE(script.SaveScript(path)) << text;
            EXPECT_FALSE(script.Save(dir / "template.bin", image)) << text;
        }
        CUsbBootISO server;
        server.AddComputer(Entry("52:54:00:00:00:01", "10.1.0.10", "PC"));
        // Pushes straight into m_Servers, bypassing AddServer, so the check made at save time is
        // what refuses it.
        server.m_Servers.push_back(text);
        EXPECT_FALSE(server.SaveScript(path)) << text;
        EXPECT_FALSE(server.Save(dir / "template.bin", image)) << text;
    }
    EXPECT_EQ(ReadText(path), before) << "refused saves leave the file";
    EXPECT_FALSE(boost::filesystem::exists(image));
    // The template's script area is 4096 bytes plus the head, so this one-entry script fits in it.
    EXPECT_TRUE(good.Save(dir / "template.bin", image)) << "the template holds a safe script";
}

TEST(UsbBootISO, SaveScriptOnAFullDiskFailsAndKeepsTheOldScript)
{
    CTempDir dir;
    const auto path = dir / "ip.ipxe";
    CUsbBootISO small, big;
    small.AddComputer(Entry("52:54:00:00:00:01", "10.1.0.10", "OLD"));
    for (int i = 0; i < 100; ++i)
    {
        char mac[18];
        std::snprintf(mac, sizeof mac, "52:54:00:00:01:%02x", i);
        big.AddComputer(Entry(mac, "10.1.1." + std::to_string(i + 1), "N"));
    }
    ASSERT_TRUE(small.SaveScript(path));
    const std::string before = ReadText(path);
    ASSERT_LT(before.size(), 4096u);
    // The device-section text of 100 entries is larger than the 4096-byte limit, while the old
    // script is smaller, so only the new write can hit the limit.
    ASSERT_GT(big.MakeScript(true).size(), 4096u);
    EXPECT_TRUE(WithFileSizeLimit(4096, [&] {
        // The folder must still hold exactly one file, showing that no temporary file is left
        // after the failed write.
        return !big.SaveScript(path) && ReadText(path) == before &&
               std::distance(boost::filesystem::directory_iterator(dir.path()),
                             boost::filesystem::directory_iterator()) == 1;
    })) << "false, the old script intact, no temporary file left";
}

// A child alternates saving the two models until it is killed at a varying moment. The file must
// always equal one whole text. The sleep is 200 + (397·round mod 3000) µs; round 10 gives 200 +
// 970 = 1170.
TEST(UsbBootISO, KilledSaveLeavesTheOldOrTheNewScript)
{
    CTempDir dir;
    const auto path = dir / "Boot" / "ip.ipxe";
    CUsbBootISO a, b;
    a.AddComputer(Entry("52:54:00:00:00:01", "10.1.0.10", "OLD"));
    b.AddComputer(Entry("52:54:00:00:00:01", "10.1.0.11", "NEW"));
    for (int i = 0; i < 30; ++i)
        b.AddComputer(Entry("52:54:00:00:01:" + std::to_string(10 + i), "10.1.1." + std::to_string(i + 1), "N"));
    ASSERT_TRUE(a.SaveScript(path));
    const std::string oldText = ReadText(path);
    // Compared with the device-section text, since that is the text SaveScript leaves in the file
    // here.
    const std::string newText = b.MakeScript(true);
    for (int round = 0; round < 25; ++round)
    {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            for (;;)
            {
                b.SaveScript(path);
                a.SaveScript(path);
            }
        }
        ::usleep(200 + 397 * round % 3000);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string now = ReadText(path);
        ASSERT_TRUE(now == oldText || now == newText) << "round " << round << ", " << now.size() << " bytes";
    }
}

TEST(UsbBootISO, GetFromISCSIAndSetToISCSI)
{
    ISCSI_PARAMETER_ record;
    record.m_sTargetIP = L"10.0.0.9";
    record.m_sComputerName = L"PC42";
    record.m_dwIP = 0x0A00002A;
    record.m_dwMask = 0xFFFFFF00;
    record.m_dwGateway = 0x0A000001;
    record.m_dwDNS1 = 0;
    record.m_dwDNS2 = 0x7F000001;  // not valid: left empty
    record.m_Mac = std::wstring(L"52-54-00-ab-cd-ef");
    record.m_dwDHCPIP = 0;
    USBBOOTISO_COMPUTER_ entry;
    entry.m_sDns1 = "stale";
    ASSERT_TRUE(entry.GetFromISCSI(&record, "10.0.0.99"));
    EXPECT_EQ(entry.m_sTargetServer, "10.0.0.9");
    EXPECT_EQ(entry.m_sHostName, "PC42");
    EXPECT_EQ(entry.m_sIP, "10.0.0.42");
    EXPECT_EQ(entry.m_sNetmask, "255.255.255.0");
    EXPECT_EQ(entry.m_sGateway, "10.0.0.1");
    EXPECT_EQ(entry.m_sDns1, "");
    EXPECT_EQ(entry.m_sDns2, "");
    EXPECT_EQ(entry.m_sMac, "52:54:00:AB:CD:EF");
    EXPECT_EQ(entry.m_sDHCPServer, "0.0.0.0");
    EXPECT_FALSE(entry.GetFromISCSI(nullptr, ""));

    // A bad target falls back; a name the system refuses keeps the old one.
    ISCSI_PARAMETER_ bad;
    bad.m_sTargetIP = L"127.0.0.1";
    bad.m_bLocalDHCP = 1;
    bad.m_dwIP = 0x0A00002A;
    for (const std::wstring& name : {std::wstring(L"PC\r\nshell"), std::wstring(300, L'a'), std::wstring(L"a&&b")})
    {
        bad.m_sComputerName = name;
        ASSERT_TRUE(entry.GetFromISCSI(&bad, "10.0.0.99"));
        EXPECT_EQ(entry.m_sHostName, "PC42");
    }
    EXPECT_EQ(entry.m_sTargetServer, "10.0.0.99");
    EXPECT_EQ(entry.m_sIP, "") << "on DHCP no address is written";
    EXPECT_EQ(entry.m_sMac, "52:54:00:AB:CD:EF") << "a zero MAC leaves it";

    ISCSI_PARAMETER_ out;
    out.m_nBootLun = 3;
    USBBOOTISO_COMPUTER_ from = Entry("52:54:00:00:00:01", "10.1.0.10", "PC");
    from.m_sDns2 = "nonsense";
    ASSERT_TRUE(from.SetToISCSI(&out));
    EXPECT_EQ(out.m_dwIP, 0x0A01000Au);
    EXPECT_EQ(out.m_dwMask, 0xFFFF0000u);
    EXPECT_EQ(out.m_dwDNS2, 0u);
    EXPECT_EQ(out.m_sComputerName, L"PC");
    EXPECT_EQ(mac2wstring(out.m_Mac), L"52:54:00:00:00:01");
    EXPECT_EQ(out.m_nBootLun, 3) << "not the script's";
    from.m_sMac.clear();
    from.SetToISCSI(&out);
    EXPECT_EQ(out.m_Mac, CMac());
    EXPECT_FALSE(from.SetToISCSI(nullptr));
}

// Each area is sized to script.size()+slack bytes. FindScript reports where the area starts and
// ends, up to the CR LF CR LF trailer. Save succeeds only when slack ≥ 0, and then pads the rest
// with NUL bytes. At slack -1 the area is one byte short, so Save fails.
TEST(UsbBootISO, TemplateScriptAreaIsWrittenOnlyWhenTheScriptFitsWhole)
{
    CTempDir dir;
    CUsbBootISO model;
    model.AddComputer(Entry("52:54:00:00:00:01", "10.1.0.10", "PC"));
    const std::string script = model.MakeScript(false);
    const std::string before = "BINARY\x01\x02";
    const std::string after = "\r\n\r\nTRAILER";
    for (long slack : {-3L, -1L, 0L, 100L})
    {
        std::string area = "#!ipxe\r\n" + std::string(script.size() + slack - 8, 'x');
        WriteText(dir / "template.bin", before + area + after);
        std::vector<unsigned char> bytes;
        std::string all = ReadText(dir / "template.bin");
        bytes.assign(all.begin(), all.end());
        int64_t start = 0, end = 0;
        ASSERT_TRUE(CUsbBootISO::FindScript(bytes, start, end));
        EXPECT_EQ(start, static_cast<int64_t>(before.size()));
        EXPECT_EQ(end, static_cast<int64_t>(before.size() + area.size()));
        // Removes the previous round's output so a leftover file cannot pass for this round's
        // Save.
        boost::filesystem::remove(dir / "out" / "t.bin");
        bool saved = model.Save(dir / "template.bin", dir / "out" / "t.bin");
        EXPECT_EQ(saved, slack >= 0) << slack;
        if (!saved)
            continue;
        std::string out = ReadText(dir / "out" / "t.bin");
        EXPECT_EQ(out, before + script + std::string(slack, '\0') + after);
        CUsbBootISO back;
        EXPECT_TRUE(back.Read(dir / "out" / "t.bin"));
        EXPECT_EQ(back.m_Computers.front().m_sIP, "10.1.0.10");
    }
    std::vector<unsigned char> none = {'#', '!', 'i', 'p'};
    int64_t start = 0, end = 0;
    // Four bytes that are not a full head return false and set both ends to -1.
    EXPECT_FALSE(CUsbBootISO::FindScript(none, start, end));
    EXPECT_EQ(start, -1);
    EXPECT_EQ(end, -1);
}
}  // namespace
