"""The package's waits (the order book's lock, its operations, the answer
queues) against Ctrl-C and fork, each in a program of its own so that the
signals and forks never reach the test runner. threading.Lock and
queue.Queue run the same programs as the reference."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quvo

ROOT = Path(__file__).resolve().parent.parent
RUNS = 30


def run_program(source):
    path = [str(Path(quvo.__file__).parent.parent), str(ROOT)]
    path += [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    # -S: no site module, which may import threading on the main thread
    done = subprocess.run([sys.executable, "-S", "-c", source], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.strip().splitlines()[-1]


# What each program waits on: `hold()` makes the wait wait, `wait()` waits,
# `come()` (from another thread) ends the wait, `taken()` tells whether the
# wait took what came, `reset()` makes all as it was before `hold()`.
BOOK = '''
from quvo.trade.mevark import Mevark
book = Mevark()
lock = book._lock
'''
LOCK = '''
def hold():  # on a thread of its own: the book refuses a wait on the thread that holds it
    holder = threading.Thread(target=lock.acquire)
    holder.start()
    holder.join()
def come():
    lock.release()
def taken():
    return lock.locked()
def reset():
    if lock.locked():
        lock.release()
'''
QUEUE = '''
def hold():
    pass
def come():
    q.put("item")
def taken():
    return q.qsize() != 1
def reset():
    while q.qsize():
        q.get_nowait()
'''
ANSWER_QUEUE = "from quvo.core._linkprobe import AnswerQueue\nq = AnswerQueue()\n" + QUEUE
QUEUE_QUEUE = "import queue\nq = queue.Queue()\n" + QUEUE

WAITS = {
    "threading.Lock acquire()": ("import threading\nlock = threading.Lock()\n" + LOCK,
                                 "lock.acquire()"),
    "book lock acquire()": (BOOK + LOCK, "lock.acquire()"),
    "book lock acquire(True, t)": (BOOK + LOCK, "lock.acquire(True, 20)"),
    "book lock __enter__": (BOOK + LOCK, "lock.__enter__()"),
    "book getseq": (BOOK + LOCK + '''
def taken():
    return lock.locked() or book._order_current_serial != 0
def reset():
    if lock.locked():
        lock.release()
    book._order_current_serial = 0
''', "book.getseq()"),
    "queue.Queue get()": (QUEUE_QUEUE, "q.get()"),
    "answer queue get()": (ANSWER_QUEUE, "q.get()"),
    "answer queue get(timeout=t)": (ANSWER_QUEUE, "q.get(timeout=20)"),
}

# `threading` imported first by a thread other than the main one: before
# 3.13 threading.main_thread() then names that thread, yet the interpreter
# runs signal handlers on the real main thread.
THREADING_IMPORTED_ELSEWHERE = '''
imported = _thread.allocate_lock()
imported.acquire()
def import_threading():
    import threading
    imported.release()
_thread.start_new_thread(import_threading, ())
imported.acquire()
import threading
assert threading.main_thread().ident != MAIN or sys.version_info >= (3, 13)
'''

# Ctrl-C comes while the main thread waits, and what it waits for comes just
# after the interrupt is pending (its C handler has run, as the wake-up fd
# shows): the wait must end by KeyboardInterrupt having taken nothing.
CTRL_C_PROGRAM = '''
import _thread, os, select, signal, sys, time
MAIN = _thread.get_ident()
{imports}
import threading
{setup}
def wait():
    {wait}

read_end, write_end = os.pipe()
os.set_blocking(write_end, False)
signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)
signal.signal(signal.SIGINT, signal.default_int_handler)
# The main thread lets the interpreter's lock go only when it blocks, not
# after a time slice however loaded the machine is.
sys.setswitchinterval(60)

MAIN_NATIVE = threading.get_native_id()

def sleeps_in_the_kernel(native_id):
    with open(f"/proc/self/task/{{native_id}}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "S"

def ctrl_c_then_come(waiting):
    waiting.wait(10)  # the main thread has let the interpreter's lock go: it waits
    deadline = time.monotonic() + 10
    while not sleeps_in_the_kernel(MAIN_NATIVE) and time.monotonic() < deadline:
        pass  # not yet blocked: a signal coming now may pass unseen by threading.Lock's wait
    signal.pthread_kill(MAIN, signal.SIGINT)
    assert select.select([read_end], [], [], 10)[0]
    os.read(read_end, 64)
    come()

failures = []
for run in range({runs}):
    hold()
    waiting = threading.Event()
    presser = threading.Thread(target=ctrl_c_then_come, args=(waiting,))
    presser.start()
    try:
        waiting.set()
        wait()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    presser.join(10)
    if outcome != "interrupted" or taken():
        failures.append((run, outcome, "taken" if taken() else "not taken"))
    reset()
print(failures)
'''


@pytest.mark.timeout(300)
@pytest.mark.parametrize("threading_imported", ["by the main thread", "elsewhere"])
@pytest.mark.parametrize("case", list(WAITS))
def test_ctrl_c_ends_a_wait_having_taken_nothing(case, threading_imported):
    setup, wait = WAITS[case]
    imports = THREADING_IMPORTED_ELSEWHERE if threading_imported == "elsewhere" else ""
    source = CTRL_C_PROGRAM.format(imports=imports, setup=setup, wait=wait, runs=RUNS)
    assert run_program(source) == "[]"


# A thread of the parent waits on the object when the process forks; in the
# child, a thread of its own and then the main thread wait on the same
# object, and the child frees it. Prints the child's end and what the
# parent's waiter got.
FORK_PROGRAM = '''
import gc, os, signal, sys, threading, time
{setup}
EXPECTED = {expected}

def blocked(thread):
    with open(f"/proc/self/task/{{thread.native_id}}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "S"

def waiting(f):
    """f() run on a thread, returned once the thread sleeps in the kernel."""
    got = []
    t = threading.Thread(target=lambda: got.append(f()))
    t.start()
    deadline = time.monotonic() + 10
    seen = 0
    while seen < 3 and time.monotonic() < deadline:
        seen = seen + 1 if blocked(t) else 0
        time.sleep(0.002)
    return t, got

hold()
parent_waiter, parent_got = waiting(wait)
pid = os.fork()
if pid == 0:
    status = 1
    try:
        for round in range(3):  # each waits where the one before left the object
            if round:
                hold()
            child_waiter, child_got = waiting(wait)
            come()
            child_waiter.join(10)
            assert child_got == [EXPECTED], (round, child_got)
        hold()
        threading.Thread(target=come).start()
        assert wait() == EXPECTED
        drop()
        gc.collect()
        status = 0
    finally:
        os._exit(status)
deadline = time.monotonic() + 30
while True:
    ended, status = os.waitpid(pid, os.WNOHANG)
    if ended:
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("child hung")
        sys.exit()
    time.sleep(0.01)
come()
parent_waiter.join(10)
print("child ended", os.WIFEXITED(status) and os.WEXITSTATUS(status), parent_got == [EXPECTED])
'''

FORK_CASES = {
    "book lock": (BOOK + LOCK + '''
def wait():
    got = lock.acquire(True, 5)
    lock.release()
    return got
def drop():
    global book, lock
    del book, lock
''', "True"),
    "answer queue": (ANSWER_QUEUE + '''
def wait():
    return q.get(timeout=5)
def drop():
    global q
    del q
''', '"item"'),
}


@pytest.mark.forks
@pytest.mark.fork_without_exec
@pytest.mark.parametrize("case", list(FORK_CASES))
def test_waits_in_a_forked_child_while_a_thread_of_the_parent_waited(case):
    setup, expected = FORK_CASES[case]
    source = FORK_PROGRAM.format(setup=setup, expected=expected)
    assert run_program(source) == "child ended 0 True"


# A wait on the main thread while the interpreter finalises (in a __del__),
# the first wait of the program: it imports nothing, which would fail there.
AT_EXIT_PROGRAM = '''
import os
{setup}
class WaitsWhenFreed:
    def __del__(self, write=os.write):
        try:
            outcome = repr({wait})
        except Exception as e:
            outcome = type(e).__name__
        write(1, outcome.encode() + b"\\n")

hold()
keep = WaitsWhenFreed()  # freed while the interpreter finalises
'''

AT_EXIT_CASES = {
    "book lock acquire(True, t)": (BOOK + LOCK, "lock.acquire(True, 0.01)", "False"),
    "answer queue get(timeout=t)": (ANSWER_QUEUE, "q.get(timeout=0.01)", "Empty"),
    "queue.Queue get(timeout=t)": (QUEUE_QUEUE, "q.get(timeout=0.01)", "Empty"),
}


@pytest.mark.parametrize("case", list(AT_EXIT_CASES))
def test_a_wait_while_the_interpreter_finalises_imports_nothing(case):
    setup, wait, expected = AT_EXIT_CASES[case]
    source = "import threading\n" + AT_EXIT_PROGRAM.format(setup=setup, wait=wait)
    assert run_program(source) == expected
