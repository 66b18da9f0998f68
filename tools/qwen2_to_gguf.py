#!/usr/bin/python3
"""Converts a chat model as the hub publishes it (config.json,
model.safetensors, tokenizer.json) into the model directory the app reads:
model.gguf beside tokenizer.json.

  qwen2_to_gguf.py --checkpoint DIR --out DIR [--type F32|F16|Q8_0]

The checkpoint is a Qwen2 (Qwen2ForCausalLM) or a Llama-family model
(LlamaForCausalLM, such as SmolLM2): the same decoder without the
query/key/value biases, with the halves of each head rotated as Qwen2's are.
Both are written as "qwen2" files; a model without biases gets none. Names
become the GGUF ones ("blk.N.attn_q.weight", ...), dimensions ggml's order
(row length first). Matrices take the chosen type, norms and biases stay
F32; a tied output is not written. The tokenizer's vocabulary and merges go
into the file's tokenizer.ggml.* keys as well, so other GGUF readers (the
test oracle) load the same file; the app itself reads tokenizer.json.
"""

import argparse
import json
import os
import shutil
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_test_models import (FILE_TYPE, T_ARR, T_BOOL, T_F32, T_I32, T_STR, T_U32, GgufWriter, encode,  # noqa: E402
                              gguf_vocab)
from whisper_to_gguf import read_safetensors  # noqa: E402

ARCHITECTURES = ("Qwen2ForCausalLM", "LlamaForCausalLM")

LAYER_NAMES = {
    "input_layernorm.weight": "attn_norm.weight",
    "post_attention_layernorm.weight": "ffn_norm.weight",
    "self_attn.q_proj.weight": "attn_q.weight",
    "self_attn.k_proj.weight": "attn_k.weight",
    "self_attn.v_proj.weight": "attn_v.weight",
    "self_attn.o_proj.weight": "attn_output.weight",
    "self_attn.q_proj.bias": "attn_q.bias",
    "self_attn.k_proj.bias": "attn_k.bias",
    "self_attn.v_proj.bias": "attn_v.bias",
    "mlp.gate_proj.weight": "ffn_gate.weight",
    "mlp.up_proj.weight": "ffn_up.weight",
    "mlp.down_proj.weight": "ffn_down.weight",
}


def model_shape(config):
    """The decoder's sizes, refusing what the engine's forward does not compute."""
    arch = (config.get("architectures") or [None])[0]
    if arch not in ARCHITECTURES:
        raise ValueError("architecture %s is not one of %s" % (arch, ", ".join(ARCHITECTURES)))
    if config.get("hidden_act", "silu") != "silu":
        raise ValueError("activation %s: only silu is computed" % config.get("hidden_act"))
    scaling = config.get("rope_scaling")
    if scaling and scaling.get("rope_type", scaling.get("type")) not in (None, "default"):
        raise ValueError("rope scaling %s is not computed" % json.dumps(scaling))
    if config.get("rope_interleaved"):
        raise ValueError("interleaved rope is not computed")
    if config.get("mlp_bias"):
        raise ValueError("feed-forward biases are not computed")
    hidden, heads = int(config["hidden_size"]), int(config["num_attention_heads"])
    if int(config.get("head_dim") or hidden // heads) * heads != hidden:
        raise ValueError("head_dim times the heads is not the width")
    return {
        "hidden": hidden,
        "layers": int(config["num_hidden_layers"]),
        "heads": heads,
        "kv_heads": int(config.get("num_key_value_heads") or heads),
        "ff": int(config["intermediate_size"]),
        "eps": float(config["rms_norm_eps"]),
        "rope_base": float(config.get("rope_theta", 10000.0)),
        "context": int(config["max_position_embeddings"]),
        "vocab": int(config["vocab_size"]),
        "tied": bool(config.get("tie_word_embeddings", False)),
    }


def gguf_name(name):
    if name == "model.embed_tokens.weight":
        return "token_embd.weight"
    if name == "model.norm.weight":
        return "output_norm.weight"
    if name == "lm_head.weight":
        return "output.weight"
    parts = name.split(".", 3)
    if len(parts) == 4 and parts[:2] == ["model", "layers"] and parts[3] in LAYER_NAMES:
        return "blk.%d.%s" % (int(parts[2]), LAYER_NAMES[parts[3]])
    raise ValueError("tensor %s is not part of the decoder this converter reads" % name)


def pre_tokenizer_name(tok, model_type):
    """llama.cpp's name of the pre-tokenizer (tokenizer.ggml.pre), for its reader only."""
    if model_type == "qwen2":
        return "qwen2"
    pre = tok.get("pre_tokenizer") or {}
    steps = pre.get("pretokenizers", [pre])
    if [s.get("type") for s in steps] == ["Digits", "ByteLevel"]:
        return "smollm"
    return "gpt2"


def convert(checkpoint_dir, out_dir, type_name="F16"):
    if type_name not in ("F32", "F16", "Q8_0"):
        raise ValueError("type must be F32, F16 or Q8_0")
    with open(os.path.join(checkpoint_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    with open(os.path.join(checkpoint_dir, "tokenizer.json"), encoding="utf-8") as f:
        tok = json.load(f)
    s = model_shape(config)
    sd = read_safetensors(os.path.join(checkpoint_dir, "model.safetensors"))
    if s["tied"]:
        head = sd.pop("lm_head.weight", None)
        if head is not None and not np.array_equal(head, sd["model.embed_tokens.weight"]):
            raise ValueError("lm_head.weight differs from the embedding of a tied model")
    sd = {gguf_name(k): v for k, v in sd.items() if not k.endswith("rotary_emb.inv_freq")}
    if sd["token_embd.weight"].shape != (s["vocab"], s["hidden"]):
        raise ValueError("the embedding's shape is not vocab_size x hidden_size")

    tokens, types, merges = gguf_vocab(tok, s["vocab"])
    ids = {a["content"]: a["id"] for a in tok["added_tokens"]}
    end = ids.get("<|im_end|>", ids.get("<|endoftext|>", 0))
    os.makedirs(out_dir, exist_ok=True)
    w = GgufWriter(os.path.join(out_dir, "model.gguf"))
    w.add("general.architecture", T_STR, "qwen2")
    w.add("general.name", T_STR, config.get("_name_or_path") or os.path.basename(os.path.normpath(checkpoint_dir)))
    w.add("general.file_type", T_U32, FILE_TYPE[type_name])
    w.add("qwen2.context_length", T_U32, s["context"])
    w.add("qwen2.embedding_length", T_U32, s["hidden"])
    w.add("qwen2.block_count", T_U32, s["layers"])
    w.add("qwen2.feed_forward_length", T_U32, s["ff"])
    w.add("qwen2.attention.head_count", T_U32, s["heads"])
    w.add("qwen2.attention.head_count_kv", T_U32, s["kv_heads"])
    w.add("qwen2.rope.freq_base", T_F32, s["rope_base"])
    w.add("qwen2.attention.layer_norm_rms_epsilon", T_F32, s["eps"])
    w.add("tokenizer.ggml.model", T_STR, "gpt2")
    w.add("tokenizer.ggml.pre", T_STR, pre_tokenizer_name(tok, config.get("model_type")))
    w.add("tokenizer.ggml.tokens", T_ARR, (T_STR, tokens))
    w.add("tokenizer.ggml.token_type", T_ARR, (T_I32, types))
    w.add("tokenizer.ggml.merges", T_ARR, (T_STR, merges))
    w.add("tokenizer.ggml.eos_token_id", T_U32, end)
    w.add("tokenizer.ggml.padding_token_id", T_U32, ids.get("<|endoftext|>", end))
    w.add("tokenizer.ggml.bos_token_id", T_U32, ids.get("<|endoftext|>", end))
    w.add("tokenizer.ggml.add_bos_token", T_BOOL, False)

    def order(name):
        # The embedding, each block's tensors, then the final norm and output,
        # as other writers lay them out.
        if name.startswith("blk."):
            return (1, int(name.split(".")[1]), name)
        return (0 if name == "token_embd.weight" else 2, 0, name)

    for name in sorted(sd, key=order):
        a = np.ascontiguousarray(sd.pop(name), dtype=np.float32)
        tn = "F32" if a.ndim == 1 else type_name
        if tn == "Q8_0" and a.shape[-1] % 32 != 0:
            tn = "F16"
        rows = a.reshape(-1, a.shape[-1]) if a.ndim > 1 else a.reshape(1, -1)
        w.add_tensor(name, tn, list(reversed(a.shape)), (lambda r=rows, t=tn: iter([encode(r, t)])))
    w.write()
    src = os.path.join(checkpoint_dir, "tokenizer.json")
    if os.path.abspath(src) != os.path.abspath(os.path.join(out_dir, "tokenizer.json")):
        shutil.copyfile(src, os.path.join(out_dir, "tokenizer.json"))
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
