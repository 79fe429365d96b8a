// The session as a record: its computer row in the settings, the computer
// image of the management API (built and read through the table's bounded
// image code, never a second writer or parser), the DHCP server's client
// record and the small look-ups over its disk lists.
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"

#include <ctime>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/dhcp.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/WallClock.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/ListDataBytes.h"
#include "OrvaneDll/records/OptionMain.h"

using U = CListDataUser;
using I = _userinfo;

namespace
{
// The column table's record maker for images and scratch rows.
const CListDataUser& ScratchTable()
{
    // One table is built on first use and reused for every call; its rows only serve as scratch
    // and are never added to the settings table.
    static const CListDataUser table;
    return table;
}

// Reads a main option's text under the option store's mutex and returns it by value, so the lock
// is already released when the caller uses it; with no option object loaded the result is empty.
std::wstring MainText(CiSCSIServer& server, uint32_t id)
{
    boost::mutex::scoped_lock lock(server.m_Option.m_Mutex);
    return server.m_Option.m_pOption ? server.m_Option.m_pOption->GetItemData(id) : std::wstring();
}

// An image parsed into a scratch row; empty when it does not parse.
TreeListItemPtr ParseImage(const uint8_t* image, size_t received)
{
    // The received length is passed to the table's parser along with the bytes, so the parse is
    // bounded by what actually arrived; a null image fails before the parser is reached.
    TreeListItemPtr row = ScratchTable().NewListDataItem();
    if (!image || !CListDataUser::SetItemData(row, image, received))
        return TreeListItemPtr();
    return row;
}

CMac MacOf(const std::wstring& text)
{
    CMac mac;  // a text that does not parse leaves it zero
    mac = text;
    return mac;
}
}  // namespace

// Only the server reference is stored, so the server must outlive every session built on it.
CiSCSISession::CiSCSISession(CiSCSIServer& server) : m_Server(server) {}

CiSCSISession::~CiSCSISession() = default;

// A null row leaves the session untouched; otherwise each field is overwritten from the row's
// columns.
void CiSCSISession::Load(const TreeListItemPtr& item)
{
    if (!item)
        return;
    // Column 1 holds the computer ID here, in Save and in SaveToOption.
    m_nID = static_cast<uint32_t>(item->GetItemDataValU(1));
    m_sComment = item->GetItemData(U::kComment);
    m_sClientDiskIDs = item->GetItemData(U::kDisks);
    m_sSystemDiskIDs = item->GetItemData(U::kSystemDisk);
    m_nClassID = static_cast<uint32_t>(item->GetItemDataValU(U::kTypeID));
    m_tLastOffline = item->GetItemDataValU(U::kLastOfflineTime);
    m_byWriteBack = static_cast<uint8_t>(item->GetItemDataVal(U::kWriteBack));
    CListDataUser::IscsiParaGetFromListData(item, &m_Param);
    // The index keys start equal to the boot parameters just read; Save copies them back the other
    // way.
    m_sHostname = m_Param.m_sComputerName;
    m_dwClientIP = m_Param.m_dwIP;
    m_MacAddress = m_Param.m_Mac;
    CListDataUser::HardwareInfoGetFromListData(item, &m_HardwareInfo);
    CListDataUser::VHDUpdateStatusGetFromListData(item, &m_VHDUpdateStatus);
    CListDataUser::PersonalDiskGetFromListData(item, &m_PersonalDiskStatus);
    CListDataUser::UserStatusGetFromListData(item, &m_UserStatus);
    // Reboot, shutdown and update delays each go through their own option table, in the same order
    // Save writes them.
    CListDataUser::RebootParaGetFromListData_(item, m_RebootDelay, CListDataUser::m_pDelayRebootOptions);
    CListDataUser::RebootParaGetFromListData_(item, m_ShutdownDelay, CListDataUser::m_pDelayShutdownOptions);
    m_tLastModify = item->GetItemDataVal(U::kLastModify);
    CListDataUser::RebootParaGetFromListData_(item, m_UpdateDelay, g_pDelayUpdateOptions);
}

// Writes into whatever row it is given and takes no lock itself; it also rewrites m_Param's name,
// IP and MAC, so it is not read-only.
void CiSCSISession::Save(const TreeListItemPtr& item)
{
    if (!item)
        return;
    item->SetItemDataValU(1, m_nID);
    item->SetItemData(U::kComment, m_sComment);
    item->SetItemData(U::kDisks, m_sClientDiskIDs);
    item->SetItemData(U::kSystemDisk, m_sSystemDiskIDs);
    item->SetItemDataValU(U::kTypeID, m_nClassID);
    item->SetItemDataValU(U::kLastOfflineTime, m_tLastOffline);
    item->SetItemDataValU(U::kWriteBack, m_byWriteBack);
    // The index keys win over the boot parameters.
    m_Param.m_sComputerName = m_sHostname;
    m_Param.m_dwIP = m_dwClientIP;
    m_Param.m_Mac = m_MacAddress;
    CListDataUser::IscsiParaSetToListData(&m_Param, item);
    CListDataUser::HardwareInfoToListData(&m_HardwareInfo, item);
    CListDataUser::VHDUpdateStatusToListData(&m_VHDUpdateStatus, item);
    // Both of these write LastLoginTime: the user status is the one kept.
    CListDataUser::PersonalDiskToListData(&m_PersonalDiskStatus, item);
    CListDataUser::UserStatusToListData(&m_UserStatus, item);
    CListDataUser::RebootParaToListData_(m_RebootDelay, item, CListDataUser::m_pDelayRebootOptions);
    CListDataUser::RebootParaToListData_(m_ShutdownDelay, item, CListDataUser::m_pDelayShutdownOptions);
    // Always differs from what was loaded, so a reader sees the row changed.
    int64_t now = GetWallClock();
    // Example: loaded stamp 1000 and clock 1000 writes 1001; clock 1005 writes 1005. Only the
    // loaded value is compared.
    if (now == m_tLastModify)
        ++now;
    item->SetItemDataVal(U::kLastModify, now);
    CListDataUser::RebootParaToListData_(m_UpdateDelay, item, g_pDelayUpdateOptions);
}

// The whole table edit runs under the option store's mutex; any early return inside leaves the row
// unsaved and returns false.
bool CiSCSISession::SaveToOption(int addNew, int saveFile, boost::json::object* out)
{
    bool result = false;
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        // Without a Users table nothing is written and the call fails.
        auto [found, table] = m_Server.m_Option.GetOptionSub(OPTSUB_Users);
        if (!found || !table)
            return false;
        if (addNew)
        {
            TreeListItemPtr row = table->NewListDataItem();
            Save(row);
            // An ID of 0 takes a fresh table ID; a nonzero ID, already written to column 1 by
            // Save, is kept.
            if (m_nID == 0)
                row->SetItemDataValU(1, table->GetNewID());
            if (!table->AddListData(row).first)
                return false;
            // The ID is read back from the row, so a session added with ID 0 learns the one it was
            // given.
            m_nID = static_cast<uint32_t>(row->GetItemDataValU(1));
            if (out)
                row->Export(*out, -1);
        }
        else
        {
            // An update needs an existing row under m_nID; a missing one fails without adding a
            // row.
            ListDataResult row = table->GetListData(m_nID);
            if (!row.first || !row.second)
                return false;
            Save(row.second);
            table->UpdateListData(row.second);
            if (out)
                row.second->Export(*out, -1);
        }
        result = true;
    }
    // The store takes its own lock to write.
    if (saveFile)
        result = m_Server.m_Option.Save();
    // With saveFile, a failed file write makes the result false even though the table already
    // holds the new or updated row.
    return result;
}

// Builds the management image: the session is saved into a scratch row, a few columns are
// overridden, and the table's own serializer fills the bytes.
bool CiSCSISession::SetUserInfo(std::vector<uint8_t>& image)
{
    TreeListItemPtr row = ScratchTable().NewListDataItem();
    Save(row);
    // The image carries none of these for a session: its bytes stay 0.
    row->SetItemDataVal(U::kBootLun, 0);
    row->SetItemDataVal(U::kPersonDiskIndex, 0);
    row->SetItemDataVal(U::kNewPersonDisk, 0);
    row->SetItemData(U::kPersonDiskCopyFrom, L"");
    // IP and MAC travel as text, taken from the index keys rather than the boot parameters.
    row->SetItemData(U::kIP, ip2wstring(m_dwClientIP));
    row->SetItemData(U::kMac, mac2wstring(m_MacAddress));
    // The result is the serializer's; the image vector is filled by it.
    return CListDataUser::GetItemData(row, image);
}

// A failed parse returns false before any field is touched; after that every listed field is
// replaced.
bool CiSCSISession::GetFromUserInfo(const uint8_t* image, size_t received, const wchar_t* personalDiskPath)
{
    TreeListItemPtr r = ParseImage(image, received);
    if (!r)
        return false;
    // Name, IP and MAC below are written to both the index keys and m_Param so the two copies stay
    // equal.
    m_nID = static_cast<uint32_t>(r->GetItemDataValU(1));
    m_nClassID = static_cast<uint32_t>(r->GetItemDataValU(U::kTypeID));
    m_sHostname = m_Param.m_sComputerName = r->GetItemData(U::kName);
    m_sComment = r->GetItemData(U::kComment);
    // The IP column is text, parsed back into its numeric form.
    m_dwClientIP = m_Param.m_dwIP = string2ip(r->GetItemData(U::kIP)).to_uint();
    m_MacAddress = m_Param.m_Mac = MacOf(r->GetItemData(U::kMac));
    m_sSystemDiskIDs = r->GetItemData(U::kSystemDisk);
    m_sClientDiskIDs = r->GetItemData(U::kDisks);

    // Each column read through this is cut to its low 8 bits: a stored 258 becomes 2.
    auto byte = [&](uint32_t column) { return static_cast<uint8_t>(r->GetItemDataValU(column)); };
    m_Param.m_nDisableBoot = byte(U::kDisableBoot);
    m_Param.m_bSuperUser = byte(U::kSaveData);
    m_Param.m_bPxexBoot = byte(U::kPxexBoot);
    m_HardwareInfo.m_byDravcel = byte(U::kDravcel);
    m_Param.m_bDenyUsbDisk = byte(U::kDenyUsbDisk);
    m_Param.m_bUnrestore = byte(U::kUnrestoreSystemImage);
    m_HardwareInfo.m_bISOfile = byte(U::kISOfile);
    // The update status is a wider field but is taken through the same 8-bit read.
    m_VHDUpdateStatus.m_dwStatus = byte(U::kUpdateStatus);
    m_UserStatus.m_bUserProfile = byte(U::kUserProfile);
    m_byWriteBack = byte(U::kWriteBack);
    m_Param.m_bLocalDHCP = byte(U::kLocalDHCP);
    m_Param.m_byVHDUpdateMode = byte(U::kVHDUpdateMode);
    m_UserStatus.m_bUserProfileSuper = byte(U::kUserProfileSuper);
    m_UserStatus.m_bUserProfileDisableDefault = byte(U::kUserProfileDisableDefault);
    m_Param.m_byLocalKeepMode = byte(U::kLocalKeepMode);
    m_Param.m_bUpdateP2pMode = byte(U::kUpdateP2pMode);
    // Drive letters are read as signed values, unlike the byte settings above.
    m_PersonalDiskStatus.m_nPersonDiskLetter = static_cast<int32_t>(r->GetItemDataVal(U::kPersonDiskLetter));
    m_UserStatus.m_nMapDiskLetter = static_cast<int32_t>(r->GetItemDataVal(U::kMapDiskLetter));
    m_Param.m_dwDHCPIP = r->GetItemDataIP(U::kDHCPIP);
    m_Param.m_dwMask = r->GetItemDataIP(U::kDHCPMask);
    m_Param.m_dwGateway = r->GetItemDataIP(U::kDHCPGateway);
    m_Param.m_dwDNS1 = r->GetItemDataIP(U::kDHCPDns1);
    m_Param.m_dwDNS2 = r->GetItemDataIP(U::kDHCPDns2);
    m_Param.m_nCacheSize = r->GetItemDataValU(U::kCacheSize);
    m_Param.m_nFileCacheSize = r->GetItemDataValU(U::kFileCacheSize);
    m_PersonalDiskStatus.m_nPersonDiskCapacity = r->GetItemDataValU(U::kPersonDiskCapacity);
    m_PersonalDiskStatus.m_nPersonDiskFileSize = r->GetItemDataValU(U::kPersonDiskFileSize);
    m_PersonalDiskStatus.m_tLastWriteTime = r->GetItemDataVal(U::kLastWriteTime);

    // The copy request is no column the table parser takes: its byte is read
    // here, inside the fixed part the parser has already checked.
    const uint8_t mode = image[I::kOffNewPersonDisk];
    // A path given by the caller wins over the path column in the image.
    m_PersonalDiskStatus.m_sPersonDisk = personalDiskPath ? std::wstring(personalDiskPath) : r->GetItemData(U::kPersonDisk);
    // The update service is optional; without it the personal disk status keeps only the values
    // copied above.
    if (const auto& update = m_Server.m_ConnectManager.m_Services.m_fnUpdatePersonalDisk)
        update(m_PersonalDiskStatus, m_PersonalDiskStatus.m_sPersonDisk, mode);

    m_Param.m_sTargetIP = r->GetItemData(U::kTargetIP);
    m_UserStatus.m_sScreen = r->GetItemData(U::kScreen);
    m_HardwareInfo.m_sCPU = r->GetItemData(U::kCPU);
    m_HardwareInfo.m_sMemory = r->GetItemData(U::kMemory);
    m_HardwareInfo.m_sNIC = r->GetItemData(U::kNIC);
    m_HardwareInfo.m_sVGA = r->GetItemData(U::kVGA);
    m_HardwareInfo.m_sSystemVersion = r->GetItemData(U::kSystemVersion);
    m_HardwareInfo.m_sPrinters = r->GetItemData(U::kPrinters);
    m_UserStatus.m_sUserProfileFolders = r->GetItemData(U::kUserProfileFolders);
    m_UserStatus.m_sUserProfileFiles = r->GetItemData(U::kUserProfileFiles);
    m_UserStatus.m_sDefaultPrinter = r->GetItemData(U::kDefaultPrinter);
    m_UserStatus.m_sShareFolder = r->GetItemData(U::kShareFolder);
    m_UserStatus.m_sLoginName = r->GetItemData(U::kLoginName);
    m_UserStatus.m_sLoginPassword = r->GetItemData(U::kLoginPassword);
    m_UserStatus.m_sDefaultIME = r->GetItemData(U::kDefaultIME);
    m_UserStatus.m_sWindowsKey = r->GetItemData(U::kWindowsKey);
    m_Param.m_sUpdateServerIPs = r->GetItemData(U::kUpdateServerIPs);
    m_VHDUpdateStatus.m_dwLastImageID = static_cast<uint32_t>(r->GetItemDataValU(U::kLastImageID));
    m_VHDUpdateStatus.m_tLastImageWriteTime = r->GetItemDataValU(U::kLastImageWriteTime);
    m_VHDUpdateStatus.m_nValiddataSize = r->GetItemDataValU(U::kValiddataSize);
    CListDataUser::RebootParaGetFromListData_(r, m_RebootDelay, CListDataUser::m_pDelayRebootOptions);
    CListDataUser::RebootParaGetFromListData_(r, m_ShutdownDelay, CListDataUser::m_pDelayShutdownOptions);
    CListDataUser::RebootParaGetFromListData_(r, m_UpdateDelay, g_pDelayUpdateOptions);
    m_tLastOffline = r->GetItemDataValU(U::kLastOfflineTime);
    m_UserStatus.m_tLastRebootTime = r->GetItemDataValU(U::kLastRebootTime);
    m_UserStatus.m_tLastShutdownTime = r->GetItemDataValU(U::kLastShutdownTime);
    m_Param.m_tUpdateFinishTime = r->GetItemDataVal(U::kUpdateFinishTime);
    return true;
}

// True when any of the five profile settings differs; an image that does not parse also returns
// false, the same as no change.
bool CiSCSISession::CompareUserProfileFromUserInfo(const uint8_t* image, size_t received)
{
    TreeListItemPtr r = ParseImage(image, received);
    if (!r)
        return false;
    return r->GetItemDataValU(U::kUserProfile) != m_UserStatus.m_bUserProfile ||
           r->GetItemDataValU(U::kUserProfileSuper) != m_UserStatus.m_bUserProfileSuper ||
           r->GetItemDataValU(U::kUserProfileDisableDefault) != m_UserStatus.m_bUserProfileDisableDefault ||
           r->GetItemData(U::kUserProfileFolders) != m_UserStatus.m_sUserProfileFolders ||
           r->GetItemData(U::kUserProfileFiles) != m_UserStatus.m_sUserProfileFiles;
}

// True when a boot or DHCP setting in the image differs from the session; an unparsable image
// reports no change.
bool CiSCSISession::CheckUserInfoChange(const uint8_t* image, size_t received)
{
    TreeListItemPtr r = ParseImage(image, received);
    if (!r)
        return false;
    // With local DHCP on, only PXE, boot mode, the flag itself and the DHCP server address are
    // compared.
    const uint8_t localDHCP = static_cast<uint8_t>(r->GetItemDataValU(U::kLocalDHCP));
    if (static_cast<uint8_t>(r->GetItemDataValU(U::kPxexBoot)) != m_Param.m_bPxexBoot ||
        static_cast<uint8_t>(r->GetItemDataValU(U::kDisableBoot)) != static_cast<uint32_t>(m_Param.m_nDisableBoot) ||
        localDHCP != m_Param.m_bLocalDHCP)
        return true;
    if (r->GetItemDataIP(U::kDHCPIP) != m_Param.m_dwDHCPIP)
        return true;
    // Example: local DHCP on and only the gateway differs gives false; with it off the same
    // difference gives true.
    if (localDHCP)
        return false;
    return r->GetItemDataIP(U::kDHCPMask) != m_Param.m_dwMask ||
           r->GetItemDataIP(U::kDHCPGateway) != m_Param.m_dwGateway ||
           r->GetItemDataIP(U::kDHCPDns1) != m_Param.m_dwDNS1 || r->GetItemDataIP(U::kDHCPDns2) != m_Param.m_dwDNS2;
}

// Fills the session for a computer first seen by DHCP; it takes no session lock, while each
// MainText read takes the option store's mutex.
void CiSCSISession::AddFromDHCP(uint32_t id, const std::wstring& hostName, const CMac& mac, uint32_t ip,
                                int provisional)
{
    // The boot parameters are reset to their defaults first, so nothing from an earlier computer
    // carries over.
    m_Param = ISCSI_PARAMETER_();
    m_nID = id;
    m_nClassID = static_cast<uint32_t>(m_Server.GetOptionVal(OPT_NewComputerClassID));
    m_sHostname = m_Param.m_sComputerName = hostName;
    m_MacAddress = m_Param.m_Mac = mac;
    m_dwClientIP = m_Param.m_dwIP = ip;
    // New computers start with the default system and client disk lists from the main options.
    m_sSystemDiskIDs = MainText(m_Server, OPT_DefaultSystemDiskID);
    m_sClientDiskIDs = MainText(m_Server, OPT_DefaultClientDiskIDs);
    // 0 marks a stored computer: a provisional one made at tick 0 takes 1.
    m_dwProvisionalTick = provisional ? std::max<uint32_t>(GetMonotonicMs(), 1) : 0;
    m_Param.m_bPxexBoot = static_cast<uint8_t>(m_Server.GetOptionVal(OPT_NewComputerPxe));
}

// A null record is ignored; IP and hostname are filled only when the record lacks them, all other
// fields are always overwritten.
void CiSCSISession::SetDHCPpara(DHCP_CLIENT_INFO* info)
{
    if (!info)
        return;
    // Both 0 and the all-ones broadcast address count as no address and take the session's IP.
    if (info->m_dwClientIP == 0 || info->m_dwClientIP == 0xFFFFFFFFu)
        info->m_dwClientIP = m_dwClientIP;
    if (info->m_sHostname.empty())
        info->m_sHostname = ws2utf8(m_sHostname);
    // Stays 1 until CheckNewIPPC clears the provisional tick on a connection.
    info->m_bNewComputer = m_dwProvisionalTick != 0 ? 1 : 0;
    info->m_nPxeProgram = m_Param.m_bPxexBoot;
    info->m_bBootMenu = static_cast<uint8_t>(IsBootMenu());
    info->m_bSuperUser = m_Param.m_bSuperUser;
    info->m_nBootMode = static_cast<uint32_t>(m_Param.m_nDisableBoot);
    info->m_dwServerIP = m_Param.m_dwDHCPIP;
    info->m_dwMask = m_Param.m_dwMask;
    info->m_dwGateway = m_Param.m_dwGateway;
    info->m_dwDns1 = m_Param.m_dwDNS1;
    info->m_dwDns2 = m_Param.m_dwDNS2;
}

// A set drops duplicates and order: "5;3;5" gives {3, 5}, while GetSystemIDFirst keeps the first
// listed, 5.
std::set<uint32_t> CiSCSISession::GetSystemIDset() const
{
    return SplitIDs(m_sSystemDiskIDs, L";");
}

uint32_t CiSCSISession::GetSystemIDFirst() const
{
    // An empty list yields 0.
    const std::vector<uint32_t> ids = wstring2DWORDArray(m_sSystemDiskIDs, L";");
    return ids.empty() ? 0 : ids.front();
}

// The menu is shown only when the check service passes more than one system disk.
int CiSCSISession::IsBootMenu() const
{
    const auto& check = m_Server.m_ConnectManager.m_Services.m_fnCheckSystemDiskIDs;
    if (!check)
        return 0;  // no disk manager: no disk is open
    // Example: IDs "3;7" with both passing gives 2 entries and returns 1; a single disk returns 0.
    return check(GetSystemIDset()).size() > 1 ? 1 : 0;
}

// Online stamps the personal disk status's login time, offline the last offline time; both take
// the current wall clock.
void CiSCSISession::UpdateOnlineTime(int online)
{
    const int64_t now = GetWallClock();
    if (online)
        m_PersonalDiskStatus.m_tLastLoginTime = now;
    else
        m_tLastOffline = static_cast<uint64_t>(now);
}
