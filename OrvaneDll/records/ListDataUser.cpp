// Computer table: column table, converters to and from the inventory,
// status and window records, look-ups and display texts. The computer
// image lives in ListDataUserImage.cpp.
#include "OrvaneDll/records/ListDataUser.h"

#include <algorithm>
#include <ctime>
#include <cwchar>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "OrvaneDll/records/ListDataPersonal.h"
#include "OrvaneDll/records/ListDataStatus.h"

// Column table for computer records. Each row holds a column ID, a group number, the column name,
// its default text and a flag that is 1 exactly where the default is "0". IDs run without gaps
// from 3 to 101. Group 2 covers the live status columns from Online onward, most of which
// UpdateUserStatus rewrites. Every other column is group 1.
const t_TreeListItemMeta CListDataUser::m_UserMeta[] = {
    {3, 1, L"Name", L"", 0},
    {4, 1, L"IP", L"", 0},
    {5, 1, L"SaveData", L"0", 1},
    {6, 1, L"Disks", L"", 0},
    {7, 1, L"Mac", L"", 0},
    {8, 1, L"SystemDisk", L"", 0},
    {9, 1, L"DisableBoot", L"0", 1},
    {10, 1, L"PxexBoot", L"0", 1},
    {11, 1, L"PersonDisk", L"", 0},
    {12, 1, L"PersonDiskLetter", L"0", 1},
    {13, 1, L"PersonDiskCapacity", L"0", 1},
    {14, 1, L"PersonDiskFileSize", L"0", 1},
    {15, 1, L"PersonDiskIndex", L"0", 1},
    {16, 1, L"TypeID", L"0", 1},
    {17, 1, L"CacheSize", L"0", 1},
    {18, 1, L"LocalDHCP", L"0", 1},
    {19, 1, L"DHCPIP", L"0", 1},
    {20, 1, L"DHCPMask", L"0", 1},
    {21, 1, L"DHCPGateway", L"0", 1},
    {22, 1, L"DHCPDns1", L"0", 1},
    {23, 1, L"DHCPDns2", L"0", 1},
    {24, 1, L"Screen", L"", 0},
    {25, 1, L"LastLoginTime", L"0", 1},
    {26, 1, L"LastWriteTime", L"0", 1},
    {27, 1, L"CPU", L"", 0},
    {28, 1, L"Memory", L"", 0},
    {29, 1, L"NIC", L"", 0},
    {30, 1, L"VGA", L"", 0},
    {31, 1, L"MotherBoard", L"", 0},
    {32, 1, L"VolumeList", L"", 0},
    {33, 1, L"Dravcel", L"0", 1},
    {34, 1, L"DenyUsbDisk", L"0", 1},
    {35, 1, L"UserProfile", L"0", 1},
    {36, 1, L"UserProfileSuper", L"0", 1},
    {37, 1, L"UserProfileDisableDefault", L"0", 1},
    {38, 1, L"UserProfileFolders", L"", 0},
    {39, 1, L"UserProfileFiles", L"", 0},
    {40, 1, L"WriteBack", L"0", 1},
    {41, 1, L"SystemVersion", L"", 0},
    {42, 1, L"LastOfflineTime", L"0", 1},
    {43, 1, L"FileCacheSize", L"0", 1},
    {44, 1, L"Printers", L"", 0},
    {45, 1, L"DefaultPrinter", L"", 0},
    {46, 1, L"IMEs", L"", 0},
    {47, 1, L"DefaultIME", L"", 0},
    {48, 1, L"Comment", L"", 0},
    {49, 1, L"ISOfile", L"0", 1},
    {50, 1, L"BootLun", L"0", 1},
    {51, 1, L"ShareFolder", L"", 0},
    {52, 1, L"LoginName", L"", 0},
    {53, 1, L"LoginPassword", L"", 0},
    {54, 1, L"MapDiskLetter", L"0", 1},
    {55, 1, L"UpdateStatus", L"0", 1},
    {56, 1, L"LastImageID", L"0", 1},
    {57, 1, L"LastImageWriteTime", L"0", 1},
    {58, 1, L"ValiddataSize", L"0", 1},
    {59, 1, L"UnrestoreSystemImage", L"0", 1},
    {60, 1, L"VHDUpdateMode", L"0", 1},
    {61, 1, L"LocalKeepMode", L"0", 1},
    {62, 1, L"MutilServerIP", L"", 0},
    {63, 1, L"PersonServerIP", L"", 0},
    {64, 1, L"TargetIP", L"", 0},
    {65, 1, L"IbftGrub", L"0", 1},
    {66, 1, L"HaveGameDisk", L"0", 1},
    {67, 1, L"PersonDiskHistory", L"", 0},
    {68, 1, L"PersonDiskWriteback", L"", 0},
    {69, 1, L"LastModify", L"0", 1},
    {70, 1, L"PersonDiskCopyFrom", L"", 0},
    {71, 1, L"NewPersonDisk", L"0", 1},
    {72, 1, L"RebootDelay", L"0", 1},
    {73, 1, L"RebootStart", L"0", 1},
    {74, 1, L"RebootEnd", L"0", 1},
    {75, 1, L"RebootCmdTime", L"0", 1},
    {76, 1, L"ShutdownDelay", L"0", 1},
    {77, 1, L"ShutdownStart", L"0", 1},
    {78, 1, L"ShutdownEnd", L"0", 1},
    {79, 1, L"ShutdownCmdTime", L"0", 1},
    {80, 1, L"LastRebootTime", L"0", 1},
    {81, 1, L"LastShutdownTime", L"0", 1},
    {82, 1, L"WindowsKey", L"", 0},
    {83, 1, L"UpdateDelay", L"0", 1},
    {84, 1, L"UpdateStart", L"0", 1},
    {85, 1, L"UpdateEnd", L"0", 1},
    {86, 1, L"UpdateCmdTime", L"0", 1},
    {87, 1, L"UpdateFinishTime", L"0", 1},
    {88, 1, L"UpdateP2pMode", L"0", 1},
    {89, 1, L"UpdateServerIPs", L"", 0},
    {90, 2, L"Online", L"0", 1},
    {91, 2, L"OnlineTime", L"0", 1},
    {92, 2, L"ReadSize", L"0", 1},
    {93, 2, L"ReadSpeed", L"0", 1},
    {94, 2, L"WriteSize", L"0", 1},
    {95, 2, L"VNC", L"0", 1},
    {96, 2, L"Multicast", L"0", 1},
    {97, 2, L"EnableUpload", L"0", 1},
    {98, 2, L"UpdatePercent", L"0", 1},
    {99, 2, L"CpuUseRate", L"0", 1},
    {100, 2, L"CpuTemperature", L"0", 1},
    {101, 2, L"AvailMemory", L"0", 1},
};
// The count is derived from the array, so the CListData base and GetIDNameUtf8 always see the true
// row count.
const int CListDataUser::m_UserMetaCount = sizeof(m_UserMeta) / sizeof(m_UserMeta[0]);
// The build fails if a row is added or removed without also changing this count, which keeps the
// 3..101 ID run checked.
static_assert(sizeof(CListDataUser::m_UserMeta) / sizeof(CListDataUser::m_UserMeta[0]) == 99,
              "the computer table has 99 columns");

// Each of these arrays lists four column IDs in the fixed order delay, start hour, end hour,
// command time. The *_ helpers index ids[0..3] in that order, so one DELAY_REBOOT_PARA_ layout
// serves the reboot, shutdown and update windows.
const int CListDataUser::m_pDelayRebootOptions[4] = {kRebootDelay, kRebootStart, kRebootEnd, kRebootCmdTime};
const int CListDataUser::m_pDelayShutdownOptions[4] = {kShutdownDelay, kShutdownStart, kShutdownEnd,
                                                       kShutdownCmdTime};
// Same four-slot layout for the update window, but kept as a global array rather than a class
// member.
const int g_pDelayUpdateOptions[4] = {CListDataUser::kUpdateDelay, CListDataUser::kUpdateStart,
                                      CListDataUser::kUpdateEnd, CListDataUser::kUpdateCmdTime};

namespace
{

// Assigns and notes whether the value differed.
template <class T>
void Take(T& field, const T& value, bool& changed)
{
    // Assigns only on a real difference, so `changed` ends true only if at least one field took a
    // new value. This relies on T's operator!=.
    if (field != value)
    {
        field = value;
        changed = true;
    }
}

// Elapsed time since `since` (seconds since 1970) as hh:mm:ss; empty unless
// 0 < since <= now.
std::wstring SinceText(long long since)
{
    // Current time in seconds since 1970, from the C library clock.
    long long now = static_cast<long long>(time(nullptr));
    // A zero, negative or future start time, for example from a clock mismatch between machines,
    // shows as blank rather than as a negative or huge duration.
    if (since <= 0 || since > now)
        return std::wstring();
    // The difference is narrowed to long. Boost prints a whole-second duration without a fraction,
    // and hours may pass 24. For example, now - since = 3725 gives "01:02:05".
    return boost::posix_time::to_simple_wstring(boost::posix_time::seconds(static_cast<long>(now - since)));
}

}  // namespace

// Hands the column table, its row count and two names to the CListData base, which holds the
// records in m_Map.
CListDataUser::CListDataUser() : CListData(m_UserMeta, m_UserMetaCount, L"Users", L"UsersSub") {}

CListDataUser::~CListDataUser() = default;

// Only bit 0 of the Online column decides, so 3 counts as online and 2 as offline. A null record
// is offline.
bool CListDataUser::IsOnline(const TreeListItemPtr& record)
{
    return record && (record->GetItemDataVal(kOnline) & 1) != 0;
}

// ---- boot parameters -------------------------------------------------------

bool CListDataUser::IscsiParaSetToListData(const ISCSI_PARAMETER_* p, const TreeListItemPtr& r)
{
    // Both pointers must be non-null. Otherwise false is returned and the record is left
    // untouched.
    if (!p || !r)
        return false;
    r->SetItemDataValU(kISOfile, p->m_bISOfile);
    // m_bSuperUser is kept in the SaveData column, and IscsiParaGetFromListData reads it back from
    // the same column, so the pair stays symmetric.
    r->SetItemDataValU(kSaveData, p->m_bSuperUser);
    r->SetItemDataValU(kPxexBoot, p->m_bPxexBoot);
    r->SetItemDataValU(kDenyUsbDisk, p->m_bDenyUsbDisk);
    r->SetItemDataValU(kIbftGrub, p->m_bIbftGrub);
    r->SetItemDataValU(kUnrestoreSystemImage, p->m_bUnrestore);
    r->SetItemDataValU(kHaveGameDisk, p->m_bHaveGameDisk);
    r->SetItemDataVal(kDisableBoot, p->m_nDisableBoot);
    r->SetItemDataVal(kBootLun, p->m_nBootLun);
    r->SetItemDataValU(kVHDUpdateMode, p->m_byVHDUpdateMode);
    r->SetItemDataValU(kLocalKeepMode, p->m_byLocalKeepMode);
    r->SetItemData(kName, p->m_sComputerName);
    // The computer's own IP is stored as dotted text via ip2wstring, while the DHCP addresses
    // below are stored as numbers. The reverse converter therefore parses this one with string2ip
    // and reads the others with GetItemDataIP.
    r->SetItemData(kIP, ip2wstring(p->m_dwIP));
    r->SetItemData(kMac, mac2wstring(p->m_Mac));
    r->SetItemData(kTargetIP, p->m_sTargetIP);
    r->SetItemDataValU(kLocalDHCP, p->m_bLocalDHCP);
    r->SetItemDataValU(kDHCPIP, p->m_dwDHCPIP);
    r->SetItemDataValU(kDHCPMask, p->m_dwMask);
    r->SetItemDataValU(kDHCPGateway, p->m_dwGateway);
    r->SetItemDataValU(kDHCPDns1, p->m_dwDNS1);
    r->SetItemDataValU(kDHCPDns2, p->m_dwDNS2);
    r->SetItemDataValU(kCacheSize, p->m_nCacheSize);
    r->SetItemDataValU(kFileCacheSize, p->m_nFileCacheSize);
    r->SetItemData(kMutilServerIP, p->m_sMutilServerIP);
    // The finish time goes through the signed setter, matching the signed GetItemDataVal used when
    // reading it back.
    r->SetItemDataVal(kUpdateFinishTime, p->m_tUpdateFinishTime);
    r->SetItemDataValU(kUpdateP2pMode, p->m_bUpdateP2pMode);
    r->SetItemData(kUpdateServerIPs, p->m_sUpdateServerIPs);
    return true;
}

// Overwrites every listed field of p from the record's columns. Fields of p not named here keep
// their prior values.
bool CListDataUser::IscsiParaGetFromListData(const TreeListItemPtr& r, ISCSI_PARAMETER_* p)
{
    if (!p || !r)
        return false;
    // The column values are read as wide integers and cast down, so a stored value above 255 keeps
    // only its low byte in these uint8_t flags.
    p->m_bISOfile = static_cast<uint8_t>(r->GetItemDataVal(kISOfile));
    p->m_bSuperUser = static_cast<uint8_t>(r->GetItemDataVal(kSaveData));
    p->m_bPxexBoot = static_cast<uint8_t>(r->GetItemDataVal(kPxexBoot));
    p->m_bDenyUsbDisk = static_cast<uint8_t>(r->GetItemDataVal(kDenyUsbDisk));
    p->m_bIbftGrub = static_cast<uint8_t>(r->GetItemDataVal(kIbftGrub));
    p->m_bUnrestore = static_cast<uint8_t>(r->GetItemDataVal(kUnrestoreSystemImage));
    p->m_bHaveGameDisk = static_cast<uint8_t>(r->GetItemDataVal(kHaveGameDisk));
    p->m_nDisableBoot = static_cast<int32_t>(r->GetItemDataVal(kDisableBoot));
    p->m_nBootLun = static_cast<int32_t>(r->GetItemDataVal(kBootLun));
    p->m_byVHDUpdateMode = static_cast<uint8_t>(r->GetItemDataVal(kVHDUpdateMode));
    p->m_byLocalKeepMode = static_cast<uint8_t>(r->GetItemDataVal(kLocalKeepMode));
    p->m_sComputerName = r->GetItemData(kName);
    // Turns the dotted text written by IscsiParaSetToListData back into the numeric address.
    p->m_dwIP = string2ip(r->GetItemData(kIP)).to_uint();
    p->m_Mac = r->GetItemData(kMac);
    p->m_sTargetIP = r->GetItemData(kTargetIP);
    p->m_bLocalDHCP = static_cast<uint8_t>(r->GetItemDataVal(kLocalDHCP));
    p->m_dwDHCPIP = r->GetItemDataIP(kDHCPIP);
    p->m_dwMask = r->GetItemDataIP(kDHCPMask);
    p->m_dwGateway = r->GetItemDataIP(kDHCPGateway);
    p->m_dwDNS1 = r->GetItemDataIP(kDHCPDns1);
    p->m_dwDNS2 = r->GetItemDataIP(kDHCPDns2);
    p->m_nCacheSize = r->GetItemDataValU(kCacheSize);
    p->m_nFileCacheSize = r->GetItemDataValU(kFileCacheSize);
    p->m_sMutilServerIP = r->GetItemData(kMutilServerIP);
    p->m_tUpdateFinishTime = r->GetItemDataVal(kUpdateFinishTime);
    p->m_bUpdateP2pMode = static_cast<uint8_t>(r->GetItemDataVal(kUpdateP2pMode));
    p->m_sUpdateServerIPs = r->GetItemData(kUpdateServerIPs);
    return true;
}

// ---- hardware --------------------------------------------------------------

bool CListDataUser::HardwareInfoToListData(const CHardwareInfo* h, const TreeListItemPtr& r)
{
    if (!h || !r)
        return false;
    // Writes only text columns plus Dravcel and ISOfile. ISOfile is also written by
    // IscsiParaSetToListData, so whichever converter runs last decides it.
    r->SetItemData(kCPU, h->m_sCPU);
    r->SetItemData(kMemory, h->m_sMemory);
    r->SetItemData(kNIC, h->m_sNIC);
    r->SetItemData(kVGA, h->m_sVGA);
    r->SetItemDataValU(kDravcel, h->m_byDravcel);
    r->SetItemData(kSystemVersion, h->m_sSystemVersion);
    r->SetItemData(kPrinters, h->m_sPrinters);
    r->SetItemDataValU(kISOfile, h->m_bISOfile);
    r->SetItemData(kMotherBoard, h->m_sMotherBoard);
    r->SetItemData(kVolumeList, h->m_sVolumeList);
    r->SetItemData(kIMEs, h->m_sIMEs);
    return true;
}

// The result means "something changed", not success. False comes back both for a null argument and
// when every field of h already matched the record.
bool CListDataUser::HardwareInfoGetFromListData(const TreeListItemPtr& r, CHardwareInfo* h)
{
    if (!h || !r)
        return false;
    bool changed = false;
    Take(h->m_sCPU, r->GetItemData(kCPU), changed);
    Take(h->m_sMemory, r->GetItemData(kMemory), changed);
    Take(h->m_sNIC, r->GetItemData(kNIC), changed);
    Take(h->m_sVGA, r->GetItemData(kVGA), changed);
    // Take deduces one T from both arguments, so each numeric column value is cast to the exact
    // field type first. Without the cast the template would not match.
    Take(h->m_byDravcel, static_cast<uint8_t>(r->GetItemDataVal(kDravcel)), changed);
    Take(h->m_sSystemVersion, r->GetItemData(kSystemVersion), changed);
    Take(h->m_sPrinters, r->GetItemData(kPrinters), changed);
    Take(h->m_bISOfile, static_cast<uint8_t>(r->GetItemDataVal(kISOfile)), changed);
    Take(h->m_sMotherBoard, r->GetItemData(kMotherBoard), changed);
    Take(h->m_sVolumeList, r->GetItemData(kVolumeList), changed);
    Take(h->m_sIMEs, r->GetItemData(kIMEs), changed);
    return changed;
}

bool CListDataUser::HardwareInfoStatusToListData(const CHARDWAREINFO_STATUS_* s, const TreeListItemPtr& r)
{
    if (!s || !r)
        return false;
    // ReadSpeed, ReadSize and WriteSize are also written by UpdateUserStatus, so the later of the
    // two calls wins for those columns.
    r->SetItemDataValU(kUpdatePercent, s->m_dwUpdatePercent);
    r->SetItemDataValU(kCpuUseRate, s->m_dwCpuUseRate);
    r->SetItemDataValU(kCpuTemperature, s->m_dwCpuTemperature);
    r->SetItemDataValU(kAvailMemory, s->m_nAvailMemory);
    r->SetItemDataValU(kReadSpeed, s->m_dwReadSpeed);
    r->SetItemDataValU(kReadSize, s->m_nReadSize);
    r->SetItemDataValU(kWriteSize, s->m_nWriteSize);
    return true;
}

bool CListDataUser::HardwareInfoStatusGetFromListData(const TreeListItemPtr& r, CHARDWAREINFO_STATUS_* s)
{
    if (!s || !r)
        return false;
    // Status values pass through the unsigned getter and are narrowed to 32 bits where the field
    // is 32-bit.
    s->m_dwUpdatePercent = static_cast<uint32_t>(r->GetItemDataValU(kUpdatePercent));
    s->m_dwCpuUseRate = static_cast<uint32_t>(r->GetItemDataValU(kCpuUseRate));
    s->m_dwCpuTemperature = static_cast<uint32_t>(r->GetItemDataValU(kCpuTemperature));
    s->m_nAvailMemory = r->GetItemDataValU(kAvailMemory);
    s->m_dwReadSpeed = static_cast<uint32_t>(r->GetItemDataValU(kReadSpeed));
    s->m_nReadSize = r->GetItemDataValU(kReadSize);
    s->m_nWriteSize = r->GetItemDataValU(kWriteSize);
    return true;
}

// ---- user profile, VHD update, personal disk -------------------------------

bool CListDataUser::UserStatusToListData(const User_Status* s, const TreeListItemPtr& r)
{
    // Copies the user-side settings and times into the record. Every column is overwritten except
    // PersonServerIP, which is guarded below.
    if (!s || !r)
        return false;
    r->SetItemDataValU(kUserProfile, s->m_bUserProfile);
    r->SetItemDataValU(kUserProfileSuper, s->m_bUserProfileSuper);
    r->SetItemDataValU(kUserProfileDisableDefault, s->m_bUserProfileDisableDefault);
    r->SetItemData(kUserProfileFolders, s->m_sUserProfileFolders);
    r->SetItemData(kUserProfileFiles, s->m_sUserProfileFiles);
    // LastLoginTime is also written, as a signed value, by PersonalDiskToListData, so the two
    // status sources share this column.
    r->SetItemDataValU(kLastLoginTime, s->m_tLastLoginTime);
    r->SetItemDataValU(kLastRebootTime, s->m_tLastRebootTime);
    r->SetItemDataValU(kLastShutdownTime, s->m_tLastShutdownTime);
    r->SetItemDataVal(kMapDiskLetter, s->m_nMapDiskLetter);
    r->SetItemData(kShareFolder, s->m_sShareFolder);
    r->SetItemData(kLoginName, s->m_sLoginName);
    r->SetItemData(kLoginPassword, s->m_sLoginPassword);
    // A PersonServerIP that IsIPString rejects leaves the stored value in place. The reverse
    // converter copies the column back unconditionally.
    if (IsIPString(s->m_sPersonServerIP))
        r->SetItemData(kPersonServerIP, s->m_sPersonServerIP);
    r->SetItemData(kScreen, s->m_sScreen);
    r->SetItemData(kDefaultPrinter, s->m_sDefaultPrinter);
    r->SetItemData(kDefaultIME, s->m_sDefaultIME);
    r->SetItemData(kWindowsKey, s->m_sWindowsKey);
    return true;
}

// The mirror of UserStatusToListData. Every listed field of s is taken from the record, including
// the login password kept there.
bool CListDataUser::UserStatusGetFromListData(const TreeListItemPtr& r, User_Status* s)
{
    if (!s || !r)
        return false;
    s->m_bUserProfile = static_cast<uint8_t>(r->GetItemDataVal(kUserProfile));
    s->m_bUserProfileSuper = static_cast<uint8_t>(r->GetItemDataVal(kUserProfileSuper));
    s->m_bUserProfileDisableDefault = static_cast<uint8_t>(r->GetItemDataVal(kUserProfileDisableDefault));
    s->m_sUserProfileFolders = r->GetItemData(kUserProfileFolders);
    s->m_sUserProfileFiles = r->GetItemData(kUserProfileFiles);
    s->m_tLastLoginTime = r->GetItemDataValU(kLastLoginTime);
    s->m_tLastRebootTime = r->GetItemDataValU(kLastRebootTime);
    s->m_tLastShutdownTime = r->GetItemDataValU(kLastShutdownTime);
    s->m_nMapDiskLetter = static_cast<int32_t>(r->GetItemDataVal(kMapDiskLetter));
    s->m_sShareFolder = r->GetItemData(kShareFolder);
    s->m_sLoginName = r->GetItemData(kLoginName);
    s->m_sLoginPassword = r->GetItemData(kLoginPassword);
    s->m_sPersonServerIP = r->GetItemData(kPersonServerIP);
    s->m_sScreen = r->GetItemData(kScreen);
    s->m_sDefaultPrinter = r->GetItemData(kDefaultPrinter);
    s->m_sDefaultIME = r->GetItemData(kDefaultIME);
    s->m_sWindowsKey = r->GetItemData(kWindowsKey);
    return true;
}

// Stores the four VHD update status fields into their columns.
bool CListDataUser::VHDUpdateStatusToListData(const VHD_UPDATE_STATUS* s, const TreeListItemPtr& r)
{
    if (!s || !r)
        return false;
    r->SetItemDataValU(kUpdateStatus, s->m_dwStatus);
    r->SetItemDataValU(kLastImageID, s->m_dwLastImageID);
    r->SetItemDataValU(kLastImageWriteTime, s->m_tLastImageWriteTime);
    r->SetItemDataValU(kValiddataSize, s->m_nValiddataSize);
    return true;
}

bool CListDataUser::VHDUpdateStatusGetFromListData(const TreeListItemPtr& r, VHD_UPDATE_STATUS* s)
{
    if (!s || !r)
        return false;
    // Status and image ID are read through the signed getter and cast to uint32_t, while the time
    // and size use the unsigned one.
    s->m_dwStatus = static_cast<uint32_t>(r->GetItemDataVal(kUpdateStatus));
    s->m_dwLastImageID = static_cast<uint32_t>(r->GetItemDataVal(kLastImageID));
    s->m_tLastImageWriteTime = r->GetItemDataValU(kLastImageWriteTime);
    s->m_nValiddataSize = r->GetItemDataValU(kValiddataSize);
    return true;
}

// LastLoginTime here is the same column UserStatusToListData writes, so the later of the two calls
// decides it.
bool CListDataUser::PersonalDiskToListData(const PERSONAL_DISK_STATUS* s, const TreeListItemPtr& r)
{
    if (!s || !r)
        return false;
    r->SetItemData(kPersonDisk, s->m_sPersonDisk);
    r->SetItemData(kPersonDiskHistory, s->m_sPersonDiskHistory);
    r->SetItemData(kPersonDiskWriteback, s->m_sPersonDiskWriteback);
    r->SetItemDataVal(kPersonDiskLetter, s->m_nPersonDiskLetter);
    r->SetItemDataValU(kPersonDiskCapacity, s->m_nPersonDiskCapacity);
    r->SetItemDataValU(kPersonDiskFileSize, s->m_nPersonDiskFileSize);
    r->SetItemDataVal(kLastLoginTime, s->m_tLastLoginTime);
    r->SetItemDataVal(kLastWriteTime, s->m_tLastWriteTime);
    return true;
}

// The mirror of PersonalDiskToListData, reading the same eight columns back into s.
bool CListDataUser::PersonalDiskGetFromListData(const TreeListItemPtr& r, PERSONAL_DISK_STATUS* s)
{
    if (!s || !r)
        return false;
    s->m_sPersonDisk = r->GetItemData(kPersonDisk);
    s->m_sPersonDiskHistory = r->GetItemData(kPersonDiskHistory);
    s->m_sPersonDiskWriteback = r->GetItemData(kPersonDiskWriteback);
    s->m_nPersonDiskLetter = static_cast<int32_t>(r->GetItemDataVal(kPersonDiskLetter));
    s->m_nPersonDiskCapacity = r->GetItemDataValU(kPersonDiskCapacity);
    s->m_nPersonDiskFileSize = r->GetItemDataValU(kPersonDiskFileSize);
    s->m_tLastLoginTime = r->GetItemDataVal(kLastLoginTime);
    s->m_tLastWriteTime = r->GetItemDataVal(kLastWriteTime);
    return true;
}

// ---- DHCP defaults and online status ---------------------------------------

bool CListDataUser::UpdateDHCPToListData(uint8_t denyUsbDisk, uint32_t mask, uint32_t gateway, uint32_t dns1,
                                         uint32_t dns2, const std::wstring& mutilServerIP,
                                         const std::wstring& personServerIP, const TreeListItemPtr& r)
{
    // A null record gives false. Otherwise the call always succeeds.
    if (!r)
        return false;
    // Each pair is a DHCP column ID and the default value to apply to it.
    const std::pair<uint32_t, uint32_t> defaults[] = {
        {kDHCPMask, mask}, {kDHCPGateway, gateway}, {kDHCPDns1, dns1}, {kDHCPDns2, dns2}};
    // A default fills a column only while it reads 0, so a per-computer value is kept. For
    // example, with Mask 0 and Gateway set, only the mask takes the default.
    for (const auto& [column, value] : defaults)
        if (r->GetItemDataIP(column) == 0)
            r->SetItemDataValU(column, value);
    // An explicit 0 cannot be told apart from an unset value, so a stored 0 is always replaced by
    // the given default.
    if (r->GetItemDataVal(kDenyUsbDisk) == 0)
        r->SetItemDataValU(kDenyUsbDisk, denyUsbDisk);
    // Unlike the columns above, the two server IP lists are always overwritten, even with empty
    // strings.
    r->SetItemData(kMutilServerIP, mutilServerIP);
    r->SetItemData(kPersonServerIP, personServerIP);
    return true;
}

// Fills the status struct s from the record (the reverse of what the name suggests). m_dwSize is
// stamped with the struct's fixed size.
bool CListDataUser::SetUserStatus(const TreeListItemPtr& r, _userstatus* s)
{
    if (!s || !r)
        return false;
    s->m_dwSize = _userstatus::kSize;
    // Column 1 is not in m_UserMeta. It is read here as the record ID that UpdateUserStatus later
    // uses to find the record.
    s->m_dwID = static_cast<uint32_t>(r->GetItemDataVal(1));
    s->m_bOnline = static_cast<uint8_t>(r->GetItemDataVal(kOnline));
    s->m_bVNC = static_cast<uint8_t>(r->GetItemDataVal(kVNC));
    s->m_bMulticast = static_cast<uint8_t>(r->GetItemDataVal(kMulticast));
    s->m_dwReadSpeed = static_cast<uint32_t>(r->GetItemDataValU(kReadSpeed));
    s->m_tOnlineTime = r->GetItemDataVal(kOnlineTime);
    s->m_nReadSize = r->GetItemDataValU(kReadSize);
    s->m_nWriteSize = r->GetItemDataValU(kWriteSize);
    s->m_dwUpdatePercent = static_cast<uint32_t>(r->GetItemDataValU(kUpdatePercent));
    s->m_dwCpuUseRate = static_cast<uint32_t>(r->GetItemDataValU(kCpuUseRate));
    s->m_dwCpuTemperature = static_cast<uint32_t>(r->GetItemDataValU(kCpuTemperature));
    s->m_nAvailMemory = r->GetItemDataValU(kAvailMemory);
    return true;
}

// Finds the record by m_dwID and copies the live status into it. An unknown ID returns false and
// changes nothing. EnableUpload is not touched.
bool CListDataUser::UpdateUserStatus(const _userstatus* s)
{
    if (!s)
        return false;
    // The first member of the result tells whether a record was found, and the second member is
    // that record.
    ListDataResult found = GetListData(s->m_dwID);
    if (!found.first)
        return false;
    const TreeListItemPtr& r = found.second;
    r->SetItemDataValU(kOnline, s->m_bOnline);
    r->SetItemDataValU(kVNC, s->m_bVNC);
    r->SetItemDataValU(kMulticast, s->m_bMulticast);
    r->SetItemDataValU(kReadSpeed, s->m_dwReadSpeed);
    r->SetItemDataVal(kOnlineTime, s->m_tOnlineTime);
    r->SetItemDataValU(kReadSize, s->m_nReadSize);
    r->SetItemDataValU(kWriteSize, s->m_nWriteSize);
    r->SetItemDataValU(kUpdatePercent, s->m_dwUpdatePercent);
    r->SetItemDataValU(kCpuUseRate, s->m_dwCpuUseRate);
    r->SetItemDataValU(kCpuTemperature, s->m_dwCpuTemperature);
    r->SetItemDataValU(kAvailMemory, s->m_nAvailMemory);
    return true;
}

// ---- delayed windows -------------------------------------------------------

bool CListDataUser::RebootParaToListData_(const DELAY_REBOOT_PARA_& para, const TreeListItemPtr& r,
                                          const int (&ids)[4])
{
    // The ids array must be one of the four-slot option arrays. Slot 0 takes the delay, slots 1
    // and 2 the start and end hours, slot 3 the command time.
    if (!r)
        return false;
    r->SetItemDataValU(static_cast<uint32_t>(ids[0]), para.m_dwDelay);
    r->SetItemDataVal(static_cast<uint32_t>(ids[1]), para.m_nStartHour);
    r->SetItemDataVal(static_cast<uint32_t>(ids[2]), para.m_nEndHour);
    r->SetItemDataVal(static_cast<uint32_t>(ids[3]), para.m_tCmdTime);
    return true;
}

// Like HardwareInfoGetFromListData, the result reports whether para changed, so false also comes
// back when nothing differed.
bool CListDataUser::RebootParaGetFromListData_(const TreeListItemPtr& r, DELAY_REBOOT_PARA_& para,
                                               const int (&ids)[4])
{
    if (!r)
        return false;
    bool changed = false;
    // Each value is cast to the exact field type so that Take's single template parameter matches
    // both arguments.
    Take(para.m_dwDelay, static_cast<uint32_t>(r->GetItemDataVal(static_cast<uint32_t>(ids[0]))), changed);
    Take(para.m_nStartHour, static_cast<int32_t>(r->GetItemDataVal(static_cast<uint32_t>(ids[1]))), changed);
    Take(para.m_nEndHour, static_cast<int32_t>(r->GetItemDataVal(static_cast<uint32_t>(ids[2]))), changed);
    Take(para.m_tCmdTime, r->GetItemDataVal(static_cast<uint32_t>(ids[3])), changed);
    return changed;
}

namespace
{

// Looks up each window column's name, as UTF-8, in the same column table. These names are the keys
// the text helpers write and read.
void WindowNames(const int (&ids)[4], std::string (&names)[4])
{
    for (int i = 0; i < 4; ++i)
        names[i] = CTreeListDataItem::GetIDNameUtf8(ids[i], CListDataUser::m_UserMeta, CListDataUser::m_UserMetaCount);
}

}  // namespace

// Builds the text using the names of the chosen ids, so reboot, shutdown and update windows each
// produce text keyed by their own column names.
std::string CListDataUser::GetDelayRebootPara_(const DELAY_REBOOT_PARA_& para, const int (&ids)[4])
{
    std::string names[4];
    WindowNames(ids, names);
    return DELAY_REBOOT_PARA_::GetDelayPara_(para, names);
}

// Parsing uses the same name lookup, so the text must have been produced with the same ids array
// to be recognised.
bool CListDataUser::ParseDelayRebootShutdownPara_(const std::string& text, DELAY_REBOOT_PARA_& para,
                                                  const int (&ids)[4])
{
    std::string names[4];
    WindowNames(ids, names);
    return DELAY_REBOOT_PARA_::ParseDelayPara_(text, para, names);
}

// ---- look-ups --------------------------------------------------------------

void CListDataUser::GetUsers(UserPairs& pairs)
{
    // Appends one ID and name pair per record in m_Map order. The pairs already in `pairs` are not
    // cleared.
    for (const auto& [id, record] : m_Map)
        pairs.emplace_back(id, record->GetItemData(kName));
}

// Counts how many computers list each system disk ID. For example, SystemDisk texts "3;5" and "5"
// give {3:1, 5:2}, and a repeated ID within one list counts twice.
std::map<uint32_t, uint32_t> CListDataUser::GetComputerSysDiskIDsMap(int classID)
{
    std::map<uint32_t, uint32_t> counts;
    for (const auto& [id, record] : m_Map)
    {
        // A classID of -1 counts every computer. Any other value keeps only computers whose TypeID
        // equals it.
        if (classID != -1 && record->GetItemDataVal(kTypeID) != classID)
            continue;
        for (uint32_t disk : wstring2DWORDArray(record->GetItemData(kSystemDisk), L";"))
            ++counts[disk];
    }
    return counts;
}

// Returns disk IDs ordered most-used first. For example, counts {3:1, 5:2, 7:1} give [5, 3, 7].
std::vector<uint32_t> CListDataUser::GetComputerSysDiskIDs(int classID)
{
    std::map<uint32_t, uint32_t> counts = GetComputerSysDiskIDsMap(classID);
    std::vector<std::pair<uint32_t, uint32_t>> byUse(counts.begin(), counts.end());
    // The map is in ascending ID order, so a stable sort keeps ties lowest ID first.
    std::stable_sort(byUse.begin(), byUse.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<uint32_t> ids;
    for (const auto& entry : byUse)
        ids.push_back(entry.first);
    return ids;
}

// ---- display ---------------------------------------------------------------

std::wstring CListDataUser::FormatVolumeList(const std::wstring& text, bool multiline)
{
    constexpr unsigned long long kHiddenVolumeLimit = 209715200;  // 200 MiB
    // The separator follows every shown entry, including the last one.
    const wchar_t* separator = multiline ? L"\r\n" : L",";
    std::wstring out;
    // Entries are separated by ";" and each is read as "name,total,free". Entries with fewer than
    // three fields are skipped.
    for (const std::wstring& entry : SplitStrings2Vector(text, L";"))
    {
        std::vector<std::wstring> fields = SplitStrings2Vector(entry, L",", true);
        if (fields.size() < 3)
            continue;
        std::wstring name = fields[0];
        // wcstoull yields 0 for non-numeric text, so a malformed size counts as 0 bytes.
        unsigned long long total = wcstoull(fields[1].c_str(), nullptr, 10);
        unsigned long long free = wcstoull(fields[2].c_str(), nullptr, 10);
        // A name that IsRealVolumeName accepts is never shown. At 200 MiB or below the entry is
        // dropped. Above that limit, for example a 500 GB volume, it appears as "[Hide]
        // (free/total)".
        if (IsRealVolumeName(name))
        {
            // Small system volumes (boot, recovery) are left out; larger ones shown unnamed.
            if (total <= kHiddenVolumeLimit)
                continue;
            name = L"[Hide]";
        }
        // Free space comes before total, both in short byte form, for example "D: (free/total)"
        // plus the separator.
        out += name + L" (" + wstring_formatbytesshort(free) + L"/" + wstring_formatbytesshort(total) + L")" +
               separator;
    }
    return out;
}

// Turns a column's stored text into display text. A null record only affects the Name case, which
// then shows no comment.
std::wstring CListDataUser::FormatItem(uint32_t column, const std::wstring& text, const TreeListItemPtr& record)
{
    switch (column)
    {
    case kName:
    {
        // A non-empty Comment column is appended in parentheses. For example, "PC01" with comment
        // "desk" shows as "PC01(desk)".
        std::wstring comment = record ? record->GetItemData(kComment) : std::wstring();
        return comment.empty() ? text : text + L"(" + comment + L")";
    }
    case kOnlineTime:
        // OnlineTime holds a start time, so the display shows the time elapsed since then.
        return SinceText(wcstoll(text.c_str(), nullptr, 10));
    case kReadSize:
    case kReadSpeed:
    case kWriteSize:
    {
        // Zero, negative or unparsable values show blank, so idle counters leave an empty cell.
        long long value = wcstoll(text.c_str(), nullptr, 10);
        return value > 0 ? wstring_formatbytes(static_cast<uint64_t>(value)) : std::wstring();
    }
    case kLoginPassword:
    case kWindowsKey:
        // Secrets of the client machine never reach a display.
        return text.empty() ? std::wstring() : std::wstring(kSecretMask);
    // Every other column is shown exactly as stored.
    default:
        return text;
    }
}
