#pragma once
// The transfer engine as the scheduler and job control see it, and the
// receiving of offers, attached to the application object.

#include <memory>

#include "app/core/app.hpp"
#include "app/engine/engine.hpp"
#include "protocol/envelope.hpp"

namespace vumo::app::transfer {

// Single-file runs go to runOutgoing. Until batches have a sender of their
// own, the jobs the scheduler groups into a batch are registered under one
// slot (so they take one place in the concurrency limit) and sent one after
// the other as single files.
std::shared_ptr<TransferService> NewAppTransfers(App& app);

// What the program's wiring attaches: the transfer engine and the handler
// of "offer".
void WireTransfers(Wiring& w);

}  // namespace vumo::app::transfer
