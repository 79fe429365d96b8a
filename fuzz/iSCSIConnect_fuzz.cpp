// One iSCSI connection fed the input as its initiator's stream: login with
// its keys (CHAP included), text, NOP, SCSI commands, Data-Out, task
// management and logout all come from the input. The connection is bound to
// a computer's session whose units answer writes, so SCSI PDUs are taken as
// after a login; the connection and job services run on this thread.
#include <cstddef>
#include <cstdint>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/iSCSIFeed.h"

namespace
{
CiSCSIServer& Server()
{
    static CTempDir folder("iscsi-fuzz");
    static CiSCSIServer* server = [] {
        auto* s = new CiSCSIServer(folder.path());
        s->GetSectorPool()->Load(32ull << 20);
        return s;
    }();
    return *server;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An input that starts with an even byte runs with a bound session,
    // an odd one as a connection that has not logged in.
    if (size == 0)
        return 0;
    iscsi_test::CFedConnection link(Server(), (data[0] & 1) == 0);
    if (!link.Ready())
        return 0;
    link.m_Units->m_bRecord = false;
    link.Feed(data + 1, size - 1);
    std::vector<iscsi_test::Pdu> out;
    link.OutputPdus(out);
    return 0;
}
