/*
 * Routes a SCSI Command or Data-Out PDU that arrived on one of the session's iSCSI connection
 * slots to the computer's logical-unit sink, holding the session lock for the whole command.
 * Before routing, the first READ seen while the booting bit is clear marks the computer as booting
 * and reports the state change to the connection manager. Without a sink, every command is logged
 * as addressing a unit outside an empty list and fails with 0.
 */
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"

namespace
{
// Builds the log suffix shared by the error paths: the PDU opcode, the first CDB byte (header byte
// 32) and the connection's remote endpoint.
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
    // The pointer comparison rejects a connection that was removed, or replaced in the same slot,
    // before this call. The lock taken above keeps the slot unchanged while the command runs.
    if (index >= m_iSCSIConnects.size() || m_iSCSIConnects[index].get() != connection)
    {
        ORVANE_LOG(L"ERROR!!! Have no Connect Process SCSI cmd!!!, Connect ID:"
                   << index << L", m_lConnects Size:" << m_iSCSIConnects.size() << CommandText(connection, *pdu));
        return 0;
    }
    // The first READ of an online period: the computer has started to read its disk.
    const uint8_t cdb0 = pdu->Header()[iscsi_bhs::kCdb];
    // 0x28 and 0x88 are the SCSI READ(10) and READ(16) opcodes. The test on the booting bit lets
    // only the first such read report; setting the bit below silences every later read.
    if (pdu->GetOpcode() == iscsi_bhs::kScsiCommand && !(m_byEventFlags & kEventBooting) &&
        (cdb0 == 0x28 || cdb0 == 0x88))
    {
        m_byEventFlags |= kEventBooting;
        ORVANE_LOG(L"Computer is booting from its disk, computer ID:" << m_nID << L", name:" << m_sHostname
                                                                       << L", IP:" << ip2wstring(m_dwClientIP));
        m_Server.m_ConnectManager.OnChangeClientState(shared_from_this(), 1, nullptr);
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
