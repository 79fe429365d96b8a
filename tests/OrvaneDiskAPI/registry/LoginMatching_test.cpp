// Matching each contact to its computer, one table per contact kind with
// AutoAddComputer on and off; provisional computers confirmed and
// re-indexed by their login; new addresses, names and proposals; the TSIH
// counter.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "OrvaneDiskAPI/core/DhcpInfo.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/TftpServer.h"
#include "OrvaneDiskAPI/netboot/dhcp.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/support/TestSupport.h"

namespace
{
constexpr uint32_t kNet = 0xC0A80100;  // 192.168.1.0

CMac Mac(const wchar_t* text)
{
    CMac mac;
    mac = std::wstring(text);
    return mac;
}

class Matching : public ::testing::Test
{
protected:
    // The log goes to the temp directory so ClientProgramLogins can read it back. The DHCP range
    // is .100 to .200, with the server at .200 and the gateway at .199, which the address tests
    // rely on.
    void SetUp() override
    {
        ASSERT_TRUE(m_Server.m_Log.StartLog(m_Dir.path(), L"registry"));
        m_Server.GetJobPool()->StartIOThread();
        dhcpinfo_ info;
        info.m_dwStartIP = kNet + 100;
        info.m_dwStopIP = kNet + 200;
        info.m_dwMask = 0xFFFFFF00;
        info.m_dwServerIPs[0] = kNet + 200;
        info.m_nServerCount = 1;
        info.m_dwGateway = kNet + 199;
        m_Reg.SetDHCPRange(info);
    }
    // Taken under the option mutex; the table tests flip it per case.
    void AutoAdd(bool on)
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        m_Server.m_Option.m_pOption->SetItemDataVal(OPT_AutoAddComputer, on ? 1 : 0);
    }
    // A computer in the registry, stored in the settings unless provisional.
    SessionPtr Make(uint32_t id, uint32_t ip, const wchar_t* name, const wchar_t* mac, bool provisional = false)
    {
        auto s = std::make_shared<CiSCSISession>(m_Server);
        s->AddFromDHCP(id, name, Mac(mac), ip, provisional ? 1 : 0);
        boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
        if (provisional)
        {
            EXPECT_EQ(m_Reg.AddNewSession_(s), 1);
        }
        else
        {
            EXPECT_EQ(m_Reg.AddSession_(s), 1);
            EXPECT_TRUE(s->SaveToOption(1, 0, nullptr));
        }
        return s;
    }
    bool Stored(uint32_t id)
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        return m_Server.m_Option.GetSubItem(OPTSUB_Users, id).first;
    }
    // Returns 0 when nothing matches, which no computer ID here uses.
    uint32_t IdByIP(uint32_t ip)
    {
        boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
        SessionPtr s = m_Reg.FindByIP_(ip, 0);
        return s ? s->m_nID : 0;
    }
    uint32_t IdByMac(const wchar_t* mac)
    {
        boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
        SessionPtr s = m_Reg.FindByMac_(Mac(mac), 0);
        return s ? s->m_nID : 0;
    }
    // A connection whose only parameter is the initiator name, which the login matching parses.
    std::shared_ptr<CiSCSIConnect> Initiator(const std::string& name)
    {
        auto c = std::make_shared<CiSCSIConnect>(m_Server);
        c->m_Params[PARAM_InitiatorName].text = name;
        return c;
    }

    CTempDir m_Dir;
    CiSCSIServer m_Server{m_Dir.path()};
    CiSCSIConnectManager& m_Reg = m_Server.m_ConnectManager;
};
}  // namespace

// From a fresh manager, 65535 calls end at 65535 and the next gives 1, so 0 is never handed out.
TEST_F(Matching, TsihRunsToTheTopThenStartsAgainAtOne)
{
    int last = 0;
    for (int i = 0; i < 65535; ++i)
        last = m_Reg.GetNextTSIH();
    EXPECT_EQ(last, 65535);
    EXPECT_EQ(m_Reg.GetNextTSIH(), 1);
}

TEST_F(Matching, NewAddressesComeFromTheTopOfTheRange)
{
    Make(1, kNet + 150, L"a", L"");
    Make(2, kNet + 198, L"b", L"", true);  // provisional computers hold theirs
    // GetNewIP_ and the other underscore calls need m_UserMutex held.
    boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
    struct Case
    {
        uint32_t requested;
        int result;
        uint32_t chosen;
    } cases[] = {
        {kNet + 120, 1, kNet + 120},  // free, in the range: kept
        {kNet + 150, 1, kNet + 197},  // taken: the highest free, past self, gateway and .198
        {kNet + 50, 1, kNet + 197},   // outside the range
        {0, 1, kNet + 197},
    };
    for (const Case& c : cases)
    {
        uint32_t ip = c.requested;
        EXPECT_EQ(m_Reg.GetNewIP_(ip), c.result);
        EXPECT_EQ(ip, c.chosen) << ip2wstring(c.requested);
    }
    // The gateway counts as the server's own address; 0 does not.
    EXPECT_EQ(m_Reg.CheckSelfIP(kNet + 199), 1);
    EXPECT_EQ(m_Reg.CheckSelfIP(0), 0);
    // A range all taken, and one that runs backwards, give nothing.
    m_Reg.m_dwDHCPStart = m_Reg.m_dwDHCPEnd = kNet + 150;
    uint32_t ip = kNet + 150;
    EXPECT_EQ(m_Reg.GetNewIP_(ip), 0);
    m_Reg.m_dwDHCPStart = kNet + 180;
    m_Reg.m_dwDHCPEnd = kNet + 170;
    EXPECT_EQ(m_Reg.GetNewIP_(ip), 0);
}

// PC-001 and pc-002 are both taken, so the generator moves on to 003 even though the second
// differs in case.
TEST_F(Matching, GeneratedNamesSkipTakenOnesWithoutCase)
{
    Make(1, 1, L"PC-001", L"");
    Make(2, 2, L"pc-002", L"");
    boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
    EXPECT_EQ(m_Reg.GetNewHostname_(), L"PC-003");
    EXPECT_EQ(m_Reg.CheckHostname_(L"Pc-002"), 1);
}

// Unlike GetNewIP_, proposals may reuse the provisional computer's .101. Names come from the last
// octet, so .103 would be PC-103, which computer 3 holds; it becomes PC-103-1 with its dashes
// stripped.
TEST_F(Matching, ProposalsFollowTheLastOctetAndNeverTheEndOfTheRange)
{
    Make(1, kNet + 100, L"x", L"");
    Make(2, kNet + 101, L"y", L"", true);
    Make(3, kNet + 150, L"PC-103", L"");  // the name the third proposal would take
    std::vector<uint32_t> ips;
    std::vector<std::wstring> names;
    EXPECT_EQ(m_Reg.GetNewIPHostname(24, ips, names), 24);
    ASSERT_EQ(ips.size(), 24u);
    EXPECT_EQ(ips[0], kNet + 101);
    EXPECT_EQ(names[0], L"PC101");
    EXPECT_EQ(ips[1], kNet + 102);
    EXPECT_EQ(names[1], L"PC102");
    EXPECT_EQ(names[2], L"PC1031");  // "PC-103-1" without its dashes

    ips.clear();
    names.clear();
    // .100 to .199: all but the two stored computers and the gateway.
    EXPECT_EQ(m_Reg.GetNewIPHostname(500, ips, names), 100 - 3);
    EXPECT_EQ(std::count(ips.begin(), ips.end(), kNet + 200), 0);
    EXPECT_EQ(std::count(ips.begin(), ips.end(), kNet + 199), 0);
    EXPECT_EQ(m_Reg.GetNewIPHostname(0, ips, names), 0);

    // A range whose start lies above its end proposes nothing, at once.
    dhcpinfo_ info;
    info.m_dwStartIP = kNet + 200;
    info.m_dwStopIP = kNet + 100;
    m_Reg.SetDHCPRange(info);
    // Timed to show that a reversed range returns at once rather than scanning.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_Reg.GetNewIPHostname(24, ips, names), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // A range of .200 alone holds only its end, so nothing is proposed.
    info.m_dwStopIP = kNet + 200;
    m_Reg.SetDHCPRange(info);
    EXPECT_EQ(m_Reg.GetNewIPHostname(24, ips, names), 0);
}

TEST_F(Matching, DhcpRequests)
{
    // Computer 2 has no MAC, so it can only be matched by its address. Computer 4 is blocked from
    // booting through m_nDisableBoot.
    Make(1, kNet + 11, L"known", L"00:00:00:00:00:01");
    Make(2, kNet + 12, L"bymac-less", L"");
    Make(3, kNet + 13, L"other-mac", L"00:00:00:00:00:03");
    Make(4, kNet + 14, L"off", L"00:00:00:00:00:04");
    m_Reg.GetUser(4)->m_Param.m_nDisableBoot = 1;
    struct Case
    {
        const char* what;
        const wchar_t* mac;
        uint32_t requested;
        bool autoAdd;
        int answer;
        uint32_t address;
        const char* name;
    } cases[] = {
        {"no MAC", L"", kNet + 11, true, 0, kNet + 11, ""},
        {"known MAC", L"00:00:00:00:00:01", kNet + 50, true, 1, kNet + 11, "known"},
        {"boot mode 1", L"00:00:00:00:00:04", 0, true, 0, kNet + 14, "off"},
        {"hand-added without MAC", L"00:00:00:00:00:02", kNet + 12, false, 1, kNet + 12, "bymac-less"},
        {"address of another MAC, auto-add off", L"00:00:00:00:00:09", kNet + 13, false, 0, kNet + 13, ""},
        {"address of another MAC", L"00:00:00:00:00:09", kNet + 13, true, 1, kNet + 198, "PC-001"},
    };
    // Cases run in order and share state: the hand-added computer takes its MAC in row 4, and the
    // new computer of row 6 gets ID 5.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        AutoAdd(c.autoAdd);
        DHCP_CLIENT_INFO info;
        info.m_Mac = Mac(c.mac);
        info.m_dwClientIP = c.requested;
        EXPECT_EQ(m_Reg.FindAddSessionDHCP(&info), c.answer);
        EXPECT_EQ(info.m_dwClientIP, c.address);
        EXPECT_EQ(info.m_sHostname, c.name);
    }
    // The hand-added computer took its MAC, is found by it and was saved so.
    EXPECT_EQ(IdByMac(L"00:00:00:00:00:02"), 2u);
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        EXPECT_EQ(m_Server.m_Option.GetSubItem(OPTSUB_Users, 2).second->GetItemData(CListDataUser::kMac),
                  L"00:00:00:00:00:02");
    }
    // The new one is provisional: not in the settings, counted, asked again.
    SessionPtr added = m_Reg.GetUser(5);
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->IsProvisional());
    EXPECT_FALSE(Stored(5));
    EXPECT_EQ(m_Reg.m_nNewUsers, 1);
    DHCP_CLIENT_INFO again;
    again.m_Mac = Mac(L"00:00:00:00:00:09");
    // A second request from the same MAC finds the provisional computer again and flags it new
    // instead of adding another.
    EXPECT_EQ(m_Reg.FindAddSessionDHCP(&again), 1);
    EXPECT_EQ(again.m_bNewComputer, 1);
    EXPECT_EQ(m_Reg.SessionCount(), 5u);

    // No free address: no answer.
    m_Reg.m_dwDHCPStart = m_Reg.m_dwDHCPEnd = kNet + 11;
    DHCP_CLIENT_INFO full;
    full.m_Mac = Mac(L"00:00:00:00:00:0A");
    EXPECT_EQ(m_Reg.FindAddSessionDHCP(&full), 0);
}

// Initiator names carry a name, a MAC in hex and an address, split by dashes. Each known case
// matches computer 1 by a different key: MAC from a foreign address, address with an empty MAC,
// and name in other case.
TEST_F(Matching, IscsiLogins)
{
    Make(1, kNet + 11, L"pc11", L"00:1A:2B:3C:4D:11");
    struct Case
    {
        const char* what;
        std::string initiator;
        bool autoAdd;
        uint32_t id;  // 0: refused
    } cases[] = {
        {"known by MAC from a new address", "iqn.x:other-001A2B3C4D11-192.168.1.99", false, 1},
        {"known by address", "iqn.x:renamed--192.168.1.11", false, 1},
        {"known by name", "iqn.x:PC11", false, 1},
        {"unknown, auto-add off", "iqn.x:nobody--192.168.1.77", false, 0},
        {"unknown, auto-add on", "iqn.x:newbie-001A2B3C4D77-192.168.1.77", true, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        AutoAdd(c.autoAdd);
        SessionPtr s = m_Reg.FindAddSessionIscsi(Initiator(c.initiator));
        EXPECT_EQ(s ? s->m_nID : 0, c.id);
    }
    SessionPtr known = m_Reg.GetUser(1);
    // The .99 in the MAC-matched login does not move a stored computer.
    EXPECT_EQ(known->m_dwClientIP, kNet + 11);  // stored computers keep their keys
    EXPECT_EQ(known->m_byOnlineFlags & CiSCSISession::kOnlineIscsi, CiSCSISession::kOnlineIscsi);
    // Each of the three matched logins attached its connection to computer 1.
    EXPECT_EQ(known->m_iSCSIConnects.size(), 3u);
    SessionPtr added = m_Reg.GetUser(2);
    // An iSCSI auto-add takes its name and address from the initiator and is stored at once,
    // unlike a DHCP one.
    EXPECT_EQ(added->m_sHostname, L"newbie");
    EXPECT_EQ(added->m_dwClientIP, kNet + 77);
    EXPECT_TRUE(Stored(2));

    // A refused login gives no session.
    added->m_Param.m_nDisableBoot = 1;
    EXPECT_FALSE(m_Reg.FindAddSessionIscsi(Initiator("iqn.x:newbie")));
}

// DHCP creates provisional computer 1 at some free address. The iSCSI login then carries the same
// MAC with a name and .120.
TEST_F(Matching, LoginConfirmsAProvisionalComputerAndReindexesIt)
{
    AutoAdd(true);
    DHCP_CLIENT_INFO info;
    info.m_Mac = Mac(L"00:1A:2B:3C:4D:20");
    ASSERT_EQ(m_Reg.FindAddSessionDHCP(&info), 1);
    SessionPtr temp = m_Reg.GetUser(1);
    ASSERT_TRUE(temp && temp->IsProvisional());
    // Another provisional computer already holds the address the login brings.
    Make(2, kNet + 120, L"squatter", L"00:00:00:00:00:02", true);

    // The login confirms computer 1, renames it and moves it to .120. Provisional 2, which held
    // .120, is removed; the old DHCP address no longer finds anything.
    SessionPtr s = m_Reg.FindAddSessionIscsi(Initiator("iqn.x:desk20-001A2B3C4D20-192.168.1.120"));
    ASSERT_EQ(s, temp);
    EXPECT_FALSE(s->IsProvisional());
    EXPECT_EQ(s->m_sHostname, L"desk20");
    EXPECT_EQ(IdByIP(kNet + 120), 1u);
    EXPECT_EQ(IdByIP(info.m_dwClientIP), 0u);
    EXPECT_FALSE(m_Reg.GetUser(2));  // the other provisional holder is gone
    EXPECT_TRUE(Stored(1));
    // The confirmed computer no longer counts as new.
    EXPECT_EQ(m_Reg.m_nNewUsers, 0);
    boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
    // Name lookup ignores case.
    EXPECT_EQ(m_Reg.FindByName_(L"DESK20", 0), s);
}

TEST_F(Matching, ClientProgramLogins)
{
    Make(1, kNet + 11, L"pc11", L"00:1A:2B:3C:4D:11");
    struct Case
    {
        const char* what;
        const wchar_t* mac;
        const wchar_t* name;
        const wchar_t* ip;
        bool autoAdd;
        uint32_t id;
        int added;
    } cases[] = {
        {"by MAC", L"00-1a-2b-3c-4d-11", L"", L"10.9.9.9", false, 1, 0},
        {"by address", L"", L"", L"192.168.1.11", false, 1, 0},
        {"by name", L"", L"PC11", L"10.9.9.9", false, 1, 0},
        {"unknown, auto-add off", L"", L"ghost", L"10.9.9.9", false, 0, 0},
        {"unknown, auto-add on", L"", L"", L"10.9.9.8", true, 2, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        AutoAdd(c.autoAdd);
        auto connection = std::make_shared<CClientConnect>(m_Server);
        int added = 0;
        SessionPtr s = m_Reg.FindAddSessionClient(connection, L"", c.mac, c.name, &added, c.ip);
        EXPECT_EQ(s ? s->m_nID : 0, c.id);
        EXPECT_EQ(added, c.added);
    }
    SessionPtr added = m_Reg.GetUser(2);
    EXPECT_EQ(added->m_sHostname, L"PC-001");
    // The text address of the last case, stored as a number.
    EXPECT_EQ(added->m_dwClientIP, 0x0A090908u);
    // The three matched cases each attached their connection to computer 1.
    EXPECT_EQ(m_Reg.GetUser(1)->m_ClientConnects.size(), 3u);
    // The add is logged through the log started in SetUp.
    EXPECT_NE(ReadFolderText(m_Dir.path()).find("Add new client by name:PC-001, IP:10.9.9.8, Mac:"),
              std::string::npos);
}

TEST_F(Matching, TftpAndMulticastContacts)
{
    AutoAdd(true);
    TFTPCALLBACK event;
    // This address is refused even with auto-add on.
    event.m_dwIP = 0x7F000001;
    EXPECT_FALSE(m_Reg.FindAddSessionTftp(&event, nullptr));
    AutoAdd(false);
    event.m_dwIP = kNet + 30;
    // Auto-add off refuses an unknown address and registers nothing.
    EXPECT_FALSE(m_Reg.FindAddSessionTftp(&event, nullptr));
    EXPECT_EQ(m_Reg.SessionCount(), 0u);
    AutoAdd(true);
    int added = 0;
    SessionPtr tftp = m_Reg.FindAddSessionTftp(&event, &added);
    ASSERT_TRUE(tftp);
    EXPECT_EQ(added, 1);
    // A TFTP contact brings no MAC, so the new computer keeps an empty one.
    EXPECT_EQ(tftp->m_MacAddress, CMac());
    EXPECT_TRUE(Stored(tftp->m_nID));

    // A provisional computer is confirmed by the start of an upload only.
    SessionPtr temp = Make(7, kNet + 31, L"temp", L"00:00:00:00:00:07", true);
    event.m_dwIP = kNet + 31;
    EXPECT_EQ(m_Reg.FindAddSessionTftp(&event, nullptr), temp);
    EXPECT_TRUE(temp->IsProvisional());
    // Event 1 with m_nWrite set is the upload start that confirms the computer and reports it as
    // added.
    event.m_nEvent = 1;
    event.m_nWrite = 1;
    added = 0;
    EXPECT_EQ(m_Reg.FindAddSessionTftp(&event, &added), temp);
    EXPECT_FALSE(temp->IsProvisional());
    EXPECT_EQ(added, 1);
    EXPECT_TRUE(Stored(7));

    // Multicast: a provisional sender is not reported until it registers.
    SessionPtr mc = Make(8, kNet + 32, L"mc", L"00:00:00:00:00:08", true);
    // An unregistered multicast contact does not return the provisional sender.
    EXPECT_FALSE(m_Reg.FindAddSessionMulticast(kNet + 32, false, nullptr, nullptr));
    const std::wstring macText = L"00:00:00:00:00:08", name = L"mc-room";
    // Registering moves the computer to the sender's new address, reindexes it there and stores
    // it.
    EXPECT_EQ(m_Reg.FindAddSessionMulticast(kNet + 40, true, &macText, &name), mc);
    EXPECT_EQ(mc->m_dwClientIP, kNet + 40);
    EXPECT_EQ(IdByIP(kNet + 40), 8u);
    EXPECT_TRUE(Stored(8));
    AutoAdd(false);
    const std::wstring stranger = L"00:00:00:00:00:99";
    // An unknown MAC is refused when auto-add is off.
    EXPECT_FALSE(m_Reg.FindAddSessionMulticast(kNet + 41, true, &stranger, nullptr));
}

// iPXE reopening its disk after its connection was dropped for silence
// resumes the write cache; a new boot in between restarts the units.
TEST_F(Matching, FirmwareLoginOntoADroppedFirmwareConnection)
{
    // The unit services are replaced with recorders. Units always match, so any restart comes from
    // the login itself.
    std::string log;
    CSessionServices& s = m_Reg.m_Services;
    s.m_fnOpenUnits = [&log](CiSCSISession&, int keep) {
        log += "open" + std::to_string(keep) + " ";
        return 1;
    };
    s.m_fnCloseUnits = [&log](CiSCSISession&, int drop) { log += "close" + std::to_string(drop) + " "; };
    s.m_fnRestartUnits = [&log](CiSCSISession&) { log += "restart "; };
    s.m_fnUnitsMatch = [](CiSCSISession&) { return true; };
    struct Case
    {
        const char* what;
        bool dhcpBoot;       // the firmware asked for an address in between
        const char* second;  // the second login's initiator, "" for the first's
        const char* expect;  // units calls of the second login
    } cases[] = {
        {"same firmware reopening", false, "", ""},
        {"a new boot asked DHCP first", true, "", "restart "},
        {"another initiator from the same address", false, "iqn.2010-04.org.ipxe:other--", "restart "},
        {"another MAC under the same name", false, "iqn.2010-04.org.ipxe:fw-001A2B3C4DFF-", "restart "},
    };
    // Each case uses a new computer at its own address and MAC, so the cases do not share state.
    uint32_t id = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ++id;
        const std::string address = "192.168.1." + std::to_string(10 + id);
        const std::wstring mac = L"00:1A:2B:3C:4D:1" + std::to_wstring(id);
        SessionPtr pc = Make(id, kNet + 10 + id, (L"pc" + std::to_wstring(id)).c_str(), mac.c_str());
        // Gives the computer a system disk list, set before the first login of each case.
        pc->m_sSystemDiskIDs = L"3";
        const std::string firstName = "iqn.2010-04.org.ipxe:fw--" + address;
        auto first = Initiator(firstName);
        log.clear();
        ASSERT_EQ(m_Reg.FindAddSessionIscsi(first), pc);
        // The first login opens the units with keep 1.
        EXPECT_EQ(log, "open1 ");
        first->m_bDropped = true;  // closed for a fault, waiting out its retention
        log.clear();
        if (c.dhcpBoot)
            m_Reg.OnFirmwareDhcp(Mac(mac.c_str()));
        // An empty second name reuses the first login's initiator; otherwise the prefix gets the
        // same address appended.
        const std::string second = *c.second ? std::string(c.second) + address : firstName;
        ASSERT_EQ(m_Reg.FindAddSessionIscsi(Initiator(second)), pc);
        // Only the same firmware with no DHCP request in between resumes without unit calls. Every
        // other case restarts the units.
        EXPECT_EQ(log, c.expect);
    }
}
