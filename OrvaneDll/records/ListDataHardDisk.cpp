// Cache-disk table: column table, converters, look-ups and display texts.
#include "OrvaneDll/records/ListDataHardDisk.h"

#include <climits>
#include <cwchar>

#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/ListDataBytes.h"

using namespace listdata_bytes;

// Each entry's first number is the column id and must match the `Column` enum, because the
// converters address cells by those enum values. The ids run 3 to 25; column 1 holds the record ID
// (read and written as column 1 below). Text columns such as Name and Label default to an empty
// string, the others to "0".
const t_TreeListItemMeta CListDataHardDisk::m_DiskMeta[] = {
    {3, 1, L"Name", L"", 0},
    {4, 1, L"Type", L"0", 1},
    {5, 1, L"DiskPath", L"0", 1},
    {6, 1, L"MemCacheSize", L"0", 1},
    {7, 1, L"FileCacheSize", L"0", 1},
    {8, 1, L"FileCachePath", L"0", 1},
    {9, 1, L"Capacity", L"0", 1},
    {10, 2, L"Opened", L"0", 1},
    {11, 2, L"ReadSize", L"0", 1},
    {12, 2, L"ReadSpeed", L"0", 1},
    {13, 2, L"ReadMemSize", L"0", 1},
    {14, 2, L"ReadSddSize", L"0", 1},
    {15, 2, L"CurFileCacheSize", L"0", 1},
    {16, 2, L"CurMemCacheSize", L"0", 1},
    {17, 3, L"LineChartID", L"0", 1},
    {18, 2, L"WriteSpeed", L"0", 1},
    {19, 2, L"MemReadSpeed", L"0", 1},
    {20, 2, L"FileReadSpeed", L"0", 1},
    {21, 1, L"TrimEnable", L"0", 1},
    {22, 1, L"Label", L"", 0},
    {23, 2, L"UsagePercent", L"0", 1},
    {24, 1, L"Usb", L"0", 1},
    {25, 1, L"LastModify", L"0", 1},
};
// The count comes from the array size, so adding an entry changes it by itself; the static_assert
// below must then be raised to match.
const int CListDataHardDisk::m_DiskMetaCount = sizeof(m_DiskMeta) / sizeof(m_DiskMeta[0]);
static_assert(sizeof(CListDataHardDisk::m_DiskMeta) / sizeof(CListDataHardDisk::m_DiskMeta[0]) == 23,
              "the cache-disk table has 23 columns");

// ---- byte images -----------------------------------------------------------

bool _DRAVCEL_DISK_INFO::FromBytes(const uint8_t* data, size_t received)
{
    // The image has no size tag, so the length is the only check. A short or null buffer leaves
    // every field as it was.
    if (!data || received < kSize)
        return false;
    // Fields are read one by one at their packed offsets. The in-memory struct has padding before
    // its 64-bit members, so the image is never copied over it whole. For example, Capacity sits
    // at byte 13 of the image.
    m_dwID = GetU32(data, kOffID);
    // DiskPath holds a drive-letter code, not a path; FormatDiskLetter turns it into text.
    m_nDiskPath = static_cast<int32_t>(GetU32(data, kOffDiskPath));
    m_byType = GetU8(data, kOffType);
    m_nCapacity = static_cast<int64_t>(GetU64(data, kOffCapacity));
    m_nMemCacheSize = static_cast<int64_t>(GetU64(data, kOffMemCacheSize));
    m_nFileCacheSize = static_cast<int64_t>(GetU64(data, kOffFileCacheSize));
    m_nFileCachePath = static_cast<int32_t>(GetU32(data, kOffFileCachePath));
    // The name occupies 100 four-byte characters, bytes 41 to 440, so TrimEnable starts at 441.
    GetText(data, kOffName, kNameChars, m_szName);
    m_nTrimEnable = static_cast<int32_t>(GetU32(data, kOffTrimEnable));
    m_nUsb = static_cast<int32_t>(GetU32(data, kOffUsb));
    m_tLastModify = static_cast<int64_t>(GetU64(data, kOffLastModify));
    return true;
}

void _DRAVCEL_DISK_INFO::ToBytes(uint8_t* out) const
{
    // Zeroing first fills the unused bytes 8 to 11, since no field writes them. The caller must
    // supply at least kSize (457) bytes.
    memset(out, 0, kSize);
    PutU32(out, kOffID, m_dwID);
    PutU32(out, kOffDiskPath, static_cast<uint32_t>(m_nDiskPath));
    PutU8(out, kOffType, m_byType);
    PutU64(out, kOffCapacity, static_cast<uint64_t>(m_nCapacity));
    PutU64(out, kOffMemCacheSize, static_cast<uint64_t>(m_nMemCacheSize));
    PutU64(out, kOffFileCacheSize, static_cast<uint64_t>(m_nFileCacheSize));
    PutU32(out, kOffFileCachePath, static_cast<uint32_t>(m_nFileCachePath));
    PutText(out, kOffName, kNameChars, m_szName);
    PutU32(out, kOffTrimEnable, static_cast<uint32_t>(m_nTrimEnable));
    PutU32(out, kOffUsb, static_cast<uint32_t>(m_nUsb));
    PutU64(out, kOffLastModify, static_cast<uint64_t>(m_tLastModify));
}

// Only the length is checked. Bytes 0 to 3 and the gaps 36–43, 52–59, 68–75, 100–107 and 116–123
// are never read.
bool _DRAVCEL_DISK_STATUS::FromBytes(const uint8_t* data, size_t received)
{
    if (!data || received < kSize)
        return false;
    // Each field is taken from its fixed offset; the gaps between fields are skipped, not parsed.
    m_dwOpened = GetU32(data, kOffOpened);
    m_dwUsagePercent = GetU32(data, kOffUsagePercent);
    m_nCurMemCacheSize = static_cast<int64_t>(GetU64(data, kOffCurMemCacheSize));
    m_nCurFileCacheSize = static_cast<int64_t>(GetU64(data, kOffCurFileCacheSize));
    m_nReadSize = GetU64(data, kOffReadSize);
    m_nReadMemSize = GetU64(data, kOffReadMemSize);
    m_nReadSddSize = GetU64(data, kOffReadSddSize);
    m_nReadSpeed = static_cast<int64_t>(GetU64(data, kOffReadSpeed));
    m_nWriteSpeed = static_cast<int64_t>(GetU64(data, kOffWriteSpeed));
    m_nMemReadSpeed = static_cast<int64_t>(GetU64(data, kOffMemReadSpeed));
    m_nFileReadSpeed = static_cast<int64_t>(GetU64(data, kOffFileReadSpeed));
    m_tLastModify = static_cast<int64_t>(GetU64(data, kOffLastModify));
    return true;
}

void _DRAVCEL_DISK_STATUS::ToBytes(uint8_t* out) const
{
    // The memset leaves every gap byte listed above as 0. The output buffer must hold 132 bytes.
    memset(out, 0, kSize);
    PutU32(out, kOffOpened, m_dwOpened);
    PutU32(out, kOffUsagePercent, m_dwUsagePercent);
    PutU64(out, kOffCurMemCacheSize, static_cast<uint64_t>(m_nCurMemCacheSize));
    PutU64(out, kOffCurFileCacheSize, static_cast<uint64_t>(m_nCurFileCacheSize));
    PutU64(out, kOffReadSize, m_nReadSize);
    PutU64(out, kOffReadMemSize, m_nReadMemSize);
    PutU64(out, kOffReadSddSize, m_nReadSddSize);
    PutU64(out, kOffReadSpeed, static_cast<uint64_t>(m_nReadSpeed));
    PutU64(out, kOffWriteSpeed, static_cast<uint64_t>(m_nWriteSpeed));
    PutU64(out, kOffMemReadSpeed, static_cast<uint64_t>(m_nMemReadSpeed));
    PutU64(out, kOffFileReadSpeed, static_cast<uint64_t>(m_nFileReadSpeed));
    PutU64(out, kOffLastModify, static_cast<uint64_t>(m_tLastModify));
}

// The combined image is 457 + 132 = 589 bytes, checked here before either part is decoded.
bool _DRAVCEL_DISK_INFOSTATUS::FromBytes(const uint8_t* data, size_t received)
{
    if (!data || received < kSize)
        return false;
    // The status is decoded from byte 457 on, right after the info. The && means the status is
    // read only if the info part succeeded.
    return m_Info.FromBytes(data, _DRAVCEL_DISK_INFO::kSize) &&
           m_Status.FromBytes(data + _DRAVCEL_DISK_INFO::kSize, _DRAVCEL_DISK_STATUS::kSize);
}

// The output needs 589 bytes; each part zeroes and fills its own range.
void _DRAVCEL_DISK_INFOSTATUS::ToBytes(uint8_t* out) const
{
    m_Info.ToBytes(out);
    m_Status.ToBytes(out + _DRAVCEL_DISK_INFO::kSize);
}

// ---- table -----------------------------------------------------------------

CListDataHardDisk::CListDataHardDisk() : CListData(m_DiskMeta, m_DiskMetaCount, L"HardDisk", L"HardDiskSub") {}

CListDataHardDisk::~CListDataHardDisk() = default;

// The record ID (column 1) is not written here; AddFromDiskInfo sets it first.
bool CListDataHardDisk::SetItemData(const TreeListItemPtr& record, const _DRAVCEL_DISK_INFO* info)
{
    if (!record || !info)
        return false;
    // `ok &=` lets every setter run even after one fails. The result is true only if all of them
    // succeeded.
    bool ok = true;
    ok &= record->SetItemData(kName, FieldText(info->m_szName, _DRAVCEL_DISK_INFO::kNameChars));
    ok &= record->SetItemDataValU(kType, info->m_byType);
    ok &= record->SetItemDataVal(kDiskPath, info->m_nDiskPath);
    ok &= record->SetItemDataVal(kMemCacheSize, info->m_nMemCacheSize);
    ok &= record->SetItemDataVal(kFileCacheSize, info->m_nFileCacheSize);
    ok &= record->SetItemDataVal(kFileCachePath, info->m_nFileCachePath);
    ok &= record->SetItemDataVal(kCapacity, info->m_nCapacity);
    ok &= record->SetItemDataVal(kTrimEnable, info->m_nTrimEnable);
    ok &= record->SetItemDataVal(kUsb, info->m_nUsb);
    // LastModify is also written by the status overload. Whichever runs last wins, so in
    // AddFromDiskInfo the status value is the one kept.
    ok &= record->SetItemDataVal(kLastModify, info->m_tLastModify);
    return ok;
}

bool CListDataHardDisk::SetItemData(const TreeListItemPtr& record, const _DRAVCEL_DISK_STATUS* status)
{
    if (!record || !status)
        return false;
    bool ok = true;
    // Counters and Opened go through the unsigned setter; speeds and cache sizes go through the
    // signed one, matching the record's field types.
    ok &= record->SetItemDataValU(kOpened, status->m_dwOpened);
    ok &= record->SetItemDataValU(kUsagePercent, status->m_dwUsagePercent);
    ok &= record->SetItemDataVal(kCurMemCacheSize, status->m_nCurMemCacheSize);
    ok &= record->SetItemDataVal(kCurFileCacheSize, status->m_nCurFileCacheSize);
    ok &= record->SetItemDataValU(kReadSize, status->m_nReadSize);
    ok &= record->SetItemDataValU(kReadMemSize, status->m_nReadMemSize);
    ok &= record->SetItemDataValU(kReadSddSize, status->m_nReadSddSize);
    ok &= record->SetItemDataVal(kReadSpeed, status->m_nReadSpeed);
    ok &= record->SetItemDataVal(kWriteSpeed, status->m_nWriteSpeed);
    ok &= record->SetItemDataVal(kMemReadSpeed, status->m_nMemReadSpeed);
    ok &= record->SetItemDataVal(kFileReadSpeed, status->m_nFileReadSpeed);
    ok &= record->SetItemDataVal(kLastModify, status->m_tLastModify);
    return ok;
}

// This is the reverse of the info overload, except that it does fill m_dwID from column 1. Values
// are narrowed by plain casts, so a stored number outside the field's range is truncated.
bool CListDataHardDisk::GetItemData(const TreeListItemPtr& record, _DRAVCEL_DISK_INFO* info)
{
    if (!record || !info)
        return false;
    info->m_dwID = static_cast<uint32_t>(record->GetItemDataVal(1));
    info->m_byType = static_cast<uint8_t>(record->GetItemDataVal(kType));
    info->m_nDiskPath = static_cast<int32_t>(record->GetItemDataVal(kDiskPath));
    info->m_nMemCacheSize = record->GetItemDataVal(kMemCacheSize);
    info->m_nFileCacheSize = record->GetItemDataVal(kFileCacheSize);
    info->m_nFileCachePath = static_cast<int32_t>(record->GetItemDataVal(kFileCachePath));
    info->m_nCapacity = record->GetItemDataVal(kCapacity);
    info->m_nTrimEnable = static_cast<int32_t>(record->GetItemDataVal(kTrimEnable));
    info->m_nUsb = static_cast<int32_t>(record->GetItemDataVal(kUsb));
    info->m_tLastModify = record->GetItemDataVal(kLastModify);
    record->GetItemData(kName, info->m_szName, _DRAVCEL_DISK_INFO::kNameChars);
    return true;
}

// The order is: new record, ID into column 1, info, then status (status last, so its LastModify
// stays). Any failing setter returns a null result and the record is never added to the table.
ListDataResult CListDataHardDisk::AddFromDiskInfo(const _DRAVCEL_DISK_INFOSTATUS* info)
{
    if (!info)
        return ListDataResult(false, TreeListItemPtr());
    TreeListItemPtr record = NewListDataItem();
    if (!record->SetItemDataValU(1, info->m_Info.m_dwID) || !SetItemData(record, &info->m_Info) ||
        !SetItemData(record, &info->m_Status))
        return ListDataResult(false, TreeListItemPtr());
    return AddListData(record);
}

// A record counts as online when its Opened column is non-zero; a null record is offline.
bool CListDataHardDisk::IsOnline(const TreeListItemPtr& record)
{
    return record && record->GetItemDataVal(kOpened) != 0;
}

// The check rests on the TrimEnable column alone.
bool CListDataHardDisk::IsSSDDisk(const TreeListItemPtr& record)
{
    return record && record->GetItemDataVal(kTrimEnable) != 0;
}

bool CListDataHardDisk::IsUsbDisk(const TreeListItemPtr& record)
{
    return record && record->GetItemDataVal(kUsb) != 0;
}

// Icon 0 means the ID exists and its record is online. A missing ID or an offline disk both give
// 1.
int64_t CListDataHardDisk::GetItemIcon(uint32_t id)
{
    ListDataResult found = GetListData(id);
    return found.first && IsOnline(found.second) ? 0 : 1;
}

// The code is used as a single character followed by a colon; for example, 67 gives "C:". A code
// of 0 means no letter and gives empty text.
std::wstring CListDataHardDisk::FormatDiskLetter(int letter)
{
    if (letter == 0)
        return std::wstring();
    return std::wstring(1, static_cast<wchar_t>(letter)) + L":";
}

std::wstring CListDataHardDisk::GetDiskLetter(const TreeListItemPtr& record)
{
    return record ? FormatDiskLetter(static_cast<int>(record->GetItemDataVal(kDiskPath))) : std::wstring();
}

uint64_t CListDataHardDisk::GetNoUsedMemory()
{
    uint64_t total = 0;
    // The loop walks every record in the table's map; offline records add nothing.
    for (const auto& [id, record] : m_Map)
    {
        if (!IsOnline(record))
            continue;
        // For example, MemCacheSize 1000 and CurMemCacheSize 400 add 600 to the total, while 1000
        // and 1200 give −200 and add nothing.
        int64_t unused = record->GetItemDataVal(kMemCacheSize) - record->GetItemDataVal(kCurMemCacheSize);
        // A cache that reports more in use than configured has nothing free,
        // rather than wrapping round to an enormous figure.
        if (unused > 0)
            total += static_cast<uint64_t>(unused);
    }
    return total;
}

// Every record with a non-zero DiskPath code is appended, whatever its TrimEnable value. Existing
// entries in `pairs` are kept, not cleared.
void CListDataHardDisk::GetSSDDisks(HardDiskPairs& pairs)
{
    for (const auto& [id, record] : m_Map)
    {
        uint32_t letter = static_cast<uint32_t>(record->GetItemDataVal(kDiskPath));
        if (letter != 0)
            pairs.emplace_back(letter, record->GetItemData(kName));
    }
}

// The item is built on the same column table but is not placed in any map, so it is not part of
// the table until it is added.
TreeListItemPtr CListDataHardDisk::GetTempListDataHardDisk()
{
    return TreeListItemPtr(new CTreeListDataItem(m_DiskMeta, m_DiskMetaCount, L"HardDiskSub"));
}

// `text` holds the current value and `column` the configured one. For example, text "512" with
// configured 2048 gives the formatted 512, then " / ", then the formatted 2048.
std::wstring CListDataHardDisk::FormatTwoValue(const std::wstring& text, const TreeListItemPtr& record,
                                               uint32_t column)
{
    if (!record)
        return std::wstring();
    int64_t configured = record->GetItemDataVal(column);
    // A configured size of 0 shows nothing at all, even if a current value is present.
    if (configured == 0)
        return std::wstring();
    int64_t current = wcstoll(text.c_str(), nullptr, 10);
    return wstring_formatbytes(static_cast<uint64_t>(current)) + L" / " +
           wstring_formatbytes(static_cast<uint64_t>(configured));
}

std::wstring CListDataHardDisk::FormatItem(uint32_t column, const std::wstring& text, const TreeListItemPtr& record)
{
    switch (column)
    {
    // Both drive columns store letter codes as numbers; non-numeric text parses as 0 and shows
    // empty.
    case kDiskPath:
    case kFileCachePath:
        return FormatDiskLetter(static_cast<int>(wcstol(text.c_str(), nullptr, 10)));
    case kMemCacheSize:
    case kFileCacheSize:
    case kCapacity:
    case kReadSize:
    case kReadMemSize:
    case kReadSddSize:
    {
        long long value = wcstoll(text.c_str(), nullptr, 10);
        return value > 0 ? wstring_formatbytes(static_cast<uint64_t>(value)) : std::wstring();
    }
    case kReadSpeed:
    {
        // Read and write speed together; saturated rather than overflowed.
        long long read = wcstoll(text.c_str(), nullptr, 10);
        long long write = record ? record->GetItemDataVal(kWriteSpeed) : 0;
        long long sum = 0;
        if (__builtin_add_overflow(read, write, &sum))
            sum = read > 0 ? LLONG_MAX : LLONG_MIN;
        // For example, read "300" with WriteSpeed 200 shows the formatted 500. If the sum is zero
        // or negative, nothing is shown.
        return sum > 0 ? wstring_formatbytes(static_cast<uint64_t>(sum)) : std::wstring();
    }
    // Current cache sizes are shown against their configured size: the file cache against
    // FileCacheSize, the memory cache against MemCacheSize.
    case kCurFileCacheSize:
        return FormatTwoValue(text, record, kFileCacheSize);
    case kCurMemCacheSize:
        return FormatTwoValue(text, record, kMemCacheSize);
    // For example, "45" becomes "45%"; an empty value stays empty.
    case kUsagePercent:
        return text.empty() ? std::wstring() : text + L"%";
    default:
        return text;
    }
}
