// Personal disk files: the record's time and size check and the renewal of
// its cache-file lists.
#include "OrvaneDiskAPI/personal/PersonalDisk.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "OrvaneDiskAPI/virtualdisk/CacheFile.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"

namespace fs = boost::filesystem;

namespace
{

// This is the extension of cache data files; each index file is the cache file's name plus ".idx".
const std::wstring kCacheExtension = L".cache";

// Deletes the cache files of every entry of a ';'-list; an entry that would
// name a file outside the image's folder is left alone and logged.
void RemoveListed(const std::wstring& image, const std::wstring& list, const wchar_t* what)
{
    // Each entry is checked before any deletion, so one bad entry is skipped and logged while the
    // rest are still removed.
    for (const std::wstring& entry : SplitStrings2List(list, L";"))
    {
        if (!CPersonalDisk::IsSafeEntry(entry))
        {
            ORVANE_LOG(L"CPersonalDisk UpdatePersonalDisk, skipped " << what << L" entry that names no file beside "
                                                                       << image);
            continue;
        }
        const std::wstring path = CPersonalDisk::CacheFilePath(image, entry);
        CCacheFile::RemoveCacheFile(path);
        ORVANE_LOG(L"CPersonalDisk UpdatePersonalDisk, Personal disk removed " << what << L" file : " << path);
    }
}

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix)
{
    if (text.size() < prefix.size())
        return false;
    return wstring2icmp(text.substr(0, prefix.size()), prefix) == 0;
}

}  // namespace

bool PERSONAL_DISK_STATUS::CheckLastWriteTimeOnClose(bool touch)
{
    int64_t time = 0;
    uint64_t size = 0;
    if (!m_sPersonDisk.empty())
    {
        const fs::path image = WidePath(m_sPersonDisk);
        time = LastWriteTime(image);
        // touch marks a disk written during the session. When the file time still equals the
        // recorded one, the file is stamped with now so the record moves on. If stamping fails,
        // the old time is kept.
        if (time == m_tLastWriteTime && touch)
        {
            const std::time_t now = std::time(nullptr);
            time = LastWriteTime(image, now) ? static_cast<int64_t>(now) : m_tLastWriteTime;
        }
        const int64_t bytes = FileSize(image);
        // A negative result from FileSize counts as size 0. An empty path likewise leaves both
        // time and size at 0.
        size = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    }
    bool changed = false;
    if (time != m_tLastWriteTime)
    {
        m_tLastWriteTime = time;
        changed = true;
    }
    if (size != m_nPersonDiskFileSize)
    {
        m_nPersonDiskFileSize = size;
        changed = true;
    }
    // The result is true when either the time or the size changed, and both members are updated to
    // the new values.
    return changed;
}

std::wstring CPersonalDisk::CacheFilePath(const std::wstring& image, const std::wstring& entry)
{
    const fs::path path = WidePath(image);
    // For image "d/ann.vhd" and entry "3" this gives "d/ann_3.cache".
    const std::wstring name = path.stem().wstring() + L"_" + entry + kCacheExtension;
    return (path.parent_path() / WidePath(name)).wstring();
}

bool CPersonalDisk::IsSafeEntry(const std::wstring& entry)
{
    return !entry.empty() && entry.find(L'/') == std::wstring::npos && entry.find(L'\0') == std::wstring::npos &&
           entry.find(L"..") == std::wstring::npos;
}

void CPersonalDisk::UpdatePersonalDisk(PERSONAL_DISK_STATUS* status, const std::wstring& path, uint8_t mode)
{
    if (!status)
        return;
    // For the same path ignoring case with mode 0, the record and files are left untouched.
    if (wstring2icmp(status->m_sPersonDisk, path) == 0 && mode == 0)
        return;
    if (!status->m_sPersonDisk.empty())
    {
        // Deletion uses the old image's folder and stem, before the path is replaced below.
        RemoveListed(status->m_sPersonDisk, status->m_sPersonDiskHistory, L"history");
        RemoveListed(status->m_sPersonDisk, status->m_sPersonDiskWriteback, L"writeback");
    }
    status->m_sPersonDisk = path;
    status->m_sPersonDiskHistory.clear();
    status->m_sPersonDiskWriteback.clear();
    // With a non-zero mode both lists stay empty.
    if (mode == 0)
        status->m_sPersonDiskHistory = ScanHistory(path);
}

std::wstring CPersonalDisk::ScanHistory(const std::wstring& image)
{
    if (image.empty())
        return std::wstring();
    const fs::path path = WidePath(image);
    const std::wstring prefix = path.stem().wstring() + L"_";
    std::vector<std::wstring> names;
    Find_Directory(
        path.parent_path(),
        [&](const fs::path& file) {
            // A .cache file counts only when its .idx sibling exists, and the extension comparison
            // is case-sensitive. The callback returns true in every case.
            if (file.extension().wstring() != kCacheExtension || !IsFile(fs::path(file.string() + ".idx")))
                return true;
            const std::wstring stem = file.stem().wstring();
            // The stem must be longer than the prefix so the entry is not empty. The prefix
            // matches ignoring case: stem "ANN_3" matches image ann.vhd with entry "3".
            if (stem.size() <= prefix.size() || !StartsWithNoCase(stem, prefix))
                return true;
            std::wstring entry = stem.substr(prefix.size());
            // A name the list could not hold back safely stays out of it.
            if (entry.find(L';') != std::wstring::npos || !IsSafeEntry(entry))
                return true;
            names.push_back(std::move(entry));
            return true;
        },
        false);
    // The sort is by character code, so "10" comes before "9".
    std::sort(names.begin(), names.end());
    return JoinStrings(names, L";");
}
