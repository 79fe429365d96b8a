// The paging, sorting and search record of the list commands, constructed
// with its defaults, filled from one request and handed to the list
// operation, which may correct PageNum in it.
#pragma once

#include <cstdint>
#include <string>

struct PAGE_SET_QUERY_
{
    std::wstring IDs;       // ';'-separated IDs to select; empty selects all
    int64_t ClassID = -1;   // -1 selects every class
    std::wstring OrderBy;   // column to sort by; empty: no sorting
    int32_t Desc = 0;       // non-zero sorts descending
    std::wstring SearchKey; // empty: no search
    int32_t PageSize = 0;   // rows per page; 0 or less: every row
    int32_t PageNum = 1;    // from 1
};

#include <array>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// Fills the record from a request's parameter: a number is a class, a text
// of one ID a class, a text of several IDs the ID list, an object the
// members of the record's names (PageSize 2000 when absent). Nothing for a
// null record.
void ProcessPageSetQueryPara(const boost::json::value& para, PAGE_SET_QUERY_* record);

// target[name] = [{"ID": firstID + i, "Total": counts[i]}, ...].
template <size_t N>
void JsonArrayToIDTotal(const std::array<uint32_t, N>& counts, boost::json::object& target, const char* name,
                        int firstID)
{
    boost::json::array rows;
    rows.reserve(N);
    for (size_t i = 0; i < N; ++i)
        rows.push_back(boost::json::object{{"ID", static_cast<int64_t>(firstID) + static_cast<int64_t>(i)},
                                           {"Total", static_cast<uint64_t>(counts[i])}});
    target[name] = std::move(rows);
}
