# Call time against the caller's written memory, from the data file that
# benchmark_table.py --svg writes: one row per size, columns MiB, then the
# median call in ms of, for glibc, the runner's pidfd path, its poll
# fallback, posix_spawn + waitpid, fork + exec + waitpid and Python's
# subprocess.run, and for bionic the runner's two paths, posix_spawn +
# waitpid, posix_spawn with POSIX_SPAWN_USEVFORK and fork + exec + waitpid
# ("?" where a figure was not measured).  One panel per C library, on one
# y range (ymin to ymax); bionic=0 leaves the bionic panel out, python=0 the
# Python line.
#
#   gnuplot -e "data='FILE'; output='FIGURE.svg'; machine='TEXT'; python=1; bionic=1; \
#     ymin=0.1; ymax=1000" benchmark_figure.gp
width = bionic ? 1200 : 800
set terminal svg size width,560 dynamic font "sans,13" background rgb "white"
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
# One colour and point per way of starting the child, in both panels; the
# peers that lie on another line (bionic's posix_spawn on fork + exec, its
# USEVFORK launch on the runner) are dashed over it.
set style line 1 lw 2 pt 7 lc rgb "#1f77b4"
set style line 2 lw 2 pt 5 lc rgb "#17becf"
set style line 3 lw 3 pt 9 lc rgb "#d62728"
set style line 4 lw 2 pt 11 lc rgb "#7f7f7f" dt 2
set style line 5 lw 2 pt 13 lc rgb "#2ca02c"
set style line 6 lw 2 pt 8 lc rgb "#ff7f0e" dt 2
caption = "Successful call of a small static program, median per call\n{/*0.8 ".machine."}"

if (bionic) {
  set multiplot layout 1,2 title caption
  set title "glibc (Debian 12)"
} else {
  set title caption
}
# The runner's lines come first for the key and again last, so that they lie
# on top of the peers that match them.
glibc = 'data using 1:2 with linespoints ls 1 title "runner, pidfd", \
  data using 1:3 with linespoints ls 2 title "runner, poll fallback", \
  data using 1:4 with linespoints ls 3 title "posix\\_spawn + waitpid", \
  data using 1:5 with linespoints ls 4 title "fork + exec + waitpid"'
glibc_top = 'data using 1:2 with linespoints ls 1 notitle, \
  data using 1:3 with linespoints ls 2 notitle'
if (python) {
  plot @glibc, data using 1:6 with linespoints ls 5 title "Python subprocess.run", @glibc_top
} else {
  plot @glibc, @glibc_top
}
if (bionic) {
  set title "bionic (Android 13's libc.a, x86\\_64, API 28, static)"
  plot data using 1:7 with linespoints ls 1 title "runner, pidfd", \
    data using 1:8 with linespoints ls 2 title "runner, poll fallback", \
    data using 1:9 with linespoints ls 3 title "posix\\_spawn + waitpid", \
    data using 1:10 with linespoints ls 6 title "posix\\_spawn, USEVFORK", \
    data using 1:11 with linespoints ls 4 title "fork + exec + waitpid", \
    data using 1:7 with linespoints ls 1 notitle, \
    data using 1:8 with linespoints ls 2 notitle, \
    data using 1:10 with linespoints ls 6 notitle
  unset multiplot
}
