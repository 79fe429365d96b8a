// The image a TFTP write request uploads into. The requested name, already
// in its lookup form (no "/" left), becomes one file name in the upload
// folder; a name that is taken gets a number, "win7(1).vhd", "win7(2).vhd",
// ... The image format follows the extension: VHD, VMDK, VDI and VHDX get
// their own class, IMG and ISO are written raw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

class boot_info;
class CiSCSIServer;

// True for the format codes a write request may upload (.vhd, .vmdk, .iso,
// .img, .vdi, .vhdx); `code` gets the code.
bool IsUploadName(const std::string& name, int* code);

// The first candidate in the folder that nothing holds yet (the name
// itself, then stem "(n)" extension for n = 1, 2, ...), created empty and
// exclusively: uploads of one name at once never share a file, and a name
// held by anything, a link included, is passed over. Empty when a candidate
// cannot be created for another reason (no folder, no rights), or when
// 100,000 candidates are taken.
boost::filesystem::path ClaimUploadPath(const std::string& lookupName, const boost::filesystem::path& folder);

// A new open image of `size` bytes at the chosen path; empty when the name
// has no upload format, the folder is empty, or the image cannot be made.
std::shared_ptr<boot_info> MakeUploadImage(const std::string& lookupName, const boost::filesystem::path& folder,
                                           int64_t size, CiSCSIServer& core);
