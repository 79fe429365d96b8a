// A disk image being uploaded: the received bytes land in the virtual disk
// of an image class T (VHD, VMDK, VDI, VHDX, or flat IMG for raw data), made
// with the core object it hangs from but never calls into. One transfer
// uses it; the image class locks itself.
#pragma once

#include <algorithm>

#include "OrvaneDiskAPI/netboot/BootInfo.h"
#include "OrvaneDll/foundation/filesystem.h"

class CiSCSIServer;

template <class T>
class boot_info_disk : public boot_info
{
public:
    // With `create` the folder is made and a new image of `size` bytes
    // created; otherwise an existing image is opened. The size is then the
    // image's capacity.
    boot_info_disk(std::wstring name, const std::wstring& path, int64_t size, bool create, CiSCSIServer& core)
        : boot_info(std::move(name), 0), m_Disk(core)
    {
        bool ok = false;
        if (create)
            ok = size >= 0 && MakeDirectory(WidePath(path).parent_path()) &&
                 m_Disk.Create(path, uint64_t(size), 0, nullptr);
        else
            ok = m_Disk.Open(path);
        if (ok)
            m_nSize = int64_t(m_Disk.GetCapacity());
    }
    ~boot_info_disk() override
    {
        if (m_Disk.IsOpen())
            m_Disk.Close(false, false, nullptr);
    }

    bool IsOpen() override { return m_Disk.IsOpen(); }
    bool IsCanWrite() override { return true; }
    std::wstring GetFilePath() override { return m_Disk.IsOpen() ? m_Disk.GetDiskPath() : std::wstring(); }
    void Close(int remove) override
    {
        if (!m_Disk.IsOpen())
            return;
        const std::wstring path = m_Disk.GetDiskPath();
        m_Disk.Close(false, false, nullptr);
        if (remove)
            RemoveFile(path);
    }
    uint32_t ReadWriteData(uint32_t block, uint32_t blockSize, uint8_t* buffer, int read, uint32_t* step,
                           uint32_t* counted, uint32_t carried) override
    {
        uint64_t offset = 0;
        uint32_t length = BlockRange(block, blockSize, m_nSize, offset);
        if (!read)
            length = std::min(length, carried);
        bool ok = true;
        if (length)
            ok = read ? m_Disk.Read(offset, buffer, length) : m_Disk.Write(offset, buffer, length);
        if (step)
            *step = ok ? 1 : 0;
        if (counted)
            *counted = ok ? length : 0;
        return ok ? length : 0;
    }

    T m_Disk;
};
