// Client commands handed to the job pool: the caller (the registry under its
// lock, the progress listener of automatic saves) never waits for the
// computer's lock.
#include "OrvaneDiskAPI/core/iSCSIServer.h"

int CiSCSIServer::SendCommandToUser_Post(const std::shared_ptr<CiSCSISession>& session, int type, uint64_t param,
                                         const std::string& text)
{
    if (!session)
        return 1;
    PostJob([this, session, type, param, text] {
        if (const auto& send = m_ConnectManager.m_Services.m_fnSendCommand)
            send(*session, type, param, text);
    });
    return 1;
}
