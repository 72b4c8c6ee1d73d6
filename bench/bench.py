#!/usr/bin/env python3
"""Times vostrel against the libpng floor: the least any tool must do to make the
strip with libpng. Whole processes, a warm-up, then pairs of runs in
alternating order; reports the median of the pairwise time ratios (vostrel /
reference), each side's median time, peak resident memory and output size."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources when the tables' modules load
import timing  # noqa: E402
from thread_tables import jobs_benchmark, sizes_benchmark, threads_benchmark  # noqa: E402
from timing import (check_lossless, cpus, file_bytes, frame_set, measure_commands, median_ratio,  # noqa: E402
                    median_run, output_bytes, paired_times, raw_mib, result_cells, selected,
                    timed_once)


WORKLOADS = [
    # name, frame count, width, height, kind
    ("64 x 256x256 RGBA", 64, 256, 256, "rgba"),
    ("32 x 128x128 RGB", 32, 128, 128, "rgb"),
    ("8 x 1024x1024 RGBA", 8, 1024, 1024, "rgba"),
    ("400 x 32x32 palette", 400, 32, 32, "palette"),
    ("8 x 256x4096 RGBA", 8, 256, 4096, "rgba"),
    ("8 x 256x256 RGBA", 8, 256, 256, "rgba"),
    ("4000 x 16x16 RGBA", 4000, 16, 16, "rgba"),
    ("16000 x 16x16 RGBA", 16000, 16, 16, "rgba"),
]


def references(build):
    return [("libpng floor", lambda frames, out: [os.path.join(build, "bench", "vostrel_floor"), "80", *frames, out])]


def measure(tool, reference, frames, folder, runs, count_instructions):
    out_tool = os.path.join(folder, "tool.png")
    out_ref = os.path.join(folder, "reference.png")
    tool_command = [tool, "80", *frames, out_tool]
    ref_command = reference(frames, out_ref)
    return measure_commands(tool_command, ref_command, out_tool, out_ref, runs, count_instructions)


SPLIT_WORKLOADS = [
    # name, frame count, width, height, kind: vostrel joins the frame set into
    # the strip, then vostrel-split and its floor cut it into frames again
    ("8 x 256x4096 RGBA", 8, 256, 4096, "rgba"),
    ("64 x 256x256 RGBA", 64, 256, 256, "rgba"),
    ("400 x 32x32 palette", 400, 32, 32, "palette"),
    ("4000 x 16x16 RGBA", 4000, 16, 16, "rgba"),
    ("16000 x 16x16 RGBA", 16000, 16, 16, "rgba"),
]


def split_benchmark(args, root):
    """Times vostrel-split against its floor (bench/split_floor.cpp) on strips
    vostrel makes of generated frame sets."""
    tool = os.path.join(args.build, "vostrel")
    split_tool = os.path.join(args.build, "vostrel-split")
    make_frames = os.path.join(args.build, "bench", "vostrel_make_frames")
    floor = os.path.join(args.build, "bench", "vostrel_split_floor")
    print("\n| split workload | reference | time ratio (vostrel-split / ref) | instruction ratio "
          "| vostrel-split s | ref s | vostrel-split peak MiB | ref peak MiB | vostrel-split bytes "
          "| ref bytes |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, count, width, height, kind in SPLIT_WORKLOADS:
        if not selected(args, name):
            continue
        folder = os.path.join(root, "split " + name.replace(" ", "_"))
        frames_folder, out_tool, out_ref = (os.path.join(folder, sub) for sub in ("frames", "tool", "ref"))
        for sub in (frames_folder, out_tool, out_ref):
            os.makedirs(sub)
        subprocess.run([make_frames, frames_folder, str(count), str(width), str(height), kind], check=True)
        frames = sorted(os.path.join(frames_folder, f) for f in os.listdir(frames_folder))
        strip = os.path.join(folder, "strip.png")
        # Its note on wide strips is beside the point here.
        subprocess.run([tool, "-q", "80", *frames, strip], check=True, stderr=subprocess.DEVNULL)
        result = measure_commands([split_tool, "-q", "-f", strip, os.path.join(out_tool, "frame-")],
                                  [floor, strip, os.path.join(out_ref, "frame-")],
                                  out_tool, out_ref, args.runs, args.instructions)
        if result is None or "refused" in result:
            raise SystemExit(f"vostrel-split or its floor failed on {name}")
        print(f"| {name} | libpng floor | {result_cells(result)} |")
        sys.stdout.flush()


ANIMATION_WORKLOADS = [
    # name, frame count, width, height: one GIF and one APNG of the same frames
    ("64 x 256x256", 64, 256, 256),
]


def animation_benchmark(args, root):
    """Times joining an animation into a strip against decoding the same file's
    frames with giflib or libpng alone, and against that plus joining the
    decoded frames and encoding the strip once (bench/animation_floor.cpp)."""
    tool = os.path.join(args.build, "vostrel")
    make = os.path.join(args.build, "bench", "vostrel_make_animations")
    floor = os.path.join(args.build, "bench", "vostrel_animation_floor")
    print("\n| animation joined | reference | time ratio (vostrel / ref) | instruction ratio "
          "| vostrel s | ref s | vostrel peak MiB | ref peak MiB | vostrel bytes | ref bytes | input bytes |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, count, width, height in ANIMATION_WORKLOADS:
        if not selected(args, name):
            continue
        folder = os.path.join(root, "animation " + name.replace(" ", "_"))
        os.makedirs(folder)
        gif, apng = os.path.join(folder, "in.gif"), os.path.join(folder, "in.png")
        subprocess.run([make, gif, apng, str(count), str(width), str(height)], check=True)
        for (kind, file), strip in ((k, s) for k in (("GIF", gif), ("APNG", apng)) for s in (False, True)):
            out_tool, out_ref = os.path.join(folder, "tool.png"), os.path.join(folder, "ref.out")
            decoder = "giflib" if kind == "GIF" else "libpng"
            reference = f"{decoder} decode, libpng encode" if strip else f"{decoder} decode"
            result = measure_commands([tool, "-q", "40", file, out_tool],
                                      [floor, kind.lower(), *(["strip"] if strip else []), file, out_ref],
                                      out_tool, out_ref, args.runs, args.instructions)
            if result is None or "refused" in result:
                raise SystemExit(f"vostrel or its floor failed on the {kind} of {name}")
            print(f"| {kind} {name} | {reference} | {result_cells(result)} | {os.path.getsize(file)} |")
            sys.stdout.flush()


PREVIEW_WORKLOADS = [
    # name, frame count, width, height, kind, animation suffix: vostrel joins
    # the frame set into the strip, then vostrel-split writes its animation
    ("64 x 256x256 RGBA, grain everywhere", 64, 256, 256, "rgba", ".png"),
    ("64 x 256x256 RGBA sprite", 64, 256, 256, "sprite", ".png"),
    ("8 x 1024x1024 RGBA", 8, 1024, 1024, "rgba", ".png"),
    ("400 x 32x32 palette", 400, 32, 32, "palette", ".png"),
    ("400 x 32x32 palette, GIF", 400, 32, 32, "palette", ".gif"),
    ("64 x 256x256 palette, GIF", 64, 256, 256, "palette", ".gif"),
]


def preview_benchmark(args, root):
    """Times vostrel-split --animation (decode the strip, write its APNG or GIF)
    against bench/preview_floor.cpp: decode the strip whole, encode every frame
    whole with libpng."""
    tool = os.path.join(args.build, "vostrel")
    split_tool = os.path.join(args.build, "vostrel-split")
    make_frames = os.path.join(args.build, "bench", "vostrel_make_frames")
    floor = os.path.join(args.build, "bench", "vostrel_preview_floor")
    print("\n| preview workload | reference | time ratio (vostrel-split / ref) | instruction ratio "
          "| vostrel-split s | ref s | vostrel-split peak MiB | ref peak MiB | animation bytes "
          "| ref bytes |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, count, width, height, kind, suffix in PREVIEW_WORKLOADS:
        if not selected(args, name):
            continue
        folder = os.path.join(root, "preview " + name.replace(" ", "_").replace(",", ""))
        frames_folder = os.path.join(folder, "frames")
        os.makedirs(frames_folder)
        subprocess.run([make_frames, frames_folder, str(count), str(width), str(height), kind], check=True)
        frames = sorted(os.path.join(frames_folder, f) for f in os.listdir(frames_folder))
        strip = os.path.join(folder, "strip.png")
        subprocess.run([tool, "-q", "80", *frames, strip], check=True, stderr=subprocess.DEVNULL)
        out_tool, out_ref = os.path.join(folder, "animation" + suffix), os.path.join(folder, "floor.png")
        result = measure_commands([split_tool, "-q", "-f", "--animation", out_tool, strip], [floor, strip, out_ref],
                                  out_tool, out_ref, args.runs, args.instructions)
        if result is None or "refused" in result:
            raise SystemExit(f"vostrel-split --animation or its floor failed on {name}")
        print(f"| {name} | libpng, frames whole | {result_cells(result)} |")
        sys.stdout.flush()


OPTIMIZE_WORKLOADS = [
    # name, frame count, width, height, kind
    ("64 x 256x256 16-colour pixel art", 64, 256, 256, "pixelart"),
    ("64 x 256x256 RGBA", 64, 256, 256, "rgba"),
    ("8 x 1024x1024 RGBA", 8, 1024, 1024, "rgba"),
    ("400 x 32x32 palette", 400, 32, 32, "palette"),
    ("64 x 256x256 grainy RGBA", 64, 256, 256, "grainy"),
    ("32 x 128x128 RGB", 32, 128, 128, "rgb"),
    ("12 x 128x128 RGB", 12, 128, 128, "rgb"),
]


def optimize_benchmark(args, root):
    """Sizes at -O 0 to 3 against optipng -o2 (run on the -O 1 strip) and
    zopflipng (on the -O 2 strip), and times against the libpng floor: the
    floor, -j 1, optipng and zopflipng on one CPU, -j 8 on eight. The floor,
    -O 0 and the two -O 2 runs are timed in paired rounds; -O 3 and zopflipng
    once. Every output is decoded and compared with the frames."""
    tool = os.path.join(args.build, "vostrel")
    make_frames = os.path.join(args.build, "bench", "vostrel_make_frames")
    floor = os.path.join(args.build, "bench", "vostrel_floor")
    optipng, zopflipng = shutil.which("optipng"), shutil.which("zopflipng")
    print("\n| -O workload | floor s | floor bytes | -O 0 -j 1 s / floor | -O 0 bytes | -O 1 bytes | -O 2 bytes "
          "| -O 3 bytes | -O 2 -j 1 s | / floor | -O 2 -j 8 s | / floor | -O 3 -j 8 s (one run) "
          "| optipng -o2 s | optipng bytes | zopflipng s (one run) | zopflipng bytes | -O 2 / -O 1 bytes "
          "| -O 2 / optipng bytes | -O 3 / zopflipng bytes | -O 3 -j 8 s / zopflipng s |")
    print("|---" * 21 + "|")
    one_cpu, eight = timing.PIN, cpus(8)
    for name, count, width, height, kind in OPTIMIZE_WORKLOADS:
        if not selected(args, name):
            continue
        folder = os.path.join(root, "optimize " + name.replace(" ", "_"))
        frames = frame_set(make_frames, folder, count, width, height, kind)
        out = {key: os.path.join(folder, key + ".png")
               for key in ("floor", "0", "1", "2", "2j8", "3", "optipng", "zopflipng")}

        def join(level, jobs, key):
            return [tool, "-q", "-O", level, "-j", jobs, "80", *frames, out[key]]
        floor_t, zero_t, two_t, eight_t = paired_times(
            [([floor, "80", *frames, out["floor"]], one_cpu), (join("0", "1", "0"), one_cpu),
             (join("2", "1", "2"), one_cpu), (join("2", "8", "2j8"), eight)], args.runs)
        subprocess.run(join("1", "1", "1"), check=True, stderr=subprocess.DEVNULL)
        three_s = timed_once(join("3", "8", "3"), eight)
        if file_bytes(out["2"]) != file_bytes(out["2j8"]):
            raise SystemExit(f"{name}: -O 2 made other bytes at -j 8 than at -j 1")
        optipng_cells = "no optipng | |"
        if optipng:
            optipng_s = median_run([optipng, "-quiet", "-o2", "-clobber", "-out", out["optipng"], out["1"]],
                                   args.runs)
            optipng_cells = f"{optipng_s:.3f} | {output_bytes(out['optipng'])}"
        zopfli_s = None
        zopfli_cells = "no zopflipng | |"
        if zopflipng and args.zopflipng_max is not None and raw_mib(count, width, height, kind) > args.zopflipng_max:
            zopfli_cells = "not run | |"
        elif zopflipng:
            zopfli_s = timed_once([zopflipng, "-y", "--keepchunks=tEXt", out["2"], out["zopflipng"]], one_cpu)
            zopfli_cells = f"{zopfli_s:.2f} | {output_bytes(out['zopflipng'])}"
        for key, path in out.items():
            if key != "2j8" and os.path.exists(path):
                check_lossless(args.build, path, frames)
        size = {key: output_bytes(path) for key, path in out.items() if os.path.exists(path)}
        floor_s = statistics.median(floor_t)

        def over(a, b):
            return f"{size[a] / size[b]:.3f}" if a in size and b in size else ""
        time_ratio = f"{three_s / zopfli_s:.3f}" if zopfli_s else ""
        print(f"| {name} | {floor_s:.3f} | {size['floor']} | {median_ratio(zero_t, floor_t):.2f} | {size['0']} "
              f"| {size['1']} | {size['2']} | {size['3']} | {statistics.median(two_t):.3f} "
              f"| {median_ratio(two_t, floor_t):.2f} | {statistics.median(eight_t):.3f} "
              f"| {median_ratio(eight_t, floor_t):.2f} | {three_s:.2f} | {optipng_cells} | {zopfli_cells} "
              f"| {over('2', '1')} | {over('2', 'optipng')} | {over('3', 'zopflipng')} | {time_ratio} |")
        sys.stdout.flush()


SHEET_WORKLOADS = [
    # name, frame count, width, height, kind, max size: vostrel lays the
    # frames out in rows within the size, a cell row at a time
    ("4000 x 64x64 RGBA", 4000, 64, 64, "rgba", 4096),
]


def sheet_benchmark(args, root):
    """Times a sheet of rows (--max-size, --json) against the plain strip of the
    same frames, both at -j 1, and against the libpng floor's strip for memory:
    a sheet streams a cell row at a time, so its peak stays near the floor's."""
    tool = os.path.join(args.build, "vostrel")
    make_frames = os.path.join(args.build, "bench", "vostrel_make_frames")
    floor = os.path.join(args.build, "bench", "vostrel_floor")
    print("\n| sheet | reference | time ratio (sheet / ref) | instruction ratio | sheet s | ref s "
          "| sheet peak MiB | ref peak MiB | sheet bytes | ref bytes |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, count, width, height, kind, side in SHEET_WORKLOADS:
        if not selected(args, name):
            continue
        folder = os.path.join(root, "sheet " + name.replace(" ", "_"))
        frames_folder = os.path.join(folder, "frames")
        os.makedirs(frames_folder)
        subprocess.run([make_frames, frames_folder, str(count), str(width), str(height), kind], check=True)
        frames = sorted(os.path.join(frames_folder, f) for f in os.listdir(frames_folder))
        out_sheet = os.path.join(folder, "sheet.png")
        sheet_command = [tool, "-q", "-j", "1", "--max-size", str(side),
                         "--json", os.path.join(folder, "sheet.json"), "80", *frames, out_sheet]
        out_strip, out_floor = os.path.join(folder, "strip.png"), os.path.join(folder, "floor.png")
        references = (("strip at -j 1", [tool, "-q", "-j", "1", "80", *frames, out_strip], out_strip),
                      ("libpng floor", [floor, "80", *frames, out_floor], out_floor))
        for ref_name, ref_command, out_ref in references:
            result = measure_commands(sheet_command, ref_command, out_sheet, out_ref, args.runs,
                                      args.instructions)
            if result is None or "refused" in result:
                raise SystemExit(f"vostrel or its reference failed on the sheet of {name}")
            print(f"| {name} at --max-size {side} | {ref_name} | {result_cells(result)} |")
            sys.stdout.flush()


TABLES = ("join", "split", "preview", "animation", "optimize", "threads", "sheet")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build/bench", help="the benchmark build folder")
    parser.add_argument("--runs", type=int, default=7, help="timed pairs per comparison")
    parser.add_argument("--only", help="run only workloads whose name contains this (or one of "
                                           "several strings separated by |)")
    parser.add_argument("--tables", default="join,split,preview,animation,optimize,threads",
                        help="the tables to make, comma-separated, of " + ", ".join(TABLES)
                             + " (default: all but sheet)")
    parser.add_argument("--zopflipng-max", type=float, metavar="MIB",
                        help="in the optimize table, run zopflipng only on sets of at most MIB MiB of "
                             "raw pixels (it takes minutes on the large ones); the others say \"not run\"")
    parser.add_argument("--instructions", action="store_true",
                        help="also count instructions with callgrind (slow, but repeatable)")
    parser.add_argument("--cpu", type=int, default=os.cpu_count() - 1,
                        help="pin every run to this CPU (default: the last one; -1: no pinning)")
    parser.add_argument("--jobs", action="store_true",
                        help="only the table of thread counts, unpinned (the three large sets alone: "
                             "--only '64 x 256x256 RGBA|8 x 1024x1024 RGBA|8 x 256x4096 RGBA')")
    parser.add_argument("--sizes", action="store_true",
                        help="only the table of sizes and peak memory on each thread count")
    parser.add_argument("--baseline", help="a vostrel to time beside -j 1 (an earlier build)")
    args = parser.parse_args()
    tables = set(args.tables.split(","))
    if not tables <= set(TABLES):
        parser.error(f"--tables: unknown table {', '.join(sorted(tables - set(TABLES)))}")
    if args.cpu >= 0 and shutil.which("taskset"):
        timing.PIN = ["taskset", "-c", str(args.cpu)]
    tool = os.path.join(args.build, "vostrel")
    make_frames = os.path.join(args.build, "bench", "vostrel_make_frames")
    timing.MEASURE = os.path.join(args.build, "bench", "vostrel_measure")
    timing.NO_SYNC = os.path.abspath(os.path.join(args.build, "bench", "libvostrel_no_sync.so"))

    if args.sizes:
        print(f"{os.cpu_count()} cores, {time.strftime('%Y-%m-%d')}, one run a cell")
        with tempfile.TemporaryDirectory(prefix="vostrel-bench-") as root:
            sizes_benchmark(args, root)
        return
    if args.jobs:
        print(f"{os.cpu_count()} cores, {time.strftime('%Y-%m-%d')}, {args.runs} paired rounds after a warm-up")
        with tempfile.TemporaryDirectory(prefix="vostrel-bench-") as root:
            jobs_benchmark(args, root)
        return
    pinned = f", pinned to CPU {args.cpu}" if timing.PIN else ""
    print(f"{os.cpu_count()} cores, {time.strftime('%Y-%m-%d')}, {args.runs} pairs after a warm-up{pinned}\n")
    if "join" in tables:
        print("| workload | reference | time ratio (vostrel / ref) | instruction ratio | vostrel s | ref s "
              "| of which fsync s | vostrel peak MiB | ref peak MiB | vostrel bytes | ref bytes |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="vostrel-bench-") as root:
        for name, count, width, height, kind in WORKLOADS:
            if "join" not in tables or not selected(args, name):
                continue
            folder = os.path.join(root, name.replace(" ", "_"))
            os.makedirs(folder)
            subprocess.run([make_frames, folder, str(count), str(width), str(height), kind], check=True)
            frames = sorted(os.path.join(folder, f) for f in os.listdir(folder))
            for ref_name, reference in references(args.build):
                result = measure(tool, reference, frames, folder, args.runs, args.instructions)
                if result is None:
                    raise SystemExit(f"vostrel failed on {name}")
                if "refused" in result:
                    print(f"| {name} | {ref_name} | refuses: {result['refused']} | | | | | | | | |")
                    continue
                print(f"| {name} | {ref_name} | {result_cells(result, with_sync=True)} |")
                sys.stdout.flush()
        if "split" in tables:
            split_benchmark(args, root)
        if "preview" in tables:
            preview_benchmark(args, root)
        if "animation" in tables:
            animation_benchmark(args, root)
        if "optimize" in tables:
            optimize_benchmark(args, root)
        if "threads" in tables:
            threads_benchmark(args, root)
        if "sheet" in tables:
            sheet_benchmark(args, root)


if __name__ == "__main__":
    main()
