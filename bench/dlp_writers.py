"""DLP decisions beside agent writers, whole-process through zelmor-invoke.

  python3 bench/dlp_writers.py fast [--rates 50,400] [--runner build/zelmor-invoke ...]
      one decision on a 10,000-line events file while a writer that ignores the lock appends
      whole lines through one kept descriptor at each rate (MB/s): the decision's wall time, its
      peak resident memory, and what the writer had appended by then
  python3 bench/dlp_writers.py load [--lines 30000] [--runner build/zelmor-invoke ...]
      batches of 12 decisions while each writer pattern of tests/support/jsonl_writer.cpp appends,
      with one spinning process per core: lines lost, repeated and broken per pattern

Every runner named is measured in turn (say this build's and another build's as "before"). The
load average (uptime) is printed before and after.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZELMOR_BUILD_DIR", os.path.join(REPO, "build"))
WRITER = os.path.join(BUILD, "tests", "zelmor-test-jsonl-writer")
ROOT = os.path.join(BUILD, "bench-data", "writers")
PASSWORD = "bench-password"
DECIDED = 12


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def agent_folder(lines):
    shutil.rmtree(ROOT, ignore_errors=True)
    os.makedirs(os.path.join(ROOT, "data"))
    digest = hashlib.sha256(PASSWORD.encode()).hexdigest()
    with open(os.path.join(ROOT, "config.toml"), "w") as f:
        f.write(f'[agent]\nadmin_password_hash = "{digest}"\n')
    events = os.path.join(ROOT, "data", "dlp_events.jsonl")
    with open(events, "w") as f:
        f.writelines('{"id":"d-%d","channel":"usb","file_path":"C:\\\\f%d.docx"}\n' % (i, i) for i in range(lines))
    return events


def decisions(first, count, allow=True):
    return "".join(json.dumps({"id": first + i, "cmd": "decide_dlp_event",
                               "args": {"eventId": "d-%d" % i, "allow": allow, "adminPassword": PASSWORD}}) + "\n"
                   for i in range(count))


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_runner(runner, requests, timeout):
    """Wall seconds, peak KiB (sampled from the process's own high-water mark), whether it ended."""
    start = time.perf_counter()
    process = subprocess.Popen([runner], cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    process.stdin.write(requests.encode())
    process.stdin.close()
    peak = 0
    while process.poll() is None and time.perf_counter() - start < timeout:
        peak = max(peak, peak_kib(process.pid))
        time.sleep(0.02)
    ended = process.poll() is not None
    if not ended:
        peak = max(peak, peak_kib(process.pid))
        process.kill()
        process.wait()
    return time.perf_counter() - start, peak, ended


FLOOD = r"""
import os, sys, time
path, rate, cap, ready = sys.argv[1], float(sys.argv[2]) * 1e6, int(sys.argv[3]), sys.argv[4]
line = b'{"id":"fast-%010d","channel":"network_upload","pad":"' + b"x" * 150 + b'"}\n'
fd = os.open(path, os.O_WRONLY | os.O_APPEND)
# One chunk every 10 ms.
chunk = b"".join(line % i for i in range(max(1, int(rate / 100 / len(line % 0)))))
written, start = 0, time.monotonic()
while written < cap:
    os.write(fd, chunk)
    if written == 0:
        open(ready, "w").close()
    written += len(chunk)
    lag = written / rate - (time.monotonic() - start)
    if lag > 0:
        time.sleep(lag)
with open(ready, "w") as f:
    f.write(str(written))
time.sleep(3600)
"""


def writer_file_size(pid):
    """The size of the events file the writer holds open (the replaced one, by now)."""
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            if "dlp_events.jsonl" in os.readlink(os.path.join(folder, name)):
                return os.stat(os.path.join(folder, name)).st_size
        except OSError:
            pass
    return 0


def fast(options):
    print(f"load average before: {load()}", flush=True)
    print("| runner | rate | decision wall time | ended | peak RSS | appended by the writer meanwhile |")
    print("|---|---|---|---|---|---|")
    for runner in options.runner:
        for rate in [float(r) for r in options.rates.split(",")]:
            events = agent_folder(10_000)
            ready = os.path.join(ROOT, "ready")
            cap = int(rate * 1e6 * options.timeout * 1.2)
            writer = subprocess.Popen([sys.executable, "-c", FLOOD, events, str(rate), str(cap), ready])
            while not os.path.exists(ready):
                time.sleep(0.01)
            seconds, peak, ended = run_runner(runner, decisions(1, 1), options.timeout)
            appended = writer_file_size(writer.pid)
            writer.send_signal(signal.SIGKILL)
            writer.wait()
            print(f"| {runner} | {rate:.0f} MB/s | {seconds:.2f} s | {'yes' if ended else 'no, killed'} | "
                  f"{peak / 1024:.1f} MiB | {appended / 1e6:,.0f} MB |", flush=True)
            shutil.rmtree(ROOT, ignore_errors=True)
    print(f"load average after: {load()}")


PATTERNS = [
    # name, writer mode, pause in microseconds (between the halves of a line, and every 20 lines)
    ("contract, descriptor per line", "locked-per-line", 200),
    ("contract, one kept descriptor", "locked", 200),
    ("ignores the lock, a line in two writes, open per line", "split", 1500),
    ("ignores the lock, one write, open per line", "reopen", 30000),
]


def spinners(per_core):
    code = "import signal, time\nsignal.alarm(1800)\nwhile True: pass\n"
    return [subprocess.Popen([sys.executable, "-c", code]) for _ in range(per_core * (os.cpu_count() or 1))]


def count(events, lines):
    seen, broken = {}, 0
    with open(events, "rb") as f:
        for raw in f:
            try:
                value = json.loads(raw)
                key = value["id"]
            except (ValueError, KeyError, TypeError):
                broken += 1
                continue
            seen[key] = seen.get(key, 0) + 1
    mine = [seen.get("w0-%d" % i, 0) for i in range(lines)]
    decided = [seen.get("d-%d" % i, 0) for i in range(DECIDED)]
    return sum(c == 0 for c in mine), sum(c > 1 for c in mine), broken, sum(c != 1 for c in decided)


def under_load(options):
    burners = spinners(options.spinners_per_core)
    try:
        print(f"load average with {len(burners)} spinning processes: {load()}", flush=True)
        print("| runner | writer | lines | lost | repeated | broken | decided events not once | batches |")
        print("|---|---|---|---|---|---|---|---|")
        for runner in options.runner:
            for name, mode, pause in (p for p in PATTERNS if options.mode in (None, p[1])):
                pause = options.pause_us if options.pause_us is not None else pause
                events = agent_folder(DECIDED)
                writer = subprocess.Popen([WRITER, mode, events, "w0", str(options.lines), str(pause)])
                batches = 0
                while writer.poll() is None or batches < 2:
                    run_runner(runner, decisions(batches * DECIDED, DECIDED, batches % 2 == 0), 600)
                    batches += 1
                lost, repeated, broken, decided = count(events, options.lines)
                print(f"| {runner} | {name} | {options.lines} | {lost} | {repeated} | {broken} | {decided} | {batches} |",
                      flush=True)
        print(f"load average at the end: {load()}")
    finally:
        for burner in burners:
            burner.kill()
            burner.wait()
        shutil.rmtree(ROOT, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=("fast", "load"))
    parser.add_argument("--runner", action="append", help="a zelmor-invoke to measure (repeatable)")
    parser.add_argument("--rates", default="50,400", help="writer rates in MB/s (fast)")
    parser.add_argument("--timeout", type=float, default=40, help="seconds before a decision is killed (fast)")
    parser.add_argument("--lines", type=int, default=30000, help="lines each writer appends (load)")
    parser.add_argument("--spinners-per-core", type=int, default=1, help="spinning processes per core (load)")
    parser.add_argument("--pause-us", type=int, help="the writers' pause, instead of each pattern's own (load)")
    parser.add_argument("--mode", help="only this writer mode (load): " + ", ".join(p[1] for p in PATTERNS))
    options = parser.parse_args()
    options.runner = options.runner or [os.path.join(BUILD, "zelmor-invoke")]
    (fast if options.what == "fast" else under_load)(options)


if __name__ == "__main__":
    main()
