// The registry's side of the network boot: the new-computer script against
// fixtures built from its written rules, the boot menu's server address,
// the TFTP events (first-stage requests, upload starts and ends with the
// upload permission only an administrator grants) and the DHCP server's
// initial boot states.
#include <map>

#include "OrvaneDiskAPI/core/DhcpInfo.h"
#include "OrvaneDiskAPI/netboot/TftpServer.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/OrvaneDiskAPI/virtualdisk/VirDiskFixture.h"

namespace
{
constexpr uint32_t kNet = 0xC0A80100;  // 192.168.1.0
constexpr uint32_t kServer = kNet + 200;

// Builds a CMac through its assignment from a wide string, so the tests can write MAC addresses as
// text.
CMac Mac(const wchar_t* text)
{
    CMac mac;
    mac = std::wstring(text);
    return mac;
}

// Turns a callback's script buffer into a string, or into "(none)" when no buffer came back, so an
// absent script still prints and fails a comparison plainly.
std::string Script(const std::shared_ptr<std::vector<uint8_t>>& bytes)
{
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
}

// Drives the registry of the fixture's server directly: options are written under the option
// mutex, sessions are entered as if learned from DHCP, and TFTP events go straight to its
// callback.
class BootCallbacksTest : public VirDiskFixture
{
protected:
    // Computer names are made from prefix PC, counting from 1 with three digits and no suffix;
    // unknown computers are added, and DHCP hands out .100 to .130 with one server.
    BootCallbacksTest()
    {
        Option(OPT_ComputerName, L"PC");
        SetVal(OPT_ComputerNameStart, 1);
        SetVal(OPT_ComputerNameLen, 3);
        Option(OPT_ComputerNameSuffix, L"");
        SetVal(OPT_AutoAddComputer, 1);
        dhcpinfo_ info;
        info.m_dwStartIP = kNet + 100;
        info.m_dwStopIP = kNet + 130;  // 30 free addresses
        info.m_dwMask = 0xFFFFFF00;
        info.m_dwServerIPs[0] = kServer;
        info.m_nServerCount = 1;
        info.m_dwGateway = kNet + 199;
        Reg().SetDHCPRange(info);
    }
    CiSCSIConnectManager& Reg() { return m_Server.m_ConnectManager; }
    // Text and numeric options are both written while holding the option store's mutex.
    void Option(uint32_t id, const wchar_t* text)
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        m_Server.m_Option.m_pOption->SetItemData(id, text);
    }
    void SetVal(uint32_t id, int64_t value)
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        m_Server.m_Option.m_pOption->SetItemDataVal(id, value);
    }
    // A provisional session is entered through AddNewSession_, a stored one through AddSession_
    // and then saved to the options; every add is expected to return 1, all under the registry's
    // user mutex.
    SessionPtr Make(uint32_t id, uint32_t ip, const wchar_t* name, const wchar_t* mac, bool provisional = false)
    {
        auto s = std::make_shared<CiSCSISession>(m_Server);
        s->AddFromDHCP(id, name, Mac(mac), ip, provisional ? 1 : 0);
        boost::mutex::scoped_lock lock(Reg().m_UserMutex);
        if (provisional)
        {
            EXPECT_EQ(Reg().AddNewSession_(s), 1);
        }
        else
        {
            EXPECT_EQ(Reg().AddSession_(s), 1);
            EXPECT_TRUE(s->SaveToOption(1, 0, nullptr));
        }
        return s;
    }
    // Packs one event for the registry's TFTP callback and returns its result; here event 1 is a
    // request and 0 an end, write 1 marks an upload, and complete marks a finished transfer.
    int Event(uint32_t event, uint32_t write, uint32_t ip, uint32_t complete = 0, const std::wstring& file = L"")
    {
        TFTPCALLBACK e;
        e.m_nEvent = event;
        e.m_nWrite = write;
        e.m_dwIP = ip;
        e.m_nComplete = complete;
        e.m_sFileName = file;
        return Reg().TftpCallbackFun(&e);
    }
    // Reads the online flags under the session's own mutex, the same lock Grant takes.
    static uint8_t Flags(const SessionPtr& s)
    {
        boost::mutex::scoped_lock lock(s->m_Mutex);
        return s->m_byOnlineFlags;
    }
    // Sets only the upload permission bit and leaves the other online flags as they are.
    static void Grant(const SessionPtr& s)
    {
        boost::mutex::scoped_lock lock(s->m_Mutex);
        s->m_byOnlineFlags |= CiSCSISession::kUploadAllowed;
    }
};
}  // namespace

TEST_F(BootCallbacksTest, NewIpScriptsEqualTheirFixturesByteForByte)
{
    // The menu time is written into the script, so each fixture fixes it: 5 here, 30 for the
    // second.
    SetVal(OPT_SysMenuTime, 5);
    Make(1, kNet + 150, L"temp", L"52:54:00:AB:CD:EF", true);
    // 30 free addresses give 24 candidates, named with the MAC suffix.
    const std::string fresh = Script(Reg().TftpMenuCallback(kServer, kNet + 150, 0, L"NewIP.ipxe"));
    EXPECT_TRUE(fresh == ReadText(std::string(ORVANE_TEST_SRC_DIR) + "/newip_new.ipxe")) << fresh;

    // A stored computer, computers not added: one item, no candidates, no name to suffix.
    Make(2, kNet + 151, L"stored", L"52:54:00:00:00:02");
    SetVal(OPT_AutoAddComputer, 0);
    SetVal(OPT_SysMenuTime, 30);
    // The lower-case name reaches the same callback path as NewIP.ipxe above, so the file name is
    // matched regardless of case.
    const std::string stored = Script(Reg().TftpMenuCallback(kServer, kNet + 151, 0, L"newip.ipxe"));
    EXPECT_TRUE(stored == ReadText(std::string(ORVANE_TEST_SRC_DIR) + "/newip_stored.ipxe")) << stored;

    // No computer, or another name: no script.
    EXPECT_FALSE(Reg().TftpMenuCallback(kServer, kNet + 152, 0, L"newip.ipxe"));
    EXPECT_FALSE(Reg().TftpMenuCallback(kServer, kNet + 151, 0, L"local.ipxe"));
}

TEST_F(BootCallbacksTest, MenuBootsFromTheComputersOwnServerOrTheOneAsked)
{
    AddBase(4, "a.vhd", L"Alpha");
    AddBase(7, "b.vhd", L"Beta");
    SessionPtr pc = Make(1, kNet + 150, L"pc", L"52:54:00:00:00:01");
    // The disk IDs are kept in this order, 7 before 4, and passed as such to the expected menu.
    pc->m_sSystemDiskIDs = L"7;4";
    const uint32_t other = 0x0A000001;
    // The third argument 0 or 1 corresponds to MakeBootMenu's false or true, and the upper-case
    // file name matches as well.
    EXPECT_EQ(Script(Reg().TftpMenuCallback(kServer, kNet + 150, 0, L"MENU.IPXE")),
              Manager().MakeBootMenu(kServer, false, L"7;4"));
    EXPECT_EQ(Script(Reg().TftpMenuCallback(kServer, kNet + 150, 1, L"menu.ipxe")),
              Manager().MakeBootMenu(kServer, true, L"7;4"));
    pc->m_Param.m_dwDHCPIP = other;
    const std::string bound = Script(Reg().TftpMenuCallback(kServer, kNet + 150, 0, L"menu.ipxe"));
    EXPECT_EQ(bound, Manager().MakeBootMenu(other, false, L"7;4"));
    EXPECT_NE(bound.find("sanboot iscsi:10.0.0.1::"), std::string::npos) << bound;
}

TEST_F(BootCallbacksTest, FirstStageRequestsMarkTheRestartAndAddUnknownComputers)
{
    // Requests from address 0 and from loopback add no computer and return 0.
    EXPECT_EQ(Event(1, 0, 0), 0);
    EXPECT_EQ(Event(1, 0, 0x7F000001), 0);
    SetVal(OPT_AutoAddComputer, 0);
    EXPECT_EQ(Event(1, 0, kNet + 160), 0);
    EXPECT_EQ(Reg().SessionCount(), 0u);

    SetVal(OPT_AutoAddComputer, 1);
    // With adding on, the unknown address becomes session 1 with an empty MAC and the restart
    // flag, and the callback returns 1.
    EXPECT_EQ(Event(1, 0, kNet + 160), 1);
    SessionPtr added = Reg().GetUser(1);
    ASSERT_TRUE(added);
    EXPECT_FALSE(added->IsProvisional());
    EXPECT_EQ(added->m_MacAddress, CMac());
    EXPECT_EQ(added->m_dwClientIP, kNet + 160);
    EXPECT_TRUE(added->m_byEventFlags & CiSCSISession::kEventRestartSeen);
    // A download's end is no event of the registry.
    EXPECT_EQ(Event(0, 0, kNet + 160, 1, L"gpxe.pxe"), 0);
}

TEST_F(BootCallbacksTest, UploadsNeedAGrantedPermissionAndRunOneAtATime)
{
    // Added by its upload request: refused, and no permission given.
    EXPECT_EQ(Event(1, 1, kNet + 161), 0);
    SessionPtr added = Reg().GetUser(1);
    ASSERT_TRUE(added);
    EXPECT_EQ(Flags(added) & (CiSCSISession::kUploadAllowed | CiSCSISession::kOnlineTftp), 0);
    // Still refused, because the permission was never granted.
    EXPECT_EQ(Event(1, 1, kNet + 161), 0);

    // A provisional computer confirmed by its upload gets none either.
    SessionPtr temp = Make(5, kNet + 162, L"temp", L"52:54:00:00:00:05", true);
    // The upload request confirms the provisional computer but gives it no permission.
    EXPECT_EQ(Event(1, 1, kNet + 162), 0);
    EXPECT_FALSE(temp->IsProvisional());
    EXPECT_EQ(Flags(temp) & CiSCSISession::kUploadAllowed, 0);

    Grant(added);
    // Granted, the upload starts, returns 1 and marks the computer as uploading.
    EXPECT_EQ(Event(1, 1, kNet + 161), 1);
    EXPECT_TRUE(Flags(added) & CiSCSISession::kOnlineTftp);
    EXPECT_EQ(Event(1, 1, kNet + 161), 0);  // one upload at a time
    // An upload broken off: its end clears the running upload, nothing else.
    EXPECT_EQ(Event(0, 1, kNet + 161, 0, WBoot("gone.vhd")), 0);
    EXPECT_EQ(Flags(added) & CiSCSISession::kOnlineTftp, 0);
    EXPECT_TRUE(Flags(added) & CiSCSISession::kUploadAllowed);
    EXPECT_EQ(Event(0, 1, kNet + 161, 1, WBoot("gone.vhd")), 0);  // no upload running
    EXPECT_TRUE(LogText().find("User start upload image, Remote IP:192.168.1.161") != std::string::npos);
}

TEST_F(BootCallbacksTest, AFinishedUploadBecomesASystemDiskOfTheComputer)
{
    SessionPtr pc = Make(3, kNet + 163, L"pc", L"52:54:00:00:00:03");
    std::vector<std::pair<uint32_t, uint32_t>> assigned;
    std::vector<std::pair<uint32_t, int>> switched;
    // Both callbacks only record their calls, so the test can count what a finished upload
    // triggers.
    Reg().m_fnAddSystemDiskToUser = [&](uint32_t disk, CiSCSISession* s) {
        assigned.emplace_back(disk, s->m_nID);
        return 1;
    };
    Reg().m_fnEnableUploadUser = [&](uint32_t id, int enable) {
        switched.emplace_back(id, enable);
        return true;
    };
    struct Case_
    {
        const char* file;
        bool make;
        uint32_t complete;
        int result;
    };
    // Only a complete .vhd that exists succeeds; a missing file, a file that is no VHD and an
    // incomplete upload each return 0.
    const Case_ cases[] = {
        {"up.vhd", true, 1, 1},
        {"missing.vhd", false, 1, 0},
        {"notes.txt", true, 1, 0},
        {"half.vhd", true, 0, 0},
    };
    for (const Case_& c : cases)
    {
        // Granted again each round, since the successful case switches the permission off through
        // m_fnEnableUploadUser.
        Grant(pc);
        ASSERT_EQ(Event(1, 1, kNet + 163), 1) << c.file;
        if (c.make)
        {
            if (std::string(c.file).find(".vhd") != std::string::npos)
                MakeVHD(c.file);
            else
                WriteText(Boot(c.file), "text");
        }
        EXPECT_EQ(Event(0, 1, kNet + 163, c.complete, WBoot(c.file)), c.result) << c.file;
        // Every end clears the running upload, whatever its result.
        EXPECT_EQ(Flags(pc) & CiSCSISession::kOnlineTftp, 0) << c.file;
    }
    // Only the first case reached the callbacks: one disk for computer 3 and one switch of its
    // permission to 0.
    ASSERT_EQ(assigned.size(), 1u);
    EXPECT_EQ(assigned[0].second, 3u);
    EXPECT_EQ(switched, (std::vector<std::pair<uint32_t, int>>{{3, 0}}));
    auto disk = Manager().GetLun(assigned[0].first);
    ASSERT_TRUE(disk);
    // The disk takes its name from the file name without the extension.
    EXPECT_EQ(disk->m_sName, L"up");
    EXPECT_TRUE(disk->m_bIsSystemDisk);
    EXPECT_TRUE(LogText().find("User finish upload image, Remote IP:192.168.1.163") != std::string::npos);

    // Without the administration side bound the image is a disk, and the
    // computer keeps its permission.
    Reg().m_fnAddSystemDiskToUser = nullptr;
    Grant(pc);
    ASSERT_EQ(Event(1, 1, kNet + 163), 1);
    MakeVHD("second.vhd");
    // Returns 0 here, and the permission stays set because nothing switched it off.
    EXPECT_EQ(Event(0, 1, kNet + 163, 1, WBoot("second.vhd")), 0);
    EXPECT_TRUE(Flags(pc) & CiSCSISession::kUploadAllowed);
}

TEST_F(BootCallbacksTest, InitialBootStatesComeFromStoredBootableComputers)
{
    // A superuser gets state 2, a computer already booting state 1 and a plain stored one state 0.
    auto super = Make(1, kNet + 1, L"a", L"52:54:00:00:00:01");
    super->m_Param.m_bSuperUser = 1;
    auto booted = Make(2, kNet + 2, L"b", L"52:54:00:00:00:02");
    booted->m_byEventFlags |= CiSCSISession::kEventBooting;
    Make(3, kNet + 3, L"c", L"52:54:00:00:00:03");
    // The provisional computer, the one with booting disabled and the one without a MAC all get no
    // entry.
    Make(4, kNet + 4, L"d", L"52:54:00:00:00:04", true);
    auto disabled = Make(5, kNet + 5, L"e", L"52:54:00:00:00:05");
    disabled->m_Param.m_nDisableBoot = 1;
    Make(6, kNet + 6, L"f", L"");
    auto twin = Make(7, kNet + 7, L"g", L"52:54:00:00:00:03");  // the lower ID keeps the MAC
    twin->m_Param.m_bSuperUser = 1;

    // The entry for an unknown MAC is gone afterwards, so the call fills the map anew rather than
    // adding to it.
    std::map<CMac, int> states{{Mac(L"52:54:00:00:00:99"), 1}};
    EXPECT_EQ(Reg().OnInitDHCPClientState(states), 1);
    const std::map<CMac, int> expected{
        {Mac(L"52:54:00:00:00:01"), 2}, {Mac(L"52:54:00:00:00:02"), 1}, {Mac(L"52:54:00:00:00:03"), 0}};
    EXPECT_TRUE(states == expected);
    EXPECT_EQ(states.size(), 3u);
}
