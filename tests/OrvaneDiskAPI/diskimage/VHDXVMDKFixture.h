// Shared pieces of the sparse-image tests (VHDX and VMDK): a server to hang
// disks on, patterned sector blocks, an in-memory model of the virtual
// disk to compare files against, qemu as the outside reader and writer,
// and the kill-the-writer crash loop over them.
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
#include "tests/OrvaneDiskAPI/diskimage/CrashHarness.h"

namespace imagetest
{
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

// One run of the kill-the-writer harness over a disk class with the
// common open / write / end calls: random blocks of `blocks` written with
// generation `generation`, the reserve trimmed every fourth write.
template <class Disk>
void CrashRun(const std::function<std::unique_ptr<Disk>()>& make, const std::wstring& path, uint32_t blocks,
              uint32_t generation, std::mt19937& random, std::map<uint32_t, uint32_t>& model)
{
    auto start = [&make, &path, generation]() -> CrashWriter {
        std::shared_ptr<Disk> disk = make();
        if (!disk->Open(path))
            return {};
        return [disk, generation](uint32_t step, uint32_t b) {
            auto block = MakeBlock(b, generation);
            if (!disk->Write(block, 128, nullptr, false))
                return false;
            if (step % 4 == 3)
                disk->WriteEnd(false, nullptr);  // trims the reserve: a kill may land in there too
            return true;
        };
    };
    KillWriterRun(start, blocks, generation, random, model);
}
}  // namespace imagetest
