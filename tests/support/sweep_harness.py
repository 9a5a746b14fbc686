"""What the allocation-failure sweeps share: the modes, how far they go, which
host errors they allow for, and the line each prints about a sweep.

A sweep makes allocations fail through _testcapi.set_nomemory, from a chosen
one on ("persistent") or only the chosen one ("single"), and moves the chosen
allocation forward.

No other thread may run in an attempt: _testcapi installs and removes its
hooks without a lock, and a thread that allocates or frees meanwhile (the
one faulthandler.dump_traceback_later starts, for one) can crash the host.
An attempt that forks is timed from its parent instead (finished_attempt).
"""

import os
import re
import select
import signal
import sys

MODES = ["persistent", "single"]
# Where a persistent sweep gives up if no attempt has got through.
PERSISTENT_LIMIT = 3000
# Single failures are swept a little past the point where persistent ones stop.
SINGLE_MARGIN = 16
# Hash randomisation off: the same allocations every run.
SWEEP_ENV = {"PYTHONHASHSEED": "0"}


def finished_attempt(pid: int, timeout: float):
    """The exit status of the forked attempt `pid`, or None if it ran longer
    than `timeout` seconds: it is then stopped with SIGABRT, which shows where
    it spins where faulthandler is enabled, and reaped."""
    handle = os.pidfd_open(pid)
    try:
        ended, _, _ = select.select([handle], [], [], timeout)
    finally:
        os.close(handle)
    if not ended:
        os.kill(pid, signal.SIGABRT)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    return status if ended else None


def forked(work, timeout=None):
    """Runs `work()` in a forked child and returns the child's exit status: what
    `work` returned (0 for None), 70 if it raised.  The child leaves through
    os._exit, so nothing of the parent's runs again there.  With `timeout` the
    child is timed as finished_attempt does, and None means it ran too long."""
    pid = os.fork()
    if pid == 0:
        status = 70
        try:
            status = work() or 0
        finally:
            os._exit(status)
    if timeout is not None:
        return finished_attempt(pid, timeout)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def kind_under_failure(start: int, call, expected) -> str:
    """What `call()` gives with only allocation `start` failing: "right" when it
    returns `expected`, "wrong" for anything else, "memory" for a MemoryError,
    else the exception's repr.  Needs _testcapi."""
    import _testcapi
    _testcapi.set_nomemory(start, start + 1)
    try:
        kind = "right" if call() is expected else "wrong"
    except MemoryError:
        kind = "memory"
    except BaseException as error:
        kind = repr(error)
    _testcapi.remove_mem_hooks()
    return kind


def single_end(persistent_end: int) -> int:
    """Where a single-failure sweep stops, given where the persistent one got through."""
    return persistent_end + SINGLE_MARGIN


def reproduction(mode: str, steps: str) -> str:
    """How to repeat a failed attempt by hand."""
    stop = "0" if mode == "persistent" else "start + 1"
    return (f"reproduce in a fresh process with PYTHONHASHSEED=0: {steps}, with "
            f"_testcapi.set_nomemory(start, {stop}) around it")


# Where a single failure hits an interpreted frame at the wrong point, the
# eval loop of some hosts loses the pending exception; the frame's caller then
# reports one of these.  Plain Python alone shows it there
# (children/sweep_host_lost_exceptions.py), and only there is it allowed for.
# A function object of ours losing an exception would be named "<ostrel ...>".
HOST_LOST_EXCEPTION = re.compile(
    r"error return without exception set"
    r"|<function (?P<function>\S+) at 0x[0-9a-f]+> returned NULL without setting an exception"
)


def host_lost_exception(error_type: str, message: str, host_loses_exceptions: bool,
                        python_functions=None) -> bool:
    """Whether a SystemError is the host losing an exception, as above, on a
    host that loses them in plain Python.

    With `python_functions` only a Python function of those names may be the
    one reported.
    """
    found = (host_loses_exceptions and error_type == "SystemError"
             and HOST_LOST_EXCEPTION.fullmatch(message))
    if not found:
        return False
    return python_functions is None or found["function"] in python_functions


# CPython 3.13.0 to 3.13.5: PyDict_SetDefaultRef reports success when the
# resize of a full dict fails, counting an entry it never stored; the next
# resize copies that junk entry (fixed in 3.13.6).  The host's type creation
# fills type dicts with it, so a single failed allocation inside
# PyType_FromMetaclass can crash the host or leave an exception that is no
# MemoryError.  There, and only inside the host's type creation, a sweep
# allows for it; test_fault_injection shows that the fault is really there.
HOST_DICT_FAULT = (3, 13) <= sys.version_info[:3] < (3, 13, 6)


def summary(mode: str, name: str, attempts: int, outcomes: dict, crashes, **details) -> str:
    """One printed line about one sweep: how many attempts, how they ended, and more."""
    extra = "".join(f", {key.replace('_', ' ')} {value}" for key, value in details.items())
    return f"{mode:10} {name:40} {attempts:4} attempts {outcomes}, crashes {crashes}{extra}"
