// The built client service against the real server core, each in a network
// namespace of its own on a veth pair: the client finds its server, logs
// in on 3266 and reports, and the core shows the computer online with what
// the client reported.
#include "tests/support/ClientServerHarness.h"

#include <algorithm>
#include <regex>
#include <sstream>

#include <boost/json.hpp>

#include "OrvaneInstall/boot/UsbBootISO.h"
#include "tests/support/WaitUntil.h"

namespace
{
std::string Field(const boost::json::object& row, const char* name)
{
    const boost::json::value* value = row.if_contains(name);
    if (!value)
        return "<none>";
    return value->is_string() ? std::string(value->as_string().c_str()) : boost::json::serialize(*value);
}

std::string CpuModel()
{
    // Takes the first "model name" line of /proc/cpuinfo, keeping the text after its colon,
    // trimmed. It gives an empty string when there is no such line.
    const std::string info = ReadText("/proc/cpuinfo");
    const size_t at = info.find("model name");
    if (at == std::string::npos)
        return std::string();
    const size_t colon = info.find(':', at);
    // When no newline follows, `end` is npos and substr takes the rest of the text.
    const size_t end = info.find('\n', colon);
    return Trim(info.substr(colon + 1, end - colon - 1));
}
}  // namespace

// These are the texts that the session's m_bIbftGrub, turned into a string, must equal: "2" when
// the server came from the boot script and "1" when it came from the firmware table.
constexpr const char* kBootSourceScriptText = "2";
constexpr const char* kBootSourceIbftText = "1";

void IbftAttr(const CClientProcess& client, const std::string& block, const std::string& name,
              const std::string& text)
{
    // Creates the block's folder under the client's ibft root, then writes the attribute with a
    // trailing newline.
    boost::filesystem::create_directories(client.IbftRoot() / block);
    WriteText(client.IbftRoot() / block / name, text + "\n");
}

class ClientServer : public ClientServerHarness
{
protected:
    // The core's row shows the computer online, and the computer carries
    // the client's report: boot source, address, MAC, CPU, volumes.
    void ExpectOnlineWithItsReport(const std::string& bootSource)
    {
        SessionPtr session;
        boost::json::object row;
        // The core's row can say online before the hardware report has arrived, so the wait needs
        // both the row and a non-empty CPU in the session. On failure the row and the client's log
        // are printed.
        ASSERT_TRUE(WaitUntil(
            [&] {
                row = OnlineRow();
                session = Registry().GetUser(kComputerID);
                if (!session || Field(row, "Online") != "1")
                    return false;
                // The session's fields are read only while its mutex is held.
                boost::mutex::scoped_lock lock(session->m_Mutex);
                return !session->m_HardwareInfo.m_sCPU.empty();
            },
            std::chrono::seconds(30)))
            << boost::json::serialize(row) << "\n" << m_pClient->Log();
        boost::mutex::scoped_lock lock(session->m_Mutex);
        EXPECT_EQ(std::to_string(session->m_Param.m_bIbftGrub), bootSource);
        EXPECT_EQ(session->m_dwClientIP, kClientIP);
        CMac mac;
        // The MAC text is turned into a CMac by assigning the wide string, so it compares with the
        // session's value.
        mac = utf82ws(m_sClientMac);
        EXPECT_EQ(session->m_MacAddress, mac);
        EXPECT_EQ(ws2utf8(session->m_HardwareInfo.m_sCPU), CpuModel());
        // The volume list must contain an entry for the root, written as "/,".
        EXPECT_NE(session->m_HardwareInfo.m_sVolumeList.find(L"/,"), std::wstring::npos)
            << ws2utf8(session->m_HardwareInfo.m_sVolumeList);
        // The mount point of the boot volume must also be listed, but only when a boot volume was
        // made.
        if (m_pVolume)
            EXPECT_NE(session->m_HardwareInfo.m_sVolumeList.find(utf82ws(m_pClient->HostRoot().string() + ",")),
                      std::wstring::npos)
                << "the boot volume: " << ws2utf8(session->m_HardwareInfo.m_sVolumeList);
    }
};

TEST_F(ClientServer, ServerFoundThroughTheBootScriptShowsTheClientOnline)
{
    ASSERT_TRUE(StartCore());
    CUsbBootISO script;
    ASSERT_TRUE(script.AddComputer("PC01", "10.77.0.2", m_sClientMac, "255.255.255.0", "10.77.0.1", "", "",
                                   ISOBOOT_DISKLESS, "10.77.0.1"));
    std::string why;
    // MakeBootVolume may fail in this environment, and the test is then skipped with its reason.
    if (!MakeBootVolume({{"Boot/ip.ipxe", script.MakeScript(false)}}, why))
        GTEST_SKIP() << why;
    StartClient();
    // StartClient reports its problems as fatal failures, which only this check can see from the
    // test body.
    if (HasFatalFailure())
        return;
    ExpectOnlineWithItsReport(kBootSourceScriptText);
}

TEST_F(ClientServer, ServerFoundThroughTheFirmwareTableWithTheSuperUserName)
{
    ASSERT_TRUE(StartCore());
    // This lambda fills the client's ibft tree before the client starts; the hostname carries the
    // suffix "-S-".
    StartClient({}, [this](CClientProcess& client, CClientProcess::Options_&) {
        IbftAttr(client, "ethernet0", "flags", "3");
        IbftAttr(client, "ethernet0", "ip-addr", "10.77.0.2");
        IbftAttr(client, "ethernet0", "subnet-mask", "255.255.255.0");
        IbftAttr(client, "ethernet0", "mac", m_sClientMac);
        IbftAttr(client, "ethernet0", "hostname", "PC01-S-");
        IbftAttr(client, "target0", "flags", "3");
        IbftAttr(client, "target0", "ip-addr", "10.77.0.1");
        IbftAttr(client, "target0", "port", "3260");
        IbftAttr(client, "target0", "lun", "0");
        IbftAttr(client, "initiator", "flags", "3");
    });
    if (HasFatalFailure())
        return;
    ExpectOnlineWithItsReport(kBootSourceIbftText);
    // The core keeps its own super-user decision; the client's is in its log.
    EXPECT_NE(m_pClient->Log().find("Hostname:PC01, DenyUsbDisk:0, SuperUser:1"), std::string::npos)
        << m_pClient->Log();
    // The name without its suffix, in the client's own UTS namespace only.
    std::string name;
    // `nsenter -u` runs hostname in the client's UTS namespace, where the name without its suffix
    // must be set.
    ASSERT_EQ(::Run("nsenter -t " + std::to_string(m_pClient->Pid()) + " -u hostname", &name), 0);
    EXPECT_EQ(Trim(name), "PC01");
}

TEST_F(ClientServer, ServerNamedByTheDhcpClientWhenTheTargetIsNoAddress)
{
    ASSERT_TRUE(StartCore());
    CUsbBootISO script;
    ASSERT_TRUE(script.AddComputer("PC01", "10.77.0.2", m_sClientMac, "255.255.255.0", "10.77.0.1", "", "",
                                   ISOBOOT_DISKLESS, "bootserver"));
    std::string why;
    if (!MakeBootVolume({{"Boot/ip.ipxe", script.MakeScript(false)}}, why))
        GTEST_SKIP() << why;
    std::string wrapper;
    StartClient({}, [&](CClientProcess& client, CClientProcess::Options_& options) {
        // An empty wrapper means dhclient is missing. The skip waits until after StartClient
        // because the lambda only runs there.
        wrapper = DhclientWrapper(client);
        options.dhclient = wrapper;
    });
    if (HasFatalFailure())
        return;
    if (wrapper.empty())
        GTEST_SKIP() << "dhclient is not installed";
    ExpectOnlineWithItsReport(kBootSourceScriptText);
    EXPECT_NE(ReadText(m_pClient->LeaseFile()).find("dhcp-server-identifier 10.77.0.1"), std::string::npos)
        << ReadText(m_pClient->LeaseFile());
}

namespace
{
// The script that names 10.77.0.1 for the client's MAC.
std::string BootScript(const std::string& mac)
{
    CUsbBootISO script;
    script.AddComputer("PC01", "10.77.0.2", mac, "255.255.255.0", "10.77.0.1", "", "", ISOBOOT_DISKLESS,
                       "10.77.0.1");
    return script.MakeScript(false);
}
}  // namespace

class ClientServerPassword : public ClientServer
{
protected:
    // The core with `password` (and, when `failRandom`, no random bytes for
    // its salt); the client logs in and is stopped once `done` shows in its
    // log `times` times. The boot volume's "set.ini" as it was left.
    std::string LoginAndReadSetFile(const std::wstring& password, bool failRandom, const std::string& done,
                                    int times = 1)
    {
        // The password is set in the core's options, under their mutex, before the core starts.
        EXPECT_TRUE(StartCore([&](CiSCSIServer& writer) {
            boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
            writer.m_Option.m_pOption->SetItemData(OPT_Password, password);
        }));
        if (failRandom)
            Server().m_pRandBytes = [](unsigned char*, int) { return 0; };
        std::string why;
        // The set.ini file starts with Password=before, which the refusal test expects to find
        // unchanged.
        if (!MakeBootVolume({{"Boot/ip.ipxe", BootScript(m_sClientMac)},
                             {"Boot/set.ini", "\xEF\xBB\xBF[set]\r\nPassword=before\r\n"}},
                            why))
        {
            // The reason is kept instead of skipping here, because GTEST_SKIP in a helper only
            // returns from the helper. The test body checks m_sSkip and skips itself.
            m_sSkip = why;
            return std::string();
        }
        StartClient();
        if (HasFatalFailure())
            return std::string();
        EXPECT_TRUE(WaitUntil([&] { return CountOf(m_pClient->Log(), done) >= times; }, std::chrono::seconds(30)))
            << m_pClient->Log();
        // The client is stopped with SIGTERM and must exit with 0 before the volume is read.
        EXPECT_TRUE(m_pClient->Signal(SIGTERM));
        EXPECT_EQ(m_pClient->Wait(std::chrono::seconds(30)), 0);
        std::string text;
        // debugfs reads the file straight from the volume's device.
        EXPECT_EQ(::Run("debugfs -R 'cat /Boot/set.ini' '" + m_pVolume->device() + "' 2>/dev/null", &text), 0);
        return text;
    }
    static std::string StoredPassword(const std::string& ini)
    {
        // At a line's start: "LoginPassword=" sorts before it.
        const size_t line = ini.find("\nPassword=");
        if (line == std::string::npos)
            return "<none>";
        const size_t at = line + 1;
        // `at + 9` skips the nine characters of "Password=", and the value runs up to '\r'. For
        // example, "\nPassword=abc\r" gives "abc".
        return ini.substr(at + 9, ini.find('\r', at) - at - 9);
    }
    std::string m_sSkip;
};

TEST_F(ClientServerPassword, StoredVerifierIsRecomputedByPython)
{
    if (::Run("command -v debugfs >/dev/null && command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "debugfs or python3 is missing";
    // The password holds &, < and " to check escaping. In the Python command, the C++ text \\\"
    // becomes \" for the shell, which passes a plain " to Python, so Python hashes the same six
    // characters.
    const std::string ini = LoginAndReadSetFile(L"pw&<\"1", false, "save admin password!");
    if (!m_sSkip.empty())
        GTEST_SKIP() << m_sSkip;
    const std::string stored = StoredPassword(ini);
    // pbkdf2-sha256$<rounds>$<salt hex>$<key hex>, recomputed from the plain password.
    const std::string check = "python3 -c \"import hashlib,sys; t=sys.argv[1].split('$'); "
                              "k=hashlib.pbkdf2_hmac('sha256', 'pw&<\\\"1'.encode(), bytes.fromhex(t[2]), int(t[1])); "
                              "print(t[0]=='pbkdf2-sha256' and t[1]=='10000' and k.hex()==t[3])\" '" +
                              stored + "'";
    std::string out;
    // Python prints True only when the tag, the 10000 rounds and the recomputed key all match the
    // stored text.
    ASSERT_EQ(::Run(check, &out), 0) << stored;
    EXPECT_EQ(Trim(out), "True") << stored;
}

TEST_F(ClientServerPassword, EmptyServerPasswordStoresTheEmptyTextsDigest)
{
    if (::Run("command -v debugfs >/dev/null") != 0)
        GTEST_SKIP() << "debugfs is missing";
    const std::string ini = LoginAndReadSetFile(L"", false, "save admin password!");
    if (!m_sSkip.empty())
        GTEST_SKIP() << m_sSkip;
    EXPECT_EQ(StoredPassword(ini), "d47674ac2c7e54972b55dccb0338e717");
}

TEST_F(ClientServerPassword, NoRandomBytesInTheCoreRefusesTheLoginEachSecond)
{
    if (::Run("command -v debugfs >/dev/null") != 0)
        GTEST_SKIP() << "debugfs is missing";
    // Three refusals: the link is dialled again after each.
    const std::string refused = "remote connect logined, bLogined : 0";
    // The test waits for three refusals before the client is stopped, which shows the link dials
    // again after each one.
    const std::string ini = LoginAndReadSetFile(L"secret", true, refused, 3);
    if (!m_sSkip.empty())
        GTEST_SKIP() << m_sSkip;
    EXPECT_EQ(StoredPassword(ini), "before") << "unchanged";
    // No save entry may appear in the log, matching the unchanged set.ini file.
    EXPECT_EQ(m_pClient->Log().find("save admin password"), std::string::npos);
}

// The first conversation as tcpdump sees it on the client's veth: the
// login 3 first, the core's 56 first, the hardware report before the disk
// list request, the computer record acknowledged; the XML of 3, 79 and 81
// well-formed.
TEST_F(ClientServer, OnTheWireTheLoginAndReportsComeInOrder)
{
    if (::Run("command -v tcpdump >/dev/null && command -v python3 >/dev/null && command -v xmllint >/dev/null") !=
        0)
        GTEST_SKIP() << "tcpdump, python3 or xmllint is missing";
    ASSERT_TRUE(StartCore());
    std::string why;
    if (!MakeBootVolume({{"Boot/ip.ipxe", BootScript(m_sClientMac)}}, why))
        GTEST_SKIP() << why;
    CTempDir capture("orvane-wire");
    const std::string pcap = capture.File("link.pcap");
    std::string pid;
    // tcpdump runs in the background in namespace B, on that side's veth. -U writes each packet as
    // it comes, timeout bounds its life, and `echo $!` returns its process id.
    ASSERT_EQ(::Run(m_Ns.InB("timeout 120 tcpdump -i " + m_Ns.VethB() + " -U -s 0 -w '" + pcap +
                             "' tcp port 3266 >'" + capture.File("tcpdump.log") + "' 2>&1 & echo $!"),
                    &pid),
              0);
    // The client starts only after tcpdump reports that it is listening, so the first packets are
    // not lost.
    ASSERT_TRUE(WaitUntil([&] { return ReadText(capture / "tcpdump.log").find("listening on") != std::string::npos; },
                          std::chrono::seconds(20)));
    StartClient();
    if (HasFatalFailure())
        return;
    const std::string parse =
        "python3 " ORVANE_TEST_SRC_DIR "/wire_frames.py '" + pcap + "' '" + capture.File("frames") + "' 2>&1";
    std::string frames;
    // The core answers the disk list request last.
    EXPECT_TRUE(WaitUntil(
        [&] {
            frames.clear();
            ::Run(parse, &frames);
            return frames.find("S 78 ") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << frames;
    ::Run("kill " + Trim(pid) + " 2>/dev/null");
    std::vector<std::string> client, server;
    std::istringstream lines(frames);
    // Each line holds a side, a command, param1 and param2. Each side's list keeps "command
    // param1".
    for (std::string side, code, p1, p2; lines >> side >> code >> p1 >> p2;)
        (side == "C" ? client : server).push_back(code + " " + p1);
    ASSERT_FALSE(client.empty()) << frames;
    ASSERT_FALSE(server.empty()) << frames;
    // Comparing "3 " with the space keeps a command such as 30 from matching.
    EXPECT_EQ(client.front().substr(0, 2), "3 ") << frames;
    EXPECT_EQ(server.front(), "56 0") << frames;
    auto position = [](const std::vector<std::string>& list, const std::string& item) {
        // An item that is missing gives the list's size, so each size comparison below checks that
        // the item is present.
        return std::find(list.begin(), list.end(), item) - list.begin();
    };
    const auto report = position(client, "79 0"), disks = position(client, "6 1"), ack = position(client, "82 1");
    EXPECT_LT(report, static_cast<long>(client.size())) << frames;
    EXPECT_LT(report, disks) << frames;
    EXPECT_LT(disks, static_cast<long>(client.size())) << frames;
    EXPECT_LT(ack, static_cast<long>(client.size())) << frames;
    EXPECT_LT(position(client, "151 0"), static_cast<long>(client.size())) << "the core names a version: " << frames;
    EXPECT_LT(position(server, "80 1"), position(server, "81 0")) << frames;
    int xml = 0;
    boost::system::error_code error;
    // The error_code form stops iteration on error. A missing folder then leaves `xml` at 0, which
    // fails the count check.
    for (boost::filesystem::directory_iterator it(capture / "frames", error), end; !error && it != end;
         it.increment(error))
    {
        const std::string name = it->path().filename().string();
        // The files kept are the client's 3 and 79 and the server's 81.
        const bool wanted = (name[0] == 'C' && (name.find("-3.xml") != std::string::npos ||
                                                 name.find("-79.xml") != std::string::npos)) ||
                            (name[0] == 'S' && name.find("-81.xml") != std::string::npos);
        if (!wanted)
            continue;
        ++xml;
        EXPECT_EQ(XmllintFile(it->path().string()), 0) << name << ": " << ReadText(it->path());
    }
    EXPECT_EQ(xml, 3) << "3, 79 and 81 each carry a document";
}

// The listener on 3267 in the client's namespace: from 127.0.0.1 a desktop
// program (role 2), from the veth a peer (role 3); both closed by the peer
// are dropped from the list with their role in the log.
TEST_F(ClientServer, ListenerGivesLoopbackTheDesktopRoleAndTheVethAPeerRole)
{
    if (::Run("command -v python3 >/dev/null && command -v nsenter >/dev/null") != 0)
        GTEST_SKIP() << "python3 or nsenter is missing";
    ASSERT_TRUE(StartCore());
    std::string why;
    if (!MakeBootVolume({{"Boot/ip.ipxe", BootScript(m_sClientMac)}}, why))
        GTEST_SKIP() << why;
    StartClient();
    if (HasFatalFailure())
        return;
    // "Port:3267" in the client's log is taken as the sign that its listener is open.
    ASSERT_TRUE(WaitUntil([&] { return m_pClient->Log().find("Port:3267") != std::string::npos; },
                          std::chrono::seconds(30)))
        << m_pClient->Log();
    // The close entries of connections that came in on 3267 (the server
    // link's own closes name 3266 as the remote port).
    auto closed = [](const std::string& log, const char* from) {
        std::smatch match;
        // The regex matches a close entry whose remote IP is `from` and whose local port is 3267.
        // The lambda returns where the first match starts, or npos.
        const std::regex entry(std::string("Close a admin Connect, Remote IP:") + from + ":[0-9]+, local port:[0-9.]+:3267");
        return std::regex_search(log, match, entry) ? static_cast<size_t>(match.position(0)) : std::string::npos;
    };
    const std::string dial = "python3 -c \"import socket,sys; s=socket.create_connection((sys.argv[1], 3267), 10); "
                             "s.close()\" ";
    EXPECT_EQ(::Run(m_Ns.InA(dial + "10.77.0.2")), 0);
    // `nsenter -n` enters the client's network namespace, so this dial reaches the listener over
    // loopback.
    EXPECT_EQ(::Run("nsenter -t " + std::to_string(m_pClient->Pid()) + " -n " + dial + "127.0.0.1"), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string log = m_pClient->Log();
            const size_t peer = closed(log, "10\\.77\\.0\\.1"), desktop = closed(log, "127\\.0\\.0\\.1");
            // Each removal entry is searched for from the position of its own close entry onward.
            return peer != std::string::npos && desktop != std::string::npos &&
                   log.find("p2p client removed", peer) != std::string::npos &&
                   log.find("p2p client removed", desktop) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << m_pClient->Log();
    const std::string log = m_pClient->Log();
    // The removal entry follows the close of each.
    const size_t peer = closed(log, "10\\.77\\.0\\.1"), desktop = closed(log, "127\\.0\\.0\\.1");
    ASSERT_NE(peer, std::string::npos);
    ASSERT_NE(desktop, std::string::npos);
    // The nine characters after the removal entry's ", rule: " give the role: 3 for the peer and 2
    // for the desktop.
    EXPECT_EQ(log.substr(log.find(", rule: ", log.find("p2p client removed", peer)), 9), ", rule: 3");
    EXPECT_EQ(log.substr(log.find(", rule: ", log.find("p2p client removed", desktop)), 9), ", rule: 2");
}
