#include <gtest/gtest.h>

#include "hub/cache.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace hemlat::hub {
namespace {

using hemlat::testing::EnvGuard;
using hemlat::testing::TempDir;

class CacheDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::clear_cache_dir_override_for_tests();
    env_.unset("HEMLAT_CACHE_DIR");
    env_.unset("HF_HOME");
    env_.unset("HOME");
  }
  void TearDown() override { detail::clear_cache_dir_override_for_tests(); }
  EnvGuard env_;
};

TEST_F(CacheDirTest, RootChoice) {
  EXPECT_EQ(repo_cache_dir("a/b/c"), "./.cache/huggingface/hub/models--a--b--c");
  env_.set("HOME", "");
  EXPECT_EQ(repo_cache_dir("x/y"), ".cache/huggingface/hub/models--x--y");
  env_.set("HOME", "/home/u");
  EXPECT_EQ(repo_cache_dir("x/y"), "/home/u/.cache/huggingface/hub/models--x--y");
  env_.set("HF_HOME", "/hf");
  env_.set("HEMLAT_CACHE_DIR", "");
  EXPECT_EQ(repo_cache_dir("x/y"), "/hf/hub/models--x--y");
  env_.set("HEMLAT_CACHE_DIR", "/cache");
  EXPECT_EQ(repo_cache_dir("Veskora/pell-onnx-fp16"), "/cache/models--Veskora--pell-onnx-fp16");
  set_cache_dir_override("/first");
  set_cache_dir_override("/second");
  set_cache_dir_override("");
  EXPECT_EQ(repo_cache_dir("x/y"), "/second/models--x--y");
}

TEST_F(CacheDirTest, InvalidUtf8VariableCountsAsUnset) {
  env_.set("HEMLAT_CACHE_DIR", "/bad\xff");
  env_.set("HF_HOME", "/hf");
  EXPECT_EQ(repo_cache_dir("x/y"), "/hf/hub/models--x--y");
}

TEST_F(CacheDirTest, CachedCommit) {
  TempDir dir;
  set_cache_dir_override(dir.path().string());
  EXPECT_EQ(read_cached_commit("o/r"), std::nullopt);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"abc123\n", "abc123"},
      {"  abc123 \t", "abc123"},
      {"\xc2\xa0" "abc\xe3\x80\x80", "abc"},
      {" \n\t ", std::nullopt},
      {"ab\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [content, want] : cases) {
    dir.write("models--o--r/refs/main", content);
    EXPECT_EQ(read_cached_commit("o/r"), want) << content;
  }
}

}  // namespace
}  // namespace hemlat::hub
