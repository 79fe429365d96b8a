// Image transfers of a logged-in test client program on the real message
// link: a local update (open, the streamed SHA-1 index, block reads at the
// image's end, past it and with wrapping values), writes refused while a
// server disk is open, a system-image upload that qemu-img opens and that
// becomes the computer's system disk, upload names that could leave the
// image folder, and the peer-source lists of the four modes.
#include "tests/OrvaneDiskAPI/registry/ClientLinkFixture.h"

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/registry/ClientCmdProcess.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "tests/support/SystemDisk.h"

namespace
{
constexpr uint32_t kIP = 0xC0A8010A;  // 192.168.1.10
constexpr const wchar_t* kMac = L"00:11:22:33:44:01";
constexpr uint32_t kDisk = 5;

class ClientTransfer : public ClientLink
{
protected:
    void SetUp() override
    {
        ClientLink::SetUp();
        boost::filesystem::create_directories(m_Dir.path() / "boot");
        m_Image = (m_Dir.path() / "boot" / "base.vhd").string();
        ASSERT_EQ(ORVANEDISK_Create_VHD(m_Server, utf82ws(m_Image).c_str(), 32ull << 20), 1);
        {
            CFileIndex index;
            ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(m_Image), true));
            ASSERT_TRUE(index.UpdateImageInfo(1700000000, boost::filesystem::file_size(m_Image), nullptr, nullptr));
        }
        _virdiskinfo info = SystemDiskInfo(kDisk, L"base", utf82ws(m_Image));
        ASSERT_EQ(m_Server.m_VirDiskManager.AddLun(info, nullptr), 0);
        m_Pc = Make(1, L"pc-1", kIP, kMac, L"5");
        m_Client = Connect();
        ASSERT_TRUE(Login(*m_Client, kMac, L"", L"", nullptr));
        Drain();
        m_Client->Take();
    }
    void TearDown() override
    {
        ClientLink::TearDown();
        m_Server.GetJobPool()->join_all();
        m_Server.m_VirDiskManager.Unload();
    }
    ClientReply_ Ask(uint16_t request, uint16_t reply, uint64_t p1, uint64_t p2 = 0, uint64_t p3 = 0,
                     uint64_t p4 = 0, const std::string& body = std::string())
    {
        m_Client->Take();
        m_Client->Send(request, p1, p2, p3, p4, body);
        ClientReply_ r;
        EXPECT_TRUE(m_Client->WaitCode(reply, &r, 10000ms)) << "request " << request;
        return r;
    }
    uint64_t ImageSize() { return boost::filesystem::file_size(m_Image); }

    std::string m_Image;
    SessionPtr m_Pc;
    std::shared_ptr<CTestClient> m_Client;
};
}  // namespace

TEST_F(ClientTransfer, LocalUpdateStreamsTheIndexAndReadsUpToTheImageEnd)
{
    ClientReply_ r = Ask(65, 66, 9);  // not among the computer's disks
    EXPECT_EQ(r.p[0], 0u);
    EXPECT_EQ(r.p[1], 9u);
    r = Ask(65, 66, kDisk);
    ASSERT_EQ(r.p[0], 1u);
    EXPECT_EQ(r.p[1], kDisk);
    EXPECT_EQ(ItemText(r.body, CListDataCommon::kNumber1), std::to_wstring(ImageSize()));
    EXPECT_EQ(ItemText(r.body, CListDataCommon::kNumber1 + 3), L"1");
    EXPECT_EQ(ItemText(r.body, CListDataCommon::kString1), L"base.vhd");

    // The whole index: 50 pieces of 655,360 bytes and one of 205,312, then 69.
    m_Client->Take();
    m_Client->Send(67, kDisk, 0, 0);
    ASSERT_TRUE(m_Client->WaitCode(69, nullptr, 20000ms));
    std::vector<ClientReply_> got = m_Client->Take();
    ASSERT_EQ(got.size(), 52u);
    for (size_t i = 0; i < 51; ++i)
    {
        EXPECT_EQ(got[i].code, 68);
        EXPECT_EQ(got[i].p[0], 1u);
        EXPECT_EQ(got[i].body.size(), i < 50 ? 655360u : 205312u) << i;
    }
    EXPECT_EQ(got[51].p[0], kDisk);
    const std::string index = ReadText(CFileIndex::GenIndexFilePath(m_Image));
    EXPECT_EQ(got[0].body, index.substr(0, 655360));
    m_Client->Send(67, kDisk, 0, CFileIndex::kFileSize - 1);
    ASSERT_TRUE(m_Client->WaitCode(69));
    got = m_Client->Take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body.size(), 1u);
    r = Ask(67, 68, kDisk, 0, CFileIndex::kFileSize);
    EXPECT_EQ(r.p[0], 0u);
    EXPECT_EQ(r.p[1], kDisk);

    // Reads: up to the end works; past it, wrapping or too long does not.
    const uint64_t size = ImageSize();
    const std::string file = ReadText(m_Image);
    // The test client's body text starts at its first block's byte 0, so the
    // bytes are compared for a read that starts on a 64 KiB boundary.
    r = Ask(34, 71, kDisk, 4096, size - 4096);
    ASSERT_EQ(r.p[0], 1u);
    EXPECT_EQ(r.body.size(), 4096u);
    const uint64_t tail = (size - 1) & ~uint64_t(0xFFFF);
    r = Ask(34, 71, kDisk, size - tail, tail);
    ASSERT_EQ(r.p[0], 1u);
    EXPECT_TRUE(r.body == file.substr(tail));
    const uint64_t most = std::min<uint64_t>(size, 0xA0000);
    r = Ask(34, 71, kDisk, most, 0);
    EXPECT_EQ(r.p[0], 1u);
    EXPECT_TRUE(r.body == file.substr(0, most));
    const struct
    {
        uint64_t id, length, offset;
    } refused[] = {
        {kDisk, 4097, size - 4096},              // one byte past the end
        {kDisk, 2000, ~0ull - 1000},             // offset + length wraps
        {kDisk, 0xA0001, 0},                     // more than the client asks for
        {kDisk, 0x100000000ull + 16, 0},         // a length above 32 bits
        {kDisk + 1, 512, 0},                     // another disk
    };
    for (const auto& c : refused)
    {
        r = Ask(34, 71, c.id, c.length, c.offset);
        EXPECT_EQ(r.p[0], 0u) << c.length << "@" << c.offset;
        EXPECT_EQ(r.p[1], c.id);
    }
    // Writes never go into a server disk.
    r = Ask(35, 72, 0, 0, 0, 0, std::string(512, 'x'));
    EXPECT_EQ(r.p[0], 0u);
    // After the close the disk is no longer open.
    r = Ask(36, 73, kDisk);
    EXPECT_EQ(r.p[0], 1u);
    r = Ask(34, 71, kDisk, 512, 0);
    EXPECT_EQ(r.p[0], 0u);
}

TEST_F(ClientTransfer, SystemUploadBecomesTheSystemDiskAndUsesUpThePermission)
{
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->EnableUploadUser(1);
    }
    // Names that could leave the image folder are refused with all 0.
    for (const wchar_t* name : {L"../../tmp/x.vhd", L"/tmp/x.vhd", L"..", L"x.txt"})
    {
        ClientReply_ r = Ask(57, 58, 0, 1, 32ull << 20, 0, ItemXml({name}));
        EXPECT_EQ(r.p[0], 0u) << ws2utf8(name);
        EXPECT_TRUE(r.body.empty());
    }
    EXPECT_FALSE(boost::filesystem::exists("/tmp/x.vhd") && boost::filesystem::file_size("/tmp/x.vhd") == 0);

    ClientReply_ r = Ask(57, 58, 0, 1, 32ull << 20, 0, ItemXml({L"new.vhd"}));
    ASSERT_EQ(r.p[0], 1u);
    EXPECT_EQ(ItemText(r.body, CListDataCommon::kString1), L"new.vhd");
    const std::string block(65536, '\x5A');
    r = Ask(59, 60, 0, 0, 0, 0, block);
    EXPECT_EQ(r.p[0], 1u);
    EXPECT_EQ(r.p[1], 65536u);
    r = Ask(63, 64, 0);
    ASSERT_EQ(r.p[0], 1u);
    const uint32_t id = static_cast<uint32_t>(r.p[1]);
    EXPECT_NE(id, 0u);
    const std::string path = (m_Dir.path() / "boot" / "new.vhd").string();
    int status = -1;
    const std::string info = Shell("qemu-img info --output=json '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_NE(info.find("\"format\": \"vpc\""), std::string::npos) << info;
    boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
    EXPECT_TRUE(m_Pc->GetSystemIDset().count(id)) << ws2utf8(m_Pc->m_sSystemDiskIDs);
    EXPECT_FALSE(m_Pc->m_byOnlineFlags & CiSCSISession::kUploadAllowed);
}

TEST(UploadImageName, OnlyBareNamesOfImageFormats)
{
    const std::pair<const wchar_t*, bool> table[] = {
        {L"x.vhd", true},          {L"Win 10.VMDK", true},  {L"a.img", true},      {L"../../tmp/x.vhd", false},
        {L"/abs/x.vhd", false},    {L"dir\\x.vhd", false},  {L"C:x.vhd", false},   {L"", false},
        {L".", false},             {L"..", false},          {L"a\x01.vhd", false}, {L"x.txt", false},
        {L"x", false},
    };
    for (const auto& [name, ok] : table)
        EXPECT_EQ(UploadImageName(name).empty(), !ok) << ws2utf8(name);
}

TEST_F(ClientTransfer, PeerSourcesByModeAndTheNearestCap)
{
    auto peer = [&](uint32_t id, uint32_t ip, uint32_t cls, bool online) {
        SessionPtr s = Make(id, (L"peer-" + std::to_wstring(id)).c_str(), ip,
                            (L"00:11:22:33:55:" + std::to_wstring(10 + id % 80)).c_str());
        boost::mutex::scoped_lock lock(s->m_Mutex);
        s->m_nClassID = cls;
        if (online)
            s->m_byOnlineFlags |= CiSCSISession::kOnlineClient;
        return s;
    };
    peer(2, kIP + 5, 0, true);
    peer(3, kIP - 1, 0, true);
    peer(4, kIP + 2, 0, false);
    peer(5, kIP + 9, 4, true);
    auto setMode = [&](uint8_t mode, const std::wstring& listed) {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->m_Param.m_bUpdateP2pMode = mode;
        m_Pc->m_Param.m_sUpdateServerIPs = listed;
        m_Pc->m_nClassID = 4;
    };
    const std::wstring listed = L"192.168.1.15;192.168.1.12;192.168.1.10";
    const struct
    {
        uint8_t mode;
        const wchar_t* list;
        int fallback;
    } cases[] = {
        {1, L"192.168.1.15", 0},
        {2, L"192.168.1.15", 1},
        {3, L"192.168.1.19;192.168.1.9;192.168.1.15", 0},  // own class first, then by distance
        {4, L"192.168.1.19;192.168.1.9;192.168.1.15", 1},
        {0, L"", 1},
        {7, L"", 1},
    };
    for (const auto& c : cases)
    {
        setMode(c.mode, listed);
        int fallback = -1;
        EXPECT_EQ(m_Reg.GetUserSourceIPList(m_Pc, 0, 0, fallback), c.list) << int(c.mode);
        EXPECT_EQ(fallback, c.fallback) << int(c.mode);
    }
    // The answer 164 on the link.
    setMode(2, listed);
    ClientReply_ r = Ask(163, 164, 0);
    EXPECT_EQ(r.p[0], 1u);
    EXPECT_EQ(r.p[1], 1u);
    EXPECT_EQ(ItemText(r.body, CListDataCommon::kString1), L"192.168.1.15");

    // Nearest sources stop at 101 addresses.
    for (uint32_t id = 10; id < 160; ++id)
        peer(id, 0x0A000000 + id, 0, true);
    setMode(3, L"");
    int fallback = -1;
    const std::wstring many = m_Reg.GetUserSourceIPList(m_Pc, 0, 0, fallback);
    EXPECT_EQ(std::count(many.begin(), many.end(), L';'), 100);
}

TEST_F(ClientTransfer, RestoreUploadKeepsToTheLevelAndAnswersAfterItsRegistration)
{
    CVirDiskManager& manager = m_Server.m_VirDiskManager;
    std::shared_ptr<CVirtualDisk> base = manager.GetLun(kDisk);
    ASSERT_TRUE(base);
    std::shared_ptr<CVirtualDisk> point = manager.CreateSubDisk(L"rp1.vhd", base, 0, true);
    ASSERT_TRUE(point);
    ASSERT_TRUE(manager.AddSubLun(base, point, nullptr));
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->m_sSystemDiskIDs = std::to_wstring(point->m_nID);
        m_Pc->EnableUploadUser(1);
    }
    // The parent is a restore point (level 2): a child would be level 3.
    SetOption(OPT_RestorepointLevel, L"2");
    ClientReply_ r = Ask(74, 75, 0, 0, 0, 32ull << 20, ItemXml({L"rp2.vhd"}));
    EXPECT_EQ(r.p[0], 0u);
    EXPECT_TRUE(r.body.empty());

    SetOption(OPT_RestorepointLevel, L"0");
    r = Ask(74, 75, 0, 0, 0, 32ull << 20, ItemXml({L"rp2.vhd"}));
    ASSERT_EQ(r.p[0], 1u);
    r = Ask(59, 60, 0, 0, 0, 0, std::string(65536, '\x33'));
    EXPECT_EQ(r.p[0], 1u);
    r = Ask(76, 77, 0);
    EXPECT_EQ(r.p[0], 1u);
    EXPECT_NE(r.p[2], 0u);
    boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
    const uint32_t now = m_Pc->GetSystemIDFirst();
    EXPECT_NE(now, point->m_nID);
    EXPECT_EQ(manager.GetParentID(now), point->m_nID);
}

// 63 and 76 with nothing to finish, with a server disk open for reading,
// and when the disk manager cannot store the new disk (a directory where
// the settings file's backup goes makes every settings save fail): each is
// answered with p1 = 0, the image stays a file that is no longer open, and
// the computer keeps its system disk and its upload permission.
TEST_F(ClientTransfer, FailedUploadEndsAnswerZeroAndLeaveTheComputerAsItWas)
{
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->EnableUploadUser(1);
    }
    auto unchanged = [&](const char* what) {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        EXPECT_EQ(m_Pc->m_sSystemDiskIDs, L"5") << what;
        EXPECT_TRUE(m_Pc->m_byOnlineFlags & CiSCSISession::kUploadAllowed) << what;
    };
    ClientReply_ r = Ask(63, 64, 0);
    EXPECT_EQ(r.p[0], 0u);
    EXPECT_EQ(r.p[1], 0u);
    r = Ask(76, 77, 0);
    EXPECT_EQ(r.p[0], 0u);
    EXPECT_EQ(r.p[2], 0u);
    ASSERT_EQ(Ask(65, 66, kDisk).p[0], 1u);
    r = Ask(63, 64, 0);
    EXPECT_EQ(r.p[0], 0u);
    EXPECT_EQ(r.p[1], kDisk);
    ASSERT_EQ(Ask(65, 66, kDisk).p[0], 1u);
    r = Ask(76, 77, 0);
    EXPECT_EQ(r.p[0], 0u);
    EXPECT_EQ(Ask(34, 71, kDisk, 512, 0).p[0], 0u) << "76 closes the disk";
    unchanged("nothing to finish");

    const boost::filesystem::path inTheWay = m_Dir.path() / "OrvaneDiskAPI.set.bak";
    ASSERT_TRUE(boost::filesystem::create_directories(inTheWay / "x"));
    r = Ask(57, 58, 0, 1, 32ull << 20, 0, ItemXml({L"refused.vhd"}));
    ASSERT_EQ(r.p[0], 1u);
    ASSERT_EQ(Ask(59, 60, 0, 0, 0, 0, std::string(65536, '\x5A')).p[0], 1u);
    r = Ask(63, 64, 0);
    EXPECT_EQ(r.p[0], 0u);
    EXPECT_TRUE(boost::filesystem::exists(m_Dir.path() / "boot" / "refused.vhd"));
    EXPECT_EQ(Ask(59, 60, 0, 0, 0, 0, std::string(512, 'x')).p[0], 0u) << "no longer open";
    unchanged("system image refused");

    r = Ask(74, 75, 0, 0, 0, 32ull << 20, ItemXml({L"point.vhd"}));
    ASSERT_EQ(r.p[0], 1u);
    ASSERT_EQ(Ask(59, 60, 0, 0, 0, 0, std::string(65536, '\x33')).p[0], 1u);
    r = Ask(76, 77, 0);
    EXPECT_EQ(r.p[0], 0u);
    EXPECT_EQ(r.p[2], 0u);
    Drain();
    unchanged("restore point refused");

    // With the way clear the same upload is stored: the refusal was the save's.
    boost::filesystem::remove_all(inTheWay);
    ASSERT_EQ(Ask(74, 75, 0, 0, 0, 32ull << 20, ItemXml({L"point2.vhd"})).p[0], 1u);
    ASSERT_EQ(Ask(59, 60, 0, 0, 0, 0, std::string(65536, '\x33')).p[0], 1u);
    EXPECT_EQ(Ask(76, 77, 0).p[0], 1u);
}
