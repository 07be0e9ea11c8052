#!/usr/bin/env python3
"""Writes tests/vfs/data/rijndael256_expansion.txt: for random 32-byte keys,
the 60 words of the database format's Rijndael key expansion for 25 to
32-byte keys (id 1), computed straight from its four steps:

  every group g0..g7 from the previous group p0..p7:
  1. g0 = p0 ^ SubWord(RotWord(p7)) ^ Rcon
  2. gi = pi ^ g(i-1), i = 1..7
  3. g4 = g4 ^ SubWord(g3)
  4. gi = gi ^ g(i-1), i = 5..7 (with the new g4, g5, g6)
  cut at 60 words.

One line per key: the key, then the 60 words, in hexadecimal."""
import os
import random


def gf_mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11B
        b >>= 1
    return r


def sbox():
    inv = [0] * 256
    for x in range(1, 256):
        inv[x] = next(y for y in range(1, 256) if gf_mul(x, y) == 1)
    out = []
    for x in range(256):
        b = inv[x]
        s = b
        for k in range(1, 5):
            s ^= ((b << k) | (b >> (8 - k))) & 0xFF
        out.append(s ^ 0x63)
    return out


SBOX = sbox()
assert SBOX[0] == 0x63 and SBOX[1] == 0x7C and SBOX[0x53] == 0xED


def sub_word(w):
    return [SBOX[b] for b in w]


def xor(a, b):
    return [x ^ y for x, y in zip(a, b)]


def expand(key):
    words = [list(key[4 * i: 4 * i + 4]) for i in range(8)]
    rcon = 1
    while len(words) < 60:
        p = words[-8:]
        g = [None] * 8
        g[0] = xor(xor(p[0], sub_word(p[7][1:] + p[7][:1])), [rcon, 0, 0, 0])
        rcon = gf_mul(rcon, 2)
        for i in range(1, 8):
            g[i] = xor(p[i], g[i - 1])
        g[4] = xor(g[4], sub_word(g[3]))
        for i in range(5, 8):
            g[i] = xor(g[i], g[i - 1])
        words.extend(g)
    return words[:60]


def main():
    rng = random.Random(20261214)
    keys = [bytes(range(32)), bytes(32)] + [bytes(rng.randrange(256) for _ in range(32)) for _ in range(6)]
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vfs", "data",
                       "rijndael256_expansion.txt")
    with open(out, "w") as f:
        for key in keys:
            f.write(key.hex() + " " + "".join(bytes(w).hex() for w in expand(key)) + "\n")


if __name__ == "__main__":
    main()
