// The inert disk-cache manager: requests are parsed as the cache-disk
// table's records so that malformed ones are met the same way a working
// manager would meet them, and nothing is kept or sent.
#include "OrvaneDiskAPI/web/DravcelManager.h"

#include <boost/json/object.hpp>

#include "OrvaneDll/records/ListDataHardDisk.h"

namespace
{
using RecordFactory = TreeListItemPtr (*)();

// The object read into a temporary record and converted; `fallback` for
// anything that is no object or when no record can be made.
template <class Object>
int ReadOne(const Object& object, RecordFactory factory, int fallback)
{
    TreeListItemPtr record = factory();
    if (!record)
        return fallback;
    record->Import(object);
    _DRAVCEL_DISK_INFO info{};
    CListDataHardDisk::GetItemData(record, &info);
    return 0;
}

int ProcessJsonOneCommand(const rapidjson::Value& value, CDravcelManager&, RecordFactory factory, int fallback)
{
    return value.IsObject() ? ReadOne(value, factory, fallback) : fallback;
}

int ProcessJsonOneCommand(const boost::json::value& value, CDravcelManager&, RecordFactory factory, int fallback)
{
    const boost::json::object* object = value.if_object();
    return object ? ReadOne(*object, factory, fallback) : fallback;
}
}  // namespace

int CDravcelManager::DiskCacheStop(uint32_t)
{
    return 0;
}

int CDravcelManager::StartDisksCache_(const rapidjson::Value& value)
{
    if (value.IsObject())
        ProcessJsonOneCommand(value, *this, &CListDataHardDisk::GetTempListDataHardDisk, 0);
    else if (value.IsArray())
        for (const rapidjson::Value& element : value.GetArray())
            if (element.IsObject() &&
                ProcessJsonOneCommand(element, *this, &CListDataHardDisk::GetTempListDataHardDisk, 0) != 1)
                break;
    return 0;
}

int CDravcelManager::StartDisksCache_(const boost::json::value& value)
{
    if (value.is_object())
        ProcessJsonOneCommand(value, *this, &CListDataHardDisk::GetTempListDataHardDisk, 0);
    else if (const boost::json::array* array = value.if_array())
        for (const boost::json::value& element : *array)
            if (element.is_object() &&
                ProcessJsonOneCommand(element, *this, &CListDataHardDisk::GetTempListDataHardDisk, 0) != 1)
                break;
    return 0;
}
