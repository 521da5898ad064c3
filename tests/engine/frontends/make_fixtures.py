#!/usr/bin/python3
"""Regenerates the front-end reference fixtures (not run by CI).

Needs Debian's python3-torch, python3-torchaudio, python3-numpy and espeak-ng:
    /usr/bin/python3 tests/engine/frontends/make_fixtures.py

Writes, next to this script, fixtures/speech.s16 (a short espeak-ng clip,
16 kHz mono signed 16-bit little-endian) and fixtures/reference.bin, whose
cases the C++ test (frontends_reference_test.cpp) recomputes by name. The
sine, chirp and silence signals are generated on both sides from the
formulas in `make_signal`.

reference.bin, little-endian: "TFRX", u32 version 1, u32 case count; per
case: u16 name length, the name, i32 n_frames, i32 n_feats, i32 frame_step,
then n_feats f32 for each frame of stored_frames (every step-th frame plus
the first and last three), in increasing order.
"""

import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
import torch
import torchaudio
import torchaudio.compliance.kaldi as kaldi

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
RATE = 16000
SPEECH_TEXT = "Seven quick foxes jumped over the lazy dog near the river bank."
SPEECH_SAMPLES = 40000  # 2.5 s


# ---------------------------------------------------------------- signals

def make_speech():
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", "en", "-s", "160", "-w", wav, SPEECH_TEXT], check=True)
        audio, rate = torchaudio.load(wav)
    audio = torchaudio.functional.resample(audio.double(), rate, RATE)[0].numpy()
    audio = audio[:SPEECH_SAMPLES]
    audio = np.pad(audio, (0, SPEECH_SAMPLES - len(audio)))
    audio = audio / np.max(np.abs(audio)) * 0.5
    return np.round(audio * 32767.0).astype("<i2")


def make_signal(name, speech):
    """Float32 samples; the C++ test builds the same formulas."""
    if name == "speech":
        return speech.astype(np.float32) / np.float32(32768.0)
    i = np.arange(RATE, dtype=np.float64)
    if name == "sine":  # 440 Hz plus a weaker 3 kHz tone, 1 s
        x = 0.5 * np.sin(2 * np.pi * 440.0 * i / RATE) + 0.1 * np.sin(2 * np.pi * 3000.0 * i / RATE)
    elif name == "chirp":  # linear 100 Hz -> 7 kHz over 1 s
        t = i / RATE
        x = 0.3 * np.sin(2 * np.pi * (100.0 * t + (7000.0 - 100.0) * t * t / 2.0))
    elif name == "silence":  # 0.5 s
        x = np.zeros(RATE // 2)
    else:
        raise ValueError(name)
    return x.astype(np.float32)


# ---------------------------------------------------------------- kaldi fbank

def kaldi_bank(num_mels, fft_size, rate):
    """Triangles linear in Hz between mel-spaced edges, 20 Hz to Nyquist."""
    def mel(f):
        return 1127.0 * np.log(1.0 + f / 700.0)

    def hz(m):
        return 700.0 * (np.exp(m / 1127.0) - 1.0)

    lo, hi = mel(20.0), mel(rate / 2.0)
    step = (hi - lo) / (num_mels + 1)
    f = np.arange(fft_size // 2 + 1) * rate / fft_size
    bank = np.zeros((num_mels, fft_size // 2 + 1))
    for j in range(num_mels):
        left, centre, right = hz(lo + j * step), hz(lo + (j + 1) * step), hz(lo + (j + 2) * step)
        inside = (f > left) & (f < right)
        w = np.where(f <= centre, (f - left) / (centre - left), (right - f) / (right - centre))
        bank[j] = np.where(inside, np.maximum(w, 0.0), 0.0)
    return bank


def kaldi_reference(x, num_mels=80, frame_length=400, frame_shift=160):
    """torchaudio's Kaldi framing, DC removal, pre-emphasis and Hamming
    window (in double), then the power spectrum and the Hz-linear bank."""
    wave = torch.from_numpy(x.astype(np.float64) * 32768.0)
    fft_size = 1
    while fft_size < frame_length:
        fft_size *= 2
    frames, _ = kaldi._get_window(wave, fft_size, frame_length, frame_shift, "hamming", 0.42, True, True,
                                  1.0, 0.0, True, 0.97)
    power = torch.fft.rfft(frames, dim=1).abs().pow(2).numpy()
    energy = power @ kaldi_bank(num_mels, fft_size, RATE).T
    return np.log(np.maximum(energy, np.finfo(np.float32).eps))


def kaldi_torchaudio(x, num_mels=80):
    wave = torch.from_numpy(x.astype(np.float64) * 32768.0).unsqueeze(0)
    return kaldi.fbank(wave, num_mel_bins=num_mels, frame_length=25.0, frame_shift=10.0, dither=0.0,
                       window_type="hamming", preemphasis_coefficient=0.97, remove_dc_offset=True,
                       round_to_power_of_two=True, snip_edges=True, low_freq=20.0, high_freq=0.0,
                       sample_frequency=RATE).numpy()


def lfr_cmvn(feats, lfr_m, lfr_n):
    n_frames, num_mels = feats.shape
    rows = (n_frames - 1 + lfr_n) // lfr_n
    pad = (lfr_m - 1) // 2
    out = np.zeros((rows, num_mels * lfr_m))
    for r in range(rows):
        for l in range(lfr_m):
            pos = r * lfr_n + l
            s = 0 if pos < pad else min(pos - pad, n_frames - 1)
            out[r, l * num_mels:(l + 1) * num_mels] = feats[s]
    shift, scale = cmvn_vectors(num_mels * lfr_m)
    return (out + shift) * scale


def cmvn_vectors(dim):
    """Same formula as the C++ test."""
    k = np.arange(dim)
    return (-(k % 11) * 0.5 - 8.0).astype(np.float32), (1.0 / (1.0 + (k % 7) * 0.25)).astype(np.float32)


# ---------------------------------------------------------------- log-mel

def slaney_bank(num_mels, n_fft, rate, f_min, f_max):
    f_sp, log_hz = 200.0 / 3.0, 1000.0
    log_mel, step = log_hz / f_sp, np.log(6.4) / 27.0

    def mel(f):
        return f / f_sp if f < log_hz else log_mel + np.log(f / log_hz) / step

    def hz(m):
        return np.where(m < log_mel, f_sp * m, log_hz * np.exp((m - log_mel) * step))

    h = hz(np.linspace(mel(f_min), mel(f_max), num_mels + 2))
    d = np.diff(h)
    f = rate * np.arange(n_fft // 2 + 1) / n_fft
    bank = np.zeros((num_mels, n_fft // 2 + 1))
    for m in range(num_mels):
        lower = (f - h[m]) / d[m]
        upper = (h[m + 2] - f) / d[m + 1]
        bank[m] = np.maximum(0.0, np.minimum(lower, upper)) * 2.0 / (h[m + 2] - h[m])
    # torchaudio's own Slaney bank must agree with the formula.
    torch.set_default_dtype(torch.float64)
    theirs = torchaudio.functional.melscale_fbanks(n_fft // 2 + 1, f_min, f_max, num_mels, rate,
                                                   norm="slaney", mel_scale="slaney").numpy().T
    torch.set_default_dtype(torch.float32)
    assert np.max(np.abs(theirs - bank)) < 1e-12 * max(1.0, np.max(bank)), "Slaney bank disagrees"
    return bank


MEL_DEFAULTS = dict(num_mels=128, n_fft=512, win_length=400, hop_length=160, pre_emphasis=0.97, f_min=0.0,
                    f_max=8000.0, pad_mode="reflect", window="hann_symmetric", normalize="per_feature",
                    global_log_mel_max=1.5, log_clamp_min=0.0)

# Name -> overrides of MEL_DEFAULTS; the C++ test holds the same table.
MEL_CONFIGS = {
    "parakeet": dict(pad_mode="constant"),
    "whisper": dict(num_mels=80, n_fft=400, pre_emphasis=0.0, window="hann_periodic", normalize="per_utterance"),
    "mixed_feature": dict(num_mels=80, n_fft=400),
    "none_clamp": dict(pre_emphasis=0.0, pad_mode="none", normalize="none", log_clamp_min=1e-5),
    "global": dict(win_length=512, window="hann_periodic", normalize="global"),
    "pow2_none": dict(pad_mode="constant", normalize="none"),
    "mixed_unpadded": dict(num_mels=64, n_fft=400, win_length=320, pad_mode="none", normalize="per_utterance"),
}


def mel_reference(x, cfg):
    n = len(x)
    n_fft, win, hop = cfg["n_fft"], cfg["win_length"], cfg["hop_length"]
    y = x.astype(np.float64)
    c = float(np.float32(cfg["pre_emphasis"]))
    if c != 0.0:
        y = np.concatenate([y[:1], y[1:] - c * y[:-1]])
    periodic = cfg["window"] == "hann_periodic"
    window = torch.hann_window(win, periodic=periodic, dtype=torch.float64)
    sig = torch.from_numpy(y)
    if cfg["pad_mode"] == "none":
        sig = torch.nn.functional.pad(sig, (0, n_fft - win))
        spec = torch.stft(sig, n_fft, hop, win, window, center=False, return_complex=True)
    else:
        mode = "constant" if cfg["pad_mode"] == "constant" else "reflect"
        spec = torch.stft(sig, n_fft, hop, win, window, center=True, pad_mode=mode, return_complex=True)
    power = spec.abs().pow(2).numpy()  # bins x frames
    bank = slaney_bank(cfg["num_mels"], n_fft, RATE, cfg["f_min"], cfg["f_max"])
    energy = bank @ power
    n_frames = energy.shape[1]
    norm = cfg["normalize"]
    if norm in ("per_utterance", "global"):
        logm = np.log10(np.maximum(energy, 1e-10))
    elif cfg["log_clamp_min"] > 0:
        logm = np.log(np.maximum(energy, float(np.float32(cfg["log_clamp_min"]))))
    else:
        logm = np.log(energy + 2.0 ** -24)
    if norm == "none":
        if cfg["pad_mode"] != "none":
            logm[:, n // hop:] = 0.0
        return logm
    if norm in ("per_utterance", "global"):
        ref = logm[:, :n_frames - 1].max() if norm == "per_utterance" else float(np.float32(cfg["global_log_mel_max"]))
        return (np.maximum(logm[:, :n_frames - 1], ref - 8.0) + 4.0) / 4.0
    v = n_frames - 1 if cfg["pad_mode"] == "constant" else n_frames
    mean = logm[:, :v].mean(axis=1, keepdims=True)
    std = logm[:, :v].std(axis=1, ddof=1, keepdims=True)
    out = np.zeros_like(logm)
    out[:, :v] = (logm[:, :v] - mean) / (std + float(np.float32(1e-5)))
    return out


# ---------------------------------------------------------------- output

def stored_frames(n_frames):
    """Every step-th frame plus the first and last three (the padded edges);
    frame_stored_frames in reference_test.cpp picks the same."""
    step = max(1, n_frames // 24)
    edges = {1, 2, n_frames - 3, n_frames - 2, n_frames - 1}
    return step, sorted(set(range(0, n_frames, step)) | {i for i in edges if 0 <= i < n_frames})


def write_case(fh, name, frames_by_feats):
    data = np.asarray(frames_by_feats, dtype=np.float32)
    n_frames, n_feats = data.shape
    step, frames = stored_frames(n_frames)
    raw = name.encode()
    fh.write(struct.pack("<H", len(raw)) + raw + struct.pack("<iii", n_frames, n_feats, step))
    fh.write(np.ascontiguousarray(data[frames]).astype("<f4").tobytes())


def main():
    os.makedirs(FIXTURES, exist_ok=True)
    speech = make_speech()
    speech.tofile(os.path.join(FIXTURES, "speech.s16"))

    cases = []
    for sig in ("speech", "sine", "chirp", "silence"):
        x = make_signal(sig, speech)
        ref = kaldi_reference(x)
        cases.append((f"kaldi/{sig}", ref))
        full = kaldi_torchaudio(x)
        cases.append((f"kaldi_torchaudio/{sig}", full))
        print(f"kaldi {sig}: frames {ref.shape[0]}, max |formula - torchaudio fbank| = "
              f"{np.max(np.abs(ref - full)):.4f}", file=sys.stderr)
    x = make_signal("speech", speech)
    cases.append(("kaldi_lfr/speech", lfr_cmvn(kaldi_reference(x), 7, 6)))

    mel_signals = {
        "parakeet": ("speech", "chirp"),
        "whisper": ("speech", "sine", "silence"),
        "mixed_feature": ("speech", "chirp"),
        "none_clamp": ("speech", "sine"),
        "global": ("speech", "chirp"),
        "pow2_none": ("speech",),
        "mixed_unpadded": ("speech",),
    }
    for name, signals in mel_signals.items():
        cfg = dict(MEL_DEFAULTS, **MEL_CONFIGS[name])
        for sig in signals:
            ref = mel_reference(make_signal(sig, speech), cfg)
            cases.append((f"mel_{name}/{sig}", ref.T))

    with open(os.path.join(FIXTURES, "reference.bin"), "wb") as fh:
        fh.write(b"TFRX" + struct.pack("<II", 1, len(cases)))
        for name, data in cases:
            write_case(fh, name, data)
    print(f"{len(cases)} cases", file=sys.stderr)


if __name__ == "__main__":
    main()
