"""Patch Management view in the real window, with fake softwareupdate and osascript programs on PATH."""

import json
import os

from fixtures import (computed_colour, console, open_view, rows_text, screenshot, text_of, wait_text,
                      workspace)

HISTORY = """Display Name                                       Version    Date
------------------------------------------------   --------   ---------
Security Update 2026-001                           1.0        04/01/2026, 10:00:00
System Update                                      14.5       03/15/2026, 09:00:00
Hotfix Safari                                      17.5       02/10/2026, 08:00:00
"""


def listing(count):
    lines = ["Software Update Tool", "", "Finding available software",
             "Software Update found the following new or updated software:"]
    for i in range(1, count + 1):
        lines.append(f"* Label: Item-{i:02d}")
        lines.append(f"\tTitle: Item {i:02d}, Version: 1.{i}, Size: {i * 1024}K, Recommended: {'YES' if i % 2 else 'NO'}, "
                     "Action: restart,")
    return "\n".join(lines) + "\n"


def fake_tools(space, available=20):
    """softwareupdate prints the fixture listings (slowly while a 'slow' file exists); osascript exits with
    the code in 'osascript_rc' and records its arguments."""
    with open(os.path.join(space.root, "history.txt"), "w") as f:
        f.write(HISTORY)
    with open(os.path.join(space.root, "list.txt"), "w") as f:
        f.write(listing(available))
    root = space.root
    space.tool("softwareupdate", f"""
if [ -e '{root}/slow' ]; then sleep 2; fi
case "$1" in
  --history) cat '{root}/history.txt' ;;
  -l) cat '{root}/list.txt' ;;
esac
""")
    space.tool("osascript", f"""
printf '%s\\n' "$@" >> '{root}/osascript.args'
exit $(cat '{root}/osascript_rc' 2>/dev/null || echo 0)
""")


def set_filters(window, type_="all", severity="all", status="all"):
    window.execute(
        "for (const [id, v] of arguments[0]) { const s = document.getElementById(id); s.value = v;"
        " s.dispatchEvent(new Event('change')); }",
        [["patch-type-filter", type_], ["patch-severity-filter", severity], ["patch-status-filter", status]])


def row_of(window, name):
    return next((r for r in rows_text(window, "#patches-body tr") if r[0] == name), None)


def stored_status(agent, patch_id):
    with open(os.path.join(agent, "data", "patches.json")) as f:
        return next(p["status"] for p in json.load(f)["patches"] if p["id"] == patch_id)


def figures(window):
    return [text_of(window, i) for i in ("patch-endpoints", "patch-available", "patch-deployed", "patch-compliance")]


def test_patch_list_from_the_start_up_scan_filters_pages_and_deploys():
    with workspace() as space:
        fake_tools(space)
        agent = space.make_agent()
        with console(space) as window:
            # The start-up scan fills the view before it is first opened.
            wait_text(window, "patches-info", "Showing 1 to 10 of 23 patches")
            open_view(window, "patches")
            assert figures(window) == ["1", "20", "3", "13.0%"]
            rows = rows_text(window, "#patches-body tr")
            assert rows[0] == ["Security Update 2026-001 1.0 - Security Update 2026-001", "Security", "—",
                               "04/01/2026, 10:00:00", "installed", "Deployed"]
            assert rows[3] == ["Item 01", "Security", "Important", "-", "pending", "Deploy"]
            assert rows[4][2] == "Optional"
            screenshot(window, "patches")

            window.click("#patches-pagination button:nth-last-child(2)")
            wait_text(window, "patches-info", "Showing 21 to 23 of 23 patches")
            assert len(rows_text(window, "#patches-body tr")) == 3

            filter_rows = [
                # (type, severity, status) -> row count, or the empty table
                (("all", "all", "installed"), 3),
                (("all", "optional", "all"), 10),
                (("update", "all", "all"), 1),
                (("hotfix", "medium", "all"), 0),
            ]
            for choice, count in filter_rows:
                set_filters(window, *choice)
                body = rows_text(window, "#patches-body tr")
                if count:
                    assert len(body) == count, (choice, body)
                else:
                    assert body == [["No patches found"]], choice
                    assert text_of(window, "patches-info") == "No patches"
                    assert window.execute("return document.getElementById('patches-pagination').innerHTML;") == ""
            set_filters(window)

            window.click("#patches-body tr:nth-child(5) .table-action-btn")  # Item 02
            window.wait_for(lambda: row_of(window, "Item 02")[4] == "installed", message="Item 02 not shown installed")
            assert row_of(window, "Item 02")[5] == "Deployed"
            assert figures(window) == ["1", "19", "4", "17.4%"]
            with open(os.path.join(space.root, "osascript.args")) as f:
                assert f.read().splitlines() == [
                    "-e", 'do shell script "/usr/sbin/softwareupdate -i -a -R 2>&1" with administrator privileges']

            with open(os.path.join(space.root, "osascript_rc"), "w") as f:
                f.write("1")
            window.click("#patches-body tr:nth-child(6) .table-action-btn")  # Item 03
            window.wait_for(lambda: stored_status(agent, "Item-03") == "failed", message="the failure was not stored")
            # The answer reaches the page after the store is written: wait for the view to show the failure.
            window.wait_for(lambda: "Deploy error" in text_of(window, "patch-status"), message="the failure was not shown")
            assert row_of(window, "Item 03") == ["Item 03", "Security", "Important", "-", "pending", "Deploy"], \
                "a failed deployment leaves the table as it was"
            assert figures(window) == ["1", "19", "4", "17.4%"]

            with open(os.path.join(space.root, "osascript_rc"), "w") as f:
                f.write("0")
            window.click("#page-patches .header-buttons .btn-success")
            window.wait_for(lambda: figures(window)[1] == "0", message="deploy all did not reload the figures")
            assert row_of(window, "Item 03")[4:] == ["failed", "Deploy"], "a failed patch is not pending any more"
            assert row_of(window, "Item 04")[4:] == ["installed", "Deployed"]

            open(os.path.join(space.root, "slow"), "w").close()
            window.click("#patch-scan-btn")
            wait_text(window, "patch-status", "Scanning Windows Updates via PowerShell...")
            assert window.execute("const b = document.getElementById('patch-scan-btn'); return [b.disabled, b.textContent];") \
                == [True, "Scanning..."]
            wait_text(window, "patch-status", "Scan complete: 3 installed, 20 available (23 total)")
            assert computed_colour(window, "#patch-status") == "rgb(16, 185, 129)"
            assert window.execute("const b = document.getElementById('patch-scan-btn'); return [b.disabled, b.textContent];") \
                == [False, "Scan"]


def test_an_endpoint_without_the_update_tool_shows_the_empty_list():
    with workspace() as space:
        space.make_agent()
        with console(space) as window:
            open_view(window, "patches")
            wait_text(window, "patch-status", "No patches found. Click Scan to query Windows Update.")
            assert text_of(window, "patches-info") == "No patches"
            assert rows_text(window, "#patches-body tr") == [["No patches found"]]
            wait_text(window, "patch-compliance", "100.0%")
            screenshot(window, "patches-empty")
