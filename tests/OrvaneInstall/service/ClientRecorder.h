// Recorders for the client service's seams, so that no test restarts,
// powers off, renames or waits on the machine it runs on: every action of
// ClientSystem() and the reboot system call land in counters, and the
// folders point at a temporary tree. A recording client skips the start-up
// read of the machine's boot parameters and records the update and
// multicast hooks.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "OrvaneDll/message/MessageHead.h"
#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "tests/support/TestSupport.h"

struct SeamRecord
{
    std::atomic<int> reboots{0};
    std::atomic<int> powerOffs{0};
    std::atomic<int> fastCalls{0};
    std::atomic<int> lastFastCommand{0};
    std::atomic<long> uptime{100};
    std::mutex mutex;
    std::vector<std::string> hostNames;  // names set
    std::string currentHostName = "oldname";
    std::vector<long long> sleepsMs;
    int dhclientRuns = 0;
};

inline SeamRecord*& CurrentSeamRecord()
{
    static SeamRecord* record = nullptr;
    return record;
}

inline int FakeRebootCall(int command)
{
    if (SeamRecord* record = CurrentSeamRecord())
    {
        ++record->fastCalls;
        record->lastFastCommand = command;
    }
    return 0;
}

// Installs the recorders for its lifetime and restores the seams after.
class CSeamRecorder
{
public:
    explicit CSeamRecorder(const boost::filesystem::path& root) : m_Saved(ClientSystem())
    {
        CurrentSeamRecord() = &m_Record;
        SetRebootCall(FakeRebootCall);
        ClientSystem_& system = ClientSystem();
        system.sProgramFolder = (root / "program").string();
        system.sHostRoot = (root / "host").string();
        system.sIbftRoot = (root / "ibft").string();
        system.sResolvConf = (root / "resolv.conf").string();
        system.sLeaseFile = (root / "leases").string();
        system.sDefaultDns1 = "192.0.2.53";
        system.sDefaultDns2 = "198.51.100.53";
        boost::filesystem::create_directories(root / "program");
        SeamRecord* record = &m_Record;
        system.uptime = [record] { return record->uptime.load(); };
        system.reboot = [record] {
            ++record->reboots;
            return true;
        };
        system.powerOff = [record] {
            ++record->powerOffs;
            return true;
        };
        system.setHostName = [record](const std::string& name) {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->hostNames.push_back(name);
            record->currentHostName = name;
            return 0;
        };
        system.getHostName = [record] {
            std::lock_guard<std::mutex> lock(record->mutex);
            return record->currentHostName;
        };
        system.sleep = [record](std::chrono::milliseconds span) {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->sleepsMs.push_back(span.count());
        };
        system.runDhclient = [record](const std::string&) {
            std::lock_guard<std::mutex> lock(record->mutex);
            ++record->dhclientRuns;
        };
        system.setClock = [](std::time_t) { return true; };
        system.renice = [](pid_t) {};
        system.raiseCoreLimit = [] {};
        system.setCorePattern = [] {};
    }
    ~CSeamRecorder()
    {
        ClientSystem() = m_Saved;
        SetRebootCall(FakeRebootCall);  // never the real call while tests run
        CurrentSeamRecord() = nullptr;
    }
    CSeamRecorder(const CSeamRecorder&) = delete;
    CSeamRecorder& operator=(const CSeamRecorder&) = delete;

    SeamRecord& operator*() { return m_Record; }
    SeamRecord* operator->() { return &m_Record; }

private:
    ClientSystem_ m_Saved;
    SeamRecord m_Record;
};

class CRecordingClient : public CAdminClient
{
public:
    int SetSystemClock(uint64_t) override { return 0; }
    bool StartUpdateVHD(CAdminConnection*, uint32_t mode, const std::wstring& text) override
    {
        Note("StartUpdateVHD " + std::to_string(mode) + " " + ws2utf8(text));
        return true;
    }
    bool StopUpdateVHD(CAdminConnection*) override
    {
        Note("StopUpdateVHD");
        return true;
    }
    bool InstallVHDCmd(CAdminConnection*, uint32_t id, const std::wstring& text) override
    {
        Note("InstallVHDCmd " + std::to_string(id) + " " + ws2utf8(text));
        return true;
    }
    bool StartMulticast(int restart) override
    {
        Note("StartMulticast " + std::to_string(restart));
        return true;
    }
    bool StopMulticast() override
    {
        Note("StopMulticast");
        return true;
    }
    bool CheckAndContinueUpdateVHD(CAdminConnection*) override
    {
        Note("CheckAndContinueUpdateVHD");
        return true;
    }
    void StopP2pClient(uint32_t id) override { Note("StopP2pClient " + std::to_string(id)); }

    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_CallsMutex);
        return m_Calls;
    }
    // Runs on a worker under the client lock and waits for it: every task
    // posted before it has been taken by then (five workers, so "taken", not
    // "finished": the barrier waits for the client lock as well).
    void Barrier()
    {
        std::atomic<bool> done{false};
        boost::asio::post(io_context(), [&] {
            boost::mutex::scoped_lock lock(m_ClientLock);
            done = true;
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    using CAdminClient::handle_message_connect_server;

protected:
    // The machine's own boot parameters are not read: tests set them.
    void InitHardwareInfo() override {}

private:
    void Note(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_CallsMutex);
        m_Calls.push_back(call);
    }
    std::mutex m_CallsMutex;
    std::vector<std::string> m_Calls;
};

template <class Pred>
bool WaitFor(Pred pred, int seconds = 20)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One end of a socket pair speaking the message protocol: the test's side
// of a connection of the client.
class CWirePeer
{
public:
    struct Frame
    {
        uint16_t command = 0;
        uint64_t p1 = 0, p2 = 0, p3 = 0, p4 = 0;
        std::string data;
    };

    explicit CWirePeer(boost::asio::io_context& context) : m_Socket(context) {}

    // Gives the other end to `connection`'s socket.
    void Pair(CAdminConnection& connection)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return;
        connection.socket().assign(boost::asio::ip::tcp::v4(), fds[0]);
        m_Socket.assign(boost::asio::ip::tcp::v4(), fds[1]);
    }
    void Send(uint16_t command, uint64_t p1 = 0, uint64_t p2 = 0, uint64_t p3 = 0, const std::string& data = "")
    {
        uint8_t head[msg_head::kSize] = {};
        msg_head::SetHead(head, command, p1, p2, p3, 0);
        StoreBE32(head + msg_head::kDataLength, static_cast<uint32_t>(data.size()));
        std::string frame(reinterpret_cast<const char*>(head), sizeof(head));
        frame += data;
        frame.append(msg_head::PaddedLength(static_cast<uint32_t>(data.size())) - data.size(), '\0');
        boost::asio::write(m_Socket, boost::asio::buffer(frame));
    }
    // The next message that is not a heartbeat; false at end of stream.
    // Compressed payloads are returned as they came.
    bool Next(Frame& frame)
    {
        for (;;)
        {
            uint8_t head[msg_head::kSize];
            boost::system::error_code error;
            boost::asio::read(m_Socket, boost::asio::buffer(head), error);
            if (error)
                return false;
            frame.command = LoadBE16(head + msg_head::kCommand);
            frame.p1 = LoadBE64(head + msg_head::kParam1);
            frame.p2 = LoadBE64(head + msg_head::kParam2);
            frame.p3 = LoadBE64(head + msg_head::kParam3);
            frame.p4 = LoadBE64(head + msg_head::kParam4);
            const uint32_t length = LoadBE32(head + msg_head::kDataLength);
            std::string data(msg_head::PaddedLength(length), '\0');
            if (!data.empty())
                boost::asio::read(m_Socket, boost::asio::buffer(data), error);
            if (error)
                return false;
            data.resize(length);
            frame.data = data;
            if (frame.command != 0)
                return true;
        }
    }
    // The next frame of that command, skipping others; false at end of stream.
    bool NextOf(uint16_t command, Frame& frame)
    {
        while (Next(frame))
            if (frame.command == command)
                return true;
        return false;
    }
    boost::asio::ip::tcp::socket& socket() { return m_Socket; }

private:
    boost::asio::ip::tcp::socket m_Socket;
};
