// Two network namespaces of the test's own, joined by a veth pair: side A
// 10.77.0.1/24, side B 10.77.0.2/24, each with a route for 239.0.0.0/8
// over its veth end. The calling thread may enter side A; commands run in
// either side through `ip netns exec`. The host's interfaces are never
// touched: the veth pair is made inside A, and deleting the namespaces
// deletes it with them.
#pragma once

#include <unistd.h>

#include <string>

#include "tests/support/NetnsSwitch.h"
#include "tests/support/TestSupport.h"

class CNetnsPair
{
public:
    static constexpr const char* kAddressA = "10.77.0.1";
    static constexpr const char* kAddressB = "10.77.0.2";
    // 10.77.0.1 in host byte order.
    static constexpr uint32_t kHostA = (10u << 24) | (77u << 16) | 1u;

    CNetnsPair()
    {
        const std::string id = std::to_string(::getpid());
        m_NameA = "orvmc" + id + "a";
        m_NameB = "orvmc" + id + "b";
        m_VethA = "omva" + id;
        m_VethB = "omvb" + id;
    }
    ~CNetnsPair()
    {
        Leave();
        Destroy();
    }
    CNetnsPair(const CNetnsPair&) = delete;
    CNetnsPair& operator=(const CNetnsPair&) = delete;

    // False, with the reason, when namespaces or veths cannot be made here.
    bool Create(std::string& why)
    {
        if (Run("ip -V >/dev/null 2>&1") != 0)
        {
            why = "the ip command is not installed";
            return false;
        }
        if (!Ok("ip netns add " + m_NameA))
        {
            why = "network namespaces cannot be made here (ip netns add failed)";
            return false;
        }
        m_bMadeA = true;
        if (!Ok("ip netns add " + m_NameB))
        {
            why = "a second network namespace cannot be made";
            return false;
        }
        m_bMadeB = true;
        if (!Ok("ip -n " + m_NameA + " link add " + m_VethA + " type veth peer name " + m_VethB + " netns " +
                m_NameB))
        {
            why = "veth interfaces cannot be made (no veth support)";
            return false;
        }
        return Side(m_NameA, m_VethA, kAddressA) && Side(m_NameB, m_VethB, kAddressB);
    }

    // Moves the calling thread into side A; sockets it opens live there.
    bool EnterA() { return m_Switch.Enter(m_NameA); }
    void Leave() { m_Switch.Leave(); }
    void Destroy()
    {
        if (m_bMadeA)
            Ok("ip netns del " + m_NameA);
        if (m_bMadeB)
            Ok("ip netns del " + m_NameB);
        m_bMadeA = m_bMadeB = false;
    }

    std::string InA(const std::string& command) const { return "ip netns exec " + m_NameA + " " + command; }
    std::string InB(const std::string& command) const { return "ip netns exec " + m_NameB + " " + command; }
    const std::string& NameA() const { return m_NameA; }
    const std::string& NameB() const { return m_NameB; }
    const std::string& VethA() const { return m_VethA; }
    const std::string& VethB() const { return m_VethB; }

private:
    static bool Ok(const std::string& command) { return Run(command + " >/dev/null 2>&1") == 0; }
    static bool Side(const std::string& ns, const std::string& veth, const char* address)
    {
        const std::string ip = "ip -n " + ns + " ";
        return Ok(ip + "link set lo up") && Ok(ip + "addr add " + address + "/24 dev " + veth) &&
               Ok(ip + "link set " + veth + " up") && Ok(ip + "route add 239.0.0.0/8 dev " + veth);
    }

    std::string m_NameA, m_NameB, m_VethA, m_VethB;
    bool m_bMadeA = false;
    bool m_bMadeB = false;
    CNetnsSwitch m_Switch;
};
