// whitespace: the fixed whitespace set that separates the file name on
// standard input and the fields of a code line. No locale is consulted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// HT, LF, VT, FF, CR and SP; no other byte, whatever the locale.
constexpr bool is_whitespace_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The bits are taken 64 bytes at a time.
constexpr std::size_t whitespace_block = 64;

// Bit k is set where text[base + k] is whitespace, for the 64 bytes from
// base on; bytes past the end count as whitespace. base <= text.size().
std::uint64_t whitespace_bits(std::string_view text, std::size_t base);
