#include "hub/download.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_http_server.h"
#include "hub/cache.h"
#include "hub/hub_settings.h"
#include "progress/capture.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace hemlat::hub {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::RecordedRequest;
using testing::EnvGuard;
using testing::ProgressCapture;
using testing::TempDir;
using Files = std::map<std::string, std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kRepo = "acc/repo";
constexpr const char* kResolve = "/acc/repo/resolve/main/";
constexpr const char* kFolder = "<folder>";  // a file map entry that stands for a folder

FakeReply with_commit(FakeReply reply, std::string commit) {
  reply.headers.emplace_back("X-Repo-Commit", std::move(commit));
  return reply;
}

// A hub that serves `reply` for every request of a resolve address (GET and HEAD alike).
std::function<FakeReply(const RecordedRequest&)> serves(FakeReply reply) {
  return [reply](const RecordedRequest&) { return reply; };
}

// A hub that redirects resolve addresses to /cdn/... with `hop_headers` on the redirect only (a
// commit, a linked size) and serves `content` there.
std::function<FakeReply(const RecordedRequest&)> redirects(Headers hop_headers, FakeReply content) {
  return [hop_headers, content](const RecordedRequest& request) {
    if (request.target.starts_with(kResolve)) {
      FakeReply hop = FakeReply::redirect(302, "/cdn/" + request.target.substr(23));
      hop.headers.insert(hop.headers.end(), hop_headers.begin(), hop_headers.end());
      return hop;
    }
    return content;
  };
}

// A hub that redirects to the content server as large files are served: the redirect names the
// commit c2 and the file's size `linked_size`, the content server's reply neither.
std::function<FakeReply(const RecordedRequest&)> redirects_stating(const char* linked_size,
                                                                   FakeReply content) {
  return redirects({{"X-Repo-Commit", "c2"}, {"X-Linked-Size", linked_size}}, std::move(content));
}

// A reply (naming commit c1) whose body is `bytes` as given, declared gzip-encoded.
FakeReply gzip_bytes(std::string bytes) {
  FakeReply reply = with_commit(FakeReply::text(200, std::move(bytes)), "c1");
  reply.headers.emplace_back("Content-Encoding", "gzip");
  return reply;
}

// gzip data whose deflate stream never ends, although zlib finds nothing wrong with it: `text`
// in a stored block, then bytes that read as the start of a stored block of 65,535 bytes, of
// which only `rest` follows.
std::string gzip_without_end(std::string_view text, std::string_view rest) {
  const auto n = static_cast<unsigned>(text.size());
  std::string out = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};  // gzip header
  out += {0, static_cast<char>(n & 0xff), static_cast<char>(n >> 8), static_cast<char>(~n & 0xff),
          static_cast<char>((~n >> 8) & 0xff)};
  out += text;
  out += {0, '\xff', '\xff', 0, 0};
  out += rest;
  return out;
}

// Every file under `root` with its content, and every empty folder as kFolder, by relative path.
Files tree(const fs::path& root) {
  Files files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      if (fs::is_empty(entry.path())) files[rel] = kFolder;
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      files[rel] = content.str();
    }
  }
  return files;
}

struct Case {
  const char* name;
  Files before;  // under the repository folder
  std::function<FakeReply(const RecordedRequest&)> hub;
  std::string file;
  std::string result;  // the path returned, relative to the repository folder; empty for a failure
  std::string error;   // a text the error's message contains; {repo} stands for the repository folder
  Files after;         // everything under the repository folder afterwards
  std::vector<std::string> requests;  // "METHOD target" in order
  std::string lines;                  // plain progress output
};

std::vector<Case> cases() {
  const FakeReply weights = FakeReply::text(200, "weights");
  FakeReply gzipped = with_commit(FakeReply::text(200, std::string(3000, 'z')), "c1");
  gzipped.gzip = true;
  FakeReply dropped = with_commit(FakeReply::text(200, "weights"), "c1");
  dropped.cut_after = 3;
  FakeReply dropped_chunks = dropped;  // whole chunks, but never the last one
  dropped_chunks.chunked = true;
  const std::string own_partial = "snapshots/c1/model.onnx.part" + std::to_string(::getpid());

  const std::string text(3000, 'z');
  const std::string packed = fakes::gzip_compress(text);
  std::string bad_crc = packed;
  bad_crc[bad_crc.size() - 8] ^= 1;
  const std::string big(1 << 20, 'b');
  FakeReply linked_plain = with_commit(weights, "c1");
  linked_plain.headers.emplace_back("X-Linked-Size", "8");
  FakeReply linked_gzip = gzipped;
  linked_gzip.headers.emplace_back("X-Linked-Size", "2999");
  FakeReply linked_gzip_short = gzipped;
  linked_gzip_short.headers.emplace_back("X-Linked-Size", "3001");
  FakeReply linked_gzip_ok = gzipped;
  linked_gzip_ok.headers.emplace_back("X-Linked-Size", "3000");
  FakeReply brotli = with_commit(weights, "c1");
  brotli.headers.emplace_back("Content-Encoding", "br");
  FakeReply trailer_only = FakeReply::text(200, "");
  trailer_only.chunked = true;
  trailer_only.trailers.emplace_back("X-Repo-Commit", "fromtrailer");
  FakeReply dropped_at_once = dropped;
  dropped_at_once.cut_after = 0;
  // A download that fails once its body is in: the snapshot folder was made, nothing is in it.
  const Files empty_snapshot = {{"snapshots/c1", kFolder}};
  const std::string get_model = std::string("GET ") + kResolve + "model.onnx";
  const std::string started_gzip = "downloading model.onnx from acc/repo\n";
  // A download redirected to the content server, which names no commit: HEAD supplies it.
  const std::vector<std::string> redirected = {get_model, "GET /cdn/model.onnx",
                                               std::string("HEAD ") + kResolve + "model.onnx"};
  FakeReply cdn_gzip = FakeReply::text(200, text);
  cdn_gzip.gzip = true;

  return {
      {"cached under the recorded commit",
       {{"refs/main", "abc\n"}, {"snapshots/abc/model.onnx", "cached"}},
       nullptr,
       "model.onnx",
       "snapshots/abc/model.onnx",
       "",
       {{"refs/main", "abc\n"}, {"snapshots/abc/model.onnx", "cached"}},
       {},
       ""},
      {"cached under main while refs/main is missing",
       {{"snapshots/main/tokenizer/tokenizer.json", "{}"}},
       nullptr,
       "tokenizer/tokenizer.json",
       "snapshots/main/tokenizer/tokenizer.json",
       "",
       {{"snapshots/main/tokenizer/tokenizer.json", "{}"}},
       {},
       ""},
      {"recorded commit lacks the file, main has it",
       {{"refs/main", "X"}, {"snapshots/main/model.onnx", "m"}},
       nullptr,
       "model.onnx",
       "snapshots/main/model.onnx",
       "",
       {{"refs/main", "X"}, {"snapshots/main/model.onnx", "m"}},
       {},
       ""},
      {"a folder where the file would be",
       {{"snapshots/main/model.onnx", kFolder}},
       nullptr,
       "model.onnx",
       "snapshots/main/model.onnx",
       "",
       {{"snapshots/main/model.onnx", kFolder}},
       {},
       ""},
      {"download with the commit on the reply",
       {},
       serves(with_commit(weights, "c1")),
       "model.onnx",
       "snapshots/c1/model.onnx",
       "",
       {{"refs/main", "c1"}, {"snapshots/c1/model.onnx", "weights"}},
       {std::string("GET ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo (7 B)\n"
       "downloaded model.onnx (7 B) from acc/repo in Ns\n"},
      {"commit only on the redirect: HEAD supplies it",
       {},
       redirects({{"X-Repo-Commit", "c2"}}, weights),
       "tokenizer/tokenizer.json",
       "snapshots/c2/tokenizer/tokenizer.json",
       "",
       {{"refs/main", "c2"}, {"snapshots/c2/tokenizer/tokenizer.json", "weights"}},
       {std::string("GET ") + kResolve + "tokenizer/tokenizer.json", "GET /cdn/tokenizer/tokenizer.json",
        std::string("HEAD ") + kResolve + "tokenizer/tokenizer.json"},
       "downloading tokenizer/tokenizer.json from acc/repo (7 B)\n"
       "downloaded tokenizer/tokenizer.json (7 B) from acc/repo in Ns\n"},
      {"no commit anywhere",
       {},
       serves(weights),
       "model.onnx",
       "snapshots/main/model.onnx",
       "",
       {{"refs/main", "main"}, {"snapshots/main/model.onnx", "weights"}},
       {std::string("GET ") + kResolve + "model.onnx", std::string("HEAD ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo (7 B)\n"
       "downloaded model.onnx (7 B) from acc/repo in Ns\n"},
      {"a commit that is not a folder name is passed over",
       {},
       serves(with_commit(weights, "../x")),
       "model.onnx",
       "snapshots/main/model.onnx",
       "",
       {{"refs/main", "main"}, {"snapshots/main/model.onnx", "weights"}},
       {std::string("GET ") + kResolve + "model.onnx", std::string("HEAD ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo (7 B)\n"
       "downloaded model.onnx (7 B) from acc/repo in Ns\n"},
      {"a commit longer than a folder name may be is passed over",
       {},
       serves(with_commit(weights, std::string(10000, 'c'))),
       "model.onnx",
       "snapshots/main/model.onnx",
       "",
       {{"refs/main", "main"}, {"snapshots/main/model.onnx", "weights"}},
       {get_model, std::string("HEAD ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo (7 B)\n"
       "downloaded model.onnx (7 B) from acc/repo in Ns\n"},
      {"no commit from the hub: the recorded one is used",
       {{"refs/main", "old"}},
       serves(weights),
       "model.onnx",
       "snapshots/old/model.onnx",
       "",
       {{"refs/main", "old"}, {"snapshots/old/model.onnx", "weights"}},
       {std::string("GET ") + kResolve + "model.onnx", std::string("HEAD ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo (7 B)\n"
       "downloaded model.onnx (7 B) from acc/repo in Ns\n"},
      {"refs/main rewritten after a download",
       {{"refs/main", "old"}, {"snapshots/old/other.json", "o"}},
       serves(with_commit(weights, "new")),
       "model.onnx",
       "snapshots/new/model.onnx",
       "",
       {{"refs/main", "new"}, {"snapshots/old/other.json", "o"}, {"snapshots/new/model.onnx", "weights"}},
       {std::string("GET ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo (7 B)\n"
       "downloaded model.onnx (7 B) from acc/repo in Ns\n"},
      {"file under an unrecorded commit is fetched again and replaced",
       {{"snapshots/c1/model.onnx", "stale"}},
       serves(with_commit(weights, "c1")),
       "model.onnx",
       "snapshots/c1/model.onnx",
       "",
       {{"refs/main", "c1"}, {"snapshots/c1/model.onnx", "weights"}},
       {std::string("GET ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo (7 B)\n"
       "downloaded model.onnx (7 B) from acc/repo in Ns\n"},
      {"leftover partial files removed, the data file kept",
       {{"snapshots/c1/model.onnx.part999", "half"}, {"snapshots/c1/model.onnx.data", "data"}},
       serves(with_commit(weights, "c1")),
       "model.onnx",
       "snapshots/c1/model.onnx",
       "",
       {{"refs/main", "c1"},
        {"snapshots/c1/model.onnx", "weights"},
        {"snapshots/c1/model.onnx.data", "data"}},
       {std::string("GET ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo (7 B)\n"
       "downloaded model.onnx (7 B) from acc/repo in Ns\n"},
      {"gzip body: unknown size",
       {},
       serves(gzipped),
       "model.onnx",
       "snapshots/c1/model.onnx",
       "",
       {{"refs/main", "c1"}, {"snapshots/c1/model.onnx", std::string(3000, 'z')}},
       {std::string("GET ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo\n"
       "downloaded model.onnx (2.9 KiB) from acc/repo in Ns\n"},
      {"gzip body larger than the copy buffer",
       {},
       serves(gzip_bytes(fakes::gzip_compress(big))),
       "model.onnx",
       "snapshots/c1/model.onnx",
       "",
       {{"refs/main", "c1"}, {"snapshots/c1/model.onnx", big}},
       {get_model},
       "downloading model.onnx from acc/repo\n"
       "downloaded model.onnx (1.0 MiB) from acc/repo in Ns\n"},
      {"gzip members one after the other",
       {},
       serves(gzip_bytes(fakes::gzip_compress("one,") + fakes::gzip_compress("two"))),
       "model.onnx",
       "snapshots/c1/model.onnx",
       "",
       {{"refs/main", "c1"}, {"snapshots/c1/model.onnx", "one,two"}},
       {get_model},
       "downloading model.onnx from acc/repo\n"
       "downloaded model.onnx (7 B) from acc/repo in Ns\n"},
      {"gzip reply that ends before its first body byte",
       {},
       serves(gzip_bytes("")),
       "model.onnx",
       "",
       "ended before its gzip data did",
       empty_snapshot,
       {get_model},
       started_gzip},
      {"gzip data cut in the middle of a whole body",
       {},
       serves(gzip_bytes(packed.substr(0, packed.size() / 2))),
       "model.onnx",
       "",
       "ended before its gzip data did",
       empty_snapshot,
       {get_model},
       started_gzip},
      {"gzip data without its trailer",
       {},
       serves(gzip_bytes(packed.substr(0, packed.size() - 8))),
       "model.onnx",
       "",
       "ended before its gzip data did",
       empty_snapshot,
       {get_model},
       started_gzip},
      {"gzip data whose deflate stream never ends",
       {},
       serves(gzip_bytes(gzip_without_end("weights", std::string(2000, '?')))),
       "model.onnx",
       "",
       "ended before its gzip data did",
       empty_snapshot,
       {get_model},
       started_gzip},
      {"gzip data after a whole member that is no gzip",
       {},
       serves(gzip_bytes(packed + "junk")),
       "model.onnx",
       "",
       "invalid gzip data",
       empty_snapshot,
       {get_model},
       started_gzip},
      {"gzip data with a wrong checksum",
       {},
       serves(gzip_bytes(bad_crc)),
       "model.onnx",
       "",
       "invalid gzip data",
       empty_snapshot,
       {get_model},
       started_gzip},
      {"linked size larger than the body",
       {},
       serves(linked_plain),
       "model.onnx",
       "",
       "states 8 bytes for the file, but its body holds 7",
       empty_snapshot,
       {get_model},
       "downloading model.onnx from acc/repo (7 B)\n"},
      {"linked size smaller than the decoded gzip body",
       {},
       serves(linked_gzip),
       "model.onnx",
       "",
       "states 2999 bytes for the file, but its body holds more",
       empty_snapshot,
       {get_model},
       started_gzip},
      {"linked size larger than the decoded gzip body",
       {},
       serves(linked_gzip_short),
       "model.onnx",
       "",
       "states 3001 bytes for the file, but its body holds 3000",
       empty_snapshot,
       {get_model},
       started_gzip},
      {"linked size of the decoded gzip body",
       {},
       serves(linked_gzip_ok),
       "model.onnx",
       "snapshots/c1/model.onnx",
       "",
       {{"refs/main", "c1"}, {"snapshots/c1/model.onnx", text}},
       {get_model},
       "downloading model.onnx from acc/repo\n"
       "downloaded model.onnx (2.9 KiB) from acc/repo in Ns\n"},
      // The size the redirect states holds for the body the content server sends.
      {"redirect stating less than the plain body",
       {},
       redirects_stating("6", weights),
       "model.onnx",
       "",
       "states 6 bytes for the file, but its body holds more",
       {{"snapshots/c2", kFolder}},
       redirected,
       "downloading model.onnx from acc/repo (7 B)\n"},
      {"redirect stating more than the plain body",
       {},
       redirects_stating("8", weights),
       "model.onnx",
       "",
       "states 8 bytes for the file, but its body holds 7",
       {{"snapshots/c2", kFolder}},
       redirected,
       "downloading model.onnx from acc/repo (7 B)\n"},
      {"redirect stating the plain body's size",
       {},
       redirects_stating("7", weights),
       "model.onnx",
       "snapshots/c2/model.onnx",
       "",
       {{"refs/main", "c2"}, {"snapshots/c2/model.onnx", "weights"}},
       redirected,
       "downloading model.onnx from acc/repo (7 B)\n"
       "downloaded model.onnx (7 B) from acc/repo in Ns\n"},
      {"redirect stating less than the decoded gzip body",
       {},
       redirects_stating("2999", cdn_gzip),
       "model.onnx",
       "",
       "states 2999 bytes for the file, but its body holds more",
       {{"snapshots/c2", kFolder}},
       redirected,
       started_gzip},
      {"redirect stating more than the decoded gzip body",
       {},
       redirects_stating("3001", cdn_gzip),
       "model.onnx",
       "",
       "states 3001 bytes for the file, but its body holds 3000",
       {{"snapshots/c2", kFolder}},
       redirected,
       started_gzip},
      {"redirect stating the decoded gzip body's size",
       {},
       redirects_stating("3000", cdn_gzip),
       "model.onnx",
       "snapshots/c2/model.onnx",
       "",
       {{"refs/main", "c2"}, {"snapshots/c2/model.onnx", text}},
       redirected,
       "downloading model.onnx from acc/repo\n"
       "downloaded model.onnx (2.9 KiB) from acc/repo in Ns\n"},
      {"an encoding other than gzip is refused before anything is written",
       {},
       serves(brotli),
       "model.onnx",
       "",
       "unsupported content encoding \"br\"",
       {},
       {get_model},
       ""},
      {"trailer fields of an empty chunked body are no headers",
       {},
       serves(trailer_only),
       "model.onnx",
       "snapshots/main/model.onnx",
       "",
       {{"refs/main", "main"}, {"snapshots/main/model.onnx", ""}},
       {get_model, std::string("HEAD ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo\n"
       "downloaded model.onnx (0 B) from acc/repo in Ns\n"},
      {"body cut before its first byte: the download had started",
       {},
       serves(dropped_at_once),
       "model.onnx",
       "",
       "",
       empty_snapshot,
       {get_model},
       "downloading model.onnx from acc/repo (7 B)\n"},
      {"404 writes nothing",
       {},
       serves(FakeReply::text(404, "nope")),
       "model.onnx",
       "",
       "404",
       {},
       {std::string("GET ") + kResolve + "model.onnx"},
       ""},
      {"connection dropped mid-body leaves no partial file",
       {{"snapshots/c1/model.onnx.data", "data"}},
       serves(dropped),
       "model.onnx",
       "",
       "",
       {{"snapshots/c1/model.onnx.data", "data"}},
       {std::string("GET ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo (7 B)\n"},
      {"chunked body dropped before its last chunk leaves no partial file",
       {},
       serves(dropped_chunks),
       "model.onnx",
       "",
       "",
       {{"snapshots/c1", kFolder}},
       {std::string("GET ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo\n"},
      {"empty body gives an empty file",
       {},
       serves(with_commit(FakeReply::text(200, ""), "c1")),
       "model.onnx",
       "snapshots/c1/model.onnx",
       "",
       {{"refs/main", "c1"}, {"snapshots/c1/model.onnx", ""}},
       {std::string("GET ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo (0 B)\n"
       "downloaded model.onnx (0 B) from acc/repo in Ns\n"},
      {"snapshot folder that cannot be created",
       {{"snapshots", "a file, not a folder"}},
       serves(with_commit(weights, "c1")),
       "model.onnx",
       "",
       "could not create the folder {repo}/snapshots/c1: ",
       {{"snapshots", "a file, not a folder"}},
       {get_model},
       ""},
      {"partial file that cannot be created",
       {{own_partial + "/keep", "k"}},
       serves(with_commit(weights, "c1")),
       "model.onnx",
       "",
       "could not create {repo}/" + own_partial + ": Is a directory (os error 21)",
       {{own_partial + "/keep", "k"}},
       {std::string("GET ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo (7 B)\n"},
      {"rename onto a folder fails and leaves no partial file",
       {{"snapshots/c1/model.onnx/keep", "k"}},
       serves(with_commit(weights, "c1")),
       "model.onnx",
       "",
       "could not rename {repo}/" + own_partial + " to {repo}/snapshots/c1/model.onnx: ",
       {{"snapshots/c1/model.onnx/keep", "k"}},
       {std::string("GET ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo (7 B)\n"},
      {"refs/main that cannot be written keeps the download",
       {{"refs", "a file, not a folder"}},
       serves(with_commit(weights, "c1")),
       "model.onnx",
       "",
       "could not create the folder {repo}/refs: ",
       {{"refs", "a file, not a folder"}, {"snapshots/c1/model.onnx", "weights"}},
       {std::string("GET ") + kResolve + "model.onnx"},
       "downloading model.onnx from acc/repo (7 B)\n"
       "downloaded model.onnx (7 B) from acc/repo in Ns\n"},
  };
}

class HubFetchTest : public ::testing::Test {
 protected:
  HubFetchTest() {
    fakes::clear_proxy_env(env_);
    env_.unset("HEMLAT_NO_PROGRESS");
    set_hub_address(server_.url());
  }
  ~HubFetchTest() override {
    set_hub_address(kDefaultHubAddress);
    set_hub_deadline_secs(kDefaultHubDeadlineSecs);
    detail::clear_cache_dir_override_for_tests();
  }

  std::vector<std::string> requests_since(std::size_t first) const {
    std::vector<std::string> seen;
    const auto all = server_.requests();
    for (std::size_t i = first; i < all.size(); ++i) {
      seen.push_back(all[i].method + " " + all[i].target);
    }
    return seen;
  }

  EnvGuard env_;
  FakeHttpServer server_;
};

TEST_F(HubFetchTest, CacheAndDownloadCases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir root;
    set_cache_dir_override(root.path().string());
    const fs::path repo_dir = repo_cache_dir(kRepo);
    for (const auto& [rel, content] : c.before) {
      if (content == kFolder) {
        fs::create_directories(repo_dir / rel);
      } else {
        root.write(fs::relative(repo_dir / rel, root.path()), content);
      }
    }
    server_.set_handler(c.hub ? c.hub : serves(FakeReply::text(500, "unexpected")));
    const std::size_t first = server_.requests().size();

    ProgressCapture capture(ProgressCapture::Kind::pipe);
    auto path = hub_fetch_file(kRepo, c.file);
    if (c.result.empty()) {
      ASSERT_FALSE(path) << path->string();
      std::string error = c.error;
      for (std::size_t at; (at = error.find("{repo}")) != std::string::npos;) error.replace(at, 6, repo_dir.string());
      EXPECT_NE(path.error().joined().find(error), std::string::npos) << path.error().joined();
    } else {
      ASSERT_TRUE(path) << path.error().joined();
      EXPECT_EQ(*path, repo_dir / c.result);
    }
    EXPECT_EQ(tree(repo_dir), c.after);
    EXPECT_EQ(requests_since(first), c.requests);
    EXPECT_EQ(testing::mask_durations(capture.take()), c.lines);
  }
}

TEST_F(HubFetchTest, AbsoluteFileThatExistsIsReturnedUnchanged) {
  TempDir root;
  set_cache_dir_override(root.path().string());
  const fs::path elsewhere = root.write("elsewhere/model.onnx", "x");
  auto path = hub_fetch_file(kRepo, elsewhere.string());
  ASSERT_TRUE(path) << path.error().joined();
  EXPECT_EQ(*path, elsewhere);
  EXPECT_TRUE(server_.requests().empty());
}

// Holds the size any file of this process may grow to at `bytes` (a write past it fails with
// EFBIG instead of raising SIGXFSZ) until it goes out of scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_signal_);
  }

 private:
  rlimit saved_{};
  void (*saved_signal_)(int) = SIG_DFL;
};

// A body larger than the length the reply states is stopped at that length: under a file size
// limit of the stated length, a downloader that wrote on would fail with "File too large"
// instead of the length error.
TEST_F(HubFetchTest, BodyPastItsStatedSizeIsNeverWritten) {
  const std::string packed_bomb = fakes::gzip_compress(std::string(16 << 20, '\0'));
  FakeReply bomb = gzip_bytes(packed_bomb);
  bomb.headers.emplace_back("X-Linked-Size", "1024");
  FakeReply plain = with_commit(FakeReply::text(200, std::string(1 << 20, 'p')), "c1");
  plain.headers.emplace_back("X-Linked-Size", "1024");
  // The size on the redirect only, as the hub serves large files.
  FakeReply cdn_bomb = FakeReply::text(200, packed_bomb);
  cdn_bomb.headers.emplace_back("Content-Encoding", "gzip");
  const struct {
    const char* name;
    std::function<FakeReply(const RecordedRequest&)> hub;
  } cases[] = {
      {"gzip body inflating to 16 MiB", serves(bomb)},
      {"plain body of 1 MiB", serves(plain)},
      {"redirect, then a gzip body inflating to 16 MiB",
       redirects({{"X-Repo-Commit", "c1"}, {"X-Linked-Size", "1024"}}, cdn_bomb)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    set_cache_dir_override(root.path().string());
    server_.set_handler(c.hub);
    ProgressCapture capture(ProgressCapture::Kind::pipe);
    Chained<fs::path> path = fs::path();
    {
      FileSizeLimit limit(1024);
      path = hub_fetch_file(kRepo, "model.onnx");
    }
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().joined(), "the reply states 1024 bytes for the file, but its body holds more");
    EXPECT_EQ(tree(repo_cache_dir(kRepo)), (Files{{"snapshots/c1", kFolder}}));
  }
}

TEST_F(HubFetchTest, DeadlineEndsAStalledDownloadWithoutPartialFile) {
  TempDir root;
  set_cache_dir_override(root.path().string());
  set_hub_deadline_secs(1);
  FakeReply stalled = with_commit(FakeReply::text(200, "weights"), "c1");
  stalled.cut_after = 2;
  stalled.stall = true;
  server_.reply_with(stalled);
  auto path = hub_fetch_file(kRepo, "model.onnx");
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().joined().find("1 second"), std::string::npos) << path.error().joined();
  // The snapshot folder stays; nothing is in it.
  EXPECT_EQ(tree(repo_cache_dir(kRepo)), (Files{{"snapshots/c1", kFolder}}));
}

// The report starts when the reply's head is in, not with the first byte of a late body.
TEST_F(HubFetchTest, ReportCountsFromTheReplysHead) {
  TempDir root;
  set_cache_dir_override(root.path().string());
  FakeReply late_body = with_commit(FakeReply::text(200, "weights"), "c1");
  late_body.body_delay = std::chrono::milliseconds(1100);
  server_.reply_with(late_body);
  ProgressCapture capture(ProgressCapture::Kind::pipe);
  auto path = hub_fetch_file(kRepo, "model.onnx");
  ASSERT_TRUE(path) << path.error().joined();
  const std::string lines = capture.take();
  EXPECT_TRUE(
      lines.starts_with("downloading model.onnx from acc/repo (7 B)\n"
                        "downloaded model.onnx (7 B) from acc/repo in "))
      << lines;
  EXPECT_EQ(lines.find(" in 0s"), std::string::npos) << lines;
}

TEST_F(HubFetchTest, DrawnIndicatorIsClearedWhetherTheDownloadWorksOrNot) {
  const struct {
    const char* name;
    FakeReply reply;
    bool ok;
    std::vector<std::string> screen;
  } cases[] = {
      {"known size", with_commit(FakeReply::text(200, "weights"), "c1"), true,
       {"downloaded model.onnx (7 B) from acc/repo in Ns"}},
      {"unknown size", [] {
         FakeReply r = with_commit(FakeReply::text(200, "weights"), "c1");
         r.chunked = true;
         return r;
       }(), true, {"downloaded model.onnx (7 B) from acc/repo in Ns"}},
      {"dropped mid-body", [] {
         FakeReply r = with_commit(FakeReply::text(200, "weights"), "c1");
         r.cut_after = 3;
         return r;
       }(), false, {}},
      {"dropped chunks", [] {
         FakeReply r = with_commit(FakeReply::text(200, "weights"), "c1");
         r.chunked = true;
         r.cut_after = 3;
         return r;
       }(), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    set_cache_dir_override(root.path().string());
    server_.reply_with(c.reply);
    ProgressCapture capture(ProgressCapture::Kind::terminal);
    auto path = hub_fetch_file(kRepo, "model.onnx");
    EXPECT_EQ(path.has_value(), c.ok);
    const std::string out = capture.take();
    EXPECT_NE(out.find("model.onnx"), std::string::npos) << "the indicator was drawn";
    EXPECT_EQ(testing::screen_after(testing::mask_durations(out)), c.screen);
  }
}

TEST(CommitFromHeaders, FirstUsableValue) {
  const struct {
    std::vector<std::string> values;
    std::optional<std::string> commit;
  } cases[] = {
      {{}, std::nullopt},        {{"0123abcd"}, "0123abcd"},
      {{"a\tb"}, "a\tb"},        {{""}, std::nullopt},
      {{"."}, std::nullopt},     {{".."}, std::nullopt},
      {{"../x"}, std::nullopt},  {{"a:b"}, std::nullopt},
      {{"a\\b"}, std::nullopt},  {{"caf\xC3\xA9"}, std::nullopt},
      {{"a\x7f"}, std::nullopt}, {{"..", "x/y", "good", "later"}, "good"},
      {{std::string(255, 'f')}, std::string(255, 'f')},
      {{std::string(256, 'f'), "short"}, "short"},
  };
  for (const auto& c : cases) {
    http::ResponseHead head;
    head.headers.push_back({"content-length", "1"});
    for (const auto& v : c.values) head.headers.push_back({"x-repo-commit", v});
    EXPECT_EQ(commit_from_headers(head), c.commit) << ::testing::PrintToString(c.values);
  }
}

// Runs the fetch tool and returns its exit code with what it wrote to standard output and error.
struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

ToolRun run_tool(const std::vector<std::string>& args, const fs::path& scratch) {
  std::string command = HEMLAT_HUB_FETCH_BINARY;
  for (const auto& a : args) command += " '" + a + "'";
  const fs::path out = scratch / "tool.out", err = scratch / "tool.err";
  command += " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

TEST_F(HubFetchTest, ToolPrintsPathOrErrorReport) {
  TempDir root, scratch;
  server_.set_handler([](const RecordedRequest& r) {
    return r.target.ends_with("/model.onnx") ? with_commit(FakeReply::text(200, "w"), "c9")
                                             : FakeReply::text(404, "");
  });
  const auto ok = run_tool({server_.url(), root.path().string(), kRepo, "model.onnx"}, scratch.path());
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, (root.path() / "models--acc--repo/snapshots/c9/model.onnx").string() + "\n");
  EXPECT_NE(ok.err.find("downloaded model.onnx (1 B) from acc/repo"), std::string::npos) << ok.err;

  const auto missing = run_tool(
      {server_.url(), root.path().string(), kRepo, "absent.json", "--deadline-secs", "5"}, scratch.path());
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("Error: ")) << missing.err;
  EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;
}

TEST_F(HubFetchTest, ToolHelpAndUnknownOptions) {
  TempDir root, scratch;
  server_.reply_with(with_commit(FakeReply::text(200, "w"), "c9"));
  const std::string hub = server_.url(), cache = root.path().string();
  const std::string usage =
      "usage: hemlat-hub-fetch HUB_ADDRESS CACHE_DIR REPO_ID FILE [--deadline-secs N]\n";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, usage, ""},
      {{hub, cache, kRepo, "model.onnx", "--help"}, 0, usage, ""},
      {{hub, cache, kRepo, "--bogus"}, 1, "", "Error: unknown option --bogus\n" + usage},
      {{"-x", hub, cache, kRepo}, 1, "", "Error: unknown option -x\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto run = run_tool(c.args, scratch.path());
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(root.path() / "models--acc--repo"));
}

}  // namespace
}  // namespace hemlat::hub
