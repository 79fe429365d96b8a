// COptionTree: one settings file in memory - a root record of settings and
// any number of section tables (flat or tree), built from a static section
// table, loaded from and saved to a compressed settings file next to the
// program, and exchanged as XML and JSON.
//
// The tree records which root settings and which sections changed since the
// last load or save: Save writes only when something changed, and a save
// that fails keeps the record of changes so that the next one writes again.
//
// Document layout:
//   <?xml version="1.0" encoding="UTF-8" ?>
//   <root>                       tree element
//     <Settings>                 root record, one child per setting
//       <iSCSIPort>3260</iSCSIPort> ...
//       <Users><UsersSub ID=.. .../>...</Users>   one element per section
//
// Locking: Load, Save, CopyFrom and CheckChange take the tree lock (Load and
// Save take the file lock first, and hold the tree lock only while the text
// is read in or made); all
// other operations, including changes through records and tables, rely on
// the caller's serialisation (hold m_Mutex). The lock is not recursive.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <rapidjson/document.h>

#include "OrvaneDll/records/ListData.h"
#include "OrvaneDll/records/SettingsFile.h"
#include "OrvaneDll/records/TreeListDataItem.h"

class CMarkup;

// Section kinds of a settings tree.
enum
{
    OPTIONTREE_KIND_ROOT = 0,  // the root record
    OPTIONTREE_KIND_TREE = 1,  // a CTreeListData section
    OPTIONTREE_KIND_FLAT = 2,  // a CListData section
};

// One entry of a static section table.
struct t_OptionTreeMeta
{
    int32_t id;                         // unique in the tree; the root's is 1
    const wchar_t* name;                // root: tree element; tables: table name
    const wchar_t* subName;             // root: root record element; tables: record element
    const t_TreeListItemMeta* columns;  // column table of the section
    int32_t count;                      // columns used from it
    int32_t kind;                       // OPTIONTREE_KIND_*; other kinds are ignored
};

typedef boost::shared_ptr<CListDataBase> OptionSubPtr;

class COptionTree
{
public:
    static constexpr int kRootSection = 1;

    // Builds the root record and sections; does not read the file. The
    // file name is made absolute against the program's folder.
    COptionTree(const t_OptionTreeMeta* sections, int count, const wchar_t* fileName, bool noInit);
    virtual ~COptionTree();
    COptionTree(const COptionTree&) = delete;
    COptionTree& operator=(const COptionTree&) = delete;

    // Before-change check of every record of the tree; allows everything.
    virtual bool CheckOption(int32_t recordId, uint32_t columnId, const std::wstring& oldText,
                             const std::wstring& newText);

    // Reads and imports the settings file; on success both change sets are
    // emptied. A file whose text is no settings document is kept aside.
    bool Load();
    // Whether the last Load met a settings file it could not read at all
    // (I/O error, permission, no descriptors): the file may be good, so
    // running on defaults and saving them would replace it.
    bool LastReadFailed();
    // Writes the file when something changed; true when nothing had to be
    // written or the write succeeded. A failed write keeps the change sets.
    // False, writing nothing, while LastReadFailed() holds.
    // The tree lock is held only while the text is made (see the source).
    bool Save(bool skipDefault);
    // The settings document as text, what Save writes. Caller holds m_Mutex.
    bool ExportText(std::wstring& text, bool skipDefault);
    // Whether that root setting changed since the last load or save.
    bool CheckChange(uint32_t columnId);

    std::pair<bool, OptionSubPtr> GetOptionSub(int sectionId);
    ListDataResult GetSubItem(int sectionId, uint32_t id);
    bool DelSubItem(int sectionId, uint32_t id);
    // First section (ascending id) whose table name equals `name` ignoring
    // case; -1 when none.
    int FindSubOption(const std::wstring& name);
    // Folder of the running program, narrow text.
    std::string GetAppPath();

    // ---- XML
    // Declaration and the tree element, entered.
    bool SetXmlHead(CMarkup& markup);
    // The settings document: root record (columns `ids`, all when none) and
    // every section, settings at their defaults left out with skipDefault.
    bool Export_(CMarkup& markup, const uint32_t* ids, int idCount, bool skipDefault);
    // The same head and root record, `extra` writing what follows the
    // settings in place of the sections; defaults included.
    bool Export_(CMarkup& markup, const TreeListXmlExtra& extra, const uint32_t* ids, int idCount);
    // Reads a settings document (merging into what the tree holds); with
    // withSections the section elements too.
    bool Import_(CMarkup& markup, bool withSections);
    // Root import's handler of elements that name no setting.
    bool ImportCallback(CMarkup& markup);

    // ---- JSON
    // Member <root element> = the root record; then, for sectionCount -1
    // every section, for sectionCount >= 1 the sections among the first
    // sectionCount ids, each as member <table name> = array.
    bool Export_(boost::json::object& object, const int* sectionIds, int sectionCount,
                 const ListDataFilter& filter = ListDataFilter(),
                 const TreeListColumnFilter& columnFilter = TreeListColumnFilter());
    bool Export_(rapidjson::Document& document, const int* sectionIds, int sectionCount,
                 const ListDataFilter& filter = ListDataFilter(),
                 const TreeListColumnFilter& columnFilter = TreeListColumnFilter());
    // Settings from the object's own members; with withSections an array
    // member named like a section is imported into it.
    bool Import_(const boost::json::object& object, bool withSections);
    bool Import_(const rapidjson::Value& object, bool withSections);
    // The root record as an object: all kinds, defaults included.
    boost::json::object GetMainOption_(const TreeListColumnFilter& columnFilter = TreeListColumnFilter());

    // Merges another tree's settings through the XML form (never holding
    // both locks).
    bool CopyFrom(COptionTree& other);

    // After-change bookkeeping; column 0 stands for a whole record.
    void ApplyOption(int sectionId, int32_t recordId, uint32_t columnId);

    std::wstring m_sTreeName;                // outermost XML element
    TreeListItemPtr m_pOption;               // root record
    std::map<int, OptionSubPtr> m_mapSub;    // sections by id (the root not among them)
    std::wstring m_sAppPath;                 // full path of the running program
    COptionFile m_OptionFile;                // the settings file and its backup
    std::set<uint32_t> m_setChangeOption;    // changed root settings
    std::set<int> m_setChangeSub;            // changed sections, the root's 1 included
    boost::mutex m_Mutex;                    // the tree lock
    boost::mutex m_FileMutex;                // orders reads and saves of the file; taken before m_Mutex
    int64_t m_nLastSaveLockMicros = 0;       // tree lock held by the last save that wrote
    std::wstring m_SaveText;                 // text buffer of saves, kept between them (file lock)
    size_t m_nLastTextSize = 0;              // characters of the last text loaded or saved (file lock)

private:
    // Positions the document inside the tree element, at the root record
    // element; false when it is not a settings document.
    bool FindRootElement(CMarkup& markup);
    void ForgetChanges();
    // Sizes the save buffer for the coming text and touches its pages, all
    // before the tree lock is taken. Caller holds m_FileMutex.
    void PrepareSaveBuffer_(std::wstring& text);
};
