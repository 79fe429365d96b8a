// Personal-user table: column table, converters and display texts.
#include "OrvaneDll/records/ListDataPersonal.h"

#include <ctime>
#include <cwchar>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/ListDataBytes.h"
#include "OrvaneDll/records/ListDataStatus.h"

using namespace listdata_bytes;

// The first number of each entry is the column id used by the `Column` enum, running 3 to 26;
// column 1 holds the user ID. Online, ReadSize, ReadSpeed and WriteSize (23 to 26) are the columns
// UpdatePersonalStatus writes.
const t_TreeListItemMeta CListDataPersonal::m_PersonalMeta[] = {
    {3, 1, L"Name", L"", 0},
    {4, 1, L"Password", L"", 0},
    {5, 1, L"PersonDisk", L"", 0},
    {6, 1, L"PersonDiskLetter", L"0", 1},
    {7, 1, L"PersonDiskCapacity", L"0", 1},
    {8, 1, L"PersonDiskFileSize", L"0", 1},
    {9, 1, L"PersonDiskIndex", L"0", 1},
    {10, 1, L"TypeID", L"0", 1},
    {11, 1, L"Disable", L"0", 1},
    {12, 1, L"LoginTimes", L"0", 1},
    {13, 1, L"LastLoginTime", L"0", 1},
    {14, 1, L"LastLoginIP", L"", 0},
    {15, 1, L"LastWriteTime", L"0", 1},
    {16, 1, L"IsSystemDisk", L"0", 1},
    {17, 1, L"ParentDiskID", L"0", 1},
    {18, 1, L"PersonDiskHistory", L"", 0},
    {19, 1, L"PersonDiskWriteback", L"", 0},
    {20, 1, L"LastModify", L"0", 1},
    {21, 1, L"PersonDiskCopyFrom", L"", 0},
    {22, 1, L"NewPersonDisk", L"0", 1},
    {23, 2, L"Online", L"0", 1},
    {24, 2, L"ReadSize", L"0", 1},
    {25, 2, L"ReadSpeed", L"0", 1},
    {26, 2, L"WriteSize", L"0", 1},
};
// The count follows the array; the static_assert below must be changed with it when a column is
// added.
const int CListDataPersonal::m_PersonalMetaCount = sizeof(m_PersonalMeta) / sizeof(m_PersonalMeta[0]);
static_assert(sizeof(CListDataPersonal::m_PersonalMeta) / sizeof(CListDataPersonal::m_PersonalMeta[0]) == 24,
              "the personal-user table has 24 columns");

namespace
{

// The value is taken in host byte order by the Boost address_v4 constructor and turned into dotted
// text.
std::wstring Dotted(uint32_t hostOrder)
{
    return ip2wstring(boost::asio::ip::address_v4(hostOrder));
}

}  // namespace

// ---- byte image ------------------------------------------------------------

bool _personalinfo::FromBytes(const uint8_t* data, size_t received)
{
    // The image is refused, leaving the struct unchanged, when the buffer is null, shorter than
    // kSize, or carries a size tag other than kSize.
    if (!data || received < kSize || GetU32(data, kOffSize) != kSize)
        return false;
    // The tag was just checked to equal kSize, so this only restores the in-memory default.
    m_dwSize = kSize;
    m_dwID = GetU32(data, kOffID);
    m_dwTypeID = GetU32(data, kOffTypeID);
    m_dwParentDiskID = GetU32(data, kOffParentDiskID);
    m_bIsSystemDisk = GetU8(data, kOffIsSystemDisk);
    m_bDisable = GetU8(data, kOffDisable);
    m_bNewPersonDisk = GetU8(data, kOffNewPersonDisk);
    m_byPersonDiskIndex = GetU8(data, kOffPersonDiskIndex);
    m_nPersonDiskLetter = static_cast<int32_t>(GetU32(data, kOffPersonDiskLetter));
    m_dwLoginTimes = GetU32(data, kOffLoginTimes);
    m_dwLastLoginIP = GetU32(data, kOffLastLoginIP);
    m_nPersonDiskCapacity = GetU64(data, kOffPersonDiskCapacity);
    m_nPersonDiskFileSize = GetU64(data, kOffPersonDiskFileSize);
    m_tLastWriteTime = static_cast<int64_t>(GetU64(data, kOffLastWriteTime));
    m_tLastLoginTime = static_cast<int64_t>(GetU64(data, kOffLastLoginTime));
    // Each text field is copied with its fixed kTextChars length.
    GetText(data, kOffName, kTextChars, m_szName);
    GetText(data, kOffPassword, kTextChars, m_szPassword);
    GetText(data, kOffPersonDisk, kTextChars, m_szPersonDisk);
    GetText(data, kOffPersonDiskCopyFrom, kTextChars, m_szPersonDiskCopyFrom);
    return true;
}

void _personalinfo::ToBytes(uint8_t* out) const
{
    // Zeroing first makes reserved bytes 0; the size tag is written ahead of the fields so readers
    // can check it. `out` must hold kSize bytes.
    memset(out, 0, kSize);
    PutU32(out, kOffSize, kSize);
    PutU32(out, kOffID, m_dwID);
    PutU32(out, kOffTypeID, m_dwTypeID);
    PutU32(out, kOffParentDiskID, m_dwParentDiskID);
    PutU8(out, kOffIsSystemDisk, m_bIsSystemDisk);
    PutU8(out, kOffDisable, m_bDisable);
    PutU8(out, kOffNewPersonDisk, m_bNewPersonDisk);
    PutU8(out, kOffPersonDiskIndex, m_byPersonDiskIndex);
    PutU32(out, kOffPersonDiskLetter, static_cast<uint32_t>(m_nPersonDiskLetter));
    PutU32(out, kOffLoginTimes, m_dwLoginTimes);
    PutU32(out, kOffLastLoginIP, m_dwLastLoginIP);
    PutU64(out, kOffPersonDiskCapacity, m_nPersonDiskCapacity);
    PutU64(out, kOffPersonDiskFileSize, m_nPersonDiskFileSize);
    PutU64(out, kOffLastWriteTime, static_cast<uint64_t>(m_tLastWriteTime));
    PutU64(out, kOffLastLoginTime, static_cast<uint64_t>(m_tLastLoginTime));
    PutText(out, kOffName, kTextChars, m_szName);
    PutText(out, kOffPassword, kTextChars, m_szPassword);
    PutText(out, kOffPersonDisk, kTextChars, m_szPersonDisk);
    PutText(out, kOffPersonDiskCopyFrom, kTextChars, m_szPersonDiskCopyFrom);
}

// This wraps the buffer overload in a vector sized exactly kSize.
std::vector<uint8_t> _personalinfo::ToBytes() const
{
    std::vector<uint8_t> out(kSize);
    ToBytes(out.data());
    return out;
}

// ---- table -----------------------------------------------------------------

CListDataPersonal::CListDataPersonal()
    : CListData(m_PersonalMeta, m_PersonalMetaCount, L"Personal", L"PersonalSub")
{
}

CListDataPersonal::~CListDataPersonal() = default;

// Unlike the cache-disk converter, this one writes the ID into column 1 itself. It does not touch
// the NewPersonDisk or PersonDiskCopyFrom columns, which GetItemData does read.
bool CListDataPersonal::SetItemData(const TreeListItemPtr& record, const _personalinfo* info)
{
    if (!record || !info)
        return false;
    constexpr size_t n = _personalinfo::kTextChars;
    // `ok &=` runs every setter; a single failure makes the result false, but the cells already
    // written stay written.
    bool ok = true;
    ok &= record->SetItemDataValU(1, info->m_dwID);
    ok &= record->SetItemData(kName, FieldText(info->m_szName, n));
    ok &= record->SetItemData(kPassword, FieldText(info->m_szPassword, n));
    ok &= record->SetItemData(kPersonDisk, FieldText(info->m_szPersonDisk, n));
    ok &= record->SetItemDataVal(kPersonDiskLetter, info->m_nPersonDiskLetter);
    ok &= record->SetItemDataValU(kPersonDiskCapacity, info->m_nPersonDiskCapacity);
    ok &= record->SetItemDataValU(kPersonDiskFileSize, info->m_nPersonDiskFileSize);
    ok &= record->SetItemDataValU(kPersonDiskIndex, info->m_byPersonDiskIndex);
    ok &= record->SetItemDataValU(kTypeID, info->m_dwTypeID);
    ok &= record->SetItemDataValU(kParentDiskID, info->m_dwParentDiskID);
    ok &= record->SetItemDataValU(kIsSystemDisk, info->m_bIsSystemDisk);
    ok &= record->SetItemDataValU(kDisable, info->m_bDisable);
    ok &= record->SetItemDataValU(kLoginTimes, info->m_dwLoginTimes);
    ok &= record->SetItemDataVal(kLastLoginTime, info->m_tLastLoginTime);
    ok &= record->SetItemDataVal(kLastWriteTime, info->m_tLastWriteTime);
    // An address of 0 is stored as empty text; any other value is stored in dotted form, which
    // GetItemDataIP parses back.
    ok &= record->SetItemData(kLastLoginIP, info->m_dwLastLoginIP ? Dotted(info->m_dwLastLoginIP) : std::wstring());
    return ok;
}

// The image is decoded into a local struct first, so a refused image changes no cell of the
// record.
bool CListDataPersonal::SetItemData(const TreeListItemPtr& record, const uint8_t* data, size_t received)
{
    if (!record)
        return false;
    _personalinfo info;
    if (!info.FromBytes(data, received))
        return false;
    return SetItemData(record, &info);
}

bool CListDataPersonal::GetItemData(const TreeListItemPtr& record, _personalinfo* info)
{
    if (!record || !info)
        return false;
    constexpr size_t n = _personalinfo::kTextChars;
    // The size tag is set here so the filled struct can go straight to ToBytes.
    info->m_dwSize = _personalinfo::kSize;
    info->m_dwID = static_cast<uint32_t>(record->GetItemDataVal(1));
    info->m_dwTypeID = static_cast<uint32_t>(record->GetItemDataVal(kTypeID));
    info->m_dwParentDiskID = static_cast<uint32_t>(record->GetItemDataVal(kParentDiskID));
    info->m_bIsSystemDisk = static_cast<uint8_t>(record->GetItemDataVal(kIsSystemDisk));
    info->m_bDisable = static_cast<uint8_t>(record->GetItemDataVal(kDisable));
    info->m_bNewPersonDisk = static_cast<uint8_t>(record->GetItemDataVal(kNewPersonDisk));
    info->m_byPersonDiskIndex = static_cast<uint8_t>(record->GetItemDataVal(kPersonDiskIndex));
    info->m_nPersonDiskLetter = static_cast<int32_t>(record->GetItemDataVal(kPersonDiskLetter));
    info->m_dwLoginTimes = static_cast<uint32_t>(record->GetItemDataVal(kLoginTimes));
    // The address is stored as text, so it is parsed back from that text rather than read as a
    // number.
    info->m_dwLastLoginIP = record->GetItemDataIP(kLastLoginIP);
    info->m_nPersonDiskCapacity = record->GetItemDataValU(kPersonDiskCapacity);
    info->m_nPersonDiskFileSize = record->GetItemDataValU(kPersonDiskFileSize);
    info->m_tLastWriteTime = record->GetItemDataVal(kLastWriteTime);
    info->m_tLastLoginTime = record->GetItemDataVal(kLastLoginTime);
    record->GetItemData(kName, info->m_szName, n);
    record->GetItemData(kPassword, info->m_szPassword, n);
    record->GetItemData(kPersonDisk, info->m_szPersonDisk, n);
    record->GetItemData(kPersonDiskCopyFrom, info->m_szPersonDiskCopyFrom, n);
    return true;
}

// A null `info` makes SetItemData fail, so no record is added. The table key comes from m_dwID
// written into column 1.
ListDataResult CListDataPersonal::AddFromPersonalInfo(const _personalinfo* info)
{
    TreeListItemPtr record = NewListDataItem();
    if (!SetItemData(record, info))
        return ListDataResult(false, TreeListItemPtr());
    return AddListData(record);
}

// Setter results are ignored; the call returns true whenever both arguments are present. The
// history and writeback columns are set only here, not by the _personalinfo converter.
bool CListDataPersonal::PersonalDiskToListData(const PERSONAL_DISK_STATUS* status, const TreeListItemPtr& record)
{
    if (!status || !record)
        return false;
    record->SetItemData(kPersonDisk, status->m_sPersonDisk);
    record->SetItemData(kPersonDiskHistory, status->m_sPersonDiskHistory);
    record->SetItemData(kPersonDiskWriteback, status->m_sPersonDiskWriteback);
    record->SetItemDataVal(kPersonDiskLetter, status->m_nPersonDiskLetter);
    record->SetItemDataValU(kPersonDiskCapacity, status->m_nPersonDiskCapacity);
    record->SetItemDataValU(kPersonDiskFileSize, status->m_nPersonDiskFileSize);
    record->SetItemDataVal(kLastLoginTime, status->m_tLastLoginTime);
    record->SetItemDataVal(kLastWriteTime, status->m_tLastWriteTime);
    return true;
}

// This mirrors PersonalDiskToListData column for column, so a status copied in and read back keeps
// these eight values.
bool CListDataPersonal::PersonalDiskGetFromListData(const TreeListItemPtr& record, PERSONAL_DISK_STATUS* status)
{
    if (!status || !record)
        return false;
    status->m_sPersonDisk = record->GetItemData(kPersonDisk);
    status->m_sPersonDiskHistory = record->GetItemData(kPersonDiskHistory);
    status->m_sPersonDiskWriteback = record->GetItemData(kPersonDiskWriteback);
    status->m_nPersonDiskLetter = static_cast<int32_t>(record->GetItemDataVal(kPersonDiskLetter));
    status->m_nPersonDiskCapacity = record->GetItemDataValU(kPersonDiskCapacity);
    status->m_nPersonDiskFileSize = record->GetItemDataValU(kPersonDiskFileSize);
    status->m_tLastLoginTime = record->GetItemDataVal(kLastLoginTime);
    status->m_tLastWriteTime = record->GetItemDataVal(kLastWriteTime);
    return true;
}

// Only an existing record is updated; an unknown ID returns false and changes nothing. The results
// of the four setters are not checked.
bool CListDataPersonal::UpdatePersonalStatus(const _userstatus* status)
{
    if (!status)
        return false;
    ListDataResult found = GetListData(status->m_dwID);
    if (!found.first)
        return false;
    found.second->SetItemDataValU(kOnline, status->m_bOnline);
    found.second->SetItemDataValU(kReadSize, status->m_nReadSize);
    found.second->SetItemDataValU(kReadSpeed, status->m_dwReadSpeed);
    found.second->SetItemDataValU(kWriteSize, status->m_nWriteSize);
    return true;
}

bool CListDataPersonal::IsOnline(const TreeListItemPtr& record)
{
    return record && record->GetItemDataVal(kOnline) != 0;
}

bool CListDataPersonal::IsDisable(const TreeListItemPtr& record)
{
    return record && record->GetItemDataVal(kDisable) != 0;
}

std::wstring CListDataPersonal::FormatItem(uint32_t column, const std::wstring& text, const TreeListItemPtr& record)
{
    switch (column)
    {
    case kPersonDiskCapacity:
    case kReadSize:
    case kReadSpeed:
    case kWriteSize:
    {
        // Zero, negative or unparsable numbers show as empty text; ReadSpeed is formatted as a
        // byte count like the sizes.
        long long value = wcstoll(text.c_str(), nullptr, 10);
        return value > 0 ? wstring_formatbytes(static_cast<uint64_t>(value)) : std::wstring();
    }
    case kLastLoginTime:
    {
        // The column stores seconds since the epoch, compared with time(nullptr) to show how long
        // the user has been logged in.
        long long since = wcstoll(text.c_str(), nullptr, 10);
        long long now = static_cast<long long>(time(nullptr));
        // Nothing is shown for an offline user, a missing time, or a time later than now. For
        // example, since 6400 with now 10000 gives 3600 seconds, shown as "01:00:00".
        if (!IsOnline(record) || since <= 0 || since > now)
            return std::wstring();
        return boost::posix_time::to_simple_wstring(boost::posix_time::seconds(static_cast<long>(now - since)));
    }
    case kLastLoginIP:
    {
        // Text that is already an address is returned as is. Otherwise it is read as a number, and
        // 0 shows nothing.
        if (IsIPString(text))
            return text;
        uint32_t address = wsting2DWORD(text);
        return address ? Dotted(address) : std::wstring();
    }
    case kPassword:
        // The stored password never reaches a display.
        return text.empty() ? std::wstring() : std::wstring(kPasswordMask);
    default:
        return text;
    }
}
