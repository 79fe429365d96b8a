#include "OrvaneDiskAPI/iscsi/iSCSISession.h"

#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"

namespace
{
std::wstring CommandText(CiSCSIConnect* connection, const CiSCSIPDU& pdu)
{
    return L", Opcode:" + std::to_wstring(pdu.GetOpcode()) + L", CDBopcode:" +
           std::to_wstring(pdu.Header()[iscsi_bhs::kCdb]) + L", Remote IP:" +
           FormatEndpointW(GetSocketEndpoint(connection->socket(), false));
}
}  // namespace

int CiSCSISession::ProcessSCSIcmd(uint32_t index, CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    if (index >= m_iSCSIConnects.size() || m_iSCSIConnects[index].get() != connection)
    {
        ORVANE_LOG(L"ERROR!!! Have no Connect Process SCSI cmd!!!, Connect ID:"
                   << index << L", m_lConnects Size:" << m_iSCSIConnects.size() << CommandText(connection, *pdu));
        return 0;
    }
    if (m_pLunManager)
        return m_pLunManager->ProcessSCSIcmd(connection, pdu);
    // A computer without logical units: every command addresses a unit outside the list.
    const uint8_t* bhs = pdu->Header();
    ORVANE_LOG(L"ERROR!!! ProcessSCSIcmd error lun:" << GetBHSDWord64(bhs, PDU_LUN) << L", id:"
                                                     << GetBHSWord(bhs, PDU_LUN) << L", LunList size:0"
                                                     << CommandText(connection, *pdu));
    return 0;
}
