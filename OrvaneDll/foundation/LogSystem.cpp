// The process log; see LogSystem.h.
#include "OrvaneDll/foundation/LogSystem.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>

#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"

namespace fs = boost::filesystem;

CLogSystem* CLogSystem::g_pLogSystem = nullptr;
CLogSystem* CLogSystem::g_pLogUser = nullptr;

namespace
{
std::wstring LocalStamp(const char* format)
{
    std::time_t now = std::time(nullptr);
    struct tm local{};
    char text[32] = {};
    if (!::localtime_r(&now, &local) || std::strftime(text, sizeof(text), format, &local) == 0)
        return std::wstring();
    return std::wstring(text, text + std::strlen(text));
}

struct FamilyFile
{
    fs::path path;
    struct timespec modified;
};

bool NewerFirst(const FamilyFile& a, const FamilyFile& b)
{
    if (a.modified.tv_sec != b.modified.tv_sec)
        return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec)
        return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.path.filename().native() > b.path.filename().native();
}
}  // namespace

CLogSystem::CLogSystem(bool bUserLog)
{
    CLogSystem*& slot = bUserLog ? g_pLogUser : g_pLogSystem;
    if (!slot)
        slot = this;
    m_DebugStream.setf(std::ios::showbase);
    m_LogFolder = GetModuleFolder();
    m_sLogName = L"iSCSIlog";
}

CLogSystem::~CLogSystem()
{
    m_LogFile.close();
    if (g_pLogSystem == this)
        g_pLogSystem = nullptr;
    if (g_pLogUser == this)
        g_pLogUser = nullptr;
}

bool CLogSystem::StartLog()
{
    m_LogFolder = GetModuleFolder();
    m_sLogName = L"iSCSIlog";
    m_bStarted = true;  // a first open that fails is tried again by the next entries
    return RestartLog();
}

bool CLogSystem::StartLog(const fs::path& folder, const wchar_t* name)
{
    // Without a base name every ".txt" file of the folder would count as an
    // old log file and be purged.
    if (!name || !*name)
        return false;
    m_LogFolder = folder;
    m_sLogName = name;
    m_bStarted = true;  // a first open that fails is tried again by the next entries
    return RestartLog();
}

fs::path CLogSystem::CurrentFilePath() const
{
    std::wstring file = wstring_format(L"%S_%S.txt", m_sLogName.c_str(), LocalStamp("%Y%m%d").c_str());
    fs::path name = WidePath(file);
    return name.empty() ? fs::path() : m_LogFolder / name;
}

bool CLogSystem::OnFindFile_Callback(const fs::path& path, std::list<fs::path>& found)
{
    const std::string name = path.filename().native();
    const std::string base = ws2s(m_sLogName);
    if (base.empty() && !m_sLogName.empty())
        return true;
    if (name.size() >= base.size() && stringicmp(name.substr(0, base.size()), base.c_str()) == 0 &&
        path.extension().native() == ".txt")
        found.push_back(path);
    return true;
}

void CLogSystem::PurgeFamily()
{
    std::list<fs::path> found;
    Find_Directory(
        m_LogFolder, [this, &found](const fs::path& path) { return OnFindFile_Callback(path, found); }, false);
    if (found.size() <= kKeptLogFiles)
        return;
    // Keep the newest files by last write, and always the file about to be
    // opened: deleting it would throw away today's entries.
    const fs::path current = CurrentFilePath();
    std::vector<FamilyFile> others;
    size_t kept = 0;
    for (const fs::path& path : found)
    {
        if (path == current)
        {
            ++kept;
            continue;
        }
        struct stat info{};
        FamilyFile file{path, {}};
        if (::stat(path.c_str(), &info) == 0)
            file.modified = info.st_mtim;
        others.push_back(file);
    }
    std::sort(others.begin(), others.end(), NewerFirst);
    for (const FamilyFile& file : others)
    {
        if (kept < kKeptLogFiles)
            ++kept;
        else
            RemoveFile(file.path);  // a file that cannot be deleted is left alone
    }
}

bool CLogSystem::RestartLog()
{
    PurgeFamily();
    if (m_LogFile.is_open())
        return true;
    const fs::path current = CurrentFilePath();
    if (current.empty())
        return false;
    if (FileSize(current) > static_cast<int64_t>(m_nMaxFileSize))
    {
        std::wstring aside =
            wstring_format(L"%S_%S.txt", m_sLogName.c_str(), LocalStamp("%Y%m%dT%H%M%S").c_str());
        if (!RenameFile(current, m_LogFolder / WidePath(aside), true))
            RemoveFile(current);
    }
    m_LogFile.open(current);
    const bool ok = m_LogFile.is_open() && m_LogFile.good();
    m_bOpened = m_bOpened || ok;
    return ok;
}

void CLogSystem::CheckLogSize()
{
    if (!m_LogFile.good())
    {
        // A write failed (a full disk, an I/O error): that entry is lost.
        // Reopen so that logging resumes once the cause has gone, and say
        // how many entries went missing in the meantime.
        if (!m_bStarted)
            return;  // nothing to resume until StartLog
        if (m_bOpened)
        {
            ++m_nLostEntries;
            ++m_nUnreported;
        }
        // While the disk stays full each try costs a folder scan and an
        // open: try at most once a second, the entries between are lost.
        const uint32_t now = GetMonotonicMs();
        if (m_bReopenTried && ElapsedMs(m_nReopenMs, now) < kReopenIntervalMs)
            return;
        m_bReopenTried = true;
        m_nReopenMs = now;
        m_LogFile.discard();
        if (!RestartLog())
            return;
        if (m_nUnreported == 0)
            return;
        WritePrefix();
        m_LogFile << L"Log writing failed; " << m_nUnreported << L" entries lost\r\n\r\n" << std::flush;
        if (m_LogFile.good())
            m_nUnreported = 0;
        return;
    }
    int64_t bytes = m_LogFile.FileBytes();
    if (bytes > static_cast<int64_t>(m_nMaxFileSize))
    {
        m_LogFile.close();
        RestartLog();
    }
}

std::wostream& CLogSystem::WriteLog(const char*, int)
{
    CheckLogSize();
    if (m_LogFile.good())
        WritePrefix();
    return m_LogFile;
}

void CLogSystem::WritePrefix()
{
    m_LogFile << NowTime() << L" THREAD: [";
    pthread_t self = ::pthread_self();
    if (self == 0)
        m_LogFile << L"{Not-any-thread}";
    else
        m_LogFile << std::hex << static_cast<uintptr_t>(self) << std::dec;
    m_LogFile << L"] ";
}

std::wostream& CLogSystem::WriteLog()
{
    CheckLogSize();
    return m_LogFile;
}

namespace
{
template <class Value>
void WriteNumbers(std::wostream& out, const Value* values, int count, bool hex, const wchar_t* lineEnd)
{
    if (!values || count <= 0)
        return;
    if (hex)
        out << std::hex;
    for (int i = 0; i < count; ++i)
    {
        out << static_cast<unsigned>(values[i]) << L' ';
        if ((i + 1) % 16 == 0 && i + 1 != count)
            out << lineEnd << std::flush;
    }
    out << std::dec;
}

void WriteChars(std::wostream& out, const void* buffer, int length, const wchar_t* lineEnd)
{
    if (!buffer || length <= 0)
        return;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    for (int i = 0; i < length; ++i)
    {
        if (bytes[i] == 0)
            out << lineEnd << std::flush;
        else
            out << static_cast<wchar_t>(bytes[i]);
    }
}
}  // namespace

std::wostream& CLogSystem::WriteHexLog(const void* buffer, int length)
{
    CheckLogSize();
    if (m_LogFile.good())
        WriteNumbers(m_LogFile, static_cast<const unsigned char*>(buffer), length, true, L"\r\n");
    return m_LogFile;
}

std::wostream& CLogSystem::WriteDWORDLog(const uint32_t* values, int count)
{
    CheckLogSize();
    if (m_LogFile.good())
        WriteNumbers(m_LogFile, values, count, false, L"\r\n");
    return m_LogFile;
}

std::wostream& CLogSystem::WriteCharLog(const void* buffer, int length)
{
    CheckLogSize();
    if (m_LogFile.good())
        WriteChars(m_LogFile, buffer, length, L"\r\n");
    return m_LogFile;
}

std::wostream& CLogSystem::WriteDebug(const char*, int)
{
    return m_DebugStream;
}

std::wostream& CLogSystem::WriteHexDebug(const void* buffer, int length)
{
    if (m_DebugStream.good())
        WriteNumbers(m_DebugStream, static_cast<const unsigned char*>(buffer), length, true, L"\n");
    return m_DebugStream;
}

std::wostream& CLogSystem::WriteCharDebug(const void* buffer, int length)
{
    if (m_DebugStream.good())
        WriteChars(m_DebugStream, buffer, length, L"\n");
    return m_DebugStream;
}

const char* CLogSystem::NowTime()
{
    // ctime's form, but in a per-thread buffer rather than ctime's shared one.
    thread_local char text[32];
    std::time_t now = std::time(nullptr);
    struct tm local{};
    if (!::localtime_r(&now, &local) || std::strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y", &local) == 0)
        text[0] = '\0';
    return text;
}
