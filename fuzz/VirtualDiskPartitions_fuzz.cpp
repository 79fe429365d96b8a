// Reads a disk image made of the input as a server virtual disk and hands
// out its data pieces as a compaction does, to the end of the disk: every
// piece must be whole blocks around at most ten blocks of data and move
// the copy forward, and the walk must end, or the program traps.
#include <cstddef>
#include <cstdint>

#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDiskPartitions.h"
#include "fuzz/PartitionFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Gaps and raw partitions are scanned byte for byte: small disks only.
    constexpr uint64_t kMaxDisk = 16 << 20;
    static CiSCSIServer server;
    const std::string& path = fuzzinput::ImagePath("virtualdisk");
    if (!fuzzinput::WriteSparseImage(data, size, path))
        return 0;
    auto disk = std::make_shared<CVirtualDisk>(server);
    _diskpara para;
    para.Type = 7;
    para.IsSystemDisk = 1;
    para.DiskPath = std::wstring(path.begin(), path.end());
    if (disk->Open(&para) != 1 || disk->GetCapacity() > kMaxDisk)
        return 0;
    CVirtualDiskPartitions view(server);
    if (!view.Open(disk) || !view.ModifyMbr(1) || !view.InitBitmap())
        return 0;
    static uint32_t sha1[CSector4K::kBlockSize / 4];
    auto* entries = reinterpret_cast<uint32_t(*)[5]>(sha1);
    const uint64_t end = view.m_nDiskSize;
    for (uint64_t steps = 0;; ++steps)
    {
        CSectorList list;
        uint64_t offset = 0;
        uint32_t length = 0;
        uint32_t consumed = 0;
        const uint64_t before = view.m_nCurrentOffset;
        if (!view.ReadValidDataList(list, entries, sizeof(sha1), offset, length, consumed) || list.empty())
            break;
        // Where the piece's data began: at or past the last position, inside
        // the piece's first block.
        const uint64_t start = view.m_nCurrentOffset - consumed;
        const uint64_t blocks = (uint64_t(length) + 65535) / 65536;
        if (steps > end / 64 + 16 || consumed == 0 || consumed > CVirtualDiskPartitions::kPieceBytes ||
            start < before || offset % 65536 != 0 || offset > start || start - offset >= 65536 ||
            view.m_nCurrentOffset > offset + length || list.size() != blocks || blocks > 11)
            __builtin_trap();
    }
    return 0;
}
