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

void report_not_written(const console_streams& console, const std::string& name,
                        std::string_view reason) {
    write_text(console.dialogue, "could not write file ");
    write_name(console.dialogue, name);
    end_line(console.dialogue);
    report_reason(console.errors, name, reason);
}

// Why a pass did not give the file's whole conversion; empty when it did.
std::string pass_failure(const input_stream& code_in, const pass_result& pass) {
    switch (pass.end) {
        case pass_end::converted:
            return {};
        case pass_end::read_failed:
            return describe_error(code_in.error);
        case pass_end::record_found:
            return "line " + std::to_string(pass.record_line) +
                   " is an option record already; --force converts it again";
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
    write_name(console.dialogue, file_name);
    end_line(console.dialogue);
}

void report_summary(const console_streams& console, std::int64_t count) {
    write_number(console.dialogue, count);
    write_text(console.dialogue, " bouwkamp files ");
    end_line(console.dialogue);
}

// An output stream that drops what it is given: the records of a file that
// cannot be written still count for the summary line.
void open_discarding_output(output_stream& out) {
    out.handle = no_handle;
    out.buffer.resize(std::size_t{64} * 1024);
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
    const pass_result pass =
        convert_code_lines(code_in, began ? replacement.out : discarded, settings.force);
    count = pass.count;
    report_pass_done(console, file_name);
    if (began) return finish_replacement(console, replacement, pass_failure(code_in, pass));
    report_not_written(console, file_name, replacement.reason);
    return file_outcome::not_written;
}

// Everything a run reports about one code file converted in place, from
// "// Processing... " or "could not open file " to the summary line.
file_outcome convert_code_file(const console_streams& console, const std::string& file_name,
                               const run_settings& settings) {
    std::int64_t count = 0;
    file_outcome outcome = file_outcome::not_opened;
    input_stream code_in;
    open_code_file_for_reading(code_in, file_name);
    file_identity opened;
    std::string reason;
    if (!is_open(code_in)) {
        report_not_opened(console, file_name, describe_error(code_in.error));
    } else if (!claim_code_file(code_in.handle, file_name, lock_kind::exclusive, opened, reason)) {
        report_not_opened(console, file_name, reason);
        outcome = file_outcome::busy;
    } else {
        outcome = replace_code_file(console, code_in, file_name, opened, settings, count);
    }
    close_code_file(code_in);
    report_summary(console, count);
    return outcome;
}

// The dialogue's file being standard output or error: said as a command
// line's conflict is, before it is read.
bool refuse_standard_stream(const console_streams& console, const std::string& file_name) {
    file_identity file;
    const char* stream = identify_path(file_name, file) == 0 ? standard_stream_on(file) : nullptr;
    if (stream == nullptr) return false;
    if (is_standard_error(file)) return true;  // the reason would go into the file
    write_text(console.errors, "code2option: ");
    write_text(console.errors, stream);
    write_text(console.errors, " is the code file '");
    write_name(console.errors, file_name);
    write_text(console.errors, "'; nothing was converted");
    end_line(console.errors);
    return true;
}

// The dialogue: the prompt, one name from standard input, that file. A name
// that does not open ends the dialogue with status 0, as it always has.
int run_dialogue(const console_streams& console) {
    input_stream console_in;
    open_standard_input(console_in, console.dialogue);
    std::string typed;
    write_text(console.dialogue, "// Input bouwkampcode or tablecode file name; ");
    // A file dropped onto a Windows console comes in double quotes.
    if (names_may_be_quoted())
        read_quoted_field(console_in, typed);
    else
        read_field(console_in, typed);
    std::string file_name = name_from_input(console_in.handle, typed);
    if (refuse_standard_stream(console, file_name)) return 2;
    file_outcome outcome = convert_code_file(console, file_name, {});
    return outcome == file_outcome::converted || outcome == file_outcome::not_opened ? 0 : 1;
}

// Named files, in turn; the others are converted even where one fails.
int run_on_files(const console_streams& console, const run_settings& settings) {
    int exit_status = 0;
    // Every file is converted, whatever the others gave: no algorithm that stops early.
    for (const std::string& file_name : settings.file_names) {
        if (convert_code_file(console, file_name, settings) != file_outcome::converted)
            // cppcheck-suppress useStlAlgorithm
            exit_status = 1;
    }
    return exit_status;
}

// One code file's records into `out`, the code file only read (and shared
// with other runs that only read it); the dialogue's lines as for a
// conversion in place. A file that cannot be read whole gives no records:
// the caller drops what it wrote.
file_outcome convert_code_file_into(const console_streams& console, const std::string& file_name,
                                    output_stream& out, bool force) {
    pass_result pass;
    file_outcome outcome = file_outcome::converted;
    input_stream code_in;
    open_code_file_for_reading(code_in, file_name);
    file_identity opened;
    std::string reason;
    if (!is_open(code_in)) {
        report_not_opened(console, file_name, describe_error(code_in.error));
        outcome = file_outcome::not_opened;
    } else if (!claim_code_file(code_in.handle, file_name, lock_kind::shared, opened, reason)) {
        report_not_opened(console, file_name, reason);
        outcome = file_outcome::busy;
    } else {
        pass = convert_code_lines(code_in, out, force);
        report_pass_done(console, file_name);
        if (std::string failure = pass_failure(code_in, pass); !failure.empty()) {
            report_reason(console.errors, file_name, failure);
            outcome = file_outcome::not_read;
        }
    }
    close_code_file(code_in);
    report_summary(console, pass.count);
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
    if (!is_open(existing) && identify_path(name, named) != 0)
        return begin_new_file(replacement, name);
    if (!is_open(existing)) {
        replacement.reason = describe_error(existing.error);
        return false;
    }
    if (!claim_code_file(existing.handle, name, lock_kind::exclusive, opened, replacement.reason))
        return false;
    return begin_replacement(replacement, name, existing.handle, opened, settings.backup_suffix);
}

// Every code file's records into `out`; a file that fails leaves its
// records out, cut back to where the one before it ended. True when any
// was converted.
bool convert_code_files_into(const console_streams& console, const run_settings& settings,
                             file_replacement* replacement, output_stream& out, int& exit_status) {
    bool any_converted = false;
    for (const std::string& file_name : settings.file_names) {
        flush_output(out);
        const std::uint64_t mark = out.written;
        if (convert_code_file_into(console, file_name, out, settings.force) ==
            file_outcome::converted) {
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
        convert_code_files_into(console, settings, began ? &replacement : nullptr,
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
    static_cast<void>(convert_code_files_into(console, settings, nullptr, discarded, exit_status));
    return exit_status;
}

// Records to standard output as they are made; the dialogue goes to
// standard error. A code file that does not open is left out; one that
// fails part-way ends the run, and what was written stays written.
int run_into_standard_output(const console_streams& console, const run_settings& settings) {
    output_stream records;
    open_standard_output(records);
    int exit_status = 0;
    for (const std::string& file_name : settings.file_names) {
        file_outcome outcome = convert_code_file_into(console, file_name, records, settings.force);
        if (outcome != file_outcome::converted) exit_status = 1;
        if (outcome == file_outcome::not_read || !flush_output(records)) break;
    }
    if (flush_output(records)) return exit_status;
    report_reason(console.errors, "standard output", describe_error(records.error));
    return 1;
}

int run_with_dialogue(const console_streams& console, const run_settings& settings) {
    if (settings.file_names.empty()) return run_dialogue(console);
    if (settings.output.empty()) return run_on_files(console, settings);
    if (classify_output(settings.output) == output_kind::null_device)
        return run_into_nothing(console, settings);
    return run_into_file(console, settings);
}

}  // namespace

std::int64_t count_code_lines(input_stream& in) {
    std::int64_t count = 0;
    bool holds_code = false;
    while (!is_at_end(in) && !has_failed(in)) {
        skip_text_line(in, holds_code);
        if (holds_code) ++count;
    }
    return count;
}

bool convert_code_line(input_stream& in, line_spill& spill, output_stream& out) {
    // Empty lines carry no code. Most lines are short ones, found and
    // split in one scan; the others are read the general way.
    for (;;) {
        short_line fast;
        if (read_short_line(in, fast)) {
            if (fast.text.empty()) continue;
            write_option_record(fast, out);
            return true;
        }
        std::string_view line;
        if (!read_text_line_view(in, line, spill)) return false;
        if (!line.empty()) {
            write_option_record(line, out);
            return true;
        }
    }
}

namespace {

// Whether a line is an option record already: it ends in "</option>",
// whitespace after it aside.
bool is_option_record(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && is_whitespace_byte(line[end - 1])) --end;
    return line.substr(0, end).ends_with("</option>");
}

}  // namespace

pass_result convert_code_lines(input_stream& in, output_stream& out, bool force) {
    line_spill spill;  // reused from line to line
    pass_result pass;
    std::int64_t line_number = 0;
    for (;;) {
        std::string_view line;
        short_line fast;
        const bool is_short = read_short_line(in, fast);
        if (is_short) {
            line = fast.text;
        } else if (!read_text_line_view(in, line, spill)) {
            break;
        }
        ++line_number;
        if (line.empty()) continue;
        if (!force && is_option_record(line)) {
            pass.end = pass_end::record_found;
            pass.record_line = line_number;
            return pass;
        }
        if (is_short)
            write_option_record(fast, out);
        else
            write_option_record(line, out);
        ++pass.count;
    }
    if (had_read_error(in)) pass.end = pass_end::read_failed;
    return pass;
}

const char* standard_stream_on(const file_identity& file) {
    const std::pair<native_handle, const char*> streams[] = {
        {standard_output_handle(), "standard output"}, {standard_error_handle(), "standard error"}};
    for (const auto& [handle, what] : streams) {
        file_identity stream;
        if (handle != no_handle && identify_file(handle, stream) == 0 && is_same_file(stream, file))
            return what;
    }
    return nullptr;
}

bool is_standard_error(const file_identity& file) {
    file_identity error;
    return identify_file(standard_error_handle(), error) == 0 && is_same_file(error, file);
}

int run_conversion(const run_settings& settings) {
    output_stream errors;
    open_standard_error(errors);
    install_interrupt_cleanup();
    if (settings.output == "-") return run_into_standard_output({errors, errors}, settings);
    output_stream dialogue;
    open_standard_output(dialogue);
    int exit_status = run_with_dialogue({dialogue, errors}, settings);
    // A dialogue that did not reach its reader is a failure too.
    if (!flush_output(dialogue)) {
        report_reason(errors, "standard output", describe_error(dialogue.error));
        exit_status = 1;
    }
    return exit_status;
}
