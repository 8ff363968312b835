// The rules on a file's owner, group and permission bits: the bits of a
// backup copy that stays the user's own, and what an overwrite in place
// would take for good. A row for each term of each rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "attribute_rules.h"

namespace {

struct backup_mode_row {
    std::string name;
    access_by_class had;
    bool same_group;
    std::uint32_t mode;
};

std::ostream& operator<<(std::ostream& out, const backup_mode_row& row) { return out << row.name; }

class backup_copy_mode : public testing::TestWithParam<backup_mode_row> {};

TEST_P(backup_copy_mode, gives_nobody_more_than_the_file_gave) {
    const backup_mode_row& row = GetParam();
    EXPECT_EQ(mode_for_backup_copy(row.had, row.same_group), row.mode)
        << std::oct << "got 0" << mode_for_backup_copy(row.had, row.same_group) << ", want 0"
        << row.mode;
}

// read_mode_access(mode, user is owner, user in group).
INSTANTIATE_TEST_SUITE_P(
    rows, backup_copy_mode,
    testing::Values(
        // The user's own bits are what the user had, never more.
        backup_mode_row{"user_in_group_keeps_the_groups_reading",
                        read_mode_access(0640, false, true), true, 0440},
        // Another group on the copy: its members had no more than others.
        backup_mode_row{"another_group_gets_what_others_had", read_mode_access(0640, false, true),
                        false, 0400},
        // Others on the copy: no more than the group had.
        backup_mode_row{"others_no_more_than_the_group", read_mode_access(0604, false, false), true,
                        0400},
        // Group and others: no more than the owner had.
        backup_mode_row{"group_and_others_no_more_than_the_owner",
                        read_mode_access(0466, false, true), true, 0444},
        // The user: no more than the owner had, whatever a list gave.
        backup_mode_row{"user_no_more_than_the_owner", access_by_class{4, 4, 4, 7}, true, 0444},
        // A set-id file: its bits go (they would be the user's powers).
        backup_mode_row{"set_id_bits_go", read_mode_access(06755, false, true), true, 0555},
        // A list's named entries narrow the group class.
        backup_mode_row{"a_lists_group_class", access_by_class{7, 4, 0, 7}, true, 0740}),
    [](const testing::TestParamInfo<backup_mode_row>& info) { return info.param.name; });

TEST(read_mode_access, takes_the_users_class_from_owner_then_group) {
    EXPECT_EQ(read_mode_access(0751, true, true).user, 7U);
    EXPECT_EQ(read_mode_access(0751, false, true).user, 5U);
    EXPECT_EQ(read_mode_access(0751, false, false).user, 1U);
    const access_by_class access = read_mode_access(04751, false, false);
    EXPECT_EQ(access.owner, 7U);
    EXPECT_EQ(access.group, 5U);
    EXPECT_EQ(access.others, 1U);
}

struct loss_row {
    std::string name;
    attribute_facts facts;
    attribute_loss loss;
};

std::ostream& operator<<(std::ostream& out, const loss_row& row) { return out << row.name; }

class overwrite_loss : public testing::TestWithParam<loss_row> {};

TEST_P(overwrite_loss, is_what_the_process_could_not_give_back) {
    const loss_row& row = GetParam();
    EXPECT_EQ(find_attribute_loss(row.facts), row.loss);
}

// attribute_facts: mode, root, owns the file, in its group, has
// capabilities, may set them.
INSTANTIATE_TEST_SUITE_P(
    rows, overwrite_loss,
    testing::Values(
        loss_row{"plain_file", {0644, false, true, true, false, false}, attribute_loss::none},
        loss_row{"set_user_id_of_another",
                 {04755, false, false, true, false, false},
                 attribute_loss::set_id_bits},
        loss_row{"set_group_id_of_another",
                 {02755, false, false, true, false, false},
                 attribute_loss::set_id_bits},
        loss_row{
            "set_user_id_as_root", {04755, true, false, false, false, false}, attribute_loss::none},
        loss_row{
            "set_user_id_as_owner", {04755, false, true, true, false, false}, attribute_loss::none},
        loss_row{"set_group_id_outside_the_group",
                 {02755, false, true, false, false, false},
                 attribute_loss::set_group_id_bit},
        loss_row{"set_group_id_inside_the_group",
                 {02755, false, true, true, false, false},
                 attribute_loss::none},
        loss_row{"set_group_id_outside_the_group_as_root",
                 {02755, true, false, false, false, false},
                 attribute_loss::none},
        // A write keeps the bit where the group may not execute.
        loss_row{"set_group_id_without_group_execute",
                 {02745, false, true, false, false, false},
                 attribute_loss::none},
        loss_row{"capabilities_that_cannot_be_set",
                 {0755, false, true, true, true, false},
                 attribute_loss::file_capabilities},
        loss_row{"capabilities_that_can_be_set",
                 {0755, false, true, true, true, true},
                 attribute_loss::none},
        // Set-id bits are said before the capabilities.
        loss_row{"set_id_bits_first",
                 {04755, false, false, true, true, false},
                 attribute_loss::set_id_bits}),
    [](const testing::TestParamInfo<loss_row>& info) { return info.param.name; });

}  // namespace
