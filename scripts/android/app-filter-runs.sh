# Sourced by scripts/android/bionic-app-filter-run.sh (natively) and
# scripts/android/bionic-run.sh (the emulated machines), with abi set:
# which normal passes of the driver run under which release's app seccomp
# filter, from the ABI's row of scripts/runs.tsv, so that both places run
# the same ones.
#
# app_filter_releases  RELEASE:SDK: the driver's normal pass (and natively
#                      the runner's suites) under the release's filter at
#                      its own SDK level; each must pass.
# app_filter_controls  RELEASE:SDK:EXPECT: the controls.  Under Android
#                      10's filter a pass at SDK 33, which asks for a pidfd,
#                      must be killed by SIGSYS (a filter that let
#                      pidfd_open through would pass it), and the pass at
#                      SDK 29, Android 10's own, must pass; under Android
#                      11's, the pass at SDK 30.
source "$(dirname "${BASH_SOURCE[0]}")/../runs.sh"
read -r -a app_filter_releases <<< "$(run_field "$abi" bionic filters)"
read -r -a app_filter_controls <<< "$(run_field "$abi" bionic controls)"
[ ${#app_filter_releases[@]} -gt 0 ] && [ ${#app_filter_controls[@]} -gt 0 ] ||
  { echo "app-filter-runs: no filters for $abi in scripts/runs.tsv" >&2; exit 1; }
