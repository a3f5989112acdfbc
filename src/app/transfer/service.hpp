#pragma once
// The transfer engine as the scheduler and job control see it, and the
// receiving of offers, attached to the application object.

#include <memory>

#include "app/core/app.hpp"
#include "app/engine/engine.hpp"
#include "protocol/envelope.hpp"

namespace vumo::app::transfer {

// Single-file runs go to runOutgoing, the jobs the scheduler groups into a
// batch to startBatch.
std::shared_ptr<TransferService> NewAppTransfers(App& app);

// What the program's wiring attaches: the transfer engine and the handlers
// of "offer" and "batch_offer".
void WireTransfers(Wiring& w);

}  // namespace vumo::app::transfer
