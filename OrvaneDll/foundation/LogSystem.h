// The process log. Each program makes one CLogSystem, which installs itself
// in CLogSystem::g_pLogSystem; every component writes entries through that
// pointer with ORVANE_LOG. Entries go to "<name>_<YYYYMMDD>.txt" in the log
// folder, each stamped with the local time and the writing thread; a file
// past the size limit is set aside under a date-and-time name and a fresh
// one begun, and every (re)open deletes all but the two newest files of the
// family. Text is written as UTF-8 (plain ASCII stays byte-identical).
// After a failed write (a full disk) the next entry reopens the file, so
// logging resumes once space returns, and the number of entries lost is
// written into the log.
#pragma once

#include <cstdint>
#include <list>
#include <sstream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/thread/mutex.hpp>

#include "OrvaneDll/foundation/LogFileStream.h"

// Writes one entry to the main log: does nothing while no log is installed;
// otherwise, under the log's mutex, the time/thread prefix, the streamed
// arguments, "\r\n\r\n" and a flush. Usage: ORVANE_LOG(L"Open disk: " << path);
#define ORVANE_LOG(...) ORVANE_LOG_TO(CLogSystem::g_pLogSystem, __VA_ARGS__)
// The same for the user log (no program installs one, so these are dropped).
#define ORVANE_LOG_USER(...) ORVANE_LOG_TO(CLogSystem::g_pLogUser, __VA_ARGS__)

#define ORVANE_LOG_TO(logPtr, ...)                                                   \
    do                                                                               \
    {                                                                                \
        if (CLogSystem* orvaneLog_ = (logPtr))                                       \
        {                                                                            \
            boost::mutex::scoped_lock orvaneLogLock_(orvaneLog_->m_Mutex);           \
            orvaneLog_->WriteLog(__FILE__, __LINE__) << __VA_ARGS__ << L"\r\n\r\n"   \
                                                      << std::flush;                 \
        }                                                                            \
    } while (0)

class CLogSystem
{
public:
    // A file past this many bytes is set aside at the next entry.
    static constexpr uint64_t kMaxLogFileSize = 100ull * 1024 * 1024;
    // Files of the family left after a purge.
    static constexpr size_t kKeptLogFiles = 2;
    // Least time between two tries to reopen a failed log file.
    static constexpr uint32_t kReopenIntervalMs = 1000;

    // Installs itself in g_pLogUser (flag true) or g_pLogSystem when that
    // slot is empty. Folder = program folder, name "iSCSIlog". Opens no file.
    explicit CLogSystem(bool bUserLog = false);
    // Closes the file and clears the global slot that points at this log.
    ~CLogSystem();
    CLogSystem(const CLogSystem&) = delete;
    CLogSystem& operator=(const CLogSystem&) = delete;

    // Program folder and "iSCSIlog", then RestartLog.
    bool StartLog();
    // The folder must exist; false (log silent) when the file cannot be
    // opened. A null or empty name is refused with false.
    bool StartLog(const boost::filesystem::path& folder, const wchar_t* name);
    // Purges the family; when no file is open, sets an oversized current
    // file aside and opens today's file. True when open and good.
    bool RestartLog();
    // Rotates when the open file has passed the size limit.
    void CheckLogSize();

    // The following assume the caller holds m_Mutex.
    // Size check, then the entry prefix; the arguments do not appear.
    std::wostream& WriteLog(const char* file, int line);
    // Size check only.
    std::wostream& WriteLog();
    // Bytes as hex numbers with a blank after each, "\r\n" after every 16th
    // that is not the last. Null buffer or length <= 0 writes nothing.
    std::wostream& WriteHexLog(const void* buffer, int length);
    // As WriteHexLog with decimal 32-bit values.
    std::wostream& WriteDWORDLog(const uint32_t* values, int count);
    // Non-zero bytes as characters, zero bytes as "\r\n".
    std::wostream& WriteCharLog(const void* buffer, int length);

    // In-memory debug text, never read back.
    std::wostream& WriteDebug(const char* file, int line);
    std::wostream& WriteHexDebug(const void* buffer, int length);
    std::wostream& WriteCharDebug(const void* buffer, int length);
    void OutputDebug() {}

    // Local time as ctime text without the line end (per-thread buffer).
    static const char* NowTime();

    // Family visitor: appends the path when its file name belongs to the
    // family (name prefix ignoring ASCII case, extension exactly ".txt").
    bool OnFindFile_Callback(const boost::filesystem::path& path, std::list<boost::filesystem::path>& found);

    // Entries lost to failed writes since the log was made.
    uint64_t LostEntries() const { return m_nLostEntries; }

    // Size limit for rotation; tests lower it.
    void SetMaxFileSize(uint64_t bytes) { m_nMaxFileSize = bytes; }

    static CLogSystem* g_pLogSystem;
    static CLogSystem* g_pLogUser;

    std::wstring m_sLogName;
    CLogFileStream m_LogFile;
    std::wostringstream m_DebugStream;
    boost::mutex m_Mutex;  // held by every writer for one whole entry
    boost::filesystem::path m_LogFolder;

private:
    void PurgeFamily();
    void WritePrefix();
    boost::filesystem::path CurrentFilePath() const;

    uint64_t m_nMaxFileSize = kMaxLogFileSize;
    bool m_bOpened = false;        // a file was open once: entries on a failed stream count as lost
    bool m_bStarted = false;       // StartLog was called: a failed or missing stream is reopened
    bool m_bReopenTried = false;   // m_nReopenMs holds the last reopen attempt
    uint32_t m_nReopenMs = 0;      // monotonic time of that attempt
    uint64_t m_nLostEntries = 0;   // entries that ended on a failed stream
    uint64_t m_nUnreported = 0;    // of those, not yet reported in the file
};
