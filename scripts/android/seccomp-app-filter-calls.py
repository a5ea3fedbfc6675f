#!/usr/bin/env python3
"""Lists the system calls that this project's static glibc programs made in
a traced run and that a release's app policy does not allow: the measurement
that the glibc table of scripts/android/seccomp-app-filter.sh
(seccomp-app-filter/glibc-calls.tsv) is made from, and checked against.

  seccomp-app-filter-calls.py --arch ARCH --policy RELEASE=NAMES... \\
      [--ours PATH]... [--table TSV] [--control NAME]... TRACE...

TRACE is a trace of one run, in one of two forms, told apart by its lines:
  strace -f -q -Y -o TRACE  (natively: "PID<comm> name(...", with the
                            "+++ exited" lines that show a pid handed out again)
  qemu-user's strace log    (QEMU_LOG=strace: "PID name(...", or "PID Unknown
                            syscall N" for a call that qemu-user does not
                            know, counted as number_N)
Under strace every process of the run is traced, this machine's own programs
too (the dash, mksh and coreutils that the runner's suites start): each
call is put down to the program the process was executing, the one its last
successful execve named or, before any, its parent's when it was cloned.
Only the programs named by --ours (the driver, the suites, the userland
build's mksh, toybox and env, and links to them) are counted.  Under
qemu-user only the emulated programs are traced, and all of them are ours.

For each policy (a release's names, seccomp-policy-check.py --app-policy) it
prints one line: the release and the calls outside it, each with the
programs that made it.  With --table it also checks the table's rows for
ARCH: a call outside a policy that the table does not cover is reported
(exit status 1), but for a --control: a call that bionic makes too, which
a policy refuses to both (the runner's pidfd_open, which the runs ask for at
SDK 33, under Android 10's policy); a table row for one fails too.  A table
row that no run needed is reported too, as unused on this trace, without
failing: one architecture's run need not meet every row.  Calls that strace could not name (syscall_0x..., the garbage
registers of a process killed in the middle of a call) are left out and
counted.
"""
import argparse
import collections
import os
import re
import sys

STRACE_LINE = re.compile(r"^(\d+)<[^>]*> +(?:([a-z_][a-z0-9_]*)\(|<\.\.\. ([a-z_][a-z0-9_]*) resumed>)")
QEMU_CALL = re.compile(r"(?:^|(?<=[)\s]))(\d+) ([a-z_][a-z0-9_]*)\(|(\d+) Unknown syscall (\d+)")
CLONE_RESULT = re.compile(r"= (\d+)(?:<[^>]*>)?$")
EXECVE_PATH = re.compile(r'execve\("([^"]*)"')
EXIT_LINE = re.compile(r"^(\d+)<[^>]*> \+\+\+ (?:exited|killed)")
UNNAMED = re.compile(r"^syscall_0x[0-9a-f]+$")


def strace_calls(path, ours):
    """(calls, unnamed): calls maps a name to the set of our programs that
    made it."""
    # A process is its pid and its generation: a long run hands a pid out
    # again once its process has ended ("+++ exited" or "+++ killed").
    generation = {}
    ended = set()
    lines = []
    with open(path, errors="replace") as trace:
        for line in trace:
            match = STRACE_LINE.match(line)
            if match:
                pid = int(match.group(1))
                if pid in ended:
                    ended.discard(pid)
                    generation[pid] += 1
                generation.setdefault(pid, 0)
                lines.append(((pid, generation[pid]), match.group(2) or match.group(3),
                              line.rstrip("\n")))
            elif EXIT_LINE.match(line):
                pid = int(EXIT_LINE.match(line).group(1))
                generation.setdefault(pid, 0)
                ended.add(pid)
    # Each process's parent and the line of its clone, and the lines at which
    # its execve succeeded, with the path.  A child's first lines may come
    # before its parent's clone returns (vfork), or after.
    parent = {}
    execs = collections.defaultdict(list)  # process -> [(line index, path)]
    pending_exec = {}
    latest_seen = {}
    first = lines[0][0] if lines else None
    for index, (process, name, line) in enumerate(lines):
        latest_seen[process[0]] = process
        if name in ("clone", "clone3", "fork", "vfork"):
            result = CLONE_RESULT.search(line)
            if result and int(result.group(1)) > 0:
                child_pid = int(result.group(1))
                # The latest generation of that pid seen so far is the child
                # if it has not been claimed by an earlier clone; otherwise
                # the child is the next one.
                latest = latest_seen.get(child_pid)
                if latest is None:
                    child = (child_pid, 0)
                else:
                    child = latest if latest not in parent else (child_pid, latest[1] + 1)
                parent.setdefault(child, (process, index))
        if name == "execve":
            found = EXECVE_PATH.search(line)
            if found:
                pending_exec[process] = found.group(1)
            if line.endswith("= 0") and process in pending_exec:
                execs[process].append((index, pending_exec.pop(process)))

    def image(process, index, depth=0):
        for at, program in reversed(execs.get(process, [])):
            if at <= index:
                return program
        if process in parent and depth < 64:
            return image(parent[process][0], parent[process][1], depth + 1)
        return None if process != first else "(before the first execve)"

    calls = collections.defaultdict(set)
    unnamed = 0
    for index, (process, name, line) in enumerate(lines):
        program = image(process, index)
        if program is None or os.path.realpath(program) not in ours:
            continue
        if UNNAMED.match(name):
            unnamed += 1
            continue
        calls[name].add(os.path.basename(program))
    return calls, unnamed


def qemu_calls(path, label):
    calls = collections.defaultdict(set)
    with open(path, errors="replace") as trace:
        for line in trace:
            for match in QEMU_CALL.finditer(line):
                # A call that qemu-user does not know is named by its number.
                name = match.group(2) or "number_" + match.group(4)
                calls[name].add(label)
    return calls, 0


def read_table(path, arch):
    rows = {}
    with open(path) as table:
        for number, line in enumerate(table, 1):
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                sys.exit("%s:%d: not five fields separated by tabs" % (path, number))
            if fields[0] == arch:
                rows[fields[1]] = fields
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--arch", required=True)
    parser.add_argument("--policy", action="append", default=[], required=True)
    parser.add_argument("--ours", action="append", default=[])
    parser.add_argument("--table")
    parser.add_argument("--control", action="append", default=[])
    parser.add_argument("traces", nargs="+")
    options = parser.parse_args()
    ours = {os.path.realpath(path) for path in options.ours}
    calls = collections.defaultdict(set)
    unnamed = 0
    for path in options.traces:
        with open(path, errors="replace") as trace:
            head = trace.readline()
        label = os.path.basename(path).rsplit(".", 1)[0]
        if re.match(r"^\d+<", head):
            found, skipped = strace_calls(path, ours)
        else:
            found, skipped = qemu_calls(path, label)
        unnamed += skipped
        for name, programs in found.items():
            calls[name] |= programs
    if not calls:
        sys.exit("seccomp-app-filter-calls: no calls of our programs in %s" % " ".join(options.traces))
    table = read_table(options.table, options.arch) if options.table else {}
    failed = False
    for name in options.control:
        if name in table:
            print("  the table lets through %s, a call that bionic makes too" % name)
            failed = True
    used = set()
    outside_any = {}
    for entry in options.policy:
        release, names = entry.split("=", 1)
        with open(names) as policy_file:
            policy = set(policy_file.read().split())
        outside_any[release] = sorted(set(calls) - policy)
    every = sorted(set().union(*outside_any.values()))
    print("%s: outside a policy: %s" % (options.arch, " ".join(
        "%s(%s)" % (name, ",".join(sorted(calls[name]))) for name in every) or "-"))
    for release, outside in outside_any.items():
        print("%s Android %s: %s" % (options.arch, release, " ".join(outside) or "-"))
        for name in outside:
            if name in table:
                used.add(name)
            elif name in options.control:
                print("  control: %s, which bionic makes too, stays refused" % name)
            elif options.table:
                print("  not in the table: %s" % name)
                failed = True
    if options.table:
        for name in sorted(set(table) - used):
            print("  %s row unused on this trace: %s" % (options.arch, name))
    if unnamed:
        print("  %d unnamed calls left out (syscall_0x...)" % unnamed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
