// hemlat-tokenize: encodes JSON lines with a tokenizer definition, for comparing encodings with
// the reference library and for looking at what a definition does to a text.
//
//   hemlat-tokenize DEFINITION < inputs.jsonl > encodings.jsonl
//
// Each input line {"text", "pair"?, "add_special_tokens"?, "truncation"?} gives one output line
// {"attention_mask":[...],"ids":[...],"type_ids":[...]}, or {"error":"<message>"} when the line is
// malformed or the tokenizer refuses it; either way the tool goes on with the next line. Blank
// lines are skipped. Exit status: 0 after the last line, 1 when the definition cannot be loaded,
// 2 on a wrong command line.
#include <iostream>
#include <string>

#include "tokenize_request.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: hemlat-tokenize DEFINITION < inputs.jsonl\n";
    return 2;
  }
  auto encoder = hemlat::tools::RequestEncoder::from_file(argv[1]);
  if (!encoder) {
    std::cerr << "hemlat-tokenize: tokenizer load: " << encoder.error().joined() << '\n';
    return 1;
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::cout << hemlat::tools::answer_line(*encoder, line) << '\n' << std::flush;
  }
  return 0;
}
