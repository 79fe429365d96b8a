// Flushes the whole file system that holds a file (syncfs), at the end of
// writing an image, an index or a cache: one call covers every file written
// on that volume, cheaper than an fsync of each mapped view.
#pragma once

#include <boost/filesystem/path.hpp>

// The file system of an open descriptor; false for -1 or on failure.
bool SyncFileSystem(int fd);
// The file system of a path (opened read-only for the call).
bool SyncFileSystem(const boost::filesystem::path& path);
