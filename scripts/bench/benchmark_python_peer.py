#!/usr/bin/env python3
"""Times Python's subprocess.run of the runner benchmarks' static fixture.

    benchmark_python_peer.py --fixture=PATH --samples-dir=DIR
        [--calls=N] [--heap-mib=0,1024,4096] [--report=FILE]

A peer for the runner's caller_heap figures: the same program, started the
same way ("sh /bench-fixture", standard input from /dev/null, standard
output and error to one pipe read to its end, a session of its own, a time
limit), first from this small process and then after it has written every
page of each further size.  Each size is held only while its calls run.

Every call must exit 0 having written exactly "Success\\n"; on anything else
the script stops with status 1.  Each call's time in milliseconds is appended
to DIR/python-subprocess__caller_heap_<N>mib__call.txt, the per-call format
the table pools.  --report writes the Python version and the call counts.
"""
import json
import mmap
import os
import platform
import subprocess
import sys
import time

SCRIPT = "/bench-fixture"
TIME_LIMIT_S = 5.0
CHUNK = 64 << 20


def parse(argv):
    options = {"calls": 200, "heap_mib": [0, 1024, 4096], "fixture": None,
               "samples_dir": None, "report": None}
    for argument in argv:
        name, _, value = argument.partition("=")
        if name == "--calls":
            options["calls"] = max(1, int(value))
        elif name == "--heap-mib":
            sizes = [int(item) for item in value.split(",")]
            if not sizes or any(size < 0 or size > 65536 for size in sizes):
                raise ValueError(argument)
            options["heap_mib"] = sizes
        elif name in ("--fixture", "--samples-dir", "--report"):
            options[name[2:].replace("-", "_")] = value
        else:
            raise ValueError(argument)
    if not options["fixture"] or not options["samples_dir"]:
        raise ValueError("--fixture and --samples-dir are required")
    return options


def touch(mib):
    """Memory with every page written, in 4 KiB pages as a heap of ordinary
    allocations would be, so that copying the address space shows."""
    if mib == 0:
        return None
    size = mib << 20
    region = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if hasattr(mmap, "MADV_NOHUGEPAGE"):
        region.madvise(mmap.MADV_NOHUGEPAGE)
    block = b"\x01" * CHUNK
    view = memoryview(block)
    for offset in range(0, size, CHUNK):
        length = min(CHUNK, size - offset)
        region[offset:offset + length] = view[:length]
    return region


def call(fixture):
    start = time.monotonic_ns()
    result = subprocess.run(["sh", SCRIPT], executable=fixture,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True,
                            timeout=TIME_LIMIT_S)
    elapsed = time.monotonic_ns() - start
    if result.returncode != 0 or result.stdout != b"Success\n":
        raise RuntimeError(f"subprocess.run: exit status {result.returncode}, "
                           f"output {result.stdout[:60]!r}")
    return elapsed / 1e6


def main(argv):
    try:
        options = parse(argv[1:])
    except ValueError as error:
        print(f"{argv[0]}: bad argument: {error}\n{__doc__}", file=sys.stderr)
        return 2
    counts = {}
    for mib in options["heap_mib"]:
        region = touch(mib)
        try:
            samples = [call(options["fixture"]) for _ in range(options["calls"])]
        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
            print(f"caller_heap/{mib}mib: {error}", file=sys.stderr)
            return 1
        finally:
            if region is not None:
                region.close()
        path = os.path.join(options["samples_dir"],
                            f"python-subprocess__caller_heap_{mib}mib__call.txt")
        with open(path, "a") as handle:
            handle.writelines(f"{value:.6f}\n" for value in samples)
        counts[f"caller_heap/{mib}mib"] = len(samples)
        print(f"caller_heap/{mib}mib: {len(samples)} calls, median "
              f"{sorted(samples)[len(samples) // 2]:.3f} ms")
    if options["report"]:
        with open(options["report"], "w") as handle:
            json.dump({"python": platform.python_version(), "calls": counts}, handle)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
