// The description of a system disk of type 3 (an image file) as the disk
// manager's AddLun takes it.
#pragma once

#include <cstdint>
#include <string>

#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/records/ListDataDisk.h"

inline _virdiskinfo SystemDiskInfo(uint32_t id, const std::wstring& name, const std::wstring& image)
{
    _virdiskinfo info;
    info.m_dwID = id;
    info.m_byType = 3;
    info.m_bIsSystemDisk = 1;
    VirDiskText::CopyFixed(info.m_szName, name);
    VirDiskText::CopyFixed(info.m_szDiskPath, image);
    return info;
}
