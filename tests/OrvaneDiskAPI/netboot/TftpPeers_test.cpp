// The TFTP server against real clients across two network namespaces of the
// test's own: the server in side A (10.77.0.1, port 69), tftp-hpa, atftp,
// curl and busybox in side B. Downloads must equal the served bytes, curl
// uploads must equal their source as qemu-img reads the image, and an upload
// broken off must leave nothing behind. Every client run is bounded by
// timeout; the namespaces go with the fixture, also on failure.
#include <gtest/gtest.h>

#include <csignal>

#include "OrvaneDll/foundation/filesystem.h"
#include "tests/OrvaneDiskAPI/netboot/TftpFixture.h"
#include "tests/support/ImagePeers.h"
#include "tests/support/NetnsPair.h"

namespace fs = boost::filesystem;

namespace
{
class TftpPeersTest : public CTftpFixture
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!m_Net.Create(why))
            GTEST_SKIP() << why;
        // The server's sockets and I/O threads, made from here on, live in side A.
        ASSERT_TRUE(m_Net.EnterA());
        CTftpFixture::SetUp();
        SetMonotonicSource(nullptr);  // real time: the peers keep their own clocks
        m_Server->SetListenPort(CTftpServer::kPort);
        Start({CNetnsPair::kHostA});
    }
    void TearDown() override
    {
        CTftpFixture::TearDown();
        m_Net.Leave();
    }

    // Runs a command in side B, bounded; its exit status and output.
    PeerResult InB(const std::string& command, int seconds = 60)
    {
        return RunPeer(m_Net.InB("timeout -k 2 " + std::to_string(seconds) + " " + command));
    }

    CNetnsPair m_Net;
    CTempDir m_Work{"orvane-tftp-peers"};
};

// Raw disk bytes with data, zeros and a repeated pattern in turn.
std::string DiskBytes(size_t size)
{
    std::string bytes = RandomBytes(size, 11);
    for (size_t at = 1 << 20; at + (1 << 20) <= size; at += 3 << 20)
        std::fill(bytes.begin() + at, bytes.begin() + at + (1 << 20), '\0');
    return bytes;
}
}  // namespace

TEST_F(TftpPeersTest, PeerDownloadsEqualTheServedBytes)
{
    ORVANE_REQUIRE_PEER("tftp");
    ORVANE_REQUIRE_PEER("atftp");
    ORVANE_REQUIRE_PEER("curl");
    ORVANE_REQUIRE_PEER("busybox");
    struct Case_
    {
        const char* client;
        std::string command;  // OUT is replaced by the output file
        size_t slot;
    };
    const Case_ cases[] = {
        {"tftp-hpa", "tftp 10.77.0.1 -m binary -c get gpxe.pxe OUT", 0},
        {"atftp", "atftp --option 'blksize 1428' --option 'tsize 0' -g -r snponly.efi -l OUT 10.77.0.1", 15},
        {"curl", "curl -sS -o OUT tftp://10.77.0.1/ipxe.efi", 16},
        {"curl 16384", "curl -sS --tftp-blksize 16384 -o OUT tftp://10.77.0.1/win10.pxe", 10},
        {"busybox", "busybox tftp -b 8192 -g -r gpxexv.pxe -l OUT 10.77.0.1", 12},
        {"tftp-hpa script", "tftp 10.77.0.1 -m binary -c get selectm.ipxe OUT", 8},
    };
    for (const Case_& c : cases)
    {
        const std::string out = m_Work.File(std::string(c.client) + ".out");
        std::string command = c.command;
        command.replace(command.find("OUT"), 3, Quote(out));
        auto ran = InB(command);
        EXPECT_EQ(ran.status, 0) << c.client << ": " << ran.output;
        EXPECT_TRUE(ReadText(out) == BuiltinBytes(c.slot)) << c.client;
    }
    EXPECT_EQ(Events().front().m_nEvent, 1u);  // the first-stage requests were announced
}

TEST_F(TftpPeersTest, FortyMebibytesAtBlockSize512PassBlock65535)
{
    ORVANE_REQUIRE_PEER("tftp");
    m_Server->Stop();
    const std::string big = RandomBytes(40 * 1024 * 1024 + 123, 7);
    WriteText(m_Program / "gpxex.pxe", big);
    Start({CNetnsPair::kHostA});
    const std::string out = m_Work.File("big.out");
    auto ran = InB("tftp 10.77.0.1 -m binary -c get gpxex.pxe " + Quote(out), 120);
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_TRUE(ReadText(out) == big);
    ASSERT_TRUE(WaitEnds(1));
    EXPECT_EQ(Ends()[0].m_nComplete, 1u);
}

TEST_F(TftpPeersTest, CurlUploadsEqualTheirSourceInEveryFormat)
{
    ORVANE_REQUIRE_PEER("curl");
    ORVANE_REQUIRE_PEER("qemu-img");
    // A size that VHD's CHS geometry covers exactly; a whole number of 512-byte blocks.
    const std::string source = m_Work.File("disk.raw");
    WriteText(source, DiskBytes(4080 * 512));
    struct Case_
    {
        const char* name;
        const char* format;
        const char* blockSize;
    };
    const Case_ cases[] = {
        {"up.vhd", "vpc", "512"},   {"up.vmdk", "vmdk", "1428"}, {"up.vdi", "vdi", "16384"},
        {"up.img", "raw", "1428"},  {"up.iso", "raw", "8192"},   {"up.vhdx", "vhdx", "1428"},
    };
    size_t ends = 0;
    for (const Case_& c : cases)
    {
        auto ran = InB("curl -sS --tftp-blksize " + std::string(c.blockSize) + " -T " + Quote(source) +
                       " tftp://10.77.0.1/" + c.name);
        EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.output;
        ASSERT_TRUE(WaitEnds(++ends)) << c.name;
        const TFTPCALLBACK end = Ends().back();
        EXPECT_EQ(end.m_nComplete, 1u) << c.name;
        const fs::path image = m_Upload.path() / "boot" / c.name;
        EXPECT_EQ(end.m_sFileName, utf82ws(image.string())) << c.name;
        auto same = RunPeer("qemu-img compare -f raw " + Quote(source) + " -F " + c.format + " " +
                            Quote(image.string()));
        EXPECT_EQ(same.status, 0) << c.name << ": " << same.output;
    }
}

TEST_F(TftpPeersTest, AnUploadNamedWithDotsLandsInTheUploadFolder)
{
    ORVANE_REQUIRE_PEER("curl");
    const std::string source = m_Work.File("small.raw");
    WriteText(source, DiskBytes(64 * 1024));
    auto ran = InB("curl -sS --path-as-is -T " + Quote(source) + " 'tftp://10.77.0.1/../x.vhd'");
    EXPECT_EQ(ran.status, 0) << ran.output;
    ASSERT_TRUE(WaitEnds(1));
    EXPECT_EQ(Events().front().m_sFileName, L"../x.vhd");
    EXPECT_TRUE(IsFile(m_Upload.path() / "boot" / "..\\x.vhd"));
    EXPECT_FALSE(fs::exists(m_Upload.path() / "x.vhd"));
}

TEST_F(TftpPeersTest, AnUploadBrokenOffLeavesNoFile)
{
    ORVANE_REQUIRE_PEER("curl");
    const std::string source = m_Work.File("large.raw");
    WriteText(source, DiskBytes(32 * 1024 * 1024));
    const std::string pidFile = m_Work.File("curl.pid");
    // Slowed down so that it is surely still running when it is killed.
    ::Run(m_Net.InB("sh -c 'echo $$ > " + pidFile + "; exec curl -sS -m 60 --limit-rate 200k -T " + Quote(source) +
                  " tftp://10.77.0.1/broken.vmdk' >/dev/null 2>&1 &"));
    const fs::path image = m_Upload.path() / "boot" / "broken.vmdk";
    uint64_t received = 0;
    for (int i = 0; i < 200 && received < 64 * 1024; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_Server->GetUserSendRecvSize(CNetnsPair::kHostA + 1, nullptr, nullptr, &received);
    }
    ASSERT_GE(received, 64u * 1024);
    EXPECT_TRUE(IsFile(image));
    const std::string pid = Trim(ReadText(pidFile));
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGKILL);

    // The tick on the test's clock: the unanswered ACK goes out 60 times. Blocks
    // still queued in the socket when curl died may land after the clock switch
    // and restart the count, so the loop allows for a second round.
    s_Now = SystemMonotonicMs();
    SetMonotonicSource(&FakeNow);
    for (uint32_t i = 0; i <= 2 * (CTftpServer::kMaxSends + 1) && m_Server->TransferCount(); ++i)
    {
        Advance(CTftpServer::kResendMs);
        m_Server->Tick();
    }
    EXPECT_EQ(m_Server->TransferCount(), 0u);
    ASSERT_TRUE(WaitEnds(1));
    EXPECT_EQ(Ends()[0].m_nComplete, 0u);
    EXPECT_FALSE(fs::exists(image));
}
