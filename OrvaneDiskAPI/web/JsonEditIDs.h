// The edit-many routine of the web commands: one request object whose
// fields apply to every record named in its "IDs" text.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "OrvaneDll/foundation/JsonSystem.h"
#include "OrvaneDll/foundation/stringlist.h"

// For each ID of request["IDs"] in ascending order: request["ID"] becomes
// the ID (keeping its JSON kind when present), `toRecord(request, record)`
// makes the record of that ID with the request's fields applied (a status,
// 0 success), and `editOne(record, reply)` edits it with a fresh reply
// object. The first failure ends the routine with its status and leaves
// `reply` alone; otherwise reply gets "rows" (the edit replies) and "total".
// 2 when the request is no object or its "IDs" names no ID.
template <class Record, class ToRecord, class EditOne>
int ProcessBoostJsonEditIDsCommand(boost::json::value& request, boost::json::object& reply, ToRecord toRecord,
                                   EditOne editOne)
{
    boost::json::object* object = request.if_object();
    if (!object)
        return 2;
    const boost::json::value* ids = object->if_contains("IDs");
    if (!ids || !ids->is_string())
        return 2;
    const std::set<uint32_t> idSet = SplitIDs(std::string(ids->as_string()), ";");
    if (idSet.empty())
        return 2;
    boost::json::array rows;
    for (uint32_t id : idSet)
    {
        if (boost::json::value* field = object->if_contains("ID"))
            SetJsonValueDWORD(*field, id);
        else
            (*object)["ID"] = static_cast<uint64_t>(id);
        Record record{};
        int status = toRecord(*object, record);
        if (status != 0)
            return status;
        boost::json::object one;
        status = editOne(record, one);
        if (status != 0)
            return status;
        rows.push_back(std::move(one));
    }
    const size_t total = rows.size();
    reply["rows"] = std::move(rows);
    reply["total"] = static_cast<uint64_t>(total);
    return 0;
}

// The add or edit command of one object or an array of objects:
// `one(object, saved)` stores one (a status, 0 success). The first failure
// ends the batch with its status (those before it stay stored) and leaves
// `reply` alone; otherwise reply gets "rows" (one object's reply, or the
// array of them) and "total". `invalid` when there is no object at all.
template <class One>
int ProcessBoostJsonAddEditRows(const boost::json::value& request, boost::json::object& reply, int invalid, One one)
{
    if (const boost::json::object* object = request.if_object())
    {
        boost::json::object saved;
        if (int status = one(*object, saved))
            return status;
        reply["rows"] = std::move(saved);
        reply["total"] = 1;
        return 0;
    }
    const boost::json::array* array = request.if_array();
    if (!array)
        return invalid;
    boost::json::array rows;
    for (const boost::json::value& element : *array)
    {
        const boost::json::object* object = element.if_object();
        if (!object)
            continue;
        boost::json::object saved;
        if (int status = one(*object, saved))
            return status;
        rows.push_back(std::move(saved));
    }
    if (rows.empty())
        return invalid;
    const size_t total = rows.size();
    reply["rows"] = std::move(rows);
    reply["total"] = static_cast<uint64_t>(total);
    return 0;
}
