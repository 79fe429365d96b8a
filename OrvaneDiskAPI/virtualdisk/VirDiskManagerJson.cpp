// The web's JSON form of adding and editing disks: one record object or an
// array of them, members named like the disk table's columns.
#include <cwchar>
#include <mutex>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManager.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace
{
// Accepts only text whose first character is a digit, so a leading sign or space that strtoul
// would otherwise accept is refused. strtoul then reads the leading digits and stops at the first
// non-digit, so "12abc" gives 12.
bool IDFromText(const std::string& text, uint32_t& id)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    id = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

// IsUint is true only for a non-negative integer that fits 32 bits. Negative, fractional or larger
// numbers, and strings not starting with a digit, make the lookup fail.
bool ReadID(const rapidjson::Value& object, uint32_t& id)
{
    auto it = object.FindMember("ID");
    if (it == object.MemberEnd())
        return false;
    const rapidjson::Value& value = it->value;
    if (value.IsUint())
    {
        id = value.GetUint();
        return true;
    }
    if (value.IsString())
        return IDFromText(std::string(value.GetString(), value.GetStringLength()), id);
    return false;
}

// Takes an unsigned number, or a signed one that is not negative, as long as it is at most
// UINT32_MAX. For example, 4294967296 is refused, and doubles are refused as well.
bool ReadID(const boost::json::object& object, uint32_t& id)
{
    const boost::json::value* value = object.if_contains("ID");
    if (!value)
        return false;
    if (value->is_uint64() || (value->is_int64() && value->as_int64() >= 0))
    {
        const uint64_t number = value->is_uint64() ? value->as_uint64() : uint64_t(value->as_int64());
        if (number > UINT32_MAX)
            return false;
        id = static_cast<uint32_t>(number);
        return true;
    }
    if (value->is_string())
        return IDFromText(std::string(value->as_string()), id);
    return false;
}
}  // namespace

// For an edit, the record starts as a copy of the stored disk, so members missing from the JSON
// keep their stored values. Import then lays the given members over it, and GetItemData turns the
// result into the info passed to the add or edit call.
template <class Json>
int CVirDiskManager::ProcessOneCommand(const Json& object, boost::json::object* reply, bool add, bool child)
{
    auto [haveTable, record] = NewDiskRecord();
    // Both the table and a fresh record are needed; without a table there is nothing to copy into
    // or import from.
    if (!haveTable || !record)
        return ERRORSTATUS_PARAMETER;
    if (!add)
    {
        uint32_t id = 0;
        if (!ReadID(object, id))
            return ERRORSTATUS_PARAMETER;
        const TreeListItemPtr stored = FindRecord(id);
        if (!stored)
            return ERRORSTATUS_PARAMETER;
        // This lock ends at the closing brace, before the lock below is taken, so the copy and the
        // import are not done under one continuous hold.
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        record->CopyFrom(stored, 1, false);
    }
    _virdiskinfo info;
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        record->Import(object);
        if (!CListDataDisk::GetItemData(record, &info))
            return ERRORSTATUS_PARAMETER;
    }
    // The two flags pick one of four calls. Child selects the sub-LUN form, and add selects
    // creation rather than editing.
    if (add)
        return child ? AddSubLun(info, reply) : AddLun(info, reply);
    return child ? EditSubLun(info, reply) : EditLun(info, reply);
}

int CVirDiskManager::AddEditDisks(const rapidjson::Value& value, bool add, bool child)
{
    if (!NewDiskRecord().first)
        return ERRORSTATUS_PARAMETER;
    if (value.IsObject())
        return ProcessOneCommand(value, nullptr, add, child);
    if (!value.IsArray())
        return ERRORSTATUS_PARAMETER;
    // Starting at the error status means an empty array, or one with no objects in it, reports
    // ERRORSTATUS_PARAMETER. Elements that are not objects are skipped, and the loop stops at the
    // first failure, leaving earlier records already applied.
    int status = ERRORSTATUS_PARAMETER;
    for (const rapidjson::Value& element : value.GetArray())
    {
        if (!element.IsObject())
            continue;
        status = ProcessOneCommand(element, nullptr, add, child);
        if (status != ERRORSTATUS_SUCCESS)
            break;
    }
    return status;
}

// A single object replies with that object's row and a total of 1. An array replies with a rows
// array.
int CVirDiskManager::AddEditDisks(const boost::json::value& value, boost::json::object& reply, bool add, bool child)
{
    if (!NewDiskRecord().first)
        return ERRORSTATUS_PARAMETER;
    if (value.is_object())
    {
        boost::json::object row;
        const int status = ProcessOneCommand(value.as_object(), &row, add, child);
        if (status == ERRORSTATUS_SUCCESS)
        {
            reply["rows"] = std::move(row);
            reply["total"] = 1;
        }
        return status;
    }
    if (!value.is_array())
        return ERRORSTATUS_PARAMETER;
    boost::json::array rows;
    int status = ERRORSTATUS_PARAMETER;
    for (const boost::json::value& element : value.as_array())
    {
        if (!element.is_object())
            continue;
        boost::json::object row;
        status = ProcessOneCommand(element.as_object(), &row, add, child);
        // Returning here leaves the reply untouched, though the earlier elements' commands have
        // already taken effect.
        if (status != ERRORSTATUS_SUCCESS)
            return status;
        rows.push_back(std::move(row));
    }
    // This is true only if at least one object element was processed and every one succeeded.
    if (status == ERRORSTATUS_SUCCESS)
    {
        reply["total"] = static_cast<uint64_t>(rows.size());
        reply["rows"] = std::move(rows);
    }
    return status;
}
