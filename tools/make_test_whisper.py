#!/usr/bin/python3
"""Writes Whisper-shaped speech models with random weights for the tests and
benchmarks: a checkpoint directory as the public Whisper configuration saves
it (model.safetensors with the checkpoint's tensor names, config.json,
tokenizer.json), then each requested type converted by whisper_to_gguf.py
into its own model directory (model.gguf, config.json, tokenizer.json).

  make_test_whisper.py --out DIR                  tiny models (2 + 2 layers,
                                                  d 64, 4 heads, 80 mels) in
                                                  DIR/whisper-tiny-{f32,f16,q8_0}
  make_test_whisper.py --out DIR --terse          the same, but the end-of-text
                                                  token wins every step it may:
                                                  each window yields one token
  make_test_whisper.py --out DIR --bench F16      Whisper-base shapes (d 512,
                                                  6 + 6 layers, 8 heads) over a
                                                  51,865-token vocabulary in
                                                  DIR/whisper-base-f16

The checkpoint stays in DIR/checkpoint (or checkpoint-base). The tokenizer
is byte-level BPE trained on a fixed corpus, followed by Whisper's special
tokens in their usual order: "<|endoftext|>", "<|startoftranscript|>", the
99 language tokens, "<|translate|>", "<|transcribe|>", "<|startoflm|>",
"<|startofprev|>", "<|nocaptions|>", "<|notimestamps|>", then the 1,501
timestamps "<|0.00|>" to "<|30.00|>". Same arguments, same bytes.
"""

import argparse
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from make_test_models import bytes_to_unicode, train_tiny  # noqa: E402
from whisper_to_gguf import convert, write_safetensors  # noqa: E402

LANGUAGES = ("en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur hr "
             "bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si km sn "
             "yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba jw "
             "su").split()
assert len(LANGUAGES) == 99

TINY = {"d": 64, "layers": 2, "heads": 4, "ffn": 256, "mels": 80, "regular": None}
BASE = {"d": 512, "layers": 6, "heads": 8, "ffn": 2048, "mels": 80, "regular": 50257}


def special_tokens():
    return (["<|endoftext|>", "<|startoftranscript|>"] + ["<|%s|>" % c for c in LANGUAGES]
            + ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>",
               "<|notimestamps|>"] + ["<|%.2f|>" % (i * 0.02) for i in range(1501)])


def tokenizer_json(regular):
    """Byte-level BPE over 256 bytes and the learnt merges, padded with filler
    pieces to `regular` tokens (the bench's 50,257), then the specials."""
    vocab, merges = train_tiny(300)
    if regular is not None:
        alphabet = [bytes_to_unicode()[b] for b in range(256)]
        seen = set(vocab)
        for a in alphabet:
            for b in alphabet:
                if len(vocab) >= regular:
                    break
                if a + b not in seen:
                    seen.add(a + b)
                    vocab.append(a + b)
    n = len(vocab)
    added = [{"id": n + i, "content": s, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, s in enumerate(special_tokens())]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False,
                           "use_regex": True},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": {t: i for i, t in enumerate(vocab)},
                  "merges": [[a, b] for a, b in merges]},
    }, n + len(added), n


def config_json(shape, vocab_size, eot, sot):
    d, layers, heads = shape["d"], shape["layers"], shape["heads"]
    return {
        "_name_or_path": "kelo-test-whisper-d%d" % d,
        "architectures": ["WhisperForConditionalGeneration"],
        "model_type": "whisper",
        "activation_function": "gelu",
        "activation_dropout": 0.0,
        "attention_dropout": 0.0,
        "dropout": 0.0,
        "init_std": 0.02,
        "scale_embedding": False,
        "num_mel_bins": shape["mels"],
        "max_source_positions": 1500,
        "max_target_positions": 448,
        "d_model": d,
        "encoder_attention_heads": heads,
        "encoder_layers": layers,
        "encoder_ffn_dim": shape["ffn"],
        "decoder_attention_heads": heads,
        "decoder_layers": layers,
        "decoder_ffn_dim": shape["ffn"],
        "vocab_size": vocab_size,
        "bos_token_id": eot,
        "eos_token_id": eot,
        "pad_token_id": eot,
        "decoder_start_token_id": sot,
        "suppress_tokens": [1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93,
                            vocab_size + 5],
        "begin_suppress_tokens": [220, eot],
    }


def state_dict(shape, vocab_size, eot, seed, terse):
    d, layers, ffn, mels = shape["d"], shape["layers"], shape["ffn"], shape["mels"]
    sd = {}

    # One generator per tensor, seeded from its name.
    def rand(name, shp, scale, offset=0.0):
        rng = np.random.default_rng([seed] + list(name.encode()))
        sd[name] = rng.standard_normal(shp, dtype=np.float32) * np.float32(scale) + np.float32(offset)

    def linear(p, n_out, n_in, bias=True):
        rand(p + ".weight", (n_out, n_in), n_in ** -0.5)
        if bias:
            rand(p + ".bias", (n_out,), 0.1)

    def norm(p):
        rand(p + ".weight", (d,), 0.1, 1.0)
        rand(p + ".bias", (d,), 0.1)

    def attention(p):
        linear(p + ".q_proj", d, d)
        linear(p + ".k_proj", d, d, bias=False)
        linear(p + ".v_proj", d, d)
        linear(p + ".out_proj", d, d)

    e = "model.encoder."
    rand(e + "conv1.weight", (d, mels, 3), (3 * mels) ** -0.5)
    rand(e + "conv1.bias", (d,), 0.1)
    rand(e + "conv2.weight", (d, d, 3), (3 * d) ** -0.5)
    rand(e + "conv2.bias", (d,), 0.1)
    rand(e + "embed_positions.weight", (1500, d), 0.5)
    for i in range(layers):
        p = e + "layers.%d." % i
        attention(p + "self_attn")
        norm(p + "self_attn_layer_norm")
        linear(p + "fc1", ffn, d)
        linear(p + "fc2", d, ffn)
        norm(p + "final_layer_norm")
    norm(e + "layer_norm")

    dd = "model.decoder."
    rand(dd + "embed_tokens.weight", (vocab_size, d), 0.5)
    rand(dd + "embed_positions.weight", (448, d), 0.5)
    for i in range(layers):
        p = dd + "layers.%d." % i
        attention(p + "self_attn")
        norm(p + "self_attn_layer_norm")
        attention(p + "encoder_attn")
        norm(p + "encoder_attn_layer_norm")
        linear(p + "fc1", ffn, d)
        linear(p + "fc2", d, ffn)
        norm(p + "final_layer_norm")
    norm(dd + "layer_norm")
    if terse:
        # The final norm's bias points one way and the end-of-text embedding
        # along it: its logit dominates wherever it is allowed.
        b = np.full(d, 3.0, dtype=np.float32)
        sd[dd + "layer_norm.bias"] = b
        sd[dd + "layer_norm.weight"] = np.ones(d, dtype=np.float32)
        sd[dd + "embed_tokens.weight"][eot] = b / np.linalg.norm(b) * np.float32(3.0)
    return sd


def write(out, name, shape, types, seed, terse):
    tok, vocab_size, eot = tokenizer_json(shape["regular"])
    sot = eot + 1
    ck = os.path.join(out, "checkpoint" + ("" if name == "tiny" else "-" + name))
    os.makedirs(ck, exist_ok=True)
    with open(os.path.join(ck, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False, indent=1)
    with open(os.path.join(ck, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config_json(shape, vocab_size, eot, sot), f, indent=2)
    write_safetensors(os.path.join(ck, "model.safetensors"), state_dict(shape, vocab_size, eot, seed, terse))
    made = []
    for t in types:
        made.append(convert(ck, os.path.join(out, "whisper-%s-%s" % (name, t.lower())), t))
    return made


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--types", default="F32,F16,Q8_0", help="tiny model types")
    ap.add_argument("--bench", default="", help="Whisper-base-shaped model types instead of the tiny ones")
    ap.add_argument("--terse", action="store_true", help="end every window after its first token")
    ap.add_argument("--seed", type=int, default=5)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    if a.bench:
        made = write(a.out, "base", BASE, a.bench.split(","), a.seed, a.terse)
    else:
        made = write(a.out, "tiny", TINY, a.types.split(","), a.seed, a.terse)
    for d in made:
        print(d)


if __name__ == "__main__":
    sys.exit(main())
