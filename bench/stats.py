#!/usr/bin/env python3
"""Summarises the per-round figures of the bench, one number per line on standard input.

  stats.py median              the median, to three decimals
  stats.py ratio [LINE SIDE]   the median ratio with its spread and 95% interval; given a
                               line and a side (<= or >=), the verdict against it

The interval runs from the k-th smallest to the k-th largest round, for the largest k
whose interval still holds the true median with 95% chance (the 2nd to the 9th of ten
rounds). A verdict is "met" or "not met" only when the interval lies wholly on one side
of the line, and "too close to call" when the line falls inside it, so that one noisy run
cannot flip it.
"""
import math
import statistics
import sys


def median_interval(values):
    """The k-th smallest and k-th largest of the sorted values, as described above."""
    n = len(values)
    below = lambda k: sum(math.comb(n, i) for i in range(k)) / 2**n  # P(fewer than k below)
    k = 1
    while 2 * below(k + 1) <= 0.05:
        k += 1
    return values[k - 1], values[n - k]


def main():
    values = sorted(float(word) for word in sys.stdin.read().split())
    if not values:
        sys.exit("stats.py: no figures on standard input")
    middle = statistics.median(values)
    if sys.argv[1:2] == ["median"]:
        print(f"{middle:.3f}")
        return
    low, high = median_interval(values)
    spread = (f"{middle:.3f} ×; rounds {values[0]:.3f}–{values[-1]:.3f}, "
              f"95% interval {low:.3f}–{high:.3f}")
    if len(sys.argv) < 4:
        print(f"({spread})")
        return
    line, side = float(sys.argv[2]), sys.argv[3]
    if side == "<=":
        verdict = "met" if high <= line else "not met" if low > line else "too close to call"
    else:
        verdict = "met" if low >= line else "not met" if high < line else "too close to call"
    print(f"{verdict} ({spread})")


if __name__ == "__main__":
    main()
