// Default seams of the client service; see ClientSystem.h.
#include "OrvaneInstall/service/ClientSystem.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "OrvaneInstall/settings/IniFile.h"

namespace fs = boost::filesystem;

namespace
{
void RaiseCoreLimit()
{
    // If the current limit cannot be read, nothing is changed.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0)
        return;
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    // Raising the hard limit needs privilege. Unprivileged, with soft 0 and hard 1024, the
    // fallback sets both to 1024; the fallback's own failure is ignored.
    if (::setrlimit(RLIMIT_CORE, &unlimited) != 0)
    {
        // Without the right to raise the hard limit, go as far as it allows.
        rlimit hard{limit.rlim_max, limit.rlim_max};
        ::setrlimit(RLIMIT_CORE, &hard);
    }
}

bool SetClock(std::time_t when)
{
    // Whole seconds only; the nanoseconds are zero. The result is false when the clock cannot be
    // set, for example without the needed privilege.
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
    getHostName = [] { return GetHostNameFromCmd(); };
    sleep = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
    setClock = SetClock;
    raiseCoreLimit = RaiseCoreLimit;
    setCorePattern = [] { RunFixedCommand("sysctl -w kernel.core_pattern=dump.%e.%s.%t"); };
    // A niceness change of -5 raises the service's priority.
    renice = [](pid_t pid) { RunProgram({"renice", "-n", "-5", "-p", std::to_string(pid)}); };
    runDhclient = [](const std::string& program) { RunProgram({program}); };
    daemonize = [] { return ::daemon(0, 0); };
    readAdapters = [](CAdapterInfo& adapters) { adapters.Init(false, false, false, true); };
    // The wait of the adapter read uses the same seam.
    readAdaptersWaiting = [](CAdapterInfo& adapters, bool flag) {
        // The inner wait looks up ClientSystem().sleep at each call, so a sleep seam replaced
        // after construction also governs these waits.
        InitAdapterInfo(adapters, flag, [](std::chrono::milliseconds span) { ClientSystem().sleep(span); });
    };
}

fs::path ClientSystem_::ProgramFolder() const
{
    // An empty setting falls back to the folder of the running module.
    return sProgramFolder.empty() ? GetModuleFolder() : fs::path(sProgramFolder);
}

ClientSystem_& ClientSystem()
{
    // A function-local static, built on the first call; C++ makes that first construction
    // thread-safe.
    static ClientSystem_ system;
    return system;
}

namespace
{
// Root must own it and no one else may write it; the reason when not.
std::wstring Unsafe(const struct stat& st, const wchar_t* what, bool directory)
{
    // Checks run in order (type, then owner uid 0, then group/other write bits), and the first
    // failing one gives the reason. An empty result means none failed. For example, a root-owned
    // file with mode 0664 fails the write-bit check.
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return std::wstring(what) + (directory ? L" is no folder" : L" is no regular file");
    if (st.st_uid != 0)
        return std::wstring(what) + L" is not owned by root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::wstring(what) + L" may be written by group or others";
    return std::wstring();
}
}  // namespace

bool LoadClientSystemFile(const fs::path& path, ClientSystem_& system)
{
    // Checked and read through one descriptor, so the file checked is the
    // file read; a link is not followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        // A missing file is not a refusal: no reason is recorded.
        if (errno != ENOENT)
            system.sSettingsRefusal = L"cannot be opened (a link is not followed)";
        return false;
    }
    struct stat st {}, folder {};
    std::wstring reason;
    if (::fstat(fd, &st) != 0)
        reason = L"cannot be read";
    else if ((reason = Unsafe(st, L"the file", false)).empty())
    {
        // A bare file name is checked against the current folder.
        fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
        if (::stat(parent.c_str(), &folder) != 0)
            reason = L"its folder cannot be read";
        else
            reason = Unsafe(folder, L"its folder", true);
    }
    std::string bytes;
    if (reason.empty())
    {
        char buffer[4096];
        ssize_t got;
        // The loop retries reads cut short by a signal (EINTR) and stops at end of file or on any
        // other error.
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
            if (got > 0)
                bytes.append(buffer, static_cast<size_t>(got));
        if (got < 0)
            reason = L"cannot be read";
    }
    ::close(fd);
    if (!reason.empty())
    {
        // The log is not open yet: Start writes this once it is.
        system.sSettingsRefusal = L"Service settings file ignored, " + reason + L": " + path.wstring();
        return false;
    }
    // A UTF-8 byte-order mark is dropped before the text is converted.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.erase(0, 3);
    CIniFile ini;
    // Text the INI parser rejects yields false with no refusal recorded.
    if (!ini.Open(utf82ws(bytes)))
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
