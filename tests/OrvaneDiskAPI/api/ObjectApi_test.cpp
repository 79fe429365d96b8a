// The management API's object and settings families: every function's
// result without a core and on a core that is not started; the settings
// document's length protocol; a settings replace that asks for a restart,
// and one whose save fails keeping the old password; the bulk computer
// edit posted only on a started core; and on a started core the listeners
// (set twice, the second in force) with the kind of every deletion.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <regex>

#include "OrvaneDiskAPI/api/DiskCacheApi.h"
#include "OrvaneDiskAPI/api/MulticastApi.h"
#include "OrvaneDiskAPI/api/OptionApi.h"
#include "OrvaneDiskAPI/api/PersonalApi.h"
#include "OrvaneDiskAPI/api/UserApi.h"
#include "OrvaneDiskAPI/api/UserClassApi.h"
#include "OrvaneDiskAPI/api/VirDiskApi.h"
#include "OrvaneDiskAPI/core/SettingsImport.h"
#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/records/ListDataBytes.h"
#include "OrvaneDll/records/ListDataDisk.h"
#include "OrvaneDll/records/ListDataPersonal.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "tests/OrvaneDiskAPI/api/ServiceApiFixture.h"
#include "tests/support/DrainJobs.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

using namespace service_test;

namespace
{
// SetUp writes a settings file with two free ports and points the core folder at it before any
// core exists. It swaps in the recording web server and empties g_Heard, so events from an earlier
// test cannot leak in. TearDown closes the core and waits up to 30 s for every core to be deleted
// before restoring the globals, so the next test starts with no core.
class ObjectApi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must come before SetIscsiServerFolder and any init, because the core reads this file
        // when it is created.
        ASSERT_TRUE(WriteSettings(m_Dir.path(), m_nIscsiPort, m_nClientPort));
        SetIscsiServerFolder(m_Dir.path());
        SetWebServerFactory(&CRecordingWeb::Make);
        g_Heard.Take();
    }
    void TearDown() override
    {
        // Closing is asked for even when the test made no core, so a failed test cannot leave one
        // running for the next.
        ORVANEDISK_iSCSI_Close(1);
        EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
        SetWebServerFactory(nullptr);
        SetIscsiServerFolder({});
        g_Heard.Take();
    }
    // Initialises the core through the API, then rebinds both acceptors to loopback before
    // anything starts them, so a later start listens only on 127.0.0.1. It returns null when init
    // made no core; the EXPECT has already recorded that failure.
    static std::shared_ptr<CiSCSIServer> InitLoopback()
    {
        EXPECT_EQ(ORVANEDISK_iSCSI_Init(), 1);
        std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
        if (core)
        {
            core->m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
            core->m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        }
        return core;
    }
    // Uses the two-call protocol: a null buffer reports only the length, and a buffer of length +
    // 1 receives the text with its terminator. The resize then drops the terminator from the
    // returned string.
    static std::wstring SettingsXml()
    {
        int length = 0;
        ORVANEDISK_GetOptionAsXml(nullptr, 0, &length);
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        EXPECT_EQ(ORVANEDISK_GetOptionAsXml(text.data(), length + 1, nullptr), 1);
        text.resize(static_cast<size_t>(length));
        return text;
    }
    // The document with one main setting's element text replaced.
    static std::wstring WithSetting(std::wstring xml, const std::wstring& name, const std::wstring& value)
    {
        // Matches either <name>text</name> with no child element inside, or an empty <name/>. Only
        // the first match is replaced, so an element of the same name further down keeps its
        // value.
        const std::wregex element(L"<" + name + L">[^<]*</" + name + L">|<" + name + L"\\s*/>");
        // A missing element fails the test here, so that an unchanged document is not silently
        // sent as a "change".
        EXPECT_TRUE(std::regex_search(xml, element)) << ws2utf8(name);
        return std::regex_replace(xml, element, L"<" + name + L">" + value + L"</" + name + L">",
                                  std::regex_constants::format_first_only);
    }

    CTempDir m_Dir;
    // FreePort picks a port that is free when the fixture is built. SetUp writes both ports into
    // the settings.
    uint16_t m_nIscsiPort = FreePort();
    uint16_t m_nClientPort = FreePort();
};

// Every listener of the families records what it heard.
struct CHeard
{
    // Every member takes this mutex, so listeners called on other threads and the test thread can
    // share one record.
    std::mutex mutex;
    std::vector<std::string> events;
    void Add(std::string event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Moving out of the vector leaves events empty, so each Take returns only what arrived
        // since the previous one.
        return std::move(events);
    }
    bool Has(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(events.begin(), events.end(), event) != events.end();
    }
};

// The listeners format what they hear as strings that the tests compare exactly. context is the
// CHeard pointer given at registration.
void OnDeleted(unsigned id, int kind, void* context)
{
    static_cast<CHeard*>(context)->Add("delete " + std::to_string(id) + " kind " + std::to_string(kind));
}
void OnDeletedFirst(unsigned id, int, void* context)
{
    // Records a different string from OnDeleted, so any call reaching a replaced listener shows up
    // in the exact comparison at the end.
    static_cast<CHeard*>(context)->Add("first listener " + std::to_string(id));
}
void OnDisk(_virdiskinfo* info, void* context)
{
    static_cast<CHeard*>(context)->Add("disk " + std::to_string(info->m_dwID));
}
void OnComputer(_userinfo* image, void* context)
{
    // The computer record is handled as a raw byte image, so its ID is read at _userinfo::kOffID
    // through listdata_bytes rather than through a member.
    const auto* bytes = reinterpret_cast<const uint8_t*>(image);
    static_cast<CHeard*>(context)->Add("computer " + std::to_string(listdata_bytes::GetU32(bytes, _userinfo::kOffID)));
}
void OnPersonal(_personalinfo* info, void* context)
{
    static_cast<CHeard*>(context)->Add("personal " + std::to_string(info->m_dwID));
}
void OnClass(_userclasinfo* info, int kind, void* context)
{
    static_cast<CHeard*>(context)->Add("class " + std::to_string(info->m_dwID) + " kind " + std::to_string(kind));
}
void OnOption(const wchar_t* xml, void* context)
{
    static_cast<CHeard*>(context)->Add("settings " + std::to_string(std::wcslen(xml)));
}
// These three only need to exist as valid callbacks; nothing they receive is checked.
void OnStatus(_userstatus*, void*) {}
void OnDiskStatus(_viddiskstatus*, void*) {}
void OnDiskCache(_DRAVCEL_DISK_INFOSTATUS*, void*) {}

// none is the expected result with no core at all, and stopped is the expected result on an
// initialised core that has not been started.
struct CallCase
{
    const char* name;
    std::function<int()> call;
    int none;
    int stopped;
};

// The argument objects are static, so they outlive the returned lambdas. The computer image is a
// zeroed fixed-size record with only its length field set. heard is null, so any listener
// registered here gets a null context. Results are per-function codes rather than plain success
// flags: for example, VirDisk_Add gives 1 in both states here but 0 on a started core below.
std::vector<CallCase> AllCalls()
{
    static _virdiskinfo disk;
    static std::vector<uint8_t> computer = [] {
        std::vector<uint8_t> image(_userinfo::kFixedSize, 0);
        listdata_bytes::PutU32(image.data(), _userinfo::kOffLength, _userinfo::kFixedSize);
        return image;
    }();
    static _userclasinfo userClass;
    static _personalinfo personal;
    static _multicaststatus multicast;
    static syn_server_para import;
    auto* image = reinterpret_cast<_userinfo*>(computer.data());
    CHeard* const heard = nullptr;
    return {
        {"VirDisk_Add", [] { return ORVANEDISK_VirDisk_Add(&disk); }, 1, 1},
        {"VirDisk_Edit", [] { return ORVANEDISK_VirDisk_Edit(&disk); }, 1, 1},
        {"VirDisk_AddRestore", [] { return ORVANEDISK_VirDisk_AddRestore(&disk); }, 1, 1},
        {"VirDisk_EditRestore", [] { return ORVANEDISK_VirDisk_EditRestore(&disk); }, 1, 1},
        {"VirDisk_Delete", [] { return ORVANEDISK_VirDisk_Delete(5, 1); }, 1, 1},
        {"VirDisk_Restart", [] { return ORVANEDISK_VirDisk_Restart(5, 1); }, 0, 0},
        {"VirDisk_Start", [] { return ORVANEDISK_VirDisk_Start(5); }, 0, 0},
        {"VirDisk_Stop", [] { return ORVANEDISK_VirDisk_Stop(5); }, 0, 0},
        {"VirDisk_StatusGetAll", [] { return ORVANEDISK_VirDisk_StatusGetAll(&OnDiskStatus, nullptr); }, 0, 0},
        {"VirDisk_Mount", [] { return ORVANEDISK_VirDisk_Mount(5, 0x0A000005); }, 0, 0},
        {"VirDisk_Unmount", [] { return ORVANEDISK_VirDisk_Unmount(5, 0x0A000005, 0); }, 0, 0},
        {"VirDisk_SaveWriteBack", [] { return ORVANEDISK_VirDisk_SaveWriteBack(nullptr); }, 0, 0},
        {"VirDisk_CancelSaveWriteBack", [] { return ORVANEDISK_VirDisk_CancelSaveWriteBack(5, 1); }, 0, 0},
        {"VirDisk_Compress", [] { return ORVANEDISK_VirDisk_Compress(nullptr); }, 0, 0},
        {"VirDisk_CancelCompress", [] { return ORVANEDISK_VirDisk_CancelCompress(5); }, 0, 0},
        {"VirDisk_FixWin7Pro", [] { return ORVANEDISK_VirDisk_FixWin7Pro(5); }, 0, 0},
        {"VirDisk_CancelMulticast", [] { return ORVANEDISK_VirDisk_CancelMulticast(5); }, 0, 0},
        {"User_Add", [image] { return ORVANEDISK_User_Add(image); }, 1, 1},
        {"User_Edit", [image] { return ORVANEDISK_User_Edit(image); }, 1, 1},
        {"User_Delete", [] { return ORVANEDISK_User_Delete(1); }, 1, 1},
        {"AllUser_Edit", [] { return ORVANEDISK_AllUser_Edit(0, 5, 0); }, 1, 1},
        {"User_Edit_IDs", [] { return ORVANEDISK_User_Edit_IDs(L"<UsersSub ID=\"1\"/>"); }, 1, 1},
        {"User_EnableUpload", [] { return ORVANEDISK_User_EnableUpload(1, 1); }, 0, 0},
        {"User_Reset", [] { return ORVANEDISK_User_Reset(1); }, 0, 0},
        {"User_RebootSave", [] { return ORVANEDISK_User_RebootSave(1); }, 0, 0},
        {"User_StatusGetAll", [] { return ORVANEDISK_User_StatusGetAll(&OnStatus, nullptr, -1); }, 0, 0},
        {"UserClass_Add", [] { return ORVANEDISK_UserClass_Add(&userClass, 4); }, 0, 0},
        {"UserClass_Edit", [] { return ORVANEDISK_UserClass_Edit(&userClass, 4); }, 0, 0},
        {"UserClass_Delete", [] { return ORVANEDISK_UserClass_Delete(7, 4); }, 0, 0},
        {"Personal_Add", [] { return ORVANEDISK_Personal_Add(&personal); }, 1, 1},
        {"Personal_Edit", [] { return ORVANEDISK_Personal_Edit(&personal); }, 1, 1},
        {"Personal_Delete", [] { return ORVANEDISK_Personal_Delete(1); }, 1, 1},
        {"Personal_StatusGetAll", [] { return ORVANEDISK_Personal_StatusGetAll(&OnStatus, nullptr, -1); }, 0, 0},
        {"Multicast_Stop", [] { return ORVANEDISK_Multicast_Stop(); }, 0, 0},
        {"Multicast_Query", [] {
             // 47 is not the size the structure expects, so the query is refused in both states
             // before anything else is looked at.
             _multicaststatus wrong;
             wrong.m_dwSize = 47;
             return ORVANEDISK_Multicast_Query(&wrong);
         }, 0, 0},
        {"GetOptionAsXml", [] { return ORVANEDISK_GetOptionAsXml(nullptr, 0, nullptr); }, 0, 0},
        {"SetOptionAsXml", [] { return ORVANEDISK_SetOptionAsXml(L"<root/>", nullptr); }, 0, 0},
        {"UpdateOption", [] { return ORVANEDISK_UpdateOption(); }, 0, 1},
        {"ImportDataAsXml", [] { return ORVANEDISK_ImportDataAsXml(L"<root/>", &import); }, 0, 0},
        {"DiskCache_Refresh", [] { return ORVANEDISK_DiskCache_Refresh(); }, 0, 0},
        {"DiskCache_Edit", [] { return ORVANEDISK_DiskCache_Edit(nullptr); }, 0, 0},
        {"DiskCache_Start", [] { return ORVANEDISK_DiskCache_Start(1); }, 0, 0},
        {"DiskCache_Stop", [] { return ORVANEDISK_DiskCache_Stop(1); }, 0, 0},
        {"DiskCache_DriverInstall", [] { return ORVANEDISK_DiskCache_DriverInstall(); }, 0, 0},
        {"DiskCache_DriverUninstall", [] { return ORVANEDISK_DiskCache_DriverUninstall(); }, 0, 0},
        {"DiskCache_OnAdd", [heard] { return ORVANEDISK_DiskCache_OnAdd(&OnDiskCache, heard); }, 0, 0},
        {"DiskCache_OnEdit", [heard] { return ORVANEDISK_DiskCache_OnEdit(&OnDiskCache, heard); }, 0, 0},
        {"DiskCache_OnUpdate", [heard] { return ORVANEDISK_DiskCache_OnUpdate(&OnDiskCache, heard); }, 0, 0},
        {"DiskCache_OnDelete", [heard] { return ORVANEDISK_DiskCache_OnDelete(&OnDeleted, heard); }, 0, 0},
        {"VirDisk_OnAdd", [heard] { return ORVANEDISK_VirDisk_OnAdd(&OnDisk, heard); }, 0, 1},
        {"VirDisk_OnEdit", [heard] { return ORVANEDISK_VirDisk_OnEdit(&OnDisk, heard); }, 0, 1},
        {"VirDisk_OnDelete", [heard] { return ORVANEDISK_VirDisk_OnDelete(&OnDeleted, heard); }, 0, 1},
        {"User_OnAdd", [heard] { return ORVANEDISK_User_OnAdd(&OnComputer, heard); }, 0, 1},
        {"User_OnEdit", [heard] { return ORVANEDISK_User_OnEdit(&OnComputer, heard); }, 0, 1},
        {"User_OnDelete", [heard] { return ORVANEDISK_User_OnDelete(&OnDeleted, heard); }, 0, 1},
        {"User_Online", [heard] { return ORVANEDISK_User_Online(&OnStatus, heard); }, 0, 1},
        {"Personal_OnAdd", [heard] { return ORVANEDISK_Personal_OnAdd(&OnPersonal, heard); }, 0, 1},
        {"Personal_OnEdit", [heard] { return ORVANEDISK_Personal_OnEdit(&OnPersonal, heard); }, 0, 1},
        {"Personal_OnDelete", [heard] { return ORVANEDISK_Personal_OnDelete(&OnDeleted, heard); }, 0, 1},
        {"Personal_Online", [heard] { return ORVANEDISK_Personal_Online(&OnStatus, heard); }, 0, 1},
        {"UserClass_OnAdd", [heard] { return ORVANEDISK_UserClass_OnAdd(&OnClass, heard); }, 0, 1},
        {"UserClass_OnEdit", [heard] { return ORVANEDISK_UserClass_OnEdit(&OnClass, heard); }, 0, 1},
        {"UserClass_OnDelete", [heard] { return ORVANEDISK_UserClass_OnDelete(&OnDeleted, heard); }, 0, 1},
        {"SetOption_OnChange", [heard] { return ORVANEDISK_SetOption_OnChange(&OnOption, heard); }, 0, 1},
    };
}
}  // namespace

// The same table runs twice: first with no core, then after InitLoopback without a start, so each
// function's guard for both states is pinned down.
TEST_F(ObjectApi, EveryFunctionGivesItsNoCoreAndStoppedResult)
{
    for (const CallCase& c : AllCalls())
        EXPECT_EQ(c.call(), c.none) << "no core: " << c.name;
    ASSERT_TRUE(InitLoopback());
    for (const CallCase& c : AllCalls())
        EXPECT_EQ(c.call(), c.stopped) << "stopped: " << c.name;
}

// The caller learns the length from a null buffer and then passes length + 1. This test also
// checks the smaller sizes.
TEST_F(ObjectApi, SettingsDocumentLengthThenBufferOfLengthPlusOne)
{
    int length = -1;
    EXPECT_EQ(ORVANEDISK_GetOptionAsXml(nullptr, 0, &length), 0);
    // With no core the length output keeps its -1 seed.
    EXPECT_EQ(length, -1) << "no core writes nothing";
    ASSERT_TRUE(InitLoopback());

    EXPECT_EQ(ORVANEDISK_GetOptionAsXml(nullptr, 0, &length), 0);
    ASSERT_GT(length, 100);
    // Two spare slots filled with '#': slot length must receive the terminator, and slot length +
    // 1 must still hold '#' afterwards.
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 2, L'#');
    EXPECT_EQ(ORVANEDISK_GetOptionAsXml(buffer.data(), length + 1, nullptr), 1);
    EXPECT_EQ(buffer[static_cast<size_t>(length)], L'\0');
    EXPECT_EQ(buffer[static_cast<size_t>(length) + 1], L'#') << "nothing past the given size";
    const std::wstring text(buffer.data());
    EXPECT_EQ(text.size(), static_cast<size_t>(length));
    EXPECT_NE(text.find(L"<iSCSIPort>"), std::wstring::npos);
    EXPECT_NE(text.rfind(L"</root>"), std::wstring::npos);

    // Exactly the length: the text without its terminator, and 0.
    std::vector<wchar_t> exact(static_cast<size_t>(length) + 1, L'#');
    int again = 0;
    // With exactly length slots the result is 0, the same length is reported again, and all length
    // characters are written with no terminator.
    EXPECT_EQ(ORVANEDISK_GetOptionAsXml(exact.data(), length, &again), 0);
    EXPECT_EQ(again, length);
    EXPECT_EQ(std::wstring(exact.data(), static_cast<size_t>(length)), text);
    EXPECT_EQ(exact[static_cast<size_t>(length)], L'#');
    // Shorter still: the first characters only.
    std::vector<wchar_t> little(8, L'#');
    // With 5 slots only the first 5 characters are copied and the result is 0; slot 5 stays '#'.
    EXPECT_EQ(ORVANEDISK_GetOptionAsXml(little.data(), 5, nullptr), 0);
    EXPECT_EQ(std::wstring(little.data(), 5), text.substr(0, 5));
    EXPECT_EQ(little[5], L'#');
}

// A changed listener port sets restart to 1, takes effect in the core's settings, reaches the
// file, and produces exactly one report to the settings listener.
TEST_F(ObjectApi, ReplacingTheListenerPortAsksForARestartAndIsSavedAndReported)
{
    const std::shared_ptr<CiSCSIServer> core = InitLoopback();
    ASSERT_TRUE(core);
    CHeard heard;
    ASSERT_EQ(ORVANEDISK_SetOption_OnChange(&OnOption, &heard), 1);
    const uint16_t newPort = FreePort();
    int restart = -1;
    EXPECT_EQ(ORVANEDISK_SetOptionAsXml(WithSetting(SettingsXml(), L"iSCSIPort", std::to_wstring(newPort)).c_str(),
                                        &restart),
              1);
    EXPECT_EQ(restart, 1);
    EXPECT_EQ(core->GetOptionVal(OPT_iSCSIPort), newPort);
    EXPECT_EQ(heard.Take().size(), 1u) << "one settings report";
    {
        // A separate core reads the same folder, so the port is checked in the saved file and not
        // in memory.
        CiSCSIServer reader(m_Dir.path());
        ASSERT_TRUE(reader.m_Option.Load());
        EXPECT_EQ(reader.GetOptionVal(OPT_iSCSIPort), newPort) << "saved";
    }
    // The same document again changes nothing and asks for nothing.
    EXPECT_EQ(ORVANEDISK_SetOptionAsXml(SettingsXml().c_str(), &restart), 1);
    // The document now matches the settings, so nothing changed and restart comes back 0.
    EXPECT_EQ(restart, 0);
    // Not a settings document: 0, nothing reported.
    EXPECT_EQ(ORVANEDISK_SetOptionAsXml(L"<other><x/></other>", &restart), 0);
    // A truncated document fails as well, just like one with the wrong root.
    EXPECT_EQ(ORVANEDISK_SetOptionAsXml(L"<root><Settings>", &restart), 0);
    heard.Take();
}

// The old password is set first, and the test waits until the recording web server has recorded
// something. It then empties g_Heard, so only events from the failing replace remain.
TEST_F(ObjectApi, APasswordWhoseSaveFailsIsNotTheOneInForce)
{
    const std::shared_ptr<CiSCSIServer> core = InitLoopback();
    ASSERT_TRUE(core);
    ASSERT_EQ(ORVANEDISK_SetOptionAsXml(WithSetting(SettingsXml(), L"Password", L"old-secret").c_str(), nullptr), 1);
    ASSERT_TRUE(WaitUntil([] { return g_Heard.Count() > 0; }));
    g_Heard.Take();
    const std::wstring changed = WithSetting(SettingsXml(), L"Password", L"new-secret");

    // No file may grow while the save runs.
    rlimit old{};
    // A soft RLIMIT_FSIZE of 0 makes any write that grows a file fail. SIGXFSZ is ignored so that
    // this failure reaches the save as an error instead of ending the process. Both are restored
    // straight after the call, before any check, so later file writes work again.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit none = old;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    const int result = ORVANEDISK_SetOptionAsXml(changed.c_str(), nullptr);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    // The failed save must leave the old password in memory and for login, and must not tell the
    // web server that the password changed.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(core->GetOptionUtf8(OPT_Password), "old-secret");
    EXPECT_TRUE(core->CheckLogin(L"", L"old-secret", false, nullptr));
    EXPECT_FALSE(core->CheckLogin(L"", L"new-secret", false, nullptr));
    for (const std::string& event : g_Heard.Take())
        EXPECT_NE(event, "web password") << "browsers are not logged out for a password not in force";
}

TEST_F(ObjectApi, BulkComputerEditIsPostedOnlyOnAStartedCore)
{
    const std::shared_ptr<CiSCSIServer> core = InitLoopback();
    ASSERT_TRUE(core);
    // The job pool's thread must run for posted edits to be carried out; DrainJobPool then waits
    // for whatever was posted.
    core->GetJobPool()->StartIOThread();
    for (uint32_t id : {1u, 2u})
    {
        static const CListDataUser table;
        TreeListItemPtr row = table.NewListDataItem();
        row->SetItemDataVal(1, id);
        row->SetItemData(CListDataUser::kName, L"pc-" + std::to_wstring(id));
        row->SetItemData(CListDataUser::kIP, L"10.0.0." + std::to_wstring(id));
        std::vector<uint8_t> image;
        ASSERT_TRUE(CListDataUser::GetItemData(row, image));
        // AddUser reports success with 0 here.
        ASSERT_EQ(core->m_ConnectManager.AddUser(image, nullptr), 0);
    }
    const wchar_t* edit = L"<UsersSub ID=\"1;2\" Comment=\"edited\"/>";
    // Reads each computer's comment from its live session, under that session's mutex, and joins
    // the comments with ';'. Two edited computers therefore give "edited;edited;".
    auto comments = [&] {
        std::string text;
        for (uint32_t id : {1u, 2u})
        {
            const SessionPtr pc = core->m_ConnectManager.GetUser(id);
            boost::mutex::scoped_lock lock(pc->m_Mutex);
            std::vector<uint8_t> image;
            pc->SetUserInfo(image);
            static const CListDataUser table;
            TreeListItemPtr row = table.NewListDataItem();
            CListDataUser::SetItemData(row, image);
            text += ws2utf8(row->GetItemData(CListDataUser::kComment)) + ";";
        }
        return text;
    };
    const std::string before = comments();

    // On a core not marked started the call returns 1 and posts nothing. Setting m_bStarted and
    // draining afterwards proves that no job was waiting.
    EXPECT_EQ(ORVANEDISK_User_Edit_IDs(edit), 1);
    // Marked started after the call: a posted edit would now apply.
    core->m_bStarted = 1;
    DrainJobPool(*core);
    EXPECT_EQ(comments(), before) << "nothing was posted while stopped";

    // Once started, the call returns 0, and after the drain the one ID list "1;2" has edited both
    // computers.
    EXPECT_EQ(ORVANEDISK_User_Edit_IDs(edit), 0);
    DrainJobPool(*core);
    EXPECT_EQ(comments(), "edited;edited;");
    // Puts back the stopped state that the test set by hand.
    core->m_bStarted = 0;
}

TEST_F(ObjectApi, OnAStartedCoreTheSecondListenersHearEveryDeletionWithItsKind)
{
    ASSERT_TRUE(InitLoopback());
    CHeard heard;
    // The first deletion listeners are replaced by the second ones.
    ASSERT_EQ(ORVANEDISK_VirDisk_OnDelete(&OnDeletedFirst, &heard), 1);
    ASSERT_EQ(ORVANEDISK_User_OnDelete(&OnDeletedFirst, &heard), 1);
    ASSERT_EQ(ORVANEDISK_Personal_OnDelete(&OnDeletedFirst, &heard), 1);
    ASSERT_EQ(ORVANEDISK_UserClass_OnDelete(&OnDeletedFirst, &heard), 1);
    for (auto set : {&ORVANEDISK_VirDisk_OnDelete, &ORVANEDISK_User_OnDelete, &ORVANEDISK_Personal_OnDelete,
                     &ORVANEDISK_UserClass_OnDelete})
        ASSERT_EQ(set(&OnDeleted, &heard), 1);
    ASSERT_EQ(ORVANEDISK_VirDisk_OnAdd(&OnDisk, &heard), 1);
    ASSERT_EQ(ORVANEDISK_User_OnAdd(&OnComputer, &heard), 1);
    ASSERT_EQ(ORVANEDISK_Personal_OnAdd(&OnPersonal, &heard), 1);
    ASSERT_EQ(ORVANEDISK_UserClass_OnAdd(&OnClass, &heard), 1);
    // The adds and deletions below run on a started core, which is the state in which these
    // listeners were registered to hear them.
    ASSERT_EQ(ORVANEDISK_iSCSI_Start(0), 1);

    _virdiskinfo disk;
    disk.m_byType = 3;
    disk.m_bNewPersonDisk = 1;
    disk.m_nCapacity = 64ull << 20;
    const std::wstring path = utf82ws(m_Dir.File("data.vhd"));
    // At most kTextChars - 1 characters are copied, so the last slot of each text field is never
    // written.
    std::wcsncpy(disk.m_szDiskPath, path.c_str(), _virdiskinfo::kTextChars - 1);
    std::wcsncpy(disk.m_szName, L"data", _virdiskinfo::kTextChars - 1);
    // On a started core a successful add returns 0 and writes the new ID back into the structure.
    ASSERT_EQ(ORVANEDISK_VirDisk_Add(&disk), 0);
    ASSERT_NE(disk.m_dwID, 0u);
    EXPECT_TRUE(heard.Has("disk " + std::to_string(disk.m_dwID)));

    static const CListDataUser table;
    TreeListItemPtr row = table.NewListDataItem();
    row->SetItemData(CListDataUser::kName, L"pc-9");
    row->SetItemData(CListDataUser::kIP, L"10.0.0.9");
    std::vector<uint8_t> computer;
    ASSERT_TRUE(CListDataUser::GetItemData(row, computer));
    ASSERT_EQ(ORVANEDISK_User_Add(reinterpret_cast<_userinfo*>(computer.data())), 0);
    const uint32_t computerId = listdata_bytes::GetU32(computer.data(), _userinfo::kOffID);
    ASSERT_NE(computerId, 0u) << "the new ID is written back";
    EXPECT_TRUE(heard.Has("computer " + std::to_string(computerId)));

    _personalinfo user;
    std::wcsncpy(user.m_szName, L"alice", _personalinfo::kTextChars - 1);
    ASSERT_EQ(ORVANEDISK_Personal_Add(&user), 0);
    ASSERT_NE(user.m_dwID, 0u);

    // The same ID 7 is added under each of the three kinds. Every add returns 1 and is heard with
    // its own kind.
    for (int kind : {3, 4, 5})
    {
        _userclasinfo userClass;
        userClass.m_dwID = 7;
        std::wcsncpy(userClass.m_szName, L"room", _userclasinfo::kTextChars - 1);
        ASSERT_EQ(ORVANEDISK_UserClass_Add(&userClass, kind), 1) << kind;
        EXPECT_TRUE(heard.Has("class 7 kind " + std::to_string(kind)));
    }
    // Drops the add events, so the comparison below sees only the deletions.
    heard.Take();

    // The second argument 0 asks for the image file to be kept; the existence check further down
    // holds the test to that.
    EXPECT_EQ(ORVANEDISK_VirDisk_Delete(disk.m_dwID, 0), 0);
    EXPECT_EQ(ORVANEDISK_User_Delete(computerId), 0);
    EXPECT_EQ(ORVANEDISK_Personal_Delete(user.m_dwID), 0);
    EXPECT_EQ(ORVANEDISK_UserClass_Delete(7, 3), 1);
    EXPECT_EQ(ORVANEDISK_UserClass_Delete(7, 4), 1);
    EXPECT_EQ(ORVANEDISK_UserClass_Delete(7, 5), 1);
    // One event per deletion, in call order, each carrying its kind: disk 0, computer 1, personal
    // 2, and each class its own kind.
    EXPECT_EQ(heard.Take(), (std::vector<std::string>{
                                "delete " + std::to_string(disk.m_dwID) + " kind 0",
                                "delete " + std::to_string(computerId) + " kind 1",
                                "delete " + std::to_string(user.m_dwID) + " kind 2",
                                "delete 7 kind 3",
                                "delete 7 kind 4",
                                "delete 7 kind 5",
                            }));
    EXPECT_TRUE(boost::filesystem::exists(m_Dir.path() / "data.vhd")) << "deleteFile 0 keeps the image";
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    // The settings mutex is held while the class list is read, the same way the import path holds
    // it while it changes the settings.
    boost::mutex::scoped_lock lock(core->m_Option.m_Mutex);
    // Deleting class 7 under every kind leaves no user class with ID 7 in the core's settings.
    EXPECT_FALSE(core->m_Option.GetSubItem(OPTSUB_UserClass, 7).first);
}
