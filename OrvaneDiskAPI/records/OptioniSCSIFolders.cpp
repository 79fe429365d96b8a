// Folders of the server settings store: special folders, sample disks,
// write-back folders with their cache files, and the client start-up scripts.
#include "OrvaneDiskAPI/records/OptioniSCSI.h"

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/OptionMain.h"

#include <boost/filesystem/operations.hpp>

namespace
{
std::wstring PathText(const boost::filesystem::path& path)
{
    return s2ws(path.string());
}

// A script is looked up by a client's name, MAC or address; only a plain
// file name may become part of a path, so that no name reaches outside the
// script folder.
bool IsPlainFileName(const std::wstring& name)
{
    if (name.empty() || name == L"." || name == L"..")
        return false;
    return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

boost::filesystem::path InFolder(const std::wstring& folder, const std::wstring& fileName)
{
    return boost::filesystem::absolute(WidePath(fileName), WidePath(folder));
}
}  // namespace

boost::filesystem::path COptionISCSI::GetSpecialFolder(int id, const wchar_t* name)
{
    boost::filesystem::path folder;
    const std::wstring setting = m_pOption->GetItemData(id);
    if (!setting.empty() && MakeDirectory(WidePath(setting), folder))
        return folder;
    if (name != nullptr && *name != 0 && MakeDirectory(m_ProgramFolder / WidePath(name), folder))
        return folder;
    // No fallback to "/": a caller that wrote there would scatter images and
    // caches over the root of the machine.
    ORVANE_LOG(L"GetSpecialFolder: no usable folder for setting " << id << L" (" << setting << L")");
    return boost::filesystem::path();
}

boost::filesystem::path COptionISCSI::GetUploadFolder()
{
    return GetSpecialFolder(OPT_UploadFolder, L"boot");
}

boost::filesystem::path COptionISCSI::GetSampleDiskPath() const
{
    return m_ProgramFolder / "SampleDisk";
}

boost::filesystem::path COptionISCSI::GetAutoBatPath() const
{
    return m_ProgramFolder / "Cmd";
}

boost::filesystem::path COptionISCSI::GetProfileFolder() const
{
    return m_ProgramFolder / "Profile";
}

void COptionISCSI::SetCapacityProbe(DiskCapacityProbe probe)
{
    m_fnCapacity = std::move(probe);
}

std::string COptionISCSI::GetSampleDisk(unsigned sizeGiB)
{
    std::string best;
    uint32_t bestDistance = 0;
    if (!m_fnCapacity)
        return best;
    Find_Directory(
        GetSampleDiskPath(),
        [&](const boost::filesystem::path& file) {
            unsigned long long capacity = 0;
            int code = 0;
            if (m_fnCapacity(PathText(file), capacity, &code) == 0 || code == 6)
                return true;  // unreadable, or an ISO (never a system disk)
            const uint32_t gib = static_cast<uint32_t>(capacity >> 30);
            const uint32_t distance = gib > sizeGiB ? gib - sizeGiB : sizeGiB - gib;
            // Strictly nearer only: on equal distances the file met first stays.
            if (best.empty() || distance < bestDistance)
            {
                best = file.filename().string();
                bestDistance = distance;
            }
            return true;
        },
        false);
    return best;
}

void COptionISCSI::InitWriteBackFolder()
{
    boost::mutex::scoped_lock lock(m_WriteBackMutex);
    BuildWriteBackFolders_();
}

void COptionISCSI::BuildWriteBackFolders_()
{
    if (!m_WriteBackFolders.empty())
        return;
    for (const std::wstring& item : SplitStrings2Vector(m_pOption->GetItemData(OPT_WriteBackFolder), L";", false, false))
    {
        boost::filesystem::path folder;
        if (MakeDirectory(WidePath(item), folder))
            m_WriteBackFolders.push_back(PathText(folder));
    }
    if (m_WriteBackFolders.empty())
    {
        boost::filesystem::path folder;
        if (MakeDirectory(m_ProgramFolder / "WriteBack", folder))
            m_WriteBackFolders.push_back(PathText(folder));
    }
    // Left empty rather than "/": the next request tries again, and every
    // client write-back is refused until a folder can be made.
    if (m_WriteBackFolders.empty())
        ORVANE_LOG(L"InitWriteBackFolder: no write-back folder can be created");
}

std::vector<std::wstring> COptionISCSI::WriteBackFolders_()
{
    boost::mutex::scoped_lock lock(m_WriteBackMutex);
    BuildWriteBackFolders_();
    return m_WriteBackFolders;
}

bool COptionISCSI::GetWriteBackFolder(unsigned char& folderIndex, const std::wstring& fileName, std::wstring& path)
{
    const std::vector<std::wstring> folders = WriteBackFolders_();
    path.clear();
    if (folders.empty())
        return false;
    size_t chosen = 0;
    if (folders.size() >= 2)
    {
        if (folderIndex != 0 && folderIndex <= folders.size())
            chosen = folderIndex - 1u;
        else
        {
            uint32_t round = 0;
            {
                boost::mutex::scoped_lock lock(m_WriteBackMutex);
                round = static_cast<uint32_t>(m_nWriteBackRound);
                // Wraps instead of overflowing the signed counter.
                m_nWriteBackRound = static_cast<int32_t>(round + 1u);
            }
            chosen = round % folders.size();
            folderIndex = static_cast<unsigned char>(chosen + 1);
        }
    }
    path = PathText(InFolder(folders[chosen], fileName));
    return true;
}

bool COptionISCSI::CheckWriteBackFile(bool keep, int folderIndex, const std::wstring& fileName, std::wstring& path)
{
    const std::vector<std::wstring> folders = WriteBackFolders_();
    for (size_t i = 0; i < folders.size(); ++i)
    {
        const boost::filesystem::path file = InFolder(folders[i], fileName);
        if (!IsFile(file))
            continue;
        boost::filesystem::path companion = file;
        companion += ".idx";
        // A cache without its index is half-written or foreign: neither used
        // nor removed.
        if (!IsFile(companion))
            continue;
        if (keep || folderIndex == static_cast<int>(i + 1))
        {
            path = PathText(file);
            return true;
        }
        if (RemoveFile(file) && IsFile(companion))
            RemoveFile(companion);
    }
    return false;
}

void COptionISCSI::InitAutoBat(const wchar_t* name, long& time, std::wstring& text)
{
    const boost::filesystem::path file = GetAutoBatPath() / WidePath(name);
    const int64_t written = LastWriteTime(file);
    if (written == time)
        return;
    time = static_cast<long>(written);
    if (!CMarkup::ReadTextFile(file.string(), text))
        text.clear();
}

std::wstring COptionISCSI::FindClientScript(const std::wstring (&names)[3], const wchar_t* extension)
{
    const boost::filesystem::path folder = GetAutoBatPath();
    for (const std::wstring& name : names)
    {
        if (!IsPlainFileName(name))
            continue;
        const boost::filesystem::path file = folder / WidePath(name + extension);
        std::wstring text;
        if (IsFile(file) && CMarkup::ReadTextFile(file.string(), text) && !text.empty())
            return text;
    }
    return std::wstring();
}

bool COptionISCSI::GetAutobatCmdXml(const std::wstring& name1, const std::wstring& name2, const std::wstring& name3,
                                    CMarkup& out)
{
    const std::wstring names[3] = {name1, name2, name3};
    std::wstring batch = FindClientScript(names, L".bat");
    std::wstring shell = FindClientScript(names, L".sh");
    // The public scripts are shared by every client connection.
    if (batch.empty() || shell.empty())
    {
        boost::mutex::scoped_lock lock(m_WriteBackMutex);
        if (batch.empty())
        {
            InitAutoBat(L"public.bat", m_tPublicBat, m_sPublicBat);
            batch = m_sPublicBat;
        }
        if (shell.empty())
        {
            InitAutoBat(L"public.sh", m_tPublicSh, m_sPublicSh);
            shell = m_sPublicSh;
        }
    }
    if (batch.empty() && shell.empty())
        return false;
    CListDataCommon reply;
    // The names sent are fixed, whichever file the text came from.
    if (!batch.empty())
    {
        reply.SetItemData(13, L"public.bat");
        reply.SetItemData(14, batch);
    }
    if (!shell.empty())
    {
        reply.SetItemData(15, L"public.sh");
        reply.SetItemData(16, shell);
    }
    return reply.Export(out, TREELIST_XML_ATTRIBUTES, -1, TreeListXmlExtra(), nullptr, 0, false);
}
