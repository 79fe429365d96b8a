// The disk jobs on a started core: jobs built from both JSON forms, the
// administrator's save of a super-user computer's write cache (into the
// disk, checked against qemu-img; into a new restore point with its file
// names), its refusals and their log lines, one job per key, query and
// cancel, each step failing once and a throwing handler, the one final
// report per job, the client commands in order, and the stop that waits
// for running jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include "OrvaneDiskAPI/virtualdisk/CacheFile.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/records/ListDataDisk.h"
#include "tests/OrvaneDiskAPI/core/JobFixture.h"
#include "tests/support/ImagePeers.h"

namespace
{
using namespace jobtest;
namespace fs = boost::filesystem;
constexpr uint64_t kBlock = 64 * 1024;

// Every report a job's listener was given.
struct Reports
{
    struct One
    {
        uint32_t percent;
        int32_t result, final, abort;
    };
    std::mutex m;
    std::vector<One> got;
    static void Take(_writebackstatus* s, void* context)
    {
        auto* self = static_cast<Reports*>(context);
        std::lock_guard<std::mutex> lock(self->m);
        self->got.push_back({s->Percent.load(), s->Result.load(), s->Final.load(), s->Abort.load()});
    }
    std::vector<One> All()
    {
        std::lock_guard<std::mutex> lock(m);
        return got;
    }
    size_t Finals()
    {
        size_t n = 0;
        for (const One& r : All())
            n += r.final != 0;
        return n;
    }
};

// A step of a job held until the test lets it go.
struct Gate
{
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    void Enter()
    {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [this] { return open; });
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [this] { return entered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

bool PatchAt(const std::string& path, uint64_t offset, const std::string& bytes)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bool(f);
}

// A client program that answers a save the moment it hears of its end.
class CAnsweringClient : public CTestClient
{
public:
    using CTestClient::CTestClient;
    std::function<uint32_t()> m_fnPoint;
    std::atomic<uint32_t> m_nAnswered{0};
    bool handle_message(const MsgPtr& msg) override
    {
        if (msg->GetCommand() == CLIENT_MSG_COMMAND && msg->GetParam1() == CiSCSIServer::SAVECMD_SAVE_END &&
            m_nAnswered == 0)
        {
            m_nAnswered = m_fnPoint();
            // Sent from the link's own thread, once this message is handled.
            boost::asio::post(socket().get_executor(),
                              [this, point = m_nAnswered.load()] { Send(CLIENT_MSG_SUPER_USER, 9, point); });
        }
        return CTestClient::handle_message(msg);
    }
};

class JobsTest : public JobTest
{
protected:
    void MakeDataDisk()
    {
        ASSERT_EQ(ORVANEDISK_Create_VHD(Server(), utf82ws(Boot("data.vhd")).c_str(), 32 * kMiB), 1);
        AddDisk(3, "data.vhd", false);
    }
    void TearDown() override
    {
        Server().SetJobFault(nullptr);
        // Units still open hold caches over the core's pools: closed first.
        for (const SessionPtr& pc : m_Cached)
        {
            boost::mutex::scoped_lock lock(pc->m_Mutex);
            pc->CloseLunManager(0);
        }
        m_Cached.clear();
        JobTest::TearDown();
    }
    // The computer in super-user mode 1 on `disk` with block 3 written into
    // its cache: `fill` in the first half of the block's sectors only.
    std::shared_ptr<CSCSILun> CacheOn(const SessionPtr& pc, uint32_t disk, uint8_t fill = kFill)
    {
        SetSystem(pc, std::to_wstring(disk));
        m_Cached.push_back(pc);
        boost::mutex::scoped_lock lock(pc->m_Mutex);
        EXPECT_TRUE(pc->ChangeSuperUser(1, 0, std::wstring()));
        EXPECT_EQ(pc->OpenLunManager(0), 1);
        const std::shared_ptr<CSCSILun> unit = pc->LunManager()->GetWriteCacheDisk(disk);
        EXPECT_TRUE(unit);
        if (!unit)
            return unit;
        auto block = std::make_shared<CSector4K>();
        block->ClearData(true);
        std::memset(block->GetDataPtrForWrite(), fill, CSector4K::kBlockSize);
        block->m_BlockNum = 3;
        std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap) / 2);
        EXPECT_TRUE(unit->GetDisk()->Write(block, 64, nullptr, false));
        return unit;
    }
    // Out of super-user mode, its units closed first: the cache stays.
    void Leave(const SessionPtr& pc)
    {
        {
            boost::mutex::scoped_lock lock(pc->m_Mutex);
            pc->CloseLunManager(0);
            pc->ChangeSuperUser(0, 0, std::wstring());
        }
        // The disks it held as a super user are free for the next one.
        Server().m_ConnectManager.UpdateSuperUserCount();
    }
    static std::string CacheFileOf(const std::shared_ptr<CSCSILun>& unit)
    {
        CCacheFile* cache = unit && unit->GetDisk() ? unit->GetDisk()->GetCacheFile() : nullptr;
        return cache ? ws2utf8(cache->GetDiskPath()) : std::string();
    }
    Job SaveJob(uint32_t disk, uint32_t computer, bool newPoint = false, const std::wstring& name = L"")
    {
        auto job = std::make_shared<_writebackcommand>();
        job->m_Para.SystemDiskID = disk;
        job->m_Para.ComputerID = computer;
        job->m_Para.NewRestorePoint = newPoint ? 1 : 0;
        wstringcopy(job->m_Para.Name, write_back_para::kNameChars, name);
        job->m_Para.Callback = &Reports::Take;
        job->m_Para.CallbackContext = &m_Reports;
        return job;
    }
    uint32_t PendingSaves(const SessionPtr& pc)
    {
        boost::mutex::scoped_lock lock(pc->m_Mutex);
        return pc->m_nPendingSaves + ((pc->m_byEventFlags & CiSCSISession::kEventRefuseLogin) ? 100 : 0);
    }
    std::set<std::string> BootFiles()
    {
        std::set<std::string> files;
        for (const auto& e : fs::directory_iterator(m_Dir / "boot"))
            files.insert(e.path().filename().string());
        return files;
    }
    void AddDisk(uint32_t id, const std::string& file, bool system)
    {
        _virdiskinfo info;
        info.m_dwID = id;
        info.m_byType = 3;
        info.m_bIsSystemDisk = system ? 1 : 0;
        VirDiskText::CopyFixed(info.m_szName, utf82ws(file));
        VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(Boot(file)));
        ASSERT_EQ(Disks().AddLun(info, nullptr), 0);
    }
    Reports m_Reports;
    std::vector<SessionPtr> m_Cached;
};

// ---- jobs from JSON ---------------------------------------------------------------------

TEST_F(JobsTest, JsonCommandsBuildJobsInBothForms)
{
    const std::string longName(300, 'n');
    const struct
    {
        std::string json;
        uint32_t disk, computer;
        uint8_t newPoint;
        std::wstring name;
    } cases[] = {
        {R"({"SystemDiskID":5,"ComputerID":7,"NewRestorePoint":1,"Name":"Base"})", 5, 7, 1, L"Base"},
        // Any letter case; a longer name that begins with a key is not it.
        {R"({"systemdiskid":"6","COMPUTERID":8,"ComputerIDs":9,"computerid2":3})", 6, 8, 0, L""},
        // A later duplicate wins; other members are ignored.
        {R"({"ComputerID":1,"ComputerID":2,"Other":{"ComputerID":4}})", 0, 2, 0, L""},
        {R"({"Name":")" + longName + R"("})", 0, 0, 0, std::wstring(259, L'n')},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json);
        rapidjson::Document rapid;
        rapid.Parse(c.json.c_str());
        const boost::json::value parsed = boost::json::parse(c.json);
        const Job fromRapid = Server().JsonCommandToWritebackCommand(rapid, 4);
        const Job fromBoost = Server().JsonCommandToWritebackCommand(parsed, 0, "tok-1");
        ASSERT_TRUE(fromRapid && fromBoost);
        for (const Job& job : {fromRapid, fromBoost})
        {
            EXPECT_EQ(job->m_Para.m_nSize, 1088u);
            EXPECT_EQ(job->m_Para.SystemDiskID, c.disk);
            EXPECT_EQ(job->m_Para.ComputerID, c.computer);
            EXPECT_EQ(job->m_Para.NewRestorePoint, c.newPoint);
            EXPECT_EQ(std::wstring(job->m_Para.Name), c.name);
            EXPECT_EQ(job->m_Para.PersonalID, 0u);
        }
        EXPECT_EQ(fromRapid->m_Para.WriteType, 4);
        EXPECT_EQ(fromRapid->m_Para.Callback, nullptr);  // reports to nobody
        EXPECT_EQ(fromRapid->m_Para.ListenerToken, 0u);
        EXPECT_EQ(fromBoost->m_Para.WriteType, 0);
        EXPECT_EQ(fromBoost->m_Para.Callback, &CiSCSIServer::onsavedisk_callbackfun);
        EXPECT_EQ(fromBoost->m_Para.CallbackContext, &Server());
        EXPECT_STREQ(reinterpret_cast<const char*>(fromBoost->m_Para.ListenerToken), "tok-1");
    }
    rapidjson::Document array;
    array.Parse("[1,2]");
    EXPECT_FALSE(Server().JsonCommandToWritebackCommand(array, 0));
    EXPECT_FALSE(Server().JsonCommandToWritebackCommand(boost::json::value(3), 0, ""));
    boost::json::object reply;
    EXPECT_EQ(Server().SaveWriteBack(boost::json::value("x"), reply, "", 0), 0);
    EXPECT_EQ(Server().QueryWriteBack(boost::json::value(1), reply, 0), 0);
    EXPECT_EQ(Server().CancelWriteBack(array, 0), 0);
    EXPECT_EQ(Server().WriteBackCount(), 0u);
}

// A web job's reports go to the listener holding its token, each a notice
// of its own kind.
TEST_F(JobsTest, WebJobReportsReachTheListenerWithTheirToken)
{
    std::mutex m;
    std::vector<std::pair<boost::json::object, std::string>> sent;
    Server().SetJobNoticeSink([&](const boost::json::object& notice, const std::string& token) {
        std::lock_guard<std::mutex> lock(m);
        sent.emplace_back(notice, token);
    });
    for (int kind : {0, 4})
    {
        const Job job = Server().JsonCommandToWritebackCommand(boost::json::parse(R"({"SystemDiskID":3})"), kind,
                                                               "listener-" + std::to_string(kind));
        job->m_Status.Reset(job->m_Para);
        job->m_Status.Percent = 42;
        job->Report();
    }
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second, "listener-0");
    EXPECT_EQ(sent[0].first.at("command"), "querywritebackresponse");
    EXPECT_EQ(sent[0].first.at("requestcommand"), "querywriteback");
    EXPECT_EQ(sent[0].first.at("message"), "success request command : querywriteback");
    EXPECT_EQ(sent[1].second, "listener-4");
    EXPECT_EQ(sent[1].first.at("command"), "querycompressresponse");
    EXPECT_EQ(sent[1].first.at("message"), "success request command : querycompress");
    for (const auto& s : sent)
    {
        EXPECT_EQ(s.first.at("status"), 0);
        EXPECT_EQ(s.first.at("serverid"), 0);
        EXPECT_EQ(s.first.at("total"), 42);
        EXPECT_EQ(s.first.at("rows").at("SystemDiskID"), 3);
    }
}

// ---- the administrator's save ------------------------------------------------------------

// Into the disk itself, on an image of our code and one of qemu-img: the
// disk reads as a reference raw patched with the written sectors; the
// other sectors of a partly written block keep the disk's bytes.
TEST_F(JobsTest, SaveIntoTheDiskEqualsTheReferencePatchedWithTheCachedSectors)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    AddBase(1);
    ASSERT_EQ(RunPeer("qemu-img create -q -f vpc -o subformat=dynamic " + Quote(Boot("q.vhd")) + " 32M").status, 0);
    AddDisk(2, "q.vhd", true);
    for (uint32_t id : {1u, 2u})
    {
        SCOPED_TRACE(id);
        const SessionPtr pc = id == 1 ? m_Pc7 : m_Pc8;
        const std::string image = FileOf(id);
        // The disk's own bytes in block 3 first.
        {
            auto block = std::make_shared<CSector4K>();
            block->ClearData(true);
            std::memset(block->GetDataPtrForWrite(), 0x11, CSector4K::kBlockSize);
            block->m_BlockNum = 3;
            std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
            ASSERT_TRUE(Disks().GetLun(id)->Write(block, 128, nullptr, false));
            Disks().GetLun(id)->WriteEnd(false, nullptr);
        }
        const std::string reference = image + ".ref.raw", after = image + ".raw";
        ASSERT_EQ(RunPeer("qemu-img convert -O raw " + Quote(image) + " " + Quote(reference)).status, 0);
        ASSERT_TRUE(PatchAt(reference, 3 * kBlock, std::string(kBlock / 2, char(kFill))));

        const auto unit = CacheOn(pc, id);
        const std::string cache = CacheFileOf(unit);
        ASSERT_TRUE(IsFile(fs::path(cache)));
        m_Reports.got.clear();
        ASSERT_EQ(Server().SaveWriteBack(&SaveJob(id, pc->m_nID)->m_Para), 1);
        ASSERT_TRUE(JobsEnded());
        DrainJobPool(Server());
        ASSERT_EQ(RunPeer("qemu-img convert -O raw " + Quote(image) + " " + Quote(after)).status, 0);
        EXPECT_EQ(RunPeer("cmp " + Quote(reference) + " " + Quote(after)).status, 0);
        EXPECT_FALSE(IsFile(fs::path(cache)));
        EXPECT_FALSE(IsFile(CFileIndex::GenIndexFilePath(fs::path(cache))));
        boost::mutex::scoped_lock lock(m_Server->m_Option.m_Mutex);
        const auto record = m_Server->m_Option.GetSubItem(OPTSUB_Luns, id);
        ASSERT_TRUE(record.first);
        EXPECT_EQ(record.second->GetItemDataVal(CListDataDisk::kLastWriteTime), Disks().GetLun(id)->GetLastWriteTime());
        fs::remove(reference);
        fs::remove(after);
    }
    EXPECT_EQ(PendingSaves(m_Pc7), 0u);
    EXPECT_EQ(PendingSaves(m_Pc8), 0u);
}

TEST_F(JobsTest, SaveIntoANewRestorePointNamesItsFileAndSwitchesTheComputer)
{
    AddBase(1);
    for (const char* f : {"Base.vhd", "Base(1).vhd"})
        std::ofstream(Boot(f)) << "x";
    const struct
    {
        std::wstring name;
        std::string file;  // a pattern
    } cases[] = {
        {L"Base", "Base\\(2\\)\\.vhd"},
        {L"a/b", "ab\\.vhd"},
        {L"", "20240102T030405\\.vhd"},  // the injected clock's local time
    };
    Disks().SetClock([] {
        std::tm local{};
        local.tm_year = 2024 - 1900;
        local.tm_mon = 0;
        local.tm_mday = 2;
        local.tm_hour = 3;
        local.tm_min = 4;
        local.tm_sec = 5;
        local.tm_isdst = -1;
        return std::mktime(&local);
    });
    uint32_t id = 20;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        ++id;
        const SessionPtr pc = Computer(id, (L"00:11:22:33:44:" + std::to_wstring(id)).c_str());
        const auto unit = CacheOn(pc, 1);
        const std::string cache = CacheFileOf(unit);
        const std::set<std::string> before = BootFiles();
        ASSERT_EQ(Server().SaveWriteBackUser(SaveJob(1, pc->m_nID, true, c.name)), 1);
        ASSERT_TRUE(JobsEnded());
        std::vector<std::string> added;
        for (const std::string& f : BootFiles())
            if (!before.count(f) && fs::path(f).extension() == ".vhd")
                added.push_back(f);
        ASSERT_EQ(added.size(), 1u);
        EXPECT_TRUE(std::regex_match(added[0], std::regex(c.file))) << added[0];
        const std::wstring system = System(pc);
        const uint32_t point = static_cast<uint32_t>(std::stoul(system));
        EXPECT_EQ(Disks().GetParentID(point), 1u);
        EXPECT_EQ(fs::path(FileOf(point)).filename().string(), added[0]);
        EXPECT_EQ(ByteOfBlock3(point), kFill);
        EXPECT_NE(ByteOfBlock3(1), kFill);
        EXPECT_FALSE(IsFile(fs::path(cache)));
        // One final report, the outcome, after the last step.
        const auto reports = m_Reports.All();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(m_Reports.Finals(), 1u);
        EXPECT_EQ(reports.back().final, 1);
        EXPECT_EQ(reports.back().result, 1);
        m_Reports.got.clear();
        Leave(pc);
    }
}

TEST_F(JobsTest, RefusedSavesLogTheirLineAndLeaveNothing)
{
    AddBase(1);
    AddBase(4);
    AddChild(4, 40);
    AddBase(5);
    MakeDataDisk();
    const auto unit = CacheOn(m_Pc7, 1);
    {
        boost::mutex::scoped_lock lock(m_Pc7->m_Mutex);
        m_Pc7->m_sSystemDiskIDs = L"1";
    }
    const std::set<std::string> files = BootFiles();
    const struct
    {
        uint32_t disk, computer;
        bool newPoint;
        const char* line;
    } cases[] = {
        {99, 7, false, "SaveWriteBack Error: Disk ID(99) cann't open!"},
        {3, 7, true, "SaveWriteBack Error: No system disk, Disk ID(3"},
        {4, 7, false, "SaveWriteBack Error: Disk HaveChild, Disk ID:4"},
        {1, 42, true, "SaveWriteBack Error: User ID(42) is not exist!"},
        {1, 8, true, "SaveWriteBack Error: User ID(8) is not exist!"},  // mode 0
        {5, 7, true, "SaveWriteBack Error: Write cache of Disk ID(5) is not exist!"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Server().SaveWriteBackUser(SaveJob(c.disk, c.computer, c.newPoint)), 0);
        EXPECT_NE(LogText().find(c.line), std::string::npos);
        EXPECT_EQ(Server().WriteBackCount(), 0u);
        EXPECT_EQ(BootFiles(), files);  // a new restore point made on the way is gone
        EXPECT_EQ(PendingSaves(m_Pc7), 0u);
    }
    EXPECT_TRUE(IsFile(fs::path(CacheFileOf(unit))));
    Server().Stop();
    EXPECT_EQ(Server().SaveWriteBackUser(SaveJob(1, 7)), 0);
}

// One job per key: an equal request is refused while the first runs and
// taken after its end; a query reads its progress, 100 once it ended; a
// cancel gives Abort 1 and then one final report with Result 0.
TEST_F(JobsTest, CancelQueryAndOneJobPerKey)
{
    AddBase(1);
    const auto unit = CacheOn(m_Pc7, 1);
    const std::string cache = CacheFileOf(unit);
    Gate gate;
    Server().SetJobFault([&](const char* step) {
        if (std::string(step) == "start")
            gate.Enter();
        return false;
    });
    const Job job = SaveJob(1, 7);
    ASSERT_EQ(Server().SaveWriteBackUser(job), 1);
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_EQ(Server().SaveWriteBackUser(SaveJob(1, 7)), 0);
    EXPECT_EQ(PendingSaves(m_Pc7), 101u);  // only the running job's

    const auto key = boost::json::parse(R"({"SystemDiskID":1,"ComputerID":"7"})");
    rapidjson::Document rapidKey;
    rapidKey.Parse(R"({"systemdiskid":1,"computerid":7})");
    boost::json::object reply;
    EXPECT_EQ(Server().QueryWriteBack(key, reply, 0), 1);
    EXPECT_EQ(reply.at("total"), 0);
    EXPECT_EQ(reply.at("rows").at("ComputerID"), 7);
    EXPECT_EQ(Server().CancelWriteBack(boost::json::parse(R"({"SystemDiskID":1,"ComputerID":7})"), reply, 4), 0);
    reply.clear();
    EXPECT_EQ(Server().CancelWriteBack(key, reply, 0), 1);
    EXPECT_TRUE(reply.contains("rows"));
    gate.Open();
    ASSERT_TRUE(JobsEnded());
    ASSERT_TRUE(WaitUntil([&] { return m_Reports.Finals() == 1; }));
    const auto reports = m_Reports.All();
    EXPECT_EQ(reports.back().final, 1);
    EXPECT_EQ(reports.back().result, 0);
    EXPECT_EQ(reports.back().abort, 1);
    EXPECT_EQ(m_Reports.Finals(), 1u);

    reply.clear();
    EXPECT_EQ(Server().QueryWriteBack(key, reply, 0), 1);
    EXPECT_EQ(reply.at("total"), 100);
    rapidjson::Document rapidReply;
    EXPECT_EQ(Server().QueryWriteBack(rapidKey, rapidReply, 0), 1);
    EXPECT_EQ(rapidReply["savepercent"].GetUint(), 100u);
    EXPECT_EQ(Server().CancelWriteBack(rapidKey, 0), 0);

    // The cancelled save kept the super-user cache: the same save again.
    EXPECT_TRUE(IsFile(fs::path(cache)));
    EXPECT_NE(ByteOfBlock3(1), kFill);
    Server().SetJobFault(nullptr);
    m_Reports.got.clear();
    rapidjson::Document start;
    start.Parse(R"({"SystemDiskID":1,"ComputerID":7})");
    EXPECT_EQ(Server().SaveWriteBack(start, 0), 1);
    ASSERT_TRUE(JobsEnded());
    EXPECT_EQ(ByteOfBlock3(1), kFill);
    EXPECT_FALSE(IsFile(fs::path(cache)));
    EXPECT_EQ(PendingSaves(m_Pc7), 0u);
}

// Each step failing once, and a handler that throws: the writes stay in
// the cache, the computer stays on its disk, nothing new is left in the
// tree, the key is free and the files of the disk are as they were.
TEST_F(JobsTest, AFailedOrThrowingStepKeepsTheCacheAndFreesTheKey)
{
    AddBase(1);
    const std::string base = FileOf(1);
    const std::string baseSha = Sha256File(fs::path(base));
    const struct
    {
        const char* step;
        bool newPoint;
        bool throws;
    } cases[] = {
        {"copy", true, false}, {"tree", true, false}, {"switch", true, false}, {"start", true, true},
        {"start", false, true},
    };
    uint32_t id = 30;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.step) + (c.newPoint ? " new" : " disk") + (c.throws ? " throw" : ""));
        ++id;
        const SessionPtr pc = Computer(id, (L"00:11:22:33:44:" + std::to_wstring(id)).c_str());
        const auto unit = CacheOn(pc, 1);
        const std::string cache = CacheFileOf(unit);
        const std::string cacheSha = Sha256File(fs::path(cache));
        const std::set<std::string> files = BootFiles();
        Server().SetJobFault([&](const char* step) {
            if (std::string(step) != c.step)
                return false;
            if (c.throws)
                throw std::runtime_error("injected");
            return true;
        });
        m_Reports.got.clear();
        ASSERT_EQ(Server().SaveWriteBackUser(SaveJob(1, pc->m_nID, c.newPoint)), 1);
        ASSERT_TRUE(JobsEnded());
        ASSERT_TRUE(WaitUntil([&] { return m_Reports.Finals() == 1; }));
        EXPECT_EQ(m_Reports.All().back().result, 0);
        EXPECT_EQ(System(pc), L"1");
        EXPECT_EQ(BootFiles(), files);
        EXPECT_EQ(Disks().HaveChild(1), 0);
        EXPECT_EQ(Sha256File(fs::path(base)), baseSha);
        EXPECT_EQ(Sha256File(fs::path(cache)), cacheSha);
        EXPECT_EQ(PendingSaves(pc), 0u);
        // Free again: the same save now goes through.
        Server().SetJobFault(nullptr);
        ASSERT_EQ(Server().SaveWriteBackUser(SaveJob(1, pc->m_nID, true)), 1);
        ASSERT_TRUE(JobsEnded());
        EXPECT_NE(System(pc), L"1");
        EXPECT_FALSE(IsFile(fs::path(cache)));
        const uint32_t point = static_cast<uint32_t>(std::stoul(System(pc)));
        EXPECT_EQ(ByteOfBlock3(point), kFill);
        Leave(pc);
        ASSERT_EQ(Server().DelLun(point, true, true, 0, nullptr, nullptr), ERRORSTATUS_SUCCESS);
        EXPECT_EQ(Sha256File(fs::path(base)), baseSha);
    }
}

// A file system of its own, filled up but for `spare` bytes: the writes
// that need more fail as on a full disk. Unmounted lazily: the core may
// still hold its files open.
class CSmallFs
{
public:
    explicit CSmallFs(const fs::path& dir) : m_Dir(dir)
    {
        fs::create_directories(dir);
        m_bMounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m") == 0;
    }
    ~CSmallFs()
    {
        if (m_bMounted)
            ::umount2(m_Dir.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_bMounted; }
    bool Fill(uint64_t spare)
    {
        struct statvfs st{};
        if (::statvfs(m_Dir.c_str(), &st) != 0)
            return false;
        const uint64_t free = uint64_t(st.f_bavail) * st.f_frsize;
        if (free <= spare)
            return true;
        std::ofstream f((m_Dir / "filler").string(), std::ios::binary | std::ios::app);
        const std::string chunk(4096, 'f');
        for (uint64_t left = free - spare; left > 0 && f; left -= std::min<uint64_t>(left, chunk.size()))
            f.write(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, chunk.size())));
        return bool(f);
    }
    void Empty() { fs::remove(m_Dir / "filler"); }

private:
    fs::path m_Dir;
    bool m_bMounted = false;
};

// A target write that really fails (its file system is full), once, into
// the disk and into a new restore point: the writes stay in the cache, the
// computer stays on its disk, no restore point is left, the key is free,
// the other files are as they were; with room again the same save goes in.
TEST_F(JobsTest, ATargetWriteFailingOnAFullDiskKeepsTheCache)
{
    CSmallFs small(m_Dir / "small");
    if (!small.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string image = (m_Dir / "small" / "full.vhd").string();
    ASSERT_EQ(ORVANEDISK_Create_VHD(Server(), utf82ws(image).c_str(), 32 * kMiB), 1);
    {
        _virdiskinfo info;
        info.m_dwID = 1;
        info.m_byType = 3;
        info.m_bIsSystemDisk = 1;
        VirDiskText::CopyFixed(info.m_szName, L"full");
        VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(image));
        ASSERT_EQ(Disks().AddLun(info, nullptr), 0);
    }
    auto hashes = [&] {
        std::map<std::string, std::string> all;
        for (const fs::path& dir : {m_Dir / "boot", m_Dir / "small"})
            for (const auto& e : fs::directory_iterator(dir))
                if (fs::is_regular_file(e.path()) && e.path().filename() != "filler")
                    all[e.path().string()] = Sha256File(e.path());
        return all;
    };
    uint32_t id = 50;
    for (bool newPoint : {false, true})
    {
        SCOPED_TRACE(newPoint ? "new restore point" : "into the disk");
        ++id;
        const SessionPtr pc = Computer(id, (L"00:11:22:33:44:" + std::to_wstring(id)).c_str());
        const uint8_t fill = newPoint ? 0x5C : kFill;
        const uint8_t before = ByteOfBlock3(1);
        const auto unit = CacheOn(pc, 1, fill);
        const std::string cache = CacheFileOf(unit);
        ASSERT_TRUE(IsFile(fs::path(cache)));
        ASSERT_NE(fs::path(cache).parent_path(), m_Dir / "small");
        // Room for a new restore point's head, not for a batch of data blocks.
        ASSERT_TRUE(small.Fill(16 * 1024));
        const auto files = hashes();
        m_Reports.got.clear();
        ASSERT_EQ(Server().SaveWriteBackUser(SaveJob(1, pc->m_nID, newPoint)), 1);
        ASSERT_TRUE(JobsEnded());
        ASSERT_TRUE(WaitUntil([&] { return m_Reports.Finals() == 1; }));
        EXPECT_EQ(m_Reports.All().back().result, 0);
        EXPECT_NE(LogText().find("SaveWriteBack Error: Write to Downdisk have error!"), std::string::npos);
        EXPECT_EQ(System(pc), L"1");
        EXPECT_EQ(Disks().HaveChild(1), 0);
        EXPECT_EQ(PendingSaves(pc), 0u);
        EXPECT_EQ(ByteOfBlock3(1), before);
        // The cache and every file but the target as they were; the target
        // of a new restore point is gone.
        auto after = hashes();
        if (!newPoint)
        {
            after.erase(image);
            auto kept = files;
            kept.erase(image);
            EXPECT_EQ(after, kept);
        }
        else
            EXPECT_EQ(after, files);

        small.Empty();
        m_Reports.got.clear();
        ASSERT_EQ(Server().SaveWriteBackUser(SaveJob(1, pc->m_nID, newPoint)), 1);
        ASSERT_TRUE(JobsEnded());
        EXPECT_FALSE(IsFile(fs::path(cache)));
        const uint32_t on = static_cast<uint32_t>(std::stoul(System(pc)));
        EXPECT_EQ(on == 1, !newPoint);
        EXPECT_EQ(ByteOfBlock3(on), fill);
        Leave(pc);
        if (newPoint)
            ASSERT_EQ(Server().DelLun(on, true, true, 0, nullptr, nullptr), ERRORSTATUS_SUCCESS);
    }
}

// ---- client commands of the jobs -----------------------------------------------------------

// Each report used to be a post of its own: a job's progress could pass its end.
TEST_F(JobsTest, ReportsReachTheClientInTheOrderMade)
{
    auto client = Client(L"00:11:22:33:44:07");
    client->Take();
    constexpr uint64_t kRounds = 500;
    _writebackstatus status;
    status.ComputerID = 7;
    status.ListenerToken = 1;
    for (uint64_t r = 0; r < kRounds; ++r)
    {
        status.Final = 0;
        status.Percent = static_cast<uint32_t>(r);
        Server().OnSaveWriteBackAuto_Callback(&status);
        status.Final = 1;
        status.Result = static_cast<int32_t>(r & 1);
        Server().OnSaveWriteBackAuto_Callback(&status);
    }
    ASSERT_TRUE(WaitUntil([&] { return Count(*client, CiSCSIServer::SAVECMD_SAVE_PROGRESS, kRounds - 1) > 0; },
                          std::chrono::seconds(30)));
    DrainJobPool(Server());
    uint64_t lastProgress = 0;
    int ends = 0;
    bool ordered = true;
    for (const auto& [type, param] : Commands(*client))
    {
        if (type == CiSCSIServer::SAVECMD_SAVE_PROGRESS)
        {
            ordered = ordered && (param >= lastProgress);
            lastProgress = param;
        }
        else if (type == CiSCSIServer::SAVECMD_SAVE_END)
        {
            // The end of round r carries r & 1 and comes after r's progress.
            ordered = ordered && param == (lastProgress & 1);
            ++ends;
        }
    }
    EXPECT_TRUE(ordered);
    EXPECT_GT(ends, 0);
}

// Automatic saves of four blocks each, one after another, each answered
// once the client heard its end and its restore point deleted again: the
// client hears every save's progress rise to 100, then its end, then the
// answer's; never a progress report after the end it belongs before.
TEST_F(JobsTest, ProgressNeverFollowsItsEndOverAThousandSaves)
{
    AddBase(1);
    auto client = Client(L"00:11:22:33:44:07");
    client->Take();
    constexpr int kSaves = 1000;
    for (int i = 0; i < kSaves; ++i)
    {
        SetSystem(m_Pc7, L"1");
        {
            boost::mutex::scoped_lock lock(m_Pc7->m_Mutex);
            m_Pc7->ChangeSuperUser(3, 1, L"evening");
            ASSERT_EQ(m_Pc7->OpenLunManager(0), 1);
            const std::shared_ptr<CSCSILun> unit = m_Pc7->LunManager()->GetWriteCacheDisk(1);
            ASSERT_TRUE(unit && unit->GetDisk());
            for (uint32_t n = 3; n < 7; ++n)
            {
                auto block = std::make_shared<CSector4K>();
                block->ClearData(true);
                std::memset(block->GetDataPtrForWrite(), int(i & 0xFF), CSector4K::kBlockSize);
                block->m_BlockNum = n;
                std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
                ASSERT_TRUE(unit->GetDisk()->Write(block, 128, nullptr, false));
            }
            m_Pc7->CloseLunManager(1);
        }
        ASSERT_TRUE(WaitUntil([&] { return Server().ConfirmJobs().size() == 1; })) << i;
        const uint32_t point = Server().ConfirmJobs().back()->m_Para.SystemDiskID;
        ASSERT_TRUE(WaitUntil([&] { return Count(*client, CiSCSIServer::SAVECMD_SAVE_END, 1) == size_t(i) + 1; }))
            << i;
        // Acknowledged as a client program does: a link that says nothing is closed after a while.
        client->Send(CLIENT_MSG_COMMAND_ACK, 1, CiSCSIServer::SAVECMD_SAVE_END);
        EXPECT_EQ(Server().SaveWriteBackRestoreAuto(7, point), 0);  // kept: no level limit
        ASSERT_TRUE(Server().ConfirmJobs().empty()) << i;
        ASSERT_TRUE(JobsEnded()) << i;
        SetSystem(m_Pc7, L"1");
        ASSERT_EQ(Server().DelLun(point, true, true, 0, nullptr, nullptr), ERRORSTATUS_SUCCESS) << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return Count(*client, CiSCSIServer::SAVECMD_MERGE_END, 1) == kSaves; },
                          std::chrono::seconds(30)));
    DrainJobPool(Server());
    const auto commands = Commands(*client);
    const std::vector<std::pair<uint64_t, uint64_t>> one = {
        {CiSCSIServer::SAVECMD_SAVE_PROGRESS, 25}, {CiSCSIServer::SAVECMD_SAVE_PROGRESS, 50},
        {CiSCSIServer::SAVECMD_SAVE_PROGRESS, 75}, {CiSCSIServer::SAVECMD_SAVE_PROGRESS, 100},
        {CiSCSIServer::SAVECMD_SAVE_END, 1},       {CiSCSIServer::SAVECMD_MERGE_END, 1}};
    ASSERT_EQ(commands.size(), one.size() * kSaves);
    for (size_t i = 0; i < commands.size(); ++i)
        ASSERT_EQ(commands[i], one[i % one.size()]) << "command " << i;
}

// The save's entry on the confirmation list is made before its end is
// reported: an answer sent the moment 15 arrives is taken.
TEST_F(JobsTest, AnAnswerSentAsTheEndArrivesIsTaken)
{
    AddBase(1);
    SetSystem(m_Pc7, L"1");
    auto client = std::make_shared<CAnsweringClient>(m_Io, m_Sectors);
    client->m_fnPoint = [this] { return static_cast<uint32_t>(std::stoul(System(m_Pc7))); };
    client->socket().connect({boost::asio::ip::address_v4::loopback(), m_nClientPort});
    ASSERT_TRUE(client->StartRead());
    m_Clients.push_back(client);
    client->Send(3, 77, 5, 0, 0, ItemXml({L"", L"00:11:22:33:44:07", L"", L""}));
    ASSERT_TRUE(client->WaitCode(56));
    DrainJobPool(Server());
    {
        boost::mutex::scoped_lock lock(m_Pc7->m_Mutex);
        ASSERT_TRUE(m_Pc7->ChangeSuperUser(3, 1, L"now"));
        ASSERT_EQ(m_Pc7->OpenLunManager(0), 1);
        m_Pc7->CloseLunManager(1);
    }
    EXPECT_TRUE(WaitCommand(*client, CiSCSIServer::SAVECMD_MERGE_END, 1));
    EXPECT_NE(client->m_nAnswered.load(), 0u);
    EXPECT_TRUE(Server().ConfirmJobs().empty());
}

// ---- the stop ------------------------------------------------------------------------------

TEST_F(JobsTest, StopWaitsForARunningJobToEnd)
{
    AddBase(1);
    const auto unit = CacheOn(m_Pc7, 1);
    const std::string cache = CacheFileOf(unit);
    Gate gate;
    std::atomic<bool> stopped{false};
    Server().SetJobFault([&](const char* step) {
        if (std::string(step) == "start")
            gate.Enter();
        return false;
    });
    const Job job = SaveJob(1, 7);
    ASSERT_EQ(Server().SaveWriteBackUser(job), 1);
    ASSERT_TRUE(gate.WaitEntered());
    std::thread stopper([&] {
        Server().Stop();
        stopped = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return job->m_nAbort.load() == 1; }));
    EXPECT_FALSE(stopped.load());
    gate.Open();
    stopper.join();
    // Ended before the stop returned: its one report was made, the cache kept.
    EXPECT_EQ(m_Reports.Finals(), 1u);
    EXPECT_EQ(m_Reports.All().back().result, 0);
    EXPECT_TRUE(IsFile(fs::path(cache)));
}
}  // namespace
