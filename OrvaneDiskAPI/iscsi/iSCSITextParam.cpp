/*
 * Answers the text keys of an iSCSI Login or Text Request. ProcessReqPDU splits the request's data
 * segment into NUL-ended key=value pairs and looks each key up in g_config_params. It checks the
 * once-only and stage masks, then calls the key's handler, which updates that key's row in the
 * connection's t_paramtype array and may build an answer. Answers are packed as NUL-separated
 * pairs into a fixed area of the response, whose DataSegmentLength is then set. SetConfigDefault
 * must seed the rows before the first request, because handlers combine each offer with the row's
 * current value and flags persist across PDUs.
 */
#include "OrvaneDiskAPI/iscsi/iSCSITextParam.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <vector>

#include <openssl/rand.h>

#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/iscsi/iSCSIPDU.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringformat.h"

// Each entry gives the key, its stage mask (with PARAM_ONCE), initial flags, default value and
// handler. The order must match ConfigParamIndex_, because rows are addressed both by those
// constants and by position. A null handler means the key is accepted but draws no answer and
// never gets PARAM_FLAG_ANSWERED.
const ISCSI_CONFIG_PARAM_ g_config_params[kConfigParamCount] = {
    {"SessionType", 0x5b, 0, kSessionNormal, ProcessSessionType},
    {"InitiatorName", 0x5b, PARAM_FLAG_EXPECTED, 0, ProcessStringValue},
    {"InitiatorAlias", 0x5b, 0, 0, ProcessStringValue},
    {"TargetName", 0x57, PARAM_FLAG_EXPECTED, 0, ProcessTargetName},
    {"TargetAddress", 0x57, 0, 0, nullptr},
    {"AuthMethod", 0x23, PARAM_FLAG_EXPECTED, kAuthNone, ProcessAuthMethod},
    {"TargetPortalGroupTag", 0x43, PARAM_FLAG_OWED, 1, nullptr},
    {"SendTargets", 0x04, 0, 0, ProcessSendTargets},
    {"HeaderDigest", 0x23, 0, 1, ProcessDigestType},
    {"DataDigest", 0x23, 0, 1, ProcessDigestType},
    {"MaxRecvDataSegmentLength", 0x67, 0, 262144, ProcessMaxRecvDataSegmentLengthType},
    {"DefaultTime2Wait", 0x5b, 0, 0, ProcessTime2Wait},
    {"DefaultTime2Retain", 0x5b, 0, 20, ProcessTime2Retain},
    {"ErrorRecoveryLevel", 0x5b, 0, 0, ProcessErrorLevel},
    {"InitialR2T", 0x5b, 0, 0, ProcessInitialr2t},
    {"ImmediateData", 0x5b, 0, 1, ProcessImmediatedata},
    {"MaxBurstLength", 0x5b, 0, 262144, ProcessMaxburstlength},
    {"FirstBurstLength", 0x5b, 0, 65536, ProcessFirstburstlength},
    {"MaxConnections", 0x5b, 0, 1, ProcessMaxconnections},
    {"DataPDUInOrder", 0x5b, 0, 1, ProcessDatapduinorder},
    {"DataSequenceInOrder", 0x5b, 0, 1, ProcessDatasequenceinorder},
    {"MaxOutstandingR2T", 0x5b, 0, 1, ProcessMaxoutstandingr2t},
    {"OFMarker", 0x6b, 0, 0, ProcessYesNoValue},
    {"IFMarker", 0x6b, 0, 0, ProcessYesNoValue},
    {"CHAP_A", 0x2b, 0, kCHAPMD5, ProcessCHAPwithMD5},
    {"CHAP_I", 0x2b, 0, 0, ProcessCHAPwithMD5},
    {"CHAP_C", 0x2b, 0, 0, ProcessCHAPwithMD5},
    {"CHAP_N", 0x2b, 0, 0, ProcessCHAPwithMD5},
    {"CHAP_R", 0x2b, 0, 0, ProcessCHAPwithMD5},
};

// Word lists matched exactly by GetParamListID. The auth and digest values are single bits, so
// MultiSelectValues can OR several offered items into one row value.
const t_paramlist t_yesnotypes[2] = {{0, "No"}, {1, "Yes"}};
const t_paramlist t_digesttypes[2] = {{1, "None"}, {2, "CRC32C"}};
const t_paramlist t_sessiontypes[2] = {{0, "Normal"}, {1, "Discovery"}};
const t_paramlist t_authmethods[6] = {{1, "KRB5"}, {2, "SPKM1"}, {4, "SPKM2"},
                                      {8, "SRP"},  {16, "CHAP"}, {32, "None"}};

namespace
{
// Fixed answer words that handlers and ProcessReqPDU put after "key=".
constexpr char kReject[] = "Reject";
constexpr char kNotUnderstood[] = "NotUnderstood";
constexpr char kIrrelevant[] = "Irrelevant";
// SendTargets names this port whatever the listener's setting.
constexpr int kSendTargetsPort = 3260;

// The element count comes from the array type itself, so a call site cannot pass a count that
// disagrees with the list.
template <size_t N>
constexpr int Count(const t_paramlist (&)[N])
{
    return static_cast<int>(N);
}

// The bounds of the number keys (MaxRecvDataSegmentLength has its own handler).
void ProcessNumber(t_paramtype* rows, int index, const std::string& value, std::string& answer, bool takeLarger,
                   uint32_t low, uint32_t high)
{
    // A non-numeric or out-of-range offer is rejected and leaves the row untouched. A negative
    // offer wraps to a large number and fails the upper bound; for example "-1" becomes
    // 4294967295.
    uint32_t offered = 0;
    if (!StringToDword(value, offered) || offered < low || offered > high)
    {
        answer = responsechar(index, kReject);
        return;
    }
    t_paramtype& row = rows[index];
    row.offered = offered;
    // With MaxBurstLength at its default 262144 and an offer of 65536, takeLarger false keeps
    // 65536, answered as MaxBurstLength=65536. Because the offer is combined with the current
    // value, repeated offers can only move it one way.
    row.value = takeLarger ? std::max(row.value, offered) : std::min(row.value, offered);
    answer = responsevalue(index, rows);
}

// With useOr, the result is Yes if either side says Yes; otherwise it is Yes only if both do. For
// example, ImmediateData at default 1 with an offer of No becomes 0, and later Yes offers cannot
// raise it.
void ProcessYesNo(t_paramtype* rows, int index, const std::string& value, std::string& answer, bool useOr)
{
    const int id = GetParamListID(value, t_yesnotypes, Count(t_yesnotypes));
    if (id < 0)
    {
        answer = responsechar(index, kReject);
        return;
    }
    t_paramtype& row = rows[index];
    row.offered = t_yesnotypes[id].value;
    row.value = useOr ? (row.value | row.offered) : (row.value & row.offered);
    answer = responsechar(index, row.value ? "Yes" : "No");
}

// Empty items are dropped, so "CHAP,,None," gives CHAP and None, and an empty string gives no
// items. The <= bound takes a last item with no trailing comma; start then passes size and ends
// the loop.
std::vector<std::string> SplitValues(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size())
    {
        const size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start)
            items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// Chooses from the offered list by the target's own order: the preferred
// item alone when offered, else every allowed item offered.
void MultiSelectValues(t_paramtype* rows, int index, const std::string& offered, std::string& answer,
                       const t_paramlist* list, int count, uint32_t allowed, uint32_t preferred)
{
    // The row's text is moved aside while it collects unknown items, then restored, so the stored
    // text never keeps the initiator's unknown words.
    t_paramtype& row = rows[index];
    const uint32_t keptValue = row.value;
    std::string keptText = std::move(row.text);
    row.value = 0;
    row.text.clear();
    for (const std::string& item : SplitValues(offered))
    {
        const int id = GetParamListID(item, list, count);
        if (id >= 0)
        {
            row.value |= list[id].value;
        }
        else
        {
            if (!row.text.empty())
                row.text += ',';
            row.text += item;
        }
    }
    // A single unknown item makes the whole offer NotUnderstood, with the row value restored.
    const uint32_t offeredBits = row.value;
    const bool unknown = !row.text.empty();
    row.text = std::move(keptText);
    if (unknown)
    {
        row.value = keptValue;
        answer = responsechar(index, kNotUnderstood);
        return;
    }
    // The list is walked in its own order, not the offer's. Allowed bits are ORed onto the kept
    // value until the preferred bit is met, which then replaces everything. For example,
    // AuthMethod "None,CHAP" gives CHAP (16), while "SRP,None" gives None and ORs 32 onto the kept
    // value.
    uint32_t result = keptValue;
    std::string chosen;
    for (int i = 0; i < count; ++i)
    {
        const uint32_t bit = list[i].value;
        if (!(offeredBits & bit) || !(allowed & bit))
            continue;
        if (bit == preferred)
        {
            chosen = list[i].text;
            result = bit;
            break;
        }
        if (!chosen.empty())
            chosen += ',';
        chosen += list[i].text;
        result |= bit;
    }
    // No allowed item was offered, so the answer is Reject and the row keeps its earlier value.
    if (chosen.empty())
    {
        row.value = keptValue;
        answer = responsechar(index, kReject);
        return;
    }
    row.value = result;
    answer = responsechar(index, chosen.c_str());
}

// Returns true for an empty string; IsMacText checks the length first.
bool IsHexText(const std::wstring& text)
{
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return std::iswxdigit(c) != 0; });
}

// Accepts 12 bare hex digits, or 17 characters whose positions 2, 5, 8, 11 and 14 hold '-' or ':',
// possibly mixed, with hex digits elsewhere.
bool IsMacText(const std::wstring& text)
{
    if (text.size() == 12)
        return IsHexText(text);
    if (text.size() != 17)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const bool separator = i % 3 == 2;
        if (separator ? (text[i] != L'-' && text[i] != L':') : !std::iswxdigit(text[i]))
            return false;
    }
    return true;
}

// One pass copying the kept text forward, so that a name full of markers
// costs no more than any other; it matches where erasing in place did.
void EraseNoCase(std::wstring& text, const std::wstring& marker)
{
    // Compacts in place: kept trails at, and a match skips n characters without copying. Matches
    // run left to right without overlap and removed text is not rescanned, so "-S-S-" keeps "S-".
    const size_t n = marker.size();
    if (n == 0)
        return;
    size_t kept = 0;
    size_t at = 0;
    while (at < text.size())
    {
        if (at + n <= text.size() && wcsncasecmp(text.c_str() + at, marker.c_str(), n) == 0)
        {
            at += n;
            continue;
        }
        text[kept++] = text[at++];
    }
    text.resize(kept);
}

// Hex text of the challenge: "0x" and two digits a byte.
std::string ChallengeText(const unsigned char* bytes, size_t count)
{
    std::string hex;
    CharStr2HexStrA(bytes, static_cast<int>(count), hex);
    return "0x" + hex;
}
}  // namespace

void SetConfigDefault(t_paramtype* rows, int count)
{
    // Any other count leaves the rows unchanged and reports nothing.
    if (count != kConfigParamCount)
        return;
    for (int i = 0; i < kConfigParamCount; ++i)
    {
        rows[i].flags = g_config_params[i].flags;
        rows[i].value = g_config_params[i].value;
        rows[i].offered = 0;
        rows[i].text.clear();
    }
}

int GetConfigParamID(const std::string& key)
{
    for (int i = 0; i < kConfigParamCount; ++i)
        if (key == g_config_params[i].key)
            return i;
    return -1;
}

// Exact and case-sensitive; the first match wins. Callers turn -1 into Reject or NotUnderstood.
int GetParamListID(const std::string& text, const t_paramlist* list, int count)
{
    for (int i = 0; i < count; ++i)
        if (text == list[i].text)
            return i;
    return -1;
}

bool StringToDword(const std::string& text, uint32_t& out)
{
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    if (at == text.size())
        return false;
    uint64_t value = 0;
    for (; at < text.size(); ++at)
    {
        const char c = text[at];
        if (c < '0' || c > '9')
            return false;
        // The test after each digit keeps the 64-bit sum far from overflow. Leading zeros pass, so
        // "0007" gives 7.
        value = value * 10 + uint64_t(c - '0');
        if (value > UINT32_MAX)
            return false;
    }
    // For example, "-5" gives 4294967291 and "-0" gives 0.
    out = negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
    return true;
}

std::string responsevalue(int index, const t_paramtype* rows)
{
    // The signed cast prints any value above INT32_MAX as a negative number.
    return std::string(g_config_params[index].key) + "=" + std::to_string(static_cast<int32_t>(rows[index].value));
}

std::string responsestring(int index, const t_paramtype* rows)
{
    return std::string(g_config_params[index].key) + "=" + rows[index].text;
}

std::string responsechar(int index, const char* word)
{
    return std::string(g_config_params[index].key) + "=" + word;
}

// A Discovery session clears TargetName's expected flag and sends no answer. A Normal session
// answers with TargetPortalGroupTag rather than SessionType and marks that row answered.
void ProcessSessionType(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    const int id = GetParamListID(value, t_sessiontypes, Count(t_sessiontypes));
    if (id < 0)
    {
        answer = responsechar(index, kReject);
        return;
    }
    rows[index].value = t_sessiontypes[id].value;
    if (rows[index].value == kSessionDiscovery)
    {
        rows[PARAM_TargetName].flags &= uint8_t(~PARAM_FLAG_EXPECTED);
        return;
    }
    answer = responsevalue(PARAM_TargetPortalGroupTag, rows);
    rows[PARAM_TargetPortalGroupTag].flags |= PARAM_FLAG_ANSWERED;
}

// Stores the text unchanged and sends no answer.
void ProcessStringValue(t_paramtype* rows, int index, const std::string& value, std::string&)
{
    rows[index].text = value;
}

void ProcessTargetName(t_paramtype*, int, const std::string&, std::string&)
{
    // The target keeps its own name; the one offered is not compared.
}

void ProcessAuthMethod(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    MultiSelectValues(rows, index, value, answer, t_authmethods, Count(t_authmethods), kAuthCHAP | kAuthNone,
                      kAuthCHAP);
}

// Only None (1) is allowed, and it is also preferred. An offer of CRC32C alone is rejected, and
// "CRC32C,None" yields None.
void ProcessDigestType(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    MultiSelectValues(rows, index, value, answer, t_digesttypes, Count(t_digesttypes), 1, 1);
}

void ProcessSendTargets(t_paramtype* rows, int, const std::string& value, std::string& answer)
{
    if (value != "All")
        return;
    answer = responsestring(PARAM_TargetName, rows) + "\n";
    uint32_t server = 0;
    GetiSCSIHostName(utf82ws(rows[PARAM_InitiatorName].text), nullptr, nullptr, &server);
    if (server != 0)
        rows[PARAM_TargetAddress].text = ws2utf8(ip2wstring(server)) + ":" + std::to_string(kSendTargetsPort) +
                                         "," + std::to_string(rows[PARAM_TargetPortalGroupTag].value);
    answer += responsestring(PARAM_TargetAddress, rows) + "\n";
}

void ProcessMaxRecvDataSegmentLengthType(t_paramtype* rows, int index, const std::string& value,
                                         std::string& answer)
{
    // 0 would divide a READ into endless PDUs; 2^24 no longer fits the
    // 24-bit DataSegmentLength.
    uint32_t offered = 0;
    if (!StringToDword(value, offered) || offered < 512 || offered > 16777215)
    {
        answer = responsechar(index, kReject);
        return;
    }
    // The answer carries the row's value from before this offer; the offer then becomes both
    // offered and value.
    answer = responsevalue(index, rows);
    rows[index].offered = offered;
    rows[index].value = offered;
}

// DefaultTime2Wait keeps the larger of current and offered, within 0 to 3600.
void ProcessTime2Wait(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    ProcessNumber(rows, index, value, answer, true, 0, 3600);
}

// DefaultTime2Retain keeps the smaller, so the default 20 can only decrease.
void ProcessTime2Retain(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    ProcessNumber(rows, index, value, answer, false, 0, 3600);
}

// Keeps the smaller of current and offered, so the level starts at 0 and stays there.
void ProcessErrorLevel(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    ProcessNumber(rows, index, value, answer, false, 0, 2);
}

void ProcessMaxburstlength(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    ProcessNumber(rows, index, value, answer, false, 512, 16777215);
}

void ProcessFirstburstlength(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    ProcessNumber(rows, index, value, answer, false, 512, 16777215);
}

void ProcessMaxconnections(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    ProcessNumber(rows, index, value, answer, false, 1, 65535);
}

void ProcessMaxoutstandingr2t(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    ProcessNumber(rows, index, value, answer, false, 1, 65535);
}

// InitialR2T and the two in-order keys use OR; ImmediateData uses AND.
void ProcessInitialr2t(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    ProcessYesNo(rows, index, value, answer, true);
}

void ProcessImmediatedata(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    ProcessYesNo(rows, index, value, answer, false);
}

void ProcessDatapduinorder(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    ProcessYesNo(rows, index, value, answer, true);
}

void ProcessDatasequenceinorder(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    ProcessYesNo(rows, index, value, answer, true);
}

// Used for the marker keys: stores Yes or No without an answer. An unknown word is ignored and
// draws no Reject.
void ProcessYesNoValue(t_paramtype* rows, int index, const std::string& value, std::string&)
{
    const int id = GetParamListID(value, t_yesnotypes, Count(t_yesnotypes));
    if (id >= 0)
        rows[index].value = t_yesnotypes[id].value;
}

void ProcessCHAPwithMD5(t_paramtype* rows, int index, const std::string& value, std::string& answer)
{
    switch (index)
    {
    case PARAM_CHAP_A:
    {
        // The offer must equal the row's value, which is 5 after SetConfigDefault. A list such as
        // "5,7" fails StringToDword and is rejected.
        uint32_t algorithm = 0;
        unsigned char random[1 + kCHAPChallengeBytes];
        // An identifier and challenge an observer cannot predict, or no CHAP.
        if (!StringToDword(value, algorithm) || algorithm != rows[index].value ||
            RAND_bytes(random, sizeof(random)) != 1)
        {
            answer = responsechar(index, kReject);
            return;
        }
        // The first random byte becomes the identifier (0 to 255). The other 16 bytes form the
        // challenge, sent as "0x" followed by 32 hex digits.
        rows[PARAM_CHAP_I].value = random[0];
        rows[PARAM_CHAP_C].text = ChallengeText(random + 1, kCHAPChallengeBytes);
        answer = responsevalue(PARAM_CHAP_A, rows) + "\n" + responsevalue(PARAM_CHAP_I, rows) + "\n" +
                 responsestring(PARAM_CHAP_C, rows) + "\n";
        return;
    }
    case PARAM_CHAP_I:
    case PARAM_CHAP_C:
        // The target does not authenticate itself to the initiator.
        answer = responsechar(index, kReject);
        return;
    // CHAP_N and CHAP_R are only stored; this function compares nothing.
    default:
        rows[index].text = value;
        return;
    }
}

bool ProcessReqPDU(CiSCSIPDU& request, CiSCSIPDU& response, t_paramtype* rows, uint8_t stage,
                   const std::shared_ptr<CSectorConnectPool>& pool)
{
    // Failure returns false before the response header is touched.
    if (!response.CreateDataBuffer(kAnswerAreaSize, pool, 0))
        return false;
    auto [area, areaSize] = response.GetDataBuffer(false);
    // A missing or short block zeroes DataSegmentLength so that no stale length is sent.
    if (!area || areaSize < kAnswerAreaSize)
    {
        SetBHS3Byte(response.Header(), PDU_DATA_SEGMENT_LENGTH, 0);
        return false;
    }
    uint32_t position = 0;
    auto [data, dataSize] = request.GetDataBuffer(true);
    // Reads no further than both the buffer size and the length the request header declares.
    uint32_t end = data ? std::min(dataSize, request.GetDataLength()) : 0;
    if (end > 0 && data[0] == 0)
        end = 0;  // a leading NUL: no keys
    uint32_t at = 0;
    std::string answer;
    // Each pair ends at a NUL or at end, and runs of NULs are skipped. Empty pairs never reach the
    // lookup, and a last pair without a NUL is still taken.
    while (at < end)
    {
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data + at, 0, end - at));
        const uint32_t stop = nul ? static_cast<uint32_t>(nul - data) : end;
        const std::string pair(reinterpret_cast<const char*>(data + at), stop - at);
        at = stop;
        while (at < end && data[at] == 0)
            ++at;
        // Text without '=' is skipped with no answer. Only the first '=' splits, so a value may
        // itself contain '='.
        const size_t equals = pair.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = pair.substr(0, equals);
        const std::string value = pair.substr(equals + 1);
        answer.clear();
        const int index = GetConfigParamID(key);
        if (index < 0)
        {
            // An unknown key is echoed with NotUnderstood, and no row changes.
            answer = key + "=" + kNotUnderstood;
        }
        else
        {
            const ISCSI_CONFIG_PARAM_& param = g_config_params[index];
            t_paramtype& row = rows[index];
            // A once-only key already received on this connection is rejected, and its handler is
            // not called again.
            if ((param.mask & PARAM_ONCE) && (row.flags & PARAM_FLAG_RECEIVED))
            {
                answer = responsechar(index, kReject);
            }
            else
            {
                // RECEIVED is set before the stage test, so a key sent in the wrong stage still
                // counts for PARAM_ONCE.
                row.flags |= PARAM_FLAG_RECEIVED;
                if (!(param.mask & stage))
                    answer = responsechar(index, kIrrelevant);
                else if (param.handler)
                    param.handler(rows, index, value, answer);
            }
        }
        if (answer.empty())
            continue;
        const uint32_t n = static_cast<uint32_t>(answer.size());
        // The answer plus its NUL must fit in what remains. An answer that does not fit is dropped
        // and its key marked OWED, but later shorter answers may still fit.
        if (uint64_t(n) + 1 > kAnswerAreaSize - position)
        {
            if (index >= 0)
                rows[index].flags |= PARAM_FLAG_OWED;
            continue;
        }
        std::memcpy(area + position, answer.data(), n);
        area[position + n] = 0;
        // A multi-line answer ends in '\n'. Turning each '\n' into a NUL makes every line its own
        // pair, and the last line feed supplies the final NUL. For example, "A=1\nB=2\n" fills 8
        // bytes as A=1\0B=2\0, and position advances by 8.
        if (answer.back() == '\n')
        {
            std::replace(area + position, area + position + n, uint8_t('\n'), uint8_t(0));
            position += n;
        }
        else
        {
            // A single-line answer needs its own NUL, hence n + 1.
            position += n + 1;
        }
        if (index >= 0)
            rows[index].flags |= PARAM_FLAG_ANSWERED;
    }
    // The block may have served another connection: no stale byte goes out as pad.
    std::memset(area + position, 0, iscsi_bhs::PaddedLength(position) - position);
    // The recorded length is the unpadded byte count.
    SetBHS3Byte(response.Header(), PDU_DATA_SEGMENT_LENGTH, position);
    return true;
}

bool ProcessReqPDU(CiSCSIPDU& request, CiSCSIPDU& response, CiSCSIConnect& connection)
{
    return ProcessReqPDU(request, response, connection.m_Params, connection.m_nStage, connection.m_pSectorPool);
}

std::wstring GetiSCSIHostName(const std::wstring& name, CMac* mac, uint32_t* firstIP, uint32_t* secondIP)
{
    // With no colon, the whole name is returned and no output is written.
    const size_t colon = name.rfind(L':');
    if (colon == std::wstring::npos)
        return name;
    std::wstring rest = name.substr(colon + 1);
    EraseNoCase(rest, L"-S-");
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;)
    {
        const size_t dash = rest.find(L'-', start);
        // Empty parts are kept, and at least one part is always pushed before the loop can break,
        // so parts[0] exists.
        parts.push_back(rest.substr(start, dash == std::wstring::npos ? std::wstring::npos : dash - start));
        if (dash == std::wstring::npos)
            break;
        start = dash + 1;
    }
    // Each output is assigned only when it is non-null and its part is present and well formed;
    // otherwise it is left as it was.
    if (mac && parts.size() >= 2 && IsMacText(parts[1]))
        *mac = parts[1];
    if (firstIP && parts.size() >= 3 && IsIPString(parts[2]))
        *firstIP = string2ip(parts[2]).to_uint();
    if (secondIP && parts.size() >= 4 && IsIPString(parts[3]))
        *secondIP = string2ip(parts[3]).to_uint();
    return parts[0];
}
