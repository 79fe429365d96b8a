// A personal-user registry over a server core in a temporary program
// folder, with a sink that records every change notice and a log that is
// written into the folder.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/personal/PersonalManager.h"
#include "OrvaneDiskAPI/records/ChangeNoticeSink.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/OrvaneDiskAPI/personal/PersonalFixture.h"

class CRecordingSink final : public CChangeNoticeSink
{
public:
    struct Notice
    {
        std::string rows;  // serialised
        unsigned total;
        std::string response;
        std::string command;
    };
    void PostChangeNotice(const boost::json::value& rows, unsigned total, const std::string& response,
                          const std::string& command) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Notices.push_back({boost::json::serialize(rows), total, response, command});
    }
    std::vector<Notice> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::move(m_Notices);
    }
    size_t Count(const std::string& command)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        size_t n = 0;
        for (const Notice& notice : m_Notices)
            n += notice.command == command;
        return n;
    }
    // Every notice so far as one text, for scans.
    std::string All()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::string text;
        for (const Notice& notice : m_Notices)
            text += notice.rows + notice.response + notice.command + "\n";
        return text;
    }

private:
    std::mutex m_Mutex;
    std::vector<Notice> m_Notices;
};

class PersonalManagerFixture : public ::testing::Test
{
protected:
    static _personalinfo Info(const std::wstring& name, const std::wstring& password = L"pw",
                              const std::wstring& disk = L"")
    {
        _personalinfo info;
        wstringcopy(info.m_szName, _personalinfo::kTextChars, name);
        wstringcopy(info.m_szPassword, _personalinfo::kTextChars, password);
        wstringcopy(info.m_szPersonDisk, _personalinfo::kTextChars, disk);
        return info;
    }
    // Added through the registry; the new ID.
    uint32_t Add(const std::wstring& name, const std::wstring& password = L"pw", uint32_t typeID = 0)
    {
        _personalinfo info = Info(name, password);
        info.m_dwTypeID = typeID;
        EXPECT_EQ(m_Users.AddUser(&info, nullptr), 0) << ws2utf8(name);
        return info.m_dwID;
    }
    // Runs what the registry and the sessions posted to the two pools.
    void RunPosted()
    {
        for (const auto& pool : {m_Server.GetIOServicePool(), m_Server.GetJobPool()})
            for (size_t i = 0; i < pool->ServiceCount(); ++i)
            {
                auto& io = pool->GetIOService(i);
                io.restart();
                io.poll();
            }
    }

    CTempDir m_Tmp{"personal-manager"};
    CiSCSIServer m_Server{m_Tmp.path()};
    CLogCapture m_Log{m_Tmp.path()};
    CRecordingSink m_Sink;
    CPersonalManager m_Users{m_Server, m_Sink};
};
