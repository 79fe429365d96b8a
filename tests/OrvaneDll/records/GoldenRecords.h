// Test helper: runs golden_records.py (beside the tests) into a temporary
// folder and loads its cases: the image bytes and the column texts a record
// parsed from it must hold.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/TreeListDataItem.h"
#include "tests/support/TestSupport.h"

struct GoldenCase
{
    std::vector<uint8_t> bytes;
    std::map<std::wstring, std::wstring> columns;  // column name -> text
};

class GoldenRecords
{
public:
    // One run of the script per test program.
    static const GoldenRecords& Shared()
    {
        static GoldenRecords golden;
        return golden;
    }

    GoldenRecords() : m_Temp("golden_records")
    {
        if (m_Temp.path().empty())
            return;
        m_Dir = m_Temp.path().string();
        std::string command =
            std::string("python3 ") + ORVANE_TEST_SRC_DIR + "/golden_records.py " + m_Dir + " >/dev/null 2>&1";
        m_Ok = Run(command) == 0;
    }
    bool Ok() const { return m_Ok; }

    GoldenCase Load(const std::string& name) const
    {
        GoldenCase c;
        std::ifstream bin(m_Dir + "/" + name + ".bin", std::ios::binary);
        c.bytes.assign(std::istreambuf_iterator<char>(bin), std::istreambuf_iterator<char>());
        std::ifstream js(m_Dir + "/" + name + ".json");
        std::string text((std::istreambuf_iterator<char>(js)), std::istreambuf_iterator<char>());
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(text, ec);
        if (!ec && v.is_object())
            for (const auto& member : v.as_object())
                c.columns[utf82ws(std::string(member.key()))] = utf82ws(std::string(member.value().as_string()));
        return c;
    }

private:
    CTempDir m_Temp;
    std::string m_Dir;
    bool m_Ok = false;
};

// Every listed column of the record holds the expected text, except the
// names in `skip`.
inline void ExpectColumns(const TreeListItemPtr& record, const GoldenCase& c,
                          const std::vector<std::wstring>& skip = {})
{
    for (const auto& [name, text] : c.columns)
    {
        if (std::find(skip.begin(), skip.end(), name) != skip.end())
            continue;
        int id = record->GetNameID(name);
        ASSERT_GT(id, 0) << "no column " << ws2utf8(name);
        EXPECT_EQ(ws2utf8(record->GetItemData(static_cast<uint32_t>(id))), ws2utf8(text)) << ws2utf8(name);
    }
}

// Sets every listed column of the record to the expected text.
inline void SetColumns(const TreeListItemPtr& record, const GoldenCase& c)
{
    for (const auto& [name, text] : c.columns)
    {
        int id = record->GetNameID(name);
        ASSERT_GT(id, 0) << "no column " << ws2utf8(name);
        ASSERT_TRUE(record->SetItemData(static_cast<uint32_t>(id), text)) << ws2utf8(name);
    }
}
