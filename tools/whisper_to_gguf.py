#!/usr/bin/python3
"""Converts a Whisper checkpoint (the public configuration's state dict, as
torch's pytorch_model.bin or as model.safetensors) into the speech model
directory the app reads: model.gguf beside config.json and tokenizer.json.

  whisper_to_gguf.py --checkpoint DIR --out DIR [--type F16|Q8_0|F32]

DIR holds config.json, tokenizer.json and model.safetensors or
pytorch_model.bin. Tensor names stay the checkpoint's; dimensions are written
in ggml order (row length first), so a linear weight of (out, in) becomes
ne [in, out] and a convolution of (out, in, 3) ne [3, in, out] over the same
bytes. Matrices take the chosen type where their rows are whole blocks of it
(the convolutions and the position tables stay F16 / F32); norms and biases
stay F32. The output projection is tied to the decoder's token embedding, so
"proj_out.weight" is not written.

Reading .bin needs torch (python3-torch); safetensors is read here.
"""

import argparse
import json
import os
import shutil
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_test_models import FILE_TYPE, T_STR, T_U32, GgufWriter, encode  # noqa: E402

SAFETENSORS_DTYPES = {"F32": np.float32, "F16": np.float16, "BF16": None, "F64": np.float64}
MAX_HEADER = 100 << 20


def read_safetensors(path):
    """name -> float32 array: the 8-byte header length, the JSON header, then
    each tensor's bytes at its offsets inside the data section."""
    with open(path, "rb") as f:
        raw = f.read()
    if len(raw) < 8:
        raise ValueError("safetensors file shorter than its header length")
    (n,) = struct.unpack("<Q", raw[:8])
    if n > MAX_HEADER or 8 + n > len(raw):
        raise ValueError("safetensors header length out of range")
    header = json.loads(raw[8:8 + n].decode("utf-8"))
    data = memoryview(raw)[8 + n:]
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        begin, end = e["data_offsets"]
        shape = [int(d) for d in e["shape"]]
        if not (0 <= begin <= end <= len(data)):
            raise ValueError("tensor %s outside the data section" % name)
        dt = e["dtype"]
        if dt not in SAFETENSORS_DTYPES:
            raise ValueError("tensor %s has dtype %s" % (name, dt))
        if dt == "BF16":
            u = np.frombuffer(data[begin:end], dtype=np.uint16).astype(np.uint32) << 16
            a = u.view(np.float32)
        else:
            a = np.frombuffer(data[begin:end], dtype=SAFETENSORS_DTYPES[dt])
        if a.size != int(np.prod(shape, dtype=np.int64)):
            raise ValueError("tensor %s: bytes do not match its shape" % name)
        out[name] = a.reshape(shape).astype(np.float32)
    return out


def write_safetensors(path, tensors):
    """The writer for our test checkpoints: float32 tensors in name order."""
    header, off, blobs = {}, 0, []
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name], dtype=np.float32)
        b = a.tobytes()
        header[name] = {"dtype": "F32", "shape": list(a.shape), "data_offsets": [off, off + len(b)]}
        off += len(b)
        blobs.append(b)
    h = json.dumps(header, separators=(",", ":")).encode("utf-8")
    h += b" " * (-len(h) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h)
        for b in blobs:
            f.write(b)


def read_checkpoint(d):
    st = os.path.join(d, "model.safetensors")
    if os.path.exists(st):
        return read_safetensors(st)
    bin_path = os.path.join(d, "pytorch_model.bin")
    if os.path.exists(bin_path):
        import torch
        sd = torch.load(bin_path, map_location="cpu")
        return {k: v.to(torch.float32).numpy() for k, v in sd.items()}
    raise FileNotFoundError("no model.safetensors or pytorch_model.bin in " + d)


def stored_type(name, shape, type_name):
    """The type a tensor is written in for a file of `type_name`."""
    if len(shape) == 1:
        return "F32"
    if "embed_positions" in name:
        return "F32" if type_name == "F32" else "F16"
    if type_name == "Q8_0" and (len(shape) != 2 or shape[-1] % 32 != 0):
        return "F16"
    return type_name


def strip_prefix(sd):
    # Checkpoints of the bare WhisperModel lack the "model." prefix.
    if any(k.startswith("model.") for k in sd):
        return sd
    return {("model." + k if k.startswith(("encoder.", "decoder.")) else k): v for k, v in sd.items()}


def convert(checkpoint_dir, out_dir, type_name="F16"):
    if type_name not in ("F32", "F16", "Q8_0"):
        raise ValueError("type must be F32, F16 or Q8_0")
    with open(os.path.join(checkpoint_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    sd = strip_prefix(read_checkpoint(checkpoint_dir))
    embed = sd.get("model.decoder.embed_tokens.weight")
    if embed is None:
        raise ValueError("the checkpoint has no model.decoder.embed_tokens.weight")
    proj = sd.pop("proj_out.weight", None)
    if proj is not None and not np.array_equal(proj, embed):
        raise ValueError("proj_out.weight differs from the token embedding: an untied output is not read")
    os.makedirs(out_dir, exist_ok=True)
    w = GgufWriter(os.path.join(out_dir, "model.gguf"))
    w.add("general.architecture", T_STR, "whisper")
    w.add("general.name", T_STR, config.get("_name_or_path", "whisper") or "whisper")
    w.add("general.file_type", T_U32, FILE_TYPE[type_name])
    for name in sorted(sd):
        if not name.startswith("model."):
            continue
        a = np.ascontiguousarray(sd[name], dtype=np.float32)
        tn = stored_type(name, a.shape, type_name)
        ne = list(reversed(a.shape))
        rows = a.reshape(-1, a.shape[-1]) if a.ndim > 1 else a.reshape(1, -1)
        w.add_tensor(name, tn, ne, (lambda r=rows, t=tn: iter([encode(r, t)])))
    w.write()
    for f in ("config.json", "tokenizer.json"):
        src = os.path.join(checkpoint_dir, f)
        if os.path.abspath(src) != os.path.abspath(os.path.join(out_dir, f)):
            shutil.copyfile(src, os.path.join(out_dir, f))
    return out_dir


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--checkpoint", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--type", default="F16", choices=["F32", "F16", "Q8_0"])
    a = ap.parse_args()
    print(convert(a.checkpoint, a.out, a.type))


if __name__ == "__main__":
    sys.exit(main())
