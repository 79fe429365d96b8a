// CUnloginConnects<C>: the registry's pool of accepted connections of kind C
// that have not logged in yet. Each is entered under its remote endpoint and
// started there; a newer connection from the same IPv4 address takes the
// older one's entry (and the older one is closed; newer and older by the
// order of their accepts), the number of entries is bounded (a full pool
// closes its earliest entry for a new one), and entries idle for more than a minute are closed whenever the
// pool is swept (in Del and after a failed start; there is no timer).
//
// The map and its mutex are public: the registry copies the entries under
// that mutex when it stops and closes them after. Nothing closes a
// connection under the mutex: a login handler calls Forget and Del under
// its own connection's lock, and a close takes that lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/mutex.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/message/AdminConnect.h"
#include "OrvaneDll/message/TcpAccept.h"

// What the pool needs of a connection kind. Message connections come with
// it; other kinds specialise it next to their own class.
template <class C, class Enable = void>
struct CUnloginTraits;

template <class C>
struct CUnloginTraits<C, std::enable_if_t<std::is_base_of_v<CAdminConnect, C>>>
{
    // StartRead prepares the connection itself.
    static bool Start(C& connect) { return connect.StartRead(); }
    static void Close(C& connect) { connect.Close(); }
    static uint32_t LastActive(const C& connect) { return connect.LastRecvTime(); }
    static boost::asio::ip::tcp::socket& Socket(C& connect) { return connect.socket(); }
};

template <class C>
class CUnloginConnects
{
public:
    using P = std::shared_ptr<C>;
    using Traits = CUnloginTraits<C>;

    // Idle time after which a sweep closes an entry.
    static constexpr uint32_t kIdleMs = 60000;

    // maxCount 0: no limit.
    explicit CUnloginConnects(int32_t maxCount) : m_nMaxCount(maxCount) {}
    CUnloginConnects(const CUnloginConnects&) = delete;
    CUnloginConnects& operator=(const CUnloginConnects&) = delete;

    // Enters and starts a newly accepted connection. True when it was
    // started and reads; false when it was refused (and closed) or its first
    // read did not start. `arrival` is its number in the order of accepts
    // (tcp_accept::NextArrival): of two connections from one address the
    // later arrival stays, whichever is entered first. A full pool makes
    // room by closing its earliest arrival.
    bool start(const P& connect, uint64_t arrival = tcp_accept::NextArrival())
    {
        const boost::asio::ip::tcp::endpoint remote = GetSocketEndpoint(Traits::Socket(*connect), false);
        const boost::asio::ip::tcp::endpoint local = GetSocketEndpoint(Traits::Socket(*connect), true);
        ORVANE_LOG(L"Accept New Connect, Remote IP:" << FormatEndpointW(remote) << L", local port: "
                                                      << FormatEndpointW(local));
        if (remote.port() == 0 || remote.address().is_unspecified())
        {
            // Reset before it was started: no address to keep it under.
            ORVANE_LOG(L"New Connect check unlogin error, remote IP:" << FormatEndpointW(remote)
                                                                     << L", local port: "
                                                                     << FormatEndpointW(local));
            Traits::Close(*connect);
            CloseAll(Sweep(connect).second);
            return false;
        }
        P replaced;
        {
            boost::mutex::scoped_lock lock(m_mutex);
            auto same = m_mapConnects.end();
            auto earliest = m_mapConnects.end();
            for (auto it = m_mapConnects.begin(); it != m_mapConnects.end(); ++it)
            {
                if (it->first.address() == remote.address())
                {
                    same = it;
                    break;
                }
                if (earliest == m_mapConnects.end() || ArrivalOf_(it->first) < ArrivalOf_(earliest->first))
                    earliest = it;
            }
            if (same != m_mapConnects.end())
            {
                if (ArrivalOf_(same->first) > arrival)
                {
                    // Its newer connection was entered first: this older one
                    // goes, or a stale half-sent connect cuts off a login.
                    lock.unlock();
                    ORVANE_LOG(L"New Connect older than the one of its address, remote IP:"
                               << FormatEndpointW(remote) << L", local port: " << FormatEndpointW(local));
                    Traits::Close(*connect);
                    return false;
                }
                // The entry keeps its key (the first connection's port).
                replaced = std::move(same->second);
                same->second = connect;
                m_mapArrivals[same->first] = arrival;
            }
            else
            {
                if (m_nMaxCount != 0 && m_mapConnects.size() >= static_cast<size_t>(m_nMaxCount) &&
                    earliest != m_mapConnects.end())
                {
                    // Refusing instead would let a slow flood of unfinished
                    // logins lock every machine out until they time out.
                    replaced = std::move(earliest->second);
                    m_mapArrivals.erase(earliest->first);
                    m_mapConnects.erase(earliest);
                }
                if (!m_mapConnects.emplace(remote, connect).second)
                {
                    lock.unlock();
                    ORVANE_LOG(L"New Connect check unlogin error, remote IP:" << FormatEndpointW(remote)
                                                                             << L", local port: "
                                                                             << FormatEndpointW(local));
                    Traits::Close(*connect);
                    if (replaced)
                        Traits::Close(*replaced);
                    return false;
                }
                m_mapArrivals[remote] = arrival;
                if (replaced)
                    ORVANE_LOG(L"Unlogin connects full, the earliest closed, remote IP:"
                               << FormatEndpointW(GetSocketEndpoint(Traits::Socket(*replaced), false)));
            }
        }
        const bool started = Traits::Start(*connect);
        if (!started)
        {
            ORVANE_LOG(L"New Connect start read error, remote IP:" << FormatEndpointW(remote) << L", local port: "
                                                                  << FormatEndpointW(local));
            CloseAll(Sweep(connect).second);
        }
        // Only now: the newer connection runs before the older one goes.
        if (replaced)
            Traits::Close(*replaced);
        return started;
    }

    // Takes the connection's entry out at once, nothing else. A connection
    // that logs in is no longer the one of its address: left in until the
    // posted Del runs, a newer connection from that address would replace
    // it and close it as unlogged, under its session's feet.
    void Forget(const P& connect)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        for (auto it = m_mapConnects.begin(); it != m_mapConnects.end(); ++it)
            if (it->second == connect)
            {
                m_mapArrivals.erase(it->first);
                m_mapConnects.erase(it);
                return;
            }
    }

    // Removes the connection's entry and sweeps out idle ones; true when the
    // connection's entry was found.
    bool Del(const P& connect)
    {
        auto [found, idle] = Sweep(connect);
        CloseAll(idle);
        return found;
    }

    // Every entry out, unclosed (the owner unloading).
    void Clear()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_mapConnects.clear();
        m_mapArrivals.clear();
    }

    int32_t m_nMaxCount;
    std::map<boost::asio::ip::tcp::endpoint, P> m_mapConnects;
    boost::mutex m_mutex;

private:
    // Under the mutex: the arrival number of the entry under `key`; 0 for
    // one entered without (cleared by its owner).
    uint64_t ArrivalOf_(const boost::asio::ip::tcp::endpoint& key) const
    {
        const auto it = m_mapArrivals.find(key);
        return it == m_mapArrivals.end() ? 0 : it->second;
    }

    // Under the mutex: the connection's entry out (found by the connection,
    // not its endpoint, which a replaced or reset one no longer matches) and
    // the idle entries out, to be closed by the caller once unlocked.
    std::pair<bool, std::vector<P>> Sweep(const P& connect)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        const uint32_t now = GetMonotonicMs();
        std::pair<bool, std::vector<P>> result{false, {}};
        for (auto it = m_mapConnects.begin(); it != m_mapConnects.end();)
        {
            if (it->second == connect)
            {
                m_mapArrivals.erase(it->first);
                it = m_mapConnects.erase(it);
                result.first = true;
            }
            else if (ElapsedMs(Traits::LastActive(*it->second), now) > kIdleMs)
            {
                // Elapsed time, not a sum of stamps: the count wraps every 49.7 days.
                result.second.push_back(std::move(it->second));
                m_mapArrivals.erase(it->first);
                it = m_mapConnects.erase(it);
            }
            else
            {
                ++it;
            }
        }
        return result;
    }

    // Beside m_mapConnects, under the same keys.
    std::map<boost::asio::ip::tcp::endpoint, uint64_t> m_mapArrivals;

    static void CloseAll(const std::vector<P>& connects)
    {
        for (const P& connect : connects)
            Traits::Close(*connect);
    }
};
