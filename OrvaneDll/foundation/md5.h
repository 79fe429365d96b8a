// MD5 message digest (RFC 1321) over bytes fed in pieces, with the digest as
// 16 raw bytes or 32 upper-case hex characters. Used for password digests;
// does its own arithmetic.
//
// An object is open (bytes may be added) until finalize, then finalized (the
// digest may be read); there is no reset. Misuse prints one line on stderr
// and leaves the object unchanged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>

class MD5 {
public:
    // An open, empty digest.
    MD5();
    // Digest of the bytes; finalized.
    MD5(const unsigned char* data, uint32_t length);
    MD5(const char* data, uint32_t length);
    // Digest of the rest of an open file; the handle is closed. Finalized.
    explicit MD5(FILE* file);
    // Digest of the rest of the stream; the stream stays open. Finalized.
    explicit MD5(std::istream& stream);
    explicit MD5(std::ifstream& stream);

    // Adds bytes to an open digest; on a finalized one prints
    // "MD5::update:  Can't update a finalized digest!" and adds nothing.
    void update(const unsigned char* data, uint32_t length);
    void update(const char* data, uint32_t length);
    // Adds the file's contents read in pieces of 1024 bytes until a read
    // gives 0 bytes, then closes the handle.
    void update(FILE* file);
    // Adds the stream's contents in pieces of up to 1024 bytes while it has
    // no error or end-of-file state; the stream stays open.
    void update(std::istream& stream);
    void update(std::ifstream& stream);

    // Pads, appends the bit count and stores the digest. A second call prints
    // "MD5::finalize:  Already finalized this digest!" and changes nothing.
    void finalize();

    // Copies the 16 digest bytes: true only when finalized and length == 16
    // (before finalize it also prints a message). Writes nothing on false.
    bool raw_digest(unsigned char* buffer, size_t length) const;

    // 32 upper-case hex characters; empty (with a message) before finalize.
    std::string hex_digest() const;

    friend std::ostream& operator<<(std::ostream& stream, MD5 context);

private:
    static constexpr size_t kBlockSize = 64;
    static constexpr size_t kDigestSize = 16;
    static constexpr size_t kReadPiece = 1024;

    void init();
    void transform(const uint8_t block[kBlockSize]);
    static void encode(uint8_t* out, const uint32_t* in, size_t length);
    static void decode(uint32_t* out, const uint8_t* in, size_t length);
    static void memcpy(uint8_t* out, const uint8_t* in, size_t length);
    static void memset(uint8_t* out, uint8_t value, size_t length);

    uint32_t m_State[4];
    uint32_t m_Count[2];  // bits added so far, low word first, modulo 2^64
    uint8_t m_Buffer[kBlockSize];
    uint8_t m_Digest[kDigestSize];
    bool m_bFinalized;
};
