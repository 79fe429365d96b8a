// Where the client service meets the machine: the folders and files it
// reads and writes and the actions that change the machine (reboot, power
// off, host name, clock, core dumps, priority, the DHCP client). Production
// code takes every one of them from this record; tests point the folders at
// their own trees and put each action on a recorder, so that no test
// restarts, renames or re-clocks the machine it runs on.
//
// The defaults can be overridden from the service's own settings file, read
// only when root owns it and no one else may write it (its entries name
// files the service writes as root, and programs it runs).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

class CAdapterInfo;

struct ClientSystem_
{
    std::string sHostRoot = "/dev/host";           // the mounted boot volume
    std::string sIbftRoot = "/sys/firmware/ibft";  // the iSCSI boot firmware table
    std::string sResolvConf = "/etc/resolv.conf";
    std::string sLeaseFile = "/var/lib/dhcp/dhclient.leases";
    std::string sDhclient = "dhclient";
    std::string sProgramFolder;  // empty: the folder of the running program
    // Name servers for entries of the boot script that carry none; no public
    // resolver is built in.
    std::string sDefaultDns1;
    std::string sDefaultDns2;
    // The server's port and the local listener's; in-process tests move
    // them off the fixed ports (0: any free one).
    uint16_t nServerPort = 3266;
    uint16_t nListenPort = 3267;
    // Why the service's own settings file was ignored; empty when it was
    // read or is missing. Logged once the log is open.
    std::wstring sSettingsRefusal;

    // Seconds since the system started; -1 when it cannot be read.
    std::function<long()> uptime;
    // Delayed forms: sync, then the system's reboot / power-off command.
    std::function<bool()> reboot;
    std::function<bool()> powerOff;
    // 0 on success, else an errno value.
    std::function<int(const std::string&)> setHostName;
    std::function<std::string()> getHostName;
    // The waits of the adapter read and the static-address tries.
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<bool(std::time_t)> setClock;
    // Core files: unlimited limit and the "dump.%e.%s.%t" pattern.
    std::function<void()> raiseCoreLimit;
    std::function<void()> setCorePattern;
    std::function<void(pid_t)> renice;
    // Runs the DHCP client (sDhclient is passed) once and waits for it.
    std::function<void(const std::string&)> runDhclient;
    std::function<int()> daemonize;  // daemon(0, 0)
    // Fills the adapter list of the machine.
    std::function<void(CAdapterInfo&)> readAdapters;
    // The same, waiting (through `sleep`) while the machine has no adapter yet.
    std::function<void(CAdapterInfo&, bool)> readAdaptersWaiting;

    // The defaults: every action reaches the real machine.
    ClientSystem_();

    boost::filesystem::path ProgramFolder() const;
};

// The process-wide record; change it only before the service starts.
ClientSystem_& ClientSystem();

// Name of the service's own settings file in its program folder.
inline constexpr const char* kClientSystemFileName = "OrvaneInstall.ini";

// Applies the section "system" of the file (keys HostRoot, IbftRoot,
// ResolvConf, LeaseFile, Dhclient, ProgramFolder, Dns1, Dns2) to the record.
// False and the record unchanged when the file is missing, is a link or no
// regular file, or it or its folder is not owned by root or may be written
// by group or others; but for a missing file, sSettingsRefusal says why.
bool LoadClientSystemFile(const boost::filesystem::path& path, ClientSystem_& system);

// Runs a program with arguments (no shell) and waits; its exit status, or -1
// when it could not be started or did not exit normally.
int RunProgram(const std::vector<std::string>& argv);
