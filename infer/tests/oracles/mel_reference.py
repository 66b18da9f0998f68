#!/usr/bin/env python3
"""References of the log-mel front end. Reads DIR/job.json ({"bands": n}),
DIR/samples.bin (float32 samples) and DIR/our_bank.bin (float32, the bank
under test) and writes:
  DIR/bank.bin  the filter bank transcribed from its formula in numpy
                (float64 arithmetic, stored as float32)
  DIR/mel.bin   float64 log-mel of the samples by torch.stft (400 points,
                hop 160, periodic Hann, centred with reflection, the last
                frame dropped) weighted by our bank, then 1500-frame padding
                and 1500 more frames of silence, log10, floor, v/4 + 1."""
import json
import os
import sys

import numpy as np
import torch


def bank(n):
    f = np.arange(201, dtype=np.float64) * 8000.0 / 200.0
    j = np.arange(n + 2, dtype=np.float64)
    m = j * 45.245640471924965 / (n + 1)
    h = np.where(m >= 14.999999999999998, 1000.0 * np.exp((m - 14.999999999999998) * 0.06875177742094912),
                 m * 66.66666666666667)
    out = np.zeros((n, 201), dtype=np.float64)
    for b in range(n):
        lower = (f - h[b]) / (h[b + 1] - h[b])
        upper = (h[b + 2] - f) / (h[b + 2] - h[b + 1])
        out[b] = np.maximum(0.0, np.minimum(lower, upper)) * 2.0 / (h[b + 2] - h[b])
    return out.astype(np.float32)


def main(d):
    job = json.load(open(os.path.join(d, "job.json")))
    n = job["bands"]
    bank(n).tofile(os.path.join(d, "bank.bin"))
    x = torch.from_numpy(np.fromfile(os.path.join(d, "samples.bin"), dtype=np.float32).astype(np.float64))
    ours = torch.from_numpy(np.fromfile(os.path.join(d, "our_bank.bin"), dtype=np.float32).astype(np.float64))
    ours = ours.reshape(n, 201)
    spec = torch.stft(x, 400, 160, window=torch.hann_window(400, dtype=torch.float64), center=True,
                      pad_mode="reflect", return_complex=True)
    power = spec[:, :-1].abs() ** 2
    mel = ours @ power
    frames = mel.shape[1]
    total = (frames + 1499) // 1500 * 1500 + 1500
    full = torch.zeros((n, total), dtype=torch.float64)
    full[:, :frames] = mel
    log = torch.clamp(full, min=1e-10).log10()
    log = torch.maximum(log, log.max() - 8.0)
    (log / 4.0 + 1.0).numpy().tofile(os.path.join(d, "mel.bin"))


if __name__ == "__main__":
    main(sys.argv[1])
