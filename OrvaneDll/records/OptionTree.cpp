// Settings trees; see OptionTree.h.
#include "OrvaneDll/records/OptionTree.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/SettingsText.h"
#include "OrvaneDll/records/TreeListData.h"

namespace fs = boost::filesystem;

namespace
{
const wchar_t kXmlDeclaration[] = L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
constexpr int kAllKinds = -1;
constexpr int kAllSections = -1;

bool IsListed(const int* ids, int count, int id)
{
    return std::find(ids, ids + count, id) != ids + count;
}

// Whether a JSON export takes section `id`.
bool TakesSection(const int* sectionIds, int sectionCount, int id)
{
    if (!sectionIds || sectionCount == 0)
        return false;
    if (sectionCount == kAllSections)
        return true;
    return sectionCount > 0 && IsListed(sectionIds, sectionCount, id);
}
}  // namespace

COptionTree::COptionTree(const t_OptionTreeMeta* sections, int count, const wchar_t* fileName, bool noInit)
{
    TreeListBeforeChange before = [this](int32_t record, uint32_t column, const std::wstring& oldText,
                                         const std::wstring& newText) {
        return CheckOption(record, column, oldText, newText);
    };
    for (int i = 0; sections && i < count; ++i)
    {
        const t_OptionTreeMeta& entry = sections[i];
        const int id = entry.id;
        TreeListAfterChange after = [this, id](int32_t record, uint32_t column) { ApplyOption(id, record, column); };
        if (entry.kind == OPTIONTREE_KIND_ROOT)
        {
            m_pOption.reset(new CTreeListDataItem(entry.columns, entry.count, entry.subName, noInit));
            m_pOption->SetCallback(before, after);
            m_sTreeName = entry.name ? entry.name : L"";
            continue;
        }
        if (entry.kind != OPTIONTREE_KIND_TREE && entry.kind != OPTIONTREE_KIND_FLAT)
            continue;
        if (m_mapSub.count(id))
            continue;  // the first entry of an id wins
        OptionSubPtr table;
        if (entry.kind == OPTIONTREE_KIND_TREE)
            table.reset(new CTreeListData(entry.columns, entry.count, entry.name, entry.subName));
        else
            table.reset(new CListData(entry.columns, entry.count, entry.name, entry.subName));
        table->SetCallback(before, after);
        m_mapSub.emplace(id, table);
    }

    m_sAppPath = GetModuleFile().wstring();
    fs::path file = fileName ? WidePath(fileName) : fs::path();
    if (!file.empty() && !file.is_absolute())
        file = GetModuleFolder() / file;
    m_OptionFile.SetPath(file);
}

COptionTree::~COptionTree()
{
    // Handles given out by look-ups may outlive the tree, and the callbacks
    // they carry point at it: cut them loose so a later change stays local.
    const TreeListBeforeChange noBefore;
    const TreeListAfterChange noAfter;
    if (m_pOption)
        m_pOption->SetCallback(noBefore, noAfter);
    for (auto& section : m_mapSub)
    {
        section.second->SetCallback(noBefore, noAfter);
        section.second->for_each_all([&](const std::wstring&, const TreeListItemPtr& record, const TreeListPath&) {
            if (record)
                record->SetCallback(noBefore, noAfter);
            return true;
        });
    }
}

bool COptionTree::CheckOption(int32_t, uint32_t, const std::wstring&, const std::wstring&)
{
    return true;
}

void COptionTree::ApplyOption(int sectionId, int32_t, uint32_t columnId)
{
    if (sectionId == kRootSection)
        m_setChangeOption.insert(columnId);
    m_setChangeSub.insert(sectionId);
}

void COptionTree::ForgetChanges()
{
    m_setChangeOption.clear();
    m_setChangeSub.clear();
}

// ---- file -------------------------------------------------------------------

bool COptionTree::Load()
{
    std::wstring text;
    {
        boost::mutex::scoped_lock fileLock(m_FileMutex);
        if (!m_OptionFile.Read(text))
            return false;
        m_nLastTextSize = text.size();
    }
    CMarkup markup;
    markup.SetDoc(text);
    text = std::wstring();
    if (!FindRootElement(markup))
    {
        // Readable but no settings document: keep it, so that the next save
        // does not replace the only copy of what it held.
        ORVANE_LOG(L"Settings file " << m_OptionFile.m_sFilePath.wstring() << L" holds no settings document");
        boost::mutex::scoped_lock fileLock(m_FileMutex);
        COptionFile::KeepAside(m_OptionFile.m_sFilePath);
        return false;
    }
    boost::mutex::scoped_lock lock(m_Mutex);
    bool ok = Import_(markup, true);
    if (ok)
        ForgetChanges();
    return ok;
}

bool COptionTree::LastReadFailed()
{
    boost::mutex::scoped_lock fileLock(m_FileMutex);
    return m_OptionFile.m_nLastRead == COptionFile::kReadFailed;
}

bool COptionTree::Save(bool skipDefault)
{
    // Saves of this file run one after the other, each writing the text it
    // took, so the file always ends with the latest export. The tree lock
    // is held only while the text is made: compression and the synced
    // writes happen outside it, and views and changes go on meanwhile.
    boost::mutex::scoped_lock fileLock(m_FileMutex);
    // The tree holds defaults, not what the unreadable file may hold: no
    // save path may write them over it until a load reads it again.
    if (m_OptionFile.m_nLastRead == COptionFile::kReadFailed)
    {
        ORVANE_LOG(L"Settings not saved: " << m_OptionFile.m_sFilePath.wstring()
                                           << L" could not be read at the last load");
        return false;
    }
    std::set<uint32_t> options;
    std::set<int> sections;
    CMarkup markup;
    // The text buffer stays from save to save (guarded by the file lock):
    // the text is made under the tree lock into memory that is already
    // there, not into fresh pages that fault in one by one.
    std::wstring& text = m_SaveText;
    PrepareSaveBuffer_(text);
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        const auto start = std::chrono::steady_clock::now();
        if (m_setChangeOption.empty() && m_setChangeSub.empty())
            return true;
        // Straight from the records where the writer covers the tree; the
        // XML layer otherwise (its text is made outside the lock).
        if (!WriteSettingsText(*this, skipDefault, text))
        {
            text.clear();
            if (!Export_(markup, nullptr, 0, skipDefault))
                return false;
        }
        // Changes from here on belong to the next save.
        options.swap(m_setChangeOption);
        sections.swap(m_setChangeSub);
        m_nLastSaveLockMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start).count();
    }
    // Until the file is written the changes stay recorded, whatever ends
    // this save (a failed write or a throw): the next save writes again.
    bool saved = false;
    struct MergeBack_
    {
        ~MergeBack_()
        {
            if (m_bSaved)
                return;
            boost::mutex::scoped_lock lock(m_Tree.m_Mutex);
            m_Tree.m_setChangeOption.insert(m_Options.begin(), m_Options.end());
            m_Tree.m_setChangeSub.insert(m_Sections.begin(), m_Sections.end());
        }
        COptionTree& m_Tree;
        const std::set<uint32_t>& m_Options;
        const std::set<int>& m_Sections;
        const bool& m_bSaved;
    } mergeBack{*this, options, sections, saved};

    if (text.empty())
        text = markup.GetDoc();
    markup = CMarkup();
    m_nLastTextSize = text.size();
    std::vector<unsigned char> bytes;
    saved = COptionFile::EncodeText(text, bytes) && m_OptionFile.SaveEncoded(bytes);
    if (saved)
        m_OptionFile.m_bCompressed = true;
    return saved;
}

void COptionTree::PrepareSaveBuffer_(std::wstring& text)
{
    // Roughly what one attribute of a record takes in the text.
    constexpr size_t kCharsPerAttribute = 24;
    size_t wanted = m_nLastTextSize;
    if (wanted == 0)
    {
        // No text seen yet: an estimate from the records (a short lock).
        boost::mutex::scoped_lock lock(m_Mutex);
        wanted = 4096;
        for (const auto& [id, table] : m_mapSub)
            wanted += static_cast<size_t>(std::max(table->size(), 0)) *
                      static_cast<size_t>(std::max(table->GetMetaCount(), 1)) * kCharsPerAttribute;
    }
    wanted += wanted / 8;
    // Writing the characters is what makes the pages resident; a buffer kept
    // from an earlier save already is.
    if (text.capacity() < wanted)
        text.assign(wanted, L'\0');
    text.clear();
}

bool COptionTree::ExportText(std::wstring& text, bool skipDefault)
{
    text.clear();
    if (WriteSettingsText(*this, skipDefault, text))
        return true;
    text.clear();
    CMarkup markup;
    if (!Export_(markup, nullptr, 0, skipDefault))
        return false;
    text = markup.GetDoc();
    return true;
}

bool COptionTree::CheckChange(uint32_t columnId)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return m_setChangeOption.count(columnId) != 0;
}

// ---- sections ---------------------------------------------------------------

std::pair<bool, OptionSubPtr> COptionTree::GetOptionSub(int sectionId)
{
    auto it = m_mapSub.find(sectionId);
    if (it == m_mapSub.end())
        return {false, OptionSubPtr()};
    return {true, it->second};
}

ListDataResult COptionTree::GetSubItem(int sectionId, uint32_t id)
{
    auto it = m_mapSub.find(sectionId);
    if (it == m_mapSub.end())
        return ListDataResult(false, TreeListItemPtr());
    return it->second->get_item_all(id);
}

bool COptionTree::DelSubItem(int sectionId, uint32_t id)
{
    auto it = m_mapSub.find(sectionId);
    return it != m_mapSub.end() && it->second->DelListData(id);
}

int COptionTree::FindSubOption(const std::wstring& name)
{
    for (const auto& [id, table] : m_mapSub)
        if (wstring2icmp(table->GetTableName(), name) == 0)
            return id;
    return -1;
}

std::string COptionTree::GetAppPath()
{
    return WidePath(m_sAppPath).parent_path().string();
}

// ---- XML --------------------------------------------------------------------

bool COptionTree::SetXmlHead(CMarkup& markup)
{
    markup.SetDoc(kXmlDeclaration);  // a declaration alone: no element yet
    return markup.AddElem(m_sTreeName) && markup.IntoElem();
}

bool COptionTree::Export_(CMarkup& markup, const uint32_t* ids, int idCount, bool skipDefault)
{
    TreeListXmlExtra sections = [this, skipDefault](CMarkup& m) {
        bool ok = true;
        for (const auto& entry : m_mapSub)
            ok = entry.second->Export(m, kAllKinds, ListDataFilter(), skipDefault) && ok;
        return ok;
    };
    if (!m_pOption || !SetXmlHead(markup))
        return false;
    return m_pOption->Export(markup, TREELIST_XML_CHILDREN, kAllKinds, sections, ids, idCount, skipDefault);
}

bool COptionTree::Export_(CMarkup& markup, const TreeListXmlExtra& extra, const uint32_t* ids, int idCount)
{
    if (!m_pOption || !SetXmlHead(markup))
        return false;
    return m_pOption->Export(markup, TREELIST_XML_CHILDREN, kAllKinds, extra, ids, idCount, false);
}

bool COptionTree::FindRootElement(CMarkup& markup)
{
    markup.ResetPos();
    return m_pOption && markup.IsWellFormed() && markup.FindElem(m_sTreeName) && markup.IntoElem() &&
           markup.FindElem(m_pOption->GetElementName());
}

bool COptionTree::Import_(CMarkup& markup, bool withSections)
{
    if (!FindRootElement(markup))
        return false;
    TreeListXmlFallback fallback;
    if (withSections)
        fallback = [this](CMarkup& m) { return ImportCallback(m); };
    return m_pOption->Import(markup, TREELIST_XML_CHILDREN, fallback);
}

bool COptionTree::ImportCallback(CMarkup& markup)
{
    int id = FindSubOption(markup.GetTagName());
    if (id == -1)
        return true;  // neither a setting nor a section: ignored
    return m_mapSub[id]->Import(markup);
}

// ---- JSON -------------------------------------------------------------------

boost::json::object COptionTree::GetMainOption_(const TreeListColumnFilter& columnFilter)
{
    boost::json::object object;
    if (m_pOption)
        m_pOption->Export(object, kAllKinds, columnFilter, false);
    return object;
}

bool COptionTree::Export_(boost::json::object& object, const int* sectionIds, int sectionCount,
                          const ListDataFilter& filter, const TreeListColumnFilter& columnFilter)
{
    if (!m_pOption)
        return false;
    object[ws2utf8(m_pOption->GetElementName())] = GetMainOption_(columnFilter);
    for (const auto& [id, table] : m_mapSub)
    {
        if (!TakesSection(sectionIds, sectionCount, id))
            continue;
        boost::json::array rows;
        table->Export(rows, kAllKinds, filter, columnFilter);
        object[ws2utf8(table->GetTableName())] = std::move(rows);
    }
    return true;
}

bool COptionTree::Export_(rapidjson::Document& document, const int* sectionIds, int sectionCount,
                          const ListDataFilter& filter, const TreeListColumnFilter& columnFilter)
{
    if (!m_pOption || !document.IsObject())
        return false;
    auto& allocator = document.GetAllocator();
    auto name = [&](const std::wstring& text) {
        std::string utf8 = ws2utf8(text);
        return rapidjson::Value(utf8.c_str(), static_cast<rapidjson::SizeType>(utf8.size()), allocator);
    };
    rapidjson::Value settings(rapidjson::kObjectType);
    m_pOption->Export(settings, allocator, kAllKinds, columnFilter, false);
    document.AddMember(name(m_pOption->GetElementName()), settings, allocator);
    for (const auto& [id, table] : m_mapSub)
    {
        if (!TakesSection(sectionIds, sectionCount, id))
            continue;
        rapidjson::Value rows(rapidjson::kArrayType);
        table->Export(rows, allocator, kAllKinds, filter, columnFilter);
        document.AddMember(name(table->GetTableName()), rows, allocator);
    }
    return true;
}

bool COptionTree::Import_(const boost::json::object& object, bool withSections)
{
    if (!m_pOption)
        return false;
    TreeListJsonFallback fallback;
    if (withSections)
    {
        fallback = [this](const std::string& member, const boost::json::value& value) {
            int id = FindSubOption(utf82ws(member));
            if (id != -1 && value.is_array())
                m_mapSub[id]->Import(value.as_array());
            return true;
        };
    }
    return m_pOption->Import(object, fallback);
}

bool COptionTree::Import_(const rapidjson::Value& object, bool withSections)
{
    if (!m_pOption || !object.IsObject())
        return false;
    TreeListRapidFallback fallback;
    if (withSections)
    {
        fallback = [this](const std::string& member, const rapidjson::Value& value) {
            int id = FindSubOption(utf82ws(member));
            if (id != -1 && value.IsArray())
                m_mapSub[id]->Import(value);
            return true;
        };
    }
    return m_pOption->Import(object, fallback);
}

// ---- copy -------------------------------------------------------------------

bool COptionTree::CopyFrom(COptionTree& other)
{
    CMarkup document;
    {
        boost::mutex::scoped_lock lock(other.m_Mutex);
        if (!other.Export_(document, nullptr, 0, false))
            return false;
    }
    document.ResetPos();
    boost::mutex::scoped_lock lock(m_Mutex);
    return Import_(document, true);
}
