// The settings import from another server on a started core: the
// document is this server's own export changed in a scratch settings tree,
// as another server's would differ. Disks (an empty table deletes all,
// children first, keeping the files; a moved disk is deleted and added;
// one edited in place keeps the local last write; another path with
// children is deleted and added; disk-ID mode deletes nothing), classes
// before their members (computers and personal users), failures listed in
// order, an existing image of another capacity left byte for byte, the
// main settings' DHCP restart and password handling, and the refusals (stopped core, no document).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/api/OptionApi.h"
#include "OrvaneDiskAPI/api/PersonalApi.h"
#include "OrvaneDiskAPI/api/UserApi.h"
#include "OrvaneDiskAPI/api/UserClassApi.h"
#include "OrvaneDiskAPI/api/VirDiskApi.h"
#include "OrvaneDiskAPI/core/SettingsImport.h"
#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataBytes.h"
#include "OrvaneDll/records/ListDataDisk.h"
#include "OrvaneDll/records/ListDataPersonal.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "tests/OrvaneDiskAPI/api/ServiceApiFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

using namespace service_test;
namespace fs = boost::filesystem;

namespace
{
// Capacities in these tests are whole multiples of this; for example 32 * kMiB is 33,554,432 bytes
// and 16 * kMiB is 16,777,216.
constexpr uint64_t kMiB = 1ull << 20;

// Events of the API's listeners, in order.
std::mutex g_EventMutex;
// The listeners may be called from the core's own threads, so every read and write of this log
// goes through g_EventMutex. Entries are short texts such as "delete <kind>:<id>", so a test can
// find one with std::find and compare positions to check order.
std::vector<std::string> g_Events;
void Event(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_EventMutex);
    g_Events.push_back(text);
}
// Moves the whole log out under the lock, so each call returns only what was recorded since the
// previous call. SetUp and the tests rely on this to throw away events from earlier steps.
std::vector<std::string> TakeEvents()
{
    std::lock_guard<std::mutex> lock(g_EventMutex);
    return std::move(g_Events);
}
// Registered for both disk and computer deletes; the kind argument goes into the text, so the two
// kinds of delete cannot be confused when a test searches the log.
void OnDeleted(unsigned id, int kind, void*)
{
    Event("delete " + std::to_string(kind) + ":" + std::to_string(id));
}
void OnComputer(_userinfo* image, void*)
{
    // Reads the ID straight from the record's bytes at _userinfo::kOffID with GetU32 rather than
    // through a typed member.
    Event("computer " + std::to_string(listdata_bytes::GetU32(reinterpret_cast<uint8_t*>(image), _userinfo::kOffID)));
}
void OnPersonal(_personalinfo* user, void*)
{
    Event("personal " + std::to_string(user->m_dwID));
}
void OnClass(_userclasinfo* info, int kind, void*)
{
    Event("class " + std::to_string(kind) + ":" + std::to_string(info->m_dwID));
}

// Each test gets a fresh settings folder, a started core that listens only on loopback, and
// listeners that record every add and delete. A second scratch folder holds the tree that the test
// edits to build the document it imports.
class SettingsImport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Two free ports are written into the settings, so this core's listeners do not collide
        // with ports that other tests or processes already hold.
        ASSERT_TRUE(WriteSettings(m_Dir.path(), FreePort(), FreePort()));
        SetIscsiServerFolder(m_Dir.path());
        SetWebServerFactory(&CRecordingWeb::Make);
        ASSERT_EQ(ORVANEDISK_iSCSI_Init(), 1);
        m_Core = AcquireIscsiServer();
        ASSERT_TRUE(m_Core);
        // Both acceptors are pointed at loopback before Start, because Start is where they begin
        // listening.
        m_Core->m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        m_Core->m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        // The listeners are registered before Start. Whatever they report during start-up is
        // discarded by the TakeEvents call below.
        ORVANEDISK_VirDisk_OnDelete(&OnDeleted, nullptr);
        ORVANEDISK_User_OnDelete(&OnDeleted, nullptr);
        ORVANEDISK_User_OnAdd(&OnComputer, nullptr);
        ORVANEDISK_UserClass_OnAdd(&OnClass, nullptr);
        ORVANEDISK_Personal_OnAdd(&OnPersonal, nullptr);
        ASSERT_EQ(ORVANEDISK_iSCSI_Start(0), 1);
        // Clears both the event log and g_Heard, so a test sees only what its own steps caused.
        TakeEvents();
        g_Heard.Take();
    }
    void TearDown() override
    {
        // The fixture releases its reference before Close, so the core can actually be destroyed.
        // The teardown then allows 30 seconds for every server to be deleted.
        m_Core.reset();
        ORVANEDISK_iSCSI_Close(1);
        EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
        // The factory and folder are reset, and the logs are cleared again, so that nothing
        // carries over into the next test.
        SetWebServerFactory(nullptr);
        SetIscsiServerFolder({});
        TakeEvents();
        g_Heard.Take();
    }

    std::wstring Image(const std::string& name) const { return utf82ws(m_Dir.File(name)); }
    // Builds the request passed to the add calls. A path or name longer than kTextChars - 1
    // characters is cut at that length by wcsncpy.
    static _virdiskinfo DiskInfo(const std::wstring& path, const std::wstring& name, uint64_t capacity)
    {
        _virdiskinfo info;
        info.m_byType = 3;
        info.m_bIsSystemDisk = 1;
        info.m_bNewPersonDisk = 1;
        info.m_nCapacity = capacity;
        std::wcsncpy(info.m_szDiskPath, path.c_str(), _virdiskinfo::kTextChars - 1);
        std::wcsncpy(info.m_szName, name.c_str(), _virdiskinfo::kTextChars - 1);
        return info;
    }
    // Returns the ID that the add call writes back into info.m_dwID. A failed add is reported
    // through EXPECT with the file name, and the test carries on.
    uint32_t AddDisk(const std::string& file, uint64_t capacity = 32 * kMiB)
    {
        _virdiskinfo info = DiskInfo(Image(file), utf82ws(file), capacity);
        EXPECT_EQ(ORVANEDISK_VirDisk_Add(&info), 0) << file;
        return info.m_dwID;
    }
    // Adds the image as a child of parent through the restore add call, passing a capacity of 0
    // and setting m_dwParentID.
    uint32_t AddChild(uint32_t parent, const std::string& file)
    {
        _virdiskinfo info = DiskInfo(Image(file), utf82ws(file), 0);
        info.m_dwParentID = parent;
        EXPECT_EQ(ORVANEDISK_VirDisk_AddRestore(&info), 0) << file;
        return info.m_dwID;
    }
    // "id@path" of every local disk in walk order.
    std::string LocalDisks()
    {
        std::string text;
        // The option mutex is held for the whole walk, so the tree cannot change halfway through.
        boost::mutex::scoped_lock lock(m_Core->m_Option.m_Mutex);
        m_Core->m_Option.GetOptionSub(OPTSUB_Luns).second->for_each_all(
            [&](const std::wstring&, const TreeListItemPtr& record, const TreeListPath& path) {
                text += std::to_string(record->GetItemDataValU(1)) + "@" + path.dump() + " ";
                return true;
            });
        return text;
    }
    std::wstring LocalColumn(int section, uint32_t id, uint32_t column)
    {
        boost::mutex::scoped_lock lock(m_Core->m_Option.m_Mutex);
        const ListDataResult found = m_Core->m_Option.GetSubItem(section, id);
        return found.first ? found.second->GetItemData(column) : L"<none>";
    }

    // The document: this server's export, changed in a scratch tree.
    std::wstring Document(const std::function<void(COptionISCSI&)>& change)
    {
        // The first call passes no buffer and asks only for the length. The second call fills a
        // buffer one character longer, leaving room for the terminator, and the resize then drops
        // it. For example, a length of 1000 gives a 1001-character buffer that is cut back to
        // 1000.
        int length = 0;
        ORVANEDISK_GetOptionAsXml(nullptr, 0, &length);
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        EXPECT_EQ(ORVANEDISK_GetOptionAsXml(text.data(), length + 1, nullptr), 1);
        text.resize(static_cast<size_t>(length));
        // The export is loaded into a separate tree rooted in m_Other, so the change callback
        // edits a copy and never touches the core's live settings. That tree's lock is held
        // through the import, the change and the export.
        COptionISCSI other(m_Other.path());
        boost::mutex::scoped_lock lock(other.m_Mutex);
        CMarkup markup;
        markup.SetDoc(text);
        EXPECT_TRUE(other.Import_(markup, true));
        change(other);
        CMarkup out;
        EXPECT_TRUE(other.Export_(out, nullptr, 0, false));
        return out.GetDoc();
    }
    // The .second of the lookup result is dereferenced without checking .first; every caller
    // passes a section that the tree always has.
    static CListDataBase& Table(COptionISCSI& tree, int section) { return *tree.GetOptionSub(section).second; }
    // Column 1 holds the record ID. The other columns get the type, system flag, path, capacity
    // and name that a disk record in the document needs.
    static TreeListItemPtr DiskRecord(COptionISCSI& tree, uint32_t id, const std::wstring& path, uint64_t capacity,
                                      const std::wstring& name)
    {
        TreeListItemPtr record = Table(tree, OPTSUB_Luns).NewListDataItem();
        record->SetItemDataVal(1, id);
        record->SetItemDataVal(CListDataDisk::kType, 3);
        record->SetItemDataVal(CListDataDisk::kIsSystemDisk, 1);
        record->SetItemData(CListDataDisk::kDiskPath, path);
        record->SetItemDataValU(CListDataDisk::kCapacity, capacity);
        record->SetItemData(CListDataDisk::kName, name);
        return record;
    }
    static TreeListItemPtr ComputerRecord(COptionISCSI& tree, uint32_t id, const std::wstring& name, uint32_t classId)
    {
        TreeListItemPtr record = Table(tree, OPTSUB_Users).NewListDataItem();
        record->SetItemDataVal(1, id);
        record->SetItemData(CListDataUser::kName, name);
        record->SetItemData(CListDataUser::kIP, L"10.0.0." + std::to_wstring(id));
        record->SetItemDataVal(CListDataUser::kTypeID, classId);
        return record;
    }
    // In these tests this returns 1 when everything was applied, and 0 when anything failed or the
    // import was refused.
    int Import(const std::wstring& xml, syn_server_para& para) { return ORVANEDISK_ImportDataAsXml(xml.c_str(), &para); }
    // A file's hash is compared before and after an import to prove that an image was left byte
    // for byte.
    static std::string Sha256(const fs::path& file) { return Shell("sha256sum '" + file.string() + "'"); }

    // m_Dir holds the core's settings and every image file; m_Other holds only the scratch tree
    // used to build documents.
    CTempDir m_Dir;
    CTempDir m_Other;
    std::shared_ptr<CiSCSIServer> m_Core;
};
}  // namespace

TEST_F(SettingsImport, AnEmptyDiskTableDeletesEveryDiskChildrenFirstAndKeepsTheFiles)
{
    const uint32_t base = AddDisk("base.vhd");
    const uint32_t child = AddChild(base, "child.vhd");
    ASSERT_NE(child, 0u);
    TakeEvents();
    // The document is the server's own export with the disk table emptied. With m_bDisks set,
    // importing it must remove every local disk.
    const std::wstring xml = Document([](COptionISCSI& doc) { Table(doc, OPTSUB_Luns).clear(); });
    syn_server_para para;
    para.m_bDisks = 1;
    EXPECT_EQ(Import(xml, para), 1);
    EXPECT_EQ(LocalDisks(), "");
    const std::vector<std::string> events = TakeEvents();
    // The two positions in the event list give the order of the deletes: the child's delete must
    // come before the base's.
    const auto childAt = std::find(events.begin(), events.end(), "delete 0:" + std::to_string(child));
    const auto baseAt = std::find(events.begin(), events.end(), "delete 0:" + std::to_string(base));
    ASSERT_NE(childAt, events.end());
    ASSERT_NE(baseAt, events.end());
    EXPECT_LT(childAt, baseAt) << "children go first";
    // Deleting a disk record must leave its image file on disk.
    EXPECT_TRUE(fs::exists(m_Dir.path() / "base.vhd"));
    EXPECT_TRUE(fs::exists(m_Dir.path() / "child.vhd"));
    // The failure lists end at the first 0, so a 0 in the first slot means no disk failed.
    EXPECT_EQ(para.m_FailedDisks[0], 0u);
}

TEST_F(SettingsImport, DisksAreEditedInPlaceMovedOrRemadeAsTheirTypePathAndParentSay)
{
    const uint32_t a = AddDisk("a.vhd");
    const uint32_t b = AddDisk("b.vhd");
    const uint32_t c = AddDisk("c.vhd");
    const uint32_t cChild = AddChild(c, "c-child.vhd");
    // The hash and the local last-write value are taken first, so the test can later prove that
    // the in-place edit touched neither the image nor that column.
    const std::string aSum = Sha256(m_Dir.path() / "a.vhd");
    const std::wstring aWritten = LocalColumn(OPTSUB_Luns, a, CListDataDisk::kLastWriteTime);
    const std::wstring xml = Document([&](COptionISCSI& doc) {
        CTreeListData& luns = static_cast<CTreeListData&>(Table(doc, OPTSUB_Luns));
        // a: same type and path, a new name and another last write.
        TreeListItemPtr ra = luns.get_item_all(a).second;
        ra->SetItemData(CListDataDisk::kName, L"renamed");
        ra->SetItemDataVal(CListDataDisk::kLastWriteTime, 12345);
        // b: moved below a.
        luns.DelListData(b);
        // The path "a.b", built with '.' as the separator, places b under a and gives it another
        // image file.
        EXPECT_TRUE(luns.AddListData(TreeListPath(std::to_wstring(a) + L"." + std::to_wstring(b), L'.'),
                                     DiskRecord(doc, b, Image("b-moved.vhd"), 32 * kMiB, L"b"))
                        .first);
        // c: another path, with its child kept below it.
        luns.get_item_all(c).second->SetItemData(CListDataDisk::kDiskPath, Image("c2.vhd"));
    });
    syn_server_para para;
    para.m_bDisks = 1;
    TakeEvents();
    EXPECT_EQ(Import(xml, para), 1) << para.m_FailedDisks[0];
    EXPECT_EQ(LocalColumn(OPTSUB_Luns, a, CListDataDisk::kName), L"renamed");
    // The document carries 12345, but an edit in place keeps the local value.
    EXPECT_EQ(LocalColumn(OPTSUB_Luns, a, CListDataDisk::kLastWriteTime), aWritten) << "the local last write";
    EXPECT_EQ(Sha256(m_Dir.path() / "a.vhd"), aSum);
    const std::string disks = LocalDisks();
    EXPECT_NE(disks.find(std::to_string(b) + "@" + std::to_string(a) + "." + std::to_string(b)), std::string::npos)
        << disks;
    EXPECT_NE(disks.find(std::to_string(cChild) + "@" + std::to_string(c) + "." + std::to_string(cChild)),
              std::string::npos)
        << disks;
    EXPECT_EQ(LocalColumn(OPTSUB_Luns, c, CListDataDisk::kDiskPath), Image("c2.vhd"));
    // c2.vhd did not exist before, so the import creates it.
    EXPECT_TRUE(fs::exists(m_Dir.path() / "c2.vhd")) << "made, the old one missing";
    EXPECT_TRUE(fs::exists(m_Dir.path() / "c.vhd")) << "the old image stays";
    const std::vector<std::string> events = TakeEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "delete 0:" + std::to_string(b)), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "delete 0:" + std::to_string(c)), events.end())
        << "another path with children: deleted and added";
    // a has no delete event, which shows it was edited in place rather than deleted and added
    // again.
    EXPECT_EQ(std::find(events.begin(), events.end(), "delete 0:" + std::to_string(a)), events.end());
}

TEST_F(SettingsImport, AnExistingImageOfAnotherCapacityIsNeverReplaced)
{
    // The image exists at 16 MiB, while the document claims 64 MiB for record 9. Record 10 points
    // to a file that does not exist yet.
    ASSERT_EQ(ORVANEDISK_Create_VHD(*m_Core, Image("foreign.vhd").c_str(), 16 * kMiB), 1);
    const std::string sum = Sha256(m_Dir.path() / "foreign.vhd");
    const std::wstring xml = Document([&](COptionISCSI& doc) {
        EXPECT_TRUE(Table(doc, OPTSUB_Luns).AddListData(DiskRecord(doc, 9, Image("foreign.vhd"), 64 * kMiB, L"f")).first);
        EXPECT_TRUE(Table(doc, OPTSUB_Luns).AddListData(DiskRecord(doc, 10, Image("fresh.vhd"), 32 * kMiB, L"n")).first);
    });
    syn_server_para para;
    para.m_bDisks = 1;
    // The result is 0 because record 9 failed, but record 10 is still added: one failure does not
    // stop the others.
    EXPECT_EQ(Import(xml, para), 0);
    // The failure list reads {9, 0}: the failed ID, then the terminator.
    EXPECT_EQ(para.m_FailedDisks[0], 9u);
    EXPECT_EQ(para.m_FailedDisks[1], 0u);
    EXPECT_EQ(Sha256(m_Dir.path() / "foreign.vhd"), sum);
    EXPECT_EQ(LocalColumn(OPTSUB_Luns, 9, CListDataDisk::kName), L"<none>");
    EXPECT_EQ(LocalColumn(OPTSUB_Luns, 10, CListDataDisk::kName), L"n") << "the others still go in";

    // The same capacity is the image the record means: used as it is.
    const std::wstring same = Document([&](COptionISCSI& doc) {
        EXPECT_TRUE(Table(doc, OPTSUB_Luns).AddListData(DiskRecord(doc, 9, Image("foreign.vhd"), 16 * kMiB, L"f")).first);
    });
    // para is reused here; the import clears its failure lists before it starts.
    EXPECT_EQ(Import(same, para), 1);
    EXPECT_EQ(LocalColumn(OPTSUB_Luns, 9, CListDataDisk::kName), L"f");
    EXPECT_EQ(Sha256(m_Dir.path() / "foreign.vhd"), sum);
}

TEST_F(SettingsImport, DiskIdModeAppliesThatTreeAndDeletesNothing)
{
    const uint32_t kept = AddDisk("kept.vhd");
    const std::wstring xml = Document([&](COptionISCSI& doc) {
        Table(doc, OPTSUB_Luns).clear();
        EXPECT_TRUE(Table(doc, OPTSUB_Luns).AddListData(DiskRecord(doc, 20, Image("twenty.vhd"), 32 * kMiB, L"t")).first);
        EXPECT_TRUE(Table(doc, OPTSUB_Luns).AddListData(DiskRecord(doc, 21, Image("other.vhd"), 32 * kMiB, L"o")).first);
    });
    syn_server_para para;
    // A nonzero m_dwDiskID selects this mode. Only record 20 is applied, at root path "20". Record
    // 21 is ignored, and kept stays even though the document's table lacks it.
    para.m_bDisks = 1;  // not looked at in this mode
    para.m_dwDiskID = 20;
    EXPECT_EQ(Import(xml, para), 1);
    const std::string disks = LocalDisks();
    EXPECT_NE(disks.find(std::to_string(kept) + "@"), std::string::npos) << disks;
    EXPECT_NE(disks.find("20@20"), std::string::npos) << disks;
    EXPECT_EQ(disks.find("21@"), std::string::npos) << disks;
    // An ID the document lacks changes nothing.
    para.m_dwDiskID = 99;
    // An ID that is not in the document still returns 1, and the tree is left exactly as it was.
    EXPECT_EQ(Import(xml, para), 1);
    EXPECT_EQ(LocalDisks(), disks);
}

TEST_F(SettingsImport, ClassesComeBeforeTheirComputersAndFailuresAreListedInOrder)
{
    // Class 7 and its member pc-2 go in first. Then computers 3 to 6 all share the name "twin" and
    // are in class 0.
    const std::wstring xml = Document([&](COptionISCSI& doc) {
        TreeListItemPtr room = Table(doc, OPTSUB_UserClass).NewListDataItem();
        room->SetItemDataVal(1, 7);
        room->SetItemData(CListDataUserClass::kName, L"room");
        EXPECT_TRUE(Table(doc, OPTSUB_UserClass).AddListData(room).first);
        EXPECT_TRUE(Table(doc, OPTSUB_Users).AddListData(ComputerRecord(doc, 2, L"pc-2", 7)).first);
        // Three more under one name: the first goes in, the others fail.
        for (uint32_t id : {3u, 4u, 5u, 6u})
            EXPECT_TRUE(Table(doc, OPTSUB_Users).AddListData(ComputerRecord(doc, id, L"twin", 0)).first);
    });
    syn_server_para para;
    para.m_bUsers = 1;
    // The result is 0 because some of the "twin" computers failed.
    EXPECT_EQ(Import(xml, para), 0);
    const std::vector<std::string> events = TakeEvents();
    // The class event for ID 7 must come before the first computer event, which shows that classes
    // are applied before their members.
    const auto classAt = std::find(events.begin(), events.end(), "class 4:7");
    const auto computerAt = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("computer ", 0) == 0; });
    ASSERT_NE(classAt, events.end());
    ASSERT_NE(computerAt, events.end());
    EXPECT_LT(classAt, computerAt);
    // Only the first "twin", ID 3, goes in. The list then holds 4, 5 and 6 in document order,
    // followed by the 0 terminator.
    EXPECT_EQ(std::vector<uint32_t>(para.m_FailedUsers, para.m_FailedUsers + 4), (std::vector<uint32_t>{4, 5, 6, 0}));
    EXPECT_EQ(para.m_FailedUserClasses[0], 0u);
    // The registry gives an added computer the lowest free ID of its own.
    boost::mutex::scoped_lock lock(m_Core->m_Option.m_Mutex);
    // The computer is found by name, because its local ID need not equal the document's.
    const ListDataResult pc = Table(m_Core->m_Option, OPTSUB_Users).FindListData(CListDataUser::kName, L"pc-2");
    ASSERT_TRUE(pc.first);
    // The class reference 7 from the document is kept on the added computer.
    EXPECT_EQ(pc.second->GetItemDataVal(CListDataUser::kTypeID), 7);
}

TEST_F(SettingsImport, PersonalClassesComeBeforeThePersonalUsersThatNameThem)
{
    // Personal class 8 and a user that names it are added to the document, so the class must exist
    // before the user is applied.
    const std::wstring xml = Document([&](COptionISCSI& doc) {
        TreeListItemPtr staff = Table(doc, OPTSUB_PersonalClass).NewListDataItem();
        staff->SetItemDataVal(1, 8);
        staff->SetItemData(CListDataUserClass::kName, L"staff");
        EXPECT_TRUE(Table(doc, OPTSUB_PersonalClass).AddListData(staff).first);
        TreeListItemPtr user = Table(doc, OPTSUB_Personal).NewListDataItem();
        user->SetItemDataVal(1, 3);
        user->SetItemData(CListDataPersonal::kName, L"alice");
        user->SetItemDataVal(CListDataPersonal::kTypeID, 8);
        EXPECT_TRUE(Table(doc, OPTSUB_Personal).AddListData(user).first);
    });
    syn_server_para para;
    para.m_bPersonal = 1;
    // If the import fails, the message shows the first failed class and the first failed user.
    EXPECT_EQ(Import(xml, para), 1) << para.m_FailedPersonalClasses[0] << " " << para.m_FailedPersonals[0];
    EXPECT_EQ(para.m_FailedPersonalClasses[0], 0u);
    EXPECT_EQ(para.m_FailedPersonals[0], 0u);
    const std::vector<std::string> events = TakeEvents();
    const auto classAt = std::find(events.begin(), events.end(), "class 5:8");
    const auto userAt = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("personal ", 0) == 0; });
    ASSERT_NE(classAt, events.end());
    ASSERT_NE(userAt, events.end());
    EXPECT_LT(classAt, userAt);
    boost::mutex::scoped_lock lock(m_Core->m_Option.m_Mutex);
    ASSERT_TRUE(m_Core->m_Option.GetSubItem(OPTSUB_PersonalClass, 8).first);
    // The user is found by name; a type ID of 8 shows that the document's class reference was
    // kept.
    const ListDataResult alice = Table(m_Core->m_Option, OPTSUB_Personal).FindListData(CListDataPersonal::kName, L"alice");
    ASSERT_TRUE(alice.first);
    EXPECT_EQ(alice.second->GetItemDataVal(CListDataPersonal::kTypeID), 8) << "the user is in the class";
}

TEST_F(SettingsImport, MainSettingsRestartDhcpAndAPasswordLogsBrowsersOut)
{
    // Only the main settings are changed: the DHCP start address and the password.
    const std::wstring xml = Document([](COptionISCSI& doc) {
        doc.m_pOption->SetItemData(OPT_DHCPStartIP, L"10.0.0.50");
        doc.m_pOption->SetItemData(OPT_Password, L"imported-secret");
    });
    syn_server_para para;
    para.m_bOption = 1;
    EXPECT_EQ(Import(xml, para), 1);
    EXPECT_EQ(m_Core->GetOptionUtf8(OPT_DHCPStartIP), "10.0.0.50");
    EXPECT_TRUE(m_Core->CheckLogin(L"", L"imported-secret", false, nullptr));
    // g_Heard records what the recording web server was told. A "web password" notice shows the
    // web side learned of the new password. Waiting is needed because the notice may arrive after
    // the import returns.
    EXPECT_TRUE(WaitUntil([] {
        for (const std::string& e : g_Heard.Take())
            if (e == "web password")
                return true;
        return false;
    }));
    // The core's log must contain a DHCP restart entry.
    EXPECT_NE(ReadFolderText(m_Dir.path()).find("RestartDHCP\r\n\r\n"), std::string::npos);
}

TEST_F(SettingsImport, AFailingSaveAfterAPasswordChangeLeavesTheOldOneWorking)
{
    syn_server_para para;
    para.m_bOption = 1;
    // A first import sets a known password, "old", and must succeed.
    ASSERT_EQ(Import(Document([](COptionISCSI& doc) { doc.m_pOption->SetItemData(OPT_Password, L"old"); }), para), 1);
    const std::wstring xml = Document([](COptionISCSI& doc) { doc.m_pOption->SetItemData(OPT_Password, L"new"); });
    g_Heard.Take();
    // With RLIMIT_FSIZE set to 0, any write that grows a file fails. SIGXFSZ is ignored so the
    // process is not killed; the write returns an error instead, which makes the settings save
    // fail.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit none = old;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    const int result = Import(xml, para);
    // The limit and the handler are put back before any EXPECT, so the test framework can still
    // write its own output.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result, 0);
    // After the failed save the old password still logs in, the new one does not, and no "web
    // password" notice went out.
    EXPECT_TRUE(m_Core->CheckLogin(L"", L"old", false, nullptr));
    EXPECT_FALSE(m_Core->CheckLogin(L"", L"new", false, nullptr));
    for (const std::string& e : g_Heard.Take())
        EXPECT_NE(e, "web password");
}

TEST_F(SettingsImport, NoDocumentOrAStoppedCoreChangesNothing)
{
    const uint32_t kept = AddDisk("kept.vhd");
    syn_server_para para;
    // All four sections are switched on, and m_FailedDisks[0] is seeded with 77 so the test can
    // see the lists being cleared even when the import is refused.
    para.m_bDisks = para.m_bUsers = para.m_bOption = para.m_bPersonal = 1;
    para.m_FailedDisks[0] = 77;
    // An empty text, a bare root, a root with another name and text that is not XML are each
    // refused with 0.
    for (const wchar_t* text : {L"", L"<root>", L"<other><Settings/></other>", L"not xml at all"})
    {
        EXPECT_EQ(ORVANEDISK_ImportDataAsXml(text, &para), 0) << ws2utf8(text);
        EXPECT_EQ(para.m_FailedDisks[0], 0u) << "the lists are cleared first";
    }
    EXPECT_NE(LocalDisks().find(std::to_string(kept) + "@"), std::string::npos);

    const std::wstring empty = Document([](COptionISCSI& doc) { Table(doc, OPTSUB_Luns).clear(); });
    // Clearing m_bStarted makes the core look stopped. Had the empty disk table been applied, kept
    // would have been deleted.
    m_Core->m_bStarted = 0;
    EXPECT_EQ(ORVANEDISK_ImportDataAsXml(empty.c_str(), &para), 0);
    // The flag is set back, so the check below and TearDown work with a started core.
    m_Core->m_bStarted = 1;
    EXPECT_NE(LocalDisks().find(std::to_string(kept) + "@"), std::string::npos);
}

TEST_F(SettingsImport, AComputersExistingPersonalDiskOfAnotherCapacityIsNeverReplaced)
{
    // The computer's personal disk points to an existing 16 MiB image, but the record asks for 64
    // MiB. The import must refuse that computer and add pc-4.
    ASSERT_EQ(ORVANEDISK_Create_VHD(*m_Core, Image("pc.vhd").c_str(), 16 * kMiB), 1);
    const std::string sum = Sha256(m_Dir.path() / "pc.vhd");
    const std::wstring xml = Document([&](COptionISCSI& doc) {
        TreeListItemPtr pc = ComputerRecord(doc, 3, L"pc-3", 0);
        pc->SetItemData(CListDataUser::kPersonDisk, Image("pc.vhd"));
        pc->SetItemDataValU(CListDataUser::kPersonDiskCapacity, 64 * kMiB);
        EXPECT_TRUE(Table(doc, OPTSUB_Users).AddListData(pc).first);
        EXPECT_TRUE(Table(doc, OPTSUB_Users).AddListData(ComputerRecord(doc, 4, L"pc-4", 0)).first);
    });
    syn_server_para para;
    para.m_bUsers = 1;
    EXPECT_EQ(Import(xml, para), 0);
    // The failure list reads {3, 0}: only pc-3 failed, and its image hash is unchanged.
    EXPECT_EQ(std::vector<uint32_t>(para.m_FailedUsers, para.m_FailedUsers + 2), (std::vector<uint32_t>{3, 0}));
    EXPECT_EQ(Sha256(m_Dir.path() / "pc.vhd"), sum);
    boost::mutex::scoped_lock lock(m_Core->m_Option.m_Mutex);
    EXPECT_FALSE(Table(m_Core->m_Option, OPTSUB_Users).FindListData(CListDataUser::kName, L"pc-3").first);
    EXPECT_TRUE(Table(m_Core->m_Option, OPTSUB_Users).FindListData(CListDataUser::kName, L"pc-4").first);
}
