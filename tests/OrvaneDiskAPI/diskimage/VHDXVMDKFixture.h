// Shared pieces of the sparse-image tests (VHDX and VMDK): a server to hang
// disks on, patterned sector blocks, an in-memory model of the virtual
// disk to compare files against, qemu as the outside reader and writer,
// and the kill-the-writer crash harness.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/Sector4K.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "tests/support/ImagePeers.h"
#include "tests/support/TestSupport.h"

namespace imagetest
{
constexpr uint32_t kBlock = 65536;

// 64 KiB of bytes that differ per block number and generation.
inline void Pattern(uint32_t block, uint32_t generation, uint8_t* out)
{
    uint64_t x = (uint64_t(block) << 32 | generation) * 0x9E3779B97F4A7C15ull + 1;
    for (uint32_t i = 0; i < kBlock; i += 8)
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out + i, &x, 8);
    }
}

// A block with its own buffer, filled with the pattern, all sectors valid
// unless a map is given.
inline std::shared_ptr<CSector4K> MakeBlock(uint32_t number, uint32_t generation, const uint8_t* map = nullptr)
{
    auto block = std::make_shared<CSector4K>();
    block->m_BlockNum = number;
    Pattern(number, generation, block->GetDataPtrForWrite());
    if (map)
        std::memcpy(block->m_SectorMap, map, 16);
    else
        std::memset(block->m_SectorMap, 0xFF, 16);
    return block;
}

// What a virtual disk should hold; unwritten bytes are zero.
class CDiskModel
{
public:
    explicit CDiskModel(uint64_t capacity) : m_Bytes(capacity, 0) {}
    void Block(const CSector4K& block)
    {
        const uint8_t* data = block.GetDataPtrForRead();
        for (uint32_t s = 0; s < 128; ++s)
            if (block.HasSector(s))
                std::memcpy(&m_Bytes[uint64_t(block.m_BlockNum) * kBlock + s * 512], data + s * 512, 512);
    }
    void Bytes(uint64_t offset, const void* data, size_t length)
    {
        std::memcpy(&m_Bytes[offset], data, length);
    }
    const uint8_t* At(uint64_t offset) const { return &m_Bytes[offset]; }
    bool Save(const std::string& path) const { return WriteBinaryFile(path, m_Bytes.data(), m_Bytes.size()); }
    uint64_t Size() const { return m_Bytes.size(); }
    std::vector<uint8_t> m_Bytes;

private:
    static bool WriteBinaryFile(const std::string& path, const void* data, size_t length)
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            return false;
        const bool ok = std::fwrite(data, 1, length, f) == length;
        return std::fclose(f) == 0 && ok;
    }
};

// A test's server and its folders.
class CImageTest : public ::testing::Test
{
protected:
    std::shared_ptr<CSectorConnectPool> m_Pool =
        std::make_shared<CSectorConnectPool>(std::make_shared<CSector4KPool>());
    CTempDir m_ServerDir;
    CiSCSIServer m_Server{m_ServerDir.path()};
    CTempImageDir m_Dir;

    // The process log (the server's) written into a folder of the test.
    CTempDir m_LogDir;
    bool StartLog() { return m_Server.m_Log.StartLog(m_LogDir.path(), L"images"); }
    std::string LogText() const
    {
        std::string text;
        for (const auto& entry : boost::filesystem::directory_iterator(m_LogDir.path()))
            text += ReadText(entry.path());
        return text;
    }

    std::wstring WPath(const std::string& name) const
    {
        const std::string p = m_Dir.File(name);
        return std::wstring(p.begin(), p.end());
    }

    // The whole virtual disk through sector blocks, compared with the model.
    template <class Disk>
    void ExpectDiskEquals(Disk& disk, const CDiskModel& model)
    {
        const uint32_t blocks = uint32_t((model.Size() + kBlock - 1) / kBlock);
        for (uint32_t b = 0; b < blocks; ++b)
        {
            std::shared_ptr<CSector4K> block;
            ASSERT_TRUE(disk.Read(b, m_Pool, block, 128, nullptr, nullptr)) << b;
            ASSERT_EQ(std::memcmp(block->GetDataPtrForRead(), model.At(uint64_t(b) * kBlock), kBlock), 0)
                << "block " << b;
        }
    }

    // qemu-img check passes and its raw conversion equals the model.
    void ExpectQemuSees(const std::string& image, const std::string& format, const CDiskModel& model)
    {
        PeerResult check = RunPeer("qemu-img check -f " + format + " " + Quote(image));
        EXPECT_EQ(check.status, 0) << check.output;
        const std::string expected = m_Dir.File("expected.raw");
        ASSERT_TRUE(model.Save(expected));
        PeerResult compare = RunPeer("qemu-img compare -f raw -F " + format + " " + Quote(expected) + " " + Quote(image));
        EXPECT_EQ(compare.status, 0) << compare.output;
    }
};

// Record a child writer sends after each step: block number and generation,
// with the top bit of the generation set for "about to write".
struct crash_record_
{
    uint32_t m_nBlock;
    uint32_t m_nGeneration;
};
constexpr uint32_t kStarting = 0x80000000u;

// One run: a child opens the image, writes random blocks of `blocks` with
// generation `generation`, reports each one, and is killed with SIGKILL at a
// random moment. `model` (block -> generation, 0 = never written) is brought
// up to what the parent may rely on: writes that returned; a block whose
// write was cut short is dropped from the check (its bytes are undefined).
template <class Disk>
void CrashRun(const std::function<std::unique_ptr<Disk>()>& make, const std::wstring& path, uint32_t blocks,
              uint32_t generation, std::mt19937& random, std::map<uint32_t, uint32_t>& model)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Killed after a random number of returned writes (so that a slow,
    // loaded machine still gets some done) plus a random moment more.
    const uint32_t target = random() % 12;
    const int delayUs = int(random() % 2000);
    const uint32_t seed = random();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(fds[0]);
        std::unique_ptr<Disk> disk = make();
        if (!disk->Open(path))
            ::_exit(2);
        std::mt19937 pick(seed);
        for (uint32_t i = 0;; ++i)
        {
            const uint32_t b = pick() % blocks;
            crash_record_ r{b, generation | kStarting};
            if (::write(fds[1], &r, sizeof(r)) != sizeof(r))
                ::_exit(3);
            auto block = MakeBlock(b, generation);
            if (!disk->Write(block, 128, nullptr, false))
                ::_exit(4);
            r.m_nGeneration = generation;
            if (::write(fds[1], &r, sizeof(r)) != sizeof(r))
                ::_exit(3);
            if (i % 4 == 3)
                disk->WriteEnd(false, nullptr);  // trims the reserve: a kill may land in there too
        }
    }
    ::close(fds[1]);
    crash_record_ r;
    auto take = [&model](const crash_record_& record) {
        if (record.m_nGeneration & kStarting)
            model.erase(record.m_nBlock);  // unknown until its write returns
        else
            model[record.m_nBlock] = record.m_nGeneration;
        return (record.m_nGeneration & kStarting) == 0;
    };
    for (uint32_t done = 0; done < target && ::read(fds[0], &r, sizeof(r)) == sizeof(r);)
        done += take(r);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << WEXITSTATUS(status);
    while (::read(fds[0], &r, sizeof(r)) == sizeof(r))
        take(r);
    ::close(fds[0]);
}
}  // namespace imagetest
