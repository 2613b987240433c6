"""Start-up benchmark of the window: exec to DOMContentLoaded and the memory of its process tree.

Runs the real program under WebKitWebDriver (see tests/e2e/harness.py), alternating with WebKitGTK's
own MiniBrowser opening the same page files (the served page folder of the build), compositing off as
in the console (the peer), with MiniBrowser on a blank page (the floor of any WebKitGTK window), and
with another build's window when ZELMOR_BENCH_BASELINE_UI names one. Run it through startup.sh,
which provides Xvfb and a session bus.

Memory of a tree is its physical pages, each counted once however many of its processes map it (read
from /proc/PID/pagemap, which gives page frame numbers to root only); the sum of PSS is shown beside
it, and the anonymous memory of the window's own process. The last line of the output is the medians
as JSON, for bench/run.py.
"""

import array
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

RUNS = int(os.environ.get("ZELMOR_BENCH_RUNS", "7"))
SETTLE = float(os.environ.get("ZELMOR_BENCH_SETTLE", "3"))
MINIBROWSER = os.environ.get("ZELMOR_BENCH_MINIBROWSER", "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser")
BUILD = os.environ.get("ZELMOR_BUILD_DIR", os.path.join(harness.REPO, "build"))
PAGE = "file://" + os.path.join(BUILD, "generated", "page", "index.html")
BASELINE_UI = os.environ.get("ZELMOR_BENCH_BASELINE_UI")

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
FRAME_MASK = (1 << 55) - 1
PRESENT = 1 << 63


def start_epoch(pid):
    """When the process was executed, as wall-clock seconds (start time counts clock ticks since boot)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    since_boot = int(fields[19]) / os.sysconf("SC_CLK_TCK")
    return time.time() - (time.clock_gettime(time.CLOCK_BOOTTIME) - since_boot)


def process_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def add_frames(pid, frames):
    """Adds the page frames of every resident page of the process to `frames`."""
    ranges, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split(None, 1)[0]
            if not first.endswith(":"):
                start, end = first.split("-")
                current = (int(start, 16), int(end, 16))
            elif first == "Rss:" and int(line.split()[1]) > 0:
                ranges.append(current)
    with open(f"/proc/{pid}/pagemap", "rb", buffering=0) as pagemap:
        for start, end in ranges:
            pagemap.seek(start // PAGE_SIZE * 8)
            entries = array.array("Q", pagemap.read((end - start) // PAGE_SIZE * 8))
            frames.update(entry & FRAME_MASK for entry in entries if entry & PRESENT)


def tree_memory(pids, ui):
    """MiB of the tree's distinct pages, of its PSS, and of the window process's anonymous memory."""
    frames = set()
    pss = 0
    for pid in pids:
        add_frames(pid, frames)
        pss += pss_kib(pid)
    if 0 in frames:
        raise RuntimeError("the page frame numbers read as 0: reading them takes root")
    return {"unique": len(frames) * PAGE_SIZE / 2**20, "pss": pss / 1024, "ui_anon": status_kib(ui, "RssAnon") / 1024,
            "processes": {f"{process_name(p)}[{p}]": status_kib(p, "VmRSS") / 1024 for p in pids}}


def one_run(agent, profile, side):
    """One start of a window: "console" and "before" are programs of ours, "page" and "blank" MiniBrowser."""
    if side in ("page", "blank"):
        console = harness.Console(agent, profile, binary=MINIBROWSER, env={"WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
        console.start(wait_for_page=False)
        if side == "page":
            console._session("POST", "/url", {"url": PAGE})
    else:
        console = harness.Console(agent, profile, binary=BASELINE_UI if side == "before" else None)
        console.start()
    try:
        prefix = "MiniBrowser" if side in ("page", "blank") else "zelmor-edr"
        ui = next(p for p in console.browser_pids() if process_name(p).startswith(prefix))
        seconds = None
        if side != "blank":
            loaded_ms = console.wait_for(
                lambda: console.execute("return performance.timing.domContentLoadedEventStart") or None)
            seconds = loaded_ms / 1000.0 - start_epoch(ui)
        time.sleep(SETTLE)
        figures = tree_memory(console.browser_pids(), ui)
        figures["seconds"] = seconds
        return figures
    finally:
        console.stop()


def main():
    if not os.path.exists(PAGE[len("file://"):]):
        sys.exit(f"{PAGE} is missing: build zelmor-edr-ui first")
    profile = harness.Profile()
    try:
        agent = os.environ.get("ZELMOR_BENCH_AGENT") or harness.make_agent_dir(profile.root)
        sides = ["console"]
        if os.access(MINIBROWSER, os.X_OK):
            sides += ["page", "blank"]
        if BASELINE_UI:
            sides.append("before")
        runs = {side: [] for side in sides}
        for i in range(RUNS):
            for side in sides if i % 2 == 0 else sides[::-1]:
                figures = one_run(agent, profile, side)
                runs[side].append(figures)
                took = f"exec -> DOMContentLoaded {figures['seconds']:.3f} s, " if figures["seconds"] else ""
                print(f"run {i + 1} {side}: {took}distinct pages {figures['unique']:.1f} MiB, "
                      f"PSS {figures['pss']:.1f} MiB, window process anonymous {figures['ui_anon']:.1f} MiB",
                      flush=True)
        for side in sides:
            last = runs[side][-1]["processes"]
            print(f"{side}, last run: " + ", ".join(f"{name} RSS {mib:.1f} MiB" for name, mib in sorted(last.items())))
        medians = {}
        for side in sides:
            medians[side] = {key: statistics.median(r[key] for r in runs[side])
                             for key in ("unique", "pss", "ui_anon")}
            if side != "blank":
                medians[side]["seconds"] = statistics.median(r["seconds"] for r in runs[side])
        print(json.dumps({"runs": RUNS, "medians": medians}))
    finally:
        profile.remove()


if __name__ == "__main__":
    main()
