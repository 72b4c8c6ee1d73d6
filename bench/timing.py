"""What every benchmark table shares: running a command pinned and measured,
paired rounds, the lossless check, frame sets. The pinning and the launcher
are set once by bench.py's main."""

import os
import statistics
import subprocess
import tempfile
import time

MEASURE = None


NO_SYNC = None


PIN = []


def selected(args, name):
    """Whether --only leaves the workload in: its name holds one of the
    |-separated strings."""
    return not args.only or any(part in name for part in args.only.split("|"))


def run(command, env=None, pin=None):
    """Runs a command, pinned as `pin` says (default: PIN); returns (seconds,
    peak kB, exit status, stderr's first line)."""
    start = time.perf_counter()
    process = subprocess.run([*(PIN if pin is None else pin), MEASURE, *command], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=env)
    seconds = time.perf_counter() - start
    lines = process.stderr.decode(errors="replace").strip().splitlines()
    peak = int(lines.pop().split()[1]) if lines and lines[-1].startswith("peak_kb ") else 0
    return seconds, peak, process.returncode, lines[0] if lines else ""


def instructions(command):
    """Instructions the command executes, counted by callgrind: repeatable where
    wall time is noisy."""
    with tempfile.NamedTemporaryFile() as out:
        process = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out.name}",
                                  *command], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in process.stderr.decode(errors="replace").splitlines():
        if "refs:" in line:
            return int(line.split("refs:")[1].replace(",", ""))
    return None


def paired_times(commands, runs):
    """Times each (command, pin) `runs` times after a warm-up, in rounds whose
    order turns by one each round, so that a slow spell of the machine falls on
    every command alike; returns each command's times, round by round. Exits
    when one fails."""
    for command, pin in commands:
        _, _, status, message = run(command, pin=pin)
        if status != 0:
            raise SystemExit(f"{command[0]} failed: {message}")
    times = [[0.0] * runs for _ in commands]
    for i in range(runs):
        order = list(range(len(commands)))
        order = order[i % len(order):] + order[:i % len(order)]
        for k in order:
            seconds, _, status, message = run(commands[k][0], pin=commands[k][1])
            if status != 0:
                raise SystemExit(f"{commands[k][0][0]} failed: {message}")
            times[k][i] = seconds
    return times


def median_ratio(times, reference_times):
    """The median of the round-by-round ratios time / reference time."""
    return statistics.median(t / r for t, r in zip(times, reference_times))


def check_lossless(build, strip, frames):
    """Exits unless the strip holds the frames' pixels exactly (bench/same_pixels.cpp)."""
    process = subprocess.run([os.path.join(build, "bench", "vostrel_same_pixels"), strip, *frames],
                             stderr=subprocess.PIPE)
    if process.returncode != 0:
        raise SystemExit(f"NOT LOSSLESS: {process.stderr.decode(errors='replace').strip()}")


def file_bytes(path):
    """A file's contents, or every file's in a folder, to compare outputs."""
    if os.path.isdir(path):
        return b"".join(file_bytes(os.path.join(path, name)) for name in sorted(os.listdir(path)))
    with open(path, "rb") as file:
        return file.read()


def output_bytes(path):
    """The size of an output file, or of every file in an output folder."""
    if os.path.isdir(path):
        return sum(os.path.getsize(os.path.join(path, name)) for name in os.listdir(path))
    return os.path.getsize(path)


def measure_commands(tool_command, ref_command, out_tool, out_ref, runs, count_instructions, sync=True):
    # Warm-up, and a check that both sides can do the job at all.
    for command in (tool_command, ref_command):
        _, _, status, message = run(command)
        if status != 0:
            return {"refused": message or f"exit status {status}"} if command is ref_command else None
    ratios, tool_times, ref_times, tool_peak, ref_peak = [], [], [], 0, 0
    sync_costs = []
    for i in range(runs):
        pair = [(tool_command, True), (ref_command, False)]
        if i % 2:
            pair.reverse()
        times = {}
        for command, is_tool in pair:
            seconds, peak, status, message = run(command)
            if status != 0:
                raise SystemExit(f"{command[0]} failed: {message}")
            times[is_tool] = seconds
            if is_tool:
                tool_peak = max(tool_peak, peak)
            else:
                ref_peak = max(ref_peak, peak)
        ratios.append(times[True] / times[False])
        tool_times.append(times[True])
        ref_times.append(times[False])
        if sync:
            # The same run without waiting for the disk: the difference is the cost of fsync.
            unsynced, _, _, _ = run(tool_command, env={**os.environ, "LD_PRELOAD": NO_SYNC})
            sync_costs.append(times[True] - unsynced)
    result = {"instruction_ratio": None}
    if count_instructions:
        tool_count, ref_count = instructions(tool_command), instructions(ref_command)
        if tool_count and ref_count:
            result["instruction_ratio"] = tool_count / ref_count
    return {
        **result,
        "ratio": statistics.median(ratios),
        "sync_seconds": statistics.median(sync_costs) if sync_costs else None,
        "tool_seconds": statistics.median(tool_times),
        "ref_seconds": statistics.median(ref_times),
        "tool_peak_kb": tool_peak,
        "ref_peak_kb": ref_peak,
        "tool_bytes": output_bytes(out_tool),
        "ref_bytes": output_bytes(out_ref),
    }


def result_cells(result, with_sync=False):
    """A measured pair's cells, from the time ratio to the bytes, as the tables
    print them: ratio, instruction ratio, times (and fsync's cost), peaks, bytes."""
    counted = result["instruction_ratio"]
    counted = f"{counted:.3f}" if counted else ""
    sync = f" | {result['sync_seconds']:.3f}" if with_sync else ""
    return (f"{result['ratio']:.3f} | {counted} | {result['tool_seconds']:.3f} | {result['ref_seconds']:.3f}"
            f"{sync} | {result['tool_peak_kb'] / 1024:.1f} | {result['ref_peak_kb'] / 1024:.1f} "
            f"| {result['tool_bytes']} | {result['ref_bytes']}")


def raw_mib(count, width, height, kind):
    """A frame set's pixels in MiB, as the frames store them."""
    bytes_per_pixel = 1 if kind in ("pixelart", "palette") else 3 if kind == "rgb" else 4
    return count * width * height * bytes_per_pixel / 2**20


def median_run(command, runs):
    """The median time of `runs` runs, after a warm-up; exits when one fails."""
    times = []
    for i in range(runs + 1):
        seconds, _, status, message = run(command)
        if status != 0:
            raise SystemExit(f"{command[0]} failed: {message}")
        if i > 0:
            times.append(seconds)
    return statistics.median(times)


def timed_once(command, pin=None):
    """One run's time; exits when it fails."""
    seconds, _, status, message = run(command, pin=pin)
    if status != 0:
        raise SystemExit(f"{command[0]} failed: {message}")
    return seconds


def cpus(n):
    """taskset's prefix for n CPUs ending at the pinned one, or none when the
    machine has fewer or runs are not pinned."""
    if not PIN or os.cpu_count() < n:
        return []
    first = max(0, int(PIN[-1]) - (n - 1))
    return ["taskset", "-c", f"{first}-{first + n - 1}"]


def frame_set(make_frames, folder, count, width, height, kind):
    """Makes a frame set in folder/frames; returns its files in order."""
    frames_folder = os.path.join(folder, "frames")
    os.makedirs(frames_folder)
    subprocess.run([make_frames, frames_folder, str(count), str(width), str(height), kind], check=True)
    return sorted(os.path.join(frames_folder, f) for f in os.listdir(frames_folder))
