// lun_open_para_: what a computer's session hands its logical-unit manager
// to build (or find the write-back files of) the computer's units.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CVirtualDisk;

struct lun_open_para_
{
    uint32_t m_nComputerID = 0;
    uint8_t m_bSuperUser = 0;  // the computer's SaveData
    uint8_t m_bUnrestore = 0;  // UnrestoreSystemImage
    uint8_t m_bDirectlyWrite = 0;
    uint8_t m_bKeepWriteBack = 0;      // reuse existing write-back files
    uint8_t m_nWriteBackFolder = 0;    // 1-based, 0 none; the folder choice may fill it in
    std::wstring m_sSystemDiskIDs;     // ";"-separated, in the computer's order
    std::wstring m_sClientDiskIDs;
    std::wstring m_sClientIP;          // dotted
    std::wstring m_sPersonalDiskPath;
    std::function<int(unsigned)> m_fnCheckWriteSize;
    std::shared_ptr<CVirtualDisk> m_PersonalDisk;
    std::shared_ptr<CVirtualDisk> m_PersonalUserDisk;

    // The computer keeps its writes.
    bool KeepsWrites() const { return m_bSuperUser != 0 || m_bUnrestore != 0; }
};
