// A CD/DVD image (format code 6): its 2,048-byte sectors one after another,
// served read-only through the 256 MiB windows of CIMGWindow.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "OrvaneDll/disk/DiskBase.h"
#include "OrvaneDiskAPI/diskimage/IMGWindow.h"

class CIsoFile : public CDiskBase
{
public:
    static constexpr uint64_t kSectorSize = 2048;

    explicit CIsoFile(CiSCSIServer& server);
    ~CIsoFile();
    CIsoFile(const CIsoFile&) = delete;
    CIsoFile& operator=(const CIsoFile&) = delete;

    using CDiskBase::Read;
    using CDiskBase::Write;

    bool Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow) override;
    bool Read(uint32_t blockNum, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& block,
              uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5]) override;
    std::wstring GetDiskPath() override;
    // Refuses an empty file and one whose length is not a whole number of sectors.
    bool Open(const std::wstring& path) override;
    bool IsOpen() override;
    bool Close(bool noFlush, bool remove, CFileIndex* index) override;
    int GetFormatType() override { return 6; }
    uint64_t GetImageSize() override;
    int64_t GetLastWriteTime() override;

private:
    bool Close_(bool noFlush, bool remove, CFileIndex* index);

    CIMGWindow m_Window;
    std::mutex m_mutex;
};
