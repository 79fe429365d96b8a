// Server settings store: sections, change queries, derived values and the
// settings the store keeps up to date itself.
#include "OrvaneDiskAPI/records/OptioniSCSI.h"

#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "OrvaneDll/records/ListDataDisk.h"
#include "OrvaneDll/records/ListDataPersonal.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneDll/records/OptionMain.h"

#include <ctime>
#include <cstring>
#include <iterator>

// The counts leave out the trailing status columns of each table (and
// AdminPort of the main settings), so those never reach the settings file.
// They are read from the other tables' count constants during static
// initialisation, before any store exists.
const t_OptionTreeMeta COptionISCSI::m_OptionMeta[] = {
    {OPTSUB_Settings, L"root", L"Settings", COptionMain::m_MainMeta, COptionMain::m_MainMetaCount - 1, 0},
    {OPTSUB_Luns, L"Luns", L"LunsSub", CListDataDisk::m_DiskMeta, CListDataDisk::m_DiskMetaCount - 3, 1},
    {OPTSUB_LunClass, L"LunClass", L"LunClassSub", CListDataUserClass::m_UserClassMeta,
     CListDataUserClass::m_UserClassMetaCount, 2},
    {OPTSUB_Users, L"Users", L"UsersSub", CListDataUser::m_UserMeta, CListDataUser::m_UserMetaCount - 12, 2},
    {OPTSUB_UserClass, L"UserClass", L"UserClassSub", CListDataUserClass::m_UserClassMeta,
     CListDataUserClass::m_UserClassMetaCount, 2},
    {OPTSUB_Personal, L"Personal", L"PersonalSub", CListDataPersonal::m_PersonalMeta,
     CListDataPersonal::m_PersonalMetaCount - 4, 2},
    {OPTSUB_PersonalClass, L"PersonalClass", L"PersonalClassSub", CListDataUserClass::m_UserClassMeta,
     CListDataUserClass::m_UserClassMetaCount, 2},
};
// Seven sections; std::size keeps this count in step with the table, and both constructors hand
// the table and the count to COptionTree together.
const int COptionISCSI::m_OptionMetaCount = static_cast<int>(std::size(COptionISCSI::m_OptionMeta));
// The three class sections. A pending change in any of them lets UpdateLastModify_ stamp
// LastModify.
const int COptionISCSI::AllClassSubID[3] = {OPTSUB_LunClass, OPTSUB_UserClass, OPTSUB_PersonalClass};

namespace
{
// The default constructor hands this bare name to COptionTree. The folder constructor builds the
// same name below its own folder instead.
constexpr wchar_t kSettingsFile[] = L"OrvaneDiskAPI.set";

// Settings whose change takes effect only after a restart of the core.
constexpr int nNeedCheckRestart[] = {OPT_iSCSIPort, OPT_WriteBackFolder, OPT_ClientPort, OPT_ServerVNCListenPort};
// IsNeedRestartDHCP answers true once any of these settings is in the change set.
constexpr int nNeedRestartDHCP[] = {OPT_EnableDHCP,    OPT_DHCPStartIP,       OPT_DHCPStopIP,   OPT_DHCPMaskIP,
                                    OPT_DHCPGatewayIP, OPT_DHCPDns1IP,        OPT_DHCPDns2IP,   OPT_AutoLoadBalance,
                                    OPT_MutilServerIP, OPT_MpioType,          OPT_PersonalServerIP};
// The delay and the start and end hours of the client reboot window. RebootOptionOf reads them and
// ParseClientDelayRebootOption writes them as one group.
constexpr int nNeedCheckRebootOption[] = {OPT_ClientRebootDelayTime, OPT_ClientRebootStartTime,
                                          OPT_ClientRebootEndTime};

std::wstring PathText(const boost::filesystem::path& path)
{
    // The locale conversion of the text helpers never throws, unlike the
    // path's own wide conversion.
    return s2ws(path.string());
}

// Fixed-width char fields need not end in a NUL. strnlen stops at width, so a 16-byte field filled
// with 16 characters yields all 16 and nothing past it.
std::wstring FixedText(const char* field, size_t width)
{
    return s2ws(std::string(field, strnlen(field, width)));
}
}  // namespace

// The program folder comes from GetAppPath, converted to wide text and then to a path, so later
// folder lookups resolve below it.
COptionISCSI::COptionISCSI()
    : COptionTree(m_OptionMeta, m_OptionMetaCount, kSettingsFile, false),
      m_ProgramFolder(WidePath(s2ws(GetAppPath())))
{
}

COptionISCSI::COptionISCSI(const boost::filesystem::path& programFolder)
    : COptionTree(m_OptionMeta, m_OptionMetaCount, PathText(programFolder / "OrvaneDiskAPI.set").c_str(), false),
      m_ProgramFolder(programFolder)
{
}

void COptionISCSI::CacheClientStats()
{
    // A non-zero setting means statistics are off. Load and Save call this with m_Mutex held, and
    // the atomic lets client threads read the flag without that lock.
    m_bDisableClientStats = m_pOption->GetItemDataVal(OPT_DisableClientStats) != 0;
}

bool COptionISCSI::Load()
{
    // The tree load runs first. The lock is taken only to refresh the cached flag from the loaded
    // root, and the load's result is returned even when it failed.
    const bool loaded = COptionTree::Load();
    boost::mutex::scoped_lock lock(m_Mutex);
    CacheClientStats();
    return loaded;
}

bool COptionISCSI::Save()
{
    {
        // The inner scope releases m_Mutex before COptionTree::Save runs, so the stamp and the
        // cached flag are already set when the file is written.
        boost::mutex::scoped_lock lock(m_Mutex);
        UpdateLastModify_();
        CacheClientStats();
    }
    return COptionTree::Save(true);
}

bool COptionISCSI::UpdateLastModify()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return UpdateLastModify_();
}

bool COptionISCSI::UpdateLastModify_()
{
    // Stamping happens when any main setting changed or any class section is in the sub change
    // set. For example, a change only in OPTSUB_Luns leaves stamp false and LastModify untouched.
    bool stamp = !m_setChangeOption.empty();
    for (int section : AllClassSubID)
        stamp = stamp || m_setChangeSub.count(section) != 0;
    // Disk, computer and personal-user changes alone do not count as a
    // change of the settings the consoles mirror.
    if (!stamp)
        return false;
    // Stored while the lock is still held: the class lists save from the
    // console and the web threads at once, and another save may be reading
    // the root record right now.
    return m_pOption->SetItemDataVal(OPT_LastModify, static_cast<int64_t>(std::time(nullptr)));
}

bool COptionISCSI::AnyChanged(const int* ids, size_t count)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    // Ids are cast to uint32_t to match the change set's key type, and the first hit ends the
    // scan.
    for (size_t i = 0; i < count; ++i)
        if (m_setChangeOption.count(static_cast<uint32_t>(ids[i])) != 0)
            return true;
    return false;
}

bool COptionISCSI::IsNeedRestart()
{
    return AnyChanged(nNeedCheckRestart, std::size(nNeedCheckRestart));
}

bool COptionISCSI::IsNeedRestartDHCP()
{
    return AnyChanged(nNeedRestartDHCP, std::size(nNeedRestartDHCP));
}

bool COptionISCSI::IsClientDelayRebootOptionChanged()
{
    return AnyChanged(nNeedCheckRebootOption, std::size(nNeedCheckRebootOption));
}

std::wstring COptionISCSI::GetNewComputerName(int& counter)
{
    const TreeListItemPtr root = m_pOption;
    const int64_t start = root->GetItemDataVal(OPT_ComputerNameStart);
    // When start is not negative, a counter that wrapped to a negative value is below start on the
    // following call, so the numbering restarts there.
    if (counter == -1 || counter < start)
        counter = static_cast<int>(start);
    else  // wraps past the largest int instead of overflowing
        counter = static_cast<int>(static_cast<unsigned>(counter) + 1u);
    // Each %% pair survives as a single %, so a length of 3 builds L"%S%03d%S". For example, start
    // 1, name L"PC", an empty suffix and counter -1 give L"PC001", and the next call gives
    // L"PC002".
    const std::wstring format =
        wstring_format(L"%%S%%0%dd%%S", static_cast<int>(root->GetItemDataVal(OPT_ComputerNameLen)));
    return wstring_format(format.c_str(), root->GetItemData(OPT_ComputerName).c_str(),
                          static_cast<unsigned>(counter), root->GetItemData(OPT_ComputerNameSuffix).c_str());
}

bool COptionISCSI::CheckSystemImageLevel(int level, bool)
{
    // A limit of 0 allows every level. With limit 3, level 3 passes and level 4 is refused. The
    // second parameter is ignored.
    const int64_t limit = m_pOption->GetItemDataVal(OPT_RestorepointLevel);
    return limit == 0 || level <= limit;
}

namespace
{
DELAY_REBOOT_PARA_ RebootOptionOf(const TreeListItemPtr& root)
{
    // Zero-initialised, so only the delay and the two hours come from the root.
    DELAY_REBOOT_PARA_ option{};
    option.m_dwDelay = root->GetItemDataValDWORD(OPT_ClientRebootDelayTime);
    option.m_nStartHour = static_cast<int32_t>(root->GetItemDataVal(OPT_ClientRebootStartTime));
    option.m_nEndHour = static_cast<int32_t>(root->GetItemDataVal(OPT_ClientRebootEndTime));
    option.m_tCmdTime = 0;
    return option;
}
}  // namespace

std::string COptionISCSI::GetClientDelayRebootOption()
{
    return COptionMain::GetClientDelayRebootOption(RebootOptionOf(m_pOption));
}

bool COptionISCSI::ParseClientDelayRebootOption(const std::string& json)
{
    const TreeListItemPtr root = m_pOption;
    // The option is pre-filled with the stored window before parsing, and nothing is written when
    // parsing fails.
    DELAY_REBOOT_PARA_ option = RebootOptionOf(root);
    if (!COptionMain::ParseClientDelayRebootOption(json, option))
        return false;
    // The command time belongs to a pending command, never to the settings.
    bool stored = root->SetItemDataValU(OPT_ClientRebootDelayTime, option.m_dwDelay);
    stored = root->SetItemDataVal(OPT_ClientRebootStartTime, option.m_nStartHour);
    stored = root->SetItemDataVal(OPT_ClientRebootEndTime, option.m_nEndHour);
    return stored;
}

void COptionISCSI::OnDelDiskID(unsigned diskId)
{
    const TreeListItemPtr root = m_pOption;
    bool changed = false;
    // Both settings are lists of disk IDs. For example, deleting disk 5 from a list holding 3 and
    // 5 leaves only 3 and marks a save.
    for (int id : {OPT_DefaultSystemDiskID, OPT_DefaultClientDiskIDs})
    {
        // SplitIDs returns a set, so the rewritten text holds each ID once. A setting that does
        // not contain diskId is not rewritten at all.
        std::set<uint32_t> ids = SplitIDs(root->GetItemData(id), L";");
        if (ids.erase(diskId) != 0)
        {
            root->SetItemData(id, JoinIDs(ids));
            changed = true;
        }
    }
    if (changed)
        Save();
}

void COptionISCSI::UpdateAdapterIPs_(const boost::shared_ptr<CAdapterInfo>& adapters)
{
    // Without adapter info, the IPs setting keeps its old value rather than being cleared.
    if (!adapters)
        return;
    std::wstring text;
    for (const AdapterNetworkPtr& adapter : adapters->m_Adapters)
    {
        if (!adapter || adapter->m_bDisable != 0)
            continue;
        const size_t width = sizeof(adapter->m_IPAddress.String);
        if (strnlen(adapter->m_IPAddress.String, width) == 0)
            continue;
        if (!text.empty())
            text += L";";
        // Each adapter adds five comma-separated fields (IP, mask, gateway, DNS1, DNS2), and
        // adapters are joined by ';'. An empty gateway or DNS still keeps its comma, so every
        // entry has exactly five fields.
        text += FixedText(adapter->m_IPAddress.String, width) + L"," + FixedText(adapter->m_IPMask.String, width) +
                L"," + FixedText(adapter->m_Gateway.String, width) + L"," + FixedText(adapter->m_DNS1.String, width) +
                L"," + FixedText(adapter->m_DNS2.String, width);
    }
    m_pOption->SetItemData(OPT_IPs, text);
}

void COptionISCSI::UpdateProfiles_()
{
    std::wstring text;
    Find_Directory(
        GetProfileFolder(),
        [&text](const boost::filesystem::path& file) {
            // The extension is compared case-insensitively and includes its dot, so both base.zip
            // and base.ZIP are listed as base.
            if (stringicmp(file.extension().string(), ".zip") == 0)
            {
                if (!text.empty())
                    text += L";";
                text += s2ws(file.stem().string());
            }
            return true;
        },
        false);
    m_pOption->SetItemData(OPT_Profiles, text);
}

void COptionISCSI::UpdateVolumes(const boost::shared_ptr<CAdapterInfo>& adapters)
{
    const TreeListItemPtr root = m_pOption;
    // The derived settings are refreshed in turn: partitions, adapter IPs, sample disks, the
    // program folder path and the profiles. None of these steps saves the file.
    root->SetItemData(OPT_Partitions, UpdateSystemVolumes(0, false));
    UpdateAdapterIPs_(adapters);
    std::wstring samples;
    Find_Directory(
        GetSampleDiskPath(),
        [&samples](const boost::filesystem::path& file) {
            // Only files whose image type Get_DiskFile_Type recognises (non-zero) are listed. They
            // keep their extension, unlike the profiles.
            if (Get_DiskFile_Type(file, nullptr) != 0)
            {
                if (!samples.empty())
                    samples += L";";
                samples += s2ws(file.filename().string());
            }
            return true;
        },
        false);
    root->SetItemData(OPT_SamepleDisks, samples);
    root->SetItemData(OPT_AppPath, PathText(m_ProgramFolder));
    UpdateProfiles_();
    // LastModify is stamped only if the change set already holds a main setting or class change.
    // The caller is left to save.
    UpdateLastModify();
}
