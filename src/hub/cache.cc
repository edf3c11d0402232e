/*
 * Works out a repository's cache folder and reads the commit recorded in it. A process-wide
 * override, written under an exclusive lock, wins over the environment, which repo_cache_dir reads
 * under a shared lock on every call. read_cached_commit builds on that folder to read refs/main.
 */
#include "hub/cache.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "core/utf8.h"

namespace hemlat::hub {
namespace {

std::shared_mutex g_override_mutex;
std::optional<std::filesystem::path> g_override;  // guarded by g_override_mutex

// An environment variable as text; unset or not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

void set_cache_dir_override(std::string_view dir) {
  if (dir.empty()) return;
  std::unique_lock lock(g_override_mutex);
  g_override = std::filesystem::path(std::string(dir));
}

void detail::clear_cache_dir_override_for_tests() {
  std::unique_lock lock(g_override_mutex);
  g_override.reset();
}

// Every "/" becomes "--": "org/model" gives "models--org--model", and "a/b/c" gives
// "models--a--b--c".
std::filesystem::path repo_cache_dir(std::string_view repo_id) {
  std::string folder = "models--";
  for (char c : repo_id) {
    if (c == '/')
      folder += "--";
    else
      folder += c;
  }
  std::filesystem::path root;
  {
    std::shared_lock lock(g_override_mutex);
    // Read on each call, so a change to the environment between calls takes effect.
    auto cache_dir = env_text("HEMLAT_CACHE_DIR");
    auto hf_home = env_text("HF_HOME");
    auto home = env_text("HOME");
    if (g_override) {
      root = *g_override;
    } else if (cache_dir && !cache_dir->empty()) {
      root = *cache_dir;
    } else if (hf_home && !hf_home->empty()) {
      root = std::filesystem::path(*hf_home) / "hub";
    } else if (home) {
      root = std::filesystem::path(*home) / ".cache/huggingface/hub";
    } else {
      root = std::filesystem::path(".") / ".cache/huggingface/hub";
    }
  }
  return root / folder;
}

std::optional<std::string> read_cached_commit(std::string_view repo_id) {
  std::ifstream in(repo_cache_dir(repo_id) / "refs" / "main", std::ios::binary);
  if (!in) return std::nullopt;
  // Reads the whole file as bytes; reaching its end is normal, and only in.bad() below counts as a
  // read failure.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(content)) return std::nullopt;
  std::string trimmed(trim_unicode_whitespace(content));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace hemlat::hub
