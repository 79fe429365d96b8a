// CDravcelManager: the server side of the client disk-cache feature. This
// server drives no disk-cache driver, so the manager keeps nothing: a start
// request is read into a cache-disk record and dropped, a stop does nothing,
// and both report 0, which the command sets answer as a failure.
#pragma once

#include <cstdint>

#include <boost/json/value.hpp>
#include <rapidjson/document.h>

class CiSCSIServer;

class CDravcelManager
{
public:
    explicit CDravcelManager(CiSCSIServer&) {}

    // 0: no cache is stopped.
    int DiskCacheStop(uint32_t id);
    // One disk object, or an array whose first object is read; 0 always.
    int StartDisksCache_(const rapidjson::Value& value);
    int StartDisksCache_(const boost::json::value& value);
};
