// A computer session as a record: a settings file of five computers through
// Load, Save and SaveToOption (LastModify always moves on, a vanished row
// saves nothing), the computer image against python3's struct, the image
// read back (MAC forms, malformed images), the DHCP client record and the
// disk-list look-ups.
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/dhcp.h"
#include "OrvaneDll/foundation/WallClock.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/support/TestSupport.h"

namespace
{
// Fake wall clock that SetUp installs through FakeWall. It starts at 1700000000, the same stamp
// PC-001 was saved with, so the tests can predict the LastModify values that saving writes.
int64_t g_Wall = 1700000000;
int64_t FakeWall()
{
    return g_Wall;
}

using U = CListDataUser;

// Columns that differ between the five computers. SetUp gives every row the same values for the
// remaining columns.
struct RowFields
{
    uint32_t id;
    const wchar_t* name;
    const wchar_t* ip;
    const wchar_t* mac;
    const wchar_t* systemDisks;
    int64_t lastModify;
};

// Five computers: one saved in the loaded second, the others earlier.
const RowFields kFive[] = {
    {1, L"PC-001", L"192.168.1.11", L"00:1A:2B:3C:4D:01", L"3;7", 1700000000},
    {2, L"PC-002", L"192.168.1.12", L"00:1A:2B:3C:4D:02", L"3", 1699990000},
    {4, L"lab-04", L"192.168.1.14", L"", L"", 1699990000},
    {5, L"Lab-05", L"10.0.0.5", L"00:1A:2B:3C:4D:05", L"9;3", 1699990000},
    {9, L"PC-009", L"10.0.0.9", L"00:1A:2B:3C:4D:09", L"7", 1699990000},
};

// The settings file that writer.m_Option.Save produces in the test directory. The vanished-row
// test compares its text before and after a refused save.
boost::filesystem::path SettingsFile(const boost::filesystem::path& dir)
{
    return dir / "OrvaneDiskAPI.set";
}

// Holds the option mutex for the whole callback, so every read or edit of the Users table goes
// through the lock. If the Users sub-table is missing, ASSERT_TRUE returns from this void function
// before f runs.
template <class F>
void WithUsers(CiSCSIServer& server, F f)
{
    boost::mutex::scoped_lock lock(server.m_Option.m_Mutex);
    auto [found, table] = server.m_Option.GetOptionSub(OPTSUB_Users);
    ASSERT_TRUE(found && table);
    f(*table);
}

// Every saved column of a row, LastModify apart.
boost::json::object Persisted(const TreeListItemPtr& row)
{
    // Export is called with 1 as its second argument. LastModify is removed because saving moves
    // it, so two exports compare equal exactly when every other saved column matches.
    boost::json::object out;
    row->Export(out, 1);
    out.erase("LastModify");
    return out;
}

class SessionRecord : public ::testing::Test
{
protected:
    // Order matters here. The fake clock is installed first, then a separate writer server fills
    // and saves the table, then m_Server loads the file. m_Server's rows therefore come from disk,
    // not from memory. DisableBoot is id % 3, giving 1, 2, 1, 2, 0 for IDs 1, 2, 4, 5, 9.
    // CacheSize 1 << 33 (8589934592) does not fit in 32 bits.
    void SetUp() override
    {
        SetWallClockSource(&FakeWall);
        g_Wall = 1700000000;
        // A second server on the same directory. Only the file it saves is shared with m_Server.
        CiSCSIServer writer(m_Dir.path());
        WithUsers(writer, [](CListDataBase& table) {
            for (const RowFields& fields : kFive)
            {
                TreeListItemPtr row = table.NewListDataItem();
                row->SetItemDataValU(1, fields.id);
                row->SetItemData(U::kName, fields.name);
                row->SetItemData(U::kIP, fields.ip);
                row->SetItemData(U::kMac, fields.mac);
                row->SetItemData(U::kSystemDisk, fields.systemDisks);
                row->SetItemData(U::kDisks, L"12");
                row->SetItemData(U::kComment, L"room ü");
                row->SetItemDataVal(U::kDisableBoot, fields.id % 3);
                row->SetItemDataVal(U::kCacheSize, 1ll << 33);
                row->SetItemData(U::kCPU, L"Xeon");
                row->SetItemDataVal(U::kRebootDelay, 30);
                row->SetItemDataVal(U::kUpdateEnd, 5);
                row->SetItemDataVal(U::kLastLoginTime, 1690000000);
                row->SetItemDataVal(U::kLastModify, fields.lastModify);
                // An ASSERT inside the lambda ends only the lambda. The failure is still recorded,
                // and Save below would then run on a partial table.
                ASSERT_TRUE(table.AddListData(row).first);
            }
        });
        // Save must come before Load, or m_Server reads a file that does not hold the five rows
        // yet.
        ASSERT_TRUE(writer.m_Option.Save());
        ASSERT_TRUE(m_Server.m_Option.Load());
    }
    // Passing nullptr drops the fake clock so that it does not outlive this fixture.
    void TearDown() override { SetWallClockSource(nullptr); }

    // Builds a fresh session bound to m_Server from the stored row id. The ASSERT fails the test
    // if that row is absent.
    std::shared_ptr<CiSCSISession> Loaded(uint32_t id)
    {
        auto session = std::make_shared<CiSCSISession>(m_Server);
        WithUsers(m_Server, [&](CListDataBase& table) {
            ListDataResult row = table.GetListData(id);
            ASSERT_TRUE(row.first);
            session->Load(row.second);
        });
        return session;
    }

    // Members are built in declaration order, so m_Dir exists before m_Server is built with its
    // path.
    CTempDir m_Dir;
    CiSCSIServer m_Server{m_Dir.path()};
};
}  // namespace

TEST_F(SessionRecord, FiveComputersRoundTripAndLastModifyAlwaysMovesOn)
{
    // Snapshot of every row before any session saves, with LastModify left out by Persisted.
    std::map<uint32_t, boost::json::object> before;
    WithUsers(m_Server, [&](CListDataBase& table) {
        for (const RowFields& fields : kFive)
            before[fields.id] = Persisted(table.GetListData(fields.id).second);
    });
    for (const RowFields& fields : kFive)
    {
        // Each computer is loaded, checked against its source fields and saved back with
        // SaveToOption(0, 1, nullptr).
        auto session = Loaded(fields.id);
        EXPECT_EQ(session->m_sHostname, fields.name);
        EXPECT_EQ(session->m_dwClientIP, string2ip(std::wstring(fields.ip)).to_uint());
        EXPECT_EQ(mac2wstring(session->m_MacAddress), fields.mac);
        EXPECT_EQ(session->m_tLastModify, fields.lastModify);
        ASSERT_TRUE(session->SaveToOption(0, 1, nullptr));
    }

    // A new server reading the file sees the new stamps, so these saves reached the file and not
    // only m_Server's table.
    CiSCSIServer reader(m_Dir.path());
    ASSERT_TRUE(reader.m_Option.Load());
    WithUsers(reader, [&](CListDataBase& table) {
        // Saving existing rows adds none: still five.
        EXPECT_EQ(table.size(), 5);
        for (const RowFields& fields : kFive)
        {
            SCOPED_TRACE(fields.id);
            TreeListItemPtr row = table.GetListData(fields.id).second;
            ASSERT_TRUE(row);
            // Compares the serialized text, so the columns must match in value and in the order
            // Export writes them.
            EXPECT_EQ(boost::json::serialize(Persisted(row)), boost::json::serialize(before[fields.id]));
            // Saved in the very second that was loaded: one second on.
            EXPECT_EQ(row->GetItemDataVal(U::kLastModify), fields.lastModify == g_Wall ? g_Wall + 1 : g_Wall);
        }
    });
}

// Row 2's loaded stamp, 1699990000, is older than the clock. The fake clock does not move between
// the two saves, and both leave exactly g_Wall, with no extra second added.
TEST_F(SessionRecord, SavesWithinOneSecondWriteTheSameStamp)
{
    auto session = Loaded(2);
    ASSERT_TRUE(session->SaveToOption(0, 0, nullptr));
    ASSERT_TRUE(session->SaveToOption(0, 0, nullptr));
    WithUsers(m_Server, [&](CListDataBase& table) {
        EXPECT_EQ(table.GetListData(2).second->GetItemDataVal(U::kLastModify), g_Wall);
    });
}

TEST_F(SessionRecord, VanishedRowGivesFalseAndSavesNoFile)
{
    auto session = Loaded(5);
    // The row is removed only from m_Server's table in memory. The file on disk still holds it, so
    // the unchanged file text shows that nothing was written.
    WithUsers(m_Server, [](CListDataBase& table) { ASSERT_TRUE(table.DelListData(5)); });
    const std::string file = ReadText(SettingsFile(m_Dir.path()));
    boost::json::object out;
    // A refused save also leaves the output object untouched, so it stays empty.
    EXPECT_FALSE(session->SaveToOption(0, 1, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(ReadText(SettingsFile(m_Dir.path())), file);
}

// A session with ID 0 saved with first argument 1 is added as a new row. The lowest ID not in {1,
// 2, 4, 5, 9} is 3, and that ID is written back to m_nID.
TEST_F(SessionRecord, NewRowWithoutIDTakesTheLowestFreeOne)
{
    auto session = std::make_shared<CiSCSISession>(m_Server);
    session->m_sHostname = L"fresh";
    boost::json::object out;
    ASSERT_TRUE(session->SaveToOption(1, 0, &out));
    EXPECT_EQ(session->m_nID, 3u);  // IDs 1, 2, 4, 5, 9 are taken
    EXPECT_EQ(out["Name"].as_string(), "fresh");
    // A new row whose ID is taken is refused.
    auto twin = std::make_shared<CiSCSISession>(m_Server);
    // ID 4 already belongs to lab-04, so adding this session as a new row must fail.
    twin->m_nID = 4;
    EXPECT_FALSE(twin->SaveToOption(1, 0, nullptr));
}

// ---- the computer image ------------------------------------------------------

namespace
{
// One session with a distinct value in every field of the image, and the
// same values as the description python3 builds the image from.
std::shared_ptr<CiSCSISession> FullSession(CiSCSIServer& server)
{
    // Each field gets a value no other field has, so a field written at the wrong offset shows up
    // as a byte mismatch against the python image.
    auto s = std::make_shared<CiSCSISession>(server);
    s->m_nID = 7;
    s->m_nClassID = 3;
    s->m_Param.m_nDisableBoot = 2;
    s->m_Param.m_bSuperUser = 1;
    s->m_Param.m_bPxexBoot = 4;
    s->m_Param.m_nBootLun = 3;  // no field of the image: bytes 20-21 stay 0
    s->m_HardwareInfo.m_byDravcel = 5;
    s->m_Param.m_bDenyUsbDisk = 1;
    s->m_Param.m_bUnrestore = 1;
    s->m_HardwareInfo.m_bISOfile = 6;
    s->m_VHDUpdateStatus.m_dwStatus = 3;
    s->m_UserStatus.m_bUserProfile = 1;
    s->m_byWriteBack = 2;
    s->m_Param.m_bLocalDHCP = 1;
    s->m_Param.m_byVHDUpdateMode = 9;
    s->m_UserStatus.m_bUserProfileSuper = 1;
    s->m_UserStatus.m_bUserProfileDisableDefault = 1;
    s->m_Param.m_byLocalKeepMode = 2;
    s->m_PersonalDiskStatus.m_nPersonDiskLetter = 80;
    s->m_UserStatus.m_nMapDiskLetter = 77;
    s->m_VHDUpdateStatus.m_dwLastImageID = 11;
    // 0x0A000001 is 167772161 in kFullDescription. Likewise the mask 0xFFFFFF00 is 4294967040 and
    // the gateway 0x0A0000FE is 167772414.
    s->m_Param.m_dwDHCPIP = 0x0A000001;
    s->m_Param.m_dwMask = 0xFFFFFF00;
    s->m_Param.m_dwGateway = 0x0A0000FE;
    s->m_Param.m_dwDNS1 = 0x08080808;
    s->m_Param.m_dwDNS2 = 0x01010101;
    // 1 << 33 = 8589934592, and the three sizes below are 5, 20 and 3 GiB. All exceed 32 bits, so
    // truncation to 32 bits would show.
    s->m_Param.m_nCacheSize = 1ull << 33;
    s->m_Param.m_nFileCacheSize = 5ull << 30;
    s->m_PersonalDiskStatus.m_nPersonDiskCapacity = 20ull << 30;
    s->m_PersonalDiskStatus.m_nPersonDiskFileSize = 3ull << 30;
    s->m_VHDUpdateStatus.m_nValiddataSize = 12345678;
    s->m_PersonalDiskStatus.m_tLastWriteTime = 1700000001;
    s->m_VHDUpdateStatus.m_tLastImageWriteTime = 1700000002;
    s->m_tLastOffline = 1700000003;
    s->m_UserStatus.m_tLastRebootTime = 1700000004;
    s->m_UserStatus.m_tLastShutdownTime = 1700000005;
    // The four values pair with reboot_delay 30, reboot_start 1, reboot_end 5 and reboot_cmd_time
    // 1700000006 in the description. The two delays below follow the same order.
    s->m_RebootDelay = {30, 1, 5, 1700000006};
    s->m_ShutdownDelay = {10, 22, 23, 1700000007};
    s->m_UpdateDelay = {5, 2, 4, 1700000008};
    s->m_Param.m_bUpdateP2pMode = 1;
    s->m_Param.m_tUpdateFinishTime = 1700000009;
    s->m_sHostname = L"PC-007";
    s->m_sSystemDiskIDs = L"3;7";
    s->m_sClientDiskIDs = L"9";
    s->m_dwClientIP = 0xC0A80107;
    s->m_MacAddress = std::wstring(L"00:1A:2B:3C:4D:5E");
    s->m_PersonalDiskStatus.m_sPersonDisk = L"/p/pc7.vhd";
    s->m_UserStatus.m_sScreen = L"1920x1080";
    s->m_HardwareInfo.m_sCPU = L"Xeon";
    s->m_HardwareInfo.m_sMemory = L"16 GB";
    s->m_HardwareInfo.m_sVGA = L"VGA";
    s->m_HardwareInfo.m_sSystemVersion = L"1.1.19.0.0";
    s->m_sComment = L"lab \u00fc \U0001F600";
    s->m_UserStatus.m_sLoginName = L"alice";
    s->m_UserStatus.m_sLoginPassword = L"pw";
    s->m_HardwareInfo.m_sMotherBoard = L"MB";
    s->m_UserStatus.m_sUserProfileFolders = L"Docs";
    s->m_Param.m_sTargetIP = L"10.0.0.1";
    s->m_Param.m_sUpdateServerIPs = L"10.0.0.2";
    return s;
}

// The JSON the python script builds the expected image from. Its numbers are the decimal forms of
// FullSession's values, and "texts" holds the strings under their column names.
const char* kFullDescription = R"({
  "id": 7, "class": 3, "boot_mode": 2, "super_user": 1, "pxe": 4, "cache_state": 5,
  "deny_usb": 1, "unrestore": 1, "iso_file": 6, "vhd_state": 3, "user_profile": 1,
  "write_back": 2, "local_dhcp": 1, "vhd_update_mode": 9, "profile_super": 1,
  "profile_disable_default": 1, "local_keep": 2, "personal_letter": 80, "map_letter": 77,
  "last_image_id": 11, "dhcp_ip": 167772161, "dhcp_mask": 4294967040, "dhcp_gateway": 167772414,
  "dhcp_dns1": 134744072, "dhcp_dns2": 16843009, "cache_size": 8589934592,
  "file_cache_size": 5368709120, "personal_capacity": 21474836480,
  "personal_file_size": 3221225472, "valid_data_size": 12345678,
  "personal_write_time": 1700000001, "last_image_write_time": 1700000002,
  "last_offline": 1700000003, "last_reboot": 1700000004, "last_shutdown": 1700000005,
  "reboot_cmd_time": 1700000006, "shutdown_cmd_time": 1700000007,
  "reboot_delay": 30, "reboot_start": 1, "reboot_end": 5,
  "shutdown_delay": 10, "shutdown_start": 22, "shutdown_end": 23,
  "update_delay": 5, "update_start": 2, "update_end": 4, "p2p_mode": 1,
  "update_cmd_time": 1700000008, "update_finish_time": 1700000009,
  "texts": {"Name": "PC-007", "SystemDisk": "3;7", "Disks": "9", "IP": "192.168.1.7",
            "Mac": "00:1A:2B:3C:4D:5E", "PersonDisk": "/p/pc7.vhd", "Screen": "1920x1080",
            "CPU": "Xeon", "Memory": "16 GB", "VGA": "VGA", "SystemVersion": "1.1.19.0.0",
            "Comment": "lab \u00fc \ud83d\ude00", "LoginName": "alice", "LoginPassword": "pw",
            "MotherBoard": "MB", "UserProfileFolders": "Docs", "TargetIP": "10.0.0.1",
            "UpdateServerIPs": "10.0.0.2"}
})";

// Writes the description, runs the script on it and reads back the image file it writes. The 2>&1
// redirect folds the script's error output into out, so a nonzero exit status prints the reason.
std::vector<uint8_t> PythonImage(const boost::filesystem::path& dir, const std::string& description)
{
    const boost::filesystem::path json = dir / "description.json", bin = dir / "image.bin";
    WriteText(json, description);
    int status = -1;
    const std::string out = Shell("python3 " ORVANE_TEST_SRC_DIR "/userinfo_image.py " + json.string() + " " +
                                      bin.string() + " 2>&1",
                                  &status);
    EXPECT_EQ(status, 0) << out;
    const std::string bytes = ReadText(bin);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}
}  // namespace

TEST_F(SessionRecord, ImageMatchesTheLayoutBuiltByPythonStruct)
{
    // Without python3 there is no reference image, so the test is skipped rather than failed.
    if (::Run("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    std::vector<uint8_t> image;
    ASSERT_TRUE(FullSession(m_Server)->SetUserInfo(image));
    EXPECT_EQ(image, PythonImage(m_Dir.path(), kFullDescription));

    // Empty texts add nothing and the zero MAC leaves its slot 0.
    auto bare = std::make_shared<CiSCSISession>(m_Server);
    bare->m_nID = 1;
    bare->m_dwClientIP = 0x0A000005;
    ASSERT_TRUE(bare->SetUserInfo(image));
    EXPECT_EQ(image, PythonImage(m_Dir.path(), R"({"id": 1, "texts": {"IP": "10.0.0.5"}})"));
    // 248 + 4 * (8 + 1) = 248 + 36 = 284 bytes.
    EXPECT_EQ(image.size(), 248u + 4 * (8 + 1));
}

TEST_F(SessionRecord, ImageReadsBackIntoAnotherSession)
{
    auto full = FullSession(m_Server);
    std::vector<uint8_t> image;
    ASSERT_TRUE(full->SetUserInfo(image));
    auto copy = std::make_shared<CiSCSISession>(m_Server);
    // With a null third argument, the personal disk comes from the image itself.
    ASSERT_TRUE(copy->GetFromUserInfo(image.data(), image.size(), nullptr));
    std::vector<uint8_t> again;
    ASSERT_TRUE(copy->SetUserInfo(again));
    // Not read back: the motherboard text, which the client reports itself.
    EXPECT_EQ(copy->m_HardwareInfo.m_sMotherBoard, L"");
    // The motherboard text is cleared on the original so both images are built from the same
    // fields, and then they must match byte for byte.
    full->m_HardwareInfo.m_sMotherBoard.clear();
    ASSERT_TRUE(full->SetUserInfo(image));
    EXPECT_EQ(again, image);
    // Reading the image also fills the m_Param copies of the name and the address.
    EXPECT_EQ(copy->m_Param.m_sComputerName, L"PC-007");
    EXPECT_EQ(copy->m_Param.m_dwIP, 0xC0A80107u);
    // The same image checked against the session it was read into reports no change and no profile
    // difference.
    EXPECT_FALSE(copy->CheckUserInfoChange(image.data(), image.size()));
    EXPECT_FALSE(copy->CompareUserProfileFromUserInfo(image.data(), image.size()));

    // A path given replaces the image's personal disk.
    ASSERT_TRUE(copy->GetFromUserInfo(image.data(), image.size(), L"/other.vhd"));
    EXPECT_EQ(copy->m_PersonalDiskStatus.m_sPersonDisk, L"/other.vhd");
}

TEST_F(SessionRecord, MacTextsOfTheImage)
{
    // Each text is written into a row's Mac column and turned into an image by
    // CListDataUser::GetItemData. Reading that image must give the normalized form: separators ':'
    // or '-', or none, any letter case, and exactly six bytes. Anything else reads as empty.
    const struct
    {
        const wchar_t* text;
        const wchar_t* expected;
    } cases[] = {
        {L"00-1a-2b-3c-4d-5e", L"00:1A:2B:3C:4D:5E"},
        {L"00:1a:2B:3c:4D:5e", L"00:1A:2B:3C:4D:5E"},
        {L"001A2B3C4D5E", L"00:1A:2B:3C:4D:5E"},
        {L"001A2B3C", L""},
        {L"", L""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(ws2utf8(c.text));
        TreeListItemPtr row = CListDataUser().NewListDataItem();
        row->SetItemData(U::kMac, c.text);
        std::vector<uint8_t> image;
        ASSERT_TRUE(CListDataUser::GetItemData(row, image));
        auto session = std::make_shared<CiSCSISession>(m_Server);
        // Presetting a different MAC shows that an empty result comes from the image overwriting
        // it, not from the field being left alone.
        session->m_MacAddress = std::wstring(L"AA:AA:AA:AA:AA:AA");
        ASSERT_TRUE(session->GetFromUserInfo(image.data(), image.size(), nullptr));
        EXPECT_EQ(mac2wstring(session->m_MacAddress), c.expected);
        // m_Param.m_Mac must mirror the session's MAC after every read.
        EXPECT_EQ(session->m_Param.m_Mac, session->m_MacAddress);
    }
}

TEST_F(SessionRecord, MalformedImagesAreRefusedAndChangeNothing)
{
    std::vector<uint8_t> image;
    ASSERT_TRUE(FullSession(m_Server)->SetUserInfo(image));
    auto session = std::make_shared<CiSCSISession>(m_Server);
    session->m_sHostname = L"keep";
    // Short of the head; a length field past what arrived; none at all.
    EXPECT_FALSE(session->GetFromUserInfo(image.data(), 247, nullptr));
    std::vector<uint8_t> liar = image;
    // The first two bytes are a little-endian length. Claiming 4 more bytes than actually arrive
    // must be refused.
    liar[0] = static_cast<uint8_t>(image.size() + 4);
    liar[1] = static_cast<uint8_t>((image.size() + 4) >> 8);
    EXPECT_FALSE(session->GetFromUserInfo(liar.data(), image.size(), nullptr));
    EXPECT_FALSE(session->GetFromUserInfo(nullptr, 0, nullptr));
    EXPECT_FALSE(session->CheckUserInfoChange(nullptr, 0));
    // All three refused reads left the hostname as it was.
    EXPECT_EQ(session->m_sHostname, L"keep");

    // A text slot pointing past the image reads as empty, not as foreign bytes.
    std::vector<uint8_t> cut = image;
    // The little-endian slot at bytes 120 and 121 becomes 0xFFF0 = 65520, far past the image. Per
    // the expectations, that slot holds the hostname's offset.
    cut[120] = 0xF0;
    cut[121] = 0xFF;
    ASSERT_TRUE(session->GetFromUserInfo(cut.data(), cut.size(), nullptr));
    EXPECT_EQ(session->m_sHostname, L"");
    // The other texts still read correctly from their own slots.
    EXPECT_EQ(session->m_sSystemDiskIDs, L"3;7");
}

TEST_F(SessionRecord, BootRelevantChangesOfAnImage)
{
    auto base = FullSession(m_Server);
    // The base and every edited copy have local DHCP off, so an edit of the gateway or DNS counts
    // as a change.
    base->m_Param.m_bLocalDHCP = 0;
    struct Case
    {
        const char* what;
        void (*edit)(CiSCSISession&);
        bool changed;
    } cases[] = {
        {"nothing", [](CiSCSISession&) {}, false},
        {"pxe", [](CiSCSISession& s) { s.m_Param.m_bPxexBoot = 9; }, true},
        {"boot mode", [](CiSCSISession& s) { s.m_Param.m_nDisableBoot = 1; }, true},
        {"local dhcp", [](CiSCSISession& s) { s.m_Param.m_bLocalDHCP = 1; }, true},
        {"gateway", [](CiSCSISession& s) { s.m_Param.m_dwGateway = 1; }, true},
        {"dns 2", [](CiSCSISession& s) { s.m_Param.m_dwDNS2 = 1; }, true},
        {"comment", [](CiSCSISession& s) { s.m_sComment = L"x"; }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh FullSession, so only that one edit separates the new image
        // from the base.
        auto edited = FullSession(m_Server);
        edited->m_Param.m_bLocalDHCP = 0;
        c.edit(*edited);
        std::vector<uint8_t> image;
        ASSERT_TRUE(edited->SetUserInfo(image));
        EXPECT_EQ(base->CheckUserInfoChange(image.data(), image.size()), c.changed);
    }
    // With local DHCP on only the server address counts.
    base->m_Param.m_bLocalDHCP = 1;
    auto edited = FullSession(m_Server);
    edited->m_Param.m_dwGateway = 1;
    std::vector<uint8_t> image;
    ASSERT_TRUE(edited->SetUserInfo(image));
    EXPECT_FALSE(base->CheckUserInfoChange(image.data(), image.size()));
    edited->m_Param.m_dwDHCPIP = 2;
    ASSERT_TRUE(edited->SetUserInfo(image));
    EXPECT_TRUE(base->CheckUserInfoChange(image.data(), image.size()));
}

TEST_F(SessionRecord, NewComputersTakeTheDefaultsAndFillTheDhcpRecord)
{
    {
        // The lock covers only these option writes and is released when the block ends, before the
        // session calls below.
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        m_Server.m_Option.m_pOption->SetItemData(OPT_DefaultSystemDiskID, L"7;3");
        m_Server.m_Option.m_pOption->SetItemData(OPT_DefaultClientDiskIDs, L"12");
        m_Server.m_Option.m_pOption->SetItemDataVal(OPT_NewComputerPxe, 2);
        m_Server.m_Option.m_pOption->SetItemDataVal(OPT_NewComputerClassID, 6);
    }
    CMac mac;
    mac = std::wstring(L"00:11:22:33:44:55");
    // Each pass builds a new session, first provisional and then not. The defaults must apply in
    // both cases.
    for (int provisional : {1, 0})
    {
        SCOPED_TRACE(provisional);
        auto session = std::make_shared<CiSCSISession>(m_Server);
        session->m_Param.m_nBootLun = 5;
        session->AddFromDHCP(8, L"PC-008", mac, 0xC0A80108, provisional);
        // AddFromDHCP replaces the preset boot LUN 5 with -1.
        EXPECT_EQ(session->m_Param.m_nBootLun, -1);
        EXPECT_EQ(session->m_nClassID, 6u);
        // The first ID follows the text order "7;3", while the set is ordered, giving {3, 7}.
        EXPECT_EQ(session->GetSystemIDFirst(), 7u);
        EXPECT_EQ(session->GetSystemIDset(), (std::set<uint32_t>{3, 7}));
        EXPECT_EQ(session->m_sClientDiskIDs, L"12");
        EXPECT_EQ(session->m_Param.m_Mac, mac);
        EXPECT_EQ(session->IsProvisional(), provisional != 0);

        DHCP_CLIENT_INFO info;
        // All ones is preset so the check below proves SetDHCPpara wrote the address.
        info.m_dwClientIP = 0xFFFFFFFFu;
        session->SetDHCPpara(&info);
        EXPECT_EQ(info.m_bNewComputer, provisional);
        EXPECT_EQ(info.m_dwClientIP, 0xC0A80108u);
        EXPECT_EQ(info.m_sHostname, "PC-008");
        EXPECT_EQ(info.m_nPxeProgram, 2);
        // A null target is also passed. The test only needs this call to return.
        session->SetDHCPpara(nullptr);
    }
    // A session with no system disk text gives 0 and an empty set.
    auto empty = std::make_shared<CiSCSISession>(m_Server);
    EXPECT_EQ(empty->GetSystemIDFirst(), 0u);
    EXPECT_TRUE(empty->GetSystemIDset().empty());
}
