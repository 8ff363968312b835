// command_line: options, usage and version text; the conversion itself is
// conversion_run's.
#include "command_line.h"

#include <getopt.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "conversion_run.h"
#include "platform.h"
#include "run_files.h"
#include "text_io.h"

namespace {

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
    "                       under its name plus SUFFIX (default '~'); a SUFFIX\n"
    "                       is attached: --backup=.bak\n"
    "  -S, --suffix=SUFFIX  keep a backup under the name plus SUFFIX\n"
    "  -f, --force          convert a file even where a line of it is already an\n"
    "                       option record (ends in '</option>'): without it, such\n"
    "                       a file is left as it is, so that a second run never\n"
    "                       converts records again (no code line ends so)\n"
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

// The options, as getopt_long takes them. A leading '-' hands each file
// name over in its turn, so that options after the files are options
// whatever POSIXLY_CORRECT says; the ':' after it tells a missing value
// apart from an unknown option. -b takes no value, as in cp, so that
// "-bo list.html" is "-b -o list.html".
constexpr int file_name_found = 1;
constexpr int version_option = 256;
const char* const short_options = "-:o:bS:fh";
const option long_options[] = {{"output", required_argument, nullptr, 'o'},
                               {"backup", optional_argument, nullptr, 'b'},
                               {"suffix", required_argument, nullptr, 'S'},
                               {"force", no_argument, nullptr, 'f'},
                               {"help", no_argument, nullptr, 'h'},
                               {"version", no_argument, nullptr, version_option},
                               {nullptr, 0, nullptr, 0}};

// The name of the option getopt_long found, as the user spelled it: long
// where it came long (`long_index`), else its letter.
std::string option_name(int found, int long_index) {
    if (long_index >= 0) return std::string("--") + long_options[long_index].name;
    return "-" + std::string(1, static_cast<char>(found));
}

// A value an option was given: empty is no value at all.
bool take_value(std::string& value) {
    value = optarg != nullptr ? optarg : "";
    return !value.empty();
}

// -o's value: "-" is standard output, any other name one output file.
bool take_output(run_settings& settings) {
    if (!take_value(settings.output)) return false;
    const bool to_standard_output = settings.output == "-";
    settings.destination =
        to_standard_output ? records_destination::standard_output : records_destination::one_file;
    if (to_standard_output) settings.output.clear();
    return true;
}

// One option getopt_long found; what is wrong with it, or nothing.
std::string take_option(int found, int long_index, command& parsed) {
    run_settings& settings = parsed.settings;
    const std::string needs_value = "option '" + option_name(found, long_index) + "' needs a value";
    switch (found) {
        case 'o':
            // Which of two outputs was meant cannot be known.
            if (settings.destination != records_destination::each_file)
                return "only one output file can be given";
            return take_output(settings) ? "" : needs_value;
        case 'b':
            if (optarg != nullptr) return take_value(settings.backup_suffix) ? "" : needs_value;
            if (settings.backup_suffix.empty()) settings.backup_suffix = default_backup_suffix;
            return {};
        case 'S':
            return take_value(settings.backup_suffix) ? "" : needs_value;
        case 'f':
            settings.force = true;
            return {};
        case 'h':
            parsed.help = true;
            return {};
        case version_option:
            parsed.version = true;
            return {};
        default:
            return "unknown option";
    }
}

// What getopt_long refused: `found` is ':' (a value missing) or '?' (an
// unknown option, or a value given to one that takes none); `word` is the
// argument it was reading.
std::string describe_refusal(int found, const std::string& word) {
    const bool is_long = word.starts_with("--");
    const std::string name =
        is_long ? word.substr(0, word.find('=')) : "-" + std::string(1, static_cast<char>(optopt));
    // A long option with "=value" lacks no value: it was given one it
    // does not take (mingw's getopt_long says so with ':' as well).
    const bool has_value = is_long && word.find('=') != std::string::npos;
    if (found == ':' && !has_value) return "option '" + name + "' needs a value";
    // getopt_long names the option in optopt only where it knows it.
    const bool is_known =
        optopt != 0 && std::any_of(std::begin(long_options), std::end(long_options),
                                   [](const option& o) { return o.val == optopt; });
    if (has_value && (found == ':' || is_known)) return "option '" + name + "' takes no value";
    return "unknown option '" + (is_long || optopt == 0 ? word : name) + "'";
}

// Splits the arguments into options and file names, as Unix tools do:
// options anywhere, whatever the environment says, attached values
// ("-olist.html", "--output=list.html"), unambiguous long prefixes
// ("--out"), clustered flags; "--" ends the options, and "-" alone is a
// file name.
command parse_command_line(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"code2option"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv(words.size() + 1, nullptr);
    std::transform(words.begin(), words.end(), argv.begin(),
                   [](std::string& word) { return word.data(); });
    const int argc = static_cast<int>(words.size());
    command parsed;
    opterr = 0;  // the tool says what is wrong in its own words
    optind = 0;  // a fresh scan
    for (;;) {
        int long_index = -1;
        const int found = getopt_long(argc, argv.data(), short_options, long_options, &long_index);
        if (found == -1) break;
        if (found == file_name_found) {
            parsed.settings.file_names.emplace_back(optarg);
            continue;
        }
        std::string misuse = found == ':' || found == '?'
                                 ? describe_refusal(found, argv[std::max(optind - 1, 1)])
                                 : take_option(found, long_index, parsed);
        if (parsed.misuse.empty()) parsed.misuse = misuse;
    }
    for (int at = optind; at < argc; ++at) parsed.settings.file_names.emplace_back(argv[at]);
    if (parsed.misuse.empty() && parsed.settings.destination != records_destination::each_file &&
        parsed.settings.file_names.empty())
        parsed.misuse = "--output needs at least one FILE";
    if (parsed.misuse.empty())
        parsed.misuse = find_suffix_misuse(parsed.settings.backup_suffix, native_path_style);
    return parsed;
}

bool is_standard_stream(const std::string& name) {
    file_identity identity;
    return os().identify_path(name, identity) == 0 && standard_stream_on(identity) != nullptr;
}

// The files a FILE argument stands for: where the program expands its
// pattern itself (Windows), the files the pattern matches, or the argument
// as it is where it matches none; else the argument alone.
std::vector<std::string> expand_file_pattern(const std::string& argument) {
    file_pattern pattern;
    if (!find_file_pattern(argument, native_path_style, pattern)) return {argument};
    std::vector<std::string> files;
    if constexpr (native_path_style == path_style::windows) {
        files = find_pattern_matches(argument, pattern.pattern);
        for (std::string& name : files) name.insert(0, pattern.folder);
    }
    if (files.empty()) files.push_back(argument);
    return files;
}

// The FILE arguments with their patterns expanded where the platform
// leaves that to the program (Windows); -o's value is a name as it is. A
// file a pattern found that is the run's standard output or error is its
// log ("*.txt > log.txt": the shell made log.txt first), not a code file;
// named as it is, it is refused as ever.
std::vector<std::string> expand_file_patterns(const std::vector<std::string>& arguments) {
    std::vector<std::string> files;
    for (const std::string& argument : arguments) {
        std::vector<std::string> matched = expand_file_pattern(argument);
        if (matched.size() != 1 || matched.front() != argument) {
            std::erase_if(matched, is_standard_stream);
            if (matched.empty()) matched.push_back(argument);
        }
        files.insert(files.end(), matched.begin(), matched.end());
    }
    return files;
}

// Writes a text that is the whole of the run's output; a failed write is
// reported on standard error and gives status 1.
int print_text(const char* text) {
    output_stream out;
    open_standard_output(out);
    output_stream errors;
    open_standard_error(errors);
    write_text(out, text);
    return settle_standard_streams(out, errors, 0);
}

// A command line the tool cannot follow: said on standard error, status 2.
int report_misuse(std::string_view misuse, std::string_view hint = "; try 'code2option --help'") {
    output_stream errors;
    open_standard_error(errors);
    write_shown_text(errors, "code2option: " + std::string(misuse) + std::string(hint));
    end_line(errors);
    return refused_status;
}

}  // namespace

int run_command_line(const std::vector<std::string>& arguments) {
    // "/?" asks for the usage as of Windows' own tools, before any option:
    // it is no option of the tool's.
    if (asks_for_help_with_slash(arguments, native_path_style)) return print_text(usage_text);
    command parsed = parse_command_line(arguments);
    if (!parsed.misuse.empty()) return report_misuse(parsed.misuse);
    if (parsed.help) return print_text(usage_text);
    if (parsed.version) return print_text("code2option " CODE2OPTION_VERSION "\n");
    output_stream errors;
    open_standard_error(errors);
    if (refuse_misnamed_files(parsed.settings, errors)) return refused_status;
    parsed.settings.file_names = expand_file_patterns(parsed.settings.file_names);
    run_files files;
    if (refuse_files_in_conflict(parsed.settings, files, errors)) return refused_status;
    if (files.output_is == output_kind::null_device)
        parsed.settings.destination = records_destination::nowhere;
    return run_conversion(parsed.settings);
}
