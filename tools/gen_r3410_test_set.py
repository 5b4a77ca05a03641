#!/usr/bin/env python3
"""GOST R 34.10-94 procedures A and B as the toolkit runs them, in plain python.

Prints p, q, a (hex) of one generation. With no arguments it derives the
toolkit's own test set: bits of p 1024, bits of q 256, x0 0x5EC9, c 0x7341,
h 2; with "512" it derives the RFC 4357 test parameter set (procedure A).
Used once to freeze the test set in publickey/gosts_tables.cpp; never run by
the build.
"""
import sys


def small_primes(n):
    out, c = [], 2
    while len(out) < n:
        if all(c % s for s in out if s * s <= c):
            out.append(c)
        c += 1
    return out


SIEVE = small_primes(2048)[1:]


class Gen:
    def __init__(self, x0, c):
        self.s, self.c = x0, c | 1

    def next(self):
        v = self.s
        self.s = (19381 * self.s + self.c) & 0xFFFF
        return v


def is_prime_step(g, q, t):
    r = (t + 15) // 16
    while True:
        y = 0
        for i in range(r):
            y |= g.next() << (16 * i)
        n = (1 << (t - 1)) // q + 1 + ((y << ((t - 1) % 16)) >> 16) // q
        if n & 1:
            n += 1
        p = q * n + 1
        while p.bit_length() == t:
            if not any(p % s == 0 for s in SIEVE):
                if pow(2, p - 1, p) == 1 and pow(2, n, p) != 1:
                    return p
            p += 2 * q
            n += 2


def proc_a(g, t):
    ts = [t]
    while ts[-1] > 16:
        ts.append((ts[-1] + 1) // 2)
    p = 1 << (ts[-1] - 1)
    while True:
        p += 1
        if all(p % d for d in range(2, int(p ** 0.5) + 1)):
            break
    primes = [p]
    for tm in reversed(ts[:-1]):
        primes.append(is_prime_step(g, primes[-1], tm))
    return primes[-1], primes[-2]


def derive_a(p, q, h):
    d = (p - 1) // q
    while True:
        h %= p - 1
        if h < 2:
            h = 2
        a = pow(h, d, p)
        if a != 1:
            return a
        h += 1


def main():
    g = Gen(0x5EC9, 0x7341)
    if len(sys.argv) > 1 and sys.argv[1] == "512":
        p, q = proc_a(g, 512)
    else:
        q, _ = proc_a(g, 256)
        big_q, _ = proc_a(g, 512)
        p = is_prime_step(g, big_q * q, 1024)
    a = derive_a(p, q, 2)
    print("p=%X\nq=%X\na=%X" % (p, q, a))


if __name__ == "__main__":
    main()
