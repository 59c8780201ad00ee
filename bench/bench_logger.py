"""What one log line costs its caller: BackgroundLogger against
logging.FileHandler and against no logging at all.

Run from the repository root, with quvo built or installed:

    python bench/bench_logger.py [--rounds 7]

A loop does a fixed amount of other work (a calibrated Python loop of about
1, 25 or 100 microseconds) and then logs one line, the way the clients log a
few lines per order, reply or link event. For each spacing three loops run
in turns: no logging, `BackgroundLogger.log`, and a `logging.Logger` with a
`logging.FileHandler` (time-stamped lines too). Each log call is timed on
its own (a pair of perf_counter_ns readings, the same pair around nothing in
the loop without logging). Per line:

- caller wall, in the call: the time inside the log calls, less the empty
  pair. Waiting for a CPU rarely falls in so short a span, so this holds on
  a busy machine;
- caller wall, whole loop: the loop's wall time less the loop without
  logging (also what the call costs the work around it, such as cache
  misses; on a busy machine its noise is larger than the figure itself at
  the sparse spacings);
- CPU in all: the caller's time in the call plus the CPU time of every other
  thread of the process (the writer thread and its writes, up to the end of
  `close()`), less the same for the loop without logging.

Making the logger (and its thread) is left out; closing it counts in the CPU
figure. Each figure is the best of ROUNDS rounds (the loops take turns, so a
burst of load from other processes does not decide the comparison).
"""
import argparse
import logging
import os
import resource
import sys
import tempfile
import time

from quvo.core.logger import BackgroundLogger

LINE = "kovrin -order 1234567 TXFL6 B 1 @17250.5 -sent"
clock = time.perf_counter_ns


def process_cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def work(n):
    for _ in range(n):
        pass


def calibrate(micros):
    """Iterations of `work` that take about `micros` microseconds."""
    n = 1000
    while True:
        t0 = time.perf_counter()
        for _ in range(200):
            work(n)
        took = (time.perf_counter() - t0) / 200
        if took > 20e-6:
            return max(1, round(n * micros * 1e-6 / took))
        n *= 2


def timed_loop(log, n_work, lines):
    """(loop wall s, wall s inside the log calls)."""
    in_call = 0
    t0 = time.perf_counter()
    for _ in range(lines):
        work(n_work)
        t = clock()
        log(LINE)
        in_call += clock() - t
    return time.perf_counter() - t0, in_call * 1e-9


def other_threads_cpu(run):
    """Run `run()`; its result and the CPU time of the process's other threads."""
    p0, t0 = process_cpu(), time.thread_time()
    result = run()
    return result, (process_cpu() - p0) - (time.thread_time() - t0)


def run_none(folder, n_work, lines):
    (wall, in_call), others = other_threads_cpu(lambda: timed_loop(lambda _: None, n_work, lines))
    return wall, in_call, others


def run_background(folder, n_work, lines):
    logger = BackgroundLogger(folder, log_file_name="bg.txt")

    def run():
        result = timed_loop(logger.log, n_work, lines)
        logger.close()
        return result

    (wall, in_call), others = other_threads_cpu(run)
    os.remove(os.path.join(folder, "bg.txt"))
    return wall, in_call, others


def run_file_handler(folder, n_work, lines):
    path = os.path.join(folder, "fh.txt")
    handler = logging.FileHandler(path, encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(asctime)s %(message)s"))
    logger = logging.getLogger("bench_logger")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)

    def run():
        result = timed_loop(logger.info, n_work, lines)
        handler.close()
        return result

    (wall, in_call), others = other_threads_cpu(run)
    logger.removeHandler(handler)
    os.remove(path)
    return wall, in_call, others


WAYS = [("no logging", run_none), ("BackgroundLogger", run_background),
        ("logging.FileHandler", run_file_handler)]


def measure(folder, micros, rounds):
    n_work = calibrate(micros)
    lines = min(max(10_000, int(0.25 / (micros * 1e-6))), 250_000)
    best = {name: [float("inf")] * 3 for name, _ in WAYS}
    for _ in range(rounds):
        for name, way in WAYS:
            best[name] = [min(a, b) for a, b in zip(best[name], way(folder, n_work, lines))]
    base_wall, base_in_call, base_others = best["no logging"]
    per_line = {}
    for name, _ in WAYS[1:]:
        wall, in_call, others = best[name]
        in_call_us = (in_call - base_in_call) / lines * 1e6
        loop_us = (wall - base_wall) / lines * 1e6
        cpu_us = in_call_us + (others - base_others) / lines * 1e6
        per_line[name] = (in_call_us, loop_us, cpu_us)
    return lines, base_wall / lines * 1e6, per_line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--spacing", type=float, nargs="*", default=[1, 25, 100],
                        help="microseconds of other work between two lines")
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs, load average "
          f"{os.getloadavg()[0]:.1f}; best of {args.rounds} rounds")
    print(f"{'':>8} {'':>7} {'':<20} {'caller wall us/line':^21} {'CPU us/line':>12}")
    print(f"{'spacing':>8} {'lines':>7} {'way':<20} {'in call':>10} {'loop':>10} {'in all':>12}")
    with tempfile.TemporaryDirectory() as folder:
        for micros in args.spacing:
            lines, base, per_line = measure(folder, micros, args.rounds)
            for name, (in_call, loop, cpu) in per_line.items():
                print(f"{micros:>6g}us {lines:>7} {name:<20} {in_call:>10.3f} {loop:>10.3f} "
                      f"{cpu:>12.3f}")
            print(f"{'':>8} {'':>7} (a loop step without logging: {base:.2f} us)")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
