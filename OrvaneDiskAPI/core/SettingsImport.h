// Taking over another server's settings: its whole settings document is
// merged into this server's records table by table. For each chosen table
// the local records become the document's: those the document lacks are
// deleted, and each of its records is added or edited through the same
// manager operations as an administrator's single change, so files,
// saving and change notices happen as for a manual change.
//
// An import never replaces a file that is here: a record is told to make
// its image or personal disk only when nothing is at its path; a file that
// is there and is another format or capacity fails the record instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "OrvaneDll/records/TreeListDataItem.h"

class CiSCSIServer;
class COptionISCSI;

// The import's request and answer, 5208 bytes, no size tag:
//   0 u8 disks  1 u8 computers (their classes first)  2 u8 main settings
//   3 u8 personal users (their classes first)  4 u32 disk ID (not 0: only
//   that disk and those below it, the flags unread)  8.. five arrays of 260
//   u32 IDs whose add or edit failed, in failure order, 0 after the last:
//   disks, computer classes, computers, personal classes, personal users.
struct syn_server_para
{
    static constexpr size_t kListIDs = 260;
    static constexpr size_t kSize = 8 + 5 * kListIDs * 4;

    uint8_t m_bDisks = 0;
    uint8_t m_bUsers = 0;
    uint8_t m_bOption = 0;
    uint8_t m_bPersonal = 0;
    uint32_t m_dwDiskID = 0;
    uint32_t m_FailedDisks[kListIDs] = {};
    uint32_t m_FailedUserClasses[kListIDs] = {};
    uint32_t m_FailedUsers[kListIDs] = {};
    uint32_t m_FailedPersonalClasses[kListIDs] = {};
    uint32_t m_FailedPersonals[kListIDs] = {};
};
static_assert(sizeof(syn_server_para) == syn_server_para::kSize, "import record layout");

// One import; the table-walk callbacks answer true (go on). Pass 0
// collects: `record` is local, `table` the document's, and the record's ID
// is listed when the document has no counterpart. Pass 1 applies: `record`
// is the document's, `table` unused (the managers hold the local side), and
// a failure is listed and clears `result`.
class CSettingsImport
{
public:
    CSettingsImport(CiSCSIServer& core, COptionISCSI& document);

    bool ImportDisk_Callback(const std::wstring& treePath, const TreeListItemPtr& record, CListDataBase* table,
                             int pass, std::vector<uint32_t>& ids, int& result);
    bool ImportUserClass_Callback(const TreeListItemPtr& record, CListDataBase* table, int pass,
                                  std::vector<uint32_t>& ids, int& result);
    bool ImportUser_Callback(const TreeListItemPtr& record, CListDataBase* table, int pass, std::vector<uint32_t>& ids,
                             int& result);
    bool ImportPersonalClass_Callback(const TreeListItemPtr& record, CListDataBase* table, int pass,
                                      std::vector<uint32_t>& ids, int& result);
    bool ImportPersonal_Callback(const TreeListItemPtr& record, CListDataBase* table, int pass,
                                 std::vector<uint32_t>& ids, int& result);

    // The steps of ImportDataAsXml; each clears `result` on a failure.
    void ImportDisks(std::vector<uint32_t>& ids, int& result);
    void ImportOneDisk(uint32_t id, std::vector<uint32_t>& ids, int& result);
    void ImportClasses(int section, std::vector<uint32_t>& ids, int& result);
    void ImportRecords(int section, std::vector<uint32_t>& ids, int& result);
    void ImportMainSettings(const wchar_t* xml, int& result);

private:
    CiSCSIServer& m_Core;
    COptionISCSI& m_Document;
};

// 1 when every step succeeded; 0 on any failure, for a document that is no
// settings document (nothing changed) and on a stopped core (nothing done).
int ImportDataAsXml(CiSCSIServer& core, const wchar_t* xml, syn_server_para& para);
