// A disk's recorded last-write time brought in line with its image after a
// change: a server disk's record (LastModify stamped only when a column
// changed, the edit reported), a computer's personal disk and a personal
// user's disk (file time moved, size recorded), and the refusals.
#include <gtest/gtest.h>

#include <ctime>

#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/personal/Personal.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/OrvaneDiskAPI/virtualdisk/VirDiskFixture.h"

namespace
{
// The second argument of UpdateVirDiskLastWriteTime picks the record kind. Disk ids go with 0, a
// computer's session id with 1 and a personal user's id with 2; kind 3 is refused.
constexpr uint32_t kDisk = 0, kComputerDisk = 1, kUserDisk = 2;

class LastWriteTimeTest : public VirDiskFixture
{
protected:
    // Looks up the disk's row under OPTSUB_Luns while holding the tree mutex, and returns an empty
    // pointer when no row exists.
    TreeListItemPtr Record(uint32_t id)
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        ListDataResult found = m_Server.m_Option.GetSubItem(OPTSUB_Luns, id);
        return found.first ? found.second : TreeListItemPtr();
    }
    // Record takes and releases the tree lock itself, so the lock here must be taken only after it
    // returns. Holding it during the call would lock the non-recursive boost::mutex twice. Returns
    // -1 for a missing row.
    int64_t Column(uint32_t id, uint32_t column)
    {
        TreeListItemPtr record = Record(id);
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        return record ? record->GetItemDataVal(column) : -1;
    }
    // An ASSERT failure here returns from this helper only; the calling test carries on.
    void SetColumn(uint32_t id, uint32_t column, int64_t value)
    {
        TreeListItemPtr record = Record(id);
        ASSERT_TRUE(record);
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        record->SetItemDataVal(column, value);
    }
    // Counts every notice with the given command name, duplicates included, so a second report
    // would show as 2.
    size_t Count(const std::string& command)
    {
        size_t n = 0;
        for (const std::string& c : m_Sink.Commands())
            n += c == command;
        return n;
    }
    // Wall-clock seconds; the checks allow five seconds of slack against this value.
    static int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }
};

TEST_F(LastWriteTimeTest, ADiskRecordFollowsItsImageAndIsStampedOnlyWhenAColumnChanged)
{
    // A base disk and a child of it, so the two kinds of notice, editdisk and editrestore, are
    // both exercised.
    AddBase(1, "base.vhd");
    AddChild(1, 2, "point.vhd");
    const struct
    {
        uint32_t id;
        const char* notice;
    } disks[] = {{1, "editdisk"}, {2, "editrestore"}};
    for (const auto& d : disks)
    {
        SCOPED_TRACE(d.id);
        const auto disk = Manager().GetLun(d.id);
        ASSERT_TRUE(disk);
        // In step with its image: refreshed, nothing changed, nothing stamped.
        SetColumn(d.id, CListDataDisk::kLastModify, 1000);
        m_Sink.Clear();
        // Passing the image's own time changes no column, so LastModify keeps 1000 and no notice
        // is sent.
        EXPECT_TRUE(m_Server.UpdateVirDiskLastWriteTime(d.id, kDisk, disk->GetLastWriteTime()));
        EXPECT_EQ(Column(d.id, CListDataDisk::kLastModify), 1000);
        EXPECT_EQ(Count(d.notice), 0u);

        // A new time goes into the image first, then into the record.
        const int64_t when = Now() - 3600 - d.id;
        // when is an hour back, minus the id, so each disk gets a distinct time. The image takes
        // it, then the record's LastWriteTime column; LastModify is stamped with the current time
        // and one notice follows.
        EXPECT_TRUE(m_Server.UpdateVirDiskLastWriteTime(d.id, kDisk, when));
        EXPECT_EQ(disk->GetLastWriteTime(), when);
        EXPECT_EQ(Column(d.id, CListDataDisk::kLastWriteTime), when);
        EXPECT_GE(Column(d.id, CListDataDisk::kLastModify), Now() - 5);
        EXPECT_EQ(Count(d.notice), 1u);
    }
    // Time 0 is now.
    EXPECT_TRUE(m_Server.UpdateVirDiskLastWriteTime(1, kDisk, 0));
    // A time of 0 is replaced by the current time.
    EXPECT_GE(Manager().GetLun(1)->GetLastWriteTime(), Now() - 5);
}

TEST_F(LastWriteTimeTest, MissingAndNonSystemDisksAreRefused)
{
    MakeVHD("data.vhd");
    _virdiskinfo info = Info(3, L"data", Boot("data.vhd"), 3, 0);
    ASSERT_EQ(Manager().AddLun(info, nullptr), 0);
    const int64_t before = Manager().GetLun(3)->GetLastWriteTime();
    m_Sink.Clear();
    // Disk 3 is refused, and its image time stays as it was.
    EXPECT_FALSE(m_Server.UpdateVirDiskLastWriteTime(3, kDisk, Now() - 7200));
    EXPECT_EQ(Manager().GetLun(3)->GetLastWriteTime(), before);
    // Id 42 exists under no kind, so all three lookups fail.
    EXPECT_FALSE(m_Server.UpdateVirDiskLastWriteTime(42, kDisk, 0));
    EXPECT_FALSE(m_Server.UpdateVirDiskLastWriteTime(42, kComputerDisk, 0));
    EXPECT_FALSE(m_Server.UpdateVirDiskLastWriteTime(42, kUserDisk, 0));
    // Kind 3 is refused even for disk 1, which does exist.
    EXPECT_FALSE(m_Server.UpdateVirDiskLastWriteTime(1, 3, 0));
    // No refusal sends a notice.
    EXPECT_TRUE(m_Sink.Commands().empty());
}

TEST_F(LastWriteTimeTest, AComputersPersonalDiskTakesTheTimeAndItsFileSize)
{
    const std::string image = MakeVHD("pc7.vhd", 8 * kMiB);
    auto pc = std::make_shared<CiSCSISession>(m_Server);
    pc->AddFromDHCP(7, L"pc7", CMac(), 0xC0A80107, 0);
    pc->m_PersonalDiskStatus.m_sPersonDisk = utf82ws(image);
    {
        // AddSession_ is called with m_UserMutex held, as the core's own callers hold it.
        boost::mutex::scoped_lock registry(m_Server.m_ConnectManager.m_UserMutex);
        ASSERT_EQ(m_Server.m_ConnectManager.AddSession_(pc), 1);
    }
    // The computer row must already be in the settings for the update to be stored there.
    ASSERT_TRUE(pc->SaveToOption(1, 0, nullptr));
    const int64_t when = Now() - 86400;
    // The update moves the image file's modification time and fills the session's time and
    // file-size fields under its mutex.
    EXPECT_TRUE(m_Server.UpdateVirDiskLastWriteTime(7, kComputerDisk, when));
    const boost::filesystem::path file(image);
    EXPECT_EQ(LastWriteTime(file), when);
    {
        boost::mutex::scoped_lock lock(pc->m_Mutex);
        EXPECT_EQ(pc->m_PersonalDiskStatus.m_tLastWriteTime, when);
        EXPECT_EQ(pc->m_PersonalDiskStatus.m_nPersonDiskFileSize, uint64_t(FileSize(file)));
    }
    // Stored: a core reading the settings file sees the same.
    CiSCSIServer reader(m_Config.path());
    ASSERT_TRUE(reader.m_Option.Load());
    boost::mutex::scoped_lock tree(reader.m_Option.m_Mutex);
    ListDataResult row = reader.m_Option.GetSubItem(OPTSUB_Users, 7);
    ASSERT_TRUE(row.first);
    CiSCSISession stored(reader);
    stored.Load(row.second);
    EXPECT_EQ(stored.m_PersonalDiskStatus.m_tLastWriteTime, when);
    EXPECT_EQ(stored.m_PersonalDiskStatus.m_nPersonDiskFileSize, uint64_t(FileSize(file)));
}

TEST_F(LastWriteTimeTest, APersonalUsersDiskTakesTheTimeAndItsFileSize)
{
    const std::string image = MakeVHD("alice.vhd", 8 * kMiB);
    _personalinfo info;
    wstringcopy(info.m_szName, _personalinfo::kTextChars, L"alice");
    wstringcopy(info.m_szPassword, _personalinfo::kTextChars, L"pw");
    wstringcopy(info.m_szPersonDisk, _personalinfo::kTextChars, utf82ws(image));
    // AddUser returns 0 on success and assigns m_dwID, which the update then uses as the key.
    ASSERT_EQ(m_Server.m_PersonalManager.AddUser(&info, nullptr), 0);
    const int64_t when = Now() - 86400;
    EXPECT_TRUE(m_Server.UpdateVirDiskLastWriteTime(info.m_dwID, kUserDisk, when));
    const boost::filesystem::path file(image);
    EXPECT_EQ(LastWriteTime(file), when);
    _personalinfo after;
    // SetUserInfo copies the stored user into after, which shows what the manager now holds.
    m_Server.m_PersonalManager.GetUser(info.m_dwID)->SetUserInfo(&after);
    EXPECT_EQ(after.m_tLastWriteTime, when);
    EXPECT_EQ(after.m_nPersonDiskFileSize, uint64_t(FileSize(file)));
}
}  // namespace
