// Operations of the host inventory records and the system-version names.
#include "OrvaneDll/foundation/HardwareInfo.h"

#include <arpa/inet.h>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/foundation/systemfunction.h"

// ---- ISCSI_PARAMETER_ ------------------------------------------------------

bool ISCSI_PARAMETER_::IsAutoVHDUpdateMode() const
{
    switch (m_byVHDUpdateMode)
    {
    // Modes 2, 3, 4, 5 and 8 count as automatic and 0, 1, 6 and 9 as manual. Mode 7, and any mode
    // above 9, is neither.
    case 2: case 3: case 4: case 5: case 8:
        return true;
    default:
        return false;
    }
}

bool ISCSI_PARAMETER_::IsManualVHDUpdateMode() const
{
    switch (m_byVHDUpdateMode)
    {
    case 0: case 1: case 6: case 9:
        return true;
    default:
        return false;
    }
}

bool ISCSI_PARAMETER_::IsUnfinishVHDUpdateMode(long now) const
{
    // For example, mode 6 with a finish time of 100 at now 200 gives true. An automatic mode gives
    // false at any time.
    return IsManualVHDUpdateMode() && m_tUpdateFinishTime < now;
}

unsigned char ISCSI_PARAMETER_::GetNextVhdUpdateMode() const
{
    static const unsigned char next[10] = {2, 4, 2, 3, 4, 4, 3, 3, 4, 4};
    // Modes 0 to 9 index the table, so mode 1 gives next[1] = 4 and mode 6 gives 3. Any mode of 10
    // or more falls back to 2.
    return m_byVHDUpdateMode < 10 ? next[m_byVHDUpdateMode] : 2;
}

bool ISCSI_PARAMETER_::IsDelayRebootVhdUpdateModeStatic(unsigned char mode)
{
    // Mode 8 is also automatic and mode 9 also manual, so this test cuts across both groups.
    return mode == 8 || mode == 9;
}

void ISCSI_PARAMETER_::PrintDetailLog() const
{
    // m_sTargetIP, the CHAP name and password, and the other text fields are left out of this
    // entry.
    ORVANE_LOG(L"Client computer IP:" << ip2wstring(m_dwIP) << L" advance changed, DHCPIP:"
               << ip2wstring(m_dwDHCPIP) << L" , Mask:" << ip2wstring(m_dwMask) << L" , Gateway:"
               << ip2wstring(m_dwGateway) << L" , DNS1:" << ip2wstring(m_dwDNS1) << L" , DNS2:"
               << ip2wstring(m_dwDNS2) << L" , InitiatorName:" << m_sComputerName
               << L" , Local DHCP:" << static_cast<int>(m_bLocalDHCP) << L" , SuperUser:"
               << static_cast<int>(m_bSuperUser) << L" , Local Keep Mode:" << static_cast<int>(m_byLocalKeepMode));
}

bool ReadAdapterNetwork(boost::shared_ptr<AdapterNetwork> adapter, ISCSI_PARAMETER_* param)
{
    if (!adapter || !param)
        return false;
    // The address, mask and MAC are overwritten unconditionally. The gateway is overwritten only
    // under the check below.
    param->m_dwIP = adapter->GetIPAddress();
    // An unreadable or missing gateway keeps the one already known.
    if (IsIPString(adapter->m_Gateway.String))
    {
        uint32_t gateway = adapter->GetGatewayAddress();
        // A zero gateway is never stored, so the previously known gateway stays.
        if (gateway != 0 && gateway != param->m_dwGateway)
            param->m_dwGateway = gateway;
    }
    param->m_dwMask = adapter->GetMaskAddress();
    // A name-server text that is not an address clears the stored server to 0, whereas a bad
    // gateway text keeps the previous gateway.
    param->m_dwDNS1 = IsIPString(adapter->m_DNS1.String) ? adapter->GetDNS1Address() : 0;
    param->m_dwDNS2 = IsIPString(adapter->m_DNS2.String) ? adapter->GetDNS2Address() : 0;
    for (size_t i = 0; i < CMac::kLength; ++i)
        param->m_Mac.m_Mac[i] = adapter->m_Mac[i];
    // A name already set is kept, so only a record without one takes the local host name.
    if (param->m_sComputerName.empty())
        param->m_sComputerName = GetLocalHostNameW();

    ORVANE_LOG(L"ReadAdapterNetwork, bDisable: " << adapter->m_bDisable << L", DhcpEnabled: "
               << adapter->m_bDhcpEnabled << L", IPaddress: " << ip2wstring(param->m_dwIP) << L", MAC: "
               << mac2wstring(param->m_Mac) << L", Gateway: " << ip2wstring(param->m_dwGateway) << L", Mask: "
               << ip2wstring(param->m_dwMask) << L", DNS1: " << ip2wstring(param->m_dwDNS1) << L", DNS2: "
               << ip2wstring(param->m_dwDNS2) << L", Hostname: " << param->m_sComputerName);
    return true;
}

// ---- CHardwareInfo ---------------------------------------------------------

void CHardwareInfo::GetHardwareInfo(unsigned char*, int, int diskCacheState, int isoFile)
{
    std::string brand;
    // When the brand cannot be read, m_sCPU keeps whatever it held before.
    if (GetCpuBrand(brand))
        m_sCPU = s2ws(brand);
    m_sMemory = wstring_formatbytes(0);
    m_sNIC = wstring_format(L"%dMbps", 0);
    m_sVGA.clear();
    m_sPrinters.clear();
    m_sMotherBoard.clear();
    // kLinuxSystemVersion parses as kind 1, is64 1, so WINSYSTEMVERSION_ formats it as "Linux
    // (64bit)".
    m_sSystemVersion = kLinuxSystemVersion;
    m_byDravcel = static_cast<uint8_t>(diskCacheState);
    m_bISOfile = static_cast<uint8_t>(isoFile);
    m_sVolumeList = UpdateSystemVolumes(-1, true);
    // Logs after every field is filled, so the entry shows the final record.
    PrintLog();
}

void CHardwareInfo::PrintLog() const
{
    ORVANE_LOG(L"HardwareInfo, CPU:" << m_sCPU << L", Memory:" << m_sMemory << L", NIC:" << m_sNIC << L", Dravcel:"
               << static_cast<int>(m_byDravcel) << L", VGA:" << m_sVGA << L", Windows version:" << m_sSystemVersion
               << L", Printers:" << m_sPrinters << L", ISOfile:" << static_cast<int>(m_bISOfile) << L", MotherBoard:"
               << m_sMotherBoard << L", VolumeList:" << m_sVolumeList << L", IMElist:" << m_sIMEs);
}

// ---- VHD_UPDATE_STATUS -----------------------------------------------------

std::wstring VHD_UPDATE_STATUS::FormatUpdateStatus() const
{
    switch (m_dwStatus)
    {
    case kUnknow: return L"unknow";
    case kUnfinish: return L"Unfinished update";
    case kLastStep: return L"Waiting install";
    case kNeedReboot: return L"Waiting reboot";
    case kFinish: return L"Finished update";
    // A status outside the five known values formats as an empty string.
    default: return std::wstring();
    }
}

// ---- WINSYSTEMVERSION_ -----------------------------------------------------

const wchar_t* const lWindowsVersionName[kWindowsVersionNameCount] = {
    L"",
    L"Windows 2000",
    L"Windows XP",
    L"Windows Server 2003",
    L"Windows Vista",
    L"Windows 7 Pro",
    L"Windows 7",
    L"Windows 8",
    L"Windows 8.1",
    L"Windows 10",
    L"Windows 11",
};

bool WINSYSTEMVERSION_::ParseSystemVersionString(const std::wstring& text)
{
    std::vector<std::wstring> pieces = SplitStrings2Vector(text, L".");
    if (pieces.size() < 5)
        return false;
    m_dwKind = wsting2DWORD(pieces[0]);
    m_dwIs64 = wsting2DWORD(pieces[1]);
    m_dwMajor = wsting2DWORD(pieces[2]);
    m_dwMinor = wsting2DWORD(pieces[3]);
    m_dwBuild = wsting2DWORD(pieces[4]);
    // With exactly five pieces, m_dwEdition keeps its earlier value instead of being reset to 0.
    if (pieces.size() > 5)
        m_dwEdition = wsting2DWORD(pieces[5]);
    return true;
}

int WINSYSTEMVERSION_::GetWindowsVersionEnum() const
{
    constexpr uint32_t kFirstWindows11Build = 22000;
    switch (m_dwMajor)
    {
    case 10:
        // For example, 10.0.19045 gives 9 ("Windows 10") and 10.0.22621 gives 10 ("Windows 11").
        // Any minor other than 0 under major 10 gives 0.
        if (m_dwMinor == 0)
            return m_dwBuild >= kFirstWindows11Build ? 10 : 9;
        return 0;
    case 6:
        switch (m_dwMinor)
        {
        case 0: return 4;
        // Index 5 names "Windows 7 Pro" in lWindowsVersionName; every other 6.1 edition gives 6,
        // "Windows 7".
        case 1: return (m_dwEdition == 48 || m_dwEdition == 49) ? 5 : 6;
        case 2: return 7;
        case 3: return 8;
        default: return 0;
        }
    case 5:
        switch (m_dwMinor)
        {
        case 0: return 1;
        case 1: return 2;
        case 2: return 3;
        default: return 0;
        }
    default:
        return 0;
    }
}

std::wstring WINSYSTEMVERSION_::FormatWindowsName() const
{
    const wchar_t* suffix = m_dwIs64 ? L" (64bit)" : L" (32bit)";
    // A nonzero kind gives the Linux name whatever the version numbers are.
    if (m_dwKind != 0)
        return std::wstring(L"Linux") + suffix;
    int index = GetWindowsVersionEnum();
    // An unknown Windows version gives an empty string with no bitness suffix.
    if (index == 0)
        return std::wstring();
    return std::wstring(lWindowsVersionName[index]) + suffix;
}

std::wstring WINSYSTEMVERSION_::Format() const
{
    // The build comes before the edition here, matching the text form that
    // ParseSystemVersionString reads, not the order the members are declared in.
    return wstring_format(L"%d.%d.%d.%d.%d.%d", m_dwKind, m_dwIs64, m_dwMajor, m_dwMinor, m_dwBuild, m_dwEdition);
}

std::wstring WINSYSTEMVERSION_::ParseAndFormatWindowsName(const std::wstring& text)
{
    WINSYSTEMVERSION_ version;
    if (!version.ParseSystemVersionString(text))
        return std::wstring();
    return version.FormatWindowsName();
}

// Gives 21 records: each of the ten known versions as 64-bit then 32-bit, with m_dwKind left 0
// (Windows), followed by the Linux version last.
std::vector<WINSYSTEMVERSION_> WINSYSTEMVERSION_::GetOperatingSystemList()
{
    // {major, minor, build, edition} of each named Windows version.
    struct Known
    {
        uint32_t major, minor, build, edition;
    };
    static const Known known[] = {
        {5, 0, 2195, 0},   {5, 1, 2600, 0},  {5, 2, 3790, 0},  {6, 0, 6002, 0},  {6, 1, 7601, 48},
        {6, 1, 7601, 0},   {6, 2, 9200, 0},  {6, 3, 9600, 0},  {10, 0, 19045, 0}, {10, 0, 22621, 0},
    };
    std::vector<WINSYSTEMVERSION_> list;
    for (const Known& k : known)
        for (uint32_t is64 : {1u, 0u})
        {
            WINSYSTEMVERSION_ v;
            v.m_dwIs64 = is64;
            v.m_dwMajor = k.major;
            v.m_dwMinor = k.minor;
            v.m_dwBuild = k.build;
            v.m_dwEdition = k.edition;
            list.push_back(v);
        }
    WINSYSTEMVERSION_ linuxVersion;
    // Its result is not checked, since the Linux version text always has five pieces.
    linuxVersion.ParseSystemVersionString(CHardwareInfo::kLinuxSystemVersion);
    list.push_back(linuxVersion);
    return list;
}
