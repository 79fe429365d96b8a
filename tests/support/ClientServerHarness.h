// The client-server harness: the real server core in process in side A of
// a veth pair (10.77.0.1, its DHCP, TFTP and 3266 on; settings written
// first: one computer for the client's MAC with a VHD system disk), and the
// built client service (CClientProcess) in side B (10.77.0.2), with an ext4
// loop image as its boot volume when the test makes one. Bounded, and all
// of it removed after.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/OrvaneDiskAPI/registry/RunningServer.h"
#include "tests/support/ClientComputer.h"
#include "tests/support/ClientProcess.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TestSupport.h"

class ClientServerHarness : public RunningServerTest
{
protected:
    static constexpr uint32_t kComputerID = 1;
    static constexpr uint32_t kClientIP = (10u << 24) | (77u << 16) | 2u;  // side B
    static constexpr uint64_t kDiskBytes = 8ull << 20;

    void SetUp() override
    {
        RunningServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (::geteuid() != 0)
            GTEST_SKIP() << "namespaces need root";
        std::string out;
        ASSERT_EQ(::Run("ip -n " + m_Ns.NameB() + " -o link show " + m_Ns.VethB(), &out), 0);
        const size_t at = out.find("link/ether ");
        ASSERT_NE(at, std::string::npos) << out;
        m_sClientMac = out.substr(at + 11, 17);
    }
    void TearDown() override
    {
        m_pClient.reset();
        RunningServerTest::TearDown();
    }

    // The core with DHCP on and the client's computer (system disk 1, a VHD).
    bool StartCore(const std::function<void(CiSCSIServer&)>& extra = {})
    {
        return StartServer([this, &extra](CiSCSIServer& writer) {
            ASSERT_TRUE(WriteClientComputer(writer, m_Dir.path() / "disks", m_sClientMac, kComputerID, kClientIP,
                                            kDiskBytes));
            if (extra)
                extra(writer);
        });
    }

    // An ext4 image holding `files` (path below the root, text) as the
    // client's boot volume; false with the reason when loop devices or
    // mkfs.ext4 are missing.
    bool MakeBootVolume(const std::vector<std::pair<std::string, std::string>>& files, std::string& why)
    {
        why = CLoopDevice::Unavailable();
        if (!why.empty())
            return false;
        if (::Run("command -v mkfs.ext4 >/dev/null 2>&1") != 0)
        {
            why = "mkfs.ext4 is not installed";
            return false;
        }
        CTempDir tree("orvane-bootvol");
        for (const auto& [name, text] : files)
        {
            boost::filesystem::create_directories((tree / name).parent_path());
            WriteText(tree / name, text);
        }
        m_pVolume = std::make_unique<CLoopDevice>(64ull << 20);
        if (m_pVolume->device().empty() ||
            ::Run("mkfs.ext4 -q -F -d '" + tree.path().string() + "' '" + m_pVolume->device() + "' >/dev/null 2>&1") !=
                0)
        {
            why = "no ext4 boot volume could be made";
            return false;
        }
        return true;
    }

    // The client service in side B, its boot volume (if any) mounted as its
    // host root; `prepare` writes into its folder first (an iBFT tree) and
    // may change the options.
    void StartClient(CClientProcess::Options_ options = {},
                     const std::function<void(CClientProcess&, CClientProcess::Options_&)>& prepare = {})
    {
        m_pClient = std::make_unique<CClientProcess>();
        if (prepare)
            prepare(*m_pClient, options);
        options.netns = m_Ns.NameB();
        if (m_pVolume)
            options.mounts.push_back({m_pVolume->device(), m_pClient->HostRoot().string(), "ext4", 0});
        std::string why;
        ASSERT_TRUE(m_pClient->Start(options, why)) << why;
    }

    // A DHCP client run for the service as "dhclient": ISC dhclient once on
    // side B's veth, with a hook that changes nothing and the lease file the
    // service reads; empty when dhclient is not installed.
    std::string DhclientWrapper(const CClientProcess& client)
    {
        std::string program;
        if (::Run("command -v dhclient", &program) != 0)
            return std::string();
        const std::string hook = (client.Folder() / "dhclient-hook").string();
        const std::string wrapper = (client.Folder() / "run-dhclient").string();
        WriteText(hook, "#!/bin/sh\nexit 0\n");
        ::chmod(hook.c_str(), 0755);
        WriteText(wrapper, "#!/bin/sh\nexec timeout 30 " + Trim(program) + " -1 -sf '" + hook + "' -lf '" +
                               client.LeaseFile().string() + "' -pf '" + (client.Folder() / "dhclient.pid").string() +
                               "' " + m_Ns.VethB() + " >/dev/null 2>&1\n");
        ::chmod(wrapper.c_str(), 0755);
        return wrapper;
    }

    // The core's status row of the client's computer; empty until it is online.
    boost::json::object OnlineRow()
    {
        boost::json::object answer;
        if (!Registry().GetComputerStatus(answer, nullptr))
            return {};
        const boost::json::value* rows = answer.if_contains("rows");
        if (!rows || !rows->is_array())
            return {};
        for (const boost::json::value& row : rows->as_array())
            if (row.is_object())
                return row.as_object();
        return {};
    }

    std::string m_sClientMac;  // lower case, as ip shows it
    std::unique_ptr<CLoopDevice> m_pVolume;
    std::unique_ptr<CClientProcess> m_pClient;
};
