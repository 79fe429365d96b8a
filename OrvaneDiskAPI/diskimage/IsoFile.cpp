/*
 * Serves a CD/DVD image read-only. Open checks the file's length and that its first block can be
 * viewed, Read copies blocks through the CIMGWindow under the mutex, and Write always refuses.
 * Close_ does the closing and expects the mutex already held, so Open and the destructor call it
 * instead of Close.
 */
#include "OrvaneDiskAPI/diskimage/IsoFile.h"

#include <algorithm>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

CIsoFile::CIsoFile(CiSCSIServer& server) : CDiskBase(server, 0) {}

CIsoFile::~CIsoFile()
{
    // The destructor takes the lock, so a Read still holding it finishes before the window closes.
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
}

bool CIsoFile::Open(const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
    if (!m_Window.Open(WidePath(path), true))
        return false;
    const uint64_t capacity = m_Window.FileSize();
    // Viewing the first block up front makes an unmappable file fail at open, not on the first
    // read.
    if (capacity == 0 || capacity % kSectorSize != 0 ||
        !m_Window.View(0, std::min<uint64_t>(capacity, CSector4K::kBlockSize)))
    {
        Close_(false, false, nullptr);
        return false;
    }
    m_nCapacity = capacity;
    return true;
}

// Runs with m_mutex held. It clears the capacity so that GetImageSize reports 0 once closed.
bool CIsoFile::Close_(bool noFlush, bool remove, CFileIndex* index)
{
    if (m_Window.IsOpen())
        m_Window.Close(false);
    m_nCapacity = 0;
    return CDiskBase::Close(noFlush, remove, index);
}

bool CIsoFile::Close(bool noFlush, bool remove, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Close_(noFlush, remove, index);
}

bool CIsoFile::IsOpen()
{
    return m_Window.IsOpen();
}

std::wstring CIsoFile::GetDiskPath()
{
    return (m_Window.IsOpen() ? m_Window.Path().wstring() : std::wstring());
}

bool CIsoFile::Read(uint32_t blockNum, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& block,
                    uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5])
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_Window.IsOpen())
        return false;
    if (!block)
        block = pool ? pool->GetNewSector() : std::make_shared<CSector4K>();
    // A Beyond result reads as zeros with a zero hash; NoWindow logs the window's error and fails
    // the read.
    switch (m_Window.ReadBlock(blockNum, m_nCapacity, *block, index, sha1))
    {
    case CIMGWindow::Result::Beyond:
        block->ClearData(true);
        if (sha1)
            std::fill(*sha1, *sha1 + 5, 0u);
        break;
    case CIMGWindow::Result::NoWindow:
    {
        const int error = m_Window.LastError();
        ORVANE_LOG(L"Read image error, ISO file:" << GetDiskPath() << L" dwBlockNum:" << blockNum
                                                  << L", error no:" << error);
        return false;
    }
    case CIMGWindow::Result::Done:
        break;
    }
    block->m_BlockNum = blockNum;
    LogRead(sectors);
    return true;
}

bool CIsoFile::Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow)
{
    // The image is read-only, so every write fails.
    return false;
}

uint64_t CIsoFile::GetImageSize()
{
    return m_nCapacity;
}

int64_t CIsoFile::GetLastWriteTime()
{
    return m_Window.IsOpen() ? LastWriteTime(m_Window.Path()) : 0;
}
