#!/usr/bin/env python3
"""Checks that every C library symbol that Android objects use exists in
bionic at an API level, from bionic's symbol maps (libc.map.txt, libm.map.txt,
libdl.map.txt, from which the NDK makes its stub libraries).

  android-symbols.py --maps DIR --platforms platforms.json --abi ABI --level N
                     [--nm llvm-nm] OBJECT...

A symbol's first level is its own introduced tag (introduced-ARCH=N before
introduced=N), else its version block's, else the first level there is.
Architecture tags limit a symbol or a block to those architectures.  Versions
named *_PRIVATE or *_PLATFORM, blocks tagged platform-only and symbols tagged
apex or llndk are not in the NDK's stubs.  An undefined symbol that no map has
must look like one of the C++ runtime's or compiler-rt's: anything else has no
library to come from on a device.  (The maps cannot say which functions
the C++ runtime and compiler-rt define: those are told by their names.)

Exits 1 when a symbol is missing or newer than the level, 2 on bad input.
"""
import argparse
import json
import re
import subprocess
import sys

ARCH_OF_ABI = {"armeabi-v7a": "arm", "arm64-v8a": "arm64", "x86": "x86", "x86_64": "x86_64"}
ARCHES = {"arm", "arm64", "x86", "x86_64", "riscv64"}
NOT_IN_NDK_TAGS = {"apex", "llndk", "platform-only", "systemapi"}
# libc++, libc++abi, libunwind, compiler-rt, the crt objects and the linker.
RUNTIME = re.compile(
    r"^(_Z|__cxa_|__gxx_personality_|_Unwind_|__aeabi_|__gnu_|__emutls_|__dso_handle$"
    r"|_GLOBAL_OFFSET_TABLE_$"
    r"|__clear_cache$|__cpu_|__[a-z]+(si|di|ti|sf|df|tf|xf)[0-9]?$)")
VERSION_START = re.compile(r"^([A-Za-z0-9_]+)\s*\{\s*(?:#(.*))?$")
SYMBOL = re.compile(r"^([A-Za-z0-9_.$]+)\s*;\s*(?:#(.*))?$")


def level_of(value, aliases):
    if value.isdigit():
        return int(value)
    if value in aliases:
        return int(aliases[value])
    raise ValueError("unknown API level or codename %r" % value)


def introduced(tags, arch, aliases):
    """The level from introduced tags, None when there are none."""
    generic = None
    for tag in tags:
        name, _, value = tag.partition("=")
        if name == "introduced-" + arch:
            return level_of(value, aliases)
        if name == "introduced":
            generic = level_of(value, aliases)
    return generic


def for_arch(tags, arch):
    named = ARCHES.intersection(tags)
    return not named or arch in named


def read_map(path, arch, aliases, first):
    """{symbol: (level, where)} for the symbols the NDK's stubs have on arch."""
    found = {}
    version = None
    version_tags = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            m = VERSION_START.match(line)
            if m:
                version = m.group(1)
                version_tags = (m.group(2) or "").split()
                continue
            if line.startswith("}"):
                version = None
                continue
            if re.match(r"^(global:|local:|\*;)\s*(#.*)?$", line):
                continue
            m = SYMBOL.match(line)
            if not m or version is None:
                raise ValueError("%s:%d: cannot read %r" % (path, number, line))
            name, tags = m.group(1), (m.group(2) or "").split()
            if version.endswith(("_PRIVATE", "_PLATFORM")):
                continue
            if NOT_IN_NDK_TAGS.intersection(version_tags) or NOT_IN_NDK_TAGS.intersection(tags):
                continue
            if not for_arch(version_tags, arch) or not for_arch(tags, arch):
                continue
            level = introduced(tags, arch, aliases)
            if level is None:
                level = introduced(version_tags, arch, aliases)
            if level is None:
                level = first
            where = "%s %s" % (path.rsplit("/", 1)[-1], version)
            if name not in found or level < found[name][0]:
                found[name] = (level, where)
    return found


def undefined_symbols(nm, objects):
    out = subprocess.run([nm, "--undefined-only", "--extern-only", "--no-sort"] + objects,
                         check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
    symbols = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0] in ("U", "w", "v"):
            symbols.add(fields[1])
    return symbols


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--maps", required=True)
    parser.add_argument("--platforms", required=True)
    parser.add_argument("--abi", required=True, choices=sorted(ARCH_OF_ABI))
    parser.add_argument("--level", required=True, type=int)
    parser.add_argument("--nm", default="llvm-nm")
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args()
    arch = ARCH_OF_ABI[args.abi]

    with open(args.platforms, encoding="utf-8") as f:
        platforms = json.load(f)
    aliases = platforms.get("aliases", {})
    first = 0
    maps = {}
    try:
        for name in ("libc.map.txt", "libm.map.txt", "libdl.map.txt"):
            for symbol, entry in read_map("%s/%s" % (args.maps, name), arch, aliases, first).items():
                if symbol not in maps or entry[0] < maps[symbol][0]:
                    maps[symbol] = entry
    except (OSError, ValueError) as e:
        print("android-symbols: %s" % e, file=sys.stderr)
        return 2

    problems = []
    libc = []
    runtime = []
    for symbol in sorted(undefined_symbols(args.nm, args.objects)):
        if symbol in maps:
            level, where = maps[symbol]
            libc.append((level, symbol, where))
            if level > args.level:
                problems.append("%s: API level %d (%s), above %d" % (symbol, level, where, args.level))
        elif RUNTIME.match(symbol):
            runtime.append(symbol)
        else:
            problems.append("%s: in no symbol map for %s, and not a C++ runtime, compiler-rt or linker name"
                            % (symbol, arch))
    prefix = "android-symbols: %s, API level %d:" % (args.abi, args.level)
    for problem in problems:
        print("%s %s" % (prefix, problem), file=sys.stderr)
    if problems:
        return 1
    newest = max(libc) if libc else None
    print("%s %d C library symbols, all there%s; %d others, from the C++ runtime, compiler-rt or the linker"
          % (prefix, len(libc),
             " (the newest, %s, from API level %d)" % (newest[1], newest[0]) if newest and newest[0] else
             " from the first level", len(runtime)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
