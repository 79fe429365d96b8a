// Format codes by extension, and the mounted-volume case through a crafted
// mount table.
#include "OrvaneDiskAPI/diskimage/DiskFileType.h"

#include "OrvaneDll/foundation/systemfunction.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
// Only the last extension counts and case is ignored. "base.tar.vhdx" gives 9, and the dot in the
// folder of "a.b/c.vhd" is skipped.
TEST(DiskFileType, ExtensionsIgnoreCase)
{
    const struct
    {
        const char* path;
        int code;
    } cases[] = {
        {"disk.VHDX", 9},         {"A.Vhd", 3},           {"/srv/x.vmdk", 4}, {"cd.ISO", 6},
        {"raw.img", 7},           {"vbox.vdi", 8},        {"a.b/c.vhd", 3},   {"/x/base.tar.vhdx", 9},
    };
    for (const auto& c : cases)
    {
        // -1 is none of the expected codes, so the check below shows the code was really written.
        int code = -1;
        EXPECT_EQ(Get_DiskFile_Type(c.path, &code), 1) << c.path;
        EXPECT_EQ(code, c.code) << c.path;
        // A null code pointer still yields the match.
        EXPECT_EQ(Get_DiskFile_Type(c.path, nullptr), 1) << c.path;
    }
}

TEST(DiskFileType, UnknownLeavesCodeUntouched)
{
    // None of these names ends in a known extension, so each gives 0 and the code stays 42.
    for (const char* path : {"disk.vhd.tmp", "readme", "disk.vh", "disk.", ".vhd.bak", "relative/dir"})
    {
        int code = 42;
        EXPECT_EQ(Get_DiskFile_Type(path, &code), 0) << path;
        EXPECT_EQ(code, 42) << path;
    }
}

// Points SystemPaths().sMtab at a one-line mount table for each test, and TearDown puts the old
// path back so later tests see the real one.
class DiskFileTypeMount : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_Temp.path().empty());
        m_sMtab = m_Temp.File("mtab");
        std::ofstream(m_sMtab) << "/dev/sdz1 /mnt/orvane-data ext4 rw 0 0\n";
        m_sOldMtab = SystemPaths().sMtab;
        SystemPaths().sMtab = m_sMtab;
    }
    void TearDown() override
    {
        SystemPaths().sMtab = m_sOldMtab;
    }
    CTempDir m_Temp{"orvane-dft"};
    std::string m_sMtab, m_sOldMtab;
};

TEST_F(DiskFileTypeMount, MountedVolumeIsDevice)
{
    int code = 0;
    // The mounted folder counts as a device, code 2.
    EXPECT_EQ(Get_DiskFile_Type("/mnt/orvane-data", &code), 1);
    EXPECT_EQ(code, 2);

    code = 0;
    EXPECT_EQ(Get_DiskFile_Type("/mnt/elsewhere", &code), 0);
    EXPECT_EQ(code, 0);
    // Without a root folder the mount table is not asked.
    EXPECT_EQ(Get_DiskFile_Type("mnt/orvane-data", &code), 0);
}
}  // namespace
