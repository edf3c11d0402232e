#include "listener.h"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app_state.h"
#include "commands.h"
#include "connection.h"
#include "descriptor_limit.h"
#include "failure_report.h"
#include "memory_return.h"
#include "runtime.h"

namespace hemlat::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr int kBacklog = 128;

// "a.b.c.d:port" or "[v6]:port" as an endpoint; none for any other text.
std::optional<tcp::endpoint> numeric_endpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
  error_code parse_error;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), parse_error);
    if (parse_error) return std::nullopt;
    return tcp::endpoint(v6, port);
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), parse_error);
  if (parse_error) return std::nullopt;
  return tcp::endpoint(v4, port);
}

// Opens, binds and starts listening on one candidate address; the socket is not inherited by
// child processes.
error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  if (::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec.assign(errno, boost::system::system_category());
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// Whether a failed accept signals exhausted resources (descriptors of the process or of the
// system, buffer space, memory): retrying at once would fail again and spin.
bool resources_exhausted(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Accepts connections for the life of the process, each served by its own task on the runtime.
// Every failed accept writes its line; after one that signals exhausted resources the loop waits
// before the next accept, from kFirstPause doubling per consecutive failure up to kLongestPause,
// so that connections can end and give resources back. Other failures are retried at once.
[[noreturn]] void accept_loop(asio::io_context& context, tcp::acceptor& acceptor, const std::shared_ptr<AppState>& state) {
  constexpr std::chrono::milliseconds kFirstPause{5};
  constexpr std::chrono::milliseconds kLongestPause{1000};
  std::chrono::milliseconds pause{0};
  for (;;) {
    error_code ec;
    tcp::socket socket(context);
    acceptor.accept(socket, ec);
    if (ec) {
      const std::string line = "accept error: " + ec.message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      if (resources_exhausted(ec)) {
        pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause);
        std::this_thread::sleep_for(pause);
      }
      continue;
    }
    pause = std::chrono::milliseconds{0};
    // A connection's task answers and reports its own failures; whatever it still lets out
    // is reported here, so that no connection ends without a word.
    asio::co_spawn(context, serve_connection(std::move(socket), state), [](std::exception_ptr failure) {
      if (failure) report_connection_failure(failure);
    });
  }
}

}  // namespace

Chained<tcp::acceptor> bind_listener(asio::io_context& context, const std::string& address) {
  std::vector<tcp::endpoint> candidates;
  if (auto endpoint = numeric_endpoint(address)) {
    candidates.push_back(*endpoint);
  } else {
    // The address text always ends in ":" and the port.
    const std::size_t colon = address.rfind(':');
    // The resolver would pass an empty host to the system as no host at all, which names the
    // loopback addresses; the system's lookup of the empty name fails, and so does this one.
    if (colon == 0) return std::unexpected(ChainError(error_code(asio::error::host_not_found).message()));
    tcp::resolver resolver(context);
    error_code ec;
    auto results = resolver.resolve(address.substr(0, colon), address.substr(colon + 1), ec);
    if (ec) return std::unexpected(ChainError(ec.message()));
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }
  if (candidates.empty()) return std::unexpected(ChainError("could not resolve to any address"));
  error_code last;
  for (const auto& endpoint : candidates) {
    tcp::acceptor acceptor(context);
    last = listen_on(acceptor, endpoint);
    if (!last) return acceptor;
  }
  return std::unexpected(ChainError(last.message()));
}

Chained<void> run_serve(const ServeCommand& command) {
  raise_descriptor_limit();
  fix_allocator_thresholds();
  const std::string address = command.host + ":" + std::to_string(command.port);
  // ONNX Runtime's environment needs no settings beyond its name "default", which the first
  // session build of the process gives it.
  auto pell_model = pell::pell_load();
  if (!pell_model) return std::unexpected(std::move(pell_model.error()).context("load pell ONNX model"));
  auto dorra_model = dorra::dorra_load();
  if (!dorra_model) return std::unexpected(std::move(dorra_model.error()).context("load dorra ONNX model"));

  auto state = std::make_shared<AppState>(std::move(*pell_model), std::move(*dorra_model));
  set_model_status(*state, "pell", kStatusReady);
  set_model_status(*state, "dorra", kStatusReady);
  set_model_status(*state, "nubo", kStatusNotLoaded);
  for (const std::string& name : command.load) {
    if (auto ready = preload_local_model(*state, name); !ready) return std::unexpected(ready.error().to_chain());
  }

  std::printf("hemlat serve (lumaro gateway) listening on http://%s\n", address.c_str());
  std::fflush(stdout);

  asio::io_context& context = Runtime::instance().context();
  auto acceptor = bind_listener(context, address);
  if (!acceptor) return std::unexpected(ChainError("cannot bind " + address, acceptor.error().chain()));
  accept_loop(context, *acceptor, state);
}

}  // namespace hemlat::app
