// Fuzzes record conversion as the run does it: any bytes, as a code file
// read through buffers of a fuzzer-chosen size, give the plain model's
// option records, each ending with "</option>" with exactly ten spaces,
// up to the first line that is a record already; and with the check of
// records turned off, the records of every line.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conversion_run.h"
#include "plain_models.h"

namespace {

// The codes, and the records written, in memory files of their own.
int codes_file() {
    static const int fd = memfd_create("code2option-fuzz-codes", 0);
    return fd;
}

int records_file() {
    static const int fd = memfd_create("code2option-fuzz-records", 0);
    return fd;
}

void write_whole(int fd, const std::string& bytes) {
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        std::abort();
}

std::string read_whole(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) std::abort();
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    return bytes;
}

// Every record closed and with its ten spaces, whatever the model says.
void check_each_record(const std::string& records) {
    const std::string closing = "</option>\r\n";
    for (std::size_t at = 0; at < records.size();) {
        std::size_t end = records.find("\r\n", at);
        if (end == std::string::npos) std::abort();
        const std::string record = records.substr(at, end + 2 - at);
        if (!record.ends_with(closing) || std::count(record.begin(), record.end(), ' ') != 10)
            std::abort();
        at = end + 2;
    }
}

// One stream for the records of every input, its writing thread started
// once: each conversion begins by cutting the file back to nothing.
output_stream& records_stream() {
    static output_stream out;
    static const bool opened = [] {
        open_output_on(out, records_file());
        return true;
    }();
    static_cast<void>(opened);
    return out;
}

void check_conversion(std::size_t block, bool force, const std::string& bytes) {
    input_stream in;
    in.file = owned_handle(dup(codes_file()));
    in.handle = in.file.get();
    if (!in.file.is_open() || lseek(codes_file(), 0, SEEK_SET) != 0) std::abort();
    in.buffer.resize(block);
    output_stream& out = records_stream();
    if (!truncate_output(out, 0)) std::abort();
    const lines_converted pass = convert_code_lines(in, out, force);
    if (!flush_output(out)) std::abort();
    const model_conversion model = model_convert(bytes, force);
    const reading_end end = model.utf16              ? reading_end::utf16_text
                            : model.record_line == 0 ? reading_end::converted
                                                     : reading_end::record_found;
    const std::string records = read_whole(records_file());
    if (pass.end != end || pass.codes != model.codes || pass.record_line != model.record_line ||
        records != model.records)
        std::abort();
    check_each_record(records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // Buffers from 1 byte, where every line spans refills, to 4 KiB, where
    // short lines are read in one scan.
    const std::size_t block = data[0] < 128 ? 1 + data[0] % 64 : 4096;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    write_whole(codes_file(), bytes);
    check_conversion(block, false, bytes);
    check_conversion(block, true, bytes);
    return 0;
}
