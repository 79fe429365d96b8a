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
