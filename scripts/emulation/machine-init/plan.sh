# The plan of an emulated machine: what its init (init.c) runs, under
# busybox sh, once /dev and /proc are mounted.  scripts/harness/machine.py
# packs it as /plan.sh, with /machine/jobs, one job a line:
#
#   NAME FLAGS LAUNCH-ARGUMENT...
#
# FLAGS are comma-separated (or "-"): bg, the job runs in the background of
# the others, started first and waited for at the end (the production mode's
# minute of waiting); limit=DRIVER with limiter=PROGRAM, the driver's
# scenario limit is measured first by PROGRAM (its build's
# business_uid_holder_scenario_limit) and given to the job as
# VORLANE_PROCESS_TEST_TIMEOUT_MS; mkdir=DIR, DIR is made first, empty.
# Each job is started by /machine/launch with the words after FLAGS (shell
# words, quoted), and its output, status and report go to /results/NAME.*.
# The plan judges nothing: the host reads /results, sent back as
# /machine/protocol says, and judges every job as it judges a native one.
set -u

# Busybox gives every tool a script calls; dash (/bin/sh) and mksh, packed
# beside it, keep their own names.
/bin/busybox mkdir -p /usr/bin /usr/sbin /sbin
for applet in $(/bin/busybox --list-full); do
  [ -e "/$applet" ] || /bin/busybox ln -s /bin/busybox "/$applet"
done
. /machine/protocol
# Only the kernel's emergencies on the console from now on, so that nothing
# falls into the middle of the results.
dmesg -n 1

echo "machine: $(uname -m), kernel $(uname -r), $(grep -c '^processor' /proc/cpuinfo) processors"
mkdir -p /results

# The emulator translates guest code on first use, which makes a program's
# first run several times slower than any later one: each driver runs once
# as a fixture before anything is measured or run.
warmed=" "
warm_up() {
  case "$warmed" in *" $1 "*) return ;; esac
  "$1" /fixture/success > /dev/null 2>&1
  warmed="$warmed$1 "
}

# run_job NAME FLAGS WORD...
run_job() {
  name=$1 flags=$2
  shift 2
  extra= driver= limiter=
  for flag in $(echo "$flags" | tr , ' '); do
    case "$flag" in
      limit=*) driver=${flag#limit=} ;;
      limiter=*) limiter=${flag#limiter=} ;;
      mkdir=*) rm -rf "${flag#mkdir=}"; mkdir -p "${flag#mkdir=}" ;;
    esac
  done
  if [ -n "$driver" ]; then
    warm_up "$driver"
    limit=$("$limiter" "$driver" 2> "/results/$name.limit-err")
    echo "$limit" > "/results/$name.limit"
    extra="--env VORLANE_PROCESS_TEST_TIMEOUT_MS=$limit"
  fi
  echo "machine: job $name"
  # shellcheck disable=SC2086  # extra is words
  /machine/launch --status "/results/$name.status" --out "/results/$name.out" \
    --err "/results/$name.err" $extra "$@"
  echo "machine: job $name ended: $(head -n 1 "/results/$name.status" 2>/dev/null)"
}

background=
while read -r name flags words; do
  case ",$flags," in
    *,bg,*)
      eval "set -- $words"
      (run_job "$name" "$flags" "$@") &
      background="$background $!" ;;
  esac
done < /machine/jobs
while read -r name flags words; do
  case ",$flags," in
    *,bg,*) ;;
    *) eval "set -- $words"; run_job "$name" "$flags" "$@" ;;
  esac
done < /machine/jobs
for pid in $background; do wait "$pid"; done

# The device root's GoogleTest reports, which its programs wrote inside it.
[ ! -d /machine/device/data/local/tmp/results ] ||
  cp /machine/device/data/local/tmp/results/* /results/ 2>/dev/null
dmesg > /results/kernel.log
tar -C /results -czf /tmp/results.tar.gz .
echo "$results_begin"
base64 < /tmp/results.tar.gz
echo "$results_digest $(sha256sum < /tmp/results.tar.gz | cut -d ' ' -f 1)"
echo "$results_end"
exit 0
