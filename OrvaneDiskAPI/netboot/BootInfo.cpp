/*
 * Turns TFTP block numbers into byte ranges and moves those bytes for two sources. BlockRange maps
 * a block number to an offset and a length within the current size. The in-memory source copies
 * from its bytes and refuses writes. The host-file source reads or writes by position under its
 * mutex, so a resize cannot change the size between taking a block's range and moving it. When the
 * source fails, a move sets step to 0.
 */
#include "OrvaneDiskAPI/netboot/BootInfo.h"

#include <algorithm>
#include <cstring>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

uint32_t boot_info::BlockRange(uint32_t block, uint32_t blockSize, int64_t size, uint64_t& offset)
{
    offset = 0;
    // Block 0 and an empty or negative size move nothing, with the offset left at 0.
    if (block == 0 || size <= 0)
        return 0;
    offset = uint64_t(block - 1) * blockSize;
    // Example: size 1024, block size 512. Block 2 has offset 512 and moves 512 bytes. Block 3 has
    // offset 1024, which is not below the size, so it moves nothing.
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
    // A block past the end copies nothing but still reports step 1.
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
    // A failed folder or file creation leaves m_nFd at -1, so IsOpen is false and the size stays
    // 0.
    if (create && (!MakeDirectory(path.parent_path()) || !CreateBinaryFile(path, size)))
        return;
    m_nFd = OpenBinaryFile(path, false);
    if (m_nFd < 0)
        return;
    // A negative FileSize result is clamped to 0, so every block moves nothing.
    m_nSize = std::max<int64_t>(FileSize(m_nFd), 0);
}

boot_info_file::~boot_info_file()
{
    if (m_nFd >= 0)
        CloseBinaryFile(m_nFd);
}

bool boot_info_file::SetBootFileSize(int64_t size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (size < 0 || m_nFd < 0 || !SetFileSize(m_nFd, size))
        return false;
    m_nSize = size;
    return true;
}

uint32_t boot_info_file::ReadWriteData(uint32_t block, uint32_t blockSize, uint8_t* buffer, int read,
                                       uint32_t* step, uint32_t* counted, uint32_t carried)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (step)
        *step = 1;
    if (counted)
        *counted = 0;
    uint64_t offset = 0;
    uint32_t length = BlockRange(block, blockSize, m_nSize, offset);
    // A write moves no more than the bytes carried, even when the block's range is longer.
    if (!read)
        length = std::min(length, carried);
    if (length == 0 || m_nFd < 0)
        return 0;
    int done = 0;
    // A read that returns fewer bytes than asked for counts as a failure, not as a shorter block.
    const bool ok = read ? ReadBinaryFile(m_nFd, buffer, int(length), int64_t(offset), &done) && done == int(length)
                         : WriteBinaryFile(m_nFd, buffer, int(length), int64_t(offset));
    if (!ok)
    {
        // A read that comes short finds the file cut below the size taken
        // at opening.
        ORVANE_LOG(L"ERROR!!! Tftp file " << (read ? L"read" : L"write") << L" error, file:" << m_sBootName
                                          << L" , offset:" << offset);
        // Step 0 marks a failed source, unlike the length 0 with step 1 returned past the end.
        if (step)
            *step = 0;
        return 0;
    }
    if (counted)
        *counted = length;
    return length;
}
