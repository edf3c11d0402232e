// Where model files live on disk: the model hub's cache layout.
//
// Under the cache root, a repository's files live in "models--" + the repository id with every "/"
// replaced by "--"; that folder holds "refs/main" (the commit id the files were last fetched for)
// and "snapshots/<commit>/<file path>".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hemlat::hub {

// Sets the process-wide cache root (the --cache-dir value). An empty text changes nothing; any
// other text replaces an earlier override. Thread-safe.
void set_cache_dir_override(std::string_view dir);

// The repository's folder under the cache root. The root is, first match wins: the override;
// HEMLAT_CACHE_DIR when set and not empty (used as is); HF_HOME/hub when HF_HOME is set and not
// empty; HOME/.cache/huggingface/hub when HOME is set (even empty); ./.cache/huggingface/hub.
// Creates nothing, never fails. Thread-safe.
std::filesystem::path repo_cache_dir(std::string_view repo_id);

// The commit id recorded in the repository's refs/main, trimmed of white space at both ends;
// none when the file is missing, unreadable, not UTF-8, or blank.
std::optional<std::string> read_cached_commit(std::string_view repo_id);

namespace detail {
// Clears the override; only for tests that need a process without one.
void clear_cache_dir_override_for_tests();
}  // namespace detail

}  // namespace hemlat::hub
