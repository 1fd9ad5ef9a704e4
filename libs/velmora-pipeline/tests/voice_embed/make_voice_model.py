"""Writes a tiny stand-in for the speaker-embedding model.

Usage: make_voice_model.py OUT.onnx [OUTPUT_NAME]
Input "feature" float [1, T, 80]; the sum of squares over time of every filterbank bin, summed in
blocks of five bins, is the output (default name "embedding", float [1, 16]). Steady sound cancels
out in the features, so mainly bins whose energy changes over time show.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out_path = sys.argv[1]
output_name = sys.argv[2] if len(sys.argv) > 2 else "embedding"

pool = np.zeros((80, 16), dtype=np.float32)
for b in range(80):
    pool[b, b // 5] = 1.0

graph = helper.make_graph(
    [
        helper.make_node("ReduceSumSquare", ["feature"], ["energy"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["energy", "pool"], [output_name]),
    ],
    "voice_stand_in",
    [helper.make_tensor_value_info("feature", TensorProto.FLOAT, [1, "T", 80])],
    [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [1, 16])],
    [numpy_helper.from_array(pool, "pool")],
)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="velmora-tests")
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, out_path)
