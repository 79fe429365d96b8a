// Bulk and web edits of computers: "addcomputer", "editcomputer" and
// "editcomputers" in both JSON libraries, one XML row for a list, one
// setting for all or a class, class deletion and the import records; no
// reply or notice ever carries a computer's login password or Windows key.
#include <gtest/gtest.h>

#include <rapidjson/writer.h>

#include "OrvaneDll/foundation/JsonSystem.h"
#include "OrvaneDll/records/ListDataBytes.h"
#include "tests/OrvaneDiskAPI/registry/AdminFixture.h"

using namespace admin_test;

namespace
{
// Secrets planted in J1; TearDown looks for these exact strings in every kept reply and notice, so
// each must be distinctive enough not to turn up in other text.
constexpr const char* kPassword = "pw-s3cret";
constexpr const char* kKey = "KEY-12345";

// Each test starts with one computer, J1, that holds both secrets. Each test ends with the secret
// scan in TearDown, so anything a test wants scanned must go through Keep or into m_Seen.
class ComputerJson : public AdminFixture
{
protected:
    void SetUp() override
    {
        boost::json::object reply;
        // The add reply is itself kept, so even the reply to the call that set the secrets must
        // leave them out.
        ASSERT_EQ(m_Reg.AddEditComputers(boost::json::parse(R"({"Name":"J1","IP":"10.2.0.1","LoginPassword":")" +
                                                            std::string(kPassword) + R"(","WindowsKey":")" + kKey +
                                                            R"("})"),
                                         reply, true),
                  0);
        Keep(reply);
        // For a single object, "rows" is one object rather than an array; a missing ID reads as 0.
        m_J1 = static_cast<uint32_t>(GetJsonMember(reply.at("rows"), "ID", 0));
    }
    // Every reply and notice is checked for secrets at the end.
    void Keep(const boost::json::object& reply) { m_Seen.push_back(boost::json::serialize(reply)); }
    void TearDown() override
    {
        // Pending work is drained first so that notices queued by the last call reach the sink
        // before it is emptied. Notices a test already took are no longer in the sink and must be
        // pushed into m_Seen by that test.
        Drain();
        for (const Notice& notice : m_Sink.Take())
            m_Seen.push_back(notice.rows);
        for (const std::string& text : m_Seen)
        {
            EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
            EXPECT_EQ(text.find(kKey), std::string::npos) << text;
            // The column name itself must also never appear, not just its value.
            EXPECT_EQ(text.find("LoginPassword"), std::string::npos) << text;
        }
    }
    static std::string Text(const rapidjson::Value& value)
    {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        return buffer.GetString();
    }
    // The class is stored in the kTypeID column. The edited record goes through EditUser and must
    // return 0.
    void SetClass(uint32_t id, uint32_t classId)
    {
        std::vector<uint8_t> record = Edited(id, [&](auto& r) { r->SetItemDataValU(U::kTypeID, classId); });
        ASSERT_EQ(m_Reg.EditUser(record, 1, nullptr), 0);
    }

    uint32_t m_J1 = 0;
    std::vector<std::string> m_Seen;
};
}  // namespace

TEST_F(ComputerJson, AddAndEditInTheObjectForm)
{
    // The password is kept in the stored row even though no reply may show it.
    EXPECT_EQ(StoredRow(m_J1)->GetItemDataUtf8(U::kLoginPassword), kPassword);  // kept in the settings
    boost::json::object reply;
    // The second object fails: the first stays added, no rows answered.
    EXPECT_EQ(m_Reg.AddEditComputers(boost::json::parse(R"([{"Name":"J2","IP":"10.2.0.2"},7,
                                                            {"name":"j1","IP":"10.2.0.3"}])"),
                                     reply, true),
              4);
    // With code 4 the reply carries no rows, although J2 was added, which the session count of 2
    // (J1 and J2) shows.
    EXPECT_FALSE(reply.contains("rows"));
    EXPECT_EQ(m_Reg.SessionCount(), 2u);
    // An empty array and an array with no object are both refused with 2.
    EXPECT_EQ(m_Reg.AddEditComputers(boost::json::parse("[]"), reply, true), 2);
    EXPECT_EQ(m_Reg.AddEditComputers(boost::json::parse("[1]"), reply, true), 2);
    EXPECT_EQ(m_Reg.AddEditComputers(boost::json::parse(R"([{"Name":"J3","IP":"10.2.0.3"},
                                                            {"Name":"J4","IP":"10.2.0.4"}])"),
                                     reply, true),
              0);
    // "total" counts the rows answered, and "rows" is an array in the order of the input objects.
    EXPECT_EQ(reply.at("total").to_number<int>(), 2);
    EXPECT_EQ(reply.at("rows").as_array()[1].at("Name").as_string(), "J4");
    Keep(reply);

    // An edit starts from the stored row: an omitted secret stays.
    const std::wstring before = Settings();
    // An edit with no ID, a negative ID or an unknown ID is refused with 2, and the comparison
    // with before shows nothing was written.
    for (const char* bad : {R"({"Comment":"x"})", R"({"ID":-1,"Comment":"x"})", R"({"ID":99,"Comment":"x"})"})
    {
        boost::json::object refused;
        EXPECT_EQ(m_Reg.AddEditComputers(boost::json::parse(bad), refused, false), 2) << bad;
    }
    EXPECT_EQ(Settings(), before);
    boost::json::object edited;
    // The ID may come as a decimal string.
    ASSERT_EQ(m_Reg.AddEditComputers(boost::json::parse(R"({"ID":")" + std::to_string(m_J1) + R"(","Comment":"room"})"),
                                     edited, false),
              0);
    Keep(edited);
    EXPECT_EQ(edited.at("rows").at("Comment").as_string(), "room");
    EXPECT_EQ(StoredRow(m_J1)->GetItemDataUtf8(U::kLoginPassword), kPassword);
    EXPECT_EQ(StoredRow(m_J1)->GetItemDataUtf8(U::kWindowsKey), kKey);
    // The caller answers: no notices for the object form.
    EXPECT_TRUE(m_Sink.Take().empty());
}

TEST_F(ComputerJson, AddAndEditInTheDocumentForm)
{
    rapidjson::Document doc;
    doc.Parse(R"([{"Name":"R1","IP":"10.3.0.1"},{"Name":"R2","IP":"10.3.0.2"}])");
    EXPECT_EQ(m_Reg.AddEditComputers(doc, true), 0);
    // An array of numbers is refused with 2, as in the object form.
    doc.Parse("[1,2]");
    EXPECT_EQ(m_Reg.AddEditComputers(doc, true), 2);
    // A hex string ID is accepted: "0x1" edits computer 1.
    doc.Parse(R"({"ID":"0x1","Comment":"hex"})");
    EXPECT_EQ(m_Reg.AddEditComputers(doc, false), 0);
    EXPECT_EQ(m_Reg.GetUser(1)->m_sComment, L"hex");
    doc.Parse(R"({"Comment":"none"})");
    EXPECT_EQ(m_Reg.AddEditComputers(doc, false), 2);
    Drain();
    std::vector<Notice> notices = m_Sink.Take();
    // Three notices: two adds and one edit. The two refused calls sent none.
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].command, "addcomputer");
    EXPECT_EQ(notices[2].command, "editcomputer");
    EXPECT_EQ(StoredRow(m_J1)->GetItemDataUtf8(U::kWindowsKey), kKey);
    // These notices were taken from the sink, so they are added to m_Seen by hand for the scan.
    for (const Notice& notice : notices)
        m_Seen.push_back(notice.rows);
}

TEST_F(ComputerJson, EditComputersInBothFormsSavesOnceWhenAllSucceed)
{
    const uint32_t j2 = Add(L"J2", L"10.2.0.2");
    ClearEvents();
    // The IDs are one semicolon-separated string. It names j2 before J1, yet the reply below lists
    // J1 first.
    boost::json::value para = boost::json::parse(R"({"IDs":")" + std::to_string(j2) + ";" + std::to_string(m_J1) +
                                                 R"(","Comment":"bulk"})");
    boost::json::object reply;
    ASSERT_EQ(m_Reg.EditComputersObject(para, reply), 0);
    Keep(reply);
    EXPECT_EQ(reply.at("total").to_number<int>(), 2);
    EXPECT_EQ(GetJsonMember(reply.at("rows").as_array()[0], "ID", 0), m_J1);
    EXPECT_EQ(StoredRow(j2)->GetItemData(U::kComment), L"bulk");
    EXPECT_TRUE(m_Sink.Take().empty());
    // An empty ID list, a numeric IDs member and an array body are each refused with 2.
    for (const char* bad : {R"({"IDs":""})", R"({"IDs":3})", R"([1])"})
    {
        boost::json::value value = boost::json::parse(bad);
        EXPECT_EQ(m_Reg.EditComputersObject(value, reply), 2) << bad;
    }
    // The first failure stops the work; nothing is saved.
    boost::json::value clash = boost::json::parse(R"({"IDs":"1;2","Name":"same"})");
    EXPECT_EQ(m_Reg.EditComputersObject(clash, reply), 4);
    EXPECT_EQ(StoredRow(1)->GetItemData(U::kName), L"J1");

    rapidjson::Document doc;
    doc.Parse(R"({"IDs":"1;2","Comment":"doc"})");
    // The document form is given the document's own allocator.
    ASSERT_EQ(m_Reg.EditComputersObject(doc, doc.GetAllocator()), 0);
    EXPECT_EQ(StoredRow(j2)->GetItemData(U::kComment), L"doc");
    Drain();
    std::vector<Notice> notices = m_Sink.Take();
    EXPECT_EQ(notices.size(), 2u);  // one per computer of the document form
    for (const Notice& notice : notices)
    {
        m_Seen.push_back(notice.rows);
        EXPECT_EQ(notice.command, "editcomputer");
    }
    // A list made only of separators holds no ID and is refused with 2.
    doc.Parse(R"({"IDs":";;"})");
    EXPECT_EQ(m_Reg.EditComputersObject(doc, doc.GetAllocator()), 2);
}

TEST_F(ComputerJson, EditUsersAppliesTheHeldColumnsOfOneXmlRow)
{
    const uint32_t j2 = Add(L"J2", L"10.2.0.2");
    std::wstring element;
    {
        // The element name comes from a new item of the users section, taken under the option
        // mutex, so the XML row uses the name that section expects.
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        element = m_Server.m_Option.GetOptionSub(OPTSUB_Users).second->NewListDataItem()->GetElementName();
    }
    // ID 99 names no computer; the call still returns 0 and edits the two that exist.
    const std::wstring xml = L"<" + element + L" ID=\"" + std::to_wstring(j2) + L";99;" + std::to_wstring(m_J1) +
                             L"\" Comment=\"xml\" CacheSize=\"64\"/>";
    EXPECT_EQ(m_Reg.EditUsers(xml), 0);
    for (uint32_t id : {m_J1, j2})
    {
        TreeListItemPtr row = StoredRow(id);
        EXPECT_EQ(row->GetItemData(U::kComment), L"xml");
        EXPECT_EQ(row->GetItemDataVal(U::kCacheSize), 64);
    }
    EXPECT_EQ(StoredRow(j2)->GetItemData(U::kName), L"J2");  // columns not in the row stay
    EXPECT_EQ(StoredRow(m_J1)->GetItemDataUtf8(U::kLoginPassword), kPassword);
    // A name clash in the XML form also returns 4.
    EXPECT_EQ(m_Reg.EditUsers(L"<" + element + L" ID=\"1;2\" Name=\"same\"/>"), 4);
}

TEST_F(ComputerJson, EditAllUserByKindAndClass)
{
    const uint32_t j2 = Add(L"J2", L"10.2.0.2");
    const uint32_t j3 = Add(L"J3", L"10.2.0.3");
    SetClass(j2, 4);
    ClearEvents();
    struct Case
    {
        uint32_t kind;
        uint64_t value;
        uint32_t classId;
        std::vector<uint32_t> changed;
    };
    // Each case is kind, value, class, then the computers expected to change. Kinds 1 and 3 with
    // class 0 reach only J1 and j3, while kind 0 with class 0 reaches j2 too. Kind 9 changes
    // nothing yet still returns 0.
    const Case cases[] = {
        {1, 1, 0, {m_J1, j3}},   // class 0: the computers without a class
        {0, 5, 0, {m_J1, j2, j3}},  // class 0: every computer
        {0, 5, 0, {}},           // already their only system disk
        {2, 77, 4, {j2}},
        {3, 88, 0, {m_J1, j3}},
        {9, 1, 0, {}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(m_Reg.EditAllUser(c.kind, c.value, c.classId), 0);
        Drain();
        std::vector<uint32_t> changed;
        for (const Notice& notice : m_Sink.Take())
        {
            m_Seen.push_back(notice.rows);
            // Each notice's rows carry the computer ID. The IDs are sorted so that notice order
            // does not matter.
            changed.push_back(static_cast<uint32_t>(GetJsonMember(boost::json::parse(notice.rows), "ID", 0)));
        }
        std::sort(changed.begin(), changed.end());
        EXPECT_EQ(changed, c.changed) << c.kind << "/" << c.classId;
    }
    // End state traced through the cases: kind 1 set kDisableBoot on j3 but skipped j2 (class 4).
    // Kind 0 set j2's system disk to "5". Kind 2 with class 4 set j2's cache size to 77. Kind 3
    // set J1's file cache size to 88.
    EXPECT_EQ(StoredRow(j3)->GetItemDataVal(U::kDisableBoot), 1);
    EXPECT_EQ(StoredRow(j2)->GetItemDataVal(U::kDisableBoot), 0);
    EXPECT_EQ(StoredRow(j2)->GetItemData(U::kSystemDisk), L"5");
    EXPECT_EQ(StoredRow(j2)->GetItemDataVal(U::kCacheSize), 77);
    EXPECT_EQ(StoredRow(m_J1)->GetItemDataVal(U::kFileCacheSize), 88);
}

TEST_F(ComputerJson, DeletingAClassMovesItsComputersAndThoseOfItsChildren)
{
    ASSERT_TRUE(m_Reg.m_UserClass.AddUserClass_(4, L"room", 0));
    _userclasinfo child;
    child.m_dwID = 5;
    child.m_dwParentId = 4;
    // Child 5 has parent 4, so deleting class 4 also covers class 5.
    wcscpy(child.m_szName, L"corner");
    ASSERT_TRUE(m_Reg.m_UserClass.AddUserClass(&child, nullptr));
    const uint32_t j2 = Add(L"J2", L"10.2.0.2");
    const uint32_t j3 = Add(L"J3", L"10.2.0.3");
    SetClass(m_J1, 4);
    SetClass(j2, 5);
    // Class 6 is never added, so j3 is outside the deleted subtree.
    SetClass(j3, 6);
    ClearEvents();
    std::set<uint32_t> deleted;
    boost::json::object reply;
    // The deleted class IDs are collected in the set, the parent and its child. Computers in
    // either class are moved to class 0, while j3 keeps class 6.
    EXPECT_EQ(m_Reg.DelUserClass(4, &deleted, &reply), 1);
    EXPECT_EQ(deleted, (std::set<uint32_t>{4, 5}));
    EXPECT_EQ(StoredRow(m_J1)->GetItemDataVal(U::kTypeID), 0);
    EXPECT_EQ(StoredRow(j2)->GetItemDataVal(U::kTypeID), 0);
    EXPECT_EQ(StoredRow(j3)->GetItemDataVal(U::kTypeID), 6);
    Drain();
    // Two edits, one per moved computer.
    EXPECT_EQ(m_Edits, 2);
    // Deleting the same class again returns 0, and null outputs are accepted.
    EXPECT_EQ(m_Reg.DelUserClass(4, nullptr, nullptr), 0);
}

TEST_F(ComputerJson, ImportRecordsOfRows)
{
    TreeListItemPtr row = StoredRow(m_J1);
    std::vector<uint8_t> image;
    // The row is written as a byte image with a fixed part at least kFixedSize long; the ID is
    // read from offset kOffID.
    m_Reg.OptionSub2UserInfo(row, image);
    ASSERT_GE(image.size(), _userinfo::kFixedSize);
    EXPECT_EQ(listdata_bytes::GetU32(image.data(), _userinfo::kOffID), m_J1);

    TreeListItemPtr classRow;
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        auto section = m_Server.m_Option.GetOptionSub(OPTSUB_UserClass);
        ASSERT_TRUE(section.first);
        classRow = section.second->NewListDataItem();
    }
    // Column 1 holds the class ID and column 3 its name. The 300-character name is longer than the
    // record's text field.
    classRow->SetItemDataValU(1, 9);
    classRow->SetItemData(3, std::wstring(300, L'n'));
    _userclasinfo info;
    CiSCSIConnectManager::OptionSub2UserClassInfo(classRow, &info);
    EXPECT_EQ(info.m_dwSize, _userclasinfo::kSize);
    EXPECT_EQ(info.m_dwID, 9u);
    // The name field holds kTextChars characters, and all 260 compared are 'n', so the long name
    // is cut to fit.
    EXPECT_EQ(std::wstring(info.m_szName, _userclasinfo::kTextChars), std::wstring(260, L'n'));
    // The sort column was never set and reads as 0.
    EXPECT_EQ(info.m_dwSort, 0u);
}
