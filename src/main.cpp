// code2option: converts files of Bouwkamp or table codes into the option
// records of an HTML selection list, in place.
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "command_line.h"
#include "platform.h"
#include "text_io.h"

namespace {

// Out of memory, or anything else unforeseen, ends the run cleanly: the
// unwinding has already discarded any replacement under way.
int report_exception(const char* what) {
    output_stream errors;
    open_standard_error(errors);
    write_text(errors, "code2option: ");
    write_text(errors, what);
    end_line(errors);
    return 1;
}

int run(int argc, char** argv) {
    try {
        return run_command_line(program_arguments(argc, argv));
    } catch (const std::bad_alloc&) {
        return report_exception("out of memory");
    } catch (const std::exception& error) {
        return report_exception(error.what());
    }
}

// A console window opened for the run alone closes when it ends: the user
// reads the outcome first, and closes it with Enter.
void wait_for_enter() {
    output_stream out;
    open_standard_output(out);
    write_text(out, "Press Enter to close this window.");
    flush_output(out);
    input_stream in;
    open_standard_input(in);
    std::string_view line;
    line_spill spill;
    static_cast<void>(read_line(in, line, spill));
}

}  // namespace

int main(int argc, char** argv) {
    os().secure_standard_handles();
    // Decided before the run: whoever shares the console then is who
    // started it.
    const console_facts console = inspect_console();
    const int status = run(argc, argv);
    if (should_wait_before_closing(console.process_count, console.input_is_console,
                                   console.output_is_console))
        wait_for_enter();
    return status;
}
