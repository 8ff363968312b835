// block_mover: the thread, and the turns it takes with the block's owner.
#include "block_mover.h"

#include <system_error>
#include <utility>

#include "platform.h"

namespace {

void move_blocks(block_mover& mover) {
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
    // Born with interruptions held, the thread keeps them held for good.
    const bool held_already = interrupts_held();
    if (!held_already) hold_interrupts();
    try {
        mover.thread = std::thread(move_blocks, std::ref(mover));
    } catch (const std::system_error&) {
    }
    if (!held_already) release_interrupts();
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
