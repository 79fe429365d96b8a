// The personal-user table: accounts that log in from any client and carry a
// personal disk. Converts its records to and from the personal-user record
// _personalinfo, the personal-disk state PERSONAL_DISK_STATUS and the
// online-status record _userstatus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "OrvaneDll/records/ListData.h"

struct _userstatus;

// Personal-user record of the management API and the console protocol; a
// plain struct in memory, a 4224-byte little-endian image on the wire:
//   0 u32 size tag (4224)  4 u32 ID  8 u32 TypeID  12 u32 ParentDiskID
//   16 u8 IsSystemDisk  17 u8 Disable  18 u8 NewPersonDisk  19 u8 PersonDiskIndex
//   20 i32 PersonDiskLetter  24 u32 LoginTimes  28 u32 LastLoginIP (host order)
//   32 u64 PersonDiskCapacity  40 u64 PersonDiskFileSize  48 i64 LastWriteTime
//   56 i64 LastLoginTime  64 Name  1104 Password  2144 PersonDisk
//   3184 PersonDiskCopyFrom (texts: 260 UTF-32 characters)
struct _personalinfo
{
    static constexpr size_t kTextChars = 260;
    static constexpr size_t kTextBytes = kTextChars * 4;
    static constexpr size_t kOffSize = 0, kOffID = 4, kOffTypeID = 8, kOffParentDiskID = 12, kOffIsSystemDisk = 16,
                            kOffDisable = 17, kOffNewPersonDisk = 18, kOffPersonDiskIndex = 19,
                            kOffPersonDiskLetter = 20, kOffLoginTimes = 24, kOffLastLoginIP = 28,
                            kOffPersonDiskCapacity = 32, kOffPersonDiskFileSize = 40, kOffLastWriteTime = 48,
                            kOffLastLoginTime = 56, kOffName = 64, kOffPassword = kOffName + kTextBytes,
                            kOffPersonDisk = kOffPassword + kTextBytes,
                            kOffPersonDiskCopyFrom = kOffPersonDisk + kTextBytes,
                            kSize = kOffPersonDiskCopyFrom + kTextBytes;

    uint32_t m_dwSize = kSize;
    uint32_t m_dwID = 0;
    uint32_t m_dwTypeID = 0;
    uint32_t m_dwParentDiskID = 0;
    uint8_t m_bIsSystemDisk = 0;
    uint8_t m_bDisable = 0;
    uint8_t m_bNewPersonDisk = 0;
    uint8_t m_byPersonDiskIndex = 0;
    int32_t m_nPersonDiskLetter = 0;
    uint32_t m_dwLoginTimes = 0;
    uint32_t m_dwLastLoginIP = 0;  // host order, 0 = none
    uint64_t m_nPersonDiskCapacity = 0;
    uint64_t m_nPersonDiskFileSize = 0;
    int64_t m_tLastWriteTime = 0;
    int64_t m_tLastLoginTime = 0;
    wchar_t m_szName[kTextChars] = {};
    wchar_t m_szPassword[kTextChars] = {};
    wchar_t m_szPersonDisk[kTextChars] = {};
    wchar_t m_szPersonDiskCopyFrom[kTextChars] = {};

    // False (unchanged) for fewer than kSize bytes or a wrong size tag.
    bool FromBytes(const uint8_t* data, size_t received);
    void ToBytes(uint8_t* out) const;
    std::vector<uint8_t> ToBytes() const;
};
static_assert(_personalinfo::kSize == 4224, "personal-user record image is 4224 bytes");

// Persisted state of one personal disk (its behaviour belongs to the
// personal disks); the leading count is left alone by the converters.
struct PERSONAL_DISK_STATUS
{
    uint32_t m_nUseCount = 0;
    int32_t m_nPersonDiskLetter = 0;
    uint64_t m_nPersonDiskCapacity = 0;
    uint64_t m_nPersonDiskFileSize = 0;
    int64_t m_tLastWriteTime = 0;
    int64_t m_tLastLoginTime = 0;
    std::wstring m_sPersonDisk;
    std::wstring m_sPersonDiskHistory;    // ';'-separated cache file names
    std::wstring m_sPersonDiskWriteback;  // ';'-separated cache file names

    // Re-reads the image file's time and size into the record; true when
    // either changed. Defined with the personal disks (OrvaneDiskAPI/personal).
    bool CheckLastWriteTimeOnClose(bool touch);
};

class CListDataPersonal : public CListData
{
public:
    enum Column : uint32_t
    {
        kName = 3, kPassword = 4, kPersonDisk = 5, kPersonDiskLetter = 6, kPersonDiskCapacity = 7,
        kPersonDiskFileSize = 8, kPersonDiskIndex = 9, kTypeID = 10, kDisable = 11, kLoginTimes = 12,
        kLastLoginTime = 13, kLastLoginIP = 14, kLastWriteTime = 15, kIsSystemDisk = 16, kParentDiskID = 17,
        kPersonDiskHistory = 18, kPersonDiskWriteback = 19, kLastModify = 20, kPersonDiskCopyFrom = 21,
        kNewPersonDisk = 22, kOnline = 23, kReadSize = 24, kReadSpeed = 25, kWriteSize = 26,
    };

    static const t_TreeListItemMeta m_PersonalMeta[];
    static const int m_PersonalMetaCount;
    // Columns saved in the settings file: the first 20 (ids 3..22).
    static constexpr int kSavedMetaCount = 20;
    // What display texts show in place of a password.
    static constexpr const wchar_t* kPasswordMask = L"******";

    CListDataPersonal();
    ~CListDataPersonal() override;

    // Record <-> personal-user record; false (nothing written) for a missing
    // argument. SetItemData does not take PersonDiskCopyFrom and NewPersonDisk.
    static bool SetItemData(const TreeListItemPtr& record, const _personalinfo* info);
    static bool GetItemData(const TreeListItemPtr& record, _personalinfo* info);
    static bool SetItemData(const TreeListItemPtr& record, const uint8_t* data, size_t received);
    ListDataResult AddFromPersonalInfo(const _personalinfo* info);

    static bool PersonalDiskToListData(const PERSONAL_DISK_STATUS* status, const TreeListItemPtr& record);
    static bool PersonalDiskGetFromListData(const TreeListItemPtr& record, PERSONAL_DISK_STATUS* status);
    // Online, ReadSize, ReadSpeed, WriteSize of the user with the status's ID.
    bool UpdatePersonalStatus(const _userstatus* status);

    static bool IsOnline(const TreeListItemPtr& record);
    static bool IsDisable(const TreeListItemPtr& record);

    std::wstring FormatItem(uint32_t column, const std::wstring& text, const TreeListItemPtr& record) override;
};
