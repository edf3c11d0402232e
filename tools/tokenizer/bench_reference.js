#!/usr/bin/env node
// The reference library's speed on the benchmark corpus: tokens per second on one thread,
// special tokens added, for comparison with bench/tokenizer_bench.cc.
//
//   node tools/tokenizer/bench_reference.js [DEFINITION] [CORPUS]
//
// Two figures: the whole corpus as one batch with the library's thread pool held to one thread
// (its fastest single-threaded path), and one awaited call per text (which adds the binding's
// per-call cost). Each is given per wall second and per CPU second (the process's user and
// system time, all threads); CPU time over wall time shows that one core was used.
'use strict';

// Both must be set before the library starts its thread pool.
process.env.RAYON_NUM_THREADS = '1';
process.env.TOKENIZERS_PARALLELISM = 'false';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { Tokenizer } = require('@anush008/tokenizers');

const deps = process.env.HEMLAT_DEPS_DIR || path.join(os.homedir(), '.cache', 'hemlat-deps');
const definition = process.argv[2] || path.join(deps, 'tokenizer-qwen3-3.7.2', 'tokenizer.json');
const corpus = process.argv[3] ||
  path.join(__dirname, '..', '..', 'tests', 'fixtures', 'tokenizer', 'bench_corpus.jsonl');
const MIN_SECONDS = 3;

const texts = fs.readFileSync(corpus, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l).text);
const tok = Tokenizer.fromFile(definition);

async function measure(name, pass) {
  await pass(); // warm-up: fills the word cache as our benchmark's first iterations do
  let tokens = 0;
  let passes = 0;
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  let seconds = 0;
  while (seconds < MIN_SECONDS) {
    tokens += await pass();
    passes++;
    seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  }
  const cpu = process.cpuUsage(cpu0);
  const cpuSeconds = (cpu.user + cpu.system) / 1e6;
  // Per CPU second too: on a busy machine wall time includes waits for the core.
  console.log(`${name}: ${(tokens / seconds / 1e6).toFixed(3)} M tokens/s, ` +
    `${(tokens / cpuSeconds / 1e6).toFixed(3)} M tokens per CPU second ` +
    `(${passes} passes of ${texts.length} texts, ${tokens / passes} tokens each; ` +
    `cpu/wall ${(cpuSeconds / seconds).toFixed(2)})`);
}

(async () => {
  console.log(`reference library on ${path.basename(corpus)} with ${definition}`);
  await measure('batch, 1 thread', async () => {
    const encs = await tok.encodeBatch(texts, { addSpecialTokens: true });
    return encs.reduce((n, e) => n + e.getLength(), 0);
  });
  await measure('one call per text', async () => {
    let n = 0;
    for (const t of texts) n += (await tok.encode(t, null, { addSpecialTokens: true })).getLength();
    return n;
  });
})();
