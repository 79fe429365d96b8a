// Shared set-up of the logical-unit tests: a server core with a write-back
// folder, IMG (and ISO) images with a known byte pattern opened as the
// disk manager opens its disks, a list of them the unit manager builds its
// units from, and a connection fed through a socket pair whose commands
// go to that manager, with the answers of one command gathered.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILun.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/ImagePeers.h"
#include "tests/support/LunDisks.h"
#include "tests/support/TestSupport.h"
#include "tests/support/iSCSIFeed.h"

namespace lun_test
{
using namespace iscsi_test;

// Byte i of an image made by MakeImg.
inline uint8_t ImageByte(uint64_t i)
{
    return uint8_t((i >> 9) * 13 + (i & 511) + 1);
}

// What came back for one command.
struct Answer
{
    bool ended = false;  // a status arrived
    uint8_t status = 0xFF;
    uint8_t flags = 0;  // byte 1 of the status-bearing PDU
    uint32_t residual = 0;
    std::string data;  // Data-In data in order
    std::string sense;  // the sense data after SenseLength
    std::vector<Pdu> pdus;
    uint8_t Key() const { return sense.size() > 2 ? uint8_t(sense[2]) : 0; }
    uint8_t Asc() const { return sense.size() > 12 ? uint8_t(sense[12]) : 0; }
    uint8_t Ascq() const { return sense.size() > 13 ? uint8_t(sense[13]) : 0; }
};

class LunFixture : public ::testing::Test
{
protected:
    static constexpr uint64_t kMiB = 1024 * 1024;
    // What the login declares; tests may change them before Connect.
    uint32_t m_nMaxRecv = 65536;
    uint32_t m_nMaxBurst = 262144;

    LunFixture()
    {
        m_Server.m_Log.StartLog(m_Config.path(), L"scsi");
        m_Server.GetSectorPool()->Load(96 * kMiB);
    }
    ~LunFixture() override
    {
        m_Link.reset();
        if (m_Manager)
            CloseUnits(0);
    }

    // A sparse IMG of `size` bytes whose first `filled` bytes follow ImageByte.
    std::string MakeImg(const std::string& name, uint64_t size, uint64_t filled = 4 * kMiB)
    {
        const std::string path = m_Dir.File(name);
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        EXPECT_GE(fd, 0);
        std::string bytes(filled, '\0');
        for (uint64_t i = 0; i < filled; ++i)
            bytes[i] = char(ImageByte(i));
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
        ::close(fd);
        return path;
    }
    // A disk as the disk manager holds it: kind 0, IMG unless said.
    std::shared_ptr<CVirtualDisk> AddDisk(uint32_t id, const std::string& path, bool system, int format = 7)
    {
        auto disk = std::make_shared<CVirtualDisk>(m_Server);
        _diskpara p;
        p.OpenKind = DISK_OPEN_BASE;
        p.Type = uint8_t(format);
        p.DiskPath = utf82ws(path);
        p.IsSystemDisk = system ? 1 : 0;
        p.ID = id;
        p.Name = L"disk" + std::to_wstring(id);
        EXPECT_EQ(disk->Open(&p), 1) << path;
        m_Disks.m_Disks.push_back(disk);
        return disk;
    }
    static lun_open_para_ Para(const std::wstring& system, const std::wstring& client)
    {
        lun_open_para_ p;
        p.m_nComputerID = 7;
        p.m_sClientIP = L"192.168.1.20";
        p.m_sSystemDiskIDs = system;
        p.m_sClientDiskIDs = client;
        return p;
    }
    void OpenUnits(lun_open_para_ p)
    {
        ASSERT_EQ(m_Manager->Open(&p), 1);
    }
    // As the session closes them when the computer goes offline.
    void CloseUnits(uint8_t mode, uint8_t newRestorePoint = 0, CiSCSISession* session = nullptr,
                    const std::wstring& name = L"")
    {
        boost::unique_lock<boost::shared_mutex> lock(m_Manager->m_LunMutex);
        m_Manager->Close_(mode, newRestorePoint, session, name);
    }
    std::string WriteBackFolder() const { return (m_Config.path() / "WriteBack").string(); }
    std::string CacheFile(uint32_t disk) const
    {
        return WriteBackFolder() + "/192.168.1.20-7-" + std::to_string(disk) + ".cache";
    }

    // A fresh connection, logged in.
    void Connect()
    {
        m_Link = std::make_unique<CFedConnection>(m_Server, true, m_Manager);
        ASSERT_TRUE(m_Link->Ready());
        m_nCmdSN = 1;
        const Pdu login = Login(
            true, 1, 3, 1, 0,
            KeyData({"InitiatorName=iqn.2007-10.com.github:sahlberg:libiscsi:iscsi-test", "SessionType=Normal",
                     "TargetName=iqn.2005-02.com.orvanedisk.iscsi:00", "HeaderDigest=None", "DataDigest=None",
                     "InitialR2T=Yes", "ImmediateData=Yes", "MaxBurstLength=" + std::to_string(m_nMaxBurst),
                     "FirstBurstLength=65536", "MaxRecvDataSegmentLength=" + std::to_string(m_nMaxRecv)}));
        const std::vector<Pdu> out = Exchange(login);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].Opcode(), 0x23);
    }
    std::vector<Pdu> Exchange(const Pdu& pdu)
    {
        m_Link->Feed(pdu.Bytes());
        std::vector<Pdu> out;
        EXPECT_TRUE(m_Link->OutputPdus(out));
        m_Link->ClearOutput();
        return out;
    }

    // A SCSI Command with the CDB bytes given (the rest zero); R or W by `write`.
    Pdu Command(std::vector<uint8_t> cdb, uint32_t edtl, uint16_t lun = 0, bool write = false,
                std::string data = {}, bool final = true)
    {
        Pdu p;
        p.h[0] = 0x01;
        p.h[1] = uint8_t((final ? 0x80 : 0) | (write ? 0x20 : (edtl ? 0x40 : 0)) | 0x01);
        p.h[8] = uint8_t(lun >> 8);
        p.h[9] = uint8_t(lun);
        p.Set32(16, m_nItt++).Set32(20, edtl).Set32(24, m_nCmdSN++);
        for (size_t i = 0; i < cdb.size() && i < 16; ++i)
            p.h[32 + i] = cdb[i];
        p.data = std::move(data);
        return p;
    }
    static std::vector<uint8_t> Cdb10(uint8_t op, uint32_t lba, uint16_t blocks, uint8_t byte1 = 0)
    {
        return {op, byte1, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
                uint8_t(blocks >> 8), uint8_t(blocks), 0};
    }
    static std::vector<uint8_t> Cdb16(uint8_t op, uint64_t lba, uint32_t blocks, uint8_t byte1 = 0)
    {
        std::vector<uint8_t> c(16, 0);
        c[0] = op;
        c[1] = byte1;
        for (int i = 0; i < 8; ++i)
            c[2 + i] = uint8_t(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i)
            c[10 + i] = uint8_t(blocks >> (24 - 8 * i));
        return c;
    }

    // Sends the PDU and gathers what came back up to the status.
    Answer Run(const Pdu& pdu)
    {
        Answer a;
        a.pdus = Exchange(pdu);
        for (const Pdu& out : a.pdus)
        {
            if (out.Opcode() == 0x25)
            {
                a.data += out.data;
                if (out.h[1] & 0x01)
                {
                    a.ended = true;
                    a.status = out.h[3];
                    a.flags = out.h[1];
                    a.residual = out.Field(44);
                }
            }
            else if (out.Opcode() == 0x21)
            {
                a.ended = true;
                a.status = out.h[3];
                a.flags = out.h[1];
                a.residual = out.Field(44);
                if (out.data.size() > 2)
                    a.sense = out.data.substr(2);
            }
        }
        return a;
    }

    // Image bytes [offset, offset + n) as MakeImg wrote them.
    static std::string Expected(uint64_t offset, size_t n)
    {
        std::string bytes(n, '\0');
        for (size_t i = 0; i < n; ++i)
            bytes[i] = char(ImageByte(offset + i));
        return bytes;
    }

    CTempDir m_Config;
    CiSCSIServer m_Server{m_Config.path()};
    CTempImageDir m_Dir;
    CLunDiskList m_Disks;
    std::shared_ptr<CSCSILunManager> m_Manager = std::make_shared<CSCSILunManager>(m_Server, &m_Disks);
    std::unique_ptr<CFedConnection> m_Link;
    uint32_t m_nCmdSN = 1;
    uint32_t m_nItt = 0x10;
};
}  // namespace lun_test
