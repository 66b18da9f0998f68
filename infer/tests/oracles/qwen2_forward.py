#!/usr/bin/env python3
"""An independent Qwen2 forward pass in torch, in float64, as the oracle of
the inference library's own. Reads DIR/model.json and DIR/weights.bin
(float32 tensors, row-major, rows of the file's first dimension), writes
DIR/logits.bin (float64, one row of vocab values per prompt token) and
DIR/rope.bin (float64, each probe vector rotated at its position)."""
import json
import math
import struct
import sys

import torch

F = torch.float64


def doubles(t):
    values = t.flatten().tolist()
    return struct.pack("<%dd" % len(values), *values)


def main(d):
    with open(d + "/model.json") as f:
        m = json.load(f)
    with open(d + "/weights.bin", "rb") as f:
        raw = f.read()
    c = m["config"]

    def tensor(name):
        off, shape = m["tensors"][name]
        n = math.prod(shape)
        return torch.frombuffer(bytearray(raw[off * 4:(off + n) * 4]), dtype=torch.float32).to(F).reshape(shape)

    hidden, nh, nkv = c["hidden"], c["heads"], c["kv_heads"]
    hd = hidden // nh
    eps, base = c["rms_eps"], c["rope_freq_base"]
    inv = base ** (-(torch.arange(0, hd, 2, dtype=F) / hd))

    def rope(v, pos):  # v: T x heads x hd
        ang = pos.to(F)[:, None] * inv[None, :]
        cos = torch.cat([ang.cos(), ang.cos()], -1)[:, None, :]
        sin = torch.cat([ang.sin(), ang.sin()], -1)[:, None, :]
        v1, v2 = v[..., : hd // 2], v[..., hd // 2:]
        return v * cos + torch.cat([-v2, v1], -1) * sin

    def rms(v, w):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + eps) * w

    tokens = torch.tensor(m["tokens"], dtype=torch.long)
    T = len(m["tokens"])
    pos = torch.arange(T)
    x = tensor("token_embd.weight")[tokens]
    mask = torch.triu(torch.full((T, T), float("-inf"), dtype=F), diagonal=1)
    for l in range(c["layers"]):
        p = "blk.%d." % l
        a = rms(x, tensor(p + "attn_norm.weight"))
        q = a @ tensor(p + "attn_q.weight").T + tensor(p + "attn_q.bias")
        k = a @ tensor(p + "attn_k.weight").T + tensor(p + "attn_k.bias")
        v = a @ tensor(p + "attn_v.weight").T + tensor(p + "attn_v.bias")
        q = rope(q.view(T, nh, hd), pos)
        k = rope(k.view(T, nkv, hd), pos).repeat_interleave(nh // nkv, dim=1)
        v = v.view(T, nkv, hd).repeat_interleave(nh // nkv, dim=1)
        s = torch.einsum("thd,shd->hts", q, k) / math.sqrt(hd) + mask
        o = torch.einsum("hts,shd->thd", torch.softmax(s, -1), v).reshape(T, nh * hd)
        x = x + o @ tensor(p + "attn_output.weight").T
        h = rms(x, tensor(p + "ffn_norm.weight"))
        g = torch.nn.functional.silu(h @ tensor(p + "ffn_gate.weight").T)
        x = x + (g * (h @ tensor(p + "ffn_up.weight").T)) @ tensor(p + "ffn_down.weight").T
    x = rms(x, tensor("output_norm.weight"))
    out = tensor("output.weight") if "output.weight" in m["tensors"] else tensor("token_embd.weight")
    logits = x @ out.T
    with open(d + "/logits.bin", "wb") as f:
        f.write(doubles(logits))

    probes = m.get("rope_probes", [])
    rotated = []
    for probe in probes:
        v = torch.tensor(probe["vector"], dtype=F).view(1, 1, hd)
        rotated.append(rope(v, torch.tensor([probe["position"]])).view(hd))
    with open(d + "/rope.bin", "wb") as f:
        if rotated:
            f.write(doubles(torch.stack(rotated)))


if __name__ == "__main__":
    main(sys.argv[1])
