/*
 * A flat image file behind a mutex. Each public entry takes m_mutex and then works on m_Window;
 * Close_ is the unlocked body that the destructor, Create, Open and Close share, so none of them
 * locks twice. m_nCapacity bounds all I/O: it is the file length after Open, the size rounded up
 * to 512 after Create, and 0 once closed. Block calls turn the window's results into success or a
 * logged failure, while byte-range calls check the range against the capacity first.
 */
#include "OrvaneDiskAPI/diskimage/IMGFile.h"


#include "OrvaneDiskAPI/diskimage/IMGBlockIndex.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

CIMGFile::CIMGFile(CiSCSIServer& server) : CDiskBase(server, 0) {}

CIMGFile::~CIMGFile()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
}

bool CIMGFile::Create(const std::wstring& path, uint64_t size, uint64_t value, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
    // Example: size 1000 gives a capacity of 1024. A size near the top of uint64_t wraps to a
    // smaller capacity and is rejected, as is any size past INT64_MAX, which CreateBinaryFile's
    // signed size could not hold.
    const uint64_t capacity = (size + 511) & ~uint64_t(511);
    if (capacity < size || size > uint64_t(INT64_MAX))
        return false;
    const boost::filesystem::path file = WidePath(path);
    // The file is cut to nothing first: no value the index holds for it holds then.
    if (index && !ImageIndexForget(*index, 0, capacity))
        return false;
    // Forgetting runs before the file is touched, so a failed forget leaves any existing file as
    // it was.
    if (!CreateBinaryFile(file, static_cast<int64_t>(size)))
        return false;
    if (!m_Window.Open(file, false))
        return false;
    // The capacity is set only after the window opens; a failed open leaves the new file on disk
    // while the object reads as closed.
    m_nCapacity = capacity;
    return true;
}

bool CIMGFile::Open(const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
    if (!m_Window.Open(WidePath(path), false))
        return false;
    // Not rounded: a 1000-byte file has capacity 1000, yet block 0 is still readable because the
    // window rounds the capacity up to 64 KiB.
    m_nCapacity = m_Window.FileSize();
    return true;
}

bool CIMGFile::Close_(bool noFlush, bool remove, CFileIndex* index)
{
    if (m_Window.IsOpen())
        m_Window.Close(true);
    m_nCapacity = 0;
    return CDiskBase::Close(noFlush, remove, index);
}

bool CIMGFile::Close(bool noFlush, bool remove, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Close_(noFlush, remove, index);
}

bool CIMGFile::IsOpen()
{
    return m_Window.IsOpen();
}

std::wstring CIMGFile::GetDiskPath()
{
    return (m_Window.IsOpen() ? m_Window.Path().wstring() : std::wstring());
}

void CIMGFile::LogError(const wchar_t* what, const uint32_t* blockNum)
{
    const int error = m_Window.LastError();
    if (blockNum)
        ORVANE_LOG(what << L" image error, IMG file:" << GetDiskPath() << L" dwBlockNum:" << *blockNum
                        << L", error no:" << error);
    else
        ORVANE_LOG(what << L" image error, IMG file:" << GetDiskPath() << L", error no:" << error);
}

bool CIMGFile::Read(uint32_t blockNum, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& block,
                    uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5])
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_Window.IsOpen())
        return false;
    // The caller may pass no block; a new one from the pool, or a plain one, is handed back
    // through `block` even if the read fails.
    if (!block)
        block = pool ? pool->GetNewSector() : std::make_shared<CSector4K>();
    switch (m_Window.ReadBlock(blockNum, m_nCapacity, *block, index, sha1))
    {
    // A block past the capacity rounded up to 64 KiB reads as zeros with a zero hash and still
    // succeeds; with a 1 MiB capacity, blocks 16 and up land here.
    case CIMGWindow::Result::Beyond:
        block->ClearData(true);
        if (sha1)
            std::fill(*sha1, *sha1 + 5, 0u);
        break;
    case CIMGWindow::Result::NoWindow:
        // Zeros with success would hand out data that is not the disk's.
        LogError(L"Read", &blockNum);
        return false;
    case CIMGWindow::Result::Done:
        break;
    }
    // Set on every success path, including Beyond, where the window did not set it.
    block->m_BlockNum = blockNum;
    LogRead(sectors);
    return true;
}

bool CIMGFile::Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_Window.IsOpen() || !block)
        return false;
    // The entries go first; when the index cannot drop them the bytes stay.
    if (index && !block->IsMapEmpty() &&
        !ImageIndexForget(*index, uint64_t(block->m_BlockNum) * CSector4K::kBlockSize, CSector4K::kBlockSize))
    {
        LogError(L"Write", &block->m_BlockNum);
        return false;
    }
    switch (m_Window.WriteBlock(*block, m_nCapacity, index))
    {
    // Unlike a read, a write past the capacity fails, and nothing is logged.
    case CIMGWindow::Result::Beyond:
        return false;
    case CIMGWindow::Result::NoWindow:
        LogError(L"Write", &block->m_BlockNum);
        return false;
    case CIMGWindow::Result::Done:
        break;
    }
    LogWrite(sectors);
    return true;
}

bool CIMGFile::ReadImage(uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t* done)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The second test catches wraparound: an offset near UINT64_MAX plus any length would
    // otherwise pass the capacity check.
    if (!m_Window.IsOpen() || !buffer || offset + length > m_nCapacity || offset + length < offset)
        return false;
    if (!m_Window.CopyOut(offset, buffer, length))
        return false;
    // `done` is set only on success and always to the full length; partial transfers are never
    // reported.
    if (done)
        *done = length;
    return true;
}

bool CIMGFile::WriteImage(uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t* done)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_Window.IsOpen() || !buffer || offset + length > m_nCapacity || offset + length < offset)
        return false;
    if (!m_Window.CopyIn(offset, buffer, length))
        return false;
    if (done)
        *done = length;
    return true;
}

bool CIMGFile::Read(uint64_t offset, void* buffer, uint32_t length)
{
    return ReadImage(offset, static_cast<uint8_t*>(buffer), length, nullptr);
}

bool CIMGFile::Write(uint64_t offset, void* buffer, uint32_t length)
{
    return WriteImage(offset, static_cast<uint8_t*>(buffer), length, nullptr);
}

uint64_t CIMGFile::GetImageSize()
{
    return m_nCapacity;
}

int64_t CIMGFile::GetLastWriteTime()
{
    // A closed image reports 0.
    return m_Window.IsOpen() ? LastWriteTime(m_Window.Path()) : 0;
}

bool CIMGFile::SetImageSize(uint64_t size, int64_t time, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // `size` and `index` are not used; a time of 0 or less succeeds even when the image is closed.
    if (time <= 0)
        return true;
    return m_Window.IsOpen() && LastWriteTime(m_Window.Path(), static_cast<std::time_t>(time));
}
