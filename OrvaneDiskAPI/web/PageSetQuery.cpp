/*
 * Fills a paging record from one request parameter according to its JSON kind. An integer sets
 * ClassID. Text is either a single class number or a ';'-separated ID list. An object overwrites
 * every field with its members or their defaults. Any other kind, or empty text, leaves the record
 * as it was.
 */
#include "OrvaneDiskAPI/web/PageSetQuery.h"

#include <cstdlib>

#include "OrvaneDll/foundation/JsonSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"

void ProcessPageSetQueryPara(const boost::json::value& para, PAGE_SET_QUERY_* record)
{
    if (!record)
        return;
    if (para.is_int64() || para.is_uint64())
    {
        record->ClassID = para.is_int64() ? para.as_int64() : static_cast<int64_t>(para.as_uint64());
        return;
    }
    if (para.is_string())
    {
        const std::string text(para.as_string().c_str(), para.as_string().size());
        if (text.empty())
            return;
        // Text that SplitIDs breaks into exactly one piece is read as a class number, using the
        // leading decimal digits that strtoll accepts. For example, "7" sets ClassID 7, while
        // "3;5" stores the list in IDs and resets ClassID to -1 so that no single class filters
        // it.
        if (SplitIDs(text, std::string(";")).size() == 1)
        {
            record->ClassID = std::strtoll(text.c_str(), nullptr, 10);
        }
        else
        {
            record->IDs = utf82ws(text);
            record->ClassID = -1;
        }
        return;
    }
    if (!para.is_object())
        return;
    // Every field is assigned, so values already in the record are replaced even when the object
    // omits their member.
    record->IDs = GetJsonMember(para, "IDs", std::wstring());
    record->ClassID = GetJsonMember(para, "ClassID", int64_t(-1));
    record->OrderBy = GetJsonMember(para, "OrderBy", std::wstring());
    record->Desc = static_cast<int32_t>(GetJsonMember(para, "Desc", int64_t(0)));
    record->SearchKey = GetJsonMember(para, "SearchKey", std::wstring());
    record->PageSize = static_cast<int32_t>(GetJsonMember(para, "PageSize", int64_t(2000)));
    record->PageNum = static_cast<int32_t>(GetJsonMember(para, "PageNum", int64_t(1)));
}
