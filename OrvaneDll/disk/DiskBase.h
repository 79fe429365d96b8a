// The one block interface of every disk source: image files, RAM disks,
// host volumes, write caches and the composite disk of a logical unit.
// Data moves in 64 KiB sector blocks; block b covers disk bytes
// [b x 65,536, b x 65,536 + 65,536). Besides block access there is byte
// access to the virtual disk and raw access to the image file's own bytes.
//
// The virtual operations are declared in a fixed order that subclasses keep.
// A base implementation that answers false or 0 means "not supported".
//
// Every disk lives in a shared pointer made for its own class, so the
// destructor is not virtual; it is protected so that nothing can delete a
// disk through this base.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "OrvaneDll/disk/DiskGuid.h"
#include "OrvaneDll/foundation/DiskLog.h"
#include "OrvaneDll/foundation/Sector4KPool.h"

class CiSCSIServer;
class CFileIndex;

// Open kinds of a disk object (the byte given to the constructor).
enum DiskOpenKind : uint8_t
{
    DISK_OPEN_BASE = 0,
    DISK_OPEN_CLIENT = 2,
    DISK_OPEN_RESTORE = 3,
    DISK_OPEN_PERSONAL = 4,
    DISK_OPEN_USER_IMAGE = 5,
    DISK_OPEN_USER_CHILD = 6,
};

class CDiskBase : public CDiskLog
{
public:
    CDiskBase(CiSCSIServer& server, uint8_t openKind);
    CDiskBase(const CDiskBase&) = delete;
    CDiskBase& operator=(const CDiskBase&) = delete;

    // Splits a byte range into blocks read through the block Read. Blocks
    // that fail or lie past the capacity come back zero-filled (with zero
    // SHA-1 words when asked) and make the result false. `sha1` receives
    // one entry per block when the array (sha1Bytes long) is big enough.
    virtual bool ReadList(uint64_t offset, uint32_t length, std::shared_ptr<CSectorConnectPool>& pool,
                          CSectorList& blocks, uint32_t* firstOffset, uint32_t (*sha1)[5], uint32_t sha1Bytes);
    virtual bool Create(const std::wstring& path, uint64_t size, uint64_t reserve, CFileIndex* index);
    // Writes the sectors marked in the block's map at its block number;
    // `sectors` is what the caller counts on the meters.
    virtual bool Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow) = 0;
    // Fills `out` (taken from `pool` when empty) with block `block`.
    virtual bool Read(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
                      uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5]) = 0;
    virtual std::wstring GetDiskPath() = 0;
    virtual bool Open(const std::wstring& path) = 0;
    virtual bool IsOpen() = 0;
    // Drops the three links; subclasses close their source under their lock.
    virtual bool Close(bool noFlush, bool remove, CFileIndex* index);
    virtual bool RefreshCache();
    virtual uint64_t GetCapacity();
    virtual int GetFormatType() = 0;
    // Byte access to the virtual disk.
    virtual bool Read(uint64_t offset, void* buffer, uint32_t length);
    virtual bool Write(uint64_t offset, void* buffer, uint32_t length);
    // Stamps the drive letter into byte 509 of the first suitable primary
    // partition's boot sector.
    virtual bool SetDiskLetter(wchar_t letter);
    virtual bool LockVolume();
    virtual bool UnlockVolume();
    // Raw access to the image file as stored.
    virtual uint64_t GetImageSize();
    virtual int64_t GetLastWriteTime();
    virtual bool SetImageSize(uint64_t size, int64_t time, CFileIndex* index);
    virtual bool ReadImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done);
    virtual bool ReadImageList(uint64_t fileOffset, uint32_t length, CSectorList& blocks, uint32_t sectors);
    virtual bool WriteImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done);
    virtual bool WriteImageList(CSectorList& blocks, uint64_t fileOffset, uint32_t length, uint32_t sectors,
                                CFileIndex* index, bool hashNow);
    virtual void WriteEnd(bool noFlush, CFileIndex* index);
    virtual bool GetImageOffset(uint32_t block, uint64_t& fileOffset);
    virtual uint32_t GetBlockSize();
    virtual uint32_t GetTimeStamp();
    virtual const _GUID& GetGUID();
    virtual void ReleaseMemory();
    virtual bool AppendBlock(uint64_t want, CFileIndex* index, uint32_t* first);

    // Writes the blocks of a list covering a byte range through the block
    // Write; blocks past the capacity (rounded up to 64 KiB) or failing are
    // skipped, counted, and make the result false.
    bool WriteList(CSectorList& blocks, uint64_t offset, uint32_t length, bool hashNow);
    // The boot sector SetDiskLetter stamps for `letter`: its disk offset and
    // its 512 bytes as read through the byte Read. False when none suits.
    bool FindLetterSector(wchar_t letter, uint64_t& offset, uint8_t (&boot)[512]);
    // Byte 509 of that sector holds the letter.
    static constexpr uint32_t kLetterByte = 509;

    CiSCSIServer& m_Server;
    uint8_t m_nOpenKind;
    uint64_t m_nCapacity = 0;
    CDiskBase* m_pDownDisk = nullptr;  // not owned
    CDiskBase* m_pTopDisk = nullptr;   // not owned

protected:
    ~CDiskBase() = default;
};
