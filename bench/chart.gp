# The benchmark's chart: compression ratio against speed, one point per
# encoder, level and thread count. Called by bench/run.sh with data, out,
# threads and flacname set; the data's columns are series, speed, ratio, label.
set terminal pngcairo size 1100,720 font "sans,11"
set output out
set title "Whole corpus: compressed size against speed (further right is faster, lower is smaller)"
set xlabel "speed (audio seconds per wall second, × real time, log scale)"
set ylabel "compressed size ÷ WAV size"
set logscale x
set grid xtics ytics mxtics
set key top left box opaque
set datafile separator "\t"
set offsets graph 0.06, graph 0.06, graph 0.06, graph 0.06
pick(s) = strcol(1) eq s ? $3 : NaN
plot data using 2:(pick("tavol1")) with points pt 7 ps 1.6 lc rgb "#1f5fbf" title "Tavol, 1 thread", \
     data using 2:(pick("tavolN")) with points pt 9 ps 1.8 lc rgb "#6fa8ff" title sprintf("Tavol, %s threads", threads), \
     data using 2:(pick("flac1")) with points pt 5 ps 1.5 lc rgb "#c0392b" title sprintf("%s, 1 thread", flacname), \
     data using 2:(pick("flacN")) with points pt 13 ps 1.8 lc rgb "#f39c12" title sprintf("%s, -j %s", flacname, threads), \
     data using 2:(pick("tavol1")):4 with labels left offset char 0.9,0.7 tc rgb "#1f5fbf" notitle, \
     data using 2:(pick("tavolN")):4 with labels left offset char 0.9,-0.7 tc rgb "#6fa8ff" notitle, \
     data using 2:(pick("flac1")):4 with labels right offset char -0.9,0.7 tc rgb "#c0392b" notitle, \
     data using 2:(pick("flacN")):4 with labels right offset char -0.9,-0.7 tc rgb "#f39c12" notitle
