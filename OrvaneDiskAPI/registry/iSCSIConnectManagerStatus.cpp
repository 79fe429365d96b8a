// The live state of the computers in three forms: the 64-byte status record
// of the console and the management API, the JSON status row of one
// computer (in both JSON libraries), and the paged, filtered and sorted list
// of rows of the web side; and the online statistics of the dashboard.
//
// The lists hold the registry lock for the walk; sorting and paging run
// after it on shared pointers. A row takes the computer's lock for the
// record's fields and one copy of the online flags, which the job pool
// changes; every decision of a row or record is made from that copy, the
// meters are read as they stand.
#include <algorithm>
#include <array>
#include <cwctype>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILun.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/ListDataStatus.h"

namespace
{
// One status row, written the same way into either JSON library.
struct StatusRow
{
    uint32_t id = 0;
    bool online = false;
    int64_t onlineTime = 0;
    bool upload = false;
    _userstatus status;
    uint32_t typeID = 0;
    int64_t lastModify = 0;
};

// The table is built on the first call and reused afterwards. It holds one key per column ID from
// 0 to kAvailMemory, so `column` must be in that range.
const std::string& Key(uint32_t column)
{
    // Column keys of the computer table, looked up once.
    static const std::array<std::string, CListDataUser::kAvailMemory + 1> keys = [] {
        std::array<std::string, CListDataUser::kAvailMemory + 1> k;
        for (uint32_t id = 0; id < k.size(); ++id)
            k[id] = CTreeListDataItem::GetIDNameUtf8(static_cast<int>(id), CListDataUser::m_UserMeta,
                                                     CListDataUser::m_UserMetaCount);
        return k;
    }();
    return keys[column];
}

// The record's fields and one copy of the online flags are read under the computer's lock.
// `online`, `upload` and the meters are all derived from that copy, so one row never mixes two
// states of the flags.
StatusRow MakeRow(CiSCSISession& session)
{
    StatusRow row;
    uint8_t flags = 0;
    {
        // The record's fields change under the computer's lock (edits,
        // class deletions), while pages are made after the registry walk.
        boost::mutex::scoped_lock lock(session.m_Mutex);
        row.id = session.m_nID;
        row.onlineTime = static_cast<int64_t>(session.m_PersonalDiskStatus.m_tLastLoginTime);
        row.typeID = session.m_nClassID;
        row.lastModify = session.m_tLastModify;
        flags = session.m_byOnlineFlags;
    }
    // An offline row keeps a default `_userstatus`, and WriteRow then writes none of its meter
    // keys.
    row.online = CiSCSISession::ShownOnline(flags);
    row.upload = (flags & CiSCSISession::kUploadAllowed) != 0;
    // Outside the lock: the meters' sources take locks of their own.
    if (row.online)
        session.SetUserStatus(&row.status, flags);
    return row;
}

// Both libraries get the same keys in the same order. Flags and meters are widened to uint64_t,
// while the two times stay int64_t, so each library stores them as the same JSON number type.
template <class Put>
void WriteRow(const StatusRow& row, Put put)
{
    using U = uint64_t;
    put("ID", U(row.id));
    put(Key(CListDataUser::kOnline), U(row.online ? 1 : 0));
    put(Key(CListDataUser::kOnlineTime), row.onlineTime);
    put(Key(CListDataUser::kEnableUpload), U(row.upload ? 1 : 0));
    // An offline computer's row has no meter keys at all, rather than zeros. For example, an
    // offline row has only ID, online, online time, upload, type and last-modify.
    if (row.online)
    {
        const _userstatus& s = row.status;
        put(Key(CListDataUser::kVNC), U(s.m_bVNC));
        put(Key(CListDataUser::kReadSpeed), U(s.m_dwReadSpeed));
        put(Key(CListDataUser::kReadSize), U(s.m_nReadSize));
        put(Key(CListDataUser::kWriteSize), U(s.m_nWriteSize));
        put(Key(CListDataUser::kUpdatePercent), U(s.m_dwUpdatePercent));
        put(Key(CListDataUser::kCpuUseRate), U(s.m_dwCpuUseRate));
        put(Key(CListDataUser::kCpuTemperature), U(s.m_dwCpuTemperature));
        put(Key(CListDataUser::kAvailMemory), U(s.m_nAvailMemory));
    }
    put(Key(CListDataUser::kTypeID), U(row.typeID));
    put(Key(CListDataUser::kLastModify), row.lastModify);
}

void AppendRow(CiSCSISession& session, boost::json::array& rows)
{
    boost::json::object object;
    WriteRow(MakeRow(session), [&](const std::string& key, auto value) { object[key] = value; });
    rows.push_back(std::move(object));
}

void AppendRow(CiSCSISession& session, rapidjson::Value& rows, rapidjson::Document::AllocatorType& allocator)
{
    rapidjson::Value object(rapidjson::kObjectType);
    WriteRow(MakeRow(session), [&](const std::string& key, auto value) {
        // The key is copied into the document's allocator, because rapidjson's allocator
        // constructor copies the string.
        object.AddMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), allocator),
                         rapidjson::Value(value), allocator);
    });
    // rapidjson's PushBack moves `object` into the array and leaves it null.
    rows.PushBack(object, allocator);
}

bool ContainsNoCase(const std::wstring& text, const std::wstring& part)
{
    // Each string is lowered one wide character at a time with towlower before the search.
    auto lower = [](std::wstring s) {
        std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
        return s;
    };
    return lower(text).find(lower(part)) != std::wstring::npos;
}

// A non-empty ID list overrides every other filter. A listed ID is returned even if it is
// provisional or in another class, while an unlisted one is dropped even if it would match the
// search.
bool Matches(const CiSCSISession& session, const std::set<uint32_t>& ids, const PAGE_SET_QUERY_& query)
{
    if (!ids.empty())
        return ids.count(session.m_nID) != 0;
    if (session.IsProvisional())
        return false;
    // A ClassID of -1 accepts every class.
    if (query.ClassID != -1 && query.ClassID != static_cast<int64_t>(session.m_nClassID))
        return false;
    if (query.SearchKey.empty())
        return true;
    // The hostname is matched ignoring case. The client address is matched as its text form, so
    // "192.168" finds every computer in that range.
    return ContainsNoCase(session.m_sHostname, query.SearchKey) ||
           string_contains(ip2wstring(session.m_dwClientIP), query.SearchKey);
}

enum class SortBy
{
    None,
    Name,
    Address,
};

// OrderBy is compared, ignoring case, with the key names of the name and IP columns. Any other
// column gives None, and the rows keep the ID index's order.
SortBy SortMode(const PAGE_SET_QUERY_& query)
{
    if (query.OrderBy.empty())
        return SortBy::None;
    if (wstring2icmp(query.OrderBy, utf82ws(Key(CListDataUser::kName))) == 0)
        return SortBy::Name;
    if (wstring2icmp(query.OrderBy, utf82ws(Key(CListDataUser::kIP))) == 0)
        return SortBy::Address;
    return SortBy::None;
}

// The list: rows of the matching computers, sorted and paged; `append`
// writes one computer's row.
template <class Append>
uint64_t BuildList(CiSCSIConnectManager& registry, PAGE_SET_QUERY_* given, Append append)
{
    PAGE_SET_QUERY_ defaults;
    // When a query is given, PageNum is adjusted in place below, so the caller sees the page that
    // was actually returned.
    PAGE_SET_QUERY_& query = given ? *given : defaults;
    const SortBy sort = SortMode(query);
    const std::set<uint32_t> ids = SplitIDs(query.IDs, std::wstring(L";"));
    std::vector<SessionPtr> collected;
    // Sort keys are taken during the walk: under the registry lock a name
    // cannot change, and each is made once, not once per comparison.
    std::vector<std::pair<std::wstring, SessionPtr>> keyed;
    uint64_t total = 0;
    {
        boost::mutex::scoped_lock lock(registry.m_UserMutex);
        const auto& byID = registry.m_Sessions.get<SESSION_ID>();
        // One page holds everything: rows go straight out during the walk.
        const bool direct = sort == SortBy::None &&
                            (query.PageSize == 0 ||
                             static_cast<uint64_t>(static_cast<int64_t>(query.PageSize)) >= byID.size());
        // This is an upper bound: every session, or every listed ID.
        const size_t expected = ids.empty() ? byID.size() : ids.size();
        if (!direct && sort == SortBy::None)
            collected.reserve(expected);
        else if (!direct)
            keyed.reserve(expected);
        for (const SessionPtr& session : byID)
        {
            if (!Matches(*session, ids, query))
                continue;
            if (direct)
            {
                append(*session);
                ++total;
            }
            else if (sort == SortBy::None)
            {
                collected.push_back(session);
            }
            else
            {
                // The address key is the IP's text form, so addresses sort as strings, not as
                // numbers.
                keyed.emplace_back(sort == SortBy::Name ? session->m_sHostname : ip2wstring(session->m_dwClientIP),
                                   session);
            }
        }
        // In direct mode the rows were already written under the lock, and `total` equals the
        // number written.
        if (direct)
            return total;
    }
    if (sort != SortBy::None)
    {
        const bool desc = query.Desc != 0;
        // `desc` only flips the comparison. std::sort is not stable, so names that compare equal
        // come out in no fixed order.
        std::sort(keyed.begin(), keyed.end(), [desc](const auto& a, const auto& b) {
            const int order = wstring2icmp(a.first, b.first);
            return desc ? order > 0 : order < 0;
        });
        collected.reserve(keyed.size());
        for (auto& entry : keyed)
            collected.push_back(std::move(entry.second));
    }
    // `total` counts every match, not only the rows of the page.
    total = collected.size();
    if (query.PageSize > 0)
    {
        const uint64_t size = static_cast<uint64_t>(query.PageSize);
        // Example: 25 matches with PageSize 10 give 3 pages. PageNum 5 is lowered to 3, `first`
        // becomes 20, and rows 20 to 24 are written. With 0 matches, `pages` is 0, PageNum becomes
        // 0, `first` equals `total`, and no row is written.
        if (query.PageNum < 1)
        {
            query.PageNum = 1;
        }
        else
        {
            const uint64_t pages = (total + size - 1) / size;
            if (static_cast<uint64_t>(query.PageNum) > pages)
                query.PageNum = static_cast<int32_t>(pages);
        }
        const uint64_t first = query.PageNum > 0 ? (static_cast<uint64_t>(query.PageNum) - 1) * size : total;
        for (uint64_t i = first; i < first + size && i < total; ++i)
            append(*collected[i]);
    }
    else
    {
        for (const SessionPtr& session : collected)
            append(*session);
    }
    return total;
}
}  // namespace

// ---- the session's status -----------------------------------------------------

void CiSCSISession::SetUserStatus(_userstatus* record)
{
    // The flags are copied under the computer's lock, but the record is built outside it.
    uint8_t flags = 0;
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        flags = m_byOnlineFlags;
    }
    SetUserStatus(record, flags);
}

void CiSCSISession::SetUserStatus(_userstatus* record, uint8_t flags)
{
    if (!record)
        return;
    *record = _userstatus();
    record->m_dwID = m_nID;
    const bool online = ShownOnline(flags);
    // Bit 0 means shown online and bit 1 means upload allowed. For example, online with upload
    // gives 3.
    record->m_bOnline = static_cast<uint8_t>((online ? 1 : 0) | ((flags & kUploadAllowed) ? 2 : 0));
    // VNC is reported only when the client program is online and remote view is set.
    record->m_bVNC = ((flags & kOnlineClient) && (flags & kRemoteView)) ? 1 : 0;
    record->m_bMulticast = m_byMulticastStatus;
    // The online time is 0 whenever the computer is not shown online.
    record->m_tOnlineTime = online ? static_cast<int64_t>(m_PersonalDiskStatus.m_tLastLoginTime) : 0;
    if (flags & kOnlineIscsi)
    {
        if (auto units = std::dynamic_pointer_cast<CSCSILunManager>(m_pLunManager))
        {
            for (const auto& unit : units->Units())
            {
                if (!unit || !unit->GetDisk())
                    continue;
                CVirtualDisk& disk = *unit->GetDisk();
                // Each tick count is taken as 512 bytes, so 2048 counts add 1,048,576 bytes. The
                // totals are summed over every disk of every unit that has one.
                record->m_nReadSize += static_cast<uint64_t>(disk.m_ReadTick.GetCount()) * 512;
                record->m_nWriteSize += static_cast<uint64_t>(disk.m_WriteTick.GetCount()) * 512;
                // Read and write speeds of every disk are summed into the one speed field. TFTP
                // speed is added below.
                record->m_dwReadSpeed += static_cast<uint32_t>(disk.m_ReadTick.GetSpeed() + disk.m_WriteTick.GetSpeed());
            }
        }
    }
    if (flags & kOnlineClient)
        m_ClientCmdProcess.AddUserStatus(record);
    if (flags & kOnlineTftp)
    {
        const auto& transfer = m_Server.m_ConnectManager.m_fnTftpTransfer;
        uint32_t speed = 0;
        uint64_t sent = 0, received = 0;
        // The TFTP hook may be unset. Its numbers are added only when it is set and returns true
        // for this address.
        if (transfer && transfer(m_dwClientIP, speed, sent, received))
        {
            record->m_dwReadSpeed += speed;
            record->m_nReadSize += sent;
            record->m_nWriteSize += received;
        }
    }
    // The hardware meters are copied whatever the flags say.
    record->m_dwUpdatePercent = m_HardwareStatus.m_dwUpdatePercent;
    record->m_dwCpuUseRate = m_HardwareStatus.m_dwCpuUseRate;
    record->m_dwCpuTemperature = m_HardwareStatus.m_dwCpuTemperature;
    record->m_nAvailMemory = m_HardwareStatus.m_nAvailMemory;
}

bool CiSCSISession::GetComputerStatus(boost::json::array& rows)
{
    // The single row goes through the same path as the registry's lists, and the result is always
    // true.
    AppendRow(*this, rows);
    return true;
}

bool CiSCSISession::GetComputerStatus(rapidjson::Value& rows, rapidjson::Document::AllocatorType& allocator)
{
    AppendRow(*this, rows, allocator);
    return true;
}

// ---- the registry's lists ----------------------------------------------------------

bool CiSCSIConnectManager::GetComputerStatus(boost::json::object& answer, PAGE_SET_QUERY_* query)
{
    boost::json::array rows;
    // `total` is the number of matches, while `rows` holds only the requested page.
    const uint64_t total = BuildList(*this, query, [&](CiSCSISession& s) { AppendRow(s, rows); });
    answer["total"] = total;
    answer["rows"] = std::move(rows);
    return true;
}

bool CiSCSIConnectManager::GetComputerStatus(rapidjson::Document& answer, PAGE_SET_QUERY_* query)
{
    // An answer that is not an object is replaced by an empty object before members are added.
    if (!answer.IsObject())
        answer.SetObject();
    auto& allocator = answer.GetAllocator();
    rapidjson::Value rows(rapidjson::kArrayType);
    const uint64_t total = BuildList(*this, query, [&](CiSCSISession& s) { AppendRow(s, rows, allocator); });
    // rapidjson's AddMember does not replace a member of the same name. Removing them first stops
    // a reused answer from ending up with duplicate "total" and "rows" members.
    answer.RemoveMember("total");
    answer.RemoveMember("rows");
    answer.AddMember("total", rapidjson::Value(total), allocator);
    answer.AddMember("rows", rows, allocator);
    return true;
}

bool CiSCSIConnectManager::GetComputerStatus(boost::json::object& answer, const boost::json::value& parameters)
{
    PAGE_SET_QUERY_ query;
    // The request parameters are parsed into a local query, whose PageNum may then be adjusted by
    // BuildList.
    ProcessPageSetQueryPara(parameters, &query);
    return GetComputerStatus(answer, &query);
}

bool CiSCSIConnectManager::StatusGetUserAll(StatusCallback callback, void* context, int filter)
{
    // Without a callback nothing is walked, and the call still reports success.
    if (!callback)
        return true;
    // The callback runs while the non-recursive registry lock is held. A callback that calls back
    // into a method taking m_UserMutex would therefore block forever.
    boost::mutex::scoped_lock lock(m_UserMutex);
    // One record serves every computer, and SetUserStatus resets it before filling it.
    _userstatus record;
    for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
    {
        if (session->IsProvisional())
            continue;
        uint8_t flags = 0;
        {
            // Under the registry lock: the session lock comes after it.
            boost::mutex::scoped_lock sessionLock(session->m_Mutex);
            flags = session->m_byOnlineFlags;
        }
        // A filter of -1 passes everyone, 1 only computers shown online, and 0 only the others.
        if (filter != -1 && filter != (CiSCSISession::ShownOnline(flags) ? 1 : 0))
            continue;
        session->SetUserStatus(&record, flags);
        callback(&record, context);
    }
    return true;
}

bool CiSCSIConnectManager::GetBigScreenAll(boost::json::object& answer)
{
    // The four online arrays are read under the statistics lock, so all four come from one moment.
    boost::mutex::scoped_lock lock(m_StatMutex);
    JsonArrayToIDTotal(std::to_array(m_OnlineToday), answer, "onlineuserday", 0);
    JsonArrayToIDTotal(std::to_array(m_OnlineYesterday), answer, "onlineuserday1", 0);
    JsonArrayToIDTotal(std::to_array(m_OnlineThisWeek), answer, "onlineuserweek", 1);
    JsonArrayToIDTotal(std::to_array(m_OnlineLastWeek), answer, "onlineuserweek1", 1);
    return true;
}
