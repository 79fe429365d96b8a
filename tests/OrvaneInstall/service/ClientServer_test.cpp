// The built client service against the real server core, each in a network
// namespace of its own on a veth pair: the client finds its server, logs
// in on 3266 and reports, and the core shows the computer online with what
// the client reported.
#include "tests/support/ClientServerHarness.h"

#include <boost/json.hpp>

#include "OrvaneInstall/boot/UsbBootISO.h"
#include "tests/support/WaitUntil.h"

namespace
{
std::string Field(const boost::json::object& row, const char* name)
{
    const boost::json::value* value = row.if_contains(name);
    if (!value)
        return "<none>";
    return value->is_string() ? std::string(value->as_string().c_str()) : boost::json::serialize(*value);
}

std::string CpuModel()
{
    const std::string info = ReadText("/proc/cpuinfo");
    const size_t at = info.find("model name");
    if (at == std::string::npos)
        return std::string();
    const size_t colon = info.find(':', at);
    const size_t end = info.find('\n', colon);
    return Trim(info.substr(colon + 1, end - colon - 1));
}
}  // namespace

constexpr const char* kBootSourceScriptText = "2";

class ClientServer : public ClientServerHarness
{
protected:
    // The core's row shows the computer online, and the computer carries
    // the client's report: boot source, address, MAC, CPU, volumes.
    void ExpectOnlineWithItsReport(const std::string& bootSource)
    {
        SessionPtr session;
        boost::json::object row;
        ASSERT_TRUE(WaitUntil(
            [&] {
                row = OnlineRow();
                session = Registry().GetUser(kComputerID);
                if (!session || Field(row, "Online") != "1")
                    return false;
                boost::mutex::scoped_lock lock(session->m_Mutex);
                return !session->m_HardwareInfo.m_sCPU.empty();
            },
            std::chrono::seconds(30)))
            << boost::json::serialize(row) << "\n" << m_pClient->Log();
        boost::mutex::scoped_lock lock(session->m_Mutex);
        EXPECT_EQ(std::to_string(session->m_Param.m_bIbftGrub), bootSource);
        EXPECT_EQ(session->m_dwClientIP, kClientIP);
        CMac mac;
        mac = utf82ws(m_sClientMac);
        EXPECT_EQ(session->m_MacAddress, mac);
        EXPECT_EQ(ws2utf8(session->m_HardwareInfo.m_sCPU), CpuModel());
        EXPECT_NE(session->m_HardwareInfo.m_sVolumeList.find(utf82ws(m_pClient->HostRoot().string() + ",")),
                  std::wstring::npos)
            << ws2utf8(session->m_HardwareInfo.m_sVolumeList);
    }
};

TEST_F(ClientServer, ServerFoundThroughTheBootScriptShowsTheClientOnline)
{
    ASSERT_TRUE(StartCore());
    CUsbBootISO script;
    ASSERT_TRUE(script.AddComputer("PC01", "10.77.0.2", m_sClientMac, "255.255.255.0", "10.77.0.1", "", "",
                                   ISOBOOT_DISKLESS, "10.77.0.1"));
    std::string why;
    if (!MakeBootVolume({{"Boot/ip.ipxe", script.MakeScript(false)}}, why))
        GTEST_SKIP() << why;
    StartClient();
    if (HasFatalFailure())
        return;
    ExpectOnlineWithItsReport(kBootSourceScriptText);
}
