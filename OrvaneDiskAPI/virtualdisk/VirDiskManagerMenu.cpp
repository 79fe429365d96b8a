// The boot menu script of a client computer and the disk status views.
#include <cstdio>
#include <mutex>

#include <rapidjson/document.h>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringlist.h"
#include "OrvaneDll/records/OptionMain.h"

using namespace VirDiskText;

namespace
{
// Every script line but the first starts with this.
const char kLinePrefix[] = " \t\t\t\t\t\t\t";

std::string Dotted(uint32_t ip)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return text;
}

void Line(std::string& script, const std::string& text)
{
    script += kLinePrefix;
    script += text;
    script += "\r\n";
}
}  // namespace

// iPXE hooks the reply's root path as drive 0x80 before it runs the script;
// a sanboot onto that drive would fail with the address in use and iPXE
// would boot the root path's disk whatever was chosen. sanunhook keeps a
// drive while keep-san is set (as the reply sets it): cleared for the
// unhook only, the reply's value holds again after.
constexpr const char kUnhook[] = "set keep-san 0\r\nsanunhook ||\r\nclear keep-san\r\n";

// Works on UTF-8 bytes, so multibyte characters pass through unchanged. Control bytes become
// spaces, and a space is put between "$" and "{" and inside "&&" or "||". For example, "a&&b"
// becomes "a& &b".
std::string CVirDiskManager::MenuItemText(const std::wstring& name)
{
    // Names come from outside (an upload is named after the client's file):
    // a name must not end its line, chain a command or expand a setting.
    std::string text;
    for (unsigned char c : ws2utf8(name))
    {
        if (c < 0x20 || c == 0x7F)
            c = ' ';
        const char previous = text.empty() ? 0 : text.back();
        if ((c == '{' && previous == '$') || (c == '&' && previous == '&') || (c == '|' && previous == '|'))
            text += ' ';
        text += static_cast<char>(c);
    }
    return text;
}

// Collects the open system disks whose IDs are in the list, under the shared lock, then orders
// them by the list's order. IDs with no matching disk add no item.
std::string CVirDiskManager::MakeBootMenu(uint32_t serverIp, bool firstEntry, const std::wstring& ids)
{
    const std::set<uint32_t> wanted = SplitIDs(ids, L";");
    VirdiskPairs entries;
    {
        std::shared_lock lock(m_Lock);
        m_DiskTree.for_each_all(
            [&](const std::wstring&, const DiskPtr& disk, const Path&)
            {
                if (disk->IsOpen() && disk->m_bIsSystemDisk && wanted.count(disk->m_nID))
                    entries.emplace_back(disk->m_nID, disk->m_sName);
                return true;
            });
    }
    CListDataDisk::Sort_VirdiskMap(entries, SplitIDs2List(ids, L";"));
    const std::string address = Dotted(serverIp);
    const int64_t port = m_Server.GetOptionVal(OPT_iSCSIPort);
    const std::string target = m_Server.GetOptionUtf8(OPT_iSCSIName);
    const std::string head = "#!ipxe\r\n";
    const std::string platform = "iseq ${platform} efi && goto label_is_efi || goto label_is_legacy";
    // The colour and logo lines may fail: iPXE builds without those
    // commands (Debian's) would end the script there, before any boot.
    const std::string logo = " console --picture tftp://${next-server}/logo.png --keep ||";
    std::string script = head;
    char text[512];
    // A menu is built only when there is a real choice: two or more disks, or one disk plus the
    // leading "My cloud system" item.
    if (entries.size() >= 2 || (!entries.empty() && firstEntry))
    {
        Line(script, platform);
        Line(script, ":label_is_legacy");
        Line(script, " cpair --foreground 7 1 ||");
        Line(script, " cpair --foreground 7 2 ||");
        Line(script, " cpair --foreground 0 3 ||");
        Line(script, logo);
        Line(script, ":label_is_efi");
        Line(script, " menu Please choose an operating system to boot");
        int number = 0;
        if (firstEntry)
            script += "item label" + std::to_string(number++) + " My cloud system\r\n";
        for (const auto& entry : entries)
            script += "item label" + std::to_string(number++) + " " + MenuItemText(entry.second) + "\r\n";
        // The option is multiplied by 1000 for choose's millisecond timeout, so 5 gives 5000.
        const int64_t timeout = m_Server.GetOptionVal(OPT_SysMenuTime) * 1000;
        std::snprintf(text, sizeof(text),
                      "choose --default label0 --timeout %lld target && goto ${target} || goto label0\r\n",
                      static_cast<long long>(timeout));
        script += text;
        // Item j boots LUN j of the target. For example, with firstEntry and two disks, label0,
        // label1 and label2 sanboot LUNs 0, 1 and 2, so the item order decides which LUN each name
        // opens.
        for (int j = 0; j < number; ++j)
        {
            script += ":label" + std::to_string(j) + "\r\n";
            script += kUnhook;
            script += "sanboot iscsi:" + address + "::" + std::to_string(port) + ":" + std::to_string(j) + ":" +
                      target + "\r\n";
            // "lable_exit" is spelled the same as the label below, so the goto finds it.
            script += "goto lable_exit\r\n";
        }
        script += ":lable_exit\r\nexit 0\r\n";
        return script;
    }
    // With no disk, or one disk and no leading item, no menu is shown. The sanboot leaves the LUN
    // field empty, and legacy firmware shows the logo for three seconds first.
    Line(script, platform);
    Line(script, ":label_is_legacy");
    Line(script, logo);
    Line(script, "sleep 3");
    Line(script, ":label_is_efi");
    script += kUnhook;
    script += "sanboot iscsi:" + address + "::" + std::to_string(port) + "::" + target + "\r\n";
    script += "exit 0\r\n";
    return script;
}

// Read size and speed are written only for an opened disk, and _parentId only when the parent ID
// is non-zero. The parent ID is also returned.
uint32_t CVirDiskManager::DiskStatusToJson(const DiskPtr& disk, const Path& path, boost::json::array& rows)
{
    _viddiskstatus status;
    disk->SetVirDiskStatus(status);
    const uint32_t parent = ParentIDOf(path);
    boost::json::object row;
    row["ID"] = status.m_dwID;
    row["Opened"] = status.m_bOpened ? 1 : 0;
    if (status.m_bOpened)
    {
        row["ReadSize"] = status.m_nReadSize;
        row["ReadSpeed"] = status.m_dwReadSpeed;
    }
    row["Class"] = disk->m_nClass;
    row["LastModify"] = disk->m_tLastModify;
    if (parent)
        row["_parentId"] = parent;
    rows.push_back(std::move(row));
    return parent;
}

// A filter of -1 lists every disk. Otherwise, a disk of another class is still listed when its
// root's ID was recorded earlier in the walk, and only single-element paths record an ID.
boost::json::array CVirDiskManager::StatusRows(int classFilter)
{
    boost::json::array rows;
    std::set<uint32_t> listedBases;
    std::shared_lock lock(m_Lock);
    m_DiskTree.for_each_all(
        [&](const std::wstring&, const DiskPtr& disk, const Path& path)
        {
            const uint32_t base = RootIDOf(path);
            if (classFilter != -1 && static_cast<uint32_t>(classFilter) != disk->m_nClass &&
                !listedBases.count(base))
                return true;
            DiskStatusToJson(disk, path, rows);
            if (path.single())
                listedBases.insert(disk->m_nID);
            return true;
        });
    return rows;
}

int CVirDiskManager::GetDiskStatus(boost::json::object& reply, int classFilter)
{
    boost::json::array rows = StatusRows(classFilter);
    reply["total"] = static_cast<uint64_t>(rows.size());
    reply["rows"] = std::move(rows);
    return 1;
}

// The rows are built once as Boost.JSON, serialized and parsed back. The parsed value is then
// copied with the reply's allocator, so it stays valid after the parsed document is gone.
int CVirDiskManager::GetDiskStatus(rapidjson::Document& reply, int classFilter)
{
    const boost::json::array rows = StatusRows(classFilter);
    rapidjson::Document parsed;
    parsed.Parse(boost::json::serialize(rows).c_str());
    if (!reply.IsObject())
        reply.SetObject();
    auto& allocator = reply.GetAllocator();
    reply.AddMember("total", static_cast<uint64_t>(rows.size()), allocator);
    reply.AddMember("rows", rapidjson::Value(parsed, allocator), allocator);
    return 1;
}

// Unlike StatusRows, no class filter is applied here, and only the listed IDs produce rows.
int CVirDiskManager::GetDiskStatusIDs(boost::json::object& reply, const std::wstring& ids)
{
    const std::set<uint32_t> wanted = SplitIDs(ids, L";");
    boost::json::array rows;
    {
        std::shared_lock lock(m_Lock);
        m_DiskTree.for_each_all(
            [&](const std::wstring&, const DiskPtr& disk, const Path& path)
            {
                if (wanted.count(disk->m_nID))
                    DiskStatusToJson(disk, path, rows);
                return true;
            });
    }
    reply["total"] = static_cast<uint64_t>(rows.size());
    reply["rows"] = std::move(rows);
    return 1;
}

// One status object is refilled for each disk, and the callback runs while the shared lock is
// held. With a null callback, each disk's status is still filled in but nothing is reported.
int CVirDiskManager::StatusGetLunAll(const StatusCallback& callback, void* context)
{
    _viddiskstatus status;
    std::shared_lock lock(m_Lock);
    m_DiskTree.for_each_all(
        [&](const std::wstring&, const DiskPtr& disk, const Path&)
        {
            disk->SetVirDiskStatus(status);
            if (callback)
                callback(status, context);
            return true;
        });
    return 1;
}
