#!/usr/bin/python3
"""One hand-built block of each block type: chosen scales, minimums and
codes, packed into the bytes GGUF files carry, and the values those fields
mean, computed from the fields (not from the bytes) in float32 as the
published dequantisation states it.

Prints JSON {type: {"bytes": hex, "values": [float32 bit patterns]}}.
"""

import json
import sys

import numpy as np

F = np.float32
QK = 256


def half(x):
    return np.array([x], dtype=np.float16).tobytes()


def f16(x):
    return F(np.float16(x))


def small(type_name):
    d = {"Q4_0": 0.5, "Q4_1": 0.25, "Q5_0": 0.125, "Q5_1": 0.0625}[type_name]
    m = {"Q4_1": -1.5, "Q5_1": 0.75}.get(type_name)
    bits = 5 if type_name.startswith("Q5") else 4
    q = [(i * (7 if bits == 4 else 11) + (3 if m is not None else 0)) % (1 << bits) for i in range(32)]
    out = bytearray(half(d))
    if m is not None:
        out += half(m)
    if bits == 5:
        qh = sum(((q[j] >> 4) & 1) << j for j in range(32))
        out += int(qh).to_bytes(4, "little")
    out += bytes((q[j] & 0xF) | ((q[j + 16] & 0xF) << 4) for j in range(16))
    off = 0 if m is not None else (1 << (bits - 1))
    vals = []
    for i in range(32):
        v = F(q[i] - off) * f16(d)
        if m is not None:
            v = F(v + f16(m))
        vals.append(v)
    return bytes(out), vals


def q2_k():
    d, dmin = 0.5, 0.25
    sc = [(s * 3 + 1) % 16 for s in range(16)]
    mn = [(s * 5 + 2) % 16 for s in range(16)]
    q = [(i * 3 + i // 7) % 4 for i in range(QK)]
    qs = bytearray(64)
    for n in range(2):
        for j in range(4):
            for l in range(32):
                qs[32 * n + l] |= q[128 * n + 32 * j + l] << (2 * j)
    out = bytes(sc[s] | (mn[s] << 4) for s in range(16)) + bytes(qs) + half(d) + half(dmin)
    vals = [F(F(f16(d) * F(sc[i // 16])) * F(q[i])) - F(f16(dmin) * F(mn[i // 16])) for i in range(QK)]
    return out, [F(v) for v in vals]


def q3_k():
    d = 0.75
    sc = [(s * 13 + 7) % 64 for s in range(16)]  # stored; the scale is sc - 32
    v = [((i * 5 + i // 9) % 8) - 4 for i in range(QK)]
    hmask, qs, s12 = bytearray(32), bytearray(64), bytearray(12)
    for n in range(2):
        for j in range(4):
            for l in range(32):
                u = v[128 * n + 32 * j + l] + 4
                qs[32 * n + l] |= (u & 3) << (2 * j)
                hmask[l] |= (u >> 2) << (4 * n + j)
    for s in range(16):
        lo, hi = sc[s] & 0xF, sc[s] >> 4
        if s < 8:
            s12[s] |= lo
        else:
            s12[s - 8] |= lo << 4
        s12[8 + s % 4] |= hi << (2 * (s // 4))
    out = bytes(hmask) + bytes(qs) + bytes(s12) + half(d)
    vals = [F(F(f16(d) * F(sc[i // 16] - 32)) * F(v[i])) for i in range(QK)]
    return out, vals


def scales_k4(sc, mn):
    b = bytearray(12)
    for j in range(8):
        if j < 4:
            b[j] |= sc[j] & 63
            b[j + 4] |= mn[j] & 63
        else:
            b[j + 4] |= (sc[j] & 0xF) | ((mn[j] & 0xF) << 4)
            b[j - 4] |= (sc[j] >> 4) << 6
            b[j] |= (mn[j] >> 4) << 6
    return bytes(b)


def q45_k(bits):
    d, dmin = (0.5, 0.125) if bits == 4 else (0.0625, 0.5)
    sc = [(s * 9 + 5) % 64 for s in range(8)]
    mn = [(s * 7 + 3 + 40 * (s % 2)) % 64 for s in range(8)]
    q = [(i * 7 + i // 5) % (1 << bits) for i in range(QK)]
    qs, qh = bytearray(128), bytearray(32)
    for c in range(4):
        for l in range(32):
            a, b = q[64 * c + l], q[64 * c + 32 + l]
            qs[32 * c + l] = (a & 0xF) | ((b & 0xF) << 4)
            qh[l] |= ((a >> 4) << (2 * c)) | ((b >> 4) << (2 * c + 1))
    out = half(d) + half(dmin) + scales_k4(sc, mn) + (bytes(qh) if bits == 5 else b"") + bytes(qs)
    vals = [F(F(f16(d) * F(sc[i // 32])) * F(q[i])) - F(f16(dmin) * F(mn[i // 32])) for i in range(QK)]
    return out, [F(v) for v in vals]


def q6_k():
    d = 0.25
    sc = [((s * 37 + 11) % 256) - 128 for s in range(16)]
    v = [((i * 13 + i // 3) % 64) - 32 for i in range(QK)]
    ql, qh = bytearray(128), bytearray(64)
    for n in range(2):
        for l in range(32):
            u1, u2, u3, u4 = (v[128 * n + 32 * k + l] + 32 for k in range(4))
            ql[64 * n + l] = (u1 & 0xF) | ((u3 & 0xF) << 4)
            ql[64 * n + 32 + l] = (u2 & 0xF) | ((u4 & 0xF) << 4)
            qh[32 * n + l] = (u1 >> 4) | ((u2 >> 4) << 2) | ((u3 >> 4) << 4) | ((u4 >> 4) << 6)
    out = bytes(ql) + bytes(qh) + np.array(sc, dtype=np.int8).tobytes() + half(d)
    vals = [F(F(f16(d) * F(sc[i // 16])) * F(v[i])) for i in range(QK)]
    return out, vals


def main():
    blocks = {t: small(t) for t in ("Q4_0", "Q4_1", "Q5_0", "Q5_1")}
    blocks["Q2_K"] = q2_k()
    blocks["Q3_K"] = q3_k()
    blocks["Q4_K"] = q45_k(4)
    blocks["Q5_K"] = q45_k(5)
    blocks["Q6_K"] = q6_k()
    out = {t: {"bytes": b.hex(), "values": [int(np.array([x], dtype=np.float32).view(np.uint32)[0]) for x in v]}
           for t, (b, v) in blocks.items()}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
