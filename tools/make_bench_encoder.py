#!/usr/bin/env python3
"""Writes a random-weight BERT-like pair encoder for the decision benchmarks.

usage: make_bench_encoder.py OUT.onnx LAYERS HIDDEN

Inputs "input_ids" and "attention_mask" (int64 [B, L]); output "logits" (float [B, 3]) read
from the first position after the last layer. Ids are taken modulo the embedding table's size so
that any tokenizer's ids can be fed. The weights are random: only the cost of a run matters.
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCAB = 30522
MAX_POS = 512
OPSET = 17


def main():
    out, layers, hidden = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    heads = max(1, hidden // 64)
    head_dim = hidden // heads
    ffn = 4 * hidden
    rng = np.random.default_rng(7)
    inits, nodes = [], []

    def w(name, *shape):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * 0.02).astype(np.float32), name))
        return name

    def c(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def node(op, ins, out_name, **attrs):
        nodes.append(helper.make_node(op, ins, [out_name], **attrs))
        return out_name

    def layer_norm(x, prefix):
        g = c(prefix + ".g", np.ones(hidden))
        b = c(prefix + ".b", np.zeros(hidden))
        return node("LayerNormalization", [x, g, b], prefix + ".out", axis=-1, epsilon=1e-12)

    def dense(x, prefix, n_in, n_out):
        y = node("MatMul", [x, w(prefix + ".w", n_in, n_out)], prefix + ".mm")
        return node("Add", [y, c(prefix + ".bias", np.zeros(n_out))], prefix + ".out")

    ids = node("Mod", ["input_ids", c("vocab", VOCAB, np.int64)], "ids_mod")
    word = node("Gather", [w("word_emb", VOCAB, hidden), ids], "word")
    shape = node("Shape", ["input_ids"], "ids_shape")
    length = node("Gather", [shape, c("one_idx", 1, np.int64)], "len")
    pos_ids = node("Range", [c("zero", 0, np.int64), length, c("step", 1, np.int64)], "pos_ids")
    pos = node("Gather", [w("pos_emb", MAX_POS, hidden), pos_ids], "pos")
    x = layer_norm(node("Add", [word, pos], "emb_sum"), "emb_ln")

    maskf = node("Cast", ["attention_mask"], "maskf", to=TensorProto.FLOAT)
    inv = node("Sub", [c("one_f", 1.0), maskf], "mask_inv")
    bias = node("Mul", [inv, c("neg", -10000.0)], "mask_bias2")
    bias = node("Unsqueeze", [bias, c("axes12", [1, 2], np.int64)], "mask_bias")
    split_shape = c("split_shape", [0, 0, heads, head_dim], np.int64)
    merge_shape = c("merge_shape", [0, 0, hidden], np.int64)
    scale = c("scale", 1.0 / np.sqrt(head_dim))

    for i in range(layers):
        p = f"l{i}"
        def heads_of(name, perm):
            t = dense(x, f"{p}.{name}", hidden, hidden)
            r = node("Reshape", [t, split_shape], f"{p}.{name}.split")
            return node("Transpose", [r], f"{p}.{name}.t", perm=perm)
        q = heads_of("q", [0, 2, 1, 3])
        k = heads_of("k", [0, 2, 3, 1])
        v = heads_of("v", [0, 2, 1, 3])
        s = node("Mul", [node("MatMul", [q, k], f"{p}.qk"), scale], f"{p}.scaled")
        s = node("Softmax", [node("Add", [s, bias], f"{p}.masked")], f"{p}.probs", axis=-1)
        ctx = node("Transpose", [node("MatMul", [s, v], f"{p}.ctx")], f"{p}.ctx.t", perm=[0, 2, 1, 3])
        ctx = node("Reshape", [ctx, merge_shape], f"{p}.ctx.merged")
        attn = dense(ctx, f"{p}.o", hidden, hidden)
        x = layer_norm(node("Add", [attn, x], f"{p}.res1"), f"{p}.ln1")
        h = dense(x, f"{p}.ffn1", hidden, ffn)
        erf = node("Erf", [node("Mul", [h, c(f"{p}.rsqrt2", 1 / np.sqrt(2))], f"{p}.hs")], f"{p}.erf")
        gelu = node("Mul", [node("Mul", [h, c(f"{p}.half", 0.5)], f"{p}.hh"),
                            node("Add", [erf, c(f"{p}.one", 1.0)], f"{p}.erf1")], f"{p}.gelu")
        f = dense(gelu, f"{p}.ffn2", ffn, hidden)
        x = layer_norm(node("Add", [f, x], f"{p}.res2"), f"{p}.ln2")

    cls = node("Gather", [x, c("zero_idx", 0, np.int64)], "cls", axis=1)
    y = dense(cls, "classifier", hidden, 3)
    nodes.append(helper.make_node("Identity", [y], ["logits"]))

    graph = helper.make_graph(
        nodes, "bench_encoder",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["B", "L"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["B", "L"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["B", 3])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="hemlat-bench")
    model.ir_version = 8
    onnx.save(model, out)


if __name__ == "__main__":
    main()
