// The console's disk jobs: a save or merge (10), a compression (130), their
// cancels (103, 132) and the system-edition repair (161). A job's progress
// goes to the console that started it, never to the others, and is dropped
// once that console has left.
#include <algorithm>
#include <cwchar>
#include <string>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/WriteBack.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/message/Message.h"
#include "server/console/ArgumentRecord.h"
#include "server/console/Server.h"

namespace
{
// Reads the header field at `offset` as LoadBE64 decodes it; the callers narrow it where they need
// 32 bits.
uint64_t Param(const CMessage& msg, size_t offset)
{
    return LoadBE64(&msg.m_Head[offset]);
}

// The job kinds of the core's job list.
constexpr uint8_t kKindSave = 0, kKindCompress = 4;

void FillName(write_back_para& para, const std::wstring& name)
{
    // Copies at most kNameChars - 1 wide characters, so the terminator always fits: a
    // 300-character name with a kNameChars of 64 keeps 63 and sets Name[63] to 0, and an empty
    // name gives Name[0] = 0.
    const size_t n = std::min(name.size(), write_back_para::kNameChars - 1);
    std::wmemcpy(para.Name, name.data(), n);
    para.Name[n] = L'\0';
}
}  // namespace

void CServer::onsavedisk_callbackfun(_writebackstatus* status, void* context)
{
    // The core calls back with the CServer stored as CallbackContext when the job started; a call
    // with a null status or null context is ignored.
    if (status && context)
        static_cast<CServer*>(context)->OnJobProgress(status, CONSOLE_SAVE_DISK, CONSOLE_SAVE_PROGRESS);
}

void CServer::oncompressdisk_callbackfun(_writebackstatus* status, void* context)
{
    if (status && context)
        static_cast<CServer*>(context)->OnJobProgress(status, CONSOLE_COMPRESS_DISK, CONSOLE_COMPRESS_PROGRESS);
}

void CServer::OnJobProgress(_writebackstatus* status, uint16_t finalCode, uint16_t progressCode)
{
    // A final report sends finalCode with 1 as its third value, any other sends progressCode with
    // the percent, so the final one carries the same code as the start command.
    const bool final = status->Final.load() != 0;
    // Result is cut to 32 bits and zero-extended, not sign-extended: a Result of -1 goes out as
    // 4294967295.
    const uint64_t result = uint64_t(uint32_t(status->Result.load()));
    const std::array<uint64_t, 3> report{final ? finalCode : progressCode, result,
                                         final ? 1 : uint64_t(status->Percent.load())};
    // The same mutex guards the start's answer in OnJobCommand, so a report on another thread
    // cannot reach the console before that answer.
    std::lock_guard<std::mutex> lock(m_JobMutex);
    const auto it = m_JobListeners.find(status->ListenerToken.load());
    // No listener means the job was refused, already ended or never registered here, and the
    // report is dropped.
    if (it == m_JobListeners.end())
        return;
    if (!it->second.answered)
        // The start's own answer comes first: held until it is queued.
        it->second.held.push_back(report);
    else if (const std::shared_ptr<CConnection> console = it->second.console.lock())
        console->SendCommand(uint32_t(report[0]), report[1], report[2], 0, 0, nullptr, 0, false);
    // A final report that arrives before the answer keeps its entry, so OnJobCommand can see it
    // among the held reports and erase the entry itself.
    if (final && it->second.answered)
        m_JobListeners.erase(it);
}

bool CServer::OnJobCommand(CConnectionClient* client, CMessage& msg)
{
    const uint16_t command = msg.GetCommand();
    const uint64_t p1 = Param(msg, msg_head::kParam1);
    const uint64_t p2 = Param(msg, msg_head::kParam2);
    // Without a core, every job command answers with 0 and the edition repair reports failure.
    std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    switch (command)
    {
    case CONSOLE_SAVE_DISK:
    case CONSOLE_COMPRESS_DISK:
    {
        const bool compress = command == CONSOLE_COMPRESS_DISK;
        write_back_para para;
        para.SystemDiskID = uint32_t(p1);
        // A compression always names computer 0; a save takes the computer from param 2.
        para.ComputerID = compress ? 0 : uint32_t(p2);
        para.WriteType = compress ? kKindCompress : kKindSave;
        // A save without a computer names no restore point: its record is not read.
        if (compress || p2 != 0)
        {
            const CListDataCommon item = ArgumentRecord(msg);
            para.NewRestorePoint = uint8_t(item.GetItemDataVal(CListDataCommon::kNumber1));
            FillName(para, item.GetItemData(CListDataCommon::kString1));
        }
        para.Callback = compress ? &CServer::oncompressdisk_callbackfun : &CServer::onsavedisk_callbackfun;
        para.CallbackContext = this;
        {
            std::lock_guard<std::mutex> lock(m_JobMutex);
            // The listener is registered before the core is called, so a callback fired during the
            // call finds it and holds its reports; the lock is released first, so a callback that
            // runs on this thread does not block on it.
            para.ListenerToken = ++m_nNextJobToken;
            m_JobListeners[para.ListenerToken].console = client->shared_from_this();
        }
        int result = 0;
        if (core)
            result = compress ? core->CompressDisk(&para) : core->SaveWriteBack(&para);
        // Taken again before the answer is sent, so no callback can slip a report between the
        // answer and the held ones.
        std::lock_guard<std::mutex> lock(m_JobMutex);
        client->SendCommand(command, uint64_t(uint32_t(result)), 0, 0, 0, nullptr, 0, false);
        // The entry still exists here: OnJobProgress erases only answered listeners.
        JobListener_& listener = m_JobListeners[para.ListenerToken];
        // A result of 0 is a refusal that reports no more; a held report whose code equals the
        // command is a final one.
        bool ended = !result;
        for (const auto& report : listener.held)
        {
            client->SendCommand(uint32_t(report[0]), report[1], report[2], 0, 0, nullptr, 0, false);
            ended = ended || report[0] == command;
        }
        listener.held.clear();
        listener.answered = true;
        // A refused job reports no more; one that ended already is done.
        if (ended)
            m_JobListeners.erase(para.ListenerToken);
        break;
    }
    case CONSOLE_CANCEL_SAVE:
    case CONSOLE_CANCEL_COMPRESS:
    {
        const bool compress = command == CONSOLE_CANCEL_COMPRESS;
        // The cancel finds the job by disk, computer and kind, with computer 0 for a compression;
        // the reply is 1 only when StopWriteDiskThread reports success.
        const bool found = core && core->StopWriteDiskThread(uint32_t(p1), compress ? 0 : uint32_t(p2), 0,
                                                             compress ? kKindCompress : kKindSave, nullptr);
        client->SendCommand(command, found ? 1 : 0, 0, 0, 0, nullptr, 0, false);
        break;
    }
    default:
    {
        // Every other command reaching here is taken as the edition repair; a non-zero param 2
        // suppresses its notice.
        const int result = core ? core->FixWin7Pro(uint32_t(p1)) : 0;
        if (p2 == 0)
            SendResult(client, result ? CONSOLE_RESULT_OK : CONSOLE_RESULT_FAIL, NOTICE_EDITION_FIXED);
        break;
    }
    }
    return true;
}
