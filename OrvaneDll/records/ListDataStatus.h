// Single status records and the class table, with their byte records.
//
// CListDataStatus (server figures), CListDataMulticast (the running image
// push) and CListDataCommon (ten numbers and ten texts for small replies)
// are one record each, element "Item", ID 1, every column a run-time status
// column. CListDataUserClass is the table of classes, the named groups into
// which disks, computers and personal users are sorted.
//
// The byte records are plain structs in memory and little-endian images on
// the wire (FromBytes / ToBytes); their layouts sit beside each struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "OrvaneDll/records/ListData.h"
#include "OrvaneDll/records/TreeListDataItem.h"

// Server status of the management API, 64 bytes:
//   0 u32 size tag (64)  4 u32 OnlineUser  8 u32 TotalUser  12 u32 ReadSpeed
//   16 u64 ReadSize  24 u64 WriteSize  32 i64 OnlineTime  40 u32 CpuUseRate
//   44 u32 CpuTemperature  48 u64 AvailMemory  56 u64 TotalMemory
struct _serverstatus
{
    static constexpr size_t kOffSize = 0, kOffOnlineUser = 4, kOffTotalUser = 8, kOffReadSpeed = 12,
                            kOffReadSize = 16, kOffWriteSize = 24, kOffOnlineTime = 32, kOffCpuUseRate = 40,
                            kOffCpuTemperature = 44, kOffAvailMemory = 48, kOffTotalMemory = 56, kSize = 64;

    uint32_t m_dwSize = kSize;
    uint32_t m_dwOnlineUser = 0;
    uint32_t m_dwTotalUser = 0;
    uint32_t m_dwReadSpeed = 0;
    uint64_t m_nReadSize = 0;
    uint64_t m_nWriteSize = 0;
    int64_t m_tOnlineTime = 0;
    uint32_t m_dwCpuUseRate = 0;
    uint32_t m_dwCpuTemperature = 0;
    uint64_t m_nAvailMemory = 0;
    uint64_t m_nTotalMemory = 0;

    // False (unchanged) for fewer than kSize bytes or a wrong size tag.
    bool FromBytes(const uint8_t* data, size_t received);
    void ToBytes(uint8_t* out) const;  // exactly kSize bytes
};
static_assert(_serverstatus::kOffTotalMemory + 8 == _serverstatus::kSize, "server status layout");

// Multicast status, 48 bytes:
//   0 u32 size tag (48)  4 u16 MulticastStage  6..7 reserved
//   8 u32 MulticastOnlineUser  12 u32 MulticastTotalUser  16 u32 MulticastSpeed
//   20..23 reserved  24 u64 MulticastPushSize  32 u64 MulticastTotalSize
//   40 i64 MulticastOnlineTime
struct _multicaststatus
{
    static constexpr size_t kOffSize = 0, kOffStage = 4, kOffOnlineUser = 8, kOffTotalUser = 12, kOffSpeed = 16,
                            kOffPushSize = 24, kOffTotalSize = 32, kOffOnlineTime = 40, kSize = 48;

    uint32_t m_dwSize = kSize;
    uint16_t m_wStage = 0;
    uint32_t m_dwOnlineUser = 0;
    uint32_t m_dwTotalUser = 0;
    uint32_t m_dwSpeed = 0;
    uint64_t m_nPushSize = 0;
    uint64_t m_nTotalSize = 0;
    int64_t m_tOnlineTime = 0;

    bool FromBytes(const uint8_t* data, size_t received);
    void ToBytes(uint8_t* out) const;
};
static_assert(_multicaststatus::kOffOnlineTime + 8 == _multicaststatus::kSize, "multicast status layout");

// Online status of a computer or a personal user, 64 bytes:
//   0 u32 size tag (64)  4 u32 ID  8 u8 Online  9 u8 VNC  10 u8 Multicast
//   11 reserved  12 u32 ReadSpeed  16 i64 OnlineTime  24 u64 ReadSize
//   32 u64 WriteSize  40 u32 UpdatePercent  44 u32 CpuUseRate
//   48 u32 CpuTemperature  52..55 reserved  56 u64 AvailMemory
struct _userstatus
{
    static constexpr size_t kOffSize = 0, kOffID = 4, kOffOnline = 8, kOffVNC = 9, kOffMulticast = 10,
                            kOffReadSpeed = 12, kOffOnlineTime = 16, kOffReadSize = 24, kOffWriteSize = 32,
                            kOffUpdatePercent = 40, kOffCpuUseRate = 44, kOffCpuTemperature = 48,
                            kOffAvailMemory = 56, kSize = 64;

    uint32_t m_dwSize = kSize;
    uint32_t m_dwID = 0;
    uint8_t m_bOnline = 0;
    uint8_t m_bVNC = 0;
    uint8_t m_bMulticast = 0;
    uint32_t m_dwReadSpeed = 0;
    int64_t m_tOnlineTime = 0;
    uint64_t m_nReadSize = 0;
    uint64_t m_nWriteSize = 0;
    uint32_t m_dwUpdatePercent = 0;
    uint32_t m_dwCpuUseRate = 0;
    uint32_t m_dwCpuTemperature = 0;
    uint64_t m_nAvailMemory = 0;

    bool FromBytes(const uint8_t* data, size_t received);
    void ToBytes(uint8_t* out) const;
};
static_assert(_userstatus::kOffAvailMemory + 8 == _userstatus::kSize, "online status layout");

// Class record of the management API and the console protocol, 2112 bytes:
//   0 u32 size tag (2112)  4 u32 ID  8 Name (260 UTF-32 characters)
//   1048 u32 Sort  1052 u32 _parentId  1056 i32 Disable  1060..1063 reserved
//   1064 i64 LastModify  1072 remark (260 UTF-32 characters)
// Texts end at their terminator or at the end of their array.
struct _userclasinfo
{
    static constexpr size_t kTextChars = 260;
    static constexpr size_t kTextBytes = kTextChars * 4;
    static constexpr size_t kOffSize = 0, kOffID = 4, kOffName = 8, kOffSort = kOffName + kTextBytes,
                            kOffParentId = kOffSort + 4, kOffDisable = kOffParentId + 4,
                            kOffLastModify = kOffDisable + 8, kOffRemark = kOffLastModify + 8,
                            kSize = kOffRemark + kTextBytes;

    uint32_t m_dwSize = kSize;
    uint32_t m_dwID = 0;
    wchar_t m_szName[kTextChars] = {};
    uint32_t m_dwSort = 0;
    uint32_t m_dwParentId = 0;
    int32_t m_nDisable = 0;
    int64_t m_tLastModify = 0;
    wchar_t m_szRemark[kTextChars] = {};

    bool FromBytes(const uint8_t* data, size_t received);
    void ToBytes(uint8_t* out) const;
    std::vector<uint8_t> ToBytes() const;
};
static_assert(_userclasinfo::kOffSort == 1048 && _userclasinfo::kOffLastModify == 1064 &&
                  _userclasinfo::kOffRemark == 1072 && _userclasinfo::kSize == 2112,
              "class record layout");

// The server's running figures, filled from _serverstatus.
class CListDataStatus : public CTreeListDataOne
{
public:
    enum Column : uint32_t
    {
        kOnlineTime = 3, kOnlineUser = 4, kTotalUser = 5, kReadSize = 6, kReadSpeed = 7, kWriteSize = 8,
        kCpuUseRate = 9, kAvailMemory = 10, kTotalMemory = 11, kPartitions = 12, kCpuTemperature = 13,
    };
    static const t_TreeListItemMeta m_StatusMeta[];
    static constexpr int m_StatusMetaCount = 11;

    CListDataStatus();
    ~CListDataStatus() override;

    // The ten carried columns; false for a null record.
    bool UpdateStatus(const _serverstatus* status);
    // Every carried column to 0 (Partitions keeps its text).
    void clear();
};

// The state of the running multicast image push, filled from _multicaststatus.
class CListDataMulticast : public CTreeListDataOne
{
public:
    enum Column : uint32_t
    {
        kMulticastStage = 3, kMulticastOnlineUser = 4, kMulticastTotalUser = 5, kMulticastSpeed = 6,
        kMulticastPushSize = 7, kMulticastTotalSize = 8, kMulticastOnlineTime = 9,
    };
    static const t_TreeListItemMeta m_StatusMeta[];
    static constexpr int m_StatusMetaCount = 7;

    CListDataMulticast();
    ~CListDataMulticast() override;

    bool UpdateStatus(const _multicaststatus* status);
    void clear();
};

// A generic record: NUMBER1..NUMBER10 (ids 3..12, default "0") and
// STRING1..STRING10 (ids 13..22, default empty).
class CListDataCommon : public CTreeListDataOne
{
public:
    static constexpr uint32_t kNumber1 = 3;
    static constexpr uint32_t kString1 = 13;
    static const t_TreeListItemMeta m_StatusMeta[];
    static constexpr int m_StatusMetaCount = 20;

    CListDataCommon();
    ~CListDataCommon() override;
};

// (class ID, Name) in display order.
typedef std::vector<std::pair<uint32_t, std::wstring>> UserClassPairs;

// The classes of one kind ("LunClass"/"LunClassSub", "UserClass"/
// "UserClassSub", "PersonalClass"/"PersonalClassSub").
class CListDataUserClass : public CListData
{
public:
    enum Column : uint32_t
    {
        kName = 3, kSort = 4, kParentId = 5, kDisable = 6, kRemark = 7, kLastModify = 8,
    };
    static const t_TreeListItemMeta m_UserClassMeta[];
    static constexpr int m_UserClassMetaCount = 6;

    CListDataUserClass(const wchar_t* tableName, const wchar_t* subName);
    ~CListDataUserClass() override;

    // Record <-> class record; false for a missing record or input.
    static bool SetItemData(const TreeListItemPtr& record, const _userclasinfo* info);
    static bool GetItemData(const TreeListItemPtr& record, _userclasinfo* info);

    // A new record filled from `info` and added; refused for ID 0 or a
    // present ID.
    ListDataResult AddFromUserClassInfo(const _userclasinfo* info);
    // Appends every class and sorts the vector by Sort (unsigned, ascending).
    void GetSortUserClass(std::vector<TreeListItemPtr>& classes);
    // Appends (ID, Name) of every class in that order.
    void GetUserClass(UserClassPairs& pairs);
};
