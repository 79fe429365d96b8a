/*
 * Runs CVHDBootMng and its free helpers on a real boot volume: an ext4 loop device when available,
 * otherwise a folder, with ClientSystem().sHostRoot pointed at it. Most tests first build a full
 * differencing set over a qemu-img base with the code's own creators, then read parents back
 * through both CVHD and vhdiinfo. Cases cover finding the boot folder, markers, menu and GRUB
 * edits, iPXE scripts, modes seen through open handles, free space, and injected faults, killed
 * copies or a full disk. After these, every set file must be whole and no orvrepl temporary may
 * survive the next FindVHDBootVolume.
 */
#include "OrvaneInstall/bootvol/VHDBootMng.h"

#include <signal.h>
#include <cstring>
#include <sys/wait.h>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "OrvaneInstall/boot/UsbBootISO.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "OrvaneInstall/vhd/VHD.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
// The five names a full set holds; ExpectSetWhole skips any that a test has removed.
const char* const kSetFiles[] = {"CHILD.VHD", "CHILD1.VHD", "CHILD_BAK.VHD", "SUPER.VHD", "RESTORE.VHD"};

// Single-quotes a path for the shell commands below, so spaces and non-ASCII names pass; this
// holds only for paths without a single quote of their own.
std::string Q(const fs::path& p)
{
    return "'" + p.string() + "'";
}

// The boot volume: an ext4 file system on a loop device mounted in the
// test's own mount namespace, or a plain folder where loop devices are not
// available. The set is built by our own creators over a qemu-img base.
class BootVolumeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saved whole, because tests change sHostRoot, the default DNS values and readAdapters,
        // and TearDown copies it back.
        m_Saved = ClientSystem();
        if (CLoopDevice::Unavailable().empty())
        {
            // A 256 MiB backing image. If mkfs or mount fails, m_Loop stays set but m_Root stays
            // empty, and the folder fallback below is used.
            m_Loop = std::make_unique<CLoopDevice>(256ull << 20);
            if (m_Loop->ok() && m_Loop->Do("mkfs.ext4 -q -F {}") == 0 && m_Loop->Mount(m_Loop->device()) == 0)
                m_Root = m_Loop->MountPoint();
        }
        if (m_Root.empty())
            m_Root = m_Dir / "host";
        fs::create_directories(m_Root / "Boot");
        // The manager's volume search starts from this root.
        ClientSystem().sHostRoot = m_Root.string();
    }
    void TearDown() override
    {
        // The fault hook is cleared first so no later test inherits a cut; the loop device goes
        // last, after the settings no longer point into it.
        SetBootFileFault(nullptr);
        ClientSystem() = m_Saved;
        m_Loop.reset();
    }

    fs::path Boot() const { return m_Root / "Boot"; }
    fs::path F(const std::string& name) const { return Boot() / name; }

    void Base(const std::string& name, const std::string& size = "64M", const std::string& extra = "")
    {
        // qemu-img's vpc format writes a VHD image, and extra carries options such as
        // subformat=fixed. An ASSERT in this void helper ends only the helper, so the caller's
        // later checks are what fail afterwards.
        ASSERT_EQ(::Run("qemu-img create -q -f vpc " + extra + " " + Q(F(name)) + " " + size), 0);
    }
    // A complete installed set over base.vhd.
    void InstallSet(bool child1 = true)
    {
        Base("base.vhd");
        // Written first because FindVHDBootVolume accepts only a boot folder holding ip.ipxe, as
        // BootFolderSearch shows.
        WriteText(F("ip.ipxe"), "#!ipxe\r\n");
        ASSERT_TRUE(CVHDBootMng::CreateChildVHDFile(F("base.vhd"), child1));
        ASSERT_TRUE(CVHDBootMng::CreateSuperVHDFile(F("base.vhd")));
        ASSERT_TRUE(m_Mng.FindVHDBootVolume());
    }
    static std::string Parent(const fs::path& file)
    {
        CVHD vhd;
        // A file CVHD cannot open yields a text that matches no allowed parent, so the comparison
        // fails visibly.
        return vhd.Open(file, true) ? vhd.ParentName().string() : "<unopenable>";
    }
    static std::string VhdiParent(const fs::path& file)
    {
        int status = 0;
        // Reads vhdiinfo's own report as a second opinion: a failed run gives a marker text, and a
        // report without a Parent filename line gives an empty name.
        const std::string out = Shell("vhdiinfo " + Q(file) + " 2>&1", &status);
        if (status != 0)
            return "<vhdiinfo failed>";
        const auto at = out.find("Parent filename");
        if (at == std::string::npos)
            return "";
        const auto colon = out.find(':', at);
        // If the value sits on the last line, the newline search gives npos and substr takes the
        // rest of the output.
        return Trim(out.substr(colon + 1, out.find('\n', colon) - colon - 1));
    }
    // Every set file is whole: our reader and vhdiinfo agree on a parent
    // that is one of the allowed ones.
    void ExpectSetWhole(const std::vector<std::string>& parents, const std::string& where)
    {
        for (const char* name : kSetFiles)
        {
            if (!fs::exists(F(name)))
                continue;
            const std::string ours = Parent(F(name));
            // Our reader's parent must be among the allowed names, and vhdiinfo must read the same
            // one.
            EXPECT_NE(std::find(parents.begin(), parents.end(), ours), parents.end()) << where << " " << name << " " << ours;
            EXPECT_EQ(VhdiParent(F(name)), ours) << where << " " << name;
        }
    }

    // A process holding the file open until killed.
    pid_t Hold(const fs::path& file)
    {
        // The background sleep opens the file on descriptor 3 and the shell echoes its pid. The
        // poll then waits up to 200 times 10 ms, that is 2 s, for CheckOpenedFile to see the
        // handle, and carries on after that.
        const std::string pid = Trim(Shell("sleep 60 3<" + Q(file) + " >/dev/null 2>&1 & echo $!"));
        // The shell has forked; wait until the fd is in place.
        for (int i = 0; i < 200 && !CheckOpenedFile(file); ++i)
            ::usleep(10000);
        return pid_t(std::stol(pid));
    }
    static void Release(pid_t pid)
    {
        ::kill(pid, SIGKILL);
        // Polls with signal 0 until the process is gone, again for at most 2 s, so the next case
        // does not still see the file open.
        for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i)
            ::usleep(10000);
    }

    // Declared first, so it is destroyed last, after the loop device and the manager.
    CTempDir m_Dir{"orvane-bootvol"};
    std::unique_ptr<CLoopDevice> m_Loop;
    fs::path m_Root;
    ClientSystem_ m_Saved;
    // Every call of a test goes through this one manager, so a volume found by one call is used by
    // the next.
    CVHDBootMng m_Mng;
};

TEST_F(BootVolumeTest, SetBuiltOverTheBaseReadsTheSameInBothReaders)
{
    InstallSet();
    for (const char* name : kSetFiles)
    {
        EXPECT_EQ(Parent(F(name)), "base.vhd") << name;
        EXPECT_EQ(VhdiParent(F(name)), "base.vhd") << name;
    }
    // CHILD.VHD and RESTORE.VHD are byte copies of CHILD_BAK.VHD, and SUPER.VHD carries its write
    // time, which the renewal tests later compare against.
    EXPECT_TRUE(SameBytes(F("CHILD.VHD"), F("CHILD_BAK.VHD")));
    EXPECT_TRUE(SameBytes(F("RESTORE.VHD"), F("CHILD_BAK.VHD")));
    EXPECT_EQ(LastWriteTime(F("SUPER.VHD")), LastWriteTime(F("CHILD_BAK.VHD")));
    EXPECT_TRUE(CVHDBootMng::IsInstalledVHDBoot(Boot()));
    // No temporary name survives a completed build.
    EXPECT_EQ(Shell("ls " + Q(Boot()) + " | grep -c orvrepl"), "0\n");
}

TEST_F(BootVolumeTest, BootFolderSearch)
{
    // Neither folder holds ip.ipxe: no volume, every later operation fails.
    EXPECT_FALSE(m_Mng.FindVHDBootVolume());
    EXPECT_FALSE(m_Mng.ChangeToKeepMode(1));
    EXPECT_FALSE(m_Mng.ChangeToSuperUser(true, false));
    EXPECT_EQ(m_Mng.GetVHDBootMode(), 0);
    EXPECT_FALSE(m_Mng.OnMulticastDiskStart(0, ""));
    EXPECT_FALSE(fs::exists(Boot() / "keep"));

    // A lowercase boot folder is accepted too, and BootFolderName reports the name as found.
    fs::rename(Boot(), m_Root / "boot");
    WriteText(m_Root / "boot" / "ip.ipxe", "#!ipxe\r\n");
    // A left-over temporary is planted before the search to show that the search sweeps it.
    WriteText(m_Root / "boot" / "CHILD.VHD.orvrepl", "interrupted");
    ASSERT_TRUE(m_Mng.FindVHDBootVolume());
    EXPECT_EQ(m_Mng.BootFolderName(), L"boot");
    EXPECT_EQ(m_Mng.GetRootFolder(), m_Root / "boot");
    EXPECT_FALSE(fs::exists(m_Root / "boot" / "CHILD.VHD.orvrepl"));  // swept at start
    EXPECT_TRUE(m_Mng.ChangeToKeepMode(1));
    EXPECT_TRUE(fs::exists(m_Root / "boot" / "keep"));
}

TEST_F(BootVolumeTest, KeepMarkers)
{
    InstallSet();
    fs::create_directories(m_Root / "boot/grub");
    WriteText(m_Root / "boot/grub/memdisk.tar", "");  // GRUB 2 volume: renewals happen
    // GetVHDBootMode, with no set file held open, answers 0 and acts on the markers. keep1 alone
    // becomes keep, and CHILD1.VHD is renewed from CHILD_BAK.VHD unless keep was present before
    // the call.
    struct Case
    {
        bool keep, keep1;
        bool afterKeep, afterKeep1, renewed;
    } cases[] = {
        {true, true, true, true, false},
        {false, true, true, false, true},
        {false, false, false, false, true},
        {true, false, true, false, false},
    };
    for (const Case& c : cases)
    {
        RemoveFile(F("keep"));
        RemoveFile(F("keep1"));
        if (c.keep)
            WriteText(F("keep"), "");
        if (c.keep1)
            WriteText(F("keep1"), "");
        // Stale content each round, so renewed is true only if the call copied over it.
        WriteText(F("CHILD1.VHD"), "stale");
        EXPECT_EQ(m_Mng.GetVHDBootMode(), 0);
        EXPECT_EQ(fs::exists(F("keep")), c.afterKeep) << c.keep << c.keep1;
        EXPECT_EQ(fs::exists(F("keep1")), c.afterKeep1) << c.keep << c.keep1;
        EXPECT_EQ(SameBytes(F("CHILD1.VHD"), F("CHILD_BAK.VHD")), c.renewed) << c.keep << c.keep1;
    }
    RemoveFile(F("keep1"));
    const int64_t before = LastWriteTime(F("keep"));
    // An existing keep is left as it is, with the same write time.
    EXPECT_TRUE(m_Mng.ChangeToKeepMode(1));
    EXPECT_EQ(LastWriteTime(F("keep")), before);
    // Mode 3 is refused and the markers stay; 2 swaps keep for keep1, and 0 removes keep1.
    EXPECT_FALSE(m_Mng.ChangeToKeepMode(3));
    EXPECT_TRUE(fs::exists(F("keep")));
    EXPECT_TRUE(m_Mng.ChangeToKeepMode(2));
    EXPECT_FALSE(fs::exists(F("keep")));
    EXPECT_TRUE(fs::exists(F("keep1")));
    EXPECT_TRUE(m_Mng.ChangeToKeepMode(0));
    EXPECT_FALSE(fs::exists(F("keep1")));
    // Marker off and absent: true, nothing made.
    EXPECT_TRUE(ChangeToMode_(false, L"keep", Boot()));
    EXPECT_FALSE(fs::exists(F("keep")));
}

TEST_F(BootVolumeTest, DisklessMarkerCannotBeMadeInAReadOnlyFolder)
{
    // Root ignores permission bits, so for root the loop volume is remounted read-only; other
    // users just lose write permission on Boot.
    if (::geteuid() == 0)
    {
        // root writes through modes: make the folder a read-only mount.
        if (!m_Loop || m_Loop->MountPoint().empty())
            GTEST_SKIP() << "needs the loop volume to remount read-only";
        InstallSet();
        ASSERT_EQ(::Run("mount -o remount,ro " + Q(m_Root)), 0);
    }
    else
    {
        InstallSet();
        fs::permissions(Boot(), fs::owner_read | fs::owner_exe);
    }
    unsigned error = 0;
    EXPECT_FALSE(ChangeToDisklessMode_(true, Boot(), &error));
    EXPECT_EQ(error, CVHDBootMng::kInstallErrorDiskless);
    // Undone at the end so the temporary directory can be removed.
    if (::geteuid() == 0)
        ::Run("mount -o remount,rw " + Q(m_Root));
    else
        fs::permissions(Boot(), fs::owner_all);
}

TEST_F(BootVolumeTest, MenuDefaultSwitch)
{
    InstallSet();
    const fs::path menu = m_Root / "menu.lst";
    EXPECT_FALSE(m_Mng.ChangeToSuperUser(true, false));  // no menu: false, nothing made
    EXPECT_FALSE(fs::exists(menu));
    WriteText(menu, "timeout 0\r\nDEFAULT 0\r\ntitle a\r\nDefault 0 default 0\r\n");
    // Each default 0, in any case and anywhere on a line, becomes lower-case default 1; false
    // turns them back to default 0.
    EXPECT_TRUE(m_Mng.ChangeToSuperUser(true, false));
    EXPECT_EQ(ReadText(menu), "timeout 0\r\ndefault 1\r\ntitle a\r\ndefault 1 default 1\r\n");
    EXPECT_TRUE(m_Mng.ChangeToSuperUser(false, false));
    EXPECT_EQ(ReadText(menu), "timeout 0\r\ndefault 0\r\ntitle a\r\ndefault 0 default 0\r\n");
    WriteText(menu, "timeout 3\r\n");
    // A menu without a default line still counts as success and is left unchanged.
    EXPECT_TRUE(m_Mng.ChangeToSuperUser(true, false));
    EXPECT_EQ(ReadText(menu), "timeout 3\r\n");
    // Overlap scanned left to right.
    WriteText(menu, "aaa");
    // With aaa and AA matched without case, the first two letters are replaced and the scan
    // resumes after them, so the third a stays.
    EXPECT_TRUE(ChangeFileWord(menu, "AA", "b"));
    EXPECT_EQ(ReadText(menu), "ba");

    // With restore the children come back from CHILD_BAK.VHD.
    WriteText(F("CHILD.VHD"), "used");
    EXPECT_TRUE(m_Mng.ChangeToSuperUser(true, true));
    EXPECT_TRUE(SameBytes(F("CHILD.VHD"), F("CHILD_BAK.VHD")));
}

TEST(VHDBootNames, DefaultNamesAndTemporaryCleanUp)
{
    // Names match without case but only exactly; any added suffix, the temporary-copy suffix
    // included, makes a name no default one.
    EXPECT_TRUE(CVHDBootMng::IsDefaultName(L"child.vhd"));
    EXPECT_TRUE(CVHDBootMng::IsDefaultName(L"Child_Bak.Vhd"));
    EXPECT_FALSE(CVHDBootMng::IsDefaultName(L"CHILD.VHD.tmp"));
    EXPECT_FALSE(CVHDBootMng::IsDefaultName(L"CHILD"));
    EXPECT_FALSE(CVHDBootMng::IsDefaultName(L"CHILD.VHD" + std::wstring(kBootReplaceSuffix, kBootReplaceSuffix + 8)));

    CTempDir dir;
    // Only names ending in .vhd.tmp, in any case, and their .sha1 companions are removed; other
    // temporaries, other formats and the replace suffix stay.
    struct
    {
        const char* name;
        bool stays;
    } files[] = {
        {"X.VHD.TMP", false},  {"X.VHD.TMP.sha1", false}, {"y.vhd.tmp", false}, {"X.VMDK.tmp", true},
        {"X.vhd.part", true},  {"CHILD.VHD.orvrepl", true}, {"base.vhd", true},  {"note.tmp", true},
    };
    for (const auto& f : files)
        WriteText(dir / f.name, "x");
    fs::create_directories(dir / "sub");
    WriteText(dir / "sub" / "Z.vhd.tmp", "x");
    CVHDBootMng::CleanTmpFiles_S(dir.path());
    for (const auto& f : files)
        EXPECT_EQ(fs::exists(dir / f.name), f.stays) << f.name;
    EXPECT_TRUE(fs::exists(dir / "sub" / "Z.vhd.tmp"));  // not recursive
}

TEST_F(BootVolumeTest, FreeSpaceBoundaries)
{
    InstallSet();
    uint64_t total = 0, free = 0;
    // A threshold of 0 fills total and free and passes; the next lines show the threshold must be
    // strictly below free.
    ASSERT_TRUE(m_Mng.GetCheckVHDVolumeFreeSpace(total, free, 0));
    ASSERT_GT(total, 0u);
    // The file system is idle: free does not move between the calls.
    EXPECT_FALSE(m_Mng.GetCheckVHDVolumeFreeSpace(total, free, free));
    EXPECT_TRUE(m_Mng.GetCheckVHDVolumeFreeSpace(total, free, free - 1));
    // The first case sits exactly on the boundary and gives false; raising the first argument by
    // one or lowering the second by one gives true.
    EXPECT_FALSE(m_Mng.CheckVHDVolumeFreeSpace(0, free, 0));  // exactly equal
    EXPECT_TRUE(m_Mng.CheckVHDVolumeFreeSpace(1, free, 0));
    EXPECT_TRUE(m_Mng.CheckVHDVolumeFreeSpace(0, free - 1, 0));
    // A manager that has found no volume fails both checks and leaves its outputs as they were.
    CVHDBootMng none;
    uint64_t t = 7, f = 7;
    EXPECT_FALSE(none.GetCheckVHDVolumeFreeSpace(t, f, 0));
    EXPECT_EQ(t, 7u);
    EXPECT_FALSE(none.CheckVHDVolumeFreeSpace(~0ull, 0, 0));
}

TEST_F(BootVolumeTest, UpdateStatus)
{
    // Made before the set, so it is only a loose base on the volume that nothing uses yet.
    Base("new_5.vhd");
    InstallSet();
    int status = -1;
    m_Mng.CheckVHDUpdateStatus("new_5.vhd", "new.vhd", status);
    EXPECT_EQ(status, 2);  // not installed
    status = -1;
    m_Mng.CheckVHDUpdateStatus("other.vhd", "base.vhd", status);
    EXPECT_EQ(status, 4);  // second name matches, the child runs on it

    CVHD fresh;
    ASSERT_TRUE(fresh.Open(F("new_5.vhd"), true));
    // Rewires CHILD_BAK.VHD onto new_5.vhd: the first argument is the file whose parent changes,
    // and the opened image becomes its new parent.
    ASSERT_TRUE(ChangeParentVHDFile(F("CHILD_BAK.VHD"), &fresh));
    status = -1;
    m_Mng.CheckVHDUpdateStatus("new_5.vhd", "new.vhd", status);
    EXPECT_EQ(status, 3);  // installed, next boot

    RemoveFile(F("CHILD_BAK.VHD"));
    status = -1;
    m_Mng.CheckVHDUpdateStatus("new_5.vhd", "new.vhd", status);
    // With no CHILD_BAK.VHD the status is not written at all.
    EXPECT_EQ(status, -1);
}

TEST_F(BootVolumeTest, SuperImageUploadNeedAndRenewal)
{
    InstallSet();
    EXPECT_FALSE(m_Mng.IsNeedUploadSuperImage(false));
    // Equal times, other sizes: needed.
    {
        // Grows SUPER.VHD by 512 bytes but puts its old time back, so only the size differs.
        const int64_t time = LastWriteTime(F("SUPER.VHD"));
        std::string bytes = ReadText(F("SUPER.VHD"));
        WriteText(F("SUPER.VHD"), bytes + std::string(512, '\0'));
        LastWriteTime(F("SUPER.VHD"), std::time_t(time));
    }
    EXPECT_TRUE(m_Mng.IsNeedUploadSuperImage(false));
    // Renewal: a fresh SUPER.VHD over the same parent with CHILD_BAK.VHD's time.
    LastWriteTime(F("CHILD_BAK.VHD"), std::time_t(1600000000));
    // The new SUPER.VHD takes the time just set on CHILD_BAK.VHD, so a fresh check finds nothing
    // to upload.
    ASSERT_TRUE(m_Mng.RestoreSuperVHD());
    EXPECT_EQ(LastWriteTime(F("SUPER.VHD")), 1600000000);
    EXPECT_EQ(Parent(F("SUPER.VHD")), "base.vhd");
    EXPECT_EQ(VhdiParent(F("SUPER.VHD")), "base.vhd");
    EXPECT_FALSE(m_Mng.IsNeedUploadSuperImage(false));
}

TEST_F(BootVolumeTest, ModeAgreesWithLsof)
{
    InstallSet(true);
    struct
    {
        const char* file;
        int mode;
        bool child1;
    } cases[] = {{"SUPER.VHD", 1, false}, {"CHILD1.VHD", 0, true}, {"CHILD.VHD", 0, false}, {"RESTORE.VHD", 2, false}};
    for (const auto& c : cases)
    {
        // Each case holds one set file open in another process, and lsof confirms the handle is
        // visible. The mode, the CHILD1 flag and the SUPER.VHD answer must then follow from which
        // file is open.
        const pid_t pid = Hold(F(c.file));
        EXPECT_EQ(::Run("lsof -t " + Q(F(c.file)) + " >/dev/null 2>&1"), 0) << c.file;
        EXPECT_EQ(m_Mng.GetVHDBootMode(), c.mode) << c.file;
        EXPECT_EQ(m_Mng.IsChild1(), c.child1) << c.file;
        EXPECT_EQ(CVHDBootMng::IsSuperUserOpened(m_Root), std::string(c.file) == "SUPER.VHD");
        Release(pid);
    }
    // After the last release nothing holds a set file, and the mode falls back to 0.
    EXPECT_NE(::Run("lsof -t " + Q(F("SUPER.VHD")) + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(m_Mng.GetVHDBootMode(), 0);
}

// The GRUB configuration, byte for byte, and what grub-script-check says.
TEST_F(BootVolumeTest, GrubConfiguration)
{
    InstallSet();
    const fs::path config = m_Root / "vboot/grub/grub.cfg";
    // The grub folder does not exist yet: the call fails and creates nothing.
    EXPECT_FALSE(CVHDBootMng::UpdateGrubConfig(F("base.vhd"), config, false));
    EXPECT_FALSE(fs::exists(config));
    fs::create_directories(config.parent_path());

    // Base, parent, image: four entries with CHILD.VHD first.
    ASSERT_TRUE(CreateVHDFile(F("mid ä.vhd"), F("base.vhd")));
    ASSERT_TRUE(CreateVHDFile(F("top_1.vhd"), F("mid ä.vhd")));
    // The entry lists CHILD.VHD, then the image, then each parent down to the base, all under
    // (hd0,1)/Boot and joined by semicolons.
    ASSERT_TRUE(CVHDBootMng::UpdateGrubConfig(F("top_1.vhd"), config, true));
    const std::string want = "set default=\"0\"\r\nset timeout=0\r\nmenuentry \"XP VHD\" {\r\n"
                             "vboot harddisk=\"(hd0,1)/Boot/CHILD.VHD;(hd0,1)/Boot/top_1.vhd;"
                             "(hd0,1)/Boot/mid ä.vhd;(hd0,1)/Boot/base.vhd\"\r\n}\r\n";
    EXPECT_EQ(ReadText(config), want);
    // The syntax is checked as well only where grub-script-check is installed.
    if (::Run("command -v grub-script-check >/dev/null") == 0)
        EXPECT_EQ(::Run("grub-script-check " + Q(config)), 0);

    ASSERT_TRUE(CVHDBootMng::UpdateGrubConfig(F("base.vhd"), config, false));
    EXPECT_EQ(ReadText(config), "set default=\"0\"\r\nset timeout=0\r\nmenuentry \"XP VHD\" {\r\n"
                                "vboot harddisk=\"(hd0,1)/Boot/CHILD.VHD;(hd0,1)/Boot/base.vhd\"\r\n}\r\n");

    const std::string before = ReadText(config);
    // Names with a quote, a semicolon, a dollar or a backslash are refused, and cmp confirms the
    // config kept its previous bytes.
    for (const char* bad : {"a\".vhd", "a;reboot.vhd", "$x.vhd", "a\\b.vhd"})
    {
        EXPECT_FALSE(CVHDBootMng::WriteGrubCfgVHD({"CHILD.VHD", bad}, config)) << bad;
        EXPECT_EQ(::Run("printf %s " + Q(fs::path(before)) + " | cmp -s - " + Q(config)), 0) << bad;
    }
}

TEST_F(BootVolumeTest, BootScriptEntryAndDisklessMarker)
{
    InstallSet();
    ISCSI_PARAMETER_ p;
    p.m_sComputerName = L"pc-7";
    p.m_sTargetIP = L"10.0.0.1";
    p.m_dwIP = 0x0A000007;
    p.m_dwMask = 0xFFFFFF00;
    p.m_dwGateway = 0x0A0000FE;
    // Without the script the call fails before it touches the diskless marker.
    RemoveFile(F("ip.ipxe"));
    EXPECT_FALSE(m_Mng.SetIPXEBootIP("pc-7", &p));  // unreadable script: marker untouched
    EXPECT_FALSE(fs::exists(F("diskless")));

    // Each round starts from a fresh two-entry script: the reader does not
    // take back a MAC-less entry that a save on a machine without that
    // adapter writes.
    // The first entry carries a MAC of this machine: a save keeps only such.
    const std::string mac =
        Trim(Shell("cat /sys/class/net/*/address 2>/dev/null | grep -v '^00:00:00:00:00:00$' | head -n 1"));
    if (mac.empty())
        GTEST_SKIP() << "no network adapter with a MAC";
    const auto fresh = [&] {
        CUsbBootISO script;
        script.AddComputer("one", "10.0.0.2", mac, "255.255.255.0", "10.0.0.254", "", "",
                           ISOBOOT_DISKLESS, "");
        script.AddComputer("two", "10.0.0.3", "52:54:00:00:00:02", "255.255.255.0", "10.0.0.254", "", "",
                           ISOBOOT_DISKLESS, "");
        return script.SaveScript(F("ip.ipxe"));
    };
    // For each value of m_nDisableBoot the script is rebuilt and the entry rewritten; the diskless
    // marker must exist except for 3 and 5.
    for (int mode : {0, 1, 2, 3, 4, 5})
    {
        ASSERT_TRUE(fresh());
        p.m_nDisableBoot = mode;
        EXPECT_TRUE(m_Mng.SetIPXEBootIP("pc-7", &p)) << mode;
        EXPECT_EQ(fs::exists(F("diskless")), mode != 3 && mode != 5) << mode;
    }
    CUsbBootISO back;
    ASSERT_TRUE(back.ReadScript(F("ip.ipxe")));
    ASSERT_EQ(back.m_Computers.size(), 2u);
    // The first entry, the one holding this machine's address, now carries the parameters' name
    // and address, and the second entry is kept.
    EXPECT_EQ(back.m_Computers.front().m_sHostName, "pc-7");
    EXPECT_EQ(back.m_Computers.front().m_sIP, "10.0.0.7");
    EXPECT_EQ(back.m_Computers.back().m_sHostName, "two");

    // A pushed disk: the script goes beside the file and the volume is forgotten.
    const fs::path pushed = m_Dir / "pushed";
    fs::create_directories(pushed);
    WriteText(pushed / "disk.img", "");
    EXPECT_TRUE(m_Mng.OnMulticastDiskEnd(pushed / "disk.img", "pc-7", &p));
    CUsbBootISO pushedScript;
    ASSERT_TRUE(pushedScript.ReadScript(pushed / "ip.ipxe"));
    ASSERT_EQ(pushedScript.m_Computers.size(), 1u);
    EXPECT_EQ(pushedScript.m_Computers.front().m_sHostName, "pc-7");
    EXPECT_TRUE(m_Mng.Volume().empty());
}

// A script without any computer section gains one entry, filled from the
// parameters; the rest of the script stays.
TEST_F(BootVolumeTest, ScriptWithoutComputerSectionsGainsOneEntry)
{
    InstallSet();
    ISCSI_PARAMETER_ p;
    p.m_sComputerName = L"pc-8";
    p.m_sTargetIP = L"10.0.0.1";
    p.m_dwIP = 0x0A000008;
    p.m_dwMask = 0xFFFFFF00;
    p.m_dwGateway = 0x0A0000FE;
    p.m_nDisableBoot = 3;
    // Without the script's head it is no script: refused, left as it was.
    WriteText(F("ip.ipxe"), "not a script\r\n");
    EXPECT_FALSE(m_Mng.SetIPXEBootIP("pc-8", &p));
    EXPECT_EQ(ReadText(F("ip.ipxe")), "not a script\r\n");
    for (const bool menu : {false, true})
    {
        // The head alone, or the menu of an empty model.
        if (menu)
            ASSERT_TRUE(CUsbBootISO().SaveScript(F("ip.ipxe")));
        else
            WriteText(F("ip.ipxe"), "#!ipxe\r\n");
        CUsbBootISO empty;
        // Neither form yields a computer to read, yet the update succeeds and adds one entry built
        // from the parameters.
        ASSERT_FALSE(empty.ReadScript(F("ip.ipxe")));
        ASSERT_TRUE(m_Mng.SetIPXEBootIP("pc-8", &p)) << menu;
        CUsbBootISO back;
        ASSERT_TRUE(back.ReadScript(F("ip.ipxe"))) << menu;
        ASSERT_EQ(back.m_Computers.size(), 1u);
        EXPECT_EQ(back.m_Computers.front().m_sHostName, "pc-8");
        EXPECT_EQ(back.m_Computers.front().m_sIP, "10.0.0.8");
        EXPECT_EQ(back.m_Computers.front().m_sGateway, "10.0.0.254");
    }
    // m_nDisableBoot is 3 here, so no diskless marker is made.
    EXPECT_FALSE(fs::exists(F("diskless")));
}

// The script files byte for byte, on a machine with two fixed adapters: a
// new entry replaces only the first computer's section.
TEST_F(BootVolumeTest, BootScriptFilesAgainstFixtures)
{
    InstallSet();
    ClientSystem().sDefaultDns1.clear();
    ClientSystem().sDefaultDns2.clear();
    // Two fixed adapters, with addresses ending in 01 and 02, and no default DNS make the written
    // scripts independent of the test machine.
    ClientSystem().readAdapters = [](CAdapterInfo& adapters) {
        for (int i = 0; i < 2; ++i)
        {
            auto adapter = boost::make_shared<AdapterNetwork>();
            const unsigned char mac[6] = {0x52, 0x54, 0, 0, 0, static_cast<unsigned char>(i + 1)};
            std::memcpy(adapter->m_Mac, mac, 6);
            adapter->m_nMacLength = 6;
            adapter->m_nBus = 3;
            adapter->m_nDevice = uint16_t(4 + i);
            adapter->m_nFunction = 1;
            adapters.m_Adapters.push_back(adapter);
        }
    };
    const fs::path fixtures = fs::path(ORVANE_TEST_SRC_DIR) / "fixtures";
    // two_entries.ipxe is the input; the results must match after_setipxe.ipxe and
    // after_multicast.ipxe byte for byte.
    fs::copy_file(fixtures / "two_entries.ipxe", F("ip.ipxe"), fs::copy_options::overwrite_existing);
    ISCSI_PARAMETER_ p;
    p.m_sComputerName = L"pc-7";
    p.m_sTargetIP = L"10.0.0.9";
    p.m_dwIP = 0x0A000007;
    p.m_dwMask = 0xFFFFFF00;
    p.m_dwGateway = 0x0A0000FE;
    p.m_dwDNS1 = 0x0A000035;
    p.m_dwDHCPIP = 0x0A000001;
    ASSERT_TRUE(m_Mng.SetIPXEBootIP("pc-7", &p));
    EXPECT_TRUE(SameBytes(F("ip.ipxe"), fixtures / "after_setipxe.ipxe"));
    const fs::path pushed = m_Dir / "pushed";
    fs::create_directories(pushed);
    WriteText(pushed / "disk.img", "");
    ASSERT_TRUE(m_Mng.OnMulticastDiskEnd(pushed / "disk.img", "pc-7", &p));
    EXPECT_TRUE(SameBytes(pushed / "ip.ipxe", fixtures / "after_multicast.ipxe"));
    // Without the file nothing is written and the volume stays known.
    ASSERT_TRUE(m_Mng.FindVHDBootVolume());
    EXPECT_TRUE(m_Mng.OnMulticastDiskEnd(m_Dir / "none.img", "pc-7", &p));
    EXPECT_FALSE(m_Mng.Volume().empty());
}

TEST_F(BootVolumeTest, WiringANewBaseAndBadInput)
{
    InstallSet();
    Base("new_7.vhd");
    fs::create_directories(m_Root / "vboot/grub");
    WriteText(m_Root / "vboot/grub/grub.cfg", "old\r\n");
    // A sorted md5sum of every Boot file, compared after each refused call to show nothing
    // changed.
    const std::string snapshot = Shell("cd " + Q(Boot()) + " && md5sum * | sort");

    std::list<fs::path> chain;
    uint8_t keep = 0;
    EXPECT_FALSE(m_Mng.SetVHDBootLastStep(F("missing.vhd"), F("missing2.vhd"), keep, false, chain, false));
    Base("fixed.vhd", "4M", "-o subformat=fixed");
    const std::string snapshotFixed = Shell("cd " + Q(Boot()) + " && md5sum * | sort");
    // A fixed-format VHD is refused as the new base and leaves the folder as it was.
    EXPECT_FALSE(m_Mng.SetVHDBootLastStep(F("fixed.vhd"), F("fixed.vhd"), keep, false, chain, false));
    EXPECT_EQ(Shell("cd " + Q(Boot()) + " && md5sum * | sort"), snapshotFixed);
    RemoveFile(F("fixed.vhd"));
    EXPECT_EQ(Shell("cd " + Q(Boot()) + " && md5sum * | sort"), snapshot);
    EXPECT_FALSE(m_Mng.SetVHDBootAfterUpload(F("missing.vhd"), false, keep));
    EXPECT_EQ(Shell("cd " + Q(Boot()) + " && md5sum * | sort"), snapshot);

    keep = 1;
    chain = {"new_7.vhd"};
    // keep 1 leads to the keep1 marker; chain is read and written, and comes back with CHILD.VHD
    // at its front.
    ASSERT_TRUE(m_Mng.SetVHDBootLastStep(F("new_7.vhd"), F("new.vhd"), keep, false, chain, false));
    for (const char* name : {"CHILD.VHD", "CHILD_BAK.VHD", "SUPER.VHD"})
    {
        EXPECT_EQ(Parent(F(name)), "new_7.vhd") << name;
        EXPECT_EQ(VhdiParent(F(name)), "new_7.vhd") << name;
    }
    EXPECT_EQ(LastWriteTime(F("SUPER.VHD")), LastWriteTime(F("CHILD_BAK.VHD")));
    EXPECT_TRUE(fs::exists(F("keep1")));
    EXPECT_EQ(chain.front(), "CHILD.VHD");
    EXPECT_EQ(ReadText(m_Root / "vboot/grub/grub.cfg"),
              "set default=\"0\"\r\nset timeout=0\r\nmenuentry \"XP VHD\" {\r\n"
              "vboot harddisk=\"(hd0,1)/Boot/CHILD.VHD;(hd0,1)/Boot/new_7.vhd\"\r\n}\r\n");
}

// Bases whose parents lead back (a.vhd over b.vhd over a.vhd), or through
// a file of the set (c.vhd over CHILD_BAK.VHD; SUPER.VHD over d.vhd over
// SUPER.VHD): refused, nothing on the volume changed, no walk without end.
TEST_F(BootVolumeTest, ParentLoopsAreRefusedAndChangeNothing)
{
    InstallSet();
    fs::create_directories(m_Root / "vboot/grub");
    WriteText(m_Root / "vboot/grub/grub.cfg", "old\r\n");
    ASSERT_TRUE(CreateVHDFile(F("b.vhd"), F("base.vhd")));
    ASSERT_TRUE(CreateVHDFile(F("a.vhd"), F("b.vhd")));
    {
        // a.vhd was made over b.vhd; rewiring b.vhd onto a.vhd closes the loop.
        CVHD a;
        ASSERT_TRUE(a.Open(F("a.vhd"), true));
        ASSERT_TRUE(ChangeParentVHDFile(F("b.vhd"), &a));
    }
    ASSERT_EQ(Parent(F("b.vhd")), "a.vhd");
    // c.vhd sits over CHILD_BAK.VHD, a file of the set itself.
    ASSERT_TRUE(CreateVHDFile(F("c.vhd"), F("CHILD_BAK.VHD")));
    // Hashes the Boot files and the GRUB config together, so a write to either shows up.
    const auto state = [&] { return Shell("cd " + Q(Boot()) + " && md5sum * " + Q(m_Root / "vboot/grub/grub.cfg")); };
    const std::string before = state();
    for (const char* name : {"a.vhd", "c.vhd"})
    {
        std::list<fs::path> chain;
        uint8_t keep = 1;
        // Each wiring call and the SUPER.VHD creator must refuse both bases and stop rather than
        // walk the loop.
        EXPECT_FALSE(m_Mng.SetVHDBootLastStep(F(name), F(name), keep, false, chain, false)) << name;
        EXPECT_FALSE(m_Mng.SetVHDBootAfterUpload(F(name), false, keep)) << name;
        EXPECT_FALSE(CVHDBootMng::CreateSuperVHDFile(F(name))) << name;
        EXPECT_EQ(state(), before) << name;
    }
    ASSERT_TRUE(CreateVHDFile(F("d.vhd"), F("SUPER.VHD")));
    {
        CVHD d;
        ASSERT_TRUE(d.Open(F("d.vhd"), true));
        ASSERT_TRUE(ChangeParentVHDFile(F("SUPER.VHD"), &d));
    }
    // Setting up the loop itself changed files, so a new snapshot is the reference.
    const std::string looped = state();
    EXPECT_FALSE(m_Mng.RestoreSuperVHD());
    EXPECT_EQ(state(), looped);
}

TEST_F(BootVolumeTest, RenewalOfTheNextBootFile)
{
    InstallSet();
    // Same size and time: nothing copied.
    const int64_t restoreTime = LastWriteTime(F("RESTORE.VHD"));
    // true renews RESTORE.VHD and false the children; with size and time equal to CHILD_BAK.VHD's,
    // nothing is copied.
    m_Mng.RestoreVHDWhenNormalAndRestoreBoot(true);
    EXPECT_EQ(LastWriteTime(F("RESTORE.VHD")), restoreTime);
    // Equal times, other sizes: renewed, and the copy keeps CHILD_BAK.VHD's time.
    {
        const std::string bytes = ReadText(F("RESTORE.VHD"));
        WriteText(F("RESTORE.VHD"), bytes + std::string(512, '\0'));
        LastWriteTime(F("RESTORE.VHD"), std::time_t(LastWriteTime(F("CHILD_BAK.VHD"))));
    }
    m_Mng.RestoreVHDWhenNormalAndRestoreBoot(true);
    EXPECT_TRUE(SameBytes(F("RESTORE.VHD"), F("CHILD_BAK.VHD")));
    EXPECT_EQ(LastWriteTime(F("RESTORE.VHD")), LastWriteTime(F("CHILD_BAK.VHD")));
    // Other time: CHILD.VHD renewed; CHILD1.VHD only on a GRUB 2 volume.
    WriteText(F("CHILD.VHD"), "used");
    WriteText(F("CHILD1.VHD"), "used");
    // CHILD.VHD differs in time and is renewed; CHILD1.VHD stays until memdisk.tar marks the
    // volume as GRUB 2.
    m_Mng.RestoreVHDWhenNormalAndRestoreBoot(false);
    EXPECT_TRUE(SameBytes(F("CHILD.VHD"), F("CHILD_BAK.VHD")));
    EXPECT_EQ(ReadText(F("CHILD1.VHD")), "used");
    fs::create_directories(m_Root / "boot/grub");
    WriteText(m_Root / "boot/grub/memdisk.tar", "");
    m_Mng.RestoreVHDWhenNormalAndRestoreBoot(false);
    EXPECT_TRUE(SameBytes(F("CHILD1.VHD"), F("CHILD_BAK.VHD")));
    EXPECT_EQ(CVHDBootMng::GetCurrentChildVHD(Boot(), true), F("CHILD1.VHD"));  // equal sizes
    // With these flags only the loose base is listed; the other flags list all five set files.
    const auto images = CVHDBootMng::FindVHDImage(Boot(), false, true, false);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images.front(), F("base.vhd"));
    EXPECT_EQ(CVHDBootMng::FindVHDImage(Boot(), true, false, true).size(), 5u);
}

TEST_F(BootVolumeTest, WiringAnUploadedImage)
{
    InstallSet();
    ASSERT_TRUE(CreateVHDFile(F("up_3.vhd"), F("base.vhd")));
    fs::create_directories(m_Root / "vboot/grub");
    WriteText(m_Root / "vboot/grub/grub.cfg", "old\r\n");
    uint8_t keep = 1;
    ASSERT_TRUE(m_Mng.SetVHDBootAfterUpload(F("up_3.vhd"), false, keep));
    for (const char* name : {"CHILD.VHD", "CHILD_BAK.VHD", "SUPER.VHD"})
    {
        EXPECT_EQ(Parent(F(name)), "up_3.vhd") << name;
        EXPECT_EQ(VhdiParent(F(name)), "up_3.vhd") << name;
    }
    EXPECT_EQ(Parent(F("up_3.vhd")), "base.vhd");
    EXPECT_EQ(Parent(F("RESTORE.VHD")), "base.vhd");  // not a restore boot
    EXPECT_EQ(LastWriteTime(F("SUPER.VHD")), LastWriteTime(F("CHILD_BAK.VHD")));
    EXPECT_TRUE(fs::exists(F("keep1")));
    EXPECT_EQ(ReadText(m_Root / "vboot/grub/grub.cfg"),
              "set default=\"0\"\r\nset timeout=0\r\nmenuentry \"XP VHD\" {\r\n"
              "vboot harddisk=\"(hd0,1)/Boot/CHILD.VHD;(hd0,1)/Boot/up_3.vhd;(hd0,1)/Boot/base.vhd\"\r\n}\r\n");
}

// A power cut after each write step in turn: every set file opens with the
// old or the new parent, and the menu holds the old or the new text.
TEST_F(BootVolumeTest, CutsAfterEachWrite)
{
    InstallSet();
    Base("new_9.vhd");
    WriteText(m_Root / "menu.lst", "default 0\r\n");
    // cp -a keeps the write times that the renewal rules compare.
    const std::string setCopy = m_Dir.File("pristine");
    ASSERT_EQ(::Run("cp -a " + Q(Boot()) + " " + setCopy), 0);

    using Op = std::function<void(CVHDBootMng&)>;
    const std::vector<std::pair<std::string, Op>> ops = {
        {"last step", [](CVHDBootMng& m) {
             std::list<fs::path> chain;
             uint8_t keep = 0;
             // An empty second name is passed, and the image is named through GetBootVHDFile.
             m.SetVHDBootLastStep(m.GetBootVHDFile(L"new_9.vhd"), "", keep, false, chain, false);
         }},
        {"last step restore", [](CVHDBootMng& m) {
             std::list<fs::path> chain;
             uint8_t keep = 0;
             m.SetVHDBootLastStep(m.GetBootVHDFile(L"new_9.vhd"), "", keep, true, chain, false);
         }},
        {"restore super", [](CVHDBootMng& m) { m.RestoreSuperVHD(); }},
        {"super user restore", [](CVHDBootMng& m) { m.ChangeToSuperUser(true, true); }},
        {"after upload", [](CVHDBootMng& m) {
             uint8_t keep = 0;
             m.SetVHDBootAfterUpload(m.GetBootVHDFile(L"new_9.vhd"), false, keep);
         }},
        {"menu word", [](CVHDBootMng& m) { ChangeFileWord(m.Volume() / "menu.lst", "DEFAULT 0", "default 1"); }},
    };
    for (const auto& [label, op] : ops)
    {
        // How many steps the operation makes when nothing cuts it.
        int steps = 0;
        // Counting pass: the comma operator counts each step and still answers true, letting every
        // write through.
        SetBootFileFault([&](int, const fs::path&) { return ++steps, true; });
        op(m_Mng);
        SetBootFileFault(nullptr);
        ASSERT_GT(steps, 0) << label;
        // For each cut the pristine set and menu are restored first; the hook then lets the first
        // cut steps through and fails the next one.
        for (int cut = 0; cut < steps; ++cut)
        {
            ASSERT_EQ(::Run("rm -rf " + Q(Boot()) + " && cp -a " + setCopy + " " + Q(Boot())), 0);
            WriteText(m_Root / "menu.lst", "default 0\r\n");
            ASSERT_TRUE(m_Mng.FindVHDBootVolume());
            int seen = 0;
            SetBootFileFault([&](int, const fs::path&) { return seen++ < cut; });
            op(m_Mng);
            SetBootFileFault(nullptr);
            const std::string where = label + " cut " + std::to_string(cut);
            ASSERT_TRUE(m_Mng.FindVHDBootVolume());  // the sweep of the next start
            EXPECT_EQ(Shell("ls -a " + Q(Boot()) + " " + Q(m_Root) + " | grep -c orvrepl"), "0\n") << where;
            for (const char* name : kSetFiles)
                EXPECT_TRUE(fs::exists(F(name))) << where << " " << name;
            // Every set file must have either the old or the new base as parent, in both readers.
            ExpectSetWhole({"base.vhd", "new_9.vhd"}, where);
            const std::string menu = ReadText(m_Root / "menu.lst");
            // The menu edit is either whole or absent too.
            EXPECT_TRUE(menu == "default 0\r\n" || menu == "default 1\r\n") << where;
        }
    }
}

// The copy and its kill: a process renewing a child killed at random moments
// leaves the old or the new file.
TEST_F(BootVolumeTest, KilledCopyLeavesAWholeFile)
{
    InstallSet();
    // A large CHILD_BAK.VHD makes the copy take a while.
    Base("big.vhd", "64G");
    ASSERT_TRUE(CreateVHDFile(F("CHILD_BAK.VHD"), F("big.vhd")));
    // 1 MiB of c bytes, so the old content is easy to tell apart from a copy.
    WriteText(F("CHILD.VHD"), std::string(1 << 20, 'c'));
    const std::string old = ReadText(F("CHILD.VHD"));
    for (int delay : {0, 200, 1000, 3000, 10000})
    {
        // The child renews CHILD.VHD in a loop until it is killed after 0 to 10 ms.
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            for (;;)
                ReplaceFileByCopy(F("CHILD_BAK.VHD"), F("CHILD.VHD"));
        }
        ::usleep(useconds_t(delay));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        const std::string now = ReadText(F("CHILD.VHD"));
        // Whenever the kill lands, CHILD.VHD holds either the old bytes or a full copy.
        EXPECT_TRUE(now == old || SameBytes(F("CHILD.VHD"), F("CHILD_BAK.VHD"))) << delay;
        // Clears any temporary the kill left before the next round.
        SweepBootReplaceLeftovers(Boot());
    }
}

// No room for the copy: false, the old file whole.
TEST_F(BootVolumeTest, NoSpaceLeavesTheSetIntact)
{
    if (!m_Loop || m_Loop->MountPoint().empty())
        GTEST_SKIP() << "needs the private mount namespace of the loop volume";
    const fs::path small = m_Dir / "small";
    fs::create_directories(small / "Boot");
    // An 8 MB tmpfs; mounting it needs the private mount namespace, hence the skip above.
    ASSERT_EQ(::Run("mount -t tmpfs -o size=8M tmpfs " + Q(small)), 0);
    // Made again because the mount hides the folder made before it.
    fs::create_directories(small / "Boot");
    ClientSystem().sHostRoot = small.string();
    m_Root = small;
    InstallSet();
    Base("big.vhd", "500G");
    // Rebuilds the children over big.vhd while SUPER.VHD stays over base.vhd, which is why both
    // bases are allowed below.
    ASSERT_TRUE(CVHDBootMng::CreateChildVHDFile(F("big.vhd"), true));  // about 1 MB each
    ASSERT_TRUE(m_Mng.FindVHDBootVolume());
    WriteText(F("RESTORE.VHD"), "x");
    // dd runs until the disk is full and so fails; truncating the filler then frees only 64 KiB,
    // far less than the roughly 1 MB each child takes.
    ASSERT_NE(::Run("dd if=/dev/zero of=" + Q(small / "fill") + " bs=4k 2>/dev/null"), 0);  // until full
    ASSERT_EQ(::Run("truncate -s -65536 " + Q(small / "fill")), 0);
    // The copy fails and RESTORE.VHD keeps its one-byte content.
    EXPECT_FALSE(ReplaceFileByCopy(F("CHILD_BAK.VHD"), F("RESTORE.VHD")));
    EXPECT_TRUE(ReadText(F("RESTORE.VHD")) == "x");
    const std::string before = Shell("cd " + Q(Boot()) + " && md5sum *.VHD | sort");
    EXPECT_FALSE(CVHDBootMng::CreateChildVHDFile(F("big.vhd"), false));
    EXPECT_EQ(Shell("cd " + Q(Boot()) + " && md5sum *.VHD | sort"), before);
    // Removed before the parent check, since its content is not a VHD.
    RemoveFile(F("RESTORE.VHD"));
    ExpectSetWhole({"big.vhd", "base.vhd"}, "no space");
    EXPECT_EQ(Shell("ls -a " + Q(Boot()) + " | grep -c orvrepl"), "0\n");
    ::Run("umount " + Q(small));
}
}  // namespace
