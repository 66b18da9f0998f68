"""Three tiny OCR graphs and a dictionary, in the shapes the OCR engine runs
(not trained models: hand-set weights), and a line of coloured blocks that
they read as "RBR": the detector marks every pixel low in green, the
classifier always says upright, and the recogniser gives each 8-pixel column
the class of its darkest colour: white is the blank, red "R", blue "B".

Run with Debian's python3: /usr/bin/python3 ocr_tiny_models.py OUT_DIR
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from PIL import Image, ImageDraw

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def save(name, nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, name, inputs, outputs, [numpy_helper.from_array(a, n) for n, a in inits])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + ".onnx"))


def image_input(h, w):
    return helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, h, w])


save("ppocrv5-mobile-det",
     [helper.make_node("Conv", ["x", "w", "b"], ["z"], kernel_shape=[1, 1]), helper.make_node("Sigmoid", ["z"], ["y"])],
     [image_input("H", "W")], [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, "H", "W"])],
     [("w", np.array([0, -6, 0], np.float32).reshape(1, 3, 1, 1)), ("b", np.zeros(1, np.float32))])

save("ppocrv5-cls",
     [helper.make_node("GlobalAveragePool", ["x"], ["p"]), helper.make_node("Flatten", ["p"], ["f"], axis=1),
      helper.make_node("Gemm", ["f", "w", "c"], ["y"], transB=1)],
     [image_input(48, 192)], [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])],
     [("w", np.zeros((2, 3), np.float32)), ("c", np.array([1, 0], np.float32))])

# Classes: blank, "R", "B", " ". Each column's darkest sample per channel
# (a max pool of the negated input, the weights negated to match), so the
# white margins around the blocks do not wash their colours out.
weights = -np.array([[2, 2, 2], [2, -2, -2], [-2, -2, 2], [0, 0, 0]], np.float32).reshape(4, 3, 1, 1)
save("ppocrv5-mobile-rec",
     [helper.make_node("Mul", ["x", "minus"], ["n"]),
      helper.make_node("MaxPool", ["n"], ["p"], kernel_shape=[48, 8], strides=[48, 8]),
      helper.make_node("Conv", ["p", "w", "b"], ["c"], kernel_shape=[1, 1]),
      helper.make_node("Transpose", ["c"], ["t"], perm=[0, 2, 3, 1]),
      helper.make_node("Reshape", ["t", "shape"], ["y"])],
     [image_input(48, "W")], [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "T", 4])],
     [("minus", np.array([-1], np.float32)), ("w", weights), ("b", np.array([0, 0, 0, -10], np.float32)),
      ("shape", np.array([1, -1, 4], np.int64))])

with open(os.path.join(out, "ppocrv5_dict.txt"), "w") as f:
    f.write("R\nB\n")

img = Image.new("RGB", (400, 120), "white")
d = ImageDraw.Draw(img)
d.rectangle([100, 40, 159, 79], fill=(255, 0, 0))
d.rectangle([160, 40, 219, 79], fill=(0, 0, 255))
d.rectangle([220, 40, 279, 79], fill=(255, 0, 0))
img.save(os.path.join(out, "line.png"))

# The same line as a scanned page.
import img2pdf  # noqa: E402

with open(os.path.join(out, "line.pdf"), "wb") as f:
    f.write(img2pdf.convert([os.path.join(out, "line.png")]))
