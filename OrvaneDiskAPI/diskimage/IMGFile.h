// A flat image file (format code 7): the disk's bytes one after another.
// Opened read-write; blocks move through the 256 MiB windows of CIMGWindow.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "OrvaneDll/disk/DiskBase.h"
#include "OrvaneDiskAPI/diskimage/IMGWindow.h"

class CIMGFile : public CDiskBase
{
public:
    explicit CIMGFile(CiSCSIServer& server);
    ~CIMGFile();
    CIMGFile(const CIMGFile&) = delete;
    CIMGFile& operator=(const CIMGFile&) = delete;

    using CDiskBase::Read;
    using CDiskBase::Write;

    // A new file of exactly `size` bytes (sparse); the capacity is `size`
    // rounded up to 512. `value` is not used.
    bool Create(const std::wstring& path, uint64_t size, uint64_t value, CFileIndex* index) override;
    bool Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow) override;
    bool Read(uint32_t blockNum, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& block,
              uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5]) override;
    std::wstring GetDiskPath() override;
    // The capacity becomes the file's length, whatever it is.
    bool Open(const std::wstring& path) override;
    bool IsOpen() override;
    bool Close(bool noFlush, bool remove, CFileIndex* index) override;
    int GetFormatType() override { return 7; }
    bool Read(uint64_t offset, void* buffer, uint32_t length) override;
    bool Write(uint64_t offset, void* buffer, uint32_t length) override;
    uint64_t GetImageSize() override;
    int64_t GetLastWriteTime() override;
    // Sets the modification time only (when `time` > 0).
    bool SetImageSize(uint64_t size, int64_t time, CFileIndex* index) override;
    bool ReadImage(uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t* done) override;
    bool WriteImage(uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t* done) override;

    uint64_t RemapCount() const { return m_Window.RemapCount(); }

private:
    bool Close_(bool noFlush, bool remove, CFileIndex* index);
    void LogError(const wchar_t* what, const uint32_t* blockNum);

    CIMGWindow m_Window;
    std::mutex m_mutex;
};
