// TFTP packets as the boot server reads and writes them: the parsed read or
// write request with its options, the option acknowledgement, the error
// packet, the upload skip and the names the server admits.
//
// Layouts (all numbers big-endian):
//   RRQ/WRQ  | u16 opcode | name | 0 | mode | 0 | { option | 0 | value | 0 } ...
//   DATA     | u16 3 | u16 block | payload (block size bytes, shorter when last)
//   skip     | u16 3 | u16 block | "jmpblock" | 0 | decimal block count | 0
//   ACK      | u16 4 | u16 block
//   ERROR    | u16 5 | u16 code | message | 0
//   OACK     | u16 6 | { option | 0 | decimal value | 0 } in the order
//              blksize, timeout, tsize, udpport
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tftp
{
constexpr uint16_t kOpRRQ = 1;
constexpr uint16_t kOpWRQ = 2;
constexpr uint16_t kOpDATA = 3;
constexpr uint16_t kOpACK = 4;
constexpr uint16_t kOpERROR = 5;
constexpr uint16_t kOpOACK = 6;

constexpr size_t kOpcodeOffset = 0;
constexpr size_t kBlockOffset = 2;     // DATA and ACK
constexpr size_t kErrorCodeOffset = 2;  // ERROR
constexpr size_t kHeadSize = 4;         // opcode + block (or error code)
constexpr size_t kNameOffset = 2;       // RRQ and WRQ
constexpr size_t kOptionsOffset = 2;    // OACK
static_assert(kHeadSize == kBlockOffset + 2, "DATA payload follows the block number");

// Request datagrams larger than this are cut by the receive.
constexpr size_t kRequestBufferSize = 516;
// A request may be no longer than this; a longer one gets an error packet.
constexpr size_t kMaxRequestSize = 512;
static_assert(kMaxRequestSize < kRequestBufferSize, "a request too long must be seen as such");
// A requested name must be shorter than this.
constexpr size_t kMaxNameLength = 260;

constexpr uint32_t kDefaultBlockSize = 512;
constexpr int32_t kMinBlockSize = 8;
constexpr int32_t kMaxBlockSize = 16384;
constexpr int32_t kMinTimeout = 1;
constexpr int32_t kMaxTimeout = 255;

constexpr uint16_t kErrorNotFound = 1;
constexpr uint16_t kErrorDiskFull = 3;
constexpr uint16_t kErrorIllegal = 4;
constexpr uint16_t kErrorOption = 8;

// The upload skip's marker and the bytes around its decimal count.
constexpr char kSkipMarker[] = "jmpblock";
constexpr size_t kSkipMarkerLength = sizeof(kSkipMarker) - 1;
static_assert(kSkipMarkerLength == 8, "the marker is 8 bytes");
constexpr size_t kSkipOverhead = kHeadSize + kSkipMarkerLength + 2;  // two NULs: 14
}  // namespace tftp

// One parsed read or write request; -1 marks an absent option.
struct requesthead_
{
    uint16_t m_nOpcode = 0;
    std::string m_sFileName;
    uint32_t m_nMode = 0;      // 1: "octet" or "binary"
    int32_t m_nBlkSize = -1;   // 8 .. 16384
    int32_t m_nTimeout = -1;   // 1 .. 255 seconds
    int64_t m_nTSize = -1;     // as sent (0 or more)
    int32_t m_nUdpPort = -1;   // as sent
    bool m_bBadOption = false;  // a known option's value was no number
};

// True only for a well-formed RRQ or WRQ: a terminated name shorter than
// 260 bytes (one leading "/" dropped from a longer name), the mode "octet"
// or "binary" (any case), then options; unknown options are ignored, and an
// option whose value is not terminated within the packet is not applied.
// A known option whose value is not a decimal number refuses the request
// (false, with m_bBadOption set).
bool ParseRequestHead(const uint8_t* data, size_t length, requesthead_& head);

// Writes the OACK for every option of `head` that is not -1, in the order
// blksize, timeout, tsize, udpport, as far as `size` allows; the length
// written (2 when no option is set).
size_t CreateAckReplay(uint8_t* buffer, size_t size, const requesthead_& head);

// ERROR packet with its terminating NUL; "File not found" under code 1 is
// 19 bytes.
std::string MakeErrorPacket(uint16_t code, const char* message);

// The block count of an upload skip: the payload (after the 4 header bytes)
// is "jmpblock", 0, decimal digits, 0, and the packet length is the length of
// those digits + 14. -1 when the packet is no skip; 0 when its count is no
// number.
int64_t ParseSkipCount(const uint8_t* packet, size_t length);

// Names a read request may ask for (case ignored): the first-stage
// programs, the scripts, "logo.png", and any name ending in ".user".
bool IsAdmittedReadName(const std::string& name);
// The eleven first-stage programs, whose requests are announced to the registry.
bool IsFirstStageName(const std::string& name);
// The name a request is looked up under: every leading "/" removed and every
// other "/" turned into "\", so that no name reaches outside its folder.
std::string FormatBootFile(const std::string& name);
// True when the name ends with the text, ASCII case ignored.
bool EndsWithNoCase(const std::string& name, const char* suffix);
