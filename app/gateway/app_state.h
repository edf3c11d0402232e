// The gateway's shared state: the local models kept for the life of the process, one lock per
// model, and the readiness map that /healthz reports.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "json/value.h"
#include "models/dorra/model.h"
#include "models/nubo/model.h"
#include "models/pell/model.h"
#include "scheduler.h"

namespace hemlat::app {

inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusLoading = "loading";
inline constexpr const char* kStatusNotLoaded = "not_loaded";

// One instance per gateway, shared by reference count among the listener, the connections and
// the requests. Lock order: a model's mutex before the readiness lock; never two model mutexes.
struct AppState {
  AppState(pell::PellModel pell_model, dorra::DorraModel dorra_model, SchedulerSizes sizes = {})
      : pell(std::move(pell_model)), dorra(std::move(dorra_model)), scheduler(sizes) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  mutable std::shared_mutex readiness_mutex;
  std::unordered_map<std::string, std::string> readiness;  // guarded by readiness_mutex

  std::mutex pell_mutex;
  pell::PellModel pell;  // guarded by pell_mutex
  std::mutex dorra_mutex;
  dorra::DorraModel dorra;  // guarded by dorra_mutex
  std::mutex nubo_mutex;
  std::optional<nubo::NuboModel> nubo;  // guarded by nubo_mutex; once filled, never emptied

  // Where requests run: the models' lanes and the shared pool. Last, so that it is destroyed
  // first: its threads have ended and been joined before the models and their locks go.
  Scheduler scheduler;
};

// Records `status` for the model word ("pell", "dorra" or "nubo") under the write lock.
void set_model_status(AppState& state, std::string_view model, std::string_view status);

// A copy of the readiness map, taken under the read lock, as a JSON object sorted by key.
json::Value model_status_json(const AppState& state);

// Makes the model that `name` names ready, by its family word (no alias resolution here): for
// "dorra" and "pell" (any name that starts with neither local word) it only records "ready"
// again; for "nubo" it loads the model on first use, holding the nubo mutex throughout, with
// "loading" recorded while the load runs. A failed load records "not_loaded", leaves the slot
// empty and returns External("load nubo ONNX model" over the loader's error); the next call
// tries again.
Result<void> preload_local_model(AppState& state, std::string_view name);

// True exactly for "local".
bool is_local_provider(std::string_view provider);

}  // namespace hemlat::app
