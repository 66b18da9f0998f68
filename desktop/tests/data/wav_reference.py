"""16 kHz mono float32 samples of a 16-bit PCM WAV file, read with Python's wave module and computed with
numpy in float32 as the decoder states it: the frame's channels summed in order, divided by their count,
times 1/32768; linear interpolation at i * rate / 16000 (the position in double precision, the fraction
rounded to float32), the length the nearest whole number to n * 16000 / rate.

usage: wav_reference.py IN.wav OUT.f32   (writes little-endian float32; prints "rate channels frames")
"""
import sys
import wave

import numpy as np


def main() -> None:
    with wave.open(sys.argv[1], "rb") as w:
        assert w.getsampwidth() == 2
        rate, channels, frames = w.getframerate(), w.getnchannels(), w.getnframes()
        raw = np.frombuffer(w.readframes(frames), dtype="<i2").reshape(-1, channels)
    f32 = np.float32
    total = raw[:, 0].astype(f32)
    for c in range(1, channels):
        total = (total + raw[:, c].astype(f32)).astype(f32)
    mono = total if channels == 1 else (total / f32(channels)).astype(f32)
    mono = (mono * f32(1.0 / 32768.0)).astype(f32)
    if rate == 16000:
        out = mono
    else:
        n = len(mono)
        length = int(np.floor(n * (16000.0 / rate) + 0.5))
        p = np.arange(length, dtype=np.float64) * (rate / 16000.0)
        j = np.floor(p)
        ji = j.astype(np.int64)
        a = mono[np.minimum(ji, n - 1)]
        b = mono[np.minimum(ji + 1, n - 1)]
        frac = (p - j).astype(f32)
        out = (a + (frac * (b - a)).astype(f32)).astype(f32)
    out.astype("<f4").tofile(sys.argv[2])
    print(rate, channels, len(raw))


if __name__ == "__main__":
    main()
