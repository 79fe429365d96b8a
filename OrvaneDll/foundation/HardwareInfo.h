// The plain records in which a client's boot parameters, hardware, VHD
// update state and user-profile settings travel between the client service
// and the server (as computer-table columns, never as raw bytes), and the
// operating-system version record that turns a version text into a name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "OrvaneDll/foundation/NetworkSystem.h"

struct AdapterNetwork;

// Boot and network parameters of one client computer.
struct ISCSI_PARAMETER_
{
    static constexpr uint32_t kDefaultTargetPort = 3260;

    uint8_t m_bSuperUser = 0;       // SaveData: super-user (maintenance) mode
    uint8_t m_bReserved = 0;
    uint8_t m_bIbftGrub = 0;        // booted from an iSCSI boot firmware table
    uint8_t m_bPxexBoot = 0;        // PXE-compatible boot mode
    uint8_t m_bDenyUsbDisk = 0;
    uint8_t m_bUnrestore = 0;       // system image not restored at boot
    uint8_t m_bHaveGameDisk = 0;
    uint8_t m_bLocalDHCP = 0;
    uint8_t m_byVHDUpdateMode = 0;  // 0..9
    uint8_t m_byLocalKeepMode = 0;
    uint8_t m_bISOfile = 0;
    uint8_t m_bUpdateP2pMode = 0;
    uint32_t m_nTargetPort = kDefaultTargetPort;
    int32_t m_nBootLun = -1;  // -1: none
    int32_t m_nDisableBoot = 0;
    uint32_t m_dwIP = 0;  // host order, as every address below
    uint32_t m_dwDHCPIP = 0;
    uint32_t m_dwMask = 0;
    uint32_t m_dwGateway = 0;
    uint32_t m_dwDNS1 = 0;
    uint32_t m_dwDNS2 = 0;
    uint64_t m_nCacheSize = 0;
    uint64_t m_nFileCacheSize = 0;
    int64_t m_tUpdateFinishTime = 0;
    std::wstring m_sTargetIP;
    std::wstring m_sMutilServerIP;
    std::wstring m_sChapName;
    std::wstring m_sChapPassword;  // only its length is ever logged
    std::wstring m_sComputerName;
    std::wstring m_sUpdateServerIPs;
    CMac m_Mac;

    bool IsAutoVHDUpdateMode() const;
    bool IsManualVHDUpdateMode() const;
    bool IsUnfinishVHDUpdateMode(long now) const;
    unsigned char GetNextVhdUpdateMode() const;
    static bool IsDelayRebootVhdUpdateModeStatic(unsigned char mode);
    void PrintDetailLog() const;
};

// Copies the client adapter's address, mask, gateway (when set and changed),
// name servers and MAC into the parameters; fills an empty computer name with
// the host name. False when either argument is null.
bool ReadAdapterNetwork(boost::shared_ptr<AdapterNetwork> adapter, ISCSI_PARAMETER_* param);

// Hardware record of one machine.
class CHardwareInfo
{
public:
    // What this platform reports as its system version: Linux, 64-bit.
    static constexpr const wchar_t* kLinuxSystemVersion = L"1.1.19.0.0";

    // Fills the record for the local machine; mac and macLength are unused.
    void GetHardwareInfo(unsigned char* mac, int macLength, int diskCacheState, int isoFile);
    void PrintLog() const;

    uint8_t m_byDravcel = 0;  // disk-cache state
    uint8_t m_bISOfile = 0;
    std::wstring m_sCPU;
    std::wstring m_sMemory;
    std::wstring m_sNIC;
    std::wstring m_sVGA;
    std::wstring m_sSystemVersion;
    std::wstring m_sPrinters;
    std::wstring m_sMotherBoard;
    std::wstring m_sVolumeList;  // "%S,%lld,%lld" entries joined by ";"
    std::wstring m_sIMEs;
};

// State of a client's local VHD update; a new record is all zeros.
struct VHD_UPDATE_STATUS
{
    enum : uint32_t { kUnknow = 0, kUnfinish = 1, kLastStep = 2, kNeedReboot = 3, kFinish = 4 };

    uint32_t m_dwStatus = 0;
    uint32_t m_dwLastImageID = 0;
    uint64_t m_tLastImageWriteTime = 0;
    uint64_t m_nValiddataSize = 0;

    bool IsUnknow() const { return m_dwStatus == kUnknow; }
    bool IsUnfinish() const { return m_dwStatus == kUnfinish; }
    bool IsLastStep() const { return m_dwStatus == kLastStep; }
    bool IsNeedReboot() const { return m_dwStatus == kNeedReboot; }
    bool IsFinish() const { return m_dwStatus == kFinish; }
    std::wstring FormatUpdateStatus() const;
};

// A computer's user-profile and session settings.
struct User_Status
{
    uint8_t m_bUserProfile = 0;
    uint8_t m_bUserProfileSuper = 0;
    uint8_t m_bUserProfileDisableDefault = 0;
    int32_t m_nMapDiskLetter = 0;
    uint64_t m_tLastLoginTime = 0;
    uint64_t m_tLastRebootTime = 0;
    uint64_t m_tLastShutdownTime = 0;
    std::wstring m_sShareFolder;
    std::wstring m_sLoginName;
    std::wstring m_sLoginPassword;  // secret of the client machine: never logged
    std::wstring m_sPersonServerIP;
    std::wstring m_sScreen;
    std::wstring m_sDefaultPrinter;
    std::wstring m_sUserProfileFolders;
    std::wstring m_sUserProfileFiles;
    std::wstring m_sDefaultIME;
    std::wstring m_sWindowsKey;  // system product key: never logged
};

// Display names indexed by WINSYSTEMVERSION_::GetWindowsVersionEnum.
constexpr int kWindowsVersionNameCount = 11;
extern const wchar_t* const lWindowsVersionName[kWindowsVersionNameCount];

// An operating-system version; text form kind.is64.major.minor.build[.edition].
struct WINSYSTEMVERSION_
{
    uint32_t m_dwKind = 0;  // 0 Windows, anything else Linux
    uint32_t m_dwIs64 = 0;
    uint32_t m_dwMajor = 0;
    uint32_t m_dwMinor = 0;
    uint32_t m_dwEdition = 0;
    uint32_t m_dwBuild = 0;

    // False (record unchanged) with fewer than five pieces.
    bool ParseSystemVersionString(const std::wstring& text);
    int GetWindowsVersionEnum() const;
    std::wstring FormatWindowsName() const;
    std::wstring Format() const;
    // Empty for a text that does not parse.
    static std::wstring ParseAndFormatWindowsName(const std::wstring& text);
    static std::vector<WINSYSTEMVERSION_> GetOperatingSystemList();
};
