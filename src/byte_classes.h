// byte_classes: the bytes that reading and splitting a code line look for,
// found many at a time with the widest vectors the processor has, and which
// way of finding them this processor runs. The whitespace set, which also
// separates the file name on standard input, is fixed: no locale is
// consulted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// HT, LF, VT, FF, CR and SP; no other byte, whatever the locale.
constexpr bool is_whitespace_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The bits are taken 64 bytes at a time.
constexpr std::size_t whitespace_block = 64;

// Bit k is set where text[base + k] is whitespace, for the 64 bytes from
// base on; bytes past the end count as whitespace. base <= text.size().
std::uint64_t whitespace_bits(std::string_view text, std::size_t base);

// The bytes of a 128-byte window that reading a code line looks for: bit k
// of word k / 64 stands for byte k.
constexpr std::size_t class_window = 128;
struct byte_classes {
    std::uint64_t whitespace[2];
    std::uint64_t line_feed[2];
    std::uint64_t carriage_return[2];
    // A quotation mark right before a left parenthesis; the last byte's bit
    // is never set, as the byte after it is not seen.
    std::uint64_t quote_before_paren[2];
};

// Classifies the 128 bytes from `from`, all of them readable, with the
// widest vectors the processor has.
byte_classes classify_bytes(const char* from);

// Every way this build and processor can classify, the plain one (a byte
// at a time) first: for the tests, which hold each to the plain one.
using byte_classifier = byte_classes (*)(const char* from);
std::vector<byte_classifier> available_byte_classifiers();
