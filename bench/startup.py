"""Start-up benchmark of the window: exec to DOMContentLoaded (median of runs) and resident memory.

Runs the real program under WebKitWebDriver (see tests/e2e/harness.py), alternating with WebKitGTK's
own MiniBrowser opening the same page from its files, compositing off as in the console (the peer);
run it through startup.sh, which provides Xvfb and a session bus. Targets: median <= 0.5 s, tree
memory (PSS) <= 240 MB.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

RUNS = int(os.environ.get("ZELMOR_BENCH_RUNS", "10"))
SETTLE = float(os.environ.get("ZELMOR_BENCH_SETTLE", "3"))
MINIBROWSER = os.environ.get("ZELMOR_BENCH_MINIBROWSER", "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser")
PAGE = "file://" + os.path.join(harness.REPO, "frontend", "index.html")


def start_epoch(pid):
    """When the process was executed, as wall-clock seconds (start time counts clock ticks since boot)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    since_boot = int(fields[19]) / os.sysconf("SC_CLK_TCK")
    return time.time() - (time.clock_gettime(time.CLOCK_BOOTTIME) - since_boot)


def process_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_run(agent, profile, peer=False):
    if peer:
        console = harness.Console(agent, profile, binary=MINIBROWSER, env={"WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
        console.start(wait_for_page=False)
        console._session("POST", "/url", {"url": PAGE})
    else:
        console = harness.Console(agent, profile)
        console.start()
    try:
        pids = console.browser_pids()
        ui = next(p for p in pids if process_name(p).startswith("MiniBrowser" if peer else "zelmor-edr"))
        loaded_ms = console.wait_for(
            lambda: console.execute("return performance.timing.domContentLoadedEventStart") or None)
        seconds = loaded_ms / 1000.0 - start_epoch(ui)
        time.sleep(SETTLE)
        memory, shared = {}, {}
        for pid in console.browser_pids():
            memory[f"{process_name(pid)}[{pid}]"] = rss_kib(pid)
            shared[f"{process_name(pid)}[{pid}]"] = pss_kib(pid)
        return seconds, memory, shared
    finally:
        console.stop()


def main():
    profile = harness.Profile()
    try:
        agent = os.environ.get("ZELMOR_BENCH_AGENT") or harness.make_agent_dir(profile.root)
        peer = os.access(MINIBROWSER, os.X_OK)
        times, memories, proportional = [], [], []
        peer_times, peer_shared = [], []
        for i in range(RUNS):
            seconds, memory, shared = one_run(agent, profile)
            times.append(seconds)
            memories.append(memory)
            proportional.append(shared)
            print(f"run {i + 1}: exec -> DOMContentLoaded {seconds:.3f} s, "
                  f"RSS {sum(memory.values()) / 1024:.1f} MiB, PSS {sum(shared.values()) / 1024:.1f} MiB", flush=True)
            if peer:
                seconds, _, shared = one_run(agent, profile, peer=True)
                peer_times.append(seconds)
                peer_shared.append(shared)
                print(f"  blank page run {i + 1}: exec -> DOMContentLoaded {seconds:.3f} s, "
                      f"PSS {sum(shared.values()) / 1024:.1f} MiB", flush=True)
        for name, kib in sorted(memories[-1].items()):
            print(f"  {name}: RSS {kib / 1024:.1f} MiB, PSS {proportional[-1][name] / 1024:.1f} MiB")
        total = statistics.median(sum(m.values()) for m in memories) / 1024
        total_pss = statistics.median(sum(m.values()) for m in proportional) / 1024
        median = statistics.median(times)
        print(f"median exec -> DOMContentLoaded: {median:.3f} s (target <= 0.5 s)")
        print(f"median total RSS: {total:.1f} MiB; shared pages counted once (PSS): "
              f"{total_pss:.1f} MiB (target <= 240 MB)")
        if peer:
            print(f"blank page: median exec -> DOMContentLoaded: {statistics.median(peer_times):.3f} s")
            print(f"blank page: median PSS: {statistics.median(sum(m.values()) for m in peer_shared) / 1024:.1f} MiB")
    finally:
        profile.remove()


if __name__ == "__main__":
    main()
