"""Every text the agent's files and the management server hold is markup and script here: the views must show it
as text and run nothing, and ids that try to break out of an inline handler must still reach their command unchanged."""

import json
import os
import time

from fixtures import (ADMIN_PASSWORD, HOSTILE, ManagementServer, agent_config, console, hidden, iso, jsonl, open_view,
                      pwned, rows_text, screenshot, sender_config, set_value, text_of, wait_text, workspace)

H = HOSTILE
QUOTE_ID = "'); window.__pwned = 2; ('"
DOUBLE_ID = "\"); window.__pwned = 3; (\""
KB = "https://kb.example.test/\"><img src=x onerror=window.__pwned=4>"
QUOTED_ID = "x'\"><img src=x onerror=window.__pwned=1>"
SVG = "\"><svg onload=window.__pwned=1>"

LOGS = [{"timestamp": H, "log_name": H, "event_id": 7, "provider_name": H, "level": 2, "machine_name": H}]
THREATS = [{"@timestamp": H, "rule.name": H, "rule.severity": H, "rule.engine": H, "event.category": H,
            "process.executable": H, "note": H}]
DLP = [{"id": DOUBLE_ID, "timestamp": H, "channel": H, "direction": H, "file_path": H, "file_size": 10, "drive_label": H},
       {"id": "ev-odd", "timestamp": H, "channel": H, "direction": H, "file_path": H, "file_size": 10, "drive_label": H,
        "decision": H}]
FINDING = {"Id": H, "BinaryPath": H, "DllName": H, "HijackWritablePath": H, "Type": H, "Trigger": H,
           "TriggerIdentifier": H, "RunAsAccount": H, "Tier": H, "FinalScore": 3.0, "DllLegitPath": H,
           "BinarySHA256": H, "ServiceStartType": H, "TaskFrequencySeconds": H, "LoadLibAnalysisConfidence": H,
           "FilterResults": {H: H}, "CanaryResult": H, "ConfirmedPrivilege": H, "ConfirmedIntegrityLevel": H,
           "UseCases": [H], "Notes": [H], "ProxyExports": [H], "DiscoverySource": H, "DiscoveredAt": H,
           "KnowledgeBaseReference": KB}
REPORT = {"ScanDate": H, "ProfileUsed": H, "ScanMode": H, "ScanDuration": H, "TotalFindings": 1, "AllFindings": [FINDING]}


def quarantine(space):
    stored = os.path.join(space.data("quarantine"), "held.bin")
    os.makedirs(os.path.dirname(stored), mode=0o700, exist_ok=True)
    with open(stored, "w") as f:
        f.write("held\n")
    os.makedirs(os.path.join(space.root, "restored"))
    item = {"id": QUOTE_ID, "name": H, "item_type": H, "original_path": os.path.join(space.root, "restored", "back.bin"),
            "quarantine_path": stored, "quarantine_date": H, "source": H, "threat_level": H, "detection_reason": H,
            "detection_engine": H, "process_id": None, "file_hash": H, "status": H}
    return json.dumps({"total_items": 1, "files_quarantined": 0, "processes_quarantined": 0, "items_this_week": 0,
                       "items": [item]})


def no_markup_from_data(window):
    """No element that the data could have made: no image anywhere in the views, and nothing run."""
    time.sleep(0.5)
    assert window.execute("return document.querySelectorAll('main img, main script').length;") == 0
    assert pwned(window) is None


def test_logs_threats_quarantine_dlp_dll_and_config_show_markup_as_text_and_run_nothing():
    with workspace() as space:
        space.make_agent(agent_config(f'\n[sender]\nserver_url = "{H}"\n'), {
            "logs.jsonl": jsonl(LOGS), "threats.jsonl": jsonl(THREATS), "dlp_events.jsonl": jsonl(DLP),
            "dllhijack/scan-20260518.json": json.dumps(REPORT)})
        with open(space.data("quarantine.json"), "w") as f:
            f.write(quarantine(space))
        with console(space) as window:
            open_view(window, "logs")
            wait_text(window, "logs-info", "Showing 1 to 1 of 1 logs")
            assert rows_text(window, "#logs-body tr") == [[H, H, "7", H, "ERROR", H]]

            open_view(window, "threats")
            wait_text(window, "threats-info", "Showing 1 to 1 of 1 threats")
            assert rows_text(window, "#threats-body tr") == [[H] * 6]
            assert window.execute("return document.querySelector('#threats-body .engine-badge').className;") \
                == "engine-badge engine-" + H.lower()
            window.click("#threats-body tr td:nth-child(2)")
            window.wait_for(lambda: '"note": "<img' in text_of(window, "threat-detail-content"), message="no detail")
            no_markup_from_data(window)

            open_view(window, "quarantine")
            wait_text(window, "quarantine-info", "Showing 1 to 1 of 1 items")
            assert rows_text(window, "#quarantine-body tr")[0][:7] == [H] * 7
            screenshot(window, "hostile-quarantine")
            window.click("#quarantine-body .table-action-btn:not(.danger)")
            window.wait_for(lambda: rows_text(window, "#quarantine-body tr")[0][6] == "Released",
                            message="the id with quotes did not reach the store")
            assert os.path.exists(os.path.join(space.root, "restored", "back.bin"))
            no_markup_from_data(window)

            open_view(window, "dlp")
            wait_text(window, "dlp-pending", "1")
            rows = rows_text(window, "#dlp-table-body tr")
            assert rows[0][:3] == [H[:19], H, H] and rows[0][5] == H and rows[0][6] == "-"
            assert rows[1][5:] == ["pending", "Unlock / Deny"]
            window.click("#dlp-table-body tr:nth-child(2) button")
            window.wait_for(lambda: not hidden(window, "dlp-modal"), message="the dialog did not open")
            assert [text_of(window, i) for i in ("dlp-modal-file", "dlp-modal-channel", "dlp-modal-drive")] == [H, H, H]
            set_value(window, "dlp-modal-password", ADMIN_PASSWORD, "input")
            window.click("#dlp-modal .btn-danger")
            window.wait_for(lambda: hidden(window, "dlp-modal"), message="the decision was not taken")
            with open(space.data("dlp_events.jsonl")) as f:
                decided = {e["id"]: e.get("decision") for e in map(json.loads, f)}
            assert decided[DOUBLE_ID] == "denied"
            no_markup_from_data(window)

            window.wait_for(lambda: window.execute("return document.getElementById('page-posture').style.display;")
                            == "none", message="the platform check did not run")
            window.execute("document.getElementById('page-posture').style.display = '';"
                           "document.querySelector('.nav-link[data-page=\"posture\"]').click();")
            wait_text(window, "dll-info", "Showing 1 to 1 of 1 findings")
            assert text_of(window, "dll-scan-meta") == (f"Last scan: {H[:19]} UTC \u2014 profile={H}, mode={H}, "
                                                        f"duration={H}, Low=0")
            window.click("#dll-table-body tr td:nth-child(3)")
            window.wait_for(lambda: not hidden(window, "dll-detail"), message="the detail did not open")
            body = text_of(window, "dll-detail-body")
            assert body.count(H) >= 20, body
            assert window.execute("const a = document.querySelector('#dll-detail-body a');"
                                  "return [a.getAttribute('href'), a.textContent, a.target];") == [KB, KB, "_blank"]
            no_markup_from_data(window)

            open_view(window, "config")
            set_value(window, "config-password", ADMIN_PASSWORD, "input")
            window.click("#config-lock .btn-primary")
            window.wait_for(lambda: window.execute("return document.getElementById('cfg-server-url').value;") == H,
                            message="the server address was not shown")
            no_markup_from_data(window)


def injected(window, section):
    """Elements inside a view that carry an event-handler attribute the page itself never writes."""
    return window.execute(
        "return [...document.querySelectorAll(arguments[0] + ' [onerror], ' + arguments[0] + ' [onload], '"
        " + arguments[0] + ' img')].length;", "#page-" + section)


def section_text(window, section):
    return window.execute("return document.getElementById(arguments[0]).innerText;", "page-" + section)


def test_dashboard_services_patches_rules_and_zero_trust_show_markup_as_text_and_run_nothing():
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
            screenshot(window, "hostile-patches")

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
            screenshot(window, "hostile-zerotrust")
            for button in window.find_all("#zerotrust-body .table-action-btn"):
                window.click(button)

            for section in ("dashboard", "services", "patches", "rules", "zerotrust"):
                assert injected(window, section) == 0, f"markup was injected into the {section} view"
            assert HOSTILE in section_text(window, "zerotrust")
            assert pwned(window) is None, "a script from the data ran"
