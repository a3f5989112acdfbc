#pragma once
// Between the system clock and the pools its timers post into.

namespace vumo::runtime::detail {

// Returns once the system clock's thread has finished the callback it may be
// running. A callback that posts into a pool still holds a copy of the pool's
// executor for a moment after the post, and the posted work may already have
// run and let the pool's owner go on to destroy the pool: a pool waits here
// before its io_context goes. Does nothing on the clock's own thread, or when
// the system clock was never used.
void SyncSystemClock();

}  // namespace vumo::runtime::detail
