"""The real models' reference: transformers on torch, CPU, float32, greedy.
Run by the `models` tests with the interpreter of tests/oracles/pyenv.

Standard input, one JSON object:
  {"kind": "causal", "checkpoint": DIR, "prompts": [[id...]...], "positions": N,
   "steps": S, "logits_out": PATH}
      -> {"greedy": [[id...]...]}: S greedy tokens after each prompt (an end
         token included, none after it); the logits of each prompt's first N
         positions go to PATH as float32, prompt after prompt.
  {"kind": "whisper", "checkpoint": DIR, "audio": [PATH...]}
      -> {"tokens": [[id...]...], "text": [...]}: each recording (16 kHz mono
         float32 samples) transcribed greedily in English (the language of
         every test recording), without timestamps; the ids after the prompt,
         the end token left out.
  {"kind": "tokenize", "checkpoint": DIR, "texts": [...]}
      -> {"ids": [[id...]...]}: tokenizer.json's encoding, no special tokens added.
"""

import json
import sys

import numpy as np


def patched_generation():
    """generate() asks torch.distributed whether the model is sharded; Debian's
    torch 1.13 fails to import that part, and a model on one CPU never is."""
    import transformers.generation.utils as gen

    gen.is_fsdp_managed_module = lambda module: False


def causal(req):
    import torch
    from transformers import AutoModelForCausalLM

    patched_generation()

    torch.set_num_threads(int(req.get("threads", 2)))
    model = AutoModelForCausalLM.from_pretrained(req["checkpoint"], torch_dtype=torch.float32)
    model.eval()
    greedy = []
    with open(req["logits_out"], "wb") as out, torch.no_grad():
        for prompt in req["prompts"]:
            ids = torch.tensor([prompt], dtype=torch.long)
            logits = model(ids).logits[0, : req["positions"]]
            out.write(logits.to(torch.float32).numpy().astype("<f4").tobytes())
            end = model.generation_config.eos_token_id
            run = model.generate(ids, max_new_tokens=req["steps"], do_sample=False, num_beams=1,
                                 attention_mask=torch.ones_like(ids), eos_token_id=end, pad_token_id=end)
            greedy.append(run[0, len(prompt):].tolist())
    return {"greedy": greedy}


def whisper(req):
    import torch
    from transformers import WhisperForConditionalGeneration, WhisperProcessor

    patched_generation()

    torch.set_num_threads(int(req.get("threads", 2)))
    processor = WhisperProcessor.from_pretrained(req["checkpoint"])
    model = WhisperForConditionalGeneration.from_pretrained(req["checkpoint"], torch_dtype=torch.float32)
    model.eval()
    tokens, texts = [], []
    for path in req["audio"]:
        samples = np.fromfile(path, dtype="<f4")
        features = processor(samples, sampling_rate=16000, return_tensors="pt").input_features
        with torch.no_grad():
            run = model.generate(features, task="transcribe", language="en", return_timestamps=False,
                                 do_sample=False, num_beams=1)
        ids = run[0].tolist()
        special = set(processor.tokenizer.all_special_ids)
        # The prompt (start, language, task, no timestamps) leads; the end token closes.
        while ids and ids[0] in special:
            ids.pop(0)
        while ids and ids[-1] == model.generation_config.eos_token_id:
            ids.pop()
        tokens.append(ids)
        texts.append(processor.tokenizer.decode(ids, skip_special_tokens=True))
    return {"tokens": tokens, "text": texts}


def tokenize(req):
    from tokenizers import Tokenizer

    tok = Tokenizer.from_file(req["checkpoint"] + "/tokenizer.json")
    return {"ids": [tok.encode(t, add_special_tokens=False).ids for t in req["texts"]]}


def main():
    req = json.load(sys.stdin)
    kinds = {"causal": causal, "whisper": whisper, "tokenize": tokenize}
    json.dump(kinds[req["kind"]](req), sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
