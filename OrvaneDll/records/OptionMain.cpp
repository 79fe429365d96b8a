// Main settings: column table, section tables and the helpers that read
// list-valued settings back.
#include "OrvaneDll/records/OptionMain.h"

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"

#include <boost/filesystem/operations.hpp>

#include <cstring>
#include <iterator>

// id, kind (1 persisted), key, default, numeric flag.
const t_TreeListItemMeta COptionMain::m_MainMeta[] = {
    {OPT_iSCSILog, 1, L"iSCSILog", L"1", 1},
    {OPT_iSCSIName, 1, L"iSCSIName", L"iqn.2005-02.com.orvanedisk.iscsi:00", 0},
    {OPT_iSCSIPort, 1, L"iSCSIPort", L"3260", 1},
    {OPT_WriteBackFolder, 1, L"WriteBackFolder", L"", 0},
    {OPT_DefaultClientDiskIDs, 1, L"DefaultClientDiskIDs", L"", 0},
    {OPT_DefaultSystemDiskID, 1, L"DefaultSystemDiskID", L"", 0},
    {OPT_EnableDHCP, 1, L"EnableDHCP", L"0", 1},
    {OPT_DHCPStartIP, 1, L"DHCPStartIP", L"0", 1},
    {OPT_DHCPStopIP, 1, L"DHCPStopIP", L"0", 1},
    {OPT_DHCPMaskIP, 1, L"DHCPMaskIP", L"0", 1},
    {OPT_DHCPGatewayIP, 1, L"DHCPGatewayIP", L"0", 1},
    {OPT_DHCPDns1IP, 1, L"DHCPDns1IP", L"0", 1},
    {OPT_DHCPDns2IP, 1, L"DHCPDns2IP", L"0", 1},
    {OPT_ComputerName, 1, L"ComputerName", L"PC-", 0},
    {OPT_AutoAddComputer, 1, L"AutoAddComputer", L"1", 1},
    {OPT_UploadFolder, 1, L"UploadFolder", L"", 0},
    {OPT_DiskImageFolder, 1, L"DiskImageFolder", L"", 0},
    {OPT_ComputerNameStart, 1, L"ComputerNameStart", L"1", 1},
    {OPT_ComputerNameEnd, 1, L"ComputerNameEnd", L"100", 1},
    {OPT_ComputerNameLen, 1, L"ComputerNameLen", L"3", 1},
    {OPT_ComputerNameSuffix, 1, L"ComputerNameSuffix", L"", 0},
    {OPT_AutoLoadBalance, 1, L"AutoLoadBalance", L"0", 1},
    {OPT_MutilServerIP, 1, L"MutilServerIP", L"", 0},
    {OPT_WriteBackLimit, 1, L"WriteBackLimit", L"0", 1},
    {OPT_DirectlyWrite, 1, L"DirectlyWrite", L"0", 1},
    {OPT_SysMenuTime, 1, L"SysMenuTime", L"30", 1},
    {OPT_MpioType, 1, L"MpioType", L"0", 1},
    {OPT_Password, 1, L"Password", L"", 0},
    {OPT_PersonalFolder, 1, L"PersonalFolder", L"", 0},
    {OPT_PersonalServerIP, 1, L"PersonalServerIP", L"", 0},
    {OPT_NewComputerPxe, 1, L"NewComputerPxe", L"0", 1},
    {OPT_ClientPort, 1, L"ClientPort", L"3266", 1},
    {OPT_NewComputerClassID, 1, L"NewComputerClassID", L"0", 1},
    {OPT_Partitions, 1, L"Partitions", L"", 0},
    {OPT_IPs, 1, L"IPs", L"", 0},
    {OPT_SamepleDisks, 1, L"SamepleDisks", L"", 0},
    {OPT_AppPath, 1, L"AppPath", L"", 0},
    {OPT_Profiles, 1, L"Profiles", L"", 0},
    {OPT_HardRebootStartTime, 1, L"HardRebootStartTime", L"180", 1},
    {OPT_HardRebootReadSize, 1, L"HardRebootReadSize", L"1", 1},
    {OPT_ServerSelfIP, 1, L"ServerSelfIP", L"", 0},
    {OPT_LastModify, 1, L"LastModify", L"0", 1},
    {OPT_UpdateSpeed, 1, L"UpdateSpeed", L"0", 1},
    {OPT_UpdateCount, 1, L"UpdateCount", L"0", 1},
    {OPT_RestorepointLevel, 1, L"RestorepointLevel", L"0", 1},
    {OPT_ClientRemainSpace, 1, L"ClientRemainSpace", L"1073741824", 1},
    {OPT_LockTime, 1, L"LockTime", L"0", 1},
    {OPT_DisableClientStats, 1, L"DisableClientStats", L"0", 1},
    {OPT_ClientRebootDelayTime, 1, L"ClientRebootDelayTime", L"30", 1},
    {OPT_ClientRebootStartTime, 1, L"ClientRebootStartTime", L"0", 1},
    {OPT_ClientRebootEndTime, 1, L"ClientRebootEndTime", L"24", 1},
    {OPT_ClientRebootCmdTime, 1, L"ClientRebootCmdTime", L"0", 1},
    {OPT_ClientVNCListenPort, 1, L"ClientVNCListenPort", L"5900", 1},
    {OPT_ServerVNCListenPort, 1, L"ServerVNCListenPort", L"5500", 1},
    {OPT_ClientSameIP, 1, L"ClientSameIP", L"0", 1},
    {OPT_PasswordSalt, 1, L"PasswordSalt", L"", 0},
    // Only the server program's own file keeps the console port; the server
    // core's store stops one entry short of it.
    {OPT_AdminPort, 1, L"AdminPort", L"3265", 1},
};
// The count is derived from the table itself, so adding an entry updates it automatically.
const int COptionMain::m_MainMetaCount = static_cast<int>(std::size(COptionMain::m_MainMeta));
// The assertion pins the table at 57 entries, so any added or removed setting must also update
// this number.
static_assert(std::size(COptionMain::m_MainMeta) == 57, "the main settings table has 57 entries");

// A single section: its root record holds every entry of m_MainMeta, AdminPort included.
const t_OptionTreeMeta COptionMain::m_OptionMeta[] = {
    {1, L"root", L"Settings", COptionMain::m_MainMeta, static_cast<int>(std::size(COptionMain::m_MainMeta)), 0},
};
const int COptionMain::m_OptionMetaCount = static_cast<int>(std::size(COptionMain::m_OptionMeta));

// The file name and noInit are passed straight to COptionTree, which does the loading.
COptionMain::COptionMain(bool noInit) : COptionTree(m_OptionMeta, m_OptionMetaCount, L"OrvaneDisk.set", noInit) {}

boost::filesystem::path COptionMain::GetProfilePath()
{
    // GetAppPath returns narrow text, converted here. If that path is relative, absolute resolves
    // it against the current working folder.
    return boost::filesystem::absolute(WidePath(s2ws(GetAppPath())) / "Profile");
}

boost::filesystem::path COptionMain::GetSpecialFolder(int id, const wchar_t* name)
{
    // m_pOption is dereferenced without a check, so the tree must already be loaded before this is
    // called.
    const TreeListItemPtr root = m_pOption;
    const std::wstring setting = root->GetItemData(id);
    // A configured folder is returned as written, even if relative, and is neither resolved nor
    // created.
    if (!setting.empty())
        return WidePath(setting);
    const std::wstring appPath = root->GetItemData(OPT_AppPath);
    // Without a program folder the default would land relative to whatever
    // the working folder happens to be.
    if (appPath.empty() || name == nullptr || *name == 0)
    {
        ORVANE_LOG(L"GetSpecialFolder: no folder for setting " << id << L": AppPath is not set");
        return boost::filesystem::path();
    }
    // `name` is resolved against AppPath; for example, AppPath "D:/Orvane" with name "Upload"
    // gives "D:/Orvane/Upload". A `name` that is already absolute is returned as it is.
    return boost::filesystem::absolute(WidePath(name), WidePath(appPath));
}

namespace
{
// The field is zeroed first and at most size - 1 bytes are copied, so the result is always
// terminated; longer text is cut.
void CopyField(const std::wstring& text, IP_ADDRESS_STRING& field)
{
    const std::string narrow = ws2s(text);
    std::memset(field.String, 0, sizeof(field.String));
    std::memcpy(field.String, narrow.data(), std::min(narrow.size(), sizeof(field.String) - 1));
}

// Appends to `items` without clearing them; numbering restarts at 1 on each call and counts only
// the items the split returns.
void NumberedItems(const std::wstring& text, std::vector<std::pair<unsigned, std::wstring>>& items)
{
    unsigned position = 0;
    for (const std::wstring& item : SplitStrings2Vector(text, L";", false, false))
        items.emplace_back(++position, item);
}

// Names of settings 61 to 64, the JSON keys of the client reboot option.
const std::string (&RebootOptionNames())[4]
{
    // Built once on first use; the keys come from m_MainMeta, so renaming a setting there also
    // renames the JSON key.
    static const std::string names[4] = {
        CTreeListDataItem::GetIDNameUtf8(OPT_ClientRebootDelayTime, COptionMain::m_MainMeta, COptionMain::m_MainMetaCount),
        CTreeListDataItem::GetIDNameUtf8(OPT_ClientRebootStartTime, COptionMain::m_MainMeta, COptionMain::m_MainMetaCount),
        CTreeListDataItem::GetIDNameUtf8(OPT_ClientRebootEndTime, COptionMain::m_MainMeta, COptionMain::m_MainMetaCount),
        CTreeListDataItem::GetIDNameUtf8(OPT_ClientRebootCmdTime, COptionMain::m_MainMeta, COptionMain::m_MainMetaCount),
    };
    // This returns a reference to a function-local static array, so the names live for the whole
    // program.
    return names;
}
}  // namespace

void COptionMain::GetAdapterInfos(std::vector<AdapterNetwork>& adapters)
{
    // Items come from the IPs setting, separated by ';'; each item is then split on ',' into its
    // address fields.
    for (const std::wstring& item : SplitStrings2Vector(m_pOption->GetItemData(OPT_IPs), L";", false, false))
    {
        const std::vector<std::wstring> fields = SplitStrings2Vector(item, L",", true, false);
        // An item with any other field count is skipped without a log entry.
        if (fields.size() != 5)
            continue;
        // Value-initialized, so fields left unset stay zero.
        AdapterNetwork adapter{};
        CopyField(fields[0], adapter.m_IPAddress);
        CopyField(fields[1], adapter.m_IPMask);
        CopyField(fields[2], adapter.m_Gateway);
        CopyField(fields[3], adapter.m_DNS1);
        CopyField(fields[4], adapter.m_DNS2);
        // Appends to `adapters`; existing entries are kept.
        adapters.push_back(adapter);
    }
}

void COptionMain::GetProfiles(std::vector<std::pair<unsigned, std::wstring>>& items)
{
    // Profiles are numbered in stored order, starting from 1.
    NumberedItems(m_pOption->GetItemData(OPT_Profiles), items);
}

void COptionMain::GetSampleDisk(std::vector<std::pair<unsigned, std::wstring>>& items)
{
    NumberedItems(m_pOption->GetItemData(OPT_SamepleDisks), items);
}

std::string COptionMain::GetClientDelayRebootOption(const DELAY_REBOOT_PARA_& option)
{
    // Delay, start, end and command time map in that order to settings 61 to 64.
    return DELAY_REBOOT_PARA_::GetDelayPara_(option, RebootOptionNames());
}

bool COptionMain::ParseClientDelayRebootOption(const std::string& json, DELAY_REBOOT_PARA_& option)
{
    // Uses the same four keys as GetClientDelayRebootOption, so text produced there reads back
    // here.
    return DELAY_REBOOT_PARA_::ParseDelayPara_(json, option, RebootOptionNames());
}
