// Raw, positioned access to one partition device of this machine, named by
// its mount point or its device path. Transfers are cut at the device's end;
// bytes asked for past it read as zeros.
//
// No lock of its own: the drive that owns it serialises every call.
#pragma once

#include <cstdint>
#include <string>

class CSector4K;

class CDiskVolume
{
public:
    CDiskVolume() = default;
    ~CDiskVolume();
    CDiskVolume(const CDiskVolume&) = delete;
    CDiskVolume& operator=(const CDiskVolume&) = delete;

    // Opens the device (the one mounted at `name`, else `name` itself) for
    // reading and writing; false when it cannot be opened.
    bool Open(const std::wstring& name);
    // Close and Open with the stored name; false when not open.
    bool ReOpenVolume();
    bool Close();
    bool IsOpen() const { return m_hDevice != -1; }

    // min(length, size - offset) bytes; false when offset is at or past the
    // end. A read fills the rest of `length` with zeros (also after a short
    // read, which counts as success); a write succeeds only when all its
    // bytes were written.
    bool Read(uint64_t offset, void* buffer, uint32_t length);
    bool Write(uint64_t offset, const void* buffer, uint32_t length);
    // Volume block `block` (64 KiB) into the block's writable buffer.
    bool Read(uint32_t block, CSector4K& sector);
    // The block's marked sectors: one write when all are marked, else one
    // per run of marked sectors, in order, stopping at the first failure.
    // False for a block with nothing marked.
    bool Write(uint32_t block, const CSector4K& sector);
    // The same with `map` in place of the block's own sector map.
    bool WriteSectors(uint32_t block, const uint8_t* data, const uint8_t (&map)[16]);

    // Nesting lock for direct writes. Refused while the device or one of
    // its partitions is mounted: writing under a mounted file system would
    // corrupt it, and nothing here unmounts anything.
    bool LockVolume();
    bool UnlockVolume();

    uint64_t GetSize() const { return m_nSize; }

    int32_t m_nLockCount = 0;
    uint64_t m_nSize = 0;
    int32_t m_hDevice = -1;
    std::wstring m_sVolumeName;
    std::wstring m_sDevicePath;
};
