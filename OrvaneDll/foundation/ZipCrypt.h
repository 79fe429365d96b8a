// Traditional zip encryption (the PKWARE stream cipher of the zip format).
//
// The minizip library we link computes this cipher with a mismatched CRC
// table, so archives it encrypts open with no reader and archives others
// encrypt do not open with it. The zip functions therefore let minizip store
// encrypted entries raw and run the cipher here.
//
// Encrypted entry data: a 12-byte header (10 random bytes, then bytes 2 and
// 3 of the check value), followed by the compressed data, all enciphered
// as one stream keyed by the password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <unzip.h>
#include <zip.h>
#include <zlib.h>

class CZipCrypt
{
public:
    static constexpr std::size_t kHeaderSize = 12;

    explicit CZipCrypt(const char* password);

    void Encrypt(unsigned char* data, std::size_t length);
    void Decrypt(unsigned char* data, std::size_t length);

    // Fills and enciphers a header carrying `check` (the entry's CRC-32).
    void MakeHeader(uint32_t check, unsigned char (&header)[kHeaderSize]);
    // Deciphers a header; true when its last byte equals `checkByte` (the
    // top byte of the CRC-32, or of the DOS time when sizes trail the data).
    bool CheckHeader(unsigned char (&header)[kHeaderSize], unsigned char checkByte);

private:
    unsigned char KeyByte() const;
    void UpdateKeys(unsigned char plain);

    uint32_t m_keys[3];
};

// Deflates and enciphers the data of one entry that minizip opened raw, and
// tracks the CRC-32 and size that the raw close records.
class CZipEncryptedWriter
{
public:
    CZipEncryptedWriter(zipFile zf, const char* password, uint32_t check, int level, int memLevel, int strategy);
    ~CZipEncryptedWriter();
    CZipEncryptedWriter(const CZipEncryptedWriter&) = delete;
    CZipEncryptedWriter& operator=(const CZipEncryptedWriter&) = delete;

    bool Start();  // the deflate state and the enciphered header
    bool Write(const void* data, std::size_t length);
    bool Finish();  // the rest of the deflate stream
    uint64_t Total() const { return m_total; }
    uLong Crc() const { return m_crc; }

private:
    bool Deflate(int flush);

    zipFile m_zf;
    CZipCrypt m_crypt;
    uint32_t m_check;
    int m_level, m_memLevel, m_strategy;
    z_stream m_stream {};
    bool m_started = false;
    std::vector<unsigned char> m_out;
    uint64_t m_total = 0;
    uLong m_crc = 0;
};

// Copies the current entry of `uf`, opened raw, deciphered and inflated,
// into `out`, and checks it against the entry's CRC-32 and size. A minizip
// status; kZipCryptBadPassword when the header check fails.
constexpr int kZipCryptBadPassword = -106;
int ExtractEncryptedEntry(unzFile uf, const unz_file_info64& info, int method, const char* password, FILE* out,
                          void* buffer, std::size_t size);
