#!/usr/bin/env bash
# Rebuilds the tokenizer fixtures, the corpora and every golden file from the reference library.
# Needs scripts/bootstrap to have run (the reference library and the Qwen3 definition).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
fixtures="$root/tests/fixtures/tokenizer"
deps="${HEMLAT_DEPS_DIR:-$HOME/.cache/hemlat-deps}"
node "$root/tools/tokenizer/make_fixtures.js" "$fixtures"
node "$root/tools/tokenizer/make_corpus.js" "$fixtures"
mkdir -p "$fixtures/golden"
for def in qwen_bpe modernbert_bpe bert_wordpiece unigram_sp bpe_affixes wordlevel_splits sp_bpe_fallback bytelevel_prefix; do
  node "$root/tools/tokenizer/generate_golden.js" "$fixtures/$def.json" "$fixtures/corpus.jsonl" "$fixtures/golden/$def.jsonl"
done
node "$root/tools/tokenizer/generate_golden.js" "$deps/tokenizer-qwen3-3.7.2/tokenizer.json" \
  "$fixtures/corpus.jsonl" "$fixtures/golden/qwen3.jsonl"
