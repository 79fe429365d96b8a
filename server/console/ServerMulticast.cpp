// The console's multicast commands: start (106) and stop (107) of the
// multicast service, its status (110), and the push of one disk image to
// the computers (113) and its cancel (115).
#include <string>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/message/Message.h"
#include "OrvaneDll/platform/Markup.h"
#include "server/console/Server.h"

namespace
{
uint32_t Param32(const CMessage& msg, size_t offset)
{
    // Keeps only the low 32 bits of the header field.
    return uint32_t(LoadBE64(&msg.m_Head[offset]));
}
}  // namespace

bool CServer::OnMulticastCommand(CConnectionClient* client, CMessage& msg)
{
    const uint16_t command = msg.GetCommand();
    const uint32_t p1 = Param32(msg, msg_head::kParam1);
    std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    switch (command)
    {
    case CONSOLE_MULTICAST_START:
        if (core)
            core->StartMulticast(p1, Param32(msg, msg_head::kParam2));
        break;
    case CONSOLE_MULTICAST_STOP:
        if (core)
            core->StopMulticast();
        break;
    case CONSOLE_MULTICAST_QUERY:
    {
        _multicaststatus status;
        const int result = core ? core->QueryMulticast(&status) : 0;
        // This handler's hold on the core is dropped before the table lock is taken.
        core.reset();
        CMarkup xml;
        {
            boost::recursive_mutex::scoped_lock tables(m_TableMutex);
            // A failed query leaves the stored status as it was, so the export sends the last
            // known state with a result of 0.
            if (result)
                m_MulticastStatus.UpdateStatus(&status);
            m_MulticastStatus.Export(xml, TREELIST_XML_ATTRIBUTES, 2);
        }
        client->SendCommand(command, xml, uint64_t(result), 0, 0, 0);
        break;
    }
    case CONSOLE_MULTICAST_DISK:
    {
        // The format text as the console sent it, UTF-8.
        const std::string text(reinterpret_cast<const char*>(msg.GetActualData()), msg.GetActualDataLen());
        // Params 1 to 4 and the text go to the core; without a core the result is 0.
        const int result = core ? core->MulticastDisk(p1, Param32(msg, msg_head::kParam2),
                                                      Param32(msg, msg_head::kParam3),
                                                      Param32(msg, msg_head::kParam4), text)
                                : 0;
        // The reply echoes param 1 after the result, as does the cancel reply below.
        client->SendCommand(CONSOLE_MULTICAST_DISK_REPLY, uint64_t(uint32_t(result)), p1, 0, 0, nullptr, 0, false);
        break;
    }
    default:
    {
        // Every other command reaching here is taken as the cancel of the push for disk p1.
        const int result = core ? core->CancelMulticastDisk(p1) : 0;
        client->SendCommand(CONSOLE_MULTICAST_CANCEL_REPLY, uint64_t(uint32_t(result)), p1, 0, 0, nullptr, 0,
                            false);
        break;
    }
    }
    return true;
}
