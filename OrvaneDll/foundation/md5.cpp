// RFC 1321 MD5. Words are moved to and from little-endian bytes explicitly
// (encode/decode), so the digest is the same on any host byte order.
#include "OrvaneDll/foundation/md5.h"

#include <iostream>

namespace {

// Per-round shift amounts of the transform.
constexpr uint32_t S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr uint32_t S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr uint32_t S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr uint32_t S41 = 6, S42 = 10, S43 = 15, S44 = 21;

constexpr size_t kPadTo = 56;  // bytes of a block before the 8-byte length

const uint8_t kPadding[64] = {0x80};

// The four round functions combine b, c and d bitwise on 32-bit unsigned values, so complement and
// wraparound are well defined on any host.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Callers pass only the shift constants above, all between 4 and 23. n therefore never reaches 0
// or 32, where one of the two shifts would be undefined.
inline uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// Each step adds the round function, one message word and a constant to a, rotates, then adds b.
// The transform changes which variable plays a from call to call instead of moving values between
// them.
inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac)
{
    a = RotateLeft(a + F(b, c, d) + x + ac, s) + b;
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac)
{
    a = RotateLeft(a + G(b, c, d) + x + ac, s) + b;
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac)
{
    a = RotateLeft(a + H(b, c, d) + x + ac, s) + b;
}
inline void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac)
{
    a = RotateLeft(a + I(b, c, d) + x + ac, s) + b;
}

// Misuse is reported only on standard error. Callers see it only as a false or empty return, or an
// object that did not change.
void Complain(const char* message)
{
    std::cerr << message << std::endl;
}

}  // namespace

MD5::MD5()
{
    init();
}

// Runs the whole add-then-finalize sequence, so the object is finalized on return and any later
// update only prints the complaint.
MD5::MD5(const unsigned char* data, uint32_t length)
{
    init();
    update(data, length);
    finalize();
}

MD5::MD5(const char* data, uint32_t length)
    : MD5(reinterpret_cast<const unsigned char*>(data), length)
{
}

// update(FILE*) closes the handle, so the caller must neither use nor close it after construction.
MD5::MD5(FILE* file)
{
    init();
    update(file);
    finalize();
}

MD5::MD5(std::istream& stream)
{
    init();
    update(stream);
    finalize();
}

MD5::MD5(std::ifstream& stream)
{
    init();
    update(stream);
    finalize();
}

// Loads the standard initial chaining values and clears the count, buffer and digest. The memset
// here is the class's own byte loop, not the library one.
void MD5::init()
{
    m_bFinalized = false;
    m_Count[0] = 0;
    m_Count[1] = 0;
    m_State[0] = 0x67452301;
    m_State[1] = 0xefcdab89;
    m_State[2] = 0x98badcfe;
    m_State[3] = 0x10325476;
    memset(m_Buffer, 0, sizeof(m_Buffer));
    memset(m_Digest, 0, sizeof(m_Digest));
}

void MD5::update(const unsigned char* data, uint32_t length)
{
    if (m_bFinalized) {
        Complain("MD5::update:  Can't update a finalized digest!");
        return;
    }
    if (length == 0)
        return;

    // This is the number of bytes already waiting in m_Buffer: the bit count turned into bytes,
    // modulo 64. Example: after 100 bytes the low word is 800, so index is 100 mod 64 = 36.
    size_t index = (m_Count[0] >> 3) & 0x3F;
    // Bit count modulo 2^64, carried from the low into the high word.
    const uint32_t bitsLow = length << 3;
    if ((m_Count[0] += bitsLow) < bitsLow)
        m_Count[1]++;
    // length << 3 drops the top three bits of length, and length >> 29 carries exactly those bits
    // into the high word.
    m_Count[1] += length >> 29;

    // Example: with index 36 and 100 new bytes, room is 28. Those 28 bytes complete the buffered
    // block, the loop hashes bytes 28 to 91 straight from data, and the last 8 go to the buffer at
    // index 0.
    const size_t room = kBlockSize - index;
    size_t i = 0;
    if (length >= room) {
        memcpy(m_Buffer + index, data, room);
        transform(m_Buffer);
        // The condition i + 63 < length holds only while a full 64-byte block remains from i.
        for (i = room; i + kBlockSize - 1 < length; i += kBlockSize)
            transform(data + i);
        index = 0;
    }
    // Fewer than 64 bytes are ever kept here. When length < room, this only appends at index and
    // nothing is hashed.
    memcpy(m_Buffer + index, data + i, length - i);
}

void MD5::update(const char* data, uint32_t length)
{
    update(reinterpret_cast<const unsigned char*>(data), length);
}

void MD5::update(FILE* file)
{
    if (file == nullptr)
        return;
    // Reads until fread returns 0, which happens both at end of file and on a read error. Either
    // way the bytes read so far are hashed and the handle is closed.
    unsigned char piece[kReadPiece];
    size_t got;
    while ((got = std::fread(piece, 1, sizeof(piece), file)) != 0)
        update(piece, static_cast<uint32_t>(got));
    std::fclose(file);
}

void MD5::update(std::istream& stream)
{
    char piece[kReadPiece];
    // A stream that is already in a failed or end-of-file state adds nothing.
    while (stream.good()) {
        stream.read(piece, sizeof(piece));
        // The last read sets eof but still delivers its shorter piece.
        const std::streamsize got = stream.gcount();
        if (got > 0)
            update(reinterpret_cast<const unsigned char*>(piece), static_cast<uint32_t>(got));
    }
}

void MD5::update(std::ifstream& stream)
{
    update(static_cast<std::istream&>(stream));
}

void MD5::finalize()
{
    if (m_bFinalized) {
        Complain("MD5::finalize:  Already finalized this digest!");
        return;
    }
    // The bit count is captured before padding, because the padding update below advances m_Count.
    uint8_t bits[8];
    encode(bits, m_Count, 8);

    // Pad to 56 bytes modulo 64, then append the original bit count.
    const size_t index = (m_Count[0] >> 3) & 0x3F;
    // padLength is 1 to 64, so the message ends 8 bytes short of a block boundary. Example: index
    // 50 gives 6, index 56 gives 64 (a whole extra block), and index 60 gives 60.
    const size_t padLength = (index < kPadTo) ? (kPadTo - index) : (kBlockSize + kPadTo - index);
    // kPadding holds 64 bytes, enough for the largest padLength. The update of the 8 count bytes
    // then completes the final block and leaves the buffer empty.
    update(kPadding, static_cast<uint32_t>(padLength));
    update(bits, 8);

    // The digest is the four state words as 16 little-endian bytes. The flag is set only after the
    // two updates above, which would be refused once it is set.
    encode(m_Digest, m_State, kDigestSize);
    memset(m_Buffer, 0, sizeof(m_Buffer));
    m_bFinalized = true;
}

bool MD5::raw_digest(unsigned char* buffer, size_t length) const
{
    if (!m_bFinalized) {
        Complain("MD5::raw_digest:  Can't get digest if you haven't finalized the digest!");
        return false;
    }
    // The length must be exactly 16; a larger buffer is refused as well.
    if (length != kDigestSize || buffer == nullptr)
        return false;
    memcpy(buffer, m_Digest, kDigestSize);
    return true;
}

std::string MD5::hex_digest() const
{
    if (!m_bFinalized) {
        Complain("MD5::hex_digest:  Can't get digest if you haven't finalized the digest!");
        return std::string();
    }
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(kDigestSize * 2);
    // Each byte gives two upper-case digits, high nibble first: 0x3C gives "3C".
    for (uint8_t byte : m_Digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// The object is taken by value. An unfinalized digest prints the complaint and writes nothing to
// the stream.
std::ostream& operator<<(std::ostream& stream, MD5 context)
{
    stream << context.hex_digest();
    return stream;
}

void MD5::transform(const uint8_t block[kBlockSize])
{
    // Works on copies of the state and adds them back at the end, so the state changes only after
    // all 64 steps.
    uint32_t a = m_State[0], b = m_State[1], c = m_State[2], d = m_State[3];
    uint32_t x[16];
    // The 64-byte block becomes 16 little-endian words. Each round reads every word once, in its
    // own order.
    decode(x, block, kBlockSize);

    // Round 1
    FF(a, b, c, d, x[0], S11, 0xd76aa478);
    FF(d, a, b, c, x[1], S12, 0xe8c7b756);
    FF(c, d, a, b, x[2], S13, 0x242070db);
    FF(b, c, d, a, x[3], S14, 0xc1bdceee);
    FF(a, b, c, d, x[4], S11, 0xf57c0faf);
    FF(d, a, b, c, x[5], S12, 0x4787c62a);
    FF(c, d, a, b, x[6], S13, 0xa8304613);
    FF(b, c, d, a, x[7], S14, 0xfd469501);
    FF(a, b, c, d, x[8], S11, 0x698098d8);
    FF(d, a, b, c, x[9], S12, 0x8b44f7af);
    FF(c, d, a, b, x[10], S13, 0xffff5bb1);
    FF(b, c, d, a, x[11], S14, 0x895cd7be);
    FF(a, b, c, d, x[12], S11, 0x6b901122);
    FF(d, a, b, c, x[13], S12, 0xfd987193);
    FF(c, d, a, b, x[14], S13, 0xa679438e);
    FF(b, c, d, a, x[15], S14, 0x49b40821);

    // Round 2
    GG(a, b, c, d, x[1], S21, 0xf61e2562);
    GG(d, a, b, c, x[6], S22, 0xc040b340);
    GG(c, d, a, b, x[11], S23, 0x265e5a51);
    GG(b, c, d, a, x[0], S24, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], S21, 0xd62f105d);
    GG(d, a, b, c, x[10], S22, 0x02441453);
    GG(c, d, a, b, x[15], S23, 0xd8a1e681);
    GG(b, c, d, a, x[4], S24, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], S21, 0x21e1cde6);
    GG(d, a, b, c, x[14], S22, 0xc33707d6);
    GG(c, d, a, b, x[3], S23, 0xf4d50d87);
    GG(b, c, d, a, x[8], S24, 0x455a14ed);
    GG(a, b, c, d, x[13], S21, 0xa9e3e905);
    GG(d, a, b, c, x[2], S22, 0xfcefa3f8);
    GG(c, d, a, b, x[7], S23, 0x676f02d9);
    GG(b, c, d, a, x[12], S24, 0x8d2a4c8a);

    // Round 3
    HH(a, b, c, d, x[5], S31, 0xfffa3942);
    HH(d, a, b, c, x[8], S32, 0x8771f681);
    HH(c, d, a, b, x[11], S33, 0x6d9d6122);
    HH(b, c, d, a, x[14], S34, 0xfde5380c);
    HH(a, b, c, d, x[1], S31, 0xa4beea44);
    HH(d, a, b, c, x[4], S32, 0x4bdecfa9);
    HH(c, d, a, b, x[7], S33, 0xf6bb4b60);
    HH(b, c, d, a, x[10], S34, 0xbebfbc70);
    HH(a, b, c, d, x[13], S31, 0x289b7ec6);
    HH(d, a, b, c, x[0], S32, 0xeaa127fa);
    HH(c, d, a, b, x[3], S33, 0xd4ef3085);
    HH(b, c, d, a, x[6], S34, 0x04881d05);
    HH(a, b, c, d, x[9], S31, 0xd9d4d039);
    HH(d, a, b, c, x[12], S32, 0xe6db99e5);
    HH(c, d, a, b, x[15], S33, 0x1fa27cf8);
    HH(b, c, d, a, x[2], S34, 0xc4ac5665);

    // Round 4
    II(a, b, c, d, x[0], S41, 0xf4292244);
    II(d, a, b, c, x[7], S42, 0x432aff97);
    II(c, d, a, b, x[14], S43, 0xab9423a7);
    II(b, c, d, a, x[5], S44, 0xfc93a039);
    II(a, b, c, d, x[12], S41, 0x655b59c3);
    II(d, a, b, c, x[3], S42, 0x8f0ccc92);
    II(c, d, a, b, x[10], S43, 0xffeff47d);
    II(b, c, d, a, x[1], S44, 0x85845dd1);
    II(a, b, c, d, x[8], S41, 0x6fa87e4f);
    II(d, a, b, c, x[15], S42, 0xfe2ce6e0);
    II(c, d, a, b, x[6], S43, 0xa3014314);
    II(b, c, d, a, x[13], S44, 0x4e0811a1);
    II(a, b, c, d, x[4], S41, 0xf7537e82);
    II(d, a, b, c, x[11], S42, 0xbd3af235);
    II(c, d, a, b, x[2], S43, 0x2ad7d2bb);
    II(b, c, d, a, x[9], S44, 0xeb86d391);

    m_State[0] += a;
    m_State[1] += b;
    m_State[2] += c;
    m_State[3] += d;
    // The word copy is wiped through the class's own byte loop, which takes uint8_t pointers; that
    // is why the cast is needed.
    memset(reinterpret_cast<uint8_t*>(x), 0, sizeof(x));
}

// length counts output bytes and must be a multiple of 4. Example: the word 0x12345678 becomes the
// bytes 78 56 34 12.
void MD5::encode(uint8_t* out, const uint32_t* in, size_t length)
{
    for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
        out[j] = static_cast<uint8_t>(in[i] & 0xff);
        out[j + 1] = static_cast<uint8_t>((in[i] >> 8) & 0xff);
        out[j + 2] = static_cast<uint8_t>((in[i] >> 16) & 0xff);
        out[j + 3] = static_cast<uint8_t>((in[i] >> 24) & 0xff);
    }
}

// Inverse of encode: length counts input bytes, and each group of four bytes, lowest first, forms
// one word.
void MD5::decode(uint32_t* out, const uint8_t* in, size_t length)
{
    for (size_t i = 0, j = 0; j < length; ++i, j += 4)
        out[i] = static_cast<uint32_t>(in[j]) | (static_cast<uint32_t>(in[j + 1]) << 8) |
                 (static_cast<uint32_t>(in[j + 2]) << 16) | (static_cast<uint32_t>(in[j + 3]) << 24);
}

// These member byte copy and fill loops stand in for the library calls inside this class. Both
// take plain byte counts, and a count of zero does nothing.
void MD5::memcpy(uint8_t* out, const uint8_t* in, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        out[i] = in[i];
}

void MD5::memset(uint8_t* out, uint8_t value, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        out[i] = value;
}
