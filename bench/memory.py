"""Time and resident memory of one call, for the benchmarks (Linux /proc)."""
import gc
import time


def status_kib(key):
    """A memory figure of this process from /proc/self/status (VmRSS, VmHWM), in KiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def measure_call(fn):
    """(seconds, resident set before the call, its peak during the call), the
    memory in KiB. The result of fn is dropped after the peak is read."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak restarts from the current resident set
    except OSError:
        pass
    base = status_kib("VmRSS")
    t0 = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - t0
    peak = status_kib("VmHWM")
    del result
    gc.collect()
    return seconds, base, peak
