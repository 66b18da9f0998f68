"""Lays out the real models the `models` tests run on, in one folder per run:
downloads the checkpoints from the model hub by name into OUT/hub (the
HF_HUB_* variables of the environment pass through), converts them with our
converters to the GGUF files the app reads, has llama.cpp's own quantiser
(build/infer/llama_quantize, test-only) make the chat model's Q4_K_M file, and
speaks the test sentences with espeak-ng in two voices (16 kHz mono and
44.1 kHz stereo WAV through sox). What is already there and newer than its
source is kept.

  prepare.py --out DIR --quantize PATH

OUT/manifest.json then names every file. A download that fails ends the run
with a sentence naming the model: the tests that need it then fail too.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))

# The hub's Qwen2 chat models (Qwen/Qwen2.5-0.5B-Instruct, Qwen/Qwen2-0.5B-Instruct) are
# refused by this machine's hub; the smallest chat model it serves stands in: the same decoder
# without biases, written as a Qwen2 file by our converter.
CHAT = "HuggingFaceTB/SmolLM2-135M-Instruct"
SPEECH = "openai/whisper-tiny"
FILES = ["config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json",
         "special_tokens_map.json", "model.safetensors", "preprocessor_config.json", "vocab.json",
         "merges.txt", "normalizer.json", "added_tokens.json"]

# (id, text, voice, rate, channels): each sentence in both voices and formats.
SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "Please remember to buy milk and bread on the way home.",
    "The meeting with the design team starts at three in the afternoon.",
    "Water boils at one hundred degrees at sea level.",
]
VOICES = [("us", "en-us", 16000, 1), ("gb", "en-gb", 44100, 2)]


def download(name, hub):
    from huggingface_hub import snapshot_download

    try:
        return snapshot_download(name, cache_dir=hub, allow_patterns=FILES)
    except Exception as e:  # noqa: BLE001 - every failure ends in the same sentence
        sys.exit("could not download %s from the model hub into %s: %s: %s" % (name, hub, type(e).__name__, e))


def fresh(target, *sources):
    return os.path.exists(target) and all(os.path.getmtime(target) >= os.path.getmtime(s) for s in sources)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quantize", required=True)
    a = ap.parse_args()
    out = os.path.abspath(a.out)
    hub = os.path.join(out, "hub")
    os.makedirs(hub, exist_ok=True)
    import qwen2_to_gguf
    import whisper_to_gguf

    chat = download(CHAT, hub)
    speech = download(SPEECH, hub)
    m = {"chat_checkpoint": chat, "speech_checkpoint": speech, "chat": {}, "speech": {}, "sentences": []}
    for t in ("F32", "F16", "Q8_0"):
        d = os.path.join(out, "chat-" + t.lower())
        src = os.path.join(chat, "model.safetensors")
        if not fresh(os.path.join(d, "model.gguf"), src, qwen2_to_gguf.__file__):
            qwen2_to_gguf.convert(chat, d, t)
        m["chat"][t] = d
    d = os.path.join(out, "chat-q4_k_m")
    os.makedirs(d, exist_ok=True)
    f16 = os.path.join(m["chat"]["F16"], "model.gguf")
    if not fresh(os.path.join(d, "model.gguf"), f16):
        subprocess.run([a.quantize, f16, os.path.join(d, "model.gguf"), "Q4_K_M", "2"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(m["chat"]["F16"], "tokenizer.json"), "rb") as s, \
                open(os.path.join(d, "tokenizer.json"), "wb") as t:
            t.write(s.read())
    m["chat"]["Q4_K_M"] = d
    for t in ("F16", "Q8_0"):
        d = os.path.join(out, "speech-" + t.lower())
        src = os.path.join(speech, "model.safetensors")
        if not fresh(os.path.join(d, "model.gguf"), src, whisper_to_gguf.__file__):
            whisper_to_gguf.convert(speech, d, t)
        m["speech"][t] = d
    speech_dir = os.path.join(out, "speech")
    os.makedirs(speech_dir, exist_ok=True)
    for i, text in enumerate(SENTENCES):
        for tag, voice, rate, channels in VOICES:
            wav = os.path.join(speech_dir, "s%d-%s.wav" % (i, tag))
            if not os.path.exists(wav):
                raw = wav + ".espeak.wav"
                subprocess.run(["espeak-ng", "-v", voice, "-w", raw, text], check=True)
                subprocess.run(["sox", "-D", raw, "-r", str(rate), "-c", str(channels), "-b", "16", wav], check=True)
                os.remove(raw)
            m["sentences"].append({"text": text, "voice": voice, "rate": rate, "channels": channels, "wav": wav})
    with open(os.path.join(out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(m, f, indent=1)
    print(os.path.join(out, "manifest.json"))


if __name__ == "__main__":
    sys.exit(main())
