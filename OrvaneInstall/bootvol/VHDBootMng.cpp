/*
 * Keeps the VHD boot set on a host volume: five VHD files in a boot folder located by its ip.ipxe
 * script, marker files that select keep and diskless modes, and the menu.lst and grub.cfg files
 * the boot loaders read. FindVHDBootVolume must succeed first, as most members return early unless
 * Known() holds. Files are replaced by writing a sibling named with kBootReplaceSuffix, syncing
 * it, renaming it over the target and syncing the folder; leftovers of cut replacements are swept
 * when the volume is found. GetVHDBootMode records the child in use in m_bChild1, which later
 * renewals read.
 */
#include "OrvaneInstall/bootvol/VHDBootMng.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringformat.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "OrvaneInstall/boot/BootParameter.h"
#include "OrvaneInstall/boot/UsbBootISO.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "OrvaneInstall/transfer/DiskImage.h"
#include "OrvaneInstall/transfer/ImageName.h"
#include "OrvaneInstall/vhd/VHD.h"

namespace fs = boost::filesystem;

namespace
{
// The same five names as the narrow constants below, in wide form for IsDefaultName; the two lists
// must stay in step.
const wchar_t* const kDefaultNames[] = {L"CHILD.VHD", L"CHILD1.VHD", L"CHILD_BAK.VHD", L"SUPER.VHD", L"RESTORE.VHD"};
const char* const kChild = "CHILD.VHD";
const char* const kChild1 = "CHILD1.VHD";
const char* const kChildBak = "CHILD_BAK.VHD";
const char* const kSuper = "SUPER.VHD";
const char* const kRestore = "RESTORE.VHD";
// Relative to the volume root, not to the boot folder.
const char* const kGrubCfg = "vboot/grub/grub.cfg";

// A function-local static, so the hook exists on first use. It starts empty, and then no step ever
// halts.
BootFileFault& Fault()
{
    static BootFileFault fault;
    return fault;
}

// True means go on. A hook returning false halts the replacement at that step and leaves its files
// as they are.
bool Step(int step, const fs::path& target)
{
    return !Fault() || Fault()(step, target);
}

bool SyncFolder(const fs::path& folder)
{
    // An empty parent path means the file sits in the current directory.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size != 0)
    {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        // A zero-byte write counts as a failure, so the loop cannot spin.
        if (done <= 0)
            return false;
        data += done;
        size -= size_t(done);
    }
    return true;
}

// The temporary file is complete and synced: rename it over the target and
// sync the folder. A fault stop leaves the temporary file as a cut would.
bool Commit(const fs::path& temp, const fs::path& to)
{
    // Step 1 halts before the rename, and step 2 after the rename but before the folder sync. If
    // the rename fails, the temp file is removed. After a successful rename the target already
    // holds the new data, even if the folder sync then fails and false is returned.
    if (!Step(1, to))
        return false;
    if (::rename(temp.c_str(), to.c_str()) != 0)
    {
        ::unlink(temp.c_str());
        return false;
    }
    if (!Step(2, to))
        return false;
    return SyncFolder(to.parent_path());
}

bool FsyncPath(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A VHD file made under the temporary name, then moved over the target.
template <class F>
bool CreateReplacing(const fs::path& target, F create)
{
    // A temp file left by an earlier run is removed first, so the create starts from nothing.
    const fs::path temp = BootReplaceTemp(target);
    ::unlink(temp.c_str());
    if (!create(temp))
    {
        ::unlink(temp.c_str());
        return false;
    }
    // Halting at step 0 leaves the unsynced temp file in place, where a later sweep removes it.
    if (!Step(0, target))
        return false;
    if (!FsyncPath(temp))
    {
        ::unlink(temp.c_str());
        return false;
    }
    return Commit(temp, target);
}

bool HasVhdExtension(const fs::path& path)
{
    return wstringicmp(path.extension().wstring(), L".vhd") == 0;
}

bool RegularFile(const fs::path& path)
{
    boost::system::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool SetTimeLike(const fs::path& target, const fs::path& like)
{
    const int64_t time = LastWriteTime(like);
    // False when the source's time cannot be read; the target's time is then left unchanged.
    return time != LastWriteTimeError && LastWriteTime(target, std::time_t(time));
}

// Last-write time of an image: its index's time when set, else the file's.
bool ImageDiffers(const fs::path& a, const fs::path& b)
{
    // A file that fails to open counts as differing, so the caller renews it.
    CDiskImage one(a), two(b);
    if (!one.Open(true) || !two.Open(true))
        return true;
    return one.GetLastWriteTime() != two.GetLastWriteTime() || one.m_nSize != two.m_nSize;
}
}  // namespace

void SetBootFileFault(BootFileFault fault)
{
    Fault() = std::move(fault);
}

fs::path BootReplaceTemp(const fs::path& to)
{
    // Example: /x/CHILD.VHD becomes /x/CHILD.VHD followed by kBootReplaceSuffix. The temp stays in
    // the same folder, so the rename never crosses file systems.
    return to.parent_path() / (to.filename().string() + kBootReplaceSuffix);
}

bool ReplaceFileByCopy(const fs::path& from, const fs::path& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    // Only a regular source file is copied. Any failure before the commit leaves the target
    // untouched.
    if (in == -1 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
    {
        if (in != -1)
            ::close(in);
        return false;
    }
    const fs::path temp = BootReplaceTemp(to);
    ::unlink(temp.c_str());
    // O_EXCL after the unlink makes sure this call created the temp. The temp takes the source's
    // permission bits.
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out == -1)
    {
        ::close(in);
        return false;
    }
    // Copies in 1 MiB reads and retries reads cut short by a signal. A read error discards the
    // temp.
    std::vector<char> buffer(1u << 20);
    bool ok = true;
    for (;;)
    {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ok = false;
        if (got <= 0)
            break;
        if (!WriteAll(out, buffer.data(), size_t(got)))
        {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (ok)
    {
        // The copy takes the source's access and modification times.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ok = ::futimens(out, times) == 0 && ::fsync(out) == 0;
    }
    ::close(out);
    if (!ok)
    {
        ::unlink(temp.c_str());
        return false;
    }
    if (!Step(0, to))
        return false;
    return Commit(temp, to);
}

bool ReplaceFileBytes(const fs::path& to, const void* data, size_t size)
{
    const fs::path temp = BootReplaceTemp(to);
    ::unlink(temp.c_str());
    struct stat st{};
    // A new file gets 0644, while an existing target keeps its permission bits.
    const mode_t mode = ::stat(to.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out == -1)
        return false;
    bool ok = WriteAll(out, static_cast<const char*>(data), size) && ::fsync(out) == 0;
    ::close(out);
    if (!ok)
    {
        ::unlink(temp.c_str());
        return false;
    }
    if (!Step(0, to))
        return false;
    return Commit(temp, to);
}

void SweepBootReplaceLeftovers(const fs::path& folder)
{
    boost::system::error_code ec;
    const std::string suffix = kBootReplaceSuffix;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        const std::string name = it->path().filename().string();
        // Only names that end with the suffix and are longer than it are removed, so a file named
        // exactly the suffix stays.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        {
            ORVANE_LOG(L"Remove interrupted boot file replacement: " << it->path().wstring());
            ::unlink(it->path().c_str());
        }
    }
}

bool ChangeToMode_(bool on, const std::wstring& name, const fs::path& folder)
{
    const fs::path marker = folder / name;
    // The marker file's presence means the mode is on. When that already matches the request,
    // nothing is written.
    if (RegularFile(marker) == on)
        return true;
    return on ? CreateBinaryFile(marker, 0) : RemoveFile(marker);
}

bool ChangeToDisklessMode_(bool on, const fs::path& folder, unsigned* error)
{
    const bool ok = ChangeToMode_(on, L"diskless", folder);
    if (!ok && error != nullptr)
        *error = CVHDBootMng::kInstallErrorDiskless;
    return ok;
}

// Replaces every non-overlapping match of from, with case ignored, scanning left to right. It then
// rewrites the whole file even when nothing matched. Example: "Default 0" with from "default 0"
// and to "default 1" becomes "default 1". An empty from copies the text unchanged, and a missing
// file gives false.
bool ChangeFileWord(const fs::path& path, const std::string& from, const std::string& to)
{
    if (!RegularFile(path))
        return false;
    std::vector<char> data;
    if (!ReadBinaryFile(path, data))
        return false;
    std::string text(data.begin(), data.end()), result;
    result.reserve(text.size());
    const auto upper = [](char c) { return char(std::toupper(static_cast<unsigned char>(c))); };
    size_t at = 0;
    while (at < text.size())
    {
        bool match = !from.empty() && at + from.size() <= text.size();
        for (size_t i = 0; match && i < from.size(); ++i)
            match = upper(text[at + i]) == upper(from[i]);
        if (match)
        {
            result += to;
            at += from.size();
        }
        else
            result += text[at++];
    }
    return ReplaceFileBytes(path, result.data(), result.size());
}

// ---- The boot volume ----------------------------------------------------

bool CVHDBootMng::FindVHDBootVolume()
{
    m_VHDVolume.clear();
    return FindVHDBootVolume(m_VHDVolume, &m_BootFolder);
}

bool CVHDBootMng::FindVHDBootVolume(fs::path& volume, std::wstring* folder)
{
    // The boot folder is "Boot", or "boot" when only that one holds ip.ipxe. When neither holds
    // it, volume and folder are left unchanged.
    const fs::path host = ClientSystem().sHostRoot;
    std::wstring name = L"Boot";
    if (!RegularFile(host / name / "ip.ipxe"))
    {
        name = L"boot";
        if (!RegularFile(host / name / "ip.ipxe"))
            return false;
    }
    volume = host;
    if (folder != nullptr)
        *folder = name;
    ORVANE_LOG(L"Find vhd boot volume: " << host.wstring());
    // Interrupted replacements of an earlier run.
    SweepBootReplaceLeftovers(host / name);
    // The host root holds menu.lst and the third folder holds grub.cfg; both are rewritten by
    // replacement too.
    SweepBootReplaceLeftovers(host);
    SweepBootReplaceLeftovers((host / kGrubCfg).parent_path());
    return true;
}

fs::path CVHDBootMng::GetRootFolder() const
{
    return m_VHDVolume / m_BootFolder;
}

fs::path CVHDBootMng::GetBootVHDFile(const std::wstring& name) const
{
    return GetRootFolder() / name;
}

namespace
{
// A file the set is to hang from: its chain must end (no file twice, at most
// kMaxChainFiles) and hold none of the set's own files, or re-pointing a set
// file at it closes a loop that every later reader walks.
bool UsableAsBase(const fs::path& image)
{
    std::vector<fs::path> seen;
    fs::path current = image;
    for (size_t n = 0; n < kMaxChainFiles; ++n)
    {
        // Checked before anything else, so the starting image itself is refused if it carries a
        // set name.
        if (CVHDBootMng::IsDefaultName(current.filename().wstring()))
        {
            ORVANE_LOG(L"Refused as a base, its chain holds a file of the set: " << image.wstring() << L" -> "
                                                                                 << current.wstring());
            return false;
        }
        boost::system::error_code ec;
        // Canonical paths catch a loop that returns to a file under a different spelling.
        const fs::path key = fs::canonical(current, ec);
        if (ec)
            return true;  // a missing ancestor ends the chain
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
        {
            ORVANE_LOG(L"Refused as a base, its parents lead back to " << current.wstring() << L": "
                                                                       << image.wstring());
            return false;
        }
        seen.push_back(key);
        CVHD vhd;
        // A file that cannot be opened, or has no parent, ends the chain and is accepted.
        if (!vhd.Open(current, true) || vhd.ParentName().empty())
            return true;
        // A parent name is resolved against the folder of the file that names it.
        current = current.parent_path() / vhd.ParentName();
    }
    ORVANE_LOG(L"Refused as a base, its chain is longer than " << kMaxChainFiles << L" files: " << image.wstring());
    return false;
}
}  // namespace

bool CVHDBootMng::IsDefaultName(const std::wstring& name)
{
    // Case is ignored, so child.vhd counts as a set name.
    return std::any_of(std::begin(kDefaultNames), std::end(kDefaultNames),
                       [&](const wchar_t* n) { return wstringicmp(name, n) == 0; });
}

void CVHDBootMng::CleanTmpFiles_S(const fs::path& folder)
{
    boost::system::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        const fs::path file = it->path();
        // Only files named like X.vhd.tmp are taken. Their X.vhd.tmp.sha1 companion is removed
        // only after the temp file itself was removed.
        if (wstringicmp(file.extension().wstring(), L".tmp") != 0 || !HasVhdExtension(file.stem()))
            continue;
        if (::unlink(file.c_str()) != 0)
            continue;
        ::unlink((file.string() + ".sha1").c_str());
        ORVANE_LOG(L"RefreshVhdList, Remove temp vhd file:  " << file.wstring());
    }
}

bool CVHDBootMng::CheckVHDVolumeFreeSpace(uint64_t a, uint64_t b, uint64_t c)
{
    unsigned long long total = 0, free = 0;
    if (!Known() || !FileSystemFreeSize(m_VHDVolume.wstring(), total, free))
        return false;
    // True when free space plus a exceeds b plus c. False when the volume is unknown or its free
    // space cannot be read.
    return a + free > b + c;
}

bool CVHDBootMng::GetCheckVHDVolumeFreeSpace(uint64_t& total, uint64_t& free, uint64_t threshold)
{
    if (!Known())
        return false;
    // Zeroed before the query, so a failed query reports zeros. An unknown volume leaves both
    // values untouched.
    total = free = 0;
    unsigned long long t = 0, f = 0;
    if (!FileSystemFreeSize(m_VHDVolume.wstring(), t, f))
        return false;
    total = t;
    free = f;
    // The test is strict: free space equal to the threshold gives false.
    return free > threshold;
}

void CVHDBootMng::CheckVHDUpdateStatus(const fs::path& image1, const fs::path& image2, int& status)
{
    if (!Known())
        return;
    CVHD bak;
    if (!bak.Open(GetBootVHDFile(L"CHILD_BAK.VHD"), true))
        return;
    const fs::path parent = bak.ParentName();
    ORVANE_LOG(L"RefreshVhdList, ChildBak VHD Parent: " << parent.wstring());
    // status is left unchanged when the volume is unknown or a file fails to open. It is set to 2
    // when CHILD_BAK's parent is neither image. Further down it is set to 4 when the child in use
    // shares that parent, and 3 when it does not.
    if (parent != image1 && parent != image2)
    {
        status = 2;
        return;
    }
    CVHD child;
    // The child in use is chosen by m_bChild1, which GetVHDBootMode sets.
    if (!child.Open(GetBootVHDFile(m_bChild1 ? L"CHILD1.VHD" : L"CHILD.VHD"), true))
        return;
    ORVANE_LOG(L"RefreshVhdList, Child VHD Parent: " << child.ParentName().wstring());
    status = child.ParentName() == parent ? 4 : 3;
}

bool CVHDBootMng::IsNeedUploadSuperImage(bool mark)
{
    if (!Known())
        return false;
    CDiskImage bak(GetBootVHDFile(L"CHILD_BAK.VHD"));
    CDiskImage super(GetBootVHDFile(L"SUPER.VHD"));
    // SUPER is opened writable so that a pending time can be saved into it.
    if (!bak.Open(true) || !super.Open(false))
        return false;
    const uint64_t bakTime = bak.GetLastWriteTime();
    // An upload is needed when CHILD_BAK and SUPER differ in last-write time or in size.
    const bool need = bakTime != super.GetLastWriteTime() || bak.m_nSize != super.m_nSize;
    if (need && mark)
    {
        // With mark set, CHILD_BAK's time is recorded in SUPER as pending before both files are
        // closed.
        super.m_nPendingTime = bakTime;
        super.Close(false, false);
    }
    bak.Close(true, false);
    super.Close(true, false);
    return need;
}

bool CVHDBootMng::RestoreSuperVHD()
{
    if (!Known())
        return false;
    const fs::path superPath = GetBootVHDFile(L"SUPER.VHD");
    fs::path parentName;
    {
        CVHD super;
        if (super.Open(superPath, true))
            parentName = super.ParentName();
    }
    if (parentName.empty())
        return false;
    // A relative parent name is taken from the boot folder.
    const fs::path parentPath = parentName.is_absolute() ? parentName : GetRootFolder() / parentName;
    CVHD parent;
    if (!UsableAsBase(parentPath) || !parent.Open(parentPath, true))
        return false;
    // SUPER is rebuilt as a new child of its former parent. On success its pending time is then
    // marked.
    const bool ok =
        CreateReplacing(superPath, [&](const fs::path& temp) { return CreateVHDFile(temp, &parent); });
    if (ok)
        IsNeedUploadSuperImage(true);
    return ok;
}

bool CVHDBootMng::CreateChildVHDFile(const fs::path& base, bool child1)
{
    const fs::path folder = base.parent_path();
    // CHILD is made from base, and each other file is a byte copy of it, so they all share its
    // parent. CHILD1 is copied only when child1 is set. The first failure stops the later copies.
    const fs::path child = folder / kChild;
    if (!UsableAsBase(base) ||
        !CreateReplacing(child, [&](const fs::path& temp) { return CreateVHDFile(temp, base); }))
        return false;
    if (child1 && !ReplaceFileByCopy(child, folder / kChild1))
        return false;
    if (!ReplaceFileByCopy(child, folder / kChildBak))
        return false;
    return ReplaceFileByCopy(child, folder / kRestore);
}

bool CVHDBootMng::CreateSuperVHDFile(const fs::path& base)
{
    const fs::path folder = base.parent_path();
    if (!UsableAsBase(base) ||
        !CreateReplacing(folder / kSuper, [&](const fs::path& temp) { return CreateVHDFile(temp, base); }))
        return false;
    // The result is that of the time copy. It fails when CHILD_BAK is missing, and SUPER has
    // already been replaced by then.
    return SetTimeLike(folder / kSuper, folder / kChildBak);
}

bool CVHDBootMng::FixChild1VHDFile(const fs::path& path)
{
    const fs::path folder = path.parent_path();
    // Only a missing CHILD1 is filled, and only from an existing CHILD_BAK. In every other case
    // the call returns true and changes nothing.
    if (!RegularFile(folder / kChild1) && RegularFile(folder / kChildBak))
        return ReplaceFileByCopy(folder / kChildBak, folder / kChild1);
    return true;
}

bool CVHDBootMng::IsInstalledVHDBoot(const fs::path& folder)
{
    // CHILD1 is not required.
    return RegularFile(folder / kChild) && RegularFile(folder / kSuper) && RegularFile(folder / kChildBak) &&
           RegularFile(folder / kRestore);
}

bool CVHDBootMng::IsVHDBootVolume(const fs::path& volume)
{
    CUsbBootISO script;
    // Only the capitalised Boot folder is checked here.
    return script.ReadScript(volume / "Boot" / "ip.ipxe") && IsInstalledVHDBoot(volume / "Boot");
}

bool CVHDBootMng::IsSuperUserOpened(const fs::path& volume)
{
    return CheckOpenedFile(volume / "Boot" / kSuper);
}

std::vector<fs::path> CVHDBootMng::FindVHDImage(const fs::path& folder, bool defaultNames, bool bySize,
                                                bool byTime)
{
    struct Item
    {
        fs::path path;
        int64_t size, time;
    };
    std::vector<Item> items;
    boost::system::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        const fs::path file = it->path();
        // Keeps .vhd files (case ignored) whose set-name status matches defaultNames. True lists
        // the set's own files; false lists the other images.
        if (!RegularFile(file) || !HasVhdExtension(file) || IsDefaultName(file.filename().wstring()) != defaultNames)
            continue;
        items.push_back({file, FileSize(file), LastWriteTime(file)});
    }
    // Both sorts are descending and stable. With both flags, time is the main key and size breaks
    // ties.
    if (bySize)
        std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.size > b.size; });
    if (byTime)
        std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.time > b.time; });
    std::vector<fs::path> out;
    for (auto& item : items)
        out.push_back(std::move(item.path));
    return out;
}

fs::path CVHDBootMng::GetCurrentChildVHD(const fs::path& folder, bool larger)
{
    const fs::path child = folder / kChild, child1 = folder / kChild1;
    const bool has = RegularFile(child), has1 = RegularFile(child1);
    if (has && has1)
    {
        const int64_t a = FileSize(child), b = FileSize(child1);
        // When both files exist, larger picks the bigger one and otherwise the smaller one. Equal
        // sizes pick CHILD1 either way.
        return (larger ? a > b : a < b) ? child : child1;
    }
    if (has)
        return child;
    if (has1)
        return child1;
    return fs::path();
}

fs::path CVHDBootMng::GetCurrentChildVHD()
{
    if (!Known())
        return fs::path();
    const fs::path folder = GetRootFolder();
    // The larger child is chosen while either keep marker is present.
    return GetCurrentChildVHD(folder, IsMode_("keep", folder) || IsMode_("keep1", folder));
}

// ---- Boot modes ---------------------------------------------------------

bool CVHDBootMng::IsGrub2Disk() const
{
    return Known() && RegularFile(m_VHDVolume / "boot/grub/memdisk.tar") && !RegularFile(m_VHDVolume / "grldr");
}

int CVHDBootMng::GetKeepMode() const
{
    const fs::path folder = GetRootFolder();
    // keep is checked first, so with both markers present the mode reads as keep.
    if (IsMode_("keep", folder))
        return VHDRESTOREKEEP_KEEP;
    if (IsMode_("keep1", folder))
        return VHDRESTOREKEEP_NEXT;
    return VHDRESTOREKEEP_NORMAL;
}

bool CVHDBootMng::ChangeToKeepMode(int keep)
{
    bool result = false;
    if (Known())
    {
        const fs::path folder = GetRootFolder();
        // Marker changes: 1 sets keep and clears keep1, 2 does the reverse, and 0 clears both. Any
        // other value that differs from the current mode gives false.
        if (GetKeepMode() == keep)
            result = true;
        else if (keep == 1)
            result = ChangeToMode_(true, L"keep", folder) && ChangeToMode_(false, L"keep1", folder);
        else if (keep == 2)
            result = ChangeToMode_(false, L"keep", folder) && ChangeToMode_(true, L"keep1", folder);
        else if (keep == 0)
            result = ChangeToMode_(false, L"keep", folder) && ChangeToMode_(false, L"keep1", folder);
    }
    ORVANE_LOG(L"ChangeToKeepMode, VHDVolume : " << (Known() ? 1 : 0) << L", KeepMode :" << keep << L", result:"
                                                 << (result ? 1 : 0));
    return result;
}

void CVHDBootMng::RenewFromBak(const fs::path& target)
{
    const fs::path bak = target.parent_path() / kChildBak;
    // A failed copy is only logged, and the target stays as it was.
    if (!ReplaceFileByCopy(bak, target))
        ORVANE_LOG(L"Renew " << target.wstring() << L" from CHILD_BAK.VHD failed, the old file stays");
}

int CVHDBootMng::GetVHDBootMode()
{
    if (!Known())
        return 0;
    const fs::path folder = GetRootFolder();
    int mode = 0;
    // Checked in this order: SUPER sets mode 1; CHILD or CHILD1 leave mode 0 and set m_bChild1;
    // RESTORE sets mode 2. When none is open, mode is 0 and m_bChild1 keeps its old value.
    if (CheckOpenedFile(folder / kSuper))
    {
        mode = 1;
        ORVANE_LOG(L"Check Opened File : " << (folder / kSuper).wstring());
    }
    else if (CheckOpenedFile(folder / kChild))
    {
        m_bChild1 = false;
        ORVANE_LOG(L"Check Opened File : " << (folder / kChild).wstring());
    }
    else if (CheckOpenedFile(folder / kChild1))
    {
        m_bChild1 = true;
        ORVANE_LOG(L"Check Opened File : " << (folder / kChild1).wstring());
    }
    else if (CheckOpenedFile(folder / kRestore))
    {
        mode = 2;
        ORVANE_LOG(L"Check Opened File : " << (folder / kRestore).wstring());
    }
    else
        ORVANE_LOG(L"Check Opened File all failed, in folder: " << folder.wstring());
    // With keep present, nothing is renewed. With keep1, the marker is switched to keep and
    // renewal goes ahead; if that switch fails, nothing is renewed.
    if (IsMode_("keep", folder))
        return mode;
    if (IsMode_("keep1", folder) && !ChangeToKeepMode(VHDRESTOREKEEP_KEEP))
        return mode;
    RestoreGPTDisk(mode, folder, folder / kChild, folder / kChild1);
    return mode;
}

void CVHDBootMng::RestoreGPTDisk(int mode, const fs::path& folder, const fs::path& child, const fs::path& child1)
{
    if (!IsGrub2Disk())
        return;
    // Only on GRUB2 disks. After a SUPER or RESTORE boot, both children are renewed from
    // CHILD_BAK; after a child boot, only the child not in use is renewed.
    if (mode == 1 || mode == 2)
    {
        RenewFromBak(child);
        RenewFromBak(child1);
    }
    else
        RenewFromBak(m_bChild1 ? child : child1);
}

void CVHDBootMng::RestoreVHDWhenNormalAndRestoreBoot(bool restore)
{
    if (!Known())
        return;
    const fs::path bak = GetBootVHDFile(L"CHILD_BAK.VHD");
    const auto renew = [&](const fs::path& target) {
        // Renewal is skipped when the target matches CHILD_BAK in time and size.
        if (!ImageDiffers(target, bak))
            return;
        RenewFromBak(target);
        ORVANE_LOG(L"RefreshVhdList, copy CHILD_BAK.VHD file to : " << target.wstring());
    };
    renew(GetBootVHDFile(restore ? L"RESTORE.VHD" : L"CHILD.VHD"));
    if (IsGrub2Disk() && !restore)
        renew(GetBootVHDFile(L"CHILD1.VHD"));
}

bool CVHDBootMng::ChangeToSuperUser(bool super, bool restore)
{
    if (!Known())
        return false;
    // With super set, "default 0" in the volume root's menu.lst becomes "default 1"; otherwise it
    // is turned back. Only this rewrite decides the returned result, and the renewals below run
    // either way.
    const bool result = ChangeFileWord(m_VHDVolume / "menu.lst", super ? "default 0" : "default 1",
                                       super ? "default 1" : "default 0");
    if (restore)
    {
        RenewFromBak(GetBootVHDFile(L"CHILD.VHD"));
        if (IsGrub2Disk())
            RenewFromBak(GetBootVHDFile(L"CHILD1.VHD"));
    }
    return result;
}

bool CVHDBootMng::ChangeToDisklessMode(bool on)
{
    // The diskless marker lives in the boot folder. No error code is reported from here.
    const bool result = Known() && ChangeToDisklessMode_(on, GetRootFolder(), nullptr);
    ORVANE_LOG(L"ChangeToDisklessMode, VHDVolume : " << (Known() ? 1 : 0) << L", DisklessMode :" << (on ? 1 : 0)
                                                     << L", result:" << (result ? 1 : 0));
    return result;
}

bool CVHDBootMng::SetVHDBootLastStep(const fs::path& image, const fs::path& image2, uint8_t& keep, bool restore,
                                     std::list<fs::path>& chain, bool minimal)
{
    if (!Known())
        return false;
    CVHD base;
    // image2 is tried when image fails to open. Whichever file opens must pass UsableAsBase.
    if ((!base.Open(image, true) && !base.Open(image2, true)) || !UsableAsBase(base.Path()))
        return false;
    const fs::path bak = GetBootVHDFile(L"CHILD_BAK.VHD");
    // CHILD_BAK is re-pointed at the base, or, if that fails, rebuilt as a new child of it.
    if (!ChangeParentVHDFile(bak, &base) &&
        !CreateReplacing(bak, [&](const fs::path& temp) { return CreateVHDFile(temp, &base); }))
        return false;
    const fs::path child = GetBootVHDFile(L"CHILD.VHD"), child1 = GetBootVHDFile(L"CHILD1.VHD"),
                   restorePath = GetBootVHDFile(L"RESTORE.VHD"), super = GetBootVHDFile(L"SUPER.VHD");
    // CHILD_BAK is copied to RESTORE for a restore boot and to CHILD otherwise. SUPER is then
    // rebuilt on the base.
    if (!ReplaceFileByCopy(bak, restore ? restorePath : child) ||
        !CreateReplacing(super, [&](const fs::path& temp) { return CreateVHDFile(temp, &base); }))
        return false;
    // Further renewals depend on the disk. Without GRUB2, CHILD is renewed unless minimal. With
    // GRUB2 and restore, the child not in use is renewed, and the one in use too unless minimal.
    // With GRUB2 otherwise, CHILD1 is renewed, and RESTORE too unless minimal.
    if (!IsGrub2Disk())
    {
        if (!minimal)
            RenewFromBak(child);
    }
    else if (restore)
    {
        RenewFromBak(m_bChild1 ? child : child1);
        if (!minimal)
            RenewFromBak(m_bChild1 ? child1 : child);
    }
    else
    {
        RenewFromBak(child1);
        if (!minimal)
            RenewFromBak(restorePath);
    }
    // base is closed before SUPER's time is copied from CHILD_BAK.
    base.Close();
    SetTimeLike(super, bak);
    // keep is only read here. A non-zero value switches to the VHDRESTOREKEEP_NEXT mode.
    if (keep != 0)
        ChangeToKeepMode(VHDRESTOREKEEP_NEXT);
    const fs::path config = m_VHDVolume / kGrubCfg;
    if (RegularFile(config))
    {
        // The caller's chain gains CHILD.VHD at its front. grub.cfg is written only when it
        // already exists.
        chain.push_front(kChild);
        WriteGrubCfgVHD(chain, config);
    }
    return true;
}

bool CVHDBootMng::SetVHDBootAfterUpload(const fs::path& image, bool restore, uint8_t& keep)
{
    if (!Known())
        return false;
    CVHD uploaded;
    // The uploaded image is opened writable because its parent link may be rewritten.
    if (!UsableAsBase(image) || !uploaded.Open(image, false))
        return false;
    if (!uploaded.ParentName().empty())
    {
        const fs::path name = uploaded.ParentName();
        CVHD parent;
        if (parent.Open(name.is_absolute() ? name : GetRootFolder() / name, true))
        {
            uploaded.ChangeParentVHD(&parent, true);
            uploaded.SetParent(nullptr, uploaded.ParentName());
        }
    }
    const fs::path bak = GetBootVHDFile(L"CHILD_BAK.VHD");
    const fs::path child = GetBootVHDFile(L"CHILD.VHD"), child1 = GetBootVHDFile(L"CHILD1.VHD"),
                   restorePath = GetBootVHDFile(L"RESTORE.VHD"), super = GetBootVHDFile(L"SUPER.VHD");
    // The renewals run only when CHILD_BAK could be re-pointed at the uploaded image.
    if (ChangeParentVHDFile(bak, &uploaded))
    {
        if (IsGrub2Disk() && restore)
        {
            RenewFromBak(restorePath);
            RenewFromBak(m_bChild1 ? child : child1);
        }
        else if (IsGrub2Disk())
        {
            RenewFromBak(child);
            RenewFromBak(child1);
        }
        else
            RenewFromBak(restore ? restorePath : child);
    }
    // A failed SUPER rebuild is only logged. The call still returns true, as it does for any
    // failure after the open.
    if (!CreateReplacing(super, [&](const fs::path& temp) { return CreateVHDFile(temp, &uploaded); }))
        ORVANE_LOG(L"SetVHDBootAfterUpload, re-creating SUPER.VHD failed, the old file stays");
    SetTimeLike(super, bak);
    uploaded.Close();
    if (keep != 0)
        ChangeToKeepMode(VHDRESTOREKEEP_NEXT);
    // force is false, so grub.cfg is rewritten only when it exists; the result is not used.
    UpdateGrubConfig(image, m_VHDVolume / kGrubCfg, false);
    return true;
}

bool CVHDBootMng::UpdateGrubConfig(const fs::path& image, const fs::path& config, bool force)
{
    // With force set, grub.cfg is written even when it is missing.
    if (!force && !RegularFile(config))
        return false;
    const std::vector<std::wstring> names = GetVHDChildList(image, false);
    if (names.empty())
        return false;
    std::list<fs::path> list(names.begin(), names.end());
    list.push_front(kChild);
    return WriteGrubCfgVHD(list, config);
}

bool CVHDBootMng::WriteGrubCfgVHD(const std::list<fs::path>& list, const fs::path& config)
{
    std::wstring joined;
    for (const fs::path& entry : list)
    {
        // A quote, dollar, backslash or semicolon would end the value or add
        // commands: only the set's own names and safe image names go in.
        const std::wstring name = entry.filename().wstring();
        // A single refused name leaves grub.cfg unchanged.
        if (!IsDefaultName(name) && !IsSafeImageName(name))
        {
            ORVANE_LOG(L"WriteGrubCfgVHD refused, unsafe image name: " << name);
            return false;
        }
        if (!joined.empty())
            joined += L";";
        // Only the file name is kept, and any folder part of an entry is dropped. Example:
        // CHILD.VHD then base.vhd give "(hd0,1)/Boot/CHILD.VHD;(hd0,1)/Boot/base.vhd".
        joined += L"(hd0,1)/Boot/" + name;
    }
    const std::string text = "set default=\"0\"\r\nset timeout=0\r\nmenuentry \"XP VHD\" {\r\nvboot harddisk=\"" +
                             ws2utf8(joined) + "\"\r\n}\r\n";
    return ReplaceFileBytes(config, text.data(), text.size());
}

bool CVHDBootMng::SetIPXEBootIP(const std::string& name, const ISCSI_PARAMETER_* parameters)
{
    if (!Known())
        return false;
    const fs::path path = GetBootVHDFile(L"ip.ipxe");
    auto script = std::make_unique<CUsbBootISO>();
    if (!script->ReadScript(path))
    {
        // A script with its head but no computer section parses as nothing;
        // it is still this machine's script and gains the entry below.
        std::vector<unsigned char> bytes;
        if (!ReadBinaryFile(path, bytes) || bytes.size() < CUsbBootISO::kHeadSize ||
            std::memcmp(bytes.data(), CUsbBootISO::kHead, CUsbBootISO::kHeadSize) != 0)
        {
            ORVANE_LOG(L"SetIPXEBootIP\uFF0C Read ipxe boot set: " << path.wstring() << L", error!");
            return false;
        }
        script = std::make_unique<CUsbBootISO>();  // whatever the failed parse left
        ORVANE_LOG(L"SetIPXEBootIP\uFF0C ipxe boot set without a computer section: " << path.wstring());
    }
    ORVANE_LOG(L"SetIPXEBootIP\uFF0C Read ipxe boot set: " << path.wstring() << L", success!");
    // The first computer entry is filled from parameters; one is added first when the script has
    // none.
    if (script->m_Computers.empty())
        script->m_Computers.emplace_back();
    USBBOOTISO_COMPUTER_& entry = script->m_Computers.front();
    entry.GetFromISCSI(parameters, name);
    const bool result = script->SaveScript(path);
    const int mode = parameters != nullptr ? parameters->m_nDisableBoot : 0;
    // Diskless mode is turned on unless m_nDisableBoot is 3 or 5, and also when parameters is
    // null. Its result does not change the return value.
    ChangeToDisklessMode(mode != 3 && mode != 5);
    ORVANE_LOG(L"SetIPXEBootIP\uFF0C Change ipxe boot set,  name:"
               << utf82ws(entry.m_sHostName) << L", TargetIP: " << utf82ws(entry.m_sTargetServer)
               << L",Local DHCP: " << entry.m_bLocalDHCP << L", DHCP: " << utf82ws(entry.m_sDHCPServer)
               << L", IP: " << utf82ws(entry.m_sIP) << L", MAC: " << utf82ws(entry.m_sMac) << L", Mask: "
               << utf82ws(entry.m_sNetmask) << L", Gateway: " << utf82ws(entry.m_sGateway) << L", Dns1: "
               << utf82ws(entry.m_sDns1) << L", Dns2: " << utf82ws(entry.m_sDns2) << L", result: "
               << (result ? 1 : 0));
    return result;
}

bool CVHDBootMng::OnMulticastDiskStart(unsigned diskNumber, const std::string& formatParameters)
{
    return Known();
}

bool CVHDBootMng::OnMulticastDiskEnd(const fs::path& file, const std::string& name,
                                     const ISCSI_PARAMETER_* parameters)
{
    if (!Known())
        return false;
    const std::wstring volume;
    ORVANE_LOG(L"OnMulticastDiskEnd GetVolume:" << volume << L", DiskNumber fail, used default 0");
    CUsbBootISO script;
    USBBOOTISO_COMPUTER_ entry;
    entry.GetFromISCSI(parameters, name);
    script.AddComputer(std::move(entry));
    bool result = true;
    // When the file path is empty or not a regular file, nothing is saved and the call returns
    // true.
    if (!file.empty() && RegularFile(file))
    {
        result = script.SaveScript(file.parent_path() / "ip.ipxe");
        if (result)
            m_VHDVolume = volume;
    }
    ORVANE_LOG(L"OnMulticastDiskEnd InstallGrubMbr at:" << file.wstring() << L", result:" << (result ? 1 : 0)
                                                        << L", dwInstallError:" << 0);
    return result;
}
