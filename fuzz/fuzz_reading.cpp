// Fuzzes the reading rules: any bytes, read through buffers of a
// fuzzer-chosen size, give the same lines and the same words as when read
// in one block, and as the plain model of the rules; converting them into
// a stream that drops the records counts the lines that are not empty.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "conversion_run.h"
#include "plain_models.h"
#include "text_io.h"

namespace {

// The input lives in a memory file; each stream reads it through a handle
// of its own from the first byte, with a buffer of the chosen size.
int memory_file() {
    static const int fd = memfd_create("code2option-fuzz", 0);
    return fd;
}

void open_with_block(input_stream& in, std::size_t block) {
    in.file = owned_handle(dup(memory_file()));
    in.handle = in.file.get();
    // The handles share one position: each stream starts it at the first byte.
    if (!in.file.is_open() || lseek(memory_file(), 0, SEEK_SET) != 0) std::abort();
    in.buffer.resize(block);
}

// Every line, in order; once there is none, there is none again.
std::vector<std::string> read_lines(std::size_t block) {
    input_stream in;
    open_with_block(in, block);
    std::vector<std::string> lines;
    line_spill spill;
    std::string_view line;
    while (read_line(in, line, spill)) lines.emplace_back(line);
    if (!line.empty() || read_line(in, line, spill) || in.error != 0) std::abort();
    return lines;
}

std::vector<std::string> read_words(std::size_t block) {
    input_stream in;
    open_with_block(in, block);
    std::vector<std::string> words;
    std::string word;
    while (read_field(in, word)) words.push_back(word);
    if (read_field(in, word)) std::abort();
    return words;
}

// The codes the conversion counts, its records dropped; -1 for UTF-16
// text, which it refuses.
std::int64_t count_codes(std::size_t block) {
    input_stream in;
    open_with_block(in, block);
    output_stream nowhere;
    open_discarding_output(nowhere);
    lines_converted pass = convert_code_lines(in, nowhere, true);
    if (pass.end == reading_end::utf16_text && pass.codes == 0) return -1;
    if (pass.end != reading_end::converted) std::abort();
    return pass.codes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t line_block = 1 + data[0] % 64;
    const std::size_t word_block = 1 + data[1] % 64;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (ftruncate(memory_file(), 0) != 0 ||
        pwrite(memory_file(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        std::abort();

    const std::size_t whole = bytes.size() + 1;
    std::vector<std::string> lines = read_lines(line_block);
    if (lines != read_lines(whole) || lines != model_lines(bytes)) std::abort();
    const auto codes =
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); });
    if (count_codes(line_block) != (model_convert(bytes, true).utf16 ? -1 : codes)) std::abort();
    std::vector<std::string> words = read_words(word_block);
    if (words != read_words(whole) || words != model_words(model_filtered(bytes))) std::abort();
    return 0;
}
