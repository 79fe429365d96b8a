// The TFTP server on loopback, spoken to packet by packet: what it answers
// and what it leaves unanswered, the registry's say on first-stage and
// upload requests, the menu caches, resends and drops on the test's clock,
// and uploads with their skips and ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "OrvaneDll/foundation/FileMapping.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "tests/OrvaneDiskAPI/netboot/BridgeNet.h"
#include "tests/OrvaneDiskAPI/netboot/TftpFixture.h"

namespace fs = boost::filesystem;

namespace
{
std::string OackText(const std::vector<std::pair<std::string, std::string>>& options)
{
    // The expected OACK: opcode 6 as two bytes, then each name and value NUL-ended, in the order
    // given.
    std::string packet("\0\6", 2);
    for (const auto& [name, value] : options)
        packet += name + '\0' + value + '\0';
    return packet;
}

class TftpServerTest : public CTftpFixture
{
};
}  // namespace

TEST_F(TftpServerTest, OptionsAreClampedAndAnsweredInTheirOrder)
{
    Start();
    // gpxe.pxe is served from built-in slot 0, so that slot's size is the tsize the server should
    // report.
    const std::string size = std::to_string(bootfiles::Builtin(0).m_nSize);
    struct Case_
    {
        std::vector<std::pair<std::string, std::string>> asked;
        std::vector<std::pair<std::string, std::string>> answered;
    };
    const Case_ cases[] = {
        {{{"blksize", "4"}}, {{"blksize", "8"}}},
        {{{"blksize", "65464"}}, {{"blksize", "16384"}}},
        {{{"timeout", "0"}}, {{"timeout", "1"}}},
        {{{"timeout", "300"}}, {{"timeout", "255"}}},
        {{{"tsize", "0"}}, {{"tsize", size}}},
        // Answered in the server's order, whatever the request's; unknown ones left out.
        {{{"TSIZE", "0"}, {"windowsize", "4"}, {"BlkSize", "1468"}}, {{"blksize", "1468"}, {"tsize", size}}},
    };
    // A new client for each case gives a new endpoint, since a second request from the same one
    // would end the earlier transfer.
    for (const auto& c : cases)
    {
        CTftpClient client(m_Io);
        client.Send(Request(1, "gpxe.pxe", "octet", c.asked), m_To);
        udp::endpoint from;
        auto oack = client.Receive(2000, &from);
        ASSERT_TRUE(oack) << c.asked.front().first;
        EXPECT_EQ(*oack, OackText(c.answered)) << c.asked.front().first;
        // An ERROR with code 0 and an empty message, sent to the transfer's endpoint, ends the
        // transfer, so each case leaves one end event for the wait below.
        client.Send(std::string("\0\5\0\0\0", 5), from);  // ends the transfer
    }
    ASSERT_TRUE(WaitEnds(std::size(cases)));
}

TEST_F(TftpServerTest, UdpportIsAnsweredWithTheTransfersOwnPort)
{
    Start();
    CTftpClient client(m_Io);
    // The 7 the client asks for is not echoed back.
    client.Send(Request(1, "local.ipxe", "octet", {{"udpport", "7"}}), m_To);
    udp::endpoint from;
    auto oack = client.Receive(2000, &from);
    ASSERT_TRUE(oack);
    // The answer names the port the OACK came from, which differs from the listening port.
    EXPECT_EQ(*oack, OackText({{"udpport", std::to_string(from.port())}}));
    EXPECT_NE(from.port(), m_To.port());
}

TEST_F(TftpServerTest, DownloadsGiveTheBuiltinBytesWithAndWithoutOptions)
{
    Start();
    {
        // Without options the first answer is DATA 1.
        CTftpClient client(m_Io);
        // A leading slash and upper case still find gpxe.pxe.
        client.Send(Request(1, "/GPXE.PXE"), m_To);
        auto first = client.Receive(2000);
        ASSERT_TRUE(first);
        EXPECT_EQ(Opcode(*first), tftp::kOpDATA);
        EXPECT_EQ(Number(*first), 1);
    }
    struct Case_
    {
        const char* name;
        size_t slot;
        uint32_t blockSize;
    };
    // Each name with its built-in slot. At 512 no options are sent and no OACK comes; the other
    // cases ask for blksize and tsize and get an OACK first. The mode "binary" is accepted.
    for (const Case_& c : {Case_{"snponly.efi", 15, 512}, Case_{"select.ipxe", 7, 1468}, Case_{"logo.png", 5, 8},
                           Case_{"login.ipxe", 3, 16384}})
    {
        CTftpClient client(m_Io);
        std::vector<std::pair<std::string, std::string>> options;
        if (c.blockSize != 512)
            options = {{"blksize", std::to_string(c.blockSize)}, {"tsize", "0"}};
        auto got = Download(client, Request(1, c.name, "binary", options), c.blockSize);
        ASSERT_TRUE(got) << c.name;
        EXPECT_TRUE(*got == BuiltinBytes(c.slot)) << c.name;
    }
}

TEST_F(TftpServerTest, AWholeNumberOfBlocksEndsWithAnEmptyBlock)
{
    // 1,024 bytes of a host file at block size 512: blocks 1 and 2 full, 3 empty.
    WriteText(m_Program / "local.ipxe", std::string(1024, 'k'));
    Start();
    CTftpClient client(m_Io);
    auto got = Download(client, Request(1, "local.ipxe"), 512);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::string(1024, 'k'));
    ASSERT_TRUE(WaitEnds(1));
    // After the empty block is acknowledged, the transfer reports completion and leaves the count.
    EXPECT_EQ(Ends()[0].m_nComplete, 1u);
    EXPECT_EQ(m_Server->TransferCount(), 0u);
}

TEST_F(TftpServerTest, RequestsOutsideTheRulesGetNoAnswer)
{
    Start();
    // None may get a reply within 200 ms. The ten bytes "\0\1gpxe.pxe" have no NUL after the name,
    // the 300-byte name is over the 259-byte limit, and ACK 1 to the listening port belongs to no
    // transfer.
    const std::string cases[] = {
        Request(1, "passwd.txt"),                               // a name not served
        Request(1, "gpxe.pxe", "netascii"),                     // another mode
        Request(2, "up.vhd"),                                   // an upload without tsize
        Request(2, "up.exe", "octet", {{"tsize", "1024"}}),     // no image format
        Request(2, "up.vhd", "octet", {{"tsize", "-5"}}),       // a size that is none
        std::string("\0\1gpxe.pxe", 10),                        // no mode
        std::string("\0\1", 2),
        std::string("\0\1", 2) + std::string(300, 'a') + '\0' + "octet" + '\0',  // name too long
        Ack(1),
    };
    for (const auto& packet : cases)
    {
        CTftpClient client(m_Io);
        client.Send(packet, m_To);
        EXPECT_FALSE(client.Receive(200)) << packet.substr(2, 12);
    }
    // None of them started a transfer, raised an event or made a folder in the upload place.
    EXPECT_EQ(m_Server->TransferCount(), 0u);
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(fs::is_empty(m_Upload.path()));
}

TEST_F(TftpServerTest, TheRegistryDecidesOnFirstStageRequestsOnly)
{
    // The event callback now answers 0 to event 1, refusing admission.
    m_nAnswer = 0;
    Start();
    CTftpClient client(m_Io);
    client.Send(Request(1, "ipxe.efi"), m_To);
    // A refused request gets no answer at all, not even an ERROR.
    EXPECT_FALSE(client.Receive(300));
    ASSERT_EQ(Events().size(), 1u);
    const TFTPCALLBACK asked = Events()[0];
    EXPECT_EQ(asked.m_nEvent, 1u);
    EXPECT_EQ(asked.m_nWrite, 0u);
    // m_dwIP is the client's address in host byte order, like kLoopback.
    EXPECT_EQ(asked.m_dwIP, kLoopback);
    EXPECT_EQ(asked.m_sFileName, L"ipxe.efi");

    // Scripts are no first-stage request: the refusal does not reach them.
    auto got = Download(client, Request(1, "loginm.ipxe"), 512);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, BuiltinBytes(4));

    // With admission back, the same request gets DATA straight away.
    m_nAnswer = 1;
    client.Send(Request(1, "ipxe.efi"), m_To);
    auto first = client.Receive(2000);
    ASSERT_TRUE(first);
    EXPECT_EQ(Opcode(*first), tftp::kOpDATA);
}

TEST_F(TftpServerTest, WithoutAnEventCallbackFirstStageRequestsAreRefused)
{
    // Without an event callback, neither a first-stage download nor an upload gets any answer.
    Start({kLoopback}, false);
    CTftpClient client(m_Io);
    client.Send(Request(1, "gpxe.pxe"), m_To);
    EXPECT_FALSE(client.Receive(300));
    client.Send(Request(2, "x.img", "octet", {{"tsize", "512"}}), m_To);
    EXPECT_FALSE(client.Receive(300));
}

TEST_F(TftpServerTest, AnAdmittedNameWithoutAFileGetsFileNotFound)
{
    // With m_bMenus false the menu callback returns an empty pointer, so menu.ipxe, newip.ipxe and
    // bob.user have no content; shell.efi has no host file either.
    m_bMenus = false;
    Start();
    for (const char* name : {"shell.efi", "menu.ipxe", "newip.ipxe", "bob.user"})
    {
        CTftpClient client(m_Io);
        client.Send(Request(1, name, "octet", {{"blksize", "1024"}}), m_To);
        auto error = client.Receive(2000);
        ASSERT_TRUE(error) << name;
        // The ERROR comes in place of an OACK even though blksize was asked for.
        EXPECT_EQ(*error, std::string("\0\5\0\1File not found\0", 19)) << name;
    }
    // The count may lag behind the ERROR, so wait up to 1 s for it to reach 0.
    for (int i = 0; i < 100 && m_Server->TransferCount(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_Server->TransferCount(), 0u);
}

TEST_F(TftpServerTest, HostFilesReplaceBuiltinOnesAtInit)
{
    Start();
    // With no host files: no logo, gpxe.pxe at its built-in size, and 0 for the names with no
    // content.
    EXPECT_FALSE(m_Server->IsShowLogoAtBoot());
    EXPECT_EQ(m_Server->GetFilesize(L"gpxe.pxe"), int(bootfiles::Builtin(0).m_nSize));
    EXPECT_EQ(m_Server->GetFilesize(L"shell.efi"), 0);
    EXPECT_EQ(m_Server->GetFilesize(L"menu.ipxe"), 0);
    EXPECT_EQ(m_Server->GetFilesize(L"newip.ipxe"), 0);

    WriteText(m_Program / "logo.png", "png of the host");
    WriteText(m_Program / "shell.efi", std::string(3000, 's'));
    // Host files are read at Init, so the server is stopped and started again to take them up.
    m_Server->Stop();
    Start();
    EXPECT_TRUE(m_Server->IsShowLogoAtBoot());
    EXPECT_EQ(m_Server->GetFilesize(L"shell.efi"), 3000);
    CTftpClient client(m_Io);
    auto got = Download(client, Request(1, "shell.efi"), 512);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::string(3000, 's'));
    got = Download(client, Request(1, "logo.png"), 512);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "png of the host");
}

// An administrator replacing a host file with cp cuts it short first. The
// server took its size at Init: the blocks past the new end cannot be
// read, so the transfer fails, and the server goes on serving.
TEST_F(TftpServerTest, AHostFileCutShortFailsItsTransferAndTheServerLives)
{
    const fs::path file = m_Program / "local.ipxe";
    const std::string bytes = RandomBytes(64 * 1024, 7);
    // 64 KiB is 128 blocks of 512, so the first download ends with an empty block 129.
    WriteText(file, bytes);
    Start();
    CTftpClient client(m_Io);
    auto got = Download(client, Request(1, "local.ipxe"), 512);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == bytes);

    // Cut to 1024 bytes, only blocks 1 and 2 can still be read.
    ASSERT_EQ(::truncate(file.c_str(), 1024), 0);
    client.Send(Request(1, "local.ipxe"), m_To);
    std::string received;
    std::optional<std::string> last;
    udp::endpoint from;
    // Each DATA is acknowledged with its own number. The 200 rounds exceed the 129 blocks of the
    // whole file, and the loop stops at the first packet that is not DATA or at silence.
    for (int i = 0; i < 200; ++i)
    {
        last = client.Receive(2000, &from);
        if (!last || Opcode(*last) != tftp::kOpDATA)
            break;
        received += last->substr(4);
        client.Send(Ack(Number(*last)), from);
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(Opcode(*last), tftp::kOpERROR);
    // The bytes before the cut arrived intact, ahead of the ERROR.
    EXPECT_TRUE(received == bytes.substr(0, 1024));

    // A fresh download on the same client shows the server still answers.
    got = Download(client, Request(1, "gpxe.pxe"), 512);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == BuiltinBytes(0));
}

TEST_F(TftpServerTest, MenuIsMadeOncePerClientUntilTheRegistryDropsIt)
{
    Start();
    CTftpClient client(m_Io);
    auto first = Download(client, Request(1, "menu.ipxe"), 512);
    auto second = Download(client, Request(1, "menu.ipxe"), 512);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // The second menu.ipxe came from the cache: one build, with server and client both loopback
    // and flag 0.
    ASSERT_EQ(m_MenuCalls.size(), 1u);
    EXPECT_EQ(m_MenuCalls[0].server, kLoopback);
    EXPECT_EQ(m_MenuCalls[0].client, kLoopback);
    EXPECT_EQ(m_MenuCalls[0].flag, 0);
    EXPECT_EQ(m_MenuCalls[0].name, "menu.ipxe");

    // A personal user with a system of its own gets the user menu, cached apart.
    auto user = Download(client, Request(1, "alice.user"), 512);
    ASSERT_TRUE(user);
    ASSERT_EQ(m_MenuCalls.size(), 2u);
    // alice passes the user check and gets a build with flag 1 under the name menu.ipxe. Its text
    // differs because the call count in it is 2.
    EXPECT_EQ(m_MenuCalls[1].flag, 1);
    EXPECT_EQ(m_MenuCalls[1].name, "menu.ipxe");
    EXPECT_NE(*user, *first);
    ASSERT_TRUE(Download(client, Request(1, "alice.user"), 512));
    EXPECT_EQ(m_MenuCalls.size(), 2u);
    // One without gets the plain menu, from the cache.
    auto other = Download(client, Request(1, "bob.user"), 512);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, *first);
    EXPECT_EQ(m_MenuCalls.size(), 2u);

    // OnDelBootMenu drops the client's caches and returns 1. The plain menu and alice's user menu
    // are then built again, as calls 3 and 4.
    EXPECT_EQ(m_Server->OnDelBootMenu(kLoopback), 1);
    auto fresh = Download(client, Request(1, "menu.ipxe"), 512);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *first);
    EXPECT_EQ(m_MenuCalls.size(), 3u);
    ASSERT_TRUE(Download(client, Request(1, "alice.user"), 512));
    EXPECT_EQ(m_MenuCalls.size(), 4u);
}

TEST_F(TftpServerTest, NewIpScriptIsMadeAtEveryRequest)
{
    Start();
    CTftpClient client(m_Io);
    auto first = Download(client, Request(1, "newip.ipxe"), 512);
    auto second = Download(client, Request(1, "NEWIP.IPXE"), 512);
    ASSERT_TRUE(first && second);
    // Every request builds anew and passes the name as the client wrote it; the call count in the
    // script makes the two texts differ.
    EXPECT_NE(*first, *second);
    ASSERT_EQ(m_MenuCalls.size(), 2u);
    EXPECT_EQ(m_MenuCalls[1].name, "NEWIP.IPXE");
}

TEST_F(TftpServerTest, ARepeatedAckSendsNothing)
{
    Start();
    CTftpClient client(m_Io);
    client.Send(Request(1, "ipxe.efi"), m_To);
    udp::endpoint from;
    ASSERT_TRUE(client.Receive(2000, &from));
    // ACK 1 brings block 2.
    client.Send(Ack(1), from);
    auto second = client.Receive(2000);
    ASSERT_TRUE(second);
    EXPECT_EQ(Number(*second), 2);
    // Repeating ACK 1 after block 2 went out brings nothing.
    client.Send(Ack(1), from);
    EXPECT_FALSE(client.Receive(300));
}

TEST_F(TftpServerTest, AnUnansweredBlockIsSentAgainEachHalfSecondAndDroppedAfterSixtySends)
{
    Start();
    CTftpClient client(m_Io);
    client.Send(Request(1, "gpxe.pxe"), m_To);
    ASSERT_TRUE(client.Receive(2000));
    // 499 ms is short of the 500 ms interval, so this tick resends nothing.
    Advance(499);
    m_Server->Tick();
    EXPECT_FALSE(client.Receive(100));
    // The first send counts as send 1, and each 500 ms tick resends block 1, up to send 60.
    for (int send = 2; send <= 60; ++send)
    {
        Advance(500);
        m_Server->Tick();
        auto again = client.Receive(1000);
        ASSERT_TRUE(again) << send;
        EXPECT_EQ(Number(*again), 1);
    }
    // After the 60th send the transfer still exists; the next due tick drops it, and it ends
    // incomplete under the name as asked.
    EXPECT_EQ(m_Server->TransferCount(), 1u);
    Advance(500);
    m_Server->Tick();
    EXPECT_EQ(m_Server->TransferCount(), 0u);
    ASSERT_TRUE(WaitEnds(1));
    EXPECT_EQ(Ends()[0].m_nComplete, 0u);
    EXPECT_EQ(Ends()[0].m_sFileName, L"gpxe.pxe");
}

TEST_F(TftpServerTest, AnAbortAfterTheOptionsAndARepeatedRequestIsServed)
{
    Start();
    // As UEFI firmware asks: sizes first, abort with ERROR 8, then the file.
    CTftpClient client(m_Io);
    // windowsize is not answered, as the expected OACK below shows.
    const auto request = Request(1, "snponly.efi", "octet", {{"tsize", "0"}, {"blksize", "1468"}, {"windowsize", "4"}});
    client.Send(request, m_To);
    udp::endpoint from;
    auto oack = client.Receive(2000, &from);
    ASSERT_TRUE(oack);
    EXPECT_EQ(*oack, OackText({{"blksize", "1468"}, {"tsize", std::to_string(bootfiles::Builtin(15).m_nSize)}}));
    // ERROR code 8 (octal \10) with the message "User aborted": 2 + 2 + 12 + 1 = 17 bytes.
    client.Send(std::string("\0\5\0\10User aborted\0", 17), from);
    // The abort has ended the transfer before the same request comes again from the same endpoint.
    ASSERT_TRUE(WaitEnds(1));
    // This time the OACK is acknowledged and the whole file follows at block size 1468.
    auto got = Download(client, request, 1468);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == BuiltinBytes(15));
}

TEST_F(TftpServerTest, ASecondRequestFromTheSameEndpointEndsTheFirst)
{
    Start();
    CTftpClient client(m_Io);
    client.Send(Request(1, "ipxe.efi"), m_To);
    ASSERT_TRUE(client.Receive(2000));
    // The transfer is looked up by the client's own endpoint.
    auto first = m_Server->GetRemotepack(client.Local());
    ASSERT_TRUE(first);
    // local.ipxe has no host file here, so it comes from built-in slot 6.
    auto got = Download(client, Request(1, "local.ipxe"), 512);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, BuiltinBytes(6));
    // The new request from the same endpoint closed the first transfer's socket, and that transfer
    // ended incomplete.
    EXPECT_FALSE(first->IsSocketOpen());
    ASSERT_TRUE(WaitEnds(2));
    EXPECT_EQ(Ends()[0].m_sFileName, L"ipxe.efi");
    EXPECT_EQ(Ends()[0].m_nComplete, 0u);
}

TEST_F(TftpServerTest, AnotherAddressIsIgnoredAndANewPortOfTheClientIsFollowed)
{
    Start();
    CTftpClient client(m_Io);
    client.Send(Request(1, "ipxe.efi"), m_To);
    udp::endpoint transfer;
    ASSERT_TRUE(client.Receive(2000, &transfer));

    CTftpClient stranger(m_Io, "127.0.0.2");
    // An ACK from another address to the transfer port is ignored: neither the stranger nor the
    // client hears anything.
    stranger.Send(Ack(1), transfer);
    EXPECT_FALSE(stranger.Receive(300));
    EXPECT_FALSE(client.Receive(100));

    CTftpClient moved(m_Io);
    // The same address from a new port is accepted, and block 2 goes to that port.
    moved.Send(Ack(1), transfer);
    auto next = moved.Receive(2000);
    ASSERT_TRUE(next);
    EXPECT_EQ(Number(*next), 2);
}

TEST_F(TftpServerTest, TransfersCountTheirBytesForTheStatusRows)
{
    Start();
    CTftpClient client(m_Io);
    // With blksize 1000 the server sends the OACK, then 1000-byte blocks 1 and 2 after ACK 0 and
    // ACK 1.
    client.Send(Request(1, "ipxe.efi", "octet", {{"blksize", "1000"}}), m_To);
    udp::endpoint from;
    ASSERT_TRUE(client.Receive(2000, &from));
    client.Send(Ack(0), from);
    ASSERT_TRUE(client.Receive(2000));
    client.Send(Ack(1), from);
    ASSERT_TRUE(client.Receive(2000));
    // The starting values differ from the expected ones, so each output is shown to be written.
    uint32_t tick = 7;
    uint64_t sent = 0, received = 7;
    ASSERT_TRUE(m_Server->GetUserSendRecvSize(kLoopback, &tick, &sent, &received));
    // Only the two payloads count, 2000 bytes, and a download receives nothing.
    EXPECT_EQ(sent, 2000u);
    EXPECT_EQ(received, 0u);
    // The tick figure reads 0 until Tick runs and 2000 after it.
    EXPECT_EQ(tick, 0u);
    m_Server->Tick();
    ASSERT_TRUE(m_Server->GetUserSendRecvSize(kLoopback, &tick, nullptr, nullptr));
    EXPECT_EQ(tick, 2000u);
    // An address with no transfer gives false.
    EXPECT_FALSE(m_Server->GetUserSendRecvSize(kLoopback + 1, &tick, &sent, &received));
}

TEST_F(TftpServerTest, StopEndsEveryTransferAndInitStartsAgain)
{
    Start();
    CTftpClient a(m_Io), b(m_Io);
    a.Send(Request(1, "ipxe.efi"), m_To);
    // By the time the upload's OACK arrives, its file exists in the boot folder.
    b.Send(Request(2, "s.img", "octet", {{"tsize", "4096"}}), m_To);
    ASSERT_TRUE(a.Receive(2000));
    ASSERT_TRUE(b.Receive(2000));
    EXPECT_TRUE(fs::exists(m_Upload.path() / "boot" / "s.img"));
    // Stop ends both transfers and removes the unfinished upload, and a new request then gets no
    // answer.
    m_Server->Stop();
    EXPECT_EQ(m_Server->TransferCount(), 0u);
    ASSERT_TRUE(WaitEnds(2));
    EXPECT_FALSE(fs::exists(m_Upload.path() / "boot" / "s.img"));
    a.Send(Request(1, "local.ipxe"), m_To);
    EXPECT_FALSE(a.Receive(200));

    // Init after Stop makes the same server object listen and serve again.
    Start();
    auto got = Download(a, Request(1, "local.ipxe"), 512);
    ASSERT_TRUE(got);
}

// Past the bound a new request gets an ERROR packet and no transfer, and an
// upload is not even put to the registry; once one ends a place is free.
TEST_F(TftpServerTest, RequestsOverTheTransferBoundGetAnError)
{
    Start();
    const std::string download = Request(1, "local.ipxe");
    const udp::endpoint far(boost::asio::ip::make_address_v4("127.0.0.2"), 0);
    for (size_t i = 0; i < CTftpServer::kMaxTransfers; ++i)
    {
        const udp::endpoint from(far.address(), uint16_t(20000 + i));
        m_Server->HandleRequest(0, reinterpret_cast<const uint8_t*>(download.data()), download.size(), from);
    }
    ASSERT_EQ(m_Server->TransferCount(), CTftpServer::kMaxTransfers);
    const size_t events = Events().size();
    CTftpClient client(m_Io);
    // Both a download and an upload get the busy ERROR, and the count stays at the bound.
    for (const std::string& request : {download, Request(2, "over.vhd", "octet", {{"tsize", "4096"}})})
    {
        client.Send(request, m_To);
        auto answer = client.Receive(2000);
        ASSERT_TRUE(answer);
        EXPECT_EQ(Opcode(*answer), tftp::kOpERROR);
        // The message follows the four header bytes and ends in a NUL.
        EXPECT_EQ(answer->substr(4), std::string(CTftpServer::kBusyMessage) + '\0');
        EXPECT_EQ(m_Server->TransferCount(), CTftpServer::kMaxTransfers);
    }
    EXPECT_EQ(Events().size(), events) << "the upload was not put to the registry";
    EXPECT_FALSE(fs::exists(m_Upload.path() / "boot" / "over.vhd"));
    // Removing the first filled transfer frees a place for the client's download.
    ASSERT_TRUE(m_Server->DeleteUdppoint(udp::endpoint(far.address(), 20000)));
    EXPECT_TRUE(Download(client, download, 512));
}

TEST_F(TftpServerTest, AnAddressThatCannotBeBoundIsTriedThirtyTimes)
{
    // 192.0.2.1 (a documentation address) is no address of this host.
    const uint32_t foreign = 0xC0000201;
    // The event callback is a lambda returning 1; the other callbacks are empty.
    EXPECT_FALSE(m_Server->Init(&foreign, 1, [](TFTPCALLBACK*) { return 1; }, {}, {}, {}));
    // Each failed bind waits through m_Sleep: kBindTries waits, from 100 ms up to 3000 ms.
    ASSERT_EQ(m_Sleeps.size(), size_t(CTftpServer::kBindTries));
    EXPECT_EQ(m_Sleeps.front(), 100u);
    EXPECT_EQ(m_Sleeps.back(), 3000u);
    // Nothing was loaded or stored.
    EXPECT_EQ(m_Server->GetFilesize(L"gpxe.pxe"), 0);
    // FunCallBack returns 0, not the 1 the lambda would give.
    EXPECT_EQ(m_Server->FunCallBack(std::make_shared<TFTPCALLBACK>(), 1), 0);
}

// ---- Uploads -----------------------------------------------------------------

class TftpUploadTest : public CTftpFixture
{
protected:
    // The boot subfolder, as the fixture's upload callback names it.
    fs::path Folder() const { return m_Upload.path() / "boot"; }

    // Sends the WRQ and returns the transfer's endpoint after its OACK.
    udp::endpoint Begin(CTftpClient& client, const std::string& name, uint64_t size, uint32_t blockSize = 512)
    {
        // tsize is asked for before blksize, but the OACK must answer blksize first.
        client.Send(Request(2, name, "octet", {{"tsize", std::to_string(size)}, {"blksize", std::to_string(blockSize)}}),
                    m_To);
        udp::endpoint from;
        auto oack = client.Receive(2000, &from);
        EXPECT_TRUE(oack);
        if (oack)
        {
            EXPECT_EQ(*oack, OackText({{"blksize", std::to_string(blockSize)}, {"tsize", std::to_string(size)}}));
        }
        // Without an OACK the failed expectation is recorded and `from` is returned unset.
        return from;
    }
    // Sends DATA and returns the ACK's number, or -1 without an answer.
    int Put(CTftpClient& client, const udp::endpoint& to, uint16_t block, const std::string& payload, int ms = 2000)
    {
        // -2 marks an answer that is not an ACK.
        client.Send(Data(block, payload), to);
        auto ack = client.Receive(ms);
        if (!ack)
            return -1;
        return Opcode(*ack) == tftp::kOpACK ? Number(*ack) : -2;
    }
};

TEST_F(TftpUploadTest, BlocksAreTakenInOrderOnlyAndTheLastMayBeShort)
{
    Start();
    CTftpClient client(m_Io);
    // 1200 bytes make blocks of 512, 512 and 176.
    const std::string source = RandomBytes(1200, 3);
    auto to = Begin(client, "x.img", 1200);
    EXPECT_EQ(Put(client, to, 1, source.substr(0, 512)), 1);
    // A 100-byte block 2 is short but, by the announced size, not the last, so it is dropped
    // without an ACK.
    EXPECT_EQ(Put(client, to, 2, source.substr(512, 100), 200), -1);  // short, not the last
    EXPECT_EQ(Put(client, to, 1, source.substr(0, 512), 200), -1);    // repeated
    EXPECT_EQ(Put(client, to, 3, source.substr(0, 512), 200), -1);    // ahead
    EXPECT_EQ(Put(client, to, 2, source.substr(512, 512)), 2);
    EXPECT_EQ(Put(client, to, 3, source.substr(1024)), 3);
    ASSERT_TRUE(WaitEnds(1));
    const TFTPCALLBACK end = Ends()[0];
    // The end event carries the image's full path, while the admission event below carries the
    // name as asked.
    EXPECT_EQ(end.m_nWrite, 1u);
    EXPECT_EQ(end.m_nComplete, 1u);
    EXPECT_EQ(end.m_dwIP, kLoopback);
    EXPECT_EQ(end.m_sFileName, utf82ws((Folder() / "x.img").string()));
    EXPECT_EQ(ReadText(Folder() / "x.img"), source);

    const TFTPCALLBACK asked = Events()[0];
    EXPECT_EQ(asked.m_nEvent, 1u);
    EXPECT_EQ(asked.m_nWrite, 1u);
    EXPECT_EQ(asked.m_sFileName, L"x.img");
}

TEST_F(TftpUploadTest, ASkipMovesOnWithoutWritingAndBadSkipsAreIgnored)
{
    Start();
    CTftpClient client(m_Io);
    const std::string block(512, 'b');
    // 20 blocks of 512 are announced.
    auto to = Begin(client, "j.img", 20 * 512);
    for (uint16_t n = 1; n <= 9; ++n)
        ASSERT_EQ(Put(client, to, n, block), n);
    auto skip = [](const std::string& count) { return std::string("jmpblock") + '\0' + count + '\0'; };
    // A skip in block 10 counts block 10 itself: 5 covers blocks 10 to 14, while 12 would reach
    // block 21, past the 20 announced.
    EXPECT_EQ(Put(client, to, 10, skip("0"), 200), -1);   // below 1
    EXPECT_EQ(Put(client, to, 10, skip("12"), 200), -1);  // past the end of the image
    EXPECT_EQ(Put(client, to, 10, skip("5")), 10);
    // After the skip the next block expected is 15, so 11 is dropped.
    EXPECT_EQ(Put(client, to, 11, block, 200), -1);
    for (uint16_t n = 15; n <= 20; ++n)
        ASSERT_EQ(Put(client, to, n, block), n);
    ASSERT_TRUE(WaitEnds(1));
    EXPECT_EQ(Ends()[0].m_nComplete, 1u);
    const std::string image = ReadText(Folder() / "j.img");
    ASSERT_EQ(image.size(), 20u * 512);
    EXPECT_EQ(image.substr(0, 9 * 512), std::string(9 * 512, 'b'));
    // The skipped blocks read back as zeros.
    EXPECT_EQ(image.substr(9 * 512, 5 * 512), std::string(5 * 512, '\0'));
    EXPECT_EQ(image.substr(14 * 512), std::string(6 * 512, 'b'));
}

TEST_F(TftpUploadTest, AClientsClosingEmptyBlockIsAnsweredAfterTheImageIsKept)
{
    Start();
    CTftpClient client(m_Io);
    auto to = Begin(client, "w.vdi", 64 * 1024);
    const std::string block(512, 'w');
    for (uint16_t n = 1; n <= 128; ++n)
        ASSERT_EQ(Put(client, to, n, block), n);
    // 64 KiB is 128 whole blocks, so block 128 completes the upload, and its end arrives before
    // the client's empty block 129.
    ASSERT_TRUE(WaitEnds(1));
    // The closing empty block is still acknowledged, and so is a repeated block 128, without a
    // second end event.
    EXPECT_EQ(Put(client, to, 129, ""), 129);
    EXPECT_EQ(Put(client, to, 128, block), 128);  // a lost last ACK is answered too
    EXPECT_EQ(Ends().size(), 1u);
    EXPECT_EQ(Ends()[0].m_nComplete, 1u);
    EXPECT_TRUE(fs::exists(Folder() / "w.vdi"));
    // The socket goes with the ticks that follow.
    m_Server->Tick();
    m_Server->Tick();
    EXPECT_EQ(m_Server->TransferCount(), 0u);
    EXPECT_TRUE(fs::exists(Folder() / "w.vdi"));
}

TEST_F(TftpUploadTest, AnUploadThatStopsLeavesNoFile)
{
    Start();
    CTftpClient client(m_Io);
    auto to = Begin(client, "half.vhd", 64 * 1024);
    for (uint16_t n = 1; n <= 64; ++n)
        ASSERT_EQ(Put(client, to, n, std::string(512, 'h')), n);
    EXPECT_TRUE(fs::exists(Folder() / "half.vhd"));
    // 61 ticks 500 ms apart pass the 60 sends of the unanswered ACK, so the upload is dropped and
    // its partial file removed.
    for (int i = 0; i < 61; ++i)
    {
        Advance(500);
        m_Server->Tick();
    }
    EXPECT_EQ(m_Server->TransferCount(), 0u);
    ASSERT_TRUE(WaitEnds(1));
    EXPECT_EQ(Ends()[0].m_nComplete, 0u);
    EXPECT_FALSE(fs::exists(Folder() / "half.vhd"));
}

TEST_F(TftpUploadTest, ARefusedUploadMakesNoFile)
{
    m_nAnswer = 0;
    Start();
    CTftpClient client(m_Io);
    client.Send(Request(2, "no.vhd", "octet", {{"tsize", "65536"}}), m_To);
    EXPECT_FALSE(client.Receive(300));
    // The upload is refused before anything is made, not even the boot folder.
    EXPECT_FALSE(fs::exists(Folder()));
}

// An upload the registry admitted (it marked the computer's upload as
// running) whose transfer cannot be made still ends, as a failure: here no
// local port is left for the transfer's socket, in a network of the test's
// own whose ephemeral ports are all taken.
TEST_F(TftpUploadTest, AnAdmittedUploadWithoutATransferStillEnds)
{
    CBridgeNet net;
    std::string why;
    if (!net.Create(why))
        GTEST_SKIP() << why;
    // The server binds inside host h, which is entered before Start.
    ASSERT_TRUE(net.AddHost("h", {}));
    ASSERT_TRUE(net.Enter("h"));
    Start();
    CTftpClient client(m_Io);
    // With the listening socket already bound, the ephemeral range shrinks to two ports, and both
    // are then taken here.
    ASSERT_TRUE(CBridgeNet::Ok(net.In("h", "sysctl -qw net.ipv4.ip_local_port_range='61000 61001'")));
    udp::socket a(m_Io), b(m_Io);
    for (auto [socket, port] : {std::pair{&a, 61000}, std::pair{&b, 61001}})
    {
        socket->open(udp::v4());
        socket->bind(udp::endpoint(boost::asio::ip::address_v4::any(), uint16_t(port)));
    }
    client.Send(Request(2, "win.img", "octet", {{"tsize", "4096"}}), m_To);
    // The admitted upload gets no answer, since no socket can be bound for its transfer.
    EXPECT_FALSE(client.Receive(300));
    ASSERT_TRUE(WaitEnds(1)) << "the registry keeps the upload marked as running";
    const std::vector<TFTPCALLBACK> events = Events();
    // Exactly two events come: the admission, then an incomplete end for the same address, and no
    // file remains.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].m_nEvent, 1u);
    EXPECT_EQ(events[0].m_nWrite, 1u);
    EXPECT_EQ(events[1].m_nEvent, 0u);
    EXPECT_EQ(events[1].m_nWrite, 1u);
    EXPECT_EQ(events[1].m_nComplete, 0u);
    EXPECT_EQ(events[1].m_dwIP, kLoopback);
    EXPECT_FALSE(fs::exists(Folder() / "win.img"));
}

TEST_F(TftpUploadTest, NamesStayInTheUploadFolderAndTakenOnesAreNumbered)
{
    Start();
    // win7.vhd and win7(1).vhd are taken, so a third win7.vhd becomes win7(2).vhd. Leading slashes
    // go and the other slashes become backslashes within one file name, so "../x.vhd" stays in the
    // folder as "..\x.vhd".
    fs::create_directories(Folder());
    WriteText(Folder() / "win7.vhd", "taken");
    WriteText(Folder() / "win7(1).vhd", "taken");
    const std::pair<const char*, const char*> cases[] = {
        {"win7.vhd", "win7(2).vhd"},       {"../x.vhd", "..\\x.vhd"},   {"../../../etc/y.img", "..\\..\\..\\etc\\y.img"},
        {"//abs/z.vmdk", "abs\\z.vmdk"},   {"sub/win7.vhd", "sub\\win7.vhd"},
    };
    for (const auto& [asked, made] : cases)
    {
        CTftpClient client(m_Io);
        Begin(client, asked, 4096);
        EXPECT_TRUE(IsFile(Folder() / made)) << asked;
    }
    // Nothing appeared anywhere but in the folder itself.
    size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(m_Upload.path()); it != fs::recursive_directory_iterator(); ++it)
        ++entries;
    // The boot folder, two taken files and one new file per case make 1 + 2 + 5 = 8 entries.
    EXPECT_EQ(entries, 1u + 2 + std::size(cases));
    EXPECT_FALSE(fs::exists("/etc/y.img"));
}

TEST_F(TftpUploadTest, AWriteTheImageRefusesEndsTheUploadWithAnError)
{
    Start();
    CTftpClient client(m_Io);
    auto to = Begin(client, "full.img", 8192);
    // From here every mapping fails, so writing block 1 fails.
    SetMapFault([](uint64_t, size_t) { return true; });
    client.Send(Data(1, std::string(512, 'f')), to);
    auto error = client.Receive(2000);
    // Reset before the assertions, so a failing one cannot leave the fault on for later tests.
    SetMapFault(nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(Opcode(*error), tftp::kOpERROR);
    // The ERROR carries the disk-full code, and the partial image is removed.
    EXPECT_EQ(Number(*error), tftp::kErrorDiskFull);
    ASSERT_TRUE(WaitEnds(1));
    EXPECT_EQ(Ends()[0].m_nComplete, 0u);
    EXPECT_FALSE(fs::exists(Folder() / "full.img"));
}

TEST_F(TftpUploadTest, TheReceivedBytesAreCounted)
{
    Start();
    CTftpClient client(m_Io);
    auto to = Begin(client, "c.img", 4096);
    ASSERT_EQ(Put(client, to, 1, std::string(512, 'c')), 1);
    ASSERT_EQ(Put(client, to, 2, std::string(512, 'c')), 2);
    uint64_t sent = 9, received = 0;
    ASSERT_TRUE(m_Server->GetUserSendRecvSize(kLoopback, nullptr, &sent, &received));
    // An upload sends no counted bytes, and the two payloads give 1024 received.
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(received, 1024u);
}
