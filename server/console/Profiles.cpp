/*
 * Keeps named profiles as zip archives of up to three fixed .set files from m_Folder, stored as
 * name.zip under ProfileFolder(). Every name passes IsValidName before it becomes a path. Save
 * either creates a new archive, rewrites an existing one or renames one. Each write goes to a .tmp
 * file that is verified against its inputs before being renamed over the target, and Extract
 * unpacks an archive back into m_Folder.
 */
#include "server/console/Profiles.h"

#include <set>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/ZipSystem.h"
#include "OrvaneDll/foundation/filesystem.h"

namespace fs = boost::filesystem;

CProfileStore::CProfileStore(fs::path folder) : m_Folder(std::move(folder)) {}

std::list<fs::path> CProfileStore::GetSetFiles() const
{
    return {m_Folder / "OrvaneDisk.set", m_Folder / "OrvaneDiskAPI.set", m_Folder / "OrvaneAdmin.set"};
}

bool CProfileStore::IsValidName(const std::wstring& name)
{
    // Rejects empty names, . and .., any slash or backslash, and embedded NUL, so "a/b" or "..\x"
    // cannot name a path outside the profile folder.
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"/\\") == std::wstring::npos &&
           name.find(L'\0') == std::wstring::npos;
}

fs::path CProfileStore::ArchiveOf(const std::wstring& name) const
{
    // An empty path is the failure signal the callers test.
    return IsValidName(name) ? ProfileFolder() / WidePath(name + L".zip") : fs::path();
}

bool CProfileStore::Save(const std::wstring& newName, const std::wstring& oldName)
{
    if (newName.empty() && oldName.empty())
        return false;
    const fs::path target = ArchiveOf(newName);
    const fs::path existing = ArchiveOf(oldName);
    // A name that is given but invalid fails the call rather than being treated as absent.
    if ((!newName.empty() && target.empty()) || (!oldName.empty() && existing.empty()))
        return false;
    boost::system::error_code error;
    // With an old name, the archive must already exist: an empty new name rewrites it in place
    // from the current set files, while a new name renames it without changing its contents.
    if (!oldName.empty())
    {
        if (!fs::is_regular_file(existing, error))
            return false;
        if (newName.empty())
            return WriteArchive(existing);
        return RenameFile(existing, target, true);
    }
    // A new profile never replaces an existing archive.
    if (fs::exists(target, error))
        return false;
    // The error here is ignored; a folder that cannot be made shows up as a failure in
    // WriteArchive.
    fs::create_directories(ProfileFolder(), error);
    return WriteArchive(target);
}

bool CProfileStore::Delete(const std::wstring& name)
{
    const fs::path archive = ArchiveOf(name);
    boost::system::error_code error;
    return !archive.empty() && fs::is_regular_file(archive, error) && fs::remove(archive, error);
}

bool CProfileStore::Extract(const std::wstring& name)
{
    const fs::path archive = ArchiveOf(name);
    boost::system::error_code error;
    return !archive.empty() && fs::is_regular_file(archive, error) && UnzipFolder(archive, m_Folder);
}

bool CProfileStore::RemoveSetFiles()
{
    // Only the last remove decides the result: if the first two files are removed and the third is
    // missing, the call returns false.
    bool last = false;
    for (const fs::path& file : GetSetFiles())
    {
        boost::system::error_code error;
        last = fs::remove(file, error);
    }
    return last;
}

bool CProfileStore::WriteArchive(const fs::path& target)
{
    std::list<fs::path> files;
    boost::system::error_code error;
    for (const fs::path& file : GetSetFiles())
        if (fs::is_regular_file(file, error))
            files.push_back(file);
    // With no set file present, nothing is written and the call fails.
    if (files.empty())
        return false;
    fs::path temporary = target;
    temporary += ".tmp";
    // rename replaces the old archive in one step: until then it is whole.
    bool written = ZipFile(temporary, files, true) && HoldsExactly(temporary, files);
    if (written)
    {
        fs::rename(temporary, target, error);
        written = !error;
    }
    // The .tmp file is removed on every failure path, so none is left behind.
    if (!written)
        fs::remove(temporary, error);
    return written;
}

bool CProfileStore::HoldsExactly(const fs::path& zip, const std::list<fs::path>& files)
{
    // Entries are compared by file name only; the multiset makes duplicate entries count.
    std::multiset<std::string> want;
    for (const fs::path& file : files)
        want.insert(file.filename().string());
    unzFile uf = unzOpen64(zip.string().c_str());
    if (!uf)
        return false;
    std::multiset<std::string> got;
    std::vector<char> buffer(kZipBufferSize);
    bool whole = true;
    for (int status = unzGoToFirstFile(uf); whole && status == UNZ_OK; status = unzGoToNextFile(uf))
    {
        // The zeroed buffer and the size less one keep the name NUL-terminated even when it is
        // truncated.
        char name[kZipMaxEntryName + 1] = {};
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(uf, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile(uf) != UNZ_OK)
        {
            whole = false;
            break;
        }
        int read = 0;
        // Reads each entry to its end; 0 means the end was reached, and a negative value is an
        // error that fails the check below.
        while ((read = unzReadCurrentFile(uf, buffer.data(), unsigned(buffer.size()))) > 0)
        {
        }
        // The close checks the entry's CRC against the bytes read.
        whole = read == 0 && unzCloseCurrentFile(uf) == UNZ_OK;
        got.insert(name);
    }
    unzClose(uf);
    // An extra, missing or duplicated entry makes the sets differ, so the check fails.
    return whole && got == want;
}
