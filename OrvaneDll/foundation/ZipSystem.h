// Zip archives: packing files and folder trees into an archive and unpacking
// an archive into a folder, with an optional password (traditional zip
// encryption). The zip mechanics are minizip's; this file fixes what goes
// into an archive (deflate level 5, no attributes, the file's local time,
// zip64 from 4 GiB) and how an archive lands on disk: every entry name is
// checked and confined to the target folder before anything is written.
//
// The public functions report success as bool and keep partial results on
// disk (entries extracted before a failing one, a partly written archive).
// The step functions below them return minizip status codes (0 success,
// negative failure) plus the two codes of this file (kZipNoResource,
// kZipWriteFailed).
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include <boost/filesystem/path.hpp>

#include <unzip.h>
#include <zip.h>

// A folder or output file could not be made, or no buffer could be had.
constexpr int kZipNoResource = -104;
// Writing extracted data (or reading a file being packed) failed.
constexpr int kZipWriteFailed = -1;
// An entry name that may not be unpacked (absolute, "..", NUL, too long, or
// leading out of the target folder through a symbolic link).
constexpr int kZipNameRefused = UNZ_BADZIPFILE;

// Entry names this long or longer are refused on unpacking.
constexpr std::size_t kZipMaxEntryName = 256;
// Files are packed and unpacked through one buffer of this size.
constexpr std::size_t kZipBufferSize = 8192;

// ---- Packing ----------------------------------------------------------------

// Adds each regular file of the list under its file name alone (other list
// elements are skipped). With newZip clear and an existing archive the
// entries are appended, otherwise the archive is created anew. True when
// the last file added succeeded and the archive was closed whole; false for
// an empty list, no regular file, or an archive that cannot be opened.
bool ZipFile(const boost::filesystem::path& zip, const std::list<boost::filesystem::path>& files, bool newZip,
             const char* password = nullptr);
// As above, each file stored under the name at the same place of `names`;
// false when the lists differ in length.
bool ZipFile(const boost::filesystem::path& zip, const std::list<boost::filesystem::path>& files,
             const std::list<std::string>& names, bool newZip, const char* password = nullptr);
// One file under `name`, or under its file name when `name` is null.
bool ZipFile(const boost::filesystem::path& zip, const boost::filesystem::path& file, const char* name,
             bool newZip, const char* password = nullptr);
bool ZipFile(const char* zip, const char* file, const char* name, bool newZip, const char* password = nullptr);

// Creates a new archive of every file below the folder, stored under its
// path relative to the folder ("sub/a.txt"); folders themselves are not
// stored. False when the folder is not a folder, holds no file, or any file
// could not be added (the others are still added).
bool ZipFolder(const boost::filesystem::path& zip, const boost::filesystem::path& folder,
               const char* password = nullptr);
bool ZipFolder(const char* zip, const char* folder, const char* password = nullptr);

// ---- Unpacking --------------------------------------------------------------

// Creates the folder with its parents and extracts every entry in archive
// order, stopping at the first entry that fails (a refused name included).
bool UnzipFolder(const boost::filesystem::path& zip, const boost::filesystem::path& folder,
                 const char* password = nullptr);
bool UnzipFolder(const char* zip, const char* folder, const char* password = nullptr);

// Extracts only the entry whose stored name equals `name` exactly.
bool UnzipFile(const boost::filesystem::path& zip, const boost::filesystem::path& folder, const char* name,
               const char* password = nullptr);
bool UnzipFile(const char* zip, const char* folder, const char* name, const char* password = nullptr);

// ---- Steps ------------------------------------------------------------------

// Adds one file as one entry of an open archive; a minizip status.
int ZipFile_(zipFile zf, const boost::filesystem::path& file, const char* name, void* buffer, std::size_t size,
             const char* password);
// The file's modification time in local time; false (date untouched) when
// the file's status cannot be read.
bool filetime(const boost::filesystem::path& file, tm_zip* date);
// Size of 4,294,967,295 bytes or more: the entry needs zip64.
bool isLargeFile(const boost::filesystem::path& file);
// CRC-32 of the whole file: 0; -1 when it cannot be opened (crc 0) or a read
// fails (crc of the bytes read so far).
int getFileCrc(const boost::filesystem::path& file, void* buffer, std::size_t size, unsigned long* crc);

// Whether an entry name may be unpacked at all: relative, no ".." component
// (with "/" or "\\" between components), no NUL, shorter than 256 bytes.
bool IsSafeZipEntryName(const std::string& name);

int do_extract(unzFile uf, const boost::filesystem::path& folder, const char* password);
int do_extract_onefile(unzFile uf, const boost::filesystem::path& folder, const char* name, const char* password);
int do_extract_currentfile(unzFile uf, const boost::filesystem::path& folder, const char* password, void* buffer,
                           std::size_t size);
// Sets access and modification time to the entry date read as local time.
void change_file_date(const boost::filesystem::path& file, uLong dosdate, tm_unz date);
