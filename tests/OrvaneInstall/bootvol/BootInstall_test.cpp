/*
 * Checks the boot-volume install helpers against two folders, a source tree and a target volume,
 * which the fixture makes fresh under a temporary directory for each test. The tests cover bootmgr
 * copying and its keep-what-exists rule, the error code each copy or VHD step leaves on missing
 * input, and the shortcut taken by disabled menu copies. They also cover GRUB4DOS menu hiding and
 * the diskless-marker answer. Files are written with WriteText and read back with ReadText, so
 * every expectation compares exact file bytes.
 */
#include "OrvaneInstall/bootvol/BootInstall.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
class BootInstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both folders exist up front, so every failure the tests expect comes from a missing
        // input file, not a missing folder.
        fs::create_directories(m_Source);
        fs::create_directories(m_Volume);
    }
    // Declared before the two paths because members initialise in declaration order and both paths
    // are built from it.
    CTempDir m_Dir{"orvane-bootinstall"};
    fs::path m_Source = m_Dir / "install";
    fs::path m_Volume = m_Dir / "volume";
};

TEST_F(BootInstallTest, BootmgrKeepsAnExistingFileAndGoesOn)
{
    WriteText(m_Source / "win10x64\\bootmgr", "new bootmgr");
    WriteText(m_Source / "win10x64\\Boot\\bootvhd.dll", "dll");
    WriteText(m_Volume / "bootmgr", "old bootmgr");
    unsigned error = 0;
    // The volume already holds a bootmgr: the call succeeds, keeps the old bytes, still copies the
    // Boot folder's dll, and error still reads 0.
    EXPECT_TRUE(CopyBootmgr(m_Source, m_Volume.wstring(), &error));
    EXPECT_EQ(ReadText(m_Volume / "bootmgr"), "old bootmgr");
    EXPECT_EQ(ReadText(m_Volume / "Boot\\bootvhd.dll"), "dll");
    EXPECT_EQ(error, 0u);

    fs::remove(m_Volume / "bootmgr");
    fs::remove(m_Source / "win10x64\\bootmgr");
    // With neither the volume's nor the source's bootmgr present, the copy fails and reports
    // kInstallErrorBootmgr.
    EXPECT_FALSE(CopyBootmgr(m_Source, m_Volume.wstring(), &error));
    EXPECT_EQ(error, unsigned(kInstallErrorBootmgr));
}

TEST_F(BootInstallTest, CopyStepsAndTheirErrors)
{
    // Each row pairs a step whose inputs do not exist yet with the error code that step must
    // report.
    struct
    {
        const char* name;
        std::function<bool(unsigned*)> step;
        unsigned code;
    } steps[] = {
        {"message", [&](unsigned* e) { return CopyMessage(m_Source, m_Volume, e); }, 4},
        {"menu", [&](unsigned* e) { return CopyMenu(m_Source, m_Volume.wstring(), e); }, 3},
        {"ubuntu", [&](unsigned* e) { return CopyUbuntu18Menu(true, m_Source, m_Volume.wstring(), e); }, 13},
        {"deepin", [&](unsigned* e) { return CopyDeepInMenu(true, m_Source, m_Volume.wstring(), e); }, 14},
        {"vboot", [&](unsigned* e) { return CopyVboot(m_Source, m_Volume.wstring(), m_Dir / "no.vhd", e); }, 6},
        {"child", [&](unsigned* e) { return CreateChildVHDFile(m_Dir / "no.vhd", false, e); }, 10},
        {"super", [&](unsigned* e) { return CreateSuperVHDFile(m_Dir / "no.vhd", e); }, 11},
    };
    for (const auto& s : steps)
    {
        unsigned error = 0;
        EXPECT_FALSE(s.step(&error)) << s.name;
        EXPECT_EQ(error, s.code) << s.name;
        EXPECT_FALSE(s.step(nullptr)) << s.name;  // no output: no crash
    }
    // Now the inputs exist, so the same copies succeed and error stays 0.
    WriteText(m_Source / "message", "m");
    WriteText(m_Source / "menu.lst", "timeout 3\n");
    fs::create_directories(m_Source / "ubuntu18x64" / "grub");
    WriteText(m_Source / "ubuntu18x64" / "grub" / "u.cfg", "u");
    unsigned error = 0;
    EXPECT_TRUE(CopyMessage(m_Source, m_Volume, &error));
    EXPECT_TRUE(CopyMenu(m_Source, m_Volume.wstring(), &error));
    EXPECT_TRUE(CopyUbuntu18Menu(true, m_Source, m_Volume.wstring(), &error));
    EXPECT_EQ(ReadText(m_Volume / "grub" / "u.cfg"), "u");
    EXPECT_EQ(error, 0u);
    // Not enabled: true, nothing touched.
    const std::string before = ReadFolderText(m_Volume);
    // Deleting the Ubuntu source shows that a disabled copy returns true without needing its
    // input.
    fs::remove_all(m_Source / "ubuntu18x64");
    EXPECT_TRUE(CopyUbuntu18Menu(false, m_Source, m_Volume.wstring(), &error));
    EXPECT_TRUE(CopyDeepInMenu(false, m_Source, m_Volume.wstring(), &error));
    EXPECT_EQ(ReadFolderText(m_Volume), before);

    // The GRUB 2 folder copy hides both menus.
    fs::create_directories(m_Source / "EFI\\grub");
    WriteText(m_Source / "EFI\\grub" / "menu.lst", "TimeOut 9\n");
    // Both the root menu.lst from CopyMenu and the EFI copy end with timeout 0, the latter
    // rewritten from a differently cased TimeOut 9.
    EXPECT_TRUE(CopyGrub2(m_Source, m_Volume.wstring(), true, &error));
    EXPECT_EQ(ReadText(m_Volume / "menu.lst"), "timeout 0\n");
    EXPECT_EQ(ReadText(m_Volume / "EFI\\grub" / "menu.lst"), "timeout 0\n");
}

TEST_F(BootInstallTest, HideMenu)
{
    const fs::path menu = m_Volume / "menu.lst";
    EXPECT_FALSE(HideGrub4DosMenu(menu));
    WriteText(menu, "");
    EXPECT_FALSE(HideGrub4DosMenu(menu));
    // Only the first timeout line changes, whatever its case; the later timeout 7 after the title
    // stays, and each CRLF comes back as two LFs in the rewritten file.
    WriteText(menu, "default 0\r\nTimeout 5\r\ntitle x\r\ntimeout 7\r\n");
    EXPECT_TRUE(HideGrub4DosMenu(menu));
    EXPECT_EQ(ReadText(menu), "default 0\n\ntimeout 0\n\ntitle x\n\ntimeout 7\n\n");
    // Without a timeout line the call fails and leaves the file exactly as it was, CRLFs included.
    WriteText(menu, "default 0\r\ntitle x\r\n");
    EXPECT_FALSE(HideGrub4DosMenu(menu));
    EXPECT_EQ(ReadText(menu), "default 0\r\ntitle x\r\n");
}

TEST_F(BootInstallTest, DisklessMbrOnlyAnswers)
{
    // The result tells whether the marker's presence matches the wanted state: with no marker,
    // false matches and true does not, and no marker is created.
    EXPECT_TRUE(ChangeToDisklessMode_MBR(false, L"diskless", m_Volume));
    EXPECT_FALSE(ChangeToDisklessMode_MBR(true, L"diskless", m_Volume));
    EXPECT_FALSE(fs::exists(m_Volume / "diskless"));
    WriteText(m_Volume / "diskless", "");
    EXPECT_TRUE(ChangeToDisklessMode_MBR(true, L"diskless", m_Volume));
    EXPECT_FALSE(ChangeToDisklessMode_MBR(false, L"diskless", m_Volume));
    // Once the marker is made by hand, it survives a false request too: the call never removes it.
    EXPECT_TRUE(fs::exists(m_Volume / "diskless"));
}
}  // namespace
