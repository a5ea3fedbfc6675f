"""The machine architectures the targets are built for: how the harness
compiles its own static tools for each, runs its programs under qemu-user,
and boots its emulated machine.  A table: one entry an architecture.

  cc           the C compiler of the architecture's static glibc programs: the
               harness's tools (launch, the machine's init), Android's mksh and
               toybox for its glibc targets
  cxx          its C++ compiler, as the glibc preset of the architecture
               compiles (cmake/*.cmake), for objects compiled apart from a
               build: scripts/android/api-levels.py's fixtures
  elf          the ELF class and machine of its programs (e_ident[EI_CLASS],
               e_machine)
  qemu_user    the qemu-user emulator, and the C libraries whose programs it
               runs: qemu-i386 7.2 gives bionic's i386 programs no AT_SYSINFO
               entry to make their system calls through
  binfmt       the kernel's rule for the emulator, after ":NAME:": an ELF
               executable or shared object of the machine; the interpreter
               is Debian's -binfmt-P entry (argv[0] kept) where there is one,
               F opens it now so that the rule works in any mount namespace
  machine      the emulated machine: qemu-system and its options, Debian's
               kernel flavour and architecture, the console device
"""

ELF32 = r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00"
ELF64 = r"\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00"
MASK = r"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"

ARCHES = {
    "x86_64": {
        "cc": ["gcc"],
        "cxx": ["g++"],
        "elf": (2, 62),
        "qemu_user": None,
        "binfmt": None,
        "machine": None,
    },
    "i386": {
        "cc": ["gcc", "-m32"],
        "cxx": ["g++", "-m32"],
        "elf": (1, 3),
        "qemu_user": ("qemu-i386-static", ("glibc",)),
        "binfmt": "M::" + ELF32 + r"\x03\x00:"
                  r"\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
                  ":/usr/bin/qemu-i386-static:F",
        "machine": {
            # The emulator's own translation: a nested KVM, where one is
            # offered, cannot be relied on.  bionic's x86 C library uses
            # SSE4.1, which qemu's default 32-bit processor lacks; a Nehalem
            # has it.  Its 64-bit features are not asked for.
            "qemu": ["qemu-system-i386", "-M", "pc", "-accel", "tcg",
                     "-cpu", "Nehalem,-lm,-syscall"],
            "deb_arch": "i386", "flavour": "686", "console": "ttyS0",
        },
    },
    "armv7": {
        "cc": ["clang", "--target=arm-linux-gnueabihf", "-march=armv7-a", "-mfpu=vfpv3-d16",
               "-mfloat-abi=hard", "-fuse-ld=lld"],
        "cxx": ["clang++", "--target=arm-linux-gnueabihf", "-march=armv7-a", "-mfpu=vfpv3-d16",
                "-mfloat-abi=hard"],
        "elf": (1, 40),
        "qemu_user": ("qemu-arm-static", ("glibc", "bionic")),
        "binfmt": "M::" + ELF32 + r"\x28\x00:" + MASK + ":/usr/libexec/qemu-binfmt/arm-binfmt-P:PF",
        "machine": {
            "qemu": ["qemu-system-arm", "-M", "virt"],
            "deb_arch": "armhf", "flavour": "armmp", "console": "ttyAMA0",
        },
    },
    "aarch64": {
        "cc": ["clang", "--target=aarch64-linux-gnu", "-fuse-ld=lld"],
        "cxx": ["clang++", "--target=aarch64-linux-gnu"],
        "elf": (2, 183),
        "qemu_user": ("qemu-aarch64-static", ("glibc", "bionic")),
        "binfmt": "M::" + ELF64 + r"\xb7\x00:" + MASK + ":/usr/libexec/qemu-binfmt/aarch64-binfmt-P:PF",
        "machine": {
            "qemu": ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a53"],
            "deb_arch": "arm64", "flavour": "arm64", "console": "ttyAMA0",
        },
    },
}
