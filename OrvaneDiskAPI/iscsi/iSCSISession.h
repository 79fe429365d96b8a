// CiSCSISession: the state of one client computer at the target. This part
// holds the computer's list of iSCSI connections (a connection's index is
// its slot in it) and the routing of the SCSI commands those connections
// receive to the computer's logical units.
//
// m_Mutex is the session lock; the operations here take it themselves.
// Lock order: a connection's mutex, then the registry lock, then this one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/thread/mutex.hpp>

class CiSCSIConnect;
class CiSCSIPDU;
class CVirtualDisk;

// What the session hands its SCSI commands to: the computer's logical units.
class CSCSICommandSink
{
public:
    virtual ~CSCSICommandSink() = default;
    // One SCSI Command or Data-Out: 1 handled (answered or waiting for more
    // data), 0 failure (the connection then closes).
    virtual int ProcessSCSIcmd(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu) = 0;
};

class CiSCSISession : public std::enable_shared_from_this<CiSCSISession>
{
public:
    CiSCSISession() = default;
    CiSCSISession(const CiSCSISession&) = delete;
    CiSCSISession& operator=(const CiSCSISession&) = delete;

    // A SCSI Command or Data-Out received on the connection in slot `index`;
    // held under the session lock for the whole command. 0 (logged) when the
    // slot does not hold that connection or no unit takes the command.
    int ProcessSCSIcmd(uint32_t index, CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu);
    // Empties the connection's slot; false for an index out of range or a
    // slot held by another connection.
    bool DeliSCSIConnect(uint32_t index, CiSCSIConnect* connection);

    uint32_t m_nID = 0;
    uint32_t m_dwClientIP = 0;  // host order
    boost::mutex m_Mutex;
    std::vector<std::shared_ptr<CiSCSIConnect>> m_iSCSIConnects;
    std::shared_ptr<CSCSICommandSink> m_pLunManager;

    // ---- the personal user logged in on this computer (iSCSISessionPersonal.cpp)
    // Attaches the disk of a personal user who logged in here (empty
    // detaches); the caller holds the session lock.
    void SetPersonalDisk(const std::shared_ptr<CVirtualDisk>& disk);
    std::shared_ptr<CVirtualDisk> m_PersonalUserDisk;
};
