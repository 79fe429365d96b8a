// The requests of a logged-in client program and their replies, one table;
// the disk deletion on own, shared and foreign disks, answered and then, on
// a started core, carried out or refused on the image files; the system-disk
// switch within the computer's boot list; the start-up scripts found by
// plain names only; the XML bodies checked by xmllint.
#include "tests/OrvaneDiskAPI/registry/ClientLinkFixture.h"

#include <fstream>
#include <future>
#include <stdexcept>
#include <map>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/registry/ClientCmdProcess.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/WallClock.h"
#include "tests/OrvaneDiskAPI/registry/RunningServer.h"
#include "tests/support/ImagePeers.h"
#include "tests/support/SystemDisk.h"

namespace
{
constexpr uint32_t kIP = 0xC0A8010A;  // 192.168.1.10
constexpr const wchar_t* kMac = L"00:11:22:33:44:01";

// A computer record body as the client program sends it.
std::string UserXml(const std::vector<std::pair<uint32_t, std::wstring>>& columns)
{
    TreeListItemPtr record = NewClientUserRecord();
    for (const auto& [id, value] : columns)
        record->SetItemData(id, value);
    CMarkup document;
    record->Export(document, TREELIST_XML_ATTRIBUTES, -1);
    return ws2utf8(document.GetDoc());
}

// The disk list is two sibling elements (the disk table, then its summary
// record): checked inside a wrapper element.
bool XmlWellFormed(const CTempDir& dir, const std::string& body, bool fragment = false)
{
    if (fragment)
        return XmlWellFormed(dir, "<reply>" + body + "</reply>");
    const auto path = dir.path() / "body.xml";
    std::ofstream(path.string(), std::ios::binary) << body;
    int status = -1;
    Shell("xmllint --noout '" + path.string() + "' 2>&1", &status);
    return status == 0;
}

class ClientRequests : public ClientLink
{
protected:
    void SetUp() override
    {
        ClientLink::SetUp();
        m_Pc = Make(1, L"pc-1", kIP, kMac, L"3");
        m_Client = Connect();
        ASSERT_TRUE(Login(*m_Client, kMac, L"", L"", nullptr));
        Drain();
        m_Client->Take();
    }
    // Sends a request; the first reply of `code` (code 0: none expected).
    ClientReply_ Ask(uint16_t request, uint16_t reply, uint64_t p1, uint64_t p2 = 0, uint64_t p3 = 0,
                     uint64_t p4 = 0, const std::string& body = std::string())
    {
        m_Client->Take();
        m_Client->Send(request, p1, p2, p3, p4, body);
        ClientReply_ r;
        if (reply != 0)
        {
            EXPECT_TRUE(m_Client->WaitCode(reply, &r)) << "request " << request;
        }
        return r;
    }
    SessionPtr m_Pc;
    std::shared_ptr<CTestClient> m_Client;
};

TEST_F(ClientRequests, EveryRequestGetsItsReplyAndParameters)
{
    struct Case
    {
        const char* what;
        uint16_t request;
        uint64_t p1, p2;
        std::string body;
        uint16_t reply;
        uint64_t r1, r2;
    } cases[] = {
        {"disk list", 6, 0, 0, "", 78, 1, 0},
        {"close an image not open", 36, 7, 0, "", 73, 0, 7},
        {"VHD status, update mode not 8", 83, 1, 2, "", 84, 1, 0},
        {"super-user kind 0", 90, 0, 0, "", 91, 1, 0},
        {"desktop reached", 94, 20, 0, "", 95, 1, 20},
        {"change to an unknown system disk", 148, 99, 0, "", 149, 0, 0},
        {"hardware status", 157, 0, 0, UserXml({{CListDataUser::kCpuUseRate, L"37"}}), 158, 1, 0},
        {"hardware report, later", 79, 1, 0, UserXml({{CListDataUser::kPrinters, L"lp0"}}), 80, 1, 0},
        // No peer mode: an empty list, and the client loads from the server.
        {"peer sources", 163, 1, 2, "", 164, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ClientReply_ r = Ask(c.request, c.reply, c.p1, c.p2, 0, 0, c.body);
        EXPECT_EQ(r.p[0], c.r1);
        EXPECT_EQ(r.p[1], c.r2);
    }
    EXPECT_EQ(m_Pc->m_HardwareStatus.m_dwCpuUseRate, 37u);
    EXPECT_EQ(m_Pc->m_HardwareInfo.m_sPrinters, L"lp0");

    // Silent requests get nothing back and keep the link.
    m_Client->Take();
    for (uint16_t code : {82, 87, 89, 97, 95, 105})
        m_Client->Send(code, 0, 0);
    m_Client->Send(94, 20);
    ASSERT_TRUE(m_Client->WaitCode(95));
    std::vector<ClientReply_> got = m_Client->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].p[1], 20u);
}

TEST_F(ClientRequests, StatisticsOffAnswersZeroAndKeepsTheFigures)
{
    Ask(157, 158, 0, 0, 0, 0, UserXml({{CListDataUser::kCpuUseRate, L"11"}}));
    SetOption(OPT_DisableClientStats, L"1");
    ClientReply_ r = Ask(157, 158, 0, 0, 0, 0, UserXml({{CListDataUser::kCpuUseRate, L"99"}}));
    EXPECT_EQ(r.p[0], 0u);
    EXPECT_EQ(m_Pc->m_HardwareStatus.m_dwCpuUseRate, 11u);
}

TEST_F(ClientRequests, RemoteViewAnswersSetAndClearTheVncBit)
{
    for (uint64_t p1 : {1, 0, 0x100})
    {
        m_Client->Send(95, p1, 9);
        ClientReply_ r = Ask(94, 95, 20);  // a round trip orders the two
        (void)r;
        EXPECT_EQ((m_Pc->m_byOnlineFlags & CiSCSISession::kRemoteView) != 0, (p1 & 0xFF) != 0) << p1;
    }
}

TEST_F(ClientRequests, IPSettingsComeBackAs97WithTheirOwnBody)
{
    const std::string body = UserXml({{CListDataUser::kName, L"pc-1"},
                                      {CListDataUser::kIP, L"192.168.1.10"},
                                      {CListDataUser::kMac, kMac},
                                      {CListDataUser::kLocalDHCP, L"1"}});
    ClientReply_ r = Ask(96, 97, 5, 6, 7, 8, body);
    EXPECT_EQ(r.p[0], 1u);
    EXPECT_EQ(r.p[1], 6u);
    EXPECT_EQ(r.p[2], 7u);
    EXPECT_EQ(r.p[3], 8u);
    EXPECT_EQ(r.body, body);
}

// A change of the address settings that throws on its way (here the clock
// the stored record is stamped with) or whose record cannot be stored (gone
// from the table) is still answered, with 97 p1 = 0, and the computer keeps
// its name, address and MAC, found by them as before.
TEST_F(ClientRequests, IPSettingsThatThrowAreAnsweredAsRefused)
{
    struct Throwing
    {
        static int64_t Clock() { throw std::runtime_error("no clock"); }
    };
    const std::string body = UserXml({{CListDataUser::kName, L"pc-thrown"},
                                      {CListDataUser::kIP, L"192.168.1.20"},
                                      {CListDataUser::kMac, L"00:11:22:33:44:09"},
                                      {CListDataUser::kLocalDHCP, L"0"}});
    CMac mac;
    mac = std::wstring(kMac);
    for (const bool throwing : {true, false})
    {
        SCOPED_TRACE(throwing ? "throws" : "save fails");
        Drain();
        if (throwing)
            SetWallClockSource(&Throwing::Clock);
        else
        {
            boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
            ASSERT_TRUE(m_Server.m_Option.GetOptionSub(OPTSUB_Users).second->DelListData(m_Pc->m_nID));
        }
        m_Client->Take();
        m_Client->Send(96, 5, 6, 7, 8, body);
        ClientReply_ r;
        const bool answered = m_Client->WaitCode(97, &r, 10000ms);
        SetWallClockSource(nullptr);
        ASSERT_TRUE(answered);
        EXPECT_EQ(r.p[0], 0u);
        EXPECT_EQ(r.body, body);
        {
            boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
            EXPECT_EQ(m_Pc->m_sHostname, L"pc-1");
            EXPECT_EQ(m_Pc->m_Param.m_sComputerName, L"pc-1");
            EXPECT_EQ(m_Pc->m_dwClientIP, kIP);
            EXPECT_EQ(m_Pc->m_Param.m_dwIP, kIP);
            EXPECT_EQ(m_Pc->m_MacAddress, mac);
        }
        EXPECT_EQ(m_Reg.FindByName_(L"pc-1", 0), m_Pc);
        EXPECT_EQ(m_Reg.FindByName_(L"pc-thrown", 0), nullptr);
        EXPECT_EQ(m_Reg.FindByIP_(kIP, 0), m_Pc);
        EXPECT_EQ(m_Reg.FindByMac_(mac, 0), m_Pc);
    }
}

TEST_F(ClientRequests, IPSettingsCollidingWithAnotherComputerAreRefused)
{
    Make(2, L"pc-2", kIP + 1, L"00:11:22:33:44:02");
    struct Case
    {
        const char* what;
        const wchar_t* name;
        const wchar_t* ip;
        const wchar_t* mac;
        uint64_t result;
    } cases[] = {
        {"another computer's name", L"PC-2", L"192.168.1.10", kMac, 0},
        {"another computer's address", L"pc-1", L"192.168.1.11", kMac, 0},
        {"another computer's MAC", L"pc-1", L"192.168.1.10", L"00:11:22:33:44:02", 0},
        {"no MAC", L"pc-1", L"192.168.1.10", L"", 0},
        {"a free name", L"pc-1b", L"192.168.1.10", kMac, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ClientReply_ r = Ask(96, 97, 0, 0, 0, 0,
                             UserXml({{CListDataUser::kName, c.name},
                                      {CListDataUser::kIP, c.ip},
                                      {CListDataUser::kMac, c.mac}}));
        EXPECT_EQ(r.p[0], c.result);
    }
    EXPECT_EQ(m_Pc->m_sHostname, L"pc-1b");
    EXPECT_EQ(m_Reg.GetUser(2)->m_sHostname, L"pc-2");
}

// A new host name in the address settings (96) or in a local-boot hardware
// report (79) while a long walk holds the registry lock: the request does
// not wait for that lock under the session lock, nor give up on it; the
// name is taken once the lock is free, and 96 answers 1 when it has been.
TEST_F(ClientRequests, NameChangesWhileTheRegistryIsBusyAreTakenOnceItIsFree)
{
    const struct
    {
        uint16_t request, reply;
        const wchar_t* name;
        std::vector<std::pair<uint32_t, std::wstring>> more;
    } cases[] = {
        {96, 97, L"pc-96", {{CListDataUser::kLocalDHCP, L"0"}}},
        {79, 80, L"pc-79", {{CListDataUser::kDisableBoot, L"3"}, {CListDataUser::kIbftGrub, L"2"},
                            {CListDataUser::kLocalDHCP, L"1"}, {CListDataUser::kDHCPIP, L"10.0.0.1"}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.request);
        {
            // Booted from its local VHD, with the address settings its own.
            boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
            m_Pc->m_Param.m_nDisableBoot = 3;
            m_Pc->m_Param.m_bIbftGrub = 2;
            m_Pc->m_Param.m_bLocalDHCP = 1;
        }
        std::vector<std::pair<uint32_t, std::wstring>> columns = {
            {CListDataUser::kName, c.name}, {CListDataUser::kIP, L"192.168.1.10"}, {CListDataUser::kMac, kMac}};
        columns.insert(columns.end(), c.more.begin(), c.more.end());
        m_Client->Take();
        std::promise<void> held;
        // Held until the answer is in or a second has passed.
        std::thread walker([&] {
            boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
            held.set_value();
            m_Client->WaitCode(c.reply, nullptr, 1000ms);
        });
        held.get_future().wait();
        m_Client->Send(c.request, 0, 0, 0, 0, UserXml(columns));
        walker.join();
        ClientReply_ r;
        ASSERT_TRUE(m_Client->WaitCode(c.reply, &r));
        EXPECT_EQ(r.p[0], 1u);
        Drain();
        EXPECT_EQ(m_Pc->m_sHostname, c.name);
        boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
        EXPECT_EQ(m_Reg.FindByName_(c.name, 0), m_Pc);
    }
}

TEST_F(ClientRequests, TheFirstHardwareReportIsAnsweredWithTheBootSettings)
{
    ClientReply_ r = Ask(79, 81, 0, 0, 0, 0,
                         UserXml({{CListDataUser::kCPU, L"cpu"}, {CListDataUser::kIbftGrub, L"1"}}));
    EXPECT_EQ(r.p[0], 0u);
    EXPECT_TRUE(XmlWellFormed(m_Dir, r.body));
    TreeListItemPtr record = NewClientUserRecord();
    CMarkup reader(utf82ws(r.body));
    ASSERT_TRUE(record->SetData(reader));
    EXPECT_EQ(record->GetItemData(CListDataUser::kName), L"pc-1");
    EXPECT_NE(record->GetItemDataVal(CListDataUser::kLastLoginTime), 0);
    EXPECT_EQ(m_Pc->m_HardwareInfo.m_sCPU, L"cpu");
}

TEST_F(ClientRequests, RepliesCarryWellFormedXml)
{
    ClientReply_ disks = Ask(6, 78, 1);
    EXPECT_TRUE(XmlWellFormed(m_Dir, disks.body, true)) << disks.body;
    EXPECT_EQ(disks.body.rfind("<Luns", 0), 0u);
    auto client = Connect();
    ClientReply_ login;
    ASSERT_TRUE(Login(*client, kMac, L"", L"", &login));
    EXPECT_TRUE(XmlWellFormed(m_Dir, login.body)) << login.body;
}

TEST_F(ClientRequests, StartUpScriptsAreFoundByPlainNamesOnly)
{
    // The scripts folder exists and a script lies beside it: a host name
    // with a folder step would reach it if names were not checked.
    const boost::filesystem::path folder = m_Dir.path() / "Cmd";
    boost::filesystem::create_directories(folder);
    std::ofstream((m_Dir.path() / "canary.bat").string()) << "echo canary\n";
    ASSERT_TRUE(boost::filesystem::exists(folder / ".." / "canary.bat"));
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->m_sHostname = L"../canary";
    }
    ClientReply_ r = Ask(151, 152, 0);
    EXPECT_EQ(r.body.find("canary"), std::string::npos) << r.body;

    // A plain name finds its script in the folder.
    std::ofstream((folder / "pc-1.bat").string()) << "echo own\n";
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->m_sHostname = L"pc-1";
    }
    r = Ask(151, 152, 0);
    EXPECT_NE(r.body.find("echo own"), std::string::npos) << r.body;
    EXPECT_TRUE(XmlWellFormed(m_Dir, r.body));
}

TEST_F(ClientRequests, DiskDeletionNeedsTheUploadPermissionAndADiskOfThisComputerAlone)
{
    Make(2, L"pc-2", kIP + 1, L"00:11:22:33:44:02", L"4");
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->m_sClientDiskIDs = L"4;5";
        m_Pc->EnableUploadUser(1);
    }
    struct Case
    {
        const char* what;
        uint64_t disk;
        uint64_t answer;
    } cases[] = {
        {"own system disk", 3, 1},
        {"own disk another computer lists", 4, 0},
        {"own other disk", 5, 1},
        {"a disk of no list of this computer", 6, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ClientReply_ r = Ask(9, 150, c.disk, 1);
        EXPECT_EQ(r.p[0], c.answer);
    }
}

// A computer booting a restore point of disk 3; disk 6 is another
// computer's system disk, open on the same server.
class ClientSystemDiskSwitch : public ClientRequests
{
protected:
    void SetUp() override
    {
        ClientRequests::SetUp();
        boost::filesystem::create_directories(m_Dir.path() / "boot");
        for (uint32_t id : {3u, 6u})
        {
            const std::string image = (m_Dir.path() / "boot" / ("disk" + std::to_string(id) + ".vhd")).string();
            ASSERT_EQ(ORVANEDISK_Create_VHD(m_Server, utf82ws(image).c_str(), 32ull << 20), 1);
            _virdiskinfo info = SystemDiskInfo(id, L"disk " + std::to_wstring(id), utf82ws(image));
            ASSERT_EQ(m_Server.m_VirDiskManager.AddLun(info, nullptr), 0);
        }
        CVirDiskManager& manager = m_Server.m_VirDiskManager;
        std::shared_ptr<CVirtualDisk> base = manager.GetLun(3);
        ASSERT_TRUE(base);
        std::shared_ptr<CVirtualDisk> point = manager.CreateSubDisk(L"point.vhd", base, 0, false);
        ASSERT_TRUE(point);
        ASSERT_TRUE(manager.AddSubLun(base, point, nullptr));
        m_Point = point->m_nID;
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->m_sSystemDiskIDs = std::to_wstring(m_Point);
    }
    void TearDown() override
    {
        ClientLink::TearDown();
        m_Server.GetJobPool()->join_all();
        m_Server.m_VirDiskManager.Unload();
    }
    std::wstring SystemDisks()
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        return m_Pc->m_sSystemDiskIDs;
    }
    uint32_t m_Point = 0;
};

// 148 switches only to an open disk of the computer's boot list: another
// computer's system disk, or one the server does not have, is answered 149
// with 0 and the computer keeps its disk; the base of its own restore point
// is taken.
TEST_F(ClientSystemDiskSwitch, OnlyToADiskOfTheComputersBootList)
{
    const std::wstring own = std::to_wstring(m_Point);
    for (uint64_t wanted : {uint64_t(6), uint64_t(99)})
    {
        ClientReply_ r = Ask(148, 149, wanted);
        Drain();
        EXPECT_EQ(r.p[0], 0u) << "to disk " << wanted;
        EXPECT_EQ(SystemDisks(), own) << "to disk " << wanted;
    }
    ClientReply_ r = Ask(148, 149, 3);
    Drain();
    EXPECT_EQ(r.p[0], 1u);
    EXPECT_EQ(SystemDisks(), L"3");
}

// The same deletion on a started core whose disks are image files: what is
// refused leaves every byte of every file of the disk, what is accepted
// takes the disk and its files away.
class ClientDiskDeletion : public RunningServerTest
{
protected:
    static constexpr uint64_t kDiskBytes = 8 * 1024 * 1024;

    void TearDown() override
    {
        for (auto& c : m_Clients)
            c->Close();
        m_Io.stop();
        if (m_Thread.joinable())
            m_Thread.join();
        RunningServerTest::TearDown();
    }
    // Disks 1..5 as VHD files; computer 1 lists 1 and (as other disks) 2
    // and 3, computer 2 lists 2, computer 3 lists 5; disk 4 is nobody's.
    // `extra` adds to the settings before they are written.
    bool Start(const std::function<void(CiSCSIServer&)>& extra = {})
    {
        return StartServer([this, &extra](CiSCSIServer& writer) {
            writer.GetSectorPool()->Load(8 * 1024 * 1024);
            boost::filesystem::create_directories(m_Dir / "disks");
            for (uint32_t id = 1; id <= 5; ++id)
            {
                const std::wstring path = utf82ws(DiskFile(id));
                ASSERT_EQ(ORVANEDISK_Create_VHD(writer, path.c_str(), kDiskBytes), 1);
                _virdiskinfo info;
                info.m_dwID = id;
                info.m_byType = 3;
                info.m_bIsSystemDisk = 1;
                VirDiskText::CopyFixed(info.m_szName, L"disk " + std::to_wstring(id));
                VirDiskText::CopyFixed(info.m_szDiskPath, path);
                ASSERT_EQ(writer.m_VirDiskManager.AddLun(info, nullptr), 0);
            }
            const struct
            {
                uint32_t id;
                const wchar_t* system;
                const wchar_t* other;
            } computers[] = {{1, L"1", L"2;3"}, {2, L"2", L""}, {3, L"5", L""}};
            for (const auto& c : computers)
            {
                auto s = std::make_shared<CiSCSISession>(writer);
                CMac mac;
                mac = Mac(c.id);
                s->AddFromDHCP(c.id, L"pc-" + std::to_wstring(c.id), mac, 0x0A000000 + c.id, 0);
                s->m_sSystemDiskIDs = c.system;
                s->m_sClientDiskIDs = c.other;
                ASSERT_TRUE(s->SaveToOption(1, 0, nullptr));
            }
            if (extra)
                extra(writer);
            writer.m_VirDiskManager.Unload();
        });
    }
    std::string DiskFile(uint32_t id) const { return m_Dir.File("disks/disk" + std::to_string(id) + ".vhd"); }
    static std::wstring Mac(uint32_t id) { return L"00:11:22:33:44:0" + std::to_wstring(id); }
    // Every file of a disk (the image and whatever lies beside it under its
    // name) with its SHA-256.
    std::map<std::string, std::string> Files(uint32_t id) const
    {
        std::map<std::string, std::string> files;
        const std::string stem = "disk" + std::to_string(id) + ".vhd";
        for (const auto& entry : boost::filesystem::directory_iterator(m_Dir / "disks"))
            if (entry.path().filename().string().rfind(stem, 0) == 0)
                files[entry.path().filename().string()] = Sha256File(entry.path());
        return files;
    }
    // A client program of that computer logged in on the core's port; with
    // `upload` as an upload login, which the empty password grants.
    std::shared_ptr<CTestClient> LogIn(uint32_t computer, bool upload)
    {
        if (!m_Thread.joinable())
            m_Thread = std::thread([this] {
                auto guard = boost::asio::make_work_guard(m_Io);
                m_Io.run();
            });
        auto client = std::make_shared<CTestClient>(m_Io, m_Sectors);
        m_Clients.push_back(client);
        boost::system::error_code error;
        client->socket().connect({boost::asio::ip::make_address_v4("127.0.0.1"), 3266}, error);
        EXPECT_FALSE(error) << error.message();
        if (error || !client->StartRead())
            return nullptr;
        client->Send(3, 77, 5, upload ? 1 : 0, 0, ItemXml({L"", Mac(computer), L"", L""}));
        ClientReply_ r;
        if (!client->WaitCode(56, &r) || r.p[1] != 1)
            return nullptr;
        client->Take();
        return client;
    }

    boost::asio::io_context m_Io;
    std::thread m_Thread;
    std::shared_ptr<CSector4KPool> m_Sectors = std::make_shared<CSector4KPool>();
    std::vector<std::shared_ptr<CTestClient>> m_Clients;
};

TEST_F(ClientDiskDeletion, RefusedDeletionsKeepEveryByteAndTheAcceptedOneRemovesTheFiles)
{
    ASSERT_TRUE(Start());
    std::map<uint32_t, std::map<std::string, std::string>> before;
    for (uint32_t id = 1; id <= 5; ++id)
    {
        ASSERT_TRUE(Server().m_VirDiskManager.GetLun(id)) << id;
        before[id] = Files(id);
        ASSERT_FALSE(before[id].empty()) << id;
    }

    // Without the upload permission the link closes and nothing is touched.
    auto plain = LogIn(3, false);
    ASSERT_TRUE(plain);
    plain->Send(9, 5, 1);
    EXPECT_TRUE(plain->WaitClosed());
    EXPECT_FALSE(plain->WaitCode(150, nullptr, 200ms));

    auto pc = LogIn(1, true);
    ASSERT_TRUE(pc);
    const struct
    {
        const char* what;
        uint32_t disk;
        uint64_t answer;
    } cases[] = {
        {"a disk another computer also lists", 2, 0},
        {"a disk of no list of this computer", 4, 0},
        {"a disk of this computer alone", 3, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        pc->Take();
        pc->Send(9, c.disk, 1);  // with its files
        ClientReply_ r;
        ASSERT_TRUE(pc->WaitCode(150, &r));
        EXPECT_EQ(r.p[0], c.answer);
    }
    // The accepted deletion runs after its answer.
    EXPECT_TRUE(WaitUntil([&] { return Files(3).empty() && !Server().m_VirDiskManager.GetLun(3); }))
        << Files(3).size() << " files left";
    for (uint32_t id : {1u, 2u, 4u, 5u})
    {
        EXPECT_EQ(Files(id), before[id]) << "disk " << id;
        EXPECT_TRUE(Server().m_VirDiskManager.GetLun(id)) << "disk " << id;
    }
}

// Deleting a disk deletes every disk below it: a disk of this computer alone
// is kept while another computer boots one of its restore points, at any
// depth, and goes with its whole tree, files and all, once none does.
TEST_F(ClientDiskDeletion, ADiskIsKeptWhileAnotherComputerBootsARestorePointBelowIt)
{
    uint32_t point = 0, deeper = 0;
    ASSERT_TRUE(Start([&](CiSCSIServer& writer) {
        CVirDiskManager& manager = writer.m_VirDiskManager;
        auto restorePoint = [&](uint32_t parent, const wchar_t* name) {
            std::shared_ptr<CVirtualDisk> up = manager.GetLun(parent);
            std::shared_ptr<CVirtualDisk> disk = up ? manager.CreateSubDisk(name, up, 0, false) : nullptr;
            EXPECT_TRUE(disk && manager.AddSubLun(up, disk, nullptr)) << ws2utf8(name);
            return disk ? disk->m_nID : 0u;
        };
        point = restorePoint(3, L"rp1.vhd");
        deeper = restorePoint(point, L"rp2.vhd");
        auto s = std::make_shared<CiSCSISession>(writer);
        CMac mac;
        mac = Mac(4);
        s->AddFromDHCP(4, L"pc-4", mac, 0x0A000004, 0);
        s->m_sSystemDiskIDs = std::to_wstring(deeper);
        ASSERT_TRUE(s->SaveToOption(1, 0, nullptr));
    }));
    ASSERT_NE(deeper, 0u);
    CVirDiskManager& manager = Server().m_VirDiskManager;
    std::vector<std::string> files;
    for (uint32_t id : {3u, point, deeper})
    {
        std::shared_ptr<CVirtualDisk> disk = manager.GetLun(id);
        ASSERT_TRUE(disk) << id;
        files.push_back(ws2utf8(disk->GetDiskPath()));
    }

    auto pc = LogIn(1, true);
    ASSERT_TRUE(pc);
    pc->Send(9, 3, 1);
    ClientReply_ r;
    ASSERT_TRUE(pc->WaitCode(150, &r));
    // A refusal posts no deletion at all.
    EXPECT_EQ(r.p[0], 0u) << "pc-4 boots a disk two levels below";

    {
        SessionPtr booting = Registry().GetUser(4);
        ASSERT_TRUE(booting);
        boost::mutex::scoped_lock lock(booting->m_Mutex);
        booting->m_sSystemDiskIDs = L"";
    }
    pc->Take();
    pc->Send(9, 3, 1);
    ASSERT_TRUE(pc->WaitCode(150, &r));
    EXPECT_EQ(r.p[0], 1u);
    EXPECT_TRUE(WaitUntil([&] {
        for (const std::string& file : files)
            if (boost::filesystem::exists(file))
                return false;
        return !manager.GetLun(3) && !manager.GetLun(point) && !manager.GetLun(deeper);
    }));
}
}  // namespace
