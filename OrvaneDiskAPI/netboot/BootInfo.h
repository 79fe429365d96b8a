// The files the TFTP server moves, behind one interface a transfer reads or
// writes block by block: built-in data (boot_info_mem), a script made in
// memory (boot_info_buffer) and a host file that replaces a built-in one
// (boot_info_file). Upload images are boot_info_disk (BootInfoDisk.h).
//
// Block n (from 1) covers the bytes from (n - 1) x block size; a block moves
// the smaller of the block size and what is left of the file, so the block
// after a whole number of blocks moves nothing. No source reads or writes
// past its size.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

class boot_info
{
public:
    boot_info(std::wstring name, int64_t size) : m_sBootName(std::move(name)), m_nSize(size) {}
    virtual ~boot_info() = default;
    boot_info(const boot_info&) = delete;
    boot_info& operator=(const boot_info&) = delete;

    virtual int64_t GetValidDataSize() { return m_nSize; }
    virtual bool IsOpen() { return true; }
    // Ends the use of the file; with `remove` an upload image is deleted.
    virtual void Close(int remove) {}
    // The name; an upload image gives its full path.
    virtual std::wstring GetFilePath() { return m_sBootName; }
    virtual bool IsCanWrite() { return false; }
    virtual bool SetBootFileSize(int64_t size) { return false; }
    // Moves block `block` between the file and `buffer`: with `read` set the
    // file's bytes into the buffer, else at most `carried` bytes of the
    // buffer into the file. Returns the bytes moved; `step` gets the blocks
    // covered (1), or 0 when the source failed (a window that cannot be
    // mapped, a write the image refused); `counted`, where given, the bytes
    // for the traffic counters.
    virtual uint32_t ReadWriteData(uint32_t block, uint32_t blockSize, uint8_t* buffer, int read, uint32_t* step,
                                   uint32_t* counted, uint32_t carried) = 0;

    std::wstring m_sBootName;
    int64_t m_nSize;

protected:
    // Offset and length of the block within a file of `size` bytes.
    static uint32_t BlockRange(uint32_t block, uint32_t blockSize, int64_t size, uint64_t& offset);
};

// Built-in data that lives as long as the program; read-only.
class boot_info_mem : public boot_info
{
public:
    boot_info_mem(std::wstring name, const uint8_t* data, int64_t size)
        : boot_info(std::move(name), size), m_pData(data)
    {
    }
    uint32_t ReadWriteData(uint32_t block, uint32_t blockSize, uint8_t* buffer, int read, uint32_t* step,
                           uint32_t* counted, uint32_t carried) override;

    const uint8_t* m_pData;  // not owned
};

// A script made for one request or one client; keeps its bytes alive.
class boot_info_buffer : public boot_info_mem
{
public:
    boot_info_buffer(std::wstring name, std::shared_ptr<std::vector<uint8_t>> bytes);

    std::shared_ptr<std::vector<uint8_t>> m_pBuffer;
};

// A file of the host. Transfers share one object per file. It is read and
// written by position, never mapped: an administrator replacing it with cp
// cuts it short first, and a mapped page past the new end would kill the
// process when touched. A block past the new end fails instead.
class boot_info_file : public boot_info
{
public:
    // An empty name becomes the path's file-name part. With `create` the
    // folder is made and the file created or cut to `size` bytes; then the
    // file is opened for reading and writing. A file that cannot be opened
    // leaves the object closed.
    boot_info_file(std::wstring name, const boost::filesystem::path& path, int64_t size, bool create);
    ~boot_info_file() override;

    bool IsOpen() override { return m_nFd >= 0; }
    bool IsCanWrite() override { return true; }
    bool SetBootFileSize(int64_t size) override;
    uint32_t ReadWriteData(uint32_t block, uint32_t blockSize, uint8_t* buffer, int read, uint32_t* step,
                           uint32_t* counted, uint32_t carried) override;

private:
    // Guards the size against a resize between a block's range and its move.
    std::mutex m_Mutex;
    int m_nFd = -1;
};
