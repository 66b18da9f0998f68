#!/usr/bin/python3
"""Rewrites the published PP-OCR ONNX graphs into forms OpenCV 4.6's DNN
module imports and runs, at every input size the recognition pipeline uses.

Usage: convert_ocr.py ASSETS_DIR OUT_DIR

Each rewrite replaces a construct OpenCV 4.6 cannot import or run with an
equivalent it can; the weights are copied unchanged:
- Clip with its bounds as inputs (opset 11) -> Clip with bound attributes;
- Reshape targets computed from Shape -> constant targets with 0 / -1;
- Squeeze (imported as a Reshape of the shape seen at import) -> Reshape
  with one free dimension;
- layer normalisation spelled as ReduceMean/Sub/Pow/Sqrt/Div -> an
  instance normalisation over each token, then the scale and shift with
  the channels on axis 1 (the only axis OpenCV broadcasts constants over);
- MatMul by constant weights plus a bias -> a fully connected layer over
  the flattened tokens.
The output is written in a fixed order, so its checksums can be pinned.
"""
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference

SOURCES = {
    "det": "ch_PP-OCRv4_det_infer.onnx",
    "rec": "ch_PP-OCRv4_rec_infer.onnx",
    "cls": "ch_ppocr_mobile_v2.0_cls_infer.onnx",
    "dict": "ppocr_keys_v1.txt",
}
# The names the program loads (configurable there); the v4 files map onto them.
TARGETS = {
    "det": "ppocrv5-mobile-det.onnx",
    "rec": "ppocrv5-mobile-rec.onnx",
    "cls": "ppocrv5-cls.onnx",
    "dict": "ppocrv5_dict.txt",
}


def index(g):
    prod = {o: n for n in g.node for o in n.output}
    cons = {}
    for n in g.node:
        for i in n.input:
            cons.setdefault(i, []).append(n)
    return prod, cons


def const_of(prod, name):
    p = prod.get(name)
    if p is None or p.op_type != "Constant":
        return None
    return numpy_helper.to_array(p.attribute[0].t)


def add_const(g, name, array):
    g.node.append(helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array), name=name))


def static_shapes(m):
    inferred = shape_inference.infer_shapes(m)
    return {v.name: [d.dim_value for d in v.type.tensor_type.shape.dim]
            for v in list(inferred.graph.value_info) + list(inferred.graph.input)}


def fix_input(m, dims):
    for d, v in zip(m.graph.input[0].type.tensor_type.shape.dim, dims):
        if v:
            d.ClearField("dim_param")
            d.dim_value = v


def clip_bounds_as_attributes(m):
    g = m.graph
    prod, _ = index(g)
    for n in g.node:
        if n.op_type == "Clip" and len(n.input) == 3:
            lo = float(const_of(prod, n.input[1]))
            hi = float(const_of(prod, n.input[2]))
            del n.input[1:]
            n.attribute.extend([helper.make_attribute("min", lo), helper.make_attribute("max", hi)])


def constant_reshape_targets(m):
    g = m.graph
    static = static_shapes(m)
    prod, _ = index(g)

    def evaluate(name):
        n = prod.get(name)
        if n is None:
            raise ValueError("shape input without producer: " + name)
        attrs = {a.name: helper.get_attribute_value(a) for a in n.attribute}
        if n.op_type == "Constant":
            return [int(v) for v in numpy_helper.to_array(attrs["value"]).reshape(-1).tolist()]
        if n.op_type == "Shape":
            return [("dim", n.input[0], i) for i in range(8)]
        if n.op_type in ("Cast", "Squeeze", "Unsqueeze"):
            return evaluate(n.input[0])
        if n.op_type == "Slice":
            v = evaluate(n.input[0])
            if "starts" in attrs:
                s, e = attrs["starts"][0], attrs["ends"][0]
            else:
                s, e = evaluate(n.input[1])[0], evaluate(n.input[2])[0]
            return v[s:min(e, len(v))]
        if n.op_type == "Concat":
            return sum((evaluate(i) for i in n.input), [])
        raise ValueError("shape computed by " + n.op_type + " at " + n.name)

    for n in list(g.node):
        if n.op_type != "Reshape" or const_of(prod, n.input[1]) is not None:
            continue
        target = []
        for x in evaluate(n.input[1]):
            if isinstance(x, int):
                target.append(x)
            elif x[2] == 0:
                target.append(1)  # the batch: the pipeline runs one image at a time
            elif len(static.get(x[1], [])) > x[2] and static[x[1]][x[2]] > 0:
                target.append(static[x[1]][x[2]])
            elif x[1] == n.input[0] and x[2] == len(target):
                target.append(0)
            else:
                target.append(-1)
        if target.count(-1) > 1:
            raise ValueError("more than one free dimension at " + n.name)
        name = n.name + "_target"
        add_const(g, name, np.array(target, dtype=np.int64))
        n.input[1] = name


def squeeze_as_reshape(m):
    g = m.graph
    static = static_shapes(m)
    for n in list(g.node):
        if n.op_type != "Squeeze":
            continue
        axes = [a for a in n.attribute if a.name == "axes"]
        shape = static.get(n.input[0])
        if not axes or not shape:
            raise ValueError("squeeze of unknown rank at " + n.name)
        drop = [a % len(shape) for a in axes[0].ints]
        target = [d if d > 0 else -1 for i, d in enumerate(shape) if i not in drop]
        if target.count(-1) > 1:
            raise ValueError("more than one free dimension at " + n.name)
        name = n.name + "_target"
        add_const(g, name, np.array(target, dtype=np.int64))
        n.op_type = "Reshape"
        del n.attribute[:]
        n.input.append(name)


def layer_norm_as_instance_norm(m, channels):
    g = m.graph
    prod, cons = index(g)
    for n in list(g.node):
        if n.op_type != "Div":
            continue
        root = prod.get(n.input[1])
        centred = prod.get(n.input[0])
        if root is None or root.op_type != "Sqrt" or centred is None or centred.op_type != "Sub":
            continue
        plus_eps = prod.get(root.input[0])
        eps = float(const_of(prod, plus_eps.input[1])) if plus_eps is not None and plus_eps.op_type == "Add" else 1e-6
        k = n.name
        add_const(g, k + "_tokens", np.array([-1, 1, channels, 1], dtype=np.int64))
        add_const(g, k + "_back", np.array([1, -1, channels], dtype=np.int64))
        add_const(g, k + "_one", np.array([1.0], dtype=np.float32))
        add_const(g, k + "_zero", np.array([0.0], dtype=np.float32))
        g.node.append(helper.make_node("Reshape", [centred.input[0], k + "_tokens"], [k + "_x4"], name=k + "_x4"))
        g.node.append(helper.make_node("InstanceNormalization", [k + "_x4", k + "_one", k + "_zero"], [k + "_norm"],
                                       epsilon=eps, name=k + "_norm"))
        n.op_type = "Reshape"
        del n.input[:]
        n.input.extend([k + "_norm", k + "_back"])
        # The scale and shift that follow, with the channels on axis 1.
        (scale,) = [c for c in cons.get(n.output[0], []) if c.op_type == "Mul"]
        (shift,) = [c for c in cons.get(scale.output[0], []) if c.op_type == "Add"]
        for op in (scale, shift):
            for i in op.input:
                p = prod.get(i)
                if p is not None and p.op_type == "Constant":
                    a = numpy_helper.to_array(p.attribute[0].t)
                    p.attribute[0].t.CopyFrom(numpy_helper.from_array(a.reshape(1, -1, 1)))
        turned = k + "_cf"
        g.node.append(helper.make_node("Transpose", [n.output[0]], [turned], perm=[0, 2, 1], name=turned))
        scale.input[list(scale.input).index(n.output[0])] = turned
        out = shift.output[0]
        shift.output[0] = out + "_cf"
        g.node.append(helper.make_node("Transpose", [out + "_cf"], [out], perm=[0, 2, 1], name=out + "_tf"))


def matmul_bias_as_gemm(m):
    g = m.graph
    prod, cons = index(g)
    for n in list(g.node):
        if n.op_type != "MatMul":
            continue
        w = const_of(prod, n.input[1])
        users = cons.get(n.output[0], [])
        if w is None or w.ndim != 2 or len(users) != 1 or users[0].op_type != "Add":
            continue
        add = users[0]
        bias_name = [i for i in add.input if i != n.output[0]][0]
        b = const_of(prod, bias_name)
        if b is None or b.ndim != 1:
            continue
        k = n.name
        add_const(g, k + "_flat", np.array([-1, w.shape[0]], dtype=np.int64))
        add_const(g, k + "_tok", np.array([1, -1, w.shape[1]], dtype=np.int64))
        add_const(g, k + "_wt", np.ascontiguousarray(w.T))
        g.node.append(helper.make_node("Reshape", [n.input[0], k + "_flat"], [k + "_x2"], name=k + "_x2"))
        out = add.output[0]
        n.op_type = "Gemm"
        del n.input[:]
        n.input.extend([k + "_x2", k + "_wt", bias_name])
        n.output[0] = k + "_y2"
        n.attribute.extend([helper.make_attribute("transB", 1)])
        g.node.remove(add)
        g.node.append(helper.make_node("Reshape", [k + "_y2", k + "_tok"], [out], name=k + "_y3"))


def tidy(m):
    """Constants first, then the nodes in dependency order; unused ones dropped."""
    g = m.graph
    nodes = list(g.node)
    ready = {i.name for i in g.input} | {i.name for i in g.initializer} | {""}
    order, rest = [], nodes
    while rest:
        later = []
        for x in rest:
            if all(i in ready for i in x.input):
                order.append(x)
                ready.update(x.output)
            else:
                later.append(x)
        if len(later) == len(rest):
            raise ValueError("graph has a cycle")
        rest = later
    used, keep = {o.name for o in g.output}, []
    for x in reversed(order):
        if any(o in used for o in x.output):
            keep.append(x)
            used.update(x.input)
    keep.reverse()
    del g.node[:]
    g.node.extend([x for x in keep if x.op_type == "Constant"] + [x for x in keep if x.op_type != "Constant"])
    del g.value_info[:]


def convert(kind, src):
    m = onnx.load(src)
    clip_bounds_as_attributes(m)
    if kind == "det":
        fix_input(m, [1, 3, 0, 0])
    elif kind == "cls":
        fix_input(m, [1, 3, 48, 192])
        constant_reshape_targets(m)
    else:
        fix_input(m, [1, 3, 48, 0])
        constant_reshape_targets(m)
        squeeze_as_reshape(m)
        layer_norm_as_instance_norm(m, 120)
        matmul_bias_as_gemm(m)
        # OpenCV sizes its layers at import from the input's declared shape.
        fix_input(m, [1, 3, 48, 320])
    tidy(m)
    return m


def main():
    src, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for kind in ("det", "rec", "cls"):
        m = convert(kind, os.path.join(src, SOURCES[kind]))
        tmp = os.path.join(out, TARGETS[kind] + ".tmp")
        with open(tmp, "wb") as f:
            f.write(m.SerializeToString(deterministic=True))
        os.replace(tmp, os.path.join(out, TARGETS[kind]))
    with open(os.path.join(src, SOURCES["dict"]), "rb") as f:
        words = f.read()
    tmp = os.path.join(out, TARGETS["dict"] + ".tmp")
    with open(tmp, "wb") as f:
        f.write(words)
    os.replace(tmp, os.path.join(out, TARGETS["dict"]))


if __name__ == "__main__":
    main()
