// attribute_rules: the rules on a file's owner, group and permission bits
// (attribute_rules.h), on facts alone.
#include "attribute_rules.h"

namespace {

// The POSIX mode bits the rules read; the same values on every system.
constexpr std::uint32_t set_user_id_bit = 04000;
constexpr std::uint32_t set_group_id_bit = 02000;
constexpr std::uint32_t group_execute_bit = 010;

}  // namespace

access_by_class read_mode_access(std::uint32_t mode, bool user_is_owner, bool user_in_group) {
    const std::uint32_t owner = (mode >> 6) & 7;
    const std::uint32_t group = (mode >> 3) & 7;
    const std::uint32_t others = mode & 7;
    const std::uint32_t user = user_is_owner ? owner : user_in_group ? group : others;
    return {owner, group, others, user};
}

std::uint32_t mode_for_backup_copy(const access_by_class& had, bool same_group) {
    const std::uint32_t copy_owner = had.owner & had.user;
    const std::uint32_t copy_group =
        same_group ? had.group & had.owner : had.group & had.owner & had.others;
    const std::uint32_t copy_others = had.others & had.group & had.owner;
    return copy_owner << 6 | copy_group << 3 | copy_others;
}

attribute_loss find_attribute_loss(const attribute_facts& facts) {
    const bool set_id = (facts.mode & (set_user_id_bit | set_group_id_bit)) != 0;
    if (set_id && !facts.process_is_root && !facts.process_owns_file)
        return attribute_loss::set_id_bits;
    // A write clears the set-group-ID bit only where the group may execute.
    if ((facts.mode & set_group_id_bit) != 0 && (facts.mode & group_execute_bit) != 0 &&
        !facts.process_is_root && !facts.process_in_files_group)
        return attribute_loss::set_group_id_bit;
    if (facts.has_capabilities && !facts.may_set_capabilities)
        return attribute_loss::file_capabilities;
    return attribute_loss::none;
}
