// platform_calls: the platform's own implementation of each call of the
// system_calls table (platform.h), defined in platform_posix.cpp or
// platform_win32.cpp. Only those two files and system_calls.cpp include it:
// the rest of the tool reaches them through os().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace native {

// ---- An open file: reading, writing, syncing, closing, locking.
[[nodiscard]] error_number read_block(native_handle handle, char* data, std::size_t size,
                                      std::size_t& got);
// On POSIX a write that takes no bytes comes back as EIO, so a caller looping until all of size is
// written cannot spin forever; fewer than size bytes is success.
[[nodiscard]] error_number write_some(native_handle handle, const char* data, std::size_t size,
                                      std::size_t& written);
[[nodiscard]] error_number seek_to_start(native_handle handle);
// The offset is also moved to size, so the next write continues at the new end.
[[nodiscard]] error_number truncate_file(native_handle handle, std::uint64_t size);
[[nodiscard]] error_number sync_file(native_handle handle);
// Only starts writing the range back, without waiting, and ignores any error; on systems other
// than Linux it does nothing.
void start_writeback(native_handle handle, std::uint64_t offset, std::uint64_t size);
[[nodiscard]] error_number close_file(native_handle handle);
[[nodiscard]] error_number identify_file(native_handle handle, file_identity& identity);
// Never waits: another holder gives held_by_run, and any other failure gives not_supported.
[[nodiscard]] lock_outcome try_lock(native_handle handle, lock_kind kind);
void release_lock(native_handle handle);

// ---- Files by name, and where temporary files go.
[[nodiscard]] error_number open_regular_file(const std::string& name, owned_handle& file);
[[nodiscard]] error_number identify_path(const std::string& path, file_identity& identity);
// A name that cannot be examined for any reason but ENOENT or ELOOP counts as regular, so the
// later open reports the real error.
output_kind classify_output(const std::string& name);
std::string temporary_directory();
std::string lasting_temporary_directory();

// ---- Standard input, output and error.
void secure_standard_handles();
native_handle standard_input_handle();
native_handle standard_output_handle();
native_handle standard_error_handle();
[[nodiscard]] error_number close_standard_handle(native_handle handle);

// ---- A directory and the entries in it.
[[nodiscard]] error_number open_directory(const std::string& path, directory& dir);
// Follows symbolic links one directory at a time, at most 40 hops, then ELOOP; a last part that is
// empty, "." or ".." gives EISDIR.
[[nodiscard]] error_number locate_file(native_handle file, const std::string& name, directory& dir,
                                       std::string& base);
[[nodiscard]] error_number identify_in(const directory& dir, const std::string& name,
                                       file_identity& identity);
[[nodiscard]] error_number open_for_writing_in(const directory& dir, const std::string& name,
                                               owned_handle& file);
// Where dir could not be opened for reading, syncs the file system of file_in_it instead, or every
// file system when it is no_handle.
[[nodiscard]] error_number sync_directory(const directory& dir, native_handle file_in_it);
// error_not_supported also covers a file that could be made but not named later, which leaves the
// caller to fall back on create_file_exclusively.
[[nodiscard]] error_number create_unnamed_file(const directory& dir, new_file_access access,
                                               owned_handle& file);
[[nodiscard]] error_number create_file_exclusively(const directory& dir, const std::string& name,
                                                   new_file_access access, owned_handle& file);
[[nodiscard]] error_number link_open_file(const directory& dir, native_handle file,
                                          const std::string& name);
[[nodiscard]] error_number link_entry(const directory& from, const std::string& name,
                                      const directory& to, const std::string& link);
std::vector<std::string> list_names_beginning(const directory& dir, const std::string& start);
// With replace false, a kernel that cannot refuse a taken name yields error_rename_cannot_refuse,
// distinct from EOPNOTSUPP.
[[nodiscard]] error_number rename_entry(const directory& dir, const std::string& from,
                                        const std::string& to, bool replace);
// Checks first and then renames with replacement, so a name made between the two steps is
// replaced.
[[nodiscard]] error_number rename_entry_to_free_name(const directory& dir, const std::string& from,
                                                     const std::string& to);
[[nodiscard]] error_number replace_entry(const directory& dir, const std::string& from,
                                         const std::string& to);
[[nodiscard]] error_number exchange_entries(const directory& dir, const std::string& first,
                                            const std::string& second);
[[nodiscard]] error_number remove_entry(const directory& dir, const std::string& name);
[[nodiscard]] error_number keep_past_close(native_handle file);
// 0 where name is missing; EISDIR for a directory, EBUSY for a mount root, EPERM where the kernel
// would refuse.
[[nodiscard]] error_number check_renamable_over(const directory& dir, const std::string& name);
bool keeps_every_name(const directory& dir);
bool is_mount_point(native_handle file);

// ---- Attributes a replacement keeps or gives back.
bool rename_would_lose_attributes(native_handle target);
[[nodiscard]] error_number copy_file_attributes(native_handle file, native_handle target);
bool give_owner_early(native_handle file, native_handle target);
// True where nothing is lost, including where the target's file system has no inode flags.
bool give_inode_flags(native_handle file, native_handle target);
// Where the owner cannot be given, the copy keeps the user's ownership with no ACL and only access
// that every class already had.
[[nodiscard]] error_number give_backup_attributes(native_handle copy, native_handle original);
[[nodiscard]] error_number give_new_file_mode(native_handle file);
[[nodiscard]] error_number read_kept_attributes(native_handle file, kept_attributes& kept);
[[nodiscard]] error_number restore_kept_attributes(native_handle file, const kept_attributes& kept);

// ---- Space and storage.
storage_kind inspect_storage(native_handle handle);
[[nodiscard]] error_number commit_file_system(native_handle handle);
[[nodiscard]] error_number reserve_space(native_handle handle, std::uint64_t size);
// Free space is available blocks times fragment size: 1000 blocks of 4096 give 4,096,000 bytes,
// enough for that much growth.
[[nodiscard]] error_number check_free_space(native_handle handle, std::uint64_t growth);
// UINT64_MAX where no limit is set or it cannot be read.
std::uint64_t file_size_limit();

// ---- Interruptions.
void install_interrupt_cleanup();
// Returns the slot from 0 to 7, or -1 when all eight are taken; longer names are cut to NAME_MAX.
int add_cleanup(const directory& dir, const std::string& name);
// Sets entry to -1, so dropping it twice does nothing.
void drop_cleanup(int& entry);
// saved gets the previous mask, which let_interruptions_through puts back.
void hold_interruptions(interruption_mask& saved);
void let_interruptions_through(const interruption_mask& saved);
void accept_interruptions_on_this_thread();

}  // namespace native
