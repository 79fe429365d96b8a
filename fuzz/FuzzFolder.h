// The work folder of a fuzz program: /dev/shm/<prefix><pid>. libFuzzer ends
// without running static destructors, so each start first removes the
// folders of earlier runs whose process is gone.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <boost/filesystem/operations.hpp>

inline std::string FuzzFolder(const std::string& prefix)
{
    const boost::filesystem::path base = "/dev/shm";
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
    {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        char* stop = nullptr;
        const long pid = std::strtol(name.c_str() + prefix.size(), &stop, 10);
        if (pid <= 0 || *stop != '\0')
            continue;
        if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            boost::filesystem::remove_all(it->path(), ec);
        ec.clear();
    }
    const boost::filesystem::path mine = base / (prefix + std::to_string(::getpid()));
    boost::filesystem::create_directories(mine, ec);
    return boost::filesystem::is_directory(mine) ? mine.string() : std::string();
}
