// CVHDList: a differencing VHD file opened with all its ancestors and read
// as one disk: every sector comes from the topmost file that holds it;
// writes go to the top file only. CDiskPartitionsVHD puts the partition and
// file-system readers on top of such a chain and can compact its top file
// down to the clusters the file systems still use.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "OrvaneDll/disk/DiskPartitions.h"
#include "OrvaneInstall/vhd/VHD.h"

class CVHDList
{
public:
    // heapUnits false: a pool of its own preloaded with 1 MiB of units.
    explicit CVHDList(bool heapUnits);
    ~CVHDList();
    CVHDList(const CVHDList&) = delete;
    CVHDList& operator=(const CVHDList&) = delete;

    // The file read-write unless readOnly, its ancestors read-only. True
    // when the top file opened; a missing ancestor ends the chain. A chain
    // stops at a file already in it and after kMaxChainFiles files.
    bool Open(const boost::filesystem::path& path, bool readOnly);
    void Close();
    bool Read(uint64_t offset, void* buffer, uint32_t length, uint32_t& done);
    bool Write(uint64_t offset, const void* data, uint32_t length, uint32_t& done);
    bool Flush();

    bool IsOpen() const { return !m_Files.empty() && m_Files.front()->IsOpen(); }
    CVHD* Top() const { return m_Files.empty() ? nullptr : m_Files.front().get(); }
    const std::vector<std::shared_ptr<CVHD>>& Files() const { return m_Files; }

private:
    bool ClampToDisk_(uint64_t offset, uint32_t& length, uint32_t& done) const;

    std::vector<std::shared_ptr<CVHD>> m_Files;
    std::shared_ptr<CSector4KPool> m_pPool;
};

class CDiskPartitionsVHD : public CDiskPartitions
{
public:
    CDiskPartitionsVHD() : m_List(false) {}

    // The chain with its top read-write; needs a partition table.
    bool Open(const boost::filesystem::path& path);
    bool IsOpen() override;
    bool Read(uint64_t offset, void* buffer, uint32_t length, uint32_t& done) override;
    bool Write(uint64_t offset, const void* buffer, uint32_t length, uint32_t& done) override;
    bool FlushFileBuffers() override;
    // Marks the space no file system uses as absent in the top file and
    // compacts it.
    bool CompressDisk();

    CVHDList& List() { return m_List; }

private:
    CVHDList m_List;
};
