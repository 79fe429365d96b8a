// Status records, the generic record and the class table; see ListDataStatus.h.
#include "OrvaneDll/records/ListDataStatus.h"

#include <algorithm>

#include "OrvaneDll/records/ListDataBytes.h"

using namespace listdata_bytes;

namespace
{
// Column kinds for the meta tables below: each column of the three single records is kStatus, and
// each column of the class table is kPersist.
constexpr int kStatus = TREELIST_KIND_STATUS;
constexpr int kPersist = TREELIST_KIND_PERSIST;
// Each record's ID column. Every Column enum here starts at 3, so id 1 never clashes with a meta
// column.
constexpr uint32_t kIDColumn = 1;

// The guard used by every FromBytes. The size tag is read only after the length check has shown
// that the bytes exist. For example, 60 bytes for the 64-byte _serverstatus fails before any read,
// and 64 bytes tagged 48 fails on the tag.
bool TagFits(const uint8_t* data, size_t received, size_t size)
{
    return data && received >= size && GetU32(data, 0) == size;
}
}  // namespace

// ---- byte records -----------------------------------------------------------

bool _serverstatus::FromBytes(const uint8_t* p, size_t received)
{
    // On failure nothing is assigned, so the struct keeps its earlier values.
    if (!TagFits(p, received, kSize))
        return false;
    // The tag is copied back, so after a successful read m_dwSize equals kSize.
    m_dwSize = GetU32(p, kOffSize);
    m_dwOnlineUser = GetU32(p, kOffOnlineUser);
    m_dwTotalUser = GetU32(p, kOffTotalUser);
    m_dwReadSpeed = GetU32(p, kOffReadSpeed);
    m_nReadSize = GetU64(p, kOffReadSize);
    m_nWriteSize = GetU64(p, kOffWriteSize);
    // OnlineTime travels as 8 raw bytes. The cast reinterprets them as signed and mirrors the cast
    // in ToBytes, so the value round-trips.
    m_tOnlineTime = static_cast<int64_t>(GetU64(p, kOffOnlineTime));
    m_dwCpuUseRate = GetU32(p, kOffCpuUseRate);
    m_dwCpuTemperature = GetU32(p, kOffCpuTemperature);
    m_nAvailMemory = GetU64(p, kOffAvailMemory);
    m_nTotalMemory = GetU64(p, kOffTotalMemory);
    return true;
}

void _serverstatus::ToBytes(uint8_t* p) const
{
    // p must hold kSize bytes. m_dwSize is written as stored, not as kSize, so a struct whose tag
    // was changed is refused by TagFits when read back.
    std::memset(p, 0, kSize);
    PutU32(p, kOffSize, m_dwSize);
    PutU32(p, kOffOnlineUser, m_dwOnlineUser);
    PutU32(p, kOffTotalUser, m_dwTotalUser);
    PutU32(p, kOffReadSpeed, m_dwReadSpeed);
    PutU64(p, kOffReadSize, m_nReadSize);
    PutU64(p, kOffWriteSize, m_nWriteSize);
    PutU64(p, kOffOnlineTime, static_cast<uint64_t>(m_tOnlineTime));
    PutU32(p, kOffCpuUseRate, m_dwCpuUseRate);
    PutU32(p, kOffCpuTemperature, m_dwCpuTemperature);
    PutU64(p, kOffAvailMemory, m_nAvailMemory);
    PutU64(p, kOffTotalMemory, m_nTotalMemory);
}

bool _multicaststatus::FromBytes(const uint8_t* p, size_t received)
{
    if (!TagFits(p, received, kSize))
        return false;
    m_dwSize = GetU32(p, kOffSize);
    // Stage is a 16-bit field; bytes 6..7 after it are not read.
    m_wStage = GetU16(p, kOffStage);
    m_dwOnlineUser = GetU32(p, kOffOnlineUser);
    m_dwTotalUser = GetU32(p, kOffTotalUser);
    m_dwSpeed = GetU32(p, kOffSpeed);
    m_nPushSize = GetU64(p, kOffPushSize);
    m_nTotalSize = GetU64(p, kOffTotalSize);
    m_tOnlineTime = static_cast<int64_t>(GetU64(p, kOffOnlineTime));
    return true;
}

void _multicaststatus::ToBytes(uint8_t* p) const
{
    // Zeroing first fills the reserved bytes 6..7 and 20..23, which no field writes.
    std::memset(p, 0, kSize);
    PutU32(p, kOffSize, m_dwSize);
    PutU16(p, kOffStage, m_wStage);
    PutU32(p, kOffOnlineUser, m_dwOnlineUser);
    PutU32(p, kOffTotalUser, m_dwTotalUser);
    PutU32(p, kOffSpeed, m_dwSpeed);
    PutU64(p, kOffPushSize, m_nPushSize);
    PutU64(p, kOffTotalSize, m_nTotalSize);
    PutU64(p, kOffOnlineTime, static_cast<uint64_t>(m_tOnlineTime));
}

bool _userstatus::FromBytes(const uint8_t* p, size_t received)
{
    if (!TagFits(p, received, kSize))
        return false;
    m_dwSize = GetU32(p, kOffSize);
    m_dwID = GetU32(p, kOffID);
    m_bOnline = GetU8(p, kOffOnline);
    // Online, VNC and Multicast are single bytes at 8, 9 and 10; byte 11 is skipped before
    // ReadSpeed at 12.
    m_bVNC = GetU8(p, kOffVNC);
    m_bMulticast = GetU8(p, kOffMulticast);
    m_dwReadSpeed = GetU32(p, kOffReadSpeed);
    m_tOnlineTime = static_cast<int64_t>(GetU64(p, kOffOnlineTime));
    m_nReadSize = GetU64(p, kOffReadSize);
    m_nWriteSize = GetU64(p, kOffWriteSize);
    m_dwUpdatePercent = GetU32(p, kOffUpdatePercent);
    m_dwCpuUseRate = GetU32(p, kOffCpuUseRate);
    m_dwCpuTemperature = GetU32(p, kOffCpuTemperature);
    m_nAvailMemory = GetU64(p, kOffAvailMemory);
    return true;
}

void _userstatus::ToBytes(uint8_t* p) const
{
    // Zeroing first fills the reserved byte 11 and bytes 52..55, which no field writes.
    std::memset(p, 0, kSize);
    PutU32(p, kOffSize, m_dwSize);
    PutU32(p, kOffID, m_dwID);
    PutU8(p, kOffOnline, m_bOnline);
    PutU8(p, kOffVNC, m_bVNC);
    PutU8(p, kOffMulticast, m_bMulticast);
    PutU32(p, kOffReadSpeed, m_dwReadSpeed);
    PutU64(p, kOffOnlineTime, static_cast<uint64_t>(m_tOnlineTime));
    PutU64(p, kOffReadSize, m_nReadSize);
    PutU64(p, kOffWriteSize, m_nWriteSize);
    PutU32(p, kOffUpdatePercent, m_dwUpdatePercent);
    PutU32(p, kOffCpuUseRate, m_dwCpuUseRate);
    PutU32(p, kOffCpuTemperature, m_dwCpuTemperature);
    PutU64(p, kOffAvailMemory, m_nAvailMemory);
}

bool _userclasinfo::FromBytes(const uint8_t* p, size_t received)
{
    if (!TagFits(p, received, kSize))
        return false;
    m_dwSize = GetU32(p, kOffSize);
    m_dwID = GetU32(p, kOffID);
    // Name and remark are read as 260-element arrays from offsets 8 and 1072.
    GetText(p, kOffName, kTextChars, m_szName);
    m_dwSort = GetU32(p, kOffSort);
    m_dwParentId = GetU32(p, kOffParentId);
    // Disable is signed on the wire. The u32 read is reinterpreted as i32, so a wire value of
    // 0xFFFFFFFF becomes -1.
    m_nDisable = static_cast<int32_t>(GetU32(p, kOffDisable));
    m_tLastModify = static_cast<int64_t>(GetU64(p, kOffLastModify));
    GetText(p, kOffRemark, kTextChars, m_szRemark);
    return true;
}

void _userclasinfo::ToBytes(uint8_t* p) const
{
    // Zeroing first fills the reserved bytes 1060..1063 between Disable and LastModify.
    std::memset(p, 0, kSize);
    PutU32(p, kOffSize, m_dwSize);
    PutU32(p, kOffID, m_dwID);
    // Copy the whole array: a name of exactly 260 characters has no
    // terminator and must still arrive whole.
    for (size_t i = 0; i < kTextChars; ++i)
    {
        // Each array element is written as one u32. Element 259 of Name lands at 8 + 4*259 = 1044
        // and ends at 1047, just before Sort at 1048.
        PutU32(p, kOffName + 4 * i, static_cast<uint32_t>(m_szName[i]));
        PutU32(p, kOffRemark + 4 * i, static_cast<uint32_t>(m_szRemark[i]));
    }
    PutU32(p, kOffSort, m_dwSort);
    PutU32(p, kOffParentId, m_dwParentId);
    PutU32(p, kOffDisable, static_cast<uint32_t>(m_nDisable));
    PutU64(p, kOffLastModify, static_cast<uint64_t>(m_tLastModify));
}

std::vector<uint8_t> _userclasinfo::ToBytes() const
{
    // The vector is sized to kSize (2112) before ToBytes writes into it, because ToBytes fills
    // exactly that many bytes.
    std::vector<uint8_t> bytes(kSize);
    ToBytes(bytes.data());
    return bytes;
}

// ---- CListDataStatus --------------------------------------------------------

const t_TreeListItemMeta CListDataStatus::m_StatusMeta[] = {
    {kOnlineTime, kStatus, L"OnlineTime", L"0", 1},
    {kOnlineUser, kStatus, L"OnlineUser", L"0", 1},
    {kTotalUser, kStatus, L"TotalUser", L"0", 1},
    {kReadSize, kStatus, L"ReadSize", L"0", 1},
    {kReadSpeed, kStatus, L"ReadSpeed", L"0", 1},
    {kWriteSize, kStatus, L"WriteSize", L"0", 1},
    {kCpuUseRate, kStatus, L"CpuUseRate", L"0", 1},
    {kAvailMemory, kStatus, L"AvailMemory", L"0", 1},
    {kTotalMemory, kStatus, L"TotalMemory", L"0", 1},
    {kPartitions, kStatus, L"Partitions", L"", 0},
    {kCpuTemperature, kStatus, L"CpuTemperature", L"0", 1},
};
// This ties the count written in the header to this table. Adding a column without raising
// m_StatusMetaCount stops the build.
static_assert(sizeof(CListDataStatus::m_StatusMeta) / sizeof(t_TreeListItemMeta) == CListDataStatus::m_StatusMetaCount);

CListDataStatus::CListDataStatus() : CTreeListDataOne(m_StatusMeta, m_StatusMetaCount, L"Item")
{
    // ID 1 is set once here; UpdateStatus and clear never touch it.
    SetItemDataVal(kIDColumn, 1);
}

CListDataStatus::~CListDataStatus() = default;

bool CListDataStatus::UpdateStatus(const _serverstatus* s)
{
    if (!s)
        return false;
    SetItemDataVal(kOnlineUser, s->m_dwOnlineUser);
    SetItemDataVal(kTotalUser, s->m_dwTotalUser);
    // ReadSpeed and the byte and memory figures go through SetItemDataValU. The user counts,
    // OnlineTime and the CPU figures go through SetItemDataVal.
    SetItemDataValU(kReadSpeed, s->m_dwReadSpeed);
    SetItemDataValU(kReadSize, s->m_nReadSize);
    SetItemDataValU(kWriteSize, s->m_nWriteSize);
    SetItemDataVal(kOnlineTime, s->m_tOnlineTime);
    SetItemDataVal(kCpuUseRate, s->m_dwCpuUseRate);
    SetItemDataVal(kCpuTemperature, s->m_dwCpuTemperature);
    SetItemDataValU(kAvailMemory, s->m_nAvailMemory);
    SetItemDataValU(kTotalMemory, s->m_nTotalMemory);
    return true;
}

void CListDataStatus::clear()
{
    // A value-initialized struct carries tag 64 and zero figures. Reusing UpdateStatus resets
    // exactly the columns UpdateStatus sets, and its result can be ignored because the pointer
    // here is never null.
    _serverstatus zero {};
    UpdateStatus(&zero);
}

// ---- CListDataMulticast -----------------------------------------------------

const t_TreeListItemMeta CListDataMulticast::m_StatusMeta[] = {
    {kMulticastStage, kStatus, L"MulticastStage", L"0", 1},
    {kMulticastOnlineUser, kStatus, L"MulticastOnlineUser", L"0", 1},
    {kMulticastTotalUser, kStatus, L"MulticastTotalUser", L"0", 1},
    {kMulticastSpeed, kStatus, L"MulticastSpeed", L"0", 1},
    {kMulticastPushSize, kStatus, L"MulticastPushSize", L"0", 1},
    {kMulticastTotalSize, kStatus, L"MulticastTotalSize", L"0", 1},
    {kMulticastOnlineTime, kStatus, L"MulticastOnlineTime", L"0", 1},
};
static_assert(sizeof(CListDataMulticast::m_StatusMeta) / sizeof(t_TreeListItemMeta) ==
              CListDataMulticast::m_StatusMetaCount);

CListDataMulticast::CListDataMulticast() : CTreeListDataOne(m_StatusMeta, m_StatusMetaCount, L"Item")
{
    SetItemDataVal(kIDColumn, 1);
}

CListDataMulticast::~CListDataMulticast() = default;

bool CListDataMulticast::UpdateStatus(const _multicaststatus* s)
{
    if (!s)
        return false;
    // The 16-bit stage is widened into the stage column.
    SetItemDataVal(kMulticastStage, s->m_wStage);
    SetItemDataVal(kMulticastOnlineUser, s->m_dwOnlineUser);
    SetItemDataVal(kMulticastTotalUser, s->m_dwTotalUser);
    SetItemDataValU(kMulticastSpeed, s->m_dwSpeed);
    SetItemDataValU(kMulticastPushSize, s->m_nPushSize);
    SetItemDataValU(kMulticastTotalSize, s->m_nTotalSize);
    SetItemDataVal(kMulticastOnlineTime, s->m_tOnlineTime);
    return true;
}

void CListDataMulticast::clear()
{
    _multicaststatus zero {};
    // As with the server status, clear resets exactly the seven columns UpdateStatus sets.
    UpdateStatus(&zero);
}

// ---- CListDataCommon --------------------------------------------------------

const t_TreeListItemMeta CListDataCommon::m_StatusMeta[] = {
    {3, kStatus, L"NUMBER1", L"0", 1},   {4, kStatus, L"NUMBER2", L"0", 1},   {5, kStatus, L"NUMBER3", L"0", 1},
    {6, kStatus, L"NUMBER4", L"0", 1},   {7, kStatus, L"NUMBER5", L"0", 1},   {8, kStatus, L"NUMBER6", L"0", 1},
    {9, kStatus, L"NUMBER7", L"0", 1},   {10, kStatus, L"NUMBER8", L"0", 1},  {11, kStatus, L"NUMBER9", L"0", 1},
    {12, kStatus, L"NUMBER10", L"0", 1}, {13, kStatus, L"STRING1", L"", 0},   {14, kStatus, L"STRING2", L"", 0},
    {15, kStatus, L"STRING3", L"", 0},   {16, kStatus, L"STRING4", L"", 0},   {17, kStatus, L"STRING5", L"", 0},
    {18, kStatus, L"STRING6", L"", 0},   {19, kStatus, L"STRING7", L"", 0},   {20, kStatus, L"STRING8", L"", 0},
    {21, kStatus, L"STRING9", L"", 0},   {22, kStatus, L"STRING10", L"", 0},
};
static_assert(sizeof(CListDataCommon::m_StatusMeta) / sizeof(t_TreeListItemMeta) == CListDataCommon::m_StatusMetaCount);

// No update method is declared, so columns are reached by id: NUMBERn is kNumber1 + n - 1 and
// STRINGn is kString1 + n - 1. For example, STRING4 is 13 + 3 = 16.
CListDataCommon::CListDataCommon() : CTreeListDataOne(m_StatusMeta, m_StatusMetaCount, L"Item")
{
    SetItemDataVal(kIDColumn, 1);
}

CListDataCommon::~CListDataCommon() = default;

// ---- CListDataUserClass -----------------------------------------------------

const t_TreeListItemMeta CListDataUserClass::m_UserClassMeta[] = {
    {kName, kPersist, L"Name", L"", 0},
    {kSort, kPersist, L"Sort", L"0", 1},
    {kParentId, kPersist, L"_parentId", L"0", 1},
    {kDisable, kPersist, L"Disable", L"0", 1},
    {kRemark, kPersist, L"remark", L"", 0},
    {kLastModify, kPersist, L"LastModify", L"0", 1},
};
static_assert(sizeof(CListDataUserClass::m_UserClassMeta) / sizeof(t_TreeListItemMeta) ==
              CListDataUserClass::m_UserClassMetaCount);

// tableName and subName go straight to CListData, so the same column table serves every kind of
// class.
CListDataUserClass::CListDataUserClass(const wchar_t* tableName, const wchar_t* subName)
    : CListData(m_UserClassMeta, m_UserClassMetaCount, tableName, subName)
{
}

CListDataUserClass::~CListDataUserClass() = default;

bool CListDataUserClass::SetItemData(const TreeListItemPtr& record, const _userclasinfo* info)
{
    if (!record || !info)
        return false;
    // Each setter is called before `&& ok`, so a failed column cannot short-circuit the rest.
    // Every column is still written, and the result is false if any one failed.
    bool ok = record->SetItemDataValU(kIDColumn, info->m_dwID);
    ok = record->SetItemData(kName, FieldText(info->m_szName, _userclasinfo::kTextChars)) && ok;
    ok = record->SetItemDataValU(kSort, info->m_dwSort) && ok;
    ok = record->SetItemDataValU(kParentId, info->m_dwParentId) && ok;
    // Disable travels signed but is stored as its unsigned 32-bit value.
    ok = record->SetItemDataValU(kDisable, static_cast<uint32_t>(info->m_nDisable)) && ok;
    // LastModify is signed and goes through SetItemDataVal; the other number columns go through
    // the U variant.
    ok = record->SetItemDataVal(kLastModify, info->m_tLastModify) && ok;
    ok = record->SetItemData(kRemark, FieldText(info->m_szRemark, _userclasinfo::kTextChars)) && ok;
    return ok;
}

bool CListDataUserClass::GetItemData(const TreeListItemPtr& record, _userclasinfo* info)
{
    if (!record || !info)
        return false;
    *info = _userclasinfo {};
    // After the reset above, unset fields and the tails of the text arrays are zero. The tag is
    // set to kSize so that the bytes from ToBytes pass TagFits.
    info->m_dwSize = _userclasinfo::kSize;
    // Values are narrowed to 32 bits to match the record's fields.
    info->m_dwID = static_cast<uint32_t>(record->GetItemDataValU(kIDColumn));
    // Text columns are copied into the fixed 260-element arrays, with that capacity passed along.
    record->GetItemData(kName, info->m_szName, _userclasinfo::kTextChars);
    info->m_dwSort = static_cast<uint32_t>(record->GetItemDataValU(kSort));
    info->m_dwParentId = static_cast<uint32_t>(record->GetItemDataValU(kParentId));
    // Read signed and narrowed to i32, so a stored 4294967295, the form SetItemData gives -1,
    // comes back as -1.
    info->m_nDisable = static_cast<int32_t>(record->GetItemDataVal(kDisable));
    info->m_tLastModify = record->GetItemDataVal(kLastModify);
    record->GetItemData(kRemark, info->m_szRemark, _userclasinfo::kTextChars);
    // True whenever both pointers are present; the getters' results are not checked.
    return true;
}

ListDataResult CListDataUserClass::AddFromUserClassInfo(const _userclasinfo* info)
{
    // A null info gives a failed result with an empty record, and nothing is added.
    if (!info)
        return ListDataResult(false, TreeListItemPtr());
    TreeListItemPtr record = NewListDataItem();
    // The record is filled before it is added, so AddListData sees the ID just set. A record that
    // fails any column is dropped without being added.
    if (!SetItemData(record, info))
        return ListDataResult(false, TreeListItemPtr());
    return AddListData(record);
}

void CListDataUserClass::GetSortUserClass(std::vector<TreeListItemPtr>& classes)
{
    // The vector is appended to, not cleared, so entries already in classes are sorted together
    // with this table's.
    for (const auto& entry : m_Map)
        classes.push_back(entry.second);
    // Stable, so that classes of equal Sort keep their ID order.
    std::stable_sort(classes.begin(), classes.end(), [](const TreeListItemPtr& a, const TreeListItemPtr& b) {
        // Sort is compared as u32. For example, Sort values 5, 0, 5 come out as 0, 5, 5, with the
        // two 5s in their map order.
        return static_cast<uint32_t>(a->GetItemDataValU(kSort)) < static_cast<uint32_t>(b->GetItemDataValU(kSort));
    });
}

void CListDataUserClass::GetUserClass(UserClassPairs& pairs)
{
    // A fresh vector, so only this table's classes are sorted. pairs itself is appended to, not
    // cleared.
    std::vector<TreeListItemPtr> classes;
    GetSortUserClass(classes);
    for (const auto& record : classes)
        pairs.emplace_back(static_cast<uint32_t>(record->GetItemDataValU(kIDColumn)), record->GetItemData(kName));
}
