// One iSCSI connection fed its initiator's side: raw stream bytes, PDUs
// whose numbers the harness fills from the target's answers, steps of the
// connection's clock with the keep-alive tick run after each (login
// timeout, idle close, NOP-In), and a peer that stops and resumes reading
// while the target writes. The connection and job services run on this
// thread.
//
// Byte 0: bit 0 set leaves the connection unbound (not logged in), clear
// binds it to a computer's session whose units answer writes; bit 1 set
// has the harness log in first through the real exchange, CHAP answered
// from the target's challenge, so what follows runs in the full feature
// phase; bits 2-4 pick its operational keys. Then records of
//   u8 kind | u16 BE length | bytes
// kind % 5: 0 stream bytes, 1 one PDU (48-byte header, then data) with its
// sequence numbers, task tags and Data-Out offsets filled in, 2 a clock
// step of (bytes 0-1, BE) x 16 ms and a tick, 3 the peer stops reading,
// 4 it reads again.
#include <cstddef>
#include <cstdint>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "fuzz/iSCSIFuzzPeer.h"
#include "tests/support/TestSupport.h"

namespace
{
uint32_t g_Now = 5000000;
uint32_t FuzzNow()
{
    return g_Now;
}

CiSCSIServer& Server()
{
    static CTempDir folder("iscsi-fuzz");
    static CiSCSIServer* server = [] {
        SetMonotonicSource(&FuzzNow);
        auto* s = new CiSCSIServer(folder.path());
        s->GetSectorPool()->Load(32ull << 20);
        return s;
    }();
    return *server;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CiSCSIServer& server = Server();
    iscsi_test::CFedConnection link(server, (data[0] & 1) == 0);
    if (!link.Ready())
        return 0;
    link.m_Units->m_bRecord = false;
    iscsi_fuzz::CFuzzInitiator initiator(link);
    if ((data[0] & 2) && !initiator.Login(uint8_t(data[0] >> 2)))
        return 0;
    size_t at = 1;
    while (at + 3 <= size && link.Open())
    {
        const uint8_t kind = data[at] % 5;
        const size_t length = std::min<size_t>(LoadBE16(data + at + 1), size - at - 3);
        const uint8_t* bytes = data + at + 3;
        at += 3 + length;
        switch (kind)
        {
        case 0:
            link.FeedSome(bytes, length);
            initiator.Read();
            break;
        case 1:
        {
            if (length < 48)
                break;
            iscsi_test::Pdu pdu;
            std::memcpy(pdu.h.data(), bytes, 48);
            pdu.data.assign(reinterpret_cast<const char*>(bytes + 48), length - 48);
            initiator.SendFilled(std::move(pdu));
            break;
        }
        case 2:
        {
            g_Now += uint32_t(length >= 2 ? LoadBE16(bytes) : length) * 16;
            {
                boost::mutex::scoped_lock lock(link.m_Conn->m_Mutex);
                link.m_Conn->OnTime();
            }
            link.Pump();
            initiator.Read();
            break;
        }
        case 3:
            link.StopReading();
            break;
        default:
            link.ResumeReading();
            initiator.Read();
            break;
        }
    }
    return 0;
}
