# Plots a soak run's samples (soak_sampler.py's CSV) into one PNG.
#   gnuplot -e "csv='samples.csv'; out='soak.png'; warmup=60" soak_plot.gp
set datafile separator ","
set terminal pngcairo size 1400,1000 font ",10" noenhanced
set output out
set key autotitle columnhead top left
set grid
set xlabel "seconds"
set arrow 1 from warmup, graph 0 to warmup, graph 1 nohead dashtype 2 linecolor rgb "#888888"
set multiplot layout 2,2 title "cvchat soak: demo host with a capture and a viewer"

set title "resident memory"
set ylabel "MB"
plot csv using 1:($2/1024) with lines linewidth 2 title "RSS"

set title "descriptors and threads"
set ylabel "count"
plot csv using 1:3 with lines linewidth 2 title "open fds", \
     csv using 1:4 with lines linewidth 2 title "threads"

set title "live EGL and GL objects"
set ylabel "count"
set yrange [-0.2:*]
plot for [c=5:13] csv using 1:c with steps linewidth 2
set yrange [*:*]

set title "frames (client library counters, per sample)"
set ylabel "received, frames/s"
set y2label "sent, frames/s"
set y2tics
old_r = NaN
old_s = NaN
delta_r(x) = (d_r = x - old_r, old_r = x, d_r)
delta_s(x) = (d_s = x - old_s, old_s = x, d_s)
plot csv using 1:(delta_r($14)) with lines title "received from the plugin", \
     csv using 1:(delta_s($15)) axes x1y2 with lines title "sent to the viewer (right axis)"
unset multiplot
