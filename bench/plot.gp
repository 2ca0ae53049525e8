# SPDX-License-Identifier: MIT
# Draws time per address against table size from the sweep's data (bench/run.sh passes
# datafile and outfile with -e).
set terminal pngcairo size 900,560 font "sans,11"
set output outfile
set title "quarnel: time per resolved address against map size (200,000 random addresses)"
set xlabel "line records in the map (a quarter as many routines)"
set ylabel "time per address, ns (run minus header-only run)"
set logscale x
set format x "10^{%T}"
set xrange [500:20000000]
set yrange [0:*]
set grid xtics ytics mxtics
set key top left
plot datafile using 1:2:3:4 with yerrorlines lw 2 pt 7 title "quarnel (median, quartiles)", \
     datafile using 1:5 with lines lw 2 dt 2 title "floor: the same lines, one write(2) each"
