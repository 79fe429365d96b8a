// The console's settings and status commands: the program settings as one
// document (16), a settings document taken into the core's settings (17)
// and the server's running figures (20).
#include <string>

#include <boost/thread/mutex.hpp>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/message/Message.h"
#include "OrvaneDll/platform/Markup.h"
#include "server/console/Server.h"

namespace
{
// A settings document into the core's settings: 0 not imported or not
// saved, 1 saved; `restart` tells whether a changed setting takes effect
// only at the core's next start.
int ImportCoreSettings(const std::wstring& text, bool& restart)
{
    restart = false;
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    CMarkup xml;
    if (!xml.SetDoc(text))
        return 0;
    COptionISCSI& option = core->m_Option;
    bool passwordChanged = false;
    {
        boost::mutex::scoped_lock lock(option.m_Mutex);
        option.m_setChangeOption.clear();
        option.m_setChangeSub.clear();
        xml.ResetPos();
        if (!option.Import_(xml, true))
            return 0;
        passwordChanged = option.m_setChangeOption.count(OPT_Password) != 0;
    }
    if (option.IsNeedRestartDHCP())
    {
        // The next DHCP start builds its record from the new settings.
        core->ResetDhcpInfo();
        core->RestartDHCP();
    }
    if (passwordChanged)
        if (const std::shared_ptr<IWebServerLink> web = AcquireWebServerLink())
            web->OnOptionsPasswordChanged();
    restart = option.IsNeedRestart();
    if (!option.Save())
        return 0;
    core->OnOptionChanged(nullptr, restart ? 1 : 0);
    return 1;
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
        {
            boost::recursive_mutex::scoped_lock tables(m_TableMutex);
            std::shared_ptr<COptionMain> option = g_OptionMain;
            if (!option)
                break;
            boost::mutex::scoped_lock lock(option->m_Mutex);
            if (!option->Export_(xml, nullptr, 0, false))
                break;
        }
        client->SendCommand(command, xml, 0, 0, 0, 0);
        break;
    }
    case CONSOLE_IMPORT_SETTINGS:
    {
        bool restart = false;
        const int imported = ImportCoreSettings(msg.GetActualText(), restart);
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
        {
            boost::recursive_mutex::scoped_lock tables(m_TableMutex);
            m_ServerStatus.UpdateStatus(&status);
            if (!m_ServerStatus.Export(xml, TREELIST_XML_ATTRIBUTES, 2))
                break;
        }
        client->SendCommand(command, xml, 0, 0, 0, 0);
        break;
    }
    }
    return true;
}
