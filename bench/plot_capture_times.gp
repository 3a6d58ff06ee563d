# Distribution of per-frame times: the plugin's capture against the raw
# read-back and memcpy limits, as cumulative fractions.
# Usage: gnuplot -e "data='samples.dat'; out='plot.png'; title_note='...'" plot_capture_times.gp
if (!exists("data")) data = 'samples.dat'
if (!exists("out")) out = 'capture_times.png'
if (!exists("title_note")) title_note = ''
set terminal pngcairo size 1000,620 font ",11" noenhanced
set output out
set title "Per-frame time, 1280x960 RGBA8 ".title_note
set xlabel "time per frame (ms, log scale)"
set ylabel "fraction of frames at or below"
set logscale x
set grid xtics ytics mxtics
set key bottom right
set yrange [0:1.02]
plot data index 0 using 1:2 with steps lw 2 title "plugin capture (push_frame to push_frame)", \
     data index 1 using 1:2 with steps lw 2 title "raw bind + glReadPixels", \
     data index 2 using 1:2 with steps lw 2 title "memcpy 4,915,200 B"
