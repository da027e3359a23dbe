#!/usr/bin/env python3
"""Exact reference model of a whole qdpack run.

    python3 qdpref.py INPUT OUTPUT [WORD ...]

Prints the console report on stdout and writes OUTPUT, byte for byte as the
converter must.  No floating-point arithmetic is done on any intermediate
value: every double and every x87-style extended intermediate is held
exactly (plain integers in the sample loop, Fractions elsewhere) and rounded
to nearest-even at exactly the points where the converter rounds:

  * "ext"    -- an intermediate carried with a 64-bit significand,
  * "double" -- a value stored into a double variable (53-bit significand).

An extended intermediate that ends up in a double is rounded twice, first to
64 and then to 53 bits, and that double rounding is reproduced.  Floats are
only created at print time, from values that are exact doubles by then.

With QDPREF_TRACE=FILE in the environment, the exact factor and SNR of
every pass are also written to FILE as hexadecimal doubles (Python's
float.hex form, which strtod reads back exactly), one line per gain tried
with its size, for comparisons finer than the printed digits.

Decisions for passes without a finite SNR:
  * noise == 0 and signal > 0  -> +inf (printed "inf");
  * signal == noise == 0       -> NaN  (printed "nan"), never the best;
  * a stage in which the best SNR becomes +inf is swept to its end and then
    the search stops.
"""

import decimal
import os
import sys
from fractions import Fraction

EXT = 64   # significand bits of an extended intermediate
DBL = 53   # significand bits of a double

INF = float("inf")
NAN = float("nan")


# ---------------------------------------------------------------------------
# Rounding of exact values

def round_int(x, p):
    """Round the integer x to p significant bits, nearest-even; returns an
    integer (the rounded value itself, not a significand)."""
    neg = x < 0
    if neg:
        x = -x
    n = x.bit_length()
    if n <= p:
        return -x if neg else x
    sh = n - p
    q = x >> sh
    r = x & ((1 << sh) - 1)
    h = 1 << (sh - 1)
    if r > h or (r == h and q & 1):
        q += 1
    q <<= sh
    return -q if neg else q


def ext_to_double_nonneg(x):
    """round53(round64(x)) for an integer x >= 0 (hot path of the pass)."""
    n = x.bit_length()
    if n <= 53:
        return x
    base = 0
    if n > 64:
        sh = n - 64
        q = x >> sh
        r = x & ((1 << sh) - 1)
        h = 1 << (sh - 1)
        if r > h or (r == h and q & 1):
            q += 1
        x = q
        base = sh
        n = x.bit_length()
        if n <= 53:
            return x << base
    sh = n - 53
    q = x >> sh
    r = x & ((1 << sh) - 1)
    h = 1 << (sh - 1)
    if r > h or (r == h and q & 1):
        q += 1
    return q << (sh + base)


def ext_nonneg(x):
    """round64(x) for an integer x >= 0."""
    n = x.bit_length()
    if n <= 64:
        return x
    sh = n - 64
    q = x >> sh
    r = x & ((1 << sh) - 1)
    h = 1 << (sh - 1)
    if r > h or (r == h and q & 1):
        q += 1
    return q << sh


def ext_to_double(x):
    """round53(round64(x)) for any integer x."""
    if x < 0:
        return -ext_to_double_nonneg(-x)
    return ext_to_double_nonneg(x)


def round_frac(x, p):
    """Round the Fraction x to p significant bits, nearest-even."""
    if x == 0:
        return Fraction(0)
    neg = x < 0
    if neg:
        x = -x
    num, den = x.numerator, x.denominator
    # choose e so that 2^(p-1) <= x / 2^e < 2^p
    e = num.bit_length() - den.bit_length() - p
    while True:
        if e >= 0:
            q, r = divmod(num, den << e)
            d = den << e
        else:
            q, r = divmod(num << -e, den)
            d = den
        if q >= (1 << p):
            e += 1
        elif q < (1 << (p - 1)):
            e -= 1
        else:
            break
    if 2 * r > d or (2 * r == d and q & 1):
        q += 1
    v = Fraction(q) * Fraction(2) ** e
    return -v if neg else v


def ext(x):
    return round_frac(x, EXT)


def dbl(x):
    return round_frac(x, DBL)


def ext_dbl(x):
    """An extended intermediate stored into a double: rounded twice."""
    return round_frac(round_frac(x, EXT), DBL)


def split(x):
    """Fraction holding a binary number -> (integer significand, exponent)."""
    num, den = x.numerator, x.denominator
    e = den.bit_length() - 1
    if den != 1 << e:
        raise ValueError("not a binary fraction")
    return num, -e


def to_float(x):
    """Exact double held as a Fraction -> Python float (for printing)."""
    if isinstance(x, float):
        return x
    f = float(x)
    if Fraction(f) != x:
        raise AssertionError("value is not an exact double")
    return f


# ---------------------------------------------------------------------------
# Correctly rounded transcendental functions

def ln_rounded(x, p):
    """ln(x) for a positive binary Fraction x, correctly rounded to p bits.

    Decimal's ln is correctly rounded at its working precision; the result
    is accepted once both ends of its error interval round to the same
    p-bit value, otherwise the precision is raised.  ln(x) of a rational
    x != 1 is irrational, so this terminates.
    """
    if x == 1:
        return Fraction(0)
    m, e = split(x)
    if e >= 0:
        dec = decimal.Decimal(m << e)
    else:
        dec = decimal.Decimal("%dE%d" % (m * 5 ** (-e), e))
    prec = 60
    while True:
        ctx = decimal.Context(prec=prec, rounding=decimal.ROUND_HALF_EVEN,
                              Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)
        y = dec.ln(ctx)
        ulp = Fraction(10) ** (y.adjusted() - prec + 1)
        fy = Fraction(y)
        lo = round_frac(fy - ulp, p)
        hi = round_frac(fy + ulp, p)
        if lo == hi:
            return lo
        prec *= 2


def iroot(n, k):
    """Floor of the k-th root of the integer n >= 0."""
    if n < 2:
        return n
    x = 1 << ((n.bit_length() + k - 1) // k)   # above the root
    while True:
        y = ((k - 1) * x + n // x ** (k - 1)) // k
        if y >= x:
            break
        x = y
    while x ** k > n:
        x -= 1
    while (x + 1) ** k <= n:
        x += 1
    return x


def root_rounded(x, k, p):
    """k-th root of a positive binary Fraction x, correctly rounded to p
    bits."""
    m, e = split(x)
    # scale so that the root carries far more than p bits
    extra = p + 64
    t = -(e // k) + extra      # e + k*t >= 0 and large
    n = m << (e + k * t)
    r = iroot(n, k)
    assert r.bit_length() > p + 1
    if r ** k == n:
        return round_frac(Fraction(r) / Fraction(2) ** t, p)
    # the root lies strictly between r and r+1; since r has more than p+1
    # bits, every rounding boundary is an integer, so r + 1/2 rounds the
    # same way as the true root and is never a tie
    return round_frac(Fraction(2 * r + 1) / Fraction(2) ** (t + 1), p)


LN10_EXT = ln_rounded(Fraction(10), EXT)


# ---------------------------------------------------------------------------
# Emitter

class Emitter:
    def __init__(self):
        self.output = bytearray()
        self.sizeout = 0
        self.current = 0
        self.bits = 0

    def single(self, symbol):
        self.current = self.current * 4 + symbol
        self.bits += 2
        if self.bits == 8:
            self.output.append(self.current & 0xFF)
            self.sizeout += 1
            self.bits = 0
            self.current = 0

    def insert(self, diff):
        if diff == -1:
            self.single(2)
        elif diff == 1:
            self.single(1)
        elif diff == 0:
            self.single(0)
        else:
            self.single(3)
            self.single({-3: 0, -2: 1, 2: 2, 3: 3}[diff])


# ---------------------------------------------------------------------------
# Encoding pass

def read_samples(data):
    n = (len(data) - 44) // 2 if len(data) >= 44 else 0
    return [int.from_bytes(data[44 + 2 * i:46 + 2 * i], "little", signed=True)
            for i in range(n)]


def tdiv(a, b):
    """Integer division truncating toward zero (b > 0)."""
    return a // b if a >= 0 else -((-a) // b)


def snr_of(signal, noise):
    """SNR in dB from the two energies (exact Fractions of doubles)."""
    if noise == 0:
        return INF if signal > 0 else NAN
    if signal == 0:
        return -INF
    ratio = ext_dbl(signal / noise)
    l = ln_rounded(ratio, DBL)
    return ext_dbl(ext(10 * l) / LN10_EXT)


def accumulate(terms):
    """Running sum of non-negative integers, each partial sum formed with a
    64-bit significand and then stored into a double: the double rounding
    of ext_to_double_nonneg, inlined because this is the innermost loop."""
    total = 0
    for t in terms:
        x = total + t
        n = x.bit_length()
        if n <= 53:
            total = x
            continue
        base = 0
        if n > 64:
            sh = n - 64
            q = x >> sh
            r = x - (q << sh)
            h = 1 << (sh - 1)
            if r > h or (r == h and q & 1):
                q += 1
                if q >> 64:
                    total = q << sh
                    continue
            if not q & 0x7FF:
                total = q << sh
                continue
            x = q
            base = sh
            n = 64
        sh = n - 53
        q = x >> sh
        r = x - (q << sh)
        h = 1 << (sh - 1)
        if r > h or (r == h and q & 1):
            q += 1
        total = q << (sh + base)
    return total


def square_of_stored(d):
    """round64(D*D) where D = round53(round64(d)): the square of an extended
    difference after it has been stored into a double.  Written out rather
    than composed from the helpers above because a noisy input needs it for
    nearly every sample."""
    if d < 0:
        d = -d
    n = d.bit_length()
    if n > 53:
        base = 0
        if n > 64:
            sh = n - 64
            q = d >> sh
            r = d - (q << sh)
            h = 1 << (sh - 1)
            if r > h or (r == h and q & 1):
                q += 1
            d = q
            base = sh
            n = d.bit_length()
        if n > 53:
            sh = n - 53
            q = d >> sh
            r = d - (q << sh)
            h = 1 << (sh - 1)
            if r > h or (r == h and q & 1):
                q += 1
            d = q << (sh + base)
        else:
            d <<= base
    dd = d * d
    n = dd.bit_length()
    if n > 64:
        sh = n - 64
        q = dd >> sh
        r = dd - (q << sh)
        h = 1 << (sh - 1)
        if r > h or (r == h and q & 1):
            q += 1
        dd = q << sh
    return dd


def compress(samples, factor, emit=None):
    """One encoding pass at gain `factor` (a Fraction holding a double).

    Returns (snr, sizeout, signal, noise).  With an Emitter in `emit`, the
    delta codes are also emitted into it.

    Inside the pass every double is an integer scaled by 2^S (the scaled
    sample c and the difference d) or 2^(2S) (squares and energies), where
    2^-S is the unit of the gain's last significand bit: rounding never
    creates bits below those units, so the integers stay exact.
    """
    fm, fe = split(factor)
    if fe >= 0:
        fm <<= fe
        s_shift = 0
    else:
        s_shift = -fe
    one = 1 << s_shift

    # the scaled sample, its square and its target depend on the sample
    # value alone: work them out once per distinct value
    table = {}
    for k in set(s + 2048 for s in samples):
        c = ext_to_double(k * fm)
        # truncation of c toward zero, then truncating division by 4096
        tc = c // one if c >= 0 else -((-c) // one)
        target = tdiv(tc, 4096) + 8
        if target < 0:
            target = 0
        elif target > 15:
            target = 15
        table[k] = (c, ext_nonneg(c * c), target)

    # level walk; the rounded d*d depends on the value and the new level
    per_level = {}
    sq_c = []
    sq_d = []
    diffs = []
    level = 9
    for s in samples:
        k = s + 2048
        c, cc, target = table[k]
        sq_c.append(cc)
        diff = target - level
        if diff < -3:
            diff = -3
        elif diff > 3:
            diff = 3
        level += diff
        key = k * 16 + level
        dd = per_level.get(key)
        if dd is None:
            dd = square_of_stored(((4096 * level - 32768) << s_shift) - c)
            per_level[key] = dd
        sq_d.append(dd)
        diffs.append(diff)
    nbits = 2 * len(diffs) + 2 * (len(diffs) - diffs.count(0)
                                  - diffs.count(1) - diffs.count(-1))
    if emit is not None:
        for diff in diffs:
            emit.insert(diff)
        for _ in range(4):
            emit.insert(0)
    sig = accumulate(sq_c)
    noi = accumulate(sq_d)
    sizeout = nbits // 8 + 1
    scale = Fraction(1, 1 << (2 * s_shift))
    signal = sig * scale
    noise = noi * scale
    return snr_of(signal, noise), sizeout, signal, noise


# ---------------------------------------------------------------------------
# Whole run

def fmt(x, digits):
    return ("%." + str(digits) + "f") % to_float(x)


def sweep(center, step):
    """The gains one stage tries around `center` with ratio `step`."""
    span = dbl(step ** 8)
    factor = ext_dbl(center / span)
    # the bound is an extended product, formed anew for every test and
    # never stored into a double
    while factor < ext(center * span):
        yield factor
        factor = ext_dbl(factor * step)


def next_step(step):
    return root_rounded(step, 8, DBL)


def search(samples, out, trace=None):
    """Gain search; writes the progress lines through `out` and returns
    (bestfactor, bestsnr, stages), stages holding the (factor, snr, sizeout)
    of every gain tried, stage by stage."""
    bestfactor = Fraction(1)
    bestsnr = Fraction(0)
    step = Fraction(2)
    stages = []
    limit = Fraction(0.01)        # the double nearest 0.01, exactly
    while True:
        lastsnr = bestsnr
        tried = []
        for factor in sweep(bestfactor, step):
            snr, sizeout, _, _ = compress(samples, factor)
            out("factor: %s\tsnr: %s\tsize: %d\n"
                % (fmt(factor, 2), fmt(snr, 3), sizeout))
            # Fraction against the inf/NaN sentinels compares as doubles do:
            # NaN is never greater, nothing finite is greater than inf
            if snr > bestsnr:
                bestsnr = snr
                bestfactor = factor
            tried.append((factor, snr, sizeout))
            if trace is not None:
                trace(factor, snr, sizeout)
        stages.append(tried)
        step = next_step(step)
        if bestsnr == INF:
            break
        if not abs(ext_dbl(bestsnr - lastsnr)) > limit:
            break
    return bestfactor, bestsnr, stages


def header(sizeout, words):
    text = b"".join(w + b" " for w in words)[:32]
    text = text + b" " * (32 - len(text))
    blocks = (sizeout + 16383) // 16384
    hi = (sizeout + 16383) // 4194304
    h = b"QDP\x1a" + bytes([blocks & 0xFF, hi & 0xFF]) + text
    return h + bytes(128 - len(h))


def hexd(x):
    return to_float(x).hex()


def run(in_name, out_name, words, out, trace_name=None):
    """Whole run; in_name, out_name and words are bytes.  With trace_name,
    the exact result of every pass is also written to that file, one line
    per gain: factor, snr (as hexadecimal doubles) and size."""
    out("QDPACK 1.1\n\n")
    with open(in_name, "rb") as f:
        data = f.read()
    out(b"converting " + in_name + b", original size %d\n\n" % len(data))
    samples = read_samples(data)
    trace = None
    if trace_name:
        tf = open(trace_name, "w")

        def trace(factor, snr, sizeout):
            tf.write("%s %s %d\n" % (hexd(factor), hexd(snr), sizeout))
    bestfactor, bestsnr, stages = search(samples, out, trace)
    if trace_name:
        tf.close()
    out("final factor: %s\n" % fmt(bestfactor, 2))
    out("final snr: %s\n" % fmt(bestsnr, 2))
    em = Emitter()
    _, sizeout, _, _ = compress(samples, bestfactor, em)
    if sizeout != em.sizeout or len(em.output) != sizeout:
        raise AssertionError("payload length mismatch")
    out("final size: %d\n" % sizeout)
    with open(out_name, "wb") as f:
        f.write(header(sizeout, words))
        f.write(bytes(em.output))
    return bestfactor, bestsnr, stages


def main(argv):
    args = [os.fsencode(a) for a in argv[1:]]
    if len(args) < 2:
        sys.stderr.write("usage: qdpref.py INPUT OUTPUT [WORD ...]\n")
        return 2
    stdout = sys.stdout.buffer

    def out(s):
        stdout.write(s if isinstance(s, bytes) else s.encode("ascii"))

    # the command line has room for no options (any word may be header
    # text), so the pass trace is asked for through the environment
    run(args[0], args[1], args[2:], out, os.environ.get("QDPREF_TRACE"))
    stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
