// The core's status reports and its memory release: the record's size tag,
// the twelve dashboard keys (also while stopped and in the second JSON
// form), the CPU figure when the counters cannot be read, the throughput
// counts, a job's progress object, and the release at loads 95 and 96.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "tests/support/TestSupport.h"

namespace
{
const std::vector<std::string> kDashboardKeys = {"OnlineTime", "OnlineUser",  "TotalUser",      "ReadSpeed",
                                                 "ReadSize",   "WriteSize",   "CpuUseRate",     "CpuTemperature",
                                                 "AvailMemory", "TotalMemory", "Partitions",    "LastModify"};

// Collects member names in iteration order, so comparing the result with kDashboardKeys checks the
// order of the keys as well as the set; boost::json::object keeps insertion order.
std::vector<std::string> Keys(const boost::json::object& object)
{
    std::vector<std::string> keys;
    for (const auto& member : object)
        keys.emplace_back(member.key());
    return keys;
}

class ServerStatus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Replaces the core's memory probe so the figures are fixed: total 1000, free 1000 - load
        // * 10, load returned as is. At load 50 this gives 500 free, and at 96 it gives 40, the
        // value the release log line expects.
        m_Server.m_fnMemoryLoad = [this](unsigned long long& freeBytes, unsigned long long& totalBytes)
        {
            totalBytes = 1000;
            freeBytes = 1000 - m_nLoad * 10;
            return m_nLoad;
        };
    }
    CTempDir m_Dir;
    CiSCSIServer m_Server{m_Dir.path()};
    int m_nLoad = 50;
};

TEST_F(ServerStatus, RecordWithAnotherSizeTagIsRefusedUntouched)
{
    // Tags just below and above the accepted one, and zero. Each call must return 0 and leave the
    // record as it was, which the 77 and 99 sentinels show.
    for (uint32_t tag : {63u, 65u, 0u})
    {
        _serverstatus record;
        record.m_dwSize = tag;
        record.m_dwOnlineUser = 77;
        record.m_nTotalMemory = 99;
        EXPECT_EQ(m_Server.GetStatus(&record), 0) << tag;
        EXPECT_EQ(record.m_dwOnlineUser, 77u);
        EXPECT_EQ(record.m_nTotalMemory, 99u);
    }
    // A null record is refused the same way, with no dereference.
    EXPECT_EQ(m_Server.GetStatus(static_cast<_serverstatus*>(nullptr)), 0);
}

// Relies on a default-constructed record carrying the accepted size tag.
TEST_F(ServerStatus, RecordOfSixtyFourIsFilledButForTheTemperature)
{
    _serverstatus record;
    // The 0xEEEE sentinels prove these fields are overwritten with the real zero counts. The
    // preset temperature of 41 must survive, because this form does not fill it.
    record.m_dwOnlineUser = record.m_dwTotalUser = record.m_dwReadSpeed = 0xEEEE;
    record.m_nReadSize = record.m_nWriteSize = 0xEEEE;
    record.m_dwCpuTemperature = 41;
    // The start time is copied unchanged into m_tOnlineTime.
    m_Server.m_nStartTime = 1700000000;
    ASSERT_EQ(m_Server.GetStatus(&record), 1);
    EXPECT_EQ(record.m_dwOnlineUser, 0u);
    EXPECT_EQ(record.m_dwTotalUser, 0u);
    EXPECT_EQ(record.m_nReadSize, 0u);
    EXPECT_EQ(record.m_nWriteSize, 0u);
    EXPECT_EQ(record.m_tOnlineTime, 1700000000);
    EXPECT_EQ(record.m_dwCpuTemperature, 41u);
    EXPECT_EQ(record.m_nTotalMemory, 1000u);
    EXPECT_EQ(record.m_nAvailMemory, 500u);

    // Every disk's meters feed the core's.
    CDiskLog disk;
    // Chaining the disk's log to the core passes each disk count up to it. The figures are in
    // 512-byte units: LogRead(1024) yields 1024 * 512 = 524288 and LogWrite(8) yields 8 * 512 =
    // 4096.
    disk.m_pNextLog = &m_Server;
    disk.LogRead(1024);
    disk.LogWrite(8);
    ASSERT_EQ(m_Server.GetStatus(&record), 1);
    EXPECT_EQ(record.m_nReadSize, 524288u);
    EXPECT_EQ(record.m_nWriteSize, 4096u);
}

TEST_F(ServerStatus, DashboardHasTwelveKeysInOrderInBothFormsAndWhileStopped)
{
    boost::json::object live;
    // In the live form, Partitions is a string and CpuTemperature is 0, while TotalMemory comes
    // from the probe.
    ASSERT_EQ(m_Server.GetStatus(live), 1);
    EXPECT_EQ(Keys(live), kDashboardKeys);
    EXPECT_TRUE(live["Partitions"].is_string());
    EXPECT_EQ(live["CpuTemperature"].as_uint64(), 0u);
    EXPECT_EQ(live["TotalMemory"].as_uint64(), 1000u);

    boost::json::object stopped;
    // The stopped form must overwrite keys already present: the 5 here has to become an empty
    // string.
    stopped["Partitions"] = 5;  // an earlier value is replaced
    // Static, so a stopped core's dashboard needs no server object. Every value is 0 except
    // Partitions.
    ASSERT_EQ(CiSCSIServer::GetStopedStatus(stopped), 1);
    EXPECT_EQ(Keys(stopped), kDashboardKeys);
    for (const auto& member : stopped)
    {
        if (member.key() == "Partitions")
            EXPECT_EQ(member.value().as_string(), "");
        else
            EXPECT_EQ(member.value().to_number<int64_t>(), 0) << member.key();
    }

    rapidjson::Document document;
    document.SetObject();
    // The rapidjson form must produce the same twelve keys in the same order.
    ASSERT_EQ(m_Server.GetStatus(document, document.GetAllocator()), 1);
    std::vector<std::string> keys;
    for (const auto& member : document.GetObject())
        keys.emplace_back(member.name.GetString());
    EXPECT_EQ(keys, kDashboardKeys);
    EXPECT_EQ(document["TotalMemory"].GetUint64(), 1000u);
}

TEST_F(ServerStatus, UnreadableCpuCountersShowAsAllBitsSet)
{
    {
        // The counters are swapped under m_CpuMutex, the lock the core holds while it samples
        // them.
        std::lock_guard<std::mutex> lock(m_Server.m_CpuMutex);
        EXPECT_FALSE(m_Server.m_CPUUseRate.Initialize((m_Dir / "no-stat").c_str()));
    }
    boost::json::object out;
    ASSERT_EQ(m_Server.GetStatus(out), 1);
    // When the counters cannot be read, the rate shows as 4294967295, a 32-bit value with all bits
    // set, rather than as 0.
    EXPECT_EQ(out["CpuUseRate"].as_uint64(), 4294967295u);

    // A readable source gives a percentage again.
    WriteText(m_Dir / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
    {
        std::lock_guard<std::mutex> lock(m_Server.m_CpuMutex);
        ASSERT_TRUE(m_Server.m_CPUUseRate.Initialize((m_Dir / "stat").c_str()));
    }
    // Traced in the /proc/stat layout: the first sample has busy 100 + 100 and total 1000, and the
    // second has busy 150 + 150 and total 1200. Busy rises by 100 out of a total rise of 200,
    // which gives 50 percent.
    WriteText(m_Dir / "stat", "cpu  150 0 150 900 0 0 0 0 0 0\n");
    ASSERT_EQ(m_Server.GetStatus(out), 1);
    EXPECT_EQ(out["CpuUseRate"].as_uint64(), 50u);
}

TEST_F(ServerStatus, JobProgressGoesIntoRowsAndTotal)
{
    _writebackstatus status;
    status.SystemDiskID = 3;
    status.ComputerID = 9;
    status.Percent = 40;
    status.Final = 1;
    status.WriteType = 4;
    status.CurSaveSize = 400;
    status.TotalSaveSize = 1000;
    boost::json::object out;
    // A rows array that is already present must be replaced by the progress object.
    out["rows"] = boost::json::array{1, 2};
    out["command"] = "x";
    CiSCSIServer::WriteStatusToJsonFormat(&status, out);
    ASSERT_TRUE(out["rows"].is_object());
    const boost::json::object& rows = out["rows"].as_object();
    EXPECT_EQ(rows.at("Percent").as_uint64(), 40u);
    EXPECT_EQ(rows.at("SystemDiskID").as_uint64(), 3u);
    EXPECT_EQ(rows.at("ComputerID").as_uint64(), 9u);
    EXPECT_EQ(rows.at("Final").as_int64(), 1);
    EXPECT_EQ(rows.at("WriteType").as_uint64(), 4u);
    EXPECT_EQ(rows.at("TotalSaveSize").as_uint64(), 1000u);
    // total is 40. Percent and 400 of 1000 both give 40, so this check cannot tell which one it
    // comes from.
    EXPECT_EQ(out["total"].as_uint64(), 40u);

    boost::json::object untouched{{"command", "y"}};
    // A null status leaves the object exactly as it was.
    CiSCSIServer::WriteStatusToJsonFormat(nullptr, untouched);
    EXPECT_EQ(untouched, (boost::json::object{{"command", "y"}}));
}

TEST_F(ServerStatus, ComputerStatusOfAnEmptyListAnswersEveryComputer)
{
    for (uint32_t id : {1u, 2u, 3u})
    {
        auto session = std::make_shared<CiSCSISession>(m_Server);
        session->AddFromDHCP(id, L"pc" + std::to_wstring(id), CMac(), 0x0A000000 + id, 0);
        // AddSession returns 1 for each new session; the three sessions become the core's total
        // user count.
        ASSERT_EQ(m_Server.m_ConnectManager.AddSession(session), 1);
    }
    boost::json::object all;
    // An empty id list answers every registered computer. A semicolon list such as "3;1" answers
    // only the ids it names.
    ASSERT_EQ(m_Server.GetComputerStatus(all, L""), 1);
    ASSERT_TRUE(all["rows"].is_array());
    EXPECT_EQ(all["rows"].as_array().size(), 3u);
    boost::json::object some;
    ASSERT_EQ(m_Server.GetComputerStatus(some, L"3;1"), 1);
    EXPECT_EQ(some["rows"].as_array().size(), 2u);

    _serverstatus record;
    ASSERT_EQ(m_Server.GetStatus(&record), 1);
    EXPECT_EQ(record.m_dwTotalUser, 3u);
}

TEST_F(ServerStatus, MemoryIsReleasedAboveNinetyFivePercentOnly)
{
    m_Server.m_Log.StartLog(m_Dir.path(), L"iSCSIlog");
    // The tick count appears in the warning as "times :42".
    m_Server.m_nTickCount = 42;
    m_nLoad = 95;
    // At load 95 the call still returns 1 but writes no warning, so the release starts only above
    // 95.
    EXPECT_EQ(m_Server.ReleaseMemory(), 1);
    EXPECT_EQ(ReadFolderText(m_Dir.path()).find("ReleaseMemory"), std::string::npos);
    m_nLoad = 96;
    EXPECT_EQ(m_Server.ReleaseMemory(), 1);
    EXPECT_NE(ReadFolderText(m_Dir.path())
                  .find("ReleaseMemory, warning memory load:96, avail memory:40, total memory:1000, times :42\r\n\r\n"),
              std::string::npos)
        << ReadFolderText(m_Dir.path());
}
}  // namespace
