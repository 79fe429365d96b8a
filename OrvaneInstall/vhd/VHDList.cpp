// A differencing chain read as one disk, and its partition view.
#include "OrvaneInstall/vhd/VHDList.h"

#include <algorithm>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/LogSystem.h"

namespace fs = boost::filesystem;

CVHDList::CVHDList(bool heapUnits) : m_pPool(std::make_shared<CSector4KPool>())
{
    // Unless heapUnits is set, the pool is loaded up front with Load(1u << 20).
    if (!heapUnits)
        m_pPool->Load(1u << 20);
}

CVHDList::~CVHDList()
{
    // The files are closed before the pool is unloaded.
    Close();
    m_pPool->Unload();
}

void CVHDList::Close()
{
    for (auto& file : m_Files)
        file->Close();
    m_Files.clear();
}

bool CVHDList::Open(const fs::path& path, bool readOnly)
{
    Close();
    std::vector<fs::path> seen;
    fs::path current = path;
    while (m_Files.size() < kMaxChainFiles)
    {
        auto file = std::make_shared<CVHD>();
        // Only the top file honours readOnly; every parent is opened read-only.
        if (!file->Open(current, m_Files.empty() ? readOnly : true))
            break;
        boost::system::error_code ec;
        fs::path key = fs::canonical(current, ec);
        if (ec)
            key = current.lexically_normal();
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            break;  // a parent name leading back into the chain
        seen.push_back(key);
        // Each file points to the next one opened, so a CVHD's Read can walk from child to parent.
        if (!m_Files.empty())
            m_Files.back()->SetParent(file.get(), current.filename());
        m_Files.push_back(file);
        if (file->ParentName().empty())
            break;
        current = current.parent_path() / file->ParentName();
    }
    // Opening the top file is enough to succeed. A parent that fails to open ends the chain there.
    if (m_Files.empty())
        return false;
    return true;
}

// A range is cut at the disk's end; one starting past it is refused.
bool CVHDList::ClampToDisk_(uint64_t offset, uint32_t& length, uint32_t& done) const
{
    const uint64_t size = m_Files.front()->VirtualSize();
    if (offset > size)
        return false;
    // For example, with a size of 1000, offset 900 and length 200 become length 100. Offset 1000
    // gives length 0 and done 0, and is still accepted.
    length = uint32_t(std::min<uint64_t>(length, size - offset));
    if (length == 0)
        done = 0;
    return true;
}

bool CVHDList::Read(uint64_t offset, void* buffer, uint32_t length, uint32_t& done)
{
    if (!IsOpen() || buffer == nullptr)
        return false;
    CVHD* top = m_Files.front().get();
    if (!ClampToDisk_(offset, length, done))
        return false;
    if (length == 0)
        return true;
    uint32_t first = 0, inFirst = 0;
    // This yields the number of units the range touches, the first unit's number and the offset
    // within that first unit.
    const uint32_t count = CSector4K::NeedBlockNum(offset, length, first, inFirst);
    CSectorList units;
    units.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
    {
        auto unit = m_pPool->GetNew();
        if (!unit)
            return false;
        unit->ClearData(true);
        unit->m_BlockNum = first + i;
        units.push_back(std::move(unit));
    }
    // The top file fills what it holds and hands the rest down to its parents.
    if (!top->Read(units, m_pPool))
        return false;
    uint8_t* dst = static_cast<uint8_t*>(buffer);
    uint32_t at = inFirst, remaining = length;
    for (auto& unit : units)
        unit->CopyFromSector(at, dst, remaining);
    // done reports the clamped length, which may be less than was asked for.
    done = length;
    return true;
}

bool CVHDList::Write(uint64_t offset, const void* data, uint32_t length, uint32_t& done)
{
    if (!IsOpen() || data == nullptr)
        return false;
    CVHD* top = m_Files.front().get();
    if (!ClampToDisk_(offset, length, done))
        return false;
    if (length == 0)
        return true;
    uint32_t written = 0;
    // Only the top file is written; its parents never change. CVHD::Write refuses any clamped
    // range that is not whole sectors.
    if (!top->Write(offset, data, length, written))
        return false;
    done = written;
    return true;
}

bool CVHDList::Flush()
{
    if (!IsOpen())
        return false;
    bool result = false;
    // The result is that of the last file synced.
    for (auto& file : m_Files)
        result = file->Flush();
    return result;
}

bool CDiskPartitionsVHD::Open(const fs::path& path)
{
    m_List.Close();
    if (!m_List.Open(path, false))
        return false;
    m_nDiskSize = m_List.IsOpen() ? m_List.Top()->VirtualSize() : 0;
    // The sector size is set before the geometry and partition calls that follow.
    m_nSectorSize = 512;
    if (!GetDiskGeometryEx() || !InitPartition(true))
    {
        // If either call fails, the chain is closed again and the disk reports not open.
        m_List.Close();
        return false;
    }
    return true;
}

bool CDiskPartitionsVHD::IsOpen()
{
    return m_List.IsOpen();
}

bool CDiskPartitionsVHD::Read(uint64_t offset, void* buffer, uint32_t length, uint32_t& done)
{
    return m_List.Read(offset, buffer, length, done);
}

bool CDiskPartitionsVHD::Write(uint64_t offset, const void* buffer, uint32_t length, uint32_t& done)
{
    return m_List.Write(offset, buffer, length, done);
}

bool CDiskPartitionsVHD::FlushFileBuffers()
{
    // Only the top file is flushed, because it is the only one Write changes.
    return m_List.IsOpen() && m_List.Top()->Flush();
}

bool CDiskPartitionsVHD::CompressDisk()
{
    if (!IsOpen() || !ModifyMbr(1) || !InitBitmap())
        return false;
    uint64_t position = 0;
    while (m_List.IsOpen() && position < m_List.Top()->VirtualSize())
    {
        uint64_t next = 0;
        bool hasData = false;
        if (!FindNextDataOffset(position, next, hasData))
            break;
        if (next <= position)
        {
            // No boundary past this position: nothing is known of this
            // block, so it is kept and the scan goes on after it.
            const uint64_t block = m_List.Top()->BlockSize();
            // For example, with 2 MiB blocks, a position of 3 MiB moves on to 4 MiB.
            position = (position / block + 1) * block;
            continue;
        }
        // A stretch without data: its whole sectors leave the top file. One
        // that can not be erased is kept; the rest of the disk still compacts.
        if (!hasData && !m_List.Top()->EraseData(position, next - position))
            ORVANE_LOG(L"CompressDisk: a free stretch is kept, offset " << position << L", length "
                                                                        << next - position);
        position = next;
    }
    if (!m_List.IsOpen())
        return false;
    // Once the free stretches are erased, the top file is compacted and cut.
    return m_List.Top()->DeleteEmptyBlock();
}
