// The tool's own error reasons: each number stands for one reason on
// either platform, so that one can never be taken for another, and a
// failure is said in the words of its own reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "own_errors.h"
#include "platform.h"

namespace {

class own_error_numbers : public testing::TestWithParam<error_numbering> {};

TEST_P(own_error_numbers, are_never_zero_and_never_shared) {
    const error_numbering numbering = GetParam();
    for (const own_error& reason : own_errors) {
        SCOPED_TRACE(std::string(reason.words));
        EXPECT_NE(number_of(reason, numbering), 0);
        const auto sharing = std::count_if(
            std::begin(own_errors), std::end(own_errors), [&](const own_error& other) {
                return number_of(other, numbering) == number_of(reason, numbering);
            });
        EXPECT_EQ(sharing, 1);
    }
}

TEST_P(own_error_numbers, are_the_tools_own_or_the_systems_code_for_it) {
    const error_numbering numbering = GetParam();
    for (const own_error& reason : own_errors) {
        SCOPED_TRACE(std::string(reason.words));
        const int number = number_of(reason, numbering);
        EXPECT_FALSE(reason.words.empty());
        if (numbering == error_numbering::posix) {
            // No errno is negative.
            EXPECT_LT(number, 0);
            EXPECT_EQ(own_words_for(number, numbering), reason.words);
        } else if (is_in_own_range(number, numbering)) {
            EXPECT_EQ(own_words_for(number, numbering), reason.words);
        } else {
            // A system code, said in the system's words.
            EXPECT_GT(number, 0);
            EXPECT_EQ(own_words_for(number, numbering), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(each_platform, own_error_numbers,
                         testing::Values(error_numbering::posix, error_numbering::windows),
                         [](const testing::TestParamInfo<error_numbering>& info) {
                             return info.param == error_numbering::posix ? "posix" : "windows";
                         });

TEST(own_error_words, are_what_a_failure_of_the_tools_own_says) {
    EXPECT_EQ(describe_error(error_target_gone),
              "the file is gone and its conversion could not take its place");
    EXPECT_EQ(describe_error(error_not_regular), "it is not a regular file");
    EXPECT_EQ(describe_error(error_rename_cannot_refuse),
              "a rename there cannot refuse a name that is taken");
    EXPECT_EQ(describe_error(ENOENT), std::strerror(ENOENT));
    EXPECT_EQ(describe_error(EISDIR), std::strerror(EISDIR));
}

}  // namespace
