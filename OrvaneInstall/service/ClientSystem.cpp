// Default seams of the client service; see ClientSystem.h.
#include "OrvaneInstall/service/ClientSystem.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "OrvaneInstall/settings/IniFile.h"

namespace fs = boost::filesystem;

namespace
{
void RaiseCoreLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0)
        return;
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_CORE, &unlimited) != 0)
    {
        // Without the right to raise the hard limit, go as far as it allows.
        rlimit hard{limit.rlim_max, limit.rlim_max};
        ::setrlimit(RLIMIT_CORE, &hard);
    }
}

bool SetClock(std::time_t when)
{
    timespec ts{when, 0};
    return ::clock_settime(CLOCK_REALTIME, &ts) == 0;
}
}  // namespace

ClientSystem_::ClientSystem_()
{
    uptime = [] { return get_uptime(); };
    reboot = [] { return RebootWindows(); };
    powerOff = [] { return ShutDownWindows(); };
    setHostName = [](const std::string& name) { return SetHostNameFromCmd(name); };
    setClock = SetClock;
    raiseCoreLimit = RaiseCoreLimit;
    setCorePattern = [] { RunFixedCommand("sysctl -w kernel.core_pattern=dump.%e.%s.%t"); };
    renice = [](pid_t pid) { RunProgram({"renice", "-n", "-5", "-p", std::to_string(pid)}); };
    runDhclient = [](const std::string& program) { RunProgram({program}); };
    daemonize = [] { return ::daemon(0, 0); };
    readAdapters = [](CAdapterInfo& adapters) { adapters.Init(false, false, false, true); };
}

fs::path ClientSystem_::ProgramFolder() const
{
    return sProgramFolder.empty() ? GetModuleFolder() : fs::path(sProgramFolder);
}

ClientSystem_& ClientSystem()
{
    static ClientSystem_ system;
    return system;
}

bool LoadClientSystemFile(const fs::path& path, ClientSystem_& system)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        ORVANE_LOG(L"Service settings file ignored, it must be a file of root that only root may write: "
                   << path.wstring());
        return false;
    }
    CIniFile ini;
    if (!ini.Open(path))
        return false;
    const wchar_t* section = L"system";
    ini.GetValue(section, L"HostRoot", system.sHostRoot);
    ini.GetValue(section, L"IbftRoot", system.sIbftRoot);
    ini.GetValue(section, L"ResolvConf", system.sResolvConf);
    ini.GetValue(section, L"LeaseFile", system.sLeaseFile);
    ini.GetValue(section, L"Dhclient", system.sDhclient);
    ini.GetValue(section, L"ProgramFolder", system.sProgramFolder);
    ini.GetValue(section, L"Dns1", system.sDefaultDns1);
    ini.GetValue(section, L"Dns2", system.sDefaultDns2);
    return true;
}

int RunProgram(const std::vector<std::string>& argv)
{
    return SpawnAndWait(argv);
}
