// The .idx layout as an independent reader sees it: python3's struct
// module reads our head, entry order and sector maps, and writes files we
// must open (re-encoded as laid out) or refuse (one byte too many, a
// duplicate block, a block beyond the disk).
#include "tests/OrvaneDiskAPI/virtualdisk/CacheFixture.h"

namespace
{
using CacheFileIdx = CacheFixture;

const std::string kScript = std::string(ORVANE_TEST_SRC_DIR) + "/cache_idx.py";

TEST_F(CacheFileIdx, PythonStructReadsOurIndexAndWritesFilesWeRefuse)
{
    ASSERT_TRUE(HavePeer("python3"));
    const std::string path = CachePath();
    {
        CCacheFile cache(m_Server);
        ASSERT_TRUE(cache.Create(W(path), 1000000001, 1700000000, nullptr));
        struct Write
        {
            uint32_t block, from, to;
        } writes[] = {{5, 0, 8}, {15258, 0, 128}, {0, 9, 10}, {64, 120, 128}, {5, 100, 101}, {0, 10, 12}};
        for (const Write& w : writes)
        {
            auto block = Block(w.block, 1, w.from, w.to);
            ASSERT_TRUE(cache.Write(block, w.to - w.from, nullptr, false));
        }
        cache.Close(false, false, nullptr);
    }
    PeerResult r = RunPeer("python3 " + Quote(kScript) + " read " + Quote(path + ".idx"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "magic=tovilnar reserved=0 size=1000000512 headsectors=1 count=4 blocksize=65536 base=1700000000 "
              "zeros=1 length=608\n"
              "5 0 0-7,100-100\n"
              "15258 128 0-127\n"
              "0 256 9-11\n"
              "64 384 120-127\n");

    const std::string out = m_Dir.File("fixtures");
    ASSERT_TRUE(boost::filesystem::create_directory(out));
    r = RunPeer("python3 " + Quote(kScript) + " bad " + Quote(path) + " " + Quote(out) + " 15259");
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* name : {"same", "onebyte", "duplicate", "beyond"})
    {
        SCOPED_TRACE(name);
        CCacheFile cache(m_Server);
        const bool opens = cache.Open(W(out + "/" + name + ".cache"));
        EXPECT_EQ(opens, std::string(name) == "same");
        if (opens)
        {
            EXPECT_EQ(cache.GetBlockCount(), 4u);
            EXPECT_EQ(cache.GetBaseWriteTime(), 1700000000u);
        }
    }
}
}  // namespace
