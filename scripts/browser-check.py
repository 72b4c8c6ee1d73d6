#!/usr/bin/env python3
"""Serves a folder of strips and their animations to scripts/browser-check.html.

Writes manifest.json (each animation with its strip, frame width, frame count
and the duration a browser must report for each frame, read from the strip's
format tag, or from NAME.delays beside it: one delay in milliseconds a line,
as the animation fixtures give them), then serves the folder on 127.0.0.1 (a
secure context, as WebCodecs needs) until the page posts its report, which goes
to result.json.
"""
import http.server
import json
import os
import struct
import sys


def format_tag(path):
    with open(path, "rb") as f:
        data = f.read()
    at = 8
    while at + 12 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"tEXt" and body.startswith(b"format\0"):
            word, duration, width, count = body[7:].decode().split(" ")
            return int(duration), int(width), int(count)
        if kind == b"IDAT":
            break
        at += 12 + length
    raise SystemExit(f"{path}: no format tag")


def png_width(path):
    with open(path, "rb") as f:
        return struct.unpack(">I", f.read(24)[16:20])[0]


def listed_delays(path):
    with open(path) as f:
        return [float(line) for line in f if line.strip()]


def gif_delay_ms(duration):
    # Hundredths of a second, rounded, at least one: as vostrel writes them.
    return max(1, min(65535, (duration + 5) // 10)) * 10


def manifest(folder):
    items = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".strip.png"):
            continue
        base = name[: -len(".strip.png")]
        for suffix in (".apng.png", ".gif"):
            animation = base + suffix
            if not os.path.exists(os.path.join(folder, animation)):
                continue
            delays = os.path.join(folder, base + ".delays")
            if os.path.exists(delays):
                shown = listed_delays(delays)
                count = len(shown)
                width = png_width(os.path.join(folder, name)) // count
            else:
                duration, width, count = format_tag(os.path.join(folder, name))
                shown = [gif_delay_ms(duration) if suffix == ".gif" else duration] * count
            items.append({"strip": name, "animation": animation, "frame_width": width,
                          "frame_count": count,
                          "durations_us": [round(ms * 1000) for ms in shown]})
    return items


def serve(folder, page, port_file):
    items = manifest(folder)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(items, f)
    with open(page, "rb") as f:
        page_bytes = f.read()

    class handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=folder, **kwargs)

        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path.startswith("/check.html"):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page_bytes)))
                self.end_headers()
                self.wfile.write(page_bytes)
                return
            super().do_GET()

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with open(os.path.join(folder, "result.json.part"), "wb") as f:
                f.write(body)
            os.replace(os.path.join(folder, "result.json.part"), os.path.join(folder, "result.json"))
            self.send_response(204)
            self.end_headers()

    server = http.server.HTTPServer(("127.0.0.1", 0), handler)
    with open(port_file + ".part", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".part", port_file)
    while not os.path.exists(os.path.join(folder, "result.json")):
        server.handle_request()


if __name__ == "__main__":
    serve(*sys.argv[1:4])
