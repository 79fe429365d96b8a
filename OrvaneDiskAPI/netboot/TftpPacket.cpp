/*
 * Reads and writes TFTP packets and checks boot file names. ParseRequestHead reads a read or write
 * request into a requesthead_, checking the mode and passing each option pair to ApplyOption,
 * which clamps the known options. CreateAckReplay writes the options back as an option
 * acknowledgment, leaving out those at -1. MakeErrorPacket and ParseSkipCount build an error
 * packet and read a skip packet. The name checks match case-insensitively against fixed lists of
 * first-stage and script file names.
 */
#include "OrvaneDiskAPI/netboot/TftpPacket.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "OrvaneDll/foundation/Endian.h"

namespace
{
// Length of the NUL-terminated text at `from`, or npos when no NUL comes
// before `end`.
size_t TextLength(const uint8_t* data, size_t from, size_t end)
{
    // memchr is bounded by `end`, so the search never reads past the datagram. Text "ab\0"
    // starting at `from` gives 2.
    const void* nul = std::memchr(data + from, 0, end - from);
    return nul ? static_cast<const uint8_t*>(nul) - (data + from) : std::string::npos;
}

bool EqualNoCase(const std::string& a, const char* b)
{
    return ::strcasecmp(a.c_str(), b) == 0;
}

// Decimal text with an optional sign, saturated to 64 bits; the digits stop
// at the first other character, and text without digits reads as 0.
int64_t ParseNumber(const std::string& text)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t value = 0;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        const int digit = text[i] - '0';
        // Saturates: once another digit would pass INT64_MAX the value stays there, so
        // "99999999999999999999" reads as INT64_MAX and with a leading '-' as its negation.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return negative ? -value : value;
}

int32_t Clamp32(int64_t value, int32_t low, int32_t high)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, low, high));
}

// Decimal digits with an optional sign and nothing else.
bool IsNumber(const std::string& text)
{
    // A lone sign is not a number: "+" has size 1, which is not greater than 1. The empty string
    // also fails.
    const size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    return text.size() > digits &&
           std::all_of(text.begin() + digits, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// False for a known option whose value is no number: read as 0 it would
// become a block size of 8 or an upload of nothing.
bool ApplyOption(const std::string& name, const std::string& value, requesthead_& head)
{
    // Unknown options are accepted and ignored.
    const bool known = EqualNoCase(name, "blksize") || EqualNoCase(name, "timeout") || EqualNoCase(name, "tsize") ||
                       EqualNoCase(name, "udpport");
    if (!known)
        return true;
    // Only a known option whose value is not a number fails the whole request.
    if (!IsNumber(value))
        return false;
    const int64_t number = ParseNumber(value);
    if (EqualNoCase(name, "blksize"))
        head.m_nBlkSize = Clamp32(number, tftp::kMinBlockSize, tftp::kMaxBlockSize);
    else if (EqualNoCase(name, "timeout"))
        head.m_nTimeout = Clamp32(number, tftp::kMinTimeout, tftp::kMaxTimeout);
    else if (EqualNoCase(name, "tsize"))
    {
        // A negative size would read as "absent" or as an image of 2^64 bytes.
        if (number >= 0)
            head.m_nTSize = number;
    }
    else if (EqualNoCase(name, "udpport"))
        head.m_nUdpPort = Clamp32(number, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    return true;
}

constexpr const char* kFirstStageNames[] = {
    "gpxe.pxe",  "win10.pxe", "gpxex.pxe",   "gpxev.pxe",    "win10v.pxe", "gpxexv.pxe",
    "snponly.efi", "ipxe.efi", "bootx64.efi", "bootx64v.efi", "shell.efi",
};
constexpr const char* kScriptNames[] = {
    "menu.ipxe", "login.ipxe", "loginm.ipxe", "select.ipxe", "selectm.ipxe", "local.ipxe", "newip.ipxe", "logo.png",
};
}  // namespace

bool ParseRequestHead(const uint8_t* data, size_t length, requesthead_& head)
{
    // There must be at least one byte past the opcode for the file name.
    if (!data || length <= tftp::kNameOffset)
        return false;
    head.m_nOpcode = LoadBE16(data + tftp::kOpcodeOffset);
    if (head.m_nOpcode != tftp::kOpRRQ && head.m_nOpcode != tftp::kOpWRQ)
        return false;

    size_t pos = tftp::kNameOffset;
    const size_t nameLength = TextLength(data, pos, length);
    // The name must end in a NUL and be shorter than kMaxNameLength.
    if (nameLength == std::string::npos || nameLength >= tftp::kMaxNameLength)
        return false;
    head.m_sFileName.assign(reinterpret_cast<const char*>(data + pos), nameLength);
    // One leading slash is stripped, so "/boot/x" becomes "boot/x", while a name that is just "/"
    // stays as it is.
    if (head.m_sFileName.size() > 1 && head.m_sFileName[0] == '/')
        head.m_sFileName.erase(0, 1);
    pos += nameLength + 1;

    // A mode that runs to the end of the datagram counts as terminated there:
    // the receive buffer is zeroed before every datagram.
    if (pos >= length)
        return false;
    size_t modeLength = TextLength(data, pos, length);
    if (modeLength == std::string::npos)
        modeLength = length - pos;
    const std::string mode(reinterpret_cast<const char*>(data + pos), modeLength);
    // Only octet or binary, in any case, is accepted.
    if (!EqualNoCase(mode, "octet") && !EqualNoCase(mode, "binary"))
        return false;
    head.m_nMode = 1;
    pos += modeLength + 1;

    // An option name or value without a NUL ends parsing with success, keeping the options read so
    // far.
    while (pos < length)
    {
        const size_t n = TextLength(data, pos, length);
        if (n == std::string::npos)
            break;
        if (n == 0)  // an empty string between pairs
        {
            ++pos;
            continue;
        }
        const std::string name(reinterpret_cast<const char*>(data + pos), n);
        pos += n + 1;
        // A name with no value after it ends parsing the same way.
        if (pos >= length)
            break;
        const size_t v = TextLength(data, pos, length);
        if (v == std::string::npos)
            break;
        if (!ApplyOption(name, std::string(reinterpret_cast<const char*>(data + pos), v), head))
        {
            // Marks a bad option apart from the other false returns.
            head.m_bBadOption = true;
            return false;
        }
        pos += v + 1;
    }
    return true;
}

size_t CreateAckReplay(uint8_t* buffer, size_t size, const requesthead_& head)
{
    if (!buffer || size < tftp::kOptionsOffset)
        return 0;
    StoreBE16(buffer + tftp::kOpcodeOffset, tftp::kOpOACK);
    size_t pos = tftp::kOptionsOffset;
    auto put = [&](const char* name, int64_t value) {
        // -1 marks an option as absent, so it is left out of the acknowledgment.
        if (value == -1)
            return true;
        const std::string text = std::to_string(value);
        const size_t nameLength = std::strlen(name);
        if (pos + nameLength + 1 + text.size() + 1 > size)
            return false;  // the buffer is full: later options stay out too
        std::memcpy(buffer + pos, name, nameLength + 1);
        pos += nameLength + 1;
        std::memcpy(buffer + pos, text.c_str(), text.size() + 1);
        pos += text.size() + 1;
        return true;
    };
    // The options are written in this order, and && stops at the first one that does not fit. With
    // blksize 1468 and timeout -1, blksize is written, timeout is skipped, and tsize and udpport
    // follow.
    put("blksize", head.m_nBlkSize) && put("timeout", head.m_nTimeout) && put("tsize", head.m_nTSize) &&
        put("udpport", head.m_nUdpPort);
    return pos;
}

std::string MakeErrorPacket(uint16_t code, const char* message)
{
    // Header bytes start zeroed, the opcode and error code are written big-endian, and the message
    // follows with its NUL.
    std::string packet(tftp::kHeadSize, '\0');
    StoreBE16(reinterpret_cast<uint8_t*>(packet.data()) + tftp::kOpcodeOffset, tftp::kOpERROR);
    StoreBE16(reinterpret_cast<uint8_t*>(packet.data()) + tftp::kErrorCodeOffset, code);
    packet += message;
    packet.push_back('\0');
    return packet;
}

int64_t ParseSkipCount(const uint8_t* packet, size_t length)
{
    using namespace tftp;
    // The packet must reach past the header, the marker and its NUL, and must end in a NUL.
    if (!packet || length <= kHeadSize + kSkipMarkerLength + 1 || packet[length - 1] != 0)
        return -1;
    const uint8_t* payload = packet + kHeadSize;
    if (payload[kSkipMarkerLength] != 0 || std::memcmp(payload, kSkipMarker, kSkipMarkerLength) != 0)
        return -1;
    const size_t digitsAt = kHeadSize + kSkipMarkerLength + 1;
    const char* digits = reinterpret_cast<const char*>(packet + digitsAt);
    // strnlen stops at the first NUL, so an earlier NUL makes digitsLength shorter and the length
    // check returns -1.
    const size_t digitsLength = ::strnlen(digits, length - digitsAt);
    if (length != digitsLength + kSkipOverhead)
        return -1;
    // A count that is no number is a skip of nothing.
    const std::string text(digits, digitsLength);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    // A huge count saturates at INT64_MAX rather than wrapping.
    return ParseNumber(text);
}

std::string FormatBootFile(const std::string& name)
{
    // Every leading slash is removed and the rest become backslashes: "//boot/x.efi" gives
    // "boot\x.efi". A name made only of slashes gives an empty string, because npos is capped at
    // the size.
    std::string lookup = name.substr(std::min(name.find_first_not_of('/'), name.size()));
    std::replace(lookup.begin(), lookup.end(), '/', '\\');
    return lookup;
}

bool EndsWithNoCase(const std::string& name, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    // The suffix is compared case-insensitively, so "PC1.USER" ends with ".user".
    return name.size() >= n && ::strcasecmp(name.c_str() + name.size() - n, suffix) == 0;
}

bool IsFirstStageName(const std::string& name)
{
    return std::any_of(std::begin(kFirstStageNames), std::end(kFirstStageNames),
                       [&](const char* known) { return EqualNoCase(name, known); });
}

bool IsAdmittedReadName(const std::string& name)
{
    // A read is admitted for a first-stage name, a script name, or any name ending in ".user".
    return IsFirstStageName(name) ||
           std::any_of(std::begin(kScriptNames), std::end(kScriptNames),
                       [&](const char* known) { return EqualNoCase(name, known); }) ||
           EndsWithNoCase(name, ".user");
}
