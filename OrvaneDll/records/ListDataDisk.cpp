// Disk table: column table, byte-record converters, look-ups and display texts.
#include "OrvaneDll/records/ListDataDisk.h"

#include <algorithm>
#include <cwchar>
#include <set>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/ListDataBytes.h"

using namespace listdata_bytes;

// Rows number columns 2 through 23 with no gaps. The second field is 2 only for the three columns
// UpdateDiskStatus fills. The fifth field is 0 exactly where the default is empty text.
const t_TreeListItemMeta CListDataDisk::m_DiskMeta[] = {
    {2, 1, L"TreePath", L"", 0},
    {3, 1, L"Name", L"", 0},
    {4, 1, L"Class", L"0", 1},
    {5, 1, L"Type", L"0", 1},
    {6, 1, L"DiskPath", L"", 0},
    {7, 1, L"Capacity", L"0", 1},
    {8, 1, L"IsSystemDisk", L"0", 1},
    {9, 1, L"ClientLetter", L"0", 1},
    {10, 1, L"LastWriteTime", L"0", 1},
    {11, 1, L"IsPersonal", L"0", 1},
    {12, 1, L"PersonalID", L"0", 1},
    {13, 1, L"FileSize", L"0", 1},
    {14, 1, L"Sha1Index", L"0", 1},
    {15, 1, L"LastModify", L"0", 1},
    {16, 1, L"_parentId", L"0", 1},
    {17, 1, L"SystemVersion", L"", 0},
    {18, 1, L"PersonDiskCopyFrom", L"", 0},
    {19, 1, L"NewPersonDisk", L"0", 1},
    {20, 1, L"CopyFromID", L"0", 1},
    {21, 2, L"Opened", L"1", 1},
    {22, 2, L"ReadSize", L"0", 1},
    {23, 2, L"ReadSpeed", L"0", 1},
};
// The count follows the array, while the assert below pins it at 22. Adding or removing a row
// fails to compile until both agree.
const int CListDataDisk::m_DiskMetaCount = sizeof(m_DiskMeta) / sizeof(m_DiskMeta[0]);
static_assert(sizeof(CListDataDisk::m_DiskMeta) / sizeof(CListDataDisk::m_DiskMeta[0]) == 22,
              "the disk table has 22 columns");

// ---- byte images -----------------------------------------------------------

bool _virdiskinfo::FromBytes(const uint8_t* data, size_t received)
{
    // Rejects null data, a buffer shorter than kSize, or a size field other than kSize. A longer
    // buffer is accepted and its extra bytes are ignored.
    if (!data || received < kSize || GetU32(data, kOffSize) != kSize)
        return false;
    m_dwSize = kSize;
    m_dwID = GetU32(data, kOffID);
    m_dwParentID = GetU32(data, kOffParentID);
    m_dwPersonalID = GetU32(data, kOffPersonalID);
    m_dwClass = GetU32(data, kOffClass);
    m_dwCopyFromID = GetU32(data, kOffCopyFromID);
    m_byType = GetU8(data, kOffType);
    m_bIsSystemDisk = GetU8(data, kOffIsSystemDisk);
    m_bIsPersonal = GetU8(data, kOffIsPersonal);
    m_bNewPersonDisk = GetU8(data, kOffNewPersonDisk);
    m_bSha1Index = GetU8(data, kOffSha1Index);
    // The unsigned read is reinterpreted as signed, so 0xFFFFFFFF gives -1. The same applies to
    // the time below.
    m_nClientLetter = static_cast<int32_t>(GetU32(data, kOffClientLetter));
    m_nCapacity = GetU64(data, kOffCapacity);
    m_nFileSize = GetU64(data, kOffFileSize);
    m_tLastWriteTime = static_cast<int64_t>(GetU64(data, kOffLastWriteTime));
    // Each text field is copied in full, terminator or not. Readers bound it with FieldText.
    GetText(data, kOffName, kTextChars, m_szName);
    GetText(data, kOffDiskPath, kTextChars, m_szDiskPath);
    GetText(data, kOffTreePath, kTextChars, m_szTreePath);
    GetText(data, kOffPersonDiskCopyFrom, kTextChars, m_szPersonDiskCopyFrom);
    GetText(data, kOffSystemVersion, kTextChars, m_szSystemVersion);
    return true;
}

void _virdiskinfo::ToBytes(uint8_t* out) const
{
    // Precondition: `out` holds at least kSize bytes. Zeroing first leaves padding and unused text
    // characters at 0.
    memset(out, 0, kSize);
    PutU32(out, kOffSize, kSize);
    PutU32(out, kOffID, m_dwID);
    PutU32(out, kOffParentID, m_dwParentID);
    PutU32(out, kOffPersonalID, m_dwPersonalID);
    PutU32(out, kOffClass, m_dwClass);
    PutU32(out, kOffCopyFromID, m_dwCopyFromID);
    PutU8(out, kOffType, m_byType);
    PutU8(out, kOffIsSystemDisk, m_bIsSystemDisk);
    PutU8(out, kOffIsPersonal, m_bIsPersonal);
    PutU8(out, kOffNewPersonDisk, m_bNewPersonDisk);
    PutU8(out, kOffSha1Index, m_bSha1Index);
    PutU32(out, kOffClientLetter, static_cast<uint32_t>(m_nClientLetter));
    PutU64(out, kOffCapacity, m_nCapacity);
    PutU64(out, kOffFileSize, m_nFileSize);
    PutU64(out, kOffLastWriteTime, static_cast<uint64_t>(m_tLastWriteTime));
    // Texts longer than kTextChars-1 characters are cut so that the field stays terminated.
    PutText(out, kOffName, kTextChars, m_szName);
    PutText(out, kOffDiskPath, kTextChars, m_szDiskPath);
    PutText(out, kOffTreePath, kTextChars, m_szTreePath);
    PutText(out, kOffPersonDiskCopyFrom, kTextChars, m_szPersonDiskCopyFrom);
    PutText(out, kOffSystemVersion, kTextChars, m_szSystemVersion);
}

std::vector<uint8_t> _virdiskinfo::ToBytes() const
{
    std::vector<uint8_t> out(kSize);
    ToBytes(out.data());
    return out;
}

bool _viddiskstatus::FromBytes(const uint8_t* data, size_t received)
{
    // Same checks as the disk image: null data, a short buffer or a wrong size field make it fail.
    if (!data || received < kSize || GetU32(data, kOffSize) != kSize)
        return false;
    m_dwSize = kSize;
    m_dwID = GetU32(data, kOffID);
    m_dwReadSpeed = GetU32(data, kOffReadSpeed);
    m_nReadSize = GetU64(data, kOffReadSize);
    m_bOpened = GetU8(data, kOffOpened);
    return true;
}

void _viddiskstatus::ToBytes(uint8_t* out) const
{
    memset(out, 0, kSize);
    PutU32(out, kOffSize, kSize);
    PutU32(out, kOffID, m_dwID);
    PutU32(out, kOffReadSpeed, m_dwReadSpeed);
    PutU64(out, kOffReadSize, m_nReadSize);
    PutU8(out, kOffOpened, m_bOpened);
}

// ---- table -----------------------------------------------------------------

CListDataDisk::CListDataDisk() : CTreeListData(m_DiskMeta, m_DiskMetaCount, L"Luns", L"LunsSub") {}

CListDataDisk::~CListDataDisk() = default;

bool CListDataDisk::SetItemData(const TreeListItemPtr& record, const _virdiskinfo* info)
{
    if (!record || !info)
        return false;
    constexpr size_t n = _virdiskinfo::kTextChars;
    bool ok = true;
    // `&=` on bool evaluates both sides, so every column is written even after a failed write. The
    // result is false if any write failed.
    ok &= record->SetItemDataValU(1, info->m_dwID);
    ok &= record->SetItemDataValU(kParentId, info->m_dwParentID);
    ok &= record->SetItemDataValU(kPersonalID, info->m_dwPersonalID);
    ok &= record->SetItemDataValU(kClass, info->m_dwClass);
    ok &= record->SetItemDataValU(kCopyFromID, info->m_dwCopyFromID);
    ok &= record->SetItemDataValU(kType, info->m_byType);
    ok &= record->SetItemDataValU(kIsSystemDisk, info->m_bIsSystemDisk);
    ok &= record->SetItemDataValU(kIsPersonal, info->m_bIsPersonal);
    ok &= record->SetItemDataValU(kNewPersonDisk, info->m_bNewPersonDisk);
    ok &= record->SetItemDataValU(kSha1Index, info->m_bSha1Index);
    // The client letter and write time go through the signed setter; the rest go through the
    // unsigned one.
    ok &= record->SetItemDataVal(kClientLetter, info->m_nClientLetter);
    ok &= record->SetItemDataValU(kCapacity, info->m_nCapacity);
    ok &= record->SetItemDataValU(kFileSize, info->m_nFileSize);
    ok &= record->SetItemDataVal(kLastWriteTime, info->m_tLastWriteTime);
    ok &= record->SetItemData(kName, FieldText(info->m_szName, n));
    ok &= record->SetItemData(kDiskPath, FieldText(info->m_szDiskPath, n));
    ok &= record->SetItemData(kTreePath, FieldText(info->m_szTreePath, n));
    ok &= record->SetItemData(kPersonDiskCopyFrom, FieldText(info->m_szPersonDiskCopyFrom, n));
    ok &= record->SetItemData(kSystemVersion, FieldText(info->m_szSystemVersion, n));
    return ok;
}

bool CListDataDisk::SetItemData(const TreeListItemPtr& record, const uint8_t* data, size_t received)
{
    if (!record)
        return false;
    _virdiskinfo info;
    // Rejected bytes leave the record untouched.
    if (!info.FromBytes(data, received))
        return false;
    return SetItemData(record, &info);
}

bool CListDataDisk::GetItemData(const TreeListItemPtr& record, _virdiskinfo* info)
{
    if (!record || !info)
        return false;
    // The struct is not cleared first; only the fields listed below are written. Always true once
    // both pointers are non-null.
    constexpr size_t n = _virdiskinfo::kTextChars;
    info->m_dwSize = _virdiskinfo::kSize;
    info->m_dwID = static_cast<uint32_t>(record->GetItemDataVal(1));
    info->m_dwParentID = static_cast<uint32_t>(record->GetItemDataVal(kParentId));
    info->m_dwPersonalID = static_cast<uint32_t>(record->GetItemDataVal(kPersonalID));
    info->m_dwClass = static_cast<uint32_t>(record->GetItemDataVal(kClass));
    info->m_dwCopyFromID = static_cast<uint32_t>(record->GetItemDataVal(kCopyFromID));
    // Byte fields keep only the low 8 bits, so a stored 300 becomes 44.
    info->m_byType = static_cast<uint8_t>(record->GetItemDataVal(kType));
    info->m_bIsSystemDisk = static_cast<uint8_t>(record->GetItemDataVal(kIsSystemDisk));
    info->m_bIsPersonal = static_cast<uint8_t>(record->GetItemDataVal(kIsPersonal));
    info->m_bNewPersonDisk = static_cast<uint8_t>(record->GetItemDataVal(kNewPersonDisk));
    info->m_bSha1Index = static_cast<uint8_t>(record->GetItemDataVal(kSha1Index));
    info->m_nClientLetter = static_cast<int32_t>(record->GetItemDataVal(kClientLetter));
    info->m_nCapacity = record->GetItemDataValU(kCapacity);
    info->m_nFileSize = record->GetItemDataValU(kFileSize);
    info->m_tLastWriteTime = record->GetItemDataVal(kLastWriteTime);
    record->GetItemData(kName, info->m_szName, n);
    record->GetItemData(kDiskPath, info->m_szDiskPath, n);
    record->GetItemData(kTreePath, info->m_szTreePath, n);
    record->GetItemData(kPersonDiskCopyFrom, info->m_szPersonDiskCopyFrom, n);
    record->GetItemData(kSystemVersion, info->m_szSystemVersion, n);
    return true;
}

ListDataResult CListDataDisk::AddFromDiskInfo(const _virdiskinfo* info)
{
    // SetItemData also rejects a null `info`, so a null argument or any failed column write gives
    // (false, empty) without adding anything.
    TreeListItemPtr record = NewListDataItem();
    if (!SetItemData(record, info))
        return ListDataResult(false, TreeListItemPtr());
    // The dotted tree path text (for example "3.17") is passed to the path form of AddListData.
    TreeListPath path(FieldText(info->m_szTreePath, _virdiskinfo::kTextChars), L'.');
    return AddListData(path, record);
}

bool CListDataDisk::UpdateDiskStatus(const _viddiskstatus* status)
{
    if (!status)
        return false;
    // Found at any level through get_item_all. The setters' results are ignored, so the result is
    // true whenever the record exists.
    ListDataResult found = get_item_all(status->m_dwID);
    if (!found.first)
        return false;
    found.second->SetItemDataValU(kOpened, status->m_bOpened);
    found.second->SetItemDataValU(kReadSize, status->m_nReadSize);
    found.second->SetItemDataValU(kReadSpeed, status->m_dwReadSpeed);
    return true;
}

std::wstring CListDataDisk::GetDiskPath(const std::wstring& ids)
{
    // Only the first ID of the list is used: "7;9" gives the disk path of record 7.
    std::list<uint32_t> list = SplitIDs2List(ids, L";");
    if (list.empty())
        return std::wstring();
    ListDataResult found = get_item_all(list.front());
    return found.first ? found.second->GetItemData(kDiskPath) : std::wstring();
}

bool CListDataDisk::IsSystemDisk(const TreeListItemPtr& record)
{
    return record && record->GetItemDataVal(kIsSystemDisk) != 0;
}

bool CListDataDisk::IsOnline(const TreeListItemPtr& record)
{
    return record && record->GetItemDataVal(kOpened) != 0;
}

bool CListDataDisk::IsPersonalRestorePoint(const TreeListItemPtr& record)
{
    return record && record->GetItemDataVal(kIsPersonal) != 0;
}

bool CListDataDisk::IsSubDisk(const TreeListItemPtr& record)
{
    // A tree path with a dot is a sub-disk: "3.17" is one, "3" is not.
    return record && record->GetItemData(kTreePath).find(L'.') != std::wstring::npos;
}

// Returns 0 for empty text or no personal restore point, 1 when every listed ID is one, and 2 for
// some. With {4, 5} and only 4 personal, the result is 2. Listed IDs absent from the table count
// as not personal.
int CListDataDisk::IsPersonalRestorePoint(const std::wstring& ids)
{
    if (ids.empty())
        return 0;
    std::set<uint32_t> wanted = SplitIDs(ids, L";");
    size_t count = 0;
    for_each_all([&](const std::wstring&, const TreeListItemPtr& record, const TreeListPath&) {
        if (wanted.count(static_cast<uint32_t>(record->GetItemDataVal(1))) && IsPersonalRestorePoint(record))
            ++count;
        return true;
    });
    if (count == wanted.size())
        return 1;
    return count > 0 ? 2 : 0;
}

void CListDataDisk::GetDisks(VirdiskPairs& pairs, const std::wstring& ids)
{
    GetDisks_(pairs, ids, false, 0);
}

void CListDataDisk::GetSystemDisks(VirdiskPairs& pairs, const std::wstring& ids, uint32_t personalID)
{
    GetDisks_(pairs, ids, true, personalID);
}

// A disk is kept only if its system flag matches `system`. A personal restore point is kept only
// if its PersonalID equals `personalID`. An empty ID set keeps every disk. Pairs are appended in
// walk order, and `pairs` is not cleared.
void CListDataDisk::GetDisks_(VirdiskPairs& pairs, const std::wstring& ids, bool system, uint32_t personalID)
{
    std::set<uint32_t> wanted = SplitIDs(ids, L";");
    for_each_all([&](const std::wstring&, const TreeListItemPtr& record, const TreeListPath&) {
        uint32_t id = static_cast<uint32_t>(record->GetItemDataVal(1));
        if (IsSystemDisk(record) != system)
            return true;
        // GetDisks passes 0, so it keeps only personal restore points whose PersonalID is 0.
        if (IsPersonalRestorePoint(record) && static_cast<uint32_t>(record->GetItemDataVal(kPersonalID)) != personalID)
            return true;
        if (!wanted.empty() && !wanted.count(id))
            return true;
        pairs.emplace_back(id, record->GetItemData(kName));
        return true;
    });
}

std::wstring CListDataDisk::GetDiskNames(const std::wstring& ids)
{
    if (ids.empty())
        return std::wstring();
    // The set drops repeated IDs, so a disk listed twice is named once. Listed IDs absent from the
    // table are left out.
    std::set<uint32_t> wanted = SplitIDs(ids, L";");
    VirdiskPairs pairs;
    for_each_all([&](const std::wstring&, const TreeListItemPtr& record, const TreeListPath&) {
        uint32_t id = static_cast<uint32_t>(record->GetItemDataVal(1));
        if (wanted.count(id))
            pairs.emplace_back(id, record->GetItemData(kName));
        return true;
    });
    // Puts the names in the order their IDs first appear in `ids` before joining them with ';'.
    Sort_VirdiskMap(pairs, SplitIDs2List(ids, L";"));
    std::wstring names;
    for (size_t i = 0; i < pairs.size(); ++i)
    {
        if (i)
            names += L';';
        names += pairs[i].second;
    }
    return names;
}

void CListDataDisk::Sort_VirdiskMap(VirdiskPairs& pairs, const std::list<uint32_t>& order)
{
    // std::sort is not stable, and pairs whose IDs are both absent from `order` compare equal.
    // Their relative order is unspecified.
    std::sort(pairs.begin(), pairs.end(),
              [&order](const auto& a, const auto& b) { return Compare_VirdiskMap(a, b, order); });
}

bool CListDataDisk::Compare_VirdiskMap(const std::pair<uint32_t, std::wstring>& a,
                                       const std::pair<uint32_t, std::wstring>& b, const std::list<uint32_t>& order)
{
    // A pair never sorts before itself: the sort needs a strict order.
    if (a.first == b.first)
        return false;
    // The pair whose ID appears first in `order` sorts first, and a listed ID sorts before an
    // unlisted one. With order 9, 4, the pair with ID 9 precedes the pair with ID 4.
    for (uint32_t id : order)
    {
        if (id == a.first)
            return true;
        if (id == b.first)
            return false;
    }
    return false;
}

std::wstring CListDataDisk::FormatItem(uint32_t column, const std::wstring& text, const TreeListItemPtr& record)
{
    switch (column)
    {
    case kCapacity:
    case kReadSize:
    case kReadSpeed:
    {
        // Zero, negative and non-numeric text (wcstoll gives 0) all show as empty.
        long long value = wcstoll(text.c_str(), nullptr, 10);
        return value > 0 ? wstring_formatbytes(static_cast<uint64_t>(value)) : std::wstring();
    }
    case kLastWriteTime:
    {
        // The text holds seconds since the Unix epoch, shown in local time. Zero or less shows as
        // empty.
        long long seconds = wcstoll(text.c_str(), nullptr, 10);
        if (seconds <= 0)
            return std::wstring();
        // Past the year 9999 the date library cannot hold the instant: show the number.
        constexpr long long kLastSecond = 253402300799LL;
        if (seconds > kLastSecond)
            return text;
        // If the conversion throws, the raw number is shown instead.
        try
        {
            using namespace boost::posix_time;
            ptime utc = from_time_t(static_cast<time_t>(seconds));
            ptime local = boost::date_time::c_local_adjustor<ptime>::utc_to_local(utc);
            // Written in the boost simple text form of a date and time.
            return to_simple_wstring(local);
        }
        catch (const std::exception&)
        {
            return text;
        }
    }
    case kSystemVersion:
        return WINSYSTEMVERSION_::ParseAndFormatWindowsName(text);
    default:
        // Every other column shows its stored text unchanged.
        return text;
    }
}
