// The VDI header codec against qemu-img: headers qemu writes decode and pass
// our checks, and an image made of nothing but our header and an empty block
// map is one qemu accepts with the size we meant.
#include "OrvaneDiskAPI/diskimage/VDIHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <boost/endian/conversion.hpp>

#include "tests/support/TestSupport.h"

namespace
{
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Pre-header, header and an all-free block map: a complete empty image.
std::string EmptyImage(uint64_t size)
{
    VDIPREHEADER pre;
    VDIHEADER header;
    vdiInitPreHeader(&pre);
    vdiInitHeader(&header, 0, nullptr, size, vdi::kDefaultBlockSize, 0);
    std::string file(header.m_nDataOffset, '\0');
    vdiEncodePreHeader(pre, reinterpret_cast<uint8_t*>(file.data()));
    vdiEncodeHeader(header, reinterpret_cast<uint8_t*>(file.data()) + vdi::kHeaderOffset);
    std::memset(file.data() + header.m_nBlocksOffset, 0xFF, uint64_t(header.m_nBlocks) * 4);
    return file;
}
}  // namespace

TEST(VDIHeader, NewHeadersFollowTheSizeTable)
{
    struct Case
    {
        uint64_t size;
        uint32_t blocks, dataOffset;
    } cases[] = {
        {1ull << 30, 1024, 8192},
        {10 * 1048576ull + 512, 11, 8192},
        {4096ull << 20, 4096, 20480},  // map of 16 KiB at 4 KiB
    };
    for (const Case& c : cases)
    {
        VDIHEADER h;
        vdiInitHeader(&h, 0, nullptr, c.size, vdi::kDefaultBlockSize, 0);
        EXPECT_EQ(h.m_nBlocks, c.blocks) << c.size;
        EXPECT_EQ(h.m_nDataOffset, c.dataOffset) << c.size;
        EXPECT_EQ(h.m_nBlocksOffset, 4096u);
        EXPECT_EQ(h.m_nHeaderSize, 384u);
        EXPECT_EQ(h.m_nImageType, 1u);
    }
}

TEST(VDIHeader, QemuHeadersDecodeAndPass)
{
    CTempDir dir;
    const std::string path = dir.File("q.vdi");
    ASSERT_EQ(::Run("qemu-img create -q -f vdi '" + path + "' 1G"), 0);
    ASSERT_EQ(::Run("qemu-io -f vdi -c 'write -P 0xab 0 64k' -c 'write -P 0xcd 5M 1k' '" + path + "' >/dev/null"), 0);
    std::vector<uint8_t> file = Bytes(ReadText(path));
    ASSERT_GE(file.size(), vdi::kMinFileSize);

    VDIPREHEADER pre;
    VDIHEADER h;
    vdiDecodePreHeader(file.data(), pre);
    vdiDecodeHeader(file.data() + vdi::kHeaderOffset, h);
    EXPECT_TRUE(ValidatePreHeader(&pre));
    EXPECT_EQ(h.m_nDiskSize, 1ull << 30);
    EXPECT_EQ(h.m_nBlocksAllocated, 2u);

    VDILAYOUT_ layout;
    ASSERT_TRUE(vdiCheckHeader(h, file.size(), layout));
    EXPECT_EQ(layout.m_nBlockShift, 20u);
    EXPECT_EQ(layout.m_nBlocks, 1024u);
    const uint64_t allocated = vdiAllocatedBlocks(file.data() + layout.m_nBlocksOffset, layout.m_nBlocks, 2);
    EXPECT_EQ(allocated, 2u);
    EXPECT_EQ(vdiDataEnd(layout, allocated), file.size());

    // Decoding and encoding again gives the bytes qemu wrote.
    std::vector<uint8_t> again(vdi::kHeaderBytes);
    vdiEncodeHeader(h, again.data());
    EXPECT_EQ(0, std::memcmp(again.data(), file.data() + vdi::kHeaderOffset, vdi::kHeaderBytes));
}

TEST(VDIHeader, QemuAcceptsAnImageOfOurHeaderAlone)
{
    CTempDir dir;
    const std::string path = dir.File("ours.vdi");
    WriteText(path, EmptyImage(10 * 1048576ull + 512));
    std::string info;
    ASSERT_EQ(::Run("qemu-img check -q -f vdi '" + path + "' 2>&1"), 0);
    ASSERT_EQ(::Run("qemu-img info --output=json -f vdi '" + path + "'", &info), 0);
    EXPECT_NE(info.find("\"virtual-size\": 10486272"), std::string::npos) << info;
}

TEST(VDIHeader, AllocatedCountFollowsTheHighestMapEntry)
{
    // A writer killed after storing entry 3 but before the count: 1 in the
    // header, 4 blocks in use.
    std::vector<uint8_t> map(5 * 4, 0xFF);
    const uint32_t entries[5] = {vdi::kBlockFree, 3, vdi::kBlockZero, 0, vdi::kBlockFree};
    for (int i = 0; i < 5; ++i)
        boost::endian::store_little_u32(&map[i * 4], entries[i]);
    EXPECT_EQ(vdiAllocatedBlocks(map.data(), 5, 1), 4u);
    EXPECT_EQ(vdiAllocatedBlocks(map.data(), 5, 7), 7u);
    EXPECT_EQ(vdiAllocatedBlocks(map.data(), 1, 0), 0u);
}
