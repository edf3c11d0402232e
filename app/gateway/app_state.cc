/*
 * Records each local model's readiness under the readiness lock, and loads the nubo model on first
 * use while holding its mutex, so the status updates follow the lock order of model before
 * readiness.
 */
#include "app_state.h"

#include "core/registry.h"

namespace hemlat::app {

void set_model_status(AppState& state, std::string_view model, std::string_view status) {
  std::unique_lock lock(state.readiness_mutex);
  state.readiness.insert_or_assign(std::string(model), std::string(status));
}

json::Value model_status_json(const AppState& state) {
  std::unordered_map<std::string, std::string> copy;
  {
    std::shared_lock lock(state.readiness_mutex);
    // The map is copied under the read lock so the JSON is built without holding up writers.
    copy = state.readiness;
  }
  json::Object out;
  for (auto& [model, status] : copy) out.emplace(model, json::Value(std::move(status)));
  return out;
}

Result<void> preload_local_model(AppState& state, std::string_view name) {
  const std::string_view family = local_model_family(name);
  if (family != "nubo") {
    set_model_status(state, family, kStatusReady);
    return {};
  }
  // Held for the whole load: a concurrent caller waits here, then returns at the check below once
  // the slot is filled.
  std::lock_guard lock(state.nubo_mutex);
  if (state.nubo) return {};
  set_model_status(state, "nubo", kStatusLoading);
  auto model = nubo::nubo_load();
  if (!model) {
    set_model_status(state, "nubo", kStatusNotLoaded);
    return std::unexpected(Error::external(std::move(model.error()).context("load nubo ONNX model")));
  }
  state.nubo.emplace(std::move(*model));
  set_model_status(state, "nubo", kStatusReady);
  return {};
}

bool is_local_provider(std::string_view provider) { return provider == kProviderLocal; }

}  // namespace hemlat::app
