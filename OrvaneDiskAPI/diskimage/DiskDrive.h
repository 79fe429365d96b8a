// A host volume served as a disk (format code 2): the volume, seen through
// an MBR view when it has at most 0xFFFFFFFF sectors of 512 bytes and
// through a GPT view above. Reads share the lock; writes, the letter, the
// volume lock, Open and Close take it alone, so the merges into the view's
// kept blocks never run beside a read that shares them.
#pragma once

#include <memory>
#include <shared_mutex>

#include "OrvaneDiskAPI/diskimage/DiskVirtualMBR.h"
#include "OrvaneDiskAPI/diskimage/DiskVolume.h"
#include "OrvaneDll/disk/DiskBase.h"

class CDiskDrive : public CDiskBase
{
public:
    // Largest volume served through the MBR view: 0xFFFFFFFF sectors.
    static constexpr uint64_t kMaxMBRVolume = 0x1FFFFFFFE00ull;

    explicit CDiskDrive(CiSCSIServer& server, uint8_t openKind = DISK_OPEN_BASE);
    ~CDiskDrive();

    bool ReadList(uint64_t offset, uint32_t length, std::shared_ptr<CSectorConnectPool>& pool, CSectorList& blocks,
                  uint32_t* firstOffset, uint32_t (*sha1)[5], uint32_t sha1Bytes) override;
    bool Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow) override;
    bool Read(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
              uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5]) override;
    std::wstring GetDiskPath() override;
    bool Open(const std::wstring& path) override;
    bool IsOpen() override;
    bool Close(bool noFlush, bool remove, CFileIndex* index) override;
    int GetFormatType() override { return 2; }
    bool SetDiskLetter(wchar_t letter) override;
    bool LockVolume() override;
    bool UnlockVolume() override;

    // The view in use (tests and status); empty while closed.
    std::shared_ptr<CDiskVirtualMBR> View();

    std::shared_mutex m_Lock;
    CDiskVolume m_Volume;
    std::shared_ptr<CDiskVirtualMBR> m_pView;

private:
    void Close_();
};
