// What the DHCP server tests share: a server with its protected steps
// opened up, a stand-in registry behind the client-info callback, start
// records, request packets built field by field, and replies read back into
// their fields and options.
#pragma once

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "OrvaneDiskAPI/netboot/DHCPserver.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "tests/support/TestSupport.h"

namespace L = dhcp_layout;

// The server's own steps, reachable from the tests (no socket needed).
class CTestDHCPserver : public CDHCPserver
{
public:
    using CDHCPserver::CDHCPserver;
    using CDHCPserver::CachePtr;
    using CDHCPserver::CreateClientListOption;
    using CDHCPserver::CreateClientStatePacket;
    using CDHCPserver::DHCPpackWaitTime;
    using CDHCPserver::GetTFTPServer;
    using CDHCPserver::InitMutilServer;
    using CDHCPserver::m_ClientCache;
    using CDHCPserver::kBootp;
    using CDHCPserver::kIpxeOffer;
    using CDHCPserver::kOffer;
    using CDHCPserver::m_HeldReplies;
    using CDHCPserver::m_NextServers;
    using CDHCPserver::m_Own;
    using CDHCPserver::m_PeersByIP;
    using CDHCPserver::m_PeersByMac;
    using CDHCPserver::m_pPool;
    using CDHCPserver::m_pTimer;
    using CDHCPserver::m_Sleep;
    using CDHCPserver::m_Sockets;
    using CDHCPserver::OnDelaySend;
    using CDHCPserver::ParseClientStatePacket;
    using CDHCPserver::ProcessDHCPMessage;
    using CDHCPserver::UseParam_;

    // Configures the server as if every address of the record were bound.
    void Configure(const S_DHCP_Param& param)
    {
        UseParam_(param);
        m_sHostname = "bootsrv";
        InitMutilServer();
    }
    PackPtr Process(const PackPtr& request, int socket = 0) { return ProcessDHCPMessage(socket, request); }
    PackPtr NewPack() { return m_pPool->MakeNewObject(); }
    // Runs `f` under the server lock: the way to look at a running server.
    template <class F>
    auto Locked(F f)
    {
        std::unique_lock<boost::shared_mutex> lock(m_Mutex);
        return f();
    }
};

// Polls `done` until it holds or `limit` has passed; its last answer.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline uint32_t Ip(const char* text)
{
    return ntohl(inet_addr(text));
}

inline CMac MacOf(uint32_t n)
{
    CMac mac;
    mac.m_Mac[0] = 0x52;
    mac.m_Mac[1] = 0x54;
    StoreBE32(mac.m_Mac + 2, n);
    return mac;
}

inline CMac MacAt(const uint8_t* bytes)
{
    CMac mac;
    std::memcpy(mac.m_Mac, bytes, 6);
    return mac;
}

// The registry as the server sees it: known computers by MAC, optionally
// adding new ones as provisional computers with addresses from a range.
class CTestRegistry
{
public:
    std::map<CMac, DHCP_CLIENT_INFO> m_Known;
    bool m_bAutoAdd = false;
    uint32_t m_dwNextNew = Ip("10.77.0.200");
    int m_nCalls = 0;
    std::vector<uint32_t> m_Requested;  // the client address each call came with

    DHCP_CLIENT_INFO& Add(const CMac& mac, const char* ip, const char* name)
    {
        DHCP_CLIENT_INFO& info = m_Known[mac];
        info.m_Mac = mac;
        info.m_dwClientIP = Ip(ip);
        info.m_sHostname = name;
        return info;
    }

    // Held by the callback; tests take it to edit the table while a server runs.
    std::mutex m_Mutex;

    int operator()(DHCP_CLIENT_INFO* info)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_nCalls;
        m_Requested.push_back(info->m_dwClientIP);
        auto found = m_Known.find(info->m_Mac);
        if (found == m_Known.end())
        {
            if (!m_bAutoAdd)
                return 0;
            DHCP_CLIENT_INFO fresh;
            fresh.m_Mac = info->m_Mac;
            fresh.m_dwClientIP = m_dwNextNew++;
            fresh.m_sHostname = "PC-NEW-" + std::to_string(m_Known.size());
            fresh.m_bNewComputer = 1;
            found = m_Known.emplace(info->m_Mac, fresh).first;
        }
        const DHCP_CLIENT_INFO& known = found->second;
        const CMac mac = info->m_Mac;
        static_cast<DHCP_CLIENT_INFO&>(*info) = known;
        info->m_Mac = mac;
        return known.m_nBootMode != 1;
    }
};

// Boot-file sizes the tests expect in option 13: file k is 1000 * (k + 1) + 1 bytes.
inline int BootFileSize(int k)
{
    return (k == 2 || k == 5) ? 0 : 1000 * (k + 1) + 1;
}

inline S_DHCP_Param MakeParam(CTestRegistry& registry, const std::vector<const char*>& addresses,
                              const std::vector<std::string>& adapters = {})
{
    S_DHCP_Param param;
    for (size_t k = 0; k < addresses.size(); ++k)
    {
        param.m_dwServerIPs[k] = inet_addr(addresses[k]);
        param.m_sAdapterNames[k] = k < adapters.size() ? adapters[k] : std::string();
    }
    param.m_nServerCount = static_cast<int>(addresses.size());
    param.m_dwMask = inet_addr("255.255.255.0");
    param.m_dwGateway = inet_addr("10.77.0.254");
    param.m_dwDns1 = inet_addr("10.77.0.253");
    param.m_dwDns2 = inet_addr("10.77.0.252");
    for (int k = 0; k < kDHCPBootFileCount; ++k)
        param.m_BootFiles[k] = {g_DHCPBootFileNames[k], BootFileSize(k)};
    param.m_sRootPath = "iscsi:%s::3260::iqn.2024-01.test:disk";
    param.m_ServerMac = MacOf(0xAA000001);
    param.m_fnClientInfo = [&registry](DHCP_CLIENT_INFO* info) { return registry(info); };
    return param;
}

// A request, field by field; options in the order given.
struct RequestFields
{
    uint8_t op = 1;
    uint8_t htype = 1;
    uint8_t hlen = 6;
    int type = 1;  // option 53 value; -1 leaves it out
    CMac mac = MacOf(1);
    uint32_t xid = 0x11223344;
    uint32_t ciaddr = 0;
    uint32_t giaddr = 0;
    bool vendor = false;  // option 60 "PXEClient..."
    int arch = -1;        // option 93 (two bytes) when >= 0
    bool etherboot = false;  // option 175
    std::string extra;    // raw option bytes placed after the others
    bool cookie = true;
    bool end = true;
};

inline std::vector<uint8_t> BuildRequest(const RequestFields& fields)
{
    std::vector<uint8_t> p(L::kOptions, 0);
    p[L::kOp] = fields.op;
    p[L::kHtype] = fields.htype;
    p[L::kHlen] = fields.hlen;
    StoreBE32(p.data() + L::kXid, fields.xid);
    StoreBE32(p.data() + L::kCiaddr, fields.ciaddr);
    StoreBE32(p.data() + L::kGiaddr, fields.giaddr);
    std::memcpy(p.data() + L::kChaddr, fields.mac.m_Mac, 6);
    if (fields.cookie)
        std::memcpy(p.data() + L::kCookie, L::kMagicCookie, 4);
    auto option = [&p](uint8_t code, const std::string& value) {
        p.push_back(code);
        p.push_back(static_cast<uint8_t>(value.size()));
        p.insert(p.end(), value.begin(), value.end());
    };
    if (fields.type >= 0)
        option(53, std::string(1, static_cast<char>(fields.type)));
    if (fields.vendor)
        option(60, "PXEClient:Arch:00000:UNDI:002001");
    if (fields.arch >= 0)
        option(93, std::string{static_cast<char>(fields.arch >> 8), static_cast<char>(fields.arch & 0xFF)});
    if (fields.etherboot)
        option(175, std::string("\x08\x01\x01", 3));
    p.insert(p.end(), fields.extra.begin(), fields.extra.end());
    if (fields.end)
        p.push_back(255);
    return p;
}

inline CDHCPserver::PackPtr MakePack(CTestDHCPserver& server, const std::vector<uint8_t>& bytes,
                                     const char* from = "0.0.0.0", uint16_t port = 68)
{
    CDHCPserver::PackPtr pack = server.NewPack();
    const size_t length = std::min(bytes.size(), sizeof(pack->m_Packet));
    std::memcpy(pack->m_Packet, bytes.data(), length);
    pack->m_nLength = length;
    pack->m_Endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(from), port);
    return pack;
}

// Every log file of the folder, as one text.
inline std::string ReadLogFolder(const boost::filesystem::path& folder)
{
    std::string all;
    for (auto& entry : boost::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".txt")
            all += ReadText(entry.path());
    return all;
}

// A reply read back.
struct Reply
{
    uint8_t op = 0;
    uint32_t xid = 0, ciaddr = 0, yiaddr = 0, siaddr = 0, giaddr = 0;
    CMac mac;
    std::string sname, file;
    std::map<int, std::string> options;
    std::vector<int> order;  // option codes as they appear
    size_t length = 0;
    bool wellFormed = false;  // cookie, options inside the packet, closed by 255 0 0 at the end
    std::string to;           // destination "address:port"

    bool Has(int code) const { return options.count(code) != 0; }
    std::string Text(int code) const
    {
        auto it = options.find(code);
        return it == options.end() ? std::string() : it->second;
    }
    uint32_t U32(int code) const
    {
        std::string v = Text(code);
        return v.size() == 4 ? LoadBE32(reinterpret_cast<const uint8_t*>(v.data())) : 0;
    }
    uint16_t U16(int code) const
    {
        std::string v = Text(code);
        return v.size() == 2 ? LoadBE16(reinterpret_cast<const uint8_t*>(v.data())) : 0;
    }
    int Type() const { return Has(53) ? static_cast<uint8_t>(Text(53)[0]) : -1; }
};

inline Reply ReadReply(const CDHCPserver::PackPtr& pack)
{
    Reply r;
    if (!pack)
        return r;
    const uint8_t* p = pack->m_Packet;
    r.length = pack->m_nLength;
    r.op = p[L::kOp];
    r.xid = LoadBE32(p + L::kXid);
    r.ciaddr = LoadBE32(p + L::kCiaddr);
    r.yiaddr = LoadBE32(p + L::kYiaddr);
    r.siaddr = LoadBE32(p + L::kSiaddr);
    r.giaddr = LoadBE32(p + L::kGiaddr);
    std::memcpy(r.mac.m_Mac, p + L::kChaddr, 6);
    r.sname.assign(reinterpret_cast<const char*>(p + L::kSname), strnlen(reinterpret_cast<const char*>(p + L::kSname), 64));
    r.file.assign(reinterpret_cast<const char*>(p + L::kFile), strnlen(reinterpret_cast<const char*>(p + L::kFile), 128));
    r.to = pack->m_Endpoint.address().to_string() + ":" + std::to_string(pack->m_Endpoint.port());
    if (r.length > L::kPacketSize || r.length < L::kOptions + 3 || std::memcmp(p + L::kCookie, L::kMagicCookie, 4) != 0)
        return r;
    size_t at = L::kOptions;
    while (at < r.length)
    {
        const uint8_t code = p[at];
        if (code == 255)
        {
            r.wellFormed = at + 3 == r.length && p[at + 1] == 0 && p[at + 2] == 0;
            break;
        }
        if (at + 2 > r.length || at + 2 + p[at + 1] > r.length)
            break;
        r.options[code].assign(reinterpret_cast<const char*>(p + at + 2), p[at + 1]);
        r.order.push_back(code);
        at += 2 + p[at + 1];
    }
    return r;
}

// What the tests without sockets share: a log of their own, the stand-in
// registry, a start record and the server configured from it.
class DHCPUnitFixture : public ::testing::Test
{
protected:
    std::string LogText() { return ReadLogFolder(m_Dir.path()); }

    CTempDir m_Dir{"dhcp-unit"};
    CLogSystem m_Log;
    boost::asio::io_context m_Io;
    CTestRegistry m_Registry;
    S_DHCP_Param m_Param;
    std::shared_ptr<CTestDHCPserver> m_pServer;
};
