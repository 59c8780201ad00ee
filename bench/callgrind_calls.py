"""Instructions per call of a few native methods, counted with callgrind.

Each operation runs in its own process under `valgrind --tool=callgrind`,
once with COUNT calls and once with COUNT + EXTRA calls after the same
set-up and warm-up; the difference of the two totals divided by EXTRA is
what one more call costs (the interpreter's loop and call included: the
`loop` row is the empty loop alone). Instruction counts do not depend on
the machine's load, so builds can be compared one after the other.

    python bench/callgrind_calls.py [--count 2000] [--extra 2000] [--ops OP ...]
        [--tree DIR ...] [--label NAME ...]

Each --tree is a work tree whose `src/` holds a built package (tools/dev-build),
used through PYTHONPATH; without one, the package the interpreter imports is
measured. The table has one column per tree, in the order given.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# name -> (set-up, the statements of one call), run in a function's loop.
OPS = {
    "loop": ("", "pass"),
    "acquire+release": (
        "from quvo.trade.mevark import Mevark\n"
        "lock = Mevark()._lock",
        "lock.acquire(); lock.release()"),
    "getseq": (
        "from quvo.trade.mevark import Mevark\n"
        "book = Mevark()",
        "book.getseq()"),
    "getseq, subclass": (
        "from quvo.trade.mevark import Mevark\n"
        "class Book(Mevark): pass\n"
        "book = Book()",
        "book.getseq()"),
    "put+get": (
        "from quvo.quote.lomira import _AnswerQueue\n"
        "queue = _AnswerQueue()",
        "queue.put(1); queue.get()"),
    "qsize": (
        "from quvo.quote.lomira import _AnswerQueue\n"
        "queue = _AnswerQueue()",
        "queue.qsize()"),
    "qsize, subclass": (
        "from quvo.quote.lomira import _AnswerQueue\n"
        "class Queue(_AnswerQueue): pass\n"
        "queue = Queue()",
        "queue.qsize()"),
}

WARM_UP = 200  # calls before the counted ones: lazy set-up, the interpreter's specialising


def worker(op, count):
    setup, call = OPS[op]
    body = "\n".join("        " + line for line in call.split("; "))
    source = f"{setup}\ndef run(n):\n    for _ in range(n):\n{body}\n"
    scope = {}
    exec(compile(source, f"<{op}>", "exec"), scope)
    import gc
    gc.collect()
    gc.disable()
    scope["run"](WARM_UP)
    scope["run"](count)


def instructions(op, count, env):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
             sys.executable, os.path.abspath(__file__), "--run", op, str(count)],
            env=env, capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        raise SystemExit(f"{op} x {count} failed:\n{run.stderr[-2000:]}")
    found = re.search(r"Collected : (\d+)", run.stderr)
    if not found:
        raise SystemExit(f"no instruction count for {op}:\n{run.stderr[-2000:]}")
    return int(found.group(1))


def per_call(op, count, extra, env):
    return (instructions(op, count + extra, env) - instructions(op, count, env)) / extra


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--extra", type=int, default=2000)
    parser.add_argument("--ops", nargs="+", choices=list(OPS), default=list(OPS))
    parser.add_argument("--tree", action="append", default=[])
    parser.add_argument("--label", action="append", default=[])
    parser.add_argument("--run", nargs=2, metavar=("OP", "COUNT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        worker(args.run[0], int(args.run[1]))
        return
    trees = args.tree or [None]
    labels = args.label + [os.path.basename(os.path.abspath(t)) if t else "installed"
                           for t in trees[len(args.label):]]
    envs = []
    for tree in trees:
        env = dict(os.environ, PYTHONHASHSEED="0")
        if tree:
            env["PYTHONPATH"] = os.path.join(os.path.abspath(tree), "src")
        else:
            env.pop("PYTHONPATH", None)
        envs.append(env)
    print(f"Python {sys.version.split()[0]}, instructions per call "
          f"({args.count} then {args.count + args.extra} calls)\n")
    print("| operation | " + " | ".join(labels) + " |")
    print("|---|" + "---|" * len(labels))
    for op in args.ops:
        cells = [f"{per_call(op, args.count, args.extra, env):,.0f}" for env in envs]
        print(f"| {op} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
