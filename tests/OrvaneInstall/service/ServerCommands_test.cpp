// The server's client commands over a socket pair with the real connection:
// which reboot and power-off form runs, the answers 95, the refused numbers,
// the settings and boot-address commands, the notices passed to the desktop
// program, and the start-up script that only runs as the server stored it.
#include <sys/stat.h>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <linux/reboot.h>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "tests/OrvaneInstall/service/ClientRecorder.h"

namespace fs = boost::filesystem;

namespace
{
// Root holding "empty.ipxe", the starting script that MakeBootVolume copies into place as
// "host/Boot/ip.ipxe".
const fs::path kBootFixtures = fs::path(ORVANE_SOURCE_DIR) / "tests/OrvaneInstall/boot/fixtures";
// Holds "bootaddress.ipxe", which a boot-address command must reproduce byte for byte from the
// record in BootAddressRewritesTheScriptAndRebootsOnlyWhenAsked.
const fs::path kFixtures = fs::path(ORVANE_TEST_SRC_DIR) / "fixtures";

// Builds a plain CListDataCommon item rather than a computer record: each column is set in list
// order, the item is exported with TREELIST_XML_ATTRIBUTES, and the wide document is sent as
// UTF-8. The start-up script uses this form, and the boot-address command must refuse it.
std::string ItemXml(std::initializer_list<std::pair<uint32_t, std::wstring>> columns)
{
    CListDataCommon item;
    for (auto& [column, text] : columns)
        item.SetItemData(column, text);
    CMarkup document;
    item.Export(document, TREELIST_XML_ATTRIBUTES, -1);
    return ws2utf8(document.GetDoc());
}

// A computer record as the server sends it.
std::string ComputerXml(std::initializer_list<std::pair<int, std::wstring>> columns)
{
    // Uses the user meta table and the "UsersSub" element name, the form the boot-address and
    // older boot-address handlers accept; ItemXml's output lacks both.
    TreeListItemPtr record = boost::make_shared<CTreeListDataItem>(CListDataUser::m_UserMeta,
                                                                   CListDataUser::m_UserMetaCount, L"UsersSub");
    for (auto& [column, text] : columns)
        record->SetItemData(column, text);
    CMarkup document;
    record->Export(document, TREELIST_XML_ATTRIBUTES, -1);
    return ws2utf8(document.GetDoc());
}

// Each test gets a running recording client and one server-role link on a socket pair, already
// marked logged in so command frames are handled instead of closing the link.
class ServerCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Client = std::make_shared<CRecordingClient>();
        // Start must succeed first, because the link is built on the client's I/O context and
        // sector pool.
        ASSERT_TRUE(m_Client->Start(1));
        m_Link = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                    connect_server);
        m_Peer = std::make_unique<CWirePeer>(m_Client->io_context());
        // Pairing before Start means the link's first read already comes from the peer's socket.
        m_Peer->Pair(*m_Link);
        m_Link->SetLoginState(1);
        ASSERT_TRUE(m_Link->Start());
    }
    // Every connection is stopped before anything is released, so no handler still posted on the
    // I/O context touches a freed link or socket.
    void TearDown() override
    {
        if (m_Desktop)
            m_Desktop->Stop();
        m_Link->Stop();
        m_Client->Stop();
        // The sockets live in the client's I/O context.
        m_Peer.reset();
        // The client goes last because the peers' and links' sockets belong to its I/O context.
        m_DesktopPeer.reset();
        m_Link.reset();
        m_Desktop.reset();
        m_Client.reset();
    }
    // The parameters as tests set them; the loop and the link read them
    // under the client lock.
    void Configure(const std::function<void(ISCSI_PARAMETER_&)>& change)
    {
        // Holding m_ClientLock for the whole change keeps the loop and the link from reading a
        // half-set group of fields.
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        change(m_Client->m_ServiceStatus.m_IscsiParameter);
    }
    // Overwriting the script keeps repeated calls idempotent. The boot manager only learns of the
    // volume through FindBootVolume.
    void MakeBootVolume()
    {
        fs::create_directories(m_Dir / "host" / "Boot");
        fs::copy_file(kBootFixtures / "empty.ipxe", m_Dir / "host" / "Boot" / "ip.ipxe",
                      fs::copy_options::overwrite_existing);
        FindBootVolume();
    }
    // What the service's start-up does: the boot manager looks for the volume.
    void FindBootVolume()
    {
        // FindVHDBootVolume runs under the client lock, as it does in the service's own start-up.
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        m_Client->m_VHDBootMng.FindVHDBootVolume();
    }
    // A desktop program link, logged in.
    void OpenDesktop()
    {
        // The local_client role makes this the desktop side; notices and forwarded answers reach
        // it only through m_ConnectList.
        m_Desktop = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                       local_client);
        m_DesktopPeer = std::make_unique<CWirePeer>(m_Client->io_context());
        m_DesktopPeer->Pair(*m_Desktop);
        m_Desktop->SetLoginState(1);
        {
            boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
            // Added under the lock because the client walks m_ConnectList from its own threads.
            m_Client->m_ConnectList.push_back(m_Desktop);
        }
        // Started last, so the desktop is already listed when the first notice could be forwarded.
        ASSERT_TRUE(m_Desktop->Start());
    }
    // Sends 94 and returns its final 95.
    CWirePeer::Frame Command(uint64_t number, uint64_t p2 = 0, uint64_t p3 = 0, const std::string& data = "")
    {
        // Sends a client command with the given number in p1, p2, p3 and payload.
        m_Peer->Send(kMsgClientCommand, number, p2, p3, data);
        CWirePeer::Frame frame;
        // NextOf skips other frames until a command reply. EXPECT rather than ASSERT lets the
        // helper still return a frame.
        EXPECT_TRUE(m_Peer->NextOf(kMsgCommandReply, frame));
        return frame;
    }

    // Declared before the client and links, so the directory and the seam recorder are destroyed
    // after them.
    CTempDir m_Dir{"orvane-cmds"};
    // Counts the reboot, power-off and fast reboot-call seams, and keeps the last fast command.
    CSeamRecorder m_Seams{m_Dir.path()};
    std::shared_ptr<CRecordingClient> m_Client;
    std::shared_ptr<CAdminConnection> m_Link;
    std::unique_ptr<CWirePeer> m_Peer;
    std::shared_ptr<CAdminConnection> m_Desktop;
    std::unique_ptr<CWirePeer> m_DesktopPeer;
};

TEST_F(ServerCommandsTest, ImmediateFormOnlyWhereAllowed)
{
    // The fields are: command number, p2, the super-user, keep and boot-source parameters,
    // run-as-service, whether a boot volume exists, and whether the fast form is expected.
    struct Case
    {
        const char* what;
        uint64_t number, p2;
        uint8_t super, unrestore, source;
        int service;
        bool bootVolume, fast;
    };
    // Traced from the rows, only p2 ≠ 0, no super-user, keep 0, running as a service and no
    // source-2 volume give the fast form. "power off, allowed" (p2 5, source 1, volume) is fast;
    // the same with source 2 is not.
    const Case cases[] = {
        {"reboot, p2 = 0", 1, 0, 0, 0, 0, 1, false, false},
        {"reboot, allowed", 1, 1, 0, 0, 0, 1, false, true},
        {"reboot, super-user", 1, 1, 1, 0, 0, 1, false, false},
        {"reboot, not a service", 1, 1, 0, 0, 0, 0, false, false},
        {"reboot, keep flag", 1, 1, 0, 1, 0, 1, false, false},
        {"power off, allowed", 2, 5, 0, 0, 1, 1, true, true},  // a boot volume alone is no VHD boot
        {"power off, local VHD boot", 2, 1, 0, 0, 2, 1, true, false},
        {"power off, p2 = 0", 2, 0, 0, 0, 0, 1, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Removing "host" makes each case start without a volume unless its row creates one.
        fs::remove_all(m_Dir / "host");
        if (c.bootVolume)
            MakeBootVolume();
        else
            FindBootVolume();
        Configure([&](ISCSI_PARAMETER_& p) {
            // The comma operator sets all three fields inside the one locked call.
            p.m_bSuperUser = c.super, p.m_bUnrestore = c.unrestore, p.m_bIbftGrub = c.source;
        });
        m_Client->m_bRunAsService = c.service;
        // Counters are read before the command, so each case checks only its own difference.
        const int fastBefore = m_Seams->fastCalls, rebootsBefore = m_Seams->reboots,
                  offsBefore = m_Seams->powerOffs;
        m_Peer->Send(kMsgClientCommand, c.number, c.p2, 0, "");
        // The first 95 goes out before the action, the second with its result.
        CWirePeer::Frame first, second;
        ASSERT_TRUE(m_Peer->NextOf(kMsgCommandReply, first));
        ASSERT_TRUE(m_Peer->NextOf(kMsgCommandReply, second));
        EXPECT_EQ(first.p1, 1u);
        EXPECT_EQ(first.p2, c.number);
        EXPECT_EQ(second.p1, 1u);
        EXPECT_EQ(second.p2, c.number);
        // Exactly one path runs per case: one fast call and no normal action, or the reverse.
        EXPECT_EQ(m_Seams->fastCalls - fastBefore, c.fast ? 1 : 0);
        const int normal = (m_Seams->reboots - rebootsBefore) + (m_Seams->powerOffs - offsBefore);
        EXPECT_EQ(normal, c.fast ? 0 : 1);
        if (c.fast)
            EXPECT_EQ(m_Seams->lastFastCommand,
                      c.number == 1 ? static_cast<int>(LINUX_REBOOT_CMD_RESTART)
                                    : static_cast<int>(LINUX_REBOOT_CMD_POWER_OFF));
        else
            EXPECT_EQ(c.number == 1 ? m_Seams->reboots - rebootsBefore : m_Seams->powerOffs - offsBefore, 1);
    }
}

TEST_F(ServerCommandsTest, DelayTextsFillTheWindowsAndBadTextsLeaveThem)
{
    // Serializes a reboot window (delay 30, hours 22 to 6, command time 1700000000) into the text
    // the command carries as payload.
    const std::string reboot = CListDataUser::GetDelayRebootPara_(
        DELAY_REBOOT_PARA_{30, 22, 6, 1700000000}, CListDataUser::m_pDelayRebootOptions);
    EXPECT_EQ(Command(1, 0, 0, reboot).p1, 1u);
    // The shutdown window uses the shutdown option table, so it is stored in m_DelayShutdown
    // rather than m_DelayReboot.
    const std::string shutdown = CListDataUser::GetDelayRebootPara_(
        DELAY_REBOOT_PARA_{45, 1, 3, 0}, CListDataUser::m_pDelayShutdownOptions);
    EXPECT_EQ(Command(2, 0, 0, shutdown).p1, 1u);
    // Applying the windows is posted work; the barrier lets it finish before the bad texts are
    // sent.
    m_Client->Barrier();
    // Malformed, wrong-shape, truncated and empty texts are still answered 1, but must not disturb
    // the stored windows.
    for (const char* bad : {"not json", "[1,2]", "{\"RebootDelay\":", ""})
        EXPECT_EQ(Command(1, 0, 0, bad).p1, 1u) << bad;
    // After this barrier the fields must still hold the values from the two good texts, for
    // example delay 30 and end hour 6 for the reboot window.
    m_Client->Barrier();
    boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
    EXPECT_EQ(m_Client->m_DelayReboot.m_dwDelay, 30u);
    EXPECT_EQ(m_Client->m_DelayReboot.m_nStartHour, 22);
    EXPECT_EQ(m_Client->m_DelayReboot.m_nEndHour, 6);
    EXPECT_EQ(m_Client->m_DelayReboot.m_tCmdTime, 1700000000);
    EXPECT_EQ(m_Client->m_DelayShutdown.m_dwDelay, 45u);
    EXPECT_EQ(m_Client->m_DelayShutdown.m_nEndHour, 3);
}

TEST_F(ServerCommandsTest, RefusedNumbersAnswerZeroWithTheNumber)
{
    // Both ends (0, 1000) and the gaps (3 to 6, 20) are refused. Each answer carries 0 in p1 and
    // echoes the number in p2.
    for (uint64_t number : {0u, 3u, 4u, 5u, 6u, 20u, 1000u})
    {
        const CWirePeer::Frame answer = Command(number);
        EXPECT_EQ(answer.p1, 0u) << number;
        EXPECT_EQ(answer.p2, number);
    }
    // Refused numbers touch no reboot, power-off or fast seam.
    EXPECT_EQ(m_Seams->reboots + m_Seams->powerOffs + m_Seams->fastCalls, 0);
}

TEST_F(ServerCommandsTest, SettingsChangedAsksForTheDiskListOrSendsTheReport)
{
    m_Peer->Send(kMsgClientCommand, 11, 0, 0, "");
    CWirePeer::Frame frame;
    // Next rather than NextOf checks the order: with p2 0, the disk refresh frame comes before the
    // reply.
    ASSERT_TRUE(m_Peer->Next(frame));
    EXPECT_EQ(frame.command, CAdminConnection::kRefreshAllDisk);
    ASSERT_TRUE(m_Peer->Next(frame));
    EXPECT_EQ(frame.command, kMsgCommandReply);
    EXPECT_EQ(frame.p1, 1u);
    EXPECT_EQ(frame.p2, 11u);

    // With p2 1, the hardware report (p1 0) takes the refresh frame's place, again before the
    // reply.
    m_Peer->Send(kMsgClientCommand, 11, 1, 0, "");
    ASSERT_TRUE(m_Peer->Next(frame));
    EXPECT_EQ(frame.command, kMsgHardwareReport);
    EXPECT_EQ(frame.p1, 0u);
    ASSERT_TRUE(m_Peer->Next(frame));
    EXPECT_EQ(frame.command, kMsgCommandReply);
    EXPECT_EQ(frame.p1, 1u);
}

TEST_F(ServerCommandsTest, WorkCommandsReachTheirHandlersAndNoticesTheDesktopUnchanged)
{
    OpenDesktop();
    // p2 0x100000005 reaches StartUpdateVHD as 5, so only its low 32 bits are passed on.
    EXPECT_EQ(Command(7, 0x100000005ull, 0, "text7").p1, 1u);
    EXPECT_EQ(Command(8).p1, 1u);
    EXPECT_EQ(Command(9, 5900).p1, 1u);
    EXPECT_EQ(Command(12, 3).p1, 1u);
    EXPECT_EQ(Command(13).p1, 1u);
    EXPECT_EQ(Command(19, 77, 0, "text19").p1, 1u);
    // The handlers run as posted work, so the test waits for at least five recorded calls and
    // checks membership, not order.
    EXPECT_TRUE(WaitFor([&] { return m_Client->Calls().size() >= 5; }));
    const std::vector<std::string> calls = m_Client->Calls();
    for (const char* expected :
         {"StartUpdateVHD 5 text7", "StopUpdateVHD", "StartMulticast 3", "StopMulticast", "InstallVHDCmd 77 text19"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;

    for (uint64_t number = 14; number <= 18; ++number)
    {
        const std::string text = "notice " + std::to_string(number);
        // Numbers 14 to 18 are answered 1 and re-sent to the desktop link with p1 to p3 and the
        // text unchanged.
        const CWirePeer::Frame answer = Command(number, 0x1234, 0x77, text);
        EXPECT_EQ(answer.p1, 1u);
        CWirePeer::Frame passed;
        // NextOf on the desktop peer skips any other frame sent to it first.
        ASSERT_TRUE(m_DesktopPeer->NextOf(kMsgClientCommand, passed));
        EXPECT_EQ(passed.p1, number);
        EXPECT_EQ(passed.p2, 0x1234u);
        EXPECT_EQ(passed.p3, 0x77u);
        EXPECT_EQ(passed.data, text);
    }
}

TEST_F(ServerCommandsTest, BootAddressRewritesTheScriptAndRebootsOnlyWhenAsked)
{
    MakeBootVolume();
    // The machine's adapter carries the record's MAC.
    ClientSystem().readAdapters = [](CAdapterInfo& info) {
        info.m_Adapters.clear();
        AdapterNetworkPtr adapter(new AdapterNetwork());
        // snprintf bounds the name to m_szName.
        snprintf(adapter->m_szName, sizeof adapter->m_szName, "eth0");
        const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::copy(mac, mac + 6, adapter->m_Mac);
        adapter->m_nMacLength = 6;
        info.m_Adapters.push_back(adapter);
    };
    const fs::path script = m_Dir / "host" / "Boot" / "ip.ipxe";
    const std::string record = ComputerXml({{CListDataUser::kName, L"pc-07"},
                                            {CListDataUser::kIP, L"10.9.8.7"},
                                            {CListDataUser::kDHCPMask, L"255.255.255.0"},
                                            {CListDataUser::kDHCPGateway, L"10.9.8.1"},
                                            {CListDataUser::kTargetIP, L"10.9.8.2"},
                                            {CListDataUser::kMac, L"00:11:22:33:44:55"}});
    // With p2 0 the script is rewritten from the record's address, mask, gateway and target, and
    // no reboot follows.
    EXPECT_EQ(Command(10, 0, 0, record).p1, 1u);
    EXPECT_EQ(ReadText(script), ReadText(kFixtures / "bootaddress.ipxe"));
    EXPECT_EQ(m_Seams->reboots, 0);

    // Not a computer record, and no payload: refused, the script untouched.
    fs::copy_file(script, m_Dir / "before.ipxe");
    // A generic item, an empty payload and a truncated "<UsersSub" are each refused with p1 0.
    EXPECT_EQ(Command(10, 1, 0, ItemXml({{CListDataCommon::kString1, L"x"}})).p1, 0u);
    EXPECT_EQ(Command(10, 1, 0, "").p1, 0u);
    EXPECT_EQ(Command(10, 1, 0, "<UsersSub").p1, 0u);
    // "cmp -s" exits 0 only when both files are identical, so the refused commands left the script
    // as it was.
    EXPECT_EQ(::Run("cmp -s " + script.string() + " " + (m_Dir / "before.ipxe").string()), 0);
    EXPECT_EQ(m_Seams->reboots, 0);

    // The same record with p2 1 reboots through the normal seam, never the fast one.
    EXPECT_EQ(Command(10, 1, 0, record).p1, 1u);
    EXPECT_EQ(m_Seams->reboots, 1);
    EXPECT_EQ(m_Seams->fastCalls, 0);
}

TEST_F(ServerCommandsTest, BootAddressWithoutBootVolume)
{
    // Nothing asked of the user settings: done, nothing written.
    EXPECT_EQ(Command(10, 1, 0, "").p1, 1u);
    // With them: the boot script step fails without a volume.
    EXPECT_EQ(Command(10, 1, 1, ComputerXml({{CListDataUser::kLoginName, L"ann"}})).p1, 0u);
    // The login name from the record must be in m_UserStatus even though the answer was 0, so the
    // user settings are applied before the script step fails.
    m_Client->Barrier();
    m_Client->Barrier();
    boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
    EXPECT_EQ(m_Client->m_UserStatus.m_sLoginName, L"ann");
    EXPECT_EQ(m_Seams->reboots, 0);
}

TEST_F(ServerCommandsTest, OlderBootAddressCodeAnswers97)
{
    // With no volume, the older request with an empty payload is answered 1.
    m_Peer->Send(kMsgBootAddress, 1, 0, 0, "");
    CWirePeer::Frame frame;
    ASSERT_TRUE(m_Peer->NextOf(kMsgBootAddressReply, frame));
    EXPECT_EQ(frame.p1, 1u);

    MakeBootVolume();
    // Once a volume exists, a payload that is not a record is answered 0 and does not reboot.
    m_Peer->Send(kMsgBootAddress, 1, 0, 0, "junk");
    ASSERT_TRUE(m_Peer->NextOf(kMsgBootAddressReply, frame));
    EXPECT_EQ(frame.p1, 0u);
    EXPECT_EQ(m_Seams->reboots, 0);

    // A valid record with p1 1 yields two replies, each 1, and one normal reboot.
    m_Peer->Send(kMsgBootAddress, 1, 0, 0, ComputerXml({{CListDataUser::kName, L"pc-07"}}));
    ASSERT_TRUE(m_Peer->NextOf(kMsgBootAddressReply, frame));
    EXPECT_EQ(frame.p1, 1u);
    ASSERT_TRUE(m_Peer->NextOf(kMsgBootAddressReply, frame));
    EXPECT_EQ(frame.p1, 1u);
    EXPECT_EQ(m_Seams->reboots, 1);
}

TEST_F(ServerCommandsTest, ServerBootAddressAnswerReachesTheDesktopWithItsResult)
{
    OpenDesktop();
    // A refused server answer reaches the desktop as 0, with p2 (9) passed through unchanged.
    m_Peer->Send(kMsgBootAddressReply, 0, 9, 0, "");
    CWirePeer::Frame passed;
    ASSERT_TRUE(m_DesktopPeer->NextOf(kMsgBootAddressReply, passed));
    EXPECT_EQ(passed.p1, 0u);
    EXPECT_EQ(passed.p2, 9u);
    // No boot volume: a granted request stays granted.
    m_Peer->Send(kMsgBootAddressReply, 1, 9, 0, "");
    ASSERT_TRUE(m_DesktopPeer->NextOf(kMsgBootAddressReply, passed));
    EXPECT_EQ(passed.p1, 1u);
    // With one, the script step decides: a payload that is no record fails.
    MakeBootVolume();
    // With a volume, the script step runs on the payload, and "junk" turns the forwarded result to
    // 0.
    m_Peer->Send(kMsgBootAddressReply, 1, 9, 0, "junk");
    ASSERT_TRUE(m_DesktopPeer->NextOf(kMsgBootAddressReply, passed));
    EXPECT_EQ(passed.p1, 0u);
}

TEST_F(ServerCommandsTest, SuperUserSwitchOnlyForALocalVHDBootOutsideKeep1)
{
    // Without a boot volume, the switch is refused at once.
    EXPECT_FALSE(m_Client->ChangeToSuperUser(true));
    MakeBootVolume();
    Configure([](ISCSI_PARAMETER_& p) { p.m_bIbftGrub = 2; });
    // The "keep1" marker together with source 2 must refuse both directions.
    WriteText(m_Dir / "host" / "Boot" / "keep1", "");
    // Comparing the whole Boot folder's text before and after shows that refused switches write
    // nothing.
    const std::string before = ReadFolderText(m_Dir / "host" / "Boot");
    EXPECT_FALSE(m_Client->ChangeToSuperUser(true));
    EXPECT_FALSE(m_Client->ChangeToSuperUser(false));
    EXPECT_EQ(ReadFolderText(m_Dir / "host" / "Boot"), before);
}

// The start-up script, stored through the link's 152 as the server sends it.
class StartupScriptTest : public ServerCommandsTest
{
protected:
    // The name travels in column kString1 + 2 and the text in kString1 + 3. The wait ends only
    // when the digest file exists, because the store runs posted.
    void Store(const std::string& text)
    {
        m_Peer->Send(kMsgStartupScript, 0, 0, 0,
                     ItemXml({{CListDataCommon::kString1 + 2, L"public.sh"},
                              {CListDataCommon::kString1 + 3, utf82ws(text)}}));
        ASSERT_TRUE(WaitFor([&] { return fs::exists(Program() / "public.sh.sha256"); }));
    }
    fs::path Program() { return fs::path(ClientSystem().sProgramFolder); }
    // What the script writes: its own path ($0) into the marker.
    std::string Script() { return "#!/bin/sh\necho \"$0\" > '" + (m_Dir / "ran").string() + "'\n"; }
    bool Run()
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        // RunAutoBat waits for both of these steps; WaitsForItsStepsAndMarksDoneWithoutAScript
        // shows it declines without kStepNameServers.
        m_Client->m_dwStepFlags |= kStepNameServers | kStepBootParam80;
        return m_Client->RunAutoBat();
    }
};

TEST_F(StartupScriptTest, StoredScriptRunsOnceWithShAndItsPath)
{
    // A folder name with a blank checks that the script path reaches sh as one argument and
    // arrives intact in "$0".
    ClientSystem().sProgramFolder = (m_Dir / "program with blank").string();
    fs::create_directories(Program());
    Store(Script());
    EXPECT_TRUE(Run());
    ASSERT_TRUE(WaitFor([&] { return Trim(ReadText(m_Dir / "ran")) == (Program() / "public.sh").string(); }))
        << ReadText(m_Dir / "ran");
    fs::remove(m_Dir / "ran");
    EXPECT_FALSE(Run());  // once per run of the service
    // kStepCommand2000 stays set after the first run, and that is what makes the second Run return
    // false.
    EXPECT_NE(m_Client->m_dwStepFlags & kStepCommand2000, 0u);
}

TEST_F(StartupScriptTest, AlteredOrHandPlacedScriptNeverRuns)
{
    Store(Script());
    // One byte more, as anyone able to write the folder could add.
    WriteText(Program() / "public.sh", Script() + "#");
    // The stored digest no longer matches the altered bytes, so the script is refused, yet the
    // step is still marked done.
    EXPECT_FALSE(Run());
    EXPECT_NE(m_Client->m_dwStepFlags & kStepCommand2000, 0u);

    // A script nobody stored, without a digest beside it.
    m_Client->m_dwStepFlags &= ~static_cast<uint32_t>(kStepCommand2000);
    fs::remove(Program() / "public.sh.sha256");
    WriteText(Program() / "public.sh", Script());
    EXPECT_FALSE(Run());

    // A link to the stored script's place is no regular file.
    m_Client->m_dwStepFlags &= ~static_cast<uint32_t>(kStepCommand2000);
    Store(Script());
    fs::rename(Program() / "public.sh", m_Dir / "elsewhere.sh");
    // A symlink in the script's place points to the matching bytes, yet must still be refused and
    // leave no marker.
    fs::create_symlink(m_Dir / "elsewhere.sh", Program() / "public.sh");
    EXPECT_FALSE(Run());
    EXPECT_FALSE(fs::exists(m_Dir / "ran"));
}

TEST_F(StartupScriptTest, WaitsForItsStepsAndMarksDoneWithoutAScript)
{
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        // With only kStepBootParam80 set, RunAutoBat returns false and leaves kStepCommand2000
        // clear, so it will try again later.
        m_Client->m_dwStepFlags = kStepBootParam80;  // name servers not written yet
        EXPECT_FALSE(m_Client->RunAutoBat());
        EXPECT_EQ(m_Client->m_dwStepFlags & kStepCommand2000, 0u);
    }
    EXPECT_FALSE(Run());  // no "public.sh"
    // A missing script still marks the step done.
    EXPECT_NE(m_Client->m_dwStepFlags & kStepCommand2000, 0u);
    Store(Script());
    // A script stored after the step was marked is ignored for the rest of the run.
    EXPECT_FALSE(Run());  // never looked at again in this run
}

TEST(PasswordDigest, CaseOfTheDigestForms)
{
    // The two expected digests differ in letter case: lower case for the empty input, upper case
    // for "abc".
    EXPECT_EQ(CAdminClient::CaculPasswordMd5(""), "d47674ac2c7e54972b55dccb0338e717");
    EXPECT_EQ(CAdminClient::CaculPasswordMd5("abc"), "90DAD17FCFF9DC007EECF3757E79146E");
}
}  // namespace
