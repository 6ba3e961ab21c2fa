# The benchmark's charts: compression ratio against speed, one point per
# encoder, level and thread count. Called by bench/run.sh with data, out,
# classdir, grid, threads, flacname, panels (the classes, "all" first), rows
# and the arrays class[] and heading[] set; the data's columns are class
# ("all" for the whole corpus), series, speed, ratio, label.
#   out:      the whole corpus
#   classdir: chart_CLASS.png, one for each class
#   grid:     all of them, three to a row, the whole corpus first
set datafile separator "\t"
set logscale x
set grid xtics ytics mxtics
set offsets graph 0.1, graph 0.1, graph 0.06, graph 0.06
# The speed axis fits the points, not the next decades: room for the labels.
set autoscale xfix
pick(s) = strcol(1) eq cl && strcol(2) eq s ? $4 : NaN

# One chart of class cl: the four series and a label beside every point.
draw = 'plot data using 3:(pick("tavol1")) with points pt 7 ps psize lc rgb "#1f5fbf" title "Tavol, 1 thread", \
     data using 3:(pick("tavolN")) with points pt 9 ps psize * 1.1 lc rgb "#6fa8ff" title sprintf("Tavol, %s threads", threads), \
     data using 3:(pick("flac1")) with points pt 5 ps psize * 0.95 lc rgb "#c0392b" title sprintf("%s, 1 thread", flacname), \
     data using 3:(pick("flacN")) with points pt 13 ps psize * 1.1 lc rgb "#f39c12" title sprintf("%s, -j %s", flacname, threads), \
     data using 3:(pick("tavol1")):5 with labels left offset char 0.9,0.7 tc rgb "#1f5fbf" notitle, \
     data using 3:(pick("tavolN")):5 with labels left offset char 0.9,-0.7 tc rgb "#6fa8ff" notitle, \
     data using 3:(pick("flac1")):5 with labels right offset char -0.9,0.7 tc rgb "#c0392b" notitle, \
     data using 3:(pick("flacN")):5 with labels right offset char -0.9,-0.7 tc rgb "#f39c12" notitle'

# The whole corpus (out), then each class on a chart of its own
# (classdir/chart_CLASS.png), all alike.
set terminal pngcairo size 1100,720 font "sans,11"
set xlabel "speed (audio seconds per wall second, × real time, log scale)"
set ylabel "compressed size ÷ WAV size"
set key top left box opaque
psize = 1.6
do for [k = 1:panels] {
    cl = class[k]
    set output k == 1 ? out : sprintf("%s/chart_%s.png", classdir, cl)
    set title (k == 1 ? "Whole corpus" : heading[k]) . \
        ": compressed size against speed (further right is faster, lower is smaller)"
    @draw
}

# All of them on one page, three to a row.
set terminal pngcairo size 2100, rows * 660 font "sans,10"
set output grid
set multiplot layout rows, 3 title "Compressed size against speed, class by class (further right is faster, lower is smaller)"
set xlabel "speed (× real time, log scale)"
set ylabel "size ÷ WAV size"
set key top left box opaque font ",9"
psize = 1.2
do for [k = 1:panels] {
    cl = class[k]
    set title heading[k]
    @draw
    unset key
}
unset multiplot
