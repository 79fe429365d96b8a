// The disk list as the server sends it (message 78) and as the service
// passes it on: the disk table "Luns" followed by one companion "Item"
// with the first system disk and the three ID sets.
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringlist.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneInstall/service/AdminClientBase.h"

// The list is emptied first, so a missing "Luns" leaves it empty. The companion item is still read
// from wherever the markup stands, and its three ID strings are split on ';'. The result says only
// whether the table was found.
bool CAdminClientBase::ImportDiskList(CMarkup& xml)
{
    m_DiskList.clear();
    const bool table = xml.FindElem(L"Luns");
    if (table)
        m_DiskList.Import(xml);
    CListDataCommon item;
    item.SetData(xml);
    m_DiskIDs1.clear();
    m_DiskIDs2.clear();
    m_DiskIDs3.clear();
    SplitIDs(item.GetItemData(CListDataCommon::kString1), m_DiskIDs1, std::wstring(L";"));
    SplitIDs(item.GetItemData(CListDataCommon::kString1 + 1), m_DiskIDs2, std::wstring(L";"));
    SplitIDs(item.GetItemData(CListDataCommon::kString1 + 2), m_DiskIDs3, std::wstring(L";"));
    m_dwFirstSystemDisk = static_cast<uint32_t>(item.GetItemDataValU(CListDataCommon::kNumber1));
    return table;
}

bool CAdminClientBase::ExportDiskList(CMarkup& xml, int all)
{
    CListDataCommon item;
    item.SetItemData(CListDataCommon::kString1, JoinIDs(m_DiskIDs1));
    item.SetItemData(CListDataCommon::kString1 + 1, JoinIDs(m_DiskIDs2));
    item.SetItemData(CListDataCommon::kString1 + 2, JoinIDs(m_DiskIDs3));
    item.SetItemData(CListDataCommon::kNumber1, std::to_wstring(m_dwFirstSystemDisk));
    ListDataFilter filter;
    // Without all: a system disk is kept only if its ID is in set 2, and any other disk if set 3
    // is empty or holds its ID. With set 3 {5}, non-system disk 7 is left out.
    if (!all)
        filter = [this](const TreeListItemPtr& record, const TreeListPath&) {
            const uint32_t id = static_cast<uint32_t>(record->GetItemDataValU(1));
            if (record->GetItemDataValU(CListDataDisk::kIsSystemDisk) != 0)
                return m_DiskIDs2.count(id) != 0;
            return m_DiskIDs3.empty() || m_DiskIDs3.count(id) != 0;
        };
    const bool table = m_DiskList.Export(xml, TREELIST_XML_ATTRIBUTES, filter, false);
    // The item is exported only when the table export succeeded.
    return table && item.Export(xml, TREELIST_XML_ATTRIBUTES, -1);
}
