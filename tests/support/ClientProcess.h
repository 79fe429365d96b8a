// The built client service as a separate process, run the way a client
// machine runs it but fenced in: its own PID, mount and UTS namespaces and
// a network namespace (a named one of the test's, else a fresh one with
// only loopback); a copy of the program in a folder of the test's own, with
// the service's settings file pointing every root into that folder; the
// commands it runs (reboot, poweroff, sysctl, renice, dhclient) on recorder
// scripts found first on its PATH; and no right to set the clock or to
// reboot (both dropped from its capability bounding set), so that nothing
// it does reaches the machine the test runs on.
//
// Everything the child needs is made before the fork: the test process has
// threads, and between fork and exec the child only makes system calls.
// Also used by benchmarks: no test framework here.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "tests/support/TestSupport.h"

class CClientProcess
{
public:
    struct Mount_
    {
        std::string source, target, type;
        unsigned long flags = 0;
    };
    struct Options_
    {
        std::string netns;                // empty: a fresh network namespace
        std::string hostName = "orvtest";  // of its UTS namespace
        // More keys of section "system" of the service's settings file.
        std::vector<std::pair<std::string, std::string>> settings;
        // Made in its mount namespace before the program starts (a boot volume).
        std::vector<Mount_> mounts;
        // A program run as "dhclient": empty gives a recorder.
        std::string dhclient;
    };

    CClientProcess() : m_Dir("orvane-client") {}
    ~CClientProcess()
    {
        if (m_Child > 0)
        {
            Signal(SIGKILL);
            int status = 0;
            ::waitpid(m_Child, &status, 0);
        }
    }
    CClientProcess(const CClientProcess&) = delete;
    CClientProcess& operator=(const CClientProcess&) = delete;

    // The built program, beside the test programs' folder.
    static boost::filesystem::path Program()
    {
        boost::system::error_code error;
        const boost::filesystem::path self = boost::filesystem::read_symlink("/proc/self/exe", error);
        return self.parent_path().parent_path() / "OrvaneInstall";
    }

    const boost::filesystem::path& Folder() const { return m_Dir.path(); }
    boost::filesystem::path HostRoot() const { return m_Dir / "host"; }
    boost::filesystem::path IbftRoot() const { return m_Dir / "ibft"; }
    boost::filesystem::path LeaseFile() const { return m_Dir / "dhclient.leases"; }
    // The service's host PID (PID 1 of its own namespace); 0 before Start.
    pid_t Pid() const { return m_Service; }

    // False with the reason when the program or the namespaces are missing.
    bool Start(const Options_& options, std::string& why) { return Prepare(options, why) && Launch(why); }

    // The folder, the program's copy, the recorders and the settings file.
    bool Prepare(const Options_& options, std::string& why)
    {
        namespace fs = boost::filesystem;
        boost::system::error_code error;
        const fs::path program = Program();
        if (!fs::is_regular_file(program, error))
        {
            why = "the client program is not built: " + program.string();
            return false;
        }
        fs::create_directories(HostRoot(), error);
        fs::create_directories(m_Dir / "bin", error);
        fs::copy_file(program, m_Dir / "OrvaneInstall", fs::copy_options::overwrite_existing, error);
        if (error)
        {
            why = "the program cannot be copied: " + error.message();
            return false;
        }
        for (const char* tool : {"reboot", "poweroff", "sysctl", "renice", "dhclient"})
        {
            const fs::path script = m_Dir / "bin" / tool;
            WriteText(script, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + m_Dir.File("record") + "'\n");
            ::chmod(script.c_str(), 0755);
        }
        std::string ini = "[system]\r\nHostRoot=" + HostRoot().string() + "\r\nIbftRoot=" + IbftRoot().string() +
                          "\r\nLeaseFile=" + LeaseFile().string() +
                          "\r\nResolvConf=" + m_Dir.File("resolv.conf") + "\r\nDhclient=" +
                          (options.dhclient.empty() ? m_Dir.File("bin/dhclient") : options.dhclient) + "\r\n";
        for (const auto& [key, value] : options.settings)
            ini += key + "=" + value + "\r\n";
        WriteText(m_Dir / "OrvaneInstall.ini", ini);
        ::chmod((m_Dir / "OrvaneInstall.ini").c_str(), 0644);

        m_Options = options;
        return true;
    }

    // Forks into the namespaces and runs the prepared program.
    bool Launch(std::string& why)
    {
        const Options_& options = m_Options;
        // Prepared before the fork.
        const std::string exe = m_Dir.File("OrvaneInstall");
        std::vector<std::string> env = {"PATH=" + m_Dir.File("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                        "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            env.push_back(std::string("ASAN_OPTIONS=") + asan);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = "OrvaneInstall", arg1 = "--foreground";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        const std::string netnsPath = options.netns.empty() ? std::string() : "/run/netns/" + options.netns;
        const std::string hostName = options.hostName;
        const std::vector<Mount_> mounts = options.mounts;

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        {
            why = "no pipe";
            return false;
        }
        m_Child = ::fork();
        if (m_Child == 0)
        {
            ::close(pipeFds[0]);
            int flags = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWPID;
            if (!netnsPath.empty())
            {
                const int fd = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                    ::_exit(91);
                ::close(fd);
            }
            else
                flags |= CLONE_NEWNET;
            if (::unshare(flags) != 0)
                ::_exit(90);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(92);
            if (::sethostname(hostName.data(), hostName.size()) != 0)
                ::_exit(93);
            const pid_t service = ::fork();
            if (service == 0)
            {
                // PID 1 here: a /proc of this namespace, then the test's mounts.
                ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
                for (const Mount_& m : mounts)
                    if (::mount(m.source.c_str(), m.target.c_str(), m.type.empty() ? nullptr : m.type.c_str(),
                                m.flags, nullptr) != 0)
                        ::_exit(94);
                ::prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);
                ::prctl(PR_CAPBSET_DROP, CAP_SYS_BOOT, 0, 0, 0);
                sigset_t none;
                sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                ::execve(exe.c_str(), argv, envp.data());
                ::_exit(127);
            }
            const pid_t sent = service;
            if (service < 0 || ::write(pipeFds[1], &sent, sizeof sent) != static_cast<ssize_t>(sizeof sent))
                ::_exit(95);
            int status = 0;
            while (::waitpid(service, &status, 0) < 0 && errno == EINTR)
                ;
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        ::close(pipeFds[1]);
        if (m_Child < 0)
        {
            ::close(pipeFds[0]);
            why = "fork failed";
            return false;
        }
        pid_t service = 0;
        const ssize_t got = ::read(pipeFds[0], &service, sizeof service);
        ::close(pipeFds[0]);
        if (got != static_cast<ssize_t>(sizeof service))
        {
            const int status = Wait(std::chrono::seconds(10));
            why = status == 90 || status == 91 ? "namespaces cannot be made here"
                                               : "the child failed to start: " + std::to_string(status);
            return false;
        }
        m_Service = service;
        return true;
    }

    bool Signal(int sig) const { return m_Service > 0 && ::kill(m_Service, sig) == 0; }

    // The exit status (128 + n for signal n); -1 when it did not end in
    // time, and then it is killed.
    int Wait(std::chrono::seconds limit)
    {
        if (m_Child <= 0)
            return -1;
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;)
        {
            const pid_t done = ::waitpid(m_Child, &status, WNOHANG);
            if (done == m_Child)
            {
                m_Child = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end)
            {
                if (m_Service > 0)
                    ::kill(m_Service, SIGKILL);
                ::kill(m_Child, SIGKILL);
                ::waitpid(m_Child, &status, 0);
                m_Child = 0;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Every log file of the service, joined.
    std::string Log() const
    {
        std::string all;
        boost::system::error_code error;
        for (boost::filesystem::directory_iterator it(m_Dir / "iSCSIlog", error), end; !error && it != end;
             it.increment(error))
            all += ReadText(it->path());
        return all;
    }
    // The recorded commands, one a line.
    std::string Record() const { return ReadText(m_Dir / "record"); }

private:
    CTempDir m_Dir;
    Options_ m_Options;
    pid_t m_Child = 0;    // the namespace's parent, in the test's PID namespace
    pid_t m_Service = 0;  // the service, PID 1 of its namespace
};
