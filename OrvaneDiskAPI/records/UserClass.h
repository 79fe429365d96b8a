// A list of classes (named groups, possibly below a parent class) of one
// kind, kept in step with its class section of the server settings store:
// disk classes (kind 3, section "LunClass"), computer classes (kind 4,
// "UserClass") and personal-user classes (kind 5, "PersonalClass"). It
// enforces unique names, adds, edits and deletes classes (a deletion takes
// the whole sub-tree), saves the settings file after each change, tells its
// owner through three callbacks and posts a change notice for the web side.
//
// The console and the web threads change a list at the same time: every
// public operation holds the list's own mutex, and the section's table is
// changed under the settings-tree lock taken inside it (list, then tree).
#pragma once

#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/TreeListDataItem.h"

#include <boost/json.hpp>
#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

class COptionISCSI;
class CChangeNoticeSink;

class CUserClass
{
public:
    struct _classinfo
    {
        std::wstring m_sName;
        uint32_t m_nSort = 0;
        uint32_t m_nParentID = 0;
    };
    using AddCallback = std::function<void(const _userclasinfo*)>;
    using EditCallback = std::function<void(const _userclasinfo*)>;
    using DeleteCallback = std::function<void(uint32_t)>;

    // kind: 3 disk, 4 computer, 5 personal-user classes; section: 3, 5, 7.
    // The store and the sink outlive the list.
    CUserClass(COptionISCSI& option, CChangeNoticeSink& notices, int kind, int section);
    ~CUserClass();
    CUserClass(const CUserClass&) = delete;
    CUserClass& operator=(const CUserClass&) = delete;

    // Callbacks run on the changing thread with the list's mutex held; they
    // may read the list but must not wait for another thread that uses it.
    void SetAddCallback(AddCallback callback);
    void SetEditCallback(EditCallback callback);
    void SetDeleteCallback(DeleteCallback callback);

    // Indexes every record of the section (add callback for each new ID).
    void Load();
    bool LoadClassCallback(const TreeListItemPtr& record);
    static void OptionSub2UserClassInfo(const TreeListItemPtr& record, _userclasinfo* info);
    static void SetUserClassToOption(const _userclasinfo* info, const TreeListItemPtr& record);

    // reply: when given, the new record is exported into it and no notice
    // is posted.
    bool AddUserClass(_userclasinfo* info, boost::json::object* reply);
    bool AddUserClass_(_userclasinfo* info, bool newID, boost::json::object* reply);
    // A class with a given ID, no name check, no reply.
    bool AddUserClass_(uint32_t id, const std::wstring& name, uint32_t sort);
    bool EditUserClass(_userclasinfo* info, boost::json::object* reply);
    // Deletes the class and all its descendants in ascending ID; the IDs
    // removed go into `deleted`. reply: gets the class view of what is
    // removed; without it one delete notice is posted.
    bool DelUserClass(uint32_t id, std::set<uint32_t>* deleted, boost::json::object* reply);
    bool DelUserClass_1(uint32_t id);
    // Each ID of a ';'-separated list in ascending order; the last result
    // (true for an empty list).
    bool DelClasss(const std::wstring& ids);
    // Adds the IDs of every descendant of `id` (loops in the parent chain end).
    void FindChildClass(uint32_t id, std::set<uint32_t>& ids);

    // One class object or an array of them; 1 on success, 0 on failure.
    int AddEditClass(const rapidjson::Value& value, bool add);
    int AddEditClasss(const boost::json::value& value, boost::json::object& reply, bool add);

    // A copy of the index (ID -> name, sort, parent).
    std::map<uint32_t, _classinfo> GetIndex();
    // Empties the index (the section is left alone).
    void clear();
    int GetKind() const { return m_nKind; }
    int GetSection() const { return m_nSection; }

private:
    // The list's operations without taking its mutex.
    bool AddUserClassLocked(_userclasinfo* info, boost::json::object* reply);
    bool AddUserClassLocked_(_userclasinfo* info, bool newID, boost::json::object* reply);
    bool EditUserClassLocked(_userclasinfo* info, boost::json::object* reply);
    bool DelUserClassLocked(uint32_t id, std::set<uint32_t>* deleted, boost::json::object* reply);
    bool LoadClassLocked(const TreeListItemPtr& record);
    void FindChildLocked(uint32_t id, std::set<uint32_t>& ids);
    // Reads one JSON class object into a class image: a new record over
    // the section's columns for an add, a copy of the class's record for an
    // edit; false (with nothing changed) when the edit names no class.
    template <class Json>
    bool JsonToClassInfo(const Json& object, bool add, _userclasinfo& info);
    void Notify(const boost::json::value& rows, unsigned total, int which);
    // The record's JSON form (taken under the tree lock) into `reply`, or,
    // without one, announced as a one-row change of kind `which`.
    void ReplyOrNotify(const TreeListItemPtr& record, boost::json::object* reply, int which);

    COptionISCSI& m_Option;
    CChangeNoticeSink& m_Notices;
    int m_nKind;
    int m_nSection;
    std::map<uint32_t, _classinfo> m_Index;
    AddCallback m_fnAdd;
    EditCallback m_fnEdit;
    DeleteCallback m_fnDelete;
    // Recursive so that a callback that reads the list on the changing
    // thread does not deadlock.
    std::recursive_mutex m_Mutex;
};
