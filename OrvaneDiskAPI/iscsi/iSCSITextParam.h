// Login and text key negotiation: the table of the 29 keys the target knows,
// the state of each key on one connection (t_paramtype), the value handlers,
// and ProcessReqPDU, which answers the keys of one Login or Text Request in
// the data segment of its response. Also GetiSCSIHostName, which takes an
// initiator name apart into host name, MAC and two IPv4 addresses.
//
// Free functions over a connection's 29 rows; the connection's mutex guards them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CiSCSIPDU;
class CiSCSIConnect;
class CSectorConnectPool;
struct CMac;

constexpr int kConfigParamCount = 29;

// Row numbers of g_config_params.
enum ConfigParamIndex_ : int
{
    PARAM_SessionType = 0,
    PARAM_InitiatorName = 1,
    PARAM_InitiatorAlias = 2,
    PARAM_TargetName = 3,
    PARAM_TargetAddress = 4,
    PARAM_AuthMethod = 5,
    PARAM_TargetPortalGroupTag = 6,
    PARAM_SendTargets = 7,
    PARAM_HeaderDigest = 8,
    PARAM_DataDigest = 9,
    PARAM_MaxRecvDataSegmentLength = 10,
    PARAM_DefaultTime2Wait = 11,
    PARAM_DefaultTime2Retain = 12,
    PARAM_ErrorRecoveryLevel = 13,
    PARAM_InitialR2T = 14,
    PARAM_ImmediateData = 15,
    PARAM_MaxBurstLength = 16,
    PARAM_FirstBurstLength = 17,
    PARAM_MaxConnections = 18,
    PARAM_DataPDUInOrder = 19,
    PARAM_DataSequenceInOrder = 20,
    PARAM_MaxOutstandingR2T = 21,
    PARAM_OFMarker = 22,
    PARAM_IFMarker = 23,
    PARAM_CHAP_A = 24,
    PARAM_CHAP_I = 25,
    PARAM_CHAP_C = 26,
    PARAM_CHAP_N = 27,
    PARAM_CHAP_R = 28,
};

// Stage mask bits: where a key is accepted, and the once-only mark. The
// connection's stage takes the same values 1, 2 and 4.
enum ParamStage_ : uint8_t
{
    PARAM_STAGE_SECURITY = 0x01,
    PARAM_STAGE_OPERATIONAL = 0x02,
    PARAM_STAGE_FULL_FEATURE = 0x04,
    PARAM_ONCE = 0x08,
};

// Flag bits of t_paramtype.
enum ParamFlag_ : uint8_t
{
    PARAM_FLAG_ANSWERED = 0x01,
    PARAM_FLAG_RECEIVED = 0x02,
    PARAM_FLAG_OWED = 0x04,      // an answer did not fit
    PARAM_FLAG_EXPECTED = 0x08,  // the initiator is to send it
};

// Session types and the values of AuthMethod.
constexpr uint32_t kSessionNormal = 0;
constexpr uint32_t kSessionDiscovery = 1;
constexpr uint32_t kAuthCHAP = 16;
constexpr uint32_t kAuthNone = 32;
constexpr uint32_t kCHAPMD5 = 5;
constexpr uint32_t kCHAPChallengeBytes = 16;

// The state of one key on one connection.
struct t_paramtype
{
    uint8_t flags = 0;
    uint32_t offered = 0;  // the initiator's number, set by the number handlers
    uint32_t value = 0;    // the current value
    std::string text;
};

// A value handler appends nothing, one answer line ("key=value"), or several
// lines each ending with a line feed.
using ParamHandler = void (*)(t_paramtype* rows, int index, const std::string& value, std::string& answer);

struct ISCSI_CONFIG_PARAM_
{
    const char* key;
    uint8_t mask;
    uint8_t flags;
    uint32_t value;
    ParamHandler handler;
};
extern const ISCSI_CONFIG_PARAM_ g_config_params[kConfigParamCount];

struct t_paramlist
{
    uint8_t value;
    const char* text;
};
extern const t_paramlist t_yesnotypes[2];
extern const t_paramlist t_digesttypes[2];
extern const t_paramlist t_sessiontypes[2];
extern const t_paramlist t_authmethods[6];

// Every row to its initial flags and default, offered 0, text empty; only for count 29.
void SetConfigDefault(t_paramtype* rows, int count);
// Exact, case-sensitive; -1 when unknown.
int GetConfigParamID(const std::string& key);
int GetParamListID(const std::string& text, const t_paramlist* list, int count);
// An optional "+" or "-" and decimal digits, nothing else, within 32 bits;
// "-n" gives -n modulo 2^32. False (out untouched) otherwise.
bool StringToDword(const std::string& text, uint32_t& out);

// "key=value" with the row's value in signed decimal, its text, or a word.
std::string responsevalue(int index, const t_paramtype* rows);
std::string responsestring(int index, const t_paramtype* rows);
std::string responsechar(int index, const char* word);

// The value handlers of g_config_params.
void ProcessSessionType(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessStringValue(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessTargetName(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessAuthMethod(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessSendTargets(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessDigestType(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessMaxRecvDataSegmentLengthType(t_paramtype* rows, int index, const std::string& value,
                                         std::string& answer);
void ProcessTime2Wait(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessTime2Retain(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessErrorLevel(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessInitialr2t(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessImmediatedata(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessMaxburstlength(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessFirstburstlength(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessMaxconnections(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessDatapduinorder(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessDatasequenceinorder(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessMaxoutstandingr2t(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessYesNoValue(t_paramtype* rows, int index, const std::string& value, std::string& answer);
void ProcessCHAPwithMD5(t_paramtype* rows, int index, const std::string& value, std::string& answer);

// Bytes of the answer area of a Login or Text Response.
constexpr uint32_t kAnswerAreaSize = 4096;

// Negotiates every key of the request into a new 4096-byte data segment of
// the response, with the keys accepted in `stage` (1, 2 or 4); the
// response's DataSegmentLength becomes the bytes written. False only when
// the response's data block could not be had.
bool ProcessReqPDU(CiSCSIPDU& request, CiSCSIPDU& response, t_paramtype* rows, uint8_t stage,
                   const std::shared_ptr<CSectorConnectPool>& pool);
// The same with the connection's rows, stage and sector pool.
bool ProcessReqPDU(CiSCSIPDU& request, CiSCSIPDU& response, CiSCSIConnect& connection);

// Host name of an initiator name "...:host-MAC-address-address" (the part
// after the last ':', every "-S-" removed); MAC and addresses (host order)
// where present and well formed. Each output may be null.
std::wstring GetiSCSIHostName(const std::wstring& name, CMac* mac, uint32_t* firstIP, uint32_t* secondIP);
