"""Plain reference implementations of what quorvel's native modules compute,
for the tests, the benchmarks and the fuzz harness (not part of the package):

- reference.split: the pandas recipe of the day-record split and the comparison
  of a split_lines result with it;
- reference.eqt: the plain-Python EQT catalogue reader.
"""
