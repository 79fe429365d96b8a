// The server's registry of personal users: loaded from the settings at
// start, found by ID or by name (ignoring letter case), logged in by name
// and password or at the iSCSI target by CHAP, marked online and offline as
// client computers come and go, added, edited, deleted and listed. The
// console hears of every change through four callbacks, the web side
// through the notice sink.
//
// m_Lock is shared for look-ups, logins and walks and exclusive for
// insertions, removals and renames; names ending in "_" expect it held.
// Lock order: m_Lock, a user's mutex, then the settings locks. The callbacks
// run on the calling thread, some while m_Lock is held: they must not call
// back into the manager.
#pragma once

#include "OrvaneDiskAPI/foundation/IndexTags.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include <boost/json.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <rapidjson/document.h>

#include "OrvaneDiskAPI/personal/Personal.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDiskAPI/records/UserClass.h"
#include "OrvaneDiskAPI/web/PageSetQuery.h"

class CiSCSIServer;
class CiSCSISession;
class CiSCSIConnect;
class CChangeNoticeSink;

// Status codes of the editing operations (shared with the disk manager).
enum PersonalStatus_ : int
{
    PERSONAL_OK = 0,
    PERSONAL_ERR_PARAMETER = 2,
    PERSONAL_ERR_ADDHAVEID = 3,
    PERSONAL_ERR_NAME = 4,
    PERSONAL_ERR_COPYFROM = 6,
    PERSONAL_ERR_CREATEDISK = 7,
    PERSONAL_ERR_NOEXISTDISK = 8,
    PERSONAL_ERR_SAVEOPTION = 9,
    PERSONAL_ERR_NOTFOUND = 10,
    PERSONAL_ERR_NOHAVEPARENT = 12,
    PERSONAL_ERR_DISKPATH = 15,
};


using PersonalPtr = std::shared_ptr<CPersonal>;
using PersonalIndex = boost::multi_index_container<
    PersonalPtr,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<SESSION_ID>,
                                           boost::multi_index::member<CPersonal, uint32_t, &CPersonal::m_nID>>,
        boost::multi_index::ordered_unique<boost::multi_index::tag<SESSION_NAME>,
                                           boost::multi_index::member<CPersonal, std::wstring, &CPersonal::m_sName>,
                                           CCaseInsensitive>>>;

// The CHAP keys of one iSCSI login: what the initiator sent (name, response)
// and what this login offered (identifier, challenge bytes).
struct PersonalCHAPLogin_
{
    std::string name;  // UTF-8
    std::string response;
    uint8_t identifier = 0;
    std::string challenge;

    // Read from a connection's key rows; false when the offered challenge
    // is not "0x" and hexadecimal digits.
    bool FromConnection(const CiSCSIConnect& connection);
};

class CPersonalManager
{
public:
    using AddCallback = std::function<void(const _personalinfo*)>;
    using EditCallback = std::function<void(const _personalinfo*)>;
    using OnlineCallback = std::function<void(const _userstatus*)>;
    using DeleteCallback = std::function<void(uint32_t)>;
    using StatusCallback = void (*)(const _userstatus*, void* context);

    // The server core and the notice sink outlive the manager.
    CPersonalManager(CiSCSIServer& server, CChangeNoticeSink& notices);
    ~CPersonalManager();
    CPersonalManager(const CPersonalManager&) = delete;
    CPersonalManager& operator=(const CPersonalManager&) = delete;

    // ---- registry and logins
    int Load();
    int LoadCallback(const TreeListItemPtr& record, int& changed);
    void Unload();
    int Stop();
    PersonalPtr FindByName_(const std::wstring& name);
    PersonalPtr GetUser(uint32_t id);
    bool UserHaveSystem(const std::wstring& name);
    PersonalPtr CheckLogin(const std::wstring& name, const std::string& password, bool hashed, uint8_t identifier,
                           const std::string& challenge);
    // 1 when the connection's personal user is admitted on the session's
    // computer, 0 when refused. The caller holds the connection's and the
    // session's locks.
    int CheckConnectLogin(CiSCSISession* session, const std::shared_ptr<CiSCSIConnect>& connection);
    int CheckConnectLogin(CiSCSISession& session, const PersonalCHAPLogin_& login);
    int OnlineUser_(const PersonalPtr& user, uint8_t online, uint32_t ip, uint32_t computerID);
    int OfflineUser(uint32_t id);
    int AddSession_(PersonalPtr& user);
    void OnEditUser_(const PersonalPtr& user, boost::json::object* notice);
    bool ChangePassword(uint32_t id, const std::wstring& oldPassword, const std::wstring& newPassword);
    int StatusGetUserAll(StatusCallback callback, void* context, int online);
    void OptionSub2UserInfo(const TreeListItemPtr& record, _personalinfo* info);

    // ---- editing (PersonalManagerEdit.cpp)
    int AddUser(_personalinfo* info, boost::json::object* reply);
    int EditUser(_personalinfo* info, boost::json::object* reply);
    int DelUser(uint32_t id, boost::json::object* reply);
    bool DelUserClass(uint32_t classID, std::set<uint32_t>* deleted, boost::json::object* reply);

    // ---- JSON commands and the status list (PersonalManagerJson.cpp)
    int AddEditPersonals(const rapidjson::Value& value, bool add);
    int AddEditPersonals(const boost::json::value& value, boost::json::object& reply, bool add);
    int EditPersonalsObject(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator);
    int EditPersonalsObject(boost::json::value& value, boost::json::object& reply);
    bool GetPersonalStatus(rapidjson::Document& reply, PAGE_SET_QUERY_* query);
    bool GetPersonalStatus(boost::json::object& reply, PAGE_SET_QUERY_* query);
    // One object of the JSON commands: the record it names (a copy of the
    // user's for an edit) as a _personalinfo; 2 when there is none.
    int JsonToPersonalInfo(const rapidjson::Value& object, bool add, _personalinfo& info);
    int JsonToPersonalInfo(const boost::json::object& object, bool add, _personalinfo& info);

    void SetAddCallback(AddCallback callback) { m_OnAddPersonal = std::move(callback); }
    void SetEditCallback(EditCallback callback) { m_OnEditPersonal = std::move(callback); }
    void SetOnlineCallback(OnlineCallback callback) { m_OnPersonalOnline = std::move(callback); }
    void SetDeleteCallback(DeleteCallback callback) { m_OnDeletePersonal = std::move(callback); }

    size_t size();

    CiSCSIServer& m_Server;
    CChangeNoticeSink& m_Notices;
    PersonalIndex m_Users;
    std::shared_mutex m_Lock;
    AddCallback m_OnAddPersonal;
    EditCallback m_OnEditPersonal;
    OnlineCallback m_OnPersonalOnline;
    DeleteCallback m_OnDeletePersonal;
    CUserClass m_PersonalClass;

private:
    // OnlineUser_; `claimed`: the posted step of a CHAP login, which goes
    // online only while the login's computer still holds its claim.
    int ChangeOnline(const PersonalPtr& user, uint8_t online, uint32_t ip, uint32_t computerID, bool claimed);
    // Prepares the image of an add or edit at `path` (absolute); a status.
    int PrepareDisk(_personalinfo& info, const std::wstring& path);
    // The checks of a system disk that stands on a base disk.
    int CheckChildDisk(const _personalinfo& info);
    // PersonDisk made absolute against the personal folder; false when the
    // folder cannot be had.
    bool ResolvePath(const _personalinfo& info, std::wstring& path);
    void Notify(const boost::json::value& rows, unsigned total, const char* response, const char* command);
    // The users the status list selects, in ID order.
    template <class Rows>
    bool StatusList(Rows& rows, size_t& total, PAGE_SET_QUERY_* query, bool byIDs);
};
