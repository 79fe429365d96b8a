// The ID-list routines of the web commands: an ID text such as "3;7;12"
// becomes an ascending set of distinct IDs, one bound operation runs per
// ID, and each routine differs only in what it gathers from the calls and
// how it reports. Every ID is visited whatever the earlier calls returned.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "OrvaneDll/foundation/JsonSystem.h"
#include "OrvaneDll/foundation/stringlist.h"

namespace json_ids
{
inline std::set<uint32_t> Split(const std::string& ids) { return SplitIDs(ids, std::string(";")); }
inline std::set<uint32_t> Split(const std::wstring& ids) { return SplitIDs(ids, std::wstring(L";")); }

// The elements of a call's "rows" when that is an array.
inline void CollectRows(const boost::json::object& one, boost::json::array& rows)
{
    const boost::json::value* found = one.if_contains("rows");
    if (found == nullptr || !found->is_array())
        return;
    for (const boost::json::value& row : found->get_array())
        rows.push_back(row);
}

inline void WriteRows(boost::json::object& reply, boost::json::array rows)
{
    const size_t total = rows.size();
    reply["rows"] = std::move(rows);
    reply["total"] = static_cast<uint64_t>(total);
}
}  // namespace json_ids

// op(id) for each ID; the last result, `defaultResult` for no ID.
template <class Text, class Op>
int DeleteIDsJsonCommand(const Text& ids, int defaultResult, Op op)
{
    int result = defaultResult;
    for (uint32_t id : json_ids::Split(ids))
        result = op(id);
    return result;
}

// op(id, object*) with a fresh object per ID; the "rows" of the calls that
// returned `expected` go into reply's "rows" with their count as "total".
// `expected` when anything was gathered, else the last result.
template <class Text, class Op>
int DeleteIDsJsonCommandObject(const Text& ids, boost::json::object& reply, int expected, Op op)
{
    boost::json::array rows;
    int result = expected;
    for (uint32_t id : json_ids::Split(ids))
    {
        boost::json::object one;
        result = op(id, &one);
        if (result == expected)
            json_ids::CollectRows(one, rows);
    }
    const bool gathered = !rows.empty();
    json_ids::WriteRows(reply, std::move(rows));
    return gathered ? expected : result;
}

// op(id, object* or null, set*) with a fresh object and an empty set per
// ID; the set receives the IDs the call removed besides `id`. An ID that
// an earlier call already removed is skipped (a disk deleted with its
// parent is not deleted again). `expected` when anything was done, else
// the last result; reply (when given) as DeleteIDsJsonCommandObject.
template <class Text, class Op>
int DeleteIDsJsonCommandSubObject(const Text& ids, boost::json::object* reply, int expected, Op op)
{
    std::set<uint32_t> done;
    boost::json::array rows;
    int result = expected;
    for (uint32_t id : json_ids::Split(ids))
    {
        if (done.count(id) != 0)
            continue;
        boost::json::object one;
        std::set<uint32_t> more;
        result = op(id, reply != nullptr ? &one : nullptr, &more);
        if (result != expected)
            continue;
        done.insert(id);
        done.insert(more.begin(), more.end());
        json_ids::CollectRows(one, rows);
    }
    if (reply != nullptr)
        json_ids::WriteRows(*reply, std::move(rows));
    return done.empty() ? result : expected;
}

// op(id, set*) with an empty set per ID; when the last result is nonzero,
// report(reply, text of every ID done). The last result (`expected` for no
// ID, reported with an empty text).
template <class Text, class Op, class Report>
int ProcessIDsJsonCommandSub(const Text& ids, boost::json::object& reply, int expected, Op op, Report report)
{
    const std::set<uint32_t> idSet = json_ids::Split(ids);
    if (idSet.empty())
    {
        report(reply, std::wstring());
        return expected;
    }
    std::set<uint32_t> done;
    int result = expected;
    for (uint32_t id : idSet)
    {
        std::set<uint32_t> more;
        result = op(id, &more);
        if (result == expected)
        {
            done.insert(id);
            done.insert(more.begin(), more.end());
        }
    }
    if (result != 0)
        report(reply, JoinIDs(done));
    return result;
}

// The IDs and arguments of a JSON request: an object's "IDs" (text or one
// number), "para1" (0 when missing) and "para2" (empty when missing); a
// text or a number alone names the IDs; anything else names none.
struct IDsPara1_
{
    std::set<uint32_t> ids;
    int64_t para1 = 0;
    std::string para2;
};

inline IDsPara1_ ReadIDsPara1(const boost::json::value& value)
{
    IDsPara1_ out;
    if (const boost::json::object* object = value.if_object())
    {
        if (const boost::json::value* ids = object->if_contains("IDs"))
        {
            if (const boost::json::string* text = ids->if_string())
                out.ids = json_ids::Split(std::string(*text));
            else if (ids->is_number())
                out.ids.insert(GetJsonValueDWORD(*ids, 0));
        }
        if (const boost::json::value* para1 = object->if_contains("para1"))
            out.para1 = GetJsonValueInt64(*para1, 0);
        if (const boost::json::value* para2 = object->if_contains("para2"))
            out.para2 = GetJsonValueString(*para2, std::string());
    }
    else if (const boost::json::string* text = value.if_string())
        out.ids = json_ids::Split(std::string(*text));
    else if (value.is_number())
        out.ids.insert(GetJsonValueDWORD(value, 0));
    return out;
}

// op(ids, para1, para2) once for the request's IDs; when it returns
// nonzero, report(reply, text of those IDs). `defaultResult` without any ID.
template <class Op, class Report>
int IDsPara1JsonCommand(const boost::json::value& value, boost::json::object& reply, int defaultResult, Op op,
                        Report report)
{
    const IDsPara1_ request = ReadIDsPara1(value);
    if (request.ids.empty())
        return defaultResult;
    const int result = op(request.ids, request.para1, request.para2);
    if (result != 0)
        report(reply, JoinIDs(request.ids));
    return result;
}
