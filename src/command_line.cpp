// command_line: options, usage and version text; the conversion itself is
// conversion_run's.
#include "command_line.h"

#include <string_view>

#include "conversion_run.h"
#include "text_io.h"

namespace {

// Status for a command line the tool cannot follow.
constexpr int usage_error_status = 2;

const char* const usage_text =
    "Usage: code2option [FILE]...\n"
    "Convert files of Bouwkamp or table codes, one code a line, into the option\n"
    "records of an HTML selection list, rewriting each file in place.\n"
    "\n"
    "With no FILE, ask for one file name on standard input.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "  --             take every later argument as a FILE\n"
    "\n"
    "A file is replaced only by its complete conversion; a file that cannot\n"
    "be written keeps its content. Output lines end in CR LF.\n"
    "\n"
    "Exit status: 0 when every file was converted, 1 when a file could not be\n"
    "opened or written (with no FILE: written), 2 for an unknown option.\n";

// Splits the arguments into file names and the first option, if any; "--"
// ends the options, and "-" alone is a file name.
std::string_view partition_arguments(const std::vector<std::string>& arguments,
                                     std::vector<std::string>& file_names) {
    std::string_view option;
    bool options_ended = false;
    for (const std::string& argument : arguments) {
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            file_names.push_back(argument);
        } else if (argument == "--") {
            options_ended = true;
        } else if (option.empty()) {
            option = argument;
        }
    }
    return option;
}

// Writes a text that is the whole of the run's output; a failed write is
// reported on standard error and gives status 1.
int print_text(const char* text) {
    output_stream out;
    open_standard_output(out);
    write_text(out, text);
    if (flush_output(out)) return 0;
    output_stream errors;
    open_standard_error(errors);
    write_text(errors, "code2option: standard output: ");
    write_text(errors, describe_error(out.error));
    end_line(errors);
    return 1;
}

int report_unknown_option(std::string_view option) {
    output_stream errors;
    open_standard_error(errors);
    write_text(errors, "code2option: unknown option '");
    write_text(errors, option);
    write_text(errors, "'; try 'code2option --help'\n");
    flush_output(errors);
    return usage_error_status;
}

}  // namespace

int run_command_line(const std::vector<std::string>& arguments) {
    std::vector<std::string> file_names;
    std::string_view option = partition_arguments(arguments, file_names);
    if (option == "-h" || option == "--help") return print_text(usage_text);
    if (option == "--version") return print_text("code2option " CODE2OPTION_VERSION "\n");
    if (!option.empty()) return report_unknown_option(option);
    return run_conversion(file_names);
}
