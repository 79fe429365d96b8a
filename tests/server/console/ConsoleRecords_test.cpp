// The console's record lists, status tables, record changes and change
// pushes through the stand-in console: each list's sequence (marker,
// pushes, status table), the round trips of the change commands with the
// pushes the core's reports cause, the answers the edge cases name, a core
// restart's pushes in order, the settings push only for a changed program
// settings file, and every XML payload through xmllint.
#include <fstream>
#include <future>
#include <regex>

#include "OrvaneDiskAPI/api/OptionApi.h"
#include "OrvaneDiskAPI/api/UserApi.h"
#include "OrvaneDiskAPI/api/UserClassApi.h"
#include "OrvaneDiskAPI/api/VirDiskApi.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/core/WriteBack.h"
#include "OrvaneDll/foundation/Endian.h"
#include "tests/server/console/ConsoleFixture.h"

namespace fs = boost::filesystem;

namespace
{
// "command -v" exits with 0 only when xmllint is on the PATH.
bool HaveXmllint()
{
    return ::Run("command -v xmllint >/dev/null 2>&1") == 0;
}

class ConsoleRecordsTest : public ConsoleServiceTest
{
protected:
    // The payload folder must exist before any Until step names it.
    void SetUp() override
    {
        ConsoleServiceTest::SetUp();
        fs::create_directories(m_Payloads);
    }
    // Only when the test has passed and xmllint is present, every payload the peers wrote must
    // parse. This check runs before the base TearDown.
    void TearDown() override
    {
        if (!HasFailure() && HaveXmllint())
            for (fs::directory_iterator it(m_Payloads), end; it != end; ++it)
            {
                std::string out;
                EXPECT_EQ(::Run("xmllint --noout '" + it->path().string() + "' 2>&1", &out), 0)
                    << it->path().filename().string() << ": " << out;
            }
        ConsoleServiceTest::TearDown();
    }
    // Writes an XML declaration and the element, each ending in CRLF, and returns the file's path.
    std::string Xml(const std::string& name, const std::string& element)
    {
        const fs::path file = m_Dir.path() / name;
        WriteText(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + element + "\r\n");
        return file.string();
    }
    // Lines of the peer that begin with "got ", without the settings
    // pushes (16) that the core's own adapter check may cause at any time.
    static std::vector<std::string> Got(const std::string& out, bool withSettings = false)
    {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("got ", 0) == 0 && (withSettings || line.rfind("got 16 ", 0) != 0))
                lines.push_back(line.substr(4, line.rfind(' ') - 4));
        return lines;
    }
    // Builds " until <code> <p1> <payload folder>"; the peer stops at that message and stores
    // payloads there.
    std::string Until(const std::string& code, const std::string& p1) { return " until " + code + " " + p1 + " " + m_Payloads.string(); }
    // Adds a 32 MiB disk (32u << 20 = 33554432 bytes) through the API. It returns the ID that the
    // add leaves in the record.
    uint32_t AddDisk(const std::string& name)
    {
        _virdiskinfo info;
        info.m_byType = 3;
        info.m_bIsSystemDisk = 1;
        info.m_bNewPersonDisk = 1;
        info.m_nCapacity = 32u << 20;
        const std::wstring path = utf82ws((m_Dir.path() / name).string());
        // At most 259 characters are copied into the fixed path and name fields.
        std::wcsncpy(info.m_szDiskPath, path.c_str(), 259);
        std::wcsncpy(info.m_szName, utf82ws(name).c_str(), 259);
        EXPECT_EQ(ORVANEDISK_VirDisk_Add(&info), 0);
        return info.m_dwID;
    }
    // Builds a user row, converts it to its byte image and adds it as a _userinfo. It returns the
    // little-endian 32-bit ID at kOffID of that image.
    uint32_t AddComputer(const std::wstring& name, const std::wstring& ip)
    {
        // One static table is shared by all calls, only for making new rows.
        static const CListDataUser table;
        TreeListItemPtr row = table.NewListDataItem();
        row->SetItemData(CListDataUser::kName, name);
        row->SetItemData(CListDataUser::kIP, ip);
        std::vector<uint8_t> image;
        EXPECT_TRUE(CListDataUser::GetItemData(row, image));
        EXPECT_EQ(ORVANEDISK_User_Add(reinterpret_cast<_userinfo*>(image.data())), 0);
        return LoadLE32(image.data() + _userinfo::kOffID);
    }

    fs::path m_Payloads = m_Dir.path() / "payloads";
};
}  // namespace

TEST_F(ConsoleRecordsTest, ListsSendTheMarkerOnePushPerRecordAndTheStatusTable)
{
    const uint32_t disk = AddDisk("one.vhd");
    const uint32_t pc = AddComputer(L"pc-1", L"10.0.0.1");
    _userclasinfo room;
    room.m_dwID = 7;
    std::wcsncpy(room.m_szName, L"room", 259);
    // Class 7, named room, is added for each of kinds 3, 4 and 5, and each add answers 1.
    for (int kind : {3, 4, 5})
        ASSERT_EQ(ORVANEDISK_UserClass_Add(&room, kind), 1);
    const std::string d = std::to_string(disk), c = std::to_string(pc);
    struct Case
    {
        const char* request;
        const char* until;  // the last message of the answer
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"6", "18 1", {"18 2 0 0", "7 " + d + " 0 0", "18 1 0 0"}},
        {"12", "19 1", {"19 2 0 0", "13 " + c + " 0 0", "19 1 0 0"}},
        {"27", "18 5", {"28 7 0 0", "18 5 0 0"}},
        {"42", "46 1", {"46 2 0 0", "46 1 0 0"}},
        {"47", "18 5", {"48 7 0 0", "18 5 0 0"}},
        {"52", "18 5", {"53 7 0 0", "18 5 0 0"}},
        {"135", "139 1", {"139 2 0 0", "139 1 0 0"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.request);
        // "18 5" splits into code "18" and p1 "5".
        const std::string code(c.until, std::strchr(c.until, ' '));
        const std::string p1(std::strchr(c.until, ' ') + 1);
        // The lists without a status table are closed by an echoed 18.
        std::string steps = std::string("send ") + c.request + " 0";
        // The lists that end with an 18 5 echo need this send to end them.
        if (p1 == "5")
            steps += " send 18 5";
        const std::string out = Console(steps + Until(code, p1));
        EXPECT_EQ(Got(out), c.expected) << out;
    }
    // The disk's status table names it with its status columns.
    const std::string table = ReadText(m_Payloads / "002-18.xml");
    EXPECT_NE(table.find("ID=\"" + d + "\""), std::string::npos) << table;
    EXPECT_NE(table.find("Opened="), std::string::npos) << table;
}

TEST_F(ConsoleRecordsTest, RecordChangesAnswerAndTheCoresReportsArePushed)
{
    const std::string image = (m_Dir.path() / "new.vhd").string();
    const std::string add = Xml("add.xml", "<LunsSub ID=\"0\" Name=\"new\" Type=\"3\" IsSystemDisk=\"1\" NewPersonDisk=\"1\" "
                                           "Capacity=\"33554432\" DiskPath=\"" + image + "\"/>");
    std::string out = Console("rec 7 0 0 0 " + add + Until("0", "0"));
    std::vector<std::string> got = Got(out);
    ASSERT_EQ(got.size(), 2u) << out;
    EXPECT_EQ(got[0].rfind("7 ", 0), 0u) << "the add's push first: " << out;
    EXPECT_EQ(got[1], "0 0 0 0");
    // got[0] reads "7 <id> 0 0", so the ID starts at offset 2 and ends at the next space.
    const std::string id = got[0].substr(2, got[0].find(' ', 2) - 2);
    EXPECT_TRUE(fs::exists(image));

    const std::string edit = Xml("edit.xml", "<LunsSub ID=\"" + id + "\" Name=\"renamed\" Type=\"3\" IsSystemDisk=\"1\" "
                                             "Capacity=\"33554432\" DiskPath=\"" + image + "\"/>");
    const std::string child = Xml("child.xml", "<LunsSub ID=\"0\" _parentId=\"" + id + "\" Name=\"point\" DiskPath=\"" +
                                                   (m_Dir.path() / "point.vhd").string() + "\" NewPersonDisk=\"1\"/>");
    // An add of an ID that is there: the manager's status 3, number 32.
    const std::string again = Xml("again.xml", "<LunsSub ID=\"" + id + "\" Name=\"x\" Type=\"3\" IsSystemDisk=\"1\" "
                                               "Capacity=\"33554432\" DiskPath=\"" + image + "x\"/>");
    // Three changes are made in one console: an edit, an added restore point below the disk, and
    // the repeated add, which fails.
    out = Console("rec 8 0 0 0 " + edit + Until("0", "1") + " rec 26 0 0 0 " + child + Until("0", "13") +
                  " rec 7 0 0 0 " + again + Until("1", "32"));
    got = Got(out);
    // The five lines are: the edit's push, its answer 0 1, the point's push 7, its answer 0 13,
    // and the failure 1 32.
    ASSERT_EQ(got.size(), 5u) << out;
    EXPECT_EQ(got[0], "8 " + id + " 0 0");
    EXPECT_EQ(got[1], "0 1 0 0");
    EXPECT_EQ(got[2].rfind("7 ", 0), 0u) << out;
    EXPECT_EQ(got[3], "0 13 0 0");
    EXPECT_EQ(got[4], "1 32 0 0");
    const std::string point = got[2].substr(2, got[2].find(' ', 2) - 2);
    const std::string pointEdit = Xml("point.xml", "<LunsSub ID=\"" + point + "\" _parentId=\"" + id +
                                                       "\" Name=\"point2\" DiskPath=\"" +
                                                       (m_Dir.path() / "point.vhd").string() + "\"/>");
    // Editing the restore point pushes 8 for the point and answers 0 26.
    out = Console("rec 31 0 0 0 " + pointEdit + Until("0", "26"));
    EXPECT_EQ(Got(out), (std::vector<std::string>{"8 " + point + " 0 0", "0 26 0 0"})) << out;

    // Computers: 13 with param 2 = 1 answers nothing but is pushed; 14
    // answers whatever param 2 says.
    const std::string pc = Xml("pc.xml", "<UsersSub ID=\"0\" Name=\"pc-5\" IP=\"10.0.0.5\"/>");
    // The 13 with param 2 = 1 stops at its own push. The 18 5 echo that follows proves no answer
    // came between them, which leaves two lines.
    out = Console("rec 13 0 1 0 " + pc + Until("13", "-") + " send 18 5" + Until("18", "5"));
    got = Got(out);
    ASSERT_EQ(got.size(), 2u) << out;
    // The line reads "13 <id> 0 0", so the ID starts at offset 3.
    const std::string pcId = got[0].substr(3, got[0].find(' ', 3) - 3);
    const std::string pcEdit = Xml("pcedit.xml", "<UsersSub ID=\"" + pcId + "\" Name=\"pc-5b\" IP=\"10.0.0.5\"/>");
    out = Console("rec 14 0 1 0 " + pcEdit + Until("0", "4"));
    EXPECT_EQ(Got(out), (std::vector<std::string>{"14 " + pcId + " 0 0", "0 4 0 0"})) << out;

    const std::string user = Xml("user.xml", "<PersonalSub ID=\"0\" Name=\"alice\" Password=\"pw\"/>");
    out = Console("rec 43 0 0 0 " + user + Until("0", "19"));
    got = Got(out);
    ASSERT_EQ(got.size(), 2u) << out;
    EXPECT_EQ(got[0].rfind("43 ", 0), 0u) << out;
    const std::string userId = got[0].substr(3, got[0].find(' ', 3) - 3);
    const std::string userEdit = Xml("useredit.xml", "<PersonalSub ID=\"" + userId + "\" Name=\"alice\" Password=\"pw2\"/>");
    out = Console("rec 44 0 0 0 " + userEdit + Until("0", "20"));
    EXPECT_EQ(Got(out), (std::vector<std::string>{"44 " + userId + " 0 0", "0 20 0 0"})) << out;

    // Classes of the three kinds: add, edit, delete with their pushes.
    struct Kind
    {
        int add, edit, del;
        int added, edited, deleted;
        const char* element;
    };
    for (const Kind& k : {Kind{28, 29, 30, 14, 15, 16, "UserClassSub"}, Kind{48, 49, 50, 22, 23, 24, "PersonalClassSub"},
                          Kind{53, 54, 55, 27, 28, 29, "LunClassSub"}})
    {
        SCOPED_TRACE(k.add);
        // The same two file names are rewritten on every pass.
        const std::string cls = Xml("class.xml", std::string("<") + k.element + " ID=\"9\" Name=\"lab\"/>");
        const std::string clsEdit = Xml("classedit.xml", std::string("<") + k.element + " ID=\"9\" Name=\"lab2\"/>");
        const auto s = [](int v) { return std::to_string(v); };
        // The delete takes ID 9 as param 1 and has no file.
        out = Console("rec " + s(k.add) + " 0 0 0 " + cls + Until("0", s(k.added)) + " rec " + s(k.edit) + " 0 0 0 " +
                      clsEdit + Until("0", s(k.edited)) + " rec " + s(k.del) + " 9 0 0 -" + Until("0", s(k.deleted)));
        EXPECT_EQ(Got(out), (std::vector<std::string>{s(k.add) + " 9 0 0", "0 " + s(k.added) + " 0 0",
                                                      s(k.edit) + " 9 0 0", "0 " + s(k.edited) + " 0 0",
                                                      s(k.del) + " 9 0 0", "0 " + s(k.deleted) + " 0 0"}))
            << out;
    }
}

TEST_F(ConsoleRecordsTest, StatusEchoesAndFailureNumbersAreThoseOfTheirCommands)
{
    std::string out = Console("send 18 5" + Until("18", "5") + " send 46 3" + Until("46", "3"));
    EXPECT_EQ(Got(out), (std::vector<std::string>{"18 5 0 0", "46 3 0 0"})) << out;
    // Stopped: the bulk edit of every computer fails with number 4 still.
    out = Console("send 5 0" + Until("0", "8") + " rec 126 0 5 0 -" + Until("1", "-"));
    // The last line must be the failure, after the stop's own lines.
    const std::vector<std::string> got = Got(out);
    ASSERT_FALSE(got.empty()) << out;
    EXPECT_EQ(got.back(), "1 4 0 0") << out;
}

TEST_F(ConsoleRecordsTest, ACoreRestartPushesStopStartMarkersRecordsAndTheStatusTables)
{
    const uint32_t disk = AddDisk("kept.vhd");
    const uint32_t pc = AddComputer(L"pc-2", L"10.0.0.2");
    const std::string out = Console("send 25 0" + Until("139", "1"));
    std::vector<std::string> got = Got(out);
    std::vector<std::string> codes;
    // Keeps the first two fields, so "7 3 0 0" becomes "7 3".
    for (const std::string& line : got)
        codes.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    // 5 0 and the four markers ending in 2 come first, then the disk and the computer. After them
    // come 4 1 and the four markers ending in 1.
    const std::vector<std::string> expected = {"5 0",   "18 2",  "19 2",  "46 2", "139 2",
                                               "7 " + std::to_string(disk), "13 " + std::to_string(pc),
                                               "4 1",   "18 1",  "19 1",  "46 1", "139 1"};
    // The restart's own notice is sent when the start returns, while
    // status 1 is still on its way from the core's pool: it may fall
    // anywhere after the records. Everything else keeps its order.
    const auto notice = std::find(codes.begin(), codes.end(), "0 12");
    ASSERT_NE(notice, codes.end()) << out;
    codes.erase(notice);
    EXPECT_EQ(codes, expected) << out;
}

TEST_F(ConsoleRecordsTest, ASettingsChangeIsPushedOnlyWhenTheProgramSettingsFileChanged)
{
    // After the core's first adapter checks, which may store adapter
    // addresses in the settings and so report a change of their own.
    {
        // Waits for five ticks of the core before the peer listens.
        const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
        ASSERT_TRUE(core);
        ASSERT_TRUE(WaitUntil([&] { return core->m_nTickCount.load() >= 5; }, std::chrono::seconds(30)));
    }
    const fs::path log = m_Dir.path() / "peer.log";
    const std::string peer = std::string(ORVANE_SOURCE_DIR) + "/tests/support/console_peer.py";
    // The peer runs in the background, with & in the shell, and stops at the first 16.
    Shell("timeout 120 python3 '" + peer + "' 127.0.0.1 " + std::to_string(m_Server->ListenPort()) +
          " login 0" + Until("16", "-") + " > '" + log.string() + "' 2>&1 &");
    ASSERT_TRUE(WaitUntil([&] { return ReadText(log).find("login 1") != std::string::npos; }, std::chrono::seconds(30)));
    int length = 0;
    // The first call, with no buffer, only reports the length. The second fills a buffer one wider
    // than that length, which is then trimmed back to it.
    ORVANEDISK_GetOptionAsXml(nullptr, 0, &length);
    std::wstring xml(size_t(length) + 1, L'\0');
    ASSERT_EQ(ORVANEDISK_GetOptionAsXml(xml.data(), length + 1, nullptr), 1);
    xml.resize(size_t(length));
    // Nothing changes: the program settings file stays as it is.
    ASSERT_EQ(ORVANEDISK_SetOptionAsXml(xml.c_str(), nullptr), 1);
    const std::wregex element(L"<ClientVNCListenPort>[^<]*</ClientVNCListenPort>");
    ASSERT_TRUE(std::regex_search(xml, element));
    // Only ClientVNCListenPort is changed, to 5911.
    xml = std::regex_replace(xml, element, L"<ClientVNCListenPort>5911</ClientVNCListenPort>");
    ASSERT_EQ(ORVANEDISK_SetOptionAsXml(xml.c_str(), nullptr), 1);
    ASSERT_TRUE(WaitUntil([&] { return ReadText(log).find("\nopen") != std::string::npos; }, std::chrono::seconds(60)))
        << ReadText(log);
    // Exactly one 16 arrives, counting settings lines too.
    const std::vector<std::string> got = Got(ReadText(log), true);
    ASSERT_EQ(got.size(), 1u) << ReadText(log);
    const std::string pushed = ReadText(m_Payloads / "001-16.xml");
    EXPECT_NE(pushed.find("<ClientVNCListenPort>5911</ClientVNCListenPort>"), std::string::npos)
        << "the first push is the changed one";
    boost::mutex::scoped_lock lock(g_OptionMain->m_Mutex);
    EXPECT_EQ(g_OptionMain->m_pOption->GetItemDataVal(OPT_ClientVNCListenPort), 5911) << "the program's copy follows";
}

TEST_F(ConsoleRecordsTest, TwoConsolesListWhileTheApiChangesRecords)
{
    const std::string peer = std::string(ORVANE_SOURCE_DIR) + "/tests/support/console_peer.py";
    std::string steps;
    // Each of the 15 rounds lists the computers, then lists 27 and ends on the 18 5 echo.
    for (int i = 0; i < 15; ++i)
        steps += " send 12 0 until 19 1 - send 27 0 send 18 5 until 18 5 -";
    const fs::path logs[] = {m_Dir.path() / "a.log", m_Dir.path() / "b.log"};
    for (const fs::path& log : logs)
        Shell("timeout 120 python3 '" + peer + "' 127.0.0.1 " + std::to_string(m_Server->ListenPort()) + " login 0" +
              steps + " > '" + log.string() + "' 2>&1 &");
    // Changes on this thread and on another while both consoles list.
    auto changes = [&](int base) {
        for (int i = 0; i < 20; ++i)
        {
            const uint32_t id = AddComputer(L"pc-" + std::to_wstring(base + i), L"10.2." + std::to_wstring(base) +
                                                                                    L"." + std::to_wstring(i + 1));
            _userclasinfo cls;
            std::wcsncpy(cls.m_szName, (L"c" + std::to_wstring(base + i)).c_str(), 259);
            ORVANEDISK_UserClass_Add(&cls, 4);
            if (i % 2)
                ORVANEDISK_User_Delete(id);
        }
    };
    auto other = std::async(std::launch::async, changes, 100);
    changes(200);
    other.get();
    for (const fs::path& log : logs)
        EXPECT_TRUE(WaitUntil([&] { return ReadText(log).find("\nopen") != std::string::npos; },
                              std::chrono::seconds(90)))
            << ReadText(log);
    // The mirror holds what the registry holds.
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    ASSERT_TRUE(core);
    size_t mirrored = 0;
    {
        // The mirror's list is read under the service's table mutex.
        boost::recursive_mutex::scoped_lock lock(m_Server->m_TableMutex);
        mirrored = size_t(m_Server->m_ListUser.size());
    }
    EXPECT_EQ(mirrored, core->m_ConnectManager.SessionCount());
    // Two calls leave 10 computers each, so 20 remain.
    EXPECT_EQ(mirrored, 20u);
}
