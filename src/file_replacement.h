// file_replacement: puts new content in place of a file, whole or not at
// all. The new content goes to a temporary file first; commit_replacement is
// the only step that changes the file, and anything short of a commit
// removes the temporary file and leaves the file as it was.
#pragma once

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

    file_replacement() = default;
    file_replacement(const file_replacement&) = delete;
    file_replacement& operator=(const file_replacement&) = delete;
    // A replacement dropped without a commit is discarded.
    ~file_replacement();
};

// Takes the run's hold on a code file just opened for reading: the run's
// lock, then a check that the name still leads to the locked file. `opened`
// receives the file as it is now. False with `reason` set; `busy` tells
// that another run holds it.
bool claim_code_file(native_handle source, const std::string& name, file_identity& opened,
                     std::string& reason, bool& busy);

// Prepares the replacement of the file `source` has open under `name`:
// decides the method and creates the temporary file. False, with `reason`
// set and nothing left behind, when the file may not be written or no
// temporary file can be made.
bool begin_replacement(file_replacement& replacement, const std::string& name, native_handle source,
                       const file_identity& opened);

// Puts the content written to `replacement.out` in place of the file,
// provided the file is still the one that was opened, unchanged.
commit_result commit_replacement(file_replacement& replacement);

// Removes the temporary file; the file stays as it was.
void discard_replacement(file_replacement& replacement);
