// command_line: options, usage and version text; the conversion itself is
// conversion_run's.
#include "command_line.h"

#include <algorithm>
#include <string_view>
#include <vector>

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
    "  -f, --force          convert a file even where a line of it is already an\n"
    "                       option record (ends in '</option>'): without it, such\n"
    "                       a file is left as it is, so that a second run never\n"
    "                       converts records again\n"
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
    if (name == "-f" || name == "--force") {
        parsed.settings.force = true;
        return true;
    }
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
    const std::string& suffix = parsed.settings.backup_suffix;
    if (parsed.misuse.empty() &&
        suffix.find_first_of(bytes_barred_from_suffixes()) != std::string::npos)
        parsed.misuse = "the backup suffix '" + suffix + "' holds a path separator";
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

// The files a run will replace or read, as they are now: the code files
// (each with the name it was given) and the output file.
struct named_file {
    std::string name;
    file_identity identity;
};

std::vector<named_file> identify_existing(const std::vector<std::string>& names) {
    std::vector<named_file> found;
    for (const std::string& name : names) {
        file_identity identity;
        if (identify_path(name, identity) == 0) found.push_back({name, identity});
    }
    return found;
}

// The code file that the file named `name` is, by name or by identity;
// nullptr when it is none of them.
const named_file* find_code_file(const std::vector<named_file>& codes, const std::string& name) {
    file_identity identity;
    const bool exists = identify_path(name, identity) == 0;
    auto found = std::find_if(codes.begin(), codes.end(), [&](const named_file& code) {
        return name == code.name || (exists && is_same_file(identity, code.identity));
    });
    return found == codes.end() ? nullptr : &*found;
}

// An output file that no run should write: a symbolic link to nothing
// (writing through it would make a file wherever it points), a FIFO, a
// device (but the null device) or a socket. Empty when it is none.
std::string find_unwritable_output(const std::string& output) {
    if (output.empty() || output == "-") return {};
    switch (classify_output(output)) {
        case output_kind::dangling_link:
            return "the output file '" + output + "' is a dangling symbolic link";
        case output_kind::not_regular:
            return "the output file '" + output + "' is not a regular file";
        case output_kind::missing:
        case output_kind::regular:
        case output_kind::null_device:
            break;
    }
    return {};
}

// Standard output or error being a file the run reads or replaces: it
// would read back its own records, or write the dialogue into the list.
std::string find_standard_stream_in_conflict(const std::vector<named_file>& codes,
                                             const std::string& output) {
    auto code = std::find_if(codes.begin(), codes.end(), [](const named_file& file) {
        return standard_stream_on(file.identity) != nullptr;
    });
    if (code != codes.end())
        return std::string(standard_stream_on(code->identity)) + " is the code file '" +
               code->name + "'";
    file_identity out;
    if (output.empty() || output == "-" || classify_output(output) == output_kind::null_device ||
        identify_path(output, out) != 0)
        return {};
    if (const char* stream = standard_stream_on(out))
        return std::string(stream) + " is the output file '" + output + "'";
    return {};
}

// What would lose codes before anything is read, however the names are
// spelled: the output file being a code file, or not a file to write;
// standard output or error being one of the files; in place, one code
// file named twice (its records would be converted again); a backup
// landing on a code file. Empty when none of these.
std::string find_files_in_conflict(const run_settings& settings) {
    const std::vector<named_file> codes = identify_existing(settings.file_names);
    const bool in_place = settings.output.empty();
    if (std::string odd = find_unwritable_output(settings.output); !odd.empty()) return odd;
    if (std::string stream = find_standard_stream_in_conflict(codes, settings.output);
        !stream.empty())
        return stream;
    if (!in_place && settings.output != "-") {
        if (const named_file* code = find_code_file(codes, settings.output))
            return "the output file '" + settings.output + "' is the code file '" + code->name +
                   "'";
    }
    for (auto at = codes.begin(); in_place && at != codes.end(); ++at) {
        auto again = std::find_if(at + 1, codes.end(), [&](const named_file& code) {
            return is_same_file(code.identity, at->identity);
        });
        if (again != codes.end())
            return "'" + at->name + "' and '" + again->name + "' are the same file";
    }
    if (settings.backup_suffix.empty() || settings.output == "-") return {};
    const std::vector<std::string> replaced =
        in_place ? settings.file_names : std::vector<std::string>{settings.output};
    auto clash = std::find_if(replaced.begin(), replaced.end(), [&](const std::string& name) {
        return find_code_file(codes, name + settings.backup_suffix) != nullptr;
    });
    if (clash == replaced.end()) return {};
    return "the backup of '" + *clash + "' would replace the code file '" +
           find_code_file(codes, *clash + settings.backup_suffix)->name + "'";
}

// Whether standard error is one of the files the run would read or
// replace (the null device aside).
bool is_standard_error_among(const run_settings& settings) {
    std::vector<std::string> names = settings.file_names;
    if (!settings.output.empty() && settings.output != "-" &&
        classify_output(settings.output) != output_kind::null_device)
        names.push_back(settings.output);
    const std::vector<named_file> files = identify_existing(names);
    return std::any_of(files.begin(), files.end(),
                       [](const named_file& file) { return is_standard_error(file.identity); });
}

}  // namespace

int run_command_line(const std::vector<std::string>& arguments) {
    command parsed = parse_command_line(arguments);
    if (!parsed.misuse.empty()) return report_misuse(parsed.misuse);
    if (parsed.help) return print_text(usage_text);
    if (parsed.version) return print_text("code2option " CODE2OPTION_VERSION "\n");
    if (std::string conflict = find_files_in_conflict(parsed.settings); !conflict.empty()) {
        // Standard error being one of the files, the reason would go into it.
        if (is_standard_error_among(parsed.settings)) return usage_error_status;
        return report_misuse(conflict, "; nothing was converted");
    }
    return run_conversion(parsed.settings);
}
