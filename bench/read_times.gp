# Time of one read against image size, one line per reader and encoding.
# gnuplot -e "data='octave_times.dat'; out='read_times.png'" read_times.gp
set terminal pngcairo size 1000,650 font ",11"
set output out
set title "Read time in Octave against image size (median per read)"
set xlabel "image size (megapixels, n x n)"
set ylabel "time per read (ms)"
set logscale xy
set xrange [0.2:25]
set grid
set key right bottom
# readqvk in colour, Octave's fread in black and greys, dashed; zeros(n,n),
# the host's floor, dotted.  The columns are those octave_bench writes.
set linetype 1 lc rgb "#1f77b4" lw 2 pt 7
set linetype 2 lc rgb "#ff7f0e" lw 2 pt 7
set linetype 3 lc rgb "#2ca02c" lw 2 pt 5
set linetype 4 lc rgb "#d62728" lw 2 pt 9
set linetype 5 lc rgb "#9467bd" lw 2 pt 9
set linetype 6 lc rgb "#8c564b" lw 2 pt 11
set linetype 7 lc rgb "#e377c2" lw 2 pt 11
set linetype 8 lc rgb "black" lw 2 dt 2 pt 6
set linetype 9 lc rgb "#7f7f7f" lw 2 dt 2 pt 6
set linetype 10 lc rgb "#bbbbbb" lw 2 dt 2 pt 4
set linetype 11 lc rgb "black" lw 2 dt 3 pt 1
titles = "readqvk raw 16-bit|readqvk raw float|readqvk packed 16-bit|readqvk zlib6 16-bit|readqvk zlib6 float|readqvk zlib1 16-bit|readqvk zlib1 float|fread uint16=>double (raw 16-bit)|fread float32=>double (raw float)|fread uint16=>uint16 (raw 16-bit)|zeros(n,n)"
title(i) = system(sprintf("echo '%s' | cut -d'|' -f%d", titles, i))
plot for [i=2:12] data using ($1*$1/1e6):(column(i)*1e3) with linespoints lt (i-1) title title(i-1)
