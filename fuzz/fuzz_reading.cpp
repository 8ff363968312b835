// Fuzzes the reading rules: any bytes, read through buffers of a
// fuzzer-chosen size, give the same lines and the same words as when read
// in one block, and as the plain model of the rules; converting them into
// a stream that drops the records counts the lines that are not empty; and
// converting them in blocks of a fuzzer-chosen size on two threads gives
// the records, the count, the end and the line of a record that the
// conversion on one thread gives.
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

// A conversion's records and how it ended.
struct conversion {
    lines_converted pass;
    std::string records;
};

bool operator==(const conversion& a, const conversion& b) {
    return a.pass.end == b.pass.end && a.pass.codes == b.pass.codes &&
           a.pass.record_line == b.pass.record_line && a.records == b.records;
}

// The conversion into a memory file, read through buffers of `read_block`
// bytes: on one thread where `pass_block` is 0, else in blocks of that size
// on two.
conversion convert(std::size_t read_block, std::size_t pass_block, bool force) {
    static const int records = memfd_create("code2option-fuzz-records", 0);
    if (records < 0 || ftruncate(records, 0) != 0 || lseek(records, 0, SEEK_SET) != 0) std::abort();
    input_stream in;
    open_with_block(in, read_block);
    conversion converted;
    {
        // Written as they come, with no thread of the stream's own: starting
        // one for every conversion would slow the fuzzer down.
        output_stream out;
        out.writer.handle = records;
        out.buffer.resize(4096);
        converted.pass = convert_code_lines(in, out, force, pass_block);
        if (!flush_output(out) || in.error != 0) std::abort();
        stop_output(out);
    }
    const off_t size = lseek(records, 0, SEEK_END);
    converted.records.resize(static_cast<std::size_t>(size));
    if (size < 0 || pread(records, converted.records.data(), converted.records.size(), 0) != size)
        std::abort();
    return converted;
}

// The blocks of the threaded conversion: a byte to 64, where every edge
// falls inside a short line, then steps of 64 up to 4 KiB, where short
// lines are read in one scan.
std::size_t pass_block_of(std::uint8_t choice) {
    return choice < 192 ? 1 + choice % 64 : 64 * std::size_t{choice - 191u};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t line_block = 1 + data[0] % 64;
    const std::size_t word_block = 1 + data[1] % 64;
    const std::size_t pass_block = pass_block_of(data[2]);
    const std::string bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
    if (ftruncate(memory_file(), 0) != 0 ||
        pwrite(memory_file(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        std::abort();

    const std::size_t whole = bytes.size() + 1;
    std::vector<std::string> lines = read_lines(line_block);
    if (lines != read_lines(whole) || lines != model_lines(bytes)) std::abort();
    const auto codes =
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); });
    if (count_codes(line_block) != (model_convert(bytes, true).utf16 ? -1 : codes)) std::abort();
    // Records refused or, forced, converted again: the first byte's high bit.
    const bool force = (data[0] & 0x80) != 0;
    const conversion one = convert(line_block, 0, force);
    const model_conversion model = model_convert(bytes, force);
    if (one.records != model.records || one.pass.codes != model.codes ||
        one.pass.record_line != model.record_line ||
        !(convert(line_block, pass_block, force) == one))
        std::abort();
    std::vector<std::string> words = read_words(word_block);
    if (words != read_words(whole) || words != model_words(model_filtered(bytes))) std::abort();
    return 0;
}
