// One personal user: password checks in both forms (CHAP responses computed
// by python3's hashlib as the peer), password changes, the online state and
// its saved record, the personal disk and the status row.
#include "OrvaneDiskAPI/personal/Personal.h"

#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/OrvaneDiskAPI/personal/PersonalFixture.h"

namespace fs = boost::filesystem;

namespace
{

// Turns raw bytes into hex text with CharStr2HexStrA. This lets UTF-8 passwords and the binary
// challenge travel as plain shell arguments, which python's bytes.fromhex reads back.
std::string Hex(const std::string& bytes)
{
    std::string hex;
    CharStr2HexStrA(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), hex);
    return hex;
}

// The responses python3 computes for secrets padded with blanks to 12
// bytes, one line per (password, identifier) pair, one run for all.
std::vector<std::string> PythonCHAP(const std::vector<std::pair<std::wstring, uint8_t>>& cases,
                                    const std::string& challenge)
{
    std::string args;
    // The challenge is the first argument and the cases follow it in pairs: the hex of the UTF-8
    // password, then the decimal identifier. For example, "abc" with identifier 91 adds " 616263
    // 91".
    for (const auto& [password, id] : cases)
        args += " " + Hex(ws2utf8(password)) + " " + std::to_string(id);
    // MD5 runs over the identifier byte, then the padded secret, then the challenge. ljust never
    // shortens, so secrets over 12 bytes go in whole. Each digest prints in lowercase with a "0x"
    // prefix.
    const std::string script = "import hashlib,sys; a=sys.argv[2:]; c=bytes.fromhex(sys.argv[1]); "
                               "[print('0x'+hashlib.md5(bytes([int(a[i+1])])+bytes.fromhex(a[i]).ljust(12,b' ')+c)"
                               ".hexdigest()) for i in range(0,len(a),2)]";
    // One python run serves all cases and its output is split on newlines, so responses[i] belongs
    // to cases[i]. A short output is caught by the size assertion in the test.
    std::istringstream lines(Shell("python3 -c \"" + script + "\" " + Hex(challenge) + args));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);)
        out.push_back(line);
    return out;
}

// Uppercases byte by byte for ASCII comparison. The cast to unsigned char keeps toupper defined
// for UTF-8 bytes above 127.
std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// Members are built in declaration order: the temporary folder first, then the server and the log
// capture, which both take its path. Reordering them would hand those members a folder whose
// object is not yet constructed.
class PersonalTest : public ::testing::Test
{
protected:
    // A user with a record in the settings.
    std::shared_ptr<CPersonal> Added(const std::wstring& name, const std::wstring& password)
    {
        // SaveToOption gives the user a record and an ID in the settings. The add test shows the
        // first user receiving ID 1.
        auto user = std::make_shared<CPersonal>(m_Server);
        user->m_sName = name;
        user->m_sPassword = password;
        EXPECT_TRUE(user->SaveToOption(1, 1, nullptr));
        return user;
    }
    // The user's record as the settings file holds it.
    TreeListItemPtr Saved(uint32_t id)
    {
        // Reads from a freshly loaded store rather than the server's memory, so each test sees
        // what actually reached the file. Holding the store in m_Reread keeps it alive after the
        // call; each call replaces the previous one.
        auto reread = std::make_unique<COptionISCSI>(m_Tmp.path());
        EXPECT_TRUE(reread->Load());
        m_Reread = std::move(reread);
        return m_Reread->GetSubItem(OPTSUB_Personal, id).second;
    }
    // The default of 4u << 20 gives a 4 MiB file in the temporary folder. The wide path is what
    // the tests assign as the personal disk.
    std::wstring MakeImage(const std::string& name, uint64_t bytes = 4u << 20)
    {
        const fs::path path = m_Tmp.path() / name;
        EXPECT_TRUE(CreateBinaryFile(path, static_cast<int64_t>(bytes)));
        return path.wstring();
    }

    CTempDir m_Tmp{"personal"};
    CiSCSIServer m_Server{m_Tmp.path()};
    CLogCapture m_Log{m_Tmp.path()};
    std::unique_ptr<COptionISCSI> m_Reread;
};

TEST_F(PersonalTest, CHAPResponseMatchesPythonForPaddedAndLongSecrets)
{
    // A 16-byte challenge. A second one built with 8 instead of 7 serves below as the wrong
    // challenge.
    const std::string challenge = RandomBytes(16, 7);
    // Eleven and twelve bytes sit on either side of the 12-byte padding. The accented password has
    // 8 characters but 10 UTF-8 bytes, because ä and ö take two bytes each. The last one is longer
    // than 12 bytes, to check it is not cut.
    const std::wstring passwords[] = {L"elevenbytes", L"twelve_bytes", L"p\u00e4ssw\u00f6rd", L"a longer secret of 29 bytes!!"};
    // These assertions pin the byte lengths, so each padding case keeps testing what it claims.
    ASSERT_EQ(ws2utf8(passwords[0]).size(), 11u);
    ASSERT_EQ(ws2utf8(passwords[1]).size(), 12u);
    ASSERT_EQ(ws2utf8(passwords[2]).size(), 10u);
    std::vector<std::pair<std::wstring, uint8_t>> cases;
    for (const std::wstring& password : passwords)
        cases.emplace_back(password, static_cast<uint8_t>(91 * (cases.size() + 1)));
    const std::vector<std::string> responses = PythonCHAP(cases, challenge);
    ASSERT_EQ(responses.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& [password, id] = cases[i];
        const std::string& expected = responses[i];
        // 34 characters are "0x" plus the 32 hex digits of an MD5 digest.
        ASSERT_EQ(expected.size(), 34u) << expected;
        // Python prints lowercase digits, so both sides are uppercased before comparing.
        EXPECT_EQ(Upper(CHAPResponse(password, id, challenge)), Upper(expected));

        CPersonal user(m_Server);
        user.m_sPassword = password;
        // CheckPassword must accept lowercase digits, uppercase digits and an uppercase "0X"
        // prefix alike.
        std::string upperDigits = "0x" + Upper(expected.substr(2));
        for (const std::string& response : {expected, upperDigits, "0X" + expected.substr(2)})
            EXPECT_TRUE(user.CheckPassword(response, true, id, challenge)) << response;
        // A wrong identifier (the cast wraps 255 to 0), a different challenge, or a response cut
        // to 33 characters must each fail.
        EXPECT_FALSE(user.CheckPassword(expected, true, static_cast<uint8_t>(id + 1), challenge));
        EXPECT_FALSE(user.CheckPassword(expected, true, id, RandomBytes(16, 8)));
        EXPECT_FALSE(user.CheckPassword(expected.substr(0, 33), true, id, challenge));

        // Once m_bDisable is set, both the CHAP form and the plain form refuse input that was
        // correct a moment ago.
        user.m_bDisable = 1;
        EXPECT_FALSE(user.CheckPassword(expected, true, id, challenge));
        EXPECT_FALSE(user.CheckPassword(ws2s(password), false, 0, ""));
    }
}

TEST_F(PersonalTest, PlainCheckIgnoresAsciiCaseOnly)
{
    CPersonal user(m_Server);
    user.m_sPassword = L"Secret1";
    struct Case
    {
        const char* given;
        bool pass;
    } cases[] = {{"Secret1", true}, {"sECRET1", true}, {"Secret", false}, {"Secret12", false}, {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(user.CheckPassword(c.given, false, 0, ""), c.pass) << c.given;
    // With no stored password, only an empty answer passes.
    user.m_sPassword.clear();
    EXPECT_TRUE(user.CheckPassword("", false, 0, ""));
    EXPECT_FALSE(user.CheckPassword("x", false, 0, ""));
}

TEST_F(PersonalTest, ChangePasswordChecksTheOldOneAndReportsTheSave)
{
    auto user = Added(L"alice", L"old");
    // Unlike the plain login check, the old password must match exactly, so "OLD" is refused.
    // Setting the same value again is refused as well, and the file still holds "old" afterwards.
    EXPECT_FALSE(user->ChangePassword(L"OLD", L"new"));
    EXPECT_FALSE(user->ChangePassword(L"old", L"old"));
    EXPECT_EQ(Saved(user->m_nID)->GetItemData(CListDataPersonal::kPassword), L"old");
    // A successful change reaches the settings file, as the fresh reload shows.
    EXPECT_TRUE(user->ChangePassword(L"old", L"new"));
    EXPECT_EQ(Saved(user->m_nID)->GetItemData(CListDataPersonal::kPassword), L"new");

    // A user without a settings record: nothing can be saved, and it says so.
    CPersonal stray(m_Server);
    // ID 99 has no record in the settings.
    stray.m_nID = 99;
    stray.m_sPassword = L"a";
    EXPECT_FALSE(stray.ChangePassword(L"a", L"b"));
}

TEST_F(PersonalTest, SaveToOptionAddsWithTheNextFreeIDAndRepliesWithoutPassword)
{
    auto first = Added(L"alice", L"pw-one");
    boost::json::object reply;
    auto second = std::make_shared<CPersonal>(m_Server);
    second->m_sName = L"bob";
    second->m_sPassword = L"pw-two";
    // The reply object is filled only when a pointer is passed; Added passes nullptr.
    ASSERT_TRUE(second->SaveToOption(1, 1, &reply));
    EXPECT_EQ(first->m_nID, 1u);
    EXPECT_EQ(second->m_nID, 2u);
    EXPECT_EQ(reply.at("Name").as_string(), "bob");
    // The reply has no Password member, and the secret text appears nowhere in its serialized
    // form.
    EXPECT_FALSE(reply.contains("Password"));
    EXPECT_EQ(boost::json::serialize(reply).find("pw-two"), std::string::npos);
    // The settings file keeps it: CHAP needs the secret.
    EXPECT_EQ(Saved(2)->GetItemData(CListDataPersonal::kPassword), L"pw-two");
}

TEST_F(PersonalTest, OnlineTwiceCountsOneLoginAndSavesTheAddress)
{
    auto user = Added(L"alice", L"pw");
    // Going online while already online returns false and changes nothing. The login count stays 1
    // and the computer stays 7.
    EXPECT_TRUE(user->SetOnline(1, 0xC0A80A39, 7, nullptr));
    EXPECT_FALSE(user->SetOnline(1, 0x01020304, 8, nullptr));
    EXPECT_EQ(user->m_nLoginTimes, 1u);
    EXPECT_EQ(user->m_nOnlineComputerID, 7u);
    TreeListItemPtr saved = Saved(user->m_nID);
    // The address is saved as dotted text with its highest byte first: 0xC0 becomes 192.
    EXPECT_EQ(saved->GetItemData(CListDataPersonal::kLastLoginIP), L"192.168.10.57");
    EXPECT_EQ(saved->GetItemDataVal(CListDataPersonal::kLoginTimes), 1);
    EXPECT_FALSE(user->SetOnline(0, 0, 0, nullptr));  // no disk: nothing to record
    EXPECT_EQ(user->m_nOnlineComputerID, 0u);
}

TEST_F(PersonalTest, OfflineAfterWritesMovesAnUnchangedFileTimeAndSaves)
{
    auto user = Added(L"alice", L"pw");
    const std::wstring image = MakeImage("alice.img");
    // Starting 5000 seconds back lets the later check, greater than old plus 4000, tell a fresh
    // stamp from the old one.
    const int64_t old = static_cast<int64_t>(std::time(nullptr)) - 5000;
    ASSERT_TRUE(LastWriteTime(WidePath(image), old));
    user->m_DiskStatus.m_sPersonDisk = image;
    // With false, this only records the file's current time into m_tLastWriteTime.
    user->m_DiskStatus.CheckLastWriteTimeOnClose(false);
    ASSERT_EQ(user->m_DiskStatus.m_tLastWriteTime, old);

    // The disk must be open before the writes below.
    ASSERT_TRUE(user->OpenPersonalDisk());
    EXPECT_FALSE(user->OpenPersonalDisk());  // already open
    EXPECT_TRUE(user->m_pDisk->IsOpen());
    ASSERT_TRUE(user->SetOnline(1, 0, 3, nullptr));
    auto block = std::make_shared<CSector4K>();
    block->ClearData(true);
    std::memset(block->GetDataPtrForWrite(), 0x5A, 65536);
    block->m_BlockNum = 1;
    block->m_SectorMap[0] = 0xFF;  // sectors 0-7
    // One 65536-byte block filled with 0x5A. Only the sectors flagged in m_SectorMap[0] are
    // written.
    ASSERT_TRUE(user->m_pDisk->Write(block, 8, nullptr, false));
    user->m_pDisk->WriteEnd(false, nullptr);
    // WriteEnd completes the write, and m_WriteTick shows that a write was counted.
    ASSERT_GT(user->m_pDisk->m_WriteTick.GetCount(), 0);
    // The time did not move, as when the write fell within the recorded second.
    ASSERT_TRUE(LastWriteTime(WidePath(image), old));

    // Going offline closes the disk. Because writes happened while the file time stayed at old, a
    // new time near now is set on the file, kept in m_tLastWriteTime and saved to the record.
    EXPECT_TRUE(user->SetOnline(0, 0, 0, nullptr));
    EXPECT_FALSE(user->m_pDisk->IsOpen());
    EXPECT_GT(user->m_DiskStatus.m_tLastWriteTime, old + 4000);
    EXPECT_EQ(LastWriteTime(WidePath(image)), user->m_DiskStatus.m_tLastWriteTime);
    EXPECT_EQ(Saved(user->m_nID)->GetItemDataVal(CListDataPersonal::kLastWriteTime),
              user->m_DiskStatus.m_tLastWriteTime);
}

TEST_F(PersonalTest, HeldDiskStaysOpenUntilTheLastHolderAndTheUserLeave)
{
    auto user = Added(L"alice", L"pw");
    user->m_DiskStatus.m_sPersonDisk = MakeImage("alice.img");
    // Each HoldDisk opens the disk if needed and raises m_nUseCount.
    auto held = user->HoldDisk();
    ASSERT_TRUE(held);
    ASSERT_TRUE(user->HoldDisk());
    EXPECT_EQ(user->m_DiskStatus.m_nUseCount, 2u);
    user->ReleaseDisk();
    // Close while one hold remains leaves the disk open. Only the last ReleaseDisk closes it.
    user->Close();
    EXPECT_TRUE(held->IsOpen());
    user->ReleaseDisk();
    EXPECT_FALSE(held->IsOpen());
    user->ReleaseDisk();  // not below 0
    EXPECT_EQ(user->m_DiskStatus.m_nUseCount, 0u);

    // A user without a disk path can neither hold nor open a disk.
    CPersonal noDisk(m_Server);
    EXPECT_FALSE(noDisk.HoldDisk());
    EXPECT_FALSE(noDisk.OpenPersonalDisk());
}

TEST_F(PersonalTest, SaveInTheSecondOfLastModifyWritesTheNextSecond)
{
    CPersonal user(m_Server);
    auto record = CListDataPersonal().NewListDataItem();
    user.m_tLastModify = static_cast<int64_t>(std::time(nullptr));
    // Save writes m_tLastModify into the record. When that value is the current second, the next
    // second is written instead.
    user.Save(record);
    const int64_t written = record->GetItemDataVal(CListDataPersonal::kLastModify);
    // Unless the clock moved on in between, the same second gives one more.
    EXPECT_TRUE(written == user.m_tLastModify + 1 || written > user.m_tLastModify) << written;
    // An old stamp such as 1000 is replaced by about the current time.
    user.m_tLastModify = 1000;
    user.Save(record);
    EXPECT_GE(record->GetItemDataVal(CListDataPersonal::kLastModify), static_cast<int64_t>(std::time(nullptr)) - 1);
}

TEST_F(PersonalTest, StatusRowHasTransferMembersOnlyWhileOnline)
{
    auto user = Added(L"alice", L"pw");
    user->m_nTypeID = 4;
    boost::json::array rows;
    // Rows are appended, not replaced. The first call, made offline, adds a five-member row. The
    // second, made online, adds ReadSpeed, ReadSize and WriteSize between LastLoginTime and
    // TypeID. The key strings check member order too.
    user->GetPersonalStatus(rows);
    ASSERT_TRUE(user->SetOnline(1, 0, 1, nullptr));
    user->GetPersonalStatus(rows);
    std::string keys[2];
    for (int i = 0; i < 2; ++i)
        for (const auto& member : rows[i].as_object())
            keys[i] += std::string(member.key()) + ",";
    EXPECT_EQ(keys[0], "ID,Online,LastLoginTime,TypeID,LastModify,");
    EXPECT_EQ(keys[1], "ID,Online,LastLoginTime,ReadSpeed,ReadSize,WriteSize,TypeID,LastModify,");
    EXPECT_EQ(rows[1].at("Online").as_int64(), 1);
    EXPECT_EQ(rows[1].at("WriteSize").as_uint64(), 0u);

    rapidjson::Document document;
    rapidjson::Value array(rapidjson::kArrayType);
    // The rapidjson overload gives the same online row: eight members.
    user->GetPersonalStatus(array, document.GetAllocator());
    ASSERT_EQ(array.Size(), 1u);
    EXPECT_EQ(array[0]["TypeID"].GetUint64(), 4u);
    EXPECT_EQ(array[0].MemberCount(), 8u);

    _userstatus status;
    // SetUserStatus copies the ID and the online flag, and uses the last login time as the online
    // time.
    user->SetUserStatus(&status);
    EXPECT_EQ(status.m_dwID, user->m_nID);
    EXPECT_EQ(status.m_bOnline, 1);
    EXPECT_EQ(status.m_tOnlineTime, user->m_DiskStatus.m_tLastLoginTime);
}

TEST_F(PersonalTest, UserInfoRoundTripLeavesRequestOnlyFieldsOut)
{
    // m_bNewPersonDisk, m_byPersonDiskIndex and m_szPersonDiskCopyFrom go in here but come back
    // zeroed from SetUserInfo.
    _personalinfo in;
    in.m_dwID = 5;
    in.m_dwTypeID = 2;
    in.m_bNewPersonDisk = 1;
    in.m_byPersonDiskIndex = 3;
    in.m_nPersonDiskLetter = 'P';
    in.m_tLastWriteTime = 1234;
    wstringcopy(in.m_szName, 260, L"alice");
    wstringcopy(in.m_szPassword, 260, L"pw");
    wstringcopy(in.m_szPersonDiskCopyFrom, 260, L"sample.vhd");
    CPersonal user(m_Server);
    // The disk path comes from the second argument, not from the info structure. A null info
    // returns false.
    ASSERT_TRUE(user.GetFromUserInfo(&in, MakeImage("alice.img").c_str()));
    EXPECT_FALSE(user.GetFromUserInfo(nullptr, nullptr));
    _personalinfo out;
    // The preset 77 shows that SetUserInfo overwrites the fields rather than leaving them.
    out.m_dwID = 77;
    user.SetUserInfo(&out);
    EXPECT_EQ(out.m_dwSize, 4224u);
    EXPECT_EQ(out.m_dwID, 5u);
    EXPECT_EQ(out.m_dwTypeID, 2u);
    EXPECT_EQ(out.m_nPersonDiskLetter, 'P');
    EXPECT_EQ(out.m_tLastWriteTime, 1234);
    EXPECT_EQ(out.m_bNewPersonDisk, 0);
    EXPECT_EQ(out.m_byPersonDiskIndex, 0);
    EXPECT_EQ(out.m_szPersonDiskCopyFrom[0], 0);
    EXPECT_EQ(std::wstring(out.m_szName), L"alice");
    // m_szPersonDisk holds the image path passed to GetFromUserInfo.
    EXPECT_EQ(std::wstring(out.m_szPersonDisk), (m_Tmp.path() / "alice.img").wstring());
}

}  // namespace
