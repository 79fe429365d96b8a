/*
 * Routes personal-user calls to the core's personal-user manager. Add, Edit, Delete and the status
 * list go through StartedCore, so a core that exists but is not started counts as none. The
 * listener setters only need a core to exist. Each record handed to a caller's function is a local
 * copy made in a wrapper, giving the caller a non-const pointer without exposing the manager's
 * record.
 */
#include "OrvaneDiskAPI/api/PersonalApi.h"

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/records/ListDataPersonal.h"
#include "OrvaneDll/records/ListDataStatus.h"

namespace
{
// Null both when there is no core and when the core is not started.
std::shared_ptr<CiSCSIServer> StartedCore()
{
    std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core && core->IsStarted() ? core : nullptr;
}

// Adapts the manager's function-plus-context callback to the caller's listener; self is the relay,
// which carries the caller's function and context.
struct CStatusRelay
{
    ORVANEDISK_UserStatusFn callback;
    void* context;
    static void Call(const _userstatus* status, void* self)
    {
        auto* relay = static_cast<CStatusRelay*>(self);
        _userstatus copy = *status;
        relay->callback(&copy, relay->context);
    }
};
}  // namespace

int ORVANEDISK_Personal_Add(_personalinfo* info)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 1;
    // A null record gives PERSONAL_ERR_PARAMETER; otherwise the manager's status code is returned
    // as is.
    return info ? core->m_PersonalManager.AddUser(info, nullptr) : PERSONAL_ERR_PARAMETER;
}

int ORVANEDISK_Personal_Edit(_personalinfo* info)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 1;
    return info ? core->m_PersonalManager.EditUser(info, nullptr) : PERSONAL_ERR_PARAMETER;
}

int ORVANEDISK_Personal_Delete(uint32_t id)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    return core ? core->m_PersonalManager.DelUser(id, nullptr) : 1;
}

int ORVANEDISK_Personal_StatusGetAll(ORVANEDISK_UserStatusFn callback, void* context, int filter)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core || !callback)
        return 0;
    // The relay is a local, so it must not be used after StatusGetUserAll returns; filter is
    // passed through unchanged.
    CStatusRelay relay{callback, context};
    core->m_PersonalManager.StatusGetUserAll(&CStatusRelay::Call, &relay, filter);
    return 1;
}

int ORVANEDISK_Personal_OnAdd(ORVANEDISK_PersonalFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    // A null listener installs an empty callback, which replaces any earlier one; the same holds
    // for the edit, delete and online setters.
    core->m_PersonalManager.SetAddCallback(
        listener ? CPersonalManager::AddCallback([listener, context](const _personalinfo* info) {
            _personalinfo copy = *info;
            listener(&copy, context);
        })
                 : CPersonalManager::AddCallback());
    return 1;
}

int ORVANEDISK_Personal_OnEdit(ORVANEDISK_PersonalFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    core->m_PersonalManager.SetEditCallback(
        listener ? CPersonalManager::EditCallback([listener, context](const _personalinfo* info) {
            _personalinfo copy = *info;
            listener(&copy, context);
        })
                 : CPersonalManager::EditCallback());
    return 1;
}

int ORVANEDISK_Personal_OnDelete(ORVANEDISK_DeleteFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    // The manager supplies only the ID; the wrapper adds kind OBJECT_PERSONAL (2) for the caller.
    core->m_PersonalManager.SetDeleteCallback(
        listener ? CPersonalManager::DeleteCallback(
                       [listener, context](uint32_t id) { listener(id, OBJECT_PERSONAL, context); })
                 : CPersonalManager::DeleteCallback());
    return 1;
}

int ORVANEDISK_Personal_Online(ORVANEDISK_UserStatusFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    core->m_PersonalManager.SetOnlineCallback(
        listener ? CPersonalManager::OnlineCallback([listener, context](const _userstatus* status) {
            _userstatus copy = *status;
            listener(&copy, context);
        })
                 : CPersonalManager::OnlineCallback());
    return 1;
}
