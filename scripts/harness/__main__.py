"""The harness's command line as far as the steps use it: `skip REASON`
prints "skipped: REASON" and ends with the skip status, 3."""
import sys

if len(sys.argv) == 3 and sys.argv[1] == "skip":
    print("skipped: %s" % sys.argv[2])
    sys.exit(3)
print("usage: python3 scripts/harness skip REASON", file=sys.stderr)
sys.exit(2)
