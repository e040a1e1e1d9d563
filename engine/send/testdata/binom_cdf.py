# Prints "n m q cdf" for every n, m in 0..64 and every loss class's rate: the probability that
# at most m of n + m packets are lost, from scipy.
import sys
from scipy.stats import binom

for q in (20, 40, 80, 120, 150, 250):
    for n in range(65):
        for m in range(65):
            if n + m == 0:
                continue
            sys.stdout.write("%d %d %d %.17g\n" % (n, m, q, binom.cdf(m, n + m, q / 1000.0)))
