// conversion_run: the dialogue, the pass that counts and converts the code
// lines, and the write-back of one run, as the user sees them on the console.
#include "conversion_run.h"

#include <string>
#include <string_view>
#include <vector>

#include "file_replacement.h"
#include "run_files.h"
#include "threaded_pass.h"

namespace {

// Where a run speaks: the dialogue, and the reasons behind its failures.
struct console_streams {
    output_stream& dialogue;
    output_stream& errors;
};

enum class file_outcome { converted, not_opened, busy, not_read, not_written, written_unsettled };

// One line on standard error: "code2option: NAME: " and the reason, in one
// encoding (write_shown_text): the system's words may hold letters the
// name does not.
void report_reason(output_stream& errors, const std::string& name, std::string_view reason) {
    write_shown_text(errors, "code2option: " + name + ": " + std::string(reason));
    end_line(errors);
}

void report_not_opened(const console_streams& console, const std::string& name,
                       std::string_view reason) {
    write_shown_text(console.dialogue, "could not open file " + name);
    end_line(console.dialogue);
    if (name.empty())
        write_text(console.errors, "code2option: no file name was given\n");
    else
        report_reason(console.errors, name, reason);
    flush_output(console.errors);
}

void report_not_written(const console_streams& console, const std::string& name,
                        std::string_view reason) {
    write_shown_text(console.dialogue, "could not write file " + name);
    end_line(console.dialogue);
    report_reason(console.errors, name, reason);
}

// Why a pass did not give the file's whole conversion; empty when it did.
std::string pass_failure(const input_stream& code_in, const lines_converted& pass) {
    switch (pass.end) {
        case reading_end::converted:
            return {};
        case reading_end::read_failed:
            return describe_error(code_in.error);
        case reading_end::record_found:
            return "line " + std::to_string(pass.record_line) +
                   " is an option record already; --force converts it again";
        case reading_end::utf16_text:
            return "it is UTF-16 text; save it as UTF-8 or ANSI";
    }
    return {};
}

// The file's replacement after the record pass: committed only when the
// whole conversion succeeded (no `failure`), otherwise discarded. Reports
// what went wrong.
file_outcome finish_replacement(const console_streams& console, file_replacement& replacement,
                                const std::string& failure) {
    if (!failure.empty()) {
        discard_replacement(replacement);
        report_not_written(console, replacement.name, failure);
        return file_outcome::not_written;
    }
    switch (commit_replacement(replacement)) {
        case commit_result::committed:
            return file_outcome::converted;
        case commit_result::committed_unsettled:
            report_reason(console.errors, replacement.name,
                          replacement.reason + " (after the file was converted)");
            return file_outcome::written_unsettled;
        case commit_result::torn:
        case commit_result::discarded:
            break;
    }
    report_not_written(console, replacement.name, replacement.reason);
    return file_outcome::not_written;
}

// What the dialogue says once the pass is done: "// Processing... ", then
// the file's name, each on a line of its own.
void report_pass_done(const console_streams& console, const std::string& file_name) {
    write_text(console.dialogue, "// Processing... ");
    end_line(console.dialogue);
    write_shown_text(console.dialogue, file_name);
    end_line(console.dialogue);
}

void report_summary(const console_streams& console, std::int64_t count) {
    write_number(console.dialogue, count);
    write_text(console.dialogue, " bouwkamp files ");
    end_line(console.dialogue);
}

// The code file, opened and claimed by the run, replaced by its records:
// one pass reads, counts and converts it. Where no replacement can begin,
// the pass still counts, for the summary line.
file_outcome replace_code_file(const console_streams& console, input_stream& code_in,
                               const std::string& file_name, const file_identity& opened,
                               const run_settings& settings, std::int64_t& count) {
    file_replacement replacement;
    const bool began =
        begin_replacement(replacement, file_name, code_in.handle, opened, settings.backup_suffix);
    output_stream discarded;
    if (!began) open_discarding_output(discarded);
    const lines_converted pass =
        convert_code_lines(code_in, began ? replacement.out : discarded, settings.force);
    count = pass.codes;
    report_pass_done(console, file_name);
    if (began) return finish_replacement(console, replacement, pass_failure(code_in, pass));
    report_not_written(console, file_name, replacement.reason);
    return file_outcome::not_written;
}

// Opens the code file and claims it for the run, exclusively to convert
// it or shared to read it. Where that fails, says so, and `outcome` is why.
bool open_and_claim(const console_streams& console, const std::string& file_name, lock_kind kind,
                    input_stream& code_in, file_identity& opened, file_outcome& outcome) {
    open_code_file_for_reading(code_in, file_name);
    std::string reason;
    if (!is_open(code_in)) {
        report_not_opened(console, file_name, describe_error(code_in.error));
        outcome = file_outcome::not_opened;
        return false;
    }
    if (!claim_file(code_in.handle, file_name, kind, opened, reason)) {
        report_not_opened(console, file_name, reason);
        outcome = file_outcome::busy;
        return false;
    }
    return true;
}

// Everything a run reports about one code file converted in place, from
// "// Processing... " or "could not open file " to the summary line.
file_outcome rewrite_code_file(const console_streams& console, const std::string& file_name,
                               const run_settings& settings) {
    std::int64_t count = 0;
    file_outcome outcome = file_outcome::converted;
    input_stream code_in;
    file_identity opened;
    if (open_and_claim(console, file_name, lock_kind::exclusive, code_in, opened, outcome))
        outcome = replace_code_file(console, code_in, file_name, opened, settings, count);
    close_code_file(code_in);
    report_summary(console, count);
    return outcome;
}

// Where piped names come in an encoding of their own (Windows: not from a
// console), reads the name's line from `input` and gives it in `text` as
// UTF-8; false, having read nothing, where `input` is read as it is.
bool read_piped_name_text(native_handle input, std::string& text) {
    if constexpr (native_path_style == path_style::windows) {
        if (input == no_handle || is_console(input)) return false;
        const auto read = [input](char* bytes, std::size_t size) {
            std::size_t got = 0;
            return os().read_block(input, bytes, size, got) == 0 && got == size;
        };
        text = read_piped_name(read, utf8_from_ansi);
        return true;
    }
    return false;
}

// The name typed or piped at the prompt, as the tool's calls take names
// (a console gives UTF-8 on Windows). Piped names in an encoding of their
// own are read and decoded first, and the prompt shows before that read
// waits.
std::string read_name_at_prompt(const console_streams& console, input_stream& console_in) {
    flush_output(console.dialogue);
    std::string decoded;
    if (read_piped_name_text(console_in.handle, decoded)) open_text_input(console_in, decoded);
    std::string typed;
    // A file dropped onto a Windows console comes in double quotes.
    if (names_may_be_quoted(native_path_style))
        read_quoted_field(console_in, typed);
    else
        read_field(console_in, typed);
    return typed;
}

// The dialogue's file refused as a command line's FILE is, before it is
// read. True where it is.
bool refuse_asked_file(const console_streams& console, const run_settings& settings,
                       const std::string& file_name) {
    run_settings asked = settings;
    asked.file_names = {file_name};
    run_files files;
    return refuse_misnamed_files(asked, console.errors) ||
           refuse_files_in_conflict(asked, files, console.errors);
}

// The dialogue: the prompt, one name from standard input, that file, with
// the options that apply to a FILE. A name that does not open ends the
// dialogue with status 0, as it always has.
int convert_asked_file(const console_streams& console, const run_settings& settings) {
    input_stream console_in;
    open_standard_input(console_in);
    write_text(console.dialogue, "// Input bouwkampcode or tablecode file name; ");
    std::string file_name = read_name_at_prompt(console, console_in);
    if (refuse_asked_file(console, settings, file_name)) return refused_status;
    file_outcome outcome = rewrite_code_file(console, file_name, settings);
    return outcome == file_outcome::converted || outcome == file_outcome::not_opened ? 0 : 1;
}

// Named files, in turn; the others are converted even where one fails.
int run_on_files(const console_streams& console, const run_settings& settings) {
    int exit_status = 0;
    for (const std::string& file_name : settings.file_names) {
        const file_outcome outcome = rewrite_code_file(console, file_name, settings);
        // Not any_of: every file is converted, whatever became of the ones before it.
        // cppcheck-suppress useStlAlgorithm
        if (outcome != file_outcome::converted) exit_status = 1;
    }
    return exit_status;
}

// One code file's records into `out`, the code file only read (and shared
// with other runs that only read it); the dialogue's lines as for a
// conversion in place. A file that cannot be read whole gives no records:
// the caller drops what it wrote.
file_outcome append_records_of(const console_streams& console, const std::string& file_name,
                               output_stream& out, bool force) {
    lines_converted pass;
    file_outcome outcome = file_outcome::converted;
    input_stream code_in;
    file_identity opened;
    if (open_and_claim(console, file_name, lock_kind::shared, code_in, opened, outcome)) {
        pass = convert_code_lines(code_in, out, force);
        report_pass_done(console, file_name);
        if (std::string failure = pass_failure(code_in, pass); !failure.empty()) {
            report_reason(console.errors, file_name, failure);
            outcome = file_outcome::not_read;
        }
    }
    close_code_file(code_in);
    report_summary(console, pass.codes);
    return outcome;
}

// The replacement of the output file, which the run claims as it claims a
// code file (`existing` holds it open and locked), or makes where none
// stands. False, with the reason in the replacement, where it cannot begin.
bool begin_output(file_replacement& replacement, input_stream& existing,
                  const run_settings& settings) {
    const std::string& name = settings.output;
    replacement.name = name;
    open_code_file_for_reading(existing, name);
    file_identity opened;
    file_identity named;
    if (!is_open(existing) && os().identify_path(name, named) != 0)
        return begin_new_file(replacement, name);
    if (!is_open(existing)) {
        replacement.reason = describe_error(existing.error);
        return false;
    }
    if (!claim_file(existing.handle, name, lock_kind::exclusive, opened, replacement.reason))
        return false;
    return begin_replacement(replacement, name, existing.handle, opened, settings.backup_suffix);
}

// Every code file's records into `out`; a file that fails leaves its
// records out, cut back to where the one before it ended. True when any
// was converted.
bool append_records_of_all(const console_streams& console, const run_settings& settings,
                           file_replacement* replacement, output_stream& out, int& exit_status) {
    bool any_converted = false;
    for (const std::string& file_name : settings.file_names) {
        flush_output(out);
        const std::uint64_t mark = bytes_written(out);
        if (append_records_of(console, file_name, out, settings.force) == file_outcome::converted) {
            any_converted = true;
            continue;
        }
        exit_status = 1;
        if (replacement != nullptr) static_cast<void>(rewind_output_to(*replacement, mark));
    }
    return any_converted;
}

// All records into one output file, written once at the end through the
// same replacement as a code file. A code file that fails leaves its
// records out; the others' are still written.
int run_into_file(const console_streams& console, const run_settings& settings) {
    input_stream existing;
    file_replacement replacement;
    const bool began = begin_output(replacement, existing, settings);
    output_stream discarded;
    if (!began) open_discarding_output(discarded);
    int exit_status = 0;
    const bool any_converted =
        append_records_of_all(console, settings, began ? &replacement : nullptr,
                              began ? replacement.out : discarded, exit_status);
    if (!began) {
        report_not_written(console, settings.output, replacement.reason);
        return 1;
    }
    // A list is not replaced by an empty one because of a mistyped name.
    if (!any_converted) {
        discard_replacement(replacement);
        report_reason(console.errors, settings.output,
                      "no code file could be read; it was left as it was");
        return 1;
    }
    file_outcome outcome = finish_replacement(console, replacement, {});
    return outcome == file_outcome::converted ? exit_status : 1;
}

// Into the null device: every code file converted and the records dropped,
// a check that each one converts.
int run_into_nothing(const console_streams& console, const run_settings& settings) {
    output_stream discarded;
    open_discarding_output(discarded);
    int exit_status = 0;
    static_cast<void>(append_records_of_all(console, settings, nullptr, discarded, exit_status));
    return exit_status;
}

// Records to standard output as they are made; the dialogue goes to
// standard error. A code file that does not open is left out; one that
// fails part-way ends the run, and what was written stays written.
int run_into_standard_output(const console_streams& console, output_stream& records,
                             const run_settings& settings) {
    int exit_status = 0;
    for (const std::string& file_name : settings.file_names) {
        file_outcome outcome = append_records_of(console, file_name, records, settings.force);
        if (outcome != file_outcome::converted) exit_status = 1;
        if (outcome == file_outcome::not_read || !flush_output(records)) break;
    }
    return exit_status;
}

int run_by_destination(const console_streams& console, const run_settings& settings) {
    if (settings.file_names.empty()) return convert_asked_file(console, settings);
    switch (settings.destination) {
        case records_destination::each_file:
            return run_on_files(console, settings);
        case records_destination::nowhere:
            return run_into_nothing(console, settings);
        case records_destination::one_file:
        case records_destination::standard_output:  // taken before the dialogue's streams
            break;
    }
    return run_into_file(console, settings);
}

}  // namespace

namespace {

// Whether the file, just looked at, is UTF-16 text: what Windows PowerShell
// 5.1 writes with '>' or Out-File, in either byte order.
bool begins_as_utf16(input_stream& in) {
    return input_begins_with(in, "\xFF\xFE") || input_begins_with(in, "\xFE\xFF");
}

// The pass once the file's first bytes are read: on one thread where
// `block_size` is 0, else in blocks of that many bytes.
lines_converted convert_lines(input_stream& in, output_stream& out, bool force,
                              std::size_t block_size) {
    lines_converted pass;
    line_reader reader{in, pick_line_classifier(), {}};
    next_line next = next_line::none;
    if (block_size > 0)
        next = convert_in_blocks(reader, out, force, pass.codes, block_size);
    else
        next = convert_next_lines(reader, out, force, pass.codes, SIZE_MAX);
    if (in.error != 0) {
        pass.end = reading_end::read_failed;
    } else if (next == next_line::record) {
        pass.end = reading_end::record_found;
        pass.record_line = reader.line_number;
    }
    return pass;
}

}  // namespace

lines_converted convert_code_lines(input_stream& in, output_stream& out, bool force) {
    if (begins_as_utf16(in)) return {reading_end::utf16_text};
    // A file that one read does not hold whole is worth a second thread.
    return convert_lines(in, out, force, is_buffer_full(in) ? line_block_size : 0);
}

lines_converted convert_code_lines(input_stream& in, output_stream& out, bool force,
                                   std::size_t block_size) {
    if (begins_as_utf16(in)) return {reading_end::utf16_text};
    return convert_lines(in, out, force, block_size);
}

int settle_standard_streams(output_stream& out, output_stream& errors, int exit_status) {
    const error_number error = close_standard_stream(out);
    if (error != 0) report_reason(errors, "standard output", describe_error(error));
    const bool failed = close_standard_stream(errors) != 0 || error != 0;
    return failed && exit_status == 0 ? 1 : exit_status;
}

int run_conversion(const run_settings& settings) {
    output_stream errors;
    open_standard_error(errors);
    os().install_interrupt_cleanup();
    output_stream out;
    open_standard_output(out);
    if (settings.destination == records_destination::standard_output)
        return settle_standard_streams(out, errors,
                                       run_into_standard_output({errors, errors}, out, settings));
    return settle_standard_streams(out, errors, run_by_destination({out, errors}, settings));
}
