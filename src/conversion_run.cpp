// conversion_run: the dialogue, the count pass, the record pass and the
// write-back of one run, as the user sees them on the console.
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

enum class file_outcome { converted, not_opened, busy, not_written, written_unsettled };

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

// The file's replacement after the record pass: committed only when the
// whole conversion succeeded, otherwise discarded. Reports what went wrong.
file_outcome finish_replacement(const console_streams& console, file_replacement& replacement,
                                bool converted, const input_stream& code_in) {
    if (!converted) {
        discard_replacement(replacement);
        report_not_written(console, replacement,
                           had_read_error(code_in)
                               ? describe_error(code_in.error)
                               : "the file changed during the run; it was left as it is now");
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

// Everything a run reports about one code file, from "// Processing... " or
// "could not open file " to the summary line.
file_outcome convert_code_file(const console_streams& console, const std::string& file_name) {
    std::int64_t count = 0;
    file_outcome outcome = file_outcome::converted;
    input_stream code_in;
    open_code_file_for_reading(code_in, file_name);
    file_identity opened;
    std::string reason;
    bool busy = false;
    if (!is_open(code_in)) {
        report_not_opened(console, file_name, describe_error(code_in.error));
        outcome = file_outcome::not_opened;
    } else if (!claim_code_file(code_in.handle, file_name, opened, reason, busy)) {
        report_not_opened(console, file_name, reason);
        outcome = busy ? file_outcome::busy : file_outcome::not_opened;
    } else {
        count = count_code_lines(code_in);
        bool rewound = rewind_code_file(code_in);
        write_text(console.dialogue, "// Processing... ");
        end_line(console.dialogue);
        file_replacement replacement;
        bool began = rewound && begin_replacement(replacement, file_name, code_in.handle, opened);
        bool converted = began && convert_code_lines(code_in, count, replacement.out);
        write_name(console.dialogue, file_name);
        end_line(console.dialogue);
        if (began)
            outcome = finish_replacement(console, replacement, converted, code_in);
        else {
            replacement.name = file_name;
            report_not_written(console, replacement,
                               rewound ? replacement.reason : describe_error(code_in.error));
            outcome = file_outcome::not_written;
        }
    }
    close_code_file(code_in);
    write_number(console.dialogue, count);
    write_text(console.dialogue, " bouwkamp files ");
    end_line(console.dialogue);
    return outcome;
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
    file_outcome outcome = convert_code_file(console, file_name);
    return outcome == file_outcome::converted || outcome == file_outcome::not_opened ? 0 : 1;
}

// Named files, in turn; the others are converted even where one fails.
int run_on_files(const console_streams& console, const std::vector<std::string>& file_names) {
    int exit_status = 0;
    for (const std::string& file_name : file_names)
        if (convert_code_file(console, file_name) != file_outcome::converted) exit_status = 1;
    return exit_status;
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

bool convert_code_line(input_stream& in, record_buffers& buffers, output_stream& out) {
    std::string_view line;
    // Empty lines carry no code.
    do {
        if (!read_text_line_view(in, line, buffers.spill)) return false;
    } while (line.empty());
    make_option_record(line, buffers);
    write_line(out, buffers.record);
    return true;
}

bool convert_code_lines(input_stream& in, std::int64_t count, output_stream& out) {
    record_buffers buffers;
    for (std::int64_t record_number = 1; record_number <= count; ++record_number)
        if (!convert_code_line(in, buffers, out)) return false;
    // A code line past the count means the file grew between the passes;
    // replacing it now would lose that line.
    bool holds_code = false;
    while (skip_text_line(in, holds_code))
        if (holds_code) return false;
    return !had_read_error(in);
}

int run_conversion(const std::vector<std::string>& file_names) {
    output_stream dialogue;
    output_stream errors;
    open_standard_output(dialogue);
    open_standard_error(errors);
    install_interrupt_cleanup();
    const console_streams console{dialogue, errors};
    int exit_status =
        file_names.empty() ? run_dialogue(console) : run_on_files(console, file_names);
    // A dialogue that did not reach its reader is a failure too.
    if (!flush_output(dialogue)) {
        report_reason(errors, "standard output", describe_error(dialogue.error));
        exit_status = 1;
    }
    return exit_status;
}
