// Reading a model's score output out of a session run.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/chain_error.h"
#include "onnx/session.h"

namespace hemlat {

// A 2-D array of 32-bit floats stored row by row: element (r, c) is data[r * columns + c].
struct Logits {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<float> data;

  float at(std::size_t row, std::size_t column) const { return data[row * columns + column]; }
};

// The first output, in the session's output order, named exactly "logits"; borrowed from
// `outputs`. Error: "no output named `logits`".
Chained<OrtValue*> logits_output(std::span<const RunOutput> outputs);

// Copies a 32-bit float tensor into a Logits array: `columns` is the last dimension, `rows` the
// product of all the others (a tensor without dimensions is one row of one column). The output is
// only borrowed and may be released right after the call.
// Errors: "{name} tensor" (the caller's description, e.g. "pell logits") with the reason as its
// cause: not a tensor, memory the processor cannot read, an element type other than 32-bit float,
// or ONNX Runtime's message.
Chained<Logits> extract_logits(OrtValue* output, std::string_view name);

}  // namespace hemlat
