// Request parsing, the option acknowledgement, the error packet, the upload
// skip and the admitted names, as tables of wire bytes.
#include "OrvaneDiskAPI/netboot/TftpPacket.h"

#include <gtest/gtest.h>

#include "tests/OrvaneDiskAPI/netboot/TftpFixture.h"

namespace
{
// Passes the whole string, opcode included, to ParseRequestHead.
bool Parse(const std::string& packet, requesthead_& head)
{
    return ParseRequestHead(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), head);
}
}  // namespace

TEST(TftpPacket, RequestsAreParsedWithTheirOptions)
{
    // A default of -1 stands for an option that is absent or was dropped.
    struct Case_
    {
        const char* what;
        std::string packet;
        bool ok;
        std::string name;
        int32_t blksize = -1, timeout = -1;
        int64_t tsize = -1;
        int32_t udpport = -1;
    };
    const std::string nul(1, '\0');
    // Among the cases: blksize is clamped to 8..16384 and timeout to 1..255. A 259-byte name
    // passes and a 260-byte one fails. The mode is matched in any case and may run to the packet's
    // end without a NUL. An unterminated value, a negative tsize and unknown options are dropped
    // without refusing the request.
    const Case_ cases[] = {
        {"plain", Request(1, "gpxe.pxe"), true, "gpxe.pxe"},
        {"write", Request(2, "a.vhd", "BINARY", {{"tsize", "1048576"}}), true, "a.vhd", -1, -1, 1048576},
        {"one slash dropped", Request(1, "//gpxe.pxe"), true, "/gpxe.pxe"},
        {"a lone slash stays", Request(1, "/"), true, "/"},
        {"other mode", Request(1, "gpxe.pxe", "netascii"), false, ""},
        {"mode to the end", std::string("\0\1a\0OCTET", 10), true, "a"},
        {"no mode", std::string("\0\1a\0", 4), false, ""},
        {"unterminated name", std::string("\0\1gpxe", 6), false, ""},
        {"259 bytes", Request(1, std::string(259, 'n')), true, std::string(259, 'n')},
        {"260 bytes", Request(1, std::string(260, 'n')), false, ""},
        {"opcode 3", Request(3, "gpxe.pxe"), false, ""},
        {"clamps", Request(1, "f", "octet", {{"blksize", "4"}, {"timeout", "0"}}), true, "f", 8, 1},
        {"clamps high", Request(1, "f", "octet", {{"BLKSIZE", "65464"}, {"Timeout", "300"}}), true, "f", 16384, 255},
        {"huge numbers", Request(1, "f", "octet", {{"blksize", "99999999999999999999"}}), true, "f", 16384},
        {"udpport", Request(1, "f", "octet", {{"udpport", "4711"}}), true, "f", -1, -1, -1, 4711},
        {"unknown skipped", Request(1, "f", "octet", {{"windowsize", "4"}, {"tsize", "0"}}), true, "f", -1, -1, 0},
        {"empty strings between pairs", Request(1, "f") + nul + nul + "blksize" + nul + "1432" + nul, true, "f", 1432},
        {"unterminated value", Request(1, "f") + "blksize" + nul + "1432", true, "f"},
        {"negative tsize", Request(1, "f", "octet", {{"tsize", "-7"}}), true, "f"},
        {"a word for an unknown option", Request(1, "f", "octet", {{"windowsize", "many"}}), true, "f"},
    };
    for (const Case_& c : cases)
    {
        requesthead_ head;
        ASSERT_EQ(Parse(c.packet, head), c.ok) << c.what;
        // None of these sets m_bBadOption, the refused cases included.
        EXPECT_FALSE(head.m_bBadOption) << c.what;
        if (!c.ok)
            continue;
        EXPECT_EQ(head.m_sFileName, c.name) << c.what;
        // Every accepted mode, whether octet, BINARY or OCTET, is stored as 1.
        EXPECT_EQ(head.m_nMode, 1u) << c.what;
        EXPECT_EQ(head.m_nBlkSize, c.blksize) << c.what;
        EXPECT_EQ(head.m_nTimeout, c.timeout) << c.what;
        EXPECT_EQ(head.m_nTSize, c.tsize) << c.what;
        EXPECT_EQ(head.m_nUdpPort, c.udpport) << c.what;
    }
}

TEST(TftpPacket, AKnownOptionWhoseValueIsNoNumberRefusesTheRequest)
{
    // No value here is a plain number: the option's own name, a trailing letter, a lone minus, an
    // empty string, a leading space. Option names match in any case.
    const std::pair<const char*, const char*> cases[] = {
        {"blksize", "blksize"}, {"blksize", "1432x"}, {"tsize", "-"}, {"udpport", ""}, {"TIMEOUT", " 5"},
    };
    for (const auto& [name, value] : cases)
    {
        requesthead_ head;
        EXPECT_FALSE(Parse(Request(1, "f", "octet", {{name, value}}), head)) << name << "=" << value;
        EXPECT_TRUE(head.m_bBadOption) << name << "=" << value;
    }
}

TEST(TftpPacket, TheAcknowledgementKeepsItsOrderAndItsBuffer)
{
    requesthead_ head;
    head.m_nUdpPort = 33000;
    head.m_nTSize = 55212;
    head.m_nBlkSize = 1432;
    uint8_t buffer[516];
    // Written as blksize, tsize, udpport, not in the order set. That is 41 bytes: 2 of opcode,
    // then 8+5, 6+6 and 8+6 for the three pairs.
    size_t n = CreateAckReplay(buffer, sizeof(buffer), head);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n),
              std::string("\0\6blksize\0" "1432\0tsize\0" "55212\0udpport\0" "33000\0", 41));
    // Options that do not fit stay out, and so do the ones after them.
    n = CreateAckReplay(buffer, 20, head);
    // With 20 bytes, the opcode and the blksize pair take 15. The tsize pair would need 12 more,
    // so it is left out, and so is udpport after it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), std::string("\0\6blksize\0" "1432\0", 15));
    // With no option set, only the two-byte opcode is written.
    EXPECT_EQ(CreateAckReplay(buffer, sizeof(buffer), requesthead_{}), 2u);
}

TEST(TftpPacket, FileNotFoundIsNineteenBytes)
{
    // 19 bytes: two of opcode, two of error code 1, 14 of text and a closing NUL.
    EXPECT_EQ(MakeErrorPacket(tftp::kErrorNotFound, "File not found"), std::string("\0\5\0\1File not found\0", 19));
}

TEST(TftpPacket, SkipsAreRecognisedByTheirExactShape)
{
    const std::string nul(1, '\0');
    const std::string head = Data(10, "");
    // A skip is DATA whose payload is exactly "jmpblock", NUL, a count, NUL, up to the packet's
    // end; any other shape gives -1. A count that is no number gives 0, and one past 16 bits, such
    // as 65536, comes back as it is.
    const std::pair<std::string, int64_t> cases[] = {
        {head + "jmpblock" + nul + "5" + nul, 5},
        {head + "jmpblock" + nul + "65536" + nul, 65536},
        {head + "jmpblock" + nul + "0" + nul, 0},
        {head + "jmpblock" + nul + "x" + nul, 0},          // a skip of nothing
        {head + "jmpblock" + nul + "5" + nul + nul, -1},   // length off by one
        {head + "jmpblock" + nul + "5", -1},               // no closing NUL
        {head + "jmpblocK" + nul + "5" + nul, -1},
        {head + "jmpblock" + "5" + nul, -1},
        {head + std::string(512, 'd'), -1},
    };
    for (const auto& [packet, count] : cases)
        EXPECT_EQ(ParseSkipCount(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()), count)
            << packet.substr(4);
}

TEST(TftpPacket, AdmittedNamesAndLookupNames)
{
    // Names match in any case, and any name ending in .user is admitted.
    for (const char* name : {"gpxe.pxe", "GPXE.PXE", "snponly.efi", "shell.efi", "menu.ipxe", "newip.ipxe",
                             "logo.png", "alice.user", "x.USER"})
        EXPECT_TRUE(IsAdmittedReadName(name)) << name;
    // Refused: a suffix after the extension, a path, a name that only starts with .user, the empty
    // name and a boot name outside the table.
    for (const char* name : {"passwd", "gpxe.pxe.bak", "sub/gpxe.pxe", ".user.txt", "", "undionly.kpxe"})
        EXPECT_FALSE(IsAdmittedReadName(name)) << name;
    EXPECT_TRUE(IsFirstStageName("Bootx64.EFI"));
    EXPECT_FALSE(IsFirstStageName("menu.ipxe"));

    // Leading slashes are dropped and the rest become backslashes. ".." is kept as it is, and a
    // lone slash leaves nothing.
    EXPECT_EQ(FormatBootFile("///a/b/c"), "a\\b\\c");
    EXPECT_EQ(FormatBootFile("../x.vhd"), "..\\x.vhd");
    EXPECT_EQ(FormatBootFile("/"), "");
}
