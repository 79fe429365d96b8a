// The core's class operations, its disk deletion by list, and its commands
// to client computers: each checks the started flag, picks the manager and
// hands the work to it (the registry delivers every command itself).
#include "OrvaneDiskAPI/core/iSCSIServer.h"

#include "OrvaneDiskAPI/web/JsonIDsCommand.h"

#include <mutex>
#include <shared_mutex>

namespace
{
// The kinds that WithClassList and DelClasss accept. Any other value makes both return 0 without
// touching a list.
enum ClassKind_ : int
{
    kDiskClasses = 3,
    kComputerClasses = 4,
    kPersonalClasses = 5,
};
// ClientCmdUser_ also stores a delayed-reboot setting for this command type, but only when the low
// byte of the parameter is 8 or 9.
constexpr int kCmdStartLocalUpdate = 7;
}  // namespace

// Runs `work(list)` on the class list of `kind` under its manager's lock:
// exclusive for disks and personal users, the registry lock for computers.
template <class Work>
static int WithClassList(CiSCSIServer& core, int kind, Work work)
{
    // A stopped core returns 0 before any lock is taken. Callers cannot tell this apart from an
    // unknown kind or a failed operation.
    if (!core.IsStarted())
        return 0;
    switch (kind)
    {
    case kDiskClasses:
    {
        // The lock lives in the case block, so `work` runs and returns its result while the lock
        // is still held.
        std::unique_lock lock(core.m_VirDiskManager.m_Lock);
        return work(core.m_VirDiskManager.GetLunClass());
    }
    case kComputerClasses:
    {
        // This is the same registry mutex that SwitchUploadUser takes around SwitchUploadUser_.
        boost::mutex::scoped_lock lock(core.m_ConnectManager.m_UserMutex);
        return work(core.m_ConnectManager.m_UserClass);
    }
    case kPersonalClasses:
    {
        std::unique_lock lock(core.m_PersonalManager.m_Lock);
        return work(core.m_PersonalManager.m_PersonalClass);
    }
    default:
        return 0;
    }
}

// The class list's bool result becomes 1 or 0. The second argument is always null here, as it is
// in EditUserClass.
int CiSCSIServer::AddUserClass(_userclasinfo* info, int kind)
{
    return WithClassList(*this, kind, [&](CUserClass& list) { return list.AddUserClass(info, nullptr) ? 1 : 0; });
}

int CiSCSIServer::EditUserClass(_userclasinfo* info, int kind)
{
    return WithClassList(*this, kind, [&](CUserClass& list) { return list.EditUserClass(info, nullptr) ? 1 : 0; });
}

// The list's own int result is returned unchanged. The `true` flag marks an addition, and
// EditClasss passes `false` to the same call.
int CiSCSIServer::AddClasss(const rapidjson::Value& value, int kind)
{
    return WithClassList(*this, kind, [&](CUserClass& list) { return list.AddEditClass(value, true); });
}

// This JSON form writes its per-class results into `reply` and does not return them in the status.
int CiSCSIServer::AddClasss(const boost::json::value& value, int kind, boost::json::object& reply)
{
    return WithClassList(*this, kind, [&](CUserClass& list) { return list.AddEditClasss(value, reply, true); });
}

int CiSCSIServer::EditClasss(const rapidjson::Value& value, int kind)
{
    return WithClassList(*this, kind, [&](CUserClass& list) { return list.AddEditClass(value, false); });
}

int CiSCSIServer::EditClasss(const boost::json::value& value, int kind, boost::json::object& reply)
{
    return WithClassList(*this, kind, [&](CUserClass& list) { return list.AddEditClasss(value, reply, false); });
}

// DelClasss does not go through WithClassList, because each manager's DelUserClass takes its own
// lock.
int CiSCSIServer::DelClasss(const std::string& ids, int kind, boost::json::object* reply)
{
    if (!IsStarted())
        return 0;
    // Each manager takes its own lock, deletes the class with its sub-tree
    // and moves its objects out of them.
    auto run = [&](auto deleteOne) {
        // The adapter reorders the helper's (id, one, more) arguments into the managers' (id,
        // more, one) order. It also turns each bool into 1 or 0.
        return DeleteIDsJsonCommandSubObject(ids, reply, 1,
                                             [&](uint32_t id, boost::json::object* one, std::set<uint32_t>* more) {
                                                 return deleteOne(id, more, one) ? 1 : 0;
                                             });
    };
    switch (kind)
    {
    case kDiskClasses:
        return run([&](uint32_t id, std::set<uint32_t>* more, boost::json::object* one) {
            return m_VirDiskManager.DelUserClass(id, more, one);
        });
    case kComputerClasses:
        return run([&](uint32_t id, std::set<uint32_t>* more, boost::json::object* one) {
            // The registry's DelUserClass does not return a bool, so it is compared with 0 to
            // match the other two managers.
            return m_ConnectManager.DelUserClass(id, more, one) != 0;
        });
    case kPersonalClasses:
        return run([&](uint32_t id, std::set<uint32_t>* more, boost::json::object* one) {
            return m_PersonalManager.DelUserClass(id, more, one);
        });
    default:
        return 0;
    }
}

int CiSCSIServer::DelLuns(const std::string& ids, bool removeFiles)
{
    // Each ID is deleted with a flush and with no computer, so DelLun does not look up a user for
    // the moved sessions. No reply or deleted set is collected.
    return DeleteIDsJsonCommand(ids, 0, [&](uint32_t id) { return DelLun(id, false, removeFiles, 0, nullptr, nullptr); });
}

int CiSCSIServer::ClientCmdUser_(const std::set<uint32_t>& ids, int type, uint64_t param, const std::string& text)
{
    if (!IsStarted())
        return 0;
    // The registry consumes the set it is given.
    const int result = m_ConnectManager.ClientCmdUser(std::set<uint32_t>(ids), type, param, text);
    // Only the low byte of the parameter selects the mode. For example, a parameter of 0x108 gives
    // mode 8.
    const uint8_t mode = static_cast<uint8_t>(param & 0xFF);
    // The reboot setting is stored only after the registry has accepted the command.
    if (result != 0 && type == kCmdStartLocalUpdate && (mode == 8 || mode == 9))
    {
        bool stored = false;
        {
            boost::mutex::scoped_lock tree(m_Option.m_Mutex);
            // The setting is parsed under the settings mutex. The save that follows runs after the
            // lock is released.
            stored = m_Option.ParseClientDelayRebootOption(text);
        }
        // The change is announced only when it was both parsed and saved. The null reply sends the
        // settings to the SSE stream with a total of 1.
        if (stored && m_Option.Save())
            OnOptionChanged(nullptr, 1);
    }
    return result;
}

int CiSCSIServer::ClientCmdUsers(const std::string& ids, int type, uint64_t param, const std::string& text)
{
    // IDs in the text form are separated by ';'.
    return ClientCmdUser_(SplitIDs(ids, std::string(";")), type, param, text);
}

int CiSCSIServer::ClientCmdUsers(const boost::json::value& request, int type, boost::json::object& reply)
{
    return IDsPara1JsonCommand(
        request, reply, 1,
        [&](const std::set<uint32_t>& ids, int64_t para1, const std::string& para2) {
            // A negative para1 becomes a large unsigned value. For example, -1 has all bits set,
            // so its low byte gives mode 0xFF, which skips the reboot setting.
            return ClientCmdUser_(ids, type, static_cast<uint64_t>(para1), para2);
        },
        [&](boost::json::object& out, const std::wstring& ids) { GetComputerStatus(out, ids); });
}

int CiSCSIServer::RebootSaveUser(uint32_t id)
{
    if (!IsStarted())
        return 0;
    return m_ConnectManager.RebootSaveUser(id) ? 1 : 0;
}

int CiSCSIServer::RebootSaveUsers_(const std::set<uint32_t>& ids)
{
    // An empty set returns 0 without calling the registry. ClientCmdUser_, by contrast, passes an
    // empty set on.
    if (!IsStarted() || ids.empty())
        return 0;
    return m_ConnectManager.RebootSaveUsers(ids) ? 1 : 0;
}

int CiSCSIServer::StartMulticast(uint32_t diskID, uint32_t localIPv4)
{
    // The multicast calls from here to the end go straight to the registry and do not check the
    // started flag.
    return m_ConnectManager.StartMulticast(diskID, localIPv4);
}

int CiSCSIServer::MulticastDisk(uint32_t diskID, uint32_t rate, uint32_t param, uint32_t payload,
                                const std::string& text)
{
    return m_ConnectManager.MulticastDisk(diskID, rate, param, payload, text);
}

int CiSCSIServer::CancelMulticastDisk(uint32_t diskID) { return m_ConnectManager.CancelMulticastDisk(diskID); }

int CiSCSIServer::QueryMulticast(_multicaststatus* status) { return m_ConnectManager.QueryMulticast(status); }

int CiSCSIServer::StopMulticast() { return m_ConnectManager.StopMulticast(); }
