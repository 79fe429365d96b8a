// Settings trees: construction from a section table, change bookkeeping,
// the file round trip, XML and JSON forms, copies, and saves that survive
// being killed.
#include "OrvaneDll/records/OptionTree.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/support/TestSupport.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/SettingsText.h"
#include "OrvaneDll/records/TreeListData.h"

namespace fs = boost::filesystem;

// Allocations of at least this many bytes on this thread throw (0: none do).
thread_local std::size_t t_nFailAllocationsFrom = 0;

// g++ pairs the malloc/free inside these replacements with the new/delete
// they implement and calls it a mismatch; for replacement operators it is
// the point.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Replaces the global allocator so a test can make large allocations fail on one thread: when
// t_nFailAllocationsFrom is nonzero, any request of at least that size throws std::bad_alloc
// before malloc is tried, and every other request goes to malloc. Being thread_local, the switch
// only affects the thread that set it.
void* operator new(std::size_t size)
{
    // With the threshold at 4000, a 4000-byte request throws and a 3999-byte one is served; a
    // threshold of 0 turns the check off entirely.
    if (t_nFailAllocationsFrom != 0 && size >= t_nFailAllocationsFrom)
        throw std::bad_alloc();
    // malloc(0) may return null, but operator new must hand back a distinct non-null pointer even
    // for size 0, so a zero request is served as one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Every block from the replacement operator new comes from malloc, so this plain form must release
// it with free.
void operator delete(void* p) noexcept
{
    std::free(p);
}

// The sized form receives the same blocks as the plain form, so it ignores the size and frees them
// the same way.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace
{
// Root settings number from 1, as the main settings do.
const t_TreeListItemMeta kSettings[] = {
    {1, TREELIST_KIND_PERSIST, L"iSCSIPort", L"3260", 1},
    {2, TREELIST_KIND_PERSIST, L"ServerName", L"server", 0},
    {3, TREELIST_KIND_PERSIST, L"Password", L"", 0},
    {4, TREELIST_KIND_STATUS, L"Running", L"0", 1},
};
// Item 1 is not listed in either record table, yet NewRecord sets it; the tests then find records
// by that value, and the JSON export shows it as "ID".
const t_TreeListItemMeta kDisks[] = {
    {2, TREELIST_KIND_PERSIST, L"TreePath", L"", 0},
    {3, TREELIST_KIND_PERSIST, L"Name", L"", 0},
};
const t_TreeListItemMeta kUsers[] = {
    {3, TREELIST_KIND_PERSIST, L"Name", L"", 0},
    {4, TREELIST_KIND_PERSIST, L"IP", L"0.0.0.0", 0},
};
// Two entries share id 3 and one has the unknown kind 7. BuildsSectionsFromTheTable expects only
// sections 2, 3 and 4 to remain, with section 3 named LunClass. So the first entry for an id is
// kept, and the later duplicate and the unknown kind are both dropped.
const t_OptionTreeMeta kSections[] = {
    {1, L"root", L"Settings", kSettings, 4, OPTIONTREE_KIND_ROOT},
    {2, L"Luns", L"LunsSub", kDisks, 2, OPTIONTREE_KIND_TREE},
    {3, L"LunClass", L"LunClassSub", CListDataUserClass::m_UserClassMeta, CListDataUserClass::m_UserClassMetaCount,
     OPTIONTREE_KIND_FLAT},
    {3, L"Duplicate", L"DuplicateSub", kUsers, 2, OPTIONTREE_KIND_FLAT},
    {4, L"Users", L"UsersSub", kUsers, 2, OPTIONTREE_KIND_FLAT},
    {9, L"Ignored", L"IgnoredSub", kUsers, 2, 7},
};
// Six entries here, including the two that the tree drops.
constexpr int kSectionCount = sizeof(kSections) / sizeof(kSections[0]);

// Each test gets its own temporary folder, and every tree in a test shares the one settings file
// inside it. A tree made later in a test therefore loads whatever an earlier tree saved.
class OptionTreeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_temp.path().empty());
        m_dir = m_temp.path();
        m_file = m_dir / "OrvaneDiskAPI.set";
    }

    std::unique_ptr<COptionTree> NewTree(bool noInit = false)
    {
        return std::make_unique<COptionTree>(kSections, kSectionCount, m_file.wstring().c_str(), noInit);
    }
    // The record is made by the section's own table, so it carries that table's fields, but it is
    // not yet in the table; the caller must still add it. Item 1 takes the id that GetSubItem
    // later looks up, and item 3 the name.
    static TreeListItemPtr NewRecord(COptionTree& tree, int section, uint32_t id, const std::wstring& name)
    {
        TreeListItemPtr record = tree.GetOptionSub(section).second->NewListDataItem();
        record->SetItemDataVal(1, id);
        record->SetItemData(3, name);
        return record;
    }
    // The text of our settings file, through the file layer.
    std::wstring FileText()
    {
        std::wstring text;
        bool compressed = false;
        // EXPECT rather than ASSERT, because the helper must return a value. On failure it returns
        // the empty text, so the caller's own checks fail as well. The compressed flag is read and
        // then ignored.
        EXPECT_TRUE(COptionFile::ReadTextFile(m_file, text, compressed));
        return text;
    }

    // Constructed before SetUp runs, so the folder already exists when SetUp asks for its path.
    CTempDir m_temp{"option_tree"};
    fs::path m_dir, m_file;
};

TEST_F(OptionTreeTest, BuildsSectionsFromTheTable)
{
    auto tree = NewTree();
    EXPECT_EQ(tree->m_sTreeName, L"root");
    EXPECT_EQ(tree->m_pOption->GetElementName(), L"Settings");
    EXPECT_EQ(tree->m_pOption->GetItemData(1), L"3260");
    EXPECT_EQ(tree->m_mapSub.size(), 3u);  // the duplicate id and the unknown kind are dropped
    EXPECT_EQ(tree->GetOptionSub(3).second->GetTableName(), L"LunClass");
    EXPECT_TRUE(dynamic_cast<CTreeListData*>(tree->GetOptionSub(2).second.get()));
    EXPECT_FALSE(tree->GetOptionSub(9).first);
    // The lookup ignores letter case: "users" finds the table named "Users". "Settings" is only
    // the root's element name, not a section's table name, so it gives -1.
    EXPECT_EQ(tree->FindSubOption(L"users"), 4);
    EXPECT_EQ(tree->FindSubOption(L"Settings"), -1);
    // Section 8 does not exist, so both the lookup and the delete report failure rather than
    // creating anything.
    EXPECT_FALSE(tree->GetSubItem(8, 1).first);
    EXPECT_FALSE(tree->DelSubItem(8, 1));
    // Filling in defaults during construction records no changes.
    EXPECT_TRUE(tree->m_setChangeOption.empty() && tree->m_setChangeSub.empty());

    EXPECT_EQ(tree->GetAppPath(), GetModuleFolder().string());
    // A relative file name is placed under the module folder, and the backup path is that full
    // path with ".bak" appended.
    COptionTree relative(kSections, kSectionCount, L"conf/Other.set", false);
    EXPECT_EQ(relative.m_OptionFile.m_sFilePath, GetModuleFolder() / "conf/Other.set");
    EXPECT_EQ(relative.m_OptionFile.m_sBackupPath.string(), (GetModuleFolder() / "conf/Other.set.bak").string());

    COptionTree bare(kSections, kSectionCount, m_file.wstring().c_str(), true);
    // With noInit set, even setting 2, whose default is "server", is absent.
    EXPECT_FALSE(bare.m_pOption->CheckIDData(2));  // noInit: no defaults held
}

TEST_F(OptionTreeTest, ChangesAreRecordedAndSavedOnce)
{
    auto tree = NewTree();
    ASSERT_TRUE(tree->GetOptionSub(4).second->AddListData(NewRecord(*tree, 4, 7, L"pc7")).first);
    // Adding a record records only its section id, and records nothing as a changed setting.
    EXPECT_EQ(tree->m_setChangeSub, (std::set<int>{4}));
    EXPECT_TRUE(tree->m_setChangeOption.empty());
    // A change to a root setting records the root's section id 1 alongside 4, while CheckChange
    // answers per setting id: 1 is changed, 2 is not.
    ASSERT_TRUE(tree->m_pOption->SetItemDataVal(1, 3261));
    EXPECT_TRUE(tree->CheckChange(1));
    EXPECT_FALSE(tree->CheckChange(2));
    EXPECT_EQ(tree->m_setChangeSub, (std::set<int>{1, 4}));

    // The false argument keeps default values in the file; Save(true) leaves them out (see
    // FileRoundTripWithAndWithoutDefaults).
    ASSERT_TRUE(tree->Save(false));
    ASSERT_TRUE(fs::exists(m_file));
    EXPECT_FALSE(tree->CheckChange(1));
    fs::remove(m_file);
    // With nothing recorded, Save reports success without writing, which is why the removed file
    // stays absent.
    EXPECT_TRUE(tree->Save(false));  // nothing changed: nothing written
    EXPECT_FALSE(fs::exists(m_file));

    // A change through a record handed out by the tree counts too.
    ASSERT_TRUE(tree->GetSubItem(4, 7).second->SetItemData(3, L"renamed"));
    // A record reached through GetSubItem still reports its edits to the tree, which records
    // section 4 again.
    EXPECT_EQ(tree->m_setChangeSub, (std::set<int>{4}));
    ASSERT_TRUE(tree->DelSubItem(4, 7));
    ASSERT_TRUE(tree->Save(false));
    EXPECT_TRUE(fs::exists(m_file));
}

// Saves from several threads, each after a change of its own under the
// tree lock: saves write outside that lock, yet the file must end with the
// last change and nothing may stay unwritten.
TEST_F(OptionTreeTest, ConcurrentSavesEndWithTheLatestText)
{
    auto tree = NewTree();
    std::atomic<int> failures{0};
    // Plain int, because it is only touched while holding m_Mutex.
    int last = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i)
            {
                {
                    boost::mutex::scoped_lock lock(tree->m_Mutex);
                    // Four threads with 15 steps each give 60 increments, so the final value must
                    // be 60.
                    tree->m_pOption->SetItemDataVal(1, ++last);
                }
                // Save runs outside the lock, so saves overlap with other threads' changes and
                // with each other.
                if (!tree->Save(false))
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(tree->m_setChangeOption.empty()) << "every change was written by some save";
    auto loaded = NewTree();
    ASSERT_TRUE(loaded->Load());
    // 4 × 15 = 60: the file must hold the last value set, not an earlier save's text.
    EXPECT_EQ(loaded->m_pOption->GetItemDataVal(1), 60);
}

// The text a save writes comes straight from the records; it must be the
// very text the XML layer makes of the same tree.
TEST_F(OptionTreeTest, SavedTextIsTheXmlLayersText)
{
    // The values cover empty and blank text, XML special characters, line breaks, characters of 2
    // to 4 UTF-8 bytes, an embedded NUL, control characters, noncharacters, a lone surrogate, the
    // CDATA terminator, and a value equal to the port default. There are 13 in all, matching the %
    // 13 below.
    const std::wstring nasty[] = {L"", L" ", L"\t", L"a&b<c>d\"e'f", L"line\r\nnext\n", L"caf\u00e9 \u6f22 \U0001F600",
                                  std::wstring(L"nul\0in", 6), L"\x01\x1f", L"\uFFFE\uFFFF", L"\U0010FFFD lead",
                                  std::wstring(1, static_cast<wchar_t>(0xD800)), L"]]>", L"3260"};
    // Variant 0 is the default tree. Variant 1 adds the values above to the root, Users and a disk
    // hierarchy. Variant 2 also adds a LunClass record.
    for (int variant = 0; variant < 3; ++variant)
    {
        SCOPED_TRACE(variant);
        auto tree = NewTree();
        if (variant > 0)
        {
            int n = 0;
            for (const auto& value : nasty)
            {
                // The values alternate between settings 2 and 3, so the last ones win. At n = 12
                // (even), setting 2 takes "3260"; at n = 11, setting 3 takes "]]>".
                tree->m_pOption->SetItemData(2 + n % 2, value);
                auto users = tree->GetOptionSub(4).second;
                // User ids run from 10 to 22, one per value, so none collide.
                TreeListItemPtr user = NewRecord(*tree, 4, static_cast<uint32_t>(10 + n), value);
                // Each IP takes the value three places on, wrapping around. For n = 11, that is
                // (11 + 3) % 13 = 1, the single space.
                user->SetItemData(4, nasty[(n + 3) % 13]);
                users->AddListData(user);
                ++n;
            }
            auto disks = tree->GetOptionSub(2).second;
            disks->AddListData(NewRecord(*tree, 2, 1, L"top"));
            disks->AddListData(TreeListPath(L"1.2", L'.'), NewRecord(*tree, 2, 2, L"child"));
            disks->AddListData(TreeListPath(L"1.2.3", L'.'), NewRecord(*tree, 2, 3, L"grandchild"));
            disks->AddListData(TreeListPath(L"7.8", L'.'), NewRecord(*tree, 2, 8, L"under a placeholder"));
        }
        if (variant == 2)
        {
            auto classes = tree->GetOptionSub(3).second;
            TreeListItemPtr c = classes->NewListDataItem();
            c->SetItemDataVal(1, 4);
            c->SetItemData(3, L"class & co");
            classes->AddListData(c);
        }
        for (bool skipDefault : {false, true})
        {
            std::wstring fast;
            // The direct writer and the CMarkup export must give identical text, byte for byte,
            // both with and without defaults.
            ASSERT_TRUE(WriteSettingsText(*tree, skipDefault, fast));
            CMarkup markup;
            ASSERT_TRUE(tree->Export_(markup, nullptr, 0, skipDefault));
            EXPECT_EQ(fast, markup.GetDoc()) << "skipDefault " << skipDefault;
            if (variant > 0)
            {
                EXPECT_NE(fast.find(L" Name=\"under a placeholder\"/>"), std::wstring::npos) << ws2utf8(fast);
            }
        }
    }

    // Trees it does not cover are refused, and saves still write them.
    auto tree = NewTree();
    // With this name WriteSettingsText refuses the tree, yet Save still succeeds, so saving does
    // not depend on that writer.
    tree->m_sTreeName = L"r\u00f6\u00f6t";
    std::wstring text;
    EXPECT_FALSE(WriteSettingsText(*tree, false, text));
    tree->m_pOption->SetItemData(2, L"other");
    ASSERT_TRUE(tree->Save(false));
    auto loaded = NewTree();
    // The loader must use the same name, because an import whose outer element differs is refused
    // (see XmlImportRules).
    loaded->m_sTreeName = tree->m_sTreeName;
    ASSERT_TRUE(loaded->Load());
    EXPECT_EQ(loaded->m_pOption->GetItemData(2), L"other");
}

// Records and tables handed out keep working after the tree is gone, without
// reaching back into it (ASan reports a use after free otherwise).
TEST_F(OptionTreeTest, HandlesOutliveTheTree)
{
    auto tree = NewTree();
    ASSERT_TRUE(tree->GetOptionSub(4).second->AddListData(NewRecord(*tree, 4, 7, L"pc7")).first);
    // These are shared handles. Once the tree is reset below, they are all that keep the root, the
    // record and the table alive.
    TreeListItemPtr root = tree->m_pOption;
    TreeListItemPtr kept = tree->GetSubItem(4, 7).second;
    auto table = tree->GetOptionSub(4).second;
    ASSERT_TRUE(kept && table);
    tree.reset();

    EXPECT_TRUE(root->SetItemDataVal(1, 3262));
    EXPECT_EQ(root->GetItemDataVal(1), 3262);
    EXPECT_TRUE(kept->SetItemData(3, L"after"));
    EXPECT_EQ(kept->GetItemData(3), L"after");
    EXPECT_TRUE(table->GetListData(7).second->SetItemData(4, L"10.0.0.7"));
}

// The file python decodes is a well-formed document of the documented
// layout, and a fresh tree loads the same values from it.
TEST_F(OptionTreeTest, FileRoundTripWithAndWithoutDefaults)
{
    auto tree = NewTree();
    tree->m_pOption->SetItemData(2, L"caf\u00e9 & <\"lab\">");
    tree->m_pOption->SetItemData(4, L"1");
    auto disks = tree->GetOptionSub(2).second;
    // A path of just "1" places disk 1 at the top; "1.2" then puts disk 2 beneath it.
    ASSERT_TRUE(disks->AddListData(TreeListPath(L"1"), NewRecord(*tree, 2, 1, L"base")).first);
    ASSERT_TRUE(disks->AddListData(TreeListPath(L"1.2"), NewRecord(*tree, 2, 2, L"child")).first);
    _userclasinfo lab;
    lab.m_dwID = 5;
    wcscpy(lab.m_szName, L"Lab");
    auto classRecord = tree->GetOptionSub(3).second->NewListDataItem();
    // The record is filled from a _userclasinfo structure rather than item by item.
    ASSERT_TRUE(CListDataUserClass::SetItemData(classRecord, &lab));
    ASSERT_TRUE(tree->GetOptionSub(3).second->AddListData(classRecord).first);
    ASSERT_TRUE(tree->Save(false));

    fs::path xml = m_dir / "decoded.xml";
    // The command succeeds only if python decodes the file and xmllint then finds the result
    // well-formed. The paths are single-quoted for the shell.
    std::string decode = "python3 " ORVANE_TEST_SRC_DIR "/settings_file.py decode '" + m_file.string() + "' '" +
                         xml.string() + "' && xmllint --noout '" + xml.string() + "'";
    ASSERT_EQ(std::system(decode.c_str()), 0);
    std::wstring text = FileText();
    // rfind with start 0 can only match at the beginning, so comparing the result to 0 checks for
    // a prefix.
    EXPECT_EQ(text.rfind(L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n", 0), 0u);
    EXPECT_NE(text.find(L"<iSCSIPort>3260</iSCSIPort>"), std::wstring::npos);  // defaults included

    auto loaded = NewTree();
    ASSERT_TRUE(loaded->Load());
    EXPECT_TRUE(loaded->m_setChangeOption.empty() && loaded->m_setChangeSub.empty());
    EXPECT_EQ(loaded->m_pOption->GetItemData(2), L"caf\u00e9 & <\"lab\">");
    EXPECT_EQ(loaded->GetSubItem(2, 2).second->GetItemData(3), L"child");
    auto child = static_cast<CTreeListData*>(loaded->GetOptionSub(2).second.get())->GetListData(2);
    // GetListData on the tree table looks only at the top level, so finding nothing shows disk 2
    // was loaded beneath its parent.
    EXPECT_FALSE(child.first);  // still below its parent, not at the top
    EXPECT_EQ(loaded->GetSubItem(3, 5).second->GetItemData(CListDataUserClass::kName), L"Lab");

    // Skipping defaults leaves them out; a default tree loads the same values.
    tree->m_pOption->SetItemData(2, L"server");
    ASSERT_TRUE(tree->Save(true));
    text = FileText();
    EXPECT_EQ(text.find(L"iSCSIPort"), std::wstring::npos);
    EXPECT_EQ(text.find(L"ServerName"), std::wstring::npos);
    auto again = NewTree();
    ASSERT_TRUE(again->Load());
    // Values left out of the file come back from the new tree's defaults, so all four root
    // settings must still match.
    for (uint32_t id = 1; id <= 4; ++id)
        EXPECT_EQ(again->m_pOption->GetItemData(id), tree->m_pOption->GetItemData(id)) << id;
}

TEST_F(OptionTreeTest, XmlImportRules)
{
    const std::wstring head = L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
    struct Case {
        const char* what;
        std::wstring doc;
        bool ok;
        const wchar_t* port;  // iSCSIPort afterwards
        int users;            // records in Users afterwards
    } cases[] = {
        {"section named in other letter case", head + L"<root><Settings><iSCSIPort>1</iSCSIPort><USERS><UsersSub ID=\"3\" Name=\"a\"/></USERS><Unknown>x</Unknown></Settings></root>", true, L"1", 1},
        {"sections ignored without the flag", head + L"<root><Settings><iSCSIPort>2</iSCSIPort><Users><UsersSub ID=\"3\"/></Users></Settings></root>", true, L"2", 0},
        {"other outer element", head + L"<tree><Settings><iSCSIPort>3</iSCSIPort></Settings></tree>", false, L"3260", 0},
        {"no root record element", head + L"<root><Options><iSCSIPort>4</iSCSIPort></Options></root>", false, L"3260", 0},
        {"not well-formed", head + L"<root><Settings><iSCSIPort>5</iSCSIPort></Settings>", false, L"3260", 0},
    };
    // Only the second case (index 1) passes false, so its Users record is ignored even though the
    // root setting is taken.
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto tree = NewTree();
        CMarkup markup(c.doc);
        // The other cases pass true, so the Users section is read; in the first case it is found
        // despite the "USERS" spelling, and the unknown element is passed over.
        EXPECT_EQ(tree->Import_(markup, index++ != 1), c.ok);
        EXPECT_EQ(tree->m_pOption->GetItemData(1), c.port);
        EXPECT_EQ(tree->GetOptionSub(4).second->size(), c.users);
        if (!c.ok)
        {
            // A refused document leaves the port at its default and records no changed sections.
            EXPECT_TRUE(tree->m_setChangeSub.empty());
        }
    }
}

// A save that cannot write reports false and keeps the changes, so that
// the next save writes them.
TEST_F(OptionTreeTest, FailedSaveKeepsItsChanges)
{
    auto tree = NewTree();
    tree->m_pOption->SetItemDataVal(1, 1000);
    // Saves write to this ".tmp" path first (see the settings file tests). A non-empty folder
    // there cannot be replaced by a file, so the write fails.
    fs::path blocker = m_file.string() + ".tmp";
    fs::create_directories(blocker / "inside");
    EXPECT_FALSE(tree->Save(false));
    EXPECT_TRUE(tree->CheckChange(1));
    EXPECT_FALSE(fs::exists(m_file));

    // Once the folder is removed, the next save writes the change that the failed save kept.
    fs::remove_all(blocker);
    ASSERT_TRUE(tree->Save(false));
    auto loaded = NewTree();
    ASSERT_TRUE(loaded->Load());
    EXPECT_EQ(loaded->m_pOption->GetItemData(1), L"1000");
}

// A save that throws once the changes were taken (the encoded bytes cannot
// be had) leaves them recorded for the next save.
TEST_F(OptionTreeTest, SaveThatThrowsKeepsItsChanges)
{
    auto tree = NewTree();
    tree->m_pOption->SetItemDataVal(1, 1000);
    // This first save fills m_SaveText, whose size then serves as the threshold.
    ASSERT_TRUE(tree->Save(false));
    // For example, a text of 250 characters gives 1000 bytes, since wchar_t takes four bytes here,
    // as in the settings file tests.
    const std::size_t textBytes = tree->m_SaveText.size() * sizeof(wchar_t);
    // With the buffer reserved, building the next text needs no allocation at or above the
    // threshold. The throw therefore comes from a later step, after the changes were taken.
    tree->m_SaveText.reserve(64 * 1024);  // the next text needs no new buffer
    tree->m_pOption->SetItemDataVal(1, 1001);
    t_nFailAllocationsFrom = textBytes;  // the compressed form's buffer is at least this big
    EXPECT_THROW(tree->Save(false), std::bad_alloc);
    // Reset straight after the throw, so that later allocations on this thread, gtest's included,
    // are served again.
    t_nFailAllocationsFrom = 0;
    EXPECT_TRUE(tree->CheckChange(1));

    ASSERT_TRUE(tree->Save(false));
    auto loaded = NewTree();
    ASSERT_TRUE(loaded->Load());
    EXPECT_EQ(loaded->m_pOption->GetItemData(1), L"1001");
}

// Files that exist but hold no settings are kept aside, never overwritten
// by the next save; the tree keeps its defaults.
TEST_F(OptionTreeTest, UnreadableFilesAreKeptAsideAndDefaultsStay)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> write;
    } cases[] = {
        {"damaged compressed data", [](const fs::path& p) { std::ofstream(p.string()) << "\x10\x00\x00\x00not zlib"; }},
        {"valid file, not XML", [](const fs::path& p) { COptionFile::SaveTextFile(p, L"just text", true); }},
        {"XML of another tree", [](const fs::path& p) { COptionFile::SaveTextFile(p, L"<other><Settings/></other>", true); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A fresh folder per case, so the count of ".damaged" files covers only this case's file.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        c.write(m_file);
        std::ifstream in(m_file.string(), std::ios::binary);
        std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

        auto tree = NewTree();
        // Load fails, but the tree keeps its defaults, as the port shows.
        EXPECT_FALSE(tree->Load());
        EXPECT_EQ(tree->m_pOption->GetItemData(1), L"3260");
        tree->m_pOption->SetItemDataVal(1, 1);
        // The folder is checked only after this save, so the original bytes must survive both the
        // load and the save that follows.
        ASSERT_TRUE(tree->Save(false));
        int kept = 0;
        for (fs::directory_iterator it(m_dir), end; it != end; ++it)
        {
            if (it->path().extension() != ".damaged")
                continue;
            std::ifstream aside(it->path().string(), std::ios::binary);
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>()), original);
            ++kept;
        }
        EXPECT_EQ(kept, 1);
    }
}

TEST_F(OptionTreeTest, JsonExportChoosesSections)
{
    auto tree = NewTree();
    ASSERT_TRUE(tree->GetOptionSub(4).second->AddListData(NewRecord(*tree, 4, 2, L"pc2")).first);
    ASSERT_TRUE(tree->GetOptionSub(3).second->AddListData(NewRecord(*tree, 3, 6, L"class6")).first);
    // Joins the keys in the object's order, each followed by a space, so a single string
    // comparison checks both which sections appear and their order.
    auto keys = [](const boost::json::object& o) {
        std::string s;
        for (const auto& m : o)
            s += std::string(m.key()) + " ";
        return s;
    };
    // With count -1 the ids are not consulted and every section is exported. With count 0, or no
    // ids at all, only Settings is exported.
    const int all[] = {0};
    // 99 names no section, so counts 1 and 2 both export LunClass alone.
    const int onlyClasses[] = {3, 99};
    struct Case {
        const int* ids;
        int count;
        const char* keys;
    } cases[] = {
        {all, -1, "Settings Luns LunClass Users "},
        {all, 0, "Settings "},
        {nullptr, 0, "Settings "},
        {onlyClasses, 1, "Settings LunClass "},
        {onlyClasses, 2, "Settings LunClass "},
    };
    for (const auto& c : cases)
    {
        boost::json::object object;
        ASSERT_TRUE(tree->Export_(object, c.ids, c.count));
        EXPECT_EQ(keys(object), c.keys) << c.count;
    }
    boost::json::object object;
    tree->Export_(object, onlyClasses, 1);
    EXPECT_EQ(boost::json::serialize(object),
              R"({"Settings":{"iSCSIPort":3260,"ServerName":"server","Password":"","Running":0},)"
              R"("LunClass":[{"ID":6,"Name":"class6","Sort":0,"_parentId":0,"Disable":0,"remark":"","LastModify":0}]})");

    rapidjson::Document document(rapidjson::kObjectType);
    ASSERT_TRUE(tree->Export_(document, all, -1));
    std::string text = CompactJson(document);
    EXPECT_EQ(text.rfind(R"({"Settings":{"iSCSIPort":"3260")", 0), 0u) << text;
    EXPECT_NE(text.find(R"("Users":[{"ID":"2","Name":"pc2","IP":"0.0.0.0"}])"), std::string::npos) << text;
    rapidjson::Document array(rapidjson::kArrayType);
    // Only an object document can take the export; an array document is refused.
    EXPECT_FALSE(tree->Export_(array, all, -1));
}

TEST_F(OptionTreeTest, JsonImportTakesSettingsAndArraySections)
{
    auto tree = NewTree();
    // Keys match regardless of letter case ("servername"). LunClass as an object rather than an
    // array is ignored, as are the 5 inside Users and the unknown "Other".
    boost::json::object object = boost::json::parse(R"({"iSCSIPort":3300,"servername":"s2","LunClass":{"ID":4},)"
                                                    R"("Users":[{"ID":8,"Name":"pc8"},5],"Other":[1]})")
                                     .as_object();
    EXPECT_TRUE(tree->Import_(object, true));
    EXPECT_EQ(tree->m_pOption->GetItemData(1), L"3300");
    EXPECT_EQ(tree->m_pOption->GetItemData(2), L"s2");
    EXPECT_EQ(tree->GetOptionSub(3).second->size(), 0);  // an object, not an array: ignored
    EXPECT_EQ(tree->GetSubItem(4, 8).second->GetItemData(3), L"pc8");

    auto other = NewTree();
    // With the flag false, root settings are still taken but array sections are not.
    EXPECT_TRUE(other->Import_(object, false));
    EXPECT_EQ(other->GetOptionSub(4).second->size(), 0);

    rapidjson::Document document;
    // rapidjson input may give values as strings, and an all-capital key still matches.
    document.Parse(R"({"ISCSIPORT":"3400","users":[{"ID":"9","Name":"pc9"}]})");
    EXPECT_TRUE(tree->Import_(document, true));
    EXPECT_EQ(tree->m_pOption->GetItemData(1), L"3400");
    EXPECT_TRUE(tree->GetSubItem(4, 9).first);
    rapidjson::Document notObject;
    notObject.Parse("[1]");
    EXPECT_FALSE(tree->Import_(notObject, true));

    // The filter drops setting 3 (Password), so only the other three root settings appear.
    EXPECT_EQ(boost::json::serialize(tree->GetMainOption_([](int id, const std::wstring&) { return id != 3; })),
              R"({"iSCSIPort":3400,"ServerName":"s2","Running":0})");
}

TEST_F(OptionTreeTest, CopyMergesAndRecordsTheChanges)
{
    auto source = NewTree();
    source->m_pOption->SetItemData(2, L"copied");
    source->GetOptionSub(4).second->AddListData(NewRecord(*source, 4, 1, L"from source"));
    source->GetOptionSub(4).second->AddListData(NewRecord(*source, 4, 2, L"new"));
    source->GetOptionSub(2).second->AddListData(NewRecord(*source, 2, 5, L"disk from source"));
    auto target = NewTree();
    target->GetOptionSub(4).second->AddListData(NewRecord(*target, 4, 1, L"kept"));
    target->GetOptionSub(2).second->AddListData(NewRecord(*target, 2, 5, L"disk kept"));
    // The records added above marked sections as changed; clearing them leaves only what CopyFrom
    // records.
    target->m_setChangeSub.clear();

    ASSERT_TRUE(target->CopyFrom(*source));
    EXPECT_EQ(target->m_pOption->GetItemData(2), L"copied");
    // A record whose id already exists in the target keeps the target's data; only new ids are
    // added.
    EXPECT_EQ(target->GetSubItem(4, 1).second->GetItemData(3), L"kept");
    EXPECT_EQ(target->GetSubItem(4, 2).second->GetItemData(3), L"new");
    // Disk 5 exists on both sides, so it is not copied again: there is one disk 5, not two.
    EXPECT_EQ(target->GetOptionSub(2).second->size(), 1) << "one disk 5, not two";
    EXPECT_EQ(target->GetSubItem(2, 5).second->GetItemData(3), L"disk kept");
    EXPECT_TRUE(target->CheckChange(2));
    // Section 2 received nothing new and so is not recorded; 1 is for the root setting, 4 for the
    // added user.
    EXPECT_EQ(target->m_setChangeSub, (std::set<int>{1, 4}));
    // Copying a tree into itself must not deadlock, which needs the locks taken one at a time.
    EXPECT_TRUE(target->CopyFrom(*target));  // one lock at a time: no deadlock
}

// A child loads the tree, then in a loop moves a root setting to the next
// generation, adds one record and saves, until it is killed at a random
// moment. Each following Load must give a complete generation: never the
// defaults, and always the records that belong to the setting.
//
// The child reports through a pipe when it has loaded and how long each
// save took, so that the kill moments spread over about two saves whatever
// a save (mostly its sync) costs on this machine.
TEST_F(OptionTreeTest, KilledSavesLeaveACompleteOldOrNewTree)
{
    // The seed fixes the invariant checked each round. The generation is in setting 2 and the
    // records run from id 1 to generation + 1, so generation 0 has one record. Setting 3 keeps
    // "x", which is not its default.
    auto seed = NewTree();
    seed->m_pOption->SetItemData(2, L"0");
    seed->m_pOption->SetItemData(3, L"x");
    seed->GetOptionSub(4).second->AddListData(NewRecord(*seed, 4, 1, L"r1"));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(seed->Save(false));
    // Adding 1 keeps the value above zero, because rng() % (2 * saveMicros) below would be
    // undefined for 0.
    int64_t saveMicros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count() + 1;

    // The seed's own save time counts as the first sample of the mean.
    int64_t reportedMicros = saveMicros, reports = 1;
    // A fixed seed gives the same sequence of delays on every run.
    std::mt19937 rng(5);
    int64_t last = 0;
    bool moved = false;
    for (int round = 0; round < 100; ++round)
    {
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child never returns. It either loops until it is killed or leaves through _exit,
        // which skips gtest's and the other exit handlers inherited from the parent.
        if (pid == 0)
        {
            close(pipeFds[0]);
            auto tree = NewTree();
            if (!tree->Load())
                _exit(2);
            // This first message only signals that the load is done; the parent waits for it
            // before starting its timer.
            int64_t loaded = -1;
            if (write(pipeFds[1], &loaded, sizeof loaded) != sizeof loaded)
                _exit(3);
            // Each step keeps the invariant. After loading generation 3 (records 1 to 4), the
            // child sets 4 and adds record 5.
            for (int64_t g = tree->m_pOption->GetItemDataVal(2) + 1;; ++g)
            {
                auto start = std::chrono::steady_clock::now();
                tree->m_pOption->SetItemDataVal(2, g);
                tree->GetOptionSub(4).second->AddListData(NewRecord(*tree, 4, static_cast<uint32_t>(g + 1), L"r"));
                // The result is not checked; what matters is what a later Load finds.
                tree->Save(false);
                int64_t took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
                if (write(pipeFds[1], &took, sizeof took) != sizeof took)
                    _exit(3);
            }
        }
        // With the write end closed here too, the read loop below ends once the killed child's end
        // is gone.
        close(pipeFds[1]);
        struct pollfd waitLoad = {pipeFds[0], POLLIN, 0};
        // Waits up to 20 seconds for the load marker, so the kill delay starts only after the
        // load.
        ASSERT_EQ(poll(&waitLoad, 1, 20000), 1) << "the child did not load the tree";
        // The kill falls anywhere in [0, 2 × saveMicros), roughly two saves' time.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (2 * saveMicros)));
        ::kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // A killed child did not exit; an exit means it gave up with code 2 or 3.
        ASSERT_FALSE(WIFEXITED(status)) << "the child could not load the tree";
        int64_t report = 0;
        // Drains every report the child wrote before dying, to update the mean save time.
        while (read(pipeFds[0], &report, sizeof report) == sizeof report)
        {
            reportedMicros += report;
            ++reports;
        }
        close(pipeFds[0]);

        auto tree = NewTree();
        ASSERT_TRUE(tree->Load()) << "round " << round;
        int64_t generation = tree->m_pOption->GetItemDataVal(2);
        // "x" is not the default for setting 3, so finding it shows the file was loaded rather
        // than defaults kept.
        ASSERT_EQ(tree->m_pOption->GetItemData(3), L"x") << "round " << round;
        // The records must match the generation: a load that mixes one save's setting with another
        // save's records fails here.
        ASSERT_EQ(tree->GetOptionSub(4).second->size(), generation + 1) << "round " << round;
        // A completed generation may never be lost: the loaded value cannot fall below the last
        // round's.
        ASSERT_GE(generation, last) << "round " << round;
        // Without a completed save the window was too short for this
        // machine: widen it; otherwise follow the mean save time, so that
        // single slow syncs do not stretch the test.
        if (generation == last)
            saveMicros = std::min<int64_t>(saveMicros * 2, 2000000);
        else
            saveMicros = reportedMicros / reports + 1;
        // At least one round must see a completed save, or the test proved nothing about
        // interrupted saves.
        moved = moved || generation > last;
        last = generation;
    }
    EXPECT_TRUE(moved);
}
}  // namespace
