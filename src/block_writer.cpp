// block_writer: the full-write loop over the platform's write_some, the
// writes of an output stream's blocks, and the turns the writer's thread
// takes with the stream.
#include "block_writer.h"

#include <system_error>
#include <utility>

namespace {

constexpr std::uint64_t writeback_step = std::uint64_t{8} << 20;

void write_blocks(block_writer& writer) {
    // A signal sent to this thread ends the run as one sent to the process
    // does; the steps that hold them back run only once it has stopped.
    os().accept_interruptions_on_this_thread();
    std::unique_lock hold(writer.guard);
    for (;;) {
        writer.changed.wait(hold, [&writer] { return writer.busy || writer.stopping; });
        if (!writer.busy) return;
        hold.unlock();
        write_block(writer, writer.block, writer.block_size);
        hold.lock();
        writer.busy = false;
        writer.changed.notify_all();
    }
}

}  // namespace

error_number write_all(native_handle handle, const char* data, std::size_t size,
                       std::uint64_t* done) {
    while (size > 0) {
        std::size_t written = 0;
        const error_number error = os().write_some(handle, data, size, written);
        if (done != nullptr) *done += written;
        if (error != 0) return error;
        data += written;
        size -= written;
    }
    return 0;
}

block_writer::~block_writer() { stop_block_thread(*this); }

bool start_block_thread(block_writer& writer) {
    writer.stopping = false;
    try {
        writer.thread = std::thread(write_blocks, std::ref(writer));
    } catch (const std::system_error&) {
    }
    return writer.thread.joinable();
}

void stop_block_thread(block_writer& writer) {
    if (!writer.thread.joinable()) return;
    {
        std::lock_guard hold(writer.guard);
        writer.stopping = true;
    }
    writer.changed.notify_all();
    writer.thread.join();
}

void submit_block(block_writer& writer, const char* data, std::size_t size) {
    if (!writes_behind(writer)) {
        write_block(writer, data, size);
        return;
    }
    {
        std::lock_guard hold(writer.guard);
        writer.block = data;
        writer.block_size = size;
        writer.busy = true;
    }
    writer.changed.notify_all();
}

error_number wait_for_block(block_writer& writer) {
    if (writes_behind(writer)) {
        std::unique_lock hold(writer.guard);
        writer.changed.wait(hold, [&writer] { return !writer.busy; });
    }
    return writer.error;
}

void write_block(block_writer& writer, const char* data, std::size_t size) {
    if (writer.error != 0 || writer.handle == no_handle) return;
    writer.error = write_all(writer.handle, data, size);
    if (writer.error != 0) return;
    writer.written += size;
    if (writer.write_back_early && writer.written - writer.written_back >= writeback_step) {
        os().start_writeback(writer.handle, writer.written_back,
                             writer.written - writer.written_back);
        writer.written_back = writer.written;
    }
}
