// The disk's records: the disk record it fills and takes edits from, its
// status record, and the properties the logical units ask for.
#include <algorithm>
#include <cstdlib>
#include <cwchar>

#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/records/TreeListDataTemplate.h"

namespace
{
// Copies at most kTextChars characters and stops at the first null, so a field filled to its end
// with no terminator still gives the whole field and nothing past it.
std::wstring FixedText(const wchar_t* field)
{
    return std::wstring(field, wcsnlen(field, _virdiskinfo::kTextChars));
}

// Cut to the field, always terminated.
void CopyText(wchar_t (&field)[_virdiskinfo::kTextChars], const std::wstring& text)
{
    // One slot is kept for the terminator: a text of kTextChars characters keeps its first
    // kTextChars - 1, and an empty text leaves only the null.
    const size_t n = std::min(text.size(), _virdiskinfo::kTextChars - 1);
    std::wmemcpy(field, text.data(), n);
    field[n] = L'\0';
}

// A tree path component: hexadecimal after "0x", else decimal.
uint32_t PathID(const std::string& text)
{
    // The prefix counts only with a digit after it. "0x1A" gives 26, while "0x" alone is read in
    // base 10 and stops at the 'x', giving 0. A text with no leading digits gives 0.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, hex ? 16 : 10));
}
}  // namespace

uint32_t CVirtualDisk::GetSectorSize()
{
    // ISO images get 2048-byte sectors and every other format gets 512.
    return GetFormatType() == DISK_FORMAT_ISO ? 2048 : 512;
}

bool CVirtualDisk::IsCDROM()
{
    // Follows client-opened layers down to the disk that holds the data. On the seventeenth client
    // link the walk sets disk to null, so a chain that deep, or a null lower disk, reports false.
    CVirtualDisk* disk = this;
    // Client disks stack on client disks only in theory; the bound keeps a
    // mistaken loop of links from hanging the caller.
    for (int hops = 0; disk && disk->m_nOpenKind == DISK_OPEN_CLIENT; ++hops)
        disk = hops < 16 ? disk->GetDownVirtualDisk() : nullptr;
    return disk && disk->GetFormatType() == DISK_FORMAT_ISO;
}

std::wstring CVirtualDisk::GetDiskFileName()
{
    std::wstring path = GetDiskPath();
    // Only image formats drop the directory; other kinds return the full path. Both separators
    // count, so "D:\\img/a.vhd" gives "a.vhd".
    if (!IsImageFormat(m_nType))
        return path;
    const size_t slash = path.find_last_of(L"/\\");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Takes the record's editable fields into this disk. Capacity, path, ID and type in the record are
// not read.
void CVirtualDisk::GetVirDiskInfo(const _virdiskinfo& info)
{
    m_sName = FixedText(info.m_szName);
    // Set before the letter check, so the record's new system flag decides whether the letter is
    // stamped.
    m_bIsSystemDisk = info.m_bIsSystemDisk;
    const uint32_t letter = static_cast<uint32_t>(info.m_nClientLetter);
    // The letter is stamped only when it changes, and only for a disk that is not a system disk,
    // whose type takes a letter and that has m_pDisk.
    if (letter != m_nClientLetter)
    {
        m_nClientLetter = letter;
        if (!m_bIsSystemDisk && TakesLetter(m_nType) && m_pDisk)
            StampLetter_(*m_pDisk, static_cast<wchar_t>(letter));
    }
    m_bIsPersonal = info.m_bIsPersonal;
    m_nPersonalID = info.m_dwPersonalID;
    m_nClass = info.m_dwClass;
    m_sSystemVersion = FixedText(info.m_szSystemVersion);
}

void CVirtualDisk::SetVirDiskInfo(_virdiskinfo& info, const std::wstring& treePath)
{
    using Tree = CTreeListDataTemplate<std::shared_ptr<CVirtualDisk>>;
    // Starts from a default record, so the text tails and every field not set below keep default
    // values.
    info = _virdiskinfo();
    info.m_dwID = m_nID;
    info.m_byType = static_cast<uint8_t>(GetFormatType());
    info.m_bIsSystemDisk = m_bIsSystemDisk;
    info.m_nCapacity = GetCapacity();
    info.m_nFileSize = GetImageSize();
    info.m_bSha1Index = HasFileIndex() ? 1 : 0;
    info.m_nClientLetter = static_cast<int32_t>(m_nClientLetter);
    info.m_tLastWriteTime = GetLastWriteTime();
    info.m_bIsPersonal = m_bIsPersonal;
    info.m_dwPersonalID = m_nPersonalID;
    info.m_dwClass = m_nClass;
    CopyText(info.m_szName, m_sName);
    CopyText(info.m_szDiskPath, GetDiskPath());
    CopyText(info.m_szSystemVersion, m_sSystemVersion);
    CopyText(info.m_szTreePath, treePath);
    // The tree path is split at '.', and the parent's dumped text is read through PathID.
    info.m_dwParentID = PathID(Tree::GetParentSingle(Tree::path_type(treePath, L'.')).dump());
}

void CVirtualDisk::SetVirDiskStatus(_viddiskstatus& status)
{
    status = _viddiskstatus();
    status.m_dwID = m_nID;
    // The speed is capped at UINT32_MAX instead of wrapping in the 32-bit field.
    status.m_dwReadSpeed = static_cast<uint32_t>(std::min<uint64_t>(m_ReadTick.GetSpeed(), UINT32_MAX));
    // The count is widened to 64 bits before the multiply, so a large count does not overflow 32
    // bits.
    status.m_nReadSize = static_cast<uint64_t>(m_ReadTick.GetCount()) * CSector4K::kSectorSize;
    status.m_bOpened = IsOpen() ? 1 : 0;
}
