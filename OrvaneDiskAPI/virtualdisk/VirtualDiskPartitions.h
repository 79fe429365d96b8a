// Compaction of a server virtual disk: the partition view over the disk
// reads it through its list operations, and CompressToDisk copies only
// what the partition table and the file-system readers count as data into
// a new disk (none of the free clusters, none of the page, hibernation and
// swap files), storing each written block's SHA-1 in the target's index.
//
// The copy runs on one worker thread of the server core's job pool, in
// pieces of at most 640 KiB of data (whole 64 KiB blocks around them),
// polling the job's abort flag between pieces and reporting progress
// through the job's progress record whenever the whole percent changes.
// On a false result the caller discards the target (Close with removal);
// the source is only ever read.
#pragma once

#include <cstdint>
#include <memory>

#include "OrvaneDiskAPI/core/WriteBack.h"
#include "OrvaneDll/disk/DiskBasePartitions.h"

class CiSCSIServer;
class CVirtualDisk;

class CVirtualDiskPartitions : public CDiskBasePartitions
{
public:
    // Data handed out by one ReadValidDataList call: ten blocks.
    static constexpr uint32_t kPieceBytes = 655360;
    // Kind tag of the progress record of a compaction.
    static constexpr uint32_t kStatusKind = 64;

    // An empty reader with a connection pool over the server's block pool.
    explicit CVirtualDiskPartitions(CiSCSIServer& server);
    ~CVirtualDiskPartitions() override = default;

    // Takes an open disk: capacity, 512-byte sectors, the table and every
    // partition's reader; the previous disk comes back on failure.
    bool Open(const std::shared_ptr<CVirtualDisk>& disk);
    // No reader exports a file, so this is false; a reader that did would
    // have its disk's writing completed.
    bool ExportFile();

    // The next piece of data from m_nCurrentOffset on: the whole blocks of
    // [offset, offset + length) in `list` with their SHA-1 values in `sha1`
    // (20 bytes a block, sha1Bytes long), `consumed` the data bytes the
    // piece stands for. True with an empty list at the end of the disk.
    bool ReadValidDataList(CSectorList& list, uint32_t (*sha1)[5], uint32_t sha1Bytes, uint64_t& offset,
                           uint32_t& length, uint32_t& consumed);
    // Copies the data into `target` (of the same capacity), filling and
    // reporting the command's progress record. True when every piece was
    // written and no abort was asked; false leaves the target incomplete.
    bool CompressToDisk(CVirtualDisk* target, _writebackcommand* command);

    uint64_t m_nCurrentOffset = 0;  // where the copy stands on the source
    uint64_t m_nNextOffset = 0;     // end of the current data run

private:
    // The final report: Result, Final 1, Abort; true for a good result
    // with no abort asked (the flag read after the callback).
    static bool Report(_writebackcommand& command, bool result);
};
