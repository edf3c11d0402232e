// How the gateway answers health checks while decisions wait on a slow remote provider.
//
// usage: hemlat-gateway-bench HEMLAT_BINARY MODELS_DIR TOKENIZER_JSON [WAITING [DELAY_MS [SECONDS]]]
//   (bench/run_gateway_bench builds everything and passes the generated test models)
// It starts an in-process fake provider that answers every call after DELAY_MS (default 2000)
// and `HEMLAT_BINARY serve` on 127.0.0.1 with a model cache laid out from MODELS_DIR (pell.onnx,
// dorra.onnx) and TOKENIZER_JSON. It then measures /healthz for SECONDS (default 3) from four
// keep-alive clients, first on the idle gateway, then while WAITING (default 64) clients each
// keep one decision waiting on the provider, and prints per phase the latency p50/p99, the
// requests per second and the provider calls in flight.
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"

namespace {

using namespace hemlat::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A remote provider that answers every decision after a fixed delay and counts the calls it
// holds at once.
class SlowProvider {
 public:
  explicit SlowProvider(std::chrono::milliseconds delay) : delay_(delay) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen(1024);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SlowProvider() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int in_flight() const { return in_flight_.load(); }
  int most_in_flight() const { return most_.load(); }
  void reset_most() { most_.store(in_flight_.load()); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(s, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const int now = ++in_flight_;
    for (int most = most_.load(); now > most && !most_.compare_exchange_weak(most, now);) {
    }
    asio::steady_timer timer(io_, delay_);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    http::response<http::string_body> reply(http::status::ok, 11);
    reply.set(http::field::content_type, "application/json");
    reply.keep_alive(false);
    reply.body() = R"({"answers":{"on":{"noul":0.5}}})";
    reply.prepare_payload();
    --in_flight_;
    co_await http::async_write(s, reply, asio::redirect_error(asio::use_awaitable, ec));
  }

  std::chrono::milliseconds delay_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<int> in_flight_ = 0;
  std::atomic<int> most_ = 0;
};

struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
  double per_second = 0;
  std::size_t failed = 0;
};

// /healthz from `clients` keep-alive connections, back to back, for `length`.
Figures measure_health(std::uint16_t port, int clients, std::chrono::seconds length) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<std::size_t> failed = 0;
  const Clock::time_point end = Clock::now() + length;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      asio::io_context io;
      tcp::socket s = connect_to(io, port);
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req(http::verb::get, "/healthz", 11);
      req.set(http::field::host, "127.0.0.1");
      while (Clock::now() < end) {
        const Clock::time_point start = Clock::now();
        if (exchange(s, buffer, req) != 200) {
          ++failed;
          s = connect_to(io, port);
          buffer.clear();
          continue;
        }
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  f.failed = failed;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.per_second = static_cast<double>(all.size()) / static_cast<double>(length.count());
  return f;
}

void print(const char* phase, const Figures& f, int in_flight_low, int in_flight_high) {
  std::printf("%-22s %10.3f %10.3f %12.0f %8zu %10d..%d\n", phase, f.p50_ms, f.p99_ms, f.per_second, f.failed,
              in_flight_low, in_flight_high);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HEMLAT_BINARY MODELS_DIR TOKENIZER_JSON [WAITING [DELAY_MS [SECONDS]]]\n", argv[0]);
    return 2;
  }
  const int waiting = argc > 4 ? std::atoi(argv[4]) : 64;
  const std::chrono::milliseconds delay(argc > 5 ? std::atoi(argv[5]) : 2000);
  const std::chrono::seconds length(argc > 6 ? std::atoi(argv[6]) : 3);
  constexpr int kHealthClients = 4;

  SlowProvider provider(delay);
  ModelCache cache(argv[2], argv[3]);
  const std::uint16_t port = free_port();
  Gateway gateway(argv[1], cache.root(), port,
                  {{"OPENROUTER_BASE_URL", "http://127.0.0.1:" + std::to_string(provider.port()) + "/or"},
                   {"OPENROUTER_API_KEY", "bench"}});
  if (!gateway.started()) {
    std::fprintf(stderr, "the gateway did not start\n");
    return 1;
  }
  measure_health(port, kHealthClients, 1s);  // warm-up

  std::printf("%-22s %10s %10s %12s %8s %13s\n", "/healthz", "p50 ms", "p99 ms", "requests/s", "failed",
              "provider calls in flight");
  print("idle gateway", measure_health(port, kHealthClients, length), provider.in_flight(), provider.most_in_flight());

  // Each decision client keeps one decision waiting on the provider until told to stop.
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> decided = 0;
  std::vector<std::thread> deciders;
  for (int i = 0; i < waiting; ++i) {
    deciders.emplace_back([&] {
      asio::io_context io;
      tcp::socket s = connect_to(io, port);
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req(http::verb::post, "/v1/lumaro", 11);
      req.set(http::field::host, "127.0.0.1");
      req.body() = R"({"model": "clef", "state": 1, "questions": {"on": {"instructions": "Is it on"}}})";
      req.prepare_payload();
      while (!stop) {
        if (exchange(s, buffer, req) == 200) {
          ++decided;
        } else {
          s = connect_to(io, port);
          buffer.clear();
        }
      }
    });
  }
  // Measure once every decision has reached the provider (or after a while, with what did).
  for (const Clock::time_point give_up = Clock::now() + 10s; provider.in_flight() < waiting && Clock::now() < give_up;)
    std::this_thread::sleep_for(10ms);
  const int low = provider.in_flight();
  provider.reset_most();
  const Figures loaded = measure_health(port, kHealthClients, length);
  char phase[64];
  std::snprintf(phase, sizeof phase, "%d decisions waiting", waiting);
  print(phase, loaded, low, provider.most_in_flight());
  stop = true;
  for (auto& t : deciders) t.join();
  std::printf("decisions answered: %zu (provider delay %lld ms)\n", decided.load(),
              static_cast<long long>(delay.count()));
  return 0;
}
