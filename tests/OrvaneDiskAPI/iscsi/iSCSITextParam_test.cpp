// Login and text key negotiation: answers per key and stage, once-keys, the
// answer area's limit, CHAP, SendTargets, number parsing and the parts of an
// initiator name.
#include "OrvaneDiskAPI/iscsi/iSCSITextParam.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "OrvaneDiskAPI/iscsi/iSCSIPDU.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/Sector4KPool.h"

namespace
{
// Builds login data as key=value strings, each ending in a NUL, in the order given.
std::string Keys(std::initializer_list<std::string> pairs)
{
    std::string data;
    for (const std::string& pair : pairs)
        data += pair + '\0';
    return data;
}

// SetUp fills every row with its default, then sets the target name and address that SendTargets
// answers are built from.
class Negotiation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetConfigDefault(m_Rows, kConfigParamCount);
        m_Rows[PARAM_TargetName].text = "iqn.2005-02.test:disk";
        m_Rows[PARAM_TargetAddress].text = "10.0.0.1:3260,1";
    }

    // The answer strings of one request carrying `data`, each without its NUL.
    std::vector<std::string> Answer(const std::string& data, uint8_t stage, uint32_t* length = nullptr)
    {
        // The request data buffer comes from the shared pool and is sized to the data. Empty data
        // skips the copy because there is nothing to place.
        CiSCSIPDU request;
        EXPECT_TRUE(request.CreateDataBuffer(static_cast<uint32_t>(data.size()), m_Pool, 0));
        if (!data.empty())
            std::memcpy(request.GetDataBuffer(false).first, data.data(), data.size());
        CiSCSIPDU response;
        // ProcessReqPDU reads the request's keys in the given stage, updates m_Rows and writes the
        // answers into response.
        EXPECT_TRUE(ProcessReqPDU(request, response, m_Rows, stage, m_Pool));
        const uint32_t n = response.GetDataLength();
        if (length)
            *length = n;
        std::vector<std::string> out;
        // Returning here keeps the checks below from reading area[n - 1] when n is 0.
        if (n == 0)
            return out;
        auto [area, size] = response.GetDataBuffer(true);
        // The buffer must cover the padded length. Every byte from n up to that length must be
        // zero.
        EXPECT_GE(size, iscsi_bhs::PaddedLength(n));
        EXPECT_EQ(area[n - 1], 0) << "every answer ends with a NUL";
        for (uint32_t i = n; i < iscsi_bhs::PaddedLength(n); ++i)
            EXPECT_EQ(area[i], 0) << "pad byte " << i;
        std::string text(reinterpret_cast<const char*>(area), n);
        // The last byte is a NUL, so find never returns npos inside this loop.
        for (size_t at = 0; at < text.size();)
        {
            const size_t nul = text.find('\0', at);
            out.push_back(text.substr(at, nul - at));
            at = nul + 1;
        }
        return out;
    }

    // Per-connection negotiation state: value, text and flags for each key. Every call to SetUp
    // resets all of it.
    t_paramtype m_Rows[kConfigParamCount];
    // One pool serves every request and response the fixture makes.
    std::shared_ptr<CSectorConnectPool> m_Pool =
        std::make_shared<CSectorConnectPool>(std::make_shared<CSector4KPool>());
};

TEST_F(Negotiation, EachKeyGetsItsAnswerInItsStage)
{
    struct Case
    {
        std::string offered;
        std::string answer;  // empty: no answer
        int row;
        uint32_t valueAfter;
    };
    // Examples from the cases: MaxBurstLength=1048576 gets the held 262144, while 511 is rejected
    // and the value stays 262144. DefaultTime2Retain=60 answers the lower 20, and 3601 is
    // rejected. Values are case-sensitive ("yes", "discovery") and decimal only ("0x10", " 2").
    // DataPDUInOrder=No is answered Yes. HeaderDigest picks None from a list. SessionType=Normal
    // is answered with the portal group tag instead of an echo. A text without '=' is dropped
    // without an answer.
    const std::vector<Case> cases = {
        {"MaxBurstLength=511", "MaxBurstLength=Reject", PARAM_MaxBurstLength, 262144},
        {"MaxBurstLength=131072", "MaxBurstLength=131072", PARAM_MaxBurstLength, 131072},
        {"MaxBurstLength=1048576", "MaxBurstLength=262144", PARAM_MaxBurstLength, 262144},
        {"DefaultTime2Wait=2", "DefaultTime2Wait=2", PARAM_DefaultTime2Wait, 2},
        {"DefaultTime2Retain=60", "DefaultTime2Retain=20", PARAM_DefaultTime2Retain, 20},
        {"DefaultTime2Retain=3601", "DefaultTime2Retain=Reject", PARAM_DefaultTime2Retain, 20},
        {"ErrorRecoveryLevel=3", "ErrorRecoveryLevel=Reject", PARAM_ErrorRecoveryLevel, 0},
        {"ImmediateData=No", "ImmediateData=No", PARAM_ImmediateData, 0},
        {"InitialR2T=Yes", "InitialR2T=Yes", PARAM_InitialR2T, 1},
        {"InitialR2T=yes", "InitialR2T=Reject", PARAM_InitialR2T, 0},
        {"DataPDUInOrder=No", "DataPDUInOrder=Yes", PARAM_DataPDUInOrder, 1},
        {"DataSequenceInOrder=No", "DataSequenceInOrder=Yes", PARAM_DataSequenceInOrder, 1},
        {"MaxConnections=0x10", "MaxConnections=Reject", PARAM_MaxConnections, 1},
        {"MaxConnections= 2", "MaxConnections=Reject", PARAM_MaxConnections, 1},
        {"MaxConnections=0", "MaxConnections=Reject", PARAM_MaxConnections, 1},
        {"MaxRecvDataSegmentLength=8192", "MaxRecvDataSegmentLength=262144", PARAM_MaxRecvDataSegmentLength, 8192},
        {"MaxRecvDataSegmentLength=0", "MaxRecvDataSegmentLength=Reject", PARAM_MaxRecvDataSegmentLength, 262144},
        {"MaxRecvDataSegmentLength=511", "MaxRecvDataSegmentLength=Reject", PARAM_MaxRecvDataSegmentLength, 262144},
        {"MaxRecvDataSegmentLength=16777216", "MaxRecvDataSegmentLength=Reject", PARAM_MaxRecvDataSegmentLength,
         262144},
        {"MaxRecvDataSegmentLength=16777215", "MaxRecvDataSegmentLength=262144", PARAM_MaxRecvDataSegmentLength,
         16777215},
        {"AuthMethod=None,CHAP", "AuthMethod=CHAP", PARAM_AuthMethod, kAuthCHAP},
        {"AuthMethod=None", "AuthMethod=None", PARAM_AuthMethod, kAuthNone},
        {"AuthMethod=None,Foo", "AuthMethod=NotUnderstood", PARAM_AuthMethod, kAuthNone},
        {"AuthMethod=SRP", "AuthMethod=Reject", PARAM_AuthMethod, kAuthNone},
        {"HeaderDigest=CRC32C", "HeaderDigest=Reject", PARAM_HeaderDigest, 1},
        {"HeaderDigest=CRC32C,None", "HeaderDigest=None", PARAM_HeaderDigest, 1},
        {"SessionType=Normal", "TargetPortalGroupTag=1", PARAM_SessionType, kSessionNormal},
        {"SessionType=Discovery", "", PARAM_SessionType, kSessionDiscovery},
        {"SessionType=discovery", "SessionType=Reject", PARAM_SessionType, kSessionNormal},
        {"OFMarker=Yes", "", PARAM_OFMarker, 1},
        {"TargetAddress=1.2.3.4:3260,1", "", PARAM_TargetAddress, 0},
        {"TargetPortalGroupTag=7", "", PARAM_TargetPortalGroupTag, 1},
        {"CHAP_I=7", "CHAP_I=Reject", PARAM_CHAP_I, 0},
        {"OtherKey=1", "OtherKey=NotUnderstood", -1, 0},
        {"no equals sign", "", -1, 0},
    };
    for (const Case& c : cases)
    {
        // The framework runs SetUp once per test, so each case calls it again to start from
        // default rows.
        SetUp();
        const std::vector<std::string> got = Answer(Keys({c.offered}), PARAM_STAGE_OPERATIONAL);
        EXPECT_EQ(got, c.answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.answer})
            << c.offered;
        // A row of -1 marks a key with no row of its own, so there is no value or flag to check.
        if (c.row >= 0)
        {
            EXPECT_EQ(m_Rows[c.row].value, c.valueAfter) << c.offered;
            EXPECT_TRUE(m_Rows[c.row].flags & PARAM_FLAG_RECEIVED) << c.offered;
        }
    }
}

// This key's answer carries the value held before the offer. The first offer is answered with the
// default 262144 and stores 8192. The second offer, taken even in the full-feature stage, is
// answered with 8192 and stores 65536.
TEST_F(Negotiation, MaxRecvDataSegmentLengthAnswersTheValueItHeldBefore)
{
    EXPECT_EQ(Answer(Keys({"MaxRecvDataSegmentLength=8192"}), PARAM_STAGE_OPERATIONAL),
              std::vector<std::string>{"MaxRecvDataSegmentLength=262144"});
    EXPECT_EQ(Answer(Keys({"MaxRecvDataSegmentLength=65536"}), PARAM_STAGE_FULL_FEATURE),
              std::vector<std::string>{"MaxRecvDataSegmentLength=8192"});
    EXPECT_EQ(m_Rows[PARAM_MaxRecvDataSegmentLength].value, 65536u);
}

TEST_F(Negotiation, OnceKeysAreRefusedOnEveryLaterAppearance)
{
    // A second SessionType within the same PDU is already a repeat and is rejected.
    EXPECT_EQ(Answer(Keys({"SessionType=Normal", "SessionType=Normal"}), PARAM_STAGE_SECURITY),
              (std::vector<std::string>{"TargetPortalGroupTag=1", "SessionType=Reject"}));
    // A once-key answered in an earlier PDU, even in the wrong stage, stays used.
    EXPECT_EQ(Answer(Keys({"DefaultTime2Wait=5"}), PARAM_STAGE_FULL_FEATURE),
              std::vector<std::string>{"DefaultTime2Wait=Irrelevant"});
    EXPECT_EQ(Answer(Keys({"DefaultTime2Wait=5"}), PARAM_STAGE_OPERATIONAL),
              std::vector<std::string>{"DefaultTime2Wait=Reject"});
    // Neither offer of 5 was taken: the first was out of stage and the second came after the key
    // was used.
    EXPECT_EQ(m_Rows[PARAM_DefaultTime2Wait].value, 0u);
    // Keys without the once mark may come again.
    EXPECT_EQ(Answer(Keys({"HeaderDigest=None", "HeaderDigest=None"}), PARAM_STAGE_OPERATIONAL),
              (std::vector<std::string>{"HeaderDigest=None", "HeaderDigest=None"}));
}

TEST_F(Negotiation, SendTargetsOnlyInTheFullFeaturePhase)
{
    // Before the full-feature stage, SendTargets gets Irrelevant.
    EXPECT_EQ(Answer(Keys({"SendTargets=All"}), PARAM_STAGE_SECURITY),
              std::vector<std::string>{"SendTargets=Irrelevant"});
    EXPECT_EQ(Answer(Keys({"SendTargets=All"}), PARAM_STAGE_FULL_FEATURE),
              (std::vector<std::string>{"TargetName=iqn.2005-02.test:disk", "TargetAddress=10.0.0.1:3260,1"}));
    // A specific target name, rather than All, gets no answer at all.
    EXPECT_TRUE(Answer(Keys({"SendTargets=iqn.other"}), PARAM_STAGE_FULL_FEATURE).empty());
    // Operational keys after login are out of place.
    EXPECT_EQ(Answer(Keys({"MaxBurstLength=4096"}), PARAM_STAGE_FULL_FEATURE),
              std::vector<std::string>{"MaxBurstLength=Irrelevant"});
}

TEST_F(Negotiation, SendTargetsNamesTheServerAddressTheInitiatorNameCarries)
{
    Answer(Keys({"InitiatorName=iqn.2010-04.org.ipxe:pc07-0A1B2C3D4E5F-192.168.10.57-192.168.10.2"}),
           PARAM_STAGE_SECURITY);
    EXPECT_EQ(Answer(Keys({"SendTargets=All"}), PARAM_STAGE_FULL_FEATURE),
              (std::vector<std::string>{"TargetName=iqn.2005-02.test:disk", "TargetAddress=192.168.10.2:3260,1"}));
}

TEST_F(Negotiation, EmptyOrNulLedDataGivesAnEmptyAnswer)
{
    // The lengths are preset to 99 so the zero checks prove the response length was written.
    uint32_t length = 99;
    EXPECT_TRUE(Answer("", PARAM_STAGE_SECURITY, &length).empty());
    EXPECT_EQ(length, 0u);
    length = 99;
    // 20 bytes: a NUL, the 18 characters of SessionType=Normal and a NUL. A NUL in front stops the
    // parse, so the key is never read and its RECEIVED flag stays clear.
    EXPECT_TRUE(Answer(std::string("\0SessionType=Normal\0", 20), PARAM_STAGE_SECURITY, &length).empty());
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(m_Rows[PARAM_SessionType].flags & PARAM_FLAG_RECEIVED);
}

TEST_F(Negotiation, KeysRunToTheEndOfTheDataAndSkipRunsOfNul)
{
    // 17 + 3 + 15 = 35 bytes. The NUL run between the keys is skipped, and the last key is read up
    // to the end of the data without a NUL of its own.
    const std::string data = std::string("HeaderDigest=None\0\0\0DataDigest=None", 35);
    EXPECT_EQ(Answer(data, PARAM_STAGE_SECURITY),
              (std::vector<std::string>{"HeaderDigest=None", "DataDigest=None"}));
}

TEST_F(Negotiation, AnswersBeyondTheAreaAreDroppedAndMarkedOwed)
{
    // 150 unknown keys ask for 45 bytes of answer each: 91 fit, with one byte left over.
    std::string data;
    for (int i = 0; i < 150; ++i)
        data += "X" + std::string(25, char('a' + i % 26)) + std::to_string(1000 + i) + "=1" + '\0';
    data += "DataDigest=None" + std::string(1, '\0');
    uint32_t length = 0;
    const std::vector<std::string> got = Answer(data, PARAM_STAGE_SECURITY, &length);
    EXPECT_EQ(length, 91u * 45);
    EXPECT_EQ(got.size(), 91u);
    // DataDigest comes after all 150 unknown keys, so its answer finds no room. It is marked owed
    // rather than answered.
    EXPECT_TRUE(m_Rows[PARAM_DataDigest].flags & PARAM_FLAG_OWED);
    EXPECT_FALSE(m_Rows[PARAM_DataDigest].flags & PARAM_FLAG_ANSWERED);
    EXPECT_EQ(m_Rows[PARAM_DataDigest].value, 1u);  // negotiated all the same
}

TEST_F(Negotiation, ChapAlgorithmBringsIdentifierAndAFreshChallenge)
{
    // Algorithm 7 alone is rejected, and the list "5,7" is rejected too. SetUp resets the rows
    // between these tries.
    EXPECT_EQ(Answer(Keys({"CHAP_A=7"}), PARAM_STAGE_SECURITY), std::vector<std::string>{"CHAP_A=Reject"});
    SetUp();
    EXPECT_EQ(Answer(Keys({"CHAP_A=5,7"}), PARAM_STAGE_SECURITY), std::vector<std::string>{"CHAP_A=Reject"});
    SetUp();
    const std::vector<std::string> got = Answer(Keys({"CHAP_A=5"}), PARAM_STAGE_SECURITY);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "CHAP_A=5");
    EXPECT_EQ(got[1], "CHAP_I=" + std::to_string(m_Rows[PARAM_CHAP_I].value));
    EXPECT_LE(m_Rows[PARAM_CHAP_I].value, 255u);
    // "CHAP_C=0x" is 7 + 2 characters, followed by 32 hex digits, 41 in all.
    ASSERT_EQ(got[2].size(), 7u + 2 + 32) << got[2];
    EXPECT_EQ(got[2].substr(0, 9), "CHAP_C=0x");
    EXPECT_EQ(got[2].find_first_not_of("0123456789ABCDEFabcdef", 9), std::string::npos) << got[2];
    const std::string first = m_Rows[PARAM_CHAP_C].text;
    // Once per connection; the next connection gets another challenge.
    EXPECT_EQ(Answer(Keys({"CHAP_A=5"}), PARAM_STAGE_SECURITY), std::vector<std::string>{"CHAP_A=Reject"});
    SetUp();
    Answer(Keys({"CHAP_A=5"}), PARAM_STAGE_SECURITY);
    // A new connection after SetUp must get a challenge text different from the first.
    EXPECT_NE(m_Rows[PARAM_CHAP_C].text, first);

    // The name and response are stored in their rows as given, with no answer sent back.
    EXPECT_TRUE(Answer(Keys({"CHAP_N=alice", "CHAP_R=0x0011"}), PARAM_STAGE_SECURITY).empty());
    EXPECT_EQ(m_Rows[PARAM_CHAP_N].text, "alice");
    EXPECT_EQ(m_Rows[PARAM_CHAP_R].text, "0x0011");
    EXPECT_TRUE(m_Rows[PARAM_CHAP_R].flags & PARAM_FLAG_RECEIVED);
}

TEST_F(Negotiation, DiscoveryNoLongerExpectsATargetName)
{
    // The default rows expect a target name. Declaring a discovery session clears that
    // expectation.
    EXPECT_TRUE(m_Rows[PARAM_TargetName].flags & PARAM_FLAG_EXPECTED);
    EXPECT_TRUE(Answer(Keys({"SessionType=Discovery"}), PARAM_STAGE_SECURITY).empty());
    EXPECT_FALSE(m_Rows[PARAM_TargetName].flags & PARAM_FLAG_EXPECTED);
}

TEST(StringToDword, DecimalWithinThirtyTwoBitsOnly)
{
    struct Case
    {
        const char* text;
        bool ok;
        uint32_t value;
    };
    // Rules shown by the cases: one optional sign, and "-1" wraps to 4294967295. Leading zeros are
    // accepted. Spaces, hex, exponents, an empty text, a lone sign and anything above 4294967295
    // are refused.
    const Case cases[] = {{"0", true, 0},           {"4294967295", true, 4294967295u},
                          {"-1", true, 4294967295u}, {"+5", true, 5},
                          {"-0", true, 0},           {"007", true, 7},
                          {"4294967296", false, 0},  {"99999999999999999999", false, 0},
                          {"", false, 0},            {"+", false, 0},
                          {"--1", false, 0},         {"1 ", false, 0},
                          {" 1", false, 0},          {"0x10", false, 0},
                          {"1e3", false, 0}};
    for (const Case& c : cases)
    {
        uint32_t out = 12345;
        EXPECT_EQ(StringToDword(c.text, out), c.ok) << c.text;
        // 12345 is a sentinel: a refused text must leave out untouched.
        EXPECT_EQ(out, c.ok ? c.value : 12345u) << c.text;
    }
}

TEST(InitiatorName, HostMacAndAddressesComeFromTheLastPart)
{
    struct Case
    {
        const wchar_t* name;
        const wchar_t* host;
        const wchar_t* mac;
        const char* first;
        const char* second;
    };
    // After the last ':' the name is split at '-' into host, MAC, first address and second
    // address. A part that is not valid, such as a MAC of 11 hex digits or "not.an.ip", leaves its
    // field empty or 0, and the fields after it keep their positions. "-S-" and "-s-" markers are
    // removed first.
    const Case cases[] = {
        {L"iqn.2010-04.org.ipxe:pc07-0A1B2C3D4E5F-192.168.10.57-192.168.10.2", L"pc07", L"0A:1B:2C:3D:4E:5F",
         "192.168.10.57", "192.168.10.2"},
        {L"iqn.x:pc07-S-", L"pc07", L"", "0.0.0.0", "0.0.0.0"},
        {L"iqn.x:pc07-s--0A1B2C3D4E5F", L"pc07", L"0A:1B:2C:3D:4E:5F", "0.0.0.0", "0.0.0.0"},
        // Markers side by side go in one pass; one made by a removal stays.
        {L"iqn.x:pc07-S--S--0A1B2C3D4E5F", L"pc07", L"0A:1B:2C:3D:4E:5F", "0.0.0.0", "0.0.0.0"},
        {L"iqn.x:pc07--S-S-0A1B2C3D4E5F", L"pc07", L"", "0.0.0.0", "0.0.0.0"},
        {L"pc07", L"pc07", L"", "0.0.0.0", "0.0.0.0"},
        {L"a:b:pc08-0A1B2C3D4E5-1.2.3.4", L"pc08", L"", "1.2.3.4", "0.0.0.0"},
        {L"iqn.x:pc09--not.an.ip-10.0.0.9", L"pc09", L"", "0.0.0.0", "10.0.0.9"},
        {L"iqn.x:", L"", L"", "0.0.0.0", "0.0.0.0"},
    };
    for (const Case& c : cases)
    {
        CMac mac;
        uint32_t first = 0;
        uint32_t second = 0;
        EXPECT_EQ(GetiSCSIHostName(c.name, &mac, &first, &second), c.host) << c.name;
        EXPECT_EQ(mac2wstring(mac), c.mac) << c.name;
        EXPECT_EQ(ip2string(boost::asio::ip::address_v4(first)), c.first) << c.name;
        EXPECT_EQ(ip2string(boost::asio::ip::address_v4(second)), c.second) << c.name;
    }
    // Null output pointers are allowed, and only the host name is returned.
    EXPECT_EQ(GetiSCSIHostName(L"iqn.x:pc07-0A1B2C3D4E5F", nullptr, nullptr, nullptr), L"pc07");
}
}  // namespace
