// About 100,000 PDUs, most of them valid, the rest with random header
// bytes, lying lengths, additional header segments, keys without their NUL
// and oversized segments, fed to connections bound to a computer's session:
// every one is answered, dropped or ends its connection, what comes back is
// made of the target's own PDUs, and every sector block goes back to the
// shared pool.
#include <gtest/gtest.h>

#include <random>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "tests/support/TestSupport.h"
#include "tests/support/iSCSIFeed.h"

using namespace iscsi_test;

namespace
{
// One login, then rounds of the requests a session sends, then a logout.
std::vector<Pdu> Conversation(std::mt19937& gen, int rounds)
{
    std::vector<Pdu> pdus;
    pdus.push_back(Login(true, 1, 3, 1, 0,
                         KeyData({"InitiatorName=iqn.2007-10.com.github:sahlberg:libiscsi:iscsi-inq",
                                  "TargetName=iqn.2005-02.com.orvanedisk.iscsi:00", "SessionType=Normal",
                                  "HeaderDigest=None,CRC32C", "DataDigest=None", "InitialR2T=No",
                                  "ImmediateData=Yes", "MaxBurstLength=262144", "FirstBurstLength=262144",
                                  "MaxRecvDataSegmentLength=262144"})));
    uint32_t cmdSN = 1;
    uint32_t itt = 0x10;
    for (int r = 0; r < rounds; ++r)
    {
        pdus.push_back(Text(false, cmdSN++, itt++, KeyData({"SendTargets=All"})));
        pdus.push_back(NopOut(true, cmdSN, itt++, Pattern(gen() % 600, r)));
        const uint32_t write = itt++;
        pdus.push_back(Write10(cmdSN++, write, gen() % 4096, 16384, Pattern(4096, r), true));
        pdus.push_back(DataOut(write, 0, 4096, Pattern(12288, r + 1), true));
        pdus.push_back(Read10(cmdSN++, itt++, gen() % 4096, 4096));
        const uint32_t open = itt++;
        pdus.push_back(Write10(cmdSN++, open, 0, 16384, Pattern(4096, r), false));
        pdus.push_back(DataOut(open, 0, 4096, Pattern(4096, r), false));
        pdus.push_back(TaskManagement(1, cmdSN, itt++, open));
    }
    pdus.push_back(Logout(0, cmdSN, itt));
    return pdus;
}

// One of the faults an initiator, a network or an attacker may bring.
void Mutate(std::mt19937& gen, Pdu& pdu, std::string& bytes)
{
    switch (gen() % 7)
    {
    case 0:  // random header bytes
        for (int k = 0; k < 3; ++k)
            bytes[gen() % 48] = char(gen());
        break;
    case 1:  // a length that lies (the stream goes on with the next PDU's bytes)
    {
        const uint32_t claimed = gen() % 3 ? gen() % 70000 : gen() & 0xffffff;
        bytes[5] = char(claimed >> 16);
        bytes[6] = char(claimed >> 8);
        bytes[7] = char(claimed);
        break;
    }
    case 2:  // an additional header segment
        bytes[4] = char(1 + gen() % 255);
        break;
    case 3:  // keys without NUL
        for (char& c : pdu.data)
            if (c == '\0')
                c = '=';
        bytes = pdu.Bytes();
        break;
    case 4:  // a segment above what the target takes (the target must not wait for it)
    {
        const uint32_t claimed = 262145 + gen() % 0xfc0000;
        bytes[5] = char(claimed >> 16);
        bytes[6] = char(claimed >> 8);
        bytes[7] = char(claimed);
        break;
    }
    case 5:  // any opcode
        bytes[0] = char((bytes[0] & 0x40) | (gen() & 0x3f));
        break;
    default:  // cut short
        bytes.resize(gen() % bytes.size());
        break;
    }
}

bool IsTargetOpcode(uint8_t opcode)
{
    return (opcode >= 0x20 && opcode <= 0x26) || opcode == 0x31 || opcode == 0x3f;
}

TEST(ConnectMutation, EveryPduIsAnsweredDroppedOrEndsItsConnectionAndBlocksGoBack)
{
    CTempDir dir;
    CiSCSIServer server(dir.path());
    CSector4KPool& shared = *server.GetSectorPool();
    shared.Load(64ull << 20);
    const uint64_t objects = shared.ObjectAllocator()->GetUsedCount();
    const uint64_t buffers = shared.DataAllocator()->GetUsedCount();

    std::mt19937 gen(20260301);
    size_t fed = 0;
    size_t closedByFault = 0;
    size_t logoutsAnswered = 0;
    std::string stream;  // one buffer for every stream: large ones are costly to map under ASan
    stream.reserve(1 << 20);
    while (fed < 100000)
    {
        std::vector<Pdu> pdus = Conversation(gen, 4);
        const bool clean = gen() % 8 == 0;
        CFedConnection link(server, true);
        ASSERT_TRUE(link.Ready());
        link.m_Units->m_bRecord = false;
        stream.clear();
        for (Pdu& pdu : pdus)
        {
            std::string bytes = pdu.Bytes();
            if (!clean && gen() % 6 == 0)
                Mutate(gen, pdu, bytes);
            stream += bytes;
        }
        fed += pdus.size();
        link.Feed(stream);
        std::vector<Pdu> out;
        const bool whole = link.OutputPdus(out);
        // Output is cut short only when the connection closed in the middle of a write.
        ASSERT_TRUE(whole || !link.Open());
        for (const Pdu& pdu : out)
        {
            ASSERT_TRUE(IsTargetOpcode(pdu.Opcode())) << int(pdu.Opcode());
            ASSERT_LE(pdu.Length(), 262144u);
        }
        if (!link.Open() && (out.empty() || out.back().Opcode() != 0x26))
            ++closedByFault;
        if (clean)
        {
            // Nothing went wrong: every request is answered and the logout ends it.
            // Login, six answers a round (two writes wait for more data), logout.
            ASSERT_FALSE(link.Open());
            ASSERT_EQ(out.size(), 1u + 6 * 4 + 1);
            ASSERT_EQ(out.back().Opcode(), 0x26);
            ++logoutsAnswered;
        }
    }
    EXPECT_GT(closedByFault, 0u);
    EXPECT_GT(logoutsAnswered, 0u);
    EXPECT_EQ(shared.ObjectAllocator()->GetUsedCount(), objects);
    EXPECT_EQ(shared.DataAllocator()->GetUsedCount(), buffers);
}
}  // namespace
