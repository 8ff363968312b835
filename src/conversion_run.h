// conversion_run: one run of the tool, from the prompt or the first named
// file to the exit status: the dialogue, the pass that counts and converts
// the code lines, and the write-back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "record_conversion.h"
#include "run_settings.h"
#include "text_io.h"

// How the reading of a code file's lines ended.
enum class reading_end {
    converted,     // every line read, every code converted
    read_failed,   // a read failed: what was read may be incomplete
    record_found,  // a line was an option record already; no line after it was read
    utf16_text,    // the file begins with a UTF-16 byte order mark; no line was read
};

// What convert_code_lines did.
struct lines_converted {
    reading_end end = reading_end::converted;
    std::int64_t codes = 0;  // option records written
    // The record's line, counted from 1 with the empty lines, where
    // `end` is record_found; else 0.
    std::int64_t record_line = 0;
};

// Converts the code lines of `in` into `out`: each line that is not empty
// gives an option record and a line end. Stops at the first line that is
// an option record already (a second run over a converted file would
// otherwise convert its records), unless `force` has records converted like
// codes. A file in UTF-16 (a byte order mark, FF FE or FE FF, first) is
// not read at all: its lines would be garbage. A read that fails ends the
// reading as read_failed, even where a record was found: that line may be
// incomplete; the file's replacement must not go ahead. A file that
// changes during the pass is caught by the replacement's own check before
// its commit. A file that one read of the stream's buffer does not hold
// whole is converted in blocks of whole lines on two threads
// (threaded_pass.h): the same records in the same order, made beside the
// reading and writing.
[[nodiscard]] lines_converted convert_code_lines(input_stream& in, output_stream& out, bool force);
// The same on one thread where `block_size` is 0, else in blocks of that
// many bytes on two threads whatever the file's size: how the tests and
// fuzzers hold the blocks' edges to the one thread's reading.
[[nodiscard]] lines_converted convert_code_lines(input_stream& in, output_stream& out, bool force,
                                                 std::size_t block_size);

// Hands standard output (`out`) over and closes it, then does the same for
// standard error, as a careful tool does before it exits; returns the exit
// status, 1 where a stream failed and the run would have ended with 0. A
// failure of standard output is said on standard error.
[[nodiscard]] int settle_standard_streams(output_stream& out, output_stream& errors,
                                          int exit_status);

// The whole run. With no file names: asks for the code file's name on
// standard input, converts that file in place and reports on standard
// output; the exit status is 1 when the file could not be written, else 0.
// With file names: converts each in turn without asking; 1 when any could
// not be opened, read or written. Reasons go to standard error.
[[nodiscard]] int run_conversion(const run_settings& settings);
