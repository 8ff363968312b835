// whitespace: the bit masks of the whitespace set, 16 bytes at a time where
// the processor has SSE2, a byte at a time elsewhere.
#include "whitespace.h"

#include <algorithm>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define CODE2OPTION_SSE2 1
#endif

namespace {

#ifdef CODE2OPTION_SSE2
constexpr std::size_t vector_width = 16;

// One bit for each of the 16 bytes at `from` that is whitespace.
unsigned whitespace_mask16(const char* from) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    __m128i space = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
    // HT to CR are 9 to 13: after subtracting 9, at most 4.
    __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8('\t'));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(4)), offset);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(space, control)));
}
#endif

}  // namespace

std::uint64_t whitespace_bits(std::string_view text, std::size_t base) {
    const char* from = text.data() + base;
    const std::size_t size = std::min(text.size() - base, whitespace_block);
    std::uint64_t bits = size < whitespace_block ? ~std::uint64_t{0} << size : 0;
    std::size_t k = 0;
#ifdef CODE2OPTION_SSE2
    for (; k + vector_width <= size; k += vector_width)
        bits |= std::uint64_t{whitespace_mask16(from + k)} << k;
    if (k < size && base + size >= vector_width) {
        // The last bytes: load the 16 that end with them, keep their bits.
        unsigned tail =
            whitespace_mask16(from + size - vector_width) >> (vector_width - (size - k));
        return bits | std::uint64_t{tail} << k;
    }
#endif
    for (; k < size; ++k) bits |= std::uint64_t{is_whitespace_byte(from[k])} << k;
    return bits;
}
