# Call time against the caller's written memory, from the data file that
# benchmark_table.py --svg writes: one row per size, columns MiB, then the
# median call in ms of the runner's pidfd path, its poll fallback,
# posix_spawn + waitpid, fork + exec + waitpid and Python's subprocess.run
# ("?" where a figure was not measured).  python=0 leaves the last line out
# when the Python peer did not run.
#
#   gnuplot -e "data='FILE'; output='FIGURE.svg'; machine='TEXT'; python=1" \
#     benchmark_figure.gp
set terminal svg size 800,480 dynamic font "sans,13" background rgb "white"
set output output
set datafile missing "?"
set title "Successful call of a small static program, median per call\n{/*0.8 ".machine."}"
set xlabel "caller's written memory (MiB)"
set ylabel "call time, median (ms)"
set logscale y
set format y "%g"
set grid ytics mytics xtics
# Between the fork + exec line, high on the right, and the others, low.
set key right center box opaque
set offsets graph 0.04, graph 0.04, 0, 0
set autoscale xfix
set xtics 1024
set mxtics 4
peers = 'data using 1:2 with linespoints lw 2 pt 7 title "runner, pidfd", \
  data using 1:3 with linespoints lw 2 pt 5 title "runner, poll fallback", \
  data using 1:4 with linespoints lw 2 pt 9 title "posix\\_spawn + waitpid", \
  data using 1:5 with linespoints lw 2 pt 11 title "fork + exec + waitpid"'
if (python) {
  plot @peers, data using 1:6 with linespoints lw 2 pt 13 title "Python subprocess.run"
} else {
  plot @peers
}
