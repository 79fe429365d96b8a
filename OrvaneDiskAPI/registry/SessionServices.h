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

    // ---- administration, with the registry lock held
    // After a computer was stored as new (notice: its saved row).
    std::function<void(const std::shared_ptr<CiSCSISession>&, boost::json::object& notice)> m_fnAfterAddUser;
    // After a computer's row changed (flags: what changed, old MAC text).
    std::function<void(const std::shared_ptr<CiSCSISession>&, uint32_t flags, const std::wstring& oldMac,
                       boost::json::object& notice)>
        m_fnAfterEditUser;
    // Before a computer leaves the registry (its write-back files go).
    std::function<void(const std::shared_ptr<CiSCSISession>&)> m_fnBeforeDeleteUser;
};
