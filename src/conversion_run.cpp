// conversion_run: the dialogue, the pass that counts and converts the code
// lines, and the write-back of one run, as the user sees them on the console.
#include "conversion_run.h"

#include <string>
#include <string_view>
#include <vector>

#include "file_replacement.h"

namespace {

// Where a run speaks: the dialogue, and the reasons behind its failures.
struct console_streams {
    output_stream& dialogue;
    output_stream& errors;
};

enum class file_outcome { converted, not_opened, busy, not_read, not_written, written_unsettled };

// Lines that are option records already are converted like codes, as a
// run always converted them.
constexpr bool convert_records_too = true;

// A file name as the stream's reader shows it (see name_for_output).
void write_name(output_stream& out, const std::string& name) {
    write_text(out, name_for_output(out.handle, name));
}

// One line on standard error: "code2option: NAME: " and the reason.
void report_reason(output_stream& errors, const std::string& name, std::string_view reason) {
    write_text(errors, "code2option: ");
    write_name(errors, name);
    write_text(errors, ": ");
    write_text(errors, reason);
    end_line(errors);
}

void report_not_opened(const console_streams& console, const std::string& name,
                       std::string_view reason) {
    write_text(console.dialogue, "could not open file ");
    write_name(console.dialogue, name);
    end_line(console.dialogue);
    if (name.empty())
        write_text(console.errors, "code2option: no file name was given\n");
    else
        report_reason(console.errors, name, reason);
    flush_output(console.errors);
}

void report_not_written(const console_streams& console, const file_replacement& replacement,
                        std::string_view reason) {
    write_text(console.dialogue, "could not write file ");
    write_name(console.dialogue, replacement.name);
    end_line(console.dialogue);
    report_reason(console.errors, replacement.name, reason);
}

// Why the pass did not complete: only a read that failed stops it (a file
// that changes under the run is the replacement's to refuse).
std::string reading_failure(const input_stream& code_in) { return describe_error(code_in.error); }

// The file's replacement after the record pass: committed only when the
// whole conversion succeeded (no `failure`), otherwise discarded. Reports
// what went wrong.
file_outcome finish_replacement(const console_streams& console, file_replacement& replacement,
                                const std::string& failure) {
    if (!failure.empty()) {
        discard_replacement(replacement);
        report_not_written(console, replacement, failure);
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
            report_not_written(console, replacement,
                               replacement.reason +
                                   "; the file is damaged, and its whole conversion is in " +
                                   replacement.kept_path);
            return file_outcome::not_written;
        case commit_result::discarded:
            break;
    }
    report_not_written(console, replacement, replacement.reason);
    return file_outcome::not_written;
}

// What the dialogue says once the pass is done: "// Processing... ", then
// the file's name, each on a line of its own.
void report_pass_done(const console_streams& console, const std::string& file_name) {
    write_text(console.dialogue, "// Processing... ");
    end_line(console.dialogue);
    write_name(console.dialogue, file_name);
    end_line(console.dialogue);
}

void report_summary(const console_streams& console, std::int64_t count) {
    write_number(console.dialogue, count);
    write_text(console.dialogue, " bouwkamp files ");
    end_line(console.dialogue);
}

// The code file, opened and claimed by the run, replaced by its records:
// one read of it counts and converts; where no replacement can begin, the
// count alone is read, for the summary line.
file_outcome replace_code_file(const console_streams& console, input_stream& code_in,
                               const std::string& file_name, const file_identity& opened,
                               const std::string& backup_suffix, std::int64_t& count) {
    file_replacement replacement;
    bool began = begin_replacement(replacement, file_name, code_in.handle, opened, backup_suffix);
    // Where no replacement began, the records go nowhere: only the count is of use.
    output_stream discarded;
    if (!began) open_discarding_output(discarded);
    lines_converted pass =
        convert_code_lines(code_in, began ? replacement.out : discarded, convert_records_too);
    count = pass.codes;
    report_pass_done(console, file_name);
    if (began)
        return finish_replacement(
            console, replacement,
            pass.end == reading_end::converted ? std::string{} : reading_failure(code_in));
    replacement.name = file_name;
    report_not_written(console, replacement, replacement.reason);
    return file_outcome::not_written;
}

// Everything a run reports about one code file, from "// Processing... " or
// "could not open file " to the summary line.
file_outcome convert_code_file(const console_streams& console, const std::string& file_name,
                               const std::string& backup_suffix) {
    std::int64_t count = 0;
    file_outcome outcome = file_outcome::not_opened;
    input_stream code_in;
    open_code_file_for_reading(code_in, file_name);
    file_identity opened;
    std::string reason;
    if (!is_open(code_in)) {
        report_not_opened(console, file_name, describe_error(code_in.error));
    } else if (!claim_code_file(code_in.handle, file_name, opened, reason)) {
        report_not_opened(console, file_name, reason);
        outcome = file_outcome::busy;
    } else {
        outcome = replace_code_file(console, code_in, file_name, opened, backup_suffix, count);
    }
    close_code_file(code_in);
    report_summary(console, count);
    return outcome;
}

// The dialogue: the prompt, one name from standard input, that file. A name
// that does not open ends the dialogue with status 0, as it always has.
int run_dialogue(const console_streams& console) {
    input_stream console_in;
    open_standard_input(console_in);
    std::string typed;
    write_text(console.dialogue, "// Input bouwkampcode or tablecode file name; ");
    flush_output(console.dialogue);  // seen before the run waits for the name
    // A file dropped onto a Windows console comes in double quotes.
    if (names_may_be_quoted())
        read_quoted_field(console_in, typed);
    else
        read_field(console_in, typed);
    std::string file_name = name_from_input(console_in.handle, typed);
    file_outcome outcome = convert_code_file(console, file_name, {});
    return outcome == file_outcome::converted || outcome == file_outcome::not_opened ? 0 : 1;
}

// Named files, in turn; the others are converted even where one fails.
int run_on_files(const console_streams& console, const run_settings& settings) {
    int exit_status = 0;
    // Every file is converted, whatever became of the ones before it.
    for (const std::string& file_name : settings.file_names) {
        file_outcome outcome = convert_code_file(console, file_name, settings.backup_suffix);
        if (outcome != file_outcome::converted) exit_status = 1;
    }
    return exit_status;
}

// One code file's records into `out`, the code file only read; the
// dialogue's lines as for a conversion in place. A file that cannot be
// read whole gives no records: the caller drops what it wrote.
file_outcome convert_code_file_into(const console_streams& console, const std::string& file_name,
                                    output_stream& out) {
    std::int64_t count = 0;
    file_outcome outcome = file_outcome::converted;
    input_stream code_in;
    open_code_file_for_reading(code_in, file_name);
    if (!is_open(code_in)) {
        report_not_opened(console, file_name, describe_error(code_in.error));
        outcome = file_outcome::not_opened;
    } else {
        lines_converted pass = convert_code_lines(code_in, out, convert_records_too);
        count = pass.codes;
        report_pass_done(console, file_name);
        if (pass.end != reading_end::converted) {
            report_reason(console.errors, file_name, reading_failure(code_in));
            outcome = file_outcome::not_read;
        }
    }
    close_code_file(code_in);
    report_summary(console, count);
    return outcome;
}

// All records into one output file, written once at the end through the
// same replacement as a code file. A code file that fails leaves its
// records out; the others' are still written.
int run_into_file(const console_streams& console, const run_settings& settings) {
    file_replacement replacement;
    bool began = begin_output_replacement(replacement, settings.output, settings.backup_suffix);
    int exit_status = 0;
    bool any_converted = false;
    for (const std::string& file_name : settings.file_names) {
        flush_output(replacement.out);
        const std::uint64_t mark = replacement.out.written;
        if (convert_code_file_into(console, file_name, replacement.out) ==
            file_outcome::converted) {
            any_converted = true;
        } else {
            exit_status = 1;
            if (began) rewind_output_to(replacement, mark);
        }
    }
    replacement.name = settings.output;
    if (!began) {
        report_not_written(console, replacement, replacement.reason);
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

// Records to standard output as they are made; the dialogue goes to
// standard error. A code file that does not open is left out; one that
// fails part-way ends the run, and what was written stays written.
int run_into_standard_output(const console_streams& console, const run_settings& settings) {
    output_stream records;
    open_standard_output(records);
    int exit_status = 0;
    for (const std::string& file_name : settings.file_names) {
        file_outcome outcome = convert_code_file_into(console, file_name, records);
        if (outcome != file_outcome::converted) exit_status = 1;
        if (outcome == file_outcome::not_read || !flush_output(records)) break;
    }
    if (flush_output(records)) return exit_status;
    report_reason(console.errors, "standard output", describe_error(records.error));
    return 1;
}

}  // namespace

namespace {

// What the next line that is not empty turned out to be.
enum class next_line { code, record, none };

// The reading of one code file's lines: how its short lines are scanned
// (none: the general way only), the spill of its long ones, and the number
// of the last line read.
struct line_reader {
    input_stream& in;
    byte_classifier classify;
    line_spill spill;
    std::int64_t line_number = 0;
};

// Reads up to the next line that is not empty and writes its option record
// and a line end to `out`, unless it is an option record and `force` is off.
next_line convert_code_line(line_reader& reader, output_stream& out, bool force) {
    // Most lines are short ones, found and split in one scan where the
    // processor makes that pay; the others are read the general way.
    for (;;) {
        short_line fast;
        if (reader.classify != nullptr && read_short_line(reader.in, reader.classify, fast)) {
            ++reader.line_number;
            if (fast.text.empty()) continue;
            if (!force && is_option_record(fast.text)) return next_line::record;
            write_option_record(fast, out);
            return next_line::code;
        }
        std::string_view line;
        if (!read_line(reader.in, line, reader.spill)) return next_line::none;
        ++reader.line_number;
        if (line.empty()) continue;
        if (!force && is_option_record(line)) return next_line::record;
        write_option_record(line, out);
        return next_line::code;
    }
}

}  // namespace

lines_converted convert_code_lines(input_stream& in, output_stream& out, bool force) {
    line_reader reader{in, pick_line_classifier(), {}};
    lines_converted pass;
    next_line next = next_line::none;
    while ((next = convert_code_line(reader, out, force)) == next_line::code) ++pass.codes;
    if (in.error != 0) {
        pass.end = reading_end::read_failed;
    } else if (next == next_line::record) {
        pass.end = reading_end::record_found;
        pass.record_line = reader.line_number;
    }
    return pass;
}

int run_conversion(const run_settings& settings) {
    output_stream errors;
    open_standard_error(errors);
    install_interrupt_cleanup();
    if (settings.output == "-") return run_into_standard_output({errors, errors}, settings);
    output_stream dialogue;
    open_standard_output(dialogue);
    const console_streams console{dialogue, errors};
    int exit_status = settings.file_names.empty() ? run_dialogue(console)
                      : settings.output.empty()   ? run_on_files(console, settings)
                                                  : run_into_file(console, settings);
    // A dialogue that did not reach its reader is a failure too.
    if (!flush_output(dialogue)) {
        report_reason(errors, "standard output", describe_error(dialogue.error));
        exit_status = 1;
    }
    return exit_status;
}
