// /basic-api/ settings changes: the main settings merge and the
// administrator password change. Both log every browser out when the
// password changed, and neither leaves a password in force that the
// settings file does not hold.
#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/BasicApi.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"
#include "OrvaneDll/records/OptionMain.h"

namespace basic_api
{
namespace
{
// After this command has left the web lock, which the close takes itself.
void PostLogOutAll(Call& call)
{
    std::weak_ptr<CWebSocketServer> layer = call.layer.weak_from_this();
    boost::asio::post(call.layer.m_ioContext, [layer] {
        if (const auto alive = layer.lock())
            alive->OnOptionsPasswordChanged();
    });
}
}  // namespace

int SetOption(Call& call)
{
    CiSCSIServer& core = *call.core;
    COptionISCSI& option = core.m_Option;
    std::wstring oldPassword;
    {
        boost::mutex::scoped_lock lock(option.m_Mutex);
        option.m_setChangeOption.clear();
        oldPassword = option.m_pOption->GetItemData(OPT_Password);
        if (!option.Import_(call.para1->as_object(), false))
            return 1;
    }
    if (option.IsNeedRestartDHCP())
    {
        core.ResetDhcpInfo();
        core.RestartDHCP();
    }
    bool passwordChanged = false;
    {
        boost::mutex::scoped_lock lock(option.m_Mutex);
        passwordChanged = option.m_setChangeOption.count(OPT_Password) != 0;
    }
    const unsigned needRestart = option.IsNeedRestart() ? 1 : 0;
    if (!option.Save())
    {
        // The file still holds the old password: so must memory, or the
        // administrator is locked out after the next restart with a
        // password that was reported as not changed.
        if (passwordChanged)
        {
            boost::mutex::scoped_lock lock(option.m_Mutex);
            option.m_pOption->SetItemData(OPT_Password, oldPassword);
        }
        return 1;
    }
    if (passwordChanged)
        PostLogOutAll(call);
    core.OnOptionChanged(&call.reply, needRestart);
    call.reply["total"] = needRestart;
    return 0;
}

int ChangePwd(Call& call)
{
    call.replyCommand = "admineditresponse";
    if (!call.core->SetOptionChangePwd(call.para1->as_object(), nullptr))
        return 1;
    call.reply["rows"] = call.layer.MakeUser(true, true);
    call.reply["total"] = 1;
    PostLogOutAll(call);
    return 0;
}
}  // namespace basic_api
