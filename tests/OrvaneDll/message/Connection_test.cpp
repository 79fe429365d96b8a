// The console link against the independent python peer on loopback, in its
// unpadded framing: frames both ways, the free list of sent messages, the
// silent closes, broadcasts to logged-in consoles and the stop of all.
#include "OrvaneDll/message/Connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <rapidjson/document.h>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/md5.h"
#include "OrvaneDll/message/ConnectionClient.h"
#include "OrvaneDll/message/ConnectionManager.h"
#include "OrvaneDll/message/ConsoleHandler.h"
#include "tests/support/TestSupport.h"

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace
{
// One handled frame: its command, param1 and param4 read big-endian from the header, and the text
// as the service gets it.
struct Got_
{
    uint16_t command;
    uint64_t p1;
    uint64_t p4;
    std::string text;
};

class CTestConsole : public CConsoleHandler
{
public:
    // Called on the io thread while the test thread reads, so it takes the lock; returning false
    // makes the link close, as the refusing case in BadFrames expects.
    bool handle_message(CConnectionClient* client, CMessage& msg) override
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        m_Got.push_back({msg.GetCommand(), LoadBE64(&msg.m_Head[msg_head::kParam1]),
                         LoadBE64(&msg.m_Head[msg_head::kParam4]), msg.GetActualText_S()});
        return m_bAccept;
    }
    std::vector<Got_> Got()
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        return m_Got;
    }
    std::mutex m_Mx;
    std::vector<Got_> m_Got;
    // Atomic because the test thread flips it between cases while the io thread reads it.
    std::atomic<bool> m_bAccept{true};
};

// Counts the closes that found the link open and notes the thread of the last.
class CCountingClient : public CConnectionClient
{
public:
    using CConnectionClient::CConnectionClient;
    void Close() override
    {
        // Only a close that finds the link open is counted, so later closes from failed reads on a
        // closed link leave m_nCloses at 1.
        if (IsOpen())
        {
            ++m_nCloses;
            std::lock_guard<std::mutex> guard(m_Mx);
            m_CloseThread = std::this_thread::get_id();
        }
        CConnectionClient::Close();
    }
    std::thread::id CloseThread()
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        return m_CloseThread;
    }
    // Must be set before the link starts sending for the limit to apply to its queue.
    void SetQueueLimit(uint64_t bytes) { m_nSendQueueLimit = bytes; }
    std::atomic<int> m_nCloses{0};
    std::mutex m_Mx;
    std::thread::id m_CloseThread;
};
using ClientPtr = std::shared_ptr<CCountingClient>;

class CPeer
{
public:
    void Start(uint16_t port, const std::string& mode)
    {
        const std::string script = std::string(ORVANE_TEST_SRC_DIR) + "/message_peer.py";
        const std::string python = boost::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        m_Thread = std::thread([this, python, script, port, mode] {
            // Runs the peer script with `-u`, the port and the mode; stdout and stderr are
            // captured together as one string.
            m_Output = Shell(python + " '" + script + "' -u " + std::to_string(port) + " " + mode + " 2>&1");
        });
    }
    std::vector<std::string> Lines()
    {
        // Waits for the peer to exit; after one join the thread is no longer joinable, so later
        // calls just re-split the kept output.
        if (m_Thread.joinable())
            m_Thread.join();
        std::vector<std::string> lines;
        std::istringstream in(m_Output);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Joins first, because destroying a still joinable std::thread would end the program.
    ~CPeer() { Lines(); }

private:
    std::thread m_Thread;
    std::string m_Output;
};

template <class Pred>
bool PollFor(Pred pred)
{
    // Up to 2000 checks 5 ms apart, about 10 s, with one last check after.
    for (int i = 0; i < 2000; ++i)
    {
        if (pred())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

std::string Md5(const std::string& bytes)
{
    MD5 digest(bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::string hex = digest.hex_digest();
    for (char& c : hex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

class ConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Logs go to the temp dir so AllLog can read every file written.
        ASSERT_TRUE(m_Log.StartLog(m_Dir.path(), L"console"));
        m_Acceptor.open(tcp::v4());
        // Port 0 lets the system pick a free loopback port, which Connect reads back.
        m_Acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        m_Acceptor.listen();
        // The work guard keeps run() from returning while no handler is pending, until TearDown
        // resets it.
        m_Thread = std::thread([this] { m_Io.run(); });
    }
    void TearDown() override
    {
        // Closing the links first lets the peers see the end and exit; their output is then
        // collected, and dropping the guard lets run() return so the thread can join.
        m_Manager.stop_all();
        for (auto& peer : m_Peers)
            peer.Lines();
        m_Work.reset();
        m_Thread.join();
    }

    // A peer in `mode`, accepted into a new console connection and started
    // on the link's thread.
    ClientPtr Connect(CPeer& peer, const std::string& mode)
    {
        // The peer is started first because accept blocks until the script connects.
        peer.Start(m_Acceptor.local_endpoint().port(), mode);
        auto conn = std::make_shared<CCountingClient>(m_Io, m_Manager);
        m_Acceptor.accept(conn->socket());
        // start is posted so it runs on the io thread with the rest of the link's handlers.
        boost::asio::post(m_Io, [this, conn] { m_Manager.start(conn); });
        return conn;
    }
    std::string AllLog()
    {
        std::string all;
        for (auto& file : boost::filesystem::directory_iterator(m_Dir.path()))
            all += ReadText(file.path());
        return all;
    }
    static rapidjson::Document Json(const std::string& line)
    {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        return doc;
    }

    CTempDir m_Dir;
    CLogSystem m_Log;
    boost::asio::io_context m_Io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work{
        m_Io.get_executor()};
    tcp::acceptor m_Acceptor{m_Io};
    std::thread m_Thread;
    CTestConsole m_Console;
    CConnectionManager m_Manager{m_Console};
    // Declared last, the peers are destroyed first, joining any peer thread still running.
    CPeer m_Peers[2];
};
}  // namespace

TEST_F(ConnectionTest, PeerFramesReachTheConsoleServiceWhateverTheCommand)
{
    Connect(m_Peers[0], "send");
    // The "send" peer writes five frames.
    ASSERT_TRUE(PollFor([&] { return m_Console.Got().size() == 5; }));
    const std::vector<Got_> got = m_Console.Got();
    std::string xml = "<Items>";
    for (int i = 0; i < 500; ++i)
        xml += "<Item ID=\"" + std::to_string(i) + "\">peer</Item>";
    xml += "</Items>";
    std::string block(0x10000, '\0');
    // The 64 KiB pattern the peer is expected to send, (i * 7) mod 256, compared by digest.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 7) & 0xFF);
    EXPECT_EQ(got[0].command, 12);
    EXPECT_EQ(got[0].p1, 1u);
    EXPECT_EQ(got[0].p4, 4u);
    EXPECT_EQ(got[0].text, xml);  // inflated
    EXPECT_EQ(got[1].command, 13);
    EXPECT_EQ(got[1].text, "0123456789");
    // The console link has no heartbeat: command 0 is the service's to judge.
    EXPECT_EQ(got[2].command, 0);
    EXPECT_EQ(got[2].text, "");
    EXPECT_EQ(got[3].command, 14);
    EXPECT_EQ(Md5(got[3].text), Md5(block));
    EXPECT_EQ(got[4].command, 15);
    EXPECT_EQ(got[4].p1, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(got[4].p4, 7u);
    // After all five frames the link is still open.
    EXPECT_EQ(m_Manager.Count(), 1u);
}

TEST_F(ConnectionTest, ThirteenDataBytesAreFollowedByTheNextHeaderAtOnce)
{
    ClientPtr conn = Connect(m_Peers[0], "decode 2");
    // 13 is not a multiple of four, so a padded framing would add 3 bytes here.
    ASSERT_TRUE(conn->SendCommand(7, 1, 2, 3, 4, "thirteen byte", 13, false));
    ASSERT_TRUE(conn->SendCommand(8, std::string("abc"), 0, 0, 0, 0));
    // One message object or two: the second send reuses the first when its
    // write is already done.
    ASSERT_TRUE(PollFor([&] { return conn->QueuedCount() == 0 && conn->FreeCount() >= 1; }));
    conn->Close();
    // The peer prints one JSON line per decoded frame, then "end".
    const std::vector<std::string> lines = m_Peers[0].Lines();
    ASSERT_GE(lines.size(), 3u);
    auto first = Json(lines[0]);
    auto second = Json(lines[1]);
    ASSERT_TRUE(first.IsObject() && second.IsObject()) << lines[0] << lines[1];
    EXPECT_TRUE(first["ok"].GetBool());
    EXPECT_EQ(first["cmd"].GetInt(), 7);
    EXPECT_EQ(first["dl"].GetInt(), 13);
    EXPECT_EQ(std::string(first["text"].GetString()), "thirteen byte");
    // A pad byte would have shifted this header off its magic.
    EXPECT_TRUE(second["ok"].GetBool());
    EXPECT_EQ(second["cmd"].GetInt(), 8);
    EXPECT_EQ(std::string(second["text"].GetString()), "abc");
    EXPECT_EQ(lines[2], "end");
}

TEST_F(ConnectionTest, TwelveQueuedMessagesLeaveTenForReuse)
{
    ClientPtr conn = Connect(m_Peers[0], "decode 12");
    // weak_ptr observes the messages without keeping them alive, so an expired one was freed.
    std::vector<std::weak_ptr<CMessage>> sent;
    // All queued on the link's thread before the first write can complete.
    std::atomic<bool> queued{false};
    // All twelve are queued inside one handler on the io thread, so no write completion can run
    // before the last is queued.
    boost::asio::post(m_Io, [&] {
        for (int i = 0; i < 12; ++i)
        {
            auto msg = conn->NewMessage();
            msg->SetHead(static_cast<uint16_t>(40 + i), i, 0, 0, 0);
            const std::string text = "message " + std::to_string(i);
            msg->SetData(text.data(), static_cast<uint32_t>(text.size()), false);
            conn->SendMsg(msg);
            sent.push_back(msg);
        }
        queued = true;
    });
    ASSERT_TRUE(PollFor([&] { return queued && conn->QueuedCount() == 0; }));
    // Ten messages remain free and two were released.
    EXPECT_EQ(conn->FreeCount(), 10u);
    int alive = 0;
    for (auto& msg : sent)
        alive += msg.expired() ? 0 : 1;
    EXPECT_EQ(alive, 10);
    // The first ten written are the ones kept, handed out oldest first.
    EXPECT_EQ(conn->NewMessage(), sent[0].lock());
    EXPECT_EQ(conn->FreeCount(), 9u);

    conn->Close();
    const std::vector<std::string> lines = m_Peers[0].Lines();
    ASSERT_GE(lines.size(), 13u);
    for (int i = 0; i < 12; ++i)
    {
        auto frame = Json(lines[i]);
        ASSERT_TRUE(frame.IsObject()) << lines[i];
        EXPECT_TRUE(frame["ok"].GetBool());
        EXPECT_EQ(frame["cmd"].GetInt(), 40 + i);
    }
}

TEST_F(ConnectionTest, MoreQueuedThanOneWriteCarriesArriveWholeAndInOrder)
{
    constexpr int kCount = 150;  // past two gathered writes
    ClientPtr conn = Connect(m_Peers[0], "decode " + std::to_string(kCount));
    std::atomic<bool> queued{false};
    boost::asio::post(m_Io, [&] {
        for (int i = 0; i < kCount; ++i)
        {
            // i % 7 gives texts of 0 to 6 bytes, so empty texts and lengths not a multiple of four
            // both occur.
            const std::string text(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26));
            conn->SendCommand(static_cast<uint32_t>(100 + i), i, 0, 0, 0, text.data(),
                              static_cast<uint32_t>(text.size()), false);
        }
        queued = true;
    });
    ASSERT_TRUE(PollFor([&] { return queued && conn->QueuedCount() == 0; }));
    conn->Close();
    const std::vector<std::string> lines = m_Peers[0].Lines();
    ASSERT_GE(lines.size(), static_cast<size_t>(kCount + 1));
    for (int i = 0; i < kCount; ++i)
    {
        auto frame = Json(lines[i]);
        ASSERT_TRUE(frame.IsObject()) << lines[i];
        EXPECT_TRUE(frame["ok"].GetBool()) << i;
        EXPECT_EQ(frame["cmd"].GetInt(), 100 + i);
        EXPECT_EQ(frame["p"][0].GetInt(), i);
        EXPECT_EQ(std::string(frame["text"].GetString()),
                  std::string(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26)));
    }
    EXPECT_EQ(lines[kCount], "end");
    // After 150 sends the free list stands at kMaxFree.
    EXPECT_EQ(conn->FreeCount(), CConnection::kMaxFree);
}

TEST_F(ConnectionTest, BadFramesAndARefusingServiceCloseWithoutALogEntry)
{
    struct Case_
    {
        const char* mode;
        bool accept;
        size_t handled;
    };
    // "badtail" and "badzip" send frames the link rejects before the service sees them; with
    // "send" and a refusing service, one frame is handled before the close.
    const Case_ cases[] = {{"badtail", true, 0}, {"badzip", true, 0}, {"send", false, 1}};
    for (const Case_& c : cases)
    {
        // Set before Connect, so the first frame handled already sees it.
        m_Console.m_bAccept = c.accept;
        CPeer peer;
        ClientPtr conn = Connect(peer, c.mode);
        const std::vector<std::string> lines = peer.Lines();
        ASSERT_FALSE(lines.empty()) << c.mode;
        EXPECT_EQ(lines.back(), "closed") << c.mode;
        EXPECT_TRUE(PollFor([&] { return m_Manager.Count() == 0; })) << c.mode;
        EXPECT_EQ(conn->m_nCloses, 1) << c.mode;
        EXPECT_FALSE(conn->IsOpen()) << c.mode;
        EXPECT_EQ(m_Console.Got().size(), c.handled) << c.mode;
        // Cleared under the lock so the next case counts only its own frames.
        std::lock_guard<std::mutex> guard(m_Console.m_Mx);
        m_Console.m_Got.clear();
    }
    // The log must hold no empty CRLF line pair after these closes.
    EXPECT_EQ(AllLog().find("\r\n\r\n"), std::string::npos) << AllLog();
}

TEST_F(ConnectionTest, BroadcastsReachOnlyLoggedInConsolesAndStopAllClosesEachOnce)
{
    ClientPtr in = Connect(m_Peers[0], "decode 1");
    ClientPtr out = Connect(m_Peers[1], "decode 1");
    ASSERT_TRUE(PollFor([&] { return m_Manager.Count() == 2; }));
    // Nobody logged in: nothing goes out, and that is success.
    EXPECT_TRUE(m_Manager.SendCommand(29, 0, 0, 0, 0, "early", 5, false));
    // A nonzero m_nLogin marks this link as logged in.
    in->m_nLogin = 1;
    EXPECT_TRUE(m_Manager.SendCommand(30, 9, 0, 0, 0, "change", 6, false));
    // One free message on `in` shows the broadcast was written and its message returned; `out`
    // never got one.
    ASSERT_TRUE(PollFor([&] { return in->FreeCount() == 1; }));
    EXPECT_EQ(out->FreeCount(), 0u);

    // Closed on the link's thread, and closed once stop_all returns.
    m_Manager.stop_all();
    EXPECT_EQ(m_Manager.Count(), 0u);
    EXPECT_FALSE(in->IsOpen());
    EXPECT_FALSE(out->IsOpen());
    const std::vector<std::string> got = m_Peers[0].Lines();
    const std::vector<std::string> none = m_Peers[1].Lines();
    ASSERT_GE(got.size(), 1u);
    auto frame = Json(got[0]);
    ASSERT_TRUE(frame.IsObject()) << got[0];
    EXPECT_EQ(frame["cmd"].GetInt(), 30);
    EXPECT_EQ(std::string(frame["text"].GetString()), "change");
    ASSERT_FALSE(none.empty());
    // "eof" means the peer saw the close without any frame.
    EXPECT_EQ(none[0], "eof");
    // The pending reads end with errors whose closes find nothing open.
    EXPECT_TRUE(PollFor([&] { return in.use_count() == 1 && out.use_count() == 1; }));
    for (const ClientPtr& conn : {in, out})
    {
        EXPECT_EQ(conn->m_nCloses, 1);
        // Each close ran on the io thread.
        EXPECT_EQ(conn->CloseThread(), m_Thread.get_id());
    }
    // A closed link still referenced takes commands and sends nothing.
    EXPECT_TRUE(in->SendCommand(31, 0, 0, 0, 0, nullptr, 0, false));
    EXPECT_EQ(in->QueuedCount(), 0u);
}

TEST_F(ConnectionTest, ConsoleThatStopsReadingIsClosedOnceItsQueuePassesTheLimit)
{
    // A console that never reads, with small socket buffers on both ends so
    // that the queue, not the kernel, holds what does not go out.
    tcp::socket console(m_Io);
    console.open(tcp::v4());
    console.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    console.connect(m_Acceptor.local_endpoint());
    auto conn = std::make_shared<CCountingClient>(m_Io, m_Manager);
    m_Acceptor.accept(conn->socket());
    // 4 KiB buffers on both ends keep the kernel from holding much of what is sent.
    conn->socket().set_option(boost::asio::socket_base::send_buffer_size(4096));
    // 200 broadcasts of 16 KiB are 3200 KiB, far past this 256 KiB limit.
    conn->SetQueueLimit(256 << 10);
    boost::asio::post(m_Io, [this, conn] { m_Manager.start(conn); });
    ASSERT_TRUE(PollFor([&] { return m_Manager.Count() == 1; }));
    conn->m_nLogin = 1;

    // Broadcasts from this thread, as the console service's callbacks send.
    const std::string data(16 << 10, 'q');
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(m_Manager.SendCommand(30, i, 0, 0, 0, data.data(), static_cast<uint32_t>(data.size()), false));
    ASSERT_TRUE(PollFor([&] { return !conn->IsOpen() && m_Manager.Count() == 0; }));
    EXPECT_EQ(conn->m_nCloses, 1);
    EXPECT_EQ(conn->CloseThread(), m_Thread.get_id());
    EXPECT_EQ(conn->QueuedCount(), 0u);
    const std::string log = AllLog();
    size_t entries = 0;
    // Counts every occurrence; exactly one entry is expected however many sends pass the limit.
    for (size_t at = log.find("CConnection send queue full"); at != std::string::npos;
         at = log.find("CConnection send queue full", at + 1))
        ++entries;
    EXPECT_EQ(entries, 1u) << log;
    EXPECT_NE(log.find("CConnection send queue full, connect will close, queued bytes:"), std::string::npos);
    // The remote address in the entry is the console socket's own local port.
    EXPECT_NE(log.find(", Remote IP:127.0.0.1:" + std::to_string(console.local_endpoint().port()) +
                       ", local port:127.0.0.1:"),
              std::string::npos)
        << log;
    // Closed, it takes commands and queues none.
    EXPECT_TRUE(conn->SendCommand(31, 0, 0, 0, 0, data.data(), static_cast<uint32_t>(data.size()), false));
    EXPECT_EQ(conn->QueuedCount(), 0u);
}
