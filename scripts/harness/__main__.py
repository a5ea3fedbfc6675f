"""The test harness: what the steps under scripts/ci/ run on each target of
scripts/targets.tsv, where (natively, under qemu-user, on an emulated
machine, in the device root), and whether it passed.

  python3 scripts/harness run TARGET...       build, run and judge every run
                                              of scripts/runs.tsv on each
  python3 scripts/harness prepare TARGET...   only build what the runs need
                                              (a background preparation)
  python3 scripts/harness places [TARGET...]  where this host runs each run,
                                              and why (nothing is built)
  python3 scripts/harness fetch TARGET...     only download what the runs
                                              need from outside (before the
                                              package audit starts)
  python3 scripts/harness preset ABI [LIBC]   the preset of Android's ABI on that C
                                              library (bionic: the NDK's), or
                                              nothing where there is none
  python3 scripts/harness where TARGET NEEDS  where this host runs a run of TARGET
                                              that needs NEEDS: native, qemu-user,
                                              machine or skip, then the detail
  python3 scripts/harness tool NAME ARCH      prints the path of the harness's
                                              static tool (launch, init) for ARCH
  python3 scripts/harness userland TARGET     prints the directory of TARGET's
                                              Android mksh and toybox, built
  python3 scripts/harness with-binfmt ARCH COMMAND...
                                              runs COMMAND with the kernel's
                                              binfmt handler for ARCH's qemu-user
                                              emulator (HARNESS_BINFMT=ARCH)
  python3 scripts/harness skip REASON         says why a step cannot run and
                                              exits with the skip status
  python3 scripts/harness skip-status         prints that status
  python3 scripts/harness targets             the README's table of targets
  python3 scripts/harness check-readme        fails where the README's table
                                              of targets is not that
  python3 scripts/harness write-readme        puts the tables in the README
  python3 scripts/harness properties ABI SDK  the properties a device root of
                                              the ABI and SDK level holds
  python3 scripts/harness device-root DIR USERLAND ABI SDK
                                              fills DIR as the device root
  python3 scripts/harness self-test           the harness's own tables of cases
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import table, verdict  # noqa: E402


def _targets(names):
    known = table.targets()
    chosen = []
    for name in names:
        matched = [t for t in known.values() if name in (t.name, t.klass)]
        if not matched:
            sys.exit("harness: no target or class %r (scripts/targets.tsv)" % name)
        chosen += [t for t in matched if t not in chosen]
    return chosen


def _prepare_quietly(runner, targets):
    with open(os.devnull, "w") as log:
        for target in targets:
            try:
                runner.prepare(target, log)
            except Exception:  # the target's own run builds again, and says why
                pass


def main(argv):
    if not argv:
        sys.exit(__doc__)
    command, arguments = argv[0], argv[1:]
    if command == "skip":
        print("skipped: " + " ".join(arguments))
        return verdict.SKIPPED
    if command == "preset" and 1 <= len(arguments) <= 2:
        libc = arguments[1] if len(arguments) == 2 else "bionic"
        for target in table.targets().values():
            if target.klass == "android" and target.abi == arguments[0] and target.libc == libc:
                print(target.preset)
        return 0
    if command == "where" and len(arguments) == 2:
        from harness import host
        place = host.executor(_targets([arguments[0]])[0], arguments[1], host.probe())
        print(place.kind, place.detail)
        return 0
    if command == "tool" and len(arguments) == 2:
        from harness import tools
        print(tools.tool(arguments[0], arguments[1]))
        return 0
    if command == "userland" and len(arguments) == 1:
        from harness import host, tools
        print(tools.userland(_targets(arguments)[0], host.probe(), sys.stderr))
        return 0
    if command == "with-binfmt" and len(arguments) >= 2:
        import subprocess
        from harness import binfmt
        binfmt.register(arguments[0])
        return subprocess.run(arguments[1:], env=dict(os.environ, HARNESS_BINFMT=arguments[0])).returncode
    if command == "skip-status":
        print(verdict.SKIPPED)
        return 0
    if command in ("targets", "check-readme", "write-readme"):
        from harness import readme
        return readme.main(command)
    if command == "properties" and len(arguments) == 2:
        from harness import device
        print("\n".join(device.properties(arguments[0], int(arguments[1]))))
        return 0
    if command == "device-root" and len(arguments) == 4:
        from harness import device
        device.fill(arguments[0], arguments[1], arguments[2], int(arguments[3]))
        return 0
    if command == "self-test":
        from harness import selftest
        return selftest.main()
    if command == "places":
        from harness import host
        for target in _targets(arguments or list(table.targets())):
            for run in table.runs_of(target, table.runs()):
                print("%-20s %-22s %s" % (target.name, run.name,
                                          host.executor(target, run.needs, host.probe()).describe()))
        return 0
    if command == "fetch" and arguments:
        from harness import runner
        for target in _targets(arguments):
            runner.fetch(target, sys.stdout)
        return 0
    if command in ("run", "prepare") and arguments:
        from harness import runner
        statuses = []
        chosen = _targets(arguments)
        if command == "run" and len(chosen) > 1:
            # The later targets' builds go on while the first one's tests
            # run, which wait for their children much of the time; each
            # run finds its build made (or waits for it, under the build's
            # lock).
            import threading
            ahead = threading.Thread(target=_prepare_quietly, args=(runner, chosen[1:]), daemon=True)
            ahead.start()
        for target in chosen:
            if command == "prepare":
                runner.prepare(target, sys.stdout)
                statuses.append(0)
            else:
                statuses.append(runner.run(target, sys.stdout))
        if 1 in statuses:
            return 1
        if all(s == verdict.SKIPPED for s in statuses) and command == "run":
            # The line the steps' runner takes the reason from.
            reasons = {}
            for name, why in runner.skip_reasons.items():
                reasons.setdefault(why, []).append(name)
            print("skipped: " + "; ".join("%s (%s)" % (why, ", ".join(names))
                                          for why, names in reasons.items()))
            return verdict.SKIPPED
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
