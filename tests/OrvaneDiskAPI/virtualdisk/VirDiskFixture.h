// Shared set-up of the disk manager tests: a core over a temporary program
// folder with its job pool running, a recording notice sink and a recording
// registry attached, images made through the image-file functions, disk
// records, and the process log read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/TestSupport.h"

// One notice as the sink received it. The rows are serialized to JSON text so tests can search
// them as strings.
struct CRecordedNotice
{
    std::string rows;
    unsigned total;
    std::string response;
    std::string command;
};

class CRecordingSink : public CChangeNoticeSink
{
public:
    // Every member function takes m_Mutex, so recording a notice and reading the list never
    // overlap.
    void PostChangeNotice(const boost::json::value& rows, unsigned total, const std::string& response,
                          const std::string& command) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Notices.push_back({boost::json::serialize(rows), total, response, command});
    }
    // Commands and Notices return copies, so callers inspect them without holding the lock.
    std::vector<std::string> Commands()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> commands;
        for (const auto& notice : m_Notices)
            commands.push_back(notice.command);
        return commands;
    }
    std::vector<CRecordedNotice> Notices()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Notices;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Notices.clear();
    }

private:
    std::mutex m_Mutex;
    std::vector<CRecordedNotice> m_Notices;
};

// Records what the manager asks of the registry; keeps the closed disks.
class CRecordingUsers : public CLunUsers
{
public:
    // forget is stored as 1 or 0 so each call fits a uint32_t triple: disk ID, forget flag, skip.
    void DelLun(uint32_t diskId, bool forget, uint32_t skip) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_DelLun.push_back({diskId, forget ? 1u : 0u, skip});
        m_Changed.notify_all();
    }
    void OnEditLun(uint32_t diskId) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Edited.push_back(diskId);
        m_Changed.notify_all();
    }
    // The disks it is given are kept alive in m_Closed through their shared_ptr, and the call
    // answers true.
    bool CheckLunClosed(std::list<std::shared_ptr<CVirtualDisk>> disks) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& disk : disks)
            m_Closed.push_back(disk);
        m_Changed.notify_all();
        return true;
    }
    // Waits (bounded) until the predicate over this object holds.
    template <class F>
    bool WaitFor(F done)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // The predicate is checked under the lock on each notify. The result is false only when it
        // still fails after 10 seconds.
        return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return done(*this); });
    }

    // These members are public so tests can lock m_Mutex themselves and read the vectors directly.
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::array<uint32_t, 3>> m_DelLun;
    std::vector<uint32_t> m_Edited;
    std::vector<std::shared_ptr<CVirtualDisk>> m_Closed;
};

class VirDiskFixture : public ::testing::Test
{
protected:
    static constexpr uint64_t kMiB = 1024 * 1024;

    VirDiskFixture()
    {
        // The sector pool gets 8 MiB and the job pool its thread before any work is posted. The
        // sink and the registry are attached before the first change, so every manager change is
        // recorded.
        m_Server.GetSectorPool()->Load(8 * kMiB);
        m_Server.GetJobPool()->StartIOThread();
        m_Server.AttachNoticeSink(&m_Sink);
        Manager().SetLunUsers(&m_Users);
        // The boot folder holds the test images and SampleDisk the copy sources; the manager's
        // path rules expect both to exist.
        boost::filesystem::create_directories(m_Config / "boot");
        boost::filesystem::create_directories(m_Config / "SampleDisk");
        m_Server.m_Log.StartLog(m_Logs.path(), L"disks");
    }
    ~VirDiskFixture() override
    {
        // Queued jobs finish before the manager unloads. The sink is detached last because m_Sink
        // is destroyed before m_Server.
        m_Server.GetJobPool()->join_all();
        Manager().Unload();
        m_Server.AttachNoticeSink(nullptr);
    }

    CVirDiskManager& Manager() { return m_Server.m_VirDiskManager; }
    std::string Boot(const std::string& name) const { return (m_Config / "boot" / name).string(); }
    std::wstring WBoot(const std::string& name) const { return utf82ws(Boot(name)); }

    std::string MakeVHD(const std::string& name, uint64_t size = 32 * kMiB)
    {
        const std::string path = Boot(name);
        EXPECT_EQ(ORVANEDISK_Create_VHD(m_Server, utf82ws(path).c_str(), size), 1) << path;
        return path;
    }

    // Only ID, type, system flag, name and path are set. Type 3 is the VHD format code these tests
    // use, and system 1 makes a system disk.
    static _virdiskinfo Info(uint32_t id, const std::wstring& name, const std::string& path, uint8_t type = 3,
                             uint8_t system = 1)
    {
        _virdiskinfo info;
        info.m_dwID = id;
        info.m_byType = type;
        info.m_bIsSystemDisk = system;
        VirDiskText::CopyFixed(info.m_szName, name);
        VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(path));
        return info;
    }
    // A base system disk over a new image; its ID.
    uint32_t AddBase(uint32_t id, const std::string& file, const std::wstring& name = L"base")
    {
        // The returned ID is read back from info after AddLun, which fills it in when id is 0.
        MakeVHD(file);
        _virdiskinfo info = Info(id, name, Boot(file));
        EXPECT_EQ(Manager().AddLun(info, nullptr), 0) << file;
        return info.m_dwID;
    }
    // A restore point below `parent` made by the manager; its ID.
    uint32_t AddChild(uint32_t parent, uint32_t id, const std::string& file)
    {
        _virdiskinfo info = Info(id, L"rp", Boot(file));
        info.m_dwParentID = parent;
        EXPECT_EQ(Manager().AddSubLun(info, nullptr), 0) << file;
        return info.m_dwID;
    }
    // Disk IDs in walk order.
    std::vector<uint32_t> WalkIDs()
    {
        std::vector<uint32_t> ids;
        // The walk order is the manager's own; the tests show each child right after its parent.
        Manager().for_each_all(
            [&ids](const CVirDiskManager::Path&, const CVirDiskManager::DiskPtr& disk)
            {
                ids.push_back(disk->m_nID);
                return true;
            });
        return ids;
    }
    std::string LogText() const
    {
        std::string text;
        for (const auto& entry : boost::filesystem::directory_iterator(m_Logs.path()))
            text += ReadText(entry.path());
        return text;
    }
    // Lets the job pool run what was posted so far.
    void DrainJobs()
    {
        // A marker job is posted and awaited for up to 10 seconds. This relies on the pool running
        // jobs in the order they were posted.
        std::mutex done;
        std::condition_variable cv;
        bool ran = false;
        m_Server.PostJob(
            [&]
            {
                std::lock_guard<std::mutex> lock(done);
                ran = true;
                cv.notify_all();
            });
        std::unique_lock<std::mutex> lock(done);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; });
    }

    // m_Config and m_Logs are declared before m_Server because the server is built over the config
    // path and the constructor starts the log in m_Logs.
    CTempDir m_Config;
    CTempDir m_Logs;
    CiSCSIServer m_Server{m_Config.path()};
    CRecordingSink m_Sink;
    CRecordingUsers m_Users;
};
