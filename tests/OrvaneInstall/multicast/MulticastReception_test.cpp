/*
 * Tests the service's multicast image reception over a boot folder built for each test: first end
 * to end against a Python push script in a second network namespace, then step by step by feeding
 * datagrams straight to handle_multicast_message and OnMulticastTime under the receiver's lock.
 * The fixture saves and restores the global ClientSystem, builds a base VHD with its child and
 * super files so FindVHDBootVolume succeeds, and replaces the reception's server check, disk-name
 * lookup and refresh callback with lambdas. The step tests also swap the clock for an atomic
 * counter and mark the receiver as logged in to side B, so every PushState change follows only
 * from what the test feeds and ticks.
 */
#include "OrvaneInstall/multicast/MulticastReception.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneInstall/bootvol/VHDBootMng.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace fs = boost::filesystem;

namespace
{
// The only disk id m_DiskName maps to win.vhd; any other id gets an empty name.
constexpr uint32_t kDisk = 7;

// Deterministic bytes that differ from piece to piece, so a piece written at the wrong offset
// changes the file; e.g. i = 7 gives (917 + 1) & 0xFF = 150.
std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 7) & 0xFF);
    return bytes;
}

// Single-quotes a path for the shell commands built below.
std::string Q(const fs::path& p)
{
    return "'" + p.string() + "'";
}

std::string Python()
{
    return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Side A runs the service's reception over a boot folder; side B a
// stand-in sender that pushes an image to the group.
class MulticastReceptionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saved before anything changes, so TearDown can restore the global even when SetUp skips.
        m_Saved = ClientSystem();
        std::string why;
        if (!m_Pair.Create(why))
            GTEST_SKIP() << why << "; the multicast tests need two namespaces of their own";
        m_Root = m_Dir / "host";
        fs::create_directories(m_Root / "Boot");
        ClientSystem().sHostRoot = m_Root.string();
        // Needs qemu-img; the 64M VHD is the base that the child and super files are created from.
        ASSERT_EQ(::Run("qemu-img create -q -f vpc " + Q(F("base.vhd")) + " 64M"), 0);
        WriteText(F("ip.ipxe"), "#!ipxe\r\n");
        ASSERT_TRUE(CVHDBootMng::CreateChildVHDFile(F("base.vhd"), false));
        ASSERT_TRUE(CVHDBootMng::CreateSuperVHDFile(F("base.vhd")));
        ASSERT_TRUE(m_Mng.FindVHDBootVolume());
        // Only B counts as the server, so datagrams from any other address are refused.
        m_Reception.m_IsServer = [](const boost::asio::ip::address& a) {
            return a.to_string() == CNetnsPair::kAddressB;
        };
        m_Reception.m_DiskName = [](uint32_t id) { return id == kDisk ? std::wstring(L"win.vhd") : std::wstring(); };
        // Counts refreshes; the push test expects at least two.
        m_Reception.m_Refresh = [this] { ++m_nRefreshes; };
        ASSERT_TRUE(m_Pair.EnterA());
        m_Thread = std::thread([this] { m_Io.run(); });
    }
    void TearDown() override
    {
        // The reception is stopped while the io thread is still running, before the work guard is
        // dropped and the loop stopped and joined.
        m_Reception.StopMulticast();
        m_Work.reset();
        m_Io.stop();
        if (m_Thread.joinable())
            m_Thread.join();
        m_Pair.Leave();
        m_Pair.Destroy();
        ClientSystem() = m_Saved;
    }
    fs::path F(const std::string& name) const { return m_Root / "Boot" / name; }

    // Writes one list item as XML and returns its path: the size in NUMBER1 and the next field,
    // then the version, a 0 flag, the bytes per piece, and the source path.
    std::string Announce(uint64_t size, uint64_t version, uint32_t payload)
    {
        CListDataCommon item;
        item.SetItemData(CListDataCommon::kNumber1, std::to_wstring(size));
        item.SetItemData(CListDataCommon::kNumber1 + 1, std::to_wstring(size));
        item.SetItemData(CListDataCommon::kNumber1 + 2, std::to_wstring(version));
        // This field is NUMBER4; the bad-block test turns its 0 into 1 to announce that a block
        // index follows.
        item.SetItemData(CListDataCommon::kNumber1 + 3, L"0");
        item.SetItemData(CListDataCommon::kNumber1 + 4, std::to_wstring(payload));
        item.SetItemData(CListDataCommon::kString1, L"D:\\images\\win.vhd");
        CMarkup xml;
        // Exported with attributes, which the bad-block test's string search for NUMBER4="0"
        // relies on.
        EXPECT_TRUE(item.Export(xml, TREELIST_XML_ATTRIBUTES, -1));
        const std::string file = (m_Dir / "announce.xml").string();
        WriteText(file, ws2utf8(xml.GetDoc()));
        return file;
    }

    CTempDir m_Dir{"orvane-mcrecv"};
    ClientSystem_ m_Saved;
    fs::path m_Root;
    CNetnsPair m_Pair;
    CVHDBootMng m_Mng;
    ISCSI_PARAMETER_ m_Parameters;
    boost::asio::io_context m_Io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work{
        m_Io.get_executor()};
    std::thread m_Thread;
    std::shared_ptr<CSector4KPool> m_Sectors = std::make_shared<CSector4KPool>();
    // Declared after the io_context, pool, manager and parameters it is built from, so those exist
    // at construction and outlive it at destruction.
    CMulticastReception m_Reception{m_Io, m_Sectors, m_Mng, &m_Parameters};
    std::atomic<int> m_nRefreshes{0};
};

// A push with every fifth piece lost: the loss reports name exactly those
// (number + 1), the image is complete and renamed to its plain name, the
// boot script written, the end confirmed, and the file kept after 125.
TEST_F(MulticastReceptionTest, PushWithLossesEndsRenamedAndEqual)
{
    // Bytes per piece, given both to the announcement and to the script.
    const uint32_t payload = 8000;
    const fs::path source = m_Dir / "source.vhd";
    // 1,000,000 random bytes: 125 pieces of 8000, the last one full.
    ASSERT_EQ(::Run("head -c 1000000 /dev/urandom >" + Q(source)), 0);
    const std::string announce = Announce(fs::file_size(source), 133, payload);
    const std::string command = Python() + " '" + std::string(ORVANE_TEST_SRC_DIR) + "/push_sender.py' push " +
                                CNetnsPair::kAddressA + " " + CNetnsPair::kAddressB + " " + Q(source) + " " +
                                Q(announce) + " " + std::to_string(kDisk) + " " + std::to_string(payload) + " 5";
    // stderr is merged so script errors land in all.
    FILE* peer = ::popen((m_Pair.InB(command) + " 2>&1").c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char line[70000];
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    ASSERT_EQ(std::string(line), "ready\n");
    // Started only after the peer reports ready.
    ASSERT_TRUE(m_Reception.StartMulticast(0));
    std::string all;
    std::vector<int> codes;
    std::set<uint32_t> reported;
    while (std::fgets(line, sizeof line, peer))
    {
        all += line;
        if (line[0] != '{')
            continue;
        rapidjson::Document d;
        d.Parse(line);
        ASSERT_FALSE(d.HasParseError()) << line;
        codes.push_back(d["cmd"].GetInt());
        // Loss reports carry a numbers array; all of them go into one set, so a number repeated in
        // later reports counts once.
        if (d.HasMember("numbers"))
            for (auto& n : d["numbers"].GetArray())
                reported.insert(n.GetUint());
    }
    ::pclose(peer);
    ASSERT_NE(all.find("done"), std::string::npos) << all;
    // Ceiling division: (1000000 + 7999) / 8000 = 125 pieces.
    const size_t pieces = (fs::file_size(source) + payload - 1) / payload;
    std::set<uint32_t> lost;
    // Pieces 4, 9, …, 124 are the dropped ones; reports name them as number + 1, so the expected
    // set is 5, 10, …, 125, 25 numbers in all.
    for (size_t n = 4; n < pieces; n += 5)
        lost.insert(uint32_t(n + 1));
    EXPECT_EQ(reported, lost);
    // Index of a code's first occurrence; a missing code gives codes.size(), after every code that
    // is present.
    auto at = [&](int code) { return std::find(codes.begin(), codes.end(), code) - codes.begin(); };
    // First appearances must come in the order 127, 114, 134, 128, 124.
    EXPECT_LT(at(127), at(114));
    EXPECT_LT(at(114), at(134));
    EXPECT_LT(at(134), at(128));
    EXPECT_LT(at(128), at(124)) << all;
    // Completion may still run after the peer has exited, so wait up to 20 s for state 0.
    ASSERT_TRUE(WaitUntil([&] { return m_Reception.PushState() == 0; }, std::chrono::seconds(20)));
    ASSERT_TRUE(fs::exists(F("win.vhd")));
    EXPECT_TRUE(SameBytes(source, F("win.vhd")));
    // The versioned temp name is gone once the image is renamed.
    EXPECT_FALSE(fs::exists(F("win_133.vhd.tmp")));
    EXPECT_GE(m_nRefreshes.load(), 2);  // at the start and at the end
}

// The same reception driven datagram by datagram from this thread (as the
// socket would, under its mutex), its sends going to side B unheard.
class ReceptionStepsTest : public MulticastReceptionTest
{
protected:
    using udp_endpoint = boost::asio::ip::udp::endpoint;

    void SetUp() override
    {
        // The base SetUp may have skipped; then no reception is started.
        MulticastReceptionTest::SetUp();
        if (IsSkipped())
            return;
        // Set before the start, so every time check reads m_nNow, which begins at 1000 and moves
        // only when a test adds to it.
        m_Reception.m_Now = [this] { return m_nNow.load(); };
        ASSERT_TRUE(m_Reception.StartMulticast(0));
        m_pClient = m_Reception.Receiver();
        // Sets the sender and the login under the receiver's lock, as a completed login would, so
        // the server's datagrams are accepted at once.
        m_pClient->RunLocked([&] {
            m_pClient->m_Sender = m_Server;
            m_pClient->m_dwLogined = 1;
            return true;
        });
    }
    // Builds a datagram with the code, both parameters and the data, then writes offset big-endian
    // into the head's data-offset field.
    CMulticastSock::MsgPtr Msg(uint16_t code, uint64_t p1, uint64_t p2, const std::string& data = "",
                               uint64_t offset = 0)
    {
        auto msg = m_pClient->MakeMsg(code, p1, p2, data.data(), uint32_t(data.size()));
        StoreBE64(&msg->m_Head[msg_head::kDataOffset], offset);
        return msg;
    }
    // Runs the handler under RunLocked, as the socket does; without from, the sender is the
    // server's endpoint.
    bool Feed(const CMulticastSock::MsgPtr& msg, const udp_endpoint* from = nullptr)
    {
        return m_pClient->RunLocked(
            [&] { return m_Reception.handle_multicast_message(m_pClient, from ? *from : m_Server, msg); });
    }
    // One timer callback under the same lock; time moves only if the test has changed m_nNow.
    void Tick()
    {
        m_pClient->RunLocked([&] { return m_Reception.OnMulticastTime(m_pClient.get(), m_Server); });
    }
    // The default version 133 gives the temp name win_133.vhd.tmp.
    std::string AnnounceText(uint64_t size, uint64_t version = 133)
    {
        return ReadText(Announce(size, version, 8000));
    }
    // Announced, every piece in, sending done: state 5.
    void PushAll(const std::string& bytes)
    {
        // Code 113 announces the image; state 2 means it started.
        ASSERT_TRUE(Feed(Msg(113, kDisk, 0, AnnounceText(bytes.size()))));
        ASSERT_EQ(m_Reception.PushState(), 2);
        // Piece n covers offset n × 8000: 16000 bytes give pieces 0 and 1, and 20000 give three,
        // the last 4000 bytes long.
        for (size_t at = 0, n = 0; at < bytes.size(); at += 8000, ++n)
            ASSERT_TRUE(Feed(Msg(122, kDisk, n, bytes.substr(at, 8000), at))) << n;
        // Code 124 ends the sending; state 5 is reached without any tick.
        ASSERT_TRUE(Feed(Msg(124, kDisk, 0)));
        ASSERT_EQ(m_Reception.PushState(), 5);
    }
    std::vector<std::string> Files()
    {
        std::vector<std::string> names;
        // Sorted so that two listings compare equal whatever the directory order.
        for (auto& e : fs::directory_iterator(m_Root / "Boot"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    const udp_endpoint m_Server{boost::asio::ip::make_address(CNetnsPair::kAddressB), 36001};
    std::atomic<int64_t> m_nNow{1000};
    std::shared_ptr<CMulticastClient> m_pClient;
};

TEST_F(ReceptionStepsTest, AnnouncementsThatCannotStartLeaveNothing)
{
    struct Case
    {
        const char* what;
        uint32_t disk;
        uint64_t size;
        std::wstring name;
    };
    // Each case must leave state 0 and the Boot folder unchanged: a disk id that maps to no name,
    // size 0, 2^52 bytes, a name from the VHD set, and a name that is not a VHD.
    const Case cases[] = {
        {"disk not of this computer", 8, 4096, L"win.vhd"},
        {"size 0", kDisk, 0, L"win.vhd"},
        {"above the free space", kDisk, 1ull << 52, L"win.vhd"},
        {"a file of the set", kDisk, 4096, L"SUPER.VHD"},
        {"not a VHD", kDisk, 4096, L"win.iso"},
    };
    const auto before = Files();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        m_Reception.m_DiskName = [&](uint32_t id) { return id == kDisk ? c.name : std::wstring(); };
        Feed(Msg(113, c.disk, 0, AnnounceText(c.size)));
        EXPECT_EQ(m_Reception.PushState(), 0);
        EXPECT_EQ(Files(), before);
    }
}

TEST_F(ReceptionStepsTest, DatagramsFromAnotherAddressChangeNothing)
{
    const udp_endpoint forger(boost::asio::ip::make_address("10.77.0.3"), 36001);
    int powered = 0;
    m_Reception.m_Power = [&](int) { return ++powered, true; };
    m_Reception.m_BootSettings = [&](const CAdminMsg&, const std::string&) { return ++powered, true; };
    // From the forger, a 94, a 96 and an announcement are all refused and run neither callback.
    EXPECT_FALSE(Feed(Msg(94, 1, 0), &forger));
    EXPECT_FALSE(Feed(Msg(96, 0, 1, "<Items/>"), &forger));
    EXPECT_FALSE(Feed(Msg(113, kDisk, 0, AnnounceText(16000)), &forger));
    EXPECT_EQ(powered, 0);
    EXPECT_EQ(m_Reception.PushState(), 0);
    // The same from the sender counts.
    EXPECT_TRUE(Feed(Msg(94, 1, 0)));
    EXPECT_EQ(powered, 1);
    ASSERT_TRUE(Feed(Msg(113, kDisk, 0, AnnounceText(16000))));
    // Once the announcement is in, a piece from the forger and a piece for another disk are both
    // refused, and the state stays 2.
    EXPECT_FALSE(Feed(Msg(122, kDisk, 0, std::string(8000, 'f'), 0), &forger));
    EXPECT_FALSE(Feed(Msg(122, kDisk + 1, 0, std::string(8000, 'f'), 0)));  // another disk
    EXPECT_EQ(m_Reception.PushState(), 2);
}

TEST_F(ReceptionStepsTest, SixtySecondsOfSilenceDropTheTempFile)
{
    ASSERT_TRUE(Feed(Msg(113, kDisk, 0, AnnounceText(16000))));
    ASSERT_TRUE(Feed(Msg(122, kDisk, 0, std::string(8000, 'a'), 0)));
    // The first piece creates the versioned temp file.
    ASSERT_TRUE(fs::exists(F("win_133.vhd.tmp")));
    // 1000 → 1059: 59 s without data; the tick moves to state 4 but keeps the file.
    m_nNow += 59;
    Tick();
    EXPECT_EQ(m_Reception.PushState(), 4);
    // 1060: 60 s since the last piece; this tick drops the push and deletes the temp file and its
    // .sha1.
    m_nNow += 1;
    Tick();
    EXPECT_EQ(m_Reception.PushState(), 0);
    EXPECT_FALSE(fs::exists(F("win_133.vhd.tmp")));
    EXPECT_FALSE(fs::exists(F("win_133.vhd.tmp.sha1")));
}

TEST_F(ReceptionStepsTest, CloseKeepsOnlyAFinishedImage)
{
    ASSERT_TRUE(Feed(Msg(113, kDisk, 0, AnnounceText(16000))));
    // Code 117 gives state 3; a 115 then ends at state 0 and deletes the unfinished temp file.
    ASSERT_TRUE(Feed(Msg(117, kDisk, 0)));
    EXPECT_EQ(m_Reception.PushState(), 3);
    EXPECT_TRUE(Feed(Msg(115, kDisk, 0)));
    EXPECT_EQ(m_Reception.PushState(), 0);
    EXPECT_FALSE(fs::exists(F("win_133.vhd.tmp")));

    const std::string bytes = Pattern(16000);
    PushAll(bytes);
    // One tick installs the completed push (state 6); a 115 after that leaves the finished win.vhd
    // in place.
    Tick();
    ASSERT_EQ(m_Reception.PushState(), 6);
    EXPECT_TRUE(Feed(Msg(115, kDisk, 0)));
    EXPECT_EQ(m_Reception.PushState(), 0);
    EXPECT_EQ(ReadText(F("win.vhd")), bytes);
}

// The plain name taken sends the image to its versioned name; that taken
// too, nothing is replaced and the push waits in state 5, trying again
// each second.
TEST_F(ReceptionStepsTest, CompletionNeverReplacesAFile)
{
    WriteText(F("win.vhd"), "the set's base");
    WriteText(F("win_133.vhd"), "in the way");
    const std::string bytes = Pattern(20000);
    PushAll(bytes);
    // Both names are taken: each tick leaves state 5 and touches neither file.
    Tick();
    Tick();
    EXPECT_EQ(m_Reception.PushState(), 5);
    EXPECT_EQ(ReadText(F("win.vhd")), "the set's base");
    EXPECT_EQ(ReadText(F("win_133.vhd")), "in the way");
    fs::remove(F("win_133.vhd"));
    // With the versioned name free, the next tick installs there and reaches state 6, leaving
    // win.vhd as it was.
    Tick();
    EXPECT_EQ(m_Reception.PushState(), 6);
    EXPECT_EQ(ReadText(F("win_133.vhd")), bytes);
    EXPECT_EQ(ReadText(F("win.vhd")), "the set's base");
}

// A posted start (percent not 0) uses its own copies: the datagram object
// that carried the announcement carries other bytes by the time it runs.
TEST_F(ReceptionStepsTest, PostedStartUsesCopiesOfTheAnnouncement)
{
    // The second parameter 30 is not 0, so the start is posted instead of running inside Feed;
    // version 140 gives win_140.vhd.tmp.
    auto msg = Msg(113, kDisk, 30, AnnounceText(16000, 140));
    ASSERT_TRUE(Feed(msg));
    // Rewrites the same message's head and data before the posted start runs; reading msg then
    // would find code 122 for another disk.
    msg->SetHead(122, kDisk + 1, 9, 0, 0);
    msg->SetData(nullptr, nullptr, 0, false);
    ASSERT_TRUE(WaitUntil([&] { return m_Reception.PushState() == 2; }, std::chrono::seconds(20)));
    EXPECT_TRUE(fs::exists(F("win_140.vhd.tmp")));
}

// With the block index pushed too, the install checks every block against
// it: a piece that arrived with other bytes cuts the file back there, the
// loss reports ask for the rest again, and the result is equal.
TEST_F(ReceptionStepsTest, BadBlockIsReceivedAgainBeforeInstall)
{
    // 300000 bytes: 38 pieces of 8000, the last 4000 long.
    const std::string bytes = Pattern(300000);
    const fs::path plain = m_Dir / "plain.img";
    WriteText(plain, bytes);
    {
        // Built from the good bytes, one kBlockSize block at a time, and closed at the end of this
        // scope so the file is complete before it is read back.
        CFileIndex index;
        ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(plain), true));
        ASSERT_TRUE(index.UpdateImageInfo(133, bytes.size(), nullptr, nullptr));
        for (size_t at = 0; at < bytes.size(); at += CFileIndex::kBlockSize)
        {
            const std::string block = bytes.substr(at, CFileIndex::kBlockSize);
            ASSERT_TRUE(index.UpdateIndex(at, reinterpret_cast<const uint8_t*>(block.data()), uint32_t(block.size()),
                                          true));
        }
        index.Close(false, false);
    }
    const std::string indexBytes = ReadText(CFileIndex::GenIndexFilePath(plain));
    // The index file has a fixed size; it is pushed as 8000-byte pieces with code 118.
    ASSERT_EQ(indexBytes.size(), CMulticastReception::kIndexFileSize);

    std::string text = AnnounceText(bytes.size());
    const auto at = text.find("NUMBER4=\"0\"");
    ASSERT_NE(at, std::string::npos) << text;
    // 11 is the length of NUMBER4="0"; the 1 announces that an index will be pushed.
    text.replace(at, 11, "NUMBER4=\"1\"");
    ASSERT_TRUE(Feed(Msg(113, kDisk, 0, text)));
    ASSERT_EQ(m_Reception.PushState(), 2);
    for (size_t off = 0, n = 0; off < indexBytes.size(); off += 8000, ++n)
        ASSERT_TRUE(Feed(Msg(118, kDisk, n, indexBytes.substr(off, 8000), off))) << n;
    std::string damaged = bytes;
    // Ten bytes into block 3, so blocks 0 to 2 still match the index.
    damaged[3 * CFileIndex::kBlockSize + 10] ^= 0x40;  // in block 3
    for (size_t off = 0, n = 0; off < bytes.size(); off += 8000, ++n)
        ASSERT_TRUE(Feed(Msg(122, kDisk, n, damaged.substr(off, 8000), off))) << n;
    ASSERT_TRUE(Feed(Msg(124, kDisk, 0)));
    // This tick checks the blocks: block 3 mismatches, the temp file is cut back to three blocks,
    // no image is installed and the state stays 5.
    Tick();
    EXPECT_EQ(m_Reception.PushState(), 5);
    EXPECT_FALSE(fs::exists(F("win.vhd")));
    EXPECT_EQ(fs::file_size(F("win_133.vhd.tmp")), 3 * CFileIndex::kBlockSize);
    // The next second's reports name every piece from the cut on.
    Tick();
    std::set<uint32_t> asked;
    // Collects the queued 134 reports: 4-byte little-endian numbers, each one minus 1 to give the
    // piece index.
    for (const auto& msg : m_Reception.ResendList())
        if (msg->GetCommand() == 134)
        {
            const auto data = msg->GetDataBuffer(true);
            for (uint32_t i = 0; i + 4 <= msg->GetDataLength(); i += 4)
                asked.insert(LoadLE32(data.first + i) - 1);
        }
    // The piece holding the first byte cut away, by floor division.
    const uint32_t first = uint32_t(3 * CFileIndex::kBlockSize / 8000);
    // Ceiling division: (300000 + 7999) / 8000 = 38.
    const uint32_t pieces = uint32_t((bytes.size() + 7999) / 8000);
    // Every piece from the cut to the end is asked for, once each.
    EXPECT_EQ(asked.size(), pieces - first);
    EXPECT_EQ(*asked.begin(), first);
    for (uint32_t n : asked)
        ASSERT_TRUE(Feed(Msg(122, kDisk, n, bytes.substr(size_t(n) * 8000, 8000), uint64_t(n) * 8000))) << n;
    // The wait predicate ticks, so checking and installing keep running until state 6.
    ASSERT_TRUE(WaitUntil([&] { return Tick(), m_Reception.PushState() == 6; }, std::chrono::seconds(20)));
    EXPECT_EQ(ReadText(F("win.vhd")), bytes);
}
}  // namespace
