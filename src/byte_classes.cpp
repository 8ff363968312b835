// byte_classes: the bit masks of the whitespace set and of the other bytes
// a line's reading looks for: 64 bytes at a time where the processor has
// AVX-512BW, 16 where it has SSE2, a byte at a time elsewhere.
#include "byte_classes.h"

#include <algorithm>

#ifdef CODE2OPTION_SSE2
#include <emmintrin.h>
#endif
#ifdef CODE2OPTION_AVX512
#include <immintrin.h>
#endif

namespace {

#ifdef CODE2OPTION_SSE2
constexpr std::size_t vector_width = 16;

// Whitespace among 16 bytes: HT to CR are 9 to 13, so at most 4 after
// subtracting 9; or a space.
__m128i find_whitespace16(__m128i bytes) {
    __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8('\t'));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(4)), offset);
    return _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), control);
}

// One bit for each of the 16 bytes at `from` that is whitespace.
unsigned whitespace_mask16(const char* from) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    return static_cast<unsigned>(_mm_movemask_epi8(find_whitespace16(bytes)));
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

#ifdef CODE2OPTION_SSE2
byte_classes classify_bytes_sse2(const char* from) {
    byte_classes c{};
    for (std::size_t k = 0; k < class_window; k += vector_width) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k));
        auto bits = [](__m128i found) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(found)));
        };
        auto equal = [&bytes](char wanted) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(wanted)); };
        const std::size_t word = k / 64;
        const std::size_t shift = k % 64;
        c.whitespace[word] |= bits(find_whitespace16(bytes)) << shift;
        c.line_feed[word] |= bits(equal('\n')) << shift;
        c.carriage_return[word] |= bits(equal('\r')) << shift;
        c.quotation_mark[word] |= bits(equal('"')) << shift;
    }
    return c;
}
#endif

#ifdef CODE2OPTION_AVX512
__attribute__((target("avx512f,avx512bw"))) byte_classes classify_bytes_avx512(const char* from) {
    byte_classes c{};
    for (std::size_t word = 0; word < 2; ++word) {
        __m512i bytes = _mm512_loadu_si512(from + 64 * word);
        // HT to CR are 9 to 13: after subtracting 9, at most 4.
        __m512i offset = _mm512_sub_epi8(bytes, _mm512_set1_epi8('\t'));
        c.whitespace[word] = _mm512_cmple_epu8_mask(offset, _mm512_set1_epi8(4)) |
                             _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(' '));
        c.line_feed[word] = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\n'));
        c.carriage_return[word] = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\r'));
        c.quotation_mark[word] = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('"'));
    }
    return c;
}

bool processor_has_avx512() {
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f");
}
#endif

// Measured on the benchmark's catalogue, against reading every line the
// general way (memchr and the 16-byte whitespace scan): the one-scan
// reading takes about 0.8 of its time with AVX-512BW and 0.9 with SSE2.
// A byte at a time it would be slower, so without SSE2 there is none.
byte_classifier pick_line_classifier() {
#ifdef CODE2OPTION_AVX512
    if (processor_has_avx512()) return classify_bytes_avx512;
#endif
#ifdef CODE2OPTION_SSE2
    return classify_bytes_sse2;
#else
    return nullptr;
#endif
}
