// Traditional zip encryption; see ZipCrypt.h.
#include "OrvaneDll/foundation/ZipCrypt.h"

#include <zlib.h>

#include <random>
#include <vector>

namespace
{
constexpr uint32_t kInitialKeys[3] = {0x12345678u, 0x23456789u, 0x34567890u};
constexpr uint32_t kKeyMultiplier = 134775813u;
// Size of each output piece passed to deflate by the writer and to inflate during extraction.
constexpr std::size_t kOutPiece = 16384;

// One step of the CRC-32 register without the pre- and post-inversion.
uint32_t CrcStep(uint32_t crc, unsigned char byte)
{
    const z_crc_t* table = get_crc_table();
    // Indexes zlib's table by the low byte of crc XOR byte, then shifts the register right by 8.
    return static_cast<uint32_t>(table[(crc ^ byte) & 0xFFu]) ^ (crc >> 8);
}
}  // namespace

CZipCrypt::CZipCrypt(const char* password)
{
    // Keys start from these fixed values, and each password byte then advances them as if it were
    // plaintext, so a null or empty password leaves the initial keys.
    for (int i = 0; i < 3; ++i)
        m_keys[i] = kInitialKeys[i];
    for (const char* p = password; p && *p; ++p)
        UpdateKeys(static_cast<unsigned char>(*p));
}

unsigned char CZipCrypt::KeyByte() const
{
    // Only the low 16 bits of key 2 count. Example: if they are 0, temp is 2 and temp^1 is 3, and
    // 6 >> 8 gives key byte 0.
    uint32_t temp = (m_keys[2] & 0xFFFFu) | 2u;
    return static_cast<unsigned char>(((temp * (temp ^ 1u)) >> 8) & 0xFFu);
}

// Always fed the plaintext byte: Encrypt passes it before the XOR, Decrypt after, so both sides
// advance the keys identically.
void CZipCrypt::UpdateKeys(unsigned char plain)
{
    m_keys[0] = CrcStep(m_keys[0], plain);
    m_keys[1] = (m_keys[1] + (m_keys[0] & 0xFFu)) * kKeyMultiplier + 1u;
    m_keys[2] = CrcStep(m_keys[2], static_cast<unsigned char>(m_keys[1] >> 24));
}

void CZipCrypt::Encrypt(unsigned char* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
    {
        // Saved first because data[i] is overwritten with the ciphertext before the keys advance.
        unsigned char plain = data[i];
        data[i] = plain ^ KeyByte();
        UpdateKeys(plain);
    }
}

void CZipCrypt::Decrypt(unsigned char* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
    {
        data[i] ^= KeyByte();
        // data[i] already holds the deciphered byte here.
        UpdateKeys(data[i]);
    }
}

void CZipCrypt::MakeHeader(uint32_t check, unsigned char (&header)[kHeaderSize])
{
    // The random part only has to differ between archives; it is no secret.
    std::random_device device;
    // The first 10 header bytes are random.
    for (std::size_t i = 0; i < kHeaderSize - 2; ++i)
        header[i] = static_cast<unsigned char>(device());
    // Bytes 2 and 3 of check go last. Example: check 0xAABBCCDD gives header[10] = 0xBB and
    // header[11] = 0xAA.
    header[kHeaderSize - 2] = static_cast<unsigned char>(check >> 16);
    header[kHeaderSize - 1] = static_cast<unsigned char>(check >> 24);
    // Enciphering the header advances the keys, so the entry data that follows must be enciphered
    // by this same object, after this call.
    Encrypt(header, kHeaderSize);
}

bool CZipCrypt::CheckHeader(unsigned char (&header)[kHeaderSize], unsigned char checkByte)
{
    Decrypt(header, kHeaderSize);
    // Only one byte is compared, so a match does not prove the password; the CRC and size check in
    // ExtractEncryptedEntry catches the rest.
    return header[kHeaderSize - 1] == checkByte;
}

// ---- Writing an encrypted entry ---------------------------------------------

CZipEncryptedWriter::CZipEncryptedWriter(zipFile zf, const char* password, uint32_t check, int level, int memLevel,
                                         int strategy)
    : m_zf(zf), m_crypt(password), m_check(check), m_level(level), m_memLevel(memLevel), m_strategy(strategy),
      m_out(kOutPiece), m_crc(crc32(0L, Z_NULL, 0))
{
}

CZipEncryptedWriter::~CZipEncryptedWriter()
{
    // deflateEnd runs only when deflateInit2 succeeded in Start.
    if (m_started)
        deflateEnd(&m_stream);
}

bool CZipEncryptedWriter::Start()
{
    // Negative window bits give raw deflate with no zlib wrapper, as zip entry data is stored.
    if (deflateInit2(&m_stream, m_level, Z_DEFLATED, -MAX_WBITS, m_memLevel, m_strategy) != Z_OK)
        return false;
    // Set before the header write, so the destructor frees the deflate state even if that write
    // fails.
    m_started = true;
    unsigned char header[CZipCrypt::kHeaderSize];
    m_crypt.MakeHeader(m_check, header);
    // The header must precede all data, so Start has to run before Write and Finish.
    return zipWriteInFileInZip(m_zf, header, CZipCrypt::kHeaderSize) == ZIP_OK;
}

bool CZipEncryptedWriter::Deflate(int flush)
{
    for (;;)
    {
        m_stream.next_out = m_out.data();
        m_stream.avail_out = static_cast<uInt>(m_out.size());
        int rc = deflate(&m_stream, flush);
        // Only Z_STREAM_ERROR aborts; a Z_BUF_ERROR just ends the pass, decided by the test below.
        if (rc == Z_STREAM_ERROR)
            return false;
        std::size_t produced = m_out.size() - m_stream.avail_out;
        if (produced > 0)
        {
            // Bytes are enciphered in output order, keeping one continuous cipher stream after the
            // header.
            m_crypt.Encrypt(m_out.data(), produced);
            if (zipWriteInFileInZip(m_zf, m_out.data(), static_cast<unsigned>(produced)) != ZIP_OK)
                return false;
        }
        // With Z_FINISH, loop until Z_STREAM_END. Otherwise stop once the input is used up and the
        // piece was not filled, since a full piece may leave output pending.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : m_stream.avail_in == 0 && m_stream.avail_out != 0)
            return true;
    }
}

bool CZipEncryptedWriter::Write(const void* data, std::size_t length)
{
    // CRC and size cover the uncompressed input, which zipCloseFileInZipRaw64 records.
    m_crc = crc32(m_crc, static_cast<const Bytef*>(data), static_cast<uInt>(length));
    m_total += length;
    m_stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    m_stream.avail_in = static_cast<uInt>(length);
    // Returns only after all input is consumed, so the caller may reuse its buffer.
    return Deflate(Z_NO_FLUSH);
}

bool CZipEncryptedWriter::Finish()
{
    m_stream.next_in = nullptr;
    m_stream.avail_in = 0;
    // No input: Z_FINISH only flushes what deflate still holds.
    return Deflate(Z_FINISH);
}

// ---- Reading an encrypted entry ---------------------------------------------

namespace
{
// Reads raw entry bytes; fills `data` fully unless the entry ends first.
int ReadRaw(unzFile uf, unsigned char* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length)
    {
        // unzReadCurrentFile may return fewer bytes than asked, hence the loop.
        int n = unzReadCurrentFile(uf, data + done, static_cast<unsigned>(length - done));
        if (n < 0)
            return n;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // Fewer than length when the entry ends early; the caller treats a short header as a bad
    // archive.
    return static_cast<int>(done);
}

bool WriteOut(FILE* out, const unsigned char* data, std::size_t length, uLong& crc, uint64_t& total)
{
    // CRC and total track the plaintext actually written, for the final comparison.
    crc = crc32(crc, data, static_cast<uInt>(length));
    total += length;
    return std::fwrite(data, 1, length, out) == length;
}
}  // namespace

int ExtractEncryptedEntry(unzFile uf, const unz_file_info64& info, int method, const char* password, FILE* out,
                          void* buffer, std::size_t size)
{
    constexpr uLong kFlagSizesAfterData = 0x8;
    // Only stored (0) and deflated entries are handled.
    if (method != 0 && method != Z_DEFLATED)
        return UNZ_BADZIPFILE;
    CZipCrypt crypt(password);
    unsigned char header[CZipCrypt::kHeaderSize];
    int n = ReadRaw(uf, header, CZipCrypt::kHeaderSize);
    if (n < 0)
        return n;
    if (static_cast<std::size_t>(n) < CZipCrypt::kHeaderSize)
        return UNZ_BADZIPFILE;
    // With general-purpose bit 3 set, the check byte is bits 8–15 of dosDate; otherwise it is the
    // top byte of the CRC-32.
    unsigned char check = (info.flag & kFlagSizesAfterData) ? static_cast<unsigned char>(info.dosDate >> 8)
                                                           : static_cast<unsigned char>(info.crc >> 24);
    if (!crypt.CheckHeader(header, check))
        return kZipCryptBadPassword;

    z_stream stream {};
    // Stored entries start as ended, so the final check depends only on CRC and size.
    bool inflating = method == Z_DEFLATED;
    if (inflating && inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return UNZ_INTERNALERROR;
    // An output piece is allocated only for inflating; stored data is written straight from the
    // input buffer.
    std::vector<unsigned char> plain(inflating ? kOutPiece : 0);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t total = 0;
    int err = UNZ_OK;
    bool ended = !inflating;
    auto* in = static_cast<unsigned char*>(buffer);
    while (err == UNZ_OK)
    {
        n = unzReadCurrentFile(uf, in, static_cast<unsigned>(size));
        if (n < 0)
        {
            err = n;
            break;
        }
        if (n == 0)
            break;
        // Every raw byte is deciphered in order, so the keys stay in step across reads.
        crypt.Decrypt(in, static_cast<std::size_t>(n));
        if (!inflating)
        {
            // Write failure is reported as -1.
            if (!WriteOut(out, in, static_cast<std::size_t>(n), crc, total))
                err = -1;
            continue;
        }
        if (ended)
            continue;  // bytes after the end of the deflate stream are ignored
        stream.next_in = in;
        stream.avail_in = static_cast<uInt>(n);
        // A full output piece may leave output pending: inflate until the
        // input is used up and the output piece is not full.
        do
        {
            stream.next_out = plain.data();
            stream.avail_out = static_cast<uInt>(plain.size());
            int rc = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress and is handled below; any other code marks the
            // entry as corrupt.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            {
                err = UNZ_BADZIPFILE;
                break;
            }
            std::size_t produced = plain.size() - stream.avail_out;
            if (produced > 0 && !WriteOut(out, plain.data(), produced, crc, total))
            {
                err = -1;
                break;
            }
            if (rc == Z_STREAM_END)
            {
                ended = true;
                break;
            }
            if (rc == Z_BUF_ERROR)
                break;  // no progress without more input
        } while (stream.avail_in > 0 || stream.avail_out == 0);
    }
    // Frees the inflate state on every path after a successful inflateInit2.
    if (inflating)
        inflateEnd(&stream);
    // Read, inflate and write errors return before the CRC and size comparison.
    if (err != UNZ_OK)
        return err;
    // minizip's own check does not run for raw reads: compare here.
    if (!ended || crc != info.crc || total != info.uncompressed_size)
        return UNZ_CRCERROR;
    return UNZ_OK;
}
