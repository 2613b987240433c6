"""Commands queued behind an agent's short holds of a lock, whole-process through zelmor-invoke.

  python3 bench/lock_holds.py [--decisions 1000,3000] [--stores 1000] [--extra-lines 0]
                              [--runner build/zelmor-invoke ...]

An agent process holds the events file's lock (or the data folder's) for 5 ms, lets go for 1 ms
and takes it again, re-checking the path after each take as the agent file contract asks. Sent at
once: each count of decisions, then the store commands (quarantine releases of items that are not
there): how many answer "locked by another process", and the batch's wall time. Every runner named
is measured in turn; the load average (uptime) is printed before and after.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZELMOR_BUILD_DIR", os.path.join(REPO, "build"))
ROOT = os.path.join(BUILD, "bench-data", "lock-holds")
PASSWORD = "bench-password"

HOLDER = r"""
import fcntl, os, sys, time
path, hold, gap, ready = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
folder = os.path.isdir(path)
flags = os.O_RDONLY if folder else os.O_WRONLY | os.O_APPEND | os.O_CREAT
fd = os.open(path, flags)
first = True
while True:
    fcntl.flock(fd, fcntl.LOCK_EX)
    while not folder and os.fstat(fd).st_ino != os.stat(path).st_ino:
        os.close(fd)
        fd = os.open(path, flags)
        fcntl.flock(fd, fcntl.LOCK_EX)
    if first:
        open(ready, "w").close()
        first = False
    time.sleep(hold)
    fcntl.flock(fd, fcntl.LOCK_UN)
    time.sleep(gap)
"""


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def agent_folder(events, extra_lines):
    shutil.rmtree(ROOT, ignore_errors=True)
    os.makedirs(os.path.join(ROOT, "data"))
    digest = hashlib.sha256(PASSWORD.encode()).hexdigest()
    with open(os.path.join(ROOT, "config.toml"), "w") as f:
        f.write(f'[agent]\nadmin_password_hash = "{digest}"\n')
    with open(os.path.join(ROOT, "data", "dlp_events.jsonl"), "w") as f:
        f.writelines('{"id":"x-%d","channel":"usb","file_path":"C:\\\\f%d.docx"}\n' % (i, i) for i in range(extra_lines))
        f.writelines('{"id":"d-%d","channel":"usb"}\n' % i for i in range(events))
    with open(os.path.join(ROOT, "data", "quarantine.json"), "w") as f:
        json.dump({"total_items": 0, "files_quarantined": 0, "processes_quarantined": 0, "items_this_week": 0,
                   "items": []}, f)


def start_holder(path):
    ready = os.path.join(ROOT, "holder-ready")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path, "0.005", "0.001", ready])
    while not os.path.exists(ready):
        time.sleep(0.01)
    os.unlink(ready)
    return holder


def run_batch(runner, lines):
    start = time.perf_counter()
    result = subprocess.run([runner], cwd=ROOT, input="".join(lines).encode(), capture_output=True, timeout=1800)
    seconds = time.perf_counter() - start
    answers = [json.loads(line) for line in result.stdout.splitlines() if line.strip()]
    locked = sum("locked by another process" in json.dumps(answer) for answer in answers)
    return seconds, len(answers), locked


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runner", action="append", help="a zelmor-invoke to measure (repeatable)")
    parser.add_argument("--decisions", default="1000,3000")
    parser.add_argument("--stores", type=int, default=1000)
    parser.add_argument("--extra-lines", type=int, default=0, help="more lines in the events file")
    options = parser.parse_args()
    runners = options.runner or [os.path.join(BUILD, "zelmor-invoke")]
    print(f"load average before: {load()}", flush=True)
    print("| runner | commands | answers | locked | wall time |")
    print("|---|---|---|---|---|")
    for runner in runners:
        for count in [int(c) for c in options.decisions.split(",") if c]:
            agent_folder(count, options.extra_lines)
            holder = start_holder(os.path.join(ROOT, "data", "dlp_events.jsonl"))
            lines = [json.dumps({"id": i, "cmd": "decide_dlp_event",
                                 "args": {"eventId": "d-%d" % i, "allow": True, "adminPassword": PASSWORD}}) + "\n"
                     for i in range(count)]
            seconds, answered, locked = run_batch(runner, lines)
            holder.kill()
            holder.wait()
            print(f"| {runner} | {count} decisions | {answered} | {locked} | {seconds:.1f} s |", flush=True)
        if options.stores:
            agent_folder(0, 0)
            holder = start_holder(os.path.join(ROOT, "data"))
            lines = [json.dumps({"id": i, "cmd": "quarantine_release", "args": {"itemId": "missing-%d" % i}}) + "\n"
                     for i in range(options.stores)]
            seconds, answered, locked = run_batch(runner, lines)
            holder.kill()
            holder.wait()
            print(f"| {runner} | {options.stores} store commands | {answered} | {locked} | {seconds:.2f} s |", flush=True)
    shutil.rmtree(ROOT, ignore_errors=True)
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
