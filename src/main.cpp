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

}  // namespace

int main(int argc, char** argv) {
    secure_standard_handles();
    try {
        return run_command_line(program_arguments(argc, argv));
    } catch (const std::bad_alloc&) {
        return report_exception("out of memory");
    } catch (const std::exception& error) {
        return report_exception(error.what());
    }
}
