// byte_classes: the bytes that reading and splitting a code line look for,
// found many at a time with the widest vectors the processor has, and which
// way of finding them this processor runs. The whitespace set is fixed: no
// locale is consulted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <numeric>
#include <string_view>

// HT, LF, VT, FF, CR and SP; no other byte, whatever the locale.
constexpr bool is_whitespace_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The bits are taken 64 bytes at a time.
constexpr std::size_t whitespace_block = 64;

// Bit k is set where text[base + k] is whitespace, for the 64 bytes from
// base on; bytes past the end count as whitespace. base <= text.size().
std::uint64_t whitespace_bits(std::string_view text, std::size_t base);

// Whether a mask of `n` words has any bit set.
template <std::size_t n>
constexpr bool has_any_bit(const std::uint64_t (&bits)[n]) {
    return std::accumulate(std::begin(bits), std::end(bits), std::uint64_t{0}, std::bit_or<>{}) !=
           0;
}

// The classes of the bytes of a 128-byte window: bit k of word k / 64
// stands for byte k.
constexpr std::size_t class_window = 128;
struct byte_classes {
    std::uint64_t whitespace[2];
    std::uint64_t line_feed[2];
    std::uint64_t carriage_return[2];
    std::uint64_t quotation_mark[2];
};

// Classifies the 128 bytes from `from`, all of them readable.
using byte_classifier = byte_classes (*)(const char* from);

// The classifier for reading a short line in one scan, where this
// processor has one that makes that scan faster than reading the line the
// general way; nullptr where it has none.
byte_classifier pick_line_classifier();

// The ways this build can classify, for pick_line_classifier and for the
// tests that hold each to a plain model: 16 bytes at a time with SSE2, 64
// with AVX-512BW, built for any x86-64 target of GCC or clang and taken
// only where the processor has it.
#if defined(__SSE2__) || defined(_M_X64)
#define CODE2OPTION_SSE2 1
byte_classes classify_bytes_sse2(const char* from);
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CODE2OPTION_AVX512 1
byte_classes classify_bytes_avx512(const char* from);
bool processor_has_avx512();
#endif
