// file_replacement: the replacement of a file by its new content, by rename
// or in place, on top of the platform layer.
#include "file_replacement.h"

#include <vector>

namespace {

// The temporary file's name keeps at most this much of the file's own, so
// that the prefix and the unique suffix fit in a 255-byte file name.
constexpr std::size_t kept_name_bytes = 100;
// Blocks in which an overwrite in place copies the temporary file.
constexpr std::size_t copy_block_size = std::size_t{1} << 20;

const char* const changed_reason = "the file changed during the run; it was left as it is now";

bool is_same_file(const file_identity& a, const file_identity& b) {
    return a.device == b.device && a.index == b.index;
}

bool is_unchanged(const file_identity& now, const file_identity& then) {
    return is_same_file(now, then) && now.size == then.size && now.modified == then.modified;
}

std::string directory_of(const std::string& path) {
    std::size_t separator = path.find_last_of(path_separators());
    if (separator == std::string::npos) return ".";
    return path.substr(0, separator == 0 ? 1 : separator);
}

std::string base_name_of(const std::string& path) {
    return path.substr(path.find_last_of(path_separators()) + 1);
}

// Fails with the platform's words for `error`; nonzero errors only.
bool fail_with(file_replacement& r, error_number error) {
    r.reason = describe_error(error);
    return false;
}

// The temporary file goes beside the file, so that a rename can replace
// it; where that directory takes no new file, to the temporary directory,
// and the file is then overwritten in place.
error_number create_temp_for(file_replacement& r) {
    std::string beside = directory_of(r.target_path) + std::string(1, path_separators()[0]) + "." +
                         base_name_of(r.target_path).substr(0, kept_name_bytes) + ".";
    error_number error = create_temp_file(beside, r.temp_path, r.temp);
    if (error == 0) return 0;
    r.method = replacement_method::in_place;
    std::string elsewhere =
        temporary_directory() + std::string(1, path_separators()[0]) + "code2option.";
    return create_temp_file(elsewhere, r.temp_path, r.temp);
}

// The name still leads to the file that was read, and the file is as it
// was when it was opened: otherwise the conversion is of something else.
bool check_unchanged(file_replacement& r) {
    file_identity now;
    file_identity named;
    if (identify_file(r.source, now) != 0 || identify_path(r.name, named) != 0 ||
        !is_unchanged(now, r.opened) || !is_same_file(named, r.opened)) {
        r.reason = changed_reason;
        return false;
    }
    return true;
}

commit_result discard_because(file_replacement& r, error_number error) {
    if (error != 0) r.reason = describe_error(error);
    discard_replacement(r);
    return commit_result::discarded;
}

// The complete new content stays where it is, and is named: the file no
// longer holds its old content, and this is the only whole copy.
commit_result keep_torn(file_replacement& r, error_number error) {
    r.reason = describe_error(error);
    if (r.temp.is_open()) static_cast<void>(keep_when_closed(r.temp.get()));
    r.kept_path = r.temp_path;
    clear_cleanup_path();
    r.temp_path.clear();
    discard_replacement(r);
    return commit_result::torn;
}

commit_result commit_by_rename(file_replacement& r) {
    if (error_number error = copy_owner_and_mode(r.temp.get(), r.target.get()); error != 0)
        return discard_because(r, error);
    if (error_number error = sync_file(r.temp.get()); error != 0) return discard_because(r, error);
    // The rename takes the file by name: it has to outlive its handle.
    if (error_number error = keep_when_closed(r.temp.get()); error != 0)
        return discard_because(r, error);
    if (error_number error = r.temp.close(); error != 0) return discard_because(r, error);
    if (error_number error = r.target.close(); error != 0) return discard_because(r, error);
    if (!check_unchanged(r)) return discard_because(r, 0);
    // Held so that an interruption cannot fall between the rename and
    // forgetting the temporary file's name.
    hold_interrupts();
    error_number error = replace_by_rename(r.temp_path, r.target_path);
    if (error == 0) {
        clear_cleanup_path();
        r.temp_path.clear();
    }
    release_interrupts();
    if (error == error_target_gone) return keep_torn(r, error);
    if (error != 0) return discard_because(r, error);
    if (error = sync_directory_of(r.target_path); error != 0) {
        r.reason = describe_error(error);
        return commit_result::committed_unsettled;
    }
    return commit_result::committed;
}

// Makes sure the file can take `size` bytes before its first byte changes:
// the size limit, then the space, reserved where the file system can.
error_number make_room(file_replacement& r, std::uint64_t size) {
    if (size > file_size_limit()) return error_file_too_large;
    error_number error = reserve_space(r.target.get(), size);
    if (error != error_not_supported) return error;
    // No reservation here: the free space has to do.
    return check_free_space(r.target.get(), size > r.opened.size ? size - r.opened.size : 0);
}

// Copies the complete temporary file over the file from its first byte,
// then cuts the file to the new length.
error_number overwrite_target(file_replacement& r, std::uint64_t size) {
    if (error_number error = seek_to_start(r.temp.get()); error != 0) return error;
    if (error_number error = seek_to_start(r.target.get()); error != 0) return error;
    std::vector<char> block(copy_block_size);
    for (;;) {
        std::size_t got = 0;
        if (error_number error = read_block(r.temp.get(), block.data(), block.size(), got);
            error != 0)
            return error;
        if (got == 0) break;
        if (error_number error = write_all(r.target.get(), block.data(), got); error != 0)
            return error;
    }
    if (error_number error = sync_file(r.target.get()); error != 0) return error;
    if (error_number error = truncate_file(r.target.get(), size); error != 0) return error;
    return sync_file(r.target.get());
}

commit_result commit_in_place(file_replacement& r) {
    if (error_number error = sync_file(r.temp.get()); error != 0) return discard_because(r, error);
    file_identity written;
    if (error_number error = identify_file(r.temp.get(), written); error != 0)
        return discard_because(r, error);
    if (!check_unchanged(r)) return discard_because(r, 0);
    if (error_number error = make_room(r, written.size); error != 0)
        return discard_because(r, error);
    // Held until the file is whole again: an interruption would leave a
    // new head on an old tail.
    hold_interrupts();
    error_number error = overwrite_target(r, written.size);
    release_interrupts();
    if (error != 0) return keep_torn(r, error);
    error = r.target.close();
    discard_replacement(r);  // the temporary file has served
    if (error != 0) {
        r.reason = describe_error(error);
        return commit_result::committed_unsettled;
    }
    return commit_result::committed;
}

}  // namespace

file_replacement::~file_replacement() { discard_replacement(*this); }

bool claim_code_file(native_handle source, const std::string& name, file_identity& opened,
                     std::string& reason, bool& busy) {
    busy = false;
    if (lock_file(source) == lock_result::held_by_another) {
        busy = true;
        reason = "the file is being converted by another run";
        return false;
    }
    // A run that held the lock may have put a new file under the name.
    file_identity named;
    if (identify_file(source, opened) != 0 || identify_path(name, named) != 0 ||
        !is_same_file(named, opened)) {
        busy = true;
        reason = "the file is being converted by another run";
        return false;
    }
    return true;
}

bool begin_replacement(file_replacement& r, const std::string& name, native_handle source,
                       const file_identity& opened) {
    discard_replacement(r);
    r.name = name;
    r.source = source;
    r.opened = opened;
    r.reason.clear();
    r.kept_path.clear();
    r.target_path = final_path_of(source, name);
    if (r.target_path.empty()) r.target_path = name;
    // Fails for a file the user may not write: it is not to be replaced.
    if (error_number error = open_for_writing(r.target_path, r.target); error != 0)
        return fail_with(r, error);
    file_identity target;
    if (identify_file(r.target.get(), target) != 0 || !is_same_file(target, opened)) {
        r.reason = changed_reason;
        discard_replacement(r);
        return false;
    }
    // A rename would cut the file from its other hard links.
    bool keep_in_place = target.links > 1 || rename_would_lose_attributes(r.target.get());
    r.method = keep_in_place ? replacement_method::in_place : replacement_method::rename;
    if (error_number error = create_temp_for(r); error != 0) {
        discard_replacement(r);
        return fail_with(r, error);
    }
    set_cleanup_path(r.temp_path);
    open_output_on(r.out, r.temp.get());
    return true;
}

commit_result commit_replacement(file_replacement& r) {
    if (!r.temp.is_open()) return discard_because(r, 0);
    if (!flush_output(r.out)) return discard_because(r, r.out.error);
    return r.method == replacement_method::rename ? commit_by_rename(r) : commit_in_place(r);
}

void discard_replacement(file_replacement& r) {
    // Nothing more goes into the temporary file, not even from a destructor.
    r.out.used = 0;
    r.out.handle = no_handle;
    static_cast<void>(r.temp.close());
    if (!r.temp_path.empty()) {
        static_cast<void>(remove_file(r.temp_path));
        clear_cleanup_path();
        r.temp_path.clear();
    }
    static_cast<void>(r.target.close());
}
