// The JSON commands of the personal users (add, edit, edit many) in both
// JSON libraries, and the status list with selection, sorting and paging.
#include "OrvaneDiskAPI/personal/PersonalManager.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/JsonEditIDs.h"
#include "OrvaneDll/foundation/JsonSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"

using SharedLock = std::shared_lock<std::shared_mutex>;

namespace
{

// -1 marks a request without a usable ID.
constexpr int64_t kNoID = -1;
// 4294967295 is the largest 32-bit value. It is the fallback of the rapidjson conversion and the
// exclusive upper bound checked in ToInfo, so neither -1 nor this fallback reaches a look-up.
constexpr int64_t kNoIDUnsigned = 4294967295LL;

bool HasPersonalTable(COptionISCSI& option)
{
    // The personal section is looked up under the settings tree lock; both halves of the result
    // must be set.
    boost::mutex::scoped_lock tree(option.m_Mutex);
    auto section = option.GetOptionSub(OPTSUB_Personal);
    return section.first && section.second;
}

// The ID member of a rapidjson request: a number, or decimal or "0x" text.
int64_t RapidID(const rapidjson::Value& object)
{
    // The member name is matched ignoring case. A missing member, or one that is neither a number
    // nor text, gives kNoID.
    const rapidjson::Value* id = FindJsonMemberNoCase(object, "ID");
    if (!id || !(id->IsNumber() || id->IsString()))
        return kNoID;
    return GetJsonValueDWORD(*id, static_cast<uint32_t>(kNoIDUnsigned));
}

// Record of the request: a fresh one for an add, a copy of the user's for
// an edit, with the request's members imported; 2 when there is none.
template <class Json>
int ToInfo(COptionISCSI& option, const Json& object, bool add, int64_t id, _personalinfo& info)
{
    // The settings tree lock is held for the whole conversion, so the stored record cannot change
    // while it is copied.
    boost::mutex::scoped_lock tree(option.m_Mutex);
    auto section = option.GetOptionSub(OPTSUB_Personal);
    if (!section.first || !section.second)
        return PERSONAL_ERR_PARAMETER;
    TreeListItemPtr record = section.second->NewListDataItem();
    if (!add)
    {
        // Both -1 and 4294967295 are refused here, as are negative IDs.
        if (id < 0 || id >= kNoIDUnsigned)
            return PERSONAL_ERR_PARAMETER;
        ListDataResult found = section.second->GetListData(static_cast<uint32_t>(id));
        if (!found.first || !found.second)
            return PERSONAL_ERR_PARAMETER;
        // An edit starts from a copy of the stored record, so members the request leaves out keep
        // their stored values.
        record->CopyFrom(*found.second, -1, false);
    }
    record->Import(object);
    // The ID the request named, however its text was written.
    if (!add)
        record->SetItemDataValU(1, static_cast<uint64_t>(id));
    // The record is reset before it is filled, so no value from an earlier use of `info` survives.
    info = _personalinfo();
    CListDataPersonal::GetItemData(record, &info);
    return PERSONAL_OK;
}

}  // namespace

int CPersonalManager::JsonToPersonalInfo(const rapidjson::Value& object, bool add, _personalinfo& info)
{
    if (!object.IsObject())
        return PERSONAL_ERR_PARAMETER;
    // An add always passes ID 0; only an edit reads the request's ID.
    return ToInfo(m_Server.m_Option, object, add, add ? 0 : RapidID(object), info);
}

int CPersonalManager::JsonToPersonalInfo(const boost::json::object& object, bool add, _personalinfo& info)
{
    // A missing or unreadable ID gives kNoID, which ToInfo refuses for an edit.
    const int64_t id = add ? 0 : GetJsonMember(boost::json::value(object), "ID", kNoID);
    return ToInfo(m_Server.m_Option, object, add, id, info);
}

int CPersonalManager::AddEditPersonals(const rapidjson::Value& value, bool add)
{
    if (!HasPersonalTable(m_Server.m_Option))
        return PERSONAL_ERR_PARAMETER;
    auto one = [&](const rapidjson::Value& object) {
        _personalinfo info;
        if (int status = JsonToPersonalInfo(object, add, info))
            return status;
        // No reply object is passed, so AddUser and EditUser post their own notices for each user.
        return add ? AddUser(&info, nullptr) : EditUser(&info, nullptr);
    };
    if (value.IsObject())
        return one(value);
    if (!value.IsArray())
        return PERSONAL_ERR_PARAMETER;
    bool any = false;
    // Elements that are not objects are skipped. The first failing element stops the loop, and the
    // elements before it stay applied. An array with no objects at all gives
    // PERSONAL_ERR_PARAMETER.
    for (const rapidjson::Value& element : value.GetArray())
    {
        if (!element.IsObject())
            continue;
        any = true;
        if (int status = one(element))
            return status;
    }
    return any ? PERSONAL_OK : PERSONAL_ERR_PARAMETER;
}

int CPersonalManager::AddEditPersonals(const boost::json::value& value, boost::json::object& reply, bool add)
{
    if (!HasPersonalTable(m_Server.m_Option))
        return PERSONAL_ERR_PARAMETER;
    auto one = [&](const boost::json::object& object, boost::json::object& saved) {
        _personalinfo info;
        if (int status = JsonToPersonalInfo(object, add, info))
            return status;
        return add ? AddUser(&info, &saved) : EditUser(&info, &saved);
    };
    // Each row gets its own `saved` object, which AddUser or EditUser fills in place of posting a
    // notice.
    return ProcessBoostJsonAddEditRows(value, reply, PERSONAL_ERR_PARAMETER, one);
}

int CPersonalManager::EditPersonalsObject(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator)
{
    if (!HasPersonalTable(m_Server.m_Option) || !value.IsObject())
        return PERSONAL_ERR_PARAMETER;
    const rapidjson::Value* ids = FindJsonMemberNoCase(value, "IDs");
    if (!ids || !ids->IsString())
        return PERSONAL_ERR_PARAMETER;
    // A std::set sorts the IDs and drops duplicates. If the split yields 7, 3 and 7, the edits run
    // for 3 and then 7.
    const std::set<uint32_t> idSet = SplitIDs(std::string(ids->GetString(), ids->GetStringLength()), ";");
    if (idSet.empty())
        return PERSONAL_ERR_PARAMETER;
    for (uint32_t id : idSet)
    {
        // The request itself is rewritten with each ID, so after the loop the caller's document
        // holds the last ID edited. The first failed edit stops the loop.
        rapidjson::Value* field = const_cast<rapidjson::Value*>(FindJsonMemberNoCase(value, "ID"));
        if (field)
            field->SetUint(id);
        else
            value.AddMember("ID", rapidjson::Value(id), allocator);
        if (int status = AddEditPersonals(value, false))
            return status;
    }
    return PERSONAL_OK;
}

int CPersonalManager::EditPersonalsObject(boost::json::value& value, boost::json::object& reply)
{
    if (!HasPersonalTable(m_Server.m_Option))
        return PERSONAL_ERR_PARAMETER;
    // Each edit writes its saved row into the object it is handed, not into a notice.
    return ProcessBoostJsonEditIDsCommand<_personalinfo>(
        value, reply,
        [this](const boost::json::object& object, _personalinfo& info) {
            return JsonToPersonalInfo(object, false, info);
        },
        [this](_personalinfo& info, boost::json::object& one) { return EditUser(&info, &one); });
}

// ---- status list -------------------------------------------------------------

namespace
{

enum class SortKey
{
    None,
    Name,
    Path,
};

// OrderBy is compared ignoring case. Any value other than "Name" or "PersonDisk" leaves the list
// unsorted, in ID order.
SortKey SortKeyOf(const PAGE_SET_QUERY_* query)
{
    if (!query)
        return SortKey::None;
    if (wstringicmp(query->OrderBy, L"Name") == 0)
        return SortKey::Name;
    if (wstringicmp(query->OrderBy, L"PersonDisk") == 0)
        return SortKey::Path;
    return SortKey::None;
}

// Append one status row to either JSON library's array.
struct BoostRows
{
    boost::json::array rows;
    void Add(CPersonal& user) { user.GetPersonalStatus(rows); }
};
struct RapidRows
{
    rapidjson::Value rows{rapidjson::kArrayType};
    rapidjson::Document::AllocatorType& allocator;
    void Add(CPersonal& user) { user.GetPersonalStatus(rows, allocator); }
};

}  // namespace

template <class Rows>
bool CPersonalManager::StatusList(Rows& rows, size_t& total, PAGE_SET_QUERY_* query, bool byIDs)
{
    const SortKey key = SortKeyOf(query);
    std::set<uint32_t> ids;
    // Only the boost::json list honours the IDs filter; the rapidjson list passes false.
    if (query && byIDs)
        ids = SplitIDs(query->IDs, std::wstring(L";"));
    std::vector<std::pair<std::wstring, PersonalPtr>> selected;
    total = 0;
    bool direct;
    {
        SharedLock lock(m_Lock);
        // Direct mode applies when there is no sort and either no query, no page size, or a page
        // that covers every user. Rows are then added while the lock is held and counted into
        // `total`. For example, 10 users with PageSize 20 is direct. The test uses the registry
        // size, not the number of users the filters select.
        direct = key == SortKey::None &&
                 (!query || query->PageSize == 0 || static_cast<size_t>(std::max(query->PageSize, 0)) >= m_Users.size());
        for (const PersonalPtr& user : m_Users.get<SESSION_ID>())
        {
            if (query)
            {
                // A non-empty ID list replaces the class and search filters.
                if (!ids.empty())
                {
                    if (!ids.count(user->m_nID))
                        continue;
                }
                else
                {
                    // A ClassID of -1 matches every class.
                    if (query->ClassID != -1 && query->ClassID != static_cast<int64_t>(user->m_nTypeID))
                        continue;
                    // The search key matches either the name or the disk path.
                    if (!query->SearchKey.empty() && !string_contains(user->m_sName, query->SearchKey) &&
                        !string_contains(user->m_DiskStatus.m_sPersonDisk, query->SearchKey))
                        continue;
                }
            }
            if (direct)
            {
                rows.Add(*user);
                ++total;
                continue;
            }
            // The sort key is copied now so that sorting and paging run after the lock is
            // released. The PersonalPtr keeps each user alive until its row is added. Without a
            // sort key, the name is stored but unused.
            selected.emplace_back(key == SortKey::Path ? user->m_DiskStatus.m_sPersonDisk : user->m_sName, user);
        }
    }
    if (direct)
        return true;
    if (key != SortKey::None)
    {
        const bool descending = query->Desc != 0;
        // A stable sort keeps ID order among keys that compare equal ignoring case.
        std::stable_sort(selected.begin(), selected.end(), [descending](const auto& a, const auto& b) {
            const int order = wstring2icmp(a.first, b.first);
            return descending ? order > 0 : order < 0;
        });
    }
    total = selected.size();
    size_t first = 0;
    size_t end = selected.size();
    // For example, 25 selected users with PageSize 10 make 3 pages, so PageNum 5 is clamped to 3
    // and rows 20 to 24 are added. The clamped page is written back into the query. With nothing
    // selected, pages is 0 and PageNum ends at 0. `first` is then the list size, so no rows are
    // added.
    if (query->PageSize > 0)
    {
        const size_t size = static_cast<size_t>(query->PageSize);
        const int32_t pages = static_cast<int32_t>((selected.size() + size - 1) / size);
        if (query->PageNum < 1)
            query->PageNum = 1;
        if (query->PageNum > pages)
            query->PageNum = pages;
        first = query->PageNum > 0 ? size * static_cast<size_t>(query->PageNum - 1) : selected.size();
        end = std::min(selected.size(), first + size);
    }
    for (size_t i = first; i < end; ++i)
        rows.Add(*selected[i].second);
    return true;
}

bool CPersonalManager::GetPersonalStatus(boost::json::object& reply, PAGE_SET_QUERY_* query)
{
    BoostRows rows;
    size_t total = 0;
    StatusList(rows, total, query, true);
    // Any earlier "total" and "rows" in the reply are replaced.
    reply["total"] = static_cast<uint64_t>(total);
    reply["rows"] = std::move(rows.rows);
    return true;
}

bool CPersonalManager::GetPersonalStatus(rapidjson::Document& reply, PAGE_SET_QUERY_* query)
{
    if (!reply.IsObject())
        reply.SetObject();
    RapidRows rows{rapidjson::Value(rapidjson::kArrayType), reply.GetAllocator()};
    size_t total = 0;
    StatusList(rows, total, query, false);
    // The old members are removed first because rapidjson's AddMember appends without checking for
    // a member of the same name.
    reply.RemoveMember("total");
    reply.RemoveMember("rows");
    reply.AddMember("total", static_cast<uint64_t>(total), reply.GetAllocator());
    // AddMember moves the rows into the reply, leaving the local array empty.
    reply.AddMember("rows", rows.rows, reply.GetAllocator());
    return true;
}
