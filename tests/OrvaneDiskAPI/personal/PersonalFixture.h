// What the personal-user tests share: a temporary folder with the process
// log written into it, small files, and the log's text for scans.
#pragma once

#include <string>

#include <boost/filesystem.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "tests/support/TestSupport.h"

class CLogCapture
{
public:
    // Installs a log of its own unless the process already has one (the
    // server core's), which is then pointed into the folder.
    explicit CLogCapture(const boost::filesystem::path& folder) : m_Folder(folder / "log")
    {
        boost::filesystem::create_directories(m_Folder);
        // m_Own took the global slot unless another log holds it.
        CLogSystem::g_pLogSystem->StartLog(m_Folder, L"personal");
    }
    std::string Text() const { return ReadFolderText(m_Folder); }
    int Count(const std::string& part) const { return CountOf(Text(), part); }

private:
    boost::filesystem::path m_Folder;
    CLogSystem m_Own;
};

inline void Touch(const boost::filesystem::path& path, const std::string& text = "x")
{
    boost::filesystem::create_directories(path.parent_path());
    WriteText(path, text);
}

inline std::string Sha256(const boost::filesystem::path& path)
{
    return Shell("sha256sum '" + path.string() + "' | cut -d' ' -f1");
}
