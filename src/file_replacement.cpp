// file_replacement: the replacement of a file by its new content, by rename
// or in place, on top of the platform layer.
#include "file_replacement.h"

#include <algorithm>
#include <vector>

namespace {

// The temporary file's name keeps at most this much of the file's own, so
// that the prefix and the unique suffix fit in a 255-byte file name.
constexpr std::size_t kept_name_bytes = 100;
// Blocks in which an overwrite in place copies the temporary file.
constexpr std::size_t copy_block_size = std::size_t{1} << 20;

const char* const changed_reason = "the file changed during the run; it was left as it is now";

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

// `name` in `directory`.
std::string path_in(const std::string& directory, const std::string& name) {
    return directory + path_separators()[0] + name;
}

// The name of a temporary file beside `path`, before its unique part:
// hidden, and recognisably the file's.
std::string temp_prefix_beside(const std::string& path) {
    return path_in(directory_of(path), "." + base_name_of(path).substr(0, kept_name_bytes) + ".");
}

// The temporary file goes beside the file, so that a rename can replace
// it; where that directory takes no new file, to the temporary directory,
// and the file is then overwritten in place.
error_number create_temp_for(file_replacement& r) {
    error_number error = create_temp_file(temp_prefix_beside(r.target_path), r.temp_path, r.temp);
    if (error == 0) return 0;
    r.method = replacement_method::in_place;
    return create_temp_file(path_in(temporary_directory(), "code2option."), r.temp_path, r.temp);
}

// The name still leads to the file that was read, and the file is as it
// was when it was opened: otherwise the conversion is of something else.
bool check_unchanged(file_replacement& r) {
    if (r.creates_file) return true;  // publishing it never replaces a file
    file_identity now;
    file_identity named;
    if (identify_file(r.source, now) != 0 || identify_path(r.name, named) != 0 ||
        !is_unchanged(now, r.opened) || !is_same_file(named, r.opened)) {
        r.reason = changed_reason;
        return false;
    }
    return true;
}

// The temporary file just made: removed on an interruption, locked as the
// run's (once it stands under the name, a second run must find it held as
// it found the old file), and the output stream's destination.
void start_writing(file_replacement& r) {
    set_cleanup_path(r.temp_path);
    static_cast<void>(lock_file(r.temp.get()));
    open_output_on(r.out, r.temp.get());
}

commit_result discard_because(file_replacement& r, error_number error) {
    if (error != 0) r.reason = describe_error(error);
    discard_replacement(r);
    return commit_result::discarded;
}

// Copies the file's whole content from the open `source` into `to`.
error_number copy_content(native_handle source, native_handle to) {
    if (error_number error = seek_to_start(source); error != 0) return error;
    std::vector<char> block(copy_block_size);
    for (;;) {
        std::size_t got = 0;
        if (error_number error = read_block(source, block.data(), block.size(), got); error != 0)
            return error;
        if (got == 0) return 0;
        if (error_number error = write_all(to, block.data(), got); error != 0) return error;
    }
}

// The name the old content is kept under; empty when none is kept.
std::string backup_name(const file_replacement& r) {
    return r.backup_suffix.empty() || r.creates_file ? std::string{} : r.name + r.backup_suffix;
}

void drop_backup_copy(std::string& copy_path) {
    if (!copy_path.empty()) static_cast<void>(remove_file(copy_path));
    copy_path.clear();
}

// A new file beside the backup's name, under a fresh name of its own.
error_number create_beside_backup(const std::string& backup, std::string& path,
                                  owned_handle& file) {
    return create_temp_file(path_in(directory_of(backup), ".backup."), path, file);
}

// A backup by copy, first made beside the backup's name: the file's
// content, owner and mode, synced. `copy_path` names it until it is put in
// place or dropped.
error_number copy_for_backup(const file_replacement& r, const std::string& backup,
                             std::string& copy_path) {
    owned_handle copy;
    error_number error = create_beside_backup(backup, copy_path, copy);
    if (error != 0) return error;
    error = copy_content(r.source, copy.get());
    // From the open source: on the rename path the target is closed by now.
    if (error == 0) error = copy_owner_and_mode(copy.get(), r.source);
    if (error == 0) error = sync_file(copy.get());
    if (error == 0) error = keep_when_closed(copy.get());
    if (error_number closed = copy.close(); error == 0) error = closed;
    if (error != 0) drop_backup_copy(copy_path);
    return error;
}

// The copy over any older backup.
error_number put_backup_in_place(std::string& copy_path, const std::string& backup) {
    static_cast<void>(remove_file(backup));
    owned_handle closed;
    error_number error = publish_new_file(closed, copy_path, backup);
    if (error == 0) copy_path.clear();
    drop_backup_copy(copy_path);
    return error;
}

// A second name for the old file, under a fresh name beside the backup's;
// error_not_supported where the file system has none.
error_number link_for_backup(const file_replacement& r, const std::string& backup,
                             std::string& link_path) {
    owned_handle placeholder;
    error_number error = create_beside_backup(backup, link_path, placeholder);
    if (error != 0) return error;
    static_cast<void>(placeholder.close());
    static_cast<void>(remove_file(link_path));  // the name is the link's
    error = make_hard_link(r.target_path, link_path);
    if (error != 0) link_path.clear();
    return error;
}

// On the rename path: a second name for the old file is enough (and exactly
// the old file), made just before the rename; a copy where the file system
// has no second names. Either is made under a fresh name first, so that an
// older backup goes only once the new one stands. Interruptions wait: the
// new one must not be left behind.
error_number make_backup(const file_replacement& r) {
    const std::string backup = backup_name(r);
    if (backup.empty()) return 0;
    hold_interrupts();
    std::string made_path;
    error_number error = link_for_backup(r, backup, made_path);
    if (error == error_not_supported) error = copy_for_backup(r, backup, made_path);
    if (error == 0) error = put_backup_in_place(made_path, backup);
    release_interrupts();
    return error;
}

// A file whose backup cannot be made is not replaced; the reason names the
// backup, which is what failed.
commit_result refuse_for_backup(file_replacement& r, error_number error) {
    r.reason =
        "cannot keep the old content in " + r.name + r.backup_suffix + ": " + describe_error(error);
    discard_replacement(r);
    return commit_result::discarded;
}

// The permission bits and owner the new file gets: the file's own, or for
// a file that did not exist, those of any new file of the user.
error_number settle_attributes(file_replacement& r) {
    if (r.creates_file) return give_new_file_mode(r.temp.get());
    return copy_owner_and_mode(r.temp.get(), r.target.get());
}

error_number put_in_place(file_replacement& r) {
    return r.creates_file ? publish_new_file(r.temp, r.temp_path, r.target_path)
                          : replace_by_rename(r.temp, r.temp_path, r.target_path);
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
    if (error_number error = settle_attributes(r); error != 0) return discard_because(r, error);
    if (error_number error = sync_file(r.temp.get()); error != 0) return discard_because(r, error);
    // The rename takes the file by name: it has to outlive its handle, which
    // stays open (and with it the run's lock) where the platform allows.
    if (error_number error = keep_when_closed(r.temp.get()); error != 0)
        return discard_because(r, error);
    if (error_number error = r.target.close(); error != 0) return discard_because(r, error);
    if (!check_unchanged(r)) return discard_because(r, 0);
    if (error_number error = make_backup(r); error != 0) return refuse_for_backup(r, error);
    // Held so that an interruption cannot fall between the rename and
    // forgetting the temporary file's name.
    hold_interrupts();
    error_number error = put_in_place(r);
    if (error == 0) {
        clear_cleanup_path();
        r.temp_path.clear();
    }
    release_interrupts();
    if (error == error_target_gone) return keep_torn(r, error);
    if (error != 0) return discard_because(r, error);
    error = sync_directory_of(r.target_path);
    // Closed only now: until here the run's lock on the new file keeps a
    // second run from converting its records again.
    if (error_number closed = r.temp.close(); error == 0) error = closed;
    if (error != 0) {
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

// In place, where the file itself is about to change, the backup is a
// copy. It is made first, then the room for the new content, and only then
// does the copy go over any older backup: a file without room for its
// conversion keeps its older backup as well. (A copy that then fails to go
// in place leaves the reserved space allocated past the file's end.)
// Interruptions wait throughout: the copy must not be left behind.
// `for_backup` tells whether the backup is what failed.
error_number make_room_and_backup(file_replacement& r, std::uint64_t size, bool& for_backup) {
    const std::string backup = backup_name(r);
    std::string copy_path;
    hold_interrupts();
    error_number error = backup.empty() ? 0 : copy_for_backup(r, backup, copy_path);
    for_backup = error != 0;
    if (error == 0) error = make_room(r, size);
    if (error == 0 && !copy_path.empty()) {
        error = put_backup_in_place(copy_path, backup);
        for_backup = error != 0;
    }
    drop_backup_copy(copy_path);
    release_interrupts();
    return error;
}

// Copies the complete temporary file over the file from its first byte,
// then cuts the file to the new length.
error_number overwrite_target(file_replacement& r, std::uint64_t size) {
    if (error_number error = seek_to_start(r.target.get()); error != 0) return error;
    if (error_number error = copy_content(r.temp.get(), r.target.get()); error != 0) return error;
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
    bool for_backup = false;
    if (error_number error = make_room_and_backup(r, written.size, for_backup); error != 0)
        return for_backup ? refuse_for_backup(r, error) : discard_because(r, error);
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
                     std::string& reason) {
    // Held by another run, or another run held it and has since put a new
    // file under the name.
    file_identity named;
    if (lock_file(source) == lock_result::held_by_another || identify_file(source, opened) != 0 ||
        identify_path(name, named) != 0 || !is_same_file(named, opened)) {
        reason = "the file is being converted by another run";
        return false;
    }
    return true;
}

bool begin_replacement(file_replacement& r, const std::string& name, native_handle source,
                       const file_identity& opened, const std::string& backup_suffix) {
    discard_replacement(r);
    r.name = name;
    r.backup_suffix = backup_suffix;
    r.creates_file = false;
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
    start_writing(r);
    return true;
}

bool begin_output_replacement(file_replacement& r, const std::string& name,
                              const std::string& backup_suffix) {
    discard_replacement(r);
    static_cast<void>(r.own_source.close());
    error_number error = open_regular_file(name, r.own_source);
    file_identity opened;
    if (error == 0 && identify_file(r.own_source.get(), opened) == 0)
        return begin_replacement(r, name, r.own_source.get(), opened, backup_suffix);
    file_identity existing;
    if (error != 0 && identify_path(name, existing) != 0) {
        // Nothing stands under the name: the new file is made beside it.
        r.name = r.target_path = name;
        r.backup_suffix = backup_suffix;
        r.creates_file = true;
        r.method = replacement_method::rename;
        error = create_temp_file(temp_prefix_beside(name), r.temp_path, r.temp);
        if (error == 0) {
            start_writing(r);
            return true;
        }
    }
    return fail_with(r, error != 0 ? error : error_not_supported);
}

bool rewind_output_to(file_replacement& r, std::uint64_t mark) {
    return r.temp.is_open() && truncate_output(r.out, mark);
}

commit_result commit_replacement(file_replacement& r) {
    if (!r.temp.is_open()) return discard_because(r, 0);
    if (!flush_output(r.out)) return discard_because(r, r.out.error);
    stop_output(r.out);  // the new content is whole: no thread writes from here
    return r.method == replacement_method::rename ? commit_by_rename(r) : commit_in_place(r);
}

void discard_replacement(file_replacement& r) {
    // Nothing more goes into the temporary file, not even from a destructor.
    stop_output(r.out);
    static_cast<void>(r.temp.close());
    if (!r.temp_path.empty()) {
        static_cast<void>(remove_file(r.temp_path));
        clear_cleanup_path();
        r.temp_path.clear();
    }
    static_cast<void>(r.target.close());
}
