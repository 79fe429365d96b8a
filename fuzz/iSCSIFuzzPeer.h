// The initiator side the iSCSI fuzz programs share: a real login through a
// fed connection (CHAP answered from the challenge the target sent, so the
// security stage is passed as a real initiator passes it), then PDUs from
// the input whose sequence numbers and transfer fields are filled from what
// the target answered: CmdSN from its ExpCmdSN, ExpStatSN from its last
// StatSN, and for a Data-Out the task tag, transfer tag, DataSN and offset
// of the R2T it answers.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/iSCSIFeed.h"

namespace iscsi_fuzz
{
using iscsi_test::CFedConnection;
using iscsi_test::Pdu;

constexpr const char* kSecret = "fuzz-chap-secret";

class CFuzzInitiator
{
public:
    explicit CFuzzInitiator(CFedConnection& link) : m_Link(link) {}

    // Logs in as a normal session with CHAP, then with the operational keys
    // `selector` picks; true once the target granted the full feature phase.
    bool Login(uint8_t selector)
    {
        Send(iscsi_test::Login(true, 0, 1, m_CmdSN, 0,
                               iscsi_test::KeyData({"InitiatorName=iqn.2010-04.org.ipxe:fuzz", "SessionType=Normal",
                                                    "TargetName=iqn.2005-02.com.orvanedisk.iscsi:00",
                                                    "AuthMethod=CHAP,None"})));
        Send(iscsi_test::Login(true, 0, 1, m_CmdSN, m_StatSN + 1, iscsi_test::KeyData({"CHAP_A=5"})));
        const std::string id = m_Keys["CHAP_I"], challenge = m_Keys["CHAP_C"];
        if (id.empty() || challenge.size() < 4)
            return false;
        Send(iscsi_test::Login(true, 0, 1, m_CmdSN, m_StatSN + 1,
                               iscsi_test::KeyData({"CHAP_N=fuzz", "CHAP_R=0x" + Response(id, challenge)})));
        const bool r2t = selector & 1, immediate = selector & 2;
        const std::string burst = (selector & 4) ? "8192" : "65536";
        Send(iscsi_test::Login(true, 1, 3, m_CmdSN, m_StatSN + 1,
                               iscsi_test::KeyData({std::string("InitialR2T=") + (r2t ? "Yes" : "No"),
                                                    std::string("ImmediateData=") + (immediate ? "Yes" : "No"),
                                                    "MaxBurstLength=" + burst, "FirstBurstLength=" + burst,
                                                    "MaxRecvDataSegmentLength=65536", "HeaderDigest=None",
                                                    "DataDigest=None"})));
        return m_FullFeature;
    }

    // The PDU with its numbers filled in from the target's answers.
    void SendFilled(Pdu p)
    {
        const uint8_t opcode = p.Opcode();
        const bool immediate = p.h[0] & 0x40;
        if (opcode == 0x05)
        {
            // A Data-Out answers the oldest R2T not yet answered, if any.
            if (!m_R2Ts.empty())
            {
                R2T_& r = m_R2Ts.front();
                p.Set32(16, r.itt).Set32(20, r.ttt).Set32(36, r.dataSN++).Set32(40, r.offset);
                r.offset += uint32_t(p.data.size());
                if (r.offset >= r.end)
                {
                    p.h[1] |= 0x80;
                    m_R2Ts.erase(m_R2Ts.begin());
                }
                else
                    p.h[1] &= 0x7F;
            }
            else
            {
                // Unsolicited data of the last command, after what went along with it.
                p.Set32(16, m_NextITT - 1).Set32(20, 0xFFFFFFFF).Set32(36, m_UnsolicitedSN++);
                p.Set32(40, m_UnsolicitedOffset);
                m_UnsolicitedOffset += uint32_t(p.data.size());
            }
            p.Set32(28, m_StatSN + 1);
        }
        else
        {
            p.Set32(24, m_CmdSN).Set32(28, m_StatSN + 1);
            if (opcode == 0x01)
            {
                p.Set32(16, m_NextITT++);
                m_UnsolicitedSN = 0;
                m_UnsolicitedOffset = uint32_t(p.data.size());
            }
            if (!immediate && opcode != 0x00)
                ++m_CmdSN;
        }
        Send(p);
    }

    void Send(const Pdu& p)
    {
        m_Link.Feed(p.Bytes());
        Read();
    }

    // Takes the target's new PDUs: their numbers, keys and R2Ts.
    void Read()
    {
        const std::string& out = m_Link.Output();
        while (out.size() - m_Seen >= 48)
        {
            Pdu pdu;
            std::memcpy(pdu.h.data(), out.data() + m_Seen, 48);
            const size_t padded = (pdu.Length() + 3) & ~size_t{3};
            if (out.size() - m_Seen - 48 < padded)
                break;
            pdu.data = out.substr(m_Seen + 48, pdu.Length());
            m_Seen += 48 + padded;
            Take(pdu);
        }
        // Nothing is read twice; the buffer is not let grow without end.
        if (m_Seen == out.size() && m_Seen > (1u << 20))
        {
            m_Link.ClearOutput();
            m_Seen = 0;
        }
    }

    bool FullFeature() const { return m_FullFeature; }

private:
    struct R2T_
    {
        uint32_t itt, ttt, dataSN, offset, end;
    };

    void Take(const Pdu& pdu)
    {
        const uint8_t opcode = pdu.Opcode();
        // Data-In without status carries no StatSN.
        if (opcode != 0x25 || (pdu.h[1] & 0x01))
            m_StatSN = pdu.Field(24);
        if (opcode == 0x23)
        {
            for (const std::string& key : pdu.Keys())
            {
                const size_t eq = key.find('=');
                if (eq != std::string::npos)
                    m_Keys[key.substr(0, eq)] = key.substr(eq + 1);
            }
            if ((pdu.h[1] & 0x80) && (pdu.h[1] & 0x03) == 3 && pdu.h[36] == 0)
                m_FullFeature = true;
        }
        if (opcode == 0x31 && m_R2Ts.size() < 64)
            m_R2Ts.push_back({pdu.Field(16), pdu.Field(20), 0, pdu.Field(40), pdu.Field(40) + pdu.Field(44)});
        if (opcode != 0x31 && pdu.Field(28) - m_CmdSN < 0x80000000u)
            m_CmdSN = pdu.Field(28);  // ExpCmdSN moved on
    }

    // CHAP with MD5: the digest of identifier, secret and challenge, in hex.
    static std::string Response(const std::string& id, const std::string& challenge)
    {
        std::string bytes(1, char(std::strtoul(id.c_str(), nullptr, 0)));
        bytes += kSecret;
        for (size_t at = 2; at + 1 < challenge.size(); at += 2)
            bytes += char(std::strtoul(challenge.substr(at, 2).c_str(), nullptr, 16));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
        std::string hex;
        char two[3];
        for (unsigned i = 0; i < length; ++i)
        {
            std::snprintf(two, sizeof(two), "%02x", digest[i]);
            hex += two;
        }
        return hex;
    }

    CFedConnection& m_Link;
    size_t m_Seen = 0;
    uint32_t m_CmdSN = 1, m_StatSN = 0, m_NextITT = 0x100;
    uint32_t m_UnsolicitedSN = 0, m_UnsolicitedOffset = 0;
    bool m_FullFeature = false;
    std::map<std::string, std::string> m_Keys;
    std::vector<R2T_> m_R2Ts;
};
}  // namespace iscsi_fuzz
