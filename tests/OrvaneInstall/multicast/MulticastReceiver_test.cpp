/*
 * Runs the multicast client in network namespace A against a Python peer script in namespace B,
 * then checks both the peer's JSON report lines and what a recording sink was handed. SetUp
 * creates the namespace pair, adds the forger address to side B's veth, enters side A and starts
 * one io_context thread. The test starts the peer, waits for its "ready" line, starts the client,
 * and reads every line until the peer exits. TearDown closes the client while the loop still runs,
 * then drops the work guard, stops and joins the thread, and only then releases the client and
 * leaves and destroys the namespaces.
 */
#include "OrvaneInstall/multicast/MulticastReceiver.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TestSupport.h"

namespace
{
using boost::asio::ip::udp;

// The service's side: accepts one address as the server's and keeps what
// it was handed (values, not the message, which the socket reuses).
class CRecordingSink : public CMulticastSink
{
public:
    // make_address throws on a malformed string, so a bad server address fails construction of the
    // fixture itself.
    explicit CRecordingSink(const std::string& server) : m_Server(boost::asio::ip::make_address(server)) {}
    bool IsMulticastServer(const boost::asio::ip::address& address) override { return address == m_Server; }
    bool handle_multicast_message(const std::shared_ptr<CMulticastClient>&, const udp::endpoint& sender,
                                  const CMulticastSock::MsgPtr& msg) override
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        // Copies sender, command and first parameter under the lock, because the io thread calls
        // this while the test thread may call Taken().
        m_Got.push_back({sender.address().to_string(), msg->GetCommand(), msg->GetParam1()});
        return true;
    }
    bool OnMulticastTime(CMulticastClient*, const udp::endpoint&) override { return true; }

    struct Got
    {
        std::string from;
        uint16_t command;
        uint64_t p1;
    };
    // Returns a copy taken under the lock, so the caller can inspect it while the io thread keeps
    // appending.
    std::vector<Got> Taken()
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        return m_Got;
    }

private:
    boost::asio::ip::address m_Server;
    std::mutex m_Mx;
    std::vector<Got> m_Got;
};

// Side A runs the client, side B the stand-in sender; B also holds a
// second address that forges the sender's datagrams.
class MulticastReceiverTest : public ::testing::Test
{
protected:
    // Added on side B's veth in SetUp and passed to the peer script as the address its forged
    // datagrams come from.
    static constexpr const char* kForger = "10.77.0.3";

    void SetUp() override
    {
        std::string why;
        // Creating namespaces needs privileges; where Create fails, the test is skipped with its
        // reason rather than failed.
        if (!m_Pair.Create(why))
            GTEST_SKIP() << why << "; the multicast tests need two namespaces of their own";
        ASSERT_EQ(::Run(m_Pair.InB("ip addr add " + std::string(kForger) + "/24 dev " + m_Pair.VethB())), 0);
        ASSERT_TRUE(m_Pair.EnterA());
        m_Thread = std::thread([this] { m_Io.run(); });
    }
    void TearDown() override
    {
        if (m_Client)
            m_Client->Close();
        m_Work.reset();
        m_Io.stop();
        if (m_Thread.joinable())
            m_Thread.join();
        m_Client.reset();
        m_Pair.Leave();
        m_Pair.Destroy();
    }

    CNetnsPair m_Pair;
    boost::asio::io_context m_Io;
    // Keeps run() from returning while no operation is pending, so the io thread started in SetUp
    // lives until TearDown resets this.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work{
        m_Io.get_executor()};
    std::thread m_Thread;
    std::shared_ptr<CSector4KPool> m_Sectors = std::make_shared<CSector4KPool>();
    // Only side B's address counts as the server.
    CRecordingSink m_Sink{CNetnsPair::kAddressB};
    std::shared_ptr<CMulticastClient> m_Client;
};

TEST_F(MulticastReceiverTest, LogsInWithTheSenderAndIgnoresForgedDatagrams)
{
    const std::string script = std::string(ORVANE_TEST_SRC_DIR) + "/multicast_server.py";
    // The peer runs inside namespace B with A as its target and the forger address; stderr is
    // merged into the pipe so script errors show in the collected output.
    FILE* peer = ::popen(m_Pair.InB(std::string(boost::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3") + " '" + script + "' run " + CNetnsPair::kAddressA + " " + kForger + " 2>&1")
                             .c_str(),
                         "r");
    ASSERT_NE(peer, nullptr);
    // Large enough for a whole report line, xml field included, to come in one fgets; a split line
    // would start with '{' and fail to parse.
    char line[70000];
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    // The client starts only after the peer reports ready, so the peer is already listening for
    // the client's first datagram.
    ASSERT_EQ(std::string(line), "ready\n");
    m_Client = std::make_shared<CMulticastClient>(m_Io, m_Sectors, m_Sink);
    ASSERT_TRUE(m_Client->StartMulticast(0, 0));
    std::vector<rapidjson::Document> got;
    std::string all;
    // Reads until the peer closes its output; lines that do not start with '{' are kept only for
    // the failure messages.
    while (std::fgets(line, sizeof line, peer))
    {
        all += line;
        if (line[0] != '{')
            continue;
        got.emplace_back();
        got.back().Parse(line);
        ASSERT_FALSE(got.back().HasParseError()) << line;
    }
    ::pclose(peer);
    // The peer prints done at the end of a full run; without it the whole output is shown.
    ASSERT_NE(all.find("done"), std::string::npos) << all;

    int logins = 0, requests = 0, answers = 0;
    for (auto& d : got)
    {
        const int cmd = d["cmd"].GetInt();
        // Every report must come from A and must have been received on the sender's address, not
        // the forger's.
        EXPECT_STREQ(d["src"].GetString(), CNetnsPair::kAddressA);
        EXPECT_STREQ(d["at"].GetString(), "sender") << "an answer went to the forger: " << all;
        // A cmd 108 report counts as a login: its second parameter must be 5 and its xml must
        // contain this machine's host name.
        if (cmd == 108)
        {
            ++logins;
            EXPECT_EQ(d["p"][1].GetUint64(), 5u);
            // Zero-filled and read with one byte to spare, so the name stays terminated even if
            // gethostname truncates it.
            char host[256] = {};
            ::gethostname(host, sizeof host - 1);
            const std::string xml = d["xml"].GetString();
            EXPECT_NE(xml.find(host), std::string::npos) << xml;
        }
        // Each comparison adds 0 or 1.
        requests += cmd == 6 && d["p"][0].GetUint64() == 1;
        answers += cmd == 112 && d["p"][0].GetUint64() == 1;
    }
    EXPECT_EQ(logins, 1) << all;
    // One disk-list request for the 56 and one for the 14, one keep-alive
    // answer: the forger's copies of each changed nothing.
    EXPECT_EQ(requests, 2) << all;
    EXPECT_EQ(answers, 1) << all;
    // Exactly one datagram reached the sink: command 57 with first parameter 9, from B.
    const auto taken = m_Sink.Taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].from, CNetnsPair::kAddressB);
    EXPECT_EQ(taken[0].command, 57);
    EXPECT_EQ(taken[0].p1, 9u);
    // The client's own state is checked too: the sender is still B, one login, and the
    // last-activity time is set.
    EXPECT_EQ(m_Client->m_Sender.address().to_string(), CNetnsPair::kAddressB);
    EXPECT_EQ(m_Client->m_dwLogined, 1u);
    EXPECT_NE(m_Client->m_tLastActivity, 0);
}
}  // namespace
