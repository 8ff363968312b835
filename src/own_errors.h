// own_errors: the reasons for a failure that are the tool's own rather
// than the system's, each with its number on either platform and the words
// for it, in one table, so that no two can be taken for each other.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

// One reason. Its POSIX number is below 0, where no errno is. On Windows
// it is either in the range the system leaves to applications (bit 29
// set), or the system's own code for the same failure, which keeps the
// system's words.
struct own_error {
    int posix;
    std::uint32_t windows;
    std::string_view words;
};

// The range of Windows error codes the system leaves to applications.
inline constexpr std::uint32_t windows_application_bit = 0x20000000;

// The file to be replaced is gone and the new one could not take its
// place (on Windows, ReplaceFileW's ERROR_UNABLE_TO_MOVE_REPLACEMENT).
inline constexpr own_error target_gone_reason{
    -1, 1176, "the file is gone and its conversion could not take its place"};
// A name that opens but is no regular file: a FIFO, a device, a socket
// (on Windows, ERROR_BAD_DEVICE).
inline constexpr own_error not_regular_reason{-2, 1200, "it is not a regular file"};
// The platform or the file system cannot refuse a taken name in a rename.
inline constexpr own_error rename_cannot_refuse_reason{
    -3, windows_application_bit | 3U, "a rename there cannot refuse a name that is taken"};
// A folder stands at the name (Windows says only "Access is denied").
inline constexpr own_error is_folder_reason{-4, windows_application_bit | 1U, "Is a folder"};
// A read-only file stands at the name (Windows says "Access is denied",
// or "File already exists" for a rename).
inline constexpr own_error is_read_only_reason{-5, windows_application_bit | 2U, "Is read-only"};

inline constexpr own_error own_errors[] = {target_gone_reason, not_regular_reason,
                                           rename_cannot_refuse_reason, is_folder_reason,
                                           is_read_only_reason};

// Which platform's numbers: both are known everywhere, so that the tests
// check either.
enum class error_numbering { posix, windows };

constexpr int number_of(const own_error& reason, error_numbering numbering) {
    return numbering == error_numbering::posix ? reason.posix : static_cast<int>(reason.windows);
}

// Whether `error` lies where the system never puts its own numbers.
constexpr bool is_in_own_range(int error, error_numbering numbering) {
    return numbering == error_numbering::posix
               ? error < 0
               : (static_cast<std::uint32_t>(error) & windows_application_bit) != 0;
}

// The words for `error` where it is one of the tool's own numbers; empty
// where the system's words are its.
constexpr std::string_view own_words_for(int error, error_numbering numbering) {
    if (!is_in_own_range(error, numbering)) return {};
    const auto* reason =
        std::find_if(std::begin(own_errors), std::end(own_errors),
                     [&](const own_error& each) { return number_of(each, numbering) == error; });
    return reason == std::end(own_errors) ? std::string_view() : reason->words;
}
