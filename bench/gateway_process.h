// What the gateway benchmarks share: a model cache laid out from the generated test graphs,
// `hemlat serve` as a child process on a loopback port, and plain blocking HTTP/1.1 exchanges.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hemlat::bench {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// A model cache in the hub's layout with the pell and dorra files (nubo's on request), removed
// at the end.
class ModelCache {
 public:
  ModelCache(const fs::path& models, const fs::path& tokenizer) {
    char pattern[] = "/tmp/hemlat-gateway-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root_ = pattern;
    put("Veskora/pell-onnx-fp16", "model.onnx", models / "pell.onnx");
    put("Veskora/pell-onnx-fp16", "tokenizer/tokenizer.json", tokenizer);
    write("Veskora/pell-onnx-fp16", "calibration.json", "{}");
    put("Orvinta/dorra-onnx", "dorra.onnx", models / "dorra.onnx");
    write("Orvinta/dorra-onnx", "dorra.onnx.data", "");
    put("Orvinta/dorra-onnx", "tokenizer.json", tokenizer);
    write("Orvinta/dorra-onnx", "rl_agent_config.json", "{}");
  }
  ~ModelCache() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ModelCache(const ModelCache&) = delete;
  ModelCache& operator=(const ModelCache&) = delete;
  const fs::path& root() const { return root_; }

  // Adds the nubo files: the graph `model` (with four score columns, codes A to D) and its
  // tokenizer definition `tokenizer`.
  void add_nubo(const fs::path& model, const fs::path& tokenizer) {
    const std::string repo = "Veskora/nubo-qwen3.5-0.8b-onnx";
    put(repo, "model.onnx", model);
    write(repo, "model.onnx.data", "");
    put(repo, "tokenizer.json", tokenizer);
    write(repo, "decision_config.json", R"({"temperature": 1.0, "codes": ["A", "B", "C", "D"]})");
  }

 private:
  // "org/name" is kept in "models--org--name".
  fs::path snapshot(const std::string& repo) {
    const std::size_t slash = repo.find('/');
    const fs::path folder = root_ / ("models--" + repo.substr(0, slash) + "--" + repo.substr(slash + 1));
    fs::create_directories(folder / "refs");
    std::ofstream(folder / "refs/main") << "c0ffee";
    return folder / "snapshots/c0ffee";
  }
  void write(const std::string& repo, const std::string& file, const std::string& content) {
    const fs::path p = snapshot(repo) / file;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void put(const std::string& repo, const std::string& file, const fs::path& from) {
    const fs::path p = snapshot(repo) / file;
    fs::create_directories(p.parent_path());
    fs::copy_file(from, p, fs::copy_options::overwrite_existing);
  }
  fs::path root_;
};

inline std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// How the gateway process is started beyond its command line.
struct GatewayOptions {
  // The soft limit on open descriptors it starts with (the hard limit is left as it is); by
  // default the benchmark's own.
  std::optional<rlim_t> soft_descriptor_limit;
};

// `hemlat serve` as a child process on 127.0.0.1:`port` with the model cache `cache`, the proxy
// variables removed and `env` set; killed at the end.
class Gateway {
 public:
  Gateway(const std::string& binary, const fs::path& cache, std::uint16_t port,
          const std::vector<std::pair<std::string, std::string>>& env = {}, const GatewayOptions& options = {}) {
    using namespace std::chrono_literals;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    const std::string port_text = std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      if (options.soft_descriptor_limit) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min(*options.soft_descriptor_limit, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      }
      for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        ::unsetenv(name);
      ::setenv("HEMLAT_NO_PROGRESS", "1", 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execl(binary.c_str(), binary.c_str(), "serve", "--port", port_text.c_str(), "--cache-dir", cache.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The start-up line comes once the models are loaded.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line_.push_back(c);
    ::close(out[0]);
    // The listener is bound just after that line.
    asio::io_context io;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!line_.empty() && !listening_ && std::chrono::steady_clock::now() < give_up) {
      tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      listening_ = !ec;
      if (ec) std::this_thread::sleep_for(10ms);
    }
  }
  ~Gateway() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  bool started() const { return listening_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
  bool listening_ = false;
};

// A connection to the gateway; a failed one reads as closed on first use.
inline tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return s;
}

// One request on a keep-alive connection; the reply status, 0 on a broken connection.
inline unsigned exchange(tcp::socket& s, boost::beast::flat_buffer& buffer, http::request<http::string_body>& req) {
  boost::system::error_code ec;
  http::write(s, req, ec);
  if (ec) return 0;
  http::response<http::string_body> reply;
  http::read(s, buffer, reply, ec);
  return ec ? 0 : reply.result_int();
}

}  // namespace hemlat::bench
