#!/usr/bin/env python3
"""Writes small crafted input files and their expected results.

    python3 make_fixtures.py DIR

For every case NAME it writes into DIR:

    NAME.wav     the input
    NAME.args    the header words of the run, one per line (may be empty)
    NAME.stdout  the expected console report
    NAME.qdp     the expected output file
    NAME.trace   every gain tried and its SNR as exact hexadecimal doubles

The expected results come from qdpref.py, run with DIR as the working
directory and the input given by its bare name, so a check must run the
converter the same way:  cd DIR && qdpack NAME.wav OUT WORD...  (the report
repeats the input name as given).

All inputs are generated with integer arithmetic only, so they come out the
same on every machine.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REF = os.path.join(HERE, "qdpref.py")


def wav_header(data_len, channels=1, bits=16, rate=8000):
    block = channels * bits // 8
    return (b"RIFF" + (36 + data_len).to_bytes(4, "little") + b"WAVE"
            + b"fmt " + (16).to_bytes(4, "little")
            + (1).to_bytes(2, "little") + channels.to_bytes(2, "little")
            + rate.to_bytes(4, "little") + (rate * block).to_bytes(4, "little")
            + block.to_bytes(2, "little") + bits.to_bytes(2, "little")
            + b"data" + data_len.to_bytes(4, "little"))


def pcm(samples):
    return b"".join((s & 0xFFFF).to_bytes(2, "little") for s in samples)


def wav16(samples, trailer=b""):
    data = pcm(samples) + trailer
    return wav_header(len(data)) + data


def clip(v):
    return max(-32768, min(32767, v))


def square():
    # overdriven square wave with a small sawtooth ripple: the flat tops
    # are clipped to full scale, the edges need the largest level steps
    out = []
    for i in range(800):
        ripple = (i * 37) % 200 - 100
        out.append(clip((40000 if (i // 40) % 2 else -40000) + ripple))
    return wav16(out)


def ramp():
    # quiet sawtooth ramp, with an odd trailing byte that is not a sample
    return wav16([(i * 3) % 1024 - 512 for i in range(1500)], b"\x7f")


def noise_burst():
    # silence, a burst of LCG noise of moderate level, silence
    x = 20240613
    out = [0] * 300
    for _ in range(1400):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(((x >> 12) & 0x3FFF) - 0x2000)
    out += [0] * 300
    return wav16(out)


def tone():
    # integer-only oscillator (x -= y/16, y += x/16 keeps a stable circle)
    # with a small deterministic dither, so nearly every sample value is
    # distinct and the search runs several stages
    x, y = 12000, 0
    out = []
    for i in range(1500):
        x -= y >> 4
        y += x >> 4
        out.append(clip(x + (i * 13) % 97 - 48))
    return wav16(out)


def header_only_plus_one():
    # 45 bytes: a header and one stray byte, so no samples at all
    return wav_header(1) + b"\x00"


def single():
    return wav16([-440])


def zeros():
    return wav16([0] * 400)


def stereo8():
    # the header claims 8-bit stereo; the bytes are still read as 16-bit
    # samples, whatever the header says
    data = bytes(128 + (i * 7) % 96 - 48 if i % 2 else 128 - (i * 5) % 64
                 for i in range(1200))
    return wav_header(len(data), channels=2, bits=8, rate=11025) + data


CASES = [
    ("square", square, []),
    ("ramp", ramp, []),
    ("noise", noise_burst, []),
    ("tone", tone, []),
    ("short45", header_only_plus_one, []),
    ("single", single, ["ab", "cd"]),
    ("zeros", zeros, []),
    ("stereo8", stereo8,
     ["Eight-bit", "stereo", "header,", "read", "as", "16-bit", "mono"]),
]


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_fixtures.py DIR\n")
        return 2
    outdir = argv[1]
    os.makedirs(outdir, exist_ok=True)
    t0 = time.time()
    procs = []
    for name, make, words in CASES:
        with open(os.path.join(outdir, name + ".wav"), "wb") as f:
            f.write(make())
        with open(os.path.join(outdir, name + ".args"), "w") as f:
            f.write("".join(w + "\n" for w in words))
        stdout = open(os.path.join(outdir, name + ".stdout"), "wb")
        procs.append((name, stdout, subprocess.Popen(
            [sys.executable, REF, name + ".wav", name + ".qdp"] + words,
            cwd=outdir, stdout=stdout,
            env=dict(os.environ, QDPREF_TRACE=name + ".trace"))))
    failed = 0
    for name, stdout, proc in procs:
        rc = proc.wait()
        stdout.close()
        if rc != 0:
            sys.stderr.write("%s: reference run failed (%d)\n" % (name, rc))
            failed += 1
    sys.stderr.write("%d cases in %.1f s\n" % (len(CASES), time.time() - t0))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
