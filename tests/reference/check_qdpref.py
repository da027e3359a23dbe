#!/usr/bin/env python3
"""Checks of the reference model itself: the exact-arithmetic helpers
against independent computations, the encoding pass against a slow
all-Fraction version of it, and the known results of hand-worked cases.

    python3 check_qdpref.py [-v]
"""

import io
import math
import os
import random
import struct
import sys
import tempfile
import unittest
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qdpref as q  # noqa: E402

F = Fraction


def wav(samples, extra=b""):
    return bytes(44) + b"".join(struct.pack("<h", s) for s in samples) + extra


def levels_of(payload, n):
    """Decode the first n delta codes of a payload into levels."""
    syms = []
    for b in payload:
        syms += [(b >> 6) & 3, (b >> 4) & 3, (b >> 2) & 3, b & 3]
    esc = {0: -3, 1: -2, 2: 2, 3: 3}
    level, out, i = 9, [], 0
    while len(out) < n:
        s = syms[i]
        i += 1
        if s == 3:
            level += esc[syms[i]]
            i += 1
        else:
            level += {0: 0, 1: 1, 2: -1}[s]
        out.append(level)
    return out


def emit(diffs):
    em = q.Emitter()
    for d in diffs + [0, 0, 0, 0]:
        em.insert(d)
    return bytes(em.output)


def slow_compress(samples, factor):
    """The encoding pass written directly on Fractions, without the scaled
    integers and caches of the fast version."""
    signal = F(0)
    noise = F(0)
    level = 9
    nbits = 0
    for s in samples:
        c = q.ext_dbl((s + 2048) * factor)
        t = int(c)                       # truncates toward zero
        t = int(F(t) / 4096) + 8         # so does this
        t = max(0, min(15, t))
        signal = q.ext_dbl(signal + q.ext(c * c))
        e = max(-3, min(3, t - level))
        level += e
        d = q.ext_dbl((4096 * level - 32768) - c)
        noise = q.ext_dbl(noise + q.ext(d * d))
        nbits += 2 if abs(e) <= 1 else 4
    return q.snr_of(signal, noise), nbits // 8 + 1, signal, noise


def run(samples_or_bytes, words=()):
    data = samples_or_bytes
    if not isinstance(data, bytes):
        data = wav(data)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.wav")
        dst = os.path.join(tmp, "out.qdp")
        with open(src, "wb") as f:
            f.write(data)
        buf = io.BytesIO()

        def out(s):
            buf.write(s if isinstance(s, bytes) else s.encode())
        res = q.run(os.fsencode(src), os.fsencode(dst),
                    [w.encode() for w in words], out)
        with open(dst, "rb") as f:
            qdp = f.read()
    return res, buf.getvalue().decode(), qdp


def step_chain(n):
    steps = [F(2)]
    for _ in range(n - 1):
        steps.append(q.next_step(steps[-1]))
    return steps


class Rounding(unittest.TestCase):
    def test_round_frac_matches_correctly_rounded_division(self):
        rnd = random.Random(1)
        for _ in range(3000):
            a = rnd.getrandbits(rnd.randint(1, 200)) + 1
            b = rnd.getrandbits(rnd.randint(1, 200)) + 1
            x = F(a, b) * rnd.choice([1, -1])
            self.assertEqual(q.round_frac(x, 53), F(a / b) * (x / abs(x)))

    def test_ties_go_to_even(self):
        one = F(1)
        ulp = F(1, 2 ** 52)
        self.assertEqual(q.dbl(one + ulp / 2), one)
        self.assertEqual(q.dbl(one + 3 * ulp / 2), one + 2 * ulp)
        self.assertEqual(q.round_int(-(2 ** 54 + 2), 53), -(2 ** 54))
        self.assertEqual(q.round_int(-(2 ** 54 + 6), 53), -(2 ** 54 + 8))

    def test_double_rounding_differs_from_single(self):
        # odd 53-bit head, then 1 0...0 1 1...1 below: the 64-bit rounding
        # lands on the 53-bit midpoint and the second rounding goes up,
        # where a single rounding would go down
        head = (1 << 52) | 1
        x = (head << 13) | ((1 << 12) - 1)
        self.assertEqual(q.round_int(x, 53), head << 13)
        self.assertEqual(q.ext_to_double(x), (head + 1) << 13)
        self.assertEqual(q.ext_to_double(-x), -((head + 1) << 13))
        self.assertEqual(q.ext_dbl(F(x)), F((head + 1) << 13))

    def test_fast_integer_rounding_matches_generic(self):
        rnd = random.Random(2)
        for _ in range(20000):
            x = rnd.getrandbits(rnd.randint(1, 180))
            if rnd.random() < 0.3:     # force long runs of equal bits
                x |= (1 << rnd.randint(0, 100)) - 1
            two = q.round_int(q.round_int(x, 64), 53)
            self.assertEqual(q.ext_to_double_nonneg(x), two)
            self.assertEqual(q.ext_to_double(-x), -two)
            self.assertEqual(q.ext_nonneg(x), q.round_int(x, 64))
            self.assertEqual(q.ext_dbl(F(x)), F(two))
            self.assertEqual(q.square_of_stored(-x),
                             q.round_int(two * two, 64))

    def test_inlined_accumulation_matches_generic(self):
        rnd = random.Random(7)
        for _ in range(300):
            terms = []
            for _ in range(50):
                t = rnd.getrandbits(rnd.randint(1, 130))
                if rnd.random() < 0.3:
                    t |= (1 << rnd.randint(0, 120)) - 1
                terms.append(t)
            total = 0
            for t in terms:
                total = q.round_int(q.round_int(total + t, 64), 53)
            self.assertEqual(q.accumulate(terms), total)

    def test_eighth_root_brackets_true_root(self):
        for x in step_chain(19) + [F(3), F(10), F(7, 4), F(1, 3)]:
            x = q.dbl(x)
            r = q.root_rounded(x, 8, 53)
            m, e = q.split(r)
            ulp = F(2) ** (e + m.bit_length() - 53) if m else F(0)
            if r != 1 or x != 1:
                self.assertLess((r - ulp / 2) ** 8, x)
                self.assertGreater((r + ulp / 2) ** 8, x)

    def test_ln_agrees_with_libm(self):
        # libm's log is not guaranteed correctly rounded, but disagreements
        # on random arguments would point at the model
        rnd = random.Random(3)
        bad = 0
        for _ in range(2000):
            x = F(rnd.getrandbits(53) | 1 << 52, 2 ** rnd.randint(0, 100))
            if math.log(float(x)) != float(q.ln_rounded(x, 53)):
                bad += 1
        self.assertEqual(bad, 0)

    def test_ln10_extended(self):
        self.assertEqual(q.LN10_EXT, F(0x935D8DDDAAA8AC17, 2 ** 62))


class Emitter(unittest.TestCase):
    def test_payloads(self):
        table = [
            ([0, 1, -1, 3], b"\x1b\xc0"),
            ([-3, -2, 2, 3], b"\xcd\xef\x00"),
            ([], b"\x00"),
            ([0, 0, 0, 0], b"\x00\x00"),
            ([1, 1, 1, 1, 1], b"\x55\x40"),
            ([2, 2, -2], b"\xee\xd0"),
        ]
        for diffs, payload in table:
            with self.subTest(diffs=diffs):
                self.assertEqual(emit(diffs), payload)

    def test_size_formula_matches_emitter(self):
        rnd = random.Random(4)
        for n in range(0, 40):
            diffs = [rnd.randint(-3, 3) for _ in range(n)]
            nbits = sum(2 if abs(d) <= 1 else 4 for d in diffs)
            self.assertEqual(len(emit(diffs)), nbits // 8 + 1)

    def test_block_count(self):
        for size, lo, hi in [(1, 1, 0), (16384, 1, 0), (16385, 2, 0),
                             (4194304, 0, 1), (4194305, 1, 1)]:
            with self.subTest(size=size):
                h = q.header(size, [])
                self.assertEqual((h[4], h[5]), (lo, hi))

    def test_header_text(self):
        table = [
            ([], b" " * 32),
            ([b"ab", b"cd"], b"ab cd" + b" " * 27),
            ([b"0123456789", b"abcdefghij", b"ABCDEFGHIJ", b"xyz"],
             b"0123456789 abcdefghij ABCDEFGHIJ"),
            ([b"x" * 40], b"x" * 32),
            ([b"\xe9t\xe9"], b"\xe9t\xe9 " + b" " * 28),
        ]
        for words, text in table:
            with self.subTest(words=words):
                h = q.header(5, words)
                self.assertEqual(len(h), 128)
                self.assertEqual(h[:4], b"QDP\x1a")
                self.assertEqual(h[6:38], text)
                self.assertEqual(h[38:], bytes(90))


class Pass(unittest.TestCase):
    def test_hand_worked_passes(self):
        alt = [14337, 2049] * 5
        table = [
            # samples, gain, payload, levels, noise, snr to 2 places
            ([0], 1, b"\x80", [8], 4194304, "0.00"),
            ([2049, 6145, 2049, 14337, 2049, 10241, 2049], 1,
             b"\x1b\xf3\xb4", [9, 10, 9, 12, 9, 11, 9], 7, "78.98"),
            ([32767] * 3 + [-32768] * 3, 2, b"\xff\x33\x30",
             [12, 15, 15, 12, 9, 6], None, None),
            ([-6143, -6144], 1, b"\xa0", [8, 7], None, None),
            (alt, 1, b"\xfc" * 5 + b"\x00", [12, 9] * 5, 10, "81.54"),
            ([0] * 4, 1, b"\x80\x00", [8] * 4, None, None),
            ([0] * 5, 1, b"\x80\x00", [8] * 5, None, None),
            ([0] * 8, 1, b"\x80\x00\x00", [8] * 8, None, None),
        ]
        for samples, gain, payload, levels, noise, snr in table:
            with self.subTest(samples=samples[:8], gain=gain):
                em = q.Emitter()
                r_snr, size, _, r_noise = q.compress(samples, F(gain), em)
                self.assertEqual(bytes(em.output), payload)
                self.assertEqual(size, len(payload))
                self.assertEqual(levels_of(payload, len(samples)), levels)
                if noise is not None:
                    self.assertEqual(r_noise, noise)
                    self.assertEqual("%.2f" % float(r_snr), snr)

    def test_single_zero_sample_is_exactly_zero_db(self):
        snr, _, signal, noise = q.compress([0], F(1))
        self.assertEqual((signal, noise, snr), (4194304, 4194304, 0))

    def test_degenerate_energies(self):
        table = [
            ([], 1, "nan"),
            ([-2048] * 7, 2, "nan"),
            ([0] * 9, 2, "inf"),
        ]
        for samples, gain, shown in table:
            with self.subTest(samples=samples, gain=gain):
                snr, size, _, _ = q.compress(samples, F(gain))
                self.assertEqual("%.3f" % q.to_float(snr), shown)

    def test_low_gains_give_exactly_zero_db(self):
        rnd = random.Random(5)
        samples = [rnd.randint(-32768, 32767) for _ in range(300)]
        for k in range(8, 3, -1):
            snr, _, signal, noise = q.compress(samples, F(1, 2 ** k))
            self.assertEqual(signal, noise)
            self.assertEqual(snr, 0)

    def test_fast_pass_matches_slow_pass(self):
        rnd = random.Random(6)
        gains = [F(1, 256), F(1), F(2), F(128)]
        gains += [g for st in (step_chain(4)[1:]) for g in
                  list(q.sweep(F(1), st))[::5]]
        gains.append(q.ext_dbl(F(1) * (1 + F(1, 2 ** 49))))
        for trial in range(6):
            amp = [300, 3000, 32768][trial % 3]
            samples = [rnd.randint(-amp, amp - 1) for _ in range(60)]
            samples += [32767, -32768, -2048, 0]
            for g in gains:
                with self.subTest(trial=trial, gain=float(g)):
                    self.assertEqual(q.compress(samples, g)[1:],
                                     slow_compress(samples, g)[1:])


class Search(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.m440 = run([-440])
        cls.p736 = run([736])

    def test_step_and_span_chain(self):
        steps = step_chain(19)
        spans = [q.dbl(s ** 8) for s in steps]
        self.assertEqual(spans[0], 256)
        self.assertEqual(float(spans[1]), 2.0000000000000004)
        self.assertEqual(float(steps[1]), 1.0905077326652577)
        self.assertEqual(steps[17], 1 + F(1, 2 ** 52))
        self.assertEqual(spans[17], 1 + F(1, 2 ** 49))
        self.assertEqual((steps[18], spans[18]), (1, 1))

    def test_first_stage_gains(self):
        (_, _, stages), _, _ = self.m440
        shown = ["%.2f" % float(f) for f, _, _ in stages[0]]
        self.assertEqual(shown, "0.00 0.01 0.02 0.03 0.06 0.12 0.25 0.50 "
                         "1.00 2.00 4.00 8.00 16.00 32.00 64.00 128.00"
                         .split())
        self.assertEqual([f for f, _, _ in stages[0]],
                         [F(2) ** k for k in range(-8, 8)])

    def test_second_stage_around_one(self):
        gains = list(q.sweep(F(1), step_chain(2)[1]))
        self.assertEqual(len(gains), 16)
        self.assertEqual(float(gains[0]), 0.4999999999999999)
        self.assertEqual(float(gains[-1]), 1.8340080864093427)
        self.assertEqual(gains[8], 1)
        self.assertEqual(["%.2f" % float(g) for g in gains],
                         "0.50 0.55 0.59 0.65 0.71 0.77 0.84 0.92 1.00 1.09 "
                         "1.19 1.30 1.41 1.54 1.68 1.83".split())

    def test_third_stage_bound_is_not_rounded(self):
        s2, s3 = step_chain(3)[1:]
        center = q.dbl(F(1.0905077326652577))
        self.assertEqual(center, s2)
        gains = list(q.sweep(center, s3))
        self.assertEqual(len(gains), 17)
        self.assertEqual(float(gains[16]), 1.189207115002721)
        span = q.dbl(s3 ** 8)
        self.assertGreaterEqual(gains[16], q.dbl(center * span))

    def test_stage_counts(self):
        (_, _, stages), _, _ = self.m440
        self.assertEqual([len(s) for s in stages],
                         [16, 16, 17, 17, 16, 17, 16, 17, 17, 16, 16, 17, 16,
                          16, 17, 17, 17, 21, 0])
        (_, _, stages), _, _ = self.p736
        self.assertEqual(len(stages[17]), 24)

    def test_report_matches_search(self):
        (bf, bs, stages), report, qdp = self.m440
        lines = report.split("\n")
        self.assertEqual(lines[:2], ["QDPACK 1.1", ""])
        self.assertTrue(lines[2].endswith(", original size 46"))
        self.assertEqual(lines[3], "")
        gains = [ln for ln in lines if ln.startswith("factor: ")]
        self.assertEqual(len(gains), sum(len(s) for s in stages))
        self.assertEqual(lines[-4:], ["final factor: %.2f" % float(bf),
                                      "final snr: %.2f" % float(bs),
                                      "final size: 1", ""])
        self.assertEqual(len(qdp), 129)

    def test_best_is_first_of_equal_snrs(self):
        (bf, bs, stages), _, _ = self.m440
        tried = [t for s in stages for t in s]
        first = next(f for f, snr, _ in tried if snr == bs)
        self.assertEqual(bf, first)

    def test_runs_without_a_finite_best(self):
        table = [
            # input, stages, final lines, file length
            (wav([], b"\x01"), 1, ("1.00", "0.00"), 129),
            (wav([-2048] * 20), 1, ("1.00", "0.00"), 128 + 6),
            (wav([0] * 20), 1, ("2.00", "inf"), 128 + 6),
        ]
        for data, nstages, (ff, fs), length in table:
            with self.subTest(size=len(data)):
                (_, _, stages), report, qdp = run(data)
                self.assertEqual(len(stages), nstages)
                self.assertEqual(len(stages[0]), 16)
                self.assertIn("\nfinal factor: %s\nfinal snr: %s\n"
                              % (ff, fs), report)
                self.assertEqual(len(qdp), length)
        _, report, _ = run(wav([], b"\x01"))
        self.assertIn(", original size 45\n", report)
        self.assertIn("snr: nan\t", report)

    def test_output_replaces_longer_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "in.wav")
            dst = os.path.join(tmp, "out.qdp")
            with open(src, "wb") as f:
                f.write(wav([0, 100, 200]))
            with open(dst, "wb") as f:
                f.write(bytes(5000))
            best, _, _ = q.run(os.fsencode(src), os.fsencode(dst),
                               [b"ab", b"cd"], lambda s: None)
            with open(dst, "rb") as f:
                data = f.read()
        em = q.Emitter()
        q.compress([0, 100, 200], best, em)
        self.assertEqual(data, q.header(em.sizeout, [b"ab", b"cd"])
                         + bytes(em.output))


if __name__ == "__main__":
    unittest.main()
