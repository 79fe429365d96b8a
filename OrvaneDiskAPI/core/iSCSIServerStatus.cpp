// The server core's status reports: the management API's fixed record, the
// web dashboard's object in both JSON libraries' forms, the same object
// while the core is stopped, a disk job's progress object, and the status
// rows of listed computers. Nothing here takes the core lock.
#include "OrvaneDiskAPI/core/iSCSIServer.h"

#include "OrvaneDiskAPI/web/PageSetQuery.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
// The dashboard's figures in the order of its keys.
struct DashboardFigures
{
    int64_t onlineTime = 0;
    uint64_t onlineUser = 0, totalUser = 0, readSpeed = 0, readSize = 0, writeSize = 0, cpuUseRate = 0,
             cpuTemperature = 0, availMemory = 0, totalMemory = 0;
    std::string partitions;
    uint64_t lastModify = 0;
};

void Write(const DashboardFigures& f, boost::json::object& out)
{
    const std::pair<const char*, boost::json::value> figures[] = {
        {"OnlineTime", f.onlineTime},   {"OnlineUser", f.onlineUser},
        {"TotalUser", f.totalUser},     {"ReadSpeed", f.readSpeed},
        {"ReadSize", f.readSize},       {"WriteSize", f.writeSize},
        {"CpuUseRate", f.cpuUseRate},   {"CpuTemperature", f.cpuTemperature},
        {"AvailMemory", f.availMemory}, {"TotalMemory", f.totalMemory},
        {"Partitions", boost::json::string(f.partitions)}, {"LastModify", f.lastModify}};
    // Rebuilt rather than assigned in place: the object's erase does not
    // keep the order, and the keys must come in theirs after what else the
    // object held.
    boost::json::object ordered(out.storage());
    // The figures are rebuilt at the end in their own order. Other members move into the new
    // object, which uses out's memory resource, and keep their relative order. For example
    // {"a":1,"ReadSize":5} becomes "a", then OnlineTime through LastModify, with ReadSize taking
    // the new figure.
    ordered.reserve(out.size() + std::size(figures));
    for (auto& member : out)
    {
        bool figure = false;
        // This checks the member's key against all twelve figure names, so an old figure key is
        // dropped rather than duplicated.
        for (const auto& [key, value] : figures)
            figure = figure || member.key() == key;
        if (!figure)
            ordered.emplace(member.key(), std::move(member.value()));
    }
    for (const auto& [key, value] : figures)
        ordered.emplace(key, value);
    // The moved-from originals in out are discarded here. Callers must not hold references into
    // out's members across this call.
    out = std::move(ordered);
}

void Write(const DashboardFigures& f, rapidjson::Value& out, rapidjson::Document::AllocatorType& allocator)
{
    // A non-object value, including null, is replaced by an empty object before the figures are
    // added.
    if (!out.IsObject())
        out.SetObject();
    // Each key's old member is erased first and the new one appended, so a figure key appears only
    // once and the figures come last. EraseMember keeps the order of the members that remain.
    auto put = [&](const char* key, rapidjson::Value value)
    {
        if (auto it = out.FindMember(key); it != out.MemberEnd())
            out.EraseMember(it);
        out.AddMember(rapidjson::Value(key, allocator), value, allocator);
    };
    put("OnlineTime", rapidjson::Value(f.onlineTime));
    put("OnlineUser", rapidjson::Value(f.onlineUser));
    put("TotalUser", rapidjson::Value(f.totalUser));
    put("ReadSpeed", rapidjson::Value(f.readSpeed));
    put("ReadSize", rapidjson::Value(f.readSize));
    put("WriteSize", rapidjson::Value(f.writeSize));
    put("CpuUseRate", rapidjson::Value(f.cpuUseRate));
    put("CpuTemperature", rapidjson::Value(f.cpuTemperature));
    put("AvailMemory", rapidjson::Value(f.availMemory));
    put("TotalMemory", rapidjson::Value(f.totalMemory));
    // Partitions is copied through the allocator, so the value outlives f.
    put("Partitions", rapidjson::Value(f.partitions.c_str(), static_cast<rapidjson::SizeType>(f.partitions.size()),
                                       allocator));
    put("LastModify", rapidjson::Value(f.lastModify));
}
}  // namespace

int CiSCSIServer::GetStatus(_serverstatus* record)
{
    // A null record or one whose m_dwSize differs from kSize yields 0 and leaves the record
    // untouched.
    if (!record || record->m_dwSize != _serverstatus::kSize)
        return 0;
    record->m_tOnlineTime = m_nStartTime.load();
    {
        boost::mutex::scoped_lock lock(m_ConnectManager.m_StatMutex);
        // A negative online counter is clamped to zero; cast straight to uint32_t it would wrap to
        // a value near four billion.
        record->m_dwOnlineUser = static_cast<uint32_t>(std::max(m_ConnectManager.m_nOnlineUsers, 0));
    }
    {
        boost::mutex::scoped_lock lock(m_ConnectManager.m_UserMutex);
        // The total is sessions minus new users, e.g. 10 sessions with 3 new gives 7. A larger
        // new-user count gives 0, not a wrapped value.
        const int64_t configured =
            static_cast<int64_t>(m_ConnectManager.m_Sessions.size()) - m_ConnectManager.m_nNewUsers;
        record->m_dwTotalUser = static_cast<uint32_t>(std::max<int64_t>(configured, 0));
    }
    // The counts are scaled by 512 into bytes, so a count of 2048 reports 1048576. The cast to 64
    // bits happens first so the product does not overflow.
    record->m_nReadSize = static_cast<uint64_t>(m_ReadTick.GetCount()) * 512;
    record->m_dwReadSpeed = static_cast<uint32_t>(m_ReadTick.GetSpeed());
    record->m_nWriteSize = static_cast<uint64_t>(m_WriteTick.GetCount()) * 512;
    {
        std::lock_guard<std::mutex> lock(m_CpuMutex);
        record->m_dwCpuUseRate = static_cast<uint32_t>(m_CPUUseRate.GetCPUUseRate());
    }
    // Without a memory loader both memory figures report zero.
    unsigned long long freeBytes = 0, totalBytes = 0;
    if (m_fnMemoryLoad)
        m_fnMemoryLoad(freeBytes, totalBytes);
    record->m_nAvailMemory = freeBytes;
    record->m_nTotalMemory = totalBytes;
    return 1;
}

namespace
{
// The record's figures, the volumes now and the settings stamp.
bool Gather(CiSCSIServer& core, DashboardFigures& f)
{
    _serverstatus record;
    // The size is set so the GetStatus overload above accepts the record.
    record.m_dwSize = _serverstatus::kSize;
    if (!core.GetStatus(&record))
        return false;
    f.onlineTime = record.m_tOnlineTime;
    f.onlineUser = record.m_dwOnlineUser;
    f.totalUser = record.m_dwTotalUser;
    f.readSpeed = record.m_dwReadSpeed;
    f.readSize = record.m_nReadSize;
    f.writeSize = record.m_nWriteSize;
    f.cpuUseRate = record.m_dwCpuUseRate;
    f.cpuTemperature = record.m_dwCpuTemperature;
    f.availMemory = record.m_nAvailMemory;
    f.totalMemory = record.m_nTotalMemory;
    // The volume text arrives wide and is stored as UTF-8 for both JSON writers.
    f.partitions = ws2utf8(UpdateSystemVolumes(0, false));
    f.lastModify = static_cast<uint64_t>(core.GetOptionVal(OPT_LastModify));
    return true;
}
}  // namespace

int CiSCSIServer::GetStatus(boost::json::object& out)
{
    DashboardFigures f;
    // If gathering fails, out is left as it was and 0 is returned.
    if (!Gather(*this, f))
        return 0;
    Write(f, out);
    return 1;
}

int CiSCSIServer::GetStatus(rapidjson::Value& out, rapidjson::Document::AllocatorType& allocator)
{
    DashboardFigures f;
    if (!Gather(*this, f))
        return 0;
    Write(f, out, allocator);
    return 1;
}

int CiSCSIServer::GetStopedStatus(boost::json::object& out)
{
    // Default figures give zeros and an empty Partitions, with the same keys in the same order as
    // a running core.
    Write(DashboardFigures(), out);
    return 1;
}

void CiSCSIServer::WriteStatusToJsonFormat(_writebackstatus* record, boost::json::object& out)
{
    if (!record)
        return;
    // Percent is read once so that rows.Percent and total match even while the job advances.
    const uint32_t percent = record->Percent.load();
    boost::json::object rows;
    rows["SystemDiskID"] = record->SystemDiskID.load();
    rows["ComputerID"] = record->ComputerID.load();
    rows["PersonalID"] = record->PersonalID.load();
    rows["Percent"] = percent;
    rows["Result"] = record->Result.load();
    rows["Final"] = record->Final.load();
    rows["Abort"] = record->Abort.load();
    rows["CurSaveSize"] = record->CurSaveSize.load();
    rows["TotalSaveSize"] = record->TotalSaveSize.load();
    rows["WriteType"] = static_cast<uint32_t>(record->WriteType.load());
    // Any earlier rows or total in out is replaced, while other members stay.
    out["rows"] = std::move(rows);
    out["total"] = percent;
}

int CiSCSIServer::GetComputerStatus(boost::json::object& out, const std::wstring& ids)
{
    PAGE_SET_QUERY_ query;
    // The ids text is passed unparsed in the query's IDs. The connection manager's result becomes
    // 1 or 0.
    query.IDs = ids;
    return m_ConnectManager.GetComputerStatus(out, &query) ? 1 : 0;
}
