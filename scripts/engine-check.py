#!/usr/bin/python3
"""Draws vostrel's strips and sheets with game engines in headless Chromium.

Run by scripts/engine-check.sh:
    engine-check.py VOSTREL NODE_MODULES WORK_FOLDER

For each case below it makes frames whose every pixel tells its frame apart
(Pillow), joins them with the tool and its side file (--json, and --css), and
has scripts/engine-check.html load the result in Phaser and PixiJS as
docs/engines.md tells a user to, draw every frame and compare the pixels
with the frames' own; a screenshot does the same for the stylesheet. The
cases named in scripts/engines/pending wait for the tool: they run, print
"pending" and never fail the check.
"""
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
DURATION = 80
# The premise of the texture-limit cases: the engines' own limit on a desktop.
MAX_TEXTURE = 8192

ALL = ["phaser-atlas", "phaser-spritesheet", "pixi"]
# Plain CSS is no engine: the driver checks it by a screenshot of its own.
CSS = "css"


def case(name, size, groups, loaders, options=(), mode="RGBA", pattern="distinct",
         scale=1, smooth=False, spritesheet=None, expect_faults=(), order=None, cells=None):
    """One check: `groups` is [(operand, frame count)], each one animation: a
    folder "walk/", an animation file "jump.png" (an APNG) or None, single
    files in a row, named after the strip. `order`: the frames given, as
    indices into the distinct frames made (a frame given again is an alias);
    by default each once. `expect_faults`: every loader must report a fault
    containing each text (a case that shows the check sees what goes wrong);
    none: no fault at all. `cells`: the distinct rectangles the side file must
    give the frames."""
    return {"name": name, "size": size, "groups": groups, "loaders": loaders,
            "order": order, "cells": cells,
            "options": list(options), "mode": mode, "pattern": pattern, "scale": scale,
            "smooth": smooth, "spritesheet": spritesheet or {"margin": 0, "spacing": 0},
            "expect_faults": list(expect_faults)}


ANIMATIONS = [("idle/", 4), ("jump.png", 6), (None, 5), ("run/", 3), ("more/idle/", 2)]

CASES = [
    # What the tool writes today: a strip, its side file in either layout.
    case("strip", (48, 40), [(None, 12)], ALL + [CSS]),
    case("strip-palette", (32, 32), [(None, 10)], ALL + [CSS], mode="P"),
    case("strip-rgb", (20, 36), [(None, 9)], ALL, mode="RGB"),
    case("strip-array", (48, 40), [(None, 12)], ["phaser-atlas"],
         options=["--json-format", "array"]),
    # PixiJS reads only the hash layout: the array's frames are found by
    # index, so the animation names none of them.
    case("strip-array-pixi", (48, 40), [(None, 12)], ["pixi"],
         options=["--json-format", "array"], expect_faults=["frames the side file names"]),
    # The limit the check stands on: 8,256 px cannot be a texture, and every
    # engine draws its frames wrong (black).
    case("strip-129x64", (64, 64), [(None, 129)], ALL,
         expect_faults=[f"more than the maximum texture {MAX_TEXTURE}", "instead of"]),
    # Smooth filtering at scale 4 reaches into the neighbours of a frame
    # stored without extrusion: the edge check must see it.
    case("strip-smooth-x4", (16, 16), [(None, 8)], ["phaser-atlas", "pixi"],
         pattern="uniform", scale=4, smooth=True, expect_faults=["neighbour"]),

    # Sheets: rows within the maximum texture, padding and extrusion.
    case("max-size-129x64", (64, 64), [(None, 129)], ALL, options=["--max-size", "8192"]),
    case("max-size-257x64", (64, 64), [(None, 257)], ALL, options=["--max-size", "8192"]),
    case("aseprite-257x64", (64, 64), [(None, 257)], ["phaser-aseprite"],
         options=["--max-size", "8192", "--json-format", "aseprite"]),
    case("padded-grid", (24, 20), [(None, 23)], ALL,
         options=["--columns", "5", "--padding", "2", "--extrude", "1"],
         spritesheet={"margin": 1, "spacing": 4}),
    case("extrude-smooth-x4", (64, 64), [(None, 257)], ALL, pattern="uniform", scale=4,
         smooth=True, options=["--max-size", "8192", "--extrude", "1", "--padding", "2"],
         spritesheet={"margin": 1, "spacing": 4}),
    case("extrude-smooth-x4-aseprite", (64, 64), [(None, 257)], ["phaser-aseprite"],
         pattern="uniform", scale=4, smooth=True,
         options=["--max-size", "8192", "--extrude", "1", "--padding", "2", "--json-format", "aseprite"]),
    case("css-grid", (24, 20), [(None, 7)], ["phaser-atlas", "pixi", CSS], scale=4,
         options=["--columns", "3", "--padding", "2", "--extrude", "1"]),
    # A ping-pong: frames given again share a cell under names of their own.
    # (The spritesheet recipe numbers cells, not frames: no aliases there.)
    case("aliases", (24, 20), [(None, 5)], ["phaser-atlas", "pixi", CSS],
         options=["--columns", "2"], order=[0, 1, 2, 1, 0], cells=3),
    case("aliases-aseprite", (24, 20), [(None, 5)], ["phaser-aseprite"],
         options=["--columns", "2", "--json-format", "aseprite"], order=[0, 1, 2, 1, 0], cells=3),
    # Three cells in one row: a strip's tag would have to count five frames.
    case("aliases-one-row", (24, 20), [(None, 5)], ["phaser-atlas", "pixi"],
         options=["--columns", "3"], order=[0, 1, 2, 1, 0], cells=3),
    # Folders, an animation file and a run of single files: one animation
    # each, the second "idle" named "idle#2".
    case("animations", (32, 24), ANIMATIONS, ["phaser-atlas", "pixi", CSS]),
    case("animations-aseprite", (32, 24), ANIMATIONS, ["phaser-aseprite"],
         options=["--json-format", "aseprite"]),
]


def pending_cases():
    with open(os.path.join(HERE, "engines", "pending")) as f:
        lines = [line.split("#")[0].strip() for line in f]
    return {line for line in lines if line}


def frame_pixels(k, w, h, pattern):
    """Frame k as RGBA: "distinct" gives every pixel of every frame its own
    value (frame number in red and green, position in green and blue) with
    some pixels fully transparent; "uniform" one opaque colour a frame, far
    from its neighbours', so that a blend with them shows."""
    if pattern == "uniform":
        # Frames 256 apart differ too: frames alike would share one cell.
        colour = bytes(((k * 97 + 40) % 256, (k * 57 + 200 + k // 256 * 85) % 256,
                        (k * 151 + 90) % 256, 255))
        return colour * (w * h)
    out = bytearray()
    for y in range(h):
        for x in range(w):
            if (x * 3 + y * 5 + k) % 13 == 0:
                out += b"\0\0\0\0"
            else:
                out += bytes((k % 256, (x * 5 + y * 3 + (k // 256) * 85) % 256,
                              (x * 11 + y * 7 + 1) % 256, 255))
    return bytes(out)


def frame_image(k, w, h, pattern, mode):
    """Frame k as an image to save, and as an engine shows it."""
    image = Image.frombytes("RGBA", (w, h), frame_pixels(k, w, h, pattern))
    if mode == "P":
        # One palette for all frames (index 0 transparent), as an indexed
        # export writes them: the strip keeps the indices.
        image = palette_frame(image)
    elif mode != "RGBA":
        image = image.convert(mode)
    shown = image.convert("RGBA").tobytes()
    # An engine draws premultiplied: a transparent pixel has no colour.
    return image, b"".join(b"\0\0\0\0" if shown[i + 3] == 0 else shown[i:i + 4]
                           for i in range(0, len(shown), 4))


def palette_frame(image):
    w, h = image.size
    palette = [0, 0, 0] + [c for i in range(1, 256) for c in (i, 255 - i, (i * 7) % 256)]
    rgba = image.tobytes()
    indices = bytes(0 if rgba[i + 3] == 0 else 1 + (rgba[i] * 7 + rgba[i + 1] + rgba[i + 2]) % 255
                    for i in range(0, len(rgba), 4))
    out = Image.frombytes("P", (w, h), indices)
    out.putpalette(palette)
    out.info["transparency"] = 0
    return out


def distinct(name, taken):
    """A name given again, made distinct with "#n" as the tool does."""
    n, distinct_name = 1, name
    while distinct_name in taken:
        n += 1
        distinct_name = f"{name}#{n}"
    return distinct_name


def make_case(c, work):
    """Frames, strip and side file of the case; its manifest entry, or the
    tool's message where it refused."""
    name, (w, h) = c["name"], c["size"]
    folder = os.path.join(work, "frames", name)
    os.makedirs(folder)
    expected = bytearray()
    inputs, animations, k = [], {}, 0
    for operand, count in c["groups"]:
        animation = os.path.splitext(os.path.basename(operand.strip("/")))[0] if operand else name
        animation = distinct(animation, animations)
        order = c["order"] or list(range(count))
        frames = []
        for i in range(max(order) + 1):
            image, shown = frame_image(k + i, w, h, c["pattern"], c["mode"])
            frames.append(image)
            expected += shown
        where = os.path.join(folder, operand or "")
        if operand and not operand.endswith("/"):
            # An APNG, each frame as long as the strip's.
            frames[0].save(where, save_all=True, append_images=frames[1:], duration=DURATION,
                           loop=0, default_image=False)
            inputs.append(where)
        else:
            os.makedirs(where, exist_ok=True)
            stem = animation.replace("#", "_")
            paths = [os.path.join(where, f"{stem}_{i + 1}.png") for i in range(len(frames))]
            for path, image in zip(paths, frames):
                image.save(path)
            inputs += [where] if operand else [paths[i] for i in order]
        animations[animation] = [k + i for i in order]
        k += len(frames)
    with open(os.path.join(work, name + ".rgba"), "wb") as f:
        f.write(expected)
    css = ["--css", os.path.join(work, "css", name + ".css")] if CSS in c["loaders"] else []
    command = [VOSTREL, "-q", "--json", os.path.join(work, name + ".json"),
               "-o", os.path.join(work, name + ".png")] + css + c["options"] + [str(DURATION)] + inputs
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        said = (run.stderr.strip() or run.stdout.strip() or "failed").splitlines()[-1]
        return None, "vostrel: " + said.removeprefix("vostrel: ")
    return {"name": name, "json": name + ".json", "expected": name + ".rgba",
            "frame_width": w, "frame_height": h, "animations": animations,
            "loaders": [loader for loader in c["loaders"] if loader != CSS],
            "scale": c["scale"], "smooth": c["smooth"],
            "check": "edges" if c["pattern"] == "uniform" else "exact",
            "spritesheet": dict(c["spritesheet"], frameWidth=w, frameHeight=h)}, None


# The stylesheet --css wrote, each animation's every frame on a copy of its
# element paused early, halfway and late in that frame's time (a negative
# delay), in rows of a few.
CSS_PAGE = """<!DOCTYPE html>
<link rel="stylesheet" href="css/{name}.css">
<style>
  html, body {{ margin: 0; background: transparent; }}
  body {{ display: flex; flex-wrap: wrap; width: {row}px; }}
  span {{ width: {w}px; height: {h}px; }}
  div {{ transform: scale({scale}); transform-origin: 0 0; image-rendering: pixelated; }}
</style>
{frames}
"""
CSS_COLUMNS = 8
CSS_PHASES = (0.125, 0.5, 0.875)


def check_css(c, item, work, port):
    """The case's frames as the browser shows its stylesheet: a screenshot,
    every frame's pixels against the frames'."""
    name, (fw, fh), scale = c["name"], c["size"], c["scale"]
    w, h = fw * scale, fh * scale
    shown_at = [(animation, i, frame, phase) for animation, frames in item["animations"].items()
                for i, frame in enumerate(frames) for phase in CSS_PHASES]
    count = len(shown_at)
    columns, rows = min(count, CSS_COLUMNS), -(-count // CSS_COLUMNS)
    frames = "\n".join(
        f'<span><div class="{animation}" style="animation-play-state: paused; '
        f'animation-delay: -{(i + phase) * DURATION:g}ms"></div></span>'
        for animation, i, _, phase in shown_at)
    with open(os.path.join(work, name + ".css.html"), "w") as f:
        f.write(CSS_PAGE.format(name=name, row=columns * w, w=w, h=h, scale=scale, frames=frames))
    shot = os.path.join(work, name + ".shot.png")
    # The window is taller than the page: headless Chromium takes some of
    # its height from the page.
    chromium(work, ["--hide-scrollbars", "--force-device-scale-factor=1",
                    "--force-color-profile=srgb", "--default-background-color=00000000",
                    f"--window-size={columns * w},{rows * h + 400}", "--screenshot=" + shot,
                    f"http://127.0.0.1:{port}/{name}.css.html"], lambda: False, 60)
    if not os.path.exists(shot):
        return ["no screenshot from the browser"]
    shown = Image.open(shot).convert("RGBA")
    with open(os.path.join(work, name + ".rgba"), "rb") as f:
        expected = f.read()
    faults = []
    for place, (animation, i, k, phase) in enumerate(shown_at):
        left, top = (place % columns) * w, (place // columns) * h
        frame = shown.crop((left, top, left + w, top + h)).tobytes()
        own = expected[k * fw * fh * 4:(k + 1) * fw * fh * 4]
        for p in range(0, len(frame), 4):
            x, y = p // 4 % w, p // 4 // w
            at = (y // scale * fw + x // scale) * 4
            pixel = bytes(4) if frame[p + 3] == 0 else frame[p:p + 4]
            if pixel != own[at:at + 4]:
                faults.append(f'frame {i} of "{animation}" at {(i + phase) * DURATION:g} ms: pixel '
                              f"{x},{y} is {list(pixel)} instead of {list(own[at:at + 4])}")
                break
    return faults


def check_files(c, item, work):
    """What the tool wrote, beside what engines draw: a format tag only on a
    strip it describes (frame width times frame count wide, one frame high,
    every frame of the side file), and the cells the case expects."""
    faults = []
    with open(os.path.join(work, item["json"])) as f:
        side = json.load(f)
    frames = side["frames"]
    rectangles = [entry["frame"] for entry in (frames.values() if isinstance(frames, dict) else frames)]
    cells = len({(r["x"], r["y"]) for r in rectangles})
    if c["cells"] is not None and cells != c["cells"]:
        faults.append(f"the side file gives its frames {cells} cells, not {c['cells']}")
    image = Image.open(os.path.join(work, item["name"] + ".png"))
    tag = image.info.get("format")
    if tag is not None:
        words = tag.split()
        _, width, count = (int(word) for word in words[1:4])
        if image.size != (width * count, item["frame_height"]) or count != len(rectangles):
            faults.append(f'the {image.size[0]}x{image.size[1]} px image of {len(rectangles)} frames '
                          f'carries the format tag "{tag}": {count} frames of {width} px')
    return faults


def serve(work, node_modules, page):
    """Serves the work folder, the page and the engines' builds on 127.0.0.1
    until the page posts its report; returns the server and its port."""
    with open(page, "rb") as f:
        page_bytes = f.read()
    engines = {"/engines/phaser.min.js": "phaser/dist/phaser.min.js",
               "/engines/pixi.min.js": "pixi.js/dist/pixi.min.js"}

    class handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=work, **kwargs)

        def log_message(self, *args):
            pass

        def send_bytes(self, body, kind):
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path.startswith("/check.html"):
                return self.send_bytes(page_bytes, "text/html")
            if self.path in engines:
                with open(os.path.join(node_modules, engines[self.path]), "rb") as f:
                    return self.send_bytes(f.read(), "text/javascript")
            return super().do_GET()

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with open(os.path.join(work, "report.json.part"), "wb") as f:
                f.write(body)
            os.replace(os.path.join(work, "report.json.part"), os.path.join(work, "report.json"))
            self.send_response(204)
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


def chromium(work, arguments, done, seconds):
    """Headless Chromium, in a session of its own so that the browser and its
    helpers end together, until done(), its own end or `seconds`."""
    log = open(os.path.join(work, "browser.log"), "a")
    # WebGL in software (SwiftShader) without a GPU: Chromium asks for it by
    # name now, the page being trusted.
    browser = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--enable-unsafe-swiftshader",
         "--no-first-run", "--user-data-dir=" + os.path.join(work, "profile")] + arguments,
        stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + seconds
        while not done() and browser.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
    finally:
        try:
            os.killpg(browser.pid, signal.SIGTERM)
            browser.wait(10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        browser.wait()


def browse(work, port, seconds):
    """The engine page in the browser; its report."""
    report_path = os.path.join(work, "report.json")
    chromium(work, [f"http://127.0.0.1:{port}/check.html"], lambda: os.path.exists(report_path),
             seconds)
    if not os.path.exists(report_path):
        with open(os.path.join(work, "browser.log")) as f:
            tail = f.read().splitlines()[-20:]
        sys.exit(f"engine check: no report from the browser within {seconds} s\n" + "\n".join(tail))
    with open(report_path) as f:
        return json.load(f)


def verdict(c, faults, pending):
    """(counts, line) for one case: faults maps each loader to its faults."""
    name = c["name"]
    found = [f"{loader}: {fault}" for loader, list_ in faults.items() for fault in list_]
    if c["expect_faults"]:
        missing = [(loader, text) for loader in c["loaders"] for text in c["expect_faults"]
                   if not any(text in fault for fault in faults.get(loader, []))]
        passed = not missing
        shown = [next(f for f in found if text in f) for text in c["expect_faults"]] if passed else []
        detail = ("faults as it must: " + "; ".join(shown) if passed else
                  "; ".join(f"{loader} showed no fault \"{text}\"" for loader, text in missing) +
                  (f" ({found[0]})" if found else ""))
    else:
        passed = not found
        frames = sum(count for _, count in c["groups"])
        detail = (f"{frames} frames drawn exactly in {', '.join(c['loaders'])}" if passed
                  else "; ".join(found[:4]) + (f"; {len(found) - 4} more" if len(found) > 4 else ""))
    if name in pending:
        if passed:
            return "pending", f"pending {name}: passes now: take it off scripts/engines/pending"
        return "pending", f"pending {name}: {detail}"
    return ("passed" if passed else "failed"), f"{'ok  ' if passed else 'FAIL'}    {name}: {detail}"


def main():
    global VOSTREL
    VOSTREL, node_modules, work = sys.argv[1:4]
    pending = pending_cases()
    unknown = pending - {c["name"] for c in CASES}
    if unknown:
        sys.exit(f"engine check: scripts/engines/pending names no case: {', '.join(sorted(unknown))}")
    faults, items, made = {}, [], []
    os.makedirs(os.path.join(work, "css"))
    for c in CASES:
        item, refusal = make_case(c, work)
        if item:
            items.append(item)
            made.append((c, item))
        else:
            faults[c["name"]] = {loader: [refusal] for loader in c["loaders"]}
    with open(os.path.join(work, "manifest.json"), "w") as f:
        json.dump({"max_texture": MAX_TEXTURE, "duration": DURATION, "cases": items}, f)
    server, port = serve(work, node_modules, os.path.join(HERE, "engine-check.html"))
    report = browse(work, port, 240)
    if report.get("error"):
        sys.exit(f"engine check: the page failed: {report['error']}")
    faults.update(report["cases"])
    for c, item in made:
        written = check_files(c, item, work)
        if written:
            faults.setdefault(c["name"], {})["vostrel"] = written
    for c, item in made:
        if CSS in c["loaders"]:
            faults.setdefault(c["name"], {})[CSS] = check_css(c, item, work, port)
    server.shutdown()
    counts = {"passed": 0, "failed": 0, "pending": 0}
    for c in CASES:
        outcome, line = verdict(c, faults.get(c["name"], {}), pending)
        counts[outcome] += 1
        print(line)
    print(f"engine check: {counts['passed']} cases passed, {counts['failed']} failed, "
          f"{counts['pending']} pending (scripts/engines/pending)")
    sys.exit(1 if counts["failed"] else 0)


if __name__ == "__main__":
    main()
