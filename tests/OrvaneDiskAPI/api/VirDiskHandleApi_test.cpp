// Disk handles of the management API on the process's core: the three
// kinds, the holder counts of personal disks (255 then refused, the disk
// open until the last close, kept open while its computer has an iSCSI
// login), and the image byte access checked against the file itself.
#include "OrvaneDiskAPI/api/VirDiskHandleApi.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/OrvaneDiskAPI/api/ServiceApiFixture.h"
#include "tests/support/SystemDisk.h"
#include "tests/support/TestSupport.h"

using namespace service_test;
namespace fs = boost::filesystem;

namespace
{

// The computer session built in SetUp; kind 1 handles open its personal disk, pc.img.
constexpr uint32_t kComputer = 7;
// The system disk registered in SetUp from disk5.vhd; kind 0 handles open it.
constexpr uint32_t kDisk = 5;
// Size of both raw personal images (1 << 20 = 1,048,576 bytes); a computer handle must report
// exactly this size, and reads and writes are bounded by it.
constexpr uint64_t kImageBytes = 1 << 20;

// Reads the whole file in binary mode, so the tests can compare what a handle reads or writes
// against the bytes on disk.
std::vector<uint8_t> FileBytes(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Builds a core with one disk of each handle kind: computer 7's personal image, user alice's
// personal image and system disk 5.
class VirDiskHandleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Settings go into the folder before Init, so the core made by Init picks up these fresh
        // ports.
        ASSERT_TRUE(WriteSettings(m_Dir.path(), FreePort(), FreePort()));
        SetIscsiServerFolder(m_Dir.path());
        ASSERT_EQ(ORVANEDISK_iSCSI_Init(), 1);
        m_Core = AcquireIscsiServer();
        ASSERT_TRUE(m_Core);
        m_Core->GetSectorPool()->Load(8u << 20);

        // A raw image with a pattern, so bytes read can be told apart.
        m_PcImage = m_Dir.path() / "pc.img";
        std::vector<uint8_t> pattern(kImageBytes);
        // Byte i is (i*7 + i/4096) mod 256; for example, i = 4097 gives 28679 + 1 = 28680, mod 256
        // = 8. Since 4096*7 is a multiple of 256, i*7 alone would repeat every 4 KiB, and the
        // i/4096 term makes equal offsets in different blocks differ.
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<uint8_t>(i * 7 + i / 4096);
        WriteText(m_PcImage, std::string(pattern.begin(), pattern.end()));

        m_Pc = std::make_shared<CiSCSISession>(*m_Core);
        CMac mac;
        mac = std::wstring(L"00:11:22:33:44:07");
        m_Pc->AddFromDHCP(kComputer, L"pc-7", mac, 0x0A000007, 0);
        // Kind 1 opens resolve to this file through the session's personal-disk path.
        m_Pc->m_PersonalDiskStatus.m_sPersonDisk = m_PcImage.wstring();
        {
            boost::mutex::scoped_lock lock(m_Core->m_ConnectManager.m_UserMutex);
            // AddSession_ is called with m_UserMutex held, and returns 1 when the session is
            // added.
            ASSERT_EQ(m_Core->m_ConnectManager.AddSession_(m_Pc), 1);
        }

        const fs::path userImage = m_Dir.path() / "alice.img";
        WriteText(userImage, std::string(kImageBytes, 'a'));
        _personalinfo info;
        wstringcopy(info.m_szName, _personalinfo::kTextChars, L"alice");
        wstringcopy(info.m_szPassword, _personalinfo::kTextChars, L"pw");
        wstringcopy(info.m_szPersonDisk, _personalinfo::kTextChars, userImage.wstring());
        // AddUser returns 0 on success and fills info.m_dwID; kind 2 opens use that ID.
        ASSERT_EQ(m_Core->m_PersonalManager.AddUser(&info, nullptr), 0);
        m_User = info.m_dwID;

        const std::wstring diskImage = (m_Dir.path() / "disk5.vhd").wstring();
        // Creates an 8 MiB (8u << 20 bytes) VHD through the API before it is registered as LUN 5.
        ASSERT_EQ(ORVANEDISK_Create_VHD(*m_Core, diskImage.c_str(), 8u << 20), 1);
        _virdiskinfo disk = SystemDiskInfo(kDisk, L"disk5", diskImage);
        ASSERT_EQ(m_Core->m_VirDiskManager.AddLun(disk, nullptr), 0);
    }
    // Drops the fixture's own references before Close(1); while m_Pc or m_Core is held,
    // WaitIscsiServersDeleted cannot see the core deleted.
    void TearDown() override
    {
        m_Pc.reset();
        if (m_Core)
        {
            // Unloads the disks while the core is still reachable through m_Core.
            m_Core->m_VirDiskManager.Unload();
            m_Core.reset();
        }
        ORVANEDISK_iSCSI_Close(1);
        EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
        SetIscsiServerFolder({});
    }
    // Number of open holders of the computer's personal disk, read under the session mutex that
    // guards it.
    uint32_t PcCount()
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        return m_Pc->m_PersonalDiskStatus.m_nUseCount;
    }
    // True only when the personal disk object exists and is open.
    bool PcDiskOpen()
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        return m_Pc->m_PersonalDisk && m_Pc->m_PersonalDisk->IsOpen();
    }

    CTempDir m_Dir;
    std::shared_ptr<CiSCSIServer> m_Core;
    std::shared_ptr<CiSCSISession> m_Pc;
    fs::path m_PcImage;
    uint32_t m_User = 0;
};

TEST_F(VirDiskHandleTest, NullHandlesAndUnknownIDsFail)
{
    // Unknown ID 99 fails for each of the three kinds 0, 1 and 2.
    EXPECT_EQ(ORVANEDISK_VirDisk_Open(99, 0), nullptr);
    EXPECT_EQ(ORVANEDISK_VirDisk_Open(99, 1), nullptr);
    EXPECT_EQ(ORVANEDISK_VirDisk_Open(99, 2), nullptr);
    uint64_t size = 0;
    uint8_t byte = 0;
    // Every call given a null handle returns 0.
    EXPECT_EQ(ORVANEDISK_VirDisk_Close(nullptr), 0);
    EXPECT_EQ(ORVANEDISK_VirDisk_ID(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ORVANEDISK_VirDisk_GetImageSize(nullptr, &size), 0);
    EXPECT_EQ(ORVANEDISK_VirDisk_SetImageSize(nullptr, 1, 1), 0);
    EXPECT_EQ(ORVANEDISK_VirDisk_ReadImage(nullptr, 0, &byte, 1, nullptr), 0);
    EXPECT_EQ(ORVANEDISK_VirDisk_WriteImage(nullptr, 0, &byte, 1, nullptr), 0);
}

TEST_F(VirDiskHandleTest, EachKindReportsItsOwnerAndKind)
{
    struct Case
    {
        uint32_t id, kind, wantKind;
    } cases[] = {{kDisk, 0, 0}, {kDisk, 9, 0}, {kComputer, 1, 1}, {0, 2, 2}};
    for (Case c : cases)
    {
        const uint32_t id = c.kind == 2 ? m_User : c.id;
        ORVANEDISK_VirDiskHandle* handle = ORVANEDISK_VirDisk_Open(id, c.kind);
        ASSERT_NE(handle, nullptr) << c.kind;
        uint32_t gotId = 0, gotKind = 77;
        EXPECT_EQ(ORVANEDISK_VirDisk_ID(handle, &gotId, &gotKind), 1);
        EXPECT_EQ(gotId, id);
        EXPECT_EQ(gotKind, c.wantKind);
        // Both out-pointers may be null and the call still returns 1.
        EXPECT_EQ(ORVANEDISK_VirDisk_ID(handle, nullptr, nullptr), 1);
        EXPECT_EQ(ORVANEDISK_VirDisk_Close(handle), 1);
    }
}

TEST_F(VirDiskHandleTest, ATreeDiskSizesItsImageUntilItStops)
{
    ORVANEDISK_VirDiskHandle* handle = ORVANEDISK_VirDisk_Open(kDisk, 0);
    ASSERT_NE(handle, nullptr);
    const fs::path image = m_Dir.path() / "disk5.vhd";
    const uint64_t fileSize = fs::file_size(image);
    uint64_t size = 0;
    // A null size pointer is refused, even on a valid handle.
    EXPECT_EQ(ORVANEDISK_VirDisk_GetImageSize(handle, nullptr), 0);
    ASSERT_EQ(ORVANEDISK_VirDisk_GetImageSize(handle, &size), 1);
    EXPECT_EQ(size, fileSize);
    // Grows the file by 4096 bytes and sets its modification time to 1700000000.
    ASSERT_EQ(ORVANEDISK_VirDisk_SetImageSize(handle, fileSize + 4096, 1700000000), 1);
    EXPECT_EQ(fs::file_size(image), fileSize + 4096);
    EXPECT_EQ(fs::last_write_time(image), 1700000000);

    // Stopped, the disk stays the handle's but has no image bytes.
    m_Core->GetDisk(kDisk, 0)->Close(false, false, nullptr);
    // Once the disk itself is closed, the size call still returns 1 but reports 0. Reads, writes
    // and resizing return 0, while Close still frees the handle.
    EXPECT_EQ(ORVANEDISK_VirDisk_GetImageSize(handle, &size), 1);
    EXPECT_EQ(size, 0u);
    uint8_t buffer[512] = {};
    EXPECT_EQ(ORVANEDISK_VirDisk_ReadImage(handle, 0, buffer, sizeof buffer, nullptr), 0);
    EXPECT_EQ(ORVANEDISK_VirDisk_WriteImage(handle, 0, buffer, sizeof buffer, nullptr), 0);
    EXPECT_EQ(ORVANEDISK_VirDisk_SetImageSize(handle, 4096, 0), 0);
    EXPECT_EQ(ORVANEDISK_VirDisk_Close(handle), 1);
}

TEST_F(VirDiskHandleTest, ImageBytesMatchTheFileAndStayWithinIt)
{
    ORVANEDISK_VirDiskHandle* handle = ORVANEDISK_VirDisk_Open(kComputer, 1);
    ASSERT_NE(handle, nullptr);
    uint64_t size = 0;
    ASSERT_EQ(ORVANEDISK_VirDisk_GetImageSize(handle, &size), 1);
    EXPECT_EQ(size, kImageBytes);

    const std::vector<uint8_t> file = FileBytes(m_PcImage);
    std::vector<uint8_t> got(70000);
    uint32_t done = 0;
    // Reads 70,000 bytes starting at offset 12345, which spans several 4 KiB blocks, and checks
    // them against the file at the same offset.
    ASSERT_EQ(ORVANEDISK_VirDisk_ReadImage(handle, 12345, got.data(), got.size(), &done), 1);
    EXPECT_EQ(done, got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin() + 12345));
    // The last byte reads; one byte past the end does not.
    EXPECT_EQ(ORVANEDISK_VirDisk_ReadImage(handle, kImageBytes - 100, got.data(), 100, nullptr), 1);
    // (kImageBytes - 100) + 101 = 1,048,577, which is one byte past the end, so the call returns 0
    // instead of a short read; a write of the same range is refused too.
    EXPECT_EQ(ORVANEDISK_VirDisk_ReadImage(handle, kImageBytes - 100, got.data(), 101, nullptr), 0);
    EXPECT_EQ(ORVANEDISK_VirDisk_WriteImage(handle, kImageBytes - 100, got.data(), 101, nullptr), 0);

    std::vector<uint8_t> mark(5000, 0xE7);
    done = 0;
    // Marks bytes 3000 through 7999 with 0xE7.
    ASSERT_EQ(ORVANEDISK_VirDisk_WriteImage(handle, 3000, mark.data(), mark.size(), &done), 1);
    EXPECT_EQ(done, mark.size());

    // 0 and 0 changes nothing; a raw image keeps its size (it is the
    // disk's capacity) and takes the time.
    EXPECT_EQ(ORVANEDISK_VirDisk_SetImageSize(handle, 0, 0), 0);
    // Asking for half the size is accepted, but want below has the original length, so the
    // equality check proves the raw file kept its size while taking the time.
    EXPECT_EQ(ORVANEDISK_VirDisk_SetImageSize(handle, kImageBytes / 2, 1700000000), 1);
    EXPECT_EQ(ORVANEDISK_VirDisk_Close(handle), 1);
    // Closing the only handle also closes the computer's personal disk.
    EXPECT_FALSE(PcDiskOpen());

    std::vector<uint8_t> want = file;
    std::memset(want.data() + 3000, 0xE7, mark.size());
    EXPECT_EQ(FileBytes(m_PcImage), want);
    EXPECT_EQ(fs::last_write_time(m_PcImage), 1700000000);
}

// For each personal kind, 255 opens succeed and the 256th returns null. After 254 closes, the one
// remaining holder still reads the image, and its close brings the count to 0.
TEST_F(VirDiskHandleTest, PersonalDisksTake255HoldersAndCloseWithTheLast)
{
    for (uint32_t kind : {1u, 2u})
    {
        SCOPED_TRACE(kind);
        const uint32_t id = kind == 1 ? kComputer : m_User;
        std::vector<ORVANEDISK_VirDiskHandle*> handles;
        for (int i = 0; i < 255; ++i)
        {
            handles.push_back(ORVANEDISK_VirDisk_Open(id, kind));
            ASSERT_NE(handles.back(), nullptr) << i;
        }
        EXPECT_EQ(ORVANEDISK_VirDisk_Open(id, kind), nullptr);
        uint64_t size = 0;
        for (size_t i = 0; i + 1 < handles.size(); ++i)
            ASSERT_EQ(ORVANEDISK_VirDisk_Close(handles[i]), 1);
        // The last holder still reads the image.
        EXPECT_EQ(ORVANEDISK_VirDisk_GetImageSize(handles.back(), &size), 1);
        EXPECT_EQ(size, kImageBytes);
        if (kind == 1)
        {
            EXPECT_EQ(PcCount(), 1u);
            EXPECT_TRUE(PcDiskOpen());
        }
        ASSERT_EQ(ORVANEDISK_VirDisk_Close(handles.back()), 1);
        if (kind == 1)
        {
            EXPECT_EQ(PcCount(), 0u);
            EXPECT_FALSE(PcDiskOpen());
        }
        else
        {
            // A user's disk state is read under the user's own std::mutex, not under a session
            // lock.
            auto user = m_Core->m_PersonalManager.GetUser(m_User);
            std::lock_guard<std::mutex> lock(user->m_mutex);
            EXPECT_EQ(user->m_DiskStatus.m_nUseCount, 0u);
            EXPECT_FALSE(user->m_pDisk && user->m_pDisk->IsOpen());
        }
    }
}

TEST_F(VirDiskHandleTest, AComputersDiskStaysOpenWhileItHasAnIscsiLogin)
{
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        // kOnlineIscsi marks the computer as having an iSCSI login.
        m_Pc->m_byOnlineFlags = CiSCSISession::kOnlineIscsi;
    }
    ORVANEDISK_VirDiskHandle* first = ORVANEDISK_VirDisk_Open(kComputer, 1);
    ORVANEDISK_VirDiskHandle* second = ORVANEDISK_VirDisk_Open(kComputer, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(PcCount(), 2u);
    ORVANEDISK_VirDisk_Close(first);
    ORVANEDISK_VirDisk_Close(second);
    EXPECT_EQ(PcCount(), 0u);
    // With the login flag set, the holder count falls to 0 but the disk stays open.
    EXPECT_TRUE(PcDiskOpen());
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->m_byOnlineFlags = 0;
    }
    // Without the login the second of two closes ends it, never the first.
    first = ORVANEDISK_VirDisk_Open(kComputer, 1);
    second = ORVANEDISK_VirDisk_Open(kComputer, 1);
    ORVANEDISK_VirDisk_Close(first);
    EXPECT_TRUE(PcDiskOpen());
    ORVANEDISK_VirDisk_Close(second);
    EXPECT_FALSE(PcDiskOpen());
    EXPECT_EQ(PcCount(), 0u);
}

// Eight threads each try 200 open, read and close rounds. Opens that return null are skipped, so
// whatever the interleaving, the count must end at 0 with the disk closed.
TEST_F(VirDiskHandleTest, ConcurrentOpensAndClosesOfOnePersonalDiskBalance)
{
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (ORVANEDISK_VirDiskHandle* handle = ORVANEDISK_VirDisk_Open(kComputer, 1))
                {
                    ++opened;
                    uint8_t byte = 0;
                    ORVANEDISK_VirDisk_ReadImage(handle, 0, &byte, 1, nullptr);
                    ORVANEDISK_VirDisk_Close(handle);
                }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_GT(opened.load(), 0);
    EXPECT_EQ(PcCount(), 0u);
    EXPECT_FALSE(PcDiskOpen());
}

TEST_F(VirDiskHandleTest, ACloseAfterTheCoreIsGoneOnlyFreesTheHandle)
{
    ORVANEDISK_VirDiskHandle* handle = ORVANEDISK_VirDisk_Open(kComputer, 1);
    ASSERT_NE(handle, nullptr);
    // Holds a reference to the personal disk object across the core's deletion.
    std::shared_ptr<CVirtualDisk> disk = m_Pc->m_PersonalDisk;
    m_Pc.reset();
    m_Core->m_VirDiskManager.Unload();
    m_Core.reset();
    ORVANEDISK_iSCSI_Close(1);
    ASSERT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
    // With the core deleted, the handle's ID query and resizing return 0, while Close still
    // returns 1.
    EXPECT_EQ(ORVANEDISK_VirDisk_ID(handle, nullptr, nullptr), 0);
    EXPECT_EQ(ORVANEDISK_VirDisk_SetImageSize(handle, 1, 1), 0);
    EXPECT_EQ(ORVANEDISK_VirDisk_Close(handle), 1);
}

}  // namespace
