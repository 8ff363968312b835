// file_replacement: the replacement of a file by its new content, by rename
// or in place, on top of the platform layer.
#include "file_replacement.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <tuple>
#include <vector>

#include "block_writer.h"

namespace {

// The names made here keep at most this much of the file's own, so that
// the dots and the unique part fit in a 255-byte file name; never half a
// character of it.
constexpr std::size_t kept_name_bytes = 100;
// Blocks in which the old content is copied, and an overwrite in place
// copies the temporary file.
constexpr std::size_t copy_block_size = std::size_t{1} << 20;

const char* const changed_reason = "the file changed during the run; it was left as it is now";
const char* const converted_elsewhere_reason = "the file is being converted by another run";

bool is_unchanged(const file_identity& now, const file_identity& then) {
    return is_same_file(now, then) && now.size == then.size && now.modified == then.modified;
}

// The stem of a name beside the file: hidden, and recognisably the file's
// (".codes.txt." and a unique part); in the temporary directory without
// the dot.
std::string stem_in_temporary_directory(const std::string& base) {
    return std::string(cut_at_character(base, kept_name_bytes)) + ".";
}
std::string stem_beside(const std::string& base) { return "." + stem_in_temporary_directory(base); }

const directory& temp_place_of(const file_replacement& r) {
    return r.temp_place.path.empty() ? r.place : r.temp_place;
}

std::string temp_stem_of(const file_replacement& r) {
    return r.temp_place.path.empty() ? stem_beside(r.base) : stem_in_temporary_directory(r.base);
}

bool wants_backup(const file_replacement& r) { return !r.backup_base.empty(); }

// Adds a part to a reason: the parts are joined by "; ".
void add_to_reason(std::string& reason, const std::string& part) {
    if (part.empty()) return;
    if (!reason.empty()) reason += "; ";
    reason += part;
}

// A file whose backup cannot be made is not replaced; the reason names the
// backup, which is what failed.
std::string describe_backup_failure(const file_replacement& r, error_number error) {
    return "cannot keep the old content in " + backup_name_of(r.name, r.backup_suffix) + ": " +
           describe_error(error);
}

// The replacement ends with the file as it was, for `reason`.
commit_result discard_because(file_replacement& r, const std::string& reason) {
    r.reason = reason;
    discard_replacement(r);
    return commit_result::discarded;
}

// The same, for a replacement that could not begin.
bool fail_because(file_replacement& r, const std::string& reason) {
    static_cast<void>(discard_because(r, reason));
    return false;
}

// The name still leads to the file that was claimed, and the file is as it
// was then: otherwise the conversion is of something else. The last step
// before the file changes.
bool is_still_the_claimed_file(const file_replacement& r) {
    file_identity now;
    file_identity named;
    file_identity there;
    return os().identify_file(r.source, now) == 0 && is_unchanged(now, r.opened) &&
           os().identify_path(r.name, named) == 0 && is_same_file(named, r.opened) &&
           os().identify_in(r.place, r.base, there) == 0 && is_same_file(there, r.opened);
}

// Whether the file just opened for writing, `target`, is the one the run
// claimed. An overlay copies a file of its lower layer up at that open, and
// so gives it a new identity, under the run's own descriptor too: the
// claimed file, unchanged, is then known by that identity from here on. A
// file another program put under the name leaves the run's descriptor as
// it was.
bool recognise_claimed_file(file_replacement& r, const file_identity& target) {
    if (is_same_file(target, r.opened)) return true;
    file_identity source;
    if (os().identify_file(r.source, source) != 0 || !is_same_file(source, target) ||
        source.size != r.opened.size || source.modified != r.opened.modified)
        return false;
    r.opened = source;
    return true;
}

// The temporary file just made: locked as the run's (once it stands under
// the name, a second run must find it held as it found the old file), and
// the output stream's destination.
void start_writing(file_replacement& r) {
    std::ignore = os().try_lock(r.temp.file.get(), lock_kind::exclusive);
    open_output_on(r.out, r.temp.file.get());
}

// Copies the whole content of `from`, from its first byte, to the end of
// `to`; `done` counts the bytes that reached `to`.
error_number copy_content(native_handle from, native_handle to, std::uint64_t& done) {
    if (error_number error = os().seek_to_start(from); error != 0) return error;
    std::vector<char> block(copy_block_size);
    for (;;) {
        std::size_t got = 0;
        if (error_number error = os().read_block(from, block.data(), block.size(), got); error != 0)
            return error;
        if (got == 0) return 0;
        if (error_number error = write_all(to, block.data(), got, &done); error != 0) return error;
    }
}

// Hands the entries of each distinct directory of `dirs` to the disk, so
// that the names made or removed there last a power cut. Each comes with a
// file open in it, or no_handle (see sync_directory).
using directory_with_file = std::pair<const directory*, native_handle>;
error_number sync_directories(std::initializer_list<directory_with_file> dirs) {
    std::vector<file_identity> synced;
    for (const auto& [dir, file] : dirs) {
        file_identity identity;
        const bool known = os().identify_file(dir->handle.get(), identity) == 0;
        if (known && std::any_of(synced.begin(), synced.end(), [&](const file_identity& done) {
                return is_same_file(done, identity);
            }))
            continue;
        if (error_number error = os().sync_directory(*dir, file); error != 0) return error;
        if (known) synced.push_back(identity);
    }
    return 0;
}

std::string backup_stem(const file_replacement& r) { return stem_beside(r.backup_base); }

error_number sync_backup_directory(const file_replacement& r) {
    return os().sync_directory(r.backup_place, r.backup.file.get());
}

// A copy of the whole content of `from` in `to`, with its owner and mode
// as far as the user may give them, synced, so that a name given to it later never names an empty
// file. It has no name yet where the platform allows; else a hidden one from `stem`.
error_number copy_file_into(const directory& to, const std::string& stem, native_handle from,
                            temp_file& copy) {
    error_number error = create_temp_file(to, stem, copy);
    std::uint64_t copied = 0;
    if (error == 0) error = copy_content(from, copy.file.get(), copied);
    if (error == 0) error = os().give_backup_attributes(copy.file.get(), from);
    if (error == 0) error = os().sync_file(copy.file.get());
    if (error != 0) static_cast<void>(remove_temp_file(to, copy));
    return error;
}

// A backup by copy, where the file itself is about to be overwritten.
error_number copy_for_backup(file_replacement& r) {
    return copy_file_into(r.backup_place, backup_stem(r), r.source, r.backup);
}

// A synced copy of `content` under a hidden name beginning with the
// backup's stem, where a second name of the file cannot be made (across
// file systems, on FAT).
error_number copy_under_hidden_name(const file_replacement& r, native_handle content,
                                    temp_file& copy) {
    if (error_number error = copy_file_into(r.backup_place, backup_stem(r), content, copy);
        error != 0)
        return error;
    return persist_temp_file(r.backup_place, backup_stem(r), copy);
}

// The codes under a hidden name beside the backup: a second name of the
// file, or a copy.
error_number hide_codes_for_backup(file_replacement& r) {
    const error_number error = link_into(r.place, r.base, r.backup_place, backup_stem(r), r.backup);
    return error == error_not_supported ? copy_under_hidden_name(r, r.source, r.backup) : error;
}

// The older backup under a hidden second name as well, so that it is never
// lost while the file still holds the codes.
bool has_older_backup(const file_replacement& r) {
    file_identity older;
    return os().identify_in(r.backup_place, r.backup_base, older) == 0;
}

error_number hide_older_backup(file_replacement& r) {
    error_number error =
        link_into(r.backup_place, r.backup_base, r.backup_place, backup_stem(r), r.older_backup);
    if (error != error_not_supported) return error;
    owned_handle older;
    if (error = os().open_regular_file(path_in(r.backup_place, r.backup_base), older); error != 0)
        return error;
    return copy_under_hidden_name(r, older.get(), r.older_backup);
}

// A temporary file that holds the only copy of something stays under its
// own name, which the discard then leaves alone: its path, for the reason.
std::string keep_under_own_name(const directory& place, temp_file& file) {
    keep_temp_file(file);
    std::string path = path_in(place, file.name);
    file.name.clear();
    return path;
}

// A hidden name of the backup's directory over the backup's own name. The
// name is checked first, in the same held step: a folder or a read-only file
// under it is said as what it is, where the system would rename over it
// all the same (wine).
error_number rename_over_backup(const file_replacement& r, temp_file& file) {
    if (error_number error = os().check_renamable_over(r.backup_place, r.backup_base); error != 0)
        return error;
    return rename_over(r.backup_place, file, r.backup_base);
}

// In place, the new backup (a hidden copy of the codes) over the older one,
// once the file holds its conversion. Where it cannot be, it stays under
// its own name, and what the reason adds says where.
std::string replace_older_backup(file_replacement& r) {
    const error_number error = rename_over_backup(r, r.backup);
    if (error == 0) return {};
    return "its old content could not replace the older backup (" + describe_error(error) +
           ") and is in " + keep_under_own_name(r.backup_place, r.backup);
}

// The step that changes the file on the rename path: the last check, then
// the new file named beside the old and put over it.
commit_result replace_file(file_replacement& r) {
    if (!is_still_the_claimed_file(r)) return discard_because(r, changed_reason);
    error_number error = persist_temp_file(r.place, stem_beside(r.base), r.temp);
    if (error == 0) error = replace_with(r.place, r.temp, r.base);
    if (error == error_target_gone) {
        // The new content is the only whole copy of the conversion.
        r.reason = describe_error(error);
        add_to_reason(r.reason,
                      "its whole conversion is in " + keep_under_own_name(r.place, r.temp));
        // The codes are under the backup's name now: it stays theirs.
        if (wants_backup(r)) static_cast<void>(keep_under_own_name(r.backup_place, r.backup));
        if (r.older_backup_displaced) {
            r.older_backup_displaced = false;
            add_to_reason(r.reason, "the older backup is in " +
                                        keep_under_own_name(r.backup_place, r.older_backup));
        }
        discard_replacement(r);
        return commit_result::torn;
    }
    if (error != 0) return discard_because(r, describe_error(error));
    return commit_result::committed;
}

// The last step after the file changed: the new file's handle closed, which
// releases the run's lock on it only now. `error` is what went wrong before.
commit_result close_after_rename(file_replacement& r, error_number error) {
    if (error_number closed = r.temp.file.close(); error == 0) error = closed;
    if (error == 0) return commit_result::committed;
    r.reason = describe_error(error);
    return commit_result::committed_unsettled;
}

// The file's directory synced, then the last step.
commit_result settle_after_rename(file_replacement& r) {
    return close_after_rename(r, os().sync_directory(r.place, r.temp.file.get()));
}

// The codes published under the backup's name by a link: their hidden name
// goes. Where it cannot, the backup's name goes again (the file is as it
// was), and the discard says the hidden one.
error_number drop_hidden_name_of_backup(file_replacement& r) {
    if (error_number error = remove_temp_name(r.backup_place, r.backup); error != 0) {
        std::ignore = os().remove_entry(r.backup_place, r.backup_base);
        return error;
    }
    r.backup.name = r.backup_base;  // removed again by a discard
    return 0;
}

// Puts the codes' hidden name under the backup's own name: over the older
// backup (whose hidden name keeps it), or where no file stands; then syncs
// it. Until the file is replaced a discard undoes it.
error_number give_backup_its_name(file_replacement& r, bool over_older) {
    error_number error = 0;
    if (over_older) {
        error = rename_over_backup(r, r.backup);
        r.older_backup_displaced = error == 0;
    } else if (error = publish_as(r.backup_place, r.backup, r.backup_base); error == 0) {
        error = drop_hidden_name_of_backup(r);
    }
    return error == 0 ? sync_backup_directory(r) : error;
}

// A discard before the file was replaced: the older backup back under its
// name, so that it is as it was; the reason gets what could not be undone.
void put_older_backup_back(file_replacement& r) {
    if (!r.older_backup_displaced) return;
    r.older_backup_displaced = false;
    error_number error = rename_over_backup(r, r.older_backup);
    if (error == 0) error = sync_backup_directory(r);
    if (error != 0)
        add_to_reason(r.reason, "the older backup could not be put back (" + describe_error(error) +
                                    ") and is in " +
                                    keep_under_own_name(r.backup_place, r.older_backup));
}

// After the file was replaced: the older backup's hidden name goes, and the
// directories are synced in between, so that no crash finds the file
// holding the codes without the older backup.
commit_result settle_backup(file_replacement& r) {
    r.older_backup_displaced = false;
    // The backup's name is its own now.
    static_cast<void>(keep_under_own_name(r.backup_place, r.backup));
    error_number error = os().sync_directory(r.place, r.temp.file.get());
    if (r.older_backup.name.empty()) return close_after_rename(r, error);
    const error_number removed = remove_temp_file(r.backup_place, r.older_backup);
    if (error == 0) error = removed;
    if (error_number synced = sync_backup_directory(r); error == 0) error = synced;
    const commit_result result = close_after_rename(r, error);
    // A name left behind is said, with where it is.
    if (removed != 0)
        add_to_reason(r.reason, "the older backup is still in " +
                                    keep_under_own_name(r.backup_place, r.older_backup));
    return result;
}

// A run with a backup that was cut short may have left the backup's name
// on the file itself (a second name): the backup is made already.
bool backup_names_the_file(const file_replacement& r) {
    file_identity backup;
    return os().identify_in(r.backup_place, r.backup_base, backup) == 0 &&
           is_same_file(backup, r.opened);
}

// The step that changes the file where the backup is already its second
// name.
commit_result commit_over_own_backup(file_replacement& r) {
    {
        const held_interruptions hold;
        if (const commit_result result = replace_file(r); result != commit_result::committed)
            return result;
    }
    return settle_after_rename(r);
}

// Whether the new file can swap names with the file: where the platform
// can, and the backup goes to the file's own directory.
bool may_swap_names(const file_replacement& r) {
    file_identity place;
    file_identity backup_place;
    return exchanges_entries() && os().identify_file(r.place.handle.get(), place) == 0 &&
           os().identify_file(r.backup_place.handle.get(), backup_place) == 0 &&
           is_same_file(place, backup_place);
}

// The codes, under the name the swap gave them, could not take the
// backup's: the swap is undone, and synced so that no crash after the
// refusal finds it done, and the file is as it was; where even that fails,
// the file holds its conversion and the reason says where the codes are.
commit_result undo_swap(file_replacement& r, error_number error) {
    std::string reason = describe_backup_failure(r, error);
    if (swap_back(r.place, r.backup, r.base, r.temp) == 0) {
        if (error_number synced = os().sync_directory(r.place, r.temp.file.get()); synced != 0)
            add_to_reason(reason,
                          "the file's directory could not be synced after the file was "
                          "put back (" +
                              describe_error(synced) + ")");
        return discard_because(r, reason);
    }
    r.reason = reason;
    add_to_reason(r.reason, "the file holds its conversion, and its old content is in " +
                                keep_under_own_name(r.place, r.backup));
    discard_replacement(r);
    return commit_result::committed_unsettled;
}

// The step that changes the file on the rename path with a backup, where
// names can be swapped: the last check, then the new file named beside the
// file swaps names with it, and the codes, under that hidden name, take
// the backup's (over an older backup, which keeps its name until the file
// is converted). The file is never a second name of its backup, which a
// run cut short would leave for the next one to overwrite in place.
// Nothing where the file system swaps no names: nothing changed then.
std::optional<commit_result> swap_into_place(file_replacement& r, bool over_older) {
    if (!is_still_the_claimed_file(r)) return discard_because(r, changed_reason);
    if (error_number error = persist_temp_file(r.place, stem_beside(r.base), r.temp); error != 0)
        return discard_because(r, describe_error(error));
    error_number error = swap_with(r.place, r.temp, r.base, r.backup);
    if (error == error_not_supported) return std::nullopt;
    if (error != 0) return discard_because(r, describe_error(error));
    error = over_older ? rename_over_backup(r, r.backup)
                       : publish_as(r.backup_place, r.backup, r.backup_base);
    return error == 0 ? commit_result::committed : undo_swap(r, error);
}

// The swap's step, which no interruption may cut in two.
std::optional<commit_result> swap_with_interruptions_held(file_replacement& r, bool over_older) {
    const held_interruptions hold;
    return swap_into_place(r, over_older);
}

// The rename path with a backup. Where names can be swapped, the new file
// and the old swap names and the codes take the backup's (swap_into_place),
// then the directory is synced. Elsewhere the codes (a second name of the
// file, or a synced copy) and any older backup get hidden names, synced;
// then, with interruptions held, the codes take the backup's name, synced,
// and the new file replaces the old one. A crash or a failure at any point
// leaves the file with its codes and the older backup under a name, or the
// file converted and its codes under the backup's name (or, for an instant
// after a swap, under the new file's hidden name).
commit_result commit_with_backup(file_replacement& r) {
    // A file that cannot be replaced (another program holds it so) is found
    // before any second name is made for it: such a name could not be
    // removed again either.
    if (error_number error = os().check_renamable_over(r.place, r.base); error != 0)
        return discard_because(r, describe_error(error));
    if (error_number error = os().check_renamable_over(r.backup_place, r.backup_base); error != 0)
        return discard_because(r, describe_backup_failure(r, error));
    if (backup_names_the_file(r)) return commit_over_own_backup(r);
    const bool over_older = has_older_backup(r);
    if (const std::optional<commit_result> result =
            may_swap_names(r) ? swap_with_interruptions_held(r, over_older) : std::nullopt) {
        // One directory holds both names: its sync settles both.
        return *result == commit_result::committed ? settle_after_rename(r) : *result;
    }
    // Where names cannot be swapped, the codes take the backup's name as a
    // second name of the file (or a copy) before the file is replaced, and
    // the older backup keeps a hidden name until then.
    error_number error = over_older ? hide_older_backup(r) : 0;
    if (error == 0) error = hide_codes_for_backup(r);
    // Lasting before the older backup's own name is given up.
    if (error == 0 && over_older) error = sync_backup_directory(r);
    if (error != 0) return discard_because(r, describe_backup_failure(r, error));
    {
        const held_interruptions hold;
        if (error = give_backup_its_name(r, over_older); error != 0)
            return discard_because(r, describe_backup_failure(r, error));
        if (const commit_result result = replace_file(r); result != commit_result::committed)
            return result;
    }
    return settle_backup(r);
}

commit_result commit_by_rename(file_replacement& r) {
    error_number error = os().copy_file_attributes(r.temp.file.get(), r.target.get());
    if (error == 0) error = os().sync_file(r.temp.file.get());
    if (error_number closed = r.target.close(); error == 0) error = closed;
    if (error != 0) return discard_because(r, describe_error(error));
    if (wants_backup(r)) return commit_with_backup(r);
    {
        const held_interruptions hold;
        if (const commit_result result = replace_file(r); result != commit_result::committed)
            return result;
    }
    return settle_after_rename(r);
}

// A new file that got its name by a link keeps its temporary one until
// that goes: where it cannot, it is said, with what it holds.
std::string remove_second_name(file_replacement& r) {
    const error_number error = remove_temp_name(r.place, r.temp);
    if (error == 0) return {};
    return keep_under_own_name(r.place, r.temp) +
           ", a second name of it, could not be removed: " + describe_error(error);
}

commit_result commit_new_file(file_replacement& r) {
    error_number error = os().give_new_file_mode(r.temp.file.get());
    if (error == 0) error = os().sync_file(r.temp.file.get());
    if (error != 0) return discard_because(r, describe_error(error));
    {
        const held_interruptions hold;
        if (error = publish_as(r.place, r.temp, r.base); error != 0)
            return discard_because(r, describe_error(error));
    }
    // The file stands under its name, whole: what follows is no failure of it.
    const std::string left = remove_second_name(r);
    const commit_result result = settle_after_rename(r);
    if (left.empty()) return result;
    add_to_reason(r.reason, left);
    return commit_result::committed_unsettled;
}

// Makes sure the file can take `size` bytes before its first byte changes:
// the size limit, then the space, reserved where the file system can. A
// file system that writes every block anew reserves nothing for the
// overwrite itself: its free space must hold the whole new content.
error_number make_room(file_replacement& r, std::uint64_t size) {
    if (size > os().file_size_limit()) return error_file_too_large;
    if (os().inspect_storage(r.target.get()) == storage_kind::copy_on_write) {
        error_number error = os().commit_file_system(r.target.get());
        if (error == 0) error = os().check_free_space(r.target.get(), size);
        if (error != 0) return error;
    }
    error_number error = os().reserve_space(r.target.get(), size);
    if (error != error_not_supported) return error;
    // No reservation here: the free space has to do.
    return os().check_free_space(r.target.get(), size > r.opened.size ? size - r.opened.size : 0);
}

// In place: the directories that received the kept copies' names (the
// conversion's, and the backup's copy), synced before the first byte of the
// file changes, so that a crash during the overwrite finds them named.
error_number sync_kept_names(const file_replacement& r) {
    const directory_with_file kept = {&temp_place_of(r), r.temp.file.get()};
    if (!wants_backup(r)) return sync_directories({kept});
    return sync_directories({kept, {&r.backup_place, r.backup.file.get()}});
}

// The overwrite failed part-way: the file no longer holds its old content,
// and the temporary file is the only whole copy of the conversion. The new
// backup, the only copy of the codes, replaces the older one at once.
commit_result keep_torn(file_replacement& r, error_number error) {
    std::string backup_kept;
    if (wants_backup(r)) {
        backup_kept = replace_older_backup(r);
        // The run fails whatever this gives; the names it made were synced.
        if (backup_kept.empty()) static_cast<void>(sync_backup_directory(r));
    }
    r.reason = describe_error(error);
    add_to_reason(r.reason, "the file is damaged, and its whole conversion is in " +
                                keep_under_own_name(temp_place_of(r), r.temp));
    add_to_reason(r.reason, backup_kept);
    discard_replacement(r);
    return commit_result::torn;
}

// After the file holds its new content, synced: the new backup over the
// older one, the temporary file removed, and the directories where that
// happened synced last. A step that fails is reported, but the file is
// converted. `keep_whole_conversion`: the file's sync failed, so the
// temporary file keeps the conversion too.
commit_result settle_after_overwrite(file_replacement& r, error_number error,
                                     bool keep_whole_conversion) {
    std::string kept;
    if (wants_backup(r)) kept = replace_older_backup(r);
    if (keep_whole_conversion) {
        add_to_reason(kept, "its whole conversion is also kept in " +
                                keep_under_own_name(temp_place_of(r), r.temp));
    } else if (error_number removed = remove_temp_file(temp_place_of(r), r.temp); removed != 0) {
        add_to_reason(kept, "its whole conversion is also left in " +
                                keep_under_own_name(temp_place_of(r), r.temp) +
                                ", which could not be removed: " + describe_error(removed));
    }
    // The temporary file is closed now: the file stands for it beside it.
    const native_handle beside = r.temp_place.path.empty() ? r.target.get() : no_handle;
    const directory_with_file removed = {&temp_place_of(r), beside};
    error_number synced = wants_backup(r)
                              ? sync_directories({removed, {&r.backup_place, r.backup.file.get()}})
                              : sync_directories({removed});
    if (error == 0) error = synced;
    if (error_number closed = r.target.close(); error == 0) error = closed;
    discard_replacement(r);
    if (error == 0 && kept.empty()) return commit_result::committed;
    r.reason = error != 0 ? describe_error(error) : std::string{};
    add_to_reason(r.reason, kept);
    return commit_result::committed_unsettled;
}

// Copies the complete temporary file over the file from its first byte,
// syncs it, cuts what is left of a longer old content, gives back the
// attributes the writes cleared, and syncs again, so that they last as the
// content does. Interruptions are held by the caller: a new head on an old
// tail must never be left by one.
commit_result overwrite_target(file_replacement& r, std::uint64_t size) {
    std::uint64_t changed = 0;
    error_number error = os().seek_to_start(r.target.get());
    if (error == 0) error = copy_content(r.temp.file.get(), r.target.get(), changed);
    // Not a byte of it changed: the file is as it was.
    if (error != 0 && changed == 0) return discard_because(r, describe_error(error));
    if (error != 0) return keep_torn(r, error);
    error_number synced = os().sync_file(r.target.get());
    if (size < r.opened.size) {
        if (error = os().truncate_file(r.target.get(), size); error != 0)
            return keep_torn(r, error);
    }
    const error_number restored = os().restore_kept_attributes(r.target.get(), r.attributes);
    if (synced == 0) synced = os().sync_file(r.target.get());
    return settle_after_overwrite(r, synced != 0 ? synced : restored, synced != 0);
}

commit_result commit_in_place(file_replacement& r) {
    if (error_number error = os().sync_file(r.temp.file.get()); error != 0)
        return discard_because(r, describe_error(error));
    file_identity written;
    if (error_number error = os().identify_file(r.temp.file.get(), written); error != 0)
        return discard_because(r, describe_error(error));
    if (wants_backup(r)) {
        // Found now, not once the file is overwritten and the copy is the
        // only one of the codes: a backup name the copy cannot take.
        error_number error = os().check_renamable_over(r.backup_place, r.backup_base);
        if (error == 0) error = copy_for_backup(r);
        if (error != 0) return discard_because(r, describe_backup_failure(r, error));
    }
    const held_interruptions hold;
    // Named now, so that a process killed or a machine stopped during the
    // overwrite leaves the codes and the whole conversion under names that
    // tell whose they are.
    if (wants_backup(r)) {
        if (error_number error = persist_temp_file(r.backup_place, backup_stem(r), r.backup);
            error != 0)
            return discard_because(r, describe_backup_failure(r, error));
    }
    if (error_number error = persist_temp_file(temp_place_of(r), temp_stem_of(r), r.temp);
        error != 0)
        return discard_because(r, describe_error(error));
    if (error_number error = sync_kept_names(r); error != 0)
        return discard_because(r, describe_error(error));
    if (!is_still_the_claimed_file(r)) return discard_because(r, changed_reason);
    // After the check: a reservation moves the file's modification time.
    if (error_number error = make_room(r, written.size); error != 0)
        return discard_because(r, describe_error(error));
    return overwrite_target(r, written.size);
}

// A temporary file in `dir`, made with `stem`; the reason names the
// directory, which is what failed.
bool make_temp_in(file_replacement& r, const std::string& dir, const std::string& stem) {
    error_number error = os().open_directory(dir, r.temp_place);
    if (error == 0) error = create_temp_file(r.temp_place, stem, r.temp);
    if (error == 0) return true;
    r.reason = "cannot make a temporary file in " + dir + ": " + describe_error(error);
    return false;
}

bool is_in_memory(const directory& dir) {
    return os().inspect_storage(dir.handle.get()) == storage_kind::in_memory;
}

// The temporary directory holds the only complete copy while the file is
// overwritten: where it is in memory, a lasting one takes its place, so
// that the copy outlives a power cut.
bool make_temp_in_temporary_directory(file_replacement& r) {
    const std::string stem = stem_in_temporary_directory(r.base);
    const std::string chosen = os().temporary_directory();
    if (!make_temp_in(r, chosen, stem)) return false;
    if (!is_in_memory(r.temp_place) || is_in_memory(r.place)) return true;
    static_cast<void>(remove_temp_file(r.temp_place, r.temp));
    const std::string lasting = os().lasting_temporary_directory();
    const std::string in_memory = "the temporary directory " + chosen + " is in memory";
    if (lasting.empty() || !make_temp_in(r, lasting, stem)) {
        r.reason = in_memory + ", and " + (lasting.empty() ? "no other is known" : r.reason);
        return false;
    }
    if (!is_in_memory(r.temp_place)) return true;
    static_cast<void>(remove_temp_file(r.temp_place, r.temp));
    r.reason = in_memory + ", and so is " + lasting +
               ": no copy of the conversion would outlive a power cut";
    return false;
}

// Why the file is not overwritten in place: what the overwrite would take
// that the run could not give back. Empty where nothing.
std::string describe_attribute_loss(attribute_loss loss) {
    switch (loss) {
        case attribute_loss::none:
            break;
        case attribute_loss::set_id_bits:
            return "its set-user-ID or set-group-ID bit would be lost: only its owner may set it "
                   "again";
        case attribute_loss::set_group_id_bit:
            return "its set-group-ID bit would be lost: only a member of its group may set it "
                   "again";
        case attribute_loss::file_capabilities:
            return "its file capabilities would be lost: setting them again needs CAP_SETFCAP";
    }
    return {};
}

// The temporary file, beside the file (`beside`), or in the temporary
// directory where the file's directory takes no new file, or keeps every
// name made in it for good (append-only): nothing is made there then.
// False, with the reason set, where neither can take it.
bool make_temp_file_for(file_replacement& r, bool& beside) {
    beside = false;
    if (!os().keeps_every_name(r.place)) {
        const error_number error = create_temp_file(r.place, stem_beside(r.base), r.temp);
        beside = error == 0;
        if (beside) return true;
        if (!means_no_new_file(error)) return fail_because(r, describe_error(error));
    }
    return make_temp_in_temporary_directory(r) || fail_because(r, r.reason);
}

// Whether `entry` is a hidden name the tool gives the file `full` beside
// it (".FULL.XXXXXX"), its name cut to kept_name_bytes as this and earlier
// versions cut it (at a character's start, up to three bytes sooner).
bool is_hidden_name_of(const std::string& entry, const std::string& full) {
    const std::size_t dot = entry.rfind('.');
    if (entry.empty() || entry[0] != '.' || dot == 0 ||
        !is_unique_name_part(std::string_view(entry).substr(dot + 1)))
        return false;
    const std::string_view kept = std::string_view(entry).substr(1, dot - 1);
    if (full.size() <= kept_name_bytes) return kept == full;
    return kept.size() <= kept_name_bytes && kept.size() + 3 >= kept_name_bytes &&
           full.starts_with(kept);
}

bool is_name_of(const directory& dir, const std::string& name, const file_identity& file) {
    file_identity named;
    return os().identify_in(dir, name, named) == 0 && is_same_file(named, file);
}

// Whether the file's one other name is a backup of it that a run with a
// backup left when it was cut short (killed, or the power lost): the
// backup's own name (NAME~, or NAME and the suffix given), or the hidden
// name that the codes take before it. Such a file shares nothing with
// another: a rename converts it, and leaves that name holding the codes,
// where an overwrite in place would destroy them.
bool has_only_a_backup_for_other_name(const file_replacement& r, const file_identity& file) {
    if (file.links != 2) return false;
    directory dir;
    if (os().open_directory(split_native_path(r.name).first, dir) != 0) return false;
    for (const std::string& suffix : {std::string(default_backup_suffix), r.backup_suffix}) {
        if (suffix.empty()) continue;
        const std::string full = backup_name_of(split_native_path(r.name).second, suffix);
        if (is_name_of(dir, full, file)) return true;
        const std::vector<std::string> hidden =
            os().list_names_beginning(dir, "." + full.substr(0, kept_name_bytes - 3));
        if (std::any_of(hidden.begin(), hidden.end(), [&](const std::string& entry) {
                return is_hidden_name_of(entry, full) && is_name_of(dir, entry, file);
            }))
            return true;
    }
    return false;
}

// How the file is replaced, and where its temporary file goes. By rename
// where a new file can take its place whole: the temporary file beside it.
// In place where a rename would cut the file from its other hard links (but
// a backup's, left by a run cut short), fail (a mount point) or lose its
// extended attributes (`rename_loses`), or
// lose what a new file of the process cannot be given (an owner, inode
// flags), or where the file's directory takes no new file or no removal
// (the temporary file then goes to the temporary directory); and only where
// the run can give back what the overwrite takes. False, with the reason
// set, where neither can be done.
bool choose_method(file_replacement& r, bool rename_loses) {
    bool beside = false;
    if (!make_temp_file_for(r, beside)) return false;
    // What else a rename would lose, found on the new file while it is
    // empty: an owner it cannot get (an unmapped one in a user namespace
    // too), or inode flags (no atime, no dump...) it cannot take.
    const bool rename_keeps_all = !rename_loses && beside &&
                                  os().give_owner_early(r.temp.file.get(), r.target.get()) &&
                                  os().give_inode_flags(r.temp.file.get(), r.target.get());
    r.method = rename_keeps_all ? replacement_method::rename : replacement_method::in_place;
    if (r.method == replacement_method::rename) return true;
    if (error_number error = os().read_kept_attributes(r.target.get(), r.attributes); error != 0)
        return fail_because(r, describe_error(error));
    if (r.attributes.loss != attribute_loss::none)
        return fail_because(r, describe_attribute_loss(r.attributes.loss));
    return true;
}

// Before anything is made: a name the commit is to put a file over (the
// file itself, where a rename is to replace it; the older backup) that
// cannot take one, as one another program holds open without letting it
// be removed (the C library's fopen). Each is checked again at the commit.
// False, with the reason set, where one cannot.
bool check_names_replaced(file_replacement& r, bool by_rename) {
    if (by_rename) {
        const error_number error = os().check_renamable_over(r.place, r.base);
        // A file the user may not remove may stand in a folder that takes
        // no new file, where it is overwritten in place instead.
        if (error != 0 && !means_no_new_file(error)) return fail_because(r, describe_error(error));
    }
    if (!wants_backup(r)) return true;
    const error_number error = os().check_renamable_over(r.backup_place, r.backup_base);
    return error == 0 || fail_because(r, describe_backup_failure(r, error));
}

// The backup's directory and name.
error_number locate_backup(file_replacement& r) {
    if (r.backup_suffix.empty()) return 0;
    auto [dir, base] = split_native_path(backup_name_of(r.name, r.backup_suffix));
    r.backup_base = base;
    return os().open_directory(dir, r.backup_place);
}

// The run's lock on the file: exclusive to convert it, shared to read it, so
// that runs that only read it share it and one that converts it holds it
// alone. Where the file system takes no lock the run goes on without one.
// False, with `reason` set, where another run or program holds it.
bool take_run_lock(native_handle file, lock_kind kind, std::string& reason) {
    switch (os().try_lock(file, kind)) {
        case lock_outcome::taken:
        case lock_outcome::not_supported:
            return true;
        case lock_outcome::held_by_other_program:
            reason = "the file is locked by another program";
            return false;
        case lock_outcome::held_by_run:
            break;
    }
    reason = converted_elsewhere_reason;
    // Refused a conversion: a shared lock is taken where only readers hold it.
    if (kind == lock_kind::shared || os().try_lock(file, lock_kind::shared) != lock_outcome::taken)
        return false;
    os().release_lock(file);
    reason = "the file is being read by another run";
    return false;
}

}  // namespace

file_replacement::~file_replacement() { discard_replacement(*this); }

bool claim_file(native_handle source, const std::string& name, lock_kind kind,
                file_identity& opened, std::string& reason) {
    if (!take_run_lock(source, kind, reason)) return false;
    file_identity named;
    error_number error = os().identify_file(source, opened);
    if (error == 0) error = os().identify_path(name, named);
    if (error != 0) {
        reason = describe_error(error);
        return false;
    }
    // Another run held it, and has since put a new file under the name.
    if (!is_same_file(named, opened)) {
        reason = converted_elsewhere_reason;
        return false;
    }
    return true;
}

bool begin_replacement(file_replacement& r, const std::string& name, native_handle source,
                       const file_identity& opened, const std::string& backup_suffix) {
    r.name = name;
    r.source = source;
    r.opened = opened;
    r.backup_suffix = backup_suffix;
    if (error_number error = os().locate_file(source, name, r.place, r.base); error != 0)
        return fail_because(r, describe_error(error));
    // Fails for a file the user may not write: it is not to be replaced.
    if (error_number error = os().open_for_writing_in(r.place, r.base, r.target); error != 0)
        return fail_because(r, describe_error(error));
    file_identity target;
    if (os().identify_file(r.target.get(), target) != 0 || !recognise_claimed_file(r, target))
        return fail_because(r, changed_reason);
    if (error_number error = locate_backup(r); error != 0)
        return fail_because(r, describe_error(error));
    const bool shares_names = target.links > 1 && !has_only_a_backup_for_other_name(r, target);
    const bool rename_loses = shares_names || os().is_mount_point(r.target.get()) ||
                              os().rename_would_lose_attributes(r.target.get());
    if (!check_names_replaced(r, !rename_loses)) return false;
    if (!choose_method(r, rename_loses)) return false;
    start_writing(r);
    return true;
}

bool begin_new_file(file_replacement& r, const std::string& name) {
    r.name = name;
    r.method = replacement_method::create;
    auto [dir, base] = split_native_path(name);
    r.base = base;
    if (error_number error = os().open_directory(dir, r.place); error != 0)
        return fail_because(r, describe_error(error));
    if (error_number error = create_new_file(r.place, stem_beside(base), r.temp); error != 0)
        return fail_because(r, describe_error(error));
    start_writing(r);
    return true;
}

bool rewind_output_to(file_replacement& r, std::uint64_t mark) {
    return r.temp.file.is_open() && truncate_output(r.out, mark);
}

commit_result commit_replacement(file_replacement& r) {
    if (!r.temp.file.is_open()) return discard_because(r, r.reason);
    if (!flush_output(r.out)) return discard_because(r, describe_error(r.out.error));
    stop_output(r.out);  // the new content is whole: no thread writes from here
    switch (r.method) {
        case replacement_method::rename:
            return commit_by_rename(r);
        case replacement_method::in_place:
            return commit_in_place(r);
        case replacement_method::create:
            return commit_new_file(r);
    }
    return discard_because(r, "unknown replacement method");
}

void discard_replacement(file_replacement& r) {
    // Nothing more goes into the temporary file, not even from a destructor.
    stop_output(r.out);
    // The file stays as it was, and so does its older backup.
    put_older_backup_back(r);
    // A file that cannot be removed is left behind: the reason says where,
    // and what it holds.
    struct left_file {
        const directory* place;
        temp_file* file;
        const char* holding;
    };
    for (const left_file left : {left_file{&temp_place_of(r), &r.temp, "the new content, unused"},
                                 {&r.backup_place, &r.backup, "the old content"},
                                 {&r.backup_place, &r.older_backup, "the older backup"}}) {
        if (error_number error = remove_temp_file(*left.place, *left.file); error != 0)
            add_to_reason(r.reason, keep_under_own_name(*left.place, *left.file) + " (" +
                                        left.holding +
                                        ") could not be removed: " + describe_error(error));
    }
    static_cast<void>(r.target.close());
}
