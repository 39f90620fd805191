#!/usr/bin/env python3
"""Runs every benchmark and prints one table of goals: the library's figure,
the raw system calls doing the same job in the same run, their ratio and
whether it is within the goal, with Python's subprocess module as a peer, and
the spread of the library/raw time ratio over the repetitions.

    cmake --preset bench && cmake --build --preset bench
    python3 bench/run_benchmarks.py [--build build/bench] [--repetitions 5] [--load]

With --load, a fixed competing load runs meanwhile: one busy loop on every
processor but two (at least one loop), as other work on the machine would.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

GIB = 1 << 30


def run_google_benchmark(binary, repetitions, extra=()):
    out = subprocess.run(
        [binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
         "--benchmark_enable_random_interleaving=true",
         *extra],
        check=True, stdout=subprocess.PIPE).stdout
    medians = {}
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b
        elif b.get("run_type") == "iteration":
            runs.setdefault(b["run_name"], []).append(b)
    for name, entry in medians.items():
        entry["_runs"] = runs.get(name, [])
    return medians


def python_peer(writer):
    """Python's subprocess module on the same jobs: start time, echo Hello, and
    the throughput of capturing 1 GiB."""
    def per_call(fn, n):
        fn()
        t = time.perf_counter()
        for _ in range(n):
            fn()
        return (time.perf_counter() - t) / n

    start = per_call(lambda: subprocess.run(["/bin/true"]), 1000)
    echo = per_call(lambda: subprocess.check_output(["echo", "Hello"]), 1000)
    t = time.perf_counter()
    data = subprocess.check_output([writer, str(GIB)])
    capture = time.perf_counter() - t
    assert len(data) == GIB
    del data

    # 1,000 children writing 1 MiB each, all captured by asyncio.
    import asyncio

    async def many():
        async def one():
            p = await asyncio.create_subprocess_exec(
                writer, str(1 << 20), "0", stdout=asyncio.subprocess.PIPE)
            out, _ = await p.communicate()
            return len(out)
        return sum(await asyncio.gather(*(one() for _ in range(1000))))

    t = time.perf_counter()
    assert asyncio.run(many()) == 1000 << 20
    many_seconds = time.perf_counter() - t
    return {"start": start, "echo": echo, "capture": GIB / capture, "many": many_seconds}


ASYNCIO_MANY = """
import asyncio, sys, time
writer, n, size = sys.argv[1], int(sys.argv[2]), sys.argv[3]
async def one():
    p = await asyncio.create_subprocess_exec(writer, size, "0", stdout=asyncio.subprocess.PIPE)
    out, _ = await p.communicate()
    return len(out)
async def main():
    return sum(await asyncio.gather(*(one() for _ in range(n))))
t = time.perf_counter()
assert asyncio.run(main()) == n * int(size)
print(time.perf_counter() - t)
"""


def many_peers(build, counts, rounds):
    """The many-children job (N children writing 1 MiB each, all captured),
    ours and the peers that are installed, each the median of `rounds`
    runs, alternating between them: {name: {N: seconds}}."""
    bench = os.path.join(build, "bench")
    writer = os.path.join(bench, "bench_writer")
    ours = os.path.join(bench, "bench_many_children")
    forms = {
        "subprocess, threads{}": [ours, "library", writer],
        "subprocess, ChildSet::start": [ours, "start", writer],
        "subprocess, threads{1}": [ours, "library1", writer],
        "raw poll loop, one thread": [ours, "raw", writer],
        "Python asyncio": [sys.executable, "-c", ASYNCIO_MANY, writer],
    }
    go = shutil.which("go")
    if go:
        exe = os.path.join(build, "peer_many_go")
        env = dict(os.environ, GOCACHE=os.path.abspath(os.path.join(build, "gocache")),
                   GOPATH=os.path.abspath(os.path.join(build, "gopath")))
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "many.go")
        if subprocess.run([go, "build", "-o", exe, src], env=env).returncode == 0:
            forms["Go os/exec"] = [exe, writer]
    rustc = shutil.which("rustc")
    if rustc:
        exe = os.path.join(build, "peer_many_rust")
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "many.rs")
        if subprocess.run([rustc, "-O", "-o", exe, src]).returncode == 0:
            forms["Rust std::process"] = [exe, writer]
    for name, binary in (("Boost.Process", "peer_many_boost"), ("libuv", "peer_many_uv"),
                         ("GLib GSubprocess", "peer_many_gio")):
        path = os.path.join(bench, binary)
        if os.path.exists(path):
            forms[name] = [path, writer]
    times = {name: {n: [] for n in counts} for name in forms}
    for _ in range(rounds):
        for n in counts:
            for name, cmd in forms.items():
                out = subprocess.run(cmd + [str(n), str(1 << 20)], stdout=subprocess.PIPE,
                                     text=True)
                if out.returncode == 0:
                    times[name][n].append(float(out.stdout.strip()))
    return {name: {n: statistics.median(v) for n, v in per.items() if v}
            for name, per in times.items()}


def svg_plot(results, counts, path):
    """Time against the number of children, one line per form, as SVG."""
    w, h, left, bottom, top, right = 720, 420, 70, 50, 20, 230
    ymax = max(s for per in results.values() for s in per.values()) * 1.1
    xmax = max(counts)
    colours = ["#1f77b4", "#aec7e8", "#7f7f7f", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
               "#e377c2", "#bcbd22"]

    def x(n):
        return left + (w - left - right) * n / xmax

    def y(s):
        return h - bottom - (h - top - bottom) * s / ymax

    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
             'font-family="sans-serif" font-size="12">',
             f'<rect width="{w}" height="{h}" fill="white"/>',
             f'<line x1="{left}" y1="{h - bottom}" x2="{w - right}" y2="{h - bottom}" '
             'stroke="black"/>',
             f'<line x1="{left}" y1="{top}" x2="{left}" y2="{h - bottom}" stroke="black"/>',
             f'<text x="{(left + w - right) / 2}" y="{h - 12}" text-anchor="middle">'
             'children, each writing 1 MiB</text>',
             f'<text x="16" y="{(top + h - bottom) / 2}" text-anchor="middle" '
             f'transform="rotate(-90 16 {(top + h - bottom) / 2})">seconds</text>']
    for n in counts:
        parts.append(f'<text x="{x(n):.1f}" y="{h - bottom + 16}" '
                     f'text-anchor="middle">{n}</text>')
    for k in range(6):
        s = ymax * k / 5
        parts.append(f'<text x="{left - 6}" y="{y(s) + 4:.1f}" text-anchor="end">{s:.1f}</text>')
    for i, (name, per) in enumerate(results.items()):
        colour = colours[i % len(colours)]
        pts = " ".join(f"{x(n):.1f},{y(per[n]):.1f}" for n in counts if n in per)
        parts.append(f'<polyline points="{pts}" fill="none" stroke="{colour}" '
                     'stroke-width="2"/>')
        ly = top + 16 * i + 10
        parts.append(f'<line x1="{w - right + 10}" y1="{ly}" x2="{w - right + 30}" y2="{ly}" '
                     f'stroke="{colour}" stroke-width="2"/>')
        parts.append(f'<text x="{w - right + 36}" y="{ly + 4}">{name}</text>')
    parts.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(parts) + "\n")


def peak_rss(build):
    out = subprocess.run([os.path.join(build, "bench", "bench_peak_rss"),
                          os.path.join(build, "bench", "bench_writer"), str(GIB)],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return float(out.strip())


class Load:
    """Busy loops on the other processors for as long as the block runs."""

    def __init__(self, enabled):
        self.count = max(1, (os.cpu_count() or 1) - 2) if enabled else 0
        self.loops = []

    def __enter__(self):
        for _ in range(self.count):
            self.loops.append(subprocess.Popen(["sh", "-c", "while :; do :; done"]))
        return self

    def __exit__(self, *exc):
        for p in self.loops:
            p.kill()
        for p in self.loops:
            p.wait()
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--plot", default="docs/many_children.svg",
                        help="where the many-children plot goes")
    parser.add_argument("--peer-rounds", type=int, default=3)
    parser.add_argument("--load", action="store_true",
                        help="busy loops on every processor but two meanwhile")
    args = parser.parse_args()
    with Load(args.load) as load:
        if load.count:
            print(f"(under load: {load.count} busy loops on the other processors)\n")
        return report(args)


def report(args):
    bench = os.path.join(args.build, "bench")

    start = run_google_benchmark(os.path.join(bench, "start_benchmark"), args.repetitions)
    capture = run_google_benchmark(os.path.join(bench, "capture_benchmark"),
                                   args.repetitions)
    pipeline = run_google_benchmark(os.path.join(bench, "pipeline_benchmark"),
                                    args.repetitions)
    many = run_google_benchmark(os.path.join(bench, "many_benchmark"), args.repetitions)
    rss = peak_rss(args.build)
    peer = None if args.no_peer else python_peer(os.path.join(bench, "bench_writer"))

    def c(table, name, counter):
        for key, entry in table.items():
            if key.startswith(name + "/") or key == name:
                return entry[counter]
        raise KeyError(name)

    def spread(table, name):
        """The benchmark's own library/raw ratio over its repetitions: min-max."""
        for key, entry in table.items():
            if key.startswith(name + "/") or key == name:
                ratios = [r["ratio"] for r in entry["_runs"] if "ratio" in r]
                if ratios:
                    return f"{min(ratios):.3f}-{max(ratios):.3f}"
        return "-"

    def us(sec):
        return f"{sec * 1e6:.0f} us"

    def gbs(bps):
        return f"{bps / 1e9:.2f} GB/s"

    lib = c(start, "BM_Start_True", "library")
    spawn = c(start, "BM_Start_True", "raw")
    lib_big = c(start, "BM_Start_True_BigParent", "library")
    spawn_big = c(start, "BM_Start_True_BigParent", "raw")
    closefds = c(start, "BM_Start_True_CloseFds", "library")
    nofds = c(start, "BM_Start_True_CloseFds", "raw")
    fd_limit = c(start, "BM_Start_True_CloseFds", "fd_limit")
    state_only = c(start, "BM_Popen_StateOnly", "library")
    state_spawn = c(start, "BM_Popen_StateOnly", "raw")
    lib_echo = c(start, "BM_CheckOutput_EchoHello", "library")
    raw_echo = c(start, "BM_CheckOutput_EchoHello", "raw")
    one = c(capture, "BM_CheckOutput_1GiB", "bytes")
    lib_read = one / c(capture, "BM_CheckOutput_1GiB", "library")
    raw_read = one / c(capture, "BM_CheckOutput_1GiB", "raw")
    two = c(capture, "BM_Communicate_2x256MiB", "bytes")
    lib_comm = two / c(capture, "BM_Communicate_2x256MiB", "library")
    raw_poll = two / c(capture, "BM_Communicate_2x256MiB", "raw")
    timed_wait = c(capture, "BM_TimedWait_Sleep1", "library") * 1e3
    timed_two = two / c(capture, "BM_TimedCommunicate_2x256MiB", "library")
    untimed_two = two / c(capture, "BM_TimedCommunicate_2x256MiB", "raw")
    late = c(capture, "BM_CheckOutput_DeadlineLatency", "library") * 1e3
    many_lib = c(many, "BM_Many_1000x1MiB", "library")
    many_raw = c(many, "BM_Many_1000x1MiB", "raw")
    four_lib = c(many, "BM_Many_1000x1MiB_FourThreads", "library")
    four_raw = c(many, "BM_Many_1000x1MiB_FourThreads", "raw")
    four_cpu = (c(many, "BM_Many_1000x1MiB_FourThreads", "library_cpu") /
                c(many, "BM_Many_1000x1MiB_FourThreads", "raw_cpu"))
    chain_lib = c(pipeline, "BM_Pipeline_Cat_1GiB", "library")
    chain_raw = c(pipeline, "BM_Pipeline_Cat_1GiB", "raw")
    run_in_lib = c(capture, "BM_Run_InputData_100MB", "library")
    run_in_raw = c(capture, "BM_Run_InputData_100MB", "raw")
    start4_lib = c(many, "BM_Many_1000x1MiB_StartFourThreads", "library")
    start4_raw = c(many, "BM_Many_1000x1MiB_StartFourThreads", "raw")
    start4_cpu = (c(many, "BM_Many_1000x1MiB_StartFourThreads", "library_cpu") /
                  c(many, "BM_Many_1000x1MiB_StartFourThreads", "raw_cpu"))
    threads_lib = c(many, "BM_Many_1000x1MiB_Threads", "library")
    threads_raw = c(many, "BM_Many_1000x1MiB_Threads", "raw")
    counts = (100, 300, 1000)
    peers = None if args.no_peer else many_peers(args.build, counts, args.peer_rounds)
    go_many = peers.get("Go os/exec", {}).get(1000) if peers else None
    ours_many = peers.get("subprocess, threads{}", {}).get(1000) if peers else None
    idle_lib = c(many, "BM_ChildSet_IdleWakeup", "library")
    idle_raw = c(many, "BM_ChildSet_IdleWakeup", "raw")
    small_lib = c(many, "BM_SmallExchange_ThreeStreams", "library")
    small_raw = c(many, "BM_SmallExchange_ThreeStreams", "raw")
    sock_lib = c(capture, "BM_CheckOutput_1GiB_Socket", "library")
    sock_pipe = c(capture, "BM_CheckOutput_1GiB_Socket", "raw")
    pipe_lib = c(pipeline, "BM_Pipeline_Gzip_100MB", "library")
    pipe_sh = c(pipeline, "BM_Pipeline_Gzip_100MB", "raw")
    line_lib = c(capture, "BM_LineCallback_64MiB", "library")
    line_chunks = c(capture, "BM_LineCallback_64MiB", "raw")
    overshoot = c(capture, "BM_TimeoutOvershoot_128MiB", "library") * 1e3
    many_lines_lib = c(capture, "BM_LineCallback_ManyLines", "library")
    many_lines_raw = c(capture, "BM_LineCallback_ManyLines", "raw")
    many_lines_cpu = (c(capture, "BM_LineCallback_ManyLines", "library_cpu") /
                      c(capture, "BM_LineCallback_ManyLines", "raw_cpu"))
    def maybe(table, name, counter):
        try:
            return c(table, name, counter)
        except KeyError:  # skipped: no cgroup could be made here
            return None
    contained_lib = maybe(start, "BM_Start_Contained", "library")
    contained_raw = maybe(start, "BM_Start_Contained", "raw")
    tree_late = maybe(capture, "BM_ContainedDeadline_Tree100", "library")
    tiny_lib = c(many, "BM_Pool_TinyJobs", "library")
    tiny_raw = c(many, "BM_Pool_TinyJobs", "raw")
    set_tiny_lib = c(many, "BM_ChildSet_StartTinyJobs", "library")
    set_tiny_raw = c(many, "BM_ChildSet_StartTinyJobs", "raw")
    lib_wait = c(capture, "BM_Wait_Sleep1", "library") * 1e3
    raw_wait = c(capture, "BM_Wait_Sleep1", "raw") * 1e3

    rows = [
        ("1. start + wait /bin/true", us(lib), us(spawn) + " (posix_spawn)", lib / spawn,
         "<= 0.95", lib / spawn <= 0.95,
         f"{peer['start'] / spawn:.2f}x" if peer else "-"),
        ("2. the same, 4 GiB touched parent", us(lib_big), us(lib) + " (small parent)",
         lib_big / lib, "<= 1.2", lib_big / lib <= 1.2,
         f"posix_spawn: {spawn_big / spawn:.2f}x"),
        (f"3. close_fds, fd limit {fd_limit:.0f}", us(closefds), us(nofds) + " (no close_fds)",
         closefds / nofds, "<= 1.1", closefds / nofds <= 1.1, "-"),
        ("4. check_output of 1 GiB", gbs(lib_read), gbs(raw_read) + " (read loop)",
         lib_read / raw_read, ">= 0.9", lib_read / raw_read >= 0.9,
         f"{peer['capture'] / raw_read:.2f}x" if peer else "-"),
        ("4. peak memory / captured size", f"{rss:.2f}", "1.00 (the data)", rss, "<= 1.5",
         rss <= 1.5, "-"),
        ("5. communicate 2 x 256 MiB", gbs(lib_comm), gbs(raw_poll) + " (poll loop)",
         lib_comm / raw_poll, ">= 0.85", lib_comm / raw_poll >= 0.85, "-"),
        ("6. CPU while waiting 1 s", f"{lib_wait:.3f} ms", f"{raw_wait:.3f} ms (waitpid)",
         lib_wait / raw_wait if raw_wait else 0.0, "<= 1 ms", lib_wait <= 1.0, "-"),
        ("7. check_output(\"echo Hello\")", us(lib_echo), us(raw_echo) + " (posix_spawnp)",
         lib_echo / raw_echo, "<= 1.05", lib_echo / raw_echo <= 1.05,
         f"{peer['echo'] / raw_echo:.2f}x" if peer else "-"),
        ("8. a Popen's state, built unstarted", f"{state_only * 1e9:.0f} ns",
         us(state_spawn) + " (posix_spawn)", state_only / state_spawn, "<= 0.01",
         state_only / state_spawn <= 0.01, "-"),
        ("9. CPU in a timed wait of 1 s", f"{timed_wait:.3f} ms", f"{lib_wait:.3f} ms (untimed)",
         timed_wait / lib_wait if lib_wait else 0.0, "<= 1 ms", timed_wait <= 1.0, "-"),
        ("10. timed communicate 2 x 256 MiB", gbs(timed_two), gbs(untimed_two) + " (untimed)",
         timed_two / untimed_two, ">= 0.95", timed_two / untimed_two >= 0.95, "-"),
        ("11. check_output deadline, group of 2", f"{late:.1f} ms late", "100 ms (deadline)",
         late / 100.0, "<= 20 ms", late <= 20.0, "-"),
        ("12. 100 MB through gzip -c \\| gzip -dc", f"{pipe_lib * 1e3:.0f} ms",
         f"{pipe_sh * 1e3:.0f} ms (sh -c, poll loop)", pipe_lib / pipe_sh, "<= 1.02",
         pipe_lib / pipe_sh <= 1.02, "-"),
        ("13. 1,000 children x 1 MiB, one thread", f"{many_lib * 1e3:.0f} ms",
         f"{many_raw * 1e3:.0f} ms (poll loop)", many_lib / many_raw, "<= 1.05",
         many_lib / many_raw <= 1.05,
         f"asyncio: {peer['many'] / many_raw:.2f}x" if peer else "-"),
        ("14. 10 bytes in, 10 out on each", us(small_lib), us(small_raw) + " (posix_spawn + poll)",
         small_lib / small_raw, "<= 0.88", small_lib / small_raw <= 0.88, "-"),
        ("15. check_output 1 GiB over a socket", f"{sock_lib * 1e3:.0f} ms",
         f"{sock_pipe * 1e3:.0f} ms (over a pipe)", sock_pipe / sock_lib, ">= 1.5 (speed-up)",
         sock_pipe / sock_lib >= 1.5, "-"),
        ("16. one 64 MiB line, line callback", f"{line_lib * 1e3:.0f} ms",
         f"{line_chunks * 1e3:.0f} ms (chunk callback)", line_lib / line_chunks, "<= 1.3",
         line_lib / line_chunks <= 1.3, "-"),
        ("17. timed-out exchange, 128 MiB captured", f"{overshoot:.1f} ms late",
         "5 ms (deadline)", overshoot / 5.0, "<= 5 ms", overshoot <= 5.0, "-"),
        ("18. CPU per wake-up, 5,000 idle children", f"{idle_lib * 1e6:.0f} us",
         f"{idle_raw * 1e6:.1f} us (epoll loop)", idle_lib / idle_raw, "<= 1.2",
         idle_lib / idle_raw <= 1.2, "-"),
        ("19. Pool of 2,000 /bin/true, 8 at once", f"{tiny_lib * 1e3:.0f} ms",
         f"{tiny_raw * 1e3:.0f} ms (posix_spawn + waitpid(-1))", tiny_lib / tiny_raw, "<= 1.05",
         tiny_lib / tiny_raw <= 1.05, "-"),
        ("20. 1,000 children x 1 MiB, threads{}", f"{threads_lib * 1e3:.0f} ms",
         f"{threads_raw * 1e3:.0f} ms (poll loop, one thread)", threads_lib / threads_raw,
         "< Go's time" if go_many else "<= 1.05",
         (ours_many < go_many) if go_many and ours_many else threads_lib / threads_raw <= 1.05,
         f"Go: {go_many / ours_many:.2f}x ours" if go_many and ours_many else "-"),
        ("21. 1,048,576 lines of 80 bytes, line callback", f"{many_lines_lib * 1e3:.0f} ms",
         f"{many_lines_raw * 1e3:.0f} ms (read + memchr loop)", many_lines_lib / many_lines_raw,
         "<= 1.1, CPU too",
         many_lines_lib / many_lines_raw <= 1.1 and many_lines_cpu <= 1.1, "-"),
    ]
    rows += [
        ("24. 1,000 children x 1 MiB, four threads", f"{four_lib * 1e3:.0f} ms",
         f"{four_raw * 1e3:.0f} ms (four poll loops)", four_lib / four_raw, "<= 1.1, CPU <= 1.3",
         four_lib / four_raw <= 1.1 and four_cpu <= 1.3, "-"),
        ("25. 1 GiB through writer \\| cat \\| cat", f"{chain_lib * 1e3:.0f} ms",
         f"{chain_raw * 1e3:.0f} ms (posix_spawn chain, fresh memory)", chain_lib / chain_raw,
         "<= 1.0", chain_lib / chain_raw <= 1.0, "-"),
        ("26. run() of 100 MB through cat, input_data", f"{run_in_lib * 1e3:.0f} ms",
         f"{run_in_raw * 1e3:.0f} ms (Popen + communicate)", run_in_lib / run_in_raw, "<= 1.05",
         run_in_lib / run_in_raw <= 1.05, "-"),
        ("27. ChildSet::start, 2,000 x /bin/true, 8 at once", f"{set_tiny_lib:.3f} s",
         f"{set_tiny_raw:.3f} s (posix_spawn + waitpid(-1))", set_tiny_lib / set_tiny_raw,
         "<= 1.0", set_tiny_lib / set_tiny_raw <= 1.0, "-"),
        ("28. 1,000 children x 1 MiB, four threads, ChildSet::start", f"{start4_lib * 1e3:.0f} ms",
         f"{start4_raw * 1e3:.0f} ms (four poll loops)", start4_lib / start4_raw,
         "<= 1.1, CPU <= 1.3", start4_lib / start4_raw <= 1.1 and start4_cpu <= 1.3, "-"),
    ]
    if contained_lib and contained_raw:
        rows.append(("22. start + wait, contained", us(contained_lib),
                     us(contained_raw) + " (not contained)", contained_lib / contained_raw,
                     "<= 1.3", contained_lib / contained_raw <= 1.3, "-"))
    if tree_late is not None:
        rows.append(("23. contained deadline, 100 processes", f"{tree_late * 1e3:.1f} ms late",
                     "200 ms (the grace)", tree_late / 0.2, "<= 10 ms past the grace",
                     tree_late <= 0.010, "-"))
    # Where each row comes from, for the spread of its ratio over the runs.
    sources = {
        "1.": (start, "BM_Start_True"), "3.": (start, "BM_Start_True_CloseFds"), "5.": (capture, "BM_Communicate_2x256MiB"),
        "6.": (capture, "BM_Wait_Sleep1"), "7.": (start, "BM_CheckOutput_EchoHello"),
        "8.": (start, "BM_Popen_StateOnly"), "9.": (capture, "BM_TimedWait_Sleep1"),
        "10.": (capture, "BM_TimedCommunicate_2x256MiB"),
        "12.": (pipeline, "BM_Pipeline_Gzip_100MB"), "13.": (many, "BM_Many_1000x1MiB"),
        "14.": (many, "BM_SmallExchange_ThreeStreams"),
        "15.": (capture, "BM_CheckOutput_1GiB_Socket"),
        "16.": (capture, "BM_LineCallback_64MiB"), "18.": (many, "BM_ChildSet_IdleWakeup"),
        "19.": (many, "BM_Pool_TinyJobs"), "20.": (many, "BM_Many_1000x1MiB_Threads"),
        "21.": (capture, "BM_LineCallback_ManyLines"), "22.": (start, "BM_Start_Contained"),
        "24.": (many, "BM_Many_1000x1MiB_FourThreads"), "25.": (pipeline, "BM_Pipeline_Cat_1GiB"),
        "26.": (capture, "BM_Run_InputData_100MB"), "27.": (many, "BM_ChildSet_StartTinyJobs"),
        "28.": (many, "BM_Many_1000x1MiB_StartFourThreads"),
    }

    def cpu(table, name):
        """The parent's CPU, library over raw (every thread of the parent)."""
        for key, entry in table.items():
            if key.startswith(name + "/") or key == name:
                if entry.get("raw_cpu"):
                    return f"{entry['library_cpu'] / entry['raw_cpu']:.2f}"
        return "-"
    print("| goal | library | raw | ratio | goal | within | Python subprocess (vs raw) "
          "| library/raw time over the runs (min-max) | parent CPU, library/raw |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, a, b, ratio, goal, ok, p in rows:
        key = name.split(" ")[0]
        rng = spread(*sources[key]) if key in sources and not name.startswith("4. peak") else "-"
        if name.startswith("4. check"):
            rng = spread(capture, "BM_CheckOutput_1GiB")
        cpu_ratio = cpu(*sources[key]) if key in sources else "-"
        print(f"| {name} | {a} | {b} | {ratio:.3f} | {goal} | {'yes' if ok else 'NO'} | {p} "
              f"| {rng} | {cpu_ratio} |")
    if peers:
        print()
        print("Many children, each writing 1 MiB, all captured (median of "
              f"{args.peer_rounds} runs, seconds):")
        print()
        print("| form | " + " | ".join(f"{n} children" for n in counts) + " | vs ours at 1,000 |")
        print("|---|" + "---|" * len(counts) + "---|")
        for name, per in peers.items():
            cells = " | ".join(f"{per[n]:.3f}" if n in per else "-" for n in counts)
            vs = f"{per[1000] / ours_many:.2f}x" if 1000 in per and ours_many else "-"
            print(f"| {name} | {cells} | {vs} |")
        if args.plot:
            svg_plot(peers, counts, args.plot)
            print(f"\n(plot: {args.plot})")
    return 0 if all(r[5] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
