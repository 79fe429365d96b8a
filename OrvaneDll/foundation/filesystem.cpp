// File and folder tests, changes, copies and walks; see filesystem.h.
// Every boost.filesystem call here takes an error_code: the helpers report
// failure by their result and must never throw.
#include "OrvaneDll/foundation/filesystem.h"

#include <chrono>
#include <set>
#include <utility>

#include <sys/stat.h>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/foundation/systemfunction.h"

namespace fs = boost::filesystem;
using boost::system::error_code;

namespace
{
// Same device and inode; `follow` chooses stat over lstat.
bool SameFile(const fs::path& a, const fs::path& b, bool follow)
{
    // Both paths must stat successfully. A missing target makes the result false, so a copy or
    // rename onto a new path goes ahead normally.
    struct stat sa{}, sb{};
    int ra = follow ? ::stat(a.c_str(), &sa) : ::lstat(a.c_str(), &sa);
    int rb = follow ? ::stat(b.c_str(), &sb) : ::lstat(b.c_str(), &sb);
    return ra == 0 && rb == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Milliseconds from the steady clock, which does not jump when the wall clock is set; used only to
// measure copy speed.
uint64_t MonotonicMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

using FolderId = std::pair<dev_t, ino_t>;

// Walks into folders by following links; `open` holds the folders of the
// current descent so that a link back into the tree is not walked again.
bool WalkFolder(const fs::path& folder, const EntryVisitor& visitor, bool recursive, bool passFolders,
                std::set<FolderId>& open)
{
    if (!IsDirectory(folder))
        return false;
    // The folder's device and inode stay in `open` only for the time of its own walk. Only a cycle
    // within the current descent is cut; the same folder reached by two separate paths is walked
    // twice.
    struct stat self{};
    FolderId id{};
    if (::stat(folder.c_str(), &self) == 0)
    {
        id = {self.st_dev, self.st_ino};
        if (!open.insert(id).second)
            return true;  // already being walked higher up
    }
    error_code ec;
    fs::directory_iterator it(folder, ec);
    bool result = true;
    // An error opening or advancing the iterator ends the loop without changing the result, so an
    // unreadable folder simply contributes no entries.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    {
        // Built from the folder passed in rather than from the iterator's path, so reported paths
        // keep the caller's spelling of the prefix.
        const fs::path entry = folder / it->path().filename();
        error_code sec;
        // fs::is_directory follows links, so a link to a folder is walked into; the `open` set is
        // what stops a link loop.
        if (fs::is_directory(entry, sec))
        {
            // Recursing before the visitor runs reports a folder after its contents. A failed
            // subwalk (a stopped visitor, or a subfolder that no longer is a folder) stops this
            // level too.
            if (recursive && !WalkFolder(entry, visitor, recursive, passFolders, open))
            {
                result = false;
                break;
            }
            if (!passFolders)
                continue;
        }
        // fs::status follows links. Its error code is dropped, and the visitor sees whatever
        // status type results.
        fs::file_status status = fs::status(entry, sec);
        if (!visitor(entry, status))
        {
            result = false;
            break;
        }
    }
    open.erase(id);
    return result;
}
}  // namespace

fs::path WidePath(const std::wstring& text)
{
    std::string narrow = ws2s(text);
    return fs::path(narrow);
}

// ---- Tests and properties --------------------------------------------------

bool IsFile(const fs::path& path)
{
    error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

bool IsFile(const std::wstring& path)
{
    return IsFile(WidePath(path));
}

bool IsFile(const wchar_t* path)
{
    return path && IsFile(WidePath(path));
}

bool IsDirectory(const fs::path& path)
{
    error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

bool IsDirectory(const std::wstring& path)
{
    return IsDirectory(WidePath(path));
}

bool IsDirectory(const wchar_t* path)
{
    return path && IsDirectory(WidePath(path));
}

int64_t FileSize(const fs::path& path)
{
    if (!IsFile(path))
        return -1;
    error_code ec;
    uintmax_t size = fs::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

int64_t FileSize(const std::wstring& path)
{
    return FileSize(WidePath(path));
}

int64_t FileSize(const wchar_t* path)
{
    return path ? FileSize(WidePath(path)) : -1;
}

int64_t LastWriteTime(const fs::path& path)
{
    if (path.empty())
        return LastWriteTimeError;
    error_code ec;
    std::time_t time = fs::last_write_time(path, ec);
    return ec ? LastWriteTimeError : static_cast<int64_t>(time);
}

bool LastWriteTime(const fs::path& path, std::time_t time)
{
    if (path.empty())
        return false;
    error_code ec;
    fs::last_write_time(path, time, ec);
    // Success needs the set call to succeed and a read-back to return the same seconds. A time the
    // file system stores differently therefore counts as failure.
    return !ec && LastWriteTime(path) == static_cast<int64_t>(time);
}

bool HideDirectory(const fs::path&)
{
    return false;
}

bool HideFile(const fs::path&)
{
    return false;
}

// A mount path is first mapped to its device by GetPartitionDevicePath. When that fails, the text
// itself is taken as the device path. The device is then opened and measured by BlkDeviceSize.
unsigned long long DiskSize(const std::wstring& volume)
{
    std::wstring device;
    if (!GetPartitionDevicePath(volume, device))
        device = volume;
    int fd = OpenBinaryFile(WidePath(device), false);
    if (fd < 0)
        return 0;
    unsigned long long size = BlkDeviceSize(fd);
    CloseBinaryFile(fd);
    return size;
}

unsigned long long DiskSize(const wchar_t* volume)
{
    return volume ? DiskSize(std::wstring(volume)) : 0;
}

// n & (n - 1) clears the lowest set bit and is zero only for powers of two. For 8: 1000 & 0111 =
// 0, and the trailing-zero count gives 3. For 12: 1100 & 1011 = 1000, which is nonzero, so the
// result is 0. Zero is tested first because __builtin_ctz has no defined result for 0.
int getPowerOfTwo(uint32_t n)
{
    if (n == 0 || (n & (n - 1)) != 0)
        return 0;
    return __builtin_ctz(n);
}

// ---- Changes ------------------------------------------------------------

bool RemoveFile(const fs::path& path)
{
    if (path.empty())
        return false;
    error_code ec;
    // fs::remove returns false when nothing existed, so a missing path gives false without an
    // error code.
    bool removed = fs::remove(path, ec);
    return !ec && removed;
}

bool RemoveFile(const std::wstring& path)
{
    return RemoveFile(WidePath(path));
}

bool RemoveFile(const wchar_t* path)
{
    return path && RemoveFile(WidePath(path));
}

bool RemoveDir(const fs::path& path)
{
    if (path.empty())
        return false;
    error_code ec;
    // remove_all returns the number of entries removed, which is 0 for a path that did not exist.
    uintmax_t removed = fs::remove_all(path, ec);
    return !ec && removed > 0;
}

bool RenameFile(const fs::path& from, const fs::path& to, bool overwrite)
{
    if (from.empty() || to.empty())
        return false;
    // Clearing the target first would destroy the source itself.
    if (SameFile(from, to, false))
        return true;
    error_code ec;
    // Without a source the rename can only fail: clearing the target first
    // would lose it for nothing.
    if (!fs::exists(fs::symlink_status(from, ec)))
        return false;
    // The target is removed first because rename cannot replace a non-empty folder, nor a folder
    // with a file or a file with a folder. The removal results are ignored and the rename reports
    // any conflict left. Without overwrite, rename still replaces an existing file target.
    if (overwrite)
    {
        fs::file_status target = fs::symlink_status(to, ec);
        if (!ec && fs::exists(target))
        {
            if (fs::is_directory(target))
                RemoveDir(to);
            else
                RemoveFile(to);
        }
    }
    fs::rename(from, to, ec);
    return !ec;
}

bool MakeDirectory(const fs::path& path, fs::path& out)
{
    if (path.empty())
        return false;
    // The trailing separator is dropped first so "a/b/" and "a/b" are tested and created alike.
    out = path;
    FormatFolderPath(out);
    if (IsDirectory(out))
        return true;
    error_code ec;
    fs::create_directories(out, ec);
    // Success is judged by a fresh folder test after create_directories, not by its return value.
    return !ec && IsDirectory(out);
}

bool MakeDirectory(const fs::path& path)
{
    fs::path scratch;
    return MakeDirectory(path, scratch);
}

bool MakeDirectory(const wchar_t* path)
{
    return path && MakeDirectory(WidePath(path));
}

bool Copy_File(const fs::path& from, const fs::path& to, bool overwrite)
{
    if (from.empty() || to.empty())
        return false;
    // Removing or truncating the target would destroy the source itself.
    if (SameFile(from, to, true))
        return true;
    // An existing target file without overwrite counts as success even though nothing is copied.
    if (IsFile(to) && !overwrite)
        return true;
    // Only regular files (or links to them) have content to copy: opening
    // a named pipe or a device would wait for a writer for ever.
    if (!IsFile(from))
    {
        error_code sec;
        if (fs::exists(fs::symlink_status(from, sec)))
            ORVANE_LOG(L"Copy_File: " << from.wstring() << L" is no regular file; not copied");
        return false;
    }
    if (to.has_parent_path() && !MakeDirectory(to.parent_path()))
        return false;
    error_code ec;
    // An existing target entry, a link included (symlink_status), is removed before copy_file
    // creates the new file.
    if (overwrite && fs::exists(fs::symlink_status(to, ec)) && IsFile(from))
        RemoveFile(to);
    fs::copy_file(from, to, overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none, ec);
    return !ec;
}

// Works on descriptors. The target is created or truncated first, then filled piece by piece at
// the same offsets as the source. An empty source, or one whose size cannot be read (FileSize
// gives 0), leaves an empty target and no progress call.
bool Copy_File_Progress(const fs::path& from, const fs::path& to, const CopyProgress& progress)
{
    if (SameFile(from, to, true))
        return true;  // truncating the target would empty the source
    int source = OpenBinaryFile(from, true);
    if (source < 0)
        return false;
    int target = CreateBinaryFile_handle(to);
    if (target < 0)
    {
        CloseBinaryFile(source);
        return false;
    }
    const int64_t size = FileSize(source);
    bool result = true;
    if (size > 0)
    {
        constexpr int kPiece = 65536;
        std::vector<unsigned char> buffer(kPiece, 0);
        const uint64_t start = MonotonicMs();
        uint64_t lastTime = start;
        int64_t offset = 0, lastOffset = 0;
        unsigned lastPercent = 0;
        for (;;)
        {
            // The last piece is whatever remains: 150,000 bytes go as 65,536, 65,536 and 18,928.
            int piece = size - offset <= kPiece ? static_cast<int>(size - offset) : kPiece;
            int got = 0;
            if (!ReadBinaryFile(source, buffer.data(), piece, offset, &got) || got != piece ||
                !orvane_detail::WriteAllAt(target, buffer.data(), static_cast<uint64_t>(piece), offset))
            {
                result = false;  // a short read means the source changed under us
                break;
            }
            offset += piece;
            // Multiplying in 128 bits keeps offset * 100 from overflowing for sizes near the int64
            // limit. Integer division means 1 is first reported once offset reaches size / 100.
            unsigned percent = static_cast<unsigned>((static_cast<unsigned __int128>(offset) * 100) / size);
            if (percent != lastPercent)
            {
                uint64_t now = MonotonicMs();
                uint64_t bytes = static_cast<uint64_t>(offset - lastOffset);
                uint64_t elapsed = now - lastTime;
                // Speed is the bytes since the last report. It is passed as is when under a second
                // has gone by, otherwise divided by whole seconds. For example, 3,000,000 bytes
                // over 2,500 ms gives 3,000,000 / 2 = 1,500,000.
                uint64_t speed = elapsed < 1000 ? bytes : bytes / (elapsed / 1000);
                if (progress && progress(0, percent, static_cast<uint32_t>(speed), static_cast<uint64_t>(offset),
                                         static_cast<uint64_t>(size)))
                {
                    result = false;  // cancelled; the partial target stays
                    break;
                }
                // The counters move on only after a report, so the next speed spans every byte
                // since then.
                lastPercent = percent;
                lastOffset = offset;
                lastTime = now;
            }
            if (offset >= size)
                break;
        }
    }
    CloseBinaryFile(source);
    CloseBinaryFile(target);
    return result;
}

namespace
{
bool FolderIdOf(const fs::path& path, FolderId& id)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    id = {info.st_dev, info.st_ino};
    return true;
}

// `skip` holds the target root and the source folders being copied, so that
// neither a link back up the tree nor a target inside the source is copied
// into itself over and over.
bool CopyTree(const fs::path& from, const fs::path& to, std::set<FolderId>& skip)
{
    fs::path target = to;
    FormatFolderPath(target);
    if (!IsDirectory(from) || !MakeDirectory(target))
        return false;
    FolderId self{};
    const bool known = FolderIdOf(from, self);
    // A source folder already in `skip` is either on the current copy path (a link loop) or the
    // target root. It is passed over and counts as success.
    if (known && !skip.insert(self).second)
        return true;
    FolderId id{};
    // `skip` holds exactly one identity only in the outermost call, right after the root source
    // was added. Adding the target root there stops a target inside the source from being copied
    // into itself.
    if (skip.size() == 1 && FolderIdOf(target, id))
        skip.insert(id);
    // Every entry counts: a folder copy that lost any entry is a failure.
    bool result = true;
    // The walk is not recursive and the visitor always returns true, so every entry of this folder
    // is tried. Subfolders recurse through CopyTree itself, sharing `skip`.
    Enum_Directory(
        from,
        [&](const fs::path& entry, const fs::file_status& status) {
            fs::path dest = target / entry.filename();
            FolderId entryId{};
            if (fs::is_directory(status) && FolderIdOf(entry, entryId) && skip.count(entryId))
                return true;
            bool ok = true;
            // The walk's status follows links, so a link to a folder or file is copied as a folder
            // or file. Only a dangling link, or a link to a special file, reaches the link branch.
            if (fs::is_directory(status))
            {
                ok = CopyTree(entry, dest, skip);
            }
            else if (fs::is_regular_file(status))
            {
                ok = Copy_File(entry, dest, true);
            }
            else
            {
                error_code sec;
                if (fs::is_symlink(fs::symlink_status(entry, sec)))
                {
                    // A link that leads nowhere copyable stays a link.
                    error_code copyError;
                    // The old destination entry goes first because copy_symlink fails when the
                    // destination exists.
                    RemoveFile(dest);
                    fs::copy_symlink(entry, dest, copyError);
                    ok = !copyError;
                }
                else
                {
                    // Pipes, sockets and devices: reading one could wait for ever.
                    ORVANE_LOG(L"Copy_Directory: " << entry.wstring() << L" is no regular file; skipped");
                }
            }
            result = result && ok;
            return true;
        },
        false);
    if (known)
        skip.erase(self);  // a folder reached twice without a loop is copied twice
    return result;
}

// Unlike CopyTree, this reads each entry's own status, so links are never followed. It returns the
// count of failed copies plus those of its subfolders. With no filter set, no file or link is
// copied, though folders are still created.
int CopyTreeFiltered(const fs::path& from, const fs::path& to, const CopyFilter& filter,
                     std::list<fs::path>& failed, std::set<FolderId>& skip)
{
    fs::path target = to;
    FormatFolderPath(target);
    if (!IsDirectory(from) || !MakeDirectory(target))
        return 1;
    FolderId id{};
    if (skip.empty() && FolderIdOf(target, id))
        skip.insert(id);  // a target inside the source is not copied into itself
    int failures = 0;
    error_code ec;
    fs::directory_iterator it(from, ec);
    // Errors opening or advancing the iterator end the loop without being counted as failures.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    {
        const fs::path entry = it->path();
        const fs::path dest = target / entry.filename();
        error_code sec;
        fs::file_status own = fs::symlink_status(entry, sec);
        error_code copyError;
        if (fs::is_symlink(own))
        {
            if (filter && !filter(it, entry, true))
                fs::copy_symlink(entry, dest, copyError);
        }
        else if (fs::is_directory(own))
        {
            // A subfolder whose identity cannot be read is still copied. A subfolder whose target
            // cannot be made adds 1 to the count.
            if (!FolderIdOf(entry, id) || !skip.count(id))
                failures += CopyTreeFiltered(entry, dest, filter, failed, skip);
            continue;
        }
        else if (fs::is_regular_file(own))
        {
            if (filter && filter(it, entry, false))
                fs::copy_file(entry, dest, fs::copy_options::overwrite_existing, copyError);
        }
        // Only copy errors are counted and listed. Special files and entries the filter refused
        // are neither copied nor counted.
        if (copyError)
        {
            failed.push_back(entry);
            ++failures;
        }
    }
    return failures;
}
}  // namespace

// Each call starts with an empty `skip`, so no folder identity carries over between calls.
bool Copy_Directory(const fs::path& from, const fs::path& to)
{
    std::set<FolderId> skip;
    return CopyTree(from, to, skip);
}

int Copy_Directory(const fs::path& from, const fs::path& to, CopyFilter filter, std::list<fs::path>& failed)
{
    std::set<FolderId> skip;
    return CopyTreeFiltered(from, to, filter, failed, skip);
}

// ---- Walks --------------------------------------------------------------

bool Enum_Directory(const fs::path& folder, EntryVisitor visitor, bool recursive)
{
    if (!visitor)
        return false;
    std::set<FolderId> open;
    return WalkFolder(folder, visitor, recursive, true, open);
}

bool Find_Directory(const fs::path& folder, FileVisitor visitor, bool recursive)
{
    if (!visitor)
        return false;
    std::set<FolderId> open;
    // The wrapper drops the status. Because passFolders is false, WalkFolder never hands it
    // folders.
    EntryVisitor wrapped = [&visitor](const fs::path& path, const fs::file_status&) { return visitor(path); };
    return WalkFolder(folder, wrapped, recursive, false, open);
}

// ---- Path text ------------------------------------------------------------

fs::path& FormatFolderPath(fs::path& path)
{
    // For example, "/a/b/" becomes "/a/b", while "/" stays as it is (length 1, and it is its own
    // root). Only one separator is dropped, so "a//" becomes "a/".
    const std::string& text = path.native();
    if (text.size() > 1 && (text.back() == '/' || text.back() == '\\') && path.has_parent_path() &&
        path != path.root_path())
    {
        std::string trimmed = text.substr(0, text.size() - 1);
        path = fs::path(trimmed);
    }
    return path;
}

std::string GetFilename(const fs::path& path)
{
    const std::string& text = path.native();
    // Both separators count, so "d\\f.txt" gives "f.txt". A trailing separator gives an empty
    // string.
    size_t cut = text.find_last_of("/\\");
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

void FormatFilename(fs::path& path)
{
    std::string text = path.native();
    // Only forward slashes go: "a/b\\c" becomes "ab\\c".
    std::erase(text, '/');
    path = fs::path(text);
}
