// The computer table: one record of 99 columns per client computer, keyed
// by computer ID, and the converters between a computer record and every
// other shape of the same data: the variable-length computer image
// _userinfo, the boot parameters, the hardware record and its status, the
// user profile, the VHD update state, the personal-disk state, the online
// status, the server's DHCP defaults and the three delayed windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "OrvaneDll/records/DelayReboot.h"
#include "OrvaneDll/records/ListData.h"

struct ISCSI_PARAMETER_;
class CHardwareInfo;
struct User_Status;
struct VHD_UPDATE_STATUS;
struct PERSONAL_DISK_STATUS;
struct _userstatus;

// The computer image of the management API and the console protocol: a
// 248-byte little-endian fixed part, then the texts as UTF-32 with a 0
// character each. The fixed part holds the total length at 0, the numbers
// (offsets below) and at 120 one u16 offset per text slot (0: empty text).
// Offsets are 16 bits wide, so an image never exceeds kMaxSize bytes.
struct _userinfo
{
    static constexpr size_t kOffLength = 0, kOffID = 4, kOffTypeID = 8, kOffDisableBoot = 12, kOffSaveData = 13,
                            kOffPxexBoot = 14, kOffNewPersonDisk = 15, kOffDravcel = 16, kOffDenyUsbDisk = 17,
                            kOffUnrestoreSystemImage = 18, kOffISOfile = 19, kOffBootLun = 20,
                            kOffPersonDiskIndex = 21, kOffUpdateStatus = 22, kOffUserProfile = 23, kOffWriteBack = 24,
                            kOffLocalDHCP = 25, kOffVHDUpdateMode = 26, kOffUserProfileSuper = 27,
                            kOffUserProfileDisableDefault = 28, kOffLocalKeepMode = 29, kOffPersonDiskLetter = 32,
                            kOffMapDiskLetter = 36, kOffLastImageID = 40, kOffDHCPIP = 44, kOffDHCPMask = 48,
                            kOffDHCPGateway = 52, kOffDHCPDns1 = 56, kOffDHCPDns2 = 60, kOffCacheSize = 64,
                            kOffFileCacheSize = 72, kOffPersonDiskCapacity = 80, kOffPersonDiskFileSize = 88,
                            kOffValiddataSize = 96, kOffLastWriteTime = 104, kOffLastImageWriteTime = 112,
                            kOffTextOffsets = 120, kOffLastOfflineTime = 176, kOffLastRebootTime = 184,
                            kOffLastShutdownTime = 192, kOffRebootCmdTime = 200, kOffShutdownCmdTime = 208,
                            kOffRebootDelay = 216, kOffRebootStart = 217, kOffRebootEnd = 218, kOffShutdownDelay = 219,
                            kOffShutdownStart = 220, kOffShutdownEnd = 221, kOffUpdateDelay = 222,
                            kOffUpdateStart = 223, kOffUpdateEnd = 224, kOffUpdateP2pMode = 225,
                            kOffUpdateCmdTime = 232, kOffUpdateFinishTime = 240, kFixedSize = 248;
    static constexpr size_t kTextSlots = 28;
    static constexpr size_t kTextChars = 260;  // what the reservation allows per text
    static constexpr size_t kReserveSize = kFixedSize + kTextSlots * kTextChars * 4;
    static constexpr size_t kMaxSize = 65535;
};
static_assert(_userinfo::kOffTextOffsets + 2 * _userinfo::kTextSlots == _userinfo::kOffLastOfflineTime,
              "text offsets fill 120..175");
static_assert(_userinfo::kOffUpdateFinishTime + 8 == _userinfo::kFixedSize, "fixed part is 248 bytes");
static_assert(_userinfo::kReserveSize == 29368, "reservation of a computer image");

// A client's hardware status, carried as the record's status columns.
struct CHARDWAREINFO_STATUS_
{
    uint32_t m_dwUpdatePercent = 0;
    uint32_t m_dwCpuUseRate = 0;
    uint32_t m_dwCpuTemperature = 0;
    uint64_t m_nAvailMemory = 0;
    uint32_t m_dwReadSpeed = 0;
    uint64_t m_nReadSize = 0;
    uint64_t m_nWriteSize = 0;
};

// (computer ID, Name) pairs.
typedef std::vector<std::pair<uint32_t, std::wstring>> UserPairs;

class CListDataUser : public CListData
{
public:
    enum Column : uint32_t
    {
        kName = 3, kIP = 4, kSaveData = 5, kDisks = 6, kMac = 7, kSystemDisk = 8, kDisableBoot = 9, kPxexBoot = 10,
        kPersonDisk = 11, kPersonDiskLetter = 12, kPersonDiskCapacity = 13, kPersonDiskFileSize = 14,
        kPersonDiskIndex = 15, kTypeID = 16, kCacheSize = 17, kLocalDHCP = 18, kDHCPIP = 19, kDHCPMask = 20,
        kDHCPGateway = 21, kDHCPDns1 = 22, kDHCPDns2 = 23, kScreen = 24, kLastLoginTime = 25, kLastWriteTime = 26,
        kCPU = 27, kMemory = 28, kNIC = 29, kVGA = 30, kMotherBoard = 31, kVolumeList = 32, kDravcel = 33,
        kDenyUsbDisk = 34, kUserProfile = 35, kUserProfileSuper = 36, kUserProfileDisableDefault = 37,
        kUserProfileFolders = 38, kUserProfileFiles = 39, kWriteBack = 40, kSystemVersion = 41,
        kLastOfflineTime = 42, kFileCacheSize = 43, kPrinters = 44, kDefaultPrinter = 45, kIMEs = 46,
        kDefaultIME = 47, kComment = 48, kISOfile = 49, kBootLun = 50, kShareFolder = 51, kLoginName = 52,
        kLoginPassword = 53, kMapDiskLetter = 54, kUpdateStatus = 55, kLastImageID = 56, kLastImageWriteTime = 57,
        kValiddataSize = 58, kUnrestoreSystemImage = 59, kVHDUpdateMode = 60, kLocalKeepMode = 61,
        kMutilServerIP = 62, kPersonServerIP = 63, kTargetIP = 64, kIbftGrub = 65, kHaveGameDisk = 66,
        kPersonDiskHistory = 67, kPersonDiskWriteback = 68, kLastModify = 69, kPersonDiskCopyFrom = 70,
        kNewPersonDisk = 71, kRebootDelay = 72, kRebootStart = 73, kRebootEnd = 74, kRebootCmdTime = 75,
        kShutdownDelay = 76, kShutdownStart = 77, kShutdownEnd = 78, kShutdownCmdTime = 79, kLastRebootTime = 80,
        kLastShutdownTime = 81, kWindowsKey = 82, kUpdateDelay = 83, kUpdateStart = 84, kUpdateEnd = 85,
        kUpdateCmdTime = 86, kUpdateFinishTime = 87, kUpdateP2pMode = 88, kUpdateServerIPs = 89, kOnline = 90,
        kOnlineTime = 91, kReadSize = 92, kReadSpeed = 93, kWriteSize = 94, kVNC = 95, kMulticast = 96,
        kEnableUpload = 97, kUpdatePercent = 98, kCpuUseRate = 99, kCpuTemperature = 100, kAvailMemory = 101,
    };

    static const t_TreeListItemMeta m_UserMeta[];
    static const int m_UserMetaCount;
    // Columns saved in the settings file: the first 87 (ids 3..89).
    static constexpr int kSavedMetaCount = 87;
    // What display texts show in place of a secret.
    static constexpr const wchar_t* kSecretMask = L"******";

    static const int m_pDelayRebootOptions[4];
    static const int m_pDelayShutdownOptions[4];

    CListDataUser();
    ~CListDataUser() override;

    // ---- the computer image (ListDataUserImage.cpp)
    // Reads an image of `received` bytes. False, writing nothing, when the
    // record or image is missing, fewer than 248 bytes arrived, or the length
    // field is below 248 or beyond what arrived. A text slot whose offset or
    // terminator lies outside the image reads as empty. PersonDiskCopyFrom
    // and NewPersonDisk are not taken.
    static bool SetItemData(const TreeListItemPtr& record, const uint8_t* image, size_t received);
    static bool SetItemData(const TreeListItemPtr& record, const std::vector<uint8_t>& image)
    {
        return SetItemData(record, image.data(), image.size());
    }
    // Builds the image. Free-form texts are cut to 259 characters when the
    // image would pass 65,535 bytes; false (and a log entry) when it still
    // does not fit.
    static bool GetItemData(const TreeListItemPtr& record, std::vector<uint8_t>& image);
    ListDataResult AddFromUserInfo(const uint8_t* image, size_t received);

    static bool IsOnline(const TreeListItemPtr& record);

    // ---- the other records (false, writing nothing, for a missing argument)
    static bool IscsiParaSetToListData(const ISCSI_PARAMETER_* param, const TreeListItemPtr& record);
    static bool IscsiParaGetFromListData(const TreeListItemPtr& record, ISCSI_PARAMETER_* param);
    static bool HardwareInfoToListData(const CHardwareInfo* info, const TreeListItemPtr& record);
    // True when some field of the hardware record changed.
    static bool HardwareInfoGetFromListData(const TreeListItemPtr& record, CHardwareInfo* info);
    static bool HardwareInfoStatusToListData(const CHARDWAREINFO_STATUS_* status, const TreeListItemPtr& record);
    static bool HardwareInfoStatusGetFromListData(const TreeListItemPtr& record, CHARDWAREINFO_STATUS_* status);
    static bool UserStatusToListData(const User_Status* status, const TreeListItemPtr& record);
    static bool UserStatusGetFromListData(const TreeListItemPtr& record, User_Status* status);
    static bool VHDUpdateStatusToListData(const VHD_UPDATE_STATUS* status, const TreeListItemPtr& record);
    static bool VHDUpdateStatusGetFromListData(const TreeListItemPtr& record, VHD_UPDATE_STATUS* status);
    static bool PersonalDiskToListData(const PERSONAL_DISK_STATUS* status, const TreeListItemPtr& record);
    static bool PersonalDiskGetFromListData(const TreeListItemPtr& record, PERSONAL_DISK_STATUS* status);
    // Fills the computer's unset DHCP values from the server's shared DHCP
    // parameters (host-order addresses): a 0 mask, gateway or name server
    // and a 0 DenyUsbDisk take the given ones; the two server lists always.
    static bool UpdateDHCPToListData(uint8_t denyUsbDisk, uint32_t mask, uint32_t gateway, uint32_t dns1,
                                     uint32_t dns2, const std::wstring& mutilServerIP,
                                     const std::wstring& personServerIP, const TreeListItemPtr& record);
    // The whole online-status record from the record's columns.
    static bool SetUserStatus(const TreeListItemPtr& record, _userstatus* status);
    // The eleven status columns of the computer with the status's ID.
    bool UpdateUserStatus(const _userstatus* status);

    // ---- delayed windows; ids: the four columns of one window
    static bool RebootParaToListData_(const DELAY_REBOOT_PARA_& para, const TreeListItemPtr& record,
                                      const int (&ids)[4]);
    // True when some field changed.
    static bool RebootParaGetFromListData_(const TreeListItemPtr& record, DELAY_REBOOT_PARA_& para,
                                           const int (&ids)[4]);
    static std::string GetDelayRebootPara_(const DELAY_REBOOT_PARA_& para, const int (&ids)[4]);
    static bool ParseDelayRebootShutdownPara_(const std::string& text, DELAY_REBOOT_PARA_& para,
                                              const int (&ids)[4]);

    // ---- look-ups
    void GetUsers(UserPairs& pairs);
    // Disk ID -> number of computers of the class (-1: all) listing it as a system disk.
    std::map<uint32_t, uint32_t> GetComputerSysDiskIDsMap(int classID);
    // Those disk IDs, most used first (ties: lowest ID first).
    std::vector<uint32_t> GetComputerSysDiskIDs(int classID);

    // ---- display
    static std::wstring FormatVolumeList(const std::wstring& text, bool multiline);
    std::wstring FormatItem(uint32_t column, const std::wstring& text, const TreeListItemPtr& record) override;
};

extern const int g_pDelayUpdateOptions[4];
// Columns of the computer image's text slots, in slot order.
extern const uint32_t g_aUserTextMeta[_userinfo::kTextSlots];
