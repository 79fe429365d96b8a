// JSON views of the store, checked with jq: ID lists, class filters, the
// disk tree, settings exports, the dashboard order, and that no secret
// member ever appears while the settings file still keeps the secrets.
#include "StoreFixture.h"

#include "OrvaneDll/records/OptionMain.h"

#include <boost/filesystem/fstream.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <cstdio>

namespace fs = boost::filesystem;

class OptionISCSIViews : public StoreFixture
{
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        Root()->SetItemData(OPT_Password, L"admin-secret");
        // Computers: ID, class, update state, CPU, memory, NIC, system disks.
        const struct
        {
            int id, typeId, update;
            const wchar_t *cpu, *memory, *nic, *systemDisk;
        } computers[] = {
            {1, 1, 4, L" Intel i5 ", L"8GB", L"1000Mbps", L"1"},
            {2, 1, 4, L"intel I5", L"0Byte", L"0Mbps", L"1;2"},
            {3, 0, 1, L"AMD", L"8GB", L"1000Mbps", L"99"},
            {5, 7, 2, L"", L"", L"", L""},
        };
        auto users = m_Store->GetOptionSub(OPTSUB_Users).second;
        // " Intel i5 " and "intel I5" differ only in blanks and case. "0Byte", "0Mbps" and empty
        // values give nothing to count. System disks "1;2" count toward both Win10 and Ubuntu, and
        // "99" names no disk. Columns 53 and 82 carry secrets the views must hide.
        for (const auto& c : computers)
        {
            TreeListItemPtr record = users->NewListDataItem();
            record->SetItemDataVal(1, c.id);
            record->SetItemData(3, L"PC-00" + std::to_wstring(c.id));
            record->SetItemDataVal(16, c.typeId);
            record->SetItemDataVal(55, c.update);
            record->SetItemData(27, c.cpu);
            record->SetItemData(28, c.memory);
            record->SetItemData(29, c.nic);
            record->SetItemData(8, c.systemDisk);
            record->SetItemData(53, L"login-secret");
            record->SetItemData(82, L"key-secret");
            ASSERT_TRUE(users->AddListData(record).first);
        }
        auto classes = m_Store->GetOptionSub(OPTSUB_UserClass).second;
        // Class 7 exists but has an empty name. Computer 3's class 0 has no record at all.
        for (auto [id, name] : {std::pair{1, L"Room A"}, std::pair{4, L"Room B"}, std::pair{7, L""}})
        {
            TreeListItemPtr record = classes->NewListDataItem();
            record->SetItemDataVal(1, id);
            record->SetItemData(3, name);
            ASSERT_TRUE(classes->AddListData(record).first);
        }
        auto personal = m_Store->GetOptionSub(OPTSUB_Personal).second;
        for (int id : {1, 2})
        {
            TreeListItemPtr record = personal->NewListDataItem();
            record->SetItemDataVal(1, id);
            record->SetItemData(3, L"user" + std::to_wstring(id));
            record->SetItemData(4, L"user-secret");
            // Column 10 holds the personal class, here equal to the ID, so class 2 selects user2.
            record->SetItemDataVal(10, id);
            ASSERT_TRUE(personal->AddListData(record).first);
        }
        // Disks: base 1 (class 2) > 4 > 6, 1 > 5; base 2 (class 3) > 7 (class 2); base 3.
        auto luns = m_Store->GetOptionSub(OPTSUB_Luns).second;
        const struct
        {
            const wchar_t* path;
            int id, diskClass;
            const wchar_t* name;
        } disks[] = {{L"1", 1, 2, L"Win10"}, {L"1.4", 4, 0, L"rp4"}, {L"1.4.6", 6, 0, L"rp6"}, {L"1.5", 5, 0, L"rp5"},
                     {L"2", 2, 3, L"Ubuntu"}, {L"2.7", 7, 2, L"rp7"},  {L"3", 3, 0, L"Spare"}};
        // TreeListPath splits "1.4.6" at the dots, placing rp6 under 4 under base 1. The array
        // lists each parent before its children.
        for (const auto& d : disks)
        {
            TreeListItemPtr record = luns->NewListDataItem();
            record->SetItemDataVal(1, d.id);
            record->SetItemData(3, d.name);
            record->SetItemDataVal(4, d.diskClass);
            ASSERT_TRUE(luns->AddListData(TreeListPath(d.path, L'.'), record).first);
        }
        ASSERT_TRUE(m_Store->Save());
    }

    // jq's compact output of `filter` applied to the JSON text.
    std::string Jq(const std::string& json, const char* filter)
    {
        // "<jq failed>" marks a jq error, and the expectation names the filter that failed.
        const std::string out = ::Jq(json, filter, false);
        EXPECT_NE(out, "<jq failed>") << filter;
        return out;
    }
    std::string Jq(const boost::json::object& object, const char* filter)
    {
        return Jq(boost::json::serialize(object), filter);
    }
    std::string Jq(const rapidjson::Document& document, const char* filter)
    {
        // rapidjson documents go through CompactJson so jq reads the same compact text as the
        // boost views.
        return Jq(CompactJson(document), filter);
    }
};

TEST_F(OptionISCSIViews, ComputerIdListsAndClassFilter)
{
    boost::json::object out;
    // The boost view reads "3;5" and reports numeric IDs. The rapidjson overload reads "3,5" and
    // reports IDs as strings.
    ASSERT_TRUE(m_Store->GetComputerInfo(out, "3;5", -1, false));
    EXPECT_EQ(Jq(out, "[.total, [.rows[].ID]]"), "[2,[3,5]]");
    rapidjson::Document doc;
    doc.SetObject();
    ASSERT_TRUE(m_Store->GetComputerInfo(doc, "3,5", -1));
    EXPECT_EQ(Jq(doc, "[.total, [.rows[].ID]]"), R"([2,["3","5"]])");

    boost::json::object byClass;
    ASSERT_TRUE(m_Store->GetComputerInfo(byClass, nullptr, 1, false));
    EXPECT_EQ(Jq(byClass, "[.rows[].ID]"), "[1,2]");
    boost::json::object noIds;
    // A list of separators alone selects no IDs and so returns all four computers, like nullptr.
    ASSERT_TRUE(m_Store->GetComputerInfo(noIds, ";;", -1, false));
    EXPECT_EQ(Jq(noIds, ".total"), "4");

    // A second call puts its rows first and counts both.
    ASSERT_TRUE(m_Store->GetComputerInfo(out, "1", -1, false));
    EXPECT_EQ(Jq(out, "[.total, [.rows[].ID]]"), "[3,[1,3,5]]");
}

TEST_F(OptionISCSIViews, ComputerBaseViewHasOnlyTheListColumns)
{
    boost::json::object out;
    // With the last argument true only the list columns come back. keys_unsorted checks their
    // order as well.
    ASSERT_TRUE(m_Store->GetComputerInfo(out, "1", -1, true));
    EXPECT_EQ(Jq(out, ".rows[0] | keys_unsorted"),
              R"(["ID","Name","IP","SaveData","Disks","Mac","SystemDisk","DisableBoot","TypeID","NIC","Comment",)"
              R"("UpdateStatus","UnrestoreSystemImage","LocalKeepMode","LastModify"])");
}

TEST_F(OptionISCSIViews, PersonalUsersAndClasses)
{
    boost::json::object people;
    ASSERT_TRUE(m_Store->GetPersonalInfo(people, nullptr, 2));
    EXPECT_EQ(Jq(people, "[.rows[].Name]"), R"(["user2"])");

    boost::json::object all, none, some;
    std::set<unsigned> empty, four{4};
    // A null set returns every class, an empty set none, and {4} only Room B. An unknown section
    // ID such as 99 fails.
    ASSERT_TRUE(m_Store->GetClasses(all, OPTSUB_UserClass, nullptr));
    ASSERT_TRUE(m_Store->GetClasses(none, OPTSUB_UserClass, &empty));
    ASSERT_TRUE(m_Store->GetClasses(some, OPTSUB_UserClass, &four));
    EXPECT_EQ(Jq(all, "[.rows[].ID]"), "[1,4,7]");
    EXPECT_EQ(Jq(none, "[.total, .rows]"), "[0,[]]");
    EXPECT_EQ(Jq(some, "[.rows[].Name]"), R"(["Room B"])");
    EXPECT_FALSE(m_Store->GetClasses(some, 99, nullptr));
}

TEST_F(OptionISCSIViews, DiskViewsFollowTheTree)
{
    boost::json::object byClass;
    ASSERT_TRUE(m_Store->GetDiskInfo(byClass, nullptr, 2, false));
    // Class 2 brings base disk 1 with all its descendants, plus rp7 under base 2 without base 2
    // itself. Rows follow the tree order, and each child names its parent in _parentId.
    EXPECT_EQ(Jq(byClass, "[.rows[] | [.ID, .TreePath, ._parentId]]"),
              R"([[1,"1",null],[4,"1.4",1],[6,"1.4.6",4],[5,"1.5",1],[7,"2.7",2]])");
    // The root row has no _parentId member at all, which jq reported above as null.
    EXPECT_EQ(Jq(byClass, ".rows[0] | has(\"_parentId\")"), "false");

    boost::json::object listed;
    ASSERT_TRUE(m_Store->GetDiskInfo(listed, "4", -1, false));
    EXPECT_EQ(Jq(listed, "[.rows[].ID]"), "[4]");
    boost::json::object withChildren;
    // A listed ID alone gives just that disk. With true its descendants follow, here 6 under 4.
    ASSERT_TRUE(m_Store->GetDiskInfo(withChildren, "4", -1, true));
    EXPECT_EQ(Jq(withChildren, "[.rows[].ID]"), "[4,6]");

    // The older command set brings everything below a listed base disk.
    rapidjson::Document doc;
    doc.SetObject();
    ASSERT_TRUE(m_Store->GetDiskInfo(doc, "2", -1));
    EXPECT_EQ(Jq(doc, "[.rows[].ID]"), R"(["2","7"])");
}

TEST_F(OptionISCSIViews, OptionsExportByKind)
{
    boost::json::object kind0, kind2, kind1;
    // Kind 0 exports the settings alone, kind 2 adds the three class lists, and kind 1 adds every
    // section. The overload without a kind puts its export under a "rows" object.
    ASSERT_TRUE(m_Store->GetOptions(kind0, 0));
    ASSERT_TRUE(m_Store->GetOptions(kind2, 2));
    ASSERT_TRUE(m_Store->GetOptions(kind1, 1));
    EXPECT_EQ(Jq(kind0, "keys_unsorted"), R"(["Settings"])");
    EXPECT_EQ(Jq(kind2, "keys_unsorted"), R"(["Settings","LunClass","UserClass","PersonalClass"])");
    EXPECT_EQ(Jq(kind1, "keys_unsorted"), R"(["Settings","Luns","LunClass","Users","UserClass","Personal","PersonalClass"])");
    EXPECT_EQ(Jq(kind1, ".Settings.iSCSIPort"), "3260");
    boost::json::object rows;
    ASSERT_TRUE(m_Store->GetOptions(rows));
    EXPECT_EQ(Jq(rows, ".rows | type"), R"("object")");
}

TEST_F(OptionISCSIViews, DashboardCountsInOrder)
{
    boost::json::object out;
    // Each list is expected with the highest totals first, and member order is checked too.
    ASSERT_TRUE(m_Store->GetBigScreenAll(out));
    EXPECT_EQ(Jq(out, "keys_unsorted"),
              R"(["updatestatuscount","computerclasscount","computersystemdiskcount","computercpucount",)"
              R"("computermemorycount","computerniccount","computervgacount","computermotherboardcount"])");
    EXPECT_EQ(Jq(out, ".updatestatuscount"), R"([{"ID":4,"Total":2},{"ID":1,"Total":1},{"ID":2,"Total":1}])");
    // Class 7 has no name and class 0 none at all: both count as "none".
    EXPECT_EQ(Jq(out, ".computerclasscount"),
              R"([{"ID":"Room A","Total":2},{"ID":"none","Total":2},{"ID":"Room B","Total":0}])");
    EXPECT_EQ(Jq(out, ".computersystemdiskcount"),
              R"([{"ID":"Win10","Total":2},{"ID":"Ubuntu","Total":1},{"ID":"none","Total":1},{"ID":"Spare","Total":0}])");
    // The two Intel spellings merge into the trimmed "Intel i5", and computer 5's empty CPU is not
    // counted.
    EXPECT_EQ(Jq(out, ".computercpucount"), R"([{"ID":"Intel i5","Total":2},{"ID":"AMD","Total":1}])");
    EXPECT_EQ(Jq(out, ".computermemorycount"), R"([{"ID":"8GB","Total":2}])");
    EXPECT_EQ(Jq(out, ".computerniccount"), R"([{"ID":"1000Mbps","Total":2}])");
    // No computer has a graphics value, so the list is empty.
    EXPECT_EQ(Jq(out, ".computervgacount"), "[]");
}

TEST_F(OptionISCSIViews, NoSecretMemberAnywhere)
{
    boost::json::object all;
    // Every boost view goes into one object so that each jq search runs once over all of them.
    auto put = [&all](const char* name, boost::json::object view) { all[name] = std::move(view); };
    boost::json::object v;
    m_Store->GetComputerInfo(v, nullptr, -1, false);
    put("computers", std::exchange(v, {}));
    m_Store->GetPersonalInfo(v, nullptr, -1);
    put("personal", std::exchange(v, {}));
    m_Store->GetOptions(v, 1);
    put("options", std::exchange(v, {}));
    m_Store->GetOptions(v);
    put("root", std::exchange(v, {}));
    rapidjson::Document doc;
    doc.SetObject();
    m_Store->GetOptions(doc, 1);
    rapidjson::Document computers;
    computers.SetObject();
    m_Store->GetComputerInfo(computers, nullptr, -1);
    rapidjson::Document people;
    people.SetObject();
    m_Store->GetPersonalInfo(people, nullptr, -1);

    // jq's ".." visits every nested value. The first filter counts members named like secrets; the
    // second counts string values containing "secret", a word every seeded secret carries.
    const char* secrets =
        R"([.. | objects | keys[] | select(. == "Password" or . == "LoginPassword" or . == "WindowsKey")] | length)";
    const char* values = R"([.. | strings | select(test("secret"))] | length)";
    for (const std::string& json : {boost::json::serialize(all)})
    {
        EXPECT_EQ(Jq(json, secrets), "0");
        EXPECT_EQ(Jq(json, values), "0");
    }
    for (const rapidjson::Document* d : {&doc, &computers, &people})
    {
        EXPECT_EQ(Jq(*d, secrets), "0");
        EXPECT_EQ(Jq(*d, values), "0");
    }
    // The views saw real data, and the settings file still holds the secrets.
    EXPECT_EQ(Jq(all, ".computers.total"), "4");
    COptionISCSI reloaded(m_Program);
    ASSERT_TRUE(reloaded.Load());
    EXPECT_EQ(reloaded.m_pOption->GetItemData(OPT_Password), L"admin-secret");
    EXPECT_EQ(reloaded.GetSubItem(OPTSUB_Users, 3).second->GetItemData(53), L"login-secret");
    EXPECT_EQ(reloaded.GetSubItem(OPTSUB_Personal, 2).second->GetItemData(4), L"user-secret");
}
