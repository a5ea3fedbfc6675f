# Call time against the caller's written memory, from the data file that
# benchmark_table.py --svg writes: one row per size, columns MiB, then the
# median call in ms of the runner's pidfd path, its poll fallback,
# posix_spawn + waitpid, fork + exec + waitpid and Python's subprocess.run
# ("?" where a figure was not measured), on a logarithmic y range from ymin
# to ymax; python=0 leaves the Python line out.
#
#   gnuplot -e "data='FILE'; output='FIGURE.svg'; machine='TEXT'; python=1; \
#     ymin=0.1; ymax=1000" benchmark_figure.gp
set terminal svg size 800,560 dynamic font "sans,13" background rgb "white"
set output output
set datafile missing "?"
set xlabel "caller's written memory (MiB)"
set ylabel "call time, median (ms)"
set logscale y
set yrange [ymin:ymax]
set format y "%g"
set grid ytics mytics xtics
# Below the panel: the lines cross most of it.
set key below box maxrows 3 font ",11"
set bmargin 8
set offsets graph 0.04, graph 0.04, 0, 0
set autoscale xfix
set xtics 1024
set mxtics 4
# One colour and point per way of starting the child.
set style line 1 lw 2 pt 7 lc rgb "#1f77b4"
set style line 2 lw 2 pt 5 lc rgb "#17becf"
set style line 3 lw 3 pt 9 lc rgb "#d62728"
set style line 4 lw 2 pt 11 lc rgb "#7f7f7f" dt 2
set style line 5 lw 2 pt 13 lc rgb "#2ca02c"
set title "Successful call of a small static program, median per call, glibc\n{/*0.8 ".machine."}"

# The runner's lines come first for the key and again last, so that they lie
# on top of posix_spawn's, which they match.
lines = 'data using 1:2 with linespoints ls 1 title "runner, pidfd", \
  data using 1:3 with linespoints ls 2 title "runner, poll fallback", \
  data using 1:4 with linespoints ls 3 title "posix\\_spawn + waitpid", \
  data using 1:5 with linespoints ls 4 title "fork + exec + waitpid"'
top = 'data using 1:2 with linespoints ls 1 notitle, \
  data using 1:3 with linespoints ls 2 notitle'
if (python) {
  plot @lines, data using 1:6 with linespoints ls 5 title "Python subprocess.run", @top
} else {
  plot @lines, @top
}
