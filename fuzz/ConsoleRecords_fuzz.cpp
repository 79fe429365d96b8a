// Console record payloads as a change command brings them: the first byte
// picks the table (disks, computers, personal users, the three class
// kinds), the rest is the payload as UTF-8 XML. It is read into a record
// of that table, converted to the management API's record, and the record
// goes through the service's add and edit mirrors and back out as a push
// document, as the core's report of the change would take it; every few
// inputs the mirrors are emptied as at a core stop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "server/console/Server.h"

namespace
{
TreeListItemPtr Read(const CListDataBase& table, const std::wstring& text)
{
    CMarkup xml;
    if (!xml.SetDoc(text))
        return nullptr;
    xml.ResetPos();
    TreeListItemPtr record = table.NewListDataItem();
    return record->SetData(xml) ? record : nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CServer* server = new CServer();
    static unsigned inputs = 0;
    if (size < 1)
        return 0;
    CServer& s = *server;
    const std::wstring text = utf82ws(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    switch (data[0] % 6)
    {
    case 0:
        if (TreeListItemPtr record = Read(s.m_ListDisk, text))
        {
            _virdiskinfo info;
            if (CListDataDisk::GetItemData(record, &info))
            {
                s.onaddvirdisk(info);
                s.oneditvirdisk(info);
            }
        }
        break;
    case 1:
        if (TreeListItemPtr record = Read(s.m_ListUser, text))
        {
            std::vector<uint8_t> image;
            if (CListDataUser::GetItemData(record, image) && image.size() >= _userinfo::kFixedSize)
            {
                s.onadduser(image.data());
                s.onedituser(image.data());
            }
        }
        break;
    case 2:
        if (TreeListItemPtr record = Read(s.m_ListPersonal, text))
        {
            _personalinfo info;
            if (CListDataPersonal::GetItemData(record, &info))
            {
                s.onaddpersonal(info);
                s.oneditpersonal(info);
            }
        }
        break;
    default:
    {
        const int kind = data[0] % 6;  // 3, 4, 5
        CListDataUserClass& table =
            kind == 3 ? s.m_ListDiskClass : kind == 4 ? s.m_ListUserClass : s.m_ListPersonalClass;
        if (TreeListItemPtr record = Read(table, text))
        {
            _userclasinfo info;
            if (CListDataUserClass::GetItemData(record, &info))
            {
                s.onadduserclass(info, kind);
                s.onedituserclass(info, kind);
                if (data[0] & 0x80)
                    s.ondeluserclass(info.m_dwID, kind);
            }
        }
        break;
    }
    }
    if (++inputs % 64 == 0)
        s.clearall();
    return 0;
}
