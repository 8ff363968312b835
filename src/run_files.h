// run_files: the files a run names, each looked at once before anything is
// read (what it is now, and what an output name stands for), and the
// conflicts among them that would lose codes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "conversion_run.h"
#include "name_rules.h"
#include "platform.h"

// A name the run was given, as the system sees it now.
struct named_file {
    std::string name;
    bool exists = false;
    file_identity identity;
};

// Every file a run names, looked at once.
struct run_files {
    std::vector<named_file> codes;  // the code files, in the order given
    named_file output;              // empty name: in place; "-": standard output
    output_kind output_is = output_kind::missing;
};
[[nodiscard]] run_files look_at_files(const run_settings& settings);

// A reason that quotes names: the text around them and the names in turn
// (the parts at odd places are names). It is shown as one line
// (join_reason), in one encoding.
using quoted_reason = std::vector<std::string>;

// The first of the run's names (its code files, then OUT) that `rule`
// says cannot be used, with `why` after it. Empty when none.
using name_rule = bool (*)(std::string_view name, path_style style);
[[nodiscard]] quoted_reason find_unusable_name(const run_settings& settings, name_rule rule,
                                               const std::string& why);
// A code file or output name that names a stream of a file: the temporary
// file beside it would become a stream of another file. Empty when none.
[[nodiscard]] quoted_reason find_file_stream_name(const run_settings& settings);

// What would lose codes before anything is read, however the names are
// spelled: the output file being a code file, or not a file to write;
// standard output or error being one of the files; in place, one code
// file named twice (its records would be converted again); a backup
// landing on a code file. Empty when none of these.
[[nodiscard]] quoted_reason find_files_in_conflict(const run_settings& settings,
                                                   const run_files& files);

// Whether standard error is one of the files the run would read or
// replace (the null device aside): a reason written there would change it.
[[nodiscard]] bool is_standard_error_among(const run_files& files);

// "standard output" or "standard error" where that stream is `file`, else
// nullptr: a run never reads or replaces a file its own dialogue or
// records go to.
[[nodiscard]] const char* standard_stream_on(const file_identity& file);

// The reason as one text, names as they are.
[[nodiscard]] std::string join_reason(const quoted_reason& reason);
