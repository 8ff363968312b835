// block_mover: the thread, and the turns it takes with the block's owner.
#include "block_mover.h"

#include <system_error>
#include <utility>

#include "platform.h"

namespace {

void move_blocks(block_mover& mover) {
    // A signal sent to this thread ends the run as one sent to the process
    // does; the steps that hold them back run only once it has stopped.
    accept_interruptions_on_this_thread();
    std::unique_lock hold(mover.guard);
    for (;;) {
        mover.changed.wait(hold, [&mover] { return mover.busy || mover.stopping; });
        if (!mover.busy) return;
        hold.unlock();
        mover.move_block();
        hold.lock();
        mover.busy = false;
        mover.changed.notify_all();
    }
}

}  // namespace

block_mover::~block_mover() {
    {
        std::lock_guard hold(guard);
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
}

bool start_mover(block_mover& mover, std::function<void()> move_block) {
    mover.move_block = std::move(move_block);
    try {
        mover.thread = std::thread(move_blocks, std::ref(mover));
    } catch (const std::system_error&) {
    }
    return mover.thread.joinable();
}

void wait_for_mover(block_mover& mover) {
    std::unique_lock hold(mover.guard);
    mover.changed.wait(hold, [&mover] { return !mover.busy; });
}

void set_mover_going(block_mover& mover) {
    {
        std::lock_guard hold(mover.guard);
        mover.busy = true;
    }
    mover.changed.notify_all();
}
