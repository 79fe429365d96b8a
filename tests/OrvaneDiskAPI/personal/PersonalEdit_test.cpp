// Adding, editing and deleting personal users with their disk images, the
// JSON commands of both libraries, and the paged status list.
#include "OrvaneDiskAPI/personal/PersonalManager.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/JsonSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "tests/OrvaneDiskAPI/personal/PersonalManagerFixture.h"

namespace fs = boost::filesystem;

namespace
{

class PersonalEditTest : public PersonalManagerFixture
{
protected:
    // Makes a real image of the given size (default 4u << 20 = 4,194,304 bytes) in the temp root
    // through the disk API, which reports success as 1.
    std::wstring Image(const std::string& name, uint64_t bytes = 4u << 20)
    {
        const fs::path path = m_Tmp.path() / name;
        EXPECT_EQ(ORVANEDISK_DiskFile_Create(m_Server, path.wstring().c_str(), bytes), 1) << name;
        return path.wstring();
    }
    // Reads each row's "ID" in order, with -1 as the fallback value when a row's ID cannot be read
    // as an integer.
    static std::vector<uint64_t> IDs(const boost::json::object& reply)
    {
        std::vector<uint64_t> ids;
        for (const auto& row : reply.at("rows").as_array())
            ids.push_back(static_cast<uint64_t>(GetJsonValueInt64(row.at("ID"), -1)));
        return ids;
    }
};

TEST_F(PersonalEditTest, AddRefusesTakenIDsNamesAndDiskPaths)
{
    const std::wstring disk = Image("alice.img");
    _personalinfo alice = Info(L"alice", L"pw", disk);
    ASSERT_EQ(m_Users.AddUser(&alice, nullptr), 0);
    EXPECT_EQ(alice.m_dwID, 1u);
    // The new user's capacity is read from the 4 MiB image file it was given.
    EXPECT_EQ(m_Users.GetUser(1)->m_DiskStatus.m_nPersonDiskCapacity, 4u << 20);

    // Refusal codes: 4 for a name already taken ignoring case, 15 for a disk path taken ignoring
    // case, 2 for an empty name.
    struct Case
    {
        _personalinfo info;
        int status;
    } cases[] = {
        {Info(L"ALICE"), 4},
        {Info(L"bob", L"pw", (m_Tmp.path() / "ALICE.IMG").wstring()), 15},
        {Info(L""), 2},
    };
    // This case asks for no particular ID, so its refusal comes from the name alone.
    cases[0].info.m_dwID = 0;
    _personalinfo sameID = Info(L"carol");
    sameID.m_dwID = 1;
    _personalinfo badTag = Info(L"dave");
    // A wrong m_dwSize makes the manager refuse the struct with 2, as it does a null pointer.
    badTag.m_dwSize = 4000;
    for (Case& c : cases)
        EXPECT_EQ(m_Users.AddUser(&c.info, nullptr), c.status);
    EXPECT_EQ(m_Users.AddUser(&sameID, nullptr), 3);
    EXPECT_EQ(m_Users.AddUser(&badTag, nullptr), 2);
    EXPECT_EQ(m_Users.AddUser(nullptr, nullptr), 2);
    // Refused adds neither store a user nor send a notice: one user, one "addpersonal".
    EXPECT_EQ(m_Users.size(), 1u);
    EXPECT_EQ(m_Sink.Count("addpersonal"), 1u);
}

TEST_F(PersonalEditTest, AddPreparesTheDiskImage)
{
    // Relative paths land in the personal folder.
    _personalinfo made = Info(L"made", L"pw", L"made.vhd");
    made.m_bNewPersonDisk = 1;
    // 8u << 20 asks for an 8 MiB new image, and the stored capacity follows the request.
    made.m_nPersonDiskCapacity = 8u << 20;
    ASSERT_EQ(m_Users.AddUser(&made, nullptr), 0);
    const fs::path madePath = m_Tmp.path() / "personal" / "made.vhd";
    EXPECT_TRUE(fs::exists(madePath));
    EXPECT_EQ(m_Users.GetUser(made.m_dwID)->m_DiskStatus.m_sPersonDisk, madePath.wstring());
    EXPECT_EQ(m_Users.GetUser(made.m_dwID)->m_DiskStatus.m_nPersonDiskCapacity, 8u << 20);

    // Nothing to make and nothing there.
    _personalinfo none = Info(L"none", L"pw", L"none.vhd");
    none.m_bNewPersonDisk = 1;
    // A new image with neither a capacity nor a copy source, and no file at the path, is refused
    // with 8.
    EXPECT_EQ(m_Users.AddUser(&none, nullptr), 8);

    // A copy comes from inside the sample folder only.
    fs::create_directories(m_Tmp.path() / "SampleDisk");
    const std::wstring outside = Image("outside.img");
    fs::copy_file(fs::path(outside), m_Tmp.path() / "SampleDisk" / "sample.img");
    _personalinfo copied = Info(L"copied", L"pw", L"copied.img");
    copied.m_bNewPersonDisk = 1;
    // The copy source is resolved inside SampleDisk, so "../outside.img" is refused with 6 and no
    // image is made.
    wstringcopy(copied.m_szPersonDiskCopyFrom, 260, L"sample.img");
    EXPECT_EQ(m_Users.AddUser(&copied, nullptr), 0);
    EXPECT_TRUE(SameBytes(m_Tmp.path() / "personal" / "copied.img", outside));
    _personalinfo escape = Info(L"escape", L"pw", L"escape.img");
    escape.m_bNewPersonDisk = 1;
    wstringcopy(escape.m_szPersonDiskCopyFrom, 260, L"../outside.img");
    EXPECT_EQ(m_Users.AddUser(&escape, nullptr), 6);
    EXPECT_FALSE(fs::exists(m_Tmp.path() / "personal" / "escape.img"));

    // A file that is no image is never replaced.
    const fs::path foreign = m_Tmp.path() / "personal" / "notes.vhd";
    WriteText(foreign, "keep me");
    const std::string before = Sha256(foreign);
    _personalinfo over = Info(L"over", L"pw", foreign.wstring());
    over.m_bNewPersonDisk = 1;
    over.m_nPersonDiskCapacity = 8u << 20;
    // Over an existing file that is no image, a new disk is refused with 7, and a copy with 6; the
    // hash check shows the file's bytes never change.
    EXPECT_EQ(m_Users.AddUser(&over, nullptr), 7);
    wstringcopy(over.m_szPersonDiskCopyFrom, 260, L"sample.img");
    EXPECT_EQ(m_Users.AddUser(&over, nullptr), 6);
    EXPECT_EQ(Sha256(foreign), before);
}

TEST_F(PersonalEditTest, SystemDiskOnABaseDiskNeedsAnOpenVHDBase)
{
    _personalinfo vmdk = Info(L"a", L"pw", L"a.vmdk");
    // m_bIsSystemDisk 2 means a system disk over a base disk: a VMDK path or no parent ID is
    // refused with 2, and a parent ID the server does not know with 12.
    vmdk.m_bIsSystemDisk = 2;
    vmdk.m_dwParentDiskID = 5;
    EXPECT_EQ(m_Users.AddUser(&vmdk, nullptr), 2);
    _personalinfo noParent = Info(L"a", L"pw", L"a.vhd");
    noParent.m_bIsSystemDisk = 2;
    EXPECT_EQ(m_Users.AddUser(&noParent, nullptr), 2);
    _personalinfo missing = noParent;
    missing.m_dwParentDiskID = 5;
    EXPECT_EQ(m_Users.AddUser(&missing, nullptr), 12);

    // Base 5 a system disk, 6 a data disk.
    for (uint32_t id : {5u, 6u})
    {
        _virdiskinfo disk;
        disk.m_dwID = id;
        disk.m_byType = DISK_FORMAT_VHD;
        disk.m_bIsSystemDisk = id == 5;
        VirDiskText::CopyFixed(disk.m_szName, L"base" + std::to_wstring(id));
        // Both bases are 32 MiB VHD images, so a child must match that size.
        VirDiskText::CopyFixed(disk.m_szDiskPath, Image("base" + std::to_string(id) + ".vhd", 32u << 20));
        ASSERT_EQ(m_Server.m_VirDiskManager.AddLun(disk, nullptr), 0);
    }
    _personalinfo dataBase = missing;
    dataBase.m_dwParentDiskID = 6;
    // A base that is a data disk counts as no usable base (12), and an existing image of another
    // size is refused with 2.
    EXPECT_EQ(m_Users.AddUser(&dataBase, nullptr), 12);
    _personalinfo otherSize = Info(L"a", L"pw", Image("small.vhd", 16u << 20));
    otherSize.m_bIsSystemDisk = 2;
    otherSize.m_dwParentDiskID = 5;
    EXPECT_EQ(m_Users.AddUser(&otherSize, nullptr), 2);

    // A new image of the base's size opens over the base.
    _personalinfo child = missing;
    child.m_bNewPersonDisk = 1;
    // A new child takes its capacity from the base (32 MiB) rather than from a request.
    ASSERT_EQ(m_Users.AddUser(&child, nullptr), 0);
    auto user = m_Users.GetUser(child.m_dwID);
    EXPECT_EQ(user->m_DiskStatus.m_nPersonDiskCapacity, 32u << 20);
    ASSERT_TRUE(user->OpenPersonalDisk());
    EXPECT_EQ(user->m_pDisk->m_nOpenKind, DISK_OPEN_USER_CHILD);
    user->Close();
    ASSERT_FALSE(user->m_pDisk->IsOpen());

    // It does not open over a data disk, from an image that is no VHD, or
    // over a closed base.
    user->m_nParentDiskID = 6;
    EXPECT_FALSE(user->OpenPersonalDisk());
    user->m_nParentDiskID = 5;
    const std::wstring vhd = user->m_DiskStatus.m_sPersonDisk;
    user->m_DiskStatus.m_sPersonDisk = Image("child.vmdk", 32u << 20);
    EXPECT_FALSE(user->OpenPersonalDisk());
    user->m_DiskStatus.m_sPersonDisk = vhd;
    m_Server.GetDisk(5, 0)->Close(false, false, nullptr);
    EXPECT_FALSE(user->OpenPersonalDisk());
    // With base 5 closed, adding over it gives 12 just like an unknown base.
    EXPECT_EQ(m_Users.AddUser(&missing, nullptr), 12);
}

TEST_F(PersonalEditTest, EditRenamesAndRekeys)
{
    const uint32_t id = Add(L"alice");
    Add(L"bob");
    std::vector<std::wstring> heard;
    m_Users.SetEditCallback([&](const _personalinfo* edited) { heard.emplace_back(edited->m_szName); });
    _personalinfo info;
    m_Users.GetUser(id)->SetUserInfo(&info);
    wstringcopy(info.m_szName, 260, L"BOB");
    // Renaming to another user's name in other case is refused with 4 and fires no edit callback.
    EXPECT_EQ(m_Users.EditUser(&info, nullptr), 4);
    wstringcopy(info.m_szName, 260, L"Carol");
    ASSERT_EQ(m_Users.EditUser(&info, nullptr), 0);
    EXPECT_EQ(heard, (std::vector<std::wstring>{L"Carol"}));
    // After the rename the old name no longer logs in and the new one does in any case; only the
    // accepted edit sends an "editpersonal" notice.
    EXPECT_FALSE(m_Users.CheckLogin(L"alice", "pw", false, 0, ""));
    EXPECT_EQ(m_Users.CheckLogin(L"cAROL", "pw", false, 0, "")->m_nID, id);
    EXPECT_EQ(m_Sink.Count("editpersonal"), 1u);
    info.m_dwID = 99;
    // An unknown ID gives 10 and ID 0 gives 2.
    EXPECT_EQ(m_Users.EditUser(&info, nullptr), 10);
    info.m_dwID = 0;
    EXPECT_EQ(m_Users.EditUser(&info, nullptr), 2);
}

TEST_F(PersonalEditTest, EditOfTheDiskPathTakesTheUserOffline)
{
    const uint32_t id = Add(L"alice");
    auto user = m_Users.GetUser(id);
    m_Users.OnlineUser_(user, 1, 0, 4);
    ASSERT_EQ(user->m_bOnline, 1);
    _personalinfo info;
    user->SetUserInfo(&info);
    wstringcopy(info.m_szPersonDisk, 260, Image("new.img"));
    boost::json::object reply;
    // Changing the disk path takes an online user offline, clears its computer ID and returns the
    // new path in the reply as UTF-8.
    ASSERT_EQ(m_Users.EditUser(&info, &reply), 0);
    EXPECT_EQ(user->m_bOnline, 0);
    EXPECT_EQ(user->m_nOnlineComputerID, 0u);
    EXPECT_EQ(reply.at("PersonDisk").as_string(), ws2utf8(Image("new.img")));
}

TEST_F(PersonalEditTest, DeleteSendsOneNoticeAndUnknownIDsAreNotFound)
{
    const uint32_t id = Add(L"alice");
    std::vector<uint32_t> deleted;
    m_Users.SetDeleteCallback([&](uint32_t d) { deleted.push_back(d); });
    EXPECT_EQ(m_Users.DelUser(99, nullptr), 10);
    // Take drains earlier notices so only the delete's notices are counted next.
    m_Sink.Take();
    EXPECT_EQ(m_Users.DelUser(id, nullptr), 0);
    auto notices = m_Sink.Take();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].command, "removepersonal");
    EXPECT_EQ(notices[0].response, "removepersonalresponse");
    EXPECT_NE(notices[0].rows.find("alice"), std::string::npos);
    EXPECT_EQ(deleted, (std::vector<uint32_t>{id}));
    EXPECT_FALSE(m_Users.GetUser(id));
    // The user's stored settings sub-item is removed as well.
    EXPECT_FALSE(m_Server.m_Option.GetSubItem(OPTSUB_Personal, id).first);
}

TEST_F(PersonalEditTest, DeletedClassMovesItsUsersToNoClass)
{
    _userclasinfo parent;
    wstringcopy(parent.m_szName, 260, L"staff");
    ASSERT_TRUE(m_Users.m_PersonalClass.AddUserClass(&parent, nullptr));
    _userclasinfo child;
    wstringcopy(child.m_szName, 260, L"night");
    child.m_dwParentId = parent.m_dwID;
    ASSERT_TRUE(m_Users.m_PersonalClass.AddUserClass(&child, nullptr));
    const uint32_t a = Add(L"a", L"pw", parent.m_dwID);
    const uint32_t b = Add(L"b", L"pw", child.m_dwID);
    const uint32_t c = Add(L"c", L"pw", 77);
    std::set<uint32_t> gone;
    // Deleting a class deletes its subclass too; users of either drop to class 0, a user of
    // unknown class 77 keeps it, and the stored row follows.
    EXPECT_TRUE(m_Users.DelUserClass(parent.m_dwID, &gone, nullptr));
    EXPECT_EQ(gone, (std::set<uint32_t>{parent.m_dwID, child.m_dwID}));
    EXPECT_EQ(m_Users.GetUser(a)->m_nTypeID, 0u);
    EXPECT_EQ(m_Users.GetUser(b)->m_nTypeID, 0u);
    EXPECT_EQ(m_Users.GetUser(c)->m_nTypeID, 77u);
    EXPECT_EQ(m_Server.m_Option.GetSubItem(OPTSUB_Personal, b).second->GetItemDataVal(CListDataPersonal::kTypeID), 0);
}

TEST_F(PersonalEditTest, BatchAddStopsAtTheFirstFailureInBothLibraries)
{
    // The second object's name is taken by the first: code 4.
    const char* batch = R"([{"Name":"one","Password":"pw"},{"Name":"ONE"},{"Name":"three"}])";
    boost::json::object reply{{"kept", 1}};
    // The batch stops at its first failure: "one" is added, "ONE" clashes and "three" is never
    // tried; the reply keeps its keys and gets no rows.
    EXPECT_EQ(m_Users.AddEditPersonals(boost::json::parse(batch), reply, true), 4);
    EXPECT_FALSE(reply.contains("rows"));
    EXPECT_TRUE(reply.contains("kept"));
    EXPECT_EQ(m_Users.size(), 1u);
    EXPECT_TRUE(m_Users.CheckLogin(L"one", "pw", false, 0, ""));

    rapidjson::Document document;
    document.Parse(R"([{"Name":"two"},{"Name":"Two"},{"Name":"four"}])");
    m_Sink.Take();
    // The rapidjson form behaves alike: "two" is added, "Two" fails, "four" is never added, and
    // only one add notice is sent.
    EXPECT_EQ(m_Users.AddEditPersonals(document, true), 4);
    EXPECT_EQ(m_Users.size(), 2u);
    EXPECT_FALSE(m_Users.CheckLogin(L"four", "x", false, 0, ""));
    EXPECT_EQ(m_Sink.Count("addpersonal"), 1u);

    boost::json::object good;
    // Elements that are not objects are skipped: 7 is ignored, "five" and "six" get IDs 3 and 4,
    // total 2; a batch with no objects or a non-array gives 2.
    EXPECT_EQ(m_Users.AddEditPersonals(boost::json::parse(R"([{"Name":"five"},7,{"Name":"six"}])"), good, true), 0);
    EXPECT_EQ(good.at("total").as_uint64(), 2u);
    EXPECT_EQ(IDs(good), (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(m_Users.AddEditPersonals(boost::json::parse("[1,2]"), good, true), 2);
    EXPECT_EQ(m_Users.AddEditPersonals(boost::json::parse("5"), good, true), 2);
}

TEST_F(PersonalEditTest, JsonEditNamesTheUserByID)
{
    const uint32_t id = Add(L"alice");
    boost::json::object reply;
    // An edit without an ID, or with an unknown one, gives 2 here, where EditUser gives 10 for an
    // unknown ID.
    EXPECT_EQ(m_Users.AddEditPersonals(boost::json::parse(R"({"Name":"x"})"), reply, false), 2);
    EXPECT_EQ(m_Users.AddEditPersonals(boost::json::parse(R"({"ID":9,"Name":"x"})"), reply, false), 2);
    // The ID may come as a string, and only the fields sent change.
    ASSERT_EQ(m_Users.AddEditPersonals(boost::json::parse(R"({"ID":"1","TypeID":3})"), reply, false), 0);
    EXPECT_EQ(m_Users.GetUser(id)->m_nTypeID, 3u);
    EXPECT_EQ(m_Users.GetUser(id)->m_sName, L"alice");  // columns not in the request stay
    EXPECT_EQ(reply.at("total").as_int64(), 1);

    rapidjson::Document document;
    // The rapidjson form accepts a lowercase "id" key and a hex string such as "0x1", while
    // 4294967295 is refused with 2.
    document.Parse(R"({"id":"0x1","Disable":1})");
    EXPECT_EQ(m_Users.AddEditPersonals(document, false), 0);
    EXPECT_EQ(m_Users.GetUser(id)->m_bDisable, 1);
    document.Parse(R"({"ID":4294967295,"Disable":0})");
    EXPECT_EQ(m_Users.AddEditPersonals(document, false), 2);
}

TEST_F(PersonalEditTest, EditManyAppliesOneObjectToEachID)
{
    for (const wchar_t* name : {L"a", L"b", L"c"})
        Add(name);
    // "IDs" overrides "ID", so the bad "x" is ignored; rows come back in ID order, 1 then 3, user
    // 2 is left alone and no row holds a password.
    boost::json::value request = boost::json::parse(R"({"IDs":"3;1","ID":"x","TypeID":6})");
    boost::json::object reply;
    ASSERT_EQ(m_Users.EditPersonalsObject(request, reply), 0);
    EXPECT_EQ(IDs(reply), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(m_Users.GetUser(1)->m_nTypeID, 6u);
    EXPECT_EQ(m_Users.GetUser(2)->m_nTypeID, 0u);
    EXPECT_EQ(m_Users.GetUser(3)->m_nTypeID, 6u);
    EXPECT_FALSE(reply.at("rows").as_array()[0].as_object().contains("Password"));

    boost::json::value missing = boost::json::parse(R"({"IDs":"2;9","TypeID":8})");
    boost::json::object kept;
    // User 2 is edited before unknown 9 fails, so its change stays, but the reply gets no rows.
    EXPECT_EQ(m_Users.EditPersonalsObject(missing, kept), 2);
    EXPECT_FALSE(kept.contains("rows"));
    EXPECT_EQ(m_Users.GetUser(2)->m_nTypeID, 8u);  // the edits before the failure stay

    rapidjson::Document document;
    document.Parse(R"({"IDs":"1;2","TypeID":4})");
    EXPECT_EQ(m_Users.EditPersonalsObject(document, document.GetAllocator()), 0);
    EXPECT_EQ(m_Users.GetUser(2)->m_nTypeID, 4u);
    document.Parse(R"({"IDs":";;","TypeID":4})");
    // A list of only separators names no user and gives 2.
    EXPECT_EQ(m_Users.EditPersonalsObject(document, document.GetAllocator()), 2);
}

class PersonalStatusListTest : public PersonalEditTest
{
protected:
    // User i (ID i + 1) is named names[i % 5] plus i / 5, in class 1 for odd i and class 2 for
    // even i, so class 1 holds the even IDs 2 to 24, twelve users.
    void SetUp() override
    {
        // Names whose order ignoring case differs from their ID order.
        const wchar_t* names[] = {L"mike", L"Zed", L"anna", L"Bob", L"carl"};
        for (int i = 0; i < 25; ++i)
            Add(std::wstring(names[i % 5]) + std::to_wstring(i / 5), L"pw", i % 2 ? 1 : 2);
    }
    // Boost and Rapid run the same query through each library's overload; the query is passed by
    // reference so a clamped PageNum is visible.
    std::vector<uint64_t> Boost(PAGE_SET_QUERY_& query, uint64_t* total = nullptr)
    {
        boost::json::object reply;
        m_Users.GetPersonalStatus(reply, &query);
        if (total)
            *total = reply.at("total").as_uint64();
        return IDs(reply);
    }
    std::vector<uint64_t> Rapid(PAGE_SET_QUERY_& query, uint64_t* total = nullptr)
    {
        rapidjson::Document reply;
        m_Users.GetPersonalStatus(reply, &query);
        std::vector<uint64_t> ids;
        for (const auto& row : reply["rows"].GetArray())
            ids.push_back(row["ID"].GetUint64());
        if (total)
            *total = reply["total"].GetUint64();
        return ids;
    }
};

TEST_F(PersonalStatusListTest, PagesAreCountedAndTheLastOneIsClamped)
{
    struct Case
    {
        const wchar_t* order;
        int32_t size;
        int32_t page;
        int64_t classID;
        std::vector<uint64_t> ids;
        uint64_t total;
        int32_t pageAfter;
    } cases[] = {
        {L"", 10, 9, -1, {21, 22, 23, 24, 25}, 25, 3},
        {L"", 10, 0, -1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 25, 1},
        {L"", 30, 5, -1, {}, 25, 5},  // direct: every row, the page left alone
        {L"Name", 10, 3, 99, {}, 0, 0},
        {L"", 5, 2, 1, {12, 14, 16, 18, 20}, 12, 2},
    };
    for (const Case& c : cases)
    {
        for (int lib = 0; lib < 2; ++lib)
        {
            PAGE_SET_QUERY_ query;
            query.OrderBy = c.order;
            query.PageSize = c.size;
            query.PageNum = c.page;
            query.ClassID = c.classID;
            uint64_t total = 0;
            std::vector<uint64_t> ids = lib ? Rapid(query, &total) : Boost(query, &total);
            if (c.size == 30)
                EXPECT_EQ(ids.size(), 25u);
            else
                EXPECT_EQ(ids, c.ids) << lib << " page " << c.page;
            EXPECT_EQ(total, c.total);
            EXPECT_EQ(query.PageNum, c.pageAfter);
        }
    }
}

TEST_F(PersonalStatusListTest, SortByNameDescendingIgnoresCase)
{
    PAGE_SET_QUERY_ query;
    // The sort column is matched ignoring case.
    query.OrderBy = L"nAmE";
    query.Desc = 1;
    query.PageSize = 6;
    // Descending: Zed4..Zed0 (IDs 22, 17, 12, 7, 2), then mike4 (21).
    EXPECT_EQ(Boost(query), (std::vector<uint64_t>{22, 17, 12, 7, 2, 21}));
    query.Desc = 0;
    query.PageNum = 1;
    // Ascending: anna0..anna4 (3, 8, 13, 18, 23), then Bob0 (4).
    EXPECT_EQ(Rapid(query), (std::vector<uint64_t>{3, 8, 13, 18, 23, 4}));
}

TEST_F(PersonalStatusListTest, SelectionByIDsSearchAndNoQuery)
{
    PAGE_SET_QUERY_ query;
    query.IDs = L"7;3;99";
    query.ClassID = 5;  // not applied when IDs are given
    uint64_t total = 0;
    // Unknown ID 99 is dropped, the rest come back in ID order, and the total counts only them.
    EXPECT_EQ(Boost(query, &total), (std::vector<uint64_t>{3, 7}));
    EXPECT_EQ(total, 2u);
    // The rapidjson form does not select by IDs.
    query.ClassID = -1;
    EXPECT_EQ(Rapid(query).size(), 25u);

    PAGE_SET_QUERY_ search;
    search.SearchKey = L"ZED";
    // The search key matches names ignoring case.
    EXPECT_EQ(Boost(search), (std::vector<uint64_t>{2, 7, 12, 17, 22}));

    boost::json::object reply;
    // With no query, every user comes back as one page.
    m_Users.GetPersonalStatus(reply, nullptr);
    EXPECT_EQ(reply.at("total").as_uint64(), 25u);
    EXPECT_EQ(reply.at("rows").as_array().size(), 25u);
}

TEST_F(PersonalEditTest, NoReplyNoticeOrLogLineCarriesAPassword)
{
    const std::string secret = "pw-Secret-77";
    const std::wstring wide = utf82ws(secret);
    _personalinfo info = Info(L"alice", wide, Image("alice.img"));
    boost::json::object replies;
    ASSERT_EQ(m_Users.AddUser(&info, &replies), 0);
    std::string seen = boost::json::serialize(replies);
    info = Info(L"bob", wide);
    ASSERT_EQ(m_Users.AddUser(&info, nullptr), 0);
    m_Users.GetUser(info.m_dwID)->SetUserInfo(&info);
    info.m_dwTypeID = 3;
    ASSERT_EQ(m_Users.EditUser(&info, nullptr), 0);
    boost::json::object batch;
    ASSERT_EQ(m_Users.AddEditPersonals(boost::json::parse(R"({"Name":"carol","Password":")" + secret + R"("})"),
                                       batch, true),
              0);
    seen += boost::json::serialize(batch);
    // The same identifier and challenge are used to build the response, so the login succeeds on
    // the password alone.
    const uint8_t id = 9;
    const std::string challenge = RandomBytes(16, 9);
    PersonalCHAPLogin_ login{"alice", CHAPResponse(wide, id, challenge), id, challenge};
    CiSCSISession session(m_Server);
    session.m_nID = 3;
    ASSERT_EQ(m_Users.CheckConnectLogin(session, login), 1);
    // RunPosted runs queued work so the log lines and notices of the login exist before the text
    // is scanned.
    RunPosted();
    m_Users.OfflineUser(1);
    // A refused login is logged: the scan below reads a log with lines in it.
    m_Users.GetUser(1)->m_DiskStatus.m_nUseCount = 1;
    login.identifier = 10;
    login.response = CHAPResponse(wide, 10, challenge);
    EXPECT_EQ(m_Users.CheckConnectLogin(session, login), 0);
    m_Users.GetUser(1)->m_DiskStatus.m_nUseCount = 0;
    RunPosted();
    ASSERT_EQ(m_Log.Count("login refused"), 1);
    ASSERT_EQ(m_Users.DelUser(2, nullptr), 0);
    PAGE_SET_QUERY_ query;
    query.PageSize = 10;
    boost::json::object status;
    m_Users.GetPersonalStatus(status, &query);
    seen += boost::json::serialize(status);

    seen += m_Sink.All();
    // The sink holds at least the add, edit and remove notices, so the scan reads real notice
    // text.
    EXPECT_GE(m_Sink.Count("addpersonal") + m_Sink.Count("editpersonal") + m_Sink.Count("removepersonal"), 4u);
    EXPECT_EQ(seen.find(secret), std::string::npos);
    EXPECT_EQ(seen.find("Password"), std::string::npos);
    EXPECT_EQ(m_Log.Text().find(secret), std::string::npos);
    // The settings file keeps it for CHAP.
    EXPECT_TRUE(m_Users.CheckLogin(L"carol", secret, false, 0, ""));
}

}  // namespace
