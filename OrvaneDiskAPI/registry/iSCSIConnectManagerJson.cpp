// Edits of many computers at once (one XML row for a list, one setting for
// all or a class), the web commands that add and edit computers in both
// JSON libraries, deleting a computer class, and the records of settings
// rows for an import.
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/JsonEditIDs.h"
#include "OrvaneDiskAPI/web/JsonOneCommand.h"
#include "OrvaneDll/foundation/stringlist.h"
#include "OrvaneDll/platform/Markup.h"

using U = CListDataUser;

namespace
{
bool HasComputerTable(COptionISCSI& option)
{
    boost::mutex::scoped_lock tree(option.m_Mutex);
    auto table = option.GetOptionSub(OPTSUB_Users);
    return table.first && table.second;
}

// The record of a row; false when no image can be built.
bool RecordOf(const TreeListItemPtr& row, std::vector<uint8_t>& record)
{
    return CListDataUser::GetItemData(row, record);
}
}  // namespace

// The XML is read into a blank row of the computer table: column 1 holds the semicolon-separated
// IDs of the computers to change, and each other column named by an attribute of the root element
// is copied onto every one of them. Returns 0 when there is no table, ERRORSTATUS_PARAMETER on bad
// XML or a row that yields no record, the first failing EditUser status, and success otherwise.
int CiSCSIConnectManager::EditUsers(const std::wstring& xml)
{
    TreeListItemPtr pattern;
    {
        // The option-tree lock covers only finding the table and making the pattern row; the XML
        // is parsed after it is released.
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        auto table = m_Server.m_Option.GetOptionSub(OPTSUB_Users);
        if (!table.first || !table.second)
            return 0;
        pattern = table.second->NewListDataItem();
    }
    CMarkup markup;
    if (!markup.SetDoc(xml) || !pattern->SetData(markup))
        return ERRORSTATUS_PARAMETER;
    // A fresh row holds every column: the row's own attributes name those
    // the edit applies.
    std::vector<std::pair<std::wstring, std::wstring>> attributes;
    markup.GetAttribs(attributes);
    // A set, so an attribute named twice still copies its column once. Only column IDs above 1 are
    // kept, so column 1, which carries the ID list, is never copied onto a computer.
    std::set<uint32_t> columns;
    for (const auto& attribute : attributes)
    {
        const int column = pattern->GetNameID(attribute.first);
        if (column > 1)
            columns.insert(static_cast<uint32_t>(column));
    }
    // For example "3;7;7" gives {3, 7}: the IDs come out ordered with duplicates dropped, so each
    // computer is edited once.
    const std::set<uint32_t> ids = SplitIDs(pattern->GetItemData(1), L";");
    for (uint32_t id : ids)
    {
        TreeListItemPtr row;
        {
            // The table is looked up again for each computer, because the lock was released in
            // between. An ID no longer in the table is skipped without error. The stored row is
            // copied into a new row, so the edit works on a copy.
            boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
            auto table = m_Server.m_Option.GetOptionSub(OPTSUB_Users);
            ListDataResult found = table.second->GetListData(id);
            if (!found.first || !found.second)
                continue;
            row = table.second->NewListDataItem();
            row->CopyFrom(*found.second, -1, false);
        }
        for (uint32_t column : columns)
            row->SetItemData(column, pattern->GetItemData(column));
        std::vector<uint8_t> record;
        if (!RecordOf(row, record))
            return ERRORSTATUS_PARAMETER;
        // The first failure ends the walk. Computers edited before it keep their edit, but the
        // Save below is not reached.
        if (int status = EditUser(record, 0, nullptr))
            return status;
    }
    // Saved once after all edits. An empty ID list saves nothing and still returns success.
    if (!ids.empty())
        m_Server.m_Option.Save();
    return ERRORSTATUS_SUCCESS;
}

// Kind 0 moves the first system disk of each computer to disk `value`, for all computers when
// classId is 0 or else one class. Kinds 1, 2 and 3 set m_nDisableBoot, m_nCacheSize or
// m_nFileCacheSize, only in class classId. A higher kind changes nothing. Always returns 0.
int CiSCSIConnectManager::EditAllUser(uint32_t kind, uint64_t value, uint32_t classId)
{
    bool changed = false;
    // The registry lock is held for the whole walk, and each session's lock is taken inside it, in
    // that order.
    boost::mutex::scoped_lock lock(m_UserMutex);
    for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
    {
        boost::json::object row;
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        if (kind == 0)
        {
            if (classId != 0 && session->m_nClassID != classId)
                continue;
            const std::set<uint32_t> system = session->GetSystemIDset();
            // Skipped only when the single system disk already is `value`. With {5} and value 5
            // nothing happens; with {5, 6} the first disk is still changed.
            if (system.size() == 1 && *system.begin() == value)
                continue;
            // Kind 0 neither rewrites the row nor notifies here; `changed` only decides the final
            // Save.
            if (session->ChangeSysDisk_(session->GetSystemIDFirst(), static_cast<uint32_t>(value), 0))
                changed = true;
            continue;
        }
        // Here classId 0 matches only computers of class 0, unlike kind 0, where 0 means every
        // computer.
        if (kind > 3 || session->m_nClassID != classId)
            continue;
        if (kind == 1)
        {
            if (static_cast<uint64_t>(session->m_Param.m_nDisableBoot) == value)
                continue;
            session->m_Param.m_nDisableBoot = static_cast<decltype(session->m_Param.m_nDisableBoot)>(value);
        }
        else
        {
            auto& size = kind == 2 ? session->m_Param.m_nCacheSize : session->m_Param.m_nFileCacheSize;
            if (size == value)
                continue;
            size = value;
        }
        // A failed rewrite skips the notification and does not count as a change.
        if (!session->SaveToOption(0, 0, &row))
            continue;
        changed = true;
        // The session lock is dropped before stripping and notifying, so the notification handlers
        // run under the registry lock only.
        sessionLock.unlock();
        StripSecrets(row);
        if (kind == 1)
        {
            // A boot change goes through OnDelDHCPCLient_ and then AfterEditUser_ with
            // USERCHANGE_BOOT; cache changes go through OnEditUser_.
            OnDelDHCPCLient_(session);
            AfterEditUser_(session, USERCHANGE_BOOT, std::wstring(), &row);
        }
        else
        {
            OnEditUser_(session, &row);
        }
    }
    if (changed)
        m_Server.m_Option.Save();
    return 0;
}

// ProcessBoostJsonOneCommand turns each command object into a row, as an edit when add is false.
// The row is made into a record and handed to AddUser or to EditUser in mode 1. `saved` receives
// what those report, and ProcessBoostJsonAddEditRows gathers it into reply.
int CiSCSIConnectManager::AddEditComputers(const boost::json::value& para, boost::json::object& reply, bool add)
{
    if (!HasComputerTable(m_Server.m_Option))
        return ERRORSTATUS_PARAMETER;
    auto one = [&](const boost::json::object& object, boost::json::object& saved) {
        return ProcessBoostJsonOneCommand(object, m_Server.m_Option, OPTSUB_Users, !add,
                                          [&](const TreeListItemPtr& row) {
                                              std::vector<uint8_t> record;
                                              if (!RecordOf(row, record))
                                                  return static_cast<int>(ERRORSTATUS_PARAMETER);
                                              return add ? AddUser(record, &saved) : EditUser(record, 1, &saved);
                                          });
    };
    return ProcessBoostJsonAddEditRows(para, reply, ERRORSTATUS_PARAMETER, one);
}

// Accepts one object or an array of them. Array elements that are not objects are skipped, and the
// first failing object ends the walk, keeping those already applied. For example [1, {..}, {..}]
// runs two objects, while [1, 2] gives ERRORSTATUS_PARAMETER.
int CiSCSIConnectManager::AddEditComputers(const rapidjson::Value& para, bool add)
{
    if (!HasComputerTable(m_Server.m_Option))
        return ERRORSTATUS_PARAMETER;
    auto one = [&](const rapidjson::Value& object) {
        return ProcessJsonOneCommand(object, m_Server.m_Option, OPTSUB_Users, !add, [&](const TreeListItemPtr& row) {
            std::vector<uint8_t> record;
            if (!RecordOf(row, record))
                return static_cast<int>(ERRORSTATUS_PARAMETER);
            return add ? AddUser(record, nullptr) : EditUser(record, 1, nullptr);
        });
    };
    if (para.IsObject())
        return one(para);
    if (!para.IsArray())
        return ERRORSTATUS_PARAMETER;
    bool any = false;
    int status = ERRORSTATUS_SUCCESS;
    for (const rapidjson::Value& element : para.GetArray())
    {
        if (!element.IsObject())
            continue;
        any = true;
        if ((status = one(element)) != ERRORSTATUS_SUCCESS)
            return status;
    }
    return any ? status : static_cast<int>(ERRORSTATUS_PARAMETER);
}

// The first callback turns the command object into a record without changing anything. The second
// applies that record with EditUser in mode 0 and fills its reply entry. The table is saved only
// when the whole command succeeds.
int CiSCSIConnectManager::EditComputersObject(boost::json::value& para, boost::json::object& reply)
{
    if (!HasComputerTable(m_Server.m_Option))
        return ERRORSTATUS_PARAMETER;
    const int status = ProcessBoostJsonEditIDsCommand<std::vector<uint8_t>>(
        para, reply,
        [this](const boost::json::object& object, std::vector<uint8_t>& record) {
            return ProcessBoostJsonOneCommand(object, m_Server.m_Option, OPTSUB_Users, true,
                                              [&](const TreeListItemPtr& row) {
                                                  return RecordOf(row, record) ? 0 : static_cast<int>(ERRORSTATUS_PARAMETER);
                                              });
        },
        [this](std::vector<uint8_t>& record, boost::json::object& one) { return EditUser(record, 0, &one); });
    if (status == ERRORSTATUS_SUCCESS)
        m_Server.m_Option.Save();
    return status;
}

// "IDs" holds semicolon-separated computer IDs. The same para object is run once per ID, with that
// ID written into it, so para is changed and keeps the last ID afterwards. A failure stops the
// walk without saving.
int CiSCSIConnectManager::EditComputersObject(rapidjson::Value& para, rapidjson::MemoryPoolAllocator<>& allocator)
{
    if (!HasComputerTable(m_Server.m_Option) || !para.IsObject())
        return ERRORSTATUS_PARAMETER;
    const rapidjson::Value* ids = FindJsonMemberNoCase(para, "IDs");
    if (!ids || !ids->IsString())
        return ERRORSTATUS_PARAMETER;
    const std::set<uint32_t> idSet = SplitIDs(std::string(ids->GetString(), ids->GetStringLength()), ";");
    if (idSet.empty())
        return ERRORSTATUS_PARAMETER;
    for (uint32_t id : idSet)
    {
        // The lookup ignores case, so an existing "id" member is overwritten rather than a second
        // "ID" being added.
        if (auto* field = const_cast<rapidjson::Value*>(FindJsonMemberNoCase(para, "ID")))
            field->SetUint(id);
        else
            para.AddMember("ID", rapidjson::Value(id), allocator);
        const int status = ProcessJsonOneCommand(para, m_Server.m_Option, OPTSUB_Users, true,
                                                 [&](const TreeListItemPtr& row) {
                                                     std::vector<uint8_t> record;
                                                     if (!RecordOf(row, record))
                                                         return static_cast<int>(ERRORSTATUS_PARAMETER);
                                                     return EditUser(record, 0, nullptr);
                                                 });
        if (status != ERRORSTATUS_SUCCESS)
            return status;
    }
    m_Server.m_Option.Save();
    return ERRORSTATUS_SUCCESS;
}

// m_UserClass collects further class IDs while deleting. When that deletion fails, 0 is returned
// and no computer is touched. Computers in the deleted class or any collected class get class 0
// and are rewritten and notified; deletedIds receives the collected IDs without classId itself.
int CiSCSIConnectManager::DelUserClass(uint32_t classId, std::set<uint32_t>* deletedIds, boost::json::object* reply)
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    std::set<uint32_t> collected;
    if (!m_UserClass.DelUserClass(classId, &collected, reply))
        return 0;
    std::set<uint32_t> deleted = collected;
    deleted.insert(classId);
    bool rewritten = false;
    for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
    {
        boost::json::object row;
        {
            boost::mutex::scoped_lock sessionLock(session->m_Mutex);
            // Matching uses the collected set plus classId.
            if (!deleted.count(session->m_nClassID))
                continue;
            session->m_nClassID = 0;
            if (!session->SaveToOption(0, 0, &row))
                continue;
        }
        // Notified after the session lock is released; the registry lock is still held.
        rewritten = true;
        StripSecrets(row);
        OnEditUser_(session, &row);
    }
    if (deletedIds)
        *deletedIds = collected;
    if (rewritten)
        m_Server.m_Option.Save();
    return 1;
}

void CiSCSIConnectManager::OptionSub2UserInfo(const TreeListItemPtr& row, std::vector<uint8_t>& out)
{
    // A temporary session, loaded from the row under the option-tree lock, serialises the row. out
    // is cleared first, so it holds only this computer's record.
    CiSCSISession session(m_Server);
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        session.Load(row);
    }
    out.clear();
    session.SetUserInfo(out);
}

// Only the ID and the name: the import makes the rest itself.
void CiSCSIConnectManager::OptionSub2UserClassInfo(const TreeListItemPtr& row, _userclasinfo* out)
{
    // A null out does nothing; a null row leaves the record reset.
    if (!out)
        return;
    *out = _userclasinfo();
    if (!row)
        return;
    // The ID comes from column 1 and the name from column 3.
    out->m_dwID = static_cast<uint32_t>(row->GetItemDataValU(1));
    // A name of 260 characters or more fills the field without its end.
    const std::wstring name = row->GetItemData(3);
    // A shorter name is copied whole, and the rest of the field keeps its reset value; e.g. a
    // 10-character name fills 10 characters.
    const size_t length = std::min(name.size(), _userclasinfo::kTextChars);
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length), out->m_szName);
}
