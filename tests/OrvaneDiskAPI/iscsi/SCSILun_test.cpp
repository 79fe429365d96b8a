// The SCSI commands of a logical unit over an IMG image, fed through a
// connection: every refused command with its sense and the connection
// still up, answer lengths and residuals, READ split at the initiator's
// segment length, WRITE with R2T bounded by MaxBurstLength into the write
// cache (the image unchanged), VERIFY compares, the write-back limit, and
// an ISO and a 4 TiB unit.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/OrvaneDiskAPI/iscsi/SCSILunFixture.h"

using namespace lun_test;

namespace
{
constexpr uint8_t kGood = 0;
constexpr uint8_t kCheck = 2;
constexpr uint8_t kO = 0x04;
constexpr uint8_t kU = 0x02;

class LunTest : public LunFixture
{
protected:
    void SetUp() override
    {
        m_Image = MakeImg("system.img", 64 * kMiB);
        m_Base = AddDisk(3, m_Image, true);
        m_ImageSha = Sha256File(m_Image);
        OpenUnits(Para(L"3", L""));
        ASSERT_EQ(m_Manager->Units().size(), 1u);
        Connect();
    }
    uint64_t Blocks() const { return 64 * kMiB / 512; }

    std::string m_Image;
    std::string m_ImageSha;
    std::shared_ptr<CVirtualDisk> m_Base;
};

TEST_F(LunTest, RefusedCommandsAnswerTheirSenseAndKeepTheConnection)
{
    const uint32_t last = uint32_t(Blocks() - 1);
    const struct
    {
        const char* what;
        std::vector<uint8_t> cdb;
        uint32_t edtl;
        uint16_t lun;
        uint8_t key, asc, ascq;
    } cases[] = {
        {"unknown operation", {0xC1}, 0, 0, 0x05, 0x20, 0x00},
        {"REQUEST SENSE", {0x03, 0, 0, 0, 18, 0}, 18, 0, 0x05, 0x20, 0x00},
        {"no unit at the LUN", {0x00}, 0, 5, 0x05, 0x25, 0x00},
        {"READ at no unit", Cdb10(0x28, 0, 1), 512, 9, 0x05, 0x25, 0x00},
        {"INQUIRY page code without EVPD", {0x12, 0x00, 0x80, 0, 255, 0}, 255, 0, 0x05, 0x24, 0x00},
        {"INQUIRY CmdDt", {0x12, 0x02, 0x00, 0, 255, 0}, 255, 0, 0x05, 0x24, 0x00},
        {"INQUIRY unlisted VPD page", {0x12, 0x01, 0xB0, 0, 255, 0}, 255, 0, 0x05, 0x24, 0x00},
        {"READ CAPACITY(10) with an LBA, PMI 0", {0x25, 0, 0, 0, 0, 5, 0, 0, 0, 0}, 8, 0, 0x05, 0x24, 0x00},
        {"SERVICE ACTION IN(16) not 10h", {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, 0, 0x05,
         0x24, 0x00},
        {"READ(10) RDPROTECT", Cdb10(0x28, 0, 1, 0x20), 512, 0, 0x05, 0x24, 0x00},
        {"VERIFY(10) VRPROTECT", Cdb10(0x2F, 0, 1, 0x20), 0, 0, 0x05, 0x24, 0x00},
        {"VERIFY(10) BYTCHK 11b", Cdb10(0x2F, 0, 1, 0x06), 0, 0, 0x05, 0x24, 0x00},
        {"READ(10) at the block count, zero blocks", Cdb10(0x28, last + 1, 0), 0, 0, 0x05, 0x21, 0x00},
        {"READ(10) over the end", Cdb10(0x28, last, 2), 1024, 0, 0x05, 0x21, 0x00},
        {"READ(16) whose end wraps", Cdb16(0x88, ~uint64_t{0}, 2), 1024, 0, 0x05, 0x21, 0x00},
        {"VERIFY(16) over the end", Cdb16(0x8F, last, 2), 0, 0, 0x05, 0x21, 0x00},
    };
    for (const auto& c : cases)
    {
        const Answer a = Run(Command(c.cdb, c.edtl, c.lun));
        EXPECT_TRUE(a.ended) << c.what;
        EXPECT_EQ(a.status, kCheck) << c.what;
        EXPECT_TRUE(a.data.empty()) << c.what;
        EXPECT_EQ(a.Key(), c.key) << c.what;
        EXPECT_EQ(a.Asc(), c.asc) << c.what;
        EXPECT_EQ(a.Ascq(), c.ascq) << c.what;
        ASSERT_TRUE(m_Link->Open()) << c.what;
    }
    // Fixed-format sense as the answer's data: SenseLength 18, then 70h with the valid bit.
    const std::vector<Pdu> out = Exchange(Command({0xC1}, 0));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].data.size(), 20u);
    EXPECT_EQ(Get16(reinterpret_cast<const uint8_t*>(out[0].data.data())), 18);
    EXPECT_EQ(uint8_t(out[0].data[2]), 0xF0);
    EXPECT_EQ(uint8_t(out[0].data[9]), 0x0A);  // additional sense length
    // And the unit still answers.
    EXPECT_EQ(Run(Command({0x00}, 0)).status, kGood);
}

// A range past the last disk position, data in hand: answered, not
// rejected, since an initiator that reconnects after a Reject sends the
// same command again at once; nothing is written anywhere.
TEST_F(LunTest, DataPastTheLastDiskPositionIsAnsweredNotRejected)
{
    const uint64_t nearWrap = ~uint64_t{0} - 48;
    for (const auto& cdb : {Cdb16(0x8A, nearWrap, 1), Cdb16(0x8F, nearWrap, 1, 0x02), Cdb16(0x8A, uint64_t(1) << 40, 1)})
    {
        const Answer a = Run(Command(cdb, 512, 0, true, std::string(512, 'x')));
        EXPECT_EQ(a.status, kCheck);
        EXPECT_EQ(a.Key(), 0x05);
        EXPECT_EQ(a.Asc(), 0x21);
        ASSERT_TRUE(m_Link->Open());
    }
    EXPECT_EQ(Run(Command(Cdb10(0x28, 0, 1), 512)).data, Expected(0, 512));
    EXPECT_EQ(Sha256File(m_Image), m_ImageSha);
}

TEST_F(LunTest, WritesRefusedBeforeTheirDataArriveEndTheTask)
{
    // A WRITE whose data would follow through R2T: refused at once, no R2T.
    const uint32_t last = uint32_t(Blocks() - 1);
    Answer a = Run(Command(Cdb10(0x2A, last, 8), 4096, 0, true));
    EXPECT_EQ(a.status, kCheck);
    EXPECT_EQ(a.Asc(), 0x21);
    EXPECT_EQ(a.pdus.size(), 1u);
    a = Run(Command(Cdb10(0x2A, 0, 1, 0x20), 512, 0, true, std::string(512, 'w')));
    EXPECT_EQ(a.Asc(), 0x24);
    EXPECT_EQ(m_Link->m_Conn->ITTCount(), 0u);
    // Unsolicited data still on its way: the answer waits for the burst's end.
    Pdu open = Command(Cdb10(0x2A, last, 8), 4096, 0, true, std::string(512, 'w'), false);
    EXPECT_TRUE(Exchange(open).empty());
    a = Run(DataOut(open.Field(16), 0, 512, std::string(512, 'w'), true));
    EXPECT_EQ(a.status, kCheck);
    EXPECT_EQ(a.Asc(), 0x21);
    EXPECT_TRUE(m_Link->Open());
    EXPECT_EQ(m_Link->m_Conn->ITTCount(), 0u);
}

TEST_F(LunTest, AnswersCarryWhatTheyHaveWithTheirResidual)
{
    const struct
    {
        const char* what;
        std::vector<uint8_t> cdb;
        uint32_t edtl;
        size_t length;
        uint8_t flags;
        uint32_t residual;
    } cases[] = {
        {"INQUIRY, more room than data", {0x12, 0, 0, 0, 255, 0}, 255, 36, kU, 219},
        {"INQUIRY, 20 allowed", {0x12, 0, 0, 0, 20, 0}, 20, 20, 0, 0},
        {"INQUIRY, EDTL under the data", {0x12, 0, 0, 0, 36, 0}, 8, 8, kO, 28},
        {"INQUIRY, allocation above EDTL", {0x12, 0, 0, 0, 96, 0}, 24, 24, kO, 12},
        {"device identification page", {0x12, 1, 0x83, 0, 255, 0}, 255, 52, kU, 203},
        {"READ with EDTL 0", Cdb10(0x28, 0, 1), 0, 0, kO, 512},
        {"READ of two blocks, one expected", Cdb10(0x28, 0, 2), 512, 512, kO, 512},
        {"READ of one block, two expected", Cdb10(0x28, 0, 1), 1024, 512, kU, 512},
        {"READ of zero blocks", Cdb10(0x28, 0, 0), 0, 0, 0, 0},
        {"MODE SENSE(6) caching page", {0x1A, 0, 0x08, 0, 24, 0}, 24, 24, 0, 0},
        {"MODE SENSE(6) all pages", {0x1A, 0, 0x3F, 0, 255, 0}, 255, 112, kU, 143},
        {"MODE SENSE(6) cut at 64", {0x1A, 0, 0x3F, 0, 64, 0}, 64, 64, 0, 0},
        {"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 8, 0, 0},
        {"READ CAPACITY(16)", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, 32, 0, 0},
        {"TEST UNIT READY with an EDTL", {0x00}, 16, 0, kU, 16},
        {"REPORT LUNS, allocation 4", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0}, 4, 4, 0, 0},
        {"REPORT LUNS, allocation 8", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 16, 8, kU, 8},
    };
    for (const auto& c : cases)
    {
        const Answer a = Run(Command(c.cdb, c.edtl));
        EXPECT_EQ(a.status, kGood) << c.what;
        EXPECT_EQ(a.data.size(), c.length) << c.what;
        EXPECT_EQ(a.flags & (kO | kU), c.flags) << c.what;
        EXPECT_EQ(a.residual, c.residual) << c.what;
    }
}

TEST_F(LunTest, DescriptionsReportTheUnit)
{
    Answer a = Run(Command({0x12, 0, 0, 0, 36, 0}, 36));
    EXPECT_EQ(a.data.substr(8, 28), "BelvantoOrvaneDisk      0   ");
    EXPECT_EQ(uint8_t(a.data[0]), 0x00);
    a = Run(Command({0x12, 1, 0x83, 0, 52, 0}, 52));
    ASSERT_EQ(a.data.size(), 52u);
    EXPECT_EQ(uint8_t(a.data[51]), 0x00);  // LUN 0
    a = Run(Command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8));
    const auto* d = reinterpret_cast<const uint8_t*>(a.data.data());
    EXPECT_EQ(LoadBE32(d), Blocks() - 1);
    EXPECT_EQ(LoadBE32(d + 4), 512u);
    // Mode data length is 3 plus the pages.
    a = Run(Command({0x1A, 0, 0x08, 0, 24, 0}, 24));
    EXPECT_EQ(uint8_t(a.data[0]), 3 + 20);
    EXPECT_EQ(uint8_t(a.data[4]), 0x08);
    a = Run(Command({0x1A, 0, 0x00, 0, 4, 0}, 4));
    EXPECT_EQ(a.data, std::string("\x03\x00\x10\x00", 4));  // DPO and FUA taken
    a = Run(Command({0x1A, 0, 0x3F, 0, 255, 0}, 255));
    ASSERT_EQ(a.data.size(), 112u);
    EXPECT_EQ(uint8_t(a.data[0]), 111);
    const uint8_t order[] = {0x02, 0x03, 0x04, 0x08, 0x0A, 0x1C};
    size_t at = 4;
    for (uint8_t page : order)
    {
        EXPECT_EQ(uint8_t(a.data[at]), page);
        at += 2 + uint8_t(a.data[at + 1]);
    }
    // A 64 MiB disk: 64 MiB / (512 x 16065) = 8 cylinders, 255 heads, 63 sectors a track.
    EXPECT_EQ(uint8_t(a.data[20 + 10 + 1]), 63);
    EXPECT_EQ(uint8_t(a.data[44 + 4]), 8);
    EXPECT_EQ(uint8_t(a.data[44 + 5]), 255);
}

TEST_F(LunTest, InquiryOfAnEmptyLunSaysNoUnitIsThere)
{
    const Answer a = Run(Command({0x12, 0, 0, 0, 36, 0}, 36, 4));
    EXPECT_EQ(a.status, kGood);
    ASSERT_EQ(a.data.size(), 36u);
    EXPECT_EQ(uint8_t(a.data[0]), 0x7F);
    EXPECT_TRUE(m_Link->Open());
}

TEST_F(LunTest, ReadsSplitAtTheInitiatorsSegmentLength)
{
    // 128 KiB: two Data-In, only the second with status.
    Answer a = Run(Command(Cdb10(0x28, 8, 256), 131072));
    ASSERT_EQ(a.pdus.size(), 2u);
    EXPECT_EQ(a.pdus[0].Field(36), 0u);
    EXPECT_EQ(a.pdus[1].Field(36), 1u);
    EXPECT_EQ(a.pdus[0].Field(40), 0u);
    EXPECT_EQ(a.pdus[1].Field(40), 65536u);
    EXPECT_EQ(a.pdus[0].h[1], 0x00);
    EXPECT_EQ(a.pdus[1].h[1], 0x81);
    EXPECT_EQ(a.pdus[0].Field(24), 0u);
    EXPECT_EQ(a.pdus[0].Field(20), 0xFFFFFFFFu);
    EXPECT_EQ(a.data, Expected(8 * 512, 131072));
    // 100000 of 196 blocks: 65536 and 34464 bytes, the rest residual.
    a = Run(Command(Cdb10(0x28, 3, 196), 100000));
    ASSERT_EQ(a.pdus.size(), 2u);
    EXPECT_EQ(a.pdus[0].data.size(), 65536u);
    EXPECT_EQ(a.pdus[1].data.size(), 34464u);
    EXPECT_EQ(a.flags & kO, kO);
    EXPECT_EQ(a.residual, 196u * 512 - 100000);
    EXPECT_EQ(a.data, Expected(3 * 512, 100000));
    // READ(16) across the filled start and the sparse rest.
    a = Run(Command(Cdb16(0x88, 4 * kMiB / 512 - 1, 2), 1024));
    EXPECT_EQ(a.data, Expected(4 * kMiB - 512, 512) + std::string(512, '\0'));
}

TEST_F(LunTest, WritesLandInTheCacheThroughBoundedR2T)
{
    m_Link.reset();
    m_nMaxBurst = 131072;
    Connect();
    const std::string bytes = Pattern(524288, 5);
    // No immediate data: R2Ts of one burst each, the next one only after the last Data-Out of a burst.
    Pdu write = Command(Cdb10(0x2A, 100, 1024), 524288, 0, true);
    write.Set32(16, 0);  // the tag 0 must not give the reserved transfer tag
    std::vector<Pdu> out = Exchange(write);
    for (uint32_t burst = 0; burst < 4; ++burst)
    {
        ASSERT_EQ(out.size(), 1u) << burst;
        ASSERT_EQ(out[0].Opcode(), 0x31);
        EXPECT_EQ(out[0].Field(36), burst);             // R2TSN
        EXPECT_EQ(out[0].Field(40), burst * 131072);    // Buffer Offset
        EXPECT_EQ(out[0].Field(44), 131072u);           // Desired Data Transfer Length
        EXPECT_NE(out[0].Field(20), 0xFFFFFFFFu);       // Target Transfer Tag
        const uint32_t offset = burst * 131072;
        EXPECT_TRUE(Exchange(DataOut(0, 0, offset, bytes.substr(offset, 65536), false)).empty());
        out = Exchange(DataOut(0, 1, offset + 65536, bytes.substr(offset + 65536, 65536), true));
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Opcode(), 0x21);
    EXPECT_EQ(out[0].h[3], kGood);
    EXPECT_EQ(Run(Command(Cdb10(0x28, 100, 1024), 524288)).data, bytes);
    // Immediate data and one R2T; the tag less one is the transfer tag.
    write = Command(Cdb10(0x2A, 2000, 256), 131072, 0, true, bytes.substr(0, 65536));
    write.Set32(16, 0x10);
    out = Exchange(write);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Field(20), 0x0000000Fu);
    EXPECT_EQ(out[0].Field(40), 65536u);
    EXPECT_EQ(out[0].Field(44), 65536u);
    const Answer done = Run(DataOut(0x10, 0, 65536, bytes.substr(65536, 65536), true));
    EXPECT_EQ(done.status, kGood);
    EXPECT_EQ(Run(Command(Cdb10(0x28, 2000, 256), 131072)).data, bytes.substr(0, 131072));
    // The writes went to the computer's cache, not the shared image.
    EXPECT_TRUE(IsFile(CacheFile(3)));
    EXPECT_EQ(Sha256File(m_Image), m_ImageSha);
}

TEST_F(LunTest, AWriteStoresNoMoreThanItsTransferLength)
{
    // One block asked for, two sent along: only the first lands, the rest is residual.
    const std::string bytes = Pattern(1024, 9);
    const Answer a = Run(Command(Cdb10(0x2A, 40, 1), 1024, 0, true, bytes));
    EXPECT_EQ(a.status, kGood);
    EXPECT_EQ(a.flags & kU, kU);
    EXPECT_EQ(a.residual, 512u);
    EXPECT_EQ(Run(Command(Cdb10(0x28, 40, 2), 1024)).data, bytes.substr(0, 512) + Expected(41 * 512, 512));
}

TEST_F(LunTest, VerifyComparesAndWritesNothing)
{
    const std::string same = Expected(64 * 512, 4096);
    Answer a = Run(Command(Cdb10(0x2F, 64, 8, 0x02), 4096, 0, true, same));
    EXPECT_EQ(a.status, kGood);
    std::string other = same;
    other[3000] ^= 0x40;
    a = Run(Command(Cdb10(0x2F, 64, 8, 0x02), 4096, 0, true, other));
    EXPECT_EQ(a.status, kCheck);
    EXPECT_EQ(a.Key(), 0x0E);
    EXPECT_EQ(a.Asc(), 0x1D);
    // Data taken through R2T like a write: a difference in the second burst.
    Pdu verify = Command(Cdb16(0x8F, 64, 8, 0x02), 4096, 0, true, same.substr(0, 1024));
    std::vector<Pdu> out = Exchange(verify);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].Opcode(), 0x31);
    a = Run(DataOut(verify.Field(16), 0, 1024, other.substr(1024), true));
    EXPECT_EQ(a.Key(), 0x0E);
    // Without BYTCHK a range check only.
    EXPECT_EQ(Run(Command(Cdb10(0x2F, 64, 8), 0)).status, kGood);
    EXPECT_EQ(Run(Command(Cdb10(0x28, 64, 8), 4096)).data, same);
    EXPECT_EQ(Sha256File(m_Image), m_ImageSha);
}

TEST_F(LunTest, TheBlockPastTheWriteBackLimitIsRefused)
{
    m_Link.reset();
    ASSERT_TRUE(m_Server.m_Option.m_pOption->SetItemDataVal(OPT_WriteBackLimit, 1));
    m_Manager = std::make_shared<CSCSILunManager>(m_Server, &m_Disks);
    OpenUnits(Para(L"3", L""));
    ASSERT_EQ(m_Manager->m_nWriteBlockLimit, 16384u);
    Connect();
    // As if 16,383 new blocks had been written already.
    m_Manager->m_nWriteBlocks = 16383;
    const std::string bytes = Pattern(512, 3);
    EXPECT_EQ(Run(Command(Cdb10(0x2A, 0, 1), 512, 0, true, bytes)).status, kGood);  // block 16,384
    EXPECT_EQ(m_Manager->m_nWriteBlocks, 16384u);
    // Again into the same 64 KiB block: no new block, no count.
    EXPECT_EQ(Run(Command(Cdb10(0x2A, 1, 1), 512, 0, true, bytes)).status, kGood);
    const Answer a = Run(Command(Cdb10(0x2A, 128, 1), 512, 0, true, bytes));  // block 16,385
    EXPECT_EQ(a.status, kCheck);
    EXPECT_EQ(a.Key(), 0x07);
    EXPECT_EQ(a.Asc(), 0x27);
    EXPECT_EQ(a.Ascq(), 0x07);
    EXPECT_EQ(m_Manager->m_nWriteBlocks, 16384u);
    EXPECT_EQ(Run(Command(Cdb10(0x28, 128, 1), 512)).data, Expected(128 * 512, 512));
    EXPECT_TRUE(m_Link->Open());
    // A restart empties the caches and counts afresh.
    m_Manager->Restart(-1);
    EXPECT_EQ(m_Manager->m_nWriteBlocks, 0u);
    EXPECT_EQ(Run(Command(Cdb10(0x2A, 128, 1), 512, 0, true, bytes)).status, kGood);
}

class OtherUnitTest : public LunFixture
{
};

TEST_F(OtherUnitTest, AnIsoUnitReadsIn2048ByteBlocksAndRefusesWrites)
{
    if (!HavePeer("xorriso"))
        GTEST_SKIP() << "xorriso is not installed";
    const std::string tree = m_Dir.File("tree");
    const std::string iso = m_Dir.File("cd.iso");
    boost::filesystem::create_directories(tree);
    WriteText(boost::filesystem::path(tree) / "a.txt", std::string(100000, 'a'));
    ASSERT_EQ(::Run("xorriso -as mkisofs -quiet -R -J -o " + Quote(iso) + " " + Quote(tree) + " 2>/dev/null"), 0);
    AddDisk(4, iso, false, 6);
    OpenUnits(Para(L"", L""));
    ASSERT_EQ(m_Manager->Units().size(), 1u);
    Connect();
    Answer a = Run(Command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8));
    ASSERT_EQ(a.data.size(), 8u);
    EXPECT_EQ(LoadBE32(reinterpret_cast<const uint8_t*>(a.data.data()) + 4), 2048u);
    a = Run(Command({0x12, 0, 0, 0, 36, 0}, 36));
    EXPECT_EQ(uint8_t(a.data[0]), 0x05);
    a = Run(Command({0x12, 1, 0x80, 0, 8, 0}, 8));
    EXPECT_EQ(uint8_t(a.data[0]), 0x05);
    EXPECT_EQ(uint8_t(a.data[1]), 0x80);
    // LBA 16 is byte 32768: the volume descriptor.
    a = Run(Command(Cdb10(0x28, 16, 1), 2048));
    ASSERT_EQ(a.data.size(), 2048u);
    EXPECT_EQ(a.data.substr(0, 6), std::string("\x01" "CD001", 6));
    a = Run(Command(Cdb10(0x2A, 16, 1), 2048, 0, true, std::string(2048, 'x')));
    EXPECT_EQ(a.status, kCheck);
    EXPECT_EQ(a.Key(), 0x07);
    EXPECT_EQ(a.Asc(), 0x27);
    EXPECT_EQ(a.Ascq(), 0x00);
    EXPECT_EQ(Run(Command(Cdb10(0x28, 16, 1), 2048)).data.substr(0, 6), std::string("\x01" "CD001", 6));
    a = Run(Command({0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12));
    EXPECT_EQ(a.data, std::string("\x00\x0A\x01\x01\x00\x14\x01\x00\x00\x00\x00\x00", 12));
}

TEST_F(OtherUnitTest, A4TiBUnitReportsItsLastLbaIn16ByteCapacity)
{
    AddDisk(5, MakeImg("big.img", 4ull << 40, 4096), false);
    OpenUnits(Para(L"", L""));
    Connect();
    Answer a = Run(Command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8));
    EXPECT_EQ(LoadBE32(reinterpret_cast<const uint8_t*>(a.data.data())), 0xFFFFFFFFu);
    a = Run(Command({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32));
    ASSERT_EQ(a.data.size(), 32u);
    EXPECT_EQ(LoadBE64(reinterpret_cast<const uint8_t*>(a.data.data())), 8589934591ull);
    EXPECT_EQ(LoadBE32(reinterpret_cast<const uint8_t*>(a.data.data()) + 8), 512u);
    // The last block reads (zeros); the one after does not.
    EXPECT_EQ(Run(Command(Cdb16(0x88, 8589934591ull, 1), 512)).data, std::string(512, '\0'));
    EXPECT_EQ(Run(Command(Cdb16(0x88, 8589934592ull, 1), 512)).Asc(), 0x21);
}
}  // namespace

namespace
{
TEST_F(OtherUnitTest, AFullDiskAnswersWriteErrorNotGood)
{
    AddDisk(6, MakeImg("data.img", 64 * kMiB), false);
    OpenUnits(Para(L"", L""));
    Connect();
    const std::string bytes(4096, 'e');
    ASSERT_EQ(Run(Command(Cdb10(0x2A, 0, 8), 4096, 0, true, bytes)).status, 0);
    // The write cache can grow by little more now: files stop at the limit.
    const int64_t size = FileSize(CacheFile(6));
    ASSERT_GT(size, 0);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = rlim_t(size + 2 * 65536);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int refused = 0;
    for (uint32_t block = 1; block < 64 && !refused; ++block)
    {
        const Answer a = Run(Command(Cdb10(0x2A, block * 128, 8), 4096, 0, true, bytes));
        if (a.status == 0)
            continue;
        ++refused;
        EXPECT_EQ(a.status, 2);
        EXPECT_EQ(a.Key(), 0x03);
        EXPECT_EQ(a.Asc(), 0x0C);
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(m_Link->Open());
    EXPECT_EQ(Run(Command(Cdb10(0x28, 0, 8), 4096)).data, bytes);
}
}  // namespace
