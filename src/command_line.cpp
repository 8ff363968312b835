// command_line: options, usage and version text; the conversion itself is
// conversion_run's.
#include "command_line.h"

#include <string_view>

#include "conversion_run.h"
#include "platform.h"
#include "text_io.h"

namespace {

// Status for a command line the tool cannot follow.
constexpr int usage_error_status = 2;

const char* const usage_text =
    "Usage: code2option [OPTION]... [FILE]...\n"
    "Convert files of Bouwkamp or table codes, one code a line, into the option\n"
    "records of an HTML selection list, rewriting each file in place.\n"
    "\n"
    "With no FILE, ask for one file name on standard input.\n"
    "\n"
    "  -o, --output=OUT     write the records of every FILE to OUT, in order, and\n"
    "                       leave each FILE as it is; with OUT '-', to standard\n"
    "                       output (the dialogue then goes to standard error)\n"
    "  -b, --backup[=SUFFIX]  keep the old content of a file that is replaced\n"
    "                       under its name plus SUFFIX (default '~')\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "  --                   take every later argument as a FILE\n"
    "\n"
    "A file is replaced only by its complete conversion; a file that cannot\n"
    "be written keeps its content. Output lines end in CR LF.\n"
    "\n"
    "Examples:\n"
    "  code2option -o list.html codes.txt   the records in list.html, codes kept\n"
    "  code2option --backup codes.txt       codes.txt converted, codes in codes.txt~\n"
    "\n"
    "Exit status: 0 when every file was converted, 1 when a file could not be\n"
    "opened, read or written (with no FILE: written), 2 for a command line\n"
    "that cannot be followed.\n";

// What the command line asks for.
struct command {
    run_settings settings;
    bool help = false;
    bool version = false;
    std::string misuse;  // what is wrong with the command line, if anything
};

// Takes the value of an option that needs one: after '=' in the same
// argument, or the next argument.
bool take_value(const std::vector<std::string>& arguments, std::size_t& at,
                std::string_view inline_value, bool has_inline, std::string& value) {
    if (has_inline) {
        value = inline_value;
        return true;
    }
    if (at + 1 >= arguments.size()) return false;
    value = arguments[++at];
    return true;
}

// One option; false when it is not one the tool knows or lacks its value.
bool take_option(const std::vector<std::string>& arguments, std::size_t& at, command& parsed) {
    std::string_view argument = arguments[at];
    std::size_t equals = argument.find('=');
    bool has_inline = argument.starts_with("--") && equals != std::string_view::npos;
    std::string_view name = has_inline ? argument.substr(0, equals) : argument;
    std::string_view inline_value = has_inline ? argument.substr(equals + 1) : std::string_view{};
    if (name == "-o" || name == "--output")
        return take_value(arguments, at, inline_value, has_inline, parsed.settings.output) &&
               !parsed.settings.output.empty();
    if (name == "-b" || name == "--backup") {
        parsed.settings.backup_suffix = has_inline ? std::string(inline_value) : "~";
        return !parsed.settings.backup_suffix.empty();
    }
    if (has_inline) return false;
    parsed.help = parsed.help || name == "-h" || name == "--help";
    parsed.version = parsed.version || name == "--version";
    return name == "-h" || name == "--help" || name == "--version";
}

// Splits the arguments into options and file names; "--" ends the options,
// and "-" alone is a file name.
command parse_command_line(const std::vector<std::string>& arguments) {
    command parsed;
    bool options_ended = false;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const std::string& argument = arguments[at];
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            parsed.settings.file_names.push_back(argument);
        } else if (argument == "--") {
            options_ended = true;
        } else if (!take_option(arguments, at, parsed) && parsed.misuse.empty()) {
            parsed.misuse = "unknown option '" + argument + "'";
            if (argument == "-o" || argument == "--output" || argument.starts_with("--output=") ||
                argument.starts_with("--backup="))
                parsed.misuse = "option '" + argument + "' needs a value";
        }
    }
    if (parsed.misuse.empty() && !parsed.settings.output.empty() &&
        parsed.settings.file_names.empty())
        parsed.misuse = "--output needs at least one FILE";
    return parsed;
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

// A command line the tool cannot follow: said on standard error, status 2.
int report_misuse(std::string_view misuse, std::string_view hint = "; try 'code2option --help'") {
    output_stream errors;
    open_standard_error(errors);
    write_text(errors, "code2option: ");
    write_text(errors, misuse);
    write_text(errors, hint);
    end_line(errors);
    return usage_error_status;
}

// The output file must not be one of the code files, however it is
// spelled: the codes would be lost. Empty when it is none of them.
std::string find_output_among_codes(const run_settings& settings) {
    file_identity output;
    if (settings.output == "-" || identify_path(settings.output, output) != 0) return {};
    for (const std::string& file_name : settings.file_names) {
        file_identity code;
        if (identify_path(file_name, code) == 0 && code.device == output.device &&
            code.index == output.index)
            return "the output file '" + settings.output + "' is the code file '" + file_name + "'";
    }
    return {};
}

}  // namespace

int run_command_line(const std::vector<std::string>& arguments) {
    command parsed = parse_command_line(arguments);
    if (!parsed.misuse.empty()) return report_misuse(parsed.misuse);
    if (parsed.help) return print_text(usage_text);
    if (parsed.version) return print_text("code2option " CODE2OPTION_VERSION "\n");
    if (std::string same = find_output_among_codes(parsed.settings); !same.empty())
        return report_misuse(same, "; nothing was converted");
    return run_conversion(parsed.settings);
}
