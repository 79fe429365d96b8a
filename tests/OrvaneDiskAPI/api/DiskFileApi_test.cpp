// The image-file functions against the format readers and qemu-img.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/ImagePeers.h"

namespace fs = boost::filesystem;

// Each test gets two temporary folders: one holds the settings of its own core, and the other
// holds the image files the test creates.
class DiskFileApiTest : public ::testing::Test
{
protected:
    // Turns a file name into the wide path of that file inside the image folder, because every API
    // call here takes wide strings.
    std::wstring W(const std::string& name) const { return utf82ws(m_Dir.File(name)); }

    CTempDir m_Config;
    // m_Config is declared before this member, so its folder already exists when the core is built
    // from its path. Moving that declaration below this line would hand the core an unconstructed
    // folder.
    CiSCSIServer m_Server{m_Config.path()};
    CTempDir m_Dir;
};

// The type is decided by the extension alone, in any letter case, and no file needs to exist. A
// relative name without an extension, or an unknown extension, gives 0 and leaves the code at -1.
TEST(DiskFileTypeTest, ExtensionDecidesIgnoringCase)
{
    struct Case
    {
        const wchar_t* path;
        int result;
        int code;
    } cases[] = {
        {L"/x/a.VHDX", 1, 9}, {L"/x/a.vhd", 1, 3}, {L"a.Vmdk", 1, 4},    {L"/x/a.iso", 1, 6},
        {L"/x/a.img", 1, 7},  {L"/x/a.vdi", 1, 8}, {L"relative", 0, -1}, {L"a.txt", 0, -1},
    };
    for (const Case& c : cases)
    {
        // Starts at -1 so that the refused cases check the code ends as -1.
        int code = -1;
        EXPECT_EQ(ORVANEDISK_DiskFile_Type(c.path, &code), c.result) << ws2utf8(c.path);
        EXPECT_EQ(code, c.code) << ws2utf8(c.path);
    }
    // A null path with a null code pointer is refused with 0 instead of being dereferenced.
    EXPECT_EQ(ORVANEDISK_DiskFile_Type(nullptr, nullptr), 0);
}

// Every creatable format makes a file its own reader and qemu-img accept
// with the asked capacity; VHD and VHDX get the index beside them.
TEST_F(DiskFileApiTest, CreatedImagesReadBackWithTheirCapacity)
{
    struct Case
    {
        const char* name;
        int code;
        const char* qemuFormat;
        bool index;
    } cases[] = {
        {"a.vhd", 3, "vpc", true},  {"a.vhdx", 9, "vhdx", true}, {"a.vmdk", 4, "vmdk", false},
        {"a.img", 7, "raw", false}, {"a.vdi", 8, "vdi", false},
    };
    // 64 << 20 is 67108864 bytes, which is 64 MiB.
    const uint64_t size = 64ull << 20;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ORVANEDISK_DiskFile_Create(m_Server, W(c.name).c_str(), size), 1);
        uint64_t capacity = 0;
        int code = 0;
        ASSERT_EQ(ORVANEDISK_Capacity_DiskFile(m_Server, W(c.name).c_str(), &capacity, &code), 1);
        EXPECT_EQ(code, c.code);
        // Only "at least the asked size" is required, because a format may round the capacity up
        // to its own geometry.
        EXPECT_GE(capacity, size);
        // The index is the image's own name with ".sha1" appended, for example "a.vhd.sha1".
        EXPECT_EQ(fs::exists(m_Dir.File(std::string(c.name) + ".sha1")), c.index);
        // The outside check runs only where qemu-img is installed, so the test still passes on
        // machines without it.
        if (HavePeer("qemu-img"))
        {
            auto info = RunPeer("qemu-img info -f " + std::string(c.qemuFormat) + " " + Quote(m_Dir.File(c.name)));
            EXPECT_EQ(info.status, 0) << info.output;
        }
    }
}

TEST_F(DiskFileApiTest, CreateMakesMissingFoldersAndRoundsImgUp)
{
    const std::wstring deep = W("one/two/d.vhd");
    ASSERT_EQ(ORVANEDISK_DiskFile_Create(m_Server, deep.c_str(), 32ull << 20), 1);
    EXPECT_TRUE(fs::is_regular_file(m_Dir.File("one/two/d.vhd")));
    EXPECT_TRUE(fs::is_regular_file(m_Dir.File("one/two/d.vhd.sha1")));

    // A raw image asked for 1000 bytes comes out as a 1024-byte file, so its size is rounded up
    // rather than kept exact.
    ASSERT_EQ(ORVANEDISK_Create_IMG(m_Server, W("r.img").c_str(), 1000), 1);
    EXPECT_EQ(fs::file_size(m_Dir.File("r.img")), 1024u);
}

TEST_F(DiskFileApiTest, UncreatableCodesAndNonImagesAreRefused)
{
    // ISO has a detected type code (6) but is not creatable. The refusal must leave no file
    // behind.
    EXPECT_EQ(ORVANEDISK_DiskFile_Create(m_Server, W("a.ISO").c_str(), 1 << 20), 0);
    EXPECT_FALSE(fs::exists(m_Dir.File("a.ISO")));
    EXPECT_EQ(ORVANEDISK_DiskFile_Create(m_Server, W("a.txt").c_str(), 1 << 20), 0);
    // The explicit code decides, not the name: every one of these codes is refused even though the
    // path ends in ".vhd".
    for (int code : {0, 1, 2, 5, 6, 10})
        EXPECT_EQ(ORVANEDISK_DiskFile_Create_Type(m_Server, W("b.vhd").c_str(), 1 << 20, code), 0) << code;

    // A folder, and a ".vhd" that is no VHD: 0, nothing written.
    uint64_t capacity = 77;
    // Sentinel 77 values show that each failing probe below leaves both outputs untouched.
    int code = 77;
    EXPECT_EQ(ORVANEDISK_Capacity_DiskFile(m_Server, utf82ws(m_Dir.path().string()).c_str(), &capacity, &code), 0);
    // 4096 bytes of 'x' carry the VHD extension but no VHD structure, so the reader must reject
    // the content and not trust the name.
    WriteText(m_Dir / "fake.vhd", std::string(4096, 'x'));
    EXPECT_EQ(ORVANEDISK_Capacity_DiskFile(m_Server, W("fake.vhd").c_str(), &capacity, &code), 0);
    EXPECT_EQ(ORVANEDISK_Capacity_DiskFile(m_Server, W("missing.vhd").c_str(), &capacity, &code), 0);
    EXPECT_EQ(capacity, 77u);
    EXPECT_EQ(code, 77);
}

// Skipped without qemu-img. The probe from MakeDiskCapacityProbe must read a VHD written by a
// different tool, and on failure it accepts a null code pointer.
TEST_F(DiskFileApiTest, ProbeReadsQemuMadeImages)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    auto made = RunPeer("qemu-img create -f vpc " + Quote(m_Dir.File("q.vhd")) + " 64M");
    ASSERT_EQ(made.status, 0) << made.output;
    DiskCapacityProbe probe = MakeDiskCapacityProbe(m_Server);
    unsigned long long capacity = 0;
    int code = 0;
    ASSERT_EQ(probe(W("q.vhd"), capacity, &code), 1);
    EXPECT_EQ(code, 3);
    EXPECT_GE(capacity, 64ull << 20);
    EXPECT_EQ(probe(W("nothing.vhd"), capacity, nullptr), 0);
}
