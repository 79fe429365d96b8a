// The initiator side of iSCSI connection tests: PDUs built byte by byte
// (independently of the target's own accessors), a blocking loopback
// socket that sends them and reads the target's PDUs back with a time
// limit, and logical units that record the SCSI PDUs a session hands them
// and answer writes with R2T and SCSI Response as a target's units do.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"

namespace iscsi_test
{
inline void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t Get32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t Get16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// One PDU as the initiator writes it.
struct Pdu
{
    std::array<uint8_t, 48> h{};
    std::string data;

    uint8_t Opcode() const { return h[0] & 0x3f; }
    uint32_t Length() const { return (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7]; }
    uint32_t Field(int offset) const { return Get32(h.data() + offset); }
    Pdu& Set32(int offset, uint32_t v)
    {
        Put32(h.data() + offset, v);
        return *this;
    }
    // Header with the data's length, the data, the pad.
    std::string Bytes() const
    {
        std::array<uint8_t, 48> out = h;
        const uint32_t n = static_cast<uint32_t>(data.size());
        out[5] = uint8_t(n >> 16);
        out[6] = uint8_t(n >> 8);
        out[7] = uint8_t(n);
        std::string bytes(reinterpret_cast<const char*>(out.data()), out.size());
        bytes += data;
        bytes.append((4 - data.size() % 4) % 4, '\0');
        return bytes;
    }
    // Keys as "k=v" strings, each NUL-terminated.
    std::vector<std::string> Keys() const
    {
        std::vector<std::string> keys;
        for (size_t at = 0; at < data.size();)
        {
            size_t nul = data.find('\0', at);
            if (nul == std::string::npos)
                nul = data.size();
            if (nul > at)
                keys.push_back(data.substr(at, nul - at));
            at = nul + 1;
        }
        return keys;
    }
};

inline std::string KeyData(std::initializer_list<std::string> pairs)
{
    std::string data;
    for (const std::string& pair : pairs)
        data += pair + '\0';
    return data;
}

// Login Request: always immediate; csg/nsg 0..3.
inline Pdu Login(bool transit, uint8_t csg, uint8_t nsg, uint32_t cmdSN, uint32_t expStatSN, std::string keys,
                 uint32_t itt = 1)
{
    Pdu p;
    p.h[0] = 0x43;
    p.h[1] = uint8_t((transit ? 0x80 : 0) | (csg << 2) | (transit ? nsg : 0));
    p.h[3] = 0;  // version min
    const uint8_t isid[6] = {0x80, 0x12, 0x34, 0x56, 0x00, 0x01};
    std::memcpy(p.h.data() + 8, isid, 6);
    p.Set32(16, itt);
    p.h[20] = 0;
    p.h[21] = 7;  // CID 7
    p.Set32(24, cmdSN).Set32(28, expStatSN);
    p.data = std::move(keys);
    return p;
}

inline Pdu Text(bool immediate, uint32_t cmdSN, uint32_t itt, std::string keys)
{
    Pdu p;
    p.h[0] = uint8_t(0x04 | (immediate ? 0x40 : 0));
    p.h[1] = 0x80;
    p.Set32(16, itt).Set32(20, 0xffffffff).Set32(24, cmdSN);
    p.data = std::move(keys);
    return p;
}

inline Pdu NopOut(bool immediate, uint32_t cmdSN, uint32_t itt, std::string ping = {})
{
    Pdu p;
    p.h[0] = uint8_t(0x00 | (immediate ? 0x40 : 0));
    p.h[1] = 0x80;
    p.Set32(16, itt).Set32(20, 0xffffffff).Set32(24, cmdSN);
    p.data = std::move(ping);
    return p;
}

// WRITE(10) of `edtl` bytes at `lba` with `immediate` bytes of data along.
inline Pdu Write10(uint32_t cmdSN, uint32_t itt, uint32_t lba, uint32_t edtl, std::string immediate, bool final)
{
    Pdu p;
    p.h[0] = 0x01;
    p.h[1] = uint8_t((final ? 0x80 : 0) | 0x20 | 0x01);  // W, simple task
    p.Set32(16, itt).Set32(20, edtl).Set32(24, cmdSN);
    p.h[32] = 0x2A;
    Put32(p.h.data() + 34, lba);
    p.h[39] = uint8_t((edtl / 512) >> 8);
    p.h[40] = uint8_t(edtl / 512);
    p.data = std::move(immediate);
    return p;
}

inline Pdu Read10(uint32_t cmdSN, uint32_t itt, uint32_t lba, uint32_t edtl)
{
    Pdu p;
    p.h[0] = 0x01;
    p.h[1] = 0x80 | 0x40 | 0x01;
    p.Set32(16, itt).Set32(20, edtl).Set32(24, cmdSN);
    p.h[32] = 0x28;
    Put32(p.h.data() + 34, lba);
    p.h[40] = uint8_t(edtl / 512);
    return p;
}

inline Pdu DataOut(uint32_t itt, uint32_t dataSN, uint32_t offset, std::string data, bool final)
{
    Pdu p;
    p.h[0] = 0x05;
    p.h[1] = final ? 0x80 : 0;
    p.Set32(16, itt).Set32(20, 0xffffffff).Set32(36, dataSN).Set32(40, offset);
    p.data = std::move(data);
    return p;
}

inline Pdu TaskManagement(uint8_t function, uint32_t cmdSN, uint32_t itt, uint32_t referenced)
{
    Pdu p;
    p.h[0] = 0x42;  // immediate
    p.h[1] = uint8_t(0x80 | function);
    p.Set32(16, itt).Set32(20, referenced).Set32(24, cmdSN);
    return p;
}

inline Pdu Logout(uint8_t reason, uint32_t cmdSN, uint32_t itt)
{
    Pdu p;
    p.h[0] = 0x46;
    p.h[1] = uint8_t(0x80 | reason);
    p.Set32(16, itt).Set32(24, cmdSN);
    return p;
}

inline std::string Pattern(size_t n, unsigned seed)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
        bytes[i] = char((i * 31 + seed * 7 + (i >> 9)) & 0xff);
    return bytes;
}

// A blocking loopback socket of the test's own.
class CRawInitiator
{
public:
    CRawInitiator() = default;
    ~CRawInitiator() { Close(); }
    CRawInitiator(const CRawInitiator&) = delete;
    CRawInitiator& operator=(const CRawInitiator&) = delete;

    bool Connect(uint16_t port, uint32_t hostAddress = INADDR_LOOPBACK)
    {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_Fd < 0)
            return false;
        int one = 1;
        ::setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(hostAddress);
        return ::connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    void Close()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }
    void ShutdownWrite() { ::shutdown(m_Fd, SHUT_WR); }
    bool Send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            const ssize_t n = ::send(m_Fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }
    bool Send(const Pdu& pdu) { return Send(pdu.Bytes()); }

    // The next PDU from the target; none on end of stream, an error or the time limit.
    std::optional<Pdu> Read(int timeoutMs = 3000)
    {
        Pdu pdu;
        if (!ReadExact(pdu.h.data(), pdu.h.size(), timeoutMs))
            return std::nullopt;
        const uint32_t padded = (pdu.Length() + 3) & ~3u;
        std::string data(padded, '\0');
        if (padded && !ReadExact(reinterpret_cast<uint8_t*>(data.data()), padded, timeoutMs))
            return std::nullopt;
        data.resize(pdu.Length());
        pdu.data = std::move(data);
        return pdu;
    }
    // True when the target closes its side (no byte may come before) within
    // the limit. A close with unread bytes on the target's side arrives as a reset.
    bool WaitClosed(int timeoutMs = 3000)
    {
        uint8_t byte;
        const ssize_t got = Recv(&byte, 1, timeoutMs);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

private:
    // Bytes read, 0 at end of stream, -1 on error or time-out.
    ssize_t Recv(uint8_t* p, size_t n, int timeoutMs)
    {
        pollfd fd{m_Fd, POLLIN, 0};
        if (::poll(&fd, 1, timeoutMs) <= 0)
        {
            errno = ETIMEDOUT;
            return -1;
        }
        return ::recv(m_Fd, p, n, 0);
    }
    bool ReadExact(uint8_t* p, size_t n, int timeoutMs)
    {
        size_t got = 0;
        while (got < n)
        {
            const ssize_t r = Recv(p + got, n - got, timeoutMs);
            if (r <= 0)
                return false;
            got += size_t(r);
        }
        return true;
    }

    int m_Fd = -1;
};

// What the units saw of one SCSI PDU.
struct SeenPdu
{
    uint8_t opcode = 0;
    uint32_t itt = 0;
    uint64_t diskOffset = 0;
    uint32_t bufferOffset = 0;
    std::string data;           // the data as the blocks hold it
    uint64_t blockPosition = 0; // disk position of the first data byte, from its block
};

// Units that take every command: writes are answered as a target's units
// answer them (one R2T at a time for the missing data, status once all is
// in); other commands get status GOOD without data.
class CAnsweringUnits : public CSCSICommandSink
{
public:
    int ProcessSCSIcmd(CiSCSIConnect* c, std::shared_ptr<CiSCSIPDU>& pdu) override
    {
        const uint8_t* h = pdu->Header();
        if (m_bRecord)
            Record(*pdu);
        if (!m_bAnswer)
            return 1;
        const bool final = (h[1] & 0x80) != 0;
        const uint32_t n = pdu->GetDataLength();
        const uint32_t itt = Get32(h + 16);
        if (pdu->GetOpcode() == 0x01)
        {
            const uint32_t edtl = Get32(h + 20);
            const bool write = h[32] == 0x2A || h[32] == 0x8A;
            if (!write || edtl == n)
                return Respond(c, *pdu);
            if (!final)
                return 1;
            return SendR2T(c, *pdu, c->GetIttR2tSN(itt), n, edtl - n);
        }
        if (!final)
            return 1;
        const uint32_t end = Get32(h + 40) + n;
        const uint32_t expected = c->GetIttExpLength(itt);
        if (end == expected)
        {
            c->RemoveITT(itt);
            return Respond(c, *pdu);
        }
        return SendR2T(c, *pdu, c->GetIttR2tSN(itt), end, expected - end);
    }

    std::vector<SeenPdu> Seen()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_Seen;
    }

    bool m_bAnswer = true;
    bool m_bRecord = true;

private:
    void Record(CiSCSIPDU& pdu)
    {
        SeenPdu seen;
        const uint8_t* h = pdu.Header();
        seen.opcode = pdu.GetOpcode();
        seen.itt = Get32(h + 16);
        seen.diskOffset = pdu.m_nDiskOffset;
        seen.bufferOffset = Get32(h + 40);
        SectorBufferList buffers;
        pdu.GetDataBuffers(0, true, buffers);
        for (const auto& b : buffers)
            seen.data.append(static_cast<const char*>(b.data()), b.size());
        seen.data.resize(pdu.GetDataLength());
        if (!pdu.m_listSector.empty())
            seen.blockPosition = uint64_t(pdu.m_listSector.front()->m_BlockNum) * CSector4K::kBlockSize +
                                 pdu.m_nDiskOffset % CSector4K::kBlockSize;
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Seen.push_back(seen);
    }
    static int Respond(CiSCSIConnect* c, const CiSCSIPDU& command)
    {
        auto rsp = c->MakeNewPDU();
        if (!rsp)
            return 0;
        uint8_t* r = rsp->Header();
        r[0] = 0x21;
        r[1] = 0x80;
        std::memcpy(r + 16, command.Header() + 16, 4);
        Put32(r + 24, c->m_nStatSN++);
        Put32(r + 28, c->m_nExpCmdSN);
        Put32(r + 32, c->m_nMaxCmdSN);
        return c->SendPDU(rsp) ? 1 : 0;
    }
    static int SendR2T(CiSCSIConnect* c, const CiSCSIPDU& command, uint32_t r2tsn, uint32_t offset, uint32_t length)
    {
        auto r2t = c->MakeNewPDU();
        if (!r2t)
            return 0;
        uint8_t* r = r2t->Header();
        r[0] = 0x31;
        r[1] = 0x80;
        std::memcpy(r + 8, command.Header() + 8, 12);  // LUN and task tag
        Put32(r + 20, Get32(command.Header() + 16) - 1);
        Put32(r + 24, c->m_nStatSN + 1);
        Put32(r + 28, c->m_nExpCmdSN);
        Put32(r + 32, c->m_nMaxCmdSN);
        Put32(r + 36, r2tsn);
        Put32(r + 40, offset);
        Put32(r + 44, length);
        return c->SendPDU(r2t) ? 1 : 0;
    }

    std::mutex m_Mutex;
    std::vector<SeenPdu> m_Seen;
};

// Binds the connection to a computer's session as a matched login does:
// slot 0 of the session, and the session in the connection.
inline void BindSession(CiSCSIConnect& connection, const std::shared_ptr<CiSCSIConnect>& self,
                        const std::shared_ptr<CiSCSISession>& session)
{
    boost::mutex::scoped_lock lock(connection.m_Mutex);
    boost::mutex::scoped_lock sessionLock(session->m_Mutex);
    connection.m_nIndex = static_cast<uint32_t>(session->m_iSCSIConnects.size());
    session->m_iSCSIConnects.push_back(self);
    connection.m_pSession = session;
}
}  // namespace iscsi_test
