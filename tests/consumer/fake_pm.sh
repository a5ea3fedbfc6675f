# Stands in for the package manager: prints its arguments, then exits with
# the status its first argument names.
echo "pm $*"
exit "$1"
