// The main settings: column table, section table, list-valued settings read
// back, special folders and the client reboot option.
#include "OrvaneDll/records/OptionMain.h"

#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/platform/Markup.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <set>

namespace
{
TEST(OptionMainMeta, SettingsKeepTheirIdsAndDefaults)
{
    // The settings table has exactly 57 entries; each is checked for kind 1 and for an ID not seen
    // before.
    ASSERT_EQ(COptionMain::m_MainMetaCount, 57);
    std::set<int> ids;
    for (int i = 0; i < COptionMain::m_MainMetaCount; ++i)
    {
        EXPECT_EQ(COptionMain::m_MainMeta[i].kind, 1) << i;
        EXPECT_TRUE(ids.insert(COptionMain::m_MainMeta[i].id).second) << COptionMain::m_MainMeta[i].id;
    }
    // The server core's store stops one short of the last entry.
    EXPECT_EQ(COptionMain::m_MainMeta[COptionMain::m_MainMetaCount - 1].id, OPT_AdminPort);

    COptionMain main;
    // A freshly built COptionMain already holds its settings in one root record filled with
    // defaults.
    const TreeListItemPtr root = main.m_pOption;
    const struct
    {
        int id;
        const wchar_t* value;
    } defaults[] = {
        {OPT_iSCSIPort, L"3260"},       {OPT_ClientPort, L"3266"},         {OPT_AdminPort, L"3265"},
        {OPT_ComputerName, L"PC-"},     {OPT_ComputerNameEnd, L"100"},     {OPT_SysMenuTime, L"30"},
        {OPT_ClientRemainSpace, L"1073741824"}, {OPT_ClientRebootEndTime, L"24"}, {OPT_ServerVNCListenPort, L"5500"},
        {OPT_ClientVNCListenPort, L"5900"}, {OPT_HardRebootStartTime, L"180"}, {OPT_Password, L""},
    };
    for (const auto& d : defaults)
        EXPECT_EQ(root->GetItemData(d.id), d.value) << d.id;
    const std::wstring iqn = root->GetItemData(OPT_iSCSIName);
    // Only the fixed prefix and suffix of the default iSCSI name are checked.
    EXPECT_EQ(iqn.rfind(L"iqn.2005-02.com.", 0), 0u) << iqn;
    EXPECT_EQ(iqn.substr(iqn.size() - 9), L".iscsi:00") << iqn;
    // Ids 25 to 29 are not settings.
    EXPECT_FALSE(root->CheckIDMetaData(25));
}

TEST(OptionMainMeta, OneRootSection)
{
    ASSERT_EQ(COptionMain::m_OptionMetaCount, 1);
    EXPECT_EQ(COptionMain::m_OptionMeta[0].id, 1);
    EXPECT_EQ(std::wstring(COptionMain::m_OptionMeta[0].name), L"root");
    EXPECT_EQ(std::wstring(COptionMain::m_OptionMeta[0].subName), L"Settings");
    // The single section covers every setting.
    EXPECT_EQ(COptionMain::m_OptionMeta[0].count, COptionMain::m_MainMetaCount);

    // Its document carries the console port.
    COptionMain main;
    CMarkup markup;
    // The settings are written as child elements holding their values, not as attributes.
    main.Export_(markup, static_cast<const uint32_t*>(nullptr), 0, false);
    EXPECT_NE(markup.GetDoc().find(L"<AdminPort>3265</AdminPort>"), std::wstring::npos);
}

TEST(OptionMainReboot, DefaultOptionJson)
{
    DELAY_REBOOT_PARA_ option{};
    option.m_dwDelay = 30;
    option.m_nEndHour = 24;
    // Start and command times are zero from the value initialization, and the keys come out in
    // this fixed order.
    EXPECT_EQ(COptionMain::GetClientDelayRebootOption(option),
              R"({"ClientRebootDelayTime":30,"ClientRebootStartTime":0,"ClientRebootEndTime":24,"ClientRebootCmdTime":0})");
}

TEST(OptionMainReboot, ParseChangesOnlyWhatIsGiven)
{
    DELAY_REBOOT_PARA_ option{};
    option.m_dwDelay = 30;
    option.m_nEndHour = 24;
    EXPECT_TRUE(COptionMain::ParseClientDelayRebootOption(R"({"ClientRebootStartTime":8})", option));
    EXPECT_EQ(option.m_nStartHour, 8);
    EXPECT_EQ(option.m_dwDelay, 30u);
    EXPECT_EQ(option.m_nEndHour, 24);
    // The same input a second time returns false, and so does a JSON array.
    EXPECT_FALSE(COptionMain::ParseClientDelayRebootOption(R"({"ClientRebootStartTime":8})", option));
    EXPECT_FALSE(COptionMain::ParseClientDelayRebootOption("[1,2]", option));
}

TEST(OptionMainLists, AdaptersFromIPs)
{
    COptionMain main;
    // Entries are split on ';' and fields on ','. Only the first entry yields an adapter here: the
    // entry without commas, the one with six fields and the empty entries give none.
    main.m_pOption->SetItemData(OPT_IPs, L"10.0.0.5,255.0.0.0,,,;no-commas;1,2,3,4,5,6;;");
    std::vector<AdapterNetwork> adapters;
    main.GetAdapterInfos(adapters);
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_STREQ(adapters[0].m_IPAddress.String, "10.0.0.5");
    EXPECT_STREQ(adapters[0].m_IPMask.String, "255.0.0.0");
    EXPECT_STREQ(adapters[0].m_Gateway.String, "");
    EXPECT_STREQ(adapters[0].m_DNS2.String, "");

    // An overlong field is cut to the 16-byte text, still terminated.
    main.m_pOption->SetItemData(OPT_IPs, L"123456789012345678901,a,b,c,d");
    adapters.clear();
    main.GetAdapterInfos(adapters);
    ASSERT_EQ(adapters.size(), 1u);
    // 21 digits are cut to 15, leaving room for the terminator.
    EXPECT_STREQ(adapters[0].m_IPAddress.String, "123456789012345");
    EXPECT_STREQ(adapters[0].m_DNS2.String, "d");
}

TEST(OptionMainLists, ProfilesAndSampleDisksAreNumberedFromOne)
{
    COptionMain main;
    main.m_pOption->SetItemData(OPT_Profiles, L"lab;;office;");
    main.m_pOption->SetItemData(OPT_SamepleDisks, L"win.vhd");
    std::vector<std::pair<unsigned, std::wstring>> profiles, samples;
    main.GetProfiles(profiles);
    main.GetSampleDisk(samples);
    // Empty entries are skipped and numbering counts only kept entries, so "office" is 2; a single
    // entry needs no trailing ';'.
    EXPECT_EQ(profiles, (std::vector<std::pair<unsigned, std::wstring>>{{1, L"lab"}, {2, L"office"}}));
    EXPECT_EQ(samples, (std::vector<std::pair<unsigned, std::wstring>>{{1, L"win.vhd"}}));
}

TEST(OptionMainFolders, SpecialFolderAndProfilePath)
{
    COptionMain main;
    const TreeListItemPtr root = main.m_pOption;
    // Neither a setting nor a program folder: no folder at all.
    EXPECT_TRUE(main.GetSpecialFolder(OPT_UploadFolder, L"boot").empty());
    root->SetItemData(OPT_AppPath, L"/srv/orvane");
    // With only the program folder set, the subfolder name is appended to it.
    EXPECT_EQ(main.GetSpecialFolder(OPT_UploadFolder, L"boot"), boost::filesystem::path("/srv/orvane/boot"));
    root->SetItemData(OPT_UploadFolder, L"/data/uploads-not-created");
    // A set folder is returned as it is and is not created.
    EXPECT_EQ(main.GetSpecialFolder(OPT_UploadFolder, L"boot"), boost::filesystem::path("/data/uploads-not-created"));
    EXPECT_FALSE(boost::filesystem::exists("/data/uploads-not-created"));

    // The profile folder lies under the module folder and is absolute.
    EXPECT_EQ(main.GetProfilePath(), GetModuleFolder() / "Profile");
    EXPECT_TRUE(main.GetProfilePath().is_absolute());
}
}  // namespace
