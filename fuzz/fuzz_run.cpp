// Fuzzes the whole run on a code file in a temporary directory: it must not
// crash or leak, the file must end up holding one option record for each
// non-empty line (or, where a line is an option record already, be left as
// it was), and nothing else may be left in the directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "conversion_run.h"
#include "plain_models.h"

namespace fs = std::filesystem;

namespace {

// The run ends by closing its standard streams, as a process does at
// exit: they are given back after each run, or a file opened next could
// take their numbers. Its output goes nowhere (the dialogue is
// not what this fuzzer checks); its standard error where this process's
// went (libFuzzer's -close_fd_mask=2 sends it nowhere).
void give_standard_streams() {
    static const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    static const int error = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    if (nowhere < 0 || error < 0 || dup2(nowhere, STDOUT_FILENO) < 0 ||
        dup2(error, STDERR_FILENO) < 0)
        std::abort();
}

// A fresh directory for one input, removed when that input is done: libFuzzer
// may end the process without running exit handlers.
fs::path make_work_directory() {
    std::string pattern =
        (fs::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/code2option-fuzz-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const fs::path directory = make_work_directory();
    const fs::path file = directory / "codes.txt";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) std::abort();
    }
    give_standard_streams();
    // A file with a line that is an option record already, or in UTF-16, is
    // refused whole.
    const model_conversion expected = model_convert(bytes, false);
    const bool refused = expected.record_line != 0 || expected.utf16;
    run_settings settings;
    settings.file_names = {file.string()};
    const int status = run_conversion(settings);
    give_standard_streams();  // for libFuzzer's own reports
    if (status != (refused ? 1 : 0)) std::abort();

    std::ifstream in(file, std::ios::binary);
    std::string converted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (converted != (refused ? bytes : expected.records)) std::abort();
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path() != file) std::abort();
    fs::remove_all(directory);
    return 0;
}
