// file_replacement: puts new content in place of a file, whole or not at
// all. The new content goes to a temporary file first; commit_replacement is
// the only step that changes the file, and anything short of a commit
// removes the temporary file and leaves the file as it was.
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"
#include "text_io.h"

// How the file will be replaced, decided once when the replacement begins.
// A rename puts a new file in its place; in place overwrites the file
// itself, for a file with other hard links, with attributes a new file
// would lose, or in a directory that takes no new file.
enum class replacement_method { rename, in_place };

enum class commit_result {
    committed,
    // The file holds the new content, but a step after the change failed
    // (the directory's sync, a close): the change may not last a crash.
    committed_unsettled,
    // The file is as it was, and nothing is left behind.
    discarded,
    // An overwrite in place failed part-way: the file is damaged, and the
    // complete new content is kept in `kept_path`.
    torn,
};

struct file_replacement {
    std::string name;                  // as the user gave it
    std::string target_path;           // the file, symbolic links resolved
    owned_handle target;               // the file, open for writing
    native_handle source = no_handle;  // the file, open for reading
    file_identity opened;              // the file as it was when opened for reading
    replacement_method method = replacement_method::rename;
    std::string temp_path;  // empty once committed or removed
    owned_handle temp;
    output_stream out;      // into the temporary file
    std::string reason;     // why it failed, in words
    std::string kept_path;  // where a torn overwrite left the new content
    // The old content is kept under the name plus this suffix; none if empty.
    std::string backup_suffix;
    bool creates_file = false;  // no file stood under the name: a new one is made
    owned_handle own_source;    // the file, where the replacement opened it itself

    file_replacement() = default;
    file_replacement(const file_replacement&) = delete;
    file_replacement& operator=(const file_replacement&) = delete;
    // A replacement dropped without a commit is discarded.
    ~file_replacement();
};

// Takes the run's hold on a code file just opened for reading: the run's
// lock, then a check that the name still leads to the locked file. `opened`
// receives the file as it is now. False, with `reason` set, when another
// run holds it.
bool claim_code_file(native_handle source, const std::string& name, file_identity& opened,
                     std::string& reason);

// Prepares the replacement of the file `source` has open under `name`:
// decides the method and creates the temporary file. False, with `reason`
// set and nothing left behind, when the file may not be written or no
// temporary file can be made. With a backup suffix, the commit keeps the
// old content under the name plus the suffix, or does not change the file.
bool begin_replacement(file_replacement& replacement, const std::string& name, native_handle source,
                       const file_identity& opened, const std::string& backup_suffix = {});

// The same for a file the run only writes (an output file), which may not
// exist yet: then the commit makes it, with the permission bits a new file
// of the user gets, and never over a file that appeared meanwhile.
bool begin_output_replacement(file_replacement& replacement, const std::string& name,
                              const std::string& backup_suffix);

// Drops what was written since `mark` (a count of bytes written), so that
// the next write goes there: the records of a code file that failed.
bool rewind_output_to(file_replacement& replacement, std::uint64_t mark);

// Puts the content written to `replacement.out` in place of the file,
// provided the file is still the one that was opened, unchanged.
commit_result commit_replacement(file_replacement& replacement);

// Removes the temporary file; the file stays as it was.
void discard_replacement(file_replacement& replacement);
