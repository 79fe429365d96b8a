// File and folder helpers: tests, sizes and times, creation, copies, moves,
// removal, folder walks, whole-file and positional I/O, the program's own
// path and a scan of the machine's open files. No function throws for a
// file-system error; each reports failure by its result, as documented below.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

// Visitors. Entry and file visitors return true to go on, false to stop.
using EntryVisitor = std::function<bool(const boost::filesystem::path&, const boost::filesystem::file_status&)>;
using FileVisitor = std::function<bool(const boost::filesystem::path&)>;
// (iterator on the entry, entry path, is-symbolic-link) -> copy it?
using CopyFilter = std::function<bool(const boost::filesystem::directory_iterator&, const boost::filesystem::path&, bool)>;
// (always 0, percent done, bytes per second, bytes copied, total bytes) -> true cancels.
using CopyProgress = std::function<bool(int, unsigned, uint32_t, uint64_t, uint64_t)>;

// Wide text to a path with the process-locale conversion; empty when the
// text cannot be represented (every helper then fails on the empty path).
boost::filesystem::path WidePath(const std::wstring& text);

// ---- Tests and properties --------------------------------------------------

// Existing regular file (links followed); false on any error.
bool IsFile(const boost::filesystem::path& path);
bool IsFile(const std::wstring& path);
bool IsFile(const wchar_t* path);  // false for null
// Existing folder (links followed); false on any error.
bool IsDirectory(const boost::filesystem::path& path);
bool IsDirectory(const std::wstring& path);
bool IsDirectory(const wchar_t* path);  // false for null

// Size of a regular file in bytes; -1 when missing, a folder, no access.
int64_t FileSize(const boost::filesystem::path& path);
int64_t FileSize(const std::wstring& path);
int64_t FileSize(const wchar_t* path);  // -1 for null

// Modification time in seconds; INT64_MIN (LastWriteTimeError) on error.
constexpr int64_t LastWriteTimeError = INT64_MIN;
int64_t LastWriteTime(const boost::filesystem::path& path);
// Sets the modification time; true when reading it back gives the same value.
bool LastWriteTime(const boost::filesystem::path& path, std::time_t time);

// Nothing to hide on this platform: always false.
bool HideDirectory(const boost::filesystem::path& path);
bool HideFile(const boost::filesystem::path& path);

// Size of the block device behind a mount path (or of the device path given
// itself); 0 when it cannot be opened or measured.
unsigned long long DiskSize(const std::wstring& volume);
unsigned long long DiskSize(const wchar_t* volume);  // 0 for null

// k when n == 2^k (0 for 1); 0 when n is 0 or not a power of two.
int getPowerOfTwo(uint32_t n);

// True when some process holds the file open (Lsof gives 1).
bool CheckOpenedFile(const boost::filesystem::path& path);

// Scans /proc/<pid>/fd links: 1 when one points at exactly this text, 0 when
// none does, (uint32_t)-1 for a null text or an unreadable process folder.
constexpr uint32_t LsofError = 0xFFFFFFFFu;
uint32_t Lsof(const char* path);

// ---- Changes ------------------------------------------------------------

// Removes a file or an empty folder; true when something was removed.
bool RemoveFile(const boost::filesystem::path& path);
bool RemoveFile(const std::wstring& path);
bool RemoveFile(const wchar_t* path);  // false for null
// Removes a folder (or file) with everything in it; true when entries were
// removed, false when nothing was there or the removal failed.
bool RemoveDir(const boost::filesystem::path& path);
// Moves within one file system. With overwrite an existing target (file or
// folder tree) is removed first. A rename onto the same file (same device
// and inode) leaves it intact and is true.
bool RenameFile(const boost::filesystem::path& from, const boost::filesystem::path& to, bool overwrite);
// Creates the folder with all missing parents; true when it exists after.
// False for an empty path. `out` receives the normalised path.
bool MakeDirectory(const boost::filesystem::path& path, boost::filesystem::path& out);
bool MakeDirectory(const boost::filesystem::path& path);
bool MakeDirectory(const wchar_t* path);  // false for null

// Copies a file, creating the target's folder. An existing regular target
// without overwrite: nothing done, true. A copy onto the same file (same
// device and inode) leaves it intact and is true.
bool Copy_File(const boost::filesystem::path& from, const boost::filesystem::path& to, bool overwrite);
// Block copy in 64 KiB pieces with progress; the visitor is called when the
// percentage changes and may cancel (result false, partial target left).
bool Copy_File_Progress(const boost::filesystem::path& from, const boost::filesystem::path& to,
                        const CopyProgress& progress);
template <class F>
    requires std::invocable<F&, int, unsigned, uint32_t, uint64_t, uint64_t>
bool Copy_File(const boost::filesystem::path& from, const boost::filesystem::path& to, F progress)
{
    return Copy_File_Progress(from, to, CopyProgress(std::move(progress)));
}
// Copies a folder tree into `to` (created). False when the source is not a
// folder, the target cannot be made, or any entry failed.
bool Copy_Directory(const boost::filesystem::path& from, const boost::filesystem::path& to);
// Filtered tree copy: links and files the filter accepts (links: filter false
// means copy the link), folders always. Returns the number of failures and
// appends each failed path to `failed`; 1 (nothing appended) when the source
// is not a folder or the target cannot be made.
int Copy_Directory(const boost::filesystem::path& from, const boost::filesystem::path& to, CopyFilter filter,
                   std::list<boost::filesystem::path>& failed);

// ---- Walks --------------------------------------------------------------

// Visits every entry (folders too; a recursive walk reports a folder after
// its contents). False when the path is not a folder or a visitor stopped
// the walk; true otherwise (an unreadable folder yields no entries).
bool Enum_Directory(const boost::filesystem::path& folder, EntryVisitor visitor, bool recursive);
// As Enum_Directory, visiting only entries that are not folders.
bool Find_Directory(const boost::filesystem::path& folder, FileVisitor visitor, bool recursive);

// ---- Program path and path text -----------------------------------------

// The running program's path from /proc/self/exe (its folder with the flag);
// empty when the link cannot be read.
boost::filesystem::path GetModuleFilePath(bool folder);
boost::filesystem::path GetModuleFolder();
boost::filesystem::path GetModuleFile();
// Drops one trailing "/" or "\\" unless the path is its own root.
boost::filesystem::path& FormatFolderPath(boost::filesystem::path& path);
// Text after the last "/" or "\\"; the whole text when neither occurs.
std::string GetFilename(const boost::filesystem::path& path);
// Removes every "/" from the path text.
void FormatFilename(boost::filesystem::path& path);

// ---- Raw file handles (POSIX descriptors, -1 = none) --------------------

// Creates or truncates for reading and writing with mode 0666 before the
// umask (0600 with `secret`: settings files, profiles); -1 on failure.
// `flag` has no effect.
int CreateBinaryFile_handle(const boost::filesystem::path& path, bool flag = false, bool secret = false);
// Opens an existing file, never creates; -1 on failure.
int OpenBinaryFile(const boost::filesystem::path& path, bool readOnly);
bool CloseBinaryFile(int fd);
// Truncates or extends; false for -1 or on failure.
bool SetFileSize(int fd, int64_t length);
// Create, size, close; false when the file cannot be created or sized.
bool CreateBinaryFile(const boost::filesystem::path& path, int64_t length, bool flag = false, bool secret = false);
// Sets the modification time (whole seconds), keeps the access time.
bool SetFileModifyTime(int fd, std::time_t time);
// One positional read of up to `length` bytes; `done` gets the count (0 at or
// past the end). False for -1, a null buffer, a negative length or a failed read.
bool ReadBinaryFile(int fd, void* buffer, int length, int64_t offset, int* done = nullptr);
// One positional write; true only when all bytes were written (0 bytes: true).
bool WriteBinaryFile(int fd, const void* data, int length, int64_t offset);
// Size of an open file; false / 0 on failure.
bool FileSize(int fd, int64_t& size);
int64_t FileSize(int fd);

// ---- Whole files --------------------------------------------------------

// Reads the whole file. False when it cannot be opened or a read fails (the
// vector is then cleared); true with an empty vector for an empty file.
bool ReadBinaryFile(const boost::filesystem::path& path, std::vector<unsigned char>& data);
bool ReadBinaryFile(const boost::filesystem::path& path, std::vector<char>& data);
// Creates or truncates the file (0600 with `secret`) and writes all bytes;
// false when it cannot be created or not every byte was written. Length 0
// gives an empty file.
bool WriteBinaryFile(const boost::filesystem::path& path, const void* data, uint64_t length, bool secret = false);

namespace orvane_detail
{
// Loops positional writes until all `length` bytes are written.
bool WriteAllAt(int fd, const void* data, uint64_t length, int64_t offset);
}
// Writes a sequence of buffers (anything with data() and size(), e.g. the
// pieces of a message body) one after another; false at the first piece not
// written whole or when the file cannot be created.
template <class Sequence>
    requires requires(const Sequence& s) {
        std::begin(s)->data();
        std::begin(s)->size();
    }
bool WriteBinaryFile(const boost::filesystem::path& path, const Sequence& pieces)
{
    int fd = CreateBinaryFile_handle(path);
    if (fd < 0)
        return false;
    int64_t offset = 0;
    bool ok = true;
    for (const auto& piece : pieces)
    {
        if (!orvane_detail::WriteAllAt(fd, piece.data(), piece.size(), offset))
        {
            ok = false;
            break;
        }
        offset += static_cast<int64_t>(piece.size());
    }
    return CloseBinaryFile(fd) && ok;
}

// Reads a text file (encoding detected by the XML text reader) and splits it
// at every CR and every LF; on failure `lines` is unchanged and false.
bool ReadTxtFile_List(const boost::filesystem::path& path, std::list<std::wstring>& lines, bool keepEmpty);
// Joins with the separator and writes UTF-8 without a byte-order mark.
bool WriteTextFile_List(const boost::filesystem::path& path, const std::list<std::wstring>& lines,
                        const std::wstring& separator);

