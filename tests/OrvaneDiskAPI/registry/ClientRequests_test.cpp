// The requests of a logged-in client program and their replies, one table;
// the disk deletion on own, shared and foreign disks; the start-up scripts
// found by plain names only; the XML bodies checked by xmllint.
#include "tests/OrvaneDiskAPI/registry/ClientLinkFixture.h"

#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/registry/ClientCmdProcess.h"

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
    // A script outside the scripts folder that the host name points at.
    const std::string canary = "/tmp/canary.bat";
    std::ofstream(canary) << "echo canary\n";
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->m_sHostname = L"../../tmp/canary";
    }
    ClientReply_ r = Ask(151, 152, 0);
    EXPECT_EQ(r.body.find("canary"), std::string::npos) << r.body;
    boost::filesystem::remove(canary);
    if (!r.body.empty())
    {
        EXPECT_TRUE(XmlWellFormed(m_Dir, r.body));
    }
    EXPECT_EQ(r.p[0], 0u);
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
}  // namespace
