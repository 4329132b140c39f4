#!/usr/bin/env python3
"""Draws the extension's five icons and writes them as .ico files beside this script.

Run it by hand after changing a drawing (python3, standard library only) and commit the .ico
files it writes; the build only compiles them into the module.

Each .ico holds a 32x32 and a 16x16 image, 8 bits per pixel with a 256-entry palette and the
1-bit AND mask (the classic form every Windows version and Wine read). The 16x16 images are
drawn pixel by pixel, since shapes scaled down to that size turn to mush; the 32x32 images are
drawn from simple shapes, each with a one-pixel dark outline so they stand out on any
background.
"""

import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def rgb(text):
    text = text.lstrip('#')
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


# ---- 16x16: pixel maps ------------------------------------------------------------------------
# '.' is transparent; every other character is a colour of the icon's key.

ROOT_16 = [
    "................",
    "................",
    "................",
    "................",
    "......OOOO......",
    ".....OHHHHO.....",
    "..OOOOWWWWWO....",
    ".OHHHOWWWWWWOOO.",
    "OHWWWWWWWWWWOHHO",
    "OWWWWWWWWWWWWWWO",
    "OWWWWWWWWWWWWWWO",
    "OLLLLLLLLLLLLLLO",
    ".OOOOOOOOOOOOOO.",
    "................",
    "................",
    "................",
]

FOLDER_CLOSED_16 = [
    "................",
    "................",
    ".OOOOO..........",
    "OyyyyyO.........",
    "OyyyyyyOOOOOOOOO",
    "OHHHHHHHHHHHHHHO",
    "OHYYYYYYYYYYYYYO",
    "OHYYYYYYYYYYYYYO",
    "OHYYYYYYYYYYYYYO",
    "OHYYYYYYYYYYYYYO",
    "OHYYYYYYYYYYYYYO",
    "OHYYYYYYYYYYYYYO",
    "OddddddddddddddO",
    "OOOOOOOOOOOOOOOO",
    "................",
    "................",
]

FOLDER_OPEN_16 = [
    "................",
    "................",
    ".OOOOO..........",
    "OdddddO.........",
    "OddddddOOOOOOO..",
    "OddPPPPPPPPPPdO.",
    "OddPPPPPPPPPPdO.",
    "OddOOOOOOOOOOOOO",
    "OddOHHHHHHHHHHO.",
    "OdOYYYYYYYYYYYO.",
    "OdOYYYYYYYYYYO..",
    "OOYYYYYYYYYYYO..",
    "OOYYYYYYYYYYO...",
    "OOOOOOOOOOOOO...",
    "................",
    "................",
]

FILE_16 = [
    "................",
    "..OOOOOOOO......",
    "..OWWWWWWOO.....",
    "..OWWWWWWOgO....",
    "..OWWWWWWOggO...",
    "..OWWWWWWOOOOO..",
    "..OWWWWWWWWWWO..",
    "..OWlllllllWWO..",
    "..OWWWWWWWWWWO..",
    "..OWllllllllWO..",
    "..OWWWWWWWWWWO..",
    "..OWlllllllWWO..",
    "..OWWWWWWWWWWO..",
    "..OWllllllWWWO..",
    "..OWWWWWWWWWWO..",
    "..OOOOOOOOOOOO..",
]

BUCKET_16 = [
    "................",
    "................",
    "....MMMMMMMM....",
    "...M........M...",
    "..OOOOOOOOOOOO..",
    ".OiiiiiiiiiiiiO.",
    ".OOOOOOOOOOOOOO.",
    ".OHBBBBBBBBBBBO.",
    "..OHBBBBBBBBBO..",
    "..OHBBBBBBBBBO..",
    "..ObbbbbbbbbbO..",
    "...OHBBBBBBBO...",
    "...OHBBBBBBBO...",
    "...OHBBBBBBBO...",
    "...OOOOOOOOOO...",
    "................",
]

ROOT_KEY = {'O': '#1f4f8f', 'H': '#ffffff', 'W': '#d4e8ff', 'L': '#8fb8e8'}
FOLDER_KEY = {'O': '#8a6212', 'H': '#fff0b0', 'Y': '#f6c94c', 'y': '#e8b43a',
              'd': '#d29a22', 'P': '#ffffff'}
FILE_KEY = {'O': '#4a5868', 'W': '#ffffff', 'g': '#c8d0dc', 'l': '#7f96b8'}
BUCKET_KEY = {'O': '#124a36', 'M': '#5a6068', 'i': '#26332e', 'H': '#8ee0bc',
              'B': '#2fa37a', 'b': '#1d7455'}


def from_map(rows, key):
    assert len(rows) == 16 and all(len(r) == 16 for r in rows), rows
    return [[None if c == '.' else rgb(key[c]) for c in row] for row in rows]


# ---- 32x32: shapes ----------------------------------------------------------------------------
# A shape is a test "is the point (x, y) inside", evaluated at pixel centres. Painting a shape
# gives its boundary pixels (inside, with a 4-neighbour outside) the outline colour and its
# inner pixels the fill, so every shape gets a crisp one-pixel outline; later shapes cover
# earlier ones.

def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def polygon(points):
    def inside(x, y):
        hit = False
        n = len(points)
        for i in range(n):
            (xa, ya), (xb, yb) = points[i], points[(i + 1) % n]
            if (ya > y) != (yb > y) and x < xa + (y - ya) * (xb - xa) / (yb - ya):
                hit = not hit
        return hit
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def both(a, b):
    return lambda x, y: a(x, y) and b(x, y)


class Canvas:
    def __init__(self, size):
        self.size = size
        self.px = [[None] * size for _ in range(size)]

    def inside(self, shape, x, y):
        if not (0 <= x < self.size and 0 <= y < self.size):
            return False
        return shape(x + 0.5, y + 0.5)

    def paint(self, shape, fill, outline=None):
        """fill: a colour, or a function (x, y) -> colour."""
        for y in range(self.size):
            for x in range(self.size):
                if not self.inside(shape, x, y):
                    continue
                edge = outline is not None and not all(
                    self.inside(shape, x + dx, y + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)))
                if edge:
                    self.px[y][x] = rgb(outline)
                else:
                    self.px[y][x] = rgb(fill(x, y)) if callable(fill) else rgb(fill)


def steps(top, bottom, y0, y1, count=4):
    """A vertical gradient in a few flat bands (keeps the palette small and the image calm)."""
    a, b = rgb(top), rgb(bottom)

    def colour(x, y):
        t = min(max((y - y0) / max(y1 - y0, 1), 0.0), 1.0)
        t = round(t * (count - 1)) / (count - 1)
        return '#%02x%02x%02x' % tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))
    return colour


def root_32():
    c = Canvas(32)
    k = ROOT_KEY
    cloud = union(ellipse(10.5, 17.5, 6.5, 6.5), ellipse(18.0, 13.0, 8.5, 8.5),
                  ellipse(25.0, 18.5, 5.5, 5.5),
                  ellipse(7.0, 21.5, 5.5, 4.5), ellipse(25.5, 21.5, 5.5, 4.5),
                  rect(7.0, 17.0, 26.0, 26.0))
    c.paint(cloud, steps('#ffffff', '#a9cbef', 6, 25, 5), k['O'])
    return c.px


def folder_back(c, key, fill):
    back = polygon([(1, 5), (12, 5), (15, 8), (31, 8), (31, 28), (1, 28)])
    c.paint(back, fill, key['O'])


def folder_closed_32():
    c = Canvas(32)
    k = FOLDER_KEY
    folder_back(c, k, k['y'])
    front = rect(1, 10, 31, 29)
    c.paint(front, steps('#fbdc78', '#e9b536', 11, 27, 4), k['O'])
    c.paint(rect(2, 11, 30, 12), k['H'])
    c.paint(rect(2, 27, 30, 28), k['d'])
    return c.px


def folder_open_32():
    c = Canvas(32)
    k = FOLDER_KEY
    folder_back(c, k, k['d'])
    c.paint(rect(5, 10, 28, 22), k['P'], '#9aa4b0')
    flap = polygon([(8, 15), (32, 15), (26, 29), (1, 29)])
    c.paint(flap, steps('#fde38a', '#eab83c', 16, 28, 4), k['O'])
    c.paint(both(flap, rect(0, 16, 32, 17)), k['H'])
    return c.px


def file_32():
    c = Canvas(32)
    k = FILE_KEY
    page = polygon([(5, 1), (20, 1), (28, 9), (28, 31), (5, 31)])
    c.paint(page, k['W'], k['O'])
    fold = polygon([(19, 1), (19, 10), (28, 10)])
    c.paint(fold, k['g'], k['O'])
    for y, x1 in ((13, 24), (16, 22), (19, 24), (22, 20), (25, 23)):
        c.paint(rect(9, y, x1, y + 1.5), k['l'])
    return c.px


def bucket_32():
    c = Canvas(32)
    k = BUCKET_KEY
    handle = both(minus(ellipse(16, 11, 11.5, 10), ellipse(16, 11, 9.5, 8)), rect(0, 0, 32, 11))
    c.paint(handle, '#8a9098', k['M'])
    body = union(polygon([(3, 11), (29, 11), (25, 29), (7, 29)]), ellipse(16, 28.5, 9, 2.5))
    c.paint(body, lambda x, y: k['H'] if 6 <= x <= 8 - (y - 14) / 9 else k['B'], k['O'])
    c.paint(both(body, rect(5, 20, 27, 22.5)), k['b'])
    c.paint(ellipse(16, 11, 13.5, 3.5), '#3fb88c', k['O'])
    c.paint(ellipse(16, 11.5, 10.5, 2.0), k['i'])
    return c.px


# ---- .ico writing -----------------------------------------------------------------------------

def palette_of(images):
    """Index 0 is the transparent colour (black, masked out); then every colour used."""
    colours = [(0, 0, 0)]
    for image in images:
        for row in image:
            for p in row:
                if p is not None and p not in colours:
                    colours.append(p)
    assert len(colours) <= 256, len(colours)
    return colours + [(0, 0, 0)] * (256 - len(colours))


def dib(image, palette):
    size = len(image)
    index = {c: i for i, c in reversed(list(enumerate(palette)))}
    xor_stride = (size + 3) & ~3
    and_stride = ((size + 31) // 32) * 4
    xor, mask = bytearray(), bytearray()
    for row in reversed(image):                      # DIBs are stored bottom-up
        line = bytes(0 if p is None else index[p] for p in row)
        xor += line + b'\0' * (xor_stride - size)
        bits = bytearray(and_stride)
        for x, p in enumerate(row):
            if p is None:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    # The height counts the colour image and the mask together.
    header = struct.pack('<IiiHHIIiiII', 40, size, 2 * size, 1, 8, 0, len(xor) + len(mask), 0, 0, 0, 0)
    colours = b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b in palette)
    return header + colours + bytes(xor) + bytes(mask)


def write_ico(name, images):
    palette = palette_of(images)
    blobs = [dib(image, palette) for image in images]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for image, blob in zip(images, blobs):
        size = len(image)
        out += struct.pack('<BBBBHHII', size, size, 0, 0, 1, 8, len(blob), offset)
        offset += len(blob)
    out += b''.join(blobs)
    with open(os.path.join(HERE, name), 'wb') as f:
        f.write(out)


ICONS = [
    ('root.ico', root_32, ROOT_16, ROOT_KEY),
    ('folder_closed.ico', folder_closed_32, FOLDER_CLOSED_16, FOLDER_KEY),
    ('folder_open.ico', folder_open_32, FOLDER_OPEN_16, FOLDER_KEY),
    ('file.ico', file_32, FILE_16, FILE_KEY),
    ('bucket.ico', bucket_32, BUCKET_16, BUCKET_KEY),
]

if __name__ == '__main__':
    for name, large, small, key in ICONS:
        write_ico(name, [large(), from_map(small, key)])
        print('wrote', name)
