// The core's adapters: the re-check on the first 600 ticks, when a new list
// is adopted (more valid adapters, or any at tick 3) with the DHCP record
// dropped, the DHCP record completed from the adapters (ranges, masks,
// gateways, 32 addresses at most), the subnet check, and a stop that comes
// while an adapter restart is due.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/support/TestSupport.h"

namespace
{
uint32_t Ip(const char* text)
{
    return ntohl(::inet_addr(text));
}

// An empty ip gives an adapter with no valid address. macTail sets the last MAC byte, so a test
// can tell which adapter supplied the server MAC.
AdapterNetworkPtr Adapter(const char* name, const char* ip, const char* mask = "255.255.255.0",
                          const char* gateway = "", uint8_t macTail = 1)
{
    AdapterNetworkPtr adapter(new AdapterNetwork());
    std::snprintf(adapter->m_szName, sizeof(adapter->m_szName), "%s", name);
    adapter->SetIpAddress(ip);
    adapter->SetIpMask(mask);
    adapter->SetGatewayAddress(gateway);
    const uint8_t mac[6] = {0x0a, 0xbc, 0x00, 0x00, 0x00, macTail};
    std::copy(mac, mac + 6, adapter->m_Mac);
    adapter->m_nMacLength = 6;
    return adapter;
}

std::shared_ptr<CAdapterInfo> List(std::vector<AdapterNetworkPtr> adapters)
{
    auto list = std::make_shared<CAdapterInfo>();
    list->m_Adapters = std::move(adapters);
    return list;
}

class ServerAdapters : public ::testing::Test
{
protected:
    // The real adapter read is replaced: each read is counted and returns m_Next. The mutex is
    // needed because ticks may run the read on other threads.
    void SetUp() override
    {
        m_Server.m_Log.StartLog(m_Dir.path(), L"iSCSIlog");
        m_Server.m_fnReadAdapters = [this]
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_nReads;
            return m_Next;
        };
    }
    void Next(std::shared_ptr<CAdapterInfo> list)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Next = std::move(list);
    }
    int Reads()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_nReads;
    }
    // Runs the tick that makes the counter `tick`.
    void Tick(uint32_t tick)
    {
        m_Server.m_nTickCount = tick - 1;
        m_Server.OnTime();
    }
    std::string Log() { return ReadFolderText(m_Dir.path()); }

    CTempDir m_Dir;
    CiSCSIServer m_Server{m_Dir.path()};
    std::mutex m_Mutex;
    std::shared_ptr<CAdapterInfo> m_Next;
    int m_nReads = 0;
};

TEST_F(ServerAdapters, FirstSixHundredTicksCheckTheAdapters)
{
    Next(List({Adapter("eth0", "10.1.0.5"), Adapter("eth1", "")}));
    ASSERT_TRUE(m_Server.GetAdapterInfo());
    const struct
    {
        uint32_t tick;
        int reads;
    } cases[] = {{1, 1}, {2, 1}, {3, 1}, {60, 1}, {599, 1}, {600, 1}, {601, 0}, {660, 0}, {100000, 0}};
    for (const auto& c : cases)
    {
        const int before = Reads();
        Tick(c.tick);
        EXPECT_EQ(Reads() - before, c.reads) << "tick " << c.tick;
        EXPECT_EQ(m_Server.m_nTickCount.load(), c.tick);
    }
}

TEST_F(ServerAdapters, EveryMinuteTheUnacknowledgedClientCommandsGoOutAgain)
{
    Next(List({Adapter("eth0", "10.1.0.5")}));
    std::atomic<int> resent{0};
    // The hook counts each resend instead of sending it. The session is marked online and given
    // one unacknowledged command, so each due check has something to resend.
    m_Server.m_ConnectManager.m_Services.m_fnResendCommands = [&resent](CiSCSISession&) { ++resent; };
    auto pc = std::make_shared<CiSCSISession>(m_Server);
    pc->AddFromDHCP(1, L"pc1", CMac(), 0x0A000001, 0);
    ASSERT_EQ(m_Server.m_ConnectManager.AddSession(pc), 1);
    {
        boost::mutex::scoped_lock lock(pc->m_Mutex);
        pc->m_byOnlineFlags |= CiSCSISession::kOnlineClient;
        pc->m_ClientCommands.push_back(CLIENT_COMMAND_{});
    }
    // The check runs on the job pool, so the pool's IO thread must be running for any resend to
    // happen.
    m_Server.GetJobPool()->StartIOThread();
    const struct
    {
        uint32_t tick;
        int resends;
    } cases[] = {{1, 0}, {59, 0}, {60, 1}, {61, 0}, {120, 1}, {600, 1}, {601, 0}, {660, 1}, {6000, 1}};
    for (const auto& c : cases)
    {
        const int before = resent.load();
        Tick(c.tick);
        // The check is posted and posts the resend in turn, onto a pool of
        // several threads: no marker job is sure to run after both hops, so a
        // due tick waits (bounded) for its resend and a tick that is not due
        // lets the pool settle before it looks for an extra one.
        if (c.resends > 0)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (resent.load() - before < c.resends && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(resent.load() - before, c.resends) << "tick " << c.tick;
    }
    m_Server.m_ConnectManager.m_Services.m_fnResendCommands = nullptr;
}

TEST_F(ServerAdapters, AllValidAdaptersAreNeverReadAgain)
{
    Next(List({Adapter("eth0", "10.1.0.5")}));
    ASSERT_TRUE(m_Server.GetAdapterInfo());
    for (uint32_t tick = 1; tick <= 10; ++tick)
        Tick(tick);
    // With one adapter that is fully valid, ten ticks cause no further read and no
    // "RegetAdapterInfo" log line.
    EXPECT_EQ(Reads(), 1);
    EXPECT_EQ(Log().find("RegetAdapterInfo"), std::string::npos);
}

TEST_F(ServerAdapters, TickThreeAdoptsAnyListLaterOnlyOneWithMoreValidAdapters)
{
    Next(List({Adapter("eth0", "10.1.0.5"), Adapter("eth1", "")}));
    const std::shared_ptr<CAdapterInfo> first = m_Server.GetAdapterInfo();
    // Compared by pointer later, so the test can tell whether the DHCP record was rebuilt or kept.
    const std::shared_ptr<dhcpinfo_> record = m_Server.InitDhcpPara(false);
    ASSERT_TRUE(record);

    // Nothing changed, yet tick 3 adopts the new list and drops the record.
    auto same = List({Adapter("eth0", "10.1.0.5"), Adapter("eth1", "")});
    Next(same);
    Tick(2);
    EXPECT_EQ(m_Server.GetAdapterInfo(), first);
    // At tick 3 the new list is adopted even though it has the same valid count (1 of 2), and the
    // cached DHCP record is dropped.
    Tick(3);
    EXPECT_EQ(m_Server.GetAdapterInfo(), same);
    EXPECT_NE(m_Server.InitDhcpPara(false), record);
    EXPECT_NE(Log().find("RegetAdapterInfo Init time:3, valid count:1, total count:2\r\n\r\n"), std::string::npos)
        << Log();

    Next(List({Adapter("eth0", "10.1.0.5"), Adapter("eth1", "")}));
    // At tick 4 the valid count is still 1, so the adopted list is kept.
    Tick(4);
    EXPECT_EQ(m_Server.GetAdapterInfo(), same);

    // eth1 got its address: adopted, the settings show it, DHCP is rebuilt.
    auto more = List({Adapter("eth0", "10.1.0.5"), Adapter("eth1", "10.2.0.7"), Adapter("eth2", "")});
    Next(more);
    const std::shared_ptr<dhcpinfo_> before = m_Server.InitDhcpPara(false);
    // At tick 5 the valid count rises from 1 to 2, so the list is adopted. The rebuilt record then
    // has two server addresses, one per valid adapter; eth2 has no address and is not counted.
    Tick(5);
    EXPECT_EQ(m_Server.GetAdapterInfo(), more);
    const std::shared_ptr<dhcpinfo_> after = m_Server.InitDhcpPara(false);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->m_nServerCount, 2);
    EXPECT_NE(m_Server.GetOptionUtf8(OPT_IPs).find("10.2.0.7"), std::string::npos);
    EXPECT_NE(Log().find("RegetAdapterInfo Init time:5, valid count:2, total count:3"), std::string::npos);
}

TEST_F(ServerAdapters, InitAdapterKeepsASoundRangeAndReplacesAnUnsoundOne)
{
    Next(List({Adapter("eth0", "192.168.1.10")}));
    const struct
    {
        const char *start, *stop, *wantStart, *wantStop;
    } cases[] = {
        {"192.168.1.100", "192.168.1.200", "192.168.1.100", "192.168.1.200"},
        {"0.0.0.0", "192.168.1.200", "192.168.1.1", "192.168.1.254"},
        {"192.168.2.100", "192.168.1.200", "192.168.1.1", "192.168.1.254"},  // two subnets
        {"192.168.1.200", "192.168.1.100", "192.168.1.1", "192.168.1.254"},  // start above stop
        {"192.168.1.100", "255.255.255.255", "192.168.1.1", "192.168.1.254"},
        {"192.168.1.20", "192.168.1.30", "192.168.1.20", "192.168.1.30"},     // without the server: stays
    };
    // For an adapter on a /24, a range is kept only when both ends lie in that subnet and start is
    // not above stop. A zero start, ends in two subnets, a reversed range or an all-ones end is
    // replaced by .1 to .254 of the subnet. A range that does not include the server's own address
    // is also kept.
    for (const auto& c : cases)
    {
        dhcpinfo_ record;
        record.m_dwStartIP = Ip(c.start);
        record.m_dwStopIP = Ip(c.stop);
        m_Server.InitAdapter(record);
        EXPECT_EQ(record.m_dwStartIP, Ip(c.wantStart)) << c.start << " - " << c.stop;
        EXPECT_EQ(record.m_dwStopIP, Ip(c.wantStop)) << c.start << " - " << c.stop;
        EXPECT_EQ(record.m_nServerCount, 1);
        EXPECT_EQ(record.m_dwServerIPs[0], Ip("192.168.1.10"));
        EXPECT_EQ(record.m_dwMask, Ip("255.255.255.0"));
    }
}

TEST_F(ServerAdapters, SettingsMaskWinsAndAMissingGatewayComesFromTheFirstAdapterWithOne)
{
    Next(List({Adapter("eth0", "10.5.1.10", "255.255.255.0", ""),
               Adapter("eth1", "10.6.0.3", "255.255.0.0", "10.6.0.1", 2)}));
    dhcpinfo_ record;
    record.m_dwMask = Ip("255.255.0.0");
    m_Server.InitAdapter(record);
    EXPECT_EQ(record.m_dwMask, Ip("255.255.0.0"));
    EXPECT_EQ(record.m_dwGateway, Ip("10.6.0.1"));
    EXPECT_EQ(record.m_nServerCount, 2);
    EXPECT_EQ(record.m_sAdapterNames[1], "eth1");
    // The range from the first adapter with the settings' mask.
    EXPECT_EQ(record.m_dwStartIP, Ip("10.5.0.1"));
    EXPECT_EQ(record.m_dwStopIP, Ip("10.5.255.254"));
    EXPECT_EQ(record.m_ServerMac.m_Mac[5], 1);
    EXPECT_NE(Log().find("DHCP server mac set to : 0A:BC:00:00:00:01"), std::string::npos) << Log();
}

TEST_F(ServerAdapters, FortyAdaptersGiveThirtyTwoAddressesAndNoneGivesAddressZero)
{
    std::vector<AdapterNetworkPtr> many;
    for (int i = 0; i < 40; ++i)
    {
        const std::string ip = "10.9." + std::to_string(i) + ".1";
        many.push_back(Adapter(("eth" + std::to_string(i)).c_str(), ip.c_str()));
    }
    // Forty valid adapters are capped at 32 server addresses, kept in list order, so slot 31 holds
    // eth31.
    Next(List(many));
    dhcpinfo_ record;
    m_Server.InitAdapter(record);
    EXPECT_EQ(record.m_nServerCount, 32);
    EXPECT_EQ(record.m_dwServerIPs[31], Ip("10.9.31.1"));
    EXPECT_EQ(record.m_sAdapterNames[31], "eth31");

    CTempDir other;
    CiSCSIServer bare(other.path());
    // A separate core with no valid adapter still gets one server entry, whose address 0
    // overwrites the seeded 99.
    bare.m_fnReadAdapters = [] { return List({Adapter("eth0", "")}); };
    dhcpinfo_ empty;
    empty.m_dwServerIPs[0] = 99;
    bare.InitAdapter(empty);
    EXPECT_EQ(empty.m_nServerCount, 1);
    EXPECT_EQ(empty.m_dwServerIPs[0], 0u);
}

TEST_F(ServerAdapters, CheckDhcpInfoFillsOnlyUnsetValuesWithSetAddresses)
{
    const struct
    {
        uint32_t value;
        const char* text;
        uint32_t want;
    } cases[] = {
        {0, "10.0.0.1", Ip("10.0.0.1")},          {0xFFFFFFFFu, "10.0.0.1", Ip("10.0.0.1")},
        {Ip("10.0.0.9"), "10.0.0.1", Ip("10.0.0.9")}, {0, "0.0.0.0", 0},
        {0, "255.255.255.255", 0},                {0, "", 0},
        {0, "no address", 0},
    };
    // The value is filled only when it is 0 or all ones, and only when the text parses to an
    // address other than 0 or all ones; a value that is already set is left alone.
    for (const auto& c : cases)
    {
        uint32_t value = c.value;
        CiSCSIServer::CheckDhcpInfo(value, c.text);
        EXPECT_EQ(value, c.want) << c.text;
    }
}

TEST_F(ServerAdapters, SameMaskNeedsAKnownLocalAddress)
{
    Next(List({Adapter("eth0", "192.168.1.10"), Adapter("eth1", "10.0.0.10", "255.0.0.0"), Adapter("eth2", "")}));
    const struct
    {
        const char *remote, *local;
        bool same;
    } cases[] = {
        {"192.168.1.77", "192.168.1.10", true}, {"192.168.2.77", "192.168.1.10", false},
        {"10.200.3.4", "10.0.0.10", true},      {"192.168.1.77", "0.0.0.0", false},
        {"0.0.0.0", "192.168.1.10", false},     {"192.168.1.77", "192.168.1.11", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_Server.RemoteAndLocalIPAtSameMask(Ip(c.remote), Ip(c.local)), c.same)
            << c.remote << " from " << c.local;
}

// Binding to port 0 lets the system choose an unused port; its number is returned after the probe
// acceptor is closed.
uint16_t FreePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

// The stop takes the core lock and then the timer lock; a tick that
// restarted DHCP itself would hold the timer lock and wait for the core
// lock. The status-2 listener runs with the core lock held, before the
// stop reaches the timer: it lets the due tick run meanwhile.
TEST(ServerAdapterRestart, StopWhileARestartIsDueNeverHangs)
{
    CTempDir dir;
    {
        CiSCSIServer writer(dir.path());
        boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
        // Both ports are set to free ones, and the second block loads and saves the settings, so
        // each round's Start can listen without collisions.
        writer.m_Option.m_pOption->SetItemDataVal(OPT_iSCSIPort, FreePort());
        writer.m_Option.m_pOption->SetItemDataVal(OPT_ClientPort, FreePort());
    }
    {
        CiSCSIServer writer(dir.path());
        writer.m_Option.Load();
        ASSERT_TRUE(writer.m_Option.Save());
    }
    // The hang depends on thread timing, so the scenario is repeated 100 times.
    for (int round = 0; round < 100; ++round)
    {
        auto server = std::make_unique<CiSCSIServer>(dir.path());
        server->m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        server->m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        std::atomic<int> reads{0};
        server->m_fnReadAdapters = [&reads]
        {
            // The first read has one valid adapter and every later read has two, so a tick-3
            // re-read finds more valid adapters and makes an adapter restart due.
            return ++reads == 1 ? List({Adapter("eth0", "10.1.0.5"), Adapter("eth1", "")})
                                : List({Adapter("eth0", "10.1.0.5"), Adapter("eth1", "10.2.0.5")});
        };
        CiSCSIServer* core = server.get();
        std::thread ticker;
        // On SERVICE_STOPPING a ticker thread takes the timer lock and runs tick 3 while the stop
        // still holds the core lock. The listener waits up to 200 ms for that tick to finish.
        server->SetStatusListener1([&](int status) {
            if (status != SERVICE_STOPPING)
                return;
            // Shared: a slow tick may set it after this listener has returned.
            auto ticked = std::make_shared<std::promise<void>>();
            std::future<void> done = ticked->get_future();
            ticker = std::thread([core, ticked] {
                boost::mutex::scoped_lock timer(core->m_TimerMutex);
                // The counter is set to 2, so OnTime lands on tick 3, the tick that adopts any
                // list.
                core->m_nTickCount = 2;
                core->OnTime();
                ticked->set_value();
            });
            done.wait_for(std::chrono::milliseconds(200));
        });
        ASSERT_TRUE(server->Start());
        auto stop = std::async(std::launch::async, [core] { return core->Stop(); });
        if (stop.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        {
            ADD_FAILURE() << "round " << round << ": the stop hangs behind the adapter restart";
            std::_Exit(1);  // the deadlocked threads cannot be joined
        }
        // Stop must return 1, and the adapters must have been read at least twice, which shows the
        // restart tick really ran.
        EXPECT_EQ(stop.get(), 1);
        ticker.join();
        EXPECT_GE(reads.load(), 2) << "round " << round;
    }
}
}  // namespace
