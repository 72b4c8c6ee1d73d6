"""The tables of thread counts: joins and splits on 1 to all threads against
the single-thread floors, the default thread count against -j 1 on small
jobs, and the banded strip's size and memory on each thread count."""

import os
import statistics
import subprocess
import sys

import timing
from timing import (check_lossless, cpus, file_bytes, frame_set, measure_commands, median_ratio,
                    median_run, paired_times, raw_mib, run, selected)


JOBS_WORKLOADS = [
    ("64 x 256x256 RGBA", 64, 256, 256, "rgba"),
    ("8 x 1024x1024 RGBA", 8, 1024, 1024, "rgba"),
    ("8 x 256x4096 RGBA", 8, 256, 4096, "rgba"),
    ("32 x 128x128 RGB", 32, 128, 128, "rgb"),
    ("16000 x 16x16 RGBA", 16000, 16, 16, "rgba"),
]


def speed_ups(floor_command, commands, runs):
    """The floor's time and, for each command, the median of the round-by-round
    speed-ups over the floor, with its median time (paired rounds, unpinned)."""
    times = paired_times([(floor_command, [])] + [(command, []) for command in commands], runs)
    floor_t = times[0]
    return statistics.median(floor_t), [(1 / median_ratio(t, floor_t), statistics.median(t)) for t in times[1:]]


def jobs_benchmark(args, root):
    """Joins and splits on 1, 2, 4, 8 and all threads, unpinned, in paired
    rounds with the single-thread floors: the median speed-up over the floor,
    and the strip's size against libpng's single stream. Every thread count
    must give the same bytes."""
    timing.PIN = []
    tool = os.path.join(args.build, "vostrel")
    split_tool = os.path.join(args.build, "vostrel-split")
    make_frames = os.path.join(args.build, "bench", "vostrel_make_frames")
    floor = os.path.join(args.build, "bench", "vostrel_floor")
    split_floor = os.path.join(args.build, "bench", "vostrel_split_floor")
    counts = [1, 2, 4, 8, os.cpu_count()]
    heading = " | ".join(f"-j {n}" for n in counts)
    print(f"\n| join (speed-up over the floor) | floor s | {heading} | -j 1 s"
          + (" | baseline s" if args.baseline else "") + " | bytes / floor's |")
    print("|---|---|" + "---|" * len(counts) + "---|" + ("---|" if args.baseline else "") + "---|")
    split_rows = []
    for name, count, width, height, kind in JOBS_WORKLOADS:
        if not selected(args, name):
            continue
        folder = os.path.join(root, "jobs " + name.replace(" ", "_"))
        frames = frame_set(make_frames, folder, count, width, height, kind)
        reference = os.path.join(folder, "floor.png")
        strips = {n: os.path.join(folder, f"strip-j{n}.png") for n in counts}
        floor_s, joins = speed_ups([floor, "80", *frames, reference],
                                   [[tool, "-q", "-j", str(n), "80", *frames, strips[n]] for n in counts],
                                   args.runs)
        if len({file_bytes(strips[n]) for n in counts}) != 1:
            raise SystemExit(f"{name}: the strip's bytes changed with the thread count")
        check_lossless(args.build, strips[1], frames)
        cells = " | ".join(f"{speed_up:.2f}" for speed_up, _ in joins)
        before = ""
        if args.baseline:
            before = f" | {median_run([args.baseline, '-q', '80', *frames, strips[1] + '.before'], args.runs):.3f}"
        size = os.path.getsize(strips[1]) / os.path.getsize(reference)
        print(f"| {name} | {floor_s:.3f} | {cells} | {joins[0][1]:.3f}{before} | {size:.4f} |")
        sys.stdout.flush()
        out_ref = os.path.join(folder, "ref")
        out_tool = {n: os.path.join(folder, f"tool-j{n}") for n in counts}
        for path in (out_ref, *out_tool.values()):
            os.makedirs(path)
        split_floor_s, splits = speed_ups(
            [split_floor, strips[1], os.path.join(out_ref, "frame-")],
            [[split_tool, "-q", "-f", "-j", str(n), strips[1], os.path.join(out_tool[n], "frame-")] for n in counts],
            args.runs)
        if len({file_bytes(out_tool[n]) for n in counts}) != 1:
            raise SystemExit(f"{name}: the split frames' bytes changed with the thread count")
        split_rows.append((name, split_floor_s, splits))
    print(f"\n| split (speed-up over the floor) | floor s | {heading} | -j 1 s |")
    print("|---|---|" + "---|" * len(counts) + "---|")
    for name, split_floor_s, splits in split_rows:
        cells = " | ".join(f"{speed_up:.2f}" for speed_up, _ in splits)
        print(f"| {name} | {split_floor_s:.3f} | {cells} | {splits[0][1]:.3f} |")


THREADS_WORKLOADS = [
    # name, frame count, width, height, kind: the small and medium sets, where
    # threads may cost more than they save
    ("1 x 256x256 RGBA", 1, 256, 256, "rgba"),
    ("12 x 128x128 RGB", 12, 128, 128, "rgb"),
    ("400 x 32x32 palette", 400, 32, 32, "palette"),
    ("32 x 128x128 RGB", 32, 128, 128, "rgb"),
    ("4000 x 16x16 RGBA", 4000, 16, 16, "rgba"),
    ("64 x 256x256 RGBA", 64, 256, 256, "rgba"),
]


def threads_benchmark(args, root):
    """The default thread count against -j 1, joining and splitting, pinned to
    four CPUs (so the default is four threads), in paired alternating runs: the
    median of the pairwise time ratios (default / -j 1). Both must give the
    same bytes."""
    one_cpu = timing.PIN
    timing.PIN = cpus(4)
    tool = os.path.join(args.build, "vostrel")
    split_tool = os.path.join(args.build, "vostrel-split")
    make_frames = os.path.join(args.build, "bench", "vostrel_make_frames")
    where = f"pinned to CPUs {timing.PIN[-1]}" if timing.PIN else "unpinned"
    print(f"\n| default -j against -j 1 ({where}) | time ratio (default / -j 1) | default s | -j 1 s "
          "| default peak MiB | -j 1 peak MiB | bytes |")
    print("|---|---|---|---|---|---|---|")
    for name, count, width, height, kind in THREADS_WORKLOADS:
        if not selected(args, name):
            continue
        folder = os.path.join(root, "threads " + name.replace(" ", "_"))
        frames = frame_set(make_frames, folder, count, width, height, kind)
        strip, strip_1 = os.path.join(folder, "strip.png"), os.path.join(folder, "strip-j1.png")
        frames_out, frames_out_1 = os.path.join(folder, "split"), os.path.join(folder, "split-j1")
        os.makedirs(frames_out)
        os.makedirs(frames_out_1)
        rows = (("join", [tool, "-q", "80", *frames, strip], [tool, "-q", "-j", "1", "80", *frames, strip_1],
                 strip, strip_1),
                ("split", [split_tool, "-q", "-f", strip_1, os.path.join(frames_out, "frame-")],
                 [split_tool, "-q", "-f", "-j", "1", strip_1, os.path.join(frames_out_1, "frame-")],
                 frames_out, frames_out_1))
        for what, default_command, one_command, out_default, out_one in rows:
            result = measure_commands(default_command, one_command, out_default, out_one, args.runs,
                                      args.instructions, sync=False)
            if result is None or "refused" in result:
                raise SystemExit(f"vostrel failed to {what} {name}")
            if file_bytes(out_default) != file_bytes(out_one):
                raise SystemExit(f"{name}: the default -j made other bytes than -j 1 ({what})")
            if what == "join":
                check_lossless(args.build, strip_1, frames)
            print(f"| {what} {name} | {result['ratio']:.3f} | {result['tool_seconds']:.4f} "
                  f"| {result['ref_seconds']:.4f} | {result['tool_peak_kb'] / 1024:.1f} "
                  f"| {result['ref_peak_kb'] / 1024:.1f} | {result['tool_bytes']} |")
            sys.stdout.flush()
    timing.PIN = one_cpu


SIZE_WORKLOADS = [
    # name, frame count, width, height, kind: every raw image over 2 MiB, so banded
    ("64 x 256x256 16-colour pixel art", 64, 256, 256, "pixelart"),
    ("16 x 1024x1024 16-colour pixel art", 16, 1024, 1024, "pixelart"),
    ("16 x 256x256 RGBA noise", 16, 256, 256, "noise"),
    ("8 x 1024x1024 RGBA noise", 8, 1024, 1024, "noise"),
    ("64 x 256x256 RGBA", 64, 256, 256, "rgba"),
    ("8 x 1024x1024 RGBA", 8, 1024, 1024, "rgba"),
    ("8 x 256x4096 RGBA", 8, 256, 4096, "rgba"),
]


def sizes_benchmark(args, root):
    """The banded strip's size against libpng's single stream (the floor's), and
    peak resident memory on each thread count against the floor's plus 8 MiB and
    3 MiB a thread. Neither depends on the machine's load; no times."""
    timing.PIN = []
    tool = os.path.join(args.build, "vostrel")
    make_frames = os.path.join(args.build, "bench", "vostrel_make_frames")
    floor = os.path.join(args.build, "bench", "vostrel_floor")
    counts = [1, 2, 4, 8, os.cpu_count()]
    heading = " | ".join(f"-j {n} MiB (bound)" for n in counts)
    print(f"\n| workload | raw MiB | floor bytes | strip bytes | strip / floor | floor MiB | {heading} |")
    print("|---|---|---|---|---|---|" + "---|" * len(counts))
    for name, count, width, height, kind in SIZE_WORKLOADS:
        if not selected(args, name):
            continue
        folder = os.path.join(root, "sizes " + name.replace(" ", "_"))
        frames_folder = os.path.join(folder, "frames")
        os.makedirs(frames_folder)
        subprocess.run([make_frames, frames_folder, str(count), str(width), str(height), kind], check=True)
        frames = sorted(os.path.join(frames_folder, f) for f in os.listdir(frames_folder))
        strip, reference = os.path.join(folder, "strip.png"), os.path.join(folder, "floor.png")
        _, floor_kb, status, message = run([floor, "80", *frames, reference])
        if status != 0:
            raise SystemExit(f"the floor failed on {name}: {message}")
        peaks, sizes = {}, set()
        for n in counts:
            _, peaks[n], status, message = run([tool, "-q", "-j", str(n), "80", *frames, strip])
            if status != 0:
                raise SystemExit(f"vostrel failed on {name}: {message}")
            sizes.add(os.path.getsize(strip))
        if len(sizes) != 1:
            raise SystemExit(f"{name}: the strip's size changed with the thread count: {sorted(sizes)}")
        strip_bytes, floor_bytes = sizes.pop(), os.path.getsize(reference)
        raw = raw_mib(count, width, height, kind)
        cells = " | ".join(f"{peaks[n] / 1024:.1f} ({(floor_kb / 1024 + 8 + 3 * n):.1f})" for n in counts)
        print(f"| {name} | {raw:.1f} | {floor_bytes} | {strip_bytes} | {strip_bytes / floor_bytes:.4f} "
              f"| {floor_kb / 1024:.1f} | {cells} |")
        sys.stdout.flush()
