// Service_Status: what the client service reports about itself: its boot
// parameters, its hardware record and the hardware-status counters.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "OrvaneDll/foundation/HardwareInfo.h"

struct Service_Status
{
    int64_t m_nReserved = -1;  // never changed by the service
    uint32_t m_dwReserved = 0;
    ISCSI_PARAMETER_ m_IscsiParameter;
    CHardwareInfo m_HardwareInfo;
    // Counters of the hardware-status report, filled by the loop.
    uint32_t m_dwImagePercent = 0;
    uint64_t m_nSpeedSum = 0;
    uint64_t m_nReadBytes = 0;
    uint64_t m_nWriteBytes = 0;
    std::list<std::string> m_Texts;  // left empty
};
