// The server core's settings store: one settings tree over "OrvaneDiskAPI.set"
// with seven sections (the main settings without AdminPort, the disks, the
// three class lists, the computers and the personal users). On top of the
// tree it answers whether a change needs a restart, names new computers,
// keeps the volume, adapter, sample-disk and profile settings up to date,
// finds the special and write-back folders and the client start-up scripts,
// and exports the sections as JSON views for the web side.
#pragma once

#include "OrvaneDiskAPI/records/DiskCapacityProbe.h"
#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/OptionTree.h"

#include <boost/filesystem/path.hpp>
#include <boost/json/object.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <rapidjson/document.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// Section ids of the store.
enum OptionISCSISection_ : int
{
    OPTSUB_Settings = 1,
    OPTSUB_Luns = 2,
    OPTSUB_LunClass = 3,
    OPTSUB_Users = 4,
    OPTSUB_UserClass = 5,
    OPTSUB_Personal = 6,
    OPTSUB_PersonalClass = 7,
};

class COptionISCSI : public COptionTree
{
public:
    static const t_OptionTreeMeta m_OptionMeta[];
    static const int m_OptionMetaCount;
    // The class sections.
    static const int AllClassSubID[3];

    // The store in the running program's folder.
    COptionISCSI();
    // The store in another program folder: the settings file and every
    // folder below it are taken from there (tests, tools).
    explicit COptionISCSI(const boost::filesystem::path& programFolder);

    // Load of the tree, then the client-statistics flag is cached.
    bool Load();
    // Stamps LastModify when warranted, caches the flag, writes the file
    // (settings at their defaults left out) when something changed.
    bool Save();
    // LastModify = now when a main setting or a class section changed.
    // Takes the tree lock: do not call it while holding that lock.
    bool UpdateLastModify();

    bool IsNeedRestart();
    bool IsNeedRestartDHCP();
    bool IsClientDelayRebootOptionChanged();

    // Next generated computer name; counter -1 (or below the start) restarts
    // the numbering, otherwise it is incremented first.
    std::wstring GetNewComputerName(int& counter);
    bool CheckSystemImageLevel(int level, bool unused);
    std::string GetClientDelayRebootOption();
    // True when the window changed and was stored (the caller saves).
    bool ParseClientDelayRebootOption(const std::string& json);
    // Drops the disk from the default disk settings; saves once when needed.
    void OnDelDiskID(unsigned diskId);

    // Settings the store keeps itself.
    void UpdateAdapterIPs_(const boost::shared_ptr<CAdapterInfo>& adapters);
    void UpdateProfiles_();
    void UpdateVolumes(const boost::shared_ptr<CAdapterInfo>& adapters);

    // The program folder this store lives in.
    boost::filesystem::path GetProgramFolder() const { return m_ProgramFolder; }
    // The folder of setting `id` or, when unset, `name` in the program
    // folder, created when missing. Empty (and logged) when neither can be
    // created: callers must refuse rather than fall back to "/".
    boost::filesystem::path GetSpecialFolder(int id, const wchar_t* name);
    boost::filesystem::path GetUploadFolder();
    boost::filesystem::path GetSampleDiskPath() const;
    boost::filesystem::path GetAutoBatPath() const;
    boost::filesystem::path GetProfileFolder() const;

    // How image capacities are read; without a probe no sample disk is found.
    void SetCapacityProbe(DiskCapacityProbe probe);
    // File name of the sample disk nearest in size (GiB); empty when none.
    std::string GetSampleDisk(unsigned sizeGiB);

    // Builds the write-back folder list once. A list that stays empty (no
    // folder creatable) is logged; it is retried on the next call.
    void InitWriteBackFolder();
    // Chooses the folder of a client's write-back file; false (path empty)
    // when no write-back folder exists.
    bool GetWriteBackFolder(unsigned char& folderIndex, const std::wstring& fileName, std::wstring& path);
    // Walks the write-back folders in order for the file with its ".idx"
    // companion. A complete pair is returned when `keep` is set or its folder
    // is number `folderIndex` (from 1); other complete pairs are removed, and
    // a file without companion is left alone. False when none is returned.
    bool CheckWriteBackFile(bool keep, int folderIndex, const std::wstring& fileName, std::wstring& path);

    // Refreshes a cached public script ("public.bat", "public.sh").
    void InitAutoBat(const wchar_t* name, long& time, std::wstring& text);
    // The batch and shell texts for a client (by name, MAC, IP) as one
    // record element; false and `out` unchanged when neither exists.
    bool GetAutobatCmdXml(const std::wstring& name1, const std::wstring& name2, const std::wstring& name3,
                          CMarkup& out);

    // ---- JSON views (settings-tree lock held for the whole run) ----------
    bool GetDiskInfo(boost::json::object& out, const char* ids, int classId, bool withDescendants);
    bool GetDiskInfo(rapidjson::Document& out, const char* ids, int classId);
    bool GetComputerInfo(boost::json::object& out, const char* ids, int classId, bool base);
    bool GetComputerInfo(rapidjson::Document& out, const char* ids, int classId);
    bool GetPersonalInfo(boost::json::object& out, const char* ids, int classId);
    bool GetPersonalInfo(rapidjson::Document& out, const char* ids, int classId);
    bool GetClasses(boost::json::object& out, int sectionId, std::set<unsigned>* ids);
    bool GetClasses(rapidjson::Document& out, int sectionId);
    bool GetOptions(rapidjson::Document& out, int kind);
    bool GetOptions(boost::json::object& out, int kind);
    bool GetOptions(boost::json::object& out);
    bool GetBigScreenAll(boost::json::object& out);

    // Cached DisableClientStats (non-zero: statistics off); read by the
    // client connections' threads while a save may refresh it.
    std::atomic<bool> m_bDisableClientStats{false};

private:
    // Folders of the write-back caches, absolute; built once.
    std::vector<std::wstring> m_WriteBackFolders;
    // Guards the round-robin counter, the first build of the folder list and
    // the public script caches.
    boost::mutex m_WriteBackMutex;
    int32_t m_nWriteBackRound = 0;
    int64_t m_tPublicBat = 0;
    int64_t m_tPublicSh = 0;
    std::wstring m_sPublicBat;
    std::wstring m_sPublicSh;

    boost::filesystem::path m_ProgramFolder;
    DiskCapacityProbe m_fnCapacity;

    bool AnyChanged(const int* ids, size_t count);
    // The caller holds the tree lock.
    bool UpdateLastModify_();
    // Builds the list when empty; the caller holds m_WriteBackMutex.
    void BuildWriteBackFolders_();
    // A copy of the list, built first when needed.
    std::vector<std::wstring> WriteBackFolders_();
    void CacheClientStats();
    std::wstring FindClientScript(const std::wstring (&names)[3], const wchar_t* extension);
};

// Counts of the dashboard: by number (update state, class, disk ID) and by
// name, names compared without regard to ASCII case.
struct less_string_no_case
{
    bool operator()(const std::string& a, const std::string& b) const;
};
using CountsByNumber_ = std::map<uint32_t, int64_t>;
using CountsByName_ = std::map<std::string, int64_t, less_string_no_case>;
void InsertToMap(CountsByNumber_& counts, uint32_t key, int64_t count);
void InsertToMap(CountsByName_& counts, const std::string& key, int64_t count);
void JsonMapToIDTotal(const CountsByNumber_& counts, boost::json::object& out, const char* name);
void JsonMapToIDTotal(const CountsByName_& counts, boost::json::object& out, const char* name);
