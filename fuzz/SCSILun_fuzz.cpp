// SCSI commands from the input against two logical units over IMG images,
// on a connection that logged in through the real exchange (CHAP answered
// from the target's challenge, operational keys picked by byte 0): each
// record of the input is one command (CDB, Expected Data Transfer Length,
// LUN, flags and data) or a Data-Out. The initiator numbers them from the
// target's answers: CmdSN from its ExpCmdSN, a Data-Out answers the R2T
// the target sent (task tag, transfer tag, DataSN, offset) or, without
// one, goes on with the last command's unsolicited data. Every answer must
// be a whole PDU and the connection stays up unless the input itself
// breaks the iSCSI rules.
//
//   byte 0: bit 0 InitialR2T, bit 1 ImmediateData, bit 2 bursts of 8 KiB
//   record: kind(1) lun(1) edtl(4, big-endian) length(2) cdb(16) data(length)
//   kind bit 0: Data-Out; bit 1: F clear; bit 2: W flag
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/LunDisks.h"
#include "tests/support/TestSupport.h"
#include "fuzz/iSCSIFuzzPeer.h"
#include "tests/support/iSCSIFeed.h"

namespace
{
using namespace iscsi_test;

struct Rig
{
    Rig()
    {
        server.GetSectorPool()->Load(64ull << 20);
        for (uint32_t id : {3u, 4u})
        {
            const std::string path = folder.File("disk" + std::to_string(id) + ".img");
            const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            if (fd >= 0)
            {
                (void)::ftruncate(fd, off_t(id == 3 ? 8 : 2) << 20);
                ::close(fd);
            }
            auto disk = std::make_shared<CVirtualDisk>(server);
            _diskpara p;
            p.Type = 7;
            p.DiskPath = utf82ws(path);
            p.IsSystemDisk = id == 3;
            p.ID = id;
            disk->Open(&p);
            disks.m_Disks.push_back(disk);
        }
        lun_open_para_ para;
        para.m_nComputerID = 7;
        para.m_sClientIP = L"10.0.0.9";
        para.m_sSystemDiskIDs = L"3";
        manager->Open(&para);
    }
    CTempDir folder{"lun-fuzz"};
    CiSCSIServer server{folder.path()};
    CLunDiskList disks;
    std::shared_ptr<CSCSILunManager> manager = std::make_shared<CSCSILunManager>(server, &disks);
};

Rig& TheRig()
{
    static Rig* rig = new Rig;
    return *rig;
}

uint32_t Load32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    Rig& rig = TheRig();
    CFedConnection link(rig.server, true, rig.manager);
    if (!link.Ready())
        return 0;
    iscsi_fuzz::CFuzzInitiator initiator(link);
    if (!initiator.Login(data[0]))
        __builtin_trap();  // the login every initiator makes must work
    constexpr size_t kHead = 24;
    for (size_t at = 1; at + kHead <= size && link.Open();)
    {
        const uint8_t* r = data + at;
        const uint32_t length = std::min<uint32_t>((uint32_t(r[6]) << 8) | r[7], uint32_t(size - at - kHead));
        std::string bytes(reinterpret_cast<const char*>(r + kHead), length);
        at += kHead + length;
        const bool final = (r[0] & 2) == 0;
        Pdu p;
        if (r[0] & 1)
        {
            p = DataOut(0, 0, 0, std::move(bytes), final);
        }
        else
        {
            p.h[0] = 0x01;
            p.h[1] = uint8_t((final ? 0x80 : 0) | ((r[0] & 4) ? 0x20 : 0x40) | 0x01);
            p.h[9] = r[1] & 7;
            p.Set32(20, Load32(r + 2) & 0xFFFFF);
            std::memcpy(p.h.data() + 32, r + 8, 16);
            p.data = std::move(bytes);
        }
        initiator.SendFilled(std::move(p));
    }
    std::vector<Pdu> out;
    if (!link.OutputPdus(out) && link.Open())
        __builtin_trap();  // a half PDU on a connection that goes on
    return 0;
}
