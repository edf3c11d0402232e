#!/usr/bin/env node
// Writes the golden-test corpus and the benchmark corpus into tests/fixtures/tokenizer/.
// Both are deterministic: running it again gives byte-identical files.
//
//   node tools/tokenizer/make_corpus.js [output_dir]
//
// corpus.jsonl: a few hundred hard inputs for exactness (blank runs, accents in both forms,
// scripts, emoji sequences, added tokens in and around text, long words, digit runs, pairs and
// truncation settings). bench_corpus.jsonl: a larger mixed text for speed figures.
'use strict';

const fs = require('fs');
const path = require('path');

const outDir = process.argv[2] ||
  path.join(__dirname, '..', '..', 'tests', 'fixtures', 'tokenizer');

const TEXTS = [
  // Empty and blank-only inputs.
  '', ' ', '  ', '   ', '\t', '\n', '\r\n', ' \t\n ', '\n\n\n', '\t\t', '\u00a0', '\u3000', ' \u00a0 ',
  // Leading and trailing blanks.
  ' hello', 'hello ', '  hello  world  ', '\thello\tworld\t', '\nhello\n', 'hello\n\nworld', 'a  b   c    d',
  'trailing newline\n', 'x \n y', 'line one\r\nline two\r\n',
  // Plain prose and casing.
  'Hello world', 'Hello world!', 'The quick brown fox jumps over the lazy dog.',
  'THE QUICK BROWN FOX', 'tHe QuIcK bRoWn', 'hello, world. how are you?',
  'Tokenizers split text into tokens and tokens into ids.',
  // Contractions in every case.
  "it's", "IT'S", "they're here", "THEY'RE HERE", "we'll", "WE'LL", "I'm", "I'M", "you've", "YOU'VE",
  "he'd", "HE'D", "don't", "DON'T", "can't stop", "rock 'n' roll", "'s", "'S'", "O'Neil's", "''quoted''",
  // Accents, composed and decomposed.
  'café', 'cafe\u0301', 'naïve', 'nai\u0308ve', 'résumé', 're\u0301sume\u0301', 'Über', 'U\u0308ber',
  'señor', 'sen\u0303or', 'crème brûlée', 'Å', 'A\u030a', '\u212b', 'ﬁne ﬂow', 'Ａｂｃ１２３',
  'e\u0301\u0301', '\u0301alone', 'x\u0327\u0301',
  // CJK and other scripts.
  '東京', '日本語のテキスト', '中文汉字', '한국어 텍스트', 'ｶﾀｶﾅ', '東京tokyo東京', 'hello 世界',
  'مرحبا بالعالم', 'السلام عليكم ورحمة الله', 'שלום עולם', 'Привет, мир!', 'Γειά σου Κόσμε',
  'नमस्ते दुनिया', 'สวัสดีชาวโลก', 'ABC абв αβγ',
  // Emoji, ZWJ sequences, flags, modifiers.
  '😀', '😀😀😀', 'hi 😀 there', '👨‍👩‍👧‍👦', '👩🏽‍💻', '🏳️‍🌈', '🇫🇷🇩🇪', '👍🏿', 'a\u200db', 'a\u200bb',
  '\u2764\ufe0f', 'smile:)😀:(',
  // Digits.
  '0', '7', '42', '12345', '3.14159', '1,000,000', '2024-12-31', '12:30:45', '0x1F', '1e10', '-17',
  '12345678901234567890123456789012345678901234567890', 'abc123def456', 'v1.2.3', '١٢٣ ٤٥٦', '①②③',
  '½ ² Ⅻ', '𝟙𝟚𝟛', 'ℌ𝔢𝔩𝔩𝔬 𝐖𝐨𝐫𝐥𝐝', '𐍈𐌰', 'x²+y²=z²',
  // Punctuation and symbols.
  '!!!', '...', '…', '?!?!', '(parenthesized)', '[bracketed]', '{"json": true}', '<html></html>',
  'a-b_c.d/e\\f', '@user #tag $5 %20 ^_^ &amp;', '“quoted” ‘single’', '— – -', '™ © ®', '¿Qué?',
  // Escape-looking text.
  '\\n', '\\t', '\\r\\n', 'line\\nbreak', '\\u0041', '\\x41', '\\\\', '"\\"', '%s %d {0}', '\\', '\\0',
  // Code.
  'def main():\n    return 0\n', 'if (x == 1) {\n\treturn y;\n}', 'for i in range(10): print(i)',
  'const x = a?.b ?? c;', '#include <stdio.h>', '    indented\n        more\n',
  // Control and special characters.
  'a\u2003b\u2009c', 'a\u0085b', 'x\u180ey', '\u2028', 'a\u00a0\u00a0b',
  'a\u0000b', 'bell\u0007here', 'a\u00adb', 'tab\u000bvt', '\ufeffbom', 'a\u2028b\u2029c', 'a\ufffdb',
  // Long words and repetition.
  'a'.repeat(100), 'ab'.repeat(60), 'Supercalifragilisticexpialidocious',
  'pneumonoultramicroscopicsilicovolcanoconiosis', 'x'.repeat(30) + ' ' + 'y'.repeat(30),
  'the '.repeat(40).trim(), '!'.repeat(50), ' '.repeat(40) + 'end', '😀'.repeat(20), '東'.repeat(40),
  // Added tokens around and inside text (each definition has its own set).
  '<|im_start|>', '<|im_end|>', '<|endoftext|>', '<|im_start|>user\nHello<|im_end|>\n',
  '<|im_start|>system\nYou are helpful.<|im_end|>\n<|im_start|>assistant\n', 'x<|im_start|>y',
  ' <|im_end|> ', '<|im_start|><|im_end|>', '<|im_start', 'im_start|>', '<|IM_START|>', '<think>hmm</think>',
  '<think>', ' </think> ', '[CLS]', '[SEP]', '[MASK]', 'the [MASK] sat', 'the  [MASK]  sat', 'the[MASK]sat',
  '[MASK][MASK]', '[mask]', '[PAD]', '[UNK]', 'hemlat', 'hemlats', 'a hemlat b', 'xhemlat', 'hemlat!',
  'HEMLAT', '<rs>  after', 'before<rs>x', '<s>', '</s>', 'a</s>b', '<unk>',
  // Mixed.
  'Hello, 世界! 😀 café 123 <|im_end|>', 'Ça va? Très bien. ÇA VA?', 'über-cool_naïve.test@example.com',
  'https://example.com/path?q=1&r=2#frag', 'C:\\Users\\name\\file.txt', 'snake_case camelCase PascalCase',
];

const PAIRS = [
  ['', ''], ['hello', ''], ['', 'world'], ['Hello world', 'How are you?'],
  ['The quick brown fox', 'jumps over the lazy dog'], ['café', 'cafe\u0301'], ['東京', 'tokyo'],
  ['😀', '👨‍👩‍👧‍👦'], ['  spaced  ', '\tT\n'], ['[MASK] is here', 'the [MASK]'],
  ["IT'S", "it's"], ['<|im_start|>a', 'b<|im_end|>'], ['12345', '67890'],
];

// Truncation cases on pairs and single texts: every strategy, both directions, with strides,
// and the settings the reference refuses.
const LONG_A = 'The quick brown fox jumps over the lazy dog and keeps running far away.';
const LONG_B = 'Hello world, hello there, tokens into ids.';
const SHORT = 'short';
const TRUNCATIONS = [];
for (const strategy of ['longest_first', 'only_first', 'only_second']) {
  for (const direction of ['right', 'left']) {
    for (const [max_length, stride] of [[6, 0], [10, 0], [16, 2], [64, 0], [24, 4]]) {
      TRUNCATIONS.push({ text: LONG_A, pair: LONG_B, truncation: { max_length, strategy, direction, stride } });
    }
    TRUNCATIONS.push({ text: LONG_A, truncation: { max_length: 8, strategy, direction } });
    TRUNCATIONS.push({ text: SHORT, pair: LONG_A, truncation: { max_length: 9, strategy, direction } });
    TRUNCATIONS.push({ text: LONG_A, pair: SHORT, truncation: { max_length: 9, strategy, direction } });
  }
}
TRUNCATIONS.push(
  { text: LONG_A, truncation: { max_length: 0 } },
  { text: LONG_A, pair: LONG_B, truncation: { max_length: 1 } },
  { text: LONG_A, pair: LONG_B, truncation: { max_length: 3 } },
  { text: LONG_A, truncation: { max_length: 8, stride: 7 } },
  { text: LONG_A, truncation: { max_length: 8, stride: 5 } },
  { text: LONG_A, truncation: { max_length: 10, stride: 9 }, add_special_tokens: false },
  { text: '', truncation: { max_length: 4 } },
  { text: 'a b c d e f g h i j', truncation: { max_length: 4 }, add_special_tokens: false },
  { text: 'a b c d e f g h i j', pair: 'k l m', truncation: { max_length: 7, strategy: 'only_second' } },
);

// Random mixtures of the pieces that trouble tokenizers, so that interactions nobody thought of
// get compared too.
const RANDOM_PIECES = [
  'a', 'Z', 'the', 'The', 'THE', 'word', 'Tok', '0', '42', '2024', '.', ',', '!', '?', '-', '_', '/', '\\',
  '"', "'", "'s", "'LL", "'Re", '(', ')', '[', ']', '{', '}', '<', '>', '|', '#', '$', '%', '&', '*', '+',
  ' ', ' ', ' ', '  ', '   ', '\t', '\n', '\r\n', '\u00a0', '\u3000', '\u2003', '\u200b', '\u200d', '\ufe0f',
  'é', 'e\u0301', '\u0301', 'ñ', 'Ö', 'ß', 'ﬁ', '™', '…', '①', 'Ａ', 'ｶ', '’', '“', '”',
  '東', '京', '中文', '한', '글', 'ア', 'مرحبا', 'ש', 'Я', 'Ω', 'ก', 'न', '१२',
  '😀', '👍', '🏽', '👨‍👩‍👧', '🇫🇷', '\u2764',
  '\u0000', '\u0007', '\u001b', '\u007f', '\u00ad', '\ufeff', '\ufffd',
  '<|im_start|>', '<|im_end|>', '<|endoftext|>', '<think>', '</think>', '[CLS]', '[SEP]', '[MASK]', '[PAD]',
  'hemlat', '<rs>', '<s>', '</s>', '<unk>', '<mask>', '<|', '|>', '``',
];

function randomLines(count) {
  const r = rng(0xc0ffee);
  const pick = () => RANDOM_PIECES[Math.floor(r() * RANDOM_PIECES.length)];
  const text = () => {
    const n = Math.floor(r() * 24);
    let t = '';
    for (let i = 0; i < n; i++) t += pick();
    return t;
  };
  const lines = [];
  for (let i = 0; i < count; i++) {
    const line = { text: text() };
    if (r() < 0.25) line.pair = text();
    if (r() < 0.3) line.add_special_tokens = false;
    if (r() < 0.3) {
      line.truncation = {
        max_length: Math.floor(r() * 40),
        strategy: ['longest_first', 'only_first', 'only_second'][Math.floor(r() * 3)],
        direction: r() < 0.5 ? 'right' : 'left',
        stride: Math.floor(r() * 5),
      };
    }
    lines.push(line);
  }
  return lines;
}

function corpus() {
  const lines = [];
  for (const text of TEXTS) {
    lines.push({ text });
    lines.push({ text, add_special_tokens: false });
  }
  for (const [text, pair] of PAIRS) {
    lines.push({ text, pair });
    lines.push({ text, pair, add_special_tokens: false });
  }
  lines.push(...TRUNCATIONS);
  lines.push(...randomLines(200));
  return lines;
}

// A small deterministic generator (32-bit xorshift) so the benchmark corpus never changes.
function rng(seed) {
  let x = seed >>> 0;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x / 4294967296;
  };
}

const WORDS = (
  'the of and to in is that for it as was with be by on not he this are or his from at which but ' +
  'have an they you were her she there been one all we their has would when if so no will more ' +
  'model token decision answer question system state request response server client cache ' +
  'probability threshold calibration encoder sequence attention inference benchmark corpus ' +
  'quickly carefully however although therefore meanwhile international representation'
).split(' ');
const FRAGMENTS = [
  'café', 'naïve', 'Ünïcödé', '東京都', '中文文本', '日本語', '한국어', 'مرحبا', 'Привет', '😀', '👍🏽',
  '👨‍👩‍👧', '2024-12-31', '3.14159', '$1,234.56', 'https://example.com/a?b=c', 'user@example.com',
  "don't", "IT'S", '<|im_start|>', '<|im_end|>', '\n', '\n\n', '\t', '    ', '()', '{}', '[]', '->',
  'x_1', 'camelCase', 'snake_case', '#include', 'return 0;', '//', '"quoted"', '...',
];

function benchCorpus(lineCount) {
  const r = rng(0x5eed1234);
  const pick = (a) => a[Math.floor(r() * a.length)];
  const lines = [];
  for (let i = 0; i < lineCount; i++) {
    const n = 8 + Math.floor(r() * 80);
    const parts = [];
    for (let j = 0; j < n; j++) {
      const p = r();
      let w = p < 0.8 ? pick(WORDS) : p < 0.92 ? pick(FRAGMENTS) : String(Math.floor(r() * 100000));
      if (r() < 0.1) w = w.charAt(0).toUpperCase() + w.slice(1);
      if (r() < 0.08) w += pick([',', '.', ';', ':', '!', '?']);
      parts.push(w);
    }
    lines.push({ text: parts.join(' ') });
  }
  return lines;
}

function writeLines(file, lines) {
  fs.writeFileSync(path.join(outDir, file), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
}

fs.mkdirSync(outDir, { recursive: true });
writeLines('corpus.jsonl', corpus());
writeLines('bench_corpus.jsonl', benchCorpus(800));
