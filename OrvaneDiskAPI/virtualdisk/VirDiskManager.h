// CVirDiskManager: the server's disks as a tree that mirrors the disk table
// of the settings (base disks at the top, restore points and personal disks
// below their parents), kept in step with the image files and the settings
// records, with look-ups for the iSCSI side, the jobs and the management
// API, boot menus and status views.
//
// Look-ups by ID go through an index kept in step with every change of the
// tree (the tree itself is only walked for the views and the boot menus).
//
// Locks: m_Lock (shared for look-ups, walks and views; exclusive for opening,
// closing and every change of the tree, the records or the ID sets) comes
// before the settings-tree lock, which is taken only in short stretches and
// never across COptionISCSI::Save (that takes it itself). Names ending in an
// underscore expect the caller to hold m_Lock. The console callbacks run
// under m_Lock and must not call back into the manager; the registry is
// reached only through jobs posted to the core's job pool.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <rapidjson/document.h>

#include "OrvaneDiskAPI/records/UserClass.h"
#include "OrvaneDiskAPI/virtualdisk/LunUsers.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/records/ListDataDisk.h"
#include "OrvaneDll/records/TreeListDataTemplate.h"

class CiSCSIServer;

// Status codes of the add, edit and delete operations.
enum VirDiskStatus_ : int
{
    ERRORSTATUS_SUCCESS = 0,
    ERRORSTATUS_PARAMETER = 2,
    ERRORSTATUS_ADDHAVEID = 3,
    ERRORSTATUS_DISKPATH = 5,
    ERRORSTATUS_COPYFROM = 6,
    ERRORSTATUS_CREATEDISK = 7,
    ERRORSTATUS_NOEXISTDISK = 8,
    ERRORSTATUS_SAVEOPTION = 9,
    ERRORSTATUS_NOTFOUND = 10,
    ERRORSTATUS_HAVECHILD = 11,
    ERRORSTATUS_NOHAVEPARENT = 12,
};

// What the restore-point check reads of a computer's session.
struct RestoreCheckInput
{
    uint32_t ComputerID = 0;
    std::wstring Name;
    int DisableBoot = 0;
    bool UnrestoreSystemImage = false;
    std::wstring SystemDisks;  // ';'-separated IDs
};

class CVirDiskManager
{
public:
    using DiskPtr = std::shared_ptr<CVirtualDisk>;
    using Tree = CTreeListDataTemplate<DiskPtr>;
    using Path = Tree::path_type;
    using DiskList = std::list<DiskPtr>;
    using AddLunCallback = std::function<void(const _virdiskinfo&)>;
    using EditLunCallback = std::function<void(const _virdiskinfo&)>;
    using DeleteLunCallback = std::function<void(uint32_t, const DiskPtr&)>;
    using StatusCallback = std::function<void(const _viddiskstatus&, void* context)>;
    // The time that dates a restore point's file when it has no name.
    using Clock = std::function<std::time_t()>;

    // Bound of the numbered names GetNewDiskPath tries.
    static constexpr int kNewPathNames = 100000;

    explicit CVirDiskManager(CiSCSIServer& server);
    // Unloads first.
    ~CVirDiskManager();
    CVirDiskManager(const CVirDiskManager&) = delete;
    CVirDiskManager& operator=(const CVirDiskManager&) = delete;

    // Set once after construction (before Load) by the management API and
    // the core; the registry must outlive the manager's posted jobs.
    void SetOnAddLun(AddLunCallback callback) { m_OnAddLun = std::move(callback); }
    void SetOnEditLun(EditLunCallback callback) { m_OnEditLun = std::move(callback); }
    void SetOnDeleteLun(DeleteLunCallback callback) { m_OnDeleteLun = std::move(callback); }
    void SetLunUsers(CLunUsers* users) { m_pLunUsers = users; }
    // Set before the jobs that name new files run; empty is the system clock.
    void SetClock(Clock clock) { m_Clock = std::move(clock); }

    // ---- load, start, stop, look-ups -------------------------------------
    void Load();
    void Unload();
    bool OpenAndAddLun_(const Path& path, const TreeListItemPtr& record, bool addAlways, bool* changed);
    bool OpenLun_(const DiskPtr& disk, const TreeListItemPtr& record, bool child, const DiskPtr& parent,
                  bool* changed);
    bool StartLun_Sub_(const Path& path, const DiskPtr& disk, std::set<uint32_t>* started);
    bool StartLun_Sub(uint32_t id, std::set<uint32_t>* started);
    bool StartLun_(uint32_t id);
    bool StartLuns(const std::string& ids);
    bool StopLun_(uint32_t id, bool noFlush, bool removeFiles, bool forget, DiskList* stopped);
    bool StopLun__(uint32_t id);
    bool StopLun_Sub(uint32_t id, std::set<uint32_t>* stopped);
    bool StopLuns(const std::string& ids);
    bool RestartLun(uint32_t id, bool all);

    DiskPtr GetLun_(uint32_t id);
    DiskPtr GetLun(uint32_t id);
    std::pair<bool, DiskPtr> GetLun(uint32_t id, std::wstring& path);
    uint32_t GetParentID(uint32_t id);
    int HaveChild(uint32_t id);
    DiskPtr CheckAndGetLun(uint32_t id, const std::set<uint32_t>& systemIds, const std::set<uint32_t>& otherIds);
    std::set<uint32_t> CheckSystemDiskID(const std::set<uint32_t>& ids);
    std::set<uint32_t> CheckGameDiskID(const std::set<uint32_t>& ids);
    void ReleaseMemory();
    void UpdateOpenedIDList_();
    // Brings the record's file columns up to the open disk; true when one changed.
    bool CheckLastWriteTime(const TreeListItemPtr& record, const DiskPtr& disk, bool stamp);
    static void OptionSub2VirdiskInfo(const TreeListItemPtr& record, const std::wstring& path, _virdiskinfo* out);
    void OnAddLunToSSE(const TreeListItemPtr& record, const Path& path);
    void RunOnEditLunFunc(const DiskPtr& disk, const Path& path, const boost::json::object* record);
    // At start, before any upload runs: what a killed upload left (its
    // partial files, and each empty claim of theirs that no disk names) goes.
    void SweepUploadLeftovers();
    // Walk of every disk under the shared lock; f(path, disk) answers true to go on.
    std::pair<bool, DiskPtr> for_each_all(const std::function<bool(const Path&, const DiskPtr&)>& f);

    // ---- editing -------------------------------------------------------------
    int AddLun(_virdiskinfo& info, boost::json::object* reply);
    int AddSubLun(_virdiskinfo& info, boost::json::object* reply);
    bool AddSubLun(const DiskPtr& parent, const DiskPtr& disk, boost::json::object* reply);
    bool AddLunPtr(const DiskPtr& disk, boost::json::object* reply);
    bool AddLun_(const Path& path, const DiskPtr& disk, boost::json::object* reply);
    bool CheckVHDParent(const std::wstring& imagePath, _virdiskinfo info);
    int EditLun(_virdiskinfo& info, boost::json::object* reply);
    int EditSubLun(_virdiskinfo& info, boost::json::object* reply);
    // Removes the disk's settings records (those below it too) and saves;
    // when the save fails they are put back and the result is false.
    bool DelRecords_(uint32_t id);
    int DelLun_(uint32_t id, bool noFlush, bool removeFiles, boost::json::object* reply,
                std::set<uint32_t>* deleted);
    int DelLun(uint32_t id, bool noFlush, bool removeFiles, boost::json::object* reply,
               std::set<uint32_t>* deleted);
    int AddEditDisks(const rapidjson::Value& value, bool add, bool child);
    int AddEditDisks(const boost::json::value& value, boost::json::object& reply, bool add, bool child);
    // Fills a disk record from a disk record image; path text: null takes the info's.
    static void SetOptionSubItem(const TreeListItemPtr& record, const _virdiskinfo& info, const std::wstring* path,
                                 const Path& treePath);

    // ---- boot menus and status views -----------------------------------------
    // serverIp: first octet in the high byte.
    std::string MakeBootMenu(uint32_t serverIp, bool firstEntry, const std::wstring& ids);
    int GetDiskStatus(boost::json::object& reply, int classFilter);
    int GetDiskStatus(rapidjson::Document& reply, int classFilter);
    int GetDiskStatusIDs(boost::json::object& reply, const std::wstring& ids);
    uint32_t DiskStatusToJson(const DiskPtr& disk, const Path& path, boost::json::array& rows);
    int StatusGetLunAll(const StatusCallback& callback, void* context);
    // A disk name as menu item text: UTF-8, control characters as blanks,
    // "${", "&&" and "||" broken up by a blank; nothing else changes.
    static std::string MenuItemText(const std::wstring& name);

    // ---- restore points and upkeep -----------------------------------------
    // The new path is claimed (an empty file made there) before it is returned.
    std::wstring GetNewDiskPath(const std::wstring& name, const DiskPtr& disk);
    DiskPtr CreateDisk(const std::wstring& name, const DiskPtr& source, uint64_t reserve);
    DiskPtr CreateSubDisk(const std::wstring& name, const DiskPtr& parent, uint64_t reserve, bool withIndex);
    bool ReplaceDisk(DiskPtr& oldDisk, const DiskPtr& newDisk, uint32_t& id);
    bool UpdateDiskInfoToItem_(const DiskPtr& disk, const Path* path);
    bool UpdateDiskSystemVersion(uint32_t id, const std::wstring& version);
    int CheckPersonalRestorePoint(uint32_t computerId, const std::wstring& name, int disableBoot, bool unrestore,
                                  const std::wstring& systemDisks, std::wstring& out);
    // The computer image (_userinfo layout) of `size` bytes.
    int CheckPersonalRestorePoint(const uint8_t* record, size_t size, std::vector<uint8_t>& out);
    bool CheckPersonalRestorePoint(const RestoreCheckInput* session, std::wstring& out);
    bool DelUserClass(uint32_t classId, std::set<uint32_t>* deleted, boost::json::object* reply);

    CUserClass& GetLunClass() { return m_LunClass; }
    // Root folder of a relative image path: system disks and children in
    // the upload folder, data disks in the image folder. Empty when that
    // folder cannot be had.
    std::wstring MakeAbsoluteDiskPath(const std::wstring& path, bool system);
    // Test and status access; the caller holds m_Lock.
    const Tree& GetTree_() const { return m_DiskTree; }

    mutable std::shared_mutex m_Lock;

private:
    // The kind of a file step failure, for the log text.
    int ImageFileStep_(_virdiskinfo& info, const std::wstring& path, const char* what);
    bool PathConflict_(int format, const std::wstring& path);
    void LogError(const char* message, const std::wstring& path);
    std::pair<bool, TreeListItemPtr> NewDiskRecord();
    TreeListItemPtr FindRecord(uint32_t id);
    bool SaveOption();
    void ExportRecord(const TreeListItemPtr& record, boost::json::object& out);
    void Notice(const boost::json::value& rows, unsigned total, const char* response, const char* command);
    void RemovalStep_(const DiskPtr& disk, bool forget, DiskList* stopped);
    void PostDelLun(uint32_t id, bool forget, uint32_t skip);
    void PostCheckLunClosed(DiskList disks);
    // The disks below the node at `path`, walk order.
    DiskList Below_(const Path& path);
    int EditImage_(_virdiskinfo& info, const std::wstring& path, const Path& treePath, const DiskPtr& old,
                   const DiskPtr& parent, boost::json::object& out);
    int KeepImageEdit_(_virdiskinfo& info, const std::wstring& path, const Path& treePath, const DiskPtr& disk,
                       boost::json::object& out);
    template <class Json>
    int ProcessOneCommand(const Json& object, boost::json::object* reply, bool add, bool child);
    // Lowest ID from 1 that neither the tree nor the disk table uses; 0 when none.
    uint32_t NewID_();
    int AddChecks_(const _virdiskinfo& info, const std::wstring& path, const char* what);
    bool AddSubLun_(const DiskPtr& parent, const DiskPtr& disk, boost::json::object* reply);
    bool CheckVHDParent_(const std::wstring& imagePath, _virdiskinfo& info, int depth);
    boost::json::array StatusRows(int classFilter);

    // ---- the tree and its index by ID; every change of the tree goes
    // through PutDisk_ and EraseDisk_, which keep the index in step.
    // Where find_tree would find the ID: (found, element, placeholders empty).
    Tree::result_type Find_(uint32_t id, Path& path) const;
    // The element at exactly this path; false for none or a placeholder.
    Tree::result_type ItemAt_(const Path& path) const;
    // Nodes below the ID's node at every depth, placeholders included.
    int HaveChild_(uint32_t id) const;
    bool PutDisk_(const Path& path, const DiskPtr& disk);
    void EraseDisk_(uint32_t id);
    // Builds the index afresh from a walk of the tree.
    void Reindex_();

    struct Indexed
    {
        Path path;
        DiskPtr disk;  // empty for a placeholder node
    };

    CiSCSIServer& m_Server;
    Tree m_DiskTree;
    std::unordered_map<uint32_t, Indexed> m_Index;
    AddLunCallback m_OnAddLun;
    EditLunCallback m_OnEditLun;
    DeleteLunCallback m_OnDeleteLun;
    CUserClass m_LunClass;
    std::set<uint32_t> m_OpenedSystemDiskIDs;
    std::set<uint32_t> m_OpenedGameDiskIDs;
    CLunUsers* m_pLunUsers = nullptr;
    Clock m_Clock;
};
