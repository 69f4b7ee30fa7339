"""Forked children for tests of code that may hang: a deadlock fails its test
rather than hang the run."""

import faulthandler
import gc
import os
import signal
import threading
import time
import traceback
import warnings

from torvane.facade import _PythonStreamLog

CHILD_TIMEOUT = 30.0


def in_child(function):
    """Runs `function` in a forked child: None when it returns, else its traceback,
    or "hung" when it has not finished after CHILD_TIMEOUT seconds (then killed)."""
    read, write = os.pipe()
    with warnings.catch_warnings():
        # The test's own threads, and maybe others': the child runs only `function`.
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        status = 1
        try:
            # Garbage of earlier tests may hold a lock of a thread the fork left behind:
            # its finalizers are not this test's to run. A hang reports where it stuck.
            gc.disable()
            faulthandler.dump_traceback_later(CHILD_TIMEOUT - 5, exit=True, file=write)
            function()
            status = 0
        except BaseException:
            os.write(write, traceback.format_exc().encode())
        finally:
            os._exit(status)
    os.close(write)
    with os.fdopen(read, "rb") as output:
        deadline = time.monotonic() + CHILD_TIMEOUT
        while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return "hung"
            time.sleep(0.01)
        code = os.waitstatus_to_exitcode(ended[1])
        return None if code == 0 else output.read().decode() or f"exit status {code}"


class Holding(_PythonStreamLog):
    """A pure-Python log whose first `waits_in` call ("add_latency" or "reset")
    after `Holding.arm()` waits, within the lock of the object that holds the log,
    until `Holding.release` is set."""

    waits_in = ""
    inside = threading.Event()
    release = threading.Event()

    @classmethod
    def arm(cls, waits_in):
        cls.waits_in, cls.inside, cls.release = waits_in, threading.Event(), threading.Event()

    def _wait(self, name):
        if name == Holding.waits_in and not Holding.inside.is_set():
            Holding.inside.set()
            Holding.release.wait(timeout=CHILD_TIMEOUT)

    def add_latency(self, value):
        self._wait("add_latency")
        super().add_latency(value)

    def reset(self):
        self._wait("reset")
        super().reset()


def forked_while_held(target, waits_in, hold, check):
    """Forks while another thread holds the lock of `target`: that thread runs
    hold(target), which waits in a Holding log of target's, armed to wait in
    `waits_in`; the child runs check(). Returns what in_child returns."""
    Holding.arm(waits_in)
    holder = threading.Thread(target=hold, args=(target,), daemon=True)
    holder.start()
    try:
        assert Holding.inside.wait(timeout=CHILD_TIMEOUT), "the thread never took the lock"
        _until_waiting(Holding.release)
        return in_child(check)
    finally:
        Holding.release.set()
        holder.join(timeout=CHILD_TIMEOUT)


def _until_waiting(event):
    """Returns once a thread waits on `event`: forking while it still runs Python
    code (and allocates) risks allocator locks the sanitizer's runtime does not
    renew in the child."""
    deadline = time.monotonic() + CHILD_TIMEOUT
    while not event._cond._waiters:
        assert time.monotonic() < deadline, "the thread never waited"
        time.sleep(0.001)
