// temp_files: the temporary files' life, the same on every platform; the
// platform files define only the entries it is built on.
#include "temp_files.h"

namespace {

// How often a name that is taken is tried again with another unique part.
constexpr int name_attempts = 100;

// Makes a new entry `stem` + a unique part in `dir` with `make`, which
// returns 0 or an error; taken names are tried again. Interruptions are
// held until the entry is listed for removal, so that none falls between.
template <typename maker>
error_number make_unique_entry(const directory& dir, const std::string& stem, temp_file& temp,
                               maker make) {
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        const std::string name = stem + unique_name_part(attempt);
        const held_interruptions hold;
        const error_number error = make(name);
        if (error == error_name_taken) continue;
        if (error != 0) return error;
        temp.name = name;
        temp.cleanup = os().add_cleanup(dir, name);
        return 0;
    }
    return error_name_taken;
}

// The name is no longer the run's to remove: it was renamed or removed.
void forget_name(temp_file& temp) {
    os().drop_cleanup(temp.cleanup);
    temp.name.clear();
}

error_number keep_open_file_past_close(temp_file& temp) {
    return temp.file.is_open() ? os().keep_past_close(temp.file.get()) : 0;
}

// Ready for a rename: where the platform renames only a closed file, kept
// past its close and closed.
error_number prepare_for_rename(temp_file& temp) {
    if (renames_open_files()) return 0;
    error_number error = keep_open_file_past_close(temp);
    if (error_number closed = temp.file.close(); error == 0) error = closed;
    return error;
}

// The named file moved by `move` (0 or an error); its own name is then
// forgotten.
template <typename mover>
error_number move_temp_file(temp_file& temp, mover move) {
    if (error_number error = prepare_for_rename(temp); error != 0) return error;
    if (error_number error = move(); error != 0) return error;
    forget_name(temp);
    return 0;
}

// A new file in `dir`: unnamed where the platform allows, else named from
// `stem`.
error_number create_file_in(const directory& dir, const std::string& stem, new_file_access access,
                            temp_file& temp) {
    const error_number error = os().create_unnamed_file(dir, access, temp.file);
    if (error == 0) temp.name.clear();
    if (error != error_not_supported) return error;
    // No unnamed files here: a named one instead.
    return make_unique_entry(dir, stem, temp, [&](const std::string& name) {
        return os().create_file_exclusively(dir, name, access, temp.file);
    });
}

}  // namespace

error_number create_temp_file(const directory& dir, const std::string& stem, temp_file& temp) {
    return create_file_in(dir, stem, new_file_access::owner_only, temp);
}

error_number create_new_file(const directory& dir, const std::string& stem, temp_file& temp) {
    return create_file_in(dir, stem, new_file_access::as_created_by_user, temp);
}

error_number persist_temp_file(const directory& dir, const std::string& stem, temp_file& temp) {
    if (temp.name.empty()) {
        error_number error = make_unique_entry(dir, stem, temp, [&](const std::string& name) {
            return os().link_open_file(dir, temp.file.get(), name);
        });
        if (error != 0) return error;
    }
    return keep_open_file_past_close(temp);
}

error_number remove_temp_name(const directory& dir, temp_file& temp) {
    if (temp.name.empty()) return 0;
    const error_number error = os().remove_entry(dir, temp.name);
    if (error == 0) forget_name(temp);
    return error;
}

error_number remove_temp_file(const directory& dir, temp_file& temp) {
    static_cast<void>(temp.file.close());
    return remove_temp_name(dir, temp);
}

void keep_temp_file(temp_file& temp) {
    static_cast<void>(keep_open_file_past_close(temp));
    os().drop_cleanup(temp.cleanup);
}

error_number replace_with(const directory& dir, temp_file& temp, const std::string& name) {
    return move_temp_file(temp, [&] { return os().replace_entry(dir, temp.name, name); });
}

error_number rename_over(const directory& dir, temp_file& temp, const std::string& name) {
    return move_temp_file(temp, [&] { return os().rename_entry(dir, temp.name, name, true); });
}

error_number publish_as(const directory& dir, temp_file& temp, const std::string& name) {
    // An unnamed file gets the name straight away; a link never replaces.
    if (temp.name.empty()) return os().link_open_file(dir, temp.file.get(), name);
    const error_number error =
        move_temp_file(temp, [&] { return os().rename_entry(dir, temp.name, name, false); });
    if (error != error_rename_cannot_refuse) return error;
    // Where the file system cannot refuse a taken name in a rename, a link
    // refuses it; where it makes no links either, the name is found free.
    const error_number linked = os().link_entry(dir, temp.name, dir, name);
    if (!means_no_second_name(linked)) return linked;
    return move_temp_file(temp,
                          [&] { return os().rename_entry_to_free_name(dir, temp.name, name); });
}

error_number swap_with(const directory& dir, temp_file& temp, const std::string& name,
                       temp_file& swapped) {
    if (error_number error = os().exchange_entries(dir, temp.name, name); error != 0) return error;
    swapped.name = temp.name;
    forget_name(temp);
    return 0;
}

error_number swap_back(const directory& dir, temp_file& swapped, const std::string& name,
                       temp_file& temp) {
    if (error_number error = os().exchange_entries(dir, swapped.name, name); error != 0)
        return error;
    const held_interruptions hold;
    temp.name = swapped.name;
    temp.cleanup = os().add_cleanup(dir, temp.name);
    swapped.name.clear();
    return 0;
}

error_number link_into(const directory& from, const std::string& name, const directory& to,
                       const std::string& stem, temp_file& link) {
    const error_number error = make_unique_entry(to, stem, link, [&](const std::string& link_name) {
        return os().link_entry(from, name, to, link_name);
    });
    return means_no_second_name(error) ? error_not_supported : error;
}
