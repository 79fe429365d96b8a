// What the computer sessions and the registry call in the managers around
// them: the logical units of a computer, the disk manager, the personal
// users, the client-program command processor and the administration
// hooks. Each is a callable the server core (or the owning manager) binds;
// an unbound one is skipped, as when that manager is absent.
//
// The session-side callables run with the session lock held (and, where the
// registry calls, the registry lock before it): they must not take either.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/json/object.hpp>

#include "OrvaneDll/foundation/NetworkSystem.h"

class CiSCSISession;
class CiSCSIConnect;
struct PERSONAL_DISK_STATUS;

struct CSessionServices
{
    // ---- logical units of a computer
    // Opens the computer's units; keep: keep the write caches.
    std::function<int(CiSCSISession&, int keep)> m_fnOpenUnits;
    // Closes them; dropPersonalUser also lets the personal user go.
    std::function<void(CiSCSISession&, int dropPersonalUser)> m_fnCloseUnits;
    // Whether the open units were opened for the session's current address
    // text, system and client disk lists and personal-disk path.
    std::function<bool(CiSCSISession&)> m_fnUnitsMatch;
    // Restarts every unit (a second boot over the same disks).
    std::function<void(CiSCSISession&)> m_fnRestartUnits;
    // Takes the personal user's disk out of the units.
    std::function<void(CiSCSISession&)> m_fnDropPersonalUserDisk;

    // ---- disks
    // The subset of the IDs that are open system disks.
    std::function<std::set<uint32_t>(const std::set<uint32_t>&)> m_fnCheckSystemDiskIDs;
    // Brings a computer's personal-disk record up to date with a path.
    std::function<void(PERSONAL_DISK_STATUS&, const std::wstring& path, uint8_t mode)> m_fnUpdatePersonalDisk;

    // ---- personal users
    // The personal-user CHAP login of a connection: 1 logged in (its disk
    // attached to the session), 0 refused.
    std::function<int(const std::shared_ptr<CiSCSISession>&, const std::shared_ptr<CiSCSIConnect>&)>
        m_fnPersonalLogin;
    // Marks the personal user offline (run on pool B).
    std::function<int(uint32_t personalUserID)> m_fnPersonalOffline;

    // ---- client program
    // The command processor opened (true) or closed with the program.
    std::function<void(CiSCSISession&, bool open)> m_fnClientProcess;
    // Gives back the local-update slot the computer held.
    std::function<void(CiSCSISession&)> m_fnReleaseLocalUpdate;

    // ---- computer administration (the registry calls these with its own
    // lock held and the session lock free, unless said otherwise)
    // Queues a command for the computer's client program (takes the session
    // lock): the send's result, 0 not sent.
    std::function<int(CiSCSISession&, int type, uint64_t param, const std::string& text)> m_fnSendCommand;
    // The resend pass over the computer's unacknowledged commands (pool B).
    std::function<void(CiSCSISession&)> m_fnResendCommands;
    // Clears a finished manual VHD update (session lock held).
    std::function<void(CiSCSISession&)> m_fnResetVHDUpdateStatus;
    // Switches the computer's super-user mode; false when refused.
    std::function<bool(CiSCSISession&, uint8_t mode)> m_fnChangeSuperUser;
    // Rebuilds the set of super-user disks (posted to pool B).
    std::function<void()> m_fnUpdateSuperUserCount;
    // Hands a command to the multicast sender (posted to pool B, never run
    // under the registry lock: the sender takes its socket lock first).
    std::function<int(const std::shared_ptr<CiSCSISession>&, int type, uint64_t param)> m_fnMulticastCommand;
    // Wakes the computers with these MACs through the DHCP server; unbound
    // while there is none.
    std::function<bool(const std::set<CMac>&)> m_fnPowerOn;
};
