// Boot menu scripts byte for byte, the item-name rules, and the disk status
// views.
#include "tests/OrvaneDiskAPI/virtualdisk/VirDiskFixture.h"

#include <rapidjson/document.h>

#include "OrvaneDll/records/OptionMain.h"

namespace
{
const std::string P = " \t\t\t\t\t\t\t";
const std::string kIqn = "iqn.2026-12.test:disks";
// Before every sanboot: the root path iPXE hooked is let go, keep-san or not.
const std::string kUnhook = "set keep-san 0\r\nsanunhook ||\r\nclear keep-san\r\n";

// Expected opening of every menu script: the legacy branch sets colours and the logo, each line
// ending in || so a command the iPXE build lacks does not stop the script, and both branches meet
// at label_is_efi, where the menu title is printed.
std::string MenuHead()
{
    return "#!ipxe\r\n" + P + "iseq ${platform} efi && goto label_is_efi || goto label_is_legacy\r\n" + P +
           ":label_is_legacy\r\n" + P + " cpair --foreground 7 1 ||\r\n" + P + " cpair --foreground 7 2 ||\r\n" + P +
           " cpair --foreground 0 3 ||\r\n" + P + " console --picture tftp://${next-server}/logo.png --keep ||\r\n" + P +
           ":label_is_efi\r\n" + P + " menu Please choose an operating system to boot\r\n";
}
// Expected script when no menu is shown: the legacy branch shows the logo and waits three seconds,
// then both branches let go of any hooked root path and sanboot with an empty LUN field before
// exiting.
std::string Direct()
{
    return "#!ipxe\r\n" + P + "iseq ${platform} efi && goto label_is_efi || goto label_is_legacy\r\n" + P +
           ":label_is_legacy\r\n" + P + " console --picture tftp://${next-server}/logo.png --keep ||\r\n" + P +
           "sleep 3\r\n" + P + ":label_is_efi\r\n" + kUnhook + "sanboot iscsi:10.0.0.1::3260::" + kIqn +
           "\r\nexit 0\r\n";
}
// One label per menu item, numbered by position rather than by disk ID: label j boots LUN j, then
// jumps to lable_exit, whose spelling must match as it stands. For example, Boots(2) gives label0,
// label1 and then the exit label.
std::string Boots(int count)
{
    std::string text;
    for (int j = 0; j < count; ++j)
        text += ":label" + std::to_string(j) + "\r\n" + kUnhook + "sanboot iscsi:10.0.0.1::3260:" +
                std::to_string(j) + ":" +
                kIqn + "\r\ngoto lable_exit\r\n";
    return text + ":lable_exit\r\nexit 0\r\n";
}
// The choice falls to label0 both on time-out and when choose fails, so a cancelled menu still
// boots the first item.
std::string Choose(int ms)
{
    return "choose --default label0 --timeout " + std::to_string(ms) +
           " target && goto ${target} || goto label0\r\n";
}
constexpr uint32_t kServer = 0x0A000001;  // 10.0.0.1
}  // namespace

class VirDiskMenuTest : public VirDiskFixture
{
protected:
    // Disks 3 and 7 are bootable bases, 5 is a data disk, and 9 is added and then stopped so that
    // it stays closed; the menu tests rely on this set.
    void SetUp() override
    {
        m_Server.m_Option.m_pOption->SetItemData(OPT_iSCSIName, utf82ws(kIqn));
        AddBase(3, "three.vhd", L"Three");
        AddBase(7, "seven.vhd", L"Seven");
        MakeVHD("data.vhd");
        _virdiskinfo data = Info(5, L"Data", Boot("data.vhd"), 3, 0);
        ASSERT_EQ(Manager().AddLun(data, nullptr), 0);
        AddBase(9, "closed.vhd", L"Closed");
        ASSERT_TRUE(Manager().StopLuns("9"));
    }
};

// Items follow the order of the ID list, so "7;3" puts Seven at label0. With the flag set, an
// extra first item takes label0 and shifts the rest, so three boot labels are needed.
TEST_F(VirDiskMenuTest, MenuFollowsTheListAndNumbersItemsAsLuns)
{
    EXPECT_EQ(Manager().MakeBootMenu(kServer, false, L"7;3"),
              MenuHead() + "item label0 Seven\r\nitem label1 Three\r\n" + Choose(30000) + Boots(2));
    EXPECT_EQ(Manager().MakeBootMenu(kServer, true, L"7;3"),
              MenuHead() + "item label0 My cloud system\r\nitem label1 Seven\r\nitem label2 Three\r\n" +
                  Choose(30000) + Boots(3));
    // A closed disk, a data disk and an unknown ID are left out.
    EXPECT_EQ(Manager().MakeBootMenu(kServer, false, L"9;3;5;44;7"),
              MenuHead() + "item label0 Three\r\nitem label1 Seven\r\n" + Choose(30000) + Boots(2));
}

// Without the flag, one usable disk or none gives the direct script; with the flag, only a list
// left empty after filtering, as with "9;5", does so. A menu time of zero gives a zero time-out.
TEST_F(VirDiskMenuTest, OneDiskWithoutTheFlagOrNoneGivesTheDirectScript)
{
    EXPECT_EQ(Manager().MakeBootMenu(kServer, false, L"3"), Direct());
    EXPECT_EQ(Manager().MakeBootMenu(kServer, false, L""), Direct());
    EXPECT_EQ(Manager().MakeBootMenu(kServer, true, L"9;5"), Direct());
    EXPECT_EQ(Manager().MakeBootMenu(kServer, true, L"3"),
              MenuHead() + "item label0 My cloud system\r\nitem label1 Three\r\n" + Choose(30000) + Boots(2));
    m_Server.m_Option.m_pOption->SetItemDataVal(OPT_SysMenuTime, 0);
    EXPECT_NE(Manager().MakeBootMenu(kServer, false, L"3;7").find(Choose(0)), std::string::npos);
}

// Control characters become spaces, and the pairs && and ||, and the $ before {, are split by a
// space, so a name can neither end the item line, chain a command nor expand a setting; non-ASCII
// is written as UTF-8.
TEST(VirDiskMenuText, NamesCannotEndTheLineChainOrExpand)
{
    struct Case
    {
        std::wstring name;
        std::string text;
    } cases[] = {
        {L"x\r\nshell", "x  shell"},
        {L"x && shell", "x & & shell"},
        {L"a||b", "a| |b"},
        {L"${net0/mac}", "$ {net0/mac}"},
        {L"&&&", "& & &"},
        {L"tab\there\x7f", "tab here "},
        {L"Win 10 (64) $5 {x} & | ü", "Win 10 (64) $5 {x} & | \xc3\xbc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CVirDiskManager::MenuItemText(c.name), c.text) << c.text;
}

// Walk order lists a base disk with its child directly after it, so child 12 follows 3. A closed
// disk's row holds only ID, Opened, Class and LastModify, while an open disk's row also carries
// ReadSize.
TEST_F(VirDiskMenuTest, StatusViewsListWalkOrderAndOpenState)
{
    AddBase(10, "ten.vhd", L"Ten");
    AddChild(3, 12, "three-12.vhd");
    boost::json::object all;
    EXPECT_EQ(Manager().GetDiskStatus(all, -1), 1);
    std::vector<int64_t> ids;
    for (const auto& row : all["rows"].as_array())
        ids.push_back(row.at("ID").to_number<int64_t>());
    EXPECT_EQ(ids, (std::vector<int64_t>{10, 3, 12, 5, 7, 9}));
    EXPECT_EQ(all["total"], 6);
    const auto& rows = all["rows"].as_array();
    EXPECT_EQ(boost::json::serialize(rows[5]), "{\"ID\":9,\"Opened\":0,\"Class\":0,\"LastModify\":" +
                                                   std::to_string(Manager().GetLun(9)->m_tLastModify) + "}");
    EXPECT_EQ(rows[2].at("_parentId"), 3);
    EXPECT_TRUE(rows[1].as_object().contains("ReadSize"));

    // A class filter brings a base disk with everything below it, and a
    // restore point of the class under a base disk of another.
    Manager().GetLun(3)->m_nClass = 4;
    Manager().GetLun(12)->m_nClass = 0;
    Manager().GetLun(7)->m_nClass = 2;
    boost::json::object filtered;
    Manager().GetDiskStatus(filtered, 4);
    // Filter 4 returns disk 3 with its class-0 child 12, so the total is 2.
    EXPECT_EQ(filtered["total"], 2);
    rapidjson::Document second;
    Manager().GetDiskStatus(second, 2);
    ASSERT_TRUE(second.HasMember("rows"));
    EXPECT_EQ(second["total"].GetUint64(), 1u);
    EXPECT_EQ(second["rows"][0]["ID"].GetUint(), 7u);

    boost::json::object listed;
    // The unknown ID 77 is skipped. Rows come out in walk order, not list order, so 3 comes before
    // 9.
    Manager().GetDiskStatusIDs(listed, L"9;3;77");
    EXPECT_EQ(boost::json::serialize(listed["rows"].as_array()[0].at("ID")), "3");
    EXPECT_EQ(listed["total"], 2);

    std::vector<uint32_t> seen;
    // The callback runs once per disk in the same walk order, with the context passed through, and
    // the call returns 1.
    EXPECT_EQ(Manager().StatusGetLunAll([](const _viddiskstatus& s, void* context)
                                        { static_cast<std::vector<uint32_t>*>(context)->push_back(s.m_dwID); },
                                        &seen),
              1);
    EXPECT_EQ(seen, (std::vector<uint32_t>{10, 3, 12, 5, 7, 9}));
}
