// The console's settings and status commands: the program settings as one
// document (16), a settings document taken into the core's settings (17),
// the server's running figures (20) and another server's settings merged
// into this one's (37).
#include <string>

#include <boost/thread/mutex.hpp>

#include "OrvaneDiskAPI/api/OptionApi.h"
#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/SettingsImport.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/stringlist.h"
#include "OrvaneDll/message/Message.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "server/console/Server.h"

namespace
{
void SendDocument(CConnectionClient* client, uint16_t command, CMarkup& xml, bool exported)
{
    // The console waits for this command's answer: a failed export still
    // gets one, without a document, so the console does not hang.
    if (exported)
        client->SendCommand(command, xml, 0, 0, 0, 0);
    else
        client->SendCommand(command, 0, 0, 0, 0, nullptr, 0, false);
}
}  // namespace

bool CServer::OnSettingsCommand(CConnectionClient* client, CMessage& msg)
{
    const uint16_t command = msg.GetCommand();
    switch (command)
    {
    case CONSOLE_EXPORT_SETTINGS:
    {
        CMarkup xml;
        bool exported = false;
        {
            boost::recursive_mutex::scoped_lock tables(m_TableMutex);
            if (const std::shared_ptr<COptionMain> option = g_OptionMain)
            {
                boost::mutex::scoped_lock lock(option->m_Mutex);
                exported = option->Export_(xml, nullptr, 0, false);
            }
        }
        SendDocument(client, command, xml, exported);
        break;
    }
    case CONSOLE_IMPORT_SETTINGS:
    {
        int restart = 0;
        const int imported = ORVANEDISK_SetOptionAsXml(msg.GetActualText().c_str(), &restart);
        SendResult(client, !imported ? CONSOLE_RESULT_FAIL : restart ? CONSOLE_RESULT_RESTART : CONSOLE_RESULT_OK,
                   NOTICE_SETTINGS_IMPORTED);
        break;
    }
    default:
    {
        _serverstatus status;
        status.m_dwSize = _serverstatus::kSize;
        ORVANEDISK_iSCSI_Status(&status);
        CMarkup xml;
        bool exported = false;
        {
            boost::recursive_mutex::scoped_lock tables(m_TableMutex);
            m_ServerStatus.UpdateStatus(&status);
            exported = m_ServerStatus.Export(xml, TREELIST_XML_ATTRIBUTES, 2);
        }
        SendDocument(client, command, xml, exported);
        break;
    }
    }
    return true;
}

bool CServer::OnImportServer(CConnectionClient* client, CMessage& msg)
{
    const uint64_t flags = LoadBE64(&msg.m_Head[msg_head::kParam1]);
    syn_server_para para;
    para.m_bDisks = (flags & 1) ? 1 : 0;
    para.m_bUsers = (flags & 2) ? 1 : 0;
    para.m_bOption = (flags & 4) ? 1 : 0;
    para.m_bPersonal = (flags & 8) ? 1 : 0;
    para.m_dwDiskID = uint32_t(LoadBE64(&msg.m_Head[msg_head::kParam2]));
    const int result = ORVANEDISK_ImportDataAsXml(msg.GetActualText().c_str(), &para);
    // Every list whole, zeros included: the console reads the failed IDs
    // by position.
    const uint32_t* lists[] = {para.m_FailedDisks, para.m_FailedUserClasses, para.m_FailedUsers,
                               para.m_FailedPersonalClasses, para.m_FailedPersonals};
    CListDataCommon answer;
    for (uint32_t n = 0; n < 5; ++n)
        answer.SetItemData(CListDataCommon::kString1 + n,
                           DWORDArrsy2wstring(lists[n], int(syn_server_para::kListIDs), L";"));
    CMarkup xml;
    answer.Export(xml, TREELIST_XML_ATTRIBUTES, -1);
    client->SendCommand(CONSOLE_IMPORT_SERVER, xml, uint64_t(uint32_t(result)), 0, 0, 0);
    return true;
}
