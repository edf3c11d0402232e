#!/usr/bin/env python3
"""Writes the tiny ONNX graphs the tests run, into the folder given as the only argument.

Every graph computes a simple function of its inputs, written down below, so a test can
recompute the expected outputs by hand and prove that the right values reached the right
positions.

  smoke.onnx    input "x" float [N]; output "y" float [N] = 2 * x + 1.

  unused_initializer.onnx  smoke.onnx with one more initializer, "unused", that no node reads
                (ONNX Runtime warns about such a graph while it loads it).

  outputs.onnx  input "x" int64 [2, 5, 3]; with f = x as float, outputs in this order:
                  "hidden"   float    [2, 5, 3]  = f
                  "half"     float16  [2, 5, 3]  = f as float16
                  "ids"      int64    [2, 5, 3]  = x
                  "scalar"   float    []         = sum of all of f
                  "vector"   float    [30]       = f flattened
                  "sequence" sequence of one float tensor, f
                  "logits"   float    [2, 3]     = f summed over its middle axis

  Embedding table used by the model-shaped graphs (V = 64 rows, j counts columns from 0):
      E[v, j] = ((v * (j + 2) + 3 * j) mod 11 - 5) / 4
  Every entry is a multiple of 1/4, so sums of a few hundred entries are exact in float32.

  pell.onnx     inputs "input_ids", "attention_mask" int64 [B, L];
                output "logits" float [B, 3]:
                  logits[b, j] = sum over l of attention_mask[b, l] * E[input_ids[b, l] mod 64, j]
                (mod as in Python: the result is never negative).

  pell_narrow.onnx  pell.onnx with two columns only.
  pell_nan.onnx     pell.onnx with every logit NaN.

  dorra.onnx    inputs "input_ids", "attention_mask" int64 [B, L], "marker_pos" int64 [B, K],
                "marker_mask" bool [B, K], "qtype" int64 [B]; outputs in this order:
                  "scores" float [B, K]:
                    scores[b, k] = marker_mask[b, k] * (E[t mod 64, 0] + qtype[b])
                    where t = input_ids[b, min(marker_pos[b, k] + 1, L - 1)],
                    the token right after the marker
                  "logits" float [B, 1] = qtype as float (a decoy: readers take the first output)
                attention_mask is accepted and not used.

  dorra_columns.onnx  dorra.onnx with the qtype weighted by the marker column, so that it
                survives a softmax over a row's columns:
                  scores[b, k] = marker_mask[b, k] * (E[t mod 64, 0] + k * qtype[b])

  dorra_one_row.onnx  dorra_columns.onnx that squeezes the batch axis of qtype on the way (adding
                0 times the result to the scores): any run of more than one row fails.

  dorra_narrow.onnx  dorra.onnx with its outputs in the other order: the first is [B, 1].

  dorra_echo.onnx  dorra.onnx's five inputs; one output "echo" float [B, 2L + 2K + 1], each row
                its input_ids, attention_mask, marker_pos, marker_mask (1 or 0) and qtype, in
                that order, so that a test can see every input tensor whole.

  nubo.onnx     inputs "input_ids", "attention_mask", "mm_token_type_ids" int64 [B, L];
                output "logits" float [B, 1, 4]:
                  logits[b, 0, j] = sum over l of attention_mask[b, l] * E[input_ids[b, l] mod 64, j]
                except that a row with an attended id of at least 1000 is NaN throughout (so
                a tokenizer with such an added token can make a chosen row fail);
                mm_token_type_ids is accepted and not used.

  not_a_model.onnx  a few bytes of text that no ONNX reader accepts.

With --demo, writes instead the graphs of the demo model cache (scripts/demo): the inputs and
outputs of pell.onnx, dorra.onnx and nubo.onnx (nubo without its NaN rows, with one column per
option code), over a table of seeded random weights with DEMO_VOCAB rows in place of E, token ids
taken mod DEMO_VOCAB, so that any tokenizer fits (pell and nubo sum a row per token, so their
weights are smaller than dorra's, which reads one). The weights are stored beside a graph where the
real model keeps them in an external data file:

  pell/model.onnx
  dorra/dorra.onnx, dorra/dorra.onnx.data
  nubo/model.onnx, nubo/model.onnx.data
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
VOCAB = 64
DEMO_VOCAB = 4096
DEMO_CODES = 10


def embedding(columns):
    table = np.zeros((VOCAB, columns), dtype=np.float32)
    for v in range(VOCAB):
        for j in range(columns):
            table[v, j] = ((v * (j + 2) + 3 * j) % 11 - 5) / 4.0
    return table


def random_table(rows, columns, seed, scale):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((rows, columns)) * scale).astype(np.float32)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(graph, folder, file_name, data_file=None):
    """Writes the graph; with data_file, its large weights go to that file beside it."""
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="hemlat-tests")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    if data_file is None:
        onnx.save(model, os.path.join(folder, file_name))
    else:
        onnx.save(model, os.path.join(folder, file_name), save_as_external_data=True,
                  all_tensors_to_one_file=True, location=data_file, size_threshold=1024)


def tensor(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def smoke(unused=False):
    nodes = [
        helper.make_node("Mul", ["x", "two"], ["doubled"]),
        helper.make_node("Add", ["doubled", "one"], ["y"]),
    ]
    inits = [const("two", np.float32(2.0)), const("one", np.float32(1.0))]
    if unused:
        inits.append(const("unused", np.float32(3.0)))
    return helper.make_graph(
        nodes, "smoke", [tensor("x", TensorProto.FLOAT, ["N"])],
        [tensor("y", TensorProto.FLOAT, ["N"])], inits)


def outputs():
    nodes = [
        helper.make_node("Cast", ["x"], ["hidden"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["hidden"], ["half"], to=TensorProto.FLOAT16),
        helper.make_node("Identity", ["x"], ["ids"]),
        helper.make_node("ReduceSum", ["hidden"], ["scalar"], keepdims=0),
        helper.make_node("Reshape", ["hidden", "flat"], ["vector"]),
        helper.make_node("SequenceConstruct", ["hidden"], ["sequence"]),
        helper.make_node("ReduceSum", ["hidden", "middle"], ["logits"], keepdims=0),
    ]
    outs = [
        tensor("hidden", TensorProto.FLOAT, [2, 5, 3]),
        tensor("half", TensorProto.FLOAT16, [2, 5, 3]),
        tensor("ids", TensorProto.INT64, [2, 5, 3]),
        tensor("scalar", TensorProto.FLOAT, []),
        tensor("vector", TensorProto.FLOAT, [30]),
        helper.make_tensor_sequence_value_info("sequence", TensorProto.FLOAT, [2, 5, 3]),
        tensor("logits", TensorProto.FLOAT, [2, 3]),
    ]
    return helper.make_graph(
        nodes, "outputs", [tensor("x", TensorProto.INT64, [2, 5, 3])], outs,
        [const("flat", np.array([30], dtype=np.int64)),
         const("middle", np.array([1], dtype=np.int64))])


def masked_embedding_sum(prefix, table, out):
    """Nodes computing sum over l of mask[b, l] * table[ids[b, l] mod rows] into `out` [B, columns]."""
    nodes = [
        helper.make_node("Mod", ["input_ids", prefix + "vocab"], [prefix + "row"]),
        helper.make_node("Gather", [prefix + "table", prefix + "row"], [prefix + "rows"], axis=0),
        helper.make_node("Cast", ["attention_mask"], [prefix + "maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", [prefix + "maskf", prefix + "last"], [prefix + "mask3"]),
        helper.make_node("Mul", [prefix + "rows", prefix + "mask3"], [prefix + "masked"]),
        helper.make_node("ReduceSum", [prefix + "masked", prefix + "axis1"], [out], keepdims=0),
    ]
    inits = [
        const(prefix + "vocab", np.int64(table.shape[0])),
        const(prefix + "table", table),
        const(prefix + "last", np.array([-1], dtype=np.int64)),
        const(prefix + "axis1", np.array([1], dtype=np.int64)),
    ]
    return nodes, inits


def ids_input(name):
    return tensor(name, TensorProto.INT64, ["B", "L"])


def pell(columns=3, nan=False, table=None):
    if table is None:
        table = embedding(columns)
    nodes, inits = masked_embedding_sum("e_", table, "summed" if nan else "logits")
    if nan:
        nodes.append(helper.make_node("Mul", ["summed", "nan"], ["logits"]))
        inits.append(const("nan", np.float32(np.nan)))
    return helper.make_graph(
        nodes, "pell", [ids_input("input_ids"), ids_input("attention_mask")],
        [tensor("logits", TensorProto.FLOAT, ["B", columns])], inits)


def nubo(table=None):
    """With a table: its columns are the scores, and no row turns NaN."""
    poison = table is None
    if poison:
        table = embedding(4)
    nodes, inits = masked_embedding_sum("e_", table, "summed" if poison else "scored")
    inits.append(const("one_axis", np.array([1], dtype=np.int64)))
    if poison:
        nodes += [
            helper.make_node("Mul", ["input_ids", "attention_mask"], ["attended"]),
            helper.make_node("ReduceMax", ["attended"], ["top_id"], axes=[1], keepdims=1),
            helper.make_node("GreaterOrEqual", ["top_id", "poison_id"], ["poisoned"]),
            helper.make_node("Where", ["poisoned", "nan", "zero"], ["poison"]),
            helper.make_node("Add", ["summed", "poison"], ["scored"]),
        ]
        inits += [
            const("poison_id", np.int64(1000)),
            const("nan", np.float32(np.nan)),
            const("zero", np.float32(0.0)),
        ]
    nodes.append(helper.make_node("Unsqueeze", ["scored", "one_axis"], ["logits"]))
    return helper.make_graph(
        nodes, "nubo",
        [ids_input("input_ids"), ids_input("attention_mask"), ids_input("mm_token_type_ids")],
        [tensor("logits", TensorProto.FLOAT, ["B", 1, table.shape[1]])], inits)


def dorra(qtype_by_column=False, one_row=False, narrow=False, table=None):
    if table is None:
        table = embedding(1)[:, 0].copy()
    nodes = [
        helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
        helper.make_node("Gather", ["ids_shape", "one"], ["length"], axis=0),
        helper.make_node("Sub", ["length", "one"], ["last_pos"]),
        helper.make_node("Add", ["marker_pos", "one"], ["after"]),
        helper.make_node("Min", ["after", "last_pos"], ["pos"]),
        helper.make_node("GatherElements", ["input_ids", "pos"], ["token"], axis=1),
        helper.make_node("Mod", ["token", "vocab"], ["row"]),
        helper.make_node("Gather", ["table", "row"], ["value"], axis=0),
        helper.make_node("Cast", ["qtype"], ["qtypef"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["qtypef", "last"], ["logits"]),
        helper.make_node("Cast", ["marker_mask"], ["maskf"], to=TensorProto.FLOAT),
    ]
    inits = [
        const("one", np.int64(1)),
        const("vocab", np.int64(table.shape[0])),
        const("table", table),
        const("last", np.array([-1], dtype=np.int64)),
    ]
    if qtype_by_column:
        nodes += [
            helper.make_node("Shape", ["marker_pos"], ["marker_shape"]),
            helper.make_node("Gather", ["marker_shape", "one"], ["columns"], axis=0),
            helper.make_node("Range", ["zero", "columns", "one"], ["column"]),
            helper.make_node("Cast", ["column"], ["columnf"], to=TensorProto.FLOAT),
            helper.make_node("Mul", ["logits", "columnf"], ["shift"]),
        ]
        inits.append(const("zero", np.int64(0)))
    else:
        nodes.append(helper.make_node("Identity", ["logits"], ["shift"]))
    nodes.append(helper.make_node("Add", ["value", "shift"], ["shifted"]))
    if one_row:
        # Squeezing the batch axis fails unless it is 1; the result joins the scores as 0.
        nodes += [
            helper.make_node("Mul", ["shifted", "maskf"], ["all_rows"]),
            helper.make_node("Squeeze", ["qtypef", "first_axis"], ["only_qtype"]),
            helper.make_node("Mul", ["only_qtype", "zero_f"], ["nothing"]),
            helper.make_node("Add", ["all_rows", "nothing"], ["scores"]),
        ]
        inits += [const("first_axis", np.array([0], dtype=np.int64)),
                  const("zero_f", np.float32(0.0))]
    else:
        nodes.append(helper.make_node("Mul", ["shifted", "maskf"], ["scores"]))
    inputs = [
        ids_input("input_ids"), ids_input("attention_mask"),
        tensor("marker_pos", TensorProto.INT64, ["B", "K"]),
        tensor("marker_mask", TensorProto.BOOL, ["B", "K"]),
        tensor("qtype", TensorProto.INT64, ["B"]),
    ]
    outs = [tensor("scores", TensorProto.FLOAT, ["B", "K"]),
            tensor("logits", TensorProto.FLOAT, ["B", 1])]
    if narrow:
        outs.reverse()
    return helper.make_graph(nodes, "dorra", inputs, outs, inits)


def dorra_echo():
    names = ["input_ids", "attention_mask", "marker_pos", "marker_mask"]
    nodes = [helper.make_node("Cast", [n], [n + "_f"], to=TensorProto.FLOAT) for n in names]
    nodes += [
        helper.make_node("Cast", ["qtype"], ["qtype_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["qtype_f", "last"], ["qtype_column"]),
        helper.make_node("Concat", [n + "_f" for n in names] + ["qtype_column"], ["echo"], axis=1),
    ]
    inputs = [
        ids_input("input_ids"), ids_input("attention_mask"),
        tensor("marker_pos", TensorProto.INT64, ["B", "K"]),
        tensor("marker_mask", TensorProto.BOOL, ["B", "K"]),
        tensor("qtype", TensorProto.INT64, ["B"]),
    ]
    return helper.make_graph(nodes, "dorra_echo", inputs, [tensor("echo", TensorProto.FLOAT, ["B", "W"])],
                             [const("last", np.array([-1], dtype=np.int64))])


def demo(folder):
    for model in ("pell", "dorra", "nubo"):
        os.makedirs(os.path.join(folder, model), exist_ok=True)
    save(pell(table=random_table(DEMO_VOCAB, 3, seed=1, scale=0.1)), os.path.join(folder, "pell"), "model.onnx")
    save(dorra(table=random_table(DEMO_VOCAB, 1, seed=2, scale=1.0)[:, 0].copy()), os.path.join(folder, "dorra"),
         "dorra.onnx", data_file="dorra.onnx.data")
    save(nubo(table=random_table(DEMO_VOCAB, DEMO_CODES, seed=3, scale=0.1)), os.path.join(folder, "nubo"),
         "model.onnx", data_file="model.onnx.data")


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "--demo":
        demo(args[1])
        return
    if len(args) != 1:
        sys.exit("usage: make_test_models.py [--demo] OUTPUT_DIR")
    folder = args[0]
    os.makedirs(folder, exist_ok=True)
    save(smoke(), folder, "smoke.onnx")
    save(smoke(unused=True), folder, "unused_initializer.onnx")
    save(outputs(), folder, "outputs.onnx")
    save(pell(), folder, "pell.onnx")
    save(pell(columns=2), folder, "pell_narrow.onnx")
    save(pell(nan=True), folder, "pell_nan.onnx")
    save(dorra(), folder, "dorra.onnx")
    save(dorra(qtype_by_column=True), folder, "dorra_columns.onnx")
    save(dorra(qtype_by_column=True, one_row=True), folder, "dorra_one_row.onnx")
    save(dorra_echo(), folder, "dorra_echo.onnx")
    save(dorra(narrow=True), folder, "dorra_narrow.onnx")
    save(nubo(), folder, "nubo.onnx")
    with open(os.path.join(folder, "not_a_model.onnx"), "wb") as f:
        f.write(b"this is a text file, not an ONNX model\n")


if __name__ == "__main__":
    main()
