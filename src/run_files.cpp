// run_files: the files a run names, looked at once, and the conflicts
// among them that are refused before anything is read.
#include "run_files.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "name_rules.h"

namespace {

// A reason that quotes names: the text around them and the names in turn
// (the parts at odd places are names). It is shown as one line
// (join_reason), in one encoding.
using quoted_reason = std::vector<std::string>;

named_file look_at(const std::string& name) {
    named_file file{name, false, {}};
    file.exists = os().identify_path(name, file.identity) == 0;
    return file;
}

bool is_standard_error(const named_file& file) {
    file_identity error;
    return file.exists && os().identify_file(os().standard_error_handle(), error) == 0 &&
           is_same_file(error, file.identity);
}

// Whether the output names a file the run writes: not standard output,
// not the null device.
bool names_output_file(const run_files& files) {
    return !files.output.name.empty() && files.output_is != output_kind::null_device;
}

// The code file that `file` is, by name or by identity; nullptr when it is
// none of them. A code file that does not exist is no conflict: it is
// reported as not opened.
const named_file* find_code_file(const run_files& files, const named_file& file) {
    auto found = std::find_if(files.codes.begin(), files.codes.end(), [&](const named_file& code) {
        return code.exists && (file.name == code.name ||
                               (file.exists && is_same_file(file.identity, code.identity)));
    });
    return found == files.codes.end() ? nullptr : &*found;
}

// An output file that no run should write: a symbolic link to nothing
// (writing through it would make a file wherever it points) or in a loop
// (no file can be made under it), a directory, a FIFO, a device (but the
// null device) or a socket; on Windows a name that stands for a device
// whatever is on the disk ("aux.html", "nul.txt"). Empty when it is none.
quoted_reason find_unwritable_output(const run_files& files) {
    const std::string& output = files.output.name;
    if (output.empty()) return {};
    if (const std::string device = find_device_name(output, native_path_style);
        !device.empty() && files.output_is != output_kind::null_device)
        return {"the output file '", output, "' names the device " + device + ", not a file"};
    switch (files.output_is) {
        case output_kind::dangling_link:
            return {"the output file '", output, "' is a dangling symbolic link"};
        case output_kind::link_loop:
            return {"the output file '", output, "' is a symbolic link loop"};
        case output_kind::not_regular:
            return {"the output file '", output, "' is not a regular file"};
        case output_kind::directory:
            return {
                "the output file '", output,
                native_path_style == path_style::windows ? "' is a folder" : "' is a directory"};
        case output_kind::missing:
        case output_kind::regular:
        case output_kind::null_device:
            break;
    }
    return {};
}

// Standard output or error being a file the run reads or replaces: it
// would read back its own records, or write the dialogue into the list.
quoted_reason find_standard_stream_in_conflict(const run_files& files) {
    for (const named_file& code : files.codes) {
        if (!code.exists) continue;
        if (const char* stream = standard_stream_on(code.identity))
            return {std::string(stream) + " is the code file '", code.name, "'"};
    }
    if (!names_output_file(files) || !files.output.exists) return {};
    if (const char* stream = standard_stream_on(files.output.identity))
        return {std::string(stream) + " is the output file '", files.output.name, "'"};
    return {};
}

// In place, one code file named twice: its records would be converted again.
quoted_reason find_code_file_named_twice(const run_files& files) {
    for (auto at = files.codes.begin(); at != files.codes.end(); ++at) {
        auto again = std::find_if(at + 1, files.codes.end(), [&](const named_file& code) {
            return at->exists && code.exists && is_same_file(code.identity, at->identity);
        });
        if (again != files.codes.end())
            return {"'", at->name, "' and '", again->name, "' are the same file"};
    }
    return {};
}

// Whether the backup's name is a second name of the very file it is the
// backup of, and not itself named as a code file: what a run with a backup
// leaves when it is cut short. The backup is made already.
bool is_own_backup(const run_files& files, const std::string& name, const named_file& backup,
                   const named_file& code) {
    return code.name == name &&
           std::none_of(files.codes.begin(), files.codes.end(),
                        [&](const named_file& named) { return named.name == backup.name; });
}

// A backup that would land on a code file (a second name of it).
quoted_reason find_backup_on_code_file(const run_settings& settings, const run_files& files) {
    if (settings.backup_suffix.empty() ||
        settings.destination == records_destination::standard_output)
        return {};
    std::vector<std::string> replaced{settings.output};
    if (settings.destination == records_destination::each_file) replaced = settings.file_names;
    const named_file* code = nullptr;
    auto clash = std::find_if(replaced.begin(), replaced.end(), [&](const std::string& name) {
        const named_file backup = look_at(backup_name_of(name, settings.backup_suffix));
        code = find_code_file(files, backup);
        return code != nullptr && !is_own_backup(files, name, backup, *code);
    });
    if (clash == replaced.end()) return {};
    return {"the backup of '", *clash, "' would replace the code file '", code->name, "'"};
}

// Every file the run names, looked at once.
run_files look_at_files(const run_settings& settings) {
    run_files files;
    for (const std::string& name : settings.file_names) files.codes.push_back(look_at(name));
    files.output.name = settings.output;
    if (!names_output(settings)) return files;
    files.output_is = os().classify_output(settings.output);
    files.output.exists = os().identify_path(settings.output, files.output.identity) == 0;
    return files;
}

// The first of the run's names (its code files, then OUT) that `rule`
// says cannot be used, with `why` after it. Empty when none.
using name_rule = bool (*)(std::string_view name, path_style style);
quoted_reason find_unusable_name(const run_settings& settings, name_rule rule,
                                 const std::string& why) {
    const auto breaks = [rule](const std::string& name) { return rule(name, native_path_style); };
    const auto& names = settings.file_names;
    auto found = std::find_if(names.begin(), names.end(), breaks);
    if (found != names.end()) return {"'", *found, "'" + why};
    if (breaks(settings.output)) return {"the output file '", settings.output, "'" + why};
    return {};
}

// A code file or output name the run cannot use as spelled: a stream of a
// file, or a name whose end the system drops.
quoted_reason find_misnamed_file(const run_settings& settings) {
    quoted_reason reason =
        find_unusable_name(settings, names_a_file_stream, " names a stream of a file");
    if (reason.empty())
        reason = find_unusable_name(settings, loses_trailing_characters,
                                    std::string(dropped_ending_words));
    return reason;
}

// The first conflict among the run's files that would lose codes.
quoted_reason find_files_in_conflict(const run_settings& settings, const run_files& files) {
    if (quoted_reason odd = find_unwritable_output(files); !odd.empty()) return odd;
    if (quoted_reason stream = find_standard_stream_in_conflict(files); !stream.empty())
        return stream;
    if (names_output(settings)) {
        if (const named_file* code = find_code_file(files, files.output))
            return {"the output file '", settings.output, "' is the code file '", code->name, "'"};
    }
    if (settings.destination == records_destination::each_file) {
        if (quoted_reason twice = find_code_file_named_twice(files); !twice.empty()) return twice;
    }
    return find_backup_on_code_file(settings, files);
}

// Whether standard error is one of the files the run would read or
// replace (the null device aside).
bool is_standard_error_among(const run_files& files) {
    if (std::any_of(files.codes.begin(), files.codes.end(),
                    [](const named_file& code) { return is_standard_error(code); }))
        return true;
    return names_output_file(files) && is_standard_error(files.output);
}

// The reason as one text, names as they are.
std::string join_reason(const quoted_reason& reason) {
    std::string text;
    for (const std::string& part : reason) text += part;
    return text;
}

// Says why the run is refused, where it is; true then.
bool say_refusal(const quoted_reason& reason, output_stream& errors) {
    if (reason.empty()) return false;
    write_shown_text(errors, "code2option: " + join_reason(reason) + "; nothing was converted");
    end_line(errors);
    return true;
}

}  // namespace

const char* standard_stream_on(const file_identity& file) {
    const std::pair<native_handle, const char*> streams[] = {
        {os().standard_output_handle(), "standard output"},
        {os().standard_error_handle(), "standard error"}};
    for (const auto& [handle, what] : streams) {
        file_identity stream;
        if (handle != no_handle && os().identify_file(handle, stream) == 0 &&
            is_same_file(stream, file))
            return what;
    }
    return nullptr;
}

bool refuse_misnamed_files(const run_settings& settings, output_stream& errors) {
    return say_refusal(find_misnamed_file(settings), errors);
}

bool refuse_files_in_conflict(const run_settings& settings, run_files& files,
                              output_stream& errors) {
    files = look_at_files(settings);
    const quoted_reason reason = find_files_in_conflict(settings, files);
    if (reason.empty()) return false;
    return is_standard_error_among(files) || say_refusal(reason, errors);
}
