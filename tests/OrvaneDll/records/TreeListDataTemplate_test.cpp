// The tree container: walk order and stop values, look-ups, new IDs,
// Put_Child, descendant counts and the path operations; and the walks the
// disk manager, the SCSI layer and the console service bind to it, with
// small doubles of their callbacks.
#include "OrvaneDll/records/TreeListDataTemplate.h"

#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/TreeListDataItem.h"

using namespace boost::placeholders;

namespace
{
// Stand-in for a virtual disk: what the bound callbacks read of it.
struct FakeDisk
{
    uint32_t id = 0;
    int format = 3;
    std::wstring path;
    std::wstring name;
    int closes = 0;
    int Close(bool flag1, bool flag2, void* index)
    {
        ++closes;
        return 1;
    }
};
typedef boost::shared_ptr<FakeDisk> DiskPtr;
typedef CTreeListDataTemplate<DiskPtr> DiskTree;
typedef DiskTree::path_type Path;

DiskPtr Disk(uint32_t id, std::wstring path = L"", int format = 3)
{
    auto disk = boost::make_shared<FakeDisk>();
    disk->id = id;
    disk->path = path;
    disk->format = format;
    disk->name = L"disk" + std::to_wstring(id);
    return disk;
}

// The disk-manager callbacks, reduced to what the walk relies on.
bool AddEditLunCallback(const DiskPtr& disk, int format, const std::wstring& path, bool& found)
{
    if (disk->format == format && wstring2icmp(disk->path, path) == 0)
    {
        found = true;
        return false;
    }
    return true;
}

bool DelLunCallback(const DiskPtr& disk, bool flag, std::list<DiskPtr>* removed)
{
    if (removed)
        removed->push_back(disk);
    return true;
}

struct DiskStatus
{
    uint32_t id;
};
bool StatusGetLunAllCallback(const DiskPtr& disk, boost::function<void(const DiskStatus&, void*)> report, void* context,
                             DiskStatus& status)
{
    status.id = disk->id;
    report(status, context);
    return true;
}

bool MakeBootMenuCallback(const DiskPtr& disk, const std::set<uint32_t>& ids,
                          std::list<std::pair<uint32_t, std::wstring>>& menu)
{
    if (ids.count(disk->id))
        menu.emplace_back(disk->id, disk->name);
    return true;
}

// The SCSI logical-unit callbacks.
struct LunParameters
{
    int opened = 0;
};
bool DelWriteBackCallback(const DiskPtr& disk, const std::set<uint32_t>& a, const std::set<uint32_t>& b,
                          LunParameters& parameters, int& counter)
{
    ++counter;
    return true;
}
bool OpenCallback(const DiskPtr& disk, const std::set<uint32_t>& a, const std::set<uint32_t>& b,
                  LunParameters& parameters)
{
    ++parameters.opened;
    return true;
}

// Keys in walk order, placeholders included.
std::vector<std::wstring> Order(const DiskTree& tree)
{
    std::vector<std::wstring> keys;
    tree.for_each_node_sub_ret(
        tree.m_Root,
        [&keys](const std::wstring&, const DiskPtr&, const Path& path) {
            keys.push_back(utf82ws(path.dump()));
            return true;
        },
        Path(), false);
    return keys;
}

// Top-level 2, 10, 1; 1 has children 5 and 3 (3 has child 21).
DiskTree Sample()
{
    DiskTree tree;
    tree.Put_Child(Path(L"2"), Disk(2, L"/img/two.vhd"));
    tree.Put_Child(Path(L"10"), Disk(10));
    tree.Put_Child(Path(L"1"), Disk(1));
    tree.Put_Child(Path(L"1.5"), Disk(5, L"/IMG/Five.VHD"));
    tree.Put_Child(Path(L"1.3"), Disk(3));
    tree.Put_Child(Path(L"1.3.21"), Disk(21));
    return tree;
}
}  // namespace

TEST(TreeListDataTemplate, WalksDepthFirstInKeyTextOrder)
{
    DiskTree tree = Sample();
    EXPECT_EQ(Order(tree), (std::vector<std::wstring>{L"1", L"1.3", L"1.3.21", L"1.5", L"10", L"2"}));

    // Stop value true: a search; nothing found gives (false, empty).
    int visits = 0;
    auto none = tree.for_each_all_sub_ret(
        tree.m_Root, [&](const std::wstring&, const DiskPtr&, const Path&) { return ++visits < 0; }, Path(), true);
    EXPECT_EQ(none, DiskTree::result_type(false, DiskPtr()));
    EXPECT_EQ(visits, 6);

    // Stop value false, always true: (true, empty) after every node.
    visits = 0;
    auto all = tree.for_each_all([&](const std::wstring&, const DiskPtr&, const Path&) { return ++visits > 0; });
    EXPECT_EQ(all, DiskTree::result_type(true, DiskPtr()));
    EXPECT_EQ(visits, 6);

    // Stops at the first callback result equal to the stop value.
    auto third = tree.for_each_all([&](const std::wstring& key, const DiskPtr&, const Path&) { return key != L"21"; });
    EXPECT_FALSE(third.first);
    EXPECT_EQ(third.second->id, 21u);

    // A sub-tree walk starts below its node and extends the given path.
    const DiskTree::tree_type* one = tree.NodeAt(Path(L"1"));
    ASSERT_NE(one, nullptr);
    std::vector<std::string> paths;
    tree.for_each_all_sub_ret(
        *one, [&](const std::wstring&, const DiskPtr&, const Path& p) { return paths.push_back(p.dump()), true; },
        Path(L"1"), false);
    EXPECT_EQ(paths, (std::vector<std::string>{"1.3", "1.3.21", "1.5"}));

    // A callback without a function fails at the first node, not before.
    DiskTree empty;
    boost::function<bool(const std::wstring&, const DiskPtr&, const Path&)> nothing;
    EXPECT_EQ(empty.for_each_all(nothing), DiskTree::result_type(true, DiskPtr()));
    EXPECT_THROW(tree.for_each_all(nothing), boost::bad_function_call);
}

TEST(TreeListDataTemplate, FindsByIdAndPath)
{
    DiskTree tree = Sample();
    Path path(L"unchanged");
    EXPECT_EQ(tree.find_tree(7, path), DiskTree::result_type(false, DiskPtr()));
    EXPECT_EQ(path.dump(), "unchanged");
    auto found = tree.find_tree(21, path);
    ASSERT_TRUE(found.first);
    EXPECT_EQ(found.second->id, 21u);
    EXPECT_EQ(path.dump(), "1.3.21");

    // The same ID at 5 and at 3.5: 3 sorts before 5, so 3.5 is found.
    DiskTree twice;
    twice.Put_Child(Path(L"5"), Disk(5));
    twice.Put_Child(Path(L"3"), Disk(3));
    twice.Put_Child(Path(L"3.5"), Disk(5));
    twice.find_tree(5, path);
    EXPECT_EQ(path.dump(), "3.5");
    // A key written 05 is not the ID 5.
    DiskTree padded;
    padded.Put_Child(Path(L"05"), Disk(5));
    EXPECT_FALSE(padded.find_tree(5, path).first);

    EXPECT_EQ(tree.get_item_all(Path(L"1.3")).second->id, 3u);
    EXPECT_FALSE(tree.get_item_all(Path(L"3")).first);  // only a top-level 3
    EXPECT_TRUE(DiskTree::get_item_all_callback(Path(L"1.3"), Path(L"1.3")));

    Path valuePath(L"kept");
    EXPECT_FALSE(tree.get_value_all(99, valuePath).first);
    EXPECT_EQ(tree.get_value_all(99, valuePath).second, nullptr);
    EXPECT_EQ(valuePath.dump(), "kept");
    auto node = tree.get_value_all(3, valuePath);
    ASSERT_TRUE(node.first);
    EXPECT_EQ(node.second->data()->id, 3u);
    EXPECT_EQ(node.second->size(), 1u);  // with its sub-tree
    EXPECT_EQ(valuePath.dump(), "1.3");
}

TEST(TreeListDataTemplate, NewIdsAndDescendantCounts)
{
    struct Case
    {
        std::vector<const wchar_t*> paths;
        uint32_t expected;
    };
    const Case cases[] = {
        {{}, 1},
        {{L"1", L"2", L"4"}, 3},
        {{L"1", L"1.2", L"1.2.4"}, 3},  // keys of every level count
        {{L"0x10"}, 1},
        {{L"1", L"0x2", L"3"}, 4},      // 0x2 reads as 2
        {{L"2", L"abc"}, 1},            // no digits: 0
        {{L"1", L"2x"}, 3},             // leading digits
    };
    for (const Case& c : cases)
    {
        DiskTree tree;
        for (const wchar_t* p : c.paths)
            tree.Put_Child(Path(p), Disk(0));
        EXPECT_EQ(tree.GetNewID(), c.expected) << (c.paths.empty() ? "empty" : ws2utf8(c.paths[0]));
    }
    std::set<uint32_t> ids;
    DiskTree::GetNewID_Callback(L"0x10", ids);
    EXPECT_EQ(ids, std::set<uint32_t>{16});

    DiskTree tree = Sample();
    EXPECT_EQ(tree.HaveChild(1), 3);
    EXPECT_EQ(tree.HaveChild(3), 1);
    EXPECT_EQ(tree.HaveChild(21), 0);
    EXPECT_EQ(tree.HaveChild(99), 0);
}

TEST(TreeListDataTemplate, PutChildCreatesPlaceholdersAndReplaces)
{
    DiskTree tree;
    DiskPtr nine = Disk(9);
    EXPECT_EQ(tree.Put_Child(Path(L"5.9"), nine), DiskTree::result_type(true, nine));
    Path path;
    auto placeholder = tree.find_tree(5, path);
    EXPECT_TRUE(placeholder.first);
    EXPECT_FALSE(placeholder.second);  // node 5 holds no disk yet
    EXPECT_EQ(tree.HaveChild(5), 1);

    // The disk that arrives for the placeholder keeps the children.
    DiskPtr five = Disk(5);
    tree.Put_Child(Path(L"5"), five);
    EXPECT_EQ(tree.find_tree(5, path).second, five);
    EXPECT_EQ(tree.get_item_all(Path(L"5.9")).second, nine);

    // A disk put where a disk is replaces it with its sub-tree.
    DiskPtr other = Disk(5);
    tree.Put_Child(Path(L"5"), other);
    EXPECT_EQ(tree.find_tree(5, path).second, other);
    EXPECT_FALSE(tree.find_tree(9, path).first);

    // Appended last in insertion order, keyed for key-text order.
    tree.Put_Child(Path(L"2"), Disk(2));
    tree.Put_Child(Path(L"10"), Disk(10));
    std::vector<std::wstring> inserted;
    for (const auto& child : tree.m_Root)
        inserted.push_back(child.first);
    EXPECT_EQ(inserted, (std::vector<std::wstring>{L"5", L"2", L"10"}));
    tree.clear();
    EXPECT_TRUE(tree.m_Root.empty());
    EXPECT_EQ(tree.GetNewID(), 1u);
}

TEST(TreeListDataTemplate, PathOperations)
{
    EXPECT_EQ(DiskTree::GetParentPath(Path(L"3.17.21")).dump(), "3.17");
    EXPECT_EQ(DiskTree::GetParentPath(Path(L"7")).dump(), "7");
    EXPECT_EQ(DiskTree::GetParentPath(Path(L"")).dump(), "");
    EXPECT_EQ(DiskTree::GetParentSingle(Path(L"3.17.21")).dump(), "17");
    EXPECT_EQ(DiskTree::GetParentSingle(Path(L"3.17")).dump(), "3");
    EXPECT_EQ(DiskTree::GetParentSingle(Path(L"7")).dump(), "");
    EXPECT_EQ(DiskTree::GetRootSingle(Path(L"3.17.21")).dump(), "3");
    EXPECT_EQ(DiskTree::GetRootSingle(Path(L"7")).dump(), "7");
    EXPECT_EQ(DiskTree::GetPathLevel(Path(L"3.17.21")), 3);
    EXPECT_EQ(DiskTree::GetPathLevel(Path(L"7")), 1);
    EXPECT_EQ(DiskTree::GetPathLevel(Path(L"")), 0);
    EXPECT_TRUE(DiskTree::CheckFullPathIncludeSinglePath(Path(L"3.17.21"), Path(L"17")));
    EXPECT_TRUE(DiskTree::CheckFullPathIncludeSinglePath(Path(L"3.17.21"), Path(L"21")));
    EXPECT_TRUE(DiskTree::CheckFullPathIncludeSinglePath(Path(L"3.17.21"), Path(L"3")));
    EXPECT_FALSE(DiskTree::CheckFullPathIncludeSinglePath(Path(L"3.17.21"), Path(L"2")));
    EXPECT_FALSE(DiskTree::CheckFullPathIncludeSinglePath(Path(L"3.17.21"), Path(L"3.17")));
    EXPECT_FALSE(DiskTree::CheckFullPathIncludeSinglePath(Path(L""), Path(L"3")));
    // Results carry "." as separator.
    EXPECT_EQ(DiskTree::GetParentPath(Path(L"3.17.21")).separator(), L'.');
}

// The disk manager's and the SCSI layer's walks, bound as they bind them.
// Nodes without disk never reach a callback that uses the disk.
TEST(TreeListDataTemplate, BoundDiskCallbacks)
{
    DiskTree tree = Sample();
    tree.Put_Child(Path(L"40.41"), Disk(41));  // 40 is a placeholder

    // Close: numeric result, never stops; visits every disk of the tree.
    auto closed = tree.for_each_all(boost::bind(&FakeDisk::Close, _2, false, false, nullptr));
    EXPECT_EQ(closed, DiskTree::result_type(true, DiskPtr()));
    int closes = 0;
    tree.for_each_all([&](const std::wstring&, const DiskPtr& d, const Path&) { return closes += d->closes, true; });
    EXPECT_EQ(closes, 7);

    // AddEditLun: ends at the first disk of that format and path (any case).
    bool found = false;
    auto hit = tree.for_each_all(boost::bind(&AddEditLunCallback, _2, 3, std::wstring(L"/img/five.vhd"), boost::ref(found)));
    EXPECT_TRUE(found);
    EXPECT_FALSE(hit.first);
    EXPECT_EQ(hit.second->id, 5u);
    found = false;
    EXPECT_TRUE(tree.for_each_all(boost::bind(&AddEditLunCallback, _2, 4, std::wstring(L"/img/five.vhd"), boost::ref(found))).first);
    EXPECT_FALSE(found);

    // DelLun over the stopped disk's sub-tree collects all of it.
    std::list<DiskPtr> removed;
    Path onePath;
    tree.find_tree(1, onePath);
    tree.for_each_all_sub_ret(*tree.NodeAt(onePath), boost::bind(&DelLunCallback, _2, true, &removed), onePath, false);
    std::vector<uint32_t> removedIds;
    for (const DiskPtr& d : removed)
        removedIds.push_back(d->id);
    EXPECT_EQ(removedIds, (std::vector<uint32_t>{3, 21, 5}));

    // Status of every disk goes to the report function.
    std::vector<uint32_t> reported;
    DiskStatus status{};
    boost::function<void(const DiskStatus&, void*)> report = [&](const DiskStatus& s, void*) { reported.push_back(s.id); };
    tree.for_each_all(boost::bind(&StatusGetLunAllCallback, _2, report, nullptr, boost::ref(status)));
    EXPECT_EQ(reported, (std::vector<uint32_t>{1, 3, 21, 5, 10, 2, 41}));

    std::list<std::pair<uint32_t, std::wstring>> menu;
    const std::set<uint32_t> wanted{2, 21};
    tree.for_each_all(boost::bind(&MakeBootMenuCallback, _2, boost::cref(wanted), boost::ref(menu)));
    EXPECT_EQ(menu, (std::list<std::pair<uint32_t, std::wstring>>{{21, L"disk21"}, {2, L"disk2"}}));

    LunParameters parameters;
    int counter = 0;
    const std::set<uint32_t> none;
    tree.for_each_all(boost::bind(&DelWriteBackCallback, _2, boost::cref(none), boost::cref(none),
                                  boost::ref(parameters), boost::ref(counter)));
    tree.for_each_all(boost::bind(&OpenCallback, _2, boost::cref(none), boost::cref(none), boost::ref(parameters)));
    EXPECT_EQ(counter, 7);
    EXPECT_EQ(parameters.opened, 7);

    // The key-only walks still see the placeholder.
    EXPECT_EQ(tree.GetNewID(), 4u);
    Path p;
    EXPECT_TRUE(tree.find_tree(40, p).first);
    EXPECT_EQ(tree.HaveChild(40), 1);
}

namespace
{
const t_TreeListItemMeta kDiskMeta[] = {{2, 1, L"TreePath", L"", 0}, {3, 1, L"Name", L"", 0}};

// Stand-in for a console client; fails the send numbered `failAt`.
struct FakeConsole
{
    int sends = 0;
    int failAt = 0;
    std::vector<std::wstring> documents;
};

bool SendAllCallback(const TreeListItemPtr& record, int command, FakeConsole* client)
{
    CMarkup xml;
    record->GetData(xml, -1, false);
    ++client->sends;
    if (client->sends == client->failAt)
        return false;
    client->documents.push_back(xml.GetDoc());
    return true;
}
}  // namespace

TEST(TreeListDataTemplate, RecordTreeSendAllStopsAtFailedSend)
{
    CTreeListDataTemplate<TreeListItemPtr> tree;
    for (const wchar_t* path : {L"1", L"1.2", L"3"})
    {
        auto record = boost::make_shared<CTreeListDataItem>(kDiskMeta, 2, L"LunsSub");
        const std::wstring text(path);
        record->SetItemData(1, text.substr(text.rfind(L'.') == std::wstring::npos ? 0 : text.rfind(L'.') + 1));
        record->SetItemData(2, text);
        tree.Put_Child(CTreeListDataTemplate<TreeListItemPtr>::path_type(text), record);
    }
    FakeConsole console;
    auto all = tree.for_each_all(boost::bind(&SendAllCallback, _2, 17, &console));
    EXPECT_TRUE(all.first);
    EXPECT_EQ(console.documents,
              (std::vector<std::wstring>{L"<LunsSub ID=\"1\" TreePath=\"1\" Name=\"\"/>\r\n",
                                         L"<LunsSub ID=\"2\" TreePath=\"1.2\" Name=\"\"/>\r\n",
                                         L"<LunsSub ID=\"3\" TreePath=\"3\" Name=\"\"/>\r\n"}));

    FakeConsole failing;
    failing.failAt = 2;
    auto stopped = tree.for_each_all(boost::bind(&SendAllCallback, _2, 17, &failing));
    EXPECT_FALSE(stopped.first);
    EXPECT_EQ(stopped.second->GetItemData(2), L"1.2");
    EXPECT_EQ(failing.sends, 2);
}
