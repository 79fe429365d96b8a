// A switch of the test's own: a namespace holding bridge br0, and host
// namespaces whose interfaces eth0, eth1 ... are veth ends plugged into it.
// Nothing touches the host's namespace (each veth pair is made inside the
// switch and one end moved straight into its host). Deleting the
// namespaces deletes everything; namespaces left by a test program that
// died are removed by the next one.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/NetnsSwitch.h"
#include "tests/support/TestSupport.h"

class CBridgeNet
{
public:
    CBridgeNet() : m_Prefix("odh" + std::to_string(::getpid())) {}
    ~CBridgeNet()
    {
        Leave();
        for (auto it = m_Made.rbegin(); it != m_Made.rend(); ++it)
            Ok("ip netns del " + *it);
    }
    CBridgeNet(const CBridgeNet&) = delete;
    CBridgeNet& operator=(const CBridgeNet&) = delete;

    // False, with the reason, where namespaces, veths or bridges cannot be made.
    bool Create(std::string& why)
    {
        if (Run("ip -V >/dev/null 2>&1") != 0)
        {
            why = "the ip command is not installed";
            return false;
        }
        RemoveStale();
        if (!AddNs("sw"))
        {
            why = "network namespaces cannot be made here (ip netns add failed)";
            return false;
        }
        if (!Ok("ip -n " + Ns("sw") + " link add br0 type bridge") || !Ok("ip -n " + Ns("sw") + " link set br0 up"))
        {
            why = "no bridge support";
            return false;
        }
        return true;
    }

    // A host with one interface per entry of `addresses` ("" for none,
    // else "a.b.c.d/len"), all plugged into the bridge.
    bool AddHost(const std::string& name, const std::vector<std::string>& addresses)
    {
        if (!AddNs(name))
            return false;
        for (size_t i = 0; i < addresses.size(); ++i)
        {
            const std::string inner = "v" + name + std::to_string(i) + "-" + std::to_string(::getpid() % 100000);
            const std::string port = "p" + name + std::to_string(i);
            const std::string sw = "ip -n " + Ns("sw") + " link ";
            const std::string host = "ip -n " + Ns(name) + " ";
            const std::string eth = "eth" + std::to_string(i);
            if (!Ok(sw + "add " + port + " type veth peer name " + inner + " netns " + Ns(name)) ||
                !Ok(sw + "set " + port + " master br0") || !Ok(sw + "set " + port + " up") ||
                !Ok(host + "link set " + inner + " name " + eth) || !Ok(host + "link set " + eth + " up"))
                return false;
            if (!addresses[i].empty() && !Ok(host + "addr add " + addresses[i] + " dev " + eth))
                return false;
        }
        return true;
    }

    std::string Ns(const std::string& name) const { return m_Prefix + "-" + name; }
    std::string In(const std::string& name, const std::string& command) const
    {
        return "ip netns exec " + Ns(name) + " " + command;
    }

    // Moves the calling thread into a host; threads it starts stay there.
    bool Enter(const std::string& name) { return m_Switch.Enter(Ns(name)); }
    void Leave() { m_Switch.Leave(); }

    static bool Ok(const std::string& command) { return Run(command + " >/dev/null 2>&1") == 0; }

private:
    bool AddNs(const std::string& name)
    {
        if (!Ok("ip netns add " + Ns(name)))
            return false;
        m_Made.push_back(Ns(name));
        return Ok("ip -n " + Ns(name) + " link set lo up");
    }
    // Namespaces of test programs that are gone.
    static void RemoveStale()
    {
        std::istringstream list(Shell("ip netns list 2>/dev/null"));
        const std::regex ours("^odh([0-9]+)-\\S+");
        std::string line;
        while (std::getline(list, line))
        {
            std::smatch m;
            if (!std::regex_search(line, m, ours))
                continue;
            const pid_t pid = static_cast<pid_t>(std::stol(m[1]));
            if (::kill(pid, 0) != 0 && errno == ESRCH)
                Ok("ip netns del " + m[0].str());
        }
    }

    std::string m_Prefix;
    std::vector<std::string> m_Made;
    CNetnsSwitch m_Switch;
};

// Worker threads for one I/O context, started from whatever namespace the
// calling thread is in at Start.
class CIoThreads
{
public:
    explicit CIoThreads(boost::asio::io_context& io) : m_Io(io), m_Work(boost::asio::make_work_guard(io)) {}
    ~CIoThreads() { Stop(); }
    void Start(int count)
    {
        for (int n = 0; n < count; ++n)
            m_Threads.emplace_back([this] { m_Io.run(); });
    }
    void Stop()
    {
        m_Work.reset();
        m_Io.stop();
        for (auto& t : m_Threads)
            t.join();
        m_Threads.clear();
    }

private:
    boost::asio::io_context& m_Io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work;
    std::vector<std::thread> m_Threads;
};
