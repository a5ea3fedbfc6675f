# Sourced by scripts/android/bionic-app-filter-run.sh (natively) and
# scripts/android/bionic-run.sh (the emulated machines): which normal passes
# of the driver run under which release's app seccomp filter, so that both
# places run the same ones.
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
app_filter_releases=(13:33 14:34 15:35)
app_filter_controls=(10:33:sigsys 10:29:pass 11:30:pass)
