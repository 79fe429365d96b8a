// Helpers for tests that check disk images against outside peers
// (qemu-img, qemu-io, python3): run a peer and keep its output and exit
// code, hash a file, make a temporary image folder, and skip a test with a
// message when a peer is not installed.
//
// Usage:
//   ORVANE_REQUIRE_PEER("qemu-img");
//   CTempImageDir dir;
//   auto made = RunPeer("qemu-img create -f vpc " + Quote(dir.File("a.vhd")) + " 64M");
//   ASSERT_EQ(made.status, 0) << made.output;
#pragma once

#include <sys/statvfs.h>

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

// Output (standard output and standard error together) and exit status
// (-1 when the command did not run or did not exit) of one peer command.
struct PeerResult
{
    int status = -1;
    std::string output;
};

inline PeerResult RunPeer(const std::string& command)
{
    PeerResult result;
    result.output = Shell(command + " 2>&1", &result.status);
    return result;
}

// A path or argument quoted for the shell.
inline std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
    {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

inline bool HavePeer(const std::string& program)
{
    return Run("command -v " + Quote(program) + " >/dev/null 2>&1") == 0;
}

// Skips the calling test when the program is missing.
#define ORVANE_REQUIRE_PEER(program)                                              \
    do                                                                            \
    {                                                                             \
        if (!HavePeer(program))                                                   \
            GTEST_SKIP() << (program) << " is not installed (scripts/install-deps.sh)"; \
    } while (0)

// Lower-case hexadecimal SHA-256 of a file's bytes; empty when unreadable.
inline std::string Sha256File(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    if (!in)
        return std::string();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (in)
    {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i)
    {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// Where image tests make their folders: /dev/shm when it has room (they
// write many sparse megabytes, and a conformance run fills a write cache),
// else /tmp. A container's /dev/shm is often 64 MiB: writes there would fail
// with a full disk that no test is about.
inline std::string ScratchBase()
{
    struct statvfs fs{};
    if (::statvfs("/dev/shm", &fs) == 0 && uint64_t(fs.f_bavail) * fs.f_frsize >= (4ull << 30))
        return "/dev/shm/";
    return "/tmp/";
}

// A temporary folder for images, removed at the end.
class CTempImageDir
{
public:
    explicit CTempImageDir(const std::string& prefix = "orvane-img")
    {
        std::string base = ScratchBase();
        std::string pattern = base + prefix + "-XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        m_Path = made ? made : "";
    }
    ~CTempImageDir()
    {
        boost::system::error_code ec;
        if (!m_Path.empty())
            boost::filesystem::remove_all(m_Path, ec);
    }
    CTempImageDir(const CTempImageDir&) = delete;
    CTempImageDir& operator=(const CTempImageDir&) = delete;

    const boost::filesystem::path& path() const { return m_Path; }
    boost::filesystem::path operator/(const std::string& name) const { return m_Path / name; }
    std::string File(const std::string& name) const { return (m_Path / name).string(); }

private:
    boost::filesystem::path m_Path;
};

// Raw bytes of a whole file (empty when unreadable).
inline std::string FileBytes(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary | std::ios::ate);
    if (!in)
        return std::string();
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}
