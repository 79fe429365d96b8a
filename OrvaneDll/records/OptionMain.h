// The server's main settings: the column table of the 68 global settings
// (ports, DHCP pool, naming of new computers, folders, defaults for new
// computers, the client reboot window), the two section tables built on it,
// and COptionMain, the server program's own settings tree kept in
// "OrvaneDisk.set" beside the program.
#pragma once

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/records/DelayReboot.h"
#include "OrvaneDll/records/OptionTree.h"
#include "OrvaneDll/records/TreeListDataItem.h"

#include <boost/filesystem/path.hpp>

#include <string>
#include <utility>
#include <vector>

// Ids of the main settings that code reads by number. The ids are not
// contiguous; they are the keys of the stored values and never change.
enum MainOptionId_ : int
{
    OPT_iSCSILog = 1,
    OPT_iSCSIName = 2,
    OPT_iSCSIPort = 3,
    OPT_WriteBackFolder = 4,
    OPT_DefaultClientDiskIDs = 5,
    OPT_DefaultSystemDiskID = 6,
    OPT_EnableDHCP = 7,
    OPT_DHCPStartIP = 8,
    OPT_DHCPStopIP = 9,
    OPT_DHCPMaskIP = 10,
    OPT_DHCPGatewayIP = 11,
    OPT_DHCPDns1IP = 12,
    OPT_DHCPDns2IP = 13,
    OPT_ComputerName = 14,
    OPT_AutoAddComputer = 15,
    OPT_UploadFolder = 16,
    OPT_DiskImageFolder = 17,
    OPT_ComputerNameStart = 18,
    OPT_ComputerNameEnd = 19,
    OPT_ComputerNameLen = 20,
    OPT_ComputerNameSuffix = 21,
    OPT_AutoLoadBalance = 22,
    OPT_MutilServerIP = 23,
    OPT_WriteBackLimit = 24,
    OPT_DirectlyWrite = 30,
    OPT_SysMenuTime = 31,
    OPT_MpioType = 39,
    OPT_Password = 40,
    OPT_PersonalFolder = 41,
    OPT_PersonalServerIP = 42,
    OPT_NewComputerPxe = 43,
    OPT_ClientPort = 44,
    OPT_NewComputerClassID = 45,
    OPT_Partitions = 46,
    OPT_IPs = 47,
    OPT_SamepleDisks = 48,
    OPT_AppPath = 49,
    OPT_Profiles = 50,
    OPT_HardRebootStartTime = 51,
    OPT_HardRebootReadSize = 52,
    OPT_ServerSelfIP = 53,
    OPT_LastModify = 54,
    OPT_UpdateSpeed = 55,
    OPT_UpdateCount = 56,
    OPT_RestorepointLevel = 57,
    OPT_ClientRemainSpace = 58,
    OPT_LockTime = 59,
    OPT_DisableClientStats = 60,
    OPT_ClientRebootDelayTime = 61,
    OPT_ClientRebootStartTime = 62,
    OPT_ClientRebootEndTime = 63,
    OPT_ClientRebootCmdTime = 64,
    OPT_ClientVNCListenPort = 65,
    OPT_ServerVNCListenPort = 66,
    OPT_ClientSameIP = 67,
    OPT_AdminPort = 68,
    // Hex salt of the administrator password's verifier; made once.
    OPT_PasswordSalt = 69,
};

class COptionMain : public COptionTree
{
public:
    // The main settings, AdminPort last: the server core's store uses every
    // entry but that one.
    static const t_TreeListItemMeta m_MainMeta[];
    static const int m_MainMetaCount;
    // One section: the root record "Settings" under "root".
    static const t_OptionTreeMeta m_OptionMeta[];
    static const int m_OptionMetaCount;

    // The settings tree over "OrvaneDisk.set" in the program folder; noInit
    // is handed to the tree (the server program passes false).
    explicit COptionMain(bool noInit = false);

    // "Profile" in the program folder, absolute.
    boost::filesystem::path GetProfilePath();

    // The folder held by setting `id` when it is set (used as it stands, not
    // created); otherwise `name` in the folder held by AppPath. Empty (and
    // logged) when neither can be formed.
    boost::filesystem::path GetSpecialFolder(int id, const wchar_t* name);

    // One adapter per item of IPs with exactly five comma-separated fields.
    void GetAdapterInfos(std::vector<AdapterNetwork>& adapters);
    // The items of Profiles (SamepleDisks), numbered from 1, empty items dropped.
    void GetProfiles(std::vector<std::pair<unsigned, std::wstring>>& items);
    void GetSampleDisk(std::vector<std::pair<unsigned, std::wstring>>& items);

    // The window's JSON text keyed by the names of settings 61 to 64.
    static std::string GetClientDelayRebootOption(const DELAY_REBOOT_PARA_& option);
    // Reads those keys into the window; true when any field changed.
    static bool ParseClientDelayRebootOption(const std::string& json, DELAY_REBOOT_PARA_& option);
};
