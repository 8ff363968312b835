// run_files: the files a run names, each looked at once before anything is
// read (what it is now, and what an output name stands for), and the
// conflicts among them that would lose codes.
#pragma once

#include <string>
#include <vector>

#include "platform.h"
#include "run_settings.h"
#include "text_io.h"

// A name the run was given, as the system sees it now.
struct named_file {
    std::string name;
    bool exists = false;
    file_identity identity;
};

// Every file a run names, looked at once.
struct run_files {
    std::vector<named_file> codes;  // the code files, in the order given
    named_file output;              // empty name: no output file
    output_kind output_is = output_kind::missing;
};

// The status of a run refused before anything is read: a command line the
// tool cannot follow, or names it will not use.
inline constexpr int refused_status = 2;

// The refusals of a run before anything is read, for the command line and
// the dialogue alike; each says why on `errors` and is true where the run
// is refused.
//
// A code file or output name, as given, that names a stream of a file (the
// temporary file beside it would become a stream of another file) or that
// the system would cut to another file's name ("codes.txt." is codes.txt).
// A name a pattern finds is no name given: it is reached as spelled.
[[nodiscard]] bool refuse_misnamed_files(const run_settings& settings, output_stream& errors);
// The run's files, looked at into `files`, that would lose codes however
// they are spelled: the output file being a code file or not a file to
// write, standard output or error being one of the files, in place one
// code file named twice (its records would be converted again), a backup
// landing on a code file. Said, but not where standard error is one of
// the files: the reason would go into it.
[[nodiscard]] bool refuse_files_in_conflict(const run_settings& settings, run_files& files,
                                            output_stream& errors);

// "standard output" or "standard error" where that stream is `file`, else
// nullptr: a run never reads or replaces a file its own dialogue or
// records go to.
[[nodiscard]] const char* standard_stream_on(const file_identity& file);
