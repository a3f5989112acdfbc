#pragma once
// The owner's operations of share sessions served by this folder, as the
// program's wiring hands them to the session server (ShareOps).

#include "app/shares/listing.hpp"
#include "app/shares/sessions.hpp"

namespace vumo::app::shares {

// "list": listSharePaged off the I/O threads, with the sessions' cache and
// the application's clock; videos are flagged while the video encoder is
// there.
ShareOps::Op<protocol::RemoteListing> ListOp();

// "range": answerRange off the I/O threads.
ShareOps::Op<shareAnswer> RangeOp();

}  // namespace vumo::app::shares
