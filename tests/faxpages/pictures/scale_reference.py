#!/usr/bin/env python3
"""A page's grey picture at a scale, computed the plain way, pixel by pixel, from the
rules of the shrinking: the reference for the scaled page pictures.

Usage: scale_reference.py PAGE.pbm SCALE fine|standard OUT.pgm

PAGE.pbm holds the page's rows as coded (a raw PBM, 1728 or 2048 pixels wide); a
standard-resolution row reaches the shrinking twice.
"""
import math
import sys


def read_pbm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    at = 0
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    at += 1
    assert fields[0] == b"P4"
    width, height = int(fields[1]), int(fields[2])
    stride = (width + 7) // 8
    rows = [data[at + y * stride:at + (y + 1) * stride] for y in range(height)]
    return width, rows


def white_pixels(row, width):
    return [(row[x >> 3] >> (7 - (x & 7))) & 1 == 0 for x in range(width)]


def shrink(width, rows, scale, fine):
    if scale == 0:
        raise ValueError("scale 0")
    scale = min(scale, 100)
    x = 100 / scale
    fraction = x - math.floor(x)
    divisor = round(x) if fraction <= 0.1 or fraction > 0.9 else 0

    s = scale * 256 // 100
    if divisor:
        bmp_width = width // divisor
        weight = 16384 // (divisor * divisor)
    else:
        weight = s * s // 4
        bmp_width = width * s // 256
    counter = 0
    sums = [0] * (bmp_width + 1)
    picture = []

    def emit():
        out = []
        for i in range(bmp_width):
            v = sums[i] // 64
            n = (v - 210) * 4
            grey = (n // 3 if n >= 0 else -(-n // 3)) + 210  # rounds toward zero
            out.append(max(0, min(255, grey)))
            sums[i] = 0
        picture.append(bytes(out))

    def add_coverage(white, w):
        p = 0
        c = 0
        for pixel in white:
            p += s
            if pixel:
                if p < 256:
                    sums[c] += w
                else:
                    p -= 256
                    part = w * p // s
                    sums[c] += w - part
                    c += 1
                    sums[c] += part
            elif p >= 256:
                p -= 256
                c += 1

    # A row sink's "enough": the picture is full, or the decoder has finished 65535 rows.
    def full(number):
        return len(picture) >= 65535 or number >= 65535

    def integer_row(white, number):
        nonlocal counter
        c = 0
        k = 0
        for pixel in white:
            if pixel:
                sums[c] += weight
            k += 1
            if k >= divisor:
                c += 1
                k = 0
        counter += 1
        if counter == divisor:
            counter = 0
            emit()
            return full(number)
        return False

    def fractional_row(white, number):
        nonlocal counter
        counter += s
        if counter < 256:
            add_coverage(white, weight)
            return False
        counter -= 256
        add_coverage(white, (s - counter) * weight // s)
        emit()
        if full(number):
            return True
        if counter != 0:
            add_coverage(white, weight * counter // s)
        return False

    sink = integer_row if divisor else fractional_row
    for number, row in enumerate(rows):
        white = white_pixels(row, width)
        for _ in range(1 if fine else 2):
            if sink(white, number):
                return bmp_width, picture
    return bmp_width, picture


def main():
    path, scale, resolution, out = sys.argv[1:5]
    width, rows = read_pbm(path)
    bmp_width, picture = shrink(width, rows, int(scale), resolution == "fine")
    with open(out, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (bmp_width, len(picture)))
        for row in picture:
            f.write(row)


if __name__ == "__main__":
    main()
