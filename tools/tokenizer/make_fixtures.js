#!/usr/bin/env node
// Writes the four small tokenizer definitions used by the golden tests into
// tests/fixtures/tokenizer/. Everything is derived deterministically from the seed texts and
// tables below, so running it again gives byte-identical files.
//
//   node tools/tokenizer/make_fixtures.js [output_dir]
//
// The definitions are small on purpose but exercise the same component types as the real models:
//   qwen_bpe.json      byte-level BPE, Split regex + ByteLevel, NFC, chat added tokens
//   modernbert_bpe.json byte-level BPE, ByteLevel regex, [CLS] $A [SEP] $B [SEP] template, lstrip [MASK]
//   bert_wordpiece.json WordPiece, BertNormalizer, BertPreTokenizer, BertProcessing, padding
//   unigram_sp.json    Unigram with byte fallback, Precompiled charsmap + Replace, Metaspace
// and three that cover the remaining component types and options:
//   bpe_affixes.json   BPE with "##" prefix, "</w>" suffix, fused unknowns, whole-word lookup;
//                      NFKD/StripAccents/Lowercase/Strip; WhitespaceSplit/Punctuation/Digits; Roberta
//   wordlevel_splits.json WordLevel; NFKC; Split (string, regex, every behaviour, invert),
//                      CharDelimiterSplit, Whitespace; Sequence post-processor
//   sp_bpe_fallback.json BPE with byte fallback; NFD; Metaspace prepending at the first piece
//                      only, without splitting; fixed-length left padding
//   bytelevel_prefix.json byte-level BPE; Prepend; Digits in groups, Split "Contiguous", Metaspace
//                      never prepending, ByteLevel adding a leading blank
'use strict';

const fs = require('fs');
const path = require('path');

const outDir = process.argv[2] ||
  path.join(__dirname, '..', '..', 'tests', 'fixtures', 'tokenizer');

// ---------------------------------------------------------------------------------------------
// Byte-level alphabet: every byte gets a printable character; printable Latin-1 bytes keep their
// own, the others are moved to U+0100 upward in byte order.
function byteLevelAlphabet() {
  const keep = [];
  for (let b = 33; b <= 126; b++) keep.push(b);
  for (let b = 161; b <= 172; b++) keep.push(b);
  for (let b = 174; b <= 255; b++) keep.push(b);
  const map = new Array(256);
  let n = 0;
  for (let b = 0; b < 256; b++) {
    map[b] = keep.includes(b) ? String.fromCodePoint(b) : String.fromCodePoint(256 + n++);
  }
  return map;
}
const BYTE_CHAR = byteLevelAlphabet();

function toByteLevel(s) {
  return Array.from(Buffer.from(s, 'utf8'), (b) => BYTE_CHAR[b]).join('');
}

// A tiny BPE trainer: words are counted, the most frequent adjacent pair is merged (ties go to
// the pair that sorts first), `count` times. Returns the merges in order. `symbols` splits a word
// into its first symbols and `join` names the symbol a merge makes (both differ when pieces carry
// a continuing-subword prefix or an end-of-word suffix).
function trainMerges(words, count, symbols = (w) => Array.from(w), join = (a, b) => a + b) {
  const freq = new Map();
  for (const w of words) freq.set(w, (freq.get(w) || 0) + 1);
  const seqs = [...freq.entries()].map(([w, f]) => ({ syms: symbols(w), f }));
  const merges = [];
  for (let i = 0; i < count; i++) {
    const pairs = new Map();
    for (const { syms, f } of seqs) {
      for (let j = 0; j + 1 < syms.length; j++) {
        const key = syms[j] + '\u0000' + syms[j + 1];
        pairs.set(key, (pairs.get(key) || 0) + f);
      }
    }
    let best = null;
    for (const [key, f] of pairs) {
      if (best === null || f > best.f || (f === best.f && key < best.key)) best = { key, f };
    }
    if (best === null || best.f < 2) break;
    const [a, b] = best.key.split('\u0000');
    merges.push([a, b]);
    for (const s of seqs) {
      const out = [];
      for (let j = 0; j < s.syms.length; j++) {
        if (j + 1 < s.syms.length && s.syms[j] === a && s.syms[j + 1] === b) {
          out.push(join(a, b));
          j++;
        } else {
          out.push(s.syms[j]);
        }
      }
      s.syms = out;
    }
  }
  return merges;
}

// Splits a seed text the way a GPT-style byte-level pre-tokenizer roughly does (a word keeps its
// leading blank), then maps every piece to byte-level characters.
function byteLevelWords(text) {
  const pieces = text.match(/ ?\p{L}+| ?\p{N}| ?[^\s\p{L}\p{N}]+|\s+/gu) || [];
  return pieces.map(toByteLevel);
}

function byteLevelVocab(merges) {
  const vocab = {};
  let id = 0;
  for (let b = 0; b < 256; b++) vocab[BYTE_CHAR[b]] = id++;
  for (const [a, b] of merges) {
    if (!(a + b in vocab)) vocab[a + b] = id++;
  }
  return vocab;
}

function bpeModel(vocab, merges, affix) {
  return {
    type: 'BPE',
    dropout: null,
    unk_token: null,
    continuing_subword_prefix: affix,
    end_of_word_suffix: affix,
    fuse_unk: false,
    byte_fallback: false,
    ignore_merges: false,
    vocab,
    merges,
  };
}

function addedToken(id, content, special, opts = {}) {
  return {
    id,
    content,
    single_word: !!opts.single_word,
    lstrip: !!opts.lstrip,
    rstrip: !!opts.rstrip,
    normalized: opts.normalized === undefined ? !special : opts.normalized,
    special,
  };
}

const SEED_EN = [
  'The quick brown fox jumps over the lazy dog. The dog sleeps; the fox runs away!',
  'Hello world, hello there. Tokenizers split text into tokens and tokens into ids.',
  'She said: "it\'s what they\'re doing, and we\'ll see." THEY\'RE HERE, IT\'S TIME.',
  'Numbers like 12345 and 2024-12-31 appear in text; so do e-mail addresses and URLs.',
  'the the the and and and ing ing ing tion tion er er re re in in on on at at',
  'Café, naïve, résumé, über, señor, crème brûlée: accents everywhere.',
  'Tokenization of Unicode text: 東京 日本 中文 汉字 한국어 مرحبا بالعالم',
  'def main():\n    return 0\n\nif x == 1:\n\tprint("yes")\n',
].join('\n');

// ---------------------------------------------------------------------------------------------
// (a) Qwen-style chat model: Split regex with isolated pieces, then byte-level mapping.
const QWEN_PATTERN =
  "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

function qwenFixture() {
  const merges = trainMerges(byteLevelWords(SEED_EN), 160);
  const vocab = byteLevelVocab(merges);
  let next = Object.keys(vocab).length;
  const added = [
    addedToken(next++, '<|endoftext|>', true),
    addedToken(next++, '<|im_start|>', true),
    addedToken(next++, '<|im_end|>', true),
    addedToken(next++, '<think>', false, { normalized: false }),
    addedToken(next++, '</think>', false, { normalized: false }),
  ];
  const byteLevel = { type: 'ByteLevel', add_prefix_space: false, trim_offsets: false, use_regex: false };
  return {
    version: '1.0',
    truncation: null,
    padding: null,
    added_tokens: added,
    normalizer: { type: 'NFC' },
    pre_tokenizer: {
      type: 'Sequence',
      pretokenizers: [
        { type: 'Split', pattern: { Regex: QWEN_PATTERN }, behavior: 'Isolated', invert: false },
        byteLevel,
      ],
    },
    post_processor: byteLevel,
    decoder: byteLevel,
    // The older file form of merges: each one "left right" string; empty affixes.
    model: bpeModel(vocab, merges.map(([a, b]) => `${a} ${b}`), ''),
  };
}

// (b) ModernBERT-style encoder: byte-level BPE with the built-in regex and a pair template.
function modernBertFixture() {
  const merges = trainMerges(byteLevelWords(SEED_EN), 120);
  const vocab = byteLevelVocab(merges);
  let next = Object.keys(vocab).length;
  const added = [
    addedToken(next++, '[UNK]', true),
    addedToken(next++, '[CLS]', true),
    addedToken(next++, '[SEP]', true),
    addedToken(next++, '[PAD]', true),
    addedToken(next++, '[MASK]', true, { lstrip: true }),
    addedToken(next++, 'hemlat', false, { single_word: true }),
    addedToken(next++, '<rs>', false, { rstrip: true, normalized: false }),
  ];
  const ids = Object.fromEntries(added.map((t) => [t.content, t.id]));
  const special = (name) => ({ id: name, ids: [ids[name]], tokens: [name] });
  return {
    version: '1.0',
    truncation: null,
    padding: null,
    added_tokens: added,
    normalizer: { type: 'NFC' },
    pre_tokenizer: { type: 'ByteLevel', add_prefix_space: false, trim_offsets: true, use_regex: true },
    post_processor: {
      type: 'TemplateProcessing',
      single: [
        { SpecialToken: { id: '[CLS]', type_id: 0 } },
        { Sequence: { id: 'A', type_id: 0 } },
        { SpecialToken: { id: '[SEP]', type_id: 0 } },
      ],
      pair: [
        { SpecialToken: { id: '[CLS]', type_id: 0 } },
        { Sequence: { id: 'A', type_id: 0 } },
        { SpecialToken: { id: '[SEP]', type_id: 0 } },
        { Sequence: { id: 'B', type_id: 1 } },
        { SpecialToken: { id: '[SEP]', type_id: 1 } },
      ],
      special_tokens: { '[CLS]': special('[CLS]'), '[SEP]': special('[SEP]') },
    },
    decoder: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
    // The newer file form of merges: each one a [left, right] pair; affixes null.
    model: bpeModel(vocab, merges, null),
  };
}

// (c) BERT-style WordPiece with lower-casing, accent stripping and a padded length multiple.
function bertFixture() {
  const words = [
    'the', 'quick', 'brown', 'fox', 'jump', 'over', 'lazy', 'dog', 'hello', 'world', 'token',
    'un', 'believ', 'it', 'is', 'they', 're', 'cafe', 'naive', 'resume', 'uber', 'and', 'a', 'in',
    'tokyo', 'hemlat',
  ];
  const subwords = ['s', 'ed', 'ing', 'able', 'ize', 'ization', 'ly', 'er', 'est', 'aff'];
  const cjk = ['中', '文', '東', '京', '日', '本'];
  const punct = Array.from('.,!?\'"-:;()[]{}<>/\\@#$%&*+=_~`|^');
  const vocabList = ['[PAD]', '[UNK]', '[CLS]', '[SEP]', '[MASK]'];
  const push = (t) => { if (!vocabList.includes(t)) vocabList.push(t); };
  for (const c of 'abcdefghijklmnopqrstuvwxyz0123456789') push(c);
  for (const c of 'abcdefghijklmnopqrstuvwxyz0123456789') push('##' + c);
  words.forEach(push);
  subwords.forEach((s) => push('##' + s));
  cjk.forEach(push);
  punct.forEach(push);
  const vocab = Object.fromEntries(vocabList.map((t, i) => [t, i]));
  const added = ['[PAD]', '[UNK]', '[CLS]', '[SEP]', '[MASK]'].map((t) => addedToken(vocab[t], t, true));
  return {
    version: '1.0',
    truncation: null,
    padding: {
      strategy: 'BatchLongest',
      direction: 'Right',
      pad_to_multiple_of: 8,
      pad_id: vocab['[PAD]'],
      pad_type_id: 0,
      pad_token: '[PAD]',
    },
    added_tokens: added,
    normalizer: {
      type: 'BertNormalizer',
      clean_text: true,
      handle_chinese_chars: true,
      strip_accents: null,
      lowercase: true,
    },
    pre_tokenizer: { type: 'BertPreTokenizer' },
    post_processor: {
      type: 'BertProcessing',
      sep: ['[SEP]', vocab['[SEP]']],
      cls: ['[CLS]', vocab['[CLS]']],
    },
    decoder: { type: 'WordPiece', prefix: '##', cleanup: true },
    model: {
      type: 'WordPiece',
      unk_token: '[UNK]',
      continuing_subword_prefix: '##',
      max_input_chars_per_word: 24,
      vocab,
    },
  };
}

// ---------------------------------------------------------------------------------------------
// (d) SentencePiece-style Unigram. Its normalizer is a precompiled character map: a little-endian
// u32 giving the byte size of a double-array trie, the trie's u32 units, then the replacement
// strings, each ended by a NUL byte. A trie key is the UTF-8 text to replace; its value is the
// offset of the replacement in the string block.
const CHARSMAP = [
  ['\u00a0', ' '], // no-break space
  ['\u3000', ' '], // ideographic space
  ['\t', ' '],
  ['\n', ' '],
  ['\r', ' '],
  ['\ufb01', 'fi'], // ligature
  ['\u2122', 'TM'],
  ['\u2026', '...'],
  ['\u2460', '1'], // circled digit one
  ['\u2461', '2'],
  ['\uff21', 'A'], // full-width letters
  ['\uff42', 'b'],
  ['\uff10', '0'],
  ['\uff76', '\u30ab'], // half-width katakana ka
  ['e\u0301', '\u00e9'], // a decomposed accent composes
  ['\u200b', ''], // zero-width space disappears
  ['\u200d', ''], // zero-width joiner disappears
  ['\u2019', "'"],
  ['\u201c', '"'],
  ['\u201d', '"'],
];

// Builds the double array. Each node gets a base position; the child reached by byte c sits at
// base ^ c and the node's own value (when a key ends there) at base ^ 0. A unit holds:
//   bits 0-7 its label, bit 8 "has a value", bits 10-31 the offset (node position ^ base);
// a value unit has bit 31 set and the value in bits 0-30.
function buildCharsmap(pairs) {
  const sorted = [...pairs].sort((x, y) => Buffer.compare(Buffer.from(x[0]), Buffer.from(y[0])));
  let strings = Buffer.alloc(0);
  const root = { children: new Map(), value: null };
  for (const [key, repl] of sorted) {
    const value = strings.length;
    strings = Buffer.concat([strings, Buffer.from(repl, 'utf8'), Buffer.from([0])]);
    let node = root;
    for (const b of Buffer.from(key, 'utf8')) {
      if (!node.children.has(b)) node.children.set(b, { children: new Map(), value: null });
      node = node.children.get(b);
    }
    node.value = value;
  }
  const units = [];
  const used = new Set();
  const bases = new Set();
  const ensure = (n) => { while (units.length < n) units.push(0); };
  const place = (node, pos) => {
    const labels = [...node.children.keys()];
    if (node.value !== null) labels.push(0);
    let base = 256;
    for (;; base++) {
      if (bases.has(base) || (base ^ pos) >= (1 << 21)) continue;
      if (labels.every((c) => !used.has(base ^ c))) break;
    }
    bases.add(base);
    labels.forEach((c) => used.add(base ^ c));
    // Every byte looked up from this node must land inside the array.
    ensure((base | 0xff) + 1);
    const offset = base ^ pos;
    units[pos] = (units[pos] | (offset << 10) | (node.value !== null ? 1 << 8 : 0)) >>> 0;
    if (node.value !== null) units[base] = (0x80000000 | node.value) >>> 0;
    for (const [c, child] of node.children) {
      units[base ^ c] = c;
      place(child, base ^ c);
    }
  };
  used.add(0);
  ensure(1);
  place(root, 0);
  const trie = Buffer.alloc(units.length * 4);
  units.forEach((u, i) => trie.writeUInt32LE(u >>> 0, i * 4));
  const head = Buffer.alloc(4);
  head.writeUInt32LE(trie.length, 0);
  return Buffer.concat([head, trie, strings]).toString('base64');
}

function unigramFixture() {
  const pieces = [
    ['\u2581', -2.5], ['\u2581the', -3.0], ['\u2581a', -3.2], ['\u2581hello', -4.0], ['hello', -5.0],
    ['\u2581world', -4.2], ['\u2581un', -4.5], ['believ', -6.0], ['able', -5.5], ['ing', -4.8],
    ['\u2581fi', -6.5], ['fi', -6.0], ['\u2581TM', -7.0], ['\u2581token', -5.0], ['izer', -5.8],
    ['s', -3.5], ['ed', -4.0], ['er', -4.1], ['\u00e9', -6.0], ['\u2581caf', -7.5], ['\u30ab', -8.0],
    ['\u2581\u6771\u4eac', -8.0], ['...', -6.0], ['.', -3.0], [',', -3.1], ['!', -4.0], ["'", -4.5],
    ['"', -5.0], ['\u2581new', -5.5], ['\u2581york', -6.5], ['\u2581quick', -6.0], ['\u2581brown', -6.0],
  ];
  const letters = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
  letters.split('').forEach((c, i) => pieces.push([c, -9.0 - i / 100]));
  const vocab = [['<unk>', 0.0], ['<s>', 0.0], ['</s>', 0.0]];
  for (let b = 0; b < 256; b++) {
    vocab.push([`<0x${b.toString(16).toUpperCase().padStart(2, '0')}>`, 0.0]);
  }
  const seen = new Set(vocab.map((v) => v[0]));
  for (const p of pieces) if (!seen.has(p[0])) { seen.add(p[0]); vocab.push(p); }
  const added = [addedToken(0, '<unk>', true), addedToken(1, '<s>', true), addedToken(2, '</s>', true)];
  const special = (name, id) => ({ id: name, ids: [id], tokens: [name] });
  return {
    version: '1.0',
    truncation: { direction: 'Right', max_length: 40, strategy: 'LongestFirst', stride: 0 },
    padding: null,
    added_tokens: added,
    normalizer: {
      type: 'Sequence',
      normalizers: [
        { type: 'Precompiled', precompiled_charsmap: buildCharsmap(CHARSMAP) },
        { type: 'Replace', pattern: { Regex: ' {2,}' }, content: ' ' },
      ],
    },
    pre_tokenizer: { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'always', split: true },
    post_processor: {
      type: 'TemplateProcessing',
      single: [{ Sequence: { id: 'A', type_id: 0 } }, { SpecialToken: { id: '</s>', type_id: 0 } }],
      pair: [
        { Sequence: { id: 'A', type_id: 0 } },
        { SpecialToken: { id: '</s>', type_id: 0 } },
        { Sequence: { id: 'B', type_id: 1 } },
        { SpecialToken: { id: '</s>', type_id: 1 } },
      ],
      special_tokens: { '</s>': special('</s>', 2) },
    },
    decoder: { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'always', split: true },
    model: { type: 'Unigram', unk_id: 0, vocab, byte_fallback: true },
  };
}

fs.mkdirSync(outDir, { recursive: true });
// ---------------------------------------------------------------------------------------------
// Three more definitions that put the remaining component types and options next to the
// reference: BPE affixes, unknown-token fusing and whole-word lookup; WordLevel with the simpler
// splitters; a SentencePiece-style BPE with byte fallback.
const SEED_WORDS = SEED_EN.toLowerCase().normalize('NFKD').replace(/\p{M}/gu, '').match(/[a-z]+/g);

function affixBpeFixture() {
  const letters = 'abcdefghijklmnopqrstuvwxyz';
  const symbols = (w) => Array.from(w, (c, i) => (i > 0 ? '##' : '') + c + (i === w.length - 1 ? '</w>' : ''));
  const join = (a, b) => a + b.slice(2);
  const merges = trainMerges(SEED_WORDS, 150, symbols, join);
  const vocabList = ['<s>', '<pad>', '</s>', '<unk>'];
  for (const c of letters + '0123456789') {
    vocabList.push(c, '##' + c, c + '</w>', '##' + c + '</w>');
  }
  for (const c of '.,!?;:\'"()[]-') vocabList.push(c + '</w>');
  for (const [a, b] of merges) vocabList.push(join(a, b));
  // Whole words reached only through the merge-free lookup.
  vocabList.push('zebra</w>', 'qwerty', 'qwerty</w>');
  const vocab = {};
  for (const t of vocabList) if (!(t in vocab)) vocab[t] = Object.keys(vocab).length;
  const added = ['<s>', '<pad>', '</s>', '<unk>'].map((t) => addedToken(vocab[t], t, true));
  added.push(addedToken(Object.keys(vocab).length, '<mask>', true, { lstrip: true }));
  return {
    version: '1.0',
    truncation: null,
    padding: null,
    added_tokens: added,
    normalizer: {
      type: 'Sequence',
      normalizers: [
        { type: 'NFKD' },
        { type: 'StripAccents' },
        { type: 'Lowercase' },
        { type: 'Strip', strip_left: true, strip_right: true },
        { type: 'Replace', pattern: { String: '``' }, content: '"' },
      ],
    },
    pre_tokenizer: {
      type: 'Sequence',
      pretokenizers: [
        { type: 'WhitespaceSplit' },
        { type: 'Punctuation', behavior: 'Isolated' },
        { type: 'Digits', individual_digits: true },
      ],
    },
    post_processor: {
      type: 'RobertaProcessing',
      sep: ['</s>', vocab['</s>']],
      cls: ['<s>', vocab['<s>']],
      trim_offsets: true,
      add_prefix_space: false,
    },
    decoder: null,
    model: {
      type: 'BPE',
      dropout: null,
      unk_token: '<unk>',
      continuing_subword_prefix: '##',
      end_of_word_suffix: '</w>',
      fuse_unk: true,
      byte_fallback: false,
      ignore_merges: true,
      vocab,
      merges: merges.map(([a, b]) => `${a} ${b}`),
    },
  };
}

function wordLevelFixture() {
  const words = [...new Set(SEED_WORDS)].sort();
  const vocabList = ['[UNK]', '[EOS]', ...words, ...Array.from('.,!?;:\'"()[]-_/'), '0', '1', '2', '12', '2024'];
  const vocab = Object.fromEntries(vocabList.map((t, i) => [t, i]));
  const special = (name) => ({ id: name, ids: [vocab[name]], tokens: [name] });
  return {
    version: '1.0',
    truncation: null,
    padding: null,
    added_tokens: [addedToken(0, '[UNK]', true), addedToken(1, '[EOS]', true)],
    normalizer: {
      type: 'Sequence',
      normalizers: [
        { type: 'NFKC' },
        { type: 'Replace', pattern: { Regex: '\\s+' }, content: ' ' },
        { type: 'Lowercase' },
      ],
    },
    pre_tokenizer: {
      type: 'Sequence',
      pretokenizers: [
        { type: 'Split', pattern: { String: '-' }, behavior: 'MergedWithPrevious', invert: false },
        { type: 'CharDelimiterSplit', delimiter: '_' },
        { type: 'Split', pattern: { Regex: '\\d+' }, behavior: 'Isolated', invert: false },
        { type: 'Split', pattern: { Regex: '[a-z]+' }, behavior: 'Removed', invert: true },
        { type: 'Split', pattern: { String: '/' }, behavior: 'MergedWithNext', invert: false },
        { type: 'Punctuation', behavior: 'Contiguous' },
        { type: 'Whitespace' },
      ],
    },
    post_processor: {
      type: 'Sequence',
      processors: [
        { type: 'ByteLevel', add_prefix_space: false, trim_offsets: true, use_regex: true },
        {
          type: 'TemplateProcessing',
          single: [{ Sequence: { id: 'A', type_id: 0 } }, { SpecialToken: { id: '[EOS]', type_id: 0 } }],
          pair: [
            { Sequence: { id: 'A', type_id: 0 } },
            { SpecialToken: { id: '[EOS]', type_id: 0 } },
            { Sequence: { id: 'B', type_id: 1 } },
            { SpecialToken: { id: '[EOS]', type_id: 1 } },
          ],
          special_tokens: { '[EOS]': special('[EOS]') },
        },
      ],
    },
    decoder: null,
    model: { type: 'WordLevel', vocab, unk_token: '[UNK]' },
  };
}

function spBpeFixture() {
  const lines = SEED_EN.split('\n').map((l) => '\u2581' + l.normalize('NFD').replace(/ /g, '\u2581'));
  const merges = trainMerges(lines, 140);
  const vocabList = ['<unk>', '<s>', '</s>'];
  for (let b = 0; b < 256; b++) vocabList.push(`<0x${b.toString(16).toUpperCase().padStart(2, '0')}>`);
  for (const l of lines) for (const c of l) vocabList.push(c);
  for (const [a, b] of merges) vocabList.push(a + b);
  const vocab = {};
  for (const t of vocabList) if (!(t in vocab)) vocab[t] = Object.keys(vocab).length;
  return {
    version: '1.0',
    truncation: null,
    padding: { strategy: { Fixed: 12 }, direction: 'Left', pad_to_multiple_of: null, pad_id: 0, pad_type_id: 0, pad_token: '<unk>' },
    added_tokens: ['<unk>', '<s>', '</s>'].map((t) => addedToken(vocab[t], t, true)),
    normalizer: { type: 'NFD' },
    pre_tokenizer: { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'first', split: false },
    post_processor: {
      type: 'TemplateProcessing',
      single: [{ SpecialToken: { id: '<s>', type_id: 0 } }, { Sequence: { id: 'A', type_id: 0 } }],
      pair: [
        { SpecialToken: { id: '<s>', type_id: 0 } },
        { Sequence: { id: 'A', type_id: 0 } },
        { SpecialToken: { id: '<s>', type_id: 1 } },
        { Sequence: { id: 'B', type_id: 1 } },
      ],
      special_tokens: { '<s>': { id: '<s>', ids: [vocab['<s>']], tokens: ['<s>'] } },
    },
    decoder: null,
    model: {
      type: 'BPE',
      dropout: null,
      unk_token: '<unk>',
      continuing_subword_prefix: null,
      end_of_word_suffix: null,
      fuse_unk: true,
      byte_fallback: true,
      ignore_merges: false,
      vocab,
      merges,
    },
  };
}

// Byte-level BPE behind a chain of the remaining splitter settings: digit groups, contiguous
// string splits, Metaspace that never prepends, ByteLevel that adds a leading blank; a Prepend
// normalizer in front.
function byteLevelPrefixFixture() {
  const merges = trainMerges(byteLevelWords(SEED_EN.toLowerCase()), 100);
  const vocab = byteLevelVocab(merges);
  return {
    version: '1.0',
    truncation: null,
    padding: null,
    added_tokens: [addedToken(Object.keys(vocab).length, '<|sep|>', true)],
    normalizer: {
      type: 'Sequence',
      normalizers: [{ type: 'Prepend', prepend: '>' }, { type: 'Lowercase' }],
    },
    pre_tokenizer: {
      type: 'Sequence',
      pretokenizers: [
        { type: 'Digits', individual_digits: false },
        { type: 'Split', pattern: { String: '-' }, behavior: 'Contiguous', invert: false },
        { type: 'Metaspace', replacement: '_', prepend_scheme: 'never', split: true },
        { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
      ],
    },
    post_processor: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: false, use_regex: true },
    decoder: null,
    model: bpeModel(vocab, merges, null),
  };
}

const fixtures = {
  'qwen_bpe.json': qwenFixture(),
  'modernbert_bpe.json': modernBertFixture(),
  'bert_wordpiece.json': bertFixture(),
  'unigram_sp.json': unigramFixture(),
  'bpe_affixes.json': affixBpeFixture(),
  'wordlevel_splits.json': wordLevelFixture(),
  'sp_bpe_fallback.json': spBpeFixture(),
  'bytelevel_prefix.json': byteLevelPrefixFixture(),
};
for (const [name, def] of Object.entries(fixtures)) {
  fs.writeFileSync(path.join(outDir, name), JSON.stringify(def, null, 1) + '\n');
}
module.exports = { buildCharsmap };
