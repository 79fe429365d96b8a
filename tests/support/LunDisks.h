// The server's disks as a logical-unit manager walks them, given as a list
// in walk order: what the disk manager's tree hands it in the server.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"

class CLunDiskList : public CLunDiskSource
{
public:
    void ForEachDisk(const std::function<void(std::shared_ptr<CVirtualDisk>&)>& visit) override
    {
        for (auto& disk : m_Disks)
            visit(disk);
    }
    std::vector<std::shared_ptr<CVirtualDisk>> m_Disks;
};
