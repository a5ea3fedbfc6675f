# Sourced by the steps that run foreign programs through qemu-user.
#
#   binfmt_register NAME RULE
#
# registers RULE (the part of a binfmt_misc rule after ":NAME:") under NAME
# for the length of the calling script, unless a handler of that name is
# already there, and mounts binfmt_misc first if need be.  Handlers it added
# are removed when the script exits.  A step registers its own rather than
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

binfmt_register() {
  local name=$1 rule=$2
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
  [ -e "$binfmt/$name" ] && return 0
  printf '%s' ":$name:$rule" > "$binfmt/register"
  binfmt_added+=("$name")
  trap binfmt_remove_added EXIT
}
