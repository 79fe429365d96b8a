// Image files in transfer: names, the upload and request sequences, writes
// of received data against the index, resume, close and the multicast side.
#include "OrvaneInstall/transfer/DiskImage.h"

#include <cstring>

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
using MsgPtr = std::shared_ptr<CAdminMsg>;

namespace
{
// Message buffers in these tests come from `pool`, a connect-scoped pool built over one shared 4
// KiB sector pool; each test makes its own pair.
struct Pools
{
    std::shared_ptr<CSector4KPool> shared = std::make_shared<CSector4KPool>();
    std::shared_ptr<CSectorConnectPool> pool = std::make_shared<CSectorConnectPool>(shared);
};

// sha1sum of each 64 KiB block, the five words each stored little-endian.
std::string IndexWords(const std::string& data, uint64_t offset, uint64_t length)
{
    std::string out;
    CTempDir dir;
    const fs::path block = dir / "block.bin";
    // Walks the range in 64 KiB steps with a shorter last block: offset 655360 with length 344640
    // gives five full blocks and one of 16960 bytes, six 20-byte digests, 120 bytes, as the upload
    // expects; 655360 bytes give ten, 200 bytes.
    for (uint64_t at = offset; at < offset + length; at += 65536)
    {
        WriteText(block, data.substr(at, std::min<uint64_t>(65536, offset + length - at)));
        // Each block is hashed by the system's sha1sum tool, apart from the code under test; only
        // the first 40 characters, the hex digest, are kept.
        const std::string hex = Trim(Shell("sha1sum '" + block.string() + "' | cut -c1-40"));
        for (int w = 0; w < 5; ++w)
        {
            // Each group of eight hex digits becomes one word with its first digit most
            // significant; StoreLE32 then writes it least significant byte first.
            const uint32_t word = uint32_t(std::stoul(hex.substr(8 * w, 8), nullptr, 16));
            uint8_t le[4];
            StoreLE32(le, word);
            out.append(reinterpret_cast<char*>(le), 4);
        }
    }
    return out;
}

// Rebuilds a message's payload as one string of GetDataLength bytes by copying out of its sector
// list.
std::string DataOf(const CAdminMsg& msg)
{
    std::string out(msg.GetDataLength(), '\0');
    // The payload starts inside the first block at the data offset modulo 65536, which is 0 for
    // the offsets used here (0, 655360, 1966080); the same offset, length and destination are
    // handed to each block in turn.
    uint32_t offset = uint32_t(msg.GetDataOffset() % 65536), remaining = msg.GetDataLength();
    uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
    for (const auto& block : msg.m_listSector)
        block->CopyFromSector(offset, dst, remaining);
    return out;
}

// A 71 carrying `data` at `offset`, as a source sends it.
MsgPtr Answer(Pools& p, uint32_t id, uint64_t offset, const std::string& data)
{
    // The head carries 1 and the disk id in its first two parameters; the buffer is sized to the
    // data and placed at `offset`, then filled from the same in-block position that DataOf reads
    // from.
    auto msg = std::make_shared<CAdminMsg>();
    msg->SetHead(transfer_code::kReadAnswer, 1, id, 0, 0);
    EXPECT_TRUE(msg->CreateDataBuffer(p.pool, uint32_t(data.size()), 0, offset));
    uint32_t at = uint32_t(offset % 65536), remaining = uint32_t(data.size());
    const uint8_t* src = reinterpret_cast<const uint8_t*>(data.data());
    for (auto& block : msg->m_listSector)
        EXPECT_TRUE(block->CopyToSector(at, src, remaining));
    return msg;
}

// An index of `data` for an image at `image`.
void MakeIndex(const fs::path& image, const std::string& data, uint64_t time)
{
    // Creates the index beside the image at GenIndexFilePath, records `time` and the size, then
    // one SHA-1 per 64 KiB block: 40 * 65536 + 1000 bytes give 41 entries, the last over 1000
    // bytes.
    CFileIndex index;
    ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(image), true));
    ASSERT_TRUE(index.UpdateImageInfo(time, data.size(), nullptr, nullptr));
    for (uint64_t at = 0; at < data.size(); at += 65536)
    {
        const uint32_t n = uint32_t(std::min<uint64_t>(65536, data.size() - at));
        uint32_t words[5];
        calcu_sha1(data.data() + at, n, words);
        ASSERT_TRUE(index.WriteImageSHA1(at, n, words));
    }
    index.Close(false, false);
}

// Hands a whole index file to `image` as 68 pieces and ends it.
void ReceiveIndex(Pools& p, CDiskImage& image, const fs::path& source)
{
    // The index travels as in a real transfer: it must be exactly kFileSize bytes and goes in
    // 0xA0000-byte (655360) pieces at rising offsets, the last one shorter if the size is not a
    // multiple.
    const std::string bytes = ReadText(CFileIndex::GenIndexFilePath(source));
    ASSERT_EQ(bytes.size(), CFileIndex::kFileSize);
    for (uint64_t at = 0; at < bytes.size(); at += 0xA0000)
    {
        MsgPtr piece = Answer(p, image.m_nDiskID, at, bytes.substr(at, 0xA0000));
        // Answer lays the data out like a 71; the head is then rewritten to a 68 for the same disk
        // so WriteMessage takes it as index data.
        piece->SetHead(transfer_code::kSha1Piece, 1, image.m_nDiskID, 0, 0);
        ASSERT_TRUE(image.WriteMessage(piece)) << at;
    }
    // WriteEnd is called on the image's own index once the last piece is in.
    ASSERT_TRUE(image.Index().WriteEnd());
}

// One request as the image produced it: its command, its byte range, and whether it is served from
// an older copy on disk instead of over the link.
struct Request
{
    uint16_t code;
    uint64_t length;
    uint64_t offset;
    bool local;
};

// Asks the image for its next request into a fresh message; `ok` is false when there is nothing to
// ask, and the returned fields then mean nothing.
Request Next(Pools& p, CDiskImage& image, MsgPtr& msg, bool& ok)
{
    msg = std::make_shared<CAdminMsg>();
    ok = image.ReadRequestMessage(msg, p.pool);
    // A local request is a 71 already carrying its data, so its range is the message's own data
    // length and offset; a network request has no data and names length and offset in parameters 2
    // and 3.
    return {msg->GetCommand(), msg->m_bLocal ? msg->GetDataLength() : msg->GetParam2(),
            msg->m_bLocal ? msg->GetDataOffset() : msg->GetParam3(), msg->m_bLocal};
}
}  // namespace

TEST(IMAGE_DETAIL_, VersionedTemporaryAndUnversionedNames)
{
    // GenVersionFilePath puts "_<version>" before the extension; GenTempFilePath adds ".tmp" to
    // that versioned name.
    EXPECT_EQ(IMAGE_DETAIL_::GenVersionFilePath("/boot/win.vhd", 132), fs::path("/boot/win_132.vhd"));
    IMAGE_DETAIL_ d{132, 10, "/boot/win.vhd"};
    EXPECT_EQ(d.GenTempFilePath(), fs::path("/boot/win_132.vhd.tmp"));
    struct Case
    {
        const char* path;
        const char* plain;
        uint64_t version;
    } cases[] = {{"/x/a_b_5.vhd", "/x/a_b.vhd", 5}, {"/x/win.vhd", "/x/win.vhd", 0}, {"/x/win_.vhd", "/x/win.vhd", 0},
                 {"/x/a_b.vhd", "/x/a_b.vhd", 0}, {"/x/w_133.vhd", "/x/w.vhd", 133}};
    for (const Case& c : cases)
    {
        // A trailing "_<digits>" is stripped and its digits returned as the version; a stem ending
        // in a bare "_" loses it with version 0, and "a_b" keeps its underscore because "b" is no
        // number. The 99 shows that a 0 result was really written.
        uint64_t version = 99;
        EXPECT_EQ(IMAGE_DETAIL_::GenNoVersionFilePath(c.path, &version), fs::path(c.plain)) << c.path;
        EXPECT_EQ(version, c.version) << c.path;
    }
    // Versioning and then unversioning gives back a name whose own stem contains an underscore.
    EXPECT_EQ(IMAGE_DETAIL_::GenNoVersionFilePath(IMAGE_DETAIL_::GenVersionFilePath("/x/a_b.vhd", 5), nullptr),
              fs::path("/x/a_b.vhd"));

    CTempDir dir;
    WriteText(dir / "WIN_132.VHD", "x");
    // The file on disk is named in upper case while the details use lower case; 132 is expected
    // back when the detail's version is the one in the file's name, and 133 is not returned for
    // the other.
    CDiskImage image(dir / "WIN_132.VHD");
    IMAGE_DETAIL_ detail{132, 1, dir / "win.vhd"};
    EXPECT_EQ(image.GetLastWriteTime(detail), 132u);
    IMAGE_DETAIL_ other{133, 1, dir / "win.vhd"};
    EXPECT_NE(image.GetLastWriteTime(other), 133u);
}

TEST(IsSafeImageName, AllowsOnlyBareVhdNames)
{
    // 251 letters plus ".vhd" is 255 characters and is accepted; one letter more, 256, is refused.
    const std::wstring long255 = std::wstring(251, L'a') + L".vhd";
    // Accepted: bare names ending in ".vhd" in any case, with non-ASCII letters, and ".vhd" alone.
    // Refused: separators, "..", quotes, ';', '$', '`', newline, an embedded NUL (the
    // six-character length keeps it), other extensions, ".tmp", empty and dot names, and CHILD,
    // super and child_bak.
    struct Case
    {
        std::wstring name;
        bool safe;
    } cases[] = {
        {L"win10.vhd", true},        {L"WIN10.VHD", true},          {L"Système ä 日本.Vhd", true},
        {long255, true},             {L"a" + long255, false},       {L"../x.vhd", false},
        {L"a\"b.vhd", false},        {L"CHILD.VHD", false},         {L"super.vhd", false},
        {L"child_bak.vhd", false},   {L"x/y.vhd", false},           {L"x\\y.vhd", false},
        {L"a;b.vhd", false},         {L"a$b.vhd", false},           {L"a`b.vhd", false},
        {L"a\nb.vhd", false},        {L"win.vmdk", false},          {L"win.vhd.tmp", false},
        {L"", false},                {L".", false},                 {L"..", false},
        {L".vhd", true},             {std::wstring(L"a\0.vhd", 6), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSafeImageName(c.name), c.safe) << ws2utf8(c.name);
}

TEST(CDiskImage, UploadCutsTheImageIntoWriteAndSha1Pairs)
{
    CTempDir dir;
    Pools p;
    // 1,000,000 bytes are cut into runs of at most 655360: a full run at 0, then 1,000,000 -
    // 655360 = 344640 bytes at 655360, each with a 92 holding one 20-byte digest per 64 KiB block.
    const std::string data = RandomBytes(1000000, 3);
    WriteText(dir / "up.vhd", data);
    CDiskImage image(dir / "up.vhd");
    ASSERT_TRUE(image.Open(true));
    struct Step
    {
        uint16_t code;
        uint64_t offset;
        uint32_t length;
        uint32_t sha1Bytes;
    } expect[] = {{35, 0, 655360, 200}, {35, 655360, 344640, 120}, {76, 0, 0, 0}};
    for (const Step& s : expect)
    {
        auto msg = std::make_shared<CAdminMsg>();
        auto sha1 = std::make_shared<CAdminMsg>();
        // Each call fills a data message and its paired SHA-1 message; for the closing 76 the
        // paired pointer comes back empty.
        ASSERT_TRUE(image.ReadMessage(msg, p.pool, sha1));
        ASSERT_EQ(msg->GetCommand(), s.code);
        EXPECT_EQ(msg->GetDataLength(), s.length);
        if (s.code == 76)
        {
            EXPECT_FALSE(sha1);
            continue;
        }
        EXPECT_EQ(msg->GetDataOffset(), s.offset);
        EXPECT_TRUE(DataOf(*msg) == data.substr(s.offset, s.length));
        ASSERT_TRUE(sha1);
        // The 92 names the run it covers with its length in parameter 2 and its offset in
        // parameter 3.
        EXPECT_EQ(sha1->GetCommand(), 92);
        EXPECT_EQ(sha1->GetParam2(), s.length);
        EXPECT_EQ(sha1->GetParam3(), s.offset);
        ASSERT_EQ(sha1->GetDataLength(), s.sha1Bytes);
        std::string values(s.sha1Bytes, '\0');
        std::memcpy(values.data(), sha1->GetDataBuffer(true).first, s.sha1Bytes);
        // The digests must equal sha1sum's, stored as little-endian words.
        EXPECT_EQ(values, IndexWords(data, s.offset, s.length));
    }
    // An empty image ends at once.
    WriteText(dir / "empty.vhd", "");
    CDiskImage empty(dir / "empty.vhd");
    ASSERT_TRUE(empty.Open(true));
    auto msg = std::make_shared<CAdminMsg>();
    MsgPtr sha1 = std::make_shared<CAdminMsg>();
    // On an empty file the first call already yields the 76, with no 35 before it.
    ASSERT_TRUE(empty.ReadMessage(msg, p.pool, sha1));
    EXPECT_EQ(msg->GetCommand(), 76);
}

TEST(CDiskImage, DownloadRequestsRunInOrderAndEndWithClose)
{
    CTempDir dir;
    Pools p;
    const std::string data = RandomBytes(2000000, 5);
    CDiskImage image(dir / "d.vhd.tmp");
    ASSERT_TRUE(image.Create());
    // Size and pending time are set by hand as a download answer would set them; requests are cut
    // from the size, and the time is stamped on the file at Close.
    image.m_nDiskID = 7;
    image.m_nSize = data.size();
    image.m_nPendingTime = 1700000000;
    std::vector<MsgPtr> sent;
    bool ok = false;
    MsgPtr msg;
    // Three requests are ready at once, each a full run of 655360 bytes at 0, 655360 and 1310720,
    // with the disk id in parameter 1.
    for (uint64_t at : {0ull, 655360ull, 1310720ull})
    {
        const Request r = Next(p, image, msg, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(r.code, 34);
        EXPECT_EQ(msg->GetParam1(), 7u);
        EXPECT_EQ(r.offset, at);
        EXPECT_EQ(r.length, 655360u);
        sent.push_back(msg);
    }
    // The connection asks once per answer; the image itself has the rest
    // of the run ready at once.
    const Request last = Next(p, image, msg, ok);
    ASSERT_TRUE(ok);
    // 2,000,000 - 3 * 655360 = 33920 bytes remain for the last run at 1966080.
    EXPECT_EQ(last.offset, 1966080u);
    EXPECT_EQ(last.length, 33920u);
    // All requested, none answered: nothing to ask.
    Next(p, image, msg, ok);
    EXPECT_FALSE(ok);
    // Data out of order is refused and writes nothing.
    EXPECT_FALSE(image.WriteMessage(Answer(p, 7, 655360, data.substr(655360, 655360))));
    // The refused answer left the file empty: none of its bytes were written out of place.
    EXPECT_EQ(FileSize(dir / "d.vhd.tmp"), 0);
    ASSERT_TRUE(image.WriteMessage(Answer(p, 7, 0, data.substr(0, 655360))));
    ASSERT_TRUE(image.WriteMessage(Answer(p, 7, 655360, data.substr(655360, 655360))));
    ASSERT_TRUE(image.WriteMessage(Answer(p, 7, 1310720, data.substr(1310720, 655360))));
    // After three answers no new request comes, because the last run was asked for already and
    // still waits.
    Next(p, image, msg, ok);
    EXPECT_FALSE(ok);
    // Beyond the size: refused.
    EXPECT_FALSE(image.WriteMessage(Answer(p, 7, 1966080, data.substr(1966080) + "xx")));
    // Two bytes past the size were refused; the exact remainder is taken.
    ASSERT_TRUE(image.WriteMessage(Answer(p, 7, 1966080, data.substr(1966080))));
    const Request end = Next(p, image, msg, ok);
    ASSERT_TRUE(ok);
    // With every byte in, the next request is the 36 that closes the image at the source.
    EXPECT_EQ(end.code, 36);
    EXPECT_EQ(msg->GetParam1(), 7u);
    ASSERT_TRUE(image.Close(false, false));
    EXPECT_EQ(ReadText(dir / "d.vhd.tmp"), data);
    // Close stamps m_nPendingTime on the file as its last write time.
    EXPECT_EQ(LastWriteTime(dir / "d.vhd.tmp"), 1700000000);
    ASSERT_TRUE(image.RenameTo(dir / "d.vhd"));
    EXPECT_TRUE(IsFile(dir / "d.vhd"));
    EXPECT_FALSE(IsFile(dir / "d.vhd.tmp"));
    CDiskImage gone(dir / "d.vhd");
    ASSERT_TRUE(gone.Open(false));
    // Close(false, true) is expected to remove the file together with its .sha1 index.
    gone.Close(false, true);
    EXPECT_FALSE(IsFile(dir / "d.vhd"));
    EXPECT_FALSE(IsFile(dir / "d.vhd.sha1"));
}

// With the source's index received, data that disagrees with it is never
// written; with an older copy only the blocks that differ are requested.
TEST(CDiskImage, ReceivedDataMustMatchTheIndexAndEqualBlocksComeFromTheOldCopy)
{
    CTempDir dir;
    Pools p;
    const uint64_t blocks = 40;
    // 40 full blocks plus 1000 bytes, 41 blocks; the older copy differs at one byte in blocks 0,
    // 10, 20 and 30.
    std::string fresh = RandomBytes(blocks * 65536 + 1000, 8);
    std::string old = fresh;
    for (uint64_t b = 0; b < blocks; b += 10)  // one block in ten differs
        old[b * 65536 + 5] ^= 0x55;
    const fs::path source = dir / "src.vhd", older = dir / "img_1.vhd";
    WriteText(source, fresh);
    // The source's index and the older copy's carry times 2 and 1, and the new image's name
    // carries version 2 against the older one's 1.
    MakeIndex(source, fresh, 2);
    WriteText(older, old);
    MakeIndex(older, old, 1);

    CDiskImage image(dir / "img_2.vhd.tmp");
    ASSERT_TRUE(image.Create());
    image.m_nDiskID = 3;
    image.m_nSize = fresh.size();
    ReceiveIndex(p, image, source);
    // CompareDiskImage matches the received index against the older copy's index so equal blocks
    // can be read locally.
    ASSERT_TRUE(image.CompareDiskImage(older));

    // A block of the right offset with one byte flipped: refused, nothing written.
    ASSERT_TRUE(image.CompareDiskImage(older));
    std::string lie = fresh.substr(0, 65536);
    lie[100] ^= 1;
    // Block 0 with byte 100 flipped has the right offset but a digest that disagrees with the
    // received index, so it is refused before any write.
    EXPECT_FALSE(image.WriteMessage(Answer(p, 3, 0, lie)));
    EXPECT_EQ(FileSize(dir / "img_2.vhd.tmp"), 0);

    uint64_t networkBytes = 0;
    // The guard bounds the loop should the 36 never come.
    for (int guard = 0; guard < 1000; ++guard)
    {
        MsgPtr msg;
        bool ok = false;
        const Request r = Next(p, image, msg, ok);
        ASSERT_TRUE(ok);
        if (r.code == 36)
            break;
        if (r.local)
        {
            // A local request is a 71 already filled from the older copy; handing it back to
            // WriteMessage writes it like a network answer.
            ASSERT_EQ(r.code, 71);
            ASSERT_TRUE(image.WriteMessage(msg));
            continue;
        }
        ASSERT_EQ(r.code, 34);
        networkBytes += r.length;
        // Network requests are answered with the fresh bytes and their lengths summed.
        ASSERT_TRUE(image.WriteMessage(Answer(p, 3, r.offset, fresh.substr(r.offset, r.length))));
    }
    image.Close(false, false);
    EXPECT_EQ(ReadText(dir / "img_2.vhd.tmp"), fresh);
    // the four changed blocks only
    EXPECT_EQ(networkBytes, 4 * 65536u);
}

TEST(CDiskImage, ResumeStartsAtTheLastWholeBlock)
{
    CTempDir dir;
    Pools p;
    const std::string data = RandomBytes(300000, 9);
    // Cuts of 131072 (two whole blocks), 200000 (three whole blocks, 196608) and 1 (none) are
    // resumed in turn on the same path.
    for (uint64_t cut : {131072ull, 200000ull, 1ull})
    {
        const fs::path file = dir / "r.vhd.tmp";
        WriteText(file, data.substr(0, cut));
        CDiskImage image(file);
        ASSERT_TRUE(image.OpenResume(true));
        const uint64_t whole = cut / 65536 * 65536;
        // OpenResume drops the partial block: m_nTransferred and the file size both become the cut
        // rounded down to 64 KiB.
        EXPECT_EQ(image.m_nTransferred, whole);
        EXPECT_EQ(FileSize(file), int64_t(whole));
        image.m_nSize = data.size();
        for (int guard = 0; guard < 10; ++guard)
        {
            MsgPtr msg;
            bool ok = false;
            const Request r = Next(p, image, msg, ok);
            ASSERT_TRUE(ok);
            if (r.code == 36)
                break;
            // No request reaches back into the part that was kept.
            EXPECT_GE(r.offset, whole);
            ASSERT_TRUE(image.WriteMessage(Answer(p, 0, r.offset, data.substr(r.offset, r.length))));
        }
        image.Close(false, false);
        EXPECT_EQ(ReadText(file), data) << cut;
    }
}

TEST(CDiskImage, ServesOnlyWhatItHolds)
{
    CTempDir dir;
    Pools p;
    const std::string data = RandomBytes(1 << 20, 4);
    WriteText(dir / "s.vhd", data);
    CDiskImage image(dir / "s.vhd");
    ASSERT_TRUE(image.Open(false));
    image.m_nTransferred = 655360;  // still downloading: holds 640 KiB
    struct Case
    {
        uint64_t offset;
        uint32_t length;
        bool served;
    } cases[] = {{0, 655360, true}, {65536, 655360, false}, {655360, 0, true}, {655361, 0, false},
                 {~0ull - 10, 100, false}, {0, 0xA0001, false}};
    for (const Case& c : cases)
    {
        auto msg = std::make_shared<CAdminMsg>();
        // A range is served only inside the 655360 held bytes: 0+655360 ends exactly there,
        // 65536+655360 runs past it, an empty range at 655360 is served but not one at 655361, ~0
        // - 10 + 100 wraps past 2^64, and 0xA0001 is one byte over the largest read.
        EXPECT_EQ(image.ReadPeerRange(msg, p.pool, c.offset, c.length), c.served) << c.offset << "+" << c.length;
        if (c.served)
            EXPECT_TRUE(DataOf(*msg) == data.substr(c.offset, c.length));
    }
}

TEST(CDiskImage, MulticastPiecesLandOnlyAtTheirOwnPlace)
{
    CTempDir dir;
    Pools p;
    CDiskImage image(dir / "m.vhd.tmp");
    ASSERT_TRUE(image.Create());
    const uint32_t payload = 65440;
    // 3 * 65440 + 100 = 196420 bytes: pieces 0 to 2 of 65440 bytes each and piece 3 of 100 bytes.
    image.m_nSize = 3 * payload + 100;
    // The sender's counts: a map no larger than the largest image.
    const uint64_t most = (CFileIndex::kMaxImageSize + payload - 1) / payload;
    // A zero piece size, one piece more than `most`, or an unbounded count is refused; exactly
    // `most` is accepted, and the call with 4 then sets the map used below.
    EXPECT_FALSE(image.SetMissingPieces(4, 0));
    EXPECT_FALSE(image.SetMissingPieces(most + 1, payload));
    EXPECT_FALSE(image.SetMissingPieces(~0ull, payload));
    EXPECT_TRUE(image.SetMissingPieces(most, payload));
    ASSERT_TRUE(image.SetMissingPieces(4, payload));
    const std::string piece = RandomBytes(payload, 1);
    // As the group socket delivers a piece: the head as it came, the data
    // from the start of the first block.
    const auto send = [&](uint32_t number, uint64_t offset, const std::string& bytes) {
        // The piece number travels in parameter 2, and the data offset is written big-endian
        // straight into the head after SetData.
        auto msg = std::make_shared<CAdminMsg>();
        msg->SetHead(transfer_code::kMulticastImagePiece, 0, number, 0, 0);
        EXPECT_TRUE(msg->SetData(p.pool, bytes.data(), uint32_t(bytes.size()), false));
        StoreBE64(&msg->m_Head[msg_head::kDataOffset], offset);
        return image.WriteMessage(msg);
    };
    EXPECT_FALSE(send(1, 5 * payload, piece));               // offset not its own
    EXPECT_FALSE(send(4, 4 * uint64_t(payload), piece));      // outside the map
    // A full 65440 bytes at piece 3 would end at 4 * 65440 = 261760, 65340 bytes past the
    // 196420-byte image.
    EXPECT_FALSE(send(3, 3 * uint64_t(payload), piece));      // past the image's end
    EXPECT_FALSE(send(0xFFFFFFFF, 0, piece));
    // None of the refused pieces reached the file.
    EXPECT_EQ(FileSize(dir / "m.vhd.tmp"), 0);
    EXPECT_TRUE(send(1, payload, piece));
    EXPECT_TRUE(send(1, payload, piece));  // duplicate: nothing new
    // The second copy of piece 1 is accepted, but m_nReceivedPieces counts piece 1 once.
    EXPECT_EQ(image.m_nReceivedPieces, 1u);
    EXPECT_TRUE(send(3, 3 * uint64_t(payload), piece.substr(0, 100)));
    // The 100-byte last piece ends exactly at m_nSize, so the file reaches full size though pieces
    // 0 and 2 were never written.
    EXPECT_EQ(FileSize(dir / "m.vhd.tmp"), int64_t(image.m_nSize));
    const std::string file = ReadText(dir / "m.vhd.tmp");
    EXPECT_TRUE(file.substr(payload, payload) == piece);
    EXPECT_TRUE(file.substr(3 * payload) == piece.substr(0, 100));

    // The resend list keeps only what is still missing.
    auto list = std::make_shared<CAdminMsg>();
    list->SetHead(transfer_code::kResendImagePieces, 0, 0, 0, 0);
    uint8_t numbers[16];
    const uint32_t values[] = {1, 2, 0, 4};  // counted from 1: pieces 0, 1, -, 3
    for (int i = 0; i < 4; ++i)
        StoreLE32(numbers + 4 * i, values[i]);
    ASSERT_TRUE(list->SetData(p.pool, numbers, sizeof numbers, false));
    // Pieces 1 and 3 have arrived, so their entries go, as does the zero entry; the call is
    // expected to return false and leave one 4-byte entry, 1, for piece 0.
    EXPECT_FALSE(image.CheckMessageBitmap(*list));
    ASSERT_EQ(list->GetDataLength(), 4u);
    EXPECT_EQ(LoadLE32(list->GetDataBuffer(true).first), 1u);
}
