"""The memory of the running process, as the benchmarks measure it: resident
pages from /proc, and the heap's free memory handed back first so that what
remains is what the process holds."""

import ctypes
import gc
import os

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes():
    """Resident bytes of this process now."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def peak_rss_bytes():
    """The most resident bytes this process has held (VmHWM)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def settle():
    """Collects Python's garbage and hands the C heap's free memory back to
    the system (malloc_trim), so that the next rss_bytes() counts only what
    is held."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
