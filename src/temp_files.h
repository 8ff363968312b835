// temp_files: the life of a file the run makes and either puts in place or
// removes, written once over the platform's entries (platform.h): made
// unique and listed for the interruptions' clean-up in one held step,
// named, kept, renamed, swapped, published or removed.
#pragma once

#include <string>

#include "platform.h"

// A file the run makes and either puts in place or removes. Where the
// platform allows, it has no name until it is put in place, so that a
// process killed meanwhile leaves nothing behind; a named one is removed
// by an interruption until it is put in place or kept.
struct temp_file {
    owned_handle file;
    std::string name;  // in its directory; empty while it has none
    int cleanup = -1;  // its entry for the interruptions' clean-up
};

// A new file in `dir`, readable and writable by its owner only; `stem`
// begins the name it gets (with a unique part after it).
[[nodiscard]] error_number create_temp_file(const directory& dir, const std::string& stem,
                                            temp_file& temp);
// The same, but for a file that is to stand as a new one: it gets the
// permission bits a file created by the user gets (0666, less what the
// umask or the directory's default access control list takes away).
[[nodiscard]] error_number create_new_file(const directory& dir, const std::string& stem,
                                           temp_file& temp);
// Gives the file a name of its own beginning with `stem`, if it has none
// yet, and lets it outlive its handle, so that it outlives the process;
// still removed on an interruption.
[[nodiscard]] error_number persist_temp_file(const directory& dir, const std::string& stem,
                                             temp_file& temp);
// Closes the file and removes its name, if it has one. A name that could
// not be removed stays in `temp.name`, so that it can be said.
[[nodiscard]] error_number remove_temp_file(const directory& dir, temp_file& temp);
// The same for the name alone: the file stays open.
[[nodiscard]] error_number remove_temp_name(const directory& dir, temp_file& temp);
// The file stays under its name: it is no longer removed on an
// interruption. Its handle stays open.
void keep_temp_file(temp_file& temp);
// Puts the named file in place of `name` in `dir` in one step, keeping the
// replaced file's attributes where the platform's replacement does so.
// Where the platform can only rename a closed file, the file is closed
// first (its error reported); elsewhere it stays open, and with it the
// run's lock on it. error_target_gone: `name` is gone and the file could
// not take its place; it is then the only copy, under its own name.
[[nodiscard]] error_number replace_with(const directory& dir, temp_file& temp,
                                        const std::string& name);
// The same as a plain rename over `name`, which takes the file's own
// attributes: for a backup. The caller checks check_renamable_over first.
[[nodiscard]] error_number rename_over(const directory& dir, temp_file& temp,
                                       const std::string& name);
// Puts the file under `name` in `dir`, where no file may stand yet: a file
// that appeared there meanwhile is never replaced (but where the file
// system can refuse a taken name in neither a rename nor a link: there the
// name is found free, then taken). Where a link gave the file `name`, it
// keeps its own in `temp.name` too, for the caller to remove.
[[nodiscard]] error_number publish_as(const directory& dir, temp_file& temp,
                                      const std::string& name);
// The named file and `name` in `dir` swap names in one step: `name` is
// then the file, and `swapped` takes the file's former name, under which
// now stands what stood under `name` (no longer removed on an
// interruption). error_not_supported where names cannot be swapped there.
[[nodiscard]] error_number swap_with(const directory& dir, temp_file& temp, const std::string& name,
                                     temp_file& swapped);
// Undoes swap_with: `temp` takes its name back, and `name` what it held.
[[nodiscard]] error_number swap_back(const directory& dir, temp_file& swapped,
                                     const std::string& name, temp_file& temp);
// A second name, beginning with `stem`, in `to` for the file `name` in
// `from`: `link` holds it (without a handle). error_not_supported where the
// file system makes no second names there.
[[nodiscard]] error_number link_into(const directory& from, const std::string& name,
                                     const directory& to, const std::string& stem, temp_file& link);
