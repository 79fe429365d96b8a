// /basic-api/ record changes: disks and restore points, computers,
// personal users and the three class lists. The managers answer into the
// reply and push no notice of their own; the frame pushes the reply.
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/BasicApi.h"
#include "OrvaneDiskAPI/web/JsonIDsCommand.h"

namespace json = boost::json;

namespace basic_api
{
namespace
{
// Kind numbers that the core's class routines take to choose which class list a command changes: 3
// for disk classes, 4 for computer classes and 5 for personal classes.
constexpr int kDiskClasses = 3, kComputerClasses = 4, kPersonalClasses = 5;

// Shared by the four disk and restore-point commands: `add` chooses adding over editing, and
// `child` is set only for the restore-point commands. The disk manager fills the reply, and its
// status goes back unchanged.
int AddEditDisks(Call& call, bool add, bool child)
{
    return call.core->m_VirDiskManager.AddEditDisks(*call.para1, call.reply, add, child);
}

// A disk and every disk below it; one already removed with its parent is
// skipped.
int RemoveDisks(Call& call, bool removeFiles)
{
    // Status 0 counts as a removal, and the IDs that DelLun reports in `more` are then skipped. So
    // for the text "4;9", where disk 9 sits below disk 4, only one DelLun call runs.
    CiSCSIServer& core = *call.core;
    return DeleteIDsJsonCommandSubObject(call.Text(), &call.reply, 0,
                                         [&](uint32_t id, json::object* one, std::set<uint32_t>* more) {
                                             // removeFiles is the only argument that differs
                                             // between removedisk and removediskfile.
                                             return core.DelLun(id, false, removeFiles, 0, one, more);
                                         });
}

// Used by the computer and personal removals. `remove` runs once per ID of the command text with a
// fresh object, and the rows of calls that return 0 are gathered into the reply. The result is 0
// when any row came back, else the last status.
template <class Delete>
int RemoveEach(Call& call, Delete remove)
{
    return DeleteIDsJsonCommandObject(call.Text(), call.reply, 0, remove);
}
}  // namespace

int AddDisk(Call& call)
{
    return AddEditDisks(call, true, false);
}

int EditDisk(Call& call)
{
    return AddEditDisks(call, false, false);
}

int AddRestore(Call& call)
{
    return AddEditDisks(call, true, true);
}

int EditRestore(Call& call)
{
    return AddEditDisks(call, false, true);
}

int RemoveDisk(Call& call)
{
    return RemoveDisks(call, false);
}

int RemoveDiskFile(Call& call)
{
    return RemoveDisks(call, true);
}

int AddComputer(Call& call)
{
    return call.core->m_ConnectManager.AddEditComputers(*call.para1, call.reply, true);
}

int EditComputer(Call& call)
{
    return call.core->m_ConnectManager.AddEditComputers(*call.para1, call.reply, false);
}

int EditComputers(Call& call)
{
    // The routine writes each ID into its request: a copy of the caller's.
    json::value request = *call.para1;
    return call.core->m_ConnectManager.EditComputersObject(request, call.reply);
}

int RemoveComputer(Call& call)
{
    CiSCSIConnectManager& registry = call.core->m_ConnectManager;
    // `registry` is captured by reference; the lambda lives only for this call.
    return RemoveEach(call, [&](uint32_t id, json::object* one) { return registry.DelUser(id, one); });
}

int AddPersonal(Call& call)
{
    return call.core->m_PersonalManager.AddEditPersonals(*call.para1, call.reply, true);
}

int EditPersonal(Call& call)
{
    return call.core->m_PersonalManager.AddEditPersonals(*call.para1, call.reply, false);
}

int EditPersonals(Call& call)
{
    // A copy, as in EditComputers, because the edit routine writes each ID into the request it is
    // given.
    json::value request = *call.para1;
    return call.core->m_PersonalManager.EditPersonalsObject(request, call.reply);
}

int RemovePersonal(Call& call)
{
    CPersonalManager& personals = call.core->m_PersonalManager;
    return RemoveEach(call, [&](uint32_t id, json::object* one) { return personals.DelUser(id, one); });
}

int AddDiskClass(Call& call)
{
    return call.core->AddClasss(*call.para1, kDiskClasses, call.reply);
}

int EditDiskClass(Call& call)
{
    return call.core->EditClasss(*call.para1, kDiskClasses, call.reply);
}

int DelDiskClass(Call& call)
{
    // Deletions take the command's ID text rather than a record, and take the reply by pointer.
    return call.core->DelClasss(call.Text(), kDiskClasses, &call.reply);
}

int AddComputerClass(Call& call)
{
    return call.core->AddClasss(*call.para1, kComputerClasses, call.reply);
}

int EditComputerClass(Call& call)
{
    return call.core->EditClasss(*call.para1, kComputerClasses, call.reply);
}

int DelComputerClass(Call& call)
{
    return call.core->DelClasss(call.Text(), kComputerClasses, &call.reply);
}

int AddPersonalClass(Call& call)
{
    return call.core->AddClasss(*call.para1, kPersonalClasses, call.reply);
}

int EditPersonalClass(Call& call)
{
    return call.core->EditClasss(*call.para1, kPersonalClasses, call.reply);
}

int DelPersonalClass(Call& call)
{
    return call.core->DelClasss(call.Text(), kPersonalClasses, &call.reply);
}
}  // namespace basic_api
