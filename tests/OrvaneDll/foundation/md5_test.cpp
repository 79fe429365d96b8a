// MD5 digest against the RFC 1321 vectors and md5sum as a real peer.
#include "OrvaneDll/foundation/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

// Writes the data to one fixed file in dir and runs the md5sum tool on it. The first 32 characters
// of its output are the hex digest, upper-cased here so they compare equal to hex_digest's
// upper-case form. Each call overwrites the same file.
std::string Md5sumOf(const std::string& dir, const std::string& data)
{
    const std::string file = dir + "/data.bin";
    WriteText(file, data);
    // If md5sum is missing or fails, the output is shorter than 32 characters, and the caller's
    // size assertion catches that.
    std::string text = Shell("md5sum '" + file + "'").substr(0, 32);
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return std::toupper(c); });
    return text;
}

// The data-and-length constructor yields a digest that is already finalized, so hex_digest can be
// read at once. The length is narrowed to uint32_t.
std::string HexOf(const std::string& text)
{
    return MD5(text.data(), static_cast<uint32_t>(text.size())).hex_digest();
}

}  // namespace

TEST(Md5, Rfc1321Vectors)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& [text, hex] : cases)
        EXPECT_EQ(HexOf(text), hex) << text;
}

// Every length across the padding boundaries (55, 56, 63, 64 ...) and random
// data fed in random piece sizes must equal md5sum's digest.
TEST(Md5, MatchesMd5sumForAnyPieceSizes)
{
    CTempDir dir("orvane_md5");
    ASSERT_FALSE(dir.path().empty());
    // A fixed seed makes each run feed the same bytes and the same random piece sizes.
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> byte(0, 255);

    // The lengths 0 to 130 cross the 56-byte padding boundary and the 64-byte block boundary
    // twice. The larger lengths add multi-block and odd-sized inputs.
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 130; ++n)
        lengths.push_back(n);
    for (size_t n : {1000u, 4095u, 65536u, 1000003u})
        lengths.push_back(n);

    for (size_t length : lengths) {
        std::string data(length, '\0');
        for (char& c : data)
            c = static_cast<char>(byte(rng));
        const std::string expected = Md5sumOf(dir.path().string(), data);
        ASSERT_EQ(expected.size(), 32u);

        EXPECT_EQ(HexOf(data), expected) << length;

        // Piece 0 stands for random piece sizes from 0 to 200. This means zero-length updates
        // occur, and pos simply stays put for that round.
        for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(1000), size_t(0)}) {
            MD5 md5;
            std::uniform_int_distribution<size_t> randomPiece(0, 200);
            for (size_t pos = 0; pos < data.size();) {
                // The last piece is clipped to the bytes left. For example, length 130 in pieces
                // of 64 gives 64, 64 and 2.
                const size_t n = std::min(piece ? piece : randomPiece(rng), data.size() - pos);
                md5.update(data.data() + pos, static_cast<uint32_t>(n));
                pos += n;
            }
            // finalize must come before hex_digest, which otherwise returns an empty string.
            md5.finalize();
            EXPECT_EQ(md5.hex_digest(), expected) << length << " in pieces of " << piece;
        }
    }
}

TEST(Md5, RawDigestNeedsExactlySixteenBytes)
{
    const MD5 md5("abc", 3);
    // One spare byte lets the test show that a wrong size is rejected rather than filled.
    unsigned char raw[17] = {};
    EXPECT_TRUE(md5.raw_digest(raw, 16));
    // These are the first and last bytes of the abc digest 900150...7F72.
    EXPECT_EQ(raw[0], 0x90);
    EXPECT_EQ(raw[15], 0x72);
    // Filling with 0xEE shows that the rejected calls write nothing: raw[0] keeps 0xEE instead of
    // becoming 0x90.
    std::fill(raw, raw + 17, 0xEE);
    EXPECT_FALSE(md5.raw_digest(raw, 15));
    EXPECT_FALSE(md5.raw_digest(raw, 17));
    EXPECT_EQ(raw[0], 0xEE);
}

TEST(Md5, MisuseIsReportedAndChangesNothing)
{
    MD5 md5;
    // Each misuse writes one line to stderr, and the captured text checks both the wording and the
    // order. The third line shows that streaming an unfinalized digest goes through hex_digest.
    testing::internal::CaptureStderr();
    EXPECT_EQ(md5.hex_digest(), "");
    unsigned char raw[16];
    EXPECT_FALSE(md5.raw_digest(raw, 16));
    std::ostringstream out;
    out << md5;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MD5::hex_digest:  Can't get digest if you haven't finalized the digest!\n"
              "MD5::raw_digest:  Can't get digest if you haven't finalized the digest!\n"
              "MD5::hex_digest:  Can't get digest if you haven't finalized the digest!\n");
    EXPECT_EQ(out.str(), "");

    md5.update("abc", 3);
    md5.finalize();
    // After a finalize, a second finalize and a later update are reported and ignored, so the
    // digest still equals that of abc.
    testing::internal::CaptureStderr();
    md5.finalize();
    md5.update("more", 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MD5::finalize:  Already finalized this digest!\n"
              "MD5::update:  Can't update a finalized digest!\n");
    EXPECT_EQ(md5.hex_digest(), "900150983CD24FB0D6963F7D28E17F72");
    std::ostringstream text;
    text << md5;
    EXPECT_EQ(text.str(), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Md5, FileHandleIsDigestedAndClosed)
{
    CTempDir dir("orvane_md5");
    ASSERT_FALSE(dir.path().empty());
    const std::string empty = dir.File("empty");
    FILE* f = std::fopen(empty.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    // The descriptor is saved before the call because MD5(FILE*) closes the handle. fcntl on it
    // then fails with EBADF, which proves the close.
    const int fd = fileno(f);
    EXPECT_EQ(MD5(f).hex_digest(), "D41D8CD98F00B204E9800998ECF8427E");
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    const std::string data(3000, 'q');  // three pieces, the last one shorter
    const std::string full = dir.File("full");
    f = std::fopen(full.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    // fwrite leaves the position at the end of the file. Without rewinding, the digest would be of
    // no bytes at all.
    std::rewind(f);
    EXPECT_EQ(MD5(f).hex_digest(), HexOf(data));
}

TEST(Md5, StreamsIncludeTheLastShortPiece)
{
    const std::string data(2500, 'z');
    std::istringstream in(data);
    EXPECT_EQ(MD5(in).hex_digest(), HexOf(data));

    CTempDir dir("orvane_md5");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.File("stream");
    {
        std::ofstream out(path, std::ios::binary);
        out << data;
    }
    std::ifstream file(path, std::ios::binary);
    EXPECT_EQ(MD5(file).hex_digest(), HexOf(data));

    std::istringstream emptyStream("");
    // An empty stream yields the digest of zero bytes, the same as the first RFC vector.
    EXPECT_EQ(MD5(emptyStream).hex_digest(), "D41D8CD98F00B204E9800998ECF8427E");
}
