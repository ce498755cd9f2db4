#!/usr/bin/env python3
"""Draws the update window's skin: the background, the three progress bar pieces and the three
four-state button strips, written as 24-bit Windows BMP files.

    ui/skin/make_skin.py examples/install/resources/updateservice

The pictures are committed; run this again after changing it. Only the standard library is used.
"""
import os
import struct
import sys

MAGENTA = (255, 0, 255)
WIDTH, HEIGHT = 430, 210

# A 5 x 7 pixel font for the few capitals the skin needs.
GLYPHS = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "C": ["01111", "10000", "10000", "10000", "10000", "10000", "01111"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "G": ["01111", "10000", "10000", "10011", "10001", "10001", "01111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "Z": ["11111", "00001", "00010", "00100", "01000", "10000", "11111"],
    " ": ["00000"] * 7,
}


class Picture:
    def __init__(self, width, height, colour):
        self.width, self.height = width, height
        self.pixels = [[colour] * width for _ in range(height)]

    def put(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][x] = colour

    def fill(self, x0, y0, w, h, colour):
        for y in range(y0, y0 + h):
            for x in range(x0, x0 + w):
                self.put(x, y, colour)

    def text(self, x, y, words, colour, scale):
        for ch in words:
            for row, bits in enumerate(GLYPHS[ch]):
                for col, bit in enumerate(bits):
                    if bit == "1":
                        self.fill(x + col * scale, y + row * scale, scale, scale, colour)
            x += 6 * scale

    def paste(self, other, x0, y0):
        for y in range(other.height):
            for x in range(other.width):
                self.put(x0 + x, y0 + y, other.pixels[y][x])

    def save(self, path):
        row_size = (self.width * 3 + 3) // 4 * 4
        data = bytearray()
        for y in range(self.height - 1, -1, -1):
            row = bytearray()
            for r, g, b in self.pixels[y]:
                row += bytes((b, g, r))
            row += b"\0" * (row_size - len(row))
            data += row
        header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
        info = struct.pack("<IiiHHIIiiII", 40, self.width, self.height, 1, 24, 0, len(data),
                           2835, 2835, 0, 0)
        with open(path, "wb") as f:
            f.write(header + info + data)


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def background():
    pic = Picture(WIDTH, HEIGHT, (244, 246, 249))
    top, bottom = (28, 74, 128), (46, 112, 178)
    for y in range(44):
        pic.fill(0, y, WIDTH, 1, mix(top, bottom, y / 43))
    pic.text(16, 15, "ZK UPDATE", (255, 255, 255), 2)
    # A download arrow beside the body's first line.
    arrow = (46, 112, 178)
    pic.fill(22, 62, 8, 18, arrow)
    for i in range(10):
        pic.fill(16 + i, 80 + i, 20 - 2 * i, 1, arrow)
    pic.fill(14, 94, 24, 3, arrow)
    # The groove of the progress bar, under the pieces drawn at y = 132.
    pic.fill(12, 131, 388, 12, (196, 202, 210))
    pic.fill(13, 132, 386, 10, (226, 230, 236))
    # A one-pixel frame, then rounded corners cut out in magenta.
    edge = (20, 52, 92)
    for x in range(WIDTH):
        pic.put(x, 0, edge)
        pic.put(x, HEIGHT - 1, edge)
    for y in range(HEIGHT):
        pic.put(0, y, edge)
        pic.put(WIDTH - 1, y, edge)
    radius = 10
    for y in range(radius):
        for x in range(radius):
            dx, dy = radius - x - 0.5, radius - y - 0.5
            if dx * dx + dy * dy > radius * radius:
                for cx, cy in ((x, y), (WIDTH - 1 - x, y), (x, HEIGHT - 1 - y),
                               (WIDTH - 1 - x, HEIGHT - 1 - y)):
                    pic.put(cx, cy, MAGENTA)
    return pic


def bar_piece(width):
    pic = Picture(width, 10, (0, 0, 0))
    light, dark = (120, 210, 110), (40, 150, 50)
    for y in range(10):
        pic.fill(0, y, width, 1, mix(light, dark, y / 9))
    return pic


STATES = [  # face colour, text colour
    ((46, 112, 178), (255, 255, 255)),  # normal
    ((74, 146, 214), (255, 255, 255)),  # hover
    ((24, 70, 120), (220, 230, 240)),   # pressed
    ((190, 194, 200), (240, 240, 240)),  # disabled
]


def button_strip(label, width, height):
    strip = Picture(width * 4, height, (0, 0, 0))
    for i, (face, ink) in enumerate(STATES):
        pic = Picture(width, height, face)
        if label == "X":
            for d in range(10):
                pic.fill(4 + d, 4 + d, 2, 2, ink)
                pic.fill(12 - d, 4 + d, 2, 2, ink)
        else:
            pic.text((width - (6 * len(label) - 1)) // 2, (height - 7) // 2, label, ink, 1)
        strip.paste(pic, i * width, 0)
    return strip


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    background().save(os.path.join(out, "update_bak.bmp"))
    bar_piece(3).save(os.path.join(out, "progress_left.bmp"))
    bar_piece(1).save(os.path.join(out, "progress_mid.bmp"))
    bar_piece(3).save(os.path.join(out, "progress_right.bmp"))
    button_strip("X", 18, 18).save(os.path.join(out, "globalclose1.bmp"))
    button_strip("CANCEL", 84, 26).save(os.path.join(out, "update_cancel.bmp"))
    button_strip("HOMEPAGE", 84, 26).save(os.path.join(out, "update_homepage.bmp"))


if __name__ == "__main__":
    main()
