// conversion_run: one run of the tool, from the prompt or the first named
// file to the exit status: the dialogue, the pass that counts and converts
// the code lines, and the write-back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record_conversion.h"
#include "text_io.h"

// Reads the code file to its end; returns the number of non-empty lines.
std::int64_t count_code_lines(input_stream& in);

// Reads the next non-empty line of the code file and writes its option
// record and a line end to `out`; `spill` holds a line longer than the
// read buffer. False when the code file has no more line.
bool convert_code_line(input_stream& in, line_spill& spill, output_stream& out);

// How a pass over a code file ended.
enum class pass_end {
    converted,     // every line read and converted
    read_failed,   // a read failed: what was read may be incomplete
    record_found,  // a line is an option record already: the file is converted
};
struct pass_result {
    pass_end end = pass_end::converted;
    std::int64_t count = 0;        // the codes converted
    std::int64_t record_line = 0;  // the file's line that is a record, from 1
};

// Converts every code line of `in` into `out`. The pass stops at a read
// that fails, and, unless `force`, at the first line that is already an
// option record (converting records again would destroy them). A file that
// changes during the pass is caught by the replacement's own check before
// its commit.
pass_result convert_code_lines(input_stream& in, output_stream& out, bool force);

// What a run is asked to do. Left empty, it holds the dialogue.
struct run_settings {
    std::vector<std::string> file_names;  // none: ask for one name
    // Where the records go: empty for each code file in place, "-" for
    // standard output, else one output file for all of them.
    std::string output;
    std::string backup_suffix;  // the old content of a replaced file is kept; none if empty
    bool force = false;         // convert files that hold option records already
};

// "standard output" or "standard error" where that stream is `file`, else
// nullptr: a run never reads or replaces a file its own dialogue or
// records go to.
const char* standard_stream_on(const file_identity& file);

// Whether standard error is `file`: a reason written there would change it.
bool is_standard_error(const file_identity& file);

// The whole run. With no file names: asks for the code file's name on
// standard input, converts that file in place and reports on standard
// output; the exit status is 1 when the file could not be written, else 0.
// With file names: converts each in turn without asking; 1 when any could
// not be opened, read or written. Reasons go to standard error.
int run_conversion(const run_settings& settings);
