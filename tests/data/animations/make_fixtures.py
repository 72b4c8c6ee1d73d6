#!/usr/bin/python3
"""Writes the animation fixtures with Pillow, and beside each the frames a
browser shows for it: NAME.expected.png (the frames side by side, RGBA) and
NAME.delays (one delay in milliseconds a line).

The expected frames do not come from Pillow's own reading (it paints a GIF's
disposal-2 rectangle with the background colour, where browsers clear it to
transparent): they are composited here from the file's own blocks and chunks,
as browsers composite them. Run it again with
scripts/animation-fixtures.sh; the files are committed."""

import io
import os
import struct
import sys
import zlib

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))


# ---- GIF, read block by block -------------------------------------------------

def lzw_decode(data, min_code_size, pixel_count):
    clear = 1 << min_code_size
    end = clear + 1
    size = min_code_size + 1
    table = [bytes([i]) for i in range(clear)] + [b"", b""]
    out = bytearray()
    bits = 0
    nbits = 0
    prev = None
    pos = 0
    while len(out) < pixel_count:
        while nbits < size:
            bits |= data[pos] << nbits
            pos += 1
            nbits += 8
        code = bits & ((1 << size) - 1)
        bits >>= size
        nbits -= size
        if code == clear:
            size = min_code_size + 1
            table = table[: clear + 2]
            prev = None
            continue
        if code == end:
            break
        if prev is None:
            entry = table[code]
        elif code < len(table):
            entry = table[code]
            table.append(prev + entry[:1])
        else:
            entry = prev + prev[:1]
            table.append(entry)
        out += entry
        prev = entry
        if len(table) == (1 << size) and size < 12:
            size += 1
    return bytes(out[:pixel_count])


def sub_blocks(buf, pos):
    data = bytearray()
    while buf[pos]:
        data += buf[pos + 1 : pos + 1 + buf[pos]]
        pos += 1 + buf[pos]
    return bytes(data), pos + 1


def colour_table(buf, pos, flags):
    count = 2 << (flags & 7)
    table = [tuple(buf[pos + 3 * i : pos + 3 * i + 3]) for i in range(count)]
    return table, pos + 3 * count


def gif_frames(path):
    """The frames as browsers show them, their delays, and what the file holds.
    As Chromium does: the logical screen grows to hold the first frame (a 0x0
    one takes its size), disposal 4 restores as 3 does, and an index past the
    colour table is opaque black."""
    buf = open(path, "rb").read()
    width, height, flags = struct.unpack("<HHB", buf[6:11])
    pos = 13
    global_table = None
    if flags & 0x80:
        global_table, pos = colour_table(buf, pos, flags)
    canvas = None
    frames, delays, held = [], [], set()
    control = (0, None, 0)  # disposal, transparent index, delay
    while True:
        kind = buf[pos]
        pos += 1
        if kind == 0x3B:
            break
        if kind == 0x21:
            label = buf[pos]
            data, pos = sub_blocks(buf, pos + 1)
            if label == 0xF9:
                packed, delay, index = struct.unpack("<BHB", data[:4])
                control = ((packed >> 2) & 7, index if packed & 1 else None, delay)
            continue
        left, top, w, h, flags = struct.unpack("<HHHHB", buf[pos : pos + 9])
        pos += 9
        if canvas is None:
            if left + w > width or top + h > height:
                held.add("first frame past the screen")
            width, height = max(width, left + w), max(height, top + h)
            canvas = [(0, 0, 0, 0)] * (width * height)
        table = global_table
        if flags & 0x80:
            table, pos = colour_table(buf, pos, flags)
            held.add("local colour table")
        interlaced = bool(flags & 0x40)
        if interlaced:
            held.add("interlaced")
        if (left, top, w, h) != (0, 0, width, height):
            held.add("offsets")
        min_code = buf[pos]
        data, pos = sub_blocks(buf, pos + 1)
        indices = lzw_decode(data, min_code, w * h)
        rows = list(range(h))
        if interlaced:
            rows = [y for start, step in ((0, 8), (4, 8), (2, 4), (1, 2)) for y in range(start, h, step)]
        disposal, transparent, delay = control
        held.add("disposal %d" % disposal)
        saved = list(canvas)
        for k, y in enumerate(rows):
            for x in range(w):
                index = indices[k * w + x]
                if index == transparent:
                    continue
                if index >= len(table):
                    held.add("index past the table")
                colour = table[index] if index < len(table) else (0, 0, 0)
                cx, cy = left + x, top + y
                if cx < width and cy < height:
                    canvas[cy * width + cx] = colour + (255,)
        frames.append(list(canvas))
        delays.append(10 * delay)
        if disposal == 2:
            for y in range(top, min(top + h, height)):
                for x in range(left, min(left + w, width)):
                    canvas[y * width + x] = (0, 0, 0, 0)
        elif disposal in (3, 4):
            canvas = saved
        control = (0, None, 0)
    return width, height, frames, delays, held


# ---- APNG, read chunk by chunk ------------------------------------------------

def png_chunks(buf):
    pos = 8
    while pos < len(buf):
        length, kind = struct.unpack(">I4s", buf[pos : pos + 8])
        yield kind.decode(), buf[pos + 8 : pos + 8 + length]
        pos += 12 + length


def chunk(kind, data):
    body = kind.encode() + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def decode_frame(ihdr, extra, width, height, data):
    """One frame's image data, decoded as a PNG of its own."""
    header = struct.pack(">II", width, height) + ihdr[8:]
    png = b"\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + extra + chunk("IDAT", data) + chunk("IEND", b"")
    return list(Image.open(io.BytesIO(png)).convert("RGBA").getdata())


def over(src, dst):
    """The OVER operation in integers, rounded, as the APNG reader does it."""
    sa, da = src[3], dst[3]
    if sa == 255 or da == 0:
        return src
    if sa == 0:
        return dst
    u, v = sa * 255, (255 - sa) * da
    w = u + v
    return tuple((src[i] * u + dst[i] * v + w // 2) // w for i in range(3)) + ((w + 127) // 255,)


def apng_frames(path):
    buf = open(path, "rb").read()
    ihdr, extra = None, b""
    controls, datas = [], []
    seen_idat = False
    held = set()
    for kind, data in png_chunks(buf):
        if kind == "IHDR":
            ihdr = data
        elif kind in ("PLTE", "tRNS"):
            extra += chunk(kind, data)
        elif kind == "fcTL":
            controls.append(struct.unpack(">IIIIIHHBB", data))
            datas.append(b"")
            if seen_idat:
                held.add("fcTL after IDAT")
        elif kind == "IDAT":
            seen_idat = True
            if controls:
                datas[-1] += data
            else:
                held.add("default image not a frame")
        elif kind == "fdAT":
            datas[-1] += data[4:]
    width, height = struct.unpack(">II", ihdr[:8])
    canvas = [(0, 0, 0, 0)] * (width * height)
    frames, delays = [], []
    for number, (control, data) in enumerate(zip(controls, datas)):
        _, w, h, x0, y0, num, den, dispose, blend = control
        held.add("dispose %d" % dispose)
        held.add("blend %d" % blend)
        if (x0, y0, w, h) != (0, 0, width, height):
            held.add("offsets")
        if number == 0 and dispose == 2:
            dispose = 1
        pixels = decode_frame(ihdr, extra, w, h, data)
        saved = list(canvas)
        for y in range(h):
            for x in range(w):
                i = (y0 + y) * width + x0 + x
                p = pixels[y * w + x]
                canvas[i] = over(p, canvas[i]) if blend == 1 else p
        frames.append(list(canvas))
        delays.append(1000 * num / (den or 100))
        if dispose == 1:
            for y in range(h):
                for x in range(w):
                    canvas[(y0 + y) * width + x0 + x] = (0, 0, 0, 0)
        elif dispose == 2:
            canvas = saved
    return width, height, frames, delays, held


# ---- the fixtures ---------------------------------------------------------------

def sprite_frames(size, count, colours, mode):
    """A square that moves and changes colour over a transparent ground, with a
    bar that stays."""
    w, h = size
    frames = []
    for i in range(count):
        im = Image.new("RGBA", size, (0, 0, 0, 0))
        d = ImageDraw.Draw(im)
        d.rectangle([0, h - 2, w - 1, h - 1], fill=(40, 90, 200, 255))
        x = (2 * i) % (w - 4)
        d.rectangle([x, 1 + i % 3, x + 3, 4 + i % 3], fill=colours[i % len(colours)])
        frames.append(im if mode == "RGBA" else im)
    return frames


def to_palette(frames, transparent=(0, 0, 0, 0)):
    """Each frame in P mode with index 0 transparent and its own palette."""
    out = []
    for im in frames:
        colours = [transparent[:3]]
        for p in im.getdata():
            c = p[:3] if p[3] else transparent[:3]
            if p[3] and c not in colours:
                colours.append(c)
        pal = Image.new("P", im.size)
        flat = [v for c in colours for v in c]
        pal.putpalette(flat + [0] * (768 - len(flat)))
        pal.putdata([colours.index(p[:3]) if p[3] else 0 for p in im.getdata()])
        pal.info["transparency"] = 0
        out.append(pal)
    return out


def write_gifs():
    colours = [(220, 30, 30), (30, 200, 60), (250, 220, 20), (160, 40, 200)]
    # Every disposal, a transparent index, varying delays.
    frames = to_palette(sprite_frames((16, 10), 6, colours, "RGBA"))
    frames[0].save(os.path.join(HERE, "gif-disposals.gif"), save_all=True,
                   append_images=frames[1:], duration=[100, 40, 40, 200, 60, 70],
                   disposal=[1, 2, 3, 0, 2, 1], transparency=0, loop=0, optimize=False)
    # Frames with palettes of their own, interlaced rows (16 rows and more).
    frames = []
    for i in range(4):
        im = Image.new("RGBA", (18, 17), (0, 0, 0, 0))
        d = ImageDraw.Draw(im)
        base = [(200, 20 * i, 10), (10, 180, 30 * i), (30 * i, 10, 220)][i % 3]
        for k in range(6):
            d.rectangle([k * 3, k, k * 3 + 2, 16 - k], fill=tuple(min(255, c + 25 * k) for c in base))
        frames.append(im)
    frames = to_palette(frames)
    frames[0].save(os.path.join(HERE, "gif-local-tables.gif"), save_all=True,
                   append_images=frames[1:], duration=[50, 50, 120, 50], disposal=[1, 1, 3, 2],
                   transparency=0, loop=0, optimize=False)
    # Pillow interlaces a GIF of one frame (of 16 rows and more) only.
    still = to_palette(sprite_frames((20, 18), 1, colours[2:], "RGBA"))[0]
    still.save(os.path.join(HERE, "gif-interlaced-still.gif"), interlace=True, transparency=0)


def gif_blocks(buf):
    """Where the logical screen's table, each graphic control block and each
    image descriptor stand in a GIF."""
    flags = buf[10]
    pos = 13 + (3 * (2 << (flags & 7)) if flags & 0x80 else 0)
    controls, images = [], []
    while buf[pos] != 0x3B:
        if buf[pos] == 0x21:
            if buf[pos + 1] == 0xF9:
                controls.append(pos)
            _, pos = sub_blocks(buf, pos + 2)
            continue
        images.append(pos)
        flags = buf[pos + 9]
        pos += 10 + (3 * (2 << (flags & 7)) if flags & 0x80 else 0)
        _, pos = sub_blocks(buf, pos + 1)
    return controls, images


def patch_gif(path, screen=None, first_at=None, disposals=None, global_entries=None):
    """What Pillow will not write, set in its bytes: the logical screen's size,
    the first frame's offsets, disposal methods (frame number: method), the
    global table cut to fewer entries (a power of two)."""
    buf = bytearray(open(path, "rb").read())
    controls, images = gif_blocks(buf)
    if disposals:
        for number, method in disposals.items():
            at = controls[number] + 3
            buf[at] = (buf[at] & ~0x1C) | (method << 2)
    if first_at:
        buf[images[0] + 1 : images[0] + 5] = struct.pack("<HH", *first_at)
    if screen:
        buf[6:10] = struct.pack("<HH", *screen)
    if global_entries:
        size = 2 << (buf[10] & 7)
        bits = global_entries.bit_length() - 2
        buf[10] = (buf[10] & ~7) | bits
        del buf[13 + 3 * global_entries : 13 + 3 * size]
    open(path, "wb").write(bytes(buf))


def write_chromium_gifs():
    """GIFs whose frames Chromium composites in ways of its own."""
    colours = [(220, 30, 30), (30, 200, 60), (250, 220, 20), (160, 40, 200)]
    # A first frame larger than the logical screen: the canvas grows to hold it.
    frames = to_palette(sprite_frames((12, 8), 3, colours, "RGBA"))
    path = os.path.join(HERE, "gif-grown-screen.gif")
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=[60, 60, 60],
                   disposal=[1, 1, 1], transparency=0, loop=0, optimize=False)
    patch_gif(path, screen=(5, 3))
    # A 0x0 logical screen: the first frame's size and offsets give the canvas.
    frames = to_palette(sprite_frames((10, 7), 3, colours, "RGBA"))
    path = os.path.join(HERE, "gif-zero-screen.gif")
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=[80, 80, 80],
                   disposal=[1, 2, 1], transparency=0, loop=0, optimize=False)
    patch_gif(path, screen=(0, 0), first_at=(2, 1))
    # Disposal 4, restoring as 3 does.
    frames = to_palette(sprite_frames((14, 9), 4, colours, "RGBA"))
    path = os.path.join(HERE, "gif-disposal-4.gif")
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=[50, 50, 50, 50],
                   disposal=[1, 3, 3, 1], transparency=0, loop=0, optimize=False)
    patch_gif(path, disposals={1: 4, 2: 4})
    # Indices past a global table cut to 4 of its 8 entries: opaque black.
    palette = [0, 0, 0, 250, 40, 40, 40, 200, 60, 40, 60, 230, 250, 230, 20, 20, 220, 220,
               200, 40, 200, 90, 90, 90]
    frames = []
    for i in range(3):
        im = Image.new("P", (9, 6), 0)
        im.putpalette(palette + [0] * (768 - len(palette)))
        d = ImageDraw.Draw(im)
        d.rectangle([0, 0, 8, 1], fill=1 + i)
        d.rectangle([i * 2, 2, i * 2 + 3, 5], fill=4 + i)
        frames.append(im)
    path = os.path.join(HERE, "gif-index-past-table.gif")
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=[70, 70, 70],
                   disposal=[1, 1, 1], transparency=0, loop=0, optimize=False)
    patch_gif(path, global_entries=4)


def write_apngs():
    w, h = 14, 9
    frames = []
    fills = [(200, 40, 40, 255), (40, 160, 220, 128), (250, 250, 20, 200), (30, 220, 90, 60),
             (120, 20, 160, 255)]
    for i, fill in enumerate(fills):
        im = Image.new("RGBA", (w, h), (0, 0, 0, 0))
        d = ImageDraw.Draw(im)
        d.rectangle([0, 0, w - 1, 1], fill=(90, 90, 90, 255))
        d.rectangle([1 + 2 * i, 3, 5 + 2 * i, 7], fill=fill)
        frames.append(im)
    frames[0].save(os.path.join(HERE, "apng-blends.png"), save_all=True, append_images=frames[1:],
                   duration=[80, 80, 160, 40, 80], disposal=[0, 1, 2, 0, 1],
                   blend=[0, 1, 1, 0, 1], loop=0)
    # A palette APNG whose default image is no frame.
    hidden = Image.new("P", (10, 6), 3)
    hidden.putpalette([255, 255, 255, 200, 0, 0, 0, 150, 0, 0, 0, 200] + [0] * 756)
    palette_frames = []
    for i in range(3):
        im = Image.new("P", (10, 6), 0)
        im.putpalette([255, 255, 255, 200, 0, 0, 0, 150, 0, 0, 0, 200] + [0] * 756)
        ImageDraw.Draw(im).rectangle([i * 3, 1, i * 3 + 2, 4], fill=1 + i)
        palette_frames.append(im)
    hidden.save(os.path.join(HERE, "apng-palette-hidden-default.png"), save_all=True,
                append_images=palette_frames, default_image=True, duration=[100, 100, 100],
                loop=0)


def write_expected(name, reader):
    path = os.path.join(HERE, name)
    width, height, frames, delays, held = reader(path)
    strip = Image.new("RGBA", (width * len(frames), height))
    for i, frame in enumerate(frames):
        im = Image.new("RGBA", (width, height))
        im.putdata(frame)
        strip.paste(im, (i * width, 0))
    base = os.path.splitext(path)[0]
    strip.save(base + ".expected.png")
    with open(base + ".delays", "w") as out:
        out.writelines("%g\n" % d for d in delays)
    print("%s: %d frames of %dx%d; %s" % (name, len(frames), width, height, ", ".join(sorted(held))))


def main():
    write_gifs()
    write_chromium_gifs()
    write_apngs()
    for name in ("gif-disposals.gif", "gif-local-tables.gif", "gif-interlaced-still.gif",
                 "gif-grown-screen.gif", "gif-zero-screen.gif", "gif-disposal-4.gif",
                 "gif-index-past-table.gif"):
        write_expected(name, gif_frames)
    for name in ("apng-blends.png", "apng-palette-hidden-default.png"):
        write_expected(name, apng_frames)


if __name__ == "__main__":
    sys.exit(main())
