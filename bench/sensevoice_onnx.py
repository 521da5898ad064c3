#!/usr/bin/python3
"""Writes the sensevoice encoder as an ONNX graph from the weights the peer
bench dumped, so that ONNX Runtime runs the very values the GGUF file holds.

    sensevoice_onnx.py WEIGHTS OUT.onnx --heads 4 --queries 0,1,2,15 [--int8]

WEIGHTS: "SVW1", u32 count, then per tensor u32 name length, the name, u32
ggml type (0 F32, 1 F16, 8 Q8_0), u32 dims, i64 ne[dims] (ggml order, ne0
innermost), the f32 values as they were handed to the GGUF writer.

Each matrix keeps the precision its GGUF type gives it: F32 as is, F16 as
f32 holding the F16-rounded values, Q8_0 (with --int8) as int8 weights with
one scale per output channel (the writer made every block of a row share
that scale, so the int8 values are the Q8_0 blocks' own) behind dynamic
activation quantisation: DynamicQuantizeLinear, MatMulInteger, Cast, Mul by
the product of the two scales (the pattern ONNX Runtime fuses into its
int8 GEMM). Without --int8 a Q8_0 matrix runs in f32 with its exact values.

Inputs "features" [T, d_input] and "pe" [T + 4, d_input]; outputs "best"
(int64 [T + 4], the arg-max id per frame, the lowest id on ties) and
"best_logp" (its log-probability), as the engine's CTC head gives them.
"""
import argparse
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

GGML_F32, GGML_F16, GGML_Q8_0 = 0, 1, 8


def read_weights(path):
    out = {}
    with open(path, "rb") as f:
        if f.read(4) != b"SVW1":
            sys.exit(f"{path}: not a weight dump")
        (count,) = struct.unpack("<I", f.read(4))
        for _ in range(count):
            (name_len,) = struct.unpack("<I", f.read(4))
            name = f.read(name_len).decode()
            gtype, dims = struct.unpack("<II", f.read(8))
            ne = struct.unpack(f"<{dims}q", f.read(8 * dims))
            n = int(np.prod(ne))
            values = np.frombuffer(f.read(4 * n), dtype="<f4").copy()
            # numpy order is the reverse of ggml's: ne0 is the last axis.
            out[name] = (gtype, values.reshape(tuple(reversed(ne))))
    return out


class Graph:
    def __init__(self, weights, int8):
        self.weights = weights
        self.int8 = int8
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def const(self, array, stem="c"):
        n = self.name(stem)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def op(self, kind, inputs, n_out=1, **attrs):
        outs = [self.name(kind.lower()) for _ in range(n_out)]
        self.nodes.append(helper.make_node(kind, inputs, outs, **attrs))
        return outs[0] if n_out == 1 else outs

    def vector(self, name):
        return self.const(self.weights[name][1].astype(np.float32), "w")

    def linear(self, x, prefix):
        """x [T, in] times the ggml matrix `prefix.weight` [in, out] plus the bias."""
        gtype, w = self.weights[prefix + ".weight"]  # numpy (out, in)
        bias = self.vector(prefix + ".bias")
        if gtype == GGML_Q8_0 and self.int8:
            scale = np.abs(w).max(axis=1) / 127.0  # per output channel
            q = np.rint(w / scale[:, None])
            if not np.array_equal(q * scale[:, None], w):
                sys.exit(f"{prefix}: values are not int8 times one scale per row")
            wq = self.const(q.astype(np.int8).T.copy(), "wq")
            ws = self.const(scale.astype(np.float32), "ws")
            xq, xs, xz = self.op("DynamicQuantizeLinear", [x], 3)
            acc = self.op("MatMulInteger", [xq, wq, xz, self.const(np.int8(0), "wz")])
            y = self.op("Mul", [self.op("Cast", [acc], to=TensorProto.FLOAT), self.op("Mul", [xs, ws])])
        else:
            if gtype == GGML_F16:
                w = w.astype(np.float16)
            y = self.op("MatMul", [x, self.const(w.astype(np.float32).T.copy(), "w")])
        return self.op("Add", [y, bias])

    def norm(self, x, prefix):
        return self.op("LayerNormalization", [x, self.vector(prefix + ".weight"), self.vector(prefix + ".bias")],
                       axis=-1, epsilon=1e-12)

    def attention(self, x, prefix, heads):
        qkv = self.linear(x, prefix + ".qkv")
        n_feat = self.weights[prefix + ".out.weight"][1].shape[0]
        head_dim = n_feat // heads
        q, k, v = self.op("Split", [qkv, self.const(np.array([n_feat] * 3, np.int64))], 3, axis=1)
        # FSMN memory: a depthwise convolution over time plus v.
        taps = self.weights[prefix + ".fsmn.weight"][1].astype(np.float32)  # (n_feat, 1, kernel)
        kernel = taps.shape[-1]
        vt = self.op("Unsqueeze", [self.op("Transpose", [v], perm=[1, 0]), self.const(np.array([0], np.int64))])
        conv = self.op("Conv", [vt, self.const(taps, "fsmn")], group=n_feat, kernel_shape=[kernel],
                       pads=[(kernel - 1) // 2] * 2)
        memory = self.op("Add", [self.op("Transpose", [self.op("Squeeze", [conv, self.const(np.array([0], np.int64))])],
                                         perm=[1, 0]), v])
        split = self.const(np.array([0, heads, head_dim], np.int64))
        qh = self.op("Transpose", [self.op("Reshape", [q, split])], perm=[1, 0, 2])   # [H, T, hd]
        kh = self.op("Transpose", [self.op("Reshape", [k, split])], perm=[1, 2, 0])   # [H, hd, T]
        vh = self.op("Transpose", [self.op("Reshape", [v, split])], perm=[1, 0, 2])   # [H, T, hd]
        scores = self.op("Mul", [self.op("MatMul", [qh, kh]), self.const(np.float32(1.0 / np.sqrt(np.float32(head_dim))))])
        o = self.op("MatMul", [self.op("Softmax", [scores], axis=-1), vh])
        o = self.op("Reshape", [self.op("Transpose", [o], perm=[1, 0, 2]), self.const(np.array([0, n_feat], np.int64))])
        return self.op("Add", [self.linear(o, prefix + ".out"), memory])

    def block(self, x, prefix, heads, residual):
        a = self.attention(self.norm(x, prefix + ".norm_attn"), prefix + ".attn", heads)
        if residual:
            a = self.op("Add", [x, a])
        h = self.op("Relu", [self.linear(self.norm(a, prefix + ".norm_ffn"), prefix + ".ffn.fc1")])
        return self.op("Add", [a, self.linear(h, prefix + ".ffn.fc2")])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("weights")
    ap.add_argument("out")
    ap.add_argument("--heads", type=int, required=True)
    ap.add_argument("--queries", required=True, help="rows of enc.embed.weight: language, event, emotion, textnorm")
    ap.add_argument("--int8", action="store_true")
    args = ap.parse_args()
    weights = read_weights(args.weights)
    g = Graph(weights, args.int8)
    d_input = weights["enc.embed.weight"][1].shape[1]
    d_model = weights["enc.after_norm.weight"][1].shape[0]

    rows = np.array([int(r) for r in args.queries.split(",")], np.int64)
    queries = g.op("Gather", [g.vector("enc.embed.weight"), g.const(rows)], axis=0)
    x = g.op("Concat", [queries, "features"], axis=0)
    x = g.op("Add", [g.op("Mul", [x, g.const(np.float32(np.sqrt(np.float32(d_model))))]), "pe"])
    x = g.block(x, "enc.encoders0.0", args.heads, residual=False)
    i = 0
    while f"enc.encoders.{i}.attn.qkv.weight" in weights:
        x = g.block(x, f"enc.encoders.{i}", args.heads, residual=True)
        i += 1
    x = g.norm(x, "enc.after_norm")
    i = 0
    while f"enc.tp_encoders.{i}.attn.qkv.weight" in weights:
        x = g.block(x, f"enc.tp_encoders.{i}", args.heads, residual=True)
        i += 1
    x = g.norm(x, "enc.tp_norm")
    logits = g.linear(x, "ctc.head")
    g.nodes.append(helper.make_node("ArgMax", [logits], ["best"], axis=-1, keepdims=0, select_last_index=0))
    logp = g.op("LogSoftmax", [logits], axis=-1)
    g.nodes.append(helper.make_node("ReduceMax", [logp], ["best_logp"], axes=[-1], keepdims=0))

    graph = helper.make_graph(
        g.nodes, "sensevoice_encoder",
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["T", d_input]),
         helper.make_tensor_value_info("pe", TensorProto.FLOAT, ["T4", d_input])],
        [helper.make_tensor_value_info("best", TensorProto.INT64, ["T4"]),
         helper.make_tensor_value_info("best_logp", TensorProto.FLOAT, ["T4"])],
        g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model, full_check=False)
    onnx.save(model, args.out)


if __name__ == "__main__":
    main()
