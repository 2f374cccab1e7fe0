// The push: this device's changes published to one backend so that no
// device loses data and the store never announces what it lacks. It builds
// the local manifest, compares it with the remote one, uploads the changed
// notes and attachments, deletes what this device deleted, merges the
// manifests and writes the merged one, verified by reading it back.
#pragma once

#include "error.h"
#include "services/sync_v1/results.h"
#include "services/sync_v1/run_context.h"

namespace velmora::services::sync_v1::push {

inline constexpr const char* kLogTarget = "velmora_lib::services::sync_v1::push";

// The whole push of the context's backend; the routine `run_push` receives.
Result<SyncPushResult> push(const PushContext& ctx);

}  // namespace velmora::services::sync_v1::push
