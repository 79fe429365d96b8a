// One personal user inside the server: the values of its record in the
// personal-user section of the server settings, its online state, its
// password checks (the plain form typed by a user, the CHAP form of an iSCSI
// login) and its personal disk, opened as a CVirtualDisk.
//
// m_mutex guards the user's state against the threads that log it in and
// out, hand out its disk and change its password; the other operations run
// under the personal-user registry's lock. Names ending in "_" expect
// m_mutex held. Lock order: registry lock, this mutex, then the settings
// locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <rapidjson/document.h>

#include "OrvaneDll/records/ListDataPersonal.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/TreeListDataItem.h"

class CiSCSIServer;
class CVirtualDisk;

// The CHAP secret of a personal user: the password's UTF-8 bytes, padded
// with blanks to this many bytes when shorter. The initiators are given the
// same secret.
constexpr size_t kCHAPSecretMinBytes = 12;
constexpr char kCHAPSecretPad = ' ';

// The CHAP response (RFC 1994) a user with `password` gives to an identifier
// and challenge: "0x" and the 32 hexadecimal digits of
// MD5(identifier, secret, challenge).
std::string CHAPResponse(const std::wstring& password, uint8_t identifier, const std::string& challenge);

class CPersonal
{
public:
    explicit CPersonal(CiSCSIServer& server);
    ~CPersonal();
    CPersonal(const CPersonal&) = delete;
    CPersonal& operator=(const CPersonal&) = delete;

    // ---- record
    void Load(const TreeListItemPtr& record);
    // Writes the stored columns; LastModify becomes now (one second later
    // when that equals the loaded value).
    void Save(const TreeListItemPtr& record);
    void SetUserInfo(_personalinfo* info);
    // Takes the fields of an add or edit request; the disk path (`path`
    // when given, else the request's) goes through the disk files' renewal.
    bool GetFromUserInfo(_personalinfo* info, const wchar_t* path);

    // ---- passwords
    // Plain form: the stored password equals `text` ignoring ASCII case.
    // Hashed form: `text` is the CHAP response to `identifier` and
    // `challenge` (raw bytes). A disabled user fails both.
    bool CheckPassword(const std::string& text, bool hashed, uint8_t identifier, const std::string& challenge);
    // False for a wrong old password, an unchanged one, or a failed save.
    bool ChangePassword(const std::wstring& oldPassword, const std::wstring& newPassword);

    // ---- disk
    // True only when this call opened the disk.
    bool OpenPersonalDisk();
    bool OpenPersonalDisk_();
    void Close();
    // Closes the open disk unless the user is online or the disk is held.
    void Close_();
    // The open disk for a holder outside the user (one more on UseCount),
    // opened first when needed; empty when it cannot be opened.
    std::shared_ptr<CVirtualDisk> HoldDisk();
    // One holder fewer (never below 0), then the disk closes when unused.
    void ReleaseDisk();

    // ---- state
    // True when the record was saved.
    bool SetOnline(uint8_t online, uint32_t ip, uint32_t computerID, boost::json::object* reply);
    bool SetOnline_(uint8_t online, uint32_t ip, uint32_t computerID, boost::json::object* reply);
    void SetUserStatus(_userstatus* status);
    // add: a new record (next free ID when m_nID is 0), else the record of
    // m_nID. reply: the saved record, without its password.
    bool SaveToOption(int add, int saveFile, boost::json::object* reply);
    bool SaveToOption_(int add, int saveFile, boost::json::object* reply);
    bool GetPersonalStatus(boost::json::array& rows);
    bool GetPersonalStatus(rapidjson::Value& rows, rapidjson::Document::AllocatorType& allocator);

    uint8_t m_bDisable = 0;
    uint8_t m_bOnline = 0;
    uint8_t m_nIsSystemDisk = 0;
    CiSCSIServer& m_Server;
    uint32_t m_nID = 0;
    uint32_t m_nTypeID = 0;
    uint32_t m_nParentDiskID = 0;
    uint32_t m_nLoginTimes = 0;
    uint32_t m_nLastLoginIP = 0;
    uint32_t m_nOnlineComputerID = 0;
    int64_t m_tLastModify = 0;
    std::wstring m_sName;
    std::wstring m_sPassword;
    std::shared_ptr<CVirtualDisk> m_pDisk;
    PERSONAL_DISK_STATUS m_DiskStatus;
    std::mutex m_mutex;

private:
    // Transfer figures of an online user's open disk.
    struct Transfer
    {
        uint64_t read = 0;
        uint64_t written = 0;
        uint32_t speed = 0;
    };
    Transfer Transfer_();
    // The base disk a personal child disk reads through while it is open.
    std::shared_ptr<CVirtualDisk> m_pDownDisk;
    template <class Put>
    void StatusRow_(Put put);
};
