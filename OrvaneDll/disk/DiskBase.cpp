/*
 * Holds the base disk's default operations, which fail, return zero or do nothing, together with
 * helpers built on the virtual Read and Write. ReadList and WriteList split a byte range into
 * 65536-byte blocks, with a partial first block and a per-block sector count. FindLetterSector and
 * SetDiskLetter use the MBR to find a partition boot sector and store a letter byte in it.
 */
#include "OrvaneDll/disk/DiskBase.h"

#include <algorithm>
#include <cstring>

#include "OrvaneDll/foundation/Endian.h"

namespace
{
constexpr uint32_t kSector = 512;
// Boot sector: partition table, signature, and the letter byte before it.
constexpr uint32_t kPartitionTable = 446;
constexpr uint32_t kPartitionEntry = 16;
constexpr uint32_t kEntryType = 4;
constexpr uint32_t kEntryFirstSector = 8;
constexpr uint32_t kEntrySectorCount = 12;
constexpr uint32_t kSignature = 510;
// This is 100 MiB, the size a partition must exceed to be chosen for letter C.
constexpr uint64_t kSystemPartitionMin = 100ull * 1024 * 1024;

bool HasBootSignature(const uint8_t* sector)
{
    return sector[kSignature] == 0x55 && sector[kSignature + 1] == 0xAA;
}
}  // namespace

CDiskBase::CDiskBase(CiSCSIServer& server, uint8_t openKind) : m_Server(server), m_nOpenKind(openKind) {}

bool CDiskBase::ReadList(uint64_t offset, uint32_t length, std::shared_ptr<CSectorConnectPool>& pool,
                         CSectorList& blocks, uint32_t* firstOffset, uint32_t (*sha1)[5], uint32_t sha1Bytes)
{
    uint32_t first = 0;
    uint32_t inBlock = 0;
    uint32_t count = CSector4K::NeedBlockNum(offset, length, first, inBlock);
    uint32_t sectorsLeft = length >> 9;
    // k is the starting 512-byte sector inside the first block; every later block starts at 0.
    uint32_t k = inBlock >> 9;
    // Capacity is rounded up to whole 64 KiB blocks, e.g. 100,000 bytes gives (100000+65535)>>16 =
    // 2 blocks.
    const uint64_t diskBlocks = (GetCapacity() + 65535) >> 16;
    // Digests are dropped entirely when the buffer can't hold one 20-byte entry per block.
    if (sha1 && sha1Bytes / 20 < count)
        sha1 = nullptr;

    bool result = true;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint32_t b = first + i;
        const uint32_t c = std::min(CSector4K::kSectorsPerBlock - k, sectorsLeft);
        uint32_t (*entry)[5] = sha1 ? sha1 + i : nullptr;
        std::shared_ptr<CSector4K> block;
        bool ok = false;
        // Blocks beyond the disk are not read and count as failures.
        if (uint64_t(b) + 1 <= diskBlocks)
            ok = Read(b, pool, block, c, nullptr, entry);
        // A failed block is still pushed as a zeroed block with its number and a zeroed digest, so
        // the list keeps one entry per block, and the result becomes false.
        if (!ok)
        {
            if (!block)
                block = pool ? pool->GetNewSector() : std::make_shared<CSector4K>();
            block->ClearData(true);
            block->m_BlockNum = b;
            LogRead(c);
            if (entry)
                std::memset(*entry, 0, 20);
            result = false;
        }
        blocks.push_back(std::move(block));
        sectorsLeft -= c;
        k = 0;
    }
    if (firstOffset)
        *firstOffset = inBlock;
    return result;
}

bool CDiskBase::WriteList(CSectorList& blocks, uint64_t offset, uint32_t length, bool hashNow)
{
    // The sector index inside a 128-sector block; the limit rounds capacity up to a 65536
    // multiple, e.g. 100,000 gives 131,072, so blocks 0 and 1 can be written.
    uint32_t k = (offset >> 9) & 127;
    uint32_t sectorsLeft = length >> 9;
    const uint64_t limit = (GetCapacity() + 65535) & ~uint64_t(65535);
    bool result = true;
    for (auto& block : blocks)
    {
        const uint32_t c = std::min(CSector4K::kSectorsPerBlock - k, sectorsLeft);
        sectorsLeft -= c;
        bool ok = false;
        // A null block or one past the limit is logged as a failed write rather than written.
        if (block && (uint64_t(block->m_BlockNum) + 1) * 65536 <= limit)
            ok = Write(block, c, nullptr, hashNow);
        if (!ok)
        {
            LogWrite(c);
            result = false;
        }
        k = 0;
    }
    return result;
}

bool CDiskBase::FindLetterSector(wchar_t letter, uint64_t& offset, uint8_t (&boot)[512])
{
    uint8_t mbr[kSector];
    if (!Read(0, mbr, kSector) || !HasBootSignature(mbr))
        return false;
    // Empty (0x00) and extended (0x05, 0x0F) entries are skipped below; for C a partition must
    // also be larger than 100 MiB.
    const uint64_t minimum = letter == L'C' ? kSystemPartitionMin : 0;
    const uint64_t capacity = GetCapacity();
    for (uint32_t e = 0; e < 4; ++e)
    {
        const uint8_t* entry = mbr + kPartitionTable + e * kPartitionEntry;
        const uint8_t type = entry[kEntryType];
        if (type == 0x00 || type == 0x05 || type == 0x0F)
            continue;
        const uint64_t start = uint64_t(LoadLE32(entry + kEntryFirstSector)) * kSector;
        const uint64_t size = uint64_t(LoadLE32(entry + kEntrySectorCount)) * kSector;
        // Testing capacity < kSector first keeps capacity - kSector from wrapping; the start must
        // leave a whole sector on the disk.
        if (capacity < kSector || start > capacity - kSector || size <= minimum)
            continue;
        // The first primary entry whose boot sector has the 0x55AA signature wins.
        if (!Read(start, boot, kSector) || !HasBootSignature(boot))
            continue;
        offset = start;
        return true;
    }
    return false;
}

bool CDiskBase::SetDiskLetter(wchar_t letter)
{
    uint8_t boot[kSector];
    uint64_t chosen = 0;
    if (!FindLetterSector(letter, chosen, boot))
        return false;
    // Only the low byte of the letter is stored; when it already matches, nothing is written and
    // the call succeeds.
    const uint8_t low = static_cast<uint8_t>(letter & 0xFF);
    if (boot[CDiskBase::kLetterByte] == low)
        return true;
    boot[CDiskBase::kLetterByte] = low;
    bool ok = Write(chosen, boot, kSector);
    if (ok)
        WriteEnd(false, nullptr);
    return ok;
}

bool CDiskBase::Create(const std::wstring&, uint64_t, uint64_t, CFileIndex*)
{
    return false;
}

bool CDiskBase::Close(bool, bool, CFileIndex*)
{
    m_pNextLog = nullptr;
    m_pDownDisk = nullptr;
    m_pTopDisk = nullptr;
    return true;
}

bool CDiskBase::RefreshCache()
{
    return true;
}

uint64_t CDiskBase::GetCapacity()
{
    return m_nCapacity;
}

// The byte-level Read and Write fail in the base class, so the MBR helpers above succeed only when
// a subclass provides them.
bool CDiskBase::Read(uint64_t, void*, uint32_t)
{
    return false;
}

bool CDiskBase::Write(uint64_t, void*, uint32_t)
{
    return false;
}

bool CDiskBase::LockVolume()
{
    return true;
}

bool CDiskBase::UnlockVolume()
{
    return true;
}

uint64_t CDiskBase::GetImageSize()
{
    return 0;
}

int64_t CDiskBase::GetLastWriteTime()
{
    return 0;
}

bool CDiskBase::SetImageSize(uint64_t, int64_t, CFileIndex*)
{
    return false;
}

bool CDiskBase::ReadImage(uint64_t, uint8_t*, uint32_t, uint32_t*)
{
    return false;
}

bool CDiskBase::ReadImageList(uint64_t, uint32_t, CSectorList&, uint32_t)
{
    return false;
}

bool CDiskBase::WriteImage(uint64_t, uint8_t*, uint32_t, uint32_t*)
{
    return false;
}

bool CDiskBase::WriteImageList(CSectorList&, uint64_t, uint32_t, uint32_t, CFileIndex*, bool)
{
    return false;
}

void CDiskBase::WriteEnd(bool, CFileIndex*) {}

bool CDiskBase::GetImageOffset(uint32_t, uint64_t&)
{
    return false;
}

uint32_t CDiskBase::GetBlockSize()
{
    return 0;
}

uint32_t CDiskBase::GetTimeStamp()
{
    return 0;
}

const _GUID& CDiskBase::GetGUID()
{
    // Constant, so no caller can change it and no call writes what others read.
    static const _GUID zero{};
    return zero;
}

void CDiskBase::ReleaseMemory() {}

bool CDiskBase::AppendBlock(uint64_t, CFileIndex*, uint32_t*)
{
    return false;
}
