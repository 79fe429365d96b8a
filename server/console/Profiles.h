// Settings profiles: named zip archives of the server's settings files in
// the Profile folder beside them. An archive is written under a temporary
// name, checked to hold every settings file that exists, and only then
// renamed over its target, so a failed save never costs the old archive.
#pragma once

#include <list>
#include <string>

#include <boost/filesystem/path.hpp>

class CProfileStore
{
public:
    // `folder`: the program folder holding the settings files.
    explicit CProfileStore(boost::filesystem::path folder);

    // The three settings files, in the order they are zipped and removed.
    std::list<boost::filesystem::path> GetSetFiles() const;
    boost::filesystem::path ProfileFolder() const { return m_Folder / "Profile"; }
    // A plain file name: not empty, no "/" or "\\", not "." or "..".
    static bool IsValidName(const std::wstring& name);
    // The archive of a valid name; empty otherwise.
    boost::filesystem::path ArchiveOf(const std::wstring& name) const;

    // newName alone: a new profile (fails when taken); oldName alone: the
    // existing profile written anew; both: oldName renamed to newName,
    // replacing a profile of that name. True when done.
    bool Save(const std::wstring& newName, const std::wstring& oldName);
    // The archive removed; false for an invalid or missing one.
    bool Delete(const std::wstring& name);
    // Every entry extracted into the program folder; false when an entry
    // failed or the archive is missing.
    bool Extract(const std::wstring& name);
    // Removes the settings files in order; true when the last one
    // (OrvaneAdmin.set) was there to remove.
    bool RemoveSetFiles();

private:
    // Zips the existing settings files to a temporary file beside target,
    // checks it and renames it over target.
    bool WriteArchive(const boost::filesystem::path& target);
    // True when the archive reads back whole (every CRC) and holds exactly
    // the files' names.
    static bool HoldsExactly(const boost::filesystem::path& zip, const std::list<boost::filesystem::path>& files);

    boost::filesystem::path m_Folder;
};
