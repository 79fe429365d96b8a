// The multicast sender between two network namespaces of the test's own:
// this thread enters side A and runs the sender there over the real
// registry; a python client in side B registers, answers the announce,
// asks for resends and reports done. Ticks are driven by the test and the
// wall clock is the test's, so the 600 s and 7,200 s limits run at once.
#include "OrvaneDiskAPI/netboot/MulticastSender.h"

#include <map>
#include <sstream>

#include <rapidjson/document.h>

#include "OrvaneDll/foundation/md5.h"
#include "tests/OrvaneDiskAPI/netboot/MulticastFixture.h"

using namespace std::chrono_literals;

namespace
{
constexpr uint32_t kDiskID = kPushDiskID;
constexpr uint32_t kBlock = kPushBlock;
constexpr const wchar_t* kClientMac = L"02:00:00:00:00:42";

// Reads fail from one file offset on, as a failing drive's would.
class CFailingDisk : public CVirtualDisk
{
public:
    using CVirtualDisk::CVirtualDisk;
    bool ReadImageList(uint64_t fileOffset, uint32_t length, CSectorList& blocks, uint32_t sectors) override
    {
        if (fileOffset >= m_nFailFrom)
        {
            ++m_nFailed;
            return false;
        }
        return CVirtualDisk::ReadImageList(fileOffset, length, blocks, sectors);
    }
    uint64_t m_nFailFrom = ~0ull;
    std::atomic<int> m_nFailed{0};
};

std::string Md5(const std::string& bytes)
{
    MD5 digest(bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::string hex = digest.hex_digest();
    for (char& c : hex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

std::string Numbers(std::initializer_list<uint32_t> values)
{
    std::string out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

struct Datagram
{
    uint32_t cmd = 0;
    uint64_t p[4] = {};
    uint64_t off = 0;
    uint32_t dl = 0;
    std::string md5, text;
};

class MulticastSenderTest : public MulticastFixture
{
protected:
    void TearDown() override
    {
        MulticastFixture::TearDown();
        if (m_Peer.joinable())
            m_Peer.join();
    }

    // ---- the python client
    void StartClient(int seconds)
    {
        m_PeerOut = m_Dir.File("client.out");
        const std::string script = std::string(ORVANE_TEST_SRC_DIR) + "/multicast_client.py";
        const std::string command = m_Net.InB("/usr/bin/python3 '" + script + "' " + CNetnsPair::kAddressA + " " +
                                              ws2utf8(kClientMac) + " MCPC " + std::to_string(seconds)) +
                                    " >'" + m_PeerOut + "' 2>&1";
        m_Peer = std::thread([command] { ::Run(command); });
        ASSERT_TRUE(WaitFor([this] { return Output().find("ready") != std::string::npos; }))
            << Output();
    }
    std::string Output() { return ReadText(m_PeerOut); }
    std::vector<Datagram> Datagrams()
    {
        std::vector<Datagram> out;
        std::istringstream lines(Output());
        std::string line;
        while (std::getline(lines, line))
        {
            if (line.empty() || line[0] != '{')
                continue;
            rapidjson::Document doc;
            doc.Parse(line.c_str());
            if (doc.HasParseError() || !doc.HasMember("cmd"))
                continue;
            Datagram d;
            d.cmd = doc["cmd"].GetUint();
            for (int i = 0; i < 4; ++i)
                d.p[i] = doc["p"][i].GetUint64();
            d.off = doc["off"].GetUint64();
            d.dl = doc["dl"].GetUint();
            d.md5 = doc["md5"].GetString();
            if (doc.HasMember("text"))
                d.text = doc["text"].GetString();
            out.push_back(std::move(d));
        }
        return out;
    }
    size_t Count(uint32_t cmd, int64_t p2 = -1)
    {
        size_t n = 0;
        for (const Datagram& d : Datagrams())
            n += d.cmd == cmd && (p2 < 0 || d.p[1] == uint64_t(p2));
        return n;
    }

    std::string m_PeerOut;
    std::thread m_Peer;
};
}  // namespace

TEST_F(MulticastSenderTest, APushReachesAClientThatRegistersReportsAndAsksForResends)
{
    SessionPtr pc = Computer(1, (10u << 24) | (77u << 16) | 2u, kClientMac);
    auto disk = MakeDisk(true);
    StartClient(30);
    ASSERT_TRUE(m_Sender->Start(CNetnsPair::kHostA));
    // The datagrams in flight follow the send buffer the kernel granted (it
    // reports twice what it grants), not the 50 MiB asked for.
    boost::asio::socket_base::send_buffer_size granted;
    m_Sender->socket().get_option(granted);
    const uint32_t usable = std::min<uint32_t>(static_cast<uint32_t>(granted.value()) / 2,
                                               CMulticastSender::kBufferSize);
    EXPECT_EQ(m_Sender->MaxSending(), usable / (CMulticastSock::kDefaultPacketSize + 64))
        << "granted " << granted.value();
    EXPECT_GT(m_Sender->MaxSending(), 0u);

    // 110 makes the client register: 56 back, then its settings (96).
    ASSERT_TRUE(WaitFor([&] { return StateOf(pc) == 1 && Count(96) == 1; })) << Output();
    ASSERT_TRUE(m_Sender->MulticastDisk(disk, 5, "fmt"));
    ASSERT_TRUE(WaitFor([&] { return StateOf(pc) == 3; })) << Output();
    EXPECT_EQ(m_Sender->GetStage(), CMulticastSender::kStageAnnounced);

    // Ready: the index list, then the blocks once the list has drained.
    m_Sender->Tick();
    EXPECT_EQ(m_Sender->GetStage(), CMulticastSender::kStageBlocks);
    ASSERT_TRUE(WaitFor([&] { return Count(122) == m_nBlocks; })) << Count(122) << " blocks";
    _multicaststatus status;
    m_Sender->Tick();
    EXPECT_EQ(m_Sender->GetStage(), CMulticastSender::kStageWaiting);
    m_Sender->GetStatus(&status);
    EXPECT_EQ(status.m_nPushSize, CFileIndex::kFileSize + m_Image.size());
    EXPECT_EQ(status.m_nTotalSize, CFileIndex::kFileSize + m_Image.size());
    EXPECT_EQ(status.m_tOnlineTime, m_Clock.load());

    // First 124: list resends and block 3 named twice (sent once).
    ASSERT_TRUE(WaitFor([&] { return Count(120) == 2 && Count(122, 3) == 2; })) << Output();
    m_Sender->Tick();  // still waiting: the map is cleared, 124 again
    EXPECT_EQ(m_Sender->GetStage(), CMulticastSender::kStageWaiting);
    ASSERT_TRUE(WaitFor([&] { return Count(125) == 1; })) << Output();
    EXPECT_EQ(StateOf(pc), 5);
    m_Sender->Tick();
    EXPECT_EQ(m_Sender->GetStage(), CMulticastSender::kStageEnded);

    // A second push, cancelled.
    ASSERT_TRUE(m_Sender->MulticastDisk(disk, 6, ""));
    EXPECT_FALSE(m_Sender->CancelMulticastDisk(kDiskID + 1));
    EXPECT_TRUE(m_Sender->CancelMulticastDisk(kDiskID));
    EXPECT_EQ(m_Sender->GetStage(), CMulticastSender::kStageNone);
    ASSERT_TRUE(WaitFor([&] { return Output().find("cancelled") != std::string::npos; })) << Output();
    m_Peer.join();

    const std::vector<Datagram> got = Datagrams();
    std::map<uint32_t, size_t> first;
    for (size_t i = 0; i < got.size(); ++i)
        first.emplace(got[i].cmd, i);
    for (uint32_t cmd : {110u, 111u, 56u, 96u, 113u, 117u, 118u, 120u, 121u, 122u, 124u, 125u, 115u})
        EXPECT_TRUE(first.count(cmd)) << cmd;
    EXPECT_LT(first[113], first[117]);
    EXPECT_LT(first[120], first[121]);
    EXPECT_LT(first[121], first[122]);
    EXPECT_LT(first[122], first[124]);

    std::map<uint64_t, int> pieces, blocks;
    for (const Datagram& d : got)
    {
        switch (d.cmd)
        {
        case 56:
            EXPECT_EQ(d.p[0], 7u);
            EXPECT_EQ(d.p[1], 1u);
            EXPECT_EQ(d.p[2], 2u);
            break;
        case 96:
            EXPECT_EQ(d.p[1], 1u);
            EXPECT_NE(d.text.find("UsersSub"), std::string::npos);
            break;
        case 113:
            EXPECT_EQ(d.p[0], kDiskID);
            if (d.p[1] == 5)
            {
                const std::string size = "NUMBER1=\"" + std::to_string(m_Image.size()) + "\"";
                for (const std::string& attr : {size, std::string("NUMBER2=\"67108864\""),
                                                std::string("NUMBER4=\"1\""), std::string("NUMBER5=\"65440\""),
                                                std::string("STRING1=\"image.vhd\""), std::string("STRING2=\"fmt\"")})
                    EXPECT_NE(d.text.find(attr), std::string::npos) << attr << " in " << d.text;
            }
            break;
        case 117:
        case 120:
            EXPECT_EQ(d.p[1], 505u);
            break;
        case 118:
            ++pieces[d.p[1]];
            EXPECT_EQ(d.off, d.p[1] * kBlock);
            EXPECT_EQ(d.dl, d.p[1] == 503 ? 56992u : kBlock);
            break;
        case 121:
            EXPECT_EQ(d.p[1], m_nBlocks);
            break;
        case 122:
        {
            ++blocks[d.p[1]];
            ASSERT_LT(d.p[1], m_nBlocks);
            const uint32_t length = d.p[1] + 1 == m_nBlocks ? m_nLastBlock : kBlock;
            EXPECT_EQ(d.off, d.p[1] * kBlock);
            EXPECT_EQ(d.dl, length);
            EXPECT_EQ(d.md5, Md5(m_Image.substr(d.p[1] * kBlock, length))) << "block " << d.p[1];
            break;
        }
        case 124:
            EXPECT_EQ(d.p[1], m_nBlocks);
            break;
        case 125:
            EXPECT_EQ(d.p[0], kDiskID);
            EXPECT_EQ(d.p[1], 1u);
            break;
        case 115:
            EXPECT_EQ(d.p[0], kDiskID);
            break;
        }
    }
    // The list once (piece 0 and the end asked for again), 504 pieces.
    EXPECT_EQ(Count(117), 1u);
    EXPECT_EQ(pieces.size(), 504u);
    EXPECT_EQ(pieces[0], 2);
    EXPECT_EQ(pieces[1], 1);
    // Block 3 once per second of requests; 123 for another disk sends nothing.
    ASSERT_EQ(blocks.size(), m_nBlocks);
    for (const auto& [block, times] : blocks)
        EXPECT_EQ(times, block == 1 ? 2 : block == 3 ? 3 : 1) << "block " << block;
    EXPECT_GE(Count(124), 2u);
}

// The two time limits on the test's clock, and a push that some computers
// are ready for.
TEST_F(MulticastSenderTest, AnnounceAndWaitingLimits)
{
    SessionPtr ready = Computer(1, 0x0A4D0010, L"02:00:00:00:00:10");
    SessionPtr joined = Computer(2, 0x0A4D0011, L"02:00:00:00:00:11");
    Computer(3, 0x0A4D0012, L"02:00:00:00:00:12", L"8");
    auto disk = MakeDisk(false);
    ASSERT_TRUE(m_Sender->Start(CNetnsPair::kHostA));

    // Nobody ready: the push ends 601 s after the announce, without data.
    ASSERT_TRUE(m_Sender->MulticastDisk(disk, 0, ""));
    const int64_t start = m_Clock;
    m_Clock = start + 600;
    m_Sender->Tick();
    EXPECT_EQ(m_Sender->GetStage(), CMulticastSender::kStageAnnounced);
    m_Clock = start + 601;
    m_Sender->Tick();
    EXPECT_EQ(m_Sender->GetStage(), CMulticastSender::kStageEnded);
    EXPECT_EQ(m_Sender->Sent(), 0u);
    EXPECT_EQ(m_Sender->GetPushDiskID(), 0u);

    // One of the two ready: after 601 s the blocks go.
    ready->SetMulticastStatus(3);
    joined->SetMulticastStatus(1);
    ASSERT_TRUE(m_Sender->MulticastDisk(disk, 0, ""));
    m_Sender->Tick();
    EXPECT_EQ(m_Sender->GetStage(), CMulticastSender::kStageAnnounced);
    _multicaststatus status;
    m_Sender->GetStatus(&status);
    EXPECT_EQ(status.m_dwOnlineUser, 1u);
    EXPECT_EQ(status.m_dwTotalUser, 2u);
    m_Clock = m_Clock + 601;
    m_Sender->Tick();
    EXPECT_EQ(m_Sender->GetStage(), CMulticastSender::kStageBlocks);
    ASSERT_TRUE(WaitFor([&] { return m_Sender->Sent() == m_nBlocks; }));
    m_Sender->Tick();
    ASSERT_EQ(m_Sender->GetStage(), CMulticastSender::kStageWaiting);
    const int64_t end = m_Clock;
    m_Clock = end + 7200;
    m_Sender->Tick();
    EXPECT_EQ(m_Sender->GetStage(), CMulticastSender::kStageWaiting);
    m_Clock = end + 7201;
    m_Sender->Tick();
    EXPECT_EQ(m_Sender->GetStage(), CMulticastSender::kStageEnded);
}

// Requests for another disk, beyond the end or with short bodies change
// nothing; commands to computers go only to those on the channel.
TEST_F(MulticastSenderTest, BadRequestsAndCommandsToComputers)
{
    SessionPtr pc = Computer(1, 0x0A4D0002, kClientMac);
    auto disk = MakeDisk(false);
    EXPECT_FALSE(m_Sender->MulticastDisk(disk, 0, ""));  // socket closed
    ASSERT_TRUE(m_Sender->Start(CNetnsPair::kHostA));
    EXPECT_FALSE(m_Sender->Feed(123, kDiskID, 0));  // no push yet
    ASSERT_TRUE(m_Sender->MulticastDisk(disk, 0, ""));
    ASSERT_TRUE(WaitFor([&] { return m_Sender->SendBytes() > 0; }));
    std::this_thread::sleep_for(20ms);
    const uint32_t before = m_Sender->SendBytes();
    EXPECT_FALSE(m_Sender->Feed(123, kDiskID + 1, 0));
    EXPECT_FALSE(m_Sender->Feed(123, kDiskID, m_nBlocks));
    EXPECT_FALSE(m_Sender->Feed(119, kDiskID, 0));  // no index list
    EXPECT_TRUE(m_Sender->Feed(134, kDiskID, 0, Numbers({m_nBlocks + 1, 1})));  // beyond the end: nothing
    EXPECT_TRUE(m_Sender->Feed(134, kDiskID, 0, Numbers({0, 1})));    // the list ends at once
    EXPECT_TRUE(m_Sender->Feed(134, kDiskID, 0, std::string("\x01\x00\x00", 3)));  // short body
    EXPECT_TRUE(m_Sender->Feed(133, kDiskID, 0, Numbers({1})));
    EXPECT_EQ(m_Sender->SendBytes(), before);
    EXPECT_TRUE(m_Sender->Feed(123, kDiskID, 3));
    EXPECT_EQ(m_Sender->SendBytes(), before + kBlock + 64);
    EXPECT_FALSE(m_Sender->CancelMulticastDisk(kDiskID + 1));
    EXPECT_EQ(m_Sender->SendBytes(), before + kBlock + 64);

    // Not on the channel: nothing; on it, types 1, 2, 10 and 11 only.
    EXPECT_FALSE(m_Sender->SendCommandToUser(pc, 1, 0));
    pc->SetMulticastStatus(1);
    EXPECT_TRUE(m_Sender->SendCommandToUser(pc, 1, 9));
    EXPECT_TRUE(m_Sender->SendCommandToUser(pc, 10, 0));
    EXPECT_TRUE(m_Sender->SendCommandToUser(pc, 11, 0));
    EXPECT_FALSE(m_Sender->SendCommandToUser(pc, 3, 0));
    EXPECT_FALSE(m_Sender->SendCommandToUser(nullptr, 1, 0));
}

// A block that cannot be read is tried again; the tenth failure in a row
// gives the push up and tells the group (115).
TEST_F(MulticastSenderTest, UnreadableBlockCancelsThePushAfterTenTries)
{
    SessionPtr pc = Computer(1, 0x0A4D0002, kClientMac);
    auto failing = std::make_shared<CFailingDisk>(m_Server);
    failing->m_nFailFrom = 2 * kBlock;
    auto disk = MakeDisk(false, failing);
    StartClient(30);
    ASSERT_TRUE(m_Sender->Start(CNetnsPair::kHostA));
    // Registered first: its registration would otherwise reset the state.
    ASSERT_TRUE(WaitFor([&] { return StateOf(pc) == 1 && Count(96) == 1; })) << Output();
    ASSERT_TRUE(m_Sender->MulticastDisk(disk, 0, ""));
    ASSERT_TRUE(WaitFor([&] { return StateOf(pc) == 3; })) << Output();
    m_Sender->Tick();  // ready: blocks 0 and 1 go, block 2 fails
    ASSERT_TRUE(WaitFor([&] { return m_Sender->Sent() == 2; }));
    // Each drained queue (the keep-alive's at every tick) tries block 2 again.
    for (int ticks = 0; ticks < 20 && m_Sender->GetStage() == CMulticastSender::kStageBlocks; ++ticks)
    {
        m_Sender->Tick();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(m_Sender->GetStage(), CMulticastSender::kStageNone);
    EXPECT_EQ(m_Sender->GetPushDiskID(), 0u);
    EXPECT_EQ(failing->m_nFailed, int(CMulticastSender::kMaxReadFailures));
    EXPECT_EQ(m_Sender->Sent(), 0u);
    ASSERT_TRUE(WaitFor([&] { return Output().find("cancelled") != std::string::npos; })) << Output();
    m_Peer.join();
    size_t cancels = 0;
    for (const Datagram& d : Datagrams())
        if (d.cmd == 115)
        {
            ++cancels;
            EXPECT_EQ(d.p[0], kDiskID);
        }
    EXPECT_EQ(cancels, 1u);
    EXPECT_EQ(Count(122), 2u) << "blocks 0 and 1, then none";
}
