// file_replacement: puts new content in place of a file, whole or not at
// all. The new content goes to a temporary file first; commit_replacement is
// the only step that changes the file, and anything short of a commit
// removes the temporary file and leaves the file (and its older backup) as
// it was.
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"
#include "temp_files.h"
#include "text_io.h"

// How the file will be replaced, decided once when the replacement begins.
// A rename puts a new file in its place; in place overwrites the file
// itself, for a file with other hard links, with attributes a new file
// would lose, or in a directory that takes no new file; a file that does
// not exist yet is made.
enum class replacement_method { rename, in_place, create };

enum class commit_result {
    committed,
    // The file holds the new content, but a step after the change failed
    // (a sync, a close, a clean-up): the change may not last a crash.
    committed_unsettled,
    // The file is as it was, and nothing is left behind.
    discarded,
    // An overwrite in place failed part-way: the file is damaged, and the
    // complete new content is kept under a name the reason gives.
    torn,
};

struct file_replacement {
    std::string name;  // as the user gave it
    replacement_method method = replacement_method::rename;
    native_handle source = no_handle;  // the file, open for reading: the run's, not owned
    file_identity opened;              // the file as it was when the run claimed it
    directory place;                   // the file's directory, links followed
    std::string base;                  // the file's own name there
    owned_handle target;               // the file, open for writing
    kept_attributes attributes;        // what an overwrite in place must give back
    directory temp_place;              // the temporary directory, where in place needs it
    temp_file temp;                    // the new content
    output_stream out;                 // into `temp`
    std::string backup_suffix;         // the old content is kept under name + suffix
    directory backup_place;
    std::string backup_base;
    temp_file backup;        // the new backup, under a hidden name until it takes its own
    temp_file older_backup;  // a hidden second name of the older backup, until the file changed
    // The new backup took the backup's name from the older one, whose hidden
    // name alone keeps it: a discard puts it back.
    bool older_backup_displaced = false;
    std::string reason;  // why it failed, in words

    file_replacement() = default;
    file_replacement(const file_replacement&) = delete;
    file_replacement& operator=(const file_replacement&) = delete;
    // A replacement dropped without a commit is discarded.
    ~file_replacement();
};

// Takes the run's hold on a file just opened for reading: the run's lock
// (exclusive to convert it, shared to read it), then a check that the name
// still leads to the locked file. `opened` receives the file as it is now.
// False, with `reason` set, when another run holds it or it cannot be told.
[[nodiscard]] bool claim_file(native_handle source, const std::string& name, lock_kind kind,
                              file_identity& opened, std::string& reason);

// Prepares a fresh replacement for the claimed file `source` has open under
// `name`: decides the method and creates the temporary file. False, with
// `reason` set and nothing left behind, when the file may not be written or
// no temporary file can be made. With a backup suffix, the commit keeps the
// old content under the name plus the suffix, or does not change the file.
[[nodiscard]] bool begin_replacement(file_replacement& replacement, const std::string& name,
                                     native_handle source, const file_identity& opened,
                                     const std::string& backup_suffix = {});

// The same for a name under which no file stands (a fresh replacement too):
// the commit makes the
// file, with the permission bits a new file of the user gets, and never
// over a file that appeared meanwhile.
[[nodiscard]] bool begin_new_file(file_replacement& replacement, const std::string& name);

// Drops what was written since `mark` (a count of bytes written), so that
// the next write goes there: the records of a code file that failed.
[[nodiscard]] bool rewind_output_to(file_replacement& replacement, std::uint64_t mark);

// Puts the content written to `replacement.out` in place of the file,
// provided the file is still the one that was claimed, unchanged.
[[nodiscard]] commit_result commit_replacement(file_replacement& replacement);

// Removes the temporary files; the file stays as it was.
void discard_replacement(file_replacement& replacement);
