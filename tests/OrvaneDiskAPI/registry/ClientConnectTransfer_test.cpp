// Image transfers of a logged-in test client program on the real message
// link: a local update (open, the streamed SHA-1 index, block reads at the
// image's end, past it and with wrapping values), writes refused while a
// server disk is open, a system-image upload that qemu-img opens and that
// becomes the computer's system disk, upload names that could leave the
// image folder, sizes no format holds, image data past the announced size,
// SHA-1 bodies, restore points only under the computer's own disks, and the
// peer-source lists of the four modes.
#include "tests/OrvaneDiskAPI/registry/ClientLinkFixture.h"

#include <set>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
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
            // One written block: the file then spans whole 64 KiB blocks past
            // its tables (a new file ends in its footer right after the BAT).
            CVHDFile image(m_Server);
            ASSERT_TRUE(image.Open(utf82ws(m_Image)));
            auto block = std::make_shared<CSector4K>();
            std::memset(block->GetDataPtrForWrite(), 0x3C, CSector4K::kBlockSize);
            std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
            ASSERT_TRUE(image.Write(block, 128, nullptr, false));
            image.Close(false, false, nullptr);
        }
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
    // A further system disk of the disk manager, in the upload folder.
    void AddSystemDisk(uint32_t id, const std::string& name)
    {
        const std::string image = (m_Dir.path() / "boot" / name).string();
        ASSERT_EQ(ORVANEDISK_Create_VHD(m_Server, utf82ws(image).c_str(), 32ull << 20), 1);
        _virdiskinfo info = SystemDiskInfo(id, utf82ws(name), utf82ws(image));
        ASSERT_EQ(m_Server.m_VirDiskManager.AddLun(info, nullptr), 0);
    }
    // The names in the upload folder.
    std::set<std::string> UploadFolder()
    {
        std::set<std::string> names;
        for (const auto& entry : boost::filesystem::directory_iterator(m_Dir.path() / "boot"))
            names.insert(entry.path().filename().string());
        if (boost::filesystem::is_directory(m_Dir.path() / "boot" / ".partial"))
        {
            names.erase(".partial");
            for (const auto& entry : boost::filesystem::directory_iterator(m_Dir.path() / "boot" / ".partial"))
                names.insert(".partial/" + entry.path().filename().string());
        }
        return names;
    }
    // The image file of the open upload.
    std::string UploadImage()
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        const std::shared_ptr<CVirtualDisk>& disk = m_Pc->m_ClientCmdProcess.m_Disk;
        return disk ? ws2utf8(disk->GetDiskPath()) : std::string();
    }
    // Image data (35) of `length` bytes at a data offset on a 64 KiB boundary.
    ClientReply_ WriteImage(uint64_t offset, uint32_t length)
    {
        auto msg = std::make_shared<CAdminMsg>();
        msg->SetHead(35, 0, 0, 0, 0);
        const std::string data(length, 'w');
        EXPECT_TRUE(msg->SetData(std::make_shared<CSectorConnectPool>(m_Sectors), data.data(), length, false));
        StoreBE64(&msg->m_Head[msg_head::kDataOffset], offset);
        m_Client->Take();
        EXPECT_TRUE(m_Client->SendMsg(msg));
        ClientReply_ r;
        EXPECT_TRUE(m_Client->WaitCode(72, &r));
        return r;
    }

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
    // A name with a folder part keeps its last component and lands in the
    // upload folder; what remains of the others is no image name. No image
    // or index is made anywhere else.
    const bool tmpHadOne = boost::filesystem::exists("/tmp/x.vhd");
    const std::wstring outside = utf82ws((m_Dir.path() / "abs.vhd").string());
    const struct
    {
        std::wstring name;
        const wchar_t* landsAs;  // null: refused
    } names[] = {
        {L"../../tmp/x.vhd", L"x.vhd"}, {L"/tmp/x.vhd", L"x.vhd"}, {L"../escape.vhd", L"escape.vhd"},
        {outside, L"abs.vhd"},           {L"..", nullptr},       {L"sub/..", nullptr},
        {L"x.txt", nullptr},             {L"../", nullptr},
    };
    // Checked while the upload is open: closing it removes its files.
    auto nothingOutside = [&] {
        for (const auto& entry : boost::filesystem::recursive_directory_iterator(m_Dir.path()))
        {
            const boost::filesystem::path& file = entry.path();
            if (file.extension() == ".vhd" || file.extension() == ".sha1")
            {
                EXPECT_TRUE(file.parent_path() == m_Dir.path() / "boot" ||
                            file.parent_path() == m_Dir.path() / "boot" / ".partial")
                    << file;
            }
        }
        EXPECT_EQ(boost::filesystem::exists("/tmp/x.vhd"), tmpHadOne);
    };
    for (const auto& n : names)
    {
        SCOPED_TRACE(ws2utf8(n.name));
        ClientReply_ r = Ask(57, 58, 0, 1, 32ull << 20, 0, ItemXml({n.name}));
        nothingOutside();
        if (!n.landsAs)
        {
            EXPECT_EQ(r.p[0], 0u);
            EXPECT_TRUE(r.body.empty());
            continue;
        }
        EXPECT_EQ(r.p[0], 1u);
        EXPECT_EQ(ItemText(r.body, CListDataCommon::kString1), n.landsAs);
        // Until it is complete the image grows in the partial folder; its
        // name is claimed in the upload folder.
        EXPECT_EQ(UploadImage(), (m_Dir.path() / "boot" / ".partial" / ws2utf8(n.landsAs)).string());
        EXPECT_TRUE(boost::filesystem::is_empty(m_Dir.path() / "boot" / ws2utf8(n.landsAs)));
        Ask(36, 73, 0);
    }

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

TEST(UploadImageName, TheLastComponentOfAnImageFormat)
{
    const std::pair<const wchar_t*, const wchar_t*> table[] = {
        {L"x.vhd", L"x.vhd"},
        {L"Win 10.VMDK", L"Win 10.VMDK"},
        {L"a.img", L"a.img"},
        {L"../../tmp/x.vhd", L"x.vhd"},
        {L"/abs/x.vhd", L"x.vhd"},
        {L"dir\\x.vhd", L"x.vhd"},
        {L"C:x.vhd", L"x.vhd"},
        {L"C:\\images\\win.vhd", L"win.vhd"},
        {L"images/sub\\win2.vhdx", L"win2.vhdx"},
        {L"x.vhd:stream", L""},
        {L"", L""},
        {L".", L""},
        {L"..", L""},
        {L"dir/..", L""},
        {L"C:..", L""},
        {L"dir/", L""},
        {L"a\x01.vhd", L""},
        {L"dir\x01/a.vhd", L"a.vhd"},
        {L"dir/a\x7F.vhd", L""},
        {L"x.txt", L""},
        {L"dir.vhd/x", L""},
        {L"x", L""},
    };
    for (const auto& [name, kept] : table)
        EXPECT_EQ(UploadImageName(name), kept) << ws2utf8(name);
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

// A size of nothing, or more than the named format holds, is refused with
// 58 all 0 before any file is made; VHD's largest is taken.
TEST_F(ClientTransfer, UploadSizesTheFormatCannotHoldAreRefused)
{
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->EnableUploadUser(1);
    }
    constexpr uint64_t kGiB = 1ull << 30;
    const std::set<std::string> before = UploadFolder();
    const struct
    {
        const wchar_t* name;
        uint64_t size;
    } refused[] = {
        {L"zero.vhd", 0},
        {L"big.vhd", CVHDFile::MaxDiskSize() + 512},
        {L"big.vhd", 2040 * kGiB},
        {L"big.vhd", (16ull << 40) + 512},
        {L"big.vhd", 1ull << 62},
        {L"big.vhd", ~0ull},  // rounded up to whole sectors it would wrap to 0
        {L"big.vmdk", 2040 * kGiB + 512},
        {L"big.vhdx", (64ull << 40) + 1},
        {L"big.vdi", 1ull << 62},
        {L"big.img", 1ull << 63},
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(ws2utf8(c.name) + " " + std::to_string(c.size));
        ClientReply_ r = Ask(57, 58, 0, 1, c.size, 0, ItemXml({c.name}));
        EXPECT_EQ(r.p[0], 0u);
        EXPECT_EQ(r.p[1] | r.p[2] | r.p[3], 0u);
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(UploadFolder(), before);
    }
    ClientReply_ r = Ask(57, 58, 0, 0, CVHDFile::MaxDiskSize(), 0, ItemXml({L"largest.vhd"}));
    ASSERT_EQ(r.p[0], 1u);
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        ASSERT_TRUE(m_Pc->m_ClientCmdProcess.m_Disk);
        EXPECT_EQ(m_Pc->m_ClientCmdProcess.m_Disk->GetCapacity(), CVHDFile::MaxDiskSize());
    }
    EXPECT_EQ(Ask(36, 73, 0).p[0], 1u);
    EXPECT_EQ(UploadFolder(), before) << "the discarded upload is gone";
}

// A link at the asked name is never written through: the upload takes the
// next number, and discarded it leaves the folder and the link as they were.
TEST_F(ClientTransfer, AnUploadNeverWritesThroughALinkAtItsName)
{
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->EnableUploadUser(1);
    }
    const boost::filesystem::path link = m_Dir.path() / "boot" / "gone.vhd";
    boost::filesystem::create_symlink("/nonexistent-orvane-dir/x.vhd", link);
    const std::set<std::string> before = UploadFolder();
    ClientReply_ r = Ask(57, 58, 0, 1, 32ull << 20, 0, ItemXml({L"gone.vhd"}));
    ASSERT_EQ(r.p[0], 1u);
    EXPECT_EQ(ItemText(r.body, CListDataCommon::kString1), L"gone(1).vhd");
    EXPECT_EQ(Ask(36, 73, 0).p[0], 1u);
    EXPECT_EQ(UploadFolder(), before);
    EXPECT_TRUE(boost::filesystem::is_symlink(link));
    EXPECT_FALSE(boost::filesystem::exists("/nonexistent-orvane-dir"));
}

// Two uploads of one name never share a file, and until an upload ends
// nothing but the empty claim is under its name: a kill at any moment
// leaves no half image there. The end moves image and index into place.
TEST_F(ClientTransfer, UploadsClaimTheirNameAndTakeItOnlyWhenComplete)
{
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->EnableUploadUser(1);
    }
    auto other = Make(2, L"pc-2", kIP + 1, L"00:11:22:33:44:02", L"5");
    auto second = Connect();
    ASSERT_TRUE(Login(*second, L"00:11:22:33:44:02", L"", L"", nullptr));
    Drain();
    {
        boost::mutex::scoped_lock lock(other->m_Mutex);
        other->EnableUploadUser(1);
    }
    const boost::filesystem::path boot = m_Dir.path() / "boot";
    ClientReply_ r = Ask(57, 58, 0, 1, 32ull << 20, 0, ItemXml({L"twin.vhd"}));
    ASSERT_EQ(r.p[0], 1u);
    EXPECT_EQ(ItemText(r.body, CListDataCommon::kString1), L"twin.vhd");
    second->Take();
    second->Send(57, 0, 1, 32ull << 20, 0, ItemXml({L"twin.vhd"}));
    ClientReply_ r2;
    ASSERT_TRUE(second->WaitCode(58, &r2, 10000ms));
    ASSERT_EQ(r2.p[0], 1u);
    EXPECT_EQ(ItemText(r2.body, CListDataCommon::kString1), L"twin(1).vhd");

    ASSERT_EQ(Ask(59, 60, 0, 0, 0, 0, std::string(65536, '\x5A')).p[0], 1u);
    // Mid-upload: the claimed names (image and index) hold nothing, the
    // image and its index are in the partial folder.
    EXPECT_TRUE(boost::filesystem::is_empty(boot / "twin.vhd"));
    EXPECT_TRUE(boost::filesystem::is_empty(boot / "twin.vhd.sha1"));
    EXPECT_GT(boost::filesystem::file_size(boot / ".partial" / "twin.vhd"), 0u);
    EXPECT_TRUE(boost::filesystem::exists(boot / ".partial" / "twin.vhd.sha1"));

    r = Ask(63, 64, 0);
    ASSERT_EQ(r.p[0], 1u);
    const uint32_t id = static_cast<uint32_t>(r.p[1]);
    EXPECT_FALSE(boost::filesystem::exists(boot / ".partial" / "twin.vhd"));
    EXPECT_TRUE(boost::filesystem::exists(boot / "twin.vhd.sha1"));
    int status = -1;
    // The written block is in the image under its name.
    const std::string info = Shell("qemu-io -r -f vpc -c 'read -P 0x5a 0 64k' '" + (boot / "twin.vhd").string() +
                                       "' 2>&1",
                                   &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_EQ(info.find("Pattern verification failed"), std::string::npos) << info;
    std::shared_ptr<CVirtualDisk> disk = m_Server.m_VirDiskManager.GetLun(id);
    ASSERT_TRUE(disk);
    EXPECT_TRUE(disk->IsOpen());
    EXPECT_EQ(ws2utf8(disk->GetDiskPath()), (boot / "twin.vhd").string());
    EXPECT_EQ(ws2utf8(disk->GetDiskFileName()), "twin.vhd");

    // The second one is discarded: its claim and its partial image go.
    second->Take();
    second->Send(36, 0);
    ASSERT_TRUE(second->WaitCode(73, nullptr, 10000ms));
    EXPECT_FALSE(boost::filesystem::exists(boot / "twin(1).vhd"));
    EXPECT_FALSE(boost::filesystem::exists(boot / ".partial" / "twin(1).vhd"));
}

// A computer's system-disk change whose save fails keeps the list it had,
// in memory and in its settings record, so a later save cannot store it.
TEST_F(ClientTransfer, ASystemDiskChangeWhoseSaveFailsKeepsTheOldList)
{
    AddSystemDisk(6, "six.vhd");
    const boost::filesystem::path blocker = m_Dir.path() / "OrvaneDiskAPI.set.bak";
    ASSERT_TRUE(boost::filesystem::create_directories(blocker / "x"));
    auto stored = [&] {
        ListDataResult row = m_Server.m_Option.GetSubItem(OPTSUB_Users, m_Pc->m_nID);
        return row.first && row.second ? row.second->GetItemData(CListDataUser::kSystemDisk) : std::wstring();
    };
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        EXPECT_EQ(m_Pc->ChangeSysDisk_(5, 6, 1), 0);
        EXPECT_EQ(m_Pc->m_sSystemDiskIDs, L"5");
    }
    EXPECT_EQ(stored(), L"5");
    boost::filesystem::remove_all(blocker);
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        EXPECT_EQ(m_Pc->ChangeSysDisk_(5, 6, 1), 1);
        EXPECT_EQ(m_Pc->m_sSystemDiskIDs, L"6");
    }
    EXPECT_EQ(stored(), L"6");
}

// Image data (35) goes only where the announced size has room: 57's p3 for
// a system image, 74's p4 for a restore point. A write past it is answered
// 72 with p1 = 0 and leaves the file as it was.
TEST_F(ClientTransfer, ImageDataStaysWithinTheAnnouncedSize)
{
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->EnableUploadUser(1);
    }
    constexpr uint64_t kAnnounced = 128ull << 20;  // its 1/2048 is a whole 64 KiB block
    for (uint16_t start : {uint16_t(57), uint16_t(74)})
    {
        SCOPED_TRACE(start);
        ClientReply_ r = start == 57 ? Ask(57, 58, 0, 0, kAnnounced, 0, ItemXml({L"far.vhd"}))
                                     : Ask(74, 75, 0, 0, 0, kAnnounced, ItemXml({L"far-point"}));
        ASSERT_EQ(r.p[0], 1u);
        const std::string image = UploadImage();
        ASSERT_FALSE(image.empty());
        // 74 announces the file's size; 57 the disk's capacity, whose file
        // has its format's tables besides.
        const uint64_t limit = start == 57 ? kAnnounced + kAnnounced / 2048 + (64ull << 20) : kAnnounced;
        if (start == 57)
            EXPECT_EQ(WriteImage(kAnnounced, 65536).p[0], 1u) << "a full image's tables past its capacity";
        const uint64_t size = boost::filesystem::file_size(image);
        const struct
        {
            uint64_t offset;
            uint32_t length;
        } past[] = {
            {limit, 512},                    // at the end
            {limit - 65536, 65536 + 512},    // over the end
            {1ull << 40, 65536},             // far out
            {~0ull - 65535, 65536},          // offset + length wraps
        };
        for (const auto& w : past)
        {
            r = WriteImage(w.offset, w.length);
            EXPECT_EQ(r.p[0], 0u) << w.length << "@" << w.offset;
            EXPECT_EQ(r.p[1], w.length);
            EXPECT_EQ(r.p[2], w.offset);
            EXPECT_EQ(boost::filesystem::file_size(image), size) << w.length << "@" << w.offset;
        }
        EXPECT_EQ(WriteImage(limit - 65536, 65536).p[0], 1u) << "up to the end";
        EXPECT_EQ(WriteImage(0, 65536).p[0], 1u);
        EXPECT_EQ(Ask(36, 73, 0).p[0], 1u);
    }
}

// 61 and 92 read their SHA-1 values from the first 64 KB block alone, at
// most one for each block the range covers; longer, compressed or
// entry-less bodies and ranges wider than 32 bits are answered ok = 0.
TEST_F(ClientTransfer, Sha1BodiesAreReadFromTheFirstBlockAlone)
{
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->EnableUploadUser(1);
    }
    ASSERT_EQ(Ask(57, 58, 0, 1, 32ull << 20, 0, ItemXml({L"sha.vhd"})).p[0], 1u);
    {
        // A new VHD ends right after its tables; the image as uploaded spans
        // whole 64 KiB blocks, so its length stands ready here as the raw
        // writes would make it.
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        ASSERT_TRUE(m_Pc->m_ClientCmdProcess.m_Disk);
        ASSERT_TRUE(m_Pc->m_ClientCmdProcess.m_Disk->SetImageSize(2 * 65536, 0, nullptr));
    }
    std::string entry;
    for (int i = 0; i < 20; ++i)
        entry.push_back(static_cast<char>(0xA0 + i));
    const struct
    {
        const char* what;
        uint64_t range;
        std::string body;
        bool compress;
        uint64_t ok;
    } cases[] = {
        {"one entry for one block", 65536, entry, false, 1},
        {"more entries than blocks", 65536, entry + std::string(60, 'x'), false, 1},
        {"a body past the first block", 32ull << 20, std::string(70000, '\x11'), false, 0},
        {"a compressed body", 10 * 65536, std::string(200, '\x22'), true, 0},
        {"a range wider than 32 bits", (1ull << 32) + 65536, entry, false, 0},
        {"not one whole entry", 65536, entry.substr(0, 19), false, 0},
    };
    for (uint16_t code : {uint16_t(61), uint16_t(92)})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::to_string(code) + ": " + c.what);
            m_Client->Take();
            ASSERT_TRUE(m_Client->SendCommand(code, 0, c.range, 0, 0, c.body.data(),
                                              static_cast<uint32_t>(c.body.size()), c.compress));
            ClientReply_ r;
            ASSERT_TRUE(m_Client->WaitCode(code + 1, &r));
            EXPECT_EQ(r.p[0], c.ok);
            EXPECT_EQ(r.p[1], c.range);
        }
    // 92's first entry is the image's first block's value.
    boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
    ASSERT_TRUE(m_Pc->m_ClientCmdProcess.m_Disk && m_Pc->m_ClientCmdProcess.m_Disk->HasFileIndex());
    uint32_t stored[5] = {};
    ASSERT_TRUE(m_Pc->m_ClientCmdProcess.m_Disk->GetFileIndex()->ReadImageSHA1(0, 65536, stored));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored), sizeof(stored)), entry);
}

// A restore point goes only under a disk of the computer's boot list (its
// system disk or one that disk derives from); under any other disk 74 is
// answered 75 with all 0 and nothing is made.
TEST_F(ClientTransfer, RestorePointsOnlyUnderTheComputersOwnDisks)
{
    AddSystemDisk(6, "foreign.vhd");
    CVirDiskManager& manager = m_Server.m_VirDiskManager;
    std::shared_ptr<CVirtualDisk> base = manager.GetLun(kDisk);
    ASSERT_TRUE(base);
    std::shared_ptr<CVirtualDisk> point = manager.CreateSubDisk(L"rp1.vhd", base, 0, false);
    ASSERT_TRUE(point);
    ASSERT_TRUE(manager.AddSubLun(base, point, nullptr));
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->m_sSystemDiskIDs = std::to_wstring(point->m_nID);
    }
    SetOption(OPT_RestorepointLevel, L"0");
    const std::set<std::string> before = UploadFolder();
    for (uint64_t parent : {uint64_t(6), uint64_t(99)})
    {
        ClientReply_ r = Ask(74, 75, parent, 0, 0, 32ull << 20, ItemXml({L"intruder"}));
        EXPECT_EQ(r.p[0], 0u) << "under disk " << parent;
        EXPECT_EQ(r.p[1], 0u);
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(UploadFolder(), before) << "under disk " << parent;
        EXPECT_TRUE(UploadImage().empty());
    }
    for (uint64_t parent : {uint64_t(0), uint64_t(point->m_nID), uint64_t(kDisk)})
    {
        ClientReply_ r = Ask(74, 75, parent, 0, 0, 32ull << 20, ItemXml({L"own"}));
        EXPECT_EQ(r.p[0], 1u) << "under disk " << parent;
        EXPECT_EQ(Ask(36, 73, 0).p[0], 1u);
    }
}
