// The server's cache-disk table: local disks that carry a memory and a file
// cache. Not part of the settings file; the console service mirrors it and
// the web layer reads it through the records below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "OrvaneDll/records/ListData.h"

// Cache-disk info, a packed 457-byte little-endian image (no size tag):
//   0 u32 ID  4 i32 DiskPath (drive letter)  8..11 unused  12 u8 Type
//   13 i64 Capacity  21 i64 MemCacheSize  29 i64 FileCacheSize
//   37 i32 FileCachePath (drive letter)  41 Name (100 UTF-32 characters)
//   441 i32 TrimEnable  445 i32 Usb  449 i64 LastModify
struct _DRAVCEL_DISK_INFO
{
    static constexpr size_t kNameChars = 100;
    static constexpr size_t kOffID = 0, kOffDiskPath = 4, kOffType = 12, kOffCapacity = 13, kOffMemCacheSize = 21,
                            kOffFileCacheSize = 29, kOffFileCachePath = 37, kOffName = 41,
                            kOffTrimEnable = kOffName + kNameChars * 4, kOffUsb = kOffTrimEnable + 4,
                            kOffLastModify = kOffUsb + 4, kSize = kOffLastModify + 8;

    uint32_t m_dwID = 0;
    int32_t m_nDiskPath = 0;
    uint8_t m_byType = 0;
    int64_t m_nCapacity = 0;
    int64_t m_nMemCacheSize = 0;
    int64_t m_nFileCacheSize = 0;
    int32_t m_nFileCachePath = 0;
    wchar_t m_szName[kNameChars] = {};
    int32_t m_nTrimEnable = 0;
    int32_t m_nUsb = 0;
    int64_t m_tLastModify = 0;

    // False (unchanged) for fewer than kSize bytes.
    bool FromBytes(const uint8_t* data, size_t received);
    void ToBytes(uint8_t* out) const;
};
static_assert(_DRAVCEL_DISK_INFO::kSize == 457, "cache-disk info image is 457 bytes");

// Cache-disk status, 132 bytes; the bytes between the fields are unused:
//   4 u32 Opened  8 u32 UsagePercent  12 i64 CurMemCacheSize
//   20 i64 CurFileCacheSize  28 u64 ReadSize  44 u64 ReadMemSize
//   60 u64 ReadSddSize  76 i64 ReadSpeed  84 i64 WriteSpeed
//   92 i64 MemReadSpeed  108 i64 FileReadSpeed  124 i64 LastModify
struct _DRAVCEL_DISK_STATUS
{
    static constexpr size_t kOffOpened = 4, kOffUsagePercent = 8, kOffCurMemCacheSize = 12,
                            kOffCurFileCacheSize = 20, kOffReadSize = 28, kOffReadMemSize = 44,
                            kOffReadSddSize = 60, kOffReadSpeed = 76, kOffWriteSpeed = 84, kOffMemReadSpeed = 92,
                            kOffFileReadSpeed = 108, kOffLastModify = 124, kSize = kOffLastModify + 8;

    uint32_t m_dwOpened = 0;
    uint32_t m_dwUsagePercent = 0;
    int64_t m_nCurMemCacheSize = 0;
    int64_t m_nCurFileCacheSize = 0;
    uint64_t m_nReadSize = 0;
    uint64_t m_nReadMemSize = 0;
    uint64_t m_nReadSddSize = 0;
    int64_t m_nReadSpeed = 0;
    int64_t m_nWriteSpeed = 0;
    int64_t m_nMemReadSpeed = 0;
    int64_t m_nFileReadSpeed = 0;
    int64_t m_tLastModify = 0;

    bool FromBytes(const uint8_t* data, size_t received);
    void ToBytes(uint8_t* out) const;
};
static_assert(_DRAVCEL_DISK_STATUS::kSize == 132, "cache-disk status image is 132 bytes");

// The info immediately followed by the status.
struct _DRAVCEL_DISK_INFOSTATUS
{
    static constexpr size_t kSize = _DRAVCEL_DISK_INFO::kSize + _DRAVCEL_DISK_STATUS::kSize;

    _DRAVCEL_DISK_INFO m_Info;
    _DRAVCEL_DISK_STATUS m_Status;

    bool FromBytes(const uint8_t* data, size_t received);
    void ToBytes(uint8_t* out) const;
};

// (drive letter code, name) pairs.
typedef std::vector<std::pair<uint32_t, std::wstring>> HardDiskPairs;

class CListDataHardDisk : public CListData
{
public:
    enum Column : uint32_t
    {
        kName = 3, kType = 4, kDiskPath = 5, kMemCacheSize = 6, kFileCacheSize = 7, kFileCachePath = 8,
        kCapacity = 9, kOpened = 10, kReadSize = 11, kReadSpeed = 12, kReadMemSize = 13, kReadSddSize = 14,
        kCurFileCacheSize = 15, kCurMemCacheSize = 16, kLineChartID = 17, kWriteSpeed = 18, kMemReadSpeed = 19,
        kFileReadSpeed = 20, kTrimEnable = 21, kLabel = 22, kUsagePercent = 23, kUsb = 24, kLastModify = 25,
    };

    static const t_TreeListItemMeta m_DiskMeta[];
    static const int m_DiskMetaCount;

    CListDataHardDisk();
    ~CListDataHardDisk() override;

    // Info (not ID) and status into the record; info (with ID) from it.
    static bool SetItemData(const TreeListItemPtr& record, const _DRAVCEL_DISK_INFO* info);
    static bool SetItemData(const TreeListItemPtr& record, const _DRAVCEL_DISK_STATUS* status);
    static bool GetItemData(const TreeListItemPtr& record, _DRAVCEL_DISK_INFO* info);
    ListDataResult AddFromDiskInfo(const _DRAVCEL_DISK_INFOSTATUS* info);

    static bool IsOnline(const TreeListItemPtr& record);
    static bool IsSSDDisk(const TreeListItemPtr& record);
    static bool IsUsbDisk(const TreeListItemPtr& record);
    // 0 for an existing online record, 1 otherwise.
    int64_t GetItemIcon(uint32_t id) override;

    static std::wstring FormatDiskLetter(int letter);
    static std::wstring GetDiskLetter(const TreeListItemPtr& record);
    // Sum over the online records of MemCacheSize - CurMemCacheSize.
    uint64_t GetNoUsedMemory();
    void GetSSDDisks(HardDiskPairs& pairs);
    static TreeListItemPtr GetTempListDataHardDisk();

    static std::wstring FormatTwoValue(const std::wstring& text, const TreeListItemPtr& record, uint32_t column);
    std::wstring FormatItem(uint32_t column, const std::wstring& text, const TreeListItemPtr& record) override;
};
