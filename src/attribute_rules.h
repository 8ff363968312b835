// attribute_rules: what a replacement may do with a file's owner, group
// and permission bits, as rules on facts the platform gathers: the bits a
// backup copy of the user's own gets, and what an overwrite in place would
// take that the process could not give back. No call on the system.
#pragma once

#include <cstdint>

// What of the file an overwrite would take that this process could not
// give back.
enum class attribute_loss {
    none,
    set_id_bits,        // set-user-ID or set-group-ID: the process is not the owner
    set_group_id_bit,   // the process is not in the file's group
    file_capabilities,  // the process may not set them (CAP_SETFCAP)
};

// What a file lets each class do, as three permission bits (read, write,
// execute): its owner, the least that anyone of its group class gets (the
// owning group, and where it has an access control list its named users and
// groups too, each within the list's mask), others, and this process's
// user.
struct access_by_class {
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t others = 0;
    std::uint32_t user = 0;
};

// The same from permission bits alone, for a user who is the file's owner,
// or else in its group, or else neither.
access_by_class read_mode_access(std::uint32_t mode, bool user_is_owner, bool user_in_group);

// The permission bits of a backup copy that stays the user's own (the
// user may not give it the file's owner): each class gets no more than the
// least that anyone in it had on the file. The copy's group and others get
// what neither the file's owner nor anyone of its group class nor others
// lacked (the group's own where `same_group`, the copy being of the file's
// group), the user what the user had. No set-id bits: they would be the
// user's powers.
std::uint32_t mode_for_backup_copy(const access_by_class& had, bool same_group);

// What decides whether an overwrite in place takes anything for good.
struct attribute_facts {
    std::uint32_t mode = 0;  // the file's mode bits
    bool process_is_root = false;
    bool process_owns_file = false;
    bool process_in_files_group = false;
    bool has_capabilities = false;  // file capabilities (security.capability)
    bool may_set_capabilities = false;
};

// What of the file this process could not give back after an overwrite:
// a write clears the set-id bits, which only the owner (or root) may set
// again, and removes file capabilities.
attribute_loss find_attribute_loss(const attribute_facts& facts);
