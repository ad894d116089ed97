#!/usr/bin/env python3
"""The tray program's picture, drawn here rather than kept as a binary in the repository.

  logo.py bmp OUT.bmp          the 64x64 logo as a 32-bit bitmap (alpha in the fourth byte)
  logo.py ico IN.bmp OUT.ico   an icon file with the bitmap at 16, 32, 48 and 64 pixels

The program loads the bitmap at run time and makes its tray icon from it; the Windows build
turns the same bitmap into the program file's icon resource.
"""

import struct
import sys

SIZE = 64


def inside_rounded_square(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def inside_z(x, y):
    # A bold "Z": two bars and the diagonal between their ends.
    if 14 <= x <= 50 and (13 <= y <= 21 or 43 <= y <= 51):
        return True
    if 21 < y < 43:
        # The diagonal runs from the top bar's right end to the bottom bar's left end.
        t = (y - 21) / (43 - 21)
        centre = 45 - t * (45 - 19)
        return abs(x - centre) <= 5.5
    return False


def pixel(x, y):
    """(b, g, r, a) at pixel centre (x, y), y growing downwards; four samples per pixel."""
    samples = [(x + dx, y + dy) for dx in (0.25, 0.75) for dy in (0.25, 0.75)]
    acc = [0.0, 0.0, 0.0, 0.0]
    for sx, sy in samples:
        if not inside_rounded_square(sx, sy, SIZE, 13):
            continue
        if inside_z(sx, sy):
            rgb = (255, 255, 255)
        else:
            # Blue, lighter at the top; a green dot at the lower right says "connected".
            if (sx - 52) ** 2 + (sy - 52) ** 2 <= 36:
                rgb = (67, 200, 120)
            else:
                t = sy / SIZE
                rgb = (int(30 + 10 * t), int(136 - 50 * t), int(229 - 40 * t))
        acc[0] += rgb[2]
        acc[1] += rgb[1]
        acc[2] += rgb[0]
        acc[3] += 255
    n = len(samples)
    a = acc[3] / n
    if a == 0:
        return (0, 0, 0, 0)
    # Colour kept unpremultiplied: the coverage only goes into alpha.
    cover = acc[3] / 255
    return (round(acc[0] / cover), round(acc[1] / cover), round(acc[2] / cover), round(a))


def write_bmp(path):
    rows = []
    for y in reversed(range(SIZE)):  # bottom-up
        rows.append(b"".join(struct.pack("4B", *pixel(x, y)) for x in range(SIZE)))
    data = b"".join(rows)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 32, 0, len(data), 3780, 3780, 0, 0)
    file_header = struct.pack("<2sIHHI", b"BM", 14 + len(header) + len(data), 0, 0, 14 + len(header))
    with open(path, "wb") as f:
        f.write(file_header + header + data)


def read_bmp(path):
    """Top-down rows of (b, g, r, a) from a bottom-up 24- or 32-bit BI_RGB bitmap."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:2] != b"BM":
        raise SystemExit(f"{path}: not a bitmap file")
    offset = struct.unpack_from("<I", raw, 10)[0]
    _, width, height, _, bpp, compression = struct.unpack_from("<IiiHHI", raw, 14)
    if bpp not in (24, 32) or compression != 0 or height <= 0:
        raise SystemExit(f"{path}: only bottom-up 24/32-bit uncompressed bitmaps")
    stride = (width * bpp // 8 + 3) & ~3
    rows = []
    for y in range(height):
        start = offset + (height - 1 - y) * stride
        row = []
        for x in range(width):
            p = raw[start + x * bpp // 8:start + (x + 1) * bpp // 8]
            row.append(tuple(p) if bpp == 32 else (p[0], p[1], p[2], 255))
        rows.append(row)
    return rows


def scaled(rows, size):
    """Box filter down to size x size, colour weighted by alpha."""
    h, w = len(rows), len(rows[0])
    out = []
    for y in range(size):
        y0, y1 = y * h // size, max((y + 1) * h // size, y * h // size + 1)
        row = []
        for x in range(size):
            x0, x1 = x * w // size, max((x + 1) * w // size, x * w // size + 1)
            acc = [0, 0, 0, 0]
            for sy in range(y0, y1):
                for sx in range(x0, x1):
                    b, g, r, a = rows[sy][sx]
                    acc[0] += b * a
                    acc[1] += g * a
                    acc[2] += r * a
                    acc[3] += a
            n = (y1 - y0) * (x1 - x0)
            if acc[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], acc[3] // n))
        out.append(row)
    return out


def icon_image(rows):
    """One icon directory image: BITMAPINFOHEADER (double height), pixels, then the AND mask."""
    size = len(rows)
    pixels = b"".join(b"".join(struct.pack("4B", *p) for p in row) for row in reversed(rows))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + bytes(mask)


def write_ico(bmp_path, path):
    rows = read_bmp(bmp_path)
    if len(rows) != len(rows[0]):
        raise SystemExit(f"{bmp_path}: the logo must be square")
    sizes = [s for s in (16, 32, 48, 64) if s <= len(rows)] or [len(rows)]
    images = [icon_image(rows if s == len(rows) else scaled(rows, s)) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


def main(argv):
    if len(argv) == 3 and argv[1] == "bmp":
        write_bmp(argv[2])
    elif len(argv) == 4 and argv[1] == "ico":
        write_ico(argv[2], argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
