// Class lists over a store in a temporary program folder, with a notice
// sink that records what would go to the web listeners.
#include "OrvaneDiskAPI/records/UserClass.h"

#include "OrvaneDiskAPI/records/ChangeNoticeSink.h"
#include "StoreFixture.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <cwchar>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
// One captured call of PostChangeNotice, copied in full so a test can check the rows, total and
// response/command names after the call has returned.
struct Notice
{
    boost::json::value rows;
    unsigned total;
    std::string response, command;
};

// Keeps every notice the lists post instead of sending it anywhere; the mutex is needed because
// the threaded test posts from three threads at once.
class RecordingSink : public CChangeNoticeSink
{
public:
    void PostChangeNotice(const boost::json::value& rows, unsigned total, const std::string& response,
                          const std::string& command) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Notices.push_back({rows, total, response, command});
    }
    // Hands back all notices recorded so far and leaves the sink empty, so a test can throw away
    // the notices from its set-up with a bare Take() before checking the next step.
    std::vector<Notice> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::exchange(m_Notices, {});
    }

private:
    std::mutex m_Mutex;
    std::vector<Notice> m_Notices;
};

// Builds a class record carrying the kSize tag; a record with another tag is refused by
// AddUserClass, as the wrongTag case with 64 shows. The tests pass ID 0 where the list is to
// choose the ID.
_userclasinfo ClassImage(uint32_t id, const wchar_t* name, uint32_t parent = 0, uint32_t sort = 0)
{
    _userclasinfo info;
    info.m_dwSize = _userclasinfo::kSize;
    info.m_dwID = id;
    wstringcopy(info.m_szName, _userclasinfo::kTextChars, name);
    info.m_dwParentId = parent;
    info.m_dwSort = sort;
    return info;
}

// Collects the "ID" member of each row in array order; as_array and as_object throw if the notice
// rows are not an array of objects.
std::vector<uint32_t> IdsOf(const boost::json::value& rows)
{
    std::vector<uint32_t> ids;
    for (const auto& row : rows.as_array())
        ids.push_back(static_cast<uint32_t>(row.as_object().at("ID").as_int64()));
    return ids;
}
}  // namespace

// Each test gets a class list of kind 4 over the OPTSUB_UserClass section of the fixture's store,
// posting its notices to m_Sink.
class UserClassList : public StoreFixture
{
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        m_List = std::make_unique<CUserClass>(*m_Store, m_Sink, 4, OPTSUB_UserClass);
    }
    void TearDown() override
    {
        // The list is released before the base TearDown releases the store it was built over.
        m_List.reset();
        StoreFixture::TearDown();
    }
    // With no reply object the list posts its change to m_Sink, which the tests then read with
    // Take.
    bool Add(uint32_t id, const wchar_t* name, uint32_t parent = 0)
    {
        _userclasinfo info = ClassImage(id, name, parent);
        return m_List->AddUserClass(&info, nullptr);
    }
    RecordingSink m_Sink;
    std::unique_ptr<CUserClass> m_List;
};

// IDs 1, 2 and 4 are taken, so an add with ID 0 gets 3, the lowest free one. Only successful adds
// post: the three set-up adds plus "Store" make the 4 notices, and the four refused adds post
// nothing.
TEST_F(UserClassList, AddKeepsNamesUniqueAndFillsTheLowestFreeID)
{
    ASSERT_TRUE(Add(1, L"LAB"));
    ASSERT_TRUE(Add(2, L"Office"));
    ASSERT_TRUE(Add(4, L"Hall"));
    EXPECT_FALSE(Add(0, L"Lab"));   // same name in other case
    EXPECT_FALSE(Add(2, L"Other")); // ID taken
    EXPECT_FALSE(Add(0, L""));      // no name
    _userclasinfo wrongTag = ClassImage(0, L"Tag");
    wrongTag.m_dwSize = 64;
    EXPECT_FALSE(m_List->AddUserClass(&wrongTag, nullptr));

    _userclasinfo info = ClassImage(0, L"Store");
    ASSERT_TRUE(m_List->AddUserClass(&info, nullptr));
    EXPECT_EQ(info.m_dwID, 3u);
    // The list stamps a modification time on the caller's record as well as filling in the ID.
    EXPECT_GT(info.m_tLastModify, 0);
    auto notices = m_Sink.Take();
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices.back().command, "addcomputerclass");
    EXPECT_EQ(notices.back().response, "addcomputerclassresponse");
    EXPECT_EQ(notices.back().total, 1u);
    EXPECT_EQ(notices.back().rows.as_object().at("Name").as_string(), "Store");
    EXPECT_EQ(m_List->GetIndex().size(), 4u);
    ExpectReloadsEqual();
}

// A class may change the case of its own name ("lab" to "Lab"), but may not take another class's
// name in any case. An ID that is not in the list is refused.
TEST_F(UserClassList, RenameAllowsOwnNameInOtherCaseOnly)
{
    ASSERT_TRUE(Add(1, L"lab"));
    ASSERT_TRUE(Add(2, L"Office"));
    m_Sink.Take();
    // Sort 5 here comes back as "Sort" in the reply, which shows that the edit writes more than
    // the name.
    _userclasinfo info = ClassImage(1, L"Lab", 0, 5);
    boost::json::object reply;
    ASSERT_TRUE(m_List->EditUserClass(&info, &reply));
    EXPECT_EQ(reply.at("Name").as_string(), "Lab");
    EXPECT_EQ(reply.at("Sort").as_int64(), 5);
    EXPECT_TRUE(m_Sink.Take().empty());  // a reply object means no notice
    info = ClassImage(1, L"OFFICE");
    EXPECT_FALSE(m_List->EditUserClass(&info, nullptr));
    info = ClassImage(9, L"Nine");
    EXPECT_FALSE(m_List->EditUserClass(&info, nullptr));
    EXPECT_EQ(m_List->GetIndex().at(1).m_sName, L"Lab");
    ExpectReloadsEqual();
}

TEST_F(UserClassList, DeleteTakesTheSubTreeInIdOrderWithOneNotice)
{
    // 5 has children 3 and 7; 7 has child 2. 9 is unrelated.
    ASSERT_TRUE(Add(5, L"Top"));
    // Children are added in the order 7, 3, 2, but the callbacks and rows below still come out in
    // ascending ID order 2, 3, 5, 7. Only 9 remains in the index.
    ASSERT_TRUE(Add(7, L"B", 5));
    ASSERT_TRUE(Add(3, L"A", 5));
    ASSERT_TRUE(Add(2, L"A1", 7));
    ASSERT_TRUE(Add(9, L"Other"));
    m_Sink.Take();
    std::vector<uint32_t> callbacks;
    m_List->SetDeleteCallback([&](uint32_t id) { callbacks.push_back(id); });
    std::set<uint32_t> deleted;
    ASSERT_TRUE(m_List->DelUserClass(5, &deleted, nullptr));
    EXPECT_EQ(callbacks, (std::vector<uint32_t>{2, 3, 5, 7}));
    EXPECT_EQ(deleted, (std::set<uint32_t>{2, 3, 5, 7}));
    auto notices = m_Sink.Take();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].command, "delcomputerclass");
    EXPECT_EQ(notices[0].response, "delcomputerclassresponse");
    EXPECT_EQ(notices[0].total, 4u);
    EXPECT_EQ(IdsOf(notices[0].rows), (std::vector<uint32_t>{2, 3, 5, 7}));
    EXPECT_EQ(m_List->GetIndex().size(), 1u);
    // A false first member from GetSubItem means the record has left the store's section, not just
    // the list's index.
    EXPECT_FALSE(m_Store->GetSubItem(OPTSUB_UserClass, 7).first);
    ExpectReloadsEqual();

    // An ID not in the list: false, nothing saved, no notice.
    boost::filesystem::remove(m_Program / "OrvaneDiskAPI.set");
    // With the settings file removed beforehand, its absence afterwards shows that a failed delete
    // does not save.
    EXPECT_FALSE(m_List->DelUserClass(42, nullptr, nullptr));
    EXPECT_FALSE(boost::filesystem::exists(m_Program / "OrvaneDiskAPI.set"));
    EXPECT_TRUE(m_Sink.Take().empty());
}

TEST_F(UserClassList, ParentLoopsAreDeletedTogether)
{
    // Class 1 names 2 as its parent before 2 exists, so a parent is not checked at add time. This
    // makes a loop 1→2→1.
    ASSERT_TRUE(Add(1, L"A", 2));
    ASSERT_TRUE(Add(2, L"B", 1));
    boost::json::object reply;
    std::set<uint32_t> deleted;
    // Deleting either member of the loop takes both. The reply object receives total 2 instead of
    // a notice being posted.
    ASSERT_TRUE(m_List->DelUserClass(1, &deleted, &reply));
    EXPECT_EQ(deleted, (std::set<uint32_t>{1, 2}));
    EXPECT_EQ(reply.at("total").as_uint64(), 2u);
    EXPECT_TRUE(m_List->GetIndex().empty());
}

TEST_F(UserClassList, LoadIndexesTheSectionAndReportsEachClass)
{
    ASSERT_TRUE(Add(1, L"A"));
    ASSERT_TRUE(Add(2, L"B", 1));
    // A fresh store and list over the saved file show what Load rebuilds from the section alone.
    COptionISCSI reloaded(m_Program);
    ASSERT_TRUE(reloaded.Load());
    RecordingSink sink;
    CUserClass list(reloaded, sink, 4, OPTSUB_UserClass);
    std::vector<uint32_t> added;
    list.SetAddCallback([&](const _userclasinfo* info) {
        EXPECT_EQ(info->m_dwSize, _userclasinfo::kSize);
        added.push_back(info->m_dwID);
    });
    // Load reports each class through the add callback in ID order, with the kSize tag set, and
    // posts no notice.
    list.Load();
    EXPECT_EQ(added, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(list.GetIndex().at(2).m_nParentID, 1u);
    EXPECT_TRUE(sink.Take().empty());
}

// Class 26 is first given sort 4 by a record edit, so the JSON edit below can show which members
// it leaves alone.
TEST_F(UserClassList, JsonEditsKeepMembersNotGiven)
{
    ASSERT_TRUE(Add(26, L"Lab"));
    _userclasinfo info = ClassImage(26, L"Lab", 0, 4);
    ASSERT_TRUE(m_List->EditUserClass(&info, nullptr));
    m_Sink.Take();

    rapidjson::Document edit;
    // "0x1A" is accepted as a hex string for ID 26. Only the remark is given, and it lands in item
    // 7 while the name and sort stay as before.
    edit.Parse(R"({"ID":"0x1A","remark":"second floor"})");
    EXPECT_EQ(m_List->AddEditClass(edit, false), 1);
    auto record = m_Store->GetSubItem(OPTSUB_UserClass, 26).second;
    EXPECT_EQ(record->GetItemData(7), L"second floor");
    EXPECT_EQ(record->GetItemData(3), L"Lab");
    EXPECT_EQ(record->GetItemDataVal(4), 4);
    auto notices = m_Sink.Take();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].command, "editcomputerclass");

    rapidjson::Document noId;
    noId.Parse(R"({"Name":"X"})");
    // An edit (false) without an ID changes nothing and returns 0.
    EXPECT_EQ(m_List->AddEditClass(noId, false), 0);

    rapidjson::Document add;
    // In add mode the array's objects are added and the bare 5 is skipped; "Sort" is accepted as
    // the string "3". The result is 1 and the index grows from 1 to 3.
    add.Parse(R"([{"Name":"New"}, 5, {"Name":"Newer","Sort":"3"}])");
    EXPECT_EQ(m_List->AddEditClass(add, true), 1);
    EXPECT_EQ(m_List->GetIndex().size(), 3u);
    ExpectReloadsEqual();
}

TEST_F(UserClassList, BoostJsonArrayStopsAtTheFirstFailure)
{
    ASSERT_TRUE(Add(1, L"A"));
    ASSERT_TRUE(Add(2, L"B"));
    m_Sink.Take();
    boost::json::object reply;
    const boost::json::value edits = boost::json::parse(R"([{"ID":1,"remark":"ok"},{"ID":2,"Name":"a"}])");
    // The first edit is applied and stays in the store, while the second fails because "a" is B
    // renamed to A's name in another case. The call returns 0, fills no rows or total, and posts
    // nothing.
    EXPECT_EQ(m_List->AddEditClasss(edits, reply, false), 0);
    EXPECT_FALSE(reply.contains("rows") || reply.contains("total"));
    EXPECT_EQ(m_Store->GetSubItem(OPTSUB_UserClass, 1).second->GetItemData(7), L"ok");
    EXPECT_TRUE(m_Sink.Take().empty());

    const boost::json::value both = boost::json::parse(R"([{"ID":1,"Sort":1},{"ID":2,"Sort":2}])");
    // When every edit succeeds, the reply lists the rows in array order with their count.
    EXPECT_EQ(m_List->AddEditClasss(both, reply, false), 1);
    EXPECT_EQ(reply.at("total").as_uint64(), 2u);
    EXPECT_EQ(IdsOf(reply.at("rows")), (std::vector<uint32_t>{1, 2}));

    boost::json::object single;
    // A single object, not an array, gives "rows" as one object. The new class gets ID 3, the
    // lowest free.
    EXPECT_EQ(m_List->AddEditClasss(boost::json::parse(R"({"Name":"C"})"), single, true), 1);
    EXPECT_EQ(single.at("total").as_int64(), 1);
    EXPECT_EQ(single.at("rows").as_object().at("ID").as_int64(), 3);
    ExpectReloadsEqual();
}

TEST_F(UserClassList, DelClasssDeletesEachListedId)
{
    ASSERT_TRUE(Add(1, L"A"));
    ASSERT_TRUE(Add(2, L"B"));
    ASSERT_TRUE(Add(3, L"C"));
    // IDs are separated by ';' and each listed class is deleted in turn: "3;1" leaves only class
    // 2.
    EXPECT_TRUE(m_List->DelClasss(L"3;1"));
    EXPECT_EQ(m_List->GetIndex().size(), 1u);
    EXPECT_TRUE(m_List->DelClasss(L""));
    // Class 2 is still deleted, but the call returns false because 9 is unknown, so the result
    // reflects the last ID.
    EXPECT_FALSE(m_List->DelClasss(L"2;9"));  // the last one fails
    EXPECT_TRUE(m_List->GetIndex().empty());
}

TEST_F(UserClassList, NoDigitsZeroAndUnknownIdsDeleteNothing)
{
    // ID 0 is every top-level class's parent: deleting it must not take them.
    ASSERT_TRUE(Add(1, L"A"));
    ASSERT_TRUE(Add(2, L"A1", 1));
    ASSERT_TRUE(Add(3, L"B"));
    m_Sink.Take();
    // The settings file the store saves to; comparing its bytes before and after proves that no
    // save happened.
    const auto file = m_Program / "OrvaneDiskAPI.set";
    auto readAll = [&] {
        std::ifstream in(file.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = readAll();
    ASSERT_FALSE(before.empty());
    std::vector<uint32_t> callbacks;
    m_List->SetDeleteCallback([&](uint32_t id) { callbacks.push_back(id); });
    // A non-digit entry, the ID 0, an unknown ID, and all three together each return false.
    for (const wchar_t* ids : {L"x", L"0", L"42", L"x;0;42"})
    {
        SCOPED_TRACE(testing::Message() << std::string(ids, ids + wcslen(ids)));
        EXPECT_FALSE(m_List->DelClasss(ids));
    }
    EXPECT_FALSE(m_List->DelUserClass(0, nullptr, nullptr));
    EXPECT_TRUE(callbacks.empty());
    EXPECT_EQ(m_List->GetIndex().size(), 3u);
    EXPECT_EQ(readAll(), before);
    EXPECT_TRUE(m_Sink.Take().empty());
}

TEST_F(UserClassList, OtherKindsSendNoNotice)
{
    // A list of kind 9 adds without posting. The notices checked above come from lists of kind 4.
    CUserClass odd(*m_Store, m_Sink, 9, OPTSUB_LunClass);
    _userclasinfo info = ClassImage(0, L"X");
    ASSERT_TRUE(odd.AddUserClass(&info, nullptr));
    EXPECT_TRUE(m_Sink.Take().empty());
}

// The console and the web thread change one list at once, while a second
// list of the same store is changed too. Run under ThreadSanitizer.
TEST_F(UserClassList, TwoThreadsOfTenThousandOperations)
{
    // Threads 1 and 2 share the kind-4 list while thread 3 works on a kind-3 list over the
    // LunClass section of the same store. The results of the calls are ignored; only races and the
    // final agreement are tested.
    CUserClass disks(*m_Store, m_Sink, 3, OPTSUB_LunClass);
    constexpr int kOperations = 10000;
    auto work = [&](CUserClass& list, int thread) {
        for (int i = 0; i < kOperations; ++i)
        {
            // For thread 2 at i = 53 the ID is 2·100 + 3 + 1 = 204 and the name is "T2-3". The
            // threads therefore use IDs 101–150, 201–250 and 301–350 and never share a name.
            const uint32_t id = static_cast<uint32_t>(thread * 100 + i % 50 + 1);
            const std::wstring name = L"T" + std::to_wstring(thread) + L"-" + std::to_wstring(i % 50);
            _userclasinfo info = ClassImage(id, name.c_str());
            // The operations cycle add, edit, read the section, delete. The read goes through the
            // store rather than the list, to race with the list's writes.
            switch (i % 4)
            {
            case 0:
                list.AddUserClass(&info, nullptr);
                break;
            case 1:
                list.EditUserClass(&info, nullptr);
                break;
            case 2:
            {
                boost::json::object view;
                m_Store->GetClasses(view, list.GetSection(), nullptr);
                break;
            }
            default:
                list.DelUserClass(id, nullptr, nullptr);
            }
        }
    };
    std::thread a(work, std::ref(*m_List), 1);
    std::thread b(work, std::ref(*m_List), 2);
    std::thread c(work, std::ref(disks), 3);
    a.join();
    b.join();
    c.join();
    // Index and section agree at the end.
    for (CUserClass* list : {m_List.get(), &disks})
    {
        // auto copies the index, so the checks below compare a snapshot with the section.
        auto index = list->GetIndex();
        auto sub = m_Store->GetOptionSub(list->GetSection());
        // Each list's index must hold as many classes as its section holds records, and each
        // indexed ID must be found in the section.
        EXPECT_EQ(static_cast<size_t>(sub.second->size()), index.size());
        for (const auto& entry : index)
            EXPECT_TRUE(m_Store->GetSubItem(list->GetSection(), entry.first).first);
    }
    ExpectReloadsEqual();
}
