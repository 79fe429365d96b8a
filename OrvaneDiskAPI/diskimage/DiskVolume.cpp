/*
 * Raw positioned I/O on one partition device through a file descriptor. Open resolves the name to
 * a device path, opens it and records the device size, which bounds every later transfer;
 * ReOpenVolume repeats Open with the stored names. The block calls turn a 64 KiB block number into
 * a byte offset and go through the byte calls, writing only the block's marked sectors. LockVolume
 * and UnlockVolume keep a nesting count so that only the first lock and the last unlock touch the
 * device, and both may reopen the descriptor, so m_hDevice can change across them.
 */
#include "OrvaneDiskAPI/diskimage/DiskVolume.h"

#include <algorithm>
#include <cstring>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/Sector4K.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/systemfunction.h"

CDiskVolume::~CDiskVolume()
{
    Close();
}

bool CDiskVolume::Open(const std::wstring& name)
{
    // Closing first means the old descriptor is never kept; any failure below leaves the object
    // closed.
    if (IsOpen())
        Close();
    // `device` starts as the name itself, so a name that GetPartitionDevicePath leaves as it is
    // gets opened as given.
    std::wstring device = name;
    GetPartitionDevicePath(name, device);
    const std::string narrow = ws2s(device);
    if (narrow.empty())
        return false;
    const int fd = OpenBinaryFile(narrow, false);
    if (fd == -1)
        return false;
    m_hDevice = fd;
    m_sVolumeName = name;
    m_sDevicePath = device;
    // Every byte Read and Write is clipped to this size; if it is 0, every transfer fails because
    // any offset is at or past the end.
    m_nSize = BlkDeviceSize(fd);
    return true;
}

bool CDiskVolume::ReOpenVolume()
{
    if (!IsOpen())
        return false;
    // Copies are needed: the first Open below overwrites m_sDevicePath with whatever the name
    // resolves to now, and the fallback needs the device it resolved to before.
    const std::wstring name = m_sVolumeName;
    const std::wstring device = m_sDevicePath;
    Close();
    if (Open(name))
        return true;
    // A volume named by its mount point that has since been unmounted: the
    // name is a plain folder now, the device it named is still there.
    if (device == name || !Open(device))
        return false;
    // Open(device) stored the device path as the name; restoring the original keeps later reopens
    // trying the mount point first.
    m_sVolumeName = name;
    return true;
}

bool CDiskVolume::Close()
{
    if (m_hDevice != -1)
        CloseBinaryFile(m_hDevice);
    m_hDevice = -1;
    return true;
}

bool CDiskVolume::Read(uint64_t offset, void* buffer, uint32_t length)
{
    if (m_hDevice == -1 || offset >= m_nSize)
        return false;
    auto* out = static_cast<uint8_t*>(buffer);
    // Example: size 1000, offset 900, length 512 gives want = 100; bytes 100 to 511 of the buffer
    // are then zeroed below.
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(length, m_nSize - offset));
    uint32_t got = 0;
    while (got < want)
    {
        int done = 0;
        if (!ReadBinaryFile(m_hDevice, out + got, int(want - got), int64_t(offset + got), &done))
            return false;
        // A read that returns nothing stops the loop with a short count instead of spinning.
        if (done <= 0)
            break;
        got += uint32_t(done);
    }
    // Pool buffers hold earlier data: what the device did not give is zero.
    if (got < length)
        std::memset(out + got, 0, length - got);
    return true;
}

bool CDiskVolume::Write(uint64_t offset, const void* buffer, uint32_t length)
{
    if (m_hDevice == -1 || offset >= m_nSize)
        return false;
    // Bytes past the end are dropped, and the call still succeeds: offset 900, length 512, size
    // 1000 writes 100 bytes.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length, m_nSize - offset));
    return WriteBinaryFile(m_hDevice, buffer, int(count), int64_t(offset));
}

bool CDiskVolume::Read(uint32_t block, CSector4K& sector)
{
    uint8_t* data = sector.GetDataPtrForWrite();
    if (!data)
        return false;
    // The block number is widened before multiplying, so block 70000 maps to offset 4587520000
    // instead of wrapping at 32 bits.
    return Read(uint64_t(block) * CSector4K::kBlockSize, data, CSector4K::kBlockSize);
}

bool CDiskVolume::Write(uint32_t block, const CSector4K& sector)
{
    return WriteSectors(block, sector.GetDataPtrForRead(), sector.m_SectorMap);
}

bool CDiskVolume::WriteSectors(uint32_t block, const uint8_t* data, const uint8_t (&map)[16])
{
    const uint64_t base = uint64_t(block) * CSector4K::kBlockSize;
    bool full = true;
    for (uint8_t byte : map)
        full = full && byte == 0xFF;
    if (full)
        return Write(base, data, CSector4K::kBlockSize);
    bool any = false;
    // Each run is a stretch of consecutive marked sectors; a run with first 8 and count 4 writes 4
    // sectors at base + 8 * kSectorSize.
    const bool ok = CSector4K::ForEachRun(map, [&](uint32_t first, uint32_t count) {
        any = true;
        return Write(base + uint64_t(first) * CSector4K::kSectorSize, data + size_t(first) * CSector4K::kSectorSize,
                     count * CSector4K::kSectorSize);
    });
    // Nothing marked wrote nothing: not a success.
    return ok && any;
}

bool CDiskVolume::LockVolume()
{
    if (IsDeviceOrPartitionMounted(m_sDevicePath))
    {
        ORVANE_LOG(L"CDiskVolume LockVolume refused, device is mounted: " << m_sDevicePath);
        return false;
    }
    // Only the first lock takes the device lock. If that fails, the partition is dismounted and
    // the descriptor reopened, then the lock is tried once more, and only that retry's result
    // decides.
    if (m_nLockCount == 0 && !LockPartition(m_hDevice))
    {
        DismountPartition(m_hDevice);
        ReOpenVolume();
        if (!LockPartition(m_hDevice))
            return false;
    }
    ++m_nLockCount;
    return true;
}

bool CDiskVolume::UnlockVolume()
{
    // Only the last unlock dismounts, releases the device and reopens the descriptor; if that
    // fails, the count stays at 1.
    if (m_nLockCount == 1)
    {
        DismountPartition(m_hDevice);
        if (!UnlockPartition(m_hDevice) || !ReOpenVolume())
            return false;
    }
    // Unlocking with a count of 0 changes nothing and still returns true.
    if (m_nLockCount > 0)
        --m_nLockCount;
    return true;
}
