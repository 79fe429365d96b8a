// One record of a web add or edit command: a new row of the table's
// columns, for an edit first the stored row that "ID" names, then the
// request's members imported; the operation runs on that row.
#pragma once

#include <cstdint>

#include <boost/json.hpp>
#include <rapidjson/document.h>

#include "OrvaneDiskAPI/records/OptioniSCSI.h"
#include "OrvaneDll/foundation/JsonSystem.h"

namespace json_one_command
{
constexpr int kBadRequest = 2;
constexpr int64_t kNoID = -1;

// The row of the request; 2 without the section, or for an edit whose ID
// is missing, -1 or names no row.
template <class Json>
int MakeRow(COptionISCSI& option, int section, const Json& object, bool edit, int64_t id, TreeListItemPtr& row)
{
    {
        boost::mutex::scoped_lock tree(option.m_Mutex);
        auto table = option.GetOptionSub(section);
        if (!table.first || !table.second)
            return kBadRequest;
        row = table.second->NewListDataItem();
        if (edit)
        {
            if (id < 0 || id > 0xFFFFFFFFLL - 1)
                return kBadRequest;
            ListDataResult found = table.second->GetListData(static_cast<uint32_t>(id));
            if (!found.first || !found.second)
                return kBadRequest;
            row->CopyFrom(*found.second, -1, false);
        }
    }
    row->Import(object);
    // The ID the request named, however it was written.
    if (edit)
        row->SetItemDataValU(1, static_cast<uint64_t>(id));
    return 0;
}

// "ID" of a rapidjson request: a number, or decimal or "0x" text.
inline int64_t RapidID(const rapidjson::Value& object)
{
    const rapidjson::Value* id = FindJsonMemberNoCase(object, "ID");
    if (!id || !(id->IsNumber() || id->IsString()))
        return kNoID;
    const uint32_t value = GetJsonValueDWORD(*id, 0xFFFFFFFFu);
    return value == 0xFFFFFFFFu ? kNoID : static_cast<int64_t>(value);
}
}  // namespace json_one_command

// run(row) is the add or edit of the row, its status returned.
template <class Run>
int ProcessBoostJsonOneCommand(const boost::json::object& object, COptionISCSI& option, int section, bool edit,
                               Run run)
{
    const int64_t id = edit ? GetJsonMember(boost::json::value(object), "ID", json_one_command::kNoID) : 0;
    TreeListItemPtr row;
    if (int status = json_one_command::MakeRow(option, section, object, edit, id, row))
        return status;
    return run(row);
}

template <class Run>
int ProcessJsonOneCommand(const rapidjson::Value& object, COptionISCSI& option, int section, bool edit, Run run)
{
    if (!object.IsObject())
        return json_one_command::kBadRequest;
    const int64_t id = edit ? json_one_command::RapidID(object) : 0;
    TreeListItemPtr row;
    if (int status = json_one_command::MakeRow(option, section, object, edit, id, row))
        return status;
    return run(row);
}
