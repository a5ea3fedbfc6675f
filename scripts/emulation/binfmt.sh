# Sourced by the steps that run foreign programs through qemu-user.
#
#   binfmt_register NAME RULE
#
# registers RULE (the part of a binfmt_misc rule after ":NAME:") under NAME
# for the length of the calling script, unless a handler of that name is
# already there, and mounts binfmt_misc first if need be.  Handlers it added
# are removed when the script exits.  NAME is made the checkout's own (a
# checksum of its path follows it): the handlers are the whole machine's,
# and a test command running in another checkout at the same time must not
# find its handler removed under it when this one's script ends.  A step registers its own rather than
# relying on the one qemu-user-static's package may set up: that one exists
# only where the package's install scripts ran binfmt-support's import, which
# they skip in a container and which depends on the order the packages were
# configured in.
binfmt=/proc/sys/fs/binfmt_misc
binfmt_added=()

binfmt_remove_added() {
  local name
  for name in "${binfmt_added[@]}"; do
    if [ -e "$binfmt/$name" ]; then echo -1 > "$binfmt/$name" || true; fi
  done
}

binfmt_checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd | cksum | cut -d ' ' -f 1)
binfmt_register() {
  local name=$1-$binfmt_checkout rule=$2
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
  [ -e "$binfmt/$name" ] && return 0
  printf '%s' ":$name:$rule" > "$binfmt/register"
  binfmt_added+=("$name")
  trap binfmt_remove_added EXIT
}

#   binfmt_register_arch ARCH
#
# registers qemu-user for the programs of ARCH (i386, armv7 or aarch64)
# unless the kernel already runs them.  The magic and mask match an ELF
# executable or shared object of that machine.  armv7 and aarch64 use
# Debian's -binfmt-P entry points, which expect argv[0] kept (P); F opens
# the interpreter now, so the handler works in any mount namespace.
binfmt_register_arch() {
  local elf32='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00'
  local elf64='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00'
  local mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  case "$1" in
    i386) binfmt_register qemu-i386-ci "M::${elf32}\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F" ;;
    armv7) binfmt_register qemu-arm-ci "M::${elf32}\x28\x00:${mask}:/usr/libexec/qemu-binfmt/arm-binfmt-P:PF" ;;
    aarch64) binfmt_register qemu-aarch64-ci "M::${elf64}\xb7\x00:${mask}:/usr/libexec/qemu-binfmt/aarch64-binfmt-P:PF" ;;
    *) echo "binfmt: no rule for '$1'" >&2; return 1 ;;
  esac
}

#   i386_native
#
# succeeds where this kernel runs i386 programs itself, and they may make
# themselves a child subreaper, as the driver does: a kernel built without
# 32-bit x86 support refuses them (exec fails with ENOEXEC), and qemu-i386
# behind a binfmt handler that someone else registered refuses a subreaper.
# The probe is static, so that it needs no 32-bit C library at run time.
# I386_EMULATED=1 answers no on any kernel.
i386_native() {
  [ "${I386_EMULATED:-0}" != 1 ] || return 1
  local probe status=0
  probe=$(mktemp)
  printf '#include <sys/prctl.h>\nint main(void) { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? 0 : 1; }\n' |
    gcc -m32 -static -x c - -o "$probe" 2>/dev/null && "$probe" 2>/dev/null || status=1
  rm -f "$probe"
  return "$status"
}
