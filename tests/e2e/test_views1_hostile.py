"""Values holding markup and script reach the dashboard, services, patch, rules and zero-trust views only as text."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "views1"))
from views1_fixture import (HOSTILE, ManagementServer, console, iso, jsonl, open_view, rows_text, screenshot,  # noqa: E402
                            sender_config, wait_text, workspace)

QUOTED_ID = "x'\"><img src=x onerror=window.__pwned=1>"
SVG = "\"><svg onload=window.__pwned=1>"


def injected(window, section):
    """Elements inside a view that carry an event-handler attribute the page itself never writes."""
    return window.execute(
        "return [...document.querySelectorAll(arguments[0] + ' [onerror], ' + arguments[0] + ' [onload], '"
        " + arguments[0] + ' img')].length;", "#page-" + section)


def pwned(window):
    return window.execute("return typeof window.__pwned;") != "undefined"


def section_text(window, section):
    return window.execute("return document.getElementById(arguments[0]).innerText;", "page-" + section)


def test_markup_in_every_text_field_is_shown_as_text_and_runs_nothing():
    status = {key: None for key in ("last_logs_send", "last_threats_send", "last_rules_sync", "last_quarantine_send",
                                    "last_patches_send", "last_zero_trust_send")}
    status["last_update_check"] = {"timestamp": HOSTILE, "update_available": True, "current_version": HOSTILE,
                                   "latest_version": HOSTILE}
    threats = [{"@timestamp": iso(hours_back=1), "hostname": HOSTILE, "user.name": SVG, "rule.severity": "critical",
                "rule.name": HOSTILE, "process.executable": "/opt/" + HOSTILE} for _ in range(3)]
    rules = {f"sigma/{HOSTILE}.yml": "title: x", f"yara/{SVG}.yar": "rule x { condition: true }"}
    with workspace() as space, ManagementServer(space.root) as server:
        server.json("/update/check", {"update_available": True, "latest_version": HOSTILE, "sha256": HOSTILE,
                                      "download_url": f"https://127.0.0.1:{server.port}/files/u.run"})
        server.routes["/files/u.run"] = (200, b"payload", "application/octet-stream")
        space.tool("softwareupdate", f"""
case "$1" in
  --history) printf 'Display Name  Version  Date\\n---  ---  ---\\n%s  1.0  %s\\n' '{HOSTILE}' '{HOSTILE}' ;;
  -l) printf '* Label: %s\\n\\tTitle: %s, Version: 1, Size: 10K, Recommended: YES,\\n' "$ID" '{HOSTILE}' ;;
esac
""")
        space.tool("osascript", "exit 0\n")
        space.make_agent(sender_config(server.port), {"sender_status.json": json.dumps(status),
                                                      "threats.jsonl": jsonl(threats)}, rules)
        space.extra_env["ID"] = QUOTED_ID
        with console(space) as window:
            wait_text(window, "dash-threats-count", "3")

            open_view(window, "services")
            wait_text(window, "update-status", f"v{HOSTILE} available")
            assert window.execute("return document.querySelector('#update-actions .btn-primary').textContent;") == \
                f"Install v{HOSTILE}"
            window.click("#update-actions .btn-primary")
            wait_text(window, "update-status", lambda t: t and t.startswith(f"Telechargement echoue: SHA256 mismatch: expected {HOSTILE}"))

            open_view(window, "patches")
            window.wait_for(lambda: any(r[0] == HOSTILE for r in rows_text(window, "#patches-body tr")),
                            message="the hostile patch is not listed")
            rows = rows_text(window, "#patches-body tr")
            assert [HOSTILE + " 1.0 - " + HOSTILE, "Security", "—", HOSTILE, "installed", "Deployed"] in rows
            window.click("#patches-body .table-action-btn")
            window.wait_for(lambda: [r for r in rows_text(window, "#patches-body tr") if r[0] == HOSTILE][0][4] == "installed",
                            message="the quoted patch id did not reach the command unchanged")
            screenshot(window, "views1-hostile-patches")

            open_view(window, "rules")
            wait_text(window, "rules-sigma-count", "1")
            assert rows_text(window, "#rules-sigma-body tr") == [[HOSTILE + ".yml", "SIGMA", "-"]]
            assert rows_text(window, "#rules-yara-body tr") == [[SVG + ".yar", "YARA", "-"]]

            open_view(window, "zerotrust")
            window.wait_for(lambda: len(rows_text(window, "#zerotrust-body tr")) == 2, message="the entities are not listed")
            names = sorted(r[0] for r in rows_text(window, "#zerotrust-body tr"))
            assert names == sorted([HOSTILE, SVG])
            titles = window.execute("return [...document.querySelectorAll('#zerotrust-body .ai-recommendation')].map(e => e.title);")
            assert all(HOSTILE in t for t in titles), titles
            screenshot(window, "views1-hostile-zerotrust")
            for button in window.find_all("#zerotrust-body .table-action-btn"):
                window.click(button)

            for section in ("dashboard", "services", "patches", "rules", "zerotrust"):
                assert injected(window, section) == 0, f"markup was injected into the {section} view"
            assert HOSTILE in section_text(window, "zerotrust")
            assert not pwned(window), "a script from the data ran"

