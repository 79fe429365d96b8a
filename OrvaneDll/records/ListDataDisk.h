// The disk table: one record per base disk and per child disk (restore
// point, personal restore point), children below their parents at dotted
// ID paths. Converts its records to and from the disk record _virdiskinfo
// and the disk status record _viddiskstatus, answers the look-ups of boot
// menus and list views, and formats column values for display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "OrvaneDll/records/TreeListData.h"

// The disk record of the management API and the console protocol. In memory
// a plain struct; on the wire a 5264-byte little-endian image (FromBytes /
// ToBytes). Layout of the image:
//   0 u32 size tag (5264)  4 u32 ID  8 u32 _parentId  12 u32 PersonalID
//   16 u32 Class  20 u32 CopyFromID  24 u8 Type  25 u8 IsSystemDisk
//   26 u8 IsPersonal  27 u8 NewPersonDisk  28 u8 Sha1Index  29..31 reserved
//   32 i32 ClientLetter  36..39 reserved  40 u64 Capacity  48 u64 FileSize
//   56 i64 LastWriteTime  64 Name  1104 DiskPath  2144 TreePath
//   3184 PersonDiskCopyFrom  4224 SystemVersion (texts: 260 UTF-32 chars)
struct _virdiskinfo
{
    static constexpr size_t kTextChars = 260;
    static constexpr size_t kTextBytes = kTextChars * 4;
    static constexpr size_t kOffSize = 0, kOffID = 4, kOffParentID = 8, kOffPersonalID = 12, kOffClass = 16,
                            kOffCopyFromID = 20, kOffType = 24, kOffIsSystemDisk = 25, kOffIsPersonal = 26,
                            kOffNewPersonDisk = 27, kOffSha1Index = 28, kOffClientLetter = 32, kOffCapacity = 40,
                            kOffFileSize = 48, kOffLastWriteTime = 56, kOffName = 64,
                            kOffDiskPath = kOffName + kTextBytes, kOffTreePath = kOffDiskPath + kTextBytes,
                            kOffPersonDiskCopyFrom = kOffTreePath + kTextBytes,
                            kOffSystemVersion = kOffPersonDiskCopyFrom + kTextBytes,
                            kSize = kOffSystemVersion + kTextBytes;

    uint32_t m_dwSize = kSize;
    uint32_t m_dwID = 0;
    uint32_t m_dwParentID = 0;
    uint32_t m_dwPersonalID = 0;
    uint32_t m_dwClass = 0;
    uint32_t m_dwCopyFromID = 0;
    uint8_t m_byType = 0;
    uint8_t m_bIsSystemDisk = 0;
    uint8_t m_bIsPersonal = 0;
    uint8_t m_bNewPersonDisk = 0;
    uint8_t m_bSha1Index = 0;
    int32_t m_nClientLetter = 0;
    uint64_t m_nCapacity = 0;
    uint64_t m_nFileSize = 0;
    int64_t m_tLastWriteTime = 0;
    wchar_t m_szName[kTextChars] = {};
    wchar_t m_szDiskPath[kTextChars] = {};
    wchar_t m_szTreePath[kTextChars] = {};
    wchar_t m_szPersonDiskCopyFrom[kTextChars] = {};
    wchar_t m_szSystemVersion[kTextChars] = {};

    // False (record unchanged) when fewer than kSize bytes were received or
    // the size tag is not kSize. A text without terminator keeps its 260
    // characters; readers stop at the end of the array.
    bool FromBytes(const uint8_t* data, size_t received);
    // Writes exactly kSize bytes; reserved bytes are 0.
    void ToBytes(uint8_t* out) const;
    std::vector<uint8_t> ToBytes() const;
};
static_assert(_virdiskinfo::kSize == 5264, "disk record image is 5264 bytes");
static_assert(_virdiskinfo::kOffSystemVersion == 4224, "disk record text layout");

// Disk status record: 0 u32 size tag (32)  4 u32 ID  8 u32 ReadSpeed
// 12..15 reserved  16 u64 ReadSize  24 u8 Opened  25..31 reserved.
struct _viddiskstatus
{
    static constexpr size_t kOffSize = 0, kOffID = 4, kOffReadSpeed = 8, kOffReadSize = 16, kOffOpened = 24,
                            kSize = 32;

    uint32_t m_dwSize = kSize;
    uint32_t m_dwID = 0;
    uint32_t m_dwReadSpeed = 0;
    uint64_t m_nReadSize = 0;
    uint8_t m_bOpened = 0;

    bool FromBytes(const uint8_t* data, size_t received);
    void ToBytes(uint8_t* out) const;
};
static_assert(_viddiskstatus::kOffOpened + 1 <= _viddiskstatus::kSize, "disk status layout");

// (disk ID, name) pairs of boot menus and list views.
typedef std::vector<std::pair<uint32_t, std::wstring>> VirdiskPairs;

class CListDataDisk : public CTreeListData
{
public:
    enum Column : uint32_t
    {
        kTreePath = 2, kName = 3, kClass = 4, kType = 5, kDiskPath = 6, kCapacity = 7, kIsSystemDisk = 8,
        kClientLetter = 9, kLastWriteTime = 10, kIsPersonal = 11, kPersonalID = 12, kFileSize = 13,
        kSha1Index = 14, kLastModify = 15, kParentId = 16, kSystemVersion = 17, kPersonDiskCopyFrom = 18,
        kNewPersonDisk = 19, kCopyFromID = 20, kOpened = 21, kReadSize = 22, kReadSpeed = 23,
    };

    static const t_TreeListItemMeta m_DiskMeta[];
    static const int m_DiskMetaCount;
    // Columns saved in the settings file: the first 19 (ids 2..20).
    static constexpr int kSavedMetaCount = 19;

    CListDataDisk();
    ~CListDataDisk() override;

    // Record <-> disk record. False, writing nothing, for a missing argument.
    static bool SetItemData(const TreeListItemPtr& record, const _virdiskinfo* info);
    static bool GetItemData(const TreeListItemPtr& record, _virdiskinfo* info);
    // Record from a received image: false when the image is refused.
    static bool SetItemData(const TreeListItemPtr& record, const uint8_t* data, size_t received);

    // New record from the disk record, added at its TreePath.
    ListDataResult AddFromDiskInfo(const _virdiskinfo* info);
    // Opened, ReadSize, ReadSpeed of the disk with the status's ID.
    bool UpdateDiskStatus(const _viddiskstatus* status);
    // DiskPath of the first ID of the ';' list; empty when absent.
    std::wstring GetDiskPath(const std::wstring& ids);

    static bool IsSystemDisk(const TreeListItemPtr& record);
    static bool IsOnline(const TreeListItemPtr& record);
    static bool IsPersonalRestorePoint(const TreeListItemPtr& record);
    static bool IsSubDisk(const TreeListItemPtr& record);
    // 0 none, 1 all (also for a list without IDs), 2 some of the listed
    // disks are personal restore points.
    int IsPersonalRestorePoint(const std::wstring& ids);

    void GetDisks(VirdiskPairs& pairs, const std::wstring& ids);
    void GetSystemDisks(VirdiskPairs& pairs, const std::wstring& ids, uint32_t personalID);
    void GetDisks_(VirdiskPairs& pairs, const std::wstring& ids, bool system, uint32_t personalID);
    // Names of the listed disks in list order, joined by ';'.
    std::wstring GetDiskNames(const std::wstring& ids);

    static void Sort_VirdiskMap(VirdiskPairs& pairs, const std::list<uint32_t>& order);
    static bool Compare_VirdiskMap(const std::pair<uint32_t, std::wstring>& a,
                                   const std::pair<uint32_t, std::wstring>& b, const std::list<uint32_t>& order);

    std::wstring FormatItem(uint32_t column, const std::wstring& text, const TreeListItemPtr& record) override;
};
