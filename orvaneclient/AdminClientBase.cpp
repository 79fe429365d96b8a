// The desktop link owner's shared steps: the adapter list with its log, the
// login adapter and the disk list the client service sends.
#include "orvaneclient/AdminClientBase.h"

#include <unistd.h>

#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringlist.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "orvaneclient/AdminConnection.h"

namespace
{
// Upper bound on adapter reads in InitAdapter. Once it is reached, InitAdapter returns early, so
// the per-adapter logging runs only when a read found at least one adapter.
constexpr unsigned kAdapterAttempts = 30;
// The logging loop reads m_IPList entries 1 through 7 and stops at the first entry that has
// neither an IP-string address nor an IP-string mask.
constexpr int kLoggedFurtherAddresses = 7;
}  // namespace

// Only starts the connection; the second argument plays no part here. A null connection yields
// false without any call.
bool CAdminClientBase::StartAdminConnect(std::shared_ptr<CAdminConnection> connection, bool)
{
    return connection && connection->Start();
}

void CAdminClientBase::ReadAdapters(CAdapterInfo& info)
{
    info.Init(false, false, true, true);
}

void CAdminClientBase::SleepSeconds(unsigned seconds)
{
    // A zero count skips the call, so the second read follows the first at once.
    if (seconds)
        ::sleep(seconds);
}

void CAdminClientBase::InitAdapter()
{
    for (unsigned attempt = 0;; ++attempt)
    {
        if (attempt == kAdapterAttempts)
            return;
        ReadAdapters(m_AdapterInfo);
        ORVANE_LOG(L"Init AdapterInfo, Adapter Total Count: " << m_AdapterInfo.AdapterCount() << L", Valid count:"
                                                              << m_AdapterInfo.ValidAdapterCount()
                                                              << L", times: " << attempt);
        // The first non-empty read ends the retries. An empty list is read again after a pause one
        // second longer than the last.
        if (m_AdapterInfo.AdapterCount() != 0)
            break;
        // 0 s after the first attempt, up to 29 s after the last: 435 s in all.
        SleepSeconds(attempt);
    }
    for (int i = 0; i < m_AdapterInfo.AdapterCount(); ++i)
    {
        AdapterNetworkPtr adapter = m_AdapterInfo.GetAdapter(i);
        if (!adapter)
            continue;
        ORVANE_LOG(L"Init AdapterInfo, Adapter No : "
                   << i << L", Name:" << s2ws(adapter->m_szName) << L", Wifi: " << adapter->m_bWifi
                   << L", DHCP: " << adapter->m_bDhcpEnabled << L", DHCP Server: "
                   << s2ws(adapter->m_DhcpServer.String) << L", IP: " << s2ws(adapter->m_IPAddress.String)
                   << L", Mask: " << s2ws(adapter->m_IPMask.String) << L", Gateway: "
                   << s2ws(adapter->m_Gateway.String) << L", DNS1: " << s2ws(adapter->m_DNS1.String)
                   << L", DNS2: " << s2ws(adapter->m_DNS2.String));
        for (int n = 1; n <= kLoggedFurtherAddresses; ++n)
        {
            const AdapterNetwork::IP_ADDR_MASK& entry = adapter->m_IPList[n];
            // One valid field, address or mask, is enough to log the pair. An entry with both
            // fields invalid ends the list for this adapter.
            if (!IsIPString(entry.IpAddress.String) && !IsIPString(entry.IpMask.String))
                break;
            ORVANE_LOG(L"IP No : " << n << L", IP: " << s2ws(entry.IpAddress.String) << L", Mask: "
                                   << s2ws(entry.IpMask.String));
        }
    }
}

boost::shared_ptr<AdapterNetwork> CAdminClientBase::GetLoginAdapterNetwork(CAdminConnection* connection)
{
    // Rebuilds the adapter list first, so this call can block for as long as InitAdapter's
    // retries.
    InitAdapter();
    if (connection)
    {
        boost::asio::ip::tcp::endpoint local = GetSocketEndpoint(connection->socket(), true);
        // Only an IPv4 local address is searched for; for any other family the empty string goes
        // to FindByIP.
        const std::string address = local.address().is_v4() ? ip2string(local.address().to_v4()) : std::string();
        const int index = m_AdapterInfo.FindByIP(address, false);
        // A negative index means no adapter holds that address, and the code falls through to
        // adapter 0.
        if (index >= 0)
            return m_AdapterInfo.GetAdapter(index);
    }
    return m_AdapterInfo.GetAdapter(0);
}

bool CAdminClientBase::ImportDiskList(CMarkup& xml)
{
    // Cleared even when no Luns element follows, so a document without it leaves the disk list
    // empty.
    m_DiskList.clear();
    const bool table = xml.FindElem(L"Luns");
    if (table)
        m_DiskList.Import(xml);
    // The three ID sets and the first system disk are read from the same document whether or not
    // Luns was found. The three semicolon-separated strings fill the three sets in order.
    CListDataCommon item;
    item.SetData(xml);
    m_DiskIDs1.clear();
    m_DiskIDs2.clear();
    m_DiskIDs3.clear();
    SplitIDs(item.GetItemData(CListDataCommon::kString1), m_DiskIDs1, std::wstring(L";"));
    SplitIDs(item.GetItemData(CListDataCommon::kString1 + 1), m_DiskIDs2, std::wstring(L";"));
    SplitIDs(item.GetItemData(CListDataCommon::kString1 + 2), m_DiskIDs3, std::wstring(L";"));
    m_dwFirstSystemDisk = static_cast<uint32_t>(item.GetItemDataValU(CListDataCommon::kNumber1));
    // Reports only whether the Luns element was present, not whether the item fields held
    // anything.
    return table;
}

bool CAdminClientBase::ExportDiskList(CMarkup& xml, int all)
{
    CListDataCommon item;
    item.SetItemData(CListDataCommon::kString1, JoinIDs(m_DiskIDs1));
    item.SetItemData(CListDataCommon::kString1 + 1, JoinIDs(m_DiskIDs2));
    item.SetItemData(CListDataCommon::kString1 + 2, JoinIDs(m_DiskIDs3));
    item.SetItemData(CListDataCommon::kNumber1, std::to_wstring(m_dwFirstSystemDisk));
    // The table goes into the document before the item. A failed table export skips the item
    // export through the short-circuit.
    const bool table = m_DiskList.Export(xml, TREELIST_XML_ATTRIBUTES, ListDataFilter(), false);
    return table && item.Export(xml, TREELIST_XML_ATTRIBUTES, -1);
}
