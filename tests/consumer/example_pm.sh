# The README example's package manager: a list, a failed install, and a
# hang that only the runner's time limit ends.
case $1 in
list) printf 'package:com.example.one\npackage:com.example.two\n' ;;
install) echo "Failure [INSTALL_FAILED_INVALID_URI]" >&2; exit 1 ;;
hang) echo "waiting"; sleep 30 ;;
esac
