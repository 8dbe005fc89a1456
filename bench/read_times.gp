# Time of one read against image size, one line per reader and encoding.
# gnuplot -e "data='octave_times.dat'; out='read_times.png'" read_times.gp
set terminal pngcairo size 1000,650 font ",11"
set output out
set title "Read time in Octave against image size (median per read)"
set xlabel "image size (megapixels, n x n)"
set ylabel "time per read (ms)"
set logscale xy
set grid
set key left top
titles = "readqvk raw16|readqvk rawf32|readqvk packed16|readqvk zlib1 16-bit|readqvk zlib6 16-bit|readqvk zlib1 float|readqvk zlib6 float|fread uint16=>double|fread float32=>double"
title(i) = system(sprintf("echo '%s' | cut -d'|' -f%d", titles, i))
plot for [i=2:10] data using ($1*$1/1e6):(column(i)*1e3) with linespoints lw 2 title title(i-1)
