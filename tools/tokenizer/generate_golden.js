#!/usr/bin/env node
// Runs the reference tokenizer library over a corpus and writes the expected encodings.
//
//   node tools/tokenizer/generate_golden.js DEFINITION CORPUS OUTPUT
//
// CORPUS holds JSON lines {"text", "pair"?, "add_special_tokens"? (default true), "truncation"?:
// {"max_length", "strategy"? ("longest_first" | "only_first" | "only_second"), "direction"?
// ("right" | "left"), "stride"?}}. OUTPUT gets one line per input, in the form hemlat-tokenize
// writes: {"attention_mask":[...],"ids":[...],"type_ids":[...]} or {"error":"..."}.
//
// The reference aborts its whole process on some truncation settings instead of returning an
// error, so the corpus is encoded in a child process; when the child dies, the input it was on
// gets {"error":"reference aborted"} and a new child goes on with the rest.
'use strict';

const fs = require('fs');
const { spawnSync } = require('child_process');

const STRATEGIES = { longest_first: 'LongestFirst', only_first: 'OnlyFirst', only_second: 'OnlySecond' };
// The binding takes strategies in their definition-file spelling and directions in lower case.
const DIRECTIONS = { right: 'right', left: 'left' };

function usage() {
  process.stderr.write('usage: generate_golden.js DEFINITION CORPUS OUTPUT\n');
  process.exit(2);
}

function errorMessage(e) {
  return String(e && e.message !== undefined ? e.message : e);
}

// Our JSON writer sorts keys; JSON.stringify keeps insertion order, so build objects sorted.
function encodingLine(enc) {
  return JSON.stringify({
    attention_mask: enc.getAttentionMask(),
    ids: enc.getIds(),
    type_ids: enc.getTypeIds(),
  });
}

async function encodeOne(tok, defaultTruncation, input) {
  const trunc = input.truncation;
  try {
    if (trunc) {
      const strategy = STRATEGIES[trunc.strategy || 'longest_first'];
      const direction = DIRECTIONS[trunc.direction || 'right'];
      if (!strategy || !direction) throw new Error('bad truncation in corpus line');
      tok.setTruncation(trunc.max_length, { strategy, direction, stride: trunc.stride || 0 });
    }
    const opts = { addSpecialTokens: input.add_special_tokens !== false };
    const pair = input.pair === undefined ? null : input.pair;
    return encodingLine(await tok.encode(input.text, pair, opts));
  } catch (e) {
    return JSON.stringify({ error: errorMessage(e) });
  } finally {
    if (trunc) restoreTruncation(tok, defaultTruncation);
  }
}

function restoreTruncation(tok, t) {
  if (!t) {
    tok.disableTruncation();
    return;
  }
  tok.setTruncation(t.max_length, {
    strategy: t.strategy,
    direction: t.direction.toLowerCase(),
    stride: t.stride,
  });
}

// Child: encodes every line of stdin, writing each result as soon as it is known.
async function worker(definition) {
  const { Tokenizer } = require('@anush008/tokenizers');
  const tok = Tokenizer.fromFile(definition);
  const defaultTruncation = JSON.parse(fs.readFileSync(definition, 'utf8')).truncation || null;
  const lines = fs.readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
  for (const line of lines) {
    fs.writeSync(1, (await encodeOne(tok, defaultTruncation, JSON.parse(line))) + '\n');
  }
}

function parent(definition, corpus, output) {
  const lines = fs.readFileSync(corpus, 'utf8').split('\n').filter((l) => l.length > 0);
  lines.forEach((l, i) => {
    try {
      JSON.parse(l);
    } catch (e) {
      throw new Error(`${corpus}:${i + 1}: ${errorMessage(e)}`);
    }
  });
  const out = [];
  while (out.length < lines.length) {
    const rest = lines.slice(out.length);
    const r = spawnSync(process.execPath, [__filename, '--worker', definition], {
      input: rest.join('\n') + '\n',
      maxBuffer: 1 << 30,
      encoding: 'utf8',
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    const got = r.stdout.split('\n').filter((l) => l.length > 0);
    out.push(...got);
    if (r.status === 0 && got.length === rest.length) break;
    if (r.status === 0) throw new Error('worker stopped early without an error');
    if (r.signal === null) throw new Error(`worker failed: ${r.stderr}`);
    // The child died on the input after the last one it answered.
    const failed = lines[out.length];
    process.stderr.write(`reference aborted on ${failed}\n`);
    out.push(JSON.stringify({ error: 'reference aborted' }));
  }
  fs.writeFileSync(output, out.join('\n') + '\n');
}

if (process.argv[2] === '--worker') {
  worker(process.argv[3]).catch((e) => {
    process.stderr.write(errorMessage(e) + '\n');
    process.exit(1);
  });
} else {
  if (process.argv.length !== 5) usage();
  parent(process.argv[2], process.argv[3], process.argv[4]);
}
