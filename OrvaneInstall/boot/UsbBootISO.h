// CUsbBootISO: the boot script "ip.ipxe" of a machine that boots from a
// local VHD file. For the iPXE firmware it sets up the network card of the
// machine whose MAC matches and boots a server disk by iSCSI, shows a menu,
// asks for a login or leaves network boot; for the client programs it is the
// store of the boot parameters when there is no iSCSI boot firmware table.
// The script is 8-bit text, every line ending in CR LF.
//
// Built into the client service and the desktop program alike.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

struct ISCSI_PARAMETER_;

// What a section does once the card is set up.
enum ISOBOOTTYPE : int32_t
{
    ISOBOOT_DISKLESS = 0,  // boot LUN 0
    ISOBOOT_MENU = 1,
    ISOBOOT_LOGIN = 2,
    ISOBOOT_LOCAL = 3,  // boot from the local drive
    ISOBOOT_EXIT = 4,   // leave network boot
};

struct USBBOOTISO_COMPUTER_
{
    int32_t m_nBootType = ISOBOOT_DISKLESS;
    int32_t m_bCompatibility = 0;  // "# Compatibility mode"
    int32_t m_bLocalDHCP = 0;      // "# LocalDHCP"
    std::string m_sDHCPServer;
    std::string m_sHostName;
    std::string m_sIP;
    std::string m_sMac;  // "xx:xx:xx:xx:xx:xx"
    std::string m_sNetmask;
    std::string m_sGateway;
    std::string m_sDns1;
    std::string m_sDns2;
    std::string m_sTargetServer;  // empty: the model's server list

    // False for a null record. A host name the system would refuse keeps the
    // entry's old one (logged).
    bool GetFromISCSI(const ISCSI_PARAMETER_* record, const std::string& fallbackTarget);
    bool SetToISCSI(ISCSI_PARAMETER_* record) const;

    bool operator==(const USBBOOTISO_COMPUTER_&) const = default;
};

class CUsbBootISO
{
public:
    static constexpr size_t kMaxServers = 4;
    static constexpr const char* kHead = "#!ipxe\r\n";
    static constexpr size_t kHeadSize = 8;
    // Lines and bytes (line ends included) of the fixed tail.
    static constexpr size_t kTailLines = 73;
    static constexpr size_t kTailBytes = 3154;

    // Defaults: netmask 255.255.255.0, gateway 192.168.0.1, name servers
    // from the service's settings (ClientSystem()).
    CUsbBootISO();

    bool AddComputer(USBBOOTISO_COMPUTER_&& entry);
    bool AddComputer(const std::string& hostName, const std::string& ip, const std::string& mac,
                     const std::string& netmask, const std::string& gateway, const std::string& dns1,
                     const std::string& dns2, ISOBOOTTYPE bootType, const std::string& targetServer);
    bool AddServer(const std::string& address);

    // With the device section, the first entry's MAC is emptied in the model
    // when no adapter of the machine has it.
    std::string MakeScript(bool withDeviceSection);
    bool ParseScript(const std::string& text);
    bool ReadScript(const boost::filesystem::path& path);
    // Replaces the file as a whole through a temporary name, so that a kill
    // or power cut leaves the old or the new script. False (file untouched,
    // logged) when a field holds anything but letters, digits, '-', '.', ':'.
    bool SaveScript(const boost::filesystem::path& path);

    static bool FindScript(const std::vector<unsigned char>& buffer, int64_t& start, int64_t& end);
    bool Read(const boost::filesystem::path& templatePath);
    // Writes only a script that fits the template's area whole.
    bool Save(const boost::filesystem::path& templatePath, const boost::filesystem::path& outputPath);

    // The 73 lines every script ends with.
    static std::string FixedTail();
    // True when every text of the model may stand in a script line.
    bool FieldsAreSafe() const;

    std::list<USBBOOTISO_COMPUTER_> m_Computers;
    std::vector<std::string> m_Servers;
    const std::string m_sDefaultNetmask = "255.255.255.0";
    const std::string m_sDefaultGateway = "192.168.0.1";
    const std::string m_sDefaultDns1;
    const std::string m_sDefaultDns2;

private:
    std::string MakeDeviceSection();
};

// The address of a dotted IPv4 text as a number; 0 for any other text.
uint32_t ParseAddress(const std::string& text);

// Temporary name of SaveScript beside the script.
inline constexpr const char* kScriptTempSuffix = ".saving";
