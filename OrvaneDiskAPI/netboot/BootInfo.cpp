#include "OrvaneDiskAPI/netboot/BootInfo.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

uint32_t boot_info::BlockRange(uint32_t block, uint32_t blockSize, int64_t size, uint64_t& offset)
{
    offset = 0;
    if (block == 0 || size <= 0)
        return 0;
    offset = uint64_t(block - 1) * blockSize;
    if (offset >= uint64_t(size))
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(blockSize, uint64_t(size) - offset));
}

uint32_t boot_info_mem::ReadWriteData(uint32_t block, uint32_t blockSize, uint8_t* buffer, int read,
                                      uint32_t* step, uint32_t* counted, uint32_t carried)
{
    if (step)
        *step = 1;
    if (!read)
        return 0;  // built-in data is never written
    uint64_t offset = 0;
    const uint32_t length = BlockRange(block, blockSize, m_nSize, offset);
    if (length)
        std::memcpy(buffer, m_pData + offset, length);
    // Downloads count what they send, so status rows show TFTP traffic.
    if (counted)
        *counted = length;
    return length;
}

boot_info_buffer::boot_info_buffer(std::wstring name, std::shared_ptr<std::vector<uint8_t>> bytes)
    : boot_info_mem(std::move(name), bytes ? bytes->data() : nullptr, bytes ? int64_t(bytes->size()) : 0),
      m_pBuffer(std::move(bytes))
{
}

boot_info_file::boot_info_file(std::wstring name, const boost::filesystem::path& path, int64_t size, bool create)
    : boot_info(name.empty() ? utf82ws(path.filename().string()) : std::move(name), 0)
{
    if (create && (!MakeDirectory(path.parent_path()) || !CreateBinaryFile(path, size)))
        return;
    if (!m_File.Open(path, true))
        return;
    m_nSize = std::max<int64_t>(m_File.Length(), 0);
}

bool boot_info_file::SetBootFileSize(int64_t size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (size < 0 || !m_File.IsOpen() || !m_File.SetLength(uint64_t(size)))
        return false;
    // A window past the new end would fault when touched.
    m_Window.reset();
    m_nWindowLength = 0;
    m_nSize = size;
    return true;
}

bool boot_info_file::MapWindow(uint64_t offset, uint32_t length)
{
    if (m_Window && offset >= m_nWindowOffset && offset + length <= m_nWindowOffset + m_nWindowLength)
        return true;
    static const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    const uint64_t start = offset / page * page;
    const uint64_t want = std::max<uint64_t>(kWindowSize, offset + length - start);
    const uint64_t windowLength = std::min<uint64_t>(want, uint64_t(m_nSize) - start);
    m_Window.reset();
    m_nWindowLength = 0;
    MappedRegionPtr window;
    if (!m_File.Map(start, size_t(windowLength), window))
    {
        ORVANE_LOG(L"ERROR!!! Tftp map file error, file:" << m_sBootName << L" , offset:" << start
                                                           << L" , code:" << m_File.LastError());
        return false;
    }
    m_Window = std::move(window);
    m_nWindowOffset = start;
    m_nWindowLength = windowLength;
    return true;
}

uint32_t boot_info_file::ReadWriteData(uint32_t block, uint32_t blockSize, uint8_t* buffer, int read,
                                       uint32_t* step, uint32_t* counted, uint32_t carried)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (step)
        *step = 1;
    uint64_t offset = 0;
    uint32_t length = BlockRange(block, blockSize, m_nSize, offset);
    if (!read)
        length = std::min(length, carried);
    if (length == 0 || !m_File.IsOpen())
    {
        if (counted)
            *counted = 0;
        return 0;
    }
    if (!MapWindow(offset, length))
    {
        if (step)
            *step = 0;
        return 0;
    }
    uint8_t* at = static_cast<uint8_t*>(m_Window->get_address()) + (offset - m_nWindowOffset);
    if (read)
        std::memcpy(buffer, at, length);
    else
        std::memcpy(at, buffer, length);
    if (counted)
        *counted = length;
    return length;
}
