// /basic-api/ commands to client computers, the disk jobs, the disk cache,
// the server's file browser and the start and stop of disks.
#include <mutex>
#include <shared_mutex>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/BasicApi.h"
#include "OrvaneDiskAPI/web/JsonIDsCommand.h"
#include "OrvaneDiskAPI/web/WebConnect.h"

namespace json = boost::json;

namespace basic_api
{
namespace
{
// Client command types.
constexpr int kPowerOn = 0, kReboot = 1, kShutdown = 2, kReset = 3, kStartUpdate = 7, kStopUpdate = 8, kVnc = 9,
              kInstallVhds = 19;
// Disk job kinds.
constexpr int kWriteBack = 0, kCompress = 4;

// Dereferences para1, so it must be present. The core reads the targets from it, sends the command
// type and fills the reply.
int ClientCommand(Call& call, int type)
{
    return call.core->ClientCmdUsers(*call.para1, type, call.reply);
}

template <class Op>
int EachComputer(Call& call, Op op)
{
    CiSCSIServer& core = *call.core;
    // The id set parsed from para1 goes to op, and the status callback then reports those
    // computers.
    return IDsPara1JsonCommand(
        *call.para1, call.reply, 1,
        [&](const std::set<uint32_t>& ids, int64_t, const std::string&) { return op(core, ids); },
        [&](json::object& out, const std::wstring& ids) { core.GetComputerStatus(out, ids); });
}

// The starts and stops hold the disk manager's lock; the status report
// after them takes it itself.
template <class Op>
int EachDisk(Call& call, Op op)
{
    CVirDiskManager& disks = call.core->m_VirDiskManager;
    // Deferred: the lock is taken at the first id and held over the rest. If no id is processed it
    // is never taken, and any lock still owned is released on return.
    std::unique_lock lock(disks.m_Lock, std::defer_lock);
    return ProcessIDsJsonCommandSub(
        call.Text(), call.reply, 1,
        [&](uint32_t id, std::set<uint32_t>* done) {
            // Taken once at the first id, so the later ids run under the same hold.
            if (!lock.owns_lock())
                lock.lock();
            return op(disks, id, done) ? 1 : 0;
        },
        [&](json::object& out, const std::wstring& ids) {
            // Released first because GetDiskStatusIDs locks m_Lock itself, and taking it twice on
            // the same thread would block.
            if (lock.owns_lock())
                lock.unlock();
            disks.GetDiskStatusIDs(out, ids);
        });
}
}  // namespace

int PowerOnComputer(Call& call)
{
    return ClientCommand(call, kPowerOn);
}

int RebootComputer(Call& call)
{
    return ClientCommand(call, kReboot);
}

int ShutdownComputer(Call& call)
{
    return ClientCommand(call, kShutdown);
}

int ResetComputer(Call& call)
{
    return ClientCommand(call, kReset);
}

int SwitchUploadComputer(Call& call)
{
    return EachComputer(call, [](CiSCSIServer& core, const std::set<uint32_t>& ids) {
        return core.SwitchUploadUsers_(ids);
    });
}

int RebootSaveComputer(Call& call)
{
    return EachComputer(call, [](CiSCSIServer& core, const std::set<uint32_t>& ids) {
        return core.RebootSaveUsers_(ids);
    });
}

int StartUpdate(Call& call)
{
    return ClientCommand(call, kStartUpdate);
}

int StopUpdate(Call& call)
{
    return ClientCommand(call, kStopUpdate);
}

int VncComputer(Call& call)
{
    return ClientCommand(call, kVnc);
}

int InstallVhds(Call& call)
{
    return ClientCommand(call, kInstallVhds);
}

// The token lets the job's progress reach the browser that asked.
int SaveWriteBack(Call& call)
{
    // Write-back and compaction share the core's job entry points, and the kind (0 or 4) tells
    // them apart.
    return call.core->SaveWriteBack(*call.para1, call.reply, call.conn.m_sToken, kWriteBack);
}

int QueryWriteBack(Call& call)
{
    return call.core->QueryWriteBack(*call.para1, call.reply, kWriteBack);
}

int CancelWriteBack(Call& call)
{
    return call.core->CancelWriteBack(*call.para1, call.reply, kWriteBack);
}

int Compress(Call& call)
{
    return call.core->SaveWriteBack(*call.para1, call.reply, call.conn.m_sToken, kCompress);
}

int QueryCompress(Call& call)
{
    return call.core->QueryWriteBack(*call.para1, call.reply, kCompress);
}

int CancelCompress(Call& call)
{
    return call.core->CancelWriteBack(*call.para1, call.reply, kCompress);
}

int StartDiskCache(Call& call)
{
    // The whole para1 value goes to the cache manager, which reads its disks from it.
    return call.core->m_DravcelManager.StartDisksCache_(*call.para1);
}

int StopDiskCache(Call& call)
{
    CDravcelManager& caches = call.core->m_DravcelManager;
    // The ids come from para1 as text, and each one is stopped on its own.
    return DeleteIDsJsonCommand(call.Text(), 1, [&](uint32_t id) { return caches.DiskCacheStop(id); });
}

int BrowerFiles(Call& call)
{
    // A para1 that is not an object is passed as null, so the browser sees only an object or
    // nothing.
    const json::value* request = call.para1 && call.para1->is_object() ? call.para1 : nullptr;
    // Qualified so it calls the global BrowerFiles; unqualified lookup would find this handler and
    // recurse.
    return ::BrowerFiles(request, call.reply);
}

int StartDisk(Call& call)
{
    return EachDisk(call, [](CVirDiskManager& disks, uint32_t id, std::set<uint32_t>* done) {
        return disks.StartLun_Sub(id, done);
    });
}

int StopDisk(Call& call)
{
    return EachDisk(call, [](CVirDiskManager& disks, uint32_t id, std::set<uint32_t>* done) {
        return disks.StopLun_Sub(id, done);
    });
}
}  // namespace basic_api
