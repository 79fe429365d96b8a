// The core's client commands over the real client-program link (a logged-in
// test client on loopback), and its class operations over the three
// managers' lists. The core's listeners are not needed, so the fixture
// only marks the core started.
#include "tests/OrvaneDiskAPI/registry/ClientLinkFixture.h"

#include "OrvaneDiskAPI/registry/ClientCmdProcess.h"
#include "OrvaneDll/foundation/JsonSystem.h"
#include "OrvaneDiskAPI/web/PageSetQuery.h"

#include <cwchar>
#include "tests/support/NetnsPair.h"
#include "tests/support/WaitUntil.h"

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <sstream>

#include <algorithm>
#include <atomic>
#include <thread>

namespace
{
class CoreCommands : public ClientLink
{
protected:
    void SetUp() override
    {
        ClientLink::SetUp();
        // The core's commands check this flag, and StoppedCoreSendsNothing expects them to return
        // 0 once it is cleared, so it is set here in place of starting the listeners.
        m_Server.m_bStarted = 1;
    }
    void TearDown() override
    {
        // The flag is cleared before the base teardown and the job pool is joined after it, so any
        // job a test posted has finished before the fixture is gone.
        m_Server.m_bStarted = 0;
        ClientLink::TearDown();
        m_Server.GetJobPool()->join_all();
    }
    // Registers computer id under the name pc-<id> and the given MAC, then connects a test client
    // and logs it in by that MAC.
    std::shared_ptr<CTestClient> Online(uint32_t id, const wchar_t* mac)
    {
        Make(id, (L"pc-" + std::to_wstring(id)).c_str(), 0xC0A80100 + id, mac);
        std::shared_ptr<CTestClient> client = Connect();
        EXPECT_TRUE(Login(*client, mac, L"", L"", nullptr));
        // Everything the login produced is drained and taken, so a later Commands call sees only
        // messages sent after Online returns.
        Drain();
        client->Take();
        return client;
    }
    // The command messages a client got within `wait`, acknowledged.
    static std::vector<ClientReply_> Commands(CTestClient& client, size_t expected)
    {
        client.WaitCount(CLIENT_MSG_COMMAND, expected, 3000ms);
        std::this_thread::sleep_for(100ms);  // a duplicate would arrive by now
        std::vector<ClientReply_> got;
        for (ClientReply_& r : client.Take())
            if (r.code == CLIENT_MSG_COMMAND)
            {
                client.Send(CLIENT_MSG_COMMAND_ACK, 1, r.p[0]);
                got.push_back(r);
            }
        return got;
    }
    // Reads one main option under the option store's mutex, which is the same lock SetMain takes.
    int64_t MainSetting(uint32_t id)
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        return m_Server.m_Option.m_pOption->GetItemDataVal(id);
    }
    void SetMain(uint32_t id, int64_t value)
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        m_Server.m_Option.m_pOption->SetItemDataVal(id, value);
    }
};

// Builds a class record with its size set, the name copied into the fixed buffer up to kTextChars,
// and the parent ID (0 for a top-level class). The tests read the assigned ID back from m_dwID
// after AddUserClass.
_userclasinfo ClassImage(const wchar_t* name, uint32_t parent = 0)
{
    _userclasinfo info;
    info.m_dwSize = _userclasinfo::kSize;
    wstringcopy(info.m_szName, _userclasinfo::kTextChars, name);
    info.m_dwParentId = parent;
    return info;
}
}  // namespace

TEST_F(CoreCommands, EachTypeArrivesOncePerComputerAlsoForAnIdListedTwice)
{
    auto one = Online(1, L"00:11:22:33:44:01");
    auto two = Online(2, L"00:11:22:33:44:02");
    SetMain(OPT_ServerVNCListenPort, 0);
    struct Case
    {
        int type;
        uint64_t value, arrives;
    };
    // Each case gives a command type, the value passed with it, and the second parameter the
    // client must receive. For type 9 the value 7 is expected to arrive as 5500; the other types
    // arrive unchanged.
    for (const Case& c : {Case{1, 0, 0}, Case{2, 0, 0}, Case{7, 2, 2}, Case{8, 0, 0}, Case{9, 7, 5500},
                          Case{19, 3, 3}})
    {
        SCOPED_TRACE(c.type);
        // The ID list names computer 2 twice, yet each computer must get exactly one command of
        // the type.
        EXPECT_NE(m_Server.ClientCmdUsers(std::string("2;1;2"), c.type, c.value, ""), 0);
        for (CTestClient* client : {one.get(), two.get()})
        {
            // A stored mode change is followed by a request to report again (11).
            std::vector<ClientReply_> got;
            // Commands waits for at least one message, and the extra report request (11) is
            // filtered out before the count.
            for (const ClientReply_& r : Commands(*client, 1))
                if (r.p[0] != 11)
                    got.push_back(r);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].p[0], static_cast<uint64_t>(c.type));
            EXPECT_EQ(got[0].p[1], c.arrives);
        }
    }
    // Reset acts at the registry: nothing is sent, the computer goes offline.
    EXPECT_EQ(m_Server.ClientCmdUsers(std::string("1"), 3, 0, ""), 1);
    // The reset call above returned 1 and sent nothing, and the registry now shows computer 1
    // offline.
    EXPECT_FALSE(m_Reg.GetUser(1)->IsOnline());
    EXPECT_TRUE(Commands(*one, 0).empty());
}

TEST_F(CoreCommands, DelayedUpdateStoresTheDelayOnlyWhenDelivered)
{
    auto one = Online(1, L"00:11:22:33:44:01");
    std::vector<std::wstring> announced;
    // Collects each option-change announcement; only the delivered delayed update may produce one.
    m_Server.m_fnOptionChanged = [&](const std::wstring& text) { announced.push_back(text); };
    const std::string delay = R"({"ClientRebootDelayTime":60,"ClientRebootStartTime":1,"ClientRebootEndTime":5})";
    const int64_t before = MainSetting(OPT_ClientRebootDelayTime);
    // The stored delay must differ from 60 at the start, or the later check would pass without any
    // store.
    ASSERT_NE(before, 60);

    // ID 99 is not registered, so no computer is reached and the JSON times must not be stored.
    EXPECT_EQ(m_Server.ClientCmdUsers(std::string("99"), 7, 9, delay), 0);  // nobody served
    EXPECT_EQ(MainSetting(OPT_ClientRebootDelayTime), before);
    // Mode 2 does reach computer 1, yet the three stored times stay as they were and nothing is
    // announced.
    EXPECT_NE(m_Server.ClientCmdUsers(std::string("1"), 7, 2, delay), 0);  // not a delayed mode
    EXPECT_EQ(MainSetting(OPT_ClientRebootDelayTime), before);
    EXPECT_TRUE(announced.empty());

    // Mode 9 delivered to computer 1 stores all three times from the JSON (60, 1 and 5) and
    // announces the change once.
    EXPECT_NE(m_Server.ClientCmdUsers(std::string("1"), 7, 9, delay), 0);
    EXPECT_EQ(MainSetting(OPT_ClientRebootDelayTime), 60);
    EXPECT_EQ(MainSetting(OPT_ClientRebootStartTime), 1);
    EXPECT_EQ(MainSetting(OPT_ClientRebootEndTime), 5);
    EXPECT_EQ(announced.size(), 1u);
    // Saved: a fresh store over the folder reads it back.
    COptionISCSI reread(m_Dir.path());
    // A second store loaded from the same folder proves the update was written out, not only held
    // in memory.
    ASSERT_TRUE(reread.Load());
    EXPECT_EQ(reread.m_pOption->GetItemDataVal(OPT_ClientRebootDelayTime), 60);
}

TEST_F(CoreCommands, JsonFormRepliesWithTheStatusRowsOfItsComputers)
{
    auto one = Online(1, L"00:11:22:33:44:01");
    boost::json::object reply;
    // The JSON form takes the IDs as a semicolon list; "1;1" names one computer twice and must
    // yield one status row and one command.
    EXPECT_EQ(m_Server.ClientCmdUsers(boost::json::parse(R"({"IDs": "1;1", "para1": 0})"), 8, reply), 1);
    ASSERT_TRUE(reply.contains("rows"));
    ASSERT_EQ(reply.at("rows").as_array().size(), 1u);
    EXPECT_EQ(GetJsonValueInt64(reply.at("rows").as_array()[0].as_object().at("ID"), 0), 1);
    EXPECT_EQ(Commands(*one, 1).size(), 1u);
    reply = {};
    // Without IDs the call still returns 1, but it leaves the reply object untouched.
    EXPECT_EQ(m_Server.ClientCmdUsers(boost::json::parse(R"({"para1": 0})"), 8, reply), 1);  // no ID
    EXPECT_TRUE(reply.empty());
}

TEST_F(CoreCommands, StoppedCoreSendsNothing)
{
    auto one = Online(1, L"00:11:22:33:44:01");
    // Even while the core is started, an empty computer list saves no one and returns 0.
    EXPECT_EQ(m_Server.RebootSaveUsers_({}), 0);
    // From here on, every call returns 0 except DelLuns, and the client must receive nothing.
    m_Server.m_bStarted = 0;
    EXPECT_EQ(m_Server.ClientCmdUsers(std::string("1"), 8, 0, ""), 0);
    EXPECT_EQ(m_Server.ClientCmdUser_({1}, 1, 0, ""), 0);
    EXPECT_EQ(m_Server.RebootSaveUser(1), 0);
    EXPECT_EQ(m_Server.DelLuns("3", false), 1);  // DelLun's own stopped result
    _userclasinfo info = ClassImage(L"Lab");
    // Kind 4 with a valid record succeeds when the core is started, so this 0 comes from the
    // stopped flag.
    EXPECT_EQ(m_Server.AddUserClass(&info, 4), 0);
    EXPECT_EQ(m_Server.DelClasss("1", 4, nullptr), 0);
    EXPECT_TRUE(Commands(*one, 0).empty());
}

TEST_F(CoreCommands, ClassesOfEachKindGoToTheirManagersList)
{
    _userclasinfo info = ClassImage(L"Lab");
    // Kind 6 is refused, while kinds 4, 3 and 5 each add to one of the three managers' lists.
    EXPECT_EQ(m_Server.AddUserClass(&info, 6), 0);
    EXPECT_EQ(m_Server.AddUserClass(&info, 4), 1);
    // AddUserClass wrote the new ID into info, and it is kept as Lab's ID.
    const uint32_t lab = info.m_dwID;
    _userclasinfo other = ClassImage(L"LAB");
    EXPECT_EQ(m_Server.AddUserClass(&other, 4), 0);  // differs only in letter case
    other = ClassImage(L"LAB");
    EXPECT_EQ(m_Server.AddUserClass(&other, 3), 1);  // another kind's list
    other = ClassImage(L"LAB");
    EXPECT_EQ(m_Server.AddUserClass(&other, 5), 1);
    // Each list holds one class, because the case-insensitive clash was refused only inside kind
    // 4's list.
    EXPECT_EQ(m_Reg.m_UserClass.GetIndex().size(), 1u);
    EXPECT_EQ(m_Server.m_VirDiskManager.GetLunClass().GetIndex().size(), 1u);
    EXPECT_EQ(m_Server.m_PersonalManager.m_PersonalClass.GetIndex().size(), 1u);

    boost::json::object reply;
    // AddClasss takes a JSON array: Sub1 goes under Lab through _parentId, Hall is top-level, and
    // total counts both.
    EXPECT_EQ(m_Server.AddClasss(boost::json::parse(R"([{"Name": "Sub1", "_parentId": )" + std::to_string(lab) +
                                                    R"(}, {"Name": "Hall"}])"),
                                 4, reply),
              1);
    EXPECT_EQ(reply.at("total").as_uint64(), 2u);
    const auto index = m_Reg.m_UserClass.GetIndex();
    uint32_t sub = 0, hall = 0;
    // The new IDs are looked up by name in the registry's class index.
    for (const auto& [id, c] : index)
    {
        if (c.m_sName == L"Sub1")
            sub = id;
        if (c.m_sName == L"Hall")
            hall = id;
    }
    ASSERT_NE(sub, 0u);
    // Renaming Hall to lab clashes with Lab regardless of letter case.
    EXPECT_EQ(m_Server.EditClasss(boost::json::parse(R"({"ID": )" + std::to_string(hall) + R"(, "Name": "lab"})"), 4,
                                  reply),
              0);  // name taken
    _userclasinfo edit = ClassImage(L"Hall 2");
    edit.m_dwID = hall;
    // The record form renames the class given by m_dwID to a free name and returns 1.
    EXPECT_EQ(m_Server.EditUserClass(&edit, 4), 1);

    // The class and its sub-class in one list: the sub-class goes once.
    std::vector<uint32_t> deletedIds;
    // The callback records every ID that the registry's class list deletes.
    m_Reg.m_UserClass.SetDeleteCallback([&](uint32_t id) { deletedIds.push_back(id); });
    reply = {};
    const std::string ids = std::to_string(sub) + ";" + std::to_string(lab);
    // Sub1 is listed and is also removed with its parent Lab. The total is 2, and the callback
    // must see each ID once, in ascending order, as the sorted vector demands.
    EXPECT_EQ(m_Server.DelClasss(ids, 4, &reply), 1);
    EXPECT_EQ(reply.at("total").as_uint64(), 2u);
    std::vector<uint32_t> both{lab, sub};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(deletedIds, both);
    // Only the renamed Hall 2 remains in the registry's list.
    EXPECT_EQ(m_Reg.m_UserClass.GetIndex().size(), 1u);

    // An empty list: 1 with no rows; IDs naming nothing delete nothing.
    reply = {};
    // Even when nothing is deleted, the reply gets a rows array and a total.
    EXPECT_EQ(m_Server.DelClasss("", 4, &reply), 1);
    EXPECT_TRUE(reply.at("rows").as_array().empty());
    EXPECT_EQ(reply.at("total").as_uint64(), 0u);
    // A non-number, 0 and an unknown ID delete nothing, so the call returns 0. The same holds for
    // kinds 3 and 5, and the three lists keep their one class each.
    EXPECT_EQ(m_Server.DelClasss("x;0;77", 4, &reply), 0);
    EXPECT_EQ(m_Server.DelClasss("x", 3, nullptr), 0);
    EXPECT_EQ(m_Server.DelClasss("0", 5, nullptr), 0);
    EXPECT_EQ(m_Reg.m_UserClass.GetIndex().size(), 1u);
    EXPECT_EQ(m_Server.m_VirDiskManager.GetLunClass().GetIndex().size(), 1u);
    EXPECT_EQ(m_Server.m_PersonalManager.m_PersonalClass.GetIndex().size(), 1u);
    // Kind 9 is not one of the class kinds used above, and the call returns 0.
    EXPECT_EQ(m_Server.DelClasss("1", 9, nullptr), 0);
}

// The wake packets go out of the server's DHCP server in side A of a veth
// pair; a python3 listener on UDP 40000 in side B catches them.
TEST_F(CoreCommands, WakeSendsTheMagicPacketOfEachComputerOnce)
{
    CNetnsPair net;
    std::string why;
    // Create reports into why when the pair can't be made, and the test is then skipped rather
    // than failed.
    if (!net.Create(why))
        GTEST_SKIP() << why;
    // A default route through side A's veth lets packets sent from side A leave through its end of
    // the pair.
    ASSERT_EQ(::Run("ip -n " + net.NameA() + " route add default dev " + net.VethA() + " >/dev/null 2>&1"), 0);
    // The DHCP service thread is started while this thread is in namespace A, and Leave returns
    // before the checks run.
    ASSERT_TRUE(net.EnterA());
    const bool started = m_Server.GetIOServicePool()->StartStandaloneThread(m_Server.m_DhcpService, 1);
    net.Leave();
    ASSERT_TRUE(started);
    // Computer 2 carries MAC 00:11:22:33:44:55, which is the MAC the packet must repeat.
    Make(2, L"pc-2", 0x0A4D0010, L"00:11:22:33:44:55");

    const std::string out = m_Dir.File("wake.txt");
    const std::string script = std::string(ORVANE_TEST_SRC_DIR "/wake_listener.py");
    ASSERT_EQ(::Run(net.InB("python3 " + script + " " + out + " 4 2.5") + " >/dev/null 2>&1 &"), 0);
    // The listener runs in the background in side B, and the test sends only once its .ready file
    // exists, so no packet goes out before the listener.
    ASSERT_TRUE(WaitUntil([&] { return boost::filesystem::exists(out + ".ready"); }));
    // Type 0 over "2;2;99" lists computer 2 twice and an unregistered 99, and it still returns 1.
    EXPECT_EQ(m_Server.ClientCmdUsers(std::string("2;2;99"), 0, 0, ""), 1);
    ASSERT_TRUE(WaitUntil([&] { return boost::filesystem::exists(out); }, 5s));
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Three rounds of one packet for the one MAC, not one per listed ID.
    ASSERT_EQ(lines.size(), 3u);
    // A wake packet is six 0xff bytes followed by the MAC sixteen times, and each line must begin
    // with that pattern in hex.
    std::string magic = "ffffffffffff";
    for (int i = 0; i < 16; ++i)
        magic += "001122334455";
    for (const std::string& line : lines)
        EXPECT_EQ(line.substr(0, magic.size()), magic);
}

TEST_F(CoreCommands, APageBeyondTheLastIsTheLastPage)
{
    // The names pc-101 to pc-125 keep Name order equal to ID order, and the two-digit hex suffix
    // keeps the 25 MACs distinct.
    for (uint32_t id = 1; id <= 25; ++id)
    {
        wchar_t mac[32];
        std::swprintf(mac, 32, L"00:11:22:33:45:%02X", id);
        Make(id, (L"pc-" + std::to_wstring(100 + id)).c_str(), 0x0A000000 + id, mac);
    }
    PAGE_SET_QUERY_ query;
    ProcessPageSetQueryPara(boost::json::parse(R"({"PageSize": 10, "PageNum": 9, "OrderBy": "Name"})"), &query);
    boost::json::object answer;
    // Page 9 of 10-row pages over 25 computers lies past the end. The query is clamped to page 3
    // (25/10 rounded up), which holds IDs 21 to 25.
    ASSERT_TRUE(m_Reg.GetComputerStatus(answer, &query));
    EXPECT_EQ(query.PageNum, 3);
    EXPECT_EQ(GetJsonValueInt64(answer.at("total"), 0), 25);
    std::vector<int64_t> ids;
    for (const auto& row : answer.at("rows").as_array())
        ids.push_back(GetJsonValueInt64(row.as_object().at("ID"), 0));
    EXPECT_EQ(ids, (std::vector<int64_t>{21, 22, 23, 24, 25}));
}

// The caller may hold the computer's lock: the post returns at once and the
// command goes out, once, when the lock is free. A missing computer is no
// error.
TEST_F(CoreCommands, APostedCommandNeverWaitsForTheComputersLock)
{
    auto one = Online(1, L"00:11:22:33:44:01");
    SessionPtr session = m_Reg.GetUser(1);
    ASSERT_TRUE(session);
    // A null session is not treated as an error, and the call returns 1.
    EXPECT_EQ(m_Server.SendCommandToUser_Post(nullptr, 8, 0, ""), 1);
    {
        // This thread holds the computer's non-recursive mutex, so a post that locked it on the
        // spot would deadlock. The 64-character text must wait until the scope releases the lock.
        boost::mutex::scoped_lock lock(session->m_Mutex);
        EXPECT_EQ(m_Server.SendCommandToUser_Post(session, 8, 0, std::string(64, 't')), 1);
    }
    const std::vector<ClientReply_> got = Commands(*one, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].p[0], 8u);
}

// Sixteen threads at once: class additions and deletions of all three kinds
// (a class with a sub-class, deleted by its parent's ID), computer edits
// that move the computers between those classes, and status pages. Built
// with ThreadSanitizer this is the check of the class operations' locking.
TEST_F(CoreCommands, ClassChangesComputerEditsAndStatusListsAtOnce)
{
    constexpr uint32_t kComputers = 12;
    for (uint32_t id = 1; id <= kComputers; ++id)
    {
        wchar_t mac[32];
        std::swprintf(mac, 32, L"00:11:22:33:46:%02X", id);
        Make(id, (L"pc-" + std::to_wstring(id)).c_str(), 0x0A000000 + id, mac);
    }
    constexpr int kRounds = 60;
    std::atomic<int> failures{0};
    std::atomic<uint32_t> lastClass{0};
    std::vector<std::thread> threads;
    // Eight class threads run here: six use kind 4, one uses kind 3 and one uses kind 5.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const int kind = t < 6 ? 4 : (t == 6 ? 3 : 5);
            for (int i = 0; i < kRounds; ++i)
            {
                // Names are unique per thread and round, so no add can fail on a name clash.
                const std::wstring name = L"c" + std::to_wstring(t) + L"-" + std::to_wstring(i);
                _userclasinfo top = ClassImage(name.c_str());
                if (m_Server.AddUserClass(&top, kind) != 1)
                {
                    ++failures;
                    continue;
                }
                // Kind 4 IDs are published for the editor threads, and the class may already be
                // deleted by the time they use it.
                if (kind == 4)
                    lastClass = top.m_dwID;
                _userclasinfo sub = ClassImage((name + L"s").c_str(), top.m_dwID);
                failures += m_Server.AddUserClass(&sub, kind) == 1 ? 0 : 1;
                boost::json::object reply;
                // Deleting the top class by its ID must remove the sub-class too, since every list
                // has to be empty at the end.
                failures += m_Server.DelClasss(std::to_string(top.m_dwID), kind, &reply) == 1 ? 0 : 1;
            }
        });
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i)
            {
                // Two computer IDs in the range 1 to 12 vary by thread and round. For example, t=1
                // and i=2 give a=1+(5%12)=6 and b=1+(19%12)=8.
                const uint32_t a = 1 + (t * 3 + i) % kComputers, b = 1 + (t * 5 + i * 7) % kComputers;
                boost::json::value para = boost::json::parse(
                    R"({"IDs":")" + std::to_string(a) + ";" + std::to_string(b) + R"(","TypeID":)" +
                    std::to_string(lastClass.load()) + R"(,"Comment":"edit )" + std::to_string(i) + R"("})");
                boost::json::object reply;
                // lastClass may be 0 or a class already deleted, and the edit is still expected to
                // return 0.
                failures += m_Reg.EditComputersObject(para, reply) == 0 ? 0 : 1;
            }
        });
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
            {
                PAGE_SET_QUERY_ query;
                // The page size is 5 and the page is 2; total must stay 12 while classes and
                // computer edits change underneath.
                ProcessPageSetQueryPara(boost::json::parse(R"({"PageSize": 5, "PageNum": 2, "OrderBy": "Name"})"),
                                        &query);
                boost::json::object answer;
                if (!m_Reg.GetComputerStatus(answer, &query) ||
                    GetJsonValueInt64(answer.at("total"), 0) != int64_t(kComputers))
                    ++failures;
            }
        });
    for (std::thread& t : threads)
        t.join();
    // Drain runs only after every thread has joined, before the final checks.
    Drain();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(m_Reg.m_UserClass.GetIndex().empty());
    EXPECT_TRUE(m_Server.m_VirDiskManager.GetLunClass().GetIndex().empty());
    EXPECT_TRUE(m_Server.m_PersonalManager.m_PersonalClass.GetIndex().empty());
}
