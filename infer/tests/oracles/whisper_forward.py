#!/usr/bin/env python3
"""An independent Whisper encoder-decoder in torch, in float64, as the oracle
of the inference library's own. Reads DIR/job.json:
  checkpoint  the checkpoint directory (model.safetensors, config.json)
  type        "F32", "F16" or "Q8_0": the weights are first rounded as the
              converter stores them in a file of that type
  windows     how many log-mel windows DIR/mel.bin holds (float32, each
              num_mel_bins x 3000, band by band)
  prompt      the tokens each window's decoding starts from
  banned      ids never chosen; banned_first: ids also banned at step 1
  steps       the greedy step limit per window; eot: the end token
and writes DIR/encoder.bin (float64, per window positions x d), DIR/logits.bin
(float64, per window the first step's logits, before any ban) and
DIR/tokens.json (per window the greedy tokens after the prompt)."""
import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
from make_test_models import encode  # noqa: E402
from whisper_to_gguf import read_checkpoint, stored_type, strip_prefix  # noqa: E402

D = torch.float64


def as_stored(name, a, type_name):
    """The values a file of `type_name` holds for this tensor."""
    t = stored_type(name, a.shape, type_name)
    if t == "F32":
        return a
    if t == "F16":
        return a.astype(np.float16).astype(np.float32)
    rows = a.reshape(-1, a.shape[-1])
    raw = np.frombuffer(encode(rows, "Q8_0"), dtype=np.uint8).reshape(-1, 34)
    d = raw[:, :2].copy().view(np.float16).astype(np.float32)
    q = raw[:, 2:].copy().view(np.int8).astype(np.float32)
    return (q * d).reshape(a.shape)


def main(d):
    torch.set_num_threads(1)  # tiny shapes: threads only contend on a busy machine
    with open(os.path.join(d, "job.json")) as f:
        job = json.load(f)
    with open(os.path.join(job["checkpoint"], "config.json")) as f:
        cfg = json.load(f)
    sd = {k: torch.from_numpy(as_stored(k, v, job["type"])).to(D)
          for k, v in strip_prefix(read_checkpoint(job["checkpoint"])).items()}
    bands, dm = cfg["num_mel_bins"], cfg["d_model"]

    def lin(x, p, bias=True):
        y = x @ sd[p + ".weight"].T
        return y + sd[p + ".bias"] if bias else y

    def ln(x, p):
        return F.layer_norm(x, (dm,), sd[p + ".weight"], sd[p + ".bias"], 1e-5)

    def keys_values(xkv, p, heads):
        hd = dm // heads
        k = lin(xkv, p + ".k_proj", bias=False).view(-1, heads, hd).transpose(0, 1)
        v = lin(xkv, p + ".v_proj").view(-1, heads, hd).transpose(0, 1)
        return k, v

    def mha(xq, xkv, p, heads, causal, kv=None):
        hd = dm // heads
        q = lin(xq, p + ".q_proj").view(-1, heads, hd).transpose(0, 1)
        k, v = kv if kv is not None else keys_values(xkv, p, heads)
        s = q @ k.transpose(1, 2) / math.sqrt(hd)
        if causal:
            n = s.shape[-1]
            s = s + torch.triu(torch.full((n, n), float("-inf"), dtype=D), diagonal=1)
        o = (torch.softmax(s, -1) @ v).transpose(0, 1).reshape(-1, dm)
        return lin(o, p + ".out_proj")

    def gelu(x):
        return 0.5 * x * (1 + torch.erf(x / math.sqrt(2)))

    def encoder(mel):
        e = "model.encoder."
        x = gelu(F.conv1d(mel[None], sd[e + "conv1.weight"], sd[e + "conv1.bias"], padding=1))
        x = gelu(F.conv1d(x, sd[e + "conv2.weight"], sd[e + "conv2.bias"], stride=2, padding=1))
        x = x[0].T + sd[e + "embed_positions.weight"]
        for i in range(cfg["encoder_layers"]):
            p = e + "layers.%d." % i
            x = x + mha(ln(x, p + "self_attn_layer_norm"), ln(x, p + "self_attn_layer_norm"), p + "self_attn",
                        cfg["encoder_attention_heads"], False)
            x = x + lin(gelu(lin(ln(x, p + "final_layer_norm"), p + "fc1")), p + "fc2")
        return ln(x, e + "layer_norm")

    def cross_keys_values(enc):
        return [keys_values(enc, "model.decoder.layers.%d.encoder_attn" % i, cfg["decoder_attention_heads"])
                for i in range(cfg["decoder_layers"])]

    def decoder(tokens, enc, cross):
        dd = "model.decoder."
        t = torch.tensor(tokens, dtype=torch.long)
        x = sd[dd + "embed_tokens.weight"][t] + sd[dd + "embed_positions.weight"][: len(tokens)]
        heads = cfg["decoder_attention_heads"]
        for i in range(cfg["decoder_layers"]):
            p = dd + "layers.%d." % i
            a = ln(x, p + "self_attn_layer_norm")
            x = x + mha(a, a, p + "self_attn", heads, True)
            x = x + mha(ln(x, p + "encoder_attn_layer_norm"), enc, p + "encoder_attn", heads, False, cross[i])
            x = x + lin(gelu(lin(ln(x, p + "final_layer_norm"), p + "fc1")), p + "fc2")
        return ln(x[-1:], dd + "layer_norm")[0] @ sd[dd + "embed_tokens.weight"].T

    raw = open(os.path.join(d, "mel.bin"), "rb").read()
    mels = np.frombuffer(raw, dtype=np.float32).reshape(job["windows"], bands, 3000)
    banned = torch.tensor(job["banned"], dtype=torch.long)
    banned_first = torch.tensor(job["banned_first"], dtype=torch.long)
    enc_out, first_logits, all_tokens = [], [], []
    with torch.no_grad():
        for w in range(job["windows"]):
            enc = encoder(torch.from_numpy(mels[w].copy()).to(D))
            enc_out.append(enc.flatten())
            cross = cross_keys_values(enc)
            toks = list(job["prompt"])
            out = []
            for step in range(job["steps"]):
                logits = decoder(toks, enc, cross)
                if step == 0:
                    first_logits.append(logits.clone())
                logits[banned] = float("-inf")
                if step == 0:
                    logits[banned_first] = float("-inf")
                best = int(torch.argmax(logits))
                if best == job["eot"]:
                    break
                out.append(best)
                toks.append(best)
            all_tokens.append(out)
    for name, parts in (("encoder.bin", enc_out), ("logits.bin", first_logits)):
        v = torch.cat(parts).tolist()
        with open(os.path.join(d, name), "wb") as f:
            f.write(struct.pack("<%dd" % len(v), *v))
    with open(os.path.join(d, "tokens.json"), "w") as f:
        json.dump(all_tokens, f)


if __name__ == "__main__":
    main(sys.argv[1])
