/*
 * Forwards the class operations for disks, computers and personal users to the current core, which
 * picks the list by the kind argument. Each listener setter walks the three class lists and stores
 * in each a hook bound to that list's kind. One console listener can then tell the kinds apart by
 * its second argument.
 */
#include "OrvaneDiskAPI/api/UserClassApi.h"

#include <string>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/records/ListDataStatus.h"

namespace
{
// The three class lists with their kinds.
template <class F>
void ForEachClassList(CiSCSIServer& core, F&& f)
{
    // Disk, computer, then personal; each list comes with the kind its hooks will report.
    f(core.m_VirDiskManager.GetLunClass(), OBJECT_DISK_CLASS);
    f(core.m_ConnectManager.m_UserClass, OBJECT_COMPUTER_CLASS);
    f(core.m_PersonalManager.m_PersonalClass, OBJECT_PERSONAL_CLASS);
}
}  // namespace

int ORVANEDISK_UserClass_Add(_userclasinfo* info, int kind)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core ? core->AddUserClass(info, kind) : 0;
}

int ORVANEDISK_UserClass_Edit(_userclasinfo* info, int kind)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core ? core->EditUserClass(info, kind) : 0;
}

int ORVANEDISK_UserClass_Delete(uint32_t id, int kind)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    // The core takes class IDs as decimal text: ID 12 is passed as "12".
    return core ? core->DelClasss(std::to_string(id), kind, nullptr) : 0;
}

int ORVANEDISK_UserClass_OnAdd(ORVANEDISK_ClassFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    ForEachClassList(*core, [&](CUserClass& list, int kind) {
        // The listener gets a writable copy of the class record; a null listener stores an empty
        // hook in all three lists, clearing each.
        list.SetAddCallback(listener ? CUserClass::AddCallback([listener, context, kind](const _userclasinfo* info) {
            _userclasinfo copy = *info;
            listener(&copy, kind, context);
        })
                                     : CUserClass::AddCallback());
    });
    return 1;
}

int ORVANEDISK_UserClass_OnEdit(ORVANEDISK_ClassFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    ForEachClassList(*core, [&](CUserClass& list, int kind) {
        list.SetEditCallback(listener ? CUserClass::EditCallback([listener, context, kind](const _userclasinfo* info) {
            _userclasinfo copy = *info;
            listener(&copy, kind, context);
        })
                                      : CUserClass::EditCallback());
    });
    return 1;
}

int ORVANEDISK_UserClass_OnDelete(ORVANEDISK_DeleteFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    ForEachClassList(*core, [&](CUserClass& list, int kind) {
        // Only the ID and the list's kind reach the listener, for example OBJECT_PERSONAL_CLASS
        // for a personal class.
        list.SetDeleteCallback(listener ? CUserClass::DeleteCallback(
                                              [listener, context, kind](uint32_t id) { listener(id, kind, context); })
                                        : CUserClass::DeleteCallback());
    });
    return 1;
}
