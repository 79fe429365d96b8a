/*
 * Serves a host volume as a disk through one of two views of it: an MBR view, or a GPT view that
 * adds synthesised blocks. Size decides which view is used, and reads and writes go through that
 * view. Every public method takes m_Lock, and Close_ expects the caller to hold it already.
 */
#include "OrvaneDiskAPI/diskimage/DiskDrive.h"

#include <mutex>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/DiskVirtualGPT.h"

CDiskDrive::CDiskDrive(CiSCSIServer& server, uint8_t openKind) : CDiskBase(server, openKind) {}

CDiskDrive::~CDiskDrive()
{
    // Close_ takes no lock itself, so the destructor must hold the lock while the volume and view
    // are torn down.
    std::unique_lock lock(m_Lock);
    Close_();
}

void CDiskDrive::Close_()
{
    m_Volume.Close();
    m_pView.reset();
    m_nCapacity = 0;
    CDiskBase::Close(false, false, nullptr);
}

bool CDiskDrive::Open(const std::wstring& path)
{
    std::unique_lock lock(m_Lock);
    Close_();
    if (!m_Volume.Open(path))
        return false;
    std::shared_ptr<CDiskVirtualMBR> view;
    // Example: a 1 TiB volume is 0x80000000 sectors, so it gets the MBR view, whose entry stores
    // the sector count in 32 bits.
    if (m_Volume.GetSize() <= kMaxMBRVolume)
        view = std::make_shared<CDiskVirtualMBR>(m_Volume);
    else
        view = std::make_shared<CDiskVirtualGPT>(m_Volume);
    // The view is stored in m_pView only after it succeeds. On failure, View() and the I/O methods
    // still see no view, and Close_ releases the opened volume.
    if (!view->PartitionTable(m_Server.GetSectorPool()))
    {
        Close_();
        return false;
    }
    m_pView = std::move(view);
    // For the GPT view, the capacity is larger than the volume by its head and tail blocks.
    m_nCapacity = m_pView->GetCapacity();
    return true;
}

bool CDiskDrive::Close(bool, bool, CFileIndex*)
{
    std::unique_lock lock(m_Lock);
    Close_();
    return true;
}

bool CDiskDrive::IsOpen()
{
    std::shared_lock lock(m_Lock);
    return m_Volume.IsOpen();
}

std::wstring CDiskDrive::GetDiskPath()
{
    std::shared_lock lock(m_Lock);
    return m_Volume.m_sVolumeName;
}

std::shared_ptr<CDiskVirtualMBR> CDiskDrive::View()
{
    std::shared_lock lock(m_Lock);
    return m_pView;
}

bool CDiskDrive::Read(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
                      uint32_t sectors, CFileIndex*, uint32_t (*)[5])
{
    std::shared_lock lock(m_Lock);
    if (!m_pView)
        return false;
    // A holder that still shares a kept block must not be read into: that
    // would overwrite the served copy.
    if (!out || m_pView->IsKeptBlock(out.get()))
    {
        // A fresh holder needs a pool; without one the read fails rather than write into a kept
        // block.
        if (!pool)
            return false;
        out = pool->GetNewSector();
        if (!out)
            return false;
    }
    if (!m_pView->Read(block, out))
        return false;
    LogRead(sectors);
    return true;
}

bool CDiskDrive::ReadList(uint64_t offset, uint32_t length, std::shared_ptr<CSectorConnectPool>& pool,
                          CSectorList& blocks, uint32_t* firstOffset, uint32_t (*sha1)[5], uint32_t sha1Bytes)
{
    std::shared_lock lock(m_Lock);
    if (!m_pView || !m_pView->ReadList(offset, length, pool, blocks, firstOffset, sha1, sha1Bytes))
        return false;
    // Counted in whole 512-byte sectors, rounded down, so a 700-byte request logs one.
    LogRead(length / 512);
    return true;
}

bool CDiskDrive::Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex*, bool)
{
    std::unique_lock lock(m_Lock);
    if (!m_pView || !m_pView->Write(block))
        return false;
    LogWrite(sectors);
    return true;
}

bool CDiskDrive::SetDiskLetter(wchar_t letter)
{
    std::unique_lock lock(m_Lock);
    return m_pView && m_pView->SetDiskLetter(letter);
}

bool CDiskDrive::LockVolume()
{
    std::unique_lock lock(m_Lock);
    return m_Volume.LockVolume();
}

bool CDiskDrive::UnlockVolume()
{
    std::unique_lock lock(m_Lock);
    return m_Volume.UnlockVolume();
}
