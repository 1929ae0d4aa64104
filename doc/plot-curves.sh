#!/bin/sh
# Draws doc/curves.png from a real run's varnel.d with gnuplot (Debian: gnuplot-nox).
# Usage: doc/plot-curves.sh path/to/varnel
set -eu
if [ $# -ne 1 ]; then
  echo "usage: doc/plot-curves.sh path/to/varnel (draws doc/curves.png with gnuplot)" >&2
  exit 2
fi
command -v gnuplot >/dev/null ||
  { echo "plot-curves.sh: gnuplot is missing: apt-get install --no-install-recommends gnuplot-nox" >&2; exit 1; }
varnel=$(realpath "$1")
out=$(realpath "$(dirname "$0")")/curves.png
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$varnel"
gnuplot <<GNUPLOT
set terminal pngcairo size 900,500 font "Sans,11"
set output "$out"
set title "varnel.d: the two bell curves, 201 points each"
set xlabel "x"
set ylabel "y"
set grid
set key top left
set xrange [-5.5:15.5]
set yrange [0:1.15]
plot "varnel.d" every ::0::200 using 1:2 with linespoints pt 7 ps 0.4 lw 1.5 \
       title "curve A: exp(-x^2)", \
     "varnel.d" every ::201::401 using 1:2 with linespoints pt 7 ps 0.4 lw 1.5 \
       title "curve B: 1.05 exp(-(x-10)^2)"
GNUPLOT
echo "wrote $out"
