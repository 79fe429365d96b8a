// The image transfer connection: downloads from the real server core over
// a loopback link (with and without its SHA-1 index, resumed, with an older
// copy), a lying source, serving a peer, and the upload sequence against a
// recording peer.
#include "OrvaneInstall/transfer/UpdateConnect.h"

#include <boost/filesystem/operations.hpp>

#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "tests/OrvaneDiskAPI/registry/ClientLinkFixture.h"
#include "tests/support/SystemDisk.h"
#include "tests/support/WaitUntil.h"

namespace fs = boost::filesystem;
using namespace transfer_code;

namespace
{
// The client's address and MAC, registered for pc-b when the disk is added and sent again at
// login, and the LUN id the downloads ask for.
constexpr uint32_t kIP = 0xC0A8010B;
constexpr const wchar_t* kMac = L"00:11:22:33:44:0b";
constexpr uint32_t kDisk = 5;

// The receiving side of the link as a client program runs it: answers go
// to the transfer handlers; the end (73) and every message are recorded.
class CReceiver : public CUpdateConnect
{
public:
    using CUpdateConnect::CUpdateConnect;

    // Every nonzero command is recorded before it is handled, so Codes shows the order of arrival;
    // the handler's result goes back to the link.
    bool handle_message(const MsgPtr& msg) override
    {
        const uint16_t code = msg->GetCommand();
        // Code 0 is neither recorded nor handled.
        if (code == 0)
            return true;
        {
            std::lock_guard<std::mutex> guard(m_Mx);
            m_Codes.push_back(code);
        }
        bool result = true;
        switch (code)
        {
        case 56:
            // The 56 answering the login carries 1 in parameter 2 on success; ConnectReceiver
            // waits on this flag.
            m_bLoggedIn = msg->GetParam2() == 1;
            break;
        case kDownloadAnswer:
            result = OnDownloadImageResponse(msg, m_Check);
            break;
        case kSha1Piece:
            result = OnReadImageSha1Response(msg);
            break;
        case kSha1End:
            result = OnReadImageSha1EndResponse(msg);
            break;
        case kReadAnswer:
            // Local answers come from an older copy on disk and network ones from the source; the
            // tests compare the two counters to see which blocks crossed the link.
            if (msg->m_bLocal)
                m_nLocalBytes += msg->GetDataLength();
            else
                m_nNetworkBytes += msg->GetDataLength();
            result = OnReadImageResponse(msg);
            break;
        case kCloseAnswer:
            // The link's handler ends the transfer: the 36 leaves the list.
            OnCloseImageResponseCheckSended();
            m_bDone = true;
            break;
        case kUploadAnswer:
            result = OnUploadImageResponse(msg);
            break;
        case kWriteAnswer:
            result = OnWriteImageResponse(msg);
            break;
        case kWriteSha1Answer:
            result = OnWriteImageSha1Response(msg);
            break;
        case kUploadEndAnswer:
            // The end handler sets m_NewPath to the name the uploaded copy takes; this answer and
            // the 73 both end a test's wait through m_bDone.
            result = OnUploadImageEndResponse(msg, m_NewPath);
            m_bDone = true;
            break;
        default:
            break;
        }
        return result;
    }
    void OnClose() override
    {
        // m_bClosed is set before the base handler runs, so Download stops waiting on a link the
        // source dropped.
        m_bClosed = true;
        CUpdateConnect::OnClose();
    }
    // The link's own lock, taken around each call from the test thread into the transfer state.
    boost::mutex& Mutex() { return m_mutex; }
    bool Sent(uint16_t code, uint64_t p1, uint64_t p2 = 0, uint64_t p3 = 0, uint64_t p4 = 0)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        // A bare command: parameters only, no body.
        return SendCommand_(code, p1, p2, p3, p4, nullptr, 0, false);
    }
    std::vector<uint16_t> Codes()
    {
        // A copy is returned, since the read thread appends while the test reads.
        std::lock_guard<std::mutex> guard(m_Mx);
        return m_Codes;
    }
    std::atomic<bool> m_bLoggedIn{false}, m_bDone{false}, m_bClosed{false};
    std::atomic<uint64_t> m_nLocalBytes{0}, m_nNetworkBytes{0};
    // The free-space check handed to OnDownloadImageResponse; a test sets it to see what is asked
    // or to refuse.
    FreeSpaceCheck m_Check;
    fs::path m_NewPath;
    std::mutex m_Mx;
    std::vector<uint16_t> m_Codes;
};

class ServerDownload : public ClientLink
{
protected:
    void SetUp() override
    {
        ClientLink::SetUp();
        fs::create_directories(m_Dir.path() / "boot");
        fs::create_directories(m_Dir.path() / "local");
        m_Image = m_Dir.path() / "boot" / "base.vhd";
        // A 32 MiB VHD is made under boot through the server's API; local receives the copies.
        ASSERT_EQ(ORVANEDISK_Create_VHD(m_Server, utf82ws(m_Image.string()).c_str(), 32ull << 20), 1);
        // Some 2 MiB of data, so the image spans several request runs.
        ASSERT_EQ(::Run("qemu-io -f vpc -c 'write -P 0x3c 0 1900000' -c 'write -P 0x11 4194304 4096' '" +
                        m_Image.string() + "' >/dev/null"),
                  0);
    }
    void TearDown() override
    {
        // The receiver closes first, then the link fixture, and the server's background jobs are
        // joined before its disks are unloaded.
        if (m_Receiver)
            m_Receiver->Close();
        ClientLink::TearDown();
        m_Server.GetJobPool()->join_all();
        m_Server.m_VirDiskManager.Unload();
    }
    void AddDisk(bool withIndex)
    {
        // The index made with the empty image no longer fits its data.
        fs::remove(CFileIndex::GenIndexFilePath(m_Image));
        // With `withIndex` a new index is built from the file's raw bytes with time 1700000000 and
        // one SHA-1 per 64 KiB block, so a download receives it before any data.
        if (withIndex)
        {
            // The server's index with every block's value.
            const std::string data = ReadText(m_Image);
            CFileIndex index;
            ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(m_Image), true));
            ASSERT_TRUE(index.UpdateImageInfo(1700000000, data.size(), nullptr, nullptr));
            for (uint64_t at = 0; at < data.size(); at += 65536)
            {
                const uint32_t n = uint32_t(std::min<uint64_t>(65536, data.size() - at));
                uint32_t words[5];
                calcu_sha1(data.data() + at, n, words);
                ASSERT_TRUE(index.WriteImageSHA1(at, n, words));
            }
        }
        _virdiskinfo info = SystemDiskInfo(kDisk, L"base", utf82ws(m_Image.string()));
        // The image is registered as LUN kDisk, then the client pc-b with the test's address and
        // MAC.
        ASSERT_EQ(m_Server.m_VirDiskManager.AddLun(info, nullptr), 0);
        m_Pc = Make(1, L"pc-b", kIP, kMac, L"5");
    }
    void ConnectReceiver()
    {
        // The server's connection takes the accepted end and starts as an unlogged client; the
        // receiver logs in with command 3 and its MAC in the body, waits for the accepting 56,
        // then Drain runs.
        m_Receiver = std::make_shared<CReceiver>(m_Io, m_Sectors);
        auto server = std::make_shared<CClientConnect>(m_Server);
        server->m_DetachDelay = m_DetachDelay;
        m_Receiver->socket().connect(m_Acceptor.local_endpoint());
        m_Acceptor.accept(server->socket());
        ASSERT_TRUE(m_Reg.m_UnloginClient.start(server));
        ASSERT_TRUE(m_Receiver->StartRead());
        m_Servers.push_back(server);
        const std::string body = ItemXml({L"", kMac, L"", L""});
        m_Receiver->SendCommand(3, 77, 5, 0, 0, body.data(), uint32_t(body.size()), false);
        ASSERT_TRUE(WaitUntil([&] { return m_Receiver->m_bLoggedIn.load(); }));
        Drain();
    }
    // Attaches `image` and asks for the disk.
    void Start(const std::shared_ptr<CDiskImage>& image)
    {
        // The id must be set before the request; the attach runs under the link lock, and the
        // request names the disk in parameter 1.
        image->m_nDiskID = kDisk;
        {
            boost::mutex::scoped_lock lock(m_Receiver->Mutex());
            m_Receiver->AttachImage(image);
        }
        ASSERT_TRUE(m_Receiver->Sent(kDownloadRequest, kDisk));
    }

    fs::path m_Image;
    SessionPtr m_Pc;
    std::shared_ptr<CReceiver> m_Receiver;
};
}  // namespace

TEST_F(ServerDownload, ImageWithoutIndexArrivesWhole)
{
    // With the client remain-space option at 0, the check is expected to be asked for
    // kDefaultFreeSpace.
    SetOption(OPT_ClientRemainSpace, L"0");
    AddDisk(false);
    ConnectReceiver();
    auto image = std::make_shared<CDiskImage>(m_Dir.path() / "local" / "base_1.vhd.tmp");
    ASSERT_TRUE(image->Create());
    uint64_t asked = 0;
    // This check only records the need and always allows the download.
    m_Receiver->m_Check = [&](uint64_t received, uint64_t size, uint64_t need) {
        asked = need;
        return true;
    };
    Start(image);
    ASSERT_TRUE(WaitUntil([&] { return m_Receiver->m_bDone.load(); }, 20000ms));
    EXPECT_EQ(asked, CUpdateConnect::kDefaultFreeSpace);
    {
        boost::mutex::scoped_lock lock(m_Receiver->Mutex());
        // CloseDiskImage runs under the link lock and ends the file before it is compared.
        m_Receiver->CloseDiskImage();
    }
    EXPECT_EQ(::Run("cmp -s '" + m_Image.string() + "' '" + image->Path().string() + "'"), 0);
    // The local copy takes the LUN's last write time.
    EXPECT_EQ(LastWriteTime(image->Path()), m_Server.m_VirDiskManager.GetLun(kDisk)->GetLastWriteTime());
    EXPECT_FALSE(IsFile(CFileIndex::GenIndexFilePath(image->Path())));  // the source had none
    const std::vector<uint16_t> codes = m_Receiver->Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kSha1Piece), 0);
    // The last message is the 73 answering the client's 36.
    EXPECT_EQ(codes.back(), kCloseAnswer);

}

// Killed while the index was arriving: the resumed download takes the index
// again from its start, then the data.
TEST_F(ServerDownload, ResumedDuringTheIndexTakesTheIndexAgain)
{
    AddDisk(true);
    ConnectReceiver();
    const std::string sourceIndex = ReadText(CFileIndex::GenIndexFilePath(m_Image));
    const fs::path local = m_Dir.path() / "local";
    const fs::path file = local / "c.vhd.tmp";
    WriteText(file, "");
    // The local index holds only the source's first two 0xA0000 pieces, as if the run stopped
    // while the index was arriving.
    WriteText(CFileIndex::GenIndexFilePath(file), sourceIndex.substr(0, 2 * 0xA0000));
    auto image = std::make_shared<CDiskImage>(file);
    ASSERT_TRUE(image->OpenResume(true));
    // OpenResume is expected to open this partial index along with the empty data file.
    ASSERT_TRUE(image->Index().IsOpen());
    Start(image);
    ASSERT_TRUE(WaitUntil([&] { return m_Receiver->m_bDone.load(); }, 20000ms));
    {
        boost::mutex::scoped_lock lock(m_Receiver->Mutex());
        m_Receiver->CloseDiskImage();
    }
    EXPECT_EQ(::Run("cmp -s '" + m_Image.string() + "' '" + file.string() + "'"), 0);
    const std::string got = ReadText(CFileIndex::GenIndexFilePath(file));
    ASSERT_EQ(got.size(), CFileIndex::kFileSize);
    // Only the part from kTableOffset on is compared with the source's; the bytes before it are
    // not checked.
    EXPECT_TRUE(got.substr(CFileIndex::kTableOffset) == sourceIndex.substr(CFileIndex::kTableOffset));
}

// A resumed file longer than the source's image is refused and the log says so.
TEST_F(ServerDownload, ResumedFileLongerThanTheImageIsRefusedAsSuch)
{
    AddDisk(false);
    ConnectReceiver();
    const fs::path file = m_Dir.path() / "local" / "e.vhd.tmp";
    // The local file is one 64 KiB block longer than the server's image.
    const std::string longer = ReadText(m_Image) + std::string(65536, 'x');
    WriteText(file, longer);
    auto image = std::make_shared<CDiskImage>(file);
    ASSERT_TRUE(image->OpenResume(true));
    Start(image);
    EXPECT_TRUE(WaitUntil([&] {
        return ReadFolderText(m_Dir.path()).find("the resumed file is longer than the image") != std::string::npos;
    }));
    // The refusal is logged as a length mismatch, never as a full disk.
    EXPECT_EQ(ReadFolderText(m_Dir.path()).find("disk full"), std::string::npos);
}

// The upload of a restore point against the server's own handlers: each
// 35/92 pair is answered 72/93, one 76 ends it, and the 77 names the file.
TEST_F(ServerDownload, UploadToTheServerEndsUnderItsNameAndVersion)
{
    SetOption(OPT_RestorepointLevel, L"0");
    AddDisk(false);
    ConnectReceiver();
    const std::string data = RandomBytes(1000000, 2);
    const fs::path file = m_Dir.path() / "local" / "up.vhd";
    WriteText(file, data);
    auto image = std::make_shared<CDiskImage>(file);
    ASSERT_TRUE(image->Open(true));
    {
        boost::mutex::scoped_lock lock(m_Receiver->Mutex());
        m_Receiver->AttachImage(image);
    }
    const std::string body = ItemXml({L"rp"});
    // The request names the disk, the size in parameter 4 and the name "rp" in the item body; with
    // the restore-point level option at 0 the 1,000,000 bytes go as two 35/92 pairs.
    ASSERT_TRUE(m_Receiver->SendCommand(kUploadRequest, kDisk, 0, 0, data.size(), body.data(),
                                        uint32_t(body.size()), false));
    ASSERT_TRUE(WaitUntil([&] { return m_Receiver->m_bDone.load(); }, 20000ms));
    const std::vector<uint16_t> codes = m_Receiver->Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kWriteAnswer), 2);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kWriteSha1Answer), 2);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kUploadEndAnswer), 1);
    EXPECT_EQ(codes.back(), kUploadEndAnswer);
    // The server keeps the bytes under the name it gave; this copy takes
    // that name with the server's version.
    const fs::path stored = m_Dir.path() / "boot" / "rp.vhd";
    EXPECT_TRUE(ReadText(stored) == data);
    // The version is the stored file's last write time, as carried back by the 77.
    const std::string version = std::to_string(LastWriteTime(stored));
    EXPECT_EQ(m_Receiver->m_NewPath, m_Dir.path() / "local" / ("rp_" + version + ".vhd"));
    EXPECT_TRUE(ReadText(m_Receiver->m_NewPath) == data);
    // The local file was renamed, not copied, to its new name.
    EXPECT_FALSE(IsFile(file));
}

TEST_F(ServerDownload, IndexedImageResumedOrFromAnOlderCopyTakesOnlyWhatIsMissing)
{
    AddDisk(true);
    ConnectReceiver();
    const std::string source = ReadText(m_Image);
    const std::string sourceIndex = ReadText(CFileIndex::GenIndexFilePath(m_Image));
    const fs::path local = m_Dir.path() / "local";

    // A first download: the index comes first, then all the data.
    auto first = std::make_shared<CDiskImage>(local / "a.vhd.tmp");
    ASSERT_TRUE(first->Create());
    Start(first);
    ASSERT_TRUE(WaitUntil([&] { return m_Receiver->m_bDone.load(); }, 20000ms));
    {
        boost::mutex::scoped_lock lock(m_Receiver->Mutex());
        m_Receiver->CloseDiskImage();
    }
    EXPECT_TRUE(ReadText(local / "a.vhd.tmp") == source);
    const std::string got = ReadText(local / "a.vhd.tmp.sha1");
    ASSERT_EQ(got.size(), CFileIndex::kFileSize);
    EXPECT_TRUE(got.substr(CFileIndex::kTableOffset) == sourceIndex.substr(CFileIndex::kTableOffset));
    const std::vector<uint16_t> codes = m_Receiver->Codes();
    // The index arrives in 51 pieces of at most 0xA0000 bytes before any data.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kSha1Piece), 51);

    // Resumed from a cut file, at an unaligned length: only the rest is asked for.
    const fs::path resumed = local / "b.vhd.tmp";
    WriteText(resumed, source.substr(0, 1000000));
    fs::copy_file(local / "a.vhd.tmp.sha1", local / "b.vhd.tmp.sha1");
    auto second = std::make_shared<CDiskImage>(resumed);
    ASSERT_TRUE(second->OpenResume(true));
    // 1,000,000 bytes resume at 983040, the 15 whole 64 KiB blocks below; the partial 16th is
    // dropped.
    EXPECT_EQ(second->m_nTransferred, 983040u);
    m_Receiver->m_bDone = false;
    m_Receiver->m_nNetworkBytes = 0;
    Start(second);
    ASSERT_TRUE(WaitUntil([&] { return m_Receiver->m_bDone.load(); }, 20000ms));
    {
        boost::mutex::scoped_lock lock(m_Receiver->Mutex());
        m_Receiver->CloseDiskImage();
    }
    EXPECT_EQ(::Run("cmp -s '" + m_Image.string() + "' '" + resumed.string() + "'"), 0);
    // Only the bytes from 983040 to the end cross the link.
    EXPECT_EQ(m_Receiver->m_nNetworkBytes.load(), source.size() - 983040);

    // An older copy with one block in ten different: only those come over the link.
    std::string old = source;
    // `blocks` rounds up to count a last partial block; blocks 0, 10, 20 and so on are altered and
    // `changed` counts them.
    const uint64_t blocks = (source.size() + 65535) / 65536;
    uint64_t changed = 0;
    for (uint64_t b = 0; b < blocks; b += 10, ++changed)
        old[b * 65536 + 7] ^= 0x5a;
    // The older copy's name carries version 0, and its index time 5.
    const fs::path older = local / "base_0.vhd";
    WriteText(older, old);
    {
        CFileIndex index;
        ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(older), true));
        ASSERT_TRUE(index.UpdateImageInfo(5, old.size(), nullptr, nullptr));
        for (uint64_t at = 0; at < old.size(); at += 65536)
        {
            const uint32_t n = uint32_t(std::min<uint64_t>(65536, old.size() - at));
            uint32_t words[5];
            calcu_sha1(old.data() + at, n, words);
            ASSERT_TRUE(index.WriteImageSHA1(at, n, words));
        }
    }
    // The index the first download received stands for the source's.
    auto fourth = std::make_shared<CDiskImage>(local / "d.vhd.tmp");
    ASSERT_TRUE(fourth->Create());
    // Create left an empty index beside the file; it is replaced by the first download's complete
    // one, and the image's index is closed and reopened on that file so it works from a whole
    // index.
    fs::remove(local / "d.vhd.tmp.sha1");
    fs::copy_file(local / "a.vhd.tmp.sha1", local / "d.vhd.tmp.sha1");
    fourth->Index().Close(true, false);
    ASSERT_TRUE(fourth->Index().Open(local / "d.vhd.tmp.sha1", true, false));
    // After the comparison the changed blocks are expected over the link and all others from the
    // older copy, as the two counters check.
    ASSERT_TRUE(fourth->CompareDiskImage(older));
    m_Receiver->m_bDone = false;
    m_Receiver->m_nNetworkBytes = 0;
    m_Receiver->m_nLocalBytes = 0;
    Start(fourth);
    ASSERT_TRUE(WaitUntil([&] { return m_Receiver->m_bDone.load(); }, 20000ms));
    {
        boost::mutex::scoped_lock lock(m_Receiver->Mutex());
        m_Receiver->CloseDiskImage();
    }
    EXPECT_EQ(::Run("cmp -s '" + m_Image.string() + "' '" + (local / "d.vhd.tmp").string() + "'"), 0);
    EXPECT_EQ(m_Receiver->m_nNetworkBytes.load(), changed * 65536);
    EXPECT_EQ(m_Receiver->m_nLocalBytes.load(), source.size() - changed * 65536);
}

// This service's side towards a peer that downloads from it, and towards a
// server it uploads to; the far end is a recording test peer.
class PeerLink : public ClientLink
{
protected:
    // m_Side is this service's link and m_Peer a recording test client on the accepted end of the
    // same loopback connection.
    void SetUp() override
    {
        ClientLink::SetUp();
        m_Side = std::make_shared<CReceiver>(m_Io, m_Sectors);
        m_Peer = std::make_shared<CTestClient>(m_Io, m_Sectors);
        m_Side->socket().connect(m_Acceptor.local_endpoint());
        m_Acceptor.accept(m_Peer->socket());
        ASSERT_TRUE(m_Side->StartRead());
        ASSERT_TRUE(m_Peer->StartRead());
    }
    void TearDown() override
    {
        m_Side->Close();
        m_Peer->Close();
        ClientLink::TearDown();
    }
    // Earlier replies are cleared with Take so WaitCode sees only the answer to this request; if
    // none comes the expectation fails and an empty reply is returned.
    ClientReply_ Ask(uint16_t request, uint16_t reply, uint64_t p1, uint64_t p2 = 0, uint64_t p3 = 0)
    {
        m_Peer->Take();
        m_Peer->Send(request, p1, p2, p3, 0);
        ClientReply_ r;
        EXPECT_TRUE(m_Peer->WaitCode(reply, &r)) << request;
        return r;
    }
    std::shared_ptr<CReceiver> m_Side;
    std::shared_ptr<CTestClient> m_Peer;
};

TEST_F(PeerLink, ServingAnswersOnlyRangesItHolds)
{
    // The peer side's handler: serve 34 and 67 as a client's peer link does.
    struct Serving : CReceiver
    {
        using CReceiver::CReceiver;
        // Only the two serving commands are handled; anything else is accepted and ignored.
        bool handle_message(const MsgPtr& msg) override
        {
            if (msg->GetCommand() == kReadImage)
                return OnReadImage(msg);
            if (msg->GetCommand() == kReadSha1)
                return OnReadImageSha1(msg);
            return true;
        }
    };
    // The fixture's pair is closed and replaced by a Serving link on a fresh connection, stored in
    // m_Side so teardown closes it.
    m_Side->Close();
    m_Peer->Close();
    auto serving = std::make_shared<Serving>(m_Io, m_Sectors);
    m_Peer = std::make_shared<CTestClient>(m_Io, m_Sectors);
    serving->socket().connect(m_Acceptor.local_endpoint());
    m_Acceptor.accept(m_Peer->socket());
    ASSERT_TRUE(serving->StartRead());
    ASSERT_TRUE(m_Peer->StartRead());
    m_Side = serving;

    const std::string data = RandomBytes(2 << 20, 6);
    WriteText(m_Dir / "held.vhd", data);
    auto image = std::make_shared<CDiskImage>(m_Dir / "held.vhd");
    ASSERT_TRUE(image->Open(false));
    image->m_nDiskID = 9;
    image->m_nTransferred = 1 << 20;  // still receiving: holds 1 MiB
    {
        boost::mutex::scoped_lock lock(serving->Mutex());
        serving->AttachImage(image);
    }
    // Parameters are disk id, length and offset; a served answer has 1 in its first parameter and
    // the bytes in its body.
    ClientReply_ r = Ask(kReadImage, kReadAnswer, 9, 65536, 65536);
    EXPECT_EQ(r.p[0], 1u);
    EXPECT_TRUE(r.body == data.substr(65536, 65536));
    const struct
    {
        uint64_t id, length, offset;
    } refused[] = {{9, 65536, (1 << 20) - 4096}, {9, 4096, ~0ull - 100}, {9, 0xA0001, 0}, {8, 512, 0}};
    // Refused: 65536 bytes crossing the held 1 MiB, a wrapping offset, one byte over 0xA0000, and
    // disk 8 instead of 9; each refusal carries 0 and the asked id.
    for (const auto& c : refused)
    {
        r = Ask(kReadImage, kReadAnswer, c.id, c.length, c.offset);
        EXPECT_EQ(r.p[0], 0u) << c.length << "@" << c.offset;
        EXPECT_EQ(r.p[1], c.id);
    }
    // No index here, and none past its end.
    r = Ask(kReadSha1, kSha1Piece, 9, 0, 0);
    EXPECT_EQ(r.p[0], 0u);
    ASSERT_TRUE(image->Index().Create(CFileIndex::GenIndexFilePath(m_Dir / "held.vhd"), true));
    // The created index is the full kFileSize bytes, so a read starting at its end is refused.
    r = Ask(kReadSha1, kSha1Piece, 9, 0, CFileIndex::kFileSize);
    EXPECT_EQ(r.p[0], 0u);
    EXPECT_EQ(r.p[1], 9u);
    m_Peer->Take();
    // 100 bytes before the end yield one 100-byte piece followed by the end message, and nothing
    // more.
    m_Peer->Send(kReadSha1, 9, 0, CFileIndex::kFileSize - 100);
    ASSERT_TRUE(m_Peer->WaitCode(kSha1End));
    const std::vector<ClientReply_> got = m_Peer->Take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, kSha1Piece);
    EXPECT_EQ(got[0].body.size(), 100u);
}

TEST_F(PeerLink, UploadSendsPairsEndsOnceAndTakesOnlyASafeName)
{
    const std::string data = RandomBytes(1000000, 2);
    struct Case
    {
        std::wstring serverName;
        const char* result;
    } cases[] = {{L"win10.vhd", "win10_42.vhd"},
                 {L"../x.vhd", "up_42.vhd"},
                 {L"a\"b.vhd", "up_42.vhd"},
                 {L"CHILD.VHD", "up_42.vhd"}};
    // The server's name is kept only when it passes IsSafeImageName; otherwise the local stem "up"
    // stays. Either way the version 42 from the end answer is appended.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ws2utf8(c.serverName));
        const fs::path file = m_Dir / "up.vhd";
        // The file is rewritten each round because the round before renamed it.
        WriteText(file, data);
        auto image = std::make_shared<CDiskImage>(file);
        ASSERT_TRUE(image->Open(true));
        m_Side->m_bDone = false;
        {
            boost::mutex::scoped_lock lock(m_Side->Mutex());
            m_Side->AttachImage(image);
        }
        m_Peer->Take();
        const std::string body = ItemXml({c.serverName});
        m_Peer->SendCommand(kUploadAnswer, 1, 0, 0, 0, body.data(), uint32_t(body.size()), false);
        // The side sends the whole sequence after the upload answer, without waiting for answers
        // between pairs.
        ASSERT_EQ(m_Peer->WaitCount(kUploadEnd, 1), 1u);
        std::vector<ClientReply_> got = m_Peer->Take();
        ASSERT_EQ(got.size(), 5u);
        const uint16_t order[] = {35, 92, 35, 92, 76};
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(got[i].code, order[i]) << i;
        // In each 92, p[1] is the run's length and p[2] its offset, with 20 digest bytes per 64
        // KiB block.
        EXPECT_EQ(got[1].p[1], 655360u);
        EXPECT_EQ(got[1].p[2], 0u);
        EXPECT_EQ(got[1].body.size(), 200u);
        EXPECT_EQ(got[3].p[1], 344640u);
        EXPECT_EQ(got[3].p[2], 655360u);
        EXPECT_EQ(got[3].body.size(), 120u);
        EXPECT_TRUE(got[0].body == data.substr(0, 655360));
        // Every answer as the server gives it; no second 76 follows.
        m_Peer->Send(kWriteAnswer, 1, 655360, 0);
        m_Peer->Send(kWriteSha1Answer, 1, 655360, 0);
        m_Peer->Send(kWriteAnswer, 1, 344640, 655360);
        m_Peer->Send(kWriteSha1Answer, 1, 344640, 655360);
        // The 42 becomes both the version in the new name and the file's last write time.
        m_Peer->Send(kUploadEndAnswer, 1, 0, 42);
        ASSERT_TRUE(WaitUntil([&] { return m_Side->m_bDone.load(); }));
        // Waiting 300 ms shows that no second 76 and no 36 follow the end.
        EXPECT_EQ(m_Peer->WaitCount(kUploadEnd, 2, 300ms), 0u);
        EXPECT_EQ(m_Peer->WaitCount(kCloseImage, 1, 10ms), 0u);
        EXPECT_EQ(m_Side->m_NewPath, m_Dir / c.result);
        EXPECT_TRUE(IsFile(m_Dir / c.result));
        EXPECT_EQ(LastWriteTime(m_Dir / c.result), 42);
        fs::remove(m_Dir / c.result);
        fs::remove(m_Dir / (std::string(c.result) + ".sha1"));
        {
            boost::mutex::scoped_lock lock(m_Side->Mutex());
            // ResetDiskImage(false) detaches the image so the next round can attach a fresh one.
            m_Side->ResetDiskImage(false);
        }
    }
}

namespace
{
// A hand-set monotonic clock for SetMonotonicSource; the test moves it forward instead of waiting.
std::atomic<uint32_t> g_Now{1000};
uint32_t TestClock()
{
    return g_Now.load();
}
}  // namespace

TEST_F(PeerLink, UploadEndAnswerBeforeTheDataIsTakenNamesNothing)
{
    const fs::path file = m_Dir / "up.vhd";
    WriteText(file, RandomBytes(1000000, 3));
    auto image = std::make_shared<CDiskImage>(file);
    ASSERT_TRUE(image->Open(true));
    {
        boost::mutex::scoped_lock lock(m_Side->Mutex());
        m_Side->AttachImage(image);
    }
    const std::string body = ItemXml({L"win10.vhd"});
    m_Peer->SendCommand(kUploadAnswer, 1, 0, 0, 0, body.data(), uint32_t(body.size()), false);
    ASSERT_EQ(m_Peer->WaitCount(kUploadEnd, 1), 1u);
    // The 76 went out, but the 35/92 pairs before it are still unanswered.
    m_Peer->Send(kUploadEndAnswer, 1, 0, 42);
    ASSERT_TRUE(WaitUntil([&] { return m_Side->m_bDone.load(); }));
    // An end answer that comes before the pairs are answered sets no new name, and the file is
    // neither renamed nor removed.
    EXPECT_TRUE(m_Side->m_NewPath.empty());
    EXPECT_TRUE(IsFile(file));
    EXPECT_FALSE(IsFile(m_Dir / "win10_42.vhd"));
}

TEST_F(PeerLink, SilenceOf30SecondsSendsTheWaitingRequestsAgainAndAWrongAnswerCloses)
{
    SetMonotonicSource(&TestClock);
    auto image = std::make_shared<CDiskImage>(m_Dir / "r.vhd.tmp");
    ASSERT_TRUE(image->Create());
    image->m_nDiskID = 4;
    image->m_nSize = 2000000;
    {
        boost::mutex::scoped_lock lock(m_Side->Mutex());
        m_Side->AttachImage(image);
        // FirstDownloadImageRequest is called directly under the lock, without a download answer
        // before it.
        ASSERT_TRUE(m_Side->FirstDownloadImageRequest());
    }
    ASSERT_EQ(m_Peer->WaitCount(kReadImage, 3), 3u);
    std::vector<ClientReply_> first = m_Peer->Take();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2].p[2], 1310720u);
    // Exactly 30000 later is not enough and one more tick is, so the limit is strictly greater
    // than 30000.
    g_Now += 30000;
    {
        boost::mutex::scoped_lock lock(m_Side->Mutex());
        EXPECT_FALSE(m_Side->ResendMsgOnTimeout());  // not yet over 30 s
    }
    g_Now += 1;
    {
        boost::mutex::scoped_lock lock(m_Side->Mutex());
        EXPECT_TRUE(m_Side->ResendMsgOnTimeout());
    }
    // The three waiting requests go out again with the same offsets in the same order.
    ASSERT_EQ(m_Peer->WaitCount(kReadImage, 3), 3u);
    std::vector<ClientReply_> again = m_Peer->Take();
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(again[i].p[2], first[i].p[2]);
    // The real clock is restored before the rest of the test.
    SetMonotonicSource(nullptr);

    // An answer for the second request while the first waits: 36, nothing written.
    auto msg = std::make_shared<CAdminMsg>();
    msg->SetHead(kReadAnswer, 1, 4, 0, 0);
    const std::string bytes(655360, 'q');
    // Data for 655360 arrives while the request at 0 still waits, so the side answers with a 36
    // carrying disk id 4.
    ASSERT_TRUE(msg->SetData(std::make_shared<CSectorConnectPool>(m_Sectors), bytes.data(), 655360, false));
    StoreBE64(&msg->m_Head[msg_head::kDataOffset], 655360);
    m_Peer->SendMsg(msg);
    ClientReply_ r;
    ASSERT_TRUE(m_Peer->WaitCode(kCloseImage, &r));
    EXPECT_EQ(r.p[0], 4u);
    EXPECT_EQ(FileSize(m_Dir / "r.vhd.tmp"), 0);
}

// A source with the right index that flips one byte of its first answer.
TEST_F(PeerLink, DataThatDisagreesWithTheIndexIsNeverWritten)
{
    // 3 * 655360 + 777 bytes, indexed block by block.
    const std::string data = RandomBytes(3 * 655360 + 777, 12);
    WriteText(m_Dir / "src.vhd", data);
    {
        CFileIndex index;
        ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(m_Dir / "src.vhd"), true));
        ASSERT_TRUE(index.UpdateImageInfo(1700000000, data.size(), nullptr, nullptr));
        for (uint64_t at = 0; at < data.size(); at += 65536)
        {
            const uint32_t n = uint32_t(std::min<uint64_t>(65536, data.size() - at));
            uint32_t words[5];
            calcu_sha1(data.data() + at, n, words);
            ASSERT_TRUE(index.WriteImageSHA1(at, n, words));
        }
    }
    const fs::path portFile = m_Dir / "port";
    const std::string script = std::string(ORVANE_TEST_SRC_DIR) + "/lying_source.py";
    // The python source gets the image, its index and a file to write its port to; it prints a
    // line when the client's close arrives.
    FILE* peer = ::popen(("/usr/bin/python3 '" + script + "' '" + (m_Dir / "src.vhd").string() + "' '" +
                          (m_Dir / "src.vhd.sha1").string() + "' '" + portFile.string() + "'")
                             .c_str(),
                         "r");
    ASSERT_NE(peer, nullptr);
    // Waits until the script has written its port.
    ASSERT_TRUE(WaitUntil([&] { return !ReadText(portFile).empty(); }, 10000ms));
    const uint16_t port = uint16_t(std::stoi(ReadText(portFile)));
    auto link = std::make_shared<CReceiver>(m_Io, m_Sectors);
    link->socket().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    ASSERT_TRUE(link->StartRead());
    auto image = std::make_shared<CDiskImage>(m_Dir / "got.vhd.tmp");
    ASSERT_TRUE(image->Create());
    image->m_nDiskID = 3;
    {
        boost::mutex::scoped_lock lock(link->Mutex());
        link->AttachImage(image);
    }
    ASSERT_TRUE(link->Sent(kDownloadRequest, 3));
    ASSERT_TRUE(WaitUntil([&] { return link->m_bDone.load(); }, 20000ms));
    link->Close();
    char line[64] = {};
    // fgets reads that line before pclose waits for the script to end.
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    ::pclose(peer);
    EXPECT_STREQ(line, "closed 3\n");  // the 36 the client sent
    EXPECT_EQ(FileSize(m_Dir / "got.vhd.tmp"), 0);
    const std::vector<uint16_t> codes = link->Codes();
    // The whole index came in 51 pieces, and the altered data was refused before any write.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kSha1Piece), 51);
}

namespace
{
// An honest python source over `image` (with `index` unless empty), and a
// loop thread; mode "reset" resets its first link mid-answer.
struct HonestSource
{
    FILE* peer = nullptr;
    uint16_t port = 0;
    HonestSource(const CTempDir& dir, const fs::path& image, const fs::path& index = {},
                 const std::string& mode = "honest")
    {
        const fs::path portFile = dir / "port";
        // The port file is removed first so a port left by an earlier source is never read; "-"
        // tells the script there is no index, and its output goes to /dev/null.
        fs::remove(portFile);
        const std::string script = std::string(ORVANE_TEST_SRC_DIR) + "/lying_source.py";
        const std::string indexArg = index.empty() ? "-" : "'" + index.string() + "'";
        peer = ::popen(("/usr/bin/python3 '" + script + "' '" + image.string() + "' " + indexArg + " '" +
                        portFile.string() + "' " + mode + " >/dev/null")
                           .c_str(),
                       "r");
        // port stays 0 when the script did not start or wrote no port within 10 s; callers check
        // for that.
        if (peer && WaitUntil([&] { return !ReadText(portFile).empty(); }, 10000ms))
            port = uint16_t(std::stoi(ReadText(portFile)));
    }
    ~HonestSource()
    {
        // pclose waits for the script to exit.
        if (peer)
            ::pclose(peer);
    }
};

// Downloads `target` from the source on `port`; true when the source's 73 came.
bool Download(uint16_t port, const std::shared_ptr<CDiskImage>& image)
{
    // Runs its own io_context on its own thread, so it works alike in a forked child with no
    // fixture; the work guard keeps run from returning while idle.
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    auto sectors = std::make_shared<CSector4KPool>();
    bool done = false;
    {
        auto link = std::make_shared<CReceiver>(io, sectors);
        boost::system::error_code ec;
        link->socket().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        if (!ec && link->StartRead())
        {
            image->m_nDiskID = 2;
            {
                boost::mutex::scoped_lock lock(link->Mutex());
                link->AttachImage(image);
            }
            link->Sent(kDownloadRequest, 2);
            // Waits up to 60 s for the 73 or a closed link; only the 73 counts as done.
            WaitUntil([&] { return link->m_bDone.load() || link->m_bClosed.load(); }, 60000ms);
            done = link->m_bDone;
            boost::mutex::scoped_lock lock(link->Mutex());
            // The image is closed under the link lock whether or not the download finished.
            link->CloseDiskImage();
        }
        link->Close();
    }
    // The loop is stopped only after the link is closed and released.
    work.reset();
    io.stop();
    loop.join();
    return done;
}
}  // namespace

TEST(DownloadFaults, KilledMidDownloadResumesToTheSameBytes)
{
    CTempDir dir;
    // 64 MiB so the download is still running when the kill comes.
    const std::string data = RandomBytes(64u << 20, 21);
    WriteText(dir / "src.vhd", data);
    HonestSource source(dir, dir / "src.vhd");
    ASSERT_NE(source.port, 0);
    const fs::path tmp = dir / "got.vhd.tmp";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child downloads into the shared temp path and ends with _exit, which runs no exit
        // handlers or destructors in the copied process.
        auto image = std::make_shared<CDiskImage>(tmp);
        if (image->Create())
            Download(source.port, image);
        ::_exit(0);
    }
    // Once more than 4 MiB is on disk the child is killed, with no chance to close the file.
    ASSERT_TRUE(WaitUntil([&] { return FileSize(tmp) > int64_t(4u << 20); }, 30000ms));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const int64_t cut = FileSize(tmp);
    // Fails if the download finished first, for then nothing would be resumed.
    EXPECT_LT(cut, int64_t(data.size())) << "the download ended before the kill";
    auto image = std::make_shared<CDiskImage>(tmp);
    ASSERT_TRUE(image->OpenResume(true));
    // The resume starts on a 64 KiB boundary whatever the cut.
    EXPECT_EQ(image->m_nTransferred % 65536, 0u);
    ASSERT_TRUE(Download(source.port, image));
    EXPECT_EQ(::Run("cmp -s '" + (dir / "src.vhd").string() + "' '" + tmp.string() + "'"), 0);
}

TEST(DownloadFaults, FullDiskEndsTheDownloadWithALogEntry)
{
    CTempDir dir;
    const fs::path small = dir / "small";
    // A 1 MiB tmpfs makes writing fail well before the 3 MiB image is done; the test is skipped
    // where mounting is not allowed.
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    CLogSystem log;
    // The log is written under dir so its text can be searched afterward.
    ASSERT_TRUE(log.StartLog(dir.path(), L"client"));
    const std::string data = RandomBytes(3u << 20, 22);
    WriteText(dir / "src.vhd", data);
    bool done = false;
    {
        HonestSource source(dir, dir / "src.vhd");
        if (source.port != 0)
        {
            auto image = std::make_shared<CDiskImage>(small / "got.vhd.tmp");
            if (image->Create())
                done = Download(source.port, image);
        }
    }
    // The size is read before the tmpfs is detached.
    const int64_t got = FileSize(small / "got.vhd.tmp");
    ::umount2(small.c_str(), MNT_DETACH);
    EXPECT_TRUE(done);  // the client closed the image (36, then the source's 73)
    // The file cannot exceed the 1 MiB the tmpfs holds.
    EXPECT_LE(got, int64_t(1u << 20));
    const std::string text = ReadFolderText(dir.path());
    EXPECT_NE(text.find("CDiskImage write failed"), std::string::npos);
    EXPECT_NE(text.find("OnReadImageResponse error, send iCOMMAND_CLOSEIMAGE"), std::string::npos);
}

namespace
{
// The SHA-1 index of `data` as a source keeps it, complete.
void WriteIndex(const fs::path& image, const std::string& data)
{
    // One SHA-1 per 64 KiB block with time 1700000000, the last block possibly shorter.
    CFileIndex index;
    ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(image), true));
    ASSERT_TRUE(index.UpdateImageInfo(1700000000, data.size(), nullptr, nullptr));
    for (uint64_t at = 0; at < data.size(); at += 65536)
    {
        const uint32_t n = uint32_t(std::min<uint64_t>(65536, data.size() - at));
        uint32_t words[5];
        calcu_sha1(data.data() + at, n, words);
        ASSERT_TRUE(index.WriteImageSHA1(at, n, words));
    }
}

// Every descriptor but `left` taken, under a lowered limit; all given back
// at the end of the scope.
struct DescriptorFill
{
    rlimit old{};
    std::vector<int> fds;
    // The soft limit drops to at most 4096 so filling it is quick; /dev/null is opened until open
    // fails, then `left` descriptors are closed again. O_CLOEXEC keeps them out of child
    // processes.
    explicit DescriptorFill(size_t left)
    {
        ::getrlimit(RLIMIT_NOFILE, &old);
        rlimit low = old;
        low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;)
            fds.push_back(fd);
        for (size_t i = 0; i < left && !fds.empty(); ++i)
        {
            ::close(fds.back());
            fds.pop_back();
        }
    }
    // Every held descriptor is closed and the old limit restored.
    ~DescriptorFill()
    {
        for (int fd : fds)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old);
    }
};
}  // namespace

// Descriptors used up when a download resumes: the image opens but its
// index can not, so the resume is refused (not run unchecked) and the file
// stays as it was; with descriptors back it resumes, checked, to the whole.
TEST(DownloadFaults, DescriptorsUsedUpRefuseTheResumeAndLoseNothing)
{
    CTempDir dir;
    CLogSystem log;
    fs::create_directory(dir / "log");
    ASSERT_TRUE(log.StartLog(dir / "log", L"client"));
    const std::string data = RandomBytes(8u << 20, 23);
    WriteText(dir / "src.vhd", data);
    WriteIndex(dir / "src.vhd", data);
    const fs::path tmp = dir / "got.vhd.tmp";
    // The partial file is 3 MiB plus 1000 bytes; beside it lies the source's complete index.
    const std::string part = data.substr(0, (3u << 20) + 1000);
    WriteText(tmp, part);
    WriteIndex(tmp, data);  // the index the first run received whole
    {
        // The sanitizer checks an object's type with descriptors of its own
        // the first time it meets it: it meets the failed open's exception
        // and the log's stream once while there are some.
        CFileIndex none;
        EXPECT_FALSE(none.Open(dir / "none.sha1", true, false));
        ORVANE_LOG(L"Descriptors to be used up next");
    }
    {
        auto image = std::make_shared<CDiskImage>(tmp);
        bool opened = true, open = true;
        {
            // With one descriptor left the image's file can open but its index cannot; OpenResume
            // is expected to fail and leave the image closed.
            DescriptorFill fill(1);
            ASSERT_FALSE(fill.fds.empty());
            opened = image->OpenResume(false);
            open = image->IsOpen();
        }
        EXPECT_FALSE(opened);
        EXPECT_FALSE(open);
    }
    // The refused resume did not cut the file: the 1000 bytes past the last whole block are still
    // there.
    EXPECT_TRUE(ReadText(tmp) == part);
    EXPECT_NE(ReadFolderText(dir / "log").find("CDiskImage Fail Open"), std::string::npos);

    auto image = std::make_shared<CDiskImage>(tmp);
    ASSERT_TRUE(image->OpenResume(false));
    ASSERT_TRUE(image->Index().IsMapped());
    // With descriptors back the index is mapped and 3 MiB + 1000 bytes are cut to 3 MiB, a
    // multiple of 64 KiB.
    EXPECT_EQ(image->m_nTransferred, 3u << 20);
    HonestSource source(dir, dir / "src.vhd", CFileIndex::GenIndexFilePath(dir / "src.vhd"));
    ASSERT_NE(source.port, 0);
    ASSERT_TRUE(Download(source.port, image));
    EXPECT_EQ(::Run("cmp -s '" + (dir / "src.vhd").string() + "' '" + tmp.string() + "'"), 0);
}

// A source that resets the link in the middle of an answer: the link
// closes, the file holds only whole answers of the source's own bytes, and
// a new link resumes it to the whole image.
TEST(DownloadFaults, PeerResetMidAnswerLosesNothingAndANewLinkResumes)
{
    CTempDir dir;
    const std::string data = RandomBytes(12u << 20, 24);
    WriteText(dir / "src.vhd", data);
    // In "reset" mode the script resets its first link in the middle of an answer; the second link
    // is served in full.
    HonestSource source(dir, dir / "src.vhd", {}, "reset");
    ASSERT_NE(source.port, 0);
    const fs::path tmp = dir / "got.vhd.tmp";
    auto image = std::make_shared<CDiskImage>(tmp);
    ASSERT_TRUE(image->Create());
    EXPECT_FALSE(Download(source.port, image));  // closed, no 73
    const std::string got = ReadText(tmp);
    EXPECT_LT(got.size(), data.size());
    // The file holds only whole answers of kMaxMessageData bytes, equal to the start of the
    // source.
    EXPECT_EQ(got.size() % CDiskImage::kMaxMessageData, 0u);
    EXPECT_TRUE(got == data.substr(0, got.size()));

    auto again = std::make_shared<CDiskImage>(tmp);
    ASSERT_TRUE(again->OpenResume(true));
    // The test expects the resume to keep every received byte, with no block dropped.
    EXPECT_EQ(again->m_nTransferred, got.size());
    ASSERT_TRUE(Download(source.port, again));
    EXPECT_EQ(::Run("cmp -s '" + (dir / "src.vhd").string() + "' '" + tmp.string() + "'"), 0);
}

TEST_F(PeerLink, DownloadAnswerChecksAndTheResumeAfterALogin)
{
    auto image = std::make_shared<CDiskImage>(m_Dir / "n.vhd.tmp");
    ASSERT_TRUE(image->Create());
    image->m_nDiskID = 6;
    // p1 is the accept flag and p2 the disk id; the item's kNumber1 holds the image size and
    // kNumber1 + 3 whether the source has an index.
    const auto answer = [&](uint64_t p1, uint64_t p2, uint64_t size, uint64_t index) {
        auto msg = std::make_shared<CAdminMsg>();
        msg->SetHead(kDownloadAnswer, p1, p2, 0, 0);
        CListDataCommon item;
        item.SetItemDataValU(CListDataCommon::kNumber1, size);
        item.SetItemDataValU(CListDataCommon::kNumber1 + 3, index);
        CMarkup doc;
        item.Export(doc, TREELIST_XML_ATTRIBUTES, -1);
        const std::string text = ws2utf8(doc.GetDoc());
        msg->SetData(std::make_shared<CSectorConnectPool>(m_Sectors), text.data(), uint32_t(text.size()), false);
        return msg;
    };
    boost::mutex::scoped_lock lock(m_Side->Mutex());
    m_Side->AttachImage(image);
    // Refused in turn: an answer for disk 7, an answer with 0 as its flag, and a check that
    // reports no room.
    EXPECT_FALSE(m_Side->OnDownloadImageResponse(answer(1, 7, 1 << 20, 0), nullptr));  // another disk
    EXPECT_FALSE(m_Side->OnDownloadImageResponse(answer(0, 6, 1 << 20, 0), nullptr));  // refused
    EXPECT_FALSE(m_Side->OnDownloadImageResponse(
        answer(1, 6, 1 << 20, 0), [](uint64_t, uint64_t, uint64_t) { return false; }));  // no room
    // The source has an index and this one is still empty: it is asked for first.
    EXPECT_TRUE(m_Side->OnDownloadImageResponse(answer(1, 6, 2000000, 1), nullptr));
    // While the index is being asked for, the list of sent data requests stays empty.
    EXPECT_TRUE(m_Side->SentList().empty());
    EXPECT_TRUE(m_Side->ContinueDownloadOnLogin());  // the index again
    // The link lock is not held while the test waits on the peer.
    lock.unlock();
    EXPECT_EQ(m_Peer->WaitCount(kReadSha1, 2), 2u);
    lock.lock();
    // Without an index the data phase starts with three requests, and a
    // new login sends exactly those again.
    image->Index().Close(true, true);
    // With its index closed the image goes straight to data: three requests at 0, 655360 and
    // 1310720, each sent once more by the login resume, six in all.
    EXPECT_TRUE(m_Side->FirstDownloadImageRequest());
    EXPECT_EQ(m_Side->SentList().size(), 3u);
    EXPECT_TRUE(m_Side->ContinueDownloadOnLogin());
    lock.unlock();
    EXPECT_EQ(m_Peer->WaitCount(kReadImage, 6), 6u);
    const std::vector<ClientReply_> got = m_Peer->Take();
    std::vector<uint64_t> offsets;
    for (const auto& r : got)
        if (r.code == kReadImage)
            offsets.push_back(r.p[2]);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 655360, 1310720, 0, 655360, 1310720}));
    lock.lock();
    // Reset with rewind: what was asked but not received is asked again.
    m_Side->ResetDiskImage(true);
    // ResetDiskImage(true) clears the disk id and rewinds m_nRequest to 0.
    EXPECT_EQ(m_Side->GetDiskImageID(), 0u);
    EXPECT_EQ(image->m_nRequest, 0u);
}
