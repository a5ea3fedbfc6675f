#!/usr/bin/env bash
# Tests scripts/android/userland-build.sh with this machine's gcc (the
# x86_64 target), in a directory of its own:
#   - a build makes mksh, toybox, env and toybox-commands, static, and
#     mksh's $KSH_VERSION, toybox's commands and the standalone env are
#     what they should be;
#   - a second build with the same inputs is not made again, and one with
#     another compiler command is;
#   - two builds of one OUT at once make it once;
#   - a compiler that links dynamically (a wrapper that drops -static) and
#     a flag with white space are refused, and leave no finished build.
#
#   tests/android/userland-build-test.sh [WORK]
#
# WORK (default a new directory under /tmp) is left behind on failure.
# Exits 1 when a case failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
script=$root/scripts/android/userland-build.sh
work=${1:-$(mktemp -d /tmp/userland-build-test.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
prog=userland-build-test
failed=0
report() {  # report CASE OK WHAT
  if [ "$2" = yes ]; then
    echo "$prog: $1: ok: $3"
  else
    echo "$prog: $1: FAILED: $3"
    failed=1
  fi
}

out=$work/x86_64
ok=yes
bash "$script" build "$out" gcc 2> "$work/first.err" || ok=no
for file in mksh toybox env toybox-commands; do
  [ -s "$out/$file" ] || ok=no
done
if [ "$ok" = yes ]; then
  for program in mksh toybox env; do
    ! readelf -lW "$out/$program" | grep -q INTERP || ok=no
  done
  [ "$("$out/mksh" -c 'echo "$KSH_VERSION"')" = '@(#)MIRBSD KSH R59 2020/10/31' ] || ok=no
  listed=" $(echo $("$out/toybox")) "
  while read -r command; do
    [[ "$listed" == *" $command "* ]] || ok=no
  done < "$out/toybox-commands"
  [ "$(grep -c . "$out/toybox-commands")" -eq 14 ] || ok=no
  # env runs its command whatever its own name: started as "sh", as the
  # runner starts its shell.
  [ "$(exec -a sh "$out/env" -i CHECK=1 "$out/toybox" printf '%s' ok)" = ok ] || ok=no
fi
report build "$ok" "$(tail -n 1 "$work/first.err")"

bash "$script" build "$out" gcc 2> "$work/again.err" || true
grep -q ': up to date (gcc)$' "$work/again.err" && again=yes || again=no
report reuse "$again" "$(tail -n 1 "$work/again.err")"
bash "$script" build "$out" gcc -O1 2> "$work/other.err" && other=yes || other=no
grep -q ': built in .* (gcc -O1):' "$work/other.err" || other=no
report "another command" "$other" "$(tail -n 1 "$work/other.err")"

# Two at once: one builds, the other waits and finds it done.
shared=$work/shared
bash "$script" build "$shared" gcc 2> "$work/one.err" &
first=$!
bash "$script" build "$shared" gcc 2> "$work/two.err" &
second=$!
both=yes
wait "$first" || both=no
wait "$second" || both=no
built=$(cat "$work/one.err" "$work/two.err" | grep -c ': built in ' || true)
fresh=$(cat "$work/one.err" "$work/two.err" | grep -c ': up to date ' || true)
[ "$built" -eq 1 ] && [ "$fresh" -eq 1 ] || both=no
report "two at once" "$both" "$built built, $fresh up to date"

wrapper=$work/dynamic-cc
cat > "$wrapper" <<'WRAPPER'
#!/usr/bin/env bash
arguments=()
for argument in "$@"; do
  case "$argument" in -static|--static) ;; *) arguments+=("$argument") ;; esac
done
exec gcc "${arguments[@]}"
WRAPPER
chmod +x "$wrapper"
refused=yes
bash "$script" build "$work/dynamic" "$wrapper" 2> "$work/dynamic.err" && refused=no
grep -q 'is not static' "$work/dynamic.err" || refused=no
[ ! -e "$work/dynamic/.userland-build" ] && [ ! -e "$work/dynamic/mksh" ] || refused=no
report "dynamic compiler" "$refused" "$(grep -m 1 'not static' "$work/dynamic.err" || tail -n 1 "$work/dynamic.err")"
spaced=yes
bash "$script" build "$work/spaced" gcc '-DX=a b' 2> "$work/spaced.err" && spaced=no
grep -q 'white space' "$work/spaced.err" || spaced=no
report "flag with white space" "$spaced" "$(tail -n 1 "$work/spaced.err")"

[ "$failed" -ne 0 ] || [ $# -gt 0 ] || rm -rf "$work"
exit "$failed"
