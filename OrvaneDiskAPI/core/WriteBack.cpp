/*
 * Fills and sends a disk job's progress record: Reset starts it from the request, Report hands
 * reports to the listener while a held-back final one is dropped, and Finish clears the hold and
 * sends the closing report with the job's outcome.
 */
#include "OrvaneDiskAPI/core/WriteBack.h"

void _writebackstatus::Reset(const write_back_para& request)
{
    m_nSize = kSizeTag;
    SystemDiskID = request.SystemDiskID;
    ComputerID = request.ComputerID;
    PersonalID = 0;
    Percent = 0;
    Result = 0;
    Final = 0;
    Abort = 0;
    CurSaveSize = 0;
    TotalSaveSize = 0;
    ListenerToken = request.ListenerToken;
    WriteType = request.WriteType;
}

void _writebackcommand::Report()
{
    // Both conditions must hold: while a handler holds the final, the copy routine's own Final 1
    // report is dropped. That leaves Finish to send the one the listener sees.
    if (m_bHoldFinal.load() && m_Status.Final.load())
        return;
    if (m_Para.Callback)
        m_Para.Callback(&m_Status, m_Para.CallbackContext);
}

bool _writebackcommand::HasKey(uint32_t disk, uint32_t computer, uint32_t personal, int kind) const
{
    return m_Para.SystemDiskID == disk && m_Para.ComputerID == computer && m_Para.PersonalID == personal &&
           int(m_Para.WriteType) == kind;
}

void _writebackcommand::Finish(bool ok)
{
    m_bHoldFinal = false;
    m_Status.Result = ok ? 1 : 0;
    m_Status.Abort = m_nAbort.load();
    m_Status.Final = 1;
    if (m_Para.Callback)
        m_Para.Callback(&m_Status, m_Para.CallbackContext);
}
