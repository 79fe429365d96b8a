// The server settings store in a temporary program folder: change queries,
// computer names, derived settings, special and write-back folders, sample
// disks and start-up scripts. After each change the settings file must
// reload into an equal store.
#include "StoreFixture.h"

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/records/OptionMain.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/fstream.hpp>

#include <map>
#include <set>
#include <sys/inotify.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace
{
// Parent folders are created first, so tests can drop files into folders that do not exist yet.
void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    fs::ofstream(path, std::ios::binary) << text;
}

// Counts the settings files renamed into place in a folder, i.e. saves.
class SaveCounter
{
public:
    explicit SaveCounter(const fs::path& folder)
    {
        // Non-blocking mode lets Saves drain pending events and return instead of waiting. Both
        // event kinds count when they name the settings file.
        m_nFd = inotify_init1(IN_NONBLOCK);
        inotify_add_watch(m_nFd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~SaveCounter() { close(m_nFd); }
    // Distinct completed writes of the main file seen so far.
    int Saves()
    {
        // Aligning the buffer makes the cast to inotify_event valid. Once no events are pending,
        // read returns -1 and the loop ends.
        alignas(inotify_event) char buffer[8192];
        for (;;)
        {
            const ssize_t n = read(m_nFd, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            for (char* p = buffer; p < buffer + n;)
            {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->len > 0 && std::string(event->name) == "OrvaneDiskAPI.set")
                    ++m_nSaves;
                // Each event is a header followed by len bytes of name, so the next event starts
                // after both.
                p += sizeof(inotify_event) + event->len;
            }
        }
        // Counts accumulate across calls, so a later call reports the running total.
        return m_nSaves;
    }

private:
    int m_nFd = -1;
    int m_nSaves = 0;
};
}  // namespace

using OptionISCSIStore = StoreFixture;

TEST_F(OptionISCSIStore, RootHasNoAdminPortButMainSettingsDo)
{
    EXPECT_EQ(Root()->GetIDMeta(OPT_AdminPort), nullptr);
    EXPECT_NE(Root()->GetIDMeta(OPT_ClientSameIP), nullptr);
    EXPECT_NE(Root()->GetIDMeta(OPT_PasswordSalt), nullptr);
    COptionMain main;
    EXPECT_NE(main.m_pOption->GetIDMeta(OPT_AdminPort), nullptr);
    // The main program settings carry the admin port with a default of 3265, while the iSCSI root
    // has no such column.
    EXPECT_EQ(main.m_pOption->GetItemDataVal(OPT_AdminPort), 3265);

    // Sections use the leading columns only: never the status columns.
    const int counts[] = {56, 19, 6, 87, 6, 20, 6};
    // Seven sections with IDs 1 to 7 in order. Each has its own fixed column count.
    ASSERT_EQ(COptionISCSI::m_OptionMetaCount, 7);
    for (int i = 0; i < 7; ++i)
    {
        EXPECT_EQ(COptionISCSI::m_OptionMeta[i].id, i + 1);
        EXPECT_EQ(COptionISCSI::m_OptionMeta[i].count, counts[i]) << i;
    }
}

TEST_F(OptionISCSIStore, RestartQueriesFollowTheChangedSetting)
{
    const struct
    {
        int id;
        const wchar_t* value;
        bool restart, dhcp, reboot;
    } cases[] = {
        {OPT_ClientPort, L"4000", true, false, false},      {OPT_DHCPMaskIP, L"255.255.0.0", false, true, false},
        {OPT_WriteBackFolder, L"/x", true, false, false},   {OPT_ServerVNCListenPort, L"5600", true, false, false},
        {OPT_PersonalServerIP, L"1.2.3.4", false, true, false},
        {OPT_ClientRebootEndTime, L"20", false, false, true}, {OPT_ComputerName, L"LAB-", false, false, false},
    };
    // A fresh store per case means only that one setting has changed. Client port, write-back
    // folder and VNC port need a restart. DHCP mask and personal server IP need a DHCP restart.
    // The reboot end time flags the reboot option, and the computer name flags nothing.
    for (const auto& c : cases)
    {
        COptionISCSI store(m_Program);
        ASSERT_FALSE(store.IsNeedRestart());
        ASSERT_TRUE(store.m_pOption->SetItemData(c.id, c.value));
        EXPECT_EQ(store.IsNeedRestart(), c.restart) << c.id;
        EXPECT_EQ(store.IsNeedRestartDHCP(), c.dhcp) << c.id;
        EXPECT_EQ(store.IsClientDelayRebootOptionChanged(), c.reboot) << c.id;
        // A save forgets the changes.
        store.Save();
        EXPECT_FALSE(store.IsNeedRestart() || store.IsNeedRestartDHCP() || store.IsClientDelayRebootOptionChanged());
    }
}

TEST_F(OptionISCSIStore, LastModifyStampsClassChangesButNotComputerChanges)
{
    auto users = m_Store->GetOptionSub(OPTSUB_Users);
    ASSERT_TRUE(users.first);
    TreeListItemPtr computer = users.second->NewListDataItem();
    computer->SetItemDataVal(1, 1);
    ASSERT_TRUE(users.second->AddListData(computer).first);
    // Adding a computer leaves the stamp alone: UpdateLastModify returns false and the saved stamp
    // stays 0.
    EXPECT_FALSE(m_Store->UpdateLastModify());
    ASSERT_TRUE(m_Store->Save());
    EXPECT_EQ(Root()->GetItemDataVal(OPT_LastModify), 0);

    auto classes = m_Store->GetOptionSub(OPTSUB_UserClass);
    TreeListItemPtr room = classes.second->NewListDataItem();
    room->SetItemDataVal(1, 1);
    room->SetItemData(3, L"Room");
    ASSERT_TRUE(classes.second->AddListData(room).first);
    const int64_t before = time(nullptr);
    // Adding a class stamps LastModify during Save with a time no earlier than before.
    ASSERT_TRUE(m_Store->Save());
    EXPECT_GE(Root()->GetItemDataVal(OPT_LastModify), before);
    ExpectReloadsEqual();
}

TEST_F(OptionISCSIStore, NewComputerNamesCountFromTheStart)
{
    int counter = -1;
    // A counter of -1 starts at the default start, giving PC-001 and setting the counter to 1. A
    // counter of 5 yields 6.
    EXPECT_EQ(m_Store->GetNewComputerName(counter), L"PC-001");
    EXPECT_EQ(counter, 1);
    counter = 5;
    EXPECT_EQ(m_Store->GetNewComputerName(counter), L"PC-006");

    // The registry skips names already taken: the counter leaves gaps.
    const std::set<std::wstring> taken = {L"PC-002", L"PC-003", L"PC-005"};
    std::vector<std::wstring> given;
    counter = -1;
    // The counter advances on every call, taken names included. 1 is given, 2 and 3 are taken, 4
    // is given, 5 is taken and 6 is given.
    while (given.size() < 3)
    {
        std::wstring name = m_Store->GetNewComputerName(counter);
        if (taken.count(name) == 0)
            given.push_back(name);
    }
    EXPECT_EQ(given, (std::vector<std::wstring>{L"PC-001", L"PC-004", L"PC-006"}));

    // Start 10, length 0, prefix "LAB%s-" and suffix "-X". The expected names show "%s" copied
    // literally and the number unpadded.
    Root()->SetItemData(OPT_ComputerNameStart, L"10");
    Root()->SetItemData(OPT_ComputerNameLen, L"0");
    Root()->SetItemData(OPT_ComputerName, L"LAB%s-");
    Root()->SetItemData(OPT_ComputerNameSuffix, L"-X");
    counter = 3;  // below the start: restarts there
    EXPECT_EQ(m_Store->GetNewComputerName(counter), L"LAB%s-10-X");
    EXPECT_EQ(counter, 10);
    EXPECT_EQ(m_Store->GetNewComputerName(counter), L"LAB%s-11-X");
    ExpectReloadsEqual();
}

// The counter is the registry's int: counting past its largest value must
// wrap, not overflow (the sanitizer build stops at a signed overflow).
TEST_F(OptionISCSIStore, NewComputerNameCounterPastTheLargestInt)
{
    Root()->SetItemData(OPT_ComputerNameStart, L"2147483647");
    int counter = -1;
    // The first name uses the start value itself.
    EXPECT_EQ(m_Store->GetNewComputerName(counter), L"PC-2147483647");
    const std::wstring next = m_Store->GetNewComputerName(counter);
    // The next number prints past the int range, so only its ending is checked.
    EXPECT_TRUE(boost::algorithm::ends_with(next, L"2147483648")) << next;
    // Wrapped below the start: the numbering restarts there.
    EXPECT_EQ(m_Store->GetNewComputerName(counter), L"PC-2147483647");
    EXPECT_EQ(counter, 2147483647);
}

TEST_F(OptionISCSIStore, RestorePointLevel)
{
    EXPECT_TRUE(m_Store->CheckSystemImageLevel(100, false));
    Root()->SetItemData(OPT_RestorepointLevel, L"3");
    EXPECT_TRUE(m_Store->CheckSystemImageLevel(3, true));
    EXPECT_FALSE(m_Store->CheckSystemImageLevel(4, false));
}

TEST_F(OptionISCSIStore, ClientRebootOptionKeepsTheCommandTimeOut)
{
    EXPECT_EQ(m_Store->GetClientDelayRebootOption(),
              R"({"ClientRebootDelayTime":30,"ClientRebootStartTime":0,"ClientRebootEndTime":24,"ClientRebootCmdTime":0})");
    EXPECT_FALSE(m_Store->ParseClientDelayRebootOption(R"({"ClientRebootStartTime":0})"));
    EXPECT_FALSE(m_Store->ParseClientDelayRebootOption("not json"));
    EXPECT_TRUE(m_Store->ParseClientDelayRebootOption(R"({"ClientRebootStartTime":8,"ClientRebootCmdTime":99})"));
    EXPECT_EQ(Root()->GetItemDataVal(OPT_ClientRebootStartTime), 8);
    EXPECT_EQ(Root()->GetItemDataVal(OPT_ClientRebootCmdTime), 0);
    ExpectReloadsEqual();
}

TEST_F(OptionISCSIStore, DeletedDiskLeavesTheDefaultsAndSavesOnce)
{
    // Disk 7 is the default system disk and sits in the middle of the client list.
    Root()->SetItemData(OPT_DefaultSystemDiskID, L"7");
    Root()->SetItemData(OPT_DefaultClientDiskIDs, L"3;7;9");
    ASSERT_TRUE(m_Store->Save());
    // The counter starts after the first Save, so it sees only the saves made by OnDelDiskID.
    SaveCounter saves(m_Program);
    m_Store->OnDelDiskID(7);
    // The system default is cleared, and 7 is dropped from "3;7;9" leaving "3;9", with a single
    // save for both changes. An ID used nowhere, such as 42, causes no save.
    EXPECT_EQ(Root()->GetItemData(OPT_DefaultSystemDiskID), L"");
    EXPECT_EQ(Root()->GetItemData(OPT_DefaultClientDiskIDs), L"3;9");
    EXPECT_EQ(saves.Saves(), 1);
    m_Store->OnDelDiskID(42);
    EXPECT_EQ(saves.Saves(), 1);
    ExpectReloadsEqual();
}

TEST_F(OptionISCSIStore, AdaptersRoundTripThroughIPs)
{
    auto adapters = boost::make_shared<CAdapterInfo>();
    auto add = [&](const char* ip, const char* mask, const char* gateway, uint32_t disabled) {
        auto adapter = boost::make_shared<AdapterNetwork>();
        adapter->SetIpAddress(ip);
        adapter->SetIpMask(mask);
        adapter->SetGatewayAddress(gateway);
        adapter->m_bDisable = disabled;
        adapters->m_Adapters.push_back(adapter);
    };
    add("10.0.0.5", "255.0.0.0", "10.0.0.1", 0);
    add("192.168.9.9", "255.255.255.0", "", 1);  // not running
    add("", "", "", 0);                           // no address
    add("172.16.0.2", "255.255.0.0", "", 0);
    m_Store->UpdateAdapterIPs_(adapters);
    // Only running adapters with an address appear, each as "ip,mask,gateway,," joined by ";". An
    // empty gateway stays an empty field.
    EXPECT_EQ(Root()->GetItemData(OPT_IPs), L"10.0.0.5,255.0.0.0,10.0.0.1,,;172.16.0.2,255.255.0.0,,,");
    ExpectReloadsEqual();
}

TEST_F(OptionISCSIStore, UpdateVolumesListsImagesProfilesAndTheProgramFolder)
{
    WriteFile(m_Program / "SampleDisk" / "win.VHD", "x");
    WriteFile(m_Program / "SampleDisk" / "notes.txt", "x");
    WriteFile(m_Program / "Profile" / "lab.zip", "x");
    WriteFile(m_Program / "Profile" / "old.ZIP", "x");
    WriteFile(m_Program / "Profile" / "readme.txt", "x");
    m_Store->UpdateVolumes(boost::make_shared<CAdapterInfo>());
    // Only disk images are listed, with the file name's case kept, so notes.txt is left out.
    EXPECT_EQ(Root()->GetItemData(OPT_SamepleDisks), L"win.VHD");
    const std::wstring profiles = Root()->GetItemData(OPT_Profiles);
    // Profiles are .zip files in either case, listed without the extension in no fixed order.
    EXPECT_TRUE(profiles == L"lab;old" || profiles == L"old;lab") << profiles;
    EXPECT_EQ(Root()->GetItemData(OPT_AppPath), s2ws(m_Program.string()));
    ExpectReloadsEqual();
}

TEST_F(OptionISCSIStore, SpecialFolderFallsBackToTheDefaultButNeverToRoot)
{
    // The upload folder is program/boot, created on demand.
    const fs::path boot = m_Store->GetUploadFolder();
    EXPECT_TRUE(fs::is_directory(m_Program / "boot"));
    EXPECT_TRUE(fs::equivalent(boot, m_Program / "boot"));

    Root()->SetItemData(OPT_PersonalFolder, s2ws((m_Temp / "personal-here").string()));
    // A folder named in the setting is used when it can be created.
    EXPECT_TRUE(fs::equivalent(m_Store->GetSpecialFolder(OPT_PersonalFolder, L"personal"), m_Temp / "personal-here"));

    // Neither the setting nor the default can be made: a regular file blocks both.
    WriteFile(m_Temp / "blocker", "x");
    WriteFile(m_Program / "personal", "x");
    Root()->SetItemData(OPT_PersonalFolder, s2ws((m_Temp / "blocker" / "sub").string()));
    // With neither folder creatable, the result is empty rather than the filesystem root.
    EXPECT_TRUE(m_Store->GetSpecialFolder(OPT_PersonalFolder, L"personal").empty());
}

class OptionISCSIWriteBack : public StoreFixture
{
protected:
    // Every path is followed by ";", the last one included. The folders are not created here;
    // GetWriteBackFolder makes them, as the last check of TwoFoldersTakeTurns shows.
    void UseFolders(int count)
    {
        std::wstring setting;
        for (int i = 1; i <= count; ++i)
        {
            m_Folders.push_back(m_Temp / ("wb" + std::to_string(i)));
            setting += s2ws(m_Folders.back().string()) + L";";
        }
        Root()->SetItemData(OPT_WriteBackFolder, setting);
    }
    std::vector<fs::path> m_Folders;
};

TEST_F(OptionISCSIWriteBack, TwoFoldersTakeTurns)
{
    UseFolders(2);
    std::vector<int> indexes;
    for (int i = 0; i < 3; ++i)
    {
        unsigned char index = 0;
        std::wstring path;
        // An index of 0 asks for the next folder in turn. The returned index is 1-based, giving 1,
        // 2, 1 over three calls.
        ASSERT_TRUE(m_Store->GetWriteBackFolder(index, L"10.0.0.5_1_2.cache", path));
        indexes.push_back(index);
        EXPECT_EQ(path, s2ws((m_Folders[index - 1] / "10.0.0.5_1_2.cache").string()));
    }
    EXPECT_EQ(indexes, (std::vector<int>{1, 2, 1}));
    for (int i = 0; i < 2; ++i)
    {
        unsigned char index = 2;
        std::wstring path;
        // A nonzero index keeps its own folder on every call.
        ASSERT_TRUE(m_Store->GetWriteBackFolder(index, L"a.cache", path));
        EXPECT_EQ(index, 2);
        EXPECT_EQ(path, s2ws((m_Folders[1] / "a.cache").string()));
    }
    EXPECT_TRUE(fs::is_directory(m_Folders[0]) && fs::is_directory(m_Folders[1]));
}

TEST_F(OptionISCSIWriteBack, WithoutSettingTheProgramFolderServes)
{
    unsigned char index = 7;
    std::wstring path;
    // With no setting, the index stays as given (7) and the file goes under program/WriteBack.
    ASSERT_TRUE(m_Store->GetWriteBackFolder(index, L"a.cache", path));
    EXPECT_EQ(index, 7);
    EXPECT_EQ(path, s2ws((m_Program / "WriteBack" / "a.cache").string()));
}

TEST_F(OptionISCSIWriteBack, NoCreatableFolderRefusesInsteadOfUsingRoot)
{
    WriteFile(m_Temp / "blocker", "x");
    WriteFile(m_Program / "WriteBack", "x");
    Root()->SetItemData(OPT_WriteBackFolder, s2ws((m_Temp / "blocker" / "wb").string()));
    unsigned char index = 0;
    std::wstring path = L"stale";
    // The failure also clears the output path, even though it held "stale", and CheckWriteBackFile
    // fails too.
    EXPECT_FALSE(m_Store->GetWriteBackFolder(index, L"a.cache", path));
    EXPECT_TRUE(path.empty());
    EXPECT_FALSE(m_Store->CheckWriteBackFile(true, 0, L"a.cache", path));
}

TEST_F(OptionISCSIWriteBack, CheckFindsAndCleansCompletePairsOnly)
{
    UseFolders(3);
    const std::wstring name = L"c.cache";
    // A complete pair is the data file plus its ".idx" file. Folder 0 gets the data file alone.
    auto place = [&](int folder, bool withIndex) {
        WriteFile(m_Folders[folder] / "c.cache", "data");
        if (withIndex)
            WriteFile(m_Folders[folder] / "c.cache.idx", "idx");
    };
    auto present = [&](int folder) { return fs::exists(m_Folders[folder] / "c.cache"); };
    auto indexPresent = [&](int folder) { return fs::exists(m_Folders[folder] / "c.cache.idx"); };
    std::wstring path;
    // Let the store build its folders first.
    unsigned char index = 1;
    ASSERT_TRUE(m_Store->GetWriteBackFolder(index, name, path));

    place(0, false);  // half a pair: never used nor removed
    place(1, true);
    place(2, true);
    // The first complete pair is found in folder 2 of 3 (index 1), and nothing is removed.
    ASSERT_TRUE(m_Store->CheckWriteBackFile(true, 0, name, path));
    EXPECT_EQ(path, s2ws((m_Folders[1] / "c.cache").string()));
    EXPECT_TRUE(present(0) && present(1) && present(2));

    // Keeping index 3 returns that folder's pair and deletes the other complete pair, in folder 2.
    // The half pair in folder 1 stays.
    ASSERT_TRUE(m_Store->CheckWriteBackFile(false, 3, name, path));
    EXPECT_EQ(path, s2ws((m_Folders[2] / "c.cache").string()));
    EXPECT_TRUE(present(0));
    EXPECT_FALSE(present(1) || indexPresent(1));
    EXPECT_TRUE(present(2) && indexPresent(2));

    // With index 0 and false, no folder is kept: the remaining pair is deleted and the call
    // returns false.
    EXPECT_FALSE(m_Store->CheckWriteBackFile(false, 0, name, path));
    EXPECT_TRUE(present(0));
    EXPECT_FALSE(present(2) || indexPresent(2));
}

TEST_F(OptionISCSIStore, SampleDiskNearestInSize)
{
    const unsigned long long GiB = 1ull << 30;
    // Sizes are in bytes. The requests below are in GiB, matched as 40 selects the 40 GiB image.
    // broken.vhd makes the probe fail and so is skipped.
    std::map<std::string, std::pair<unsigned long long, int>> images = {
        {"a40.vhd", {40 * GiB, 3}}, {"b60.vhdx", {60 * GiB + 5, 9}}, {"c50.iso", {50 * GiB, 6}}, {"broken.vhd", {0, 0}}};
    for (const auto& image : images)
        WriteFile(m_Program / "SampleDisk" / image.first, "x");
    // Without a probe no size is known, and the result is empty.
    EXPECT_EQ(m_Store->GetSampleDisk(50), "");  // no probe installed yet
    m_Store->SetCapacityProbe([&](const std::wstring& path, unsigned long long& capacity, int* code) {
        const auto found = images.find(fs::path(ws2s(path)).filename().string());
        if (found == images.end() || found->second.second == 0)
            return 0;
        capacity = found->second.first;
        *code = found->second.second;
        return 1;
    });
    // 40 and 60 are equally far from 50: the one the folder walk meets first.
    std::string first;
    // Directory order is not sorted, so this walk finds which of the two tied images GetSampleDisk
    // meets first. c50.iso, though exactly 50 GiB, is never the expected answer.
    Find_Directory(
        m_Program / "SampleDisk",
        [&](const fs::path& file) {
            const std::string name = file.filename().string();
            if (first.empty() && (name == "a40.vhd" || name == "b60.vhdx"))
                first = name;
            return true;
        },
        false);
    EXPECT_EQ(m_Store->GetSampleDisk(50), first);
    EXPECT_EQ(m_Store->GetSampleDisk(40), "a40.vhd");
    // 61 GiB is nearest to 60 GiB plus 5 bytes. A request above every size gets the largest image.
    EXPECT_EQ(m_Store->GetSampleDisk(61), "b60.vhdx");
    EXPECT_EQ(m_Store->GetSampleDisk(1000), "b60.vhdx");
}

class OptionISCSIScripts : public StoreFixture
{
protected:
    std::map<std::wstring, std::wstring> Reply(const std::wstring& n1, const std::wstring& n2, const std::wstring& n3,
                                               bool& found)
    {
        CMarkup out;
        // found holds the return value. The map collects every attribute of the first Item element
        // in the reply.
        found = m_Store->GetAutobatCmdXml(n1, n2, n3, out);
        std::map<std::wstring, std::wstring> attributes;
        out.ResetPos();
        if (out.FindElem(L"Item"))
            for (int i = 0; !out.GetAttribName(i).empty(); ++i)
                attributes[out.GetAttribName(i)] = out.GetAttrib(out.GetAttribName(i));
        return attributes;
    }
    fs::path Cmd() { return m_Program / "Cmd"; }
};

TEST_F(OptionISCSIScripts, ClientScriptsComeBeforeThePublicOnes)
{
    bool found = true;
    // Without scripts there is neither a result nor any attribute.
    EXPECT_TRUE(Reply(L"pc1", L"", L"", found).empty());
    EXPECT_FALSE(found);

    WriteFile(Cmd() / "00:11:22:33:44:55.bat", "mac batch");
    WriteFile(Cmd() / "public.sh", "echo public");
    auto reply = Reply(L"pc1", L"00:11:22:33:44:55", L"10.0.0.5", found);
    ASSERT_TRUE(found);
    // STRING1 and STRING2 hold the batch name and content, STRING3 and STRING4 the shell name and
    // content. The MAC file supplies the batch content, while STRING1 still names public.bat.
    EXPECT_EQ(reply[L"STRING1"], L"public.bat");
    EXPECT_EQ(reply[L"STRING2"], L"mac batch");
    EXPECT_EQ(reply[L"STRING3"], L"public.sh");
    EXPECT_EQ(reply[L"STRING4"], L"echo public");

    // A shell script named after the client takes the place of the public one.
    WriteFile(Cmd() / "pc1.sh", "mine");
    reply = Reply(L"pc1", L"00:11:22:33:44:55", L"10.0.0.5", found);
    EXPECT_EQ(reply[L"STRING4"], L"mine");

    // A public script that changes on disk is read again.
    fs::remove(Cmd() / "pc1.sh");
    WriteFile(Cmd() / "public.sh", "echo changed");
    // Setting the time ahead by 10 seconds marks the change even within the same second as the
    // earlier read.
    fs::last_write_time(Cmd() / "public.sh", time(nullptr) + 10);
    reply = Reply(L"pc2", L"", L"", found);
    EXPECT_EQ(reply[L"STRING4"], L"echo changed");
    // pc2 has no batch script, so STRING2 is empty or absent.
    EXPECT_EQ(reply.count(L"STRING2") ? reply[L"STRING2"] : L"", L"");
}

TEST_F(OptionISCSIScripts, NamesThatAreNoPlainFileNameAreSkipped)
{
    // Program folder T/prog, script folder T/prog/Cmd: "../../tmp/canary"
    // would resolve to T/tmp/canary.bat.
    WriteFile(m_Temp / "tmp" / "canary.bat", "outside");
    WriteFile(m_Temp / "tmp" / "canary.sh", "outside");
    WriteFile(m_Program / "x.bat", "outside too");
    bool found = true;
    // The length argument of 4 keeps the embedded NUL, which the plain literal constructor would
    // stop at. Names with path parts, "..", "." or a NUL find nothing.
    for (const std::wstring& name : std::vector<std::wstring>{L"../../tmp/canary", L"..\\x", L"..", L".", std::wstring(L"pc\0x", 4)})
    {
        auto reply = Reply(name, L"", L"", found);
        EXPECT_FALSE(found);
        EXPECT_TRUE(reply.empty());
    }
    WriteFile(Cmd() / "public.bat", "public");
    // Names that are not plain file names are skipped, yet the public batch script is still
    // served.
    auto reply = Reply(L"../../tmp/canary", L"../x", L"", found);
    ASSERT_TRUE(found);
    EXPECT_EQ(reply[L"STRING2"], L"public");
}

TEST_F(OptionISCSIStore, ClientStatisticsFlagFollowsLoadAndSave)
{
    EXPECT_FALSE(m_Store->m_bDisableClientStats);
    Root()->SetItemData(OPT_DisableClientStats, L"1");
    EXPECT_FALSE(m_Store->m_bDisableClientStats);  // only Load and Save refresh it
    ASSERT_TRUE(m_Store->Save());
    EXPECT_TRUE(m_Store->m_bDisableClientStats);
    // A fresh store loaded from the file shows the flag was saved.
    COptionISCSI reloaded(m_Program);
    ASSERT_TRUE(reloaded.Load());
    EXPECT_TRUE(reloaded.m_bDisableClientStats);
}
