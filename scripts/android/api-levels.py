#!/usr/bin/env python3
"""Checks that every C library symbol that objects built for one Android ABI
import is in bionic at an API level, by bionic's symbol maps (libc.map.txt,
libm.map.txt and libdl.map.txt, from which the NDK makes its stub libraries).

  api-levels.py --abi ABI [--level N] [--maps ARCHIVE] [--nm NM] OBJECT...
  api-levels.py --abi ABI [--level N] [--maps ARCHIVE] --query SYMBOL...
  api-levels.py --abi ABI --print-cxx

ABI is armeabi-v7a, arm64-v8a, x86 or x86_64; the level defaults to the
ABI's first, 19 for the 32-bit ABIs and 21 for the 64-bit ones.  ARCHIVE is
the tarball of the three maps, by default bionic-symbol-maps-ndk-r25.tar.xz
of the seccomp kit: the directory ANDROID_SECCOMP_KIT names, else
../shared/android-seccomp-kit beside the checkout.  Where the archive's
directory has a SHA256SUMS that lists it, it must match.  --query prints
each symbol's level and map, as the check reads them, one a line.
--print-cxx prints the C++ compiler command of the ABI's glibc build, one
word a line.

The objects (ELF objects and archives of them) are built against glibc for
the ABI's architecture, with the glibc cross presets, whose Android paths
are those of the Android build.  Each symbol they import and do not define
themselves is:
  - a C library symbol where the architecture's glibc (libc.so.6, libm.so.6,
    libc_nonshared.a and the dynamic linker) defines it, as its default
    version; where glibc's headers gave the call another name than bionic's
    would, the name is bionic's from the table RENAMES;
  - the compiler's and the C++ runtime's where libstdc++, libgcc, libgcc_s,
    libatomic or crtbegin.o of the ABI's toolchain, or the linker, define it;
    these are not checked: the Android build has libc++ and compiler-rt;
  - else a C library symbol where bionic's maps have it (bionic's own, such
    as __system_property_get, which glibc lacks);
  - else in no library, which fails.
A C library symbol fails when no map has it, or when it is newer than the
level.

The maps' rule is the NDK's: a symbol is in the stub of an architecture at
level L when both its block and its line are for that architecture (no
architecture tag, or that one) and both their introduced levels
(introduced-ARCH=N before introduced=N; a codename from CODENAMES) are L or
lower; no introduced tag means every level.  The blocks LIBC_PRIVATE,
LIBC_DEPRECATED and LIBC_PLATFORM, blocks tagged platform-only, and lines
tagged apex, llndk or systemapi are not in the stubs.  An unknown tag or
codename is refused.

Prints, where every symbol is there, how many C library symbols were checked
and the newest of them with its level.  Exits 1 when a symbol is missing or
newer than the level, 2 on input it cannot read.
"""
import argparse
import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import arches, table  # noqa: E402


class Abi:
    def __init__(self, arch, first, glibc, loader, abi):
        self.arch = arch            # bionic's name for it, as in the maps' tags
        self.first = first          # the project's lowest API level for it
        self.glibc = glibc          # where Debian puts that architecture's glibc
        self.loader = loader
        # The ELF class and machine, and the C++ compiler of its glibc cross
        # preset: the harness's table of architectures, through the glibc
        # target of the ABI (scripts/targets.tsv).
        machine = arches.ARCHES[next(t.arch for t in table.targets().values()
                                     if t.abi == abi and t.libc == "glibc" and t.klass == "android")]
        self.elf_class, self.machine = machine["elf"]
        self.cxx = machine["cxx"]


ABIS = {
    "armeabi-v7a": Abi("arm", 19, "/usr/lib/arm-linux-gnueabihf", "ld-linux-armhf.so.3", "armeabi-v7a"),
    "arm64-v8a": Abi("arm64", 21, "/usr/lib/aarch64-linux-gnu", "ld-linux-aarch64.so.1", "arm64-v8a"),
    # g++-multilib's libc6-i386 puts the 32-bit glibc in /usr/lib32.
    "x86": Abi("x86", 19, "/usr/lib32", "ld-linux.so.2", "x86"),
    "x86_64": Abi("x86_64", 21, "/lib/x86_64-linux-gnu", "ld-linux-x86-64.so.2", "x86_64"),
}
MACHINE_NAMES = {3: "i386", 40: "ARM", 62: "x86-64", 183: "AArch64"}
GLIBC_FILES = ("libc.so.6", "libm.so.6", "libc_nonshared.a")
# What the compiler driver links besides the C library; found where the
# ABI's compiler looks for libraries (-print-search-dirs), the first of its
# directories that has each.
RUNTIME_FILES = ("libstdc++.so", "libgcc.a", "libgcc_eh.a", "libgcc_s.so.1", "libatomic.so",
                 "crtbegin.o")
# Made by the linker itself, in no file.
LINKER_SYMBOLS = {"_GLOBAL_OFFSET_TABLE_"}

# glibc's name of a call -> bionic's, for the calls whose names glibc's
# headers (or the C++ library's) make otherwise than bionic's would; None
# where the Android build makes no such import at all.
RENAMES = {
    "__errno_location": ("__errno", "errno is (*__errno_location()) in glibc, (*__errno()) in bionic"),
    "__assert_fail": ("__assert2", "assert() calls __assert_fail in glibc, __assert2 in bionic"),
    "__h_errno_location": ("__get_h_errno", "h_errno is (*__h_errno_location()) in glibc, "
                           "(*__get_h_errno()) in bionic"),
    "__sigsetjmp": ("sigsetjmp", "glibc's sigsetjmp is a macro for __sigsetjmp, bionic's a function"),
    "__xpg_basename": ("basename", "<libgen.h>'s POSIX basename is __xpg_basename in glibc, "
                       "basename in bionic"),
    "basename": ("__gnu_basename", "glibc's basename is the GNU one of <string.h>, which is "
                 "__gnu_basename in bionic"),
    "__xpg_strerror_r": ("strerror_r", "the POSIX strerror_r is __xpg_strerror_r in glibc, "
                         "strerror_r in bionic"),
    "strerror_r": ("__gnu_strerror_r", "glibc's strerror_r is the GNU one (g++ defines _GNU_SOURCE), "
                   "which is __gnu_strerror_r in bionic"),
    "__libc_single_threaded": (None, "libstdc++'s inline reference counting reads it; the "
                               "Android build's libc++ does not"),
}
for _name in ("stdin", "stdout", "stderr"):
    RENAMES[_name] = ("__sF", "bionic's <stdio.h> reaches %s through __sF below API level 23, "
                      "which made the streams variables" % _name)
# _FILE_OFFSET_BITS=64 makes glibc's headers call these by their 64-bit
# names; bionic's keep the plain name, whose types are already 64-bit wide
# (the calls that bionic's headers rename too, such as lseek64, stay).
for _name, _large in [(n, n + "64") for n in (
        "open", "openat", "creat", "fopen", "freopen", "tmpfile", "fcntl", "stat", "fstat",
        "lstat", "fstatat", "statfs", "fstatfs", "statvfs", "fstatvfs", "getrlimit", "setrlimit",
        "readdir", "scandir", "alphasort", "mkstemp", "mkostemp", "mkstemps", "mkostemps", "ftw",
        "nftw", "glob", "globfree")] + [("readdir_r", "readdir64_r")]:
    RENAMES[_large] = (_name, "glibc's headers call %s %s under _FILE_OFFSET_BITS=64, bionic's "
                       "do not rename it" % (_name, _large))
# glibc's headers call the scanf family's C99 forms __isoc99_NAME.
RENAMED_PREFIXES = (("__isoc99_", "", "glibc's headers call the scanf family's C99 forms "
                     "__isoc99_NAME; bionic's are C99 by their own names"),)

# bionic's name -> (level, what the Android build calls instead below that
# level, None for nothing, the reason): the calls that bionic's headers
# define inline for the levels before the library had them.
INLINE_BELOW = {
    name: (21, None, "bionic's <signal.h> defines %s inline below API level 21" % name)
    for name in ("sigaddset", "sigdelset", "sigemptyset", "sigfillset", "sigismember")
}
INLINE_BELOW["signal"] = (21, "bsd_signal", "bionic's <signal.h> defines signal inline below API "
                          "level 21, as a call of bsd_signal")

ARCHES = ("arm", "arm64", "x86", "x86_64", "riscv64")
# Misspelt architectures in the maps' introduced-ARCH tags, read as meant.
ARCH_MISSPELLINGS = {
    # r25's pthread_cond_timedwait_monotonic_np: 28 on arm64, and meant so on x86_64.
    "x64_64": "x86_64",
}
# The release codenames the maps use for levels.
CODENAMES = {"O": 26, "P": 28, "Q": 29, "R": 30, "S": 31, "Tiramisu": 33}
NOT_IN_STUBS_BLOCKS = {"LIBC_PRIVATE", "LIBC_DEPRECATED", "LIBC_PLATFORM"}
NOT_IN_STUBS_TAGS = {"apex", "llndk", "systemapi", "platform-only"}
# Tags that say nothing about the stubs' contents: a data symbol, and the
# level from which the symbol has a version in the stub.
OTHER_TAGS = {"var"}
OTHER_VALUE_TAGS = {"versioned"}
MAPS = ("libc/libc.map.txt", "libm/libm.map.txt", "libdl/libdl.map.txt")

BLOCK_START = re.compile(r"^([A-Za-z0-9_]+)\s*\{\s*(?:#(.*))?$")
BLOCK_END = re.compile(r"^\}\s*([A-Za-z0-9_]+)?\s*;\s*(?:#(.*))?$")
SCOPE = re.compile(r"^(?:global:|local:|\*;)\s*(?:#(.*))?$")
SYMBOL = re.compile(r"^([A-Za-z0-9_.$]+)\s*;\s*(?:#(.*))?$")


class BadInput(Exception):
    """Input that cannot be read: exit status 2."""


# --- bionic's maps ------------------------------------------------------------

def level_value(value, where):
    if value.isdigit():
        return int(value)
    if value in CODENAMES:
        return CODENAMES[value]
    raise BadInput("%s: an unknown API level or codename %r (known: %s)"
                   % (where, value, ", ".join("%s %d" % c for c in CODENAMES.items())))


def read_tags(text, where):
    """{"arches": set, "levels": {arch or None: level}, "flags": set}"""
    tags = {"arches": set(), "levels": {}, "flags": set()}
    for tag in (text or "").split():
        name, equals, value = tag.partition("=")
        if not equals:
            if name in ARCHES:
                tags["arches"].add(name)
            elif name in NOT_IN_STUBS_TAGS or name in OTHER_TAGS:
                tags["flags"].add(name)
            else:
                raise BadInput("%s: an unknown tag %r" % (where, tag))
        elif name == "introduced":
            tags["levels"][None] = level_value(value, where)
        elif name.startswith("introduced-"):
            arch = name[len("introduced-"):]
            arch = ARCH_MISSPELLINGS.get(arch, arch)
            if arch not in ARCHES:
                raise BadInput("%s: an unknown architecture in %r" % (where, tag))
            tags["levels"][arch] = level_value(value, where)
        elif name in OTHER_VALUE_TAGS:
            level_value(value, where)
        else:
            raise BadInput("%s: an unknown tag %r" % (where, tag))
    return tags


def for_arch(tags, arch):
    return not tags["arches"] or arch in tags["arches"]


def level_for(tags, arch):
    return tags["levels"].get(arch, tags["levels"].get(None, 0))


def read_map(text, name, arch):
    """{symbol: (level, where)} of the stubs of arch; level 0 is every level."""
    found = {}
    block = None
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        where = "%s:%d" % (name, number)
        if not line or line.startswith("#"):
            continue
        m = BLOCK_START.match(line)
        if m:
            if block is not None:
                raise BadInput("%s: a block inside %s" % (where, block[0]))
            block = (m.group(1), read_tags(m.group(2), where))
            continue
        m = BLOCK_END.match(line)
        if m:
            if block is None:
                raise BadInput("%s: the end of no block" % where)
            read_tags(m.group(2), where)
            block = None
            continue
        m = SCOPE.match(line)
        if m:
            read_tags(m.group(1), where)
            continue
        m = SYMBOL.match(line)
        if not m or block is None:
            raise BadInput("%s: cannot read %r" % (where, line))
        tags = read_tags(m.group(2), where)
        block_name, block_tags = block
        if not re.fullmatch(r"LIBC(_[A-Z0-9]+)?", block_name):
            raise BadInput("%s: an unknown block %s" % (where, block_name))
        if (block_name in NOT_IN_STUBS_BLOCKS or NOT_IN_STUBS_TAGS & block_tags["flags"]
                or NOT_IN_STUBS_TAGS & tags["flags"]):
            continue
        if not for_arch(block_tags, arch) or not for_arch(tags, arch):
            continue
        level = max(level_for(block_tags, arch), level_for(tags, arch))
        symbol = m.group(1)
        if symbol not in found or level < found[symbol][0]:
            found[symbol] = (level, "%s %s" % (os.path.basename(name), block_name))
    if block is not None:
        raise BadInput("%s: the block %s never ends" % (name, block[0]))
    return found


def load_maps(archive, arch):
    with open(archive, "rb") as f:
        data = f.read()
    # The kit lists its archives' digests; an archive it lists must match.
    sums = os.path.join(os.path.dirname(archive), "SHA256SUMS")
    if os.path.exists(sums):
        with open(sums, encoding="utf-8") as f:
            listed = [line.split()[0] for line in f if line.split()[1:] == [os.path.basename(archive)]]
        if listed and hashlib.sha256(data).hexdigest() not in listed:
            raise BadInput("%s does not match its line in %s" % (archive, sums))
    symbols = {}
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as tar:
            for name in MAPS:
                try:
                    member = tar.extractfile(name)
                except KeyError:
                    member = None
                if member is None:
                    raise BadInput("%s has no %s" % (archive, name))
                text = member.read().decode("utf-8")
                for symbol, entry in read_map(text, name, arch).items():
                    if symbol not in symbols or entry[0] < symbols[symbol][0]:
                        symbols[symbol] = entry
    except (tarfile.TarError, EOFError, UnicodeDecodeError) as e:
        raise BadInput("%s: %s" % (archive, e))
    return symbols


# --- ELF files ----------------------------------------------------------------

def elf_identity(data, where):
    """(class, machine) of an ELF file's header."""
    if len(data) < 20 or data[:4] != b"\x7fELF":
        raise BadInput("%s is not an ELF file" % where)
    if data[5] != 1:
        raise BadInput("%s is not little-endian" % where)
    return data[4], int.from_bytes(data[18:20], "little")


def elf_members(path):
    """[(name, identity)] of an ELF file, or of each member of an archive."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        return [(path, elf_identity(data, path))]
    members = []
    at = 8
    while at < len(data):
        header = data[at:at + 60]
        if len(header) < 60 or header[58:60] != b"`\n":
            raise BadInput("%s: a damaged archive header at %d" % (path, at))
        name = header[:16].decode("ascii", "replace").strip()
        size = int(header[48:58].decode("ascii").strip())
        body = data[at + 60:at + 60 + size]
        if name not in ("/", "//", "/SYM64/"):  # the symbol tables and the long names
            member = "%s(%s)" % (path, name.rstrip("/"))
            members.append((member, elf_identity(body, member)))
        at += 60 + size + (size & 1)
    return members


def describe(identity):
    elf_class, machine = identity
    return "ELF%s %s" % ({1: "32", 2: "64"}.get(elf_class, "?"),
                         MACHINE_NAMES.get(machine, "machine %d" % machine))


def check_machine(path, abi, name):
    want = (abi.elf_class, abi.machine)
    for member, identity in elf_members(path):
        if identity != want:
            raise BadInput("%s is %s, not %s for %s"
                           % (member, describe(identity), describe(want), name))


# --- symbol tables ------------------------------------------------------------

def nm_start(nm, paths, *options):
    try:
        return subprocess.Popen([nm, "-P"] + list(options) + list(paths), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, universal_newlines=True)
    except OSError as e:
        raise BadInput("%s: %s" % (nm, e))


def nm_symbols(process):
    """The names that nm lists (POSIX format), without their versions; of a
    dynamic symbol table only the default versions and unversioned names,
    which a link binds to."""
    out, err = process.communicate()
    if process.returncode != 0:
        raise BadInput("%s: %s" % (" ".join(process.args), err.strip()))
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or len(fields[1]) != 1 or fields[1] == "A":
            continue  # an archive member's name, or a version's
        name = fields[0]
        if "@" in name:
            name, _, version = name.partition("@")
            if not version.startswith("@"):
                continue  # an older version
        names.add(name)
    return names


def runtime_files(abi, abi_name):
    try:
        dirs = subprocess.run(abi.cxx + ["-print-search-dirs"], check=True, stdout=subprocess.PIPE,
                              universal_newlines=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise BadInput("%s: %s" % (" ".join(abi.cxx), e))
    found = re.search(r"^libraries: =?(.*)$", dirs, re.M)
    dirs = found.group(1).split(":") if found else []
    files = []
    for name in RUNTIME_FILES:
        paths = [os.path.join(d, name) for d in dirs if d and os.path.exists(os.path.join(d, name))]
        if not paths:
            raise BadInput("%s finds no %s for %s (scripts/install-deps.sh all installs it)"
                           % (" ".join(abi.cxx), name, abi_name))
        files.append(os.path.normpath(paths[0]))
    return files


def library_symbols(nm, paths):
    """nm's processes that list what the libraries define."""
    dynamic = [p for p in paths if ".so" in os.path.basename(p)]
    static = [p for p in paths if p not in dynamic]
    return ([nm_start(nm, dynamic, "-D", "--defined-only")] if dynamic else []) + \
        ([nm_start(nm, static, "--defined-only", "--extern-only")] if static else [])


def bionic_name(symbol):
    """(bionic's name or None, the reason), or (symbol, None) where it is the same."""
    if symbol in RENAMES:
        return RENAMES[symbol]
    for prefix, replacement, reason in RENAMED_PREFIXES:
        if symbol.startswith(prefix) and len(symbol) > len(prefix):
            return replacement + symbol[len(prefix):], reason
    return symbol, None


# --- the check ----------------------------------------------------------------

def check(args, abi, maps):
    for path in args.objects:
        check_machine(path, abi, args.abi)
    glibc_paths = [os.path.join(abi.glibc, name) for name in GLIBC_FILES + (abi.loader,)]
    for path in glibc_paths:
        if not os.path.exists(path):
            raise BadInput("no %s: the glibc of %s (scripts/install-deps.sh all installs it)"
                           % (path, args.abi))
        check_machine(path, abi, "the glibc of %s" % args.abi)
    runtime_paths = runtime_files(abi, args.abi)
    for path in runtime_paths:
        check_machine(path, abi, "the toolchain of %s" % args.abi)
    # Each nm at once: they are most of the time this takes.
    listings = [library_symbols(args.nm, glibc_paths), library_symbols(args.nm, runtime_paths),
                [nm_start(args.nm, args.objects, "--undefined-only", "--extern-only")],
                [nm_start(args.nm, args.objects, "--defined-only", "--extern-only")]]
    glibc, runtime, undefined, defined = (set().union(*(nm_symbols(p) for p in processes))
                                          for processes in listings)
    runtime |= LINKER_SYMBOLS
    imported = undefined - defined

    problems, checked, renamed, dropped, inline, bionic_only, others = [], [], [], [], [], [], []
    for symbol in sorted(imported):
        if symbol in glibc:
            name, reason = bionic_name(symbol)
            if reason is not None and name is None:
                dropped.append(symbol)
                continue
            if reason is not None:
                renamed.append("%s as %s" % (symbol, name))
            shown = symbol if name == symbol else "%s (glibc's %s)" % (name, symbol)
        elif symbol in runtime:
            others.append(symbol)
            continue
        elif symbol in maps:
            name, shown = symbol, symbol
            bionic_only.append(symbol)
        else:
            problems.append("%s: in no library: not glibc's, nor the toolchain's runtime's, nor in "
                            "bionic's maps for %s" % (symbol, abi.arch))
            continue
        if name in INLINE_BELOW and args.level < INLINE_BELOW[name][0]:
            inline.append(name)
            name = INLINE_BELOW[name][1]
            if name is None:
                continue
            shown = "%s (inline %s)" % (name, shown)
        if name not in maps:
            problems.append("%s: in no bionic symbol map for %s" % (shown, abi.arch))
            continue
        level, where = maps[name]
        checked.append((level, name))
        if level > args.level:
            problems.append("%s: API level %d (%s), above %d" % (shown, level, where, args.level))

    prefix = "api-levels: %s at API level %d:" % (args.abi, args.level)
    for problem in problems:
        print("%s %s" % (prefix, problem), file=sys.stderr)
    if problems:
        return 1
    if not checked:
        print("%s no C library symbol imported: nothing was checked" % prefix, file=sys.stderr)
        return 1
    newest = max(checked)

    def listed(what, names):
        return "%d %s%s" % (len(names), what, " (%s)" % ", ".join(names) if names else "")

    print("%s %d C library symbols in bionic's stubs, the newest %s; %s, %s, %s, %s; %d of the "
          "compiler's and the C++ runtime's not checked" % (
              prefix, len(checked),
              "%s from API level %d" % (newest[1], newest[0]) if newest[0] else
              "with no level (all are in every level's stub)",
              listed("under bionic's names", renamed), listed("inline in bionic's headers", inline),
              listed("bionic's own", bionic_only),
              listed("not imported by the Android build", dropped), len(others)))
    return 0


def query(args, maps):
    for symbol in args.query:
        if symbol in maps:
            level, where = maps[symbol]
            print("%s %s %d %s" % (args.abi, symbol, level, where))
        else:
            print("%s %s absent" % (args.abi, symbol))
    return 0


def main():
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--abi", required=True, choices=sorted(ABIS))
    parser.add_argument("--level", type=int)
    kit = os.environ.get("ANDROID_SECCOMP_KIT") or os.path.join(root, "..", "shared",
                                                                 "android-seccomp-kit")
    parser.add_argument("--maps", default=os.path.join(kit, "bionic-symbol-maps-ndk-r25.tar.xz"))
    parser.add_argument("--nm", default="llvm-nm")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--query", nargs="+", metavar="SYMBOL")
    group.add_argument("--print-cxx", action="store_true")
    parser.add_argument("objects", nargs="*")
    args = parser.parse_args()
    abi = ABIS[args.abi]
    if args.print_cxx:
        print("\n".join(abi.cxx))
        return 0
    if bool(args.query) == bool(args.objects):
        parser.error("give objects to check, or --query SYMBOL...")
    if args.level is None:
        args.level = abi.first
    try:
        maps = load_maps(args.maps, abi.arch)
        return query(args, maps) if args.query else check(args, abi, maps)
    except (OSError, BadInput) as e:
        print("api-levels: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
