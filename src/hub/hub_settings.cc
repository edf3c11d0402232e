/*
 * Holds the hub address and deadline as process-wide globals: the address under a mutex, so each
 * read copies a whole string, and the deadline in a relaxed atomic.
 */
#include "hub/hub_settings.h"

#include <atomic>
#include <mutex>

namespace hemlat::hub {
namespace {

std::mutex g_mu;
std::string g_address{kDefaultHubAddress};  // guarded by g_mu
std::atomic<std::uint32_t> g_deadline_secs{kDefaultHubDeadlineSecs};

}  // namespace

std::string hub_address() {
  std::lock_guard lock(g_mu);
  return g_address;
}

void set_hub_address(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  std::lock_guard lock(g_mu);
  g_address = std::string(address);
}

std::uint32_t hub_deadline_secs() { return g_deadline_secs.load(std::memory_order_relaxed); }

void set_hub_deadline_secs(std::uint32_t seconds) {
  g_deadline_secs.store(seconds, std::memory_order_relaxed);
}

}  // namespace hemlat::hub
