// What it costs the gateway to take in request bodies.
//
// usage: hemlat-body-bench HEMLAT_BINARY MODELS_DIR TOKENIZER_JSON [ROUNDS [SECONDS]]
//   (bench/run_body_bench builds everything and passes the generated test models)
// It starts `HEMLAT_BINARY serve` on 127.0.0.1 with a model cache laid out from MODELS_DIR and
// TOKENIZER_JSON, then
// - sends ROUNDS (default 20) decisions with a body of exactly 8 MiB ("{}" and blanks, so the
//   route refuses it at once for its missing "state"), one at a time on fresh connections, and
//   prints the median and mean wall time of an exchange and the gateway's CPU time per body;
// - sends local pell decisions with 1 KiB bodies from four keep-alive clients for SECONDS
//   (default 3) and prints the requests per second and the gateway's CPU time per request.
// The gateway's CPU time is the sum over its threads of the time they ran
// (/proc/PID/task/*/schedstat), read before and after each phase.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"

namespace {

using namespace hemlat::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBigBody = 8 * 1024 * 1024;
constexpr std::size_t kSmallBody = 1024;
constexpr int kClients = 4;

// The CPU time the process's threads have run so far, in milliseconds.
double cpu_ms(pid_t pid) {
  double total_ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run_ns = 0;
    if (in >> run_ns) total_ns += run_ns;
  }
  return total_ns / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

http::request<http::string_body> decision(std::string body) {
  http::request<http::string_body> req(http::verb::post, "/v1/lumaro", 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

// A local pell decision padded with a member the route ignores to `size` bytes.
std::string small_decision(std::size_t size) {
  const std::string head = R"({"model": "pell", "state": "on", "questions": {"on": {"instructions": "Is it on"}}, "note": ")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HEMLAT_BINARY MODELS_DIR TOKENIZER_JSON [ROUNDS [SECONDS]]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 20;
  const std::chrono::seconds length(argc > 5 ? std::atoi(argv[5]) : 3);

  ModelCache cache(argv[2], argv[3]);
  const std::uint16_t port = free_port();
  Gateway gateway(argv[1], cache.root(), port);
  if (!gateway.started()) {
    std::fprintf(stderr, "the gateway did not start\n");
    return 1;
  }

  std::string big(kBigBody, ' ');
  big[0] = '{';
  big[1] = '}';
  auto big_request = decision(std::move(big));
  std::vector<double> wall_ms, body_cpu_ms;
  asio::io_context io;
  for (int i = 0; i < rounds + 1; ++i) {
    tcp::socket s = connect_to(io, port);
    boost::beast::flat_buffer buffer;
    const double cpu_before = cpu_ms(gateway.pid());
    const Clock::time_point start = Clock::now();
    const unsigned status = exchange(s, buffer, big_request);
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double cpu = cpu_ms(gateway.pid()) - cpu_before;
    if (status != 400) {
      std::fprintf(stderr, "an 8 MiB body got status %u\n", status);
      return 1;
    }
    if (i == 0) continue;  // warm-up
    wall_ms.push_back(wall);
    body_cpu_ms.push_back(cpu);
  }
  std::printf("%-28s %12s %12s %14s %14s\n", "", "wall p50 ms", "wall mean ms", "gw CPU p50 ms", "gw CPU mean ms");
  std::printf("%-28s %12.2f %12.2f %14.2f %14.2f\n", "one 8 MiB body (x rounds)", median(wall_ms), mean(wall_ms),
              median(body_cpu_ms), mean(body_cpu_ms));

  const auto small_request = decision(small_decision(kSmallBody));
  std::atomic<std::size_t> answered = 0, failed = 0;
  const double cpu_before = cpu_ms(gateway.pid());
  const Clock::time_point end = Clock::now() + length;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      asio::io_context client_io;
      tcp::socket s = connect_to(client_io, port);
      boost::beast::flat_buffer buffer;
      auto req = small_request;
      while (Clock::now() < end) {
        if (exchange(s, buffer, req) == 200) {
          ++answered;
        } else {
          ++failed;
          s = connect_to(client_io, port);
          buffer.clear();
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  const double cpu = cpu_ms(gateway.pid()) - cpu_before;
  std::printf("%-28s %12s %14s %8s\n", "", "requests/s", "gw CPU/req ms", "failed");
  std::printf("1 KiB decisions, %d clients %12.0f %14.3f %8zu\n", kClients,
              static_cast<double>(answered) / static_cast<double>(length.count()),
              answered == 0 ? 0.0 : cpu / static_cast<double>(answered), failed.load());
  return 0;
}
