"""Every view in the window's own size (1100x750) with a realistic agent folder: each primary action and pager
is brought into view by vertical scrolling alone and is then clicked, key columns fit their card, a failing
action shows its error in its view, the DLP dialog works from the keyboard and every control has a name."""

import datetime
import json
import os

from fixtures import (ADMIN_PASSWORD, agent_config, console, jsonl, open_view, rows_text, screenshot,
                      set_value, text_of, wait_text, workspace)

NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
WINDOW = (1100, 750)
KEY_TAB, KEY_ENTER, KEY_ESCAPE = "\ue004", "\ue007", "\ue00c"

# Reveals an element by vertical scrolling only (each scrolling ancestor, innermost first) and reports whether
# it is then whole on screen, not clipped sideways by any ancestor, and the element hit at its centre.
REVEAL = """
const el = document.querySelector(arguments[0]);
if (!el) return {found: false};
const scrollers = [];
for (let p = el.parentElement; p; p = p.parentElement) {
  const s = getComputedStyle(p);
  if (/(auto|scroll)/.test(s.overflowY) && p.scrollHeight > p.clientHeight) scrollers.push(p);
}
const lefts = scrollers.map(p => p.scrollLeft);
for (const p of scrollers) {
  const pr = p.getBoundingClientRect(), er = el.getBoundingClientRect();
  if (er.top < pr.top || er.bottom > pr.bottom) p.scrollTop += (er.top - pr.top) - (pr.height - er.height) / 2;
}
const r = el.getBoundingClientRect();
let clippedBy = null;
for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
  if (getComputedStyle(p).overflowX === 'visible') continue;
  const pr = p.getBoundingClientRect();
  if (r.left < pr.left - 0.5 || r.right > pr.right + 0.5) { clippedBy = p.className || p.tagName; break; }
}
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return {found: true, sideways: scrollers.some((p, i) => p.scrollLeft !== lefts[i]),
        onScreen: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth && r.width > 0,
        clippedBy, hitsIt: !!hit && (hit === el || el.contains(hit)), rect: [r.left, r.top, r.right, r.bottom]};
"""

# The tables of the shown view whose content is wider than their card (sideways scrolling needed).
WIDE_TABLES = """
return [...document.querySelectorAll('.page.active .table-container:not(.keeps-key-columns), .page.active .rules-table-card')]
  .filter(c => c.getClientRects().length && c.scrollWidth > c.clientWidth + 1)
  .map(c => [c.closest('.page').id, c.scrollWidth, c.clientWidth]);
"""


def reach(window, css):
    """Asserts that `css` can be brought into view by vertical scrolling alone and is clickable there."""
    state = window.execute(REVEAL, css)
    assert state["found"], f"{css} is not on the page"
    assert not state["sideways"], f"{css} needed sideways scrolling"
    assert state["onScreen"] and state["clippedBy"] is None and state["hitsIt"], f"{css} not reachable: {state}"
    return state


def reach_and_click(window, css):
    reach(window, css)
    window.click(css)


def no_wide_tables(window):
    assert window.execute(WIDE_TABLES) == [], "a table is wider than its card"


def send_keys(window, element, text):
    window._session("POST", f"/element/{element}/value", {"text": text})


def active(window):
    """The focused element: its id, or its tag and text."""
    return window.execute("const a = document.activeElement; return a.id || (a.tagName + ':' + a.textContent.trim());")


def active_element(window):
    return window._session("GET", "/element/active")["element-6066-11e4-a52e-4f735466cecf"]


def iso(minutes_back):
    return (NOW - datetime.timedelta(minutes=minutes_back)).isoformat()


def realistic_agent(space):
    """30 DLP events, 23 quarantined items, 2,000 logs, 40 threats, 25 patches, 19 rule files, 14 DLL findings."""
    logs = [{"timestamp": iso(k), "log_name": "Microsoft-Windows-Security-Auditing/Operational" if k % 3 else "System",
             "event_id": 4624 + k % 40, "provider_name": f"Microsoft-Windows-Kernel-Process-Provider-{k % 9}",
             "level": k % 6, "machine_name": f"WS-FINANCE-{k % 12:02d}.corp.example.com", "record_id": k}
            for k in range(2000)]
    threats = [{"@timestamp": iso(3 * k), "rule.name": f"Suspicious PowerShell download cradle with encoded command {k:02d}",
                "rule.severity": ["critical", "high", "medium", "low"][k % 4], "rule.engine": ["sigma", "yara"][k % 2],
                "event.category": "process_creation", "process.executable":
                f"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell_{k}.exe",
                "hostname": f"WS-FINANCE-{k % 8:02d}", "user.name": f"CORP\\user{k % 7:02d}"} for k in range(40)]
    decisions = ["pending", "allowed", "denied", "expired", None]
    dlp = [{"id": f"dlp-{k:03d}", "timestamp": iso(k), "channel": ["usb", "network"][k % 2], "direction": "outbound",
            "file_path": f"C:\\Users\\jdoe\\Documents\\Projects\\2026\\Quarterly planning\\Finance\\forecast-q{k % 4 + 1}"
                         f"-final-v{k}.xlsx", "file_size": 1536 * (k + 1) ** 3, "drive_label": f"KINGSTON DT ({chr(69 + k % 3)}:)",
            **({"decision": decisions[k % 5]} if decisions[k % 5] else {})} for k in range(30)]
    space.make_agent(agent_config(), {"logs.jsonl": jsonl(logs), "threats.jsonl": jsonl(threats),
                                      "dlp_events.jsonl": jsonl(dlp)})
    items = []
    os.makedirs(space.data("quarantine"), mode=0o700, exist_ok=True)
    for k in range(23):
        stored = space.data("quarantine", f"item-{k:02d}.bin")
        if k != 0:  # the first item's file is gone
            with open(stored, "w") as f:
                f.write("payload\n")
        items.append({"id": f"q-{k:02d}", "name": f"invoice_2026_05_scan_document_copy_{k:02d}.pdf.exe", "item_type": "file",
                      "original_path": os.path.join(space.root, "restored", f"invoice_{k:02d}.exe"), "quarantine_path": stored,
                      "quarantine_date": iso(60 * k).replace("+00:00", "Z"), "source": "YARA memory scan",
                      "threat_level": ["critical", "high", "medium", "low"][k % 4],
                      "detection_reason": "Packed executable with a double extension in a mail attachment",
                      "detection_engine": "yara", "process_id": None, "file_hash": None,
                      "status": "pending" if k % 5 == 4 else "quarantined"})
    with open(space.data("quarantine.json"), "w") as f:
        json.dump({"total_items": 23, "files_quarantined": 23, "processes_quarantined": 0, "items_this_week": 23,
                   "items": items}, f)
    for k in range(12):
        path = os.path.join(space.agent, "rules", "sigma", f"proc_creation_win_powershell_encoded_download_cradle_{k:02d}.yml")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("title: t\n")
    for k in range(7):
        path = os.path.join(space.agent, "rules", "yara", f"MAL_Win_Ransomware_Generic_Packed_{k:02d}.yar")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("rule r { condition: true }\n")

    listing = ["Software Update Tool", "", "Finding available software",
               "Software Update found the following new or updated software:"]
    for k in range(25):
        listing.append(f"* Label: KB50312{k:02d}")
        listing.append(f"\tTitle: Cumulative Security Update for Endpoint Protection Platform (KB50312{k:02d}), "
                       f"Version: 1.{k}, Size: {k * 1024}K, Recommended: YES, Action: restart,")
    with open(os.path.join(space.root, "list.txt"), "w") as f:
        f.write("\n".join(listing) + "\n")
    root = space.root
    space.tool("softwareupdate", f"case \"$1\" in -l) cat '{root}/list.txt' ;; esac\n")
    space.tool("osascript", f"exit $(cat '{root}/osascript_rc' 2>/dev/null || echo 0)\n")

    findings = [{"Id": f"F-{k:04d}", "BinaryPath": f"C:\\Program Files (x86)\\Contoso Enterprise Suite\\bin\\updater{k:02d}.exe",
                 "DllName": f"VERSION{k:02d}.dll", "HijackWritablePath": f"C:\\ProgramData\\Contoso\\Updater\\cache\\v{k}",
                 "Type": "SearchOrder", "Trigger": "ScheduledTask", "TriggerIdentifier": f"\\Contoso\\UpdateTask{k:02d}",
                 "RunAsAccount": "NT AUTHORITY\\SYSTEM", "Tier": ["Confirmed", "High", "Medium", "Low"][k % 4],
                 "Confidence": 80, "FinalScore": 9.5 - k / 2} for k in range(14)]
    report = {"ScanDate": NOW.isoformat(), "ProfileUsed": "safe", "ScanMode": "manual", "ScanDuration": "00:05:12",
              "TotalFindings": 14, "Confirmed": findings[0::4], "High": findings[1::4], "Medium": findings[2::4],
              "Low": findings[3::4], "AllFindings": findings}
    with open(os.path.join(root, "report.json"), "w") as f:
        json.dump(report, f)
    space.tool("Quillspur.exe", f"""
if [ -e '{root}/fail' ]; then echo 'fatal: access denied' >&2; exit 3; fi
out=''
while [ $# -gt 0 ]; do if [ "$1" = --output ]; then out="$2"; fi; shift; done
cp '{root}/report.json' "$out"
""")
    open(os.path.join(root, "fail"), "w").close()


def check_window_size(window):
    assert window.execute("return [innerWidth, innerHeight];") == list(WINDOW), "the tests run in the window's own size"


def test_patches_rules_zero_trust_and_services_in_reach():
    with workspace() as space:
        realistic_agent(space)
        with console(space) as window:
            check_window_size(window)
            screenshot(window, "fit-dashboard")
            reach_and_click(window, "#notification-bell")
            window.wait_for(lambda: not window.execute(
                "return document.getElementById('notifications-popover').classList.contains('hidden');"))
            reach_and_click(window, "#notification-bell")

            open_view(window, "patches")
            wait_text(window, "patches-info", "Showing 1 to 10 of 25 patches", timeout=30)
            assert "No patches found" not in text_of(window, "patch-status")
            no_wide_tables(window)
            for css in ("#patch-scan-btn", "#patch-deploy-all-btn", "#page-patches .header-buttons .btn:last-child",
                        "#patches-body tr:last-child .table-action-btn", "#patches-body tr:last-child td:nth-child(5)"):
                reach(window, css)
            assert window.execute("return document.querySelector('#patches-body td').title;").startswith(
                "Cumulative Security Update for Endpoint Protection Platform (KB5031"), "the whole name is the tooltip"
            screenshot(window, "fit-patches")
            reach_and_click(window, "#patches-pagination button:last-child")
            wait_text(window, "patches-info", "Showing 11 to 20 of 25 patches")

            # A deployment that fails says so in the view, in the error style.
            with open(os.path.join(space.root, "osascript_rc"), "w") as f:
                f.write("1")
            reach_and_click(window, "#patches-body tr:last-child .table-action-btn")
            wait_text(window, "patch-status", lambda t: t.startswith("Deploy error: "), timeout=30)
            assert window.execute("return document.getElementById('patch-status').classList.contains('is-error');")
            reach(window, "#patch-status")
            screenshot(window, "fit-patches-deploy-error")

            open_view(window, "rules")
            wait_text(window, "rules-sigma-info", "Showing 1 to 5 of 12")
            no_wide_tables(window)
            widths = window.execute("return [...document.querySelectorAll('.rules-detail-table th')].slice(0, 3)"
                                    ".map(th => th.getBoundingClientRect().width);")
            assert widths[0] > widths[1] + widths[2], f"the file name takes most of the card: {widths}"
            for pager in ("#rules-sigma-pagination button:last-child", "#rules-yara-pagination button:last-child"):
                reach_and_click(window, pager)
            wait_text(window, "rules-sigma-info", "Showing 6 to 10 of 12")
            # Without a management server the sync fails, in red above the tables.
            reach_and_click(window, "#sync-btn")
            window.wait_for(lambda: window.execute(
                "const s = document.getElementById('rules-status'); return s.classList.contains('is-error') && s.textContent;"),
                timeout=30, message="the failed sync was not shown")
            screenshot(window, "fit-rules")

            open_view(window, "zerotrust")
            wait_text(window, "zerotrust-info", lambda t: t.startswith("Showing 1 to 10 of "), timeout=30)
            no_wide_tables(window)
            for css in ("#zt-analyze-btn", "#zerotrust-body tr:last-child .table-action-btn"):
                reach_and_click(window, css)
            wait_text(window, "zt-status", lambda t: t.startswith("Analysis complete: "), timeout=30)
            reach_and_click(window, "#zerotrust-pagination button:last-child")
            wait_text(window, "zerotrust-info", lambda t: t.startswith("Showing 11 to "))
            screenshot(window, "fit-zerotrust")

            open_view(window, "services")
            wait_text(window, "services-total", "6")
            reach_and_click(window, "#services-list .svc-mgmt-card:last-child .btn")
            window.wait_for(lambda: window.execute(
                "return document.querySelector('#services-list .svc-mgmt-card:last-child .svc-msg').textContent;")
                == "Elevation disponible uniquement sur Windows", message="the failed start was not shown")
            screenshot(window, "fit-services")


def test_logs_threats_quarantine_and_dll_in_reach():
    with workspace() as space:
        realistic_agent(space)
        os.makedirs(os.path.join(space.root, "restored"))
        with console(space) as window:
            open_view(window, "logs")
            wait_text(window, "logs-info", "Showing 1 to 10 of 2000 logs")
            no_wide_tables(window)
            widths = window.execute("return [...document.querySelectorAll('#page-logs th')].map(th => th.offsetWidth);")
            reach_and_click(window, "#logs-pagination button:last-child")
            wait_text(window, "logs-info", "Showing 11 to 20 of 2000 logs")
            assert window.execute("return [...document.querySelectorAll('#page-logs th')].map(th => th.offsetWidth);") \
                == widths, "the columns keep their width from page to page"
            screenshot(window, "fit-logs")

            open_view(window, "threats")
            wait_text(window, "threats-info", "Showing 1 to 10 of 40 threats")
            no_wide_tables(window)
            reach_and_click(window, "#threats-body tr:last-child td:nth-child(2)")
            window.wait_for(lambda: window.execute(
                "const r = document.getElementById('threat-detail').getBoundingClientRect();"
                "return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;"),
                message="the chosen threat's detail was not scrolled into view")
            assert window.execute("return document.querySelector('#threats-body tr:last-child').classList.contains('selected');")
            screenshot(window, "fit-threats-detail")
            reach_and_click(window, "#threat-detail-close")
            assert window.execute("return document.getElementById('threat-detail').classList.contains('hidden');")
            reach_and_click(window, "#threats-pagination button:last-child")
            wait_text(window, "threats-info", "Showing 11 to 20 of 40 threats")

            open_view(window, "quarantine")
            wait_text(window, "quarantine-info", "Showing 1 to 10 of 23 items")
            no_wide_tables(window)
            for css in ("#quarantine-body tr:last-child .table-action-btn:not(.danger)",
                        "#quarantine-body tr:last-child .table-action-btn.danger",
                        "#quarantine-body tr:last-child td:nth-child(7)"):
                reach(window, css)
            assert window.execute("return document.querySelector('#quarantine-body td .tail').textContent;") == ".exe", \
                "the name keeps its extension"
            screenshot(window, "fit-quarantine")
            # The first item's file is gone: its release is refused on screen and the record stays.
            reach_and_click(window, "#quarantine-body tr:first-child .table-action-btn:not(.danger)")
            wait_text(window, "quar-status", lambda t: t.startswith("Release error: Quarantined file is missing: "))
            assert rows_text(window, "#quarantine-body tr")[0][6] == "Quarantined"
            with open(space.data("quarantine.json")) as f:
                assert json.load(f)["items"][0]["status"] == "quarantined"
            screenshot(window, "fit-quarantine-release-error")
            reach_and_click(window, "#quarantine-body tr:nth-child(2) .table-action-btn:not(.danger)")
            window.wait_for(lambda: rows_text(window, "#quarantine-body tr")[1][6] == "Released",
                            message="the second item was not released")
            assert text_of(window, "quar-status") == ""
            reach_and_click(window, "#quarantine-pagination button:last-child")
            wait_text(window, "quarantine-info", "Showing 11 to 20 of 23 items")

            window.execute("document.getElementById('page-posture').style.display = '';"
                           "document.querySelector('.nav-link[data-page=\"posture\"]').closest('li').style.display = '';")
            open_view(window, "posture")
            reach_and_click(window, "#dll-scan-btn")
            wait_text(window, "dll-status", "Scan failed: Quillspur exited with 3 after 0s. stderr: fatal: access denied")
            assert window.execute("return ['dll-status', 'dll-info'].map(id => "
                                  "document.getElementById(id).classList.contains('is-error'));") == [True, True]
            screenshot(window, "fit-dll-scan-error")
            os.remove(os.path.join(space.root, "fail"))
            reach_and_click(window, "#dll-scan-btn")
            wait_text(window, "dll-info", "Showing 1 to 10 of 14 findings", timeout=30)
            no_wide_tables(window)
            for css in ("#dll-table-body tr:last-child td:nth-child(7)", "#dll-table-body tr:last-child td:nth-child(9)"):
                reach(window, css)
            assert window.execute("return document.querySelector('#dll-table-body td:nth-child(5) .tail').textContent;") \
                == "updater00.exe", "the binary's file name is what stays in view"
            reach_and_click(window, "#dll-table-body tr:last-child td:nth-child(6)")
            reach(window, "#dll-detail .detail-panel-header .btn")
            screenshot(window, "fit-dll-detail")
            reach_and_click(window, "#dll-detail .detail-panel-header .btn")
            reach_and_click(window, "#dll-pagination button:last-child")
            wait_text(window, "dll-info", "Showing 11 to 14 of 14 findings")


def test_dlp_dialog_by_keyboard_and_the_configuration_toolbar():
    with workspace() as space:
        realistic_agent(space)
        with console(space) as window:
            open_view(window, "dlp")
            wait_text(window, "dlp-pending", "12")
            no_wide_tables(window)
            last_button = "#dlp-table-body tr:last-child .btn"
            reach(window, "#dlp-table-body tr:last-child td:nth-child(6)")
            reach(window, last_button)
            assert window.execute("return document.querySelector('#dlp-table-body tr td:nth-child(4) .tail').textContent;") \
                == "forecast-q2-final-v29.xlsx", "the file name is what stays in view"
            screenshot(window, "fit-dlp")

            # Keyboard only: Enter on the row button opens the dialog with the focus in the password.
            send_keys(window, window.find(last_button), KEY_ENTER)
            window.wait_for(lambda: active(window) == "dlp-modal-password", message="the dialog did not take the focus")
            for expected in ("BUTTON:Cancel", "BUTTON:Deny", "BUTTON:Allow", "dlp-modal-password"):
                send_keys(window, active_element(window), KEY_TAB)
                assert active(window) == expected, "Tab stays inside the dialog"
            send_keys(window, active_element(window), "wrong" + KEY_ENTER)
            wait_text(window, "dlp-modal-error", "Wrong admin password")
            screenshot(window, "fit-dlp-dialog-error")
            send_keys(window, active_element(window), KEY_ESCAPE)
            window.wait_for(lambda: window.execute("return document.getElementById('dlp-modal').classList.contains('hidden');"),
                            message="Escape did not close the dialog")
            assert active(window).startswith("BUTTON:Unlock / Deny"), "the focus is back on a row button"
            send_keys(window, window.find(last_button), KEY_ENTER)
            window.wait_for(lambda: active(window) == "dlp-modal-password")
            send_keys(window, active_element(window), ADMIN_PASSWORD + KEY_ENTER)
            window.wait_for(lambda: window.execute("return document.getElementById('dlp-modal').classList.contains('hidden');"),
                            message="Enter did not allow the event")
            window.wait_for(lambda: text_of(window, "dlp-allowed") == "7", message="the decision is not counted")

            open_view(window, "config")
            screenshot(window, "fit-config-locked")
            send_keys(window, window.find("#config-password"), ADMIN_PASSWORD + KEY_ENTER)
            window.wait_for(lambda: not window.execute("return document.getElementById('config-form').classList.contains('hidden');"),
                            message="the form did not open")
            window.wait_for(lambda: window.execute("return document.getElementById('cfg-sender-batch').value !== '';"),
                            message="the form was not filled")
            set_value(window, "cfg-sender-batch", "-5")
            # At the far end of the long form the Save button and its result are still on screen.
            window.execute("const m = document.querySelector('.content'); m.scrollTop = m.scrollHeight;")
            reach_and_click(window, "#config-form .config-toolbar .btn-primary")
            wait_text(window, "config-status", lambda t: t.startswith("Error: Batch size refused: "))
            reach(window, "#config-status")
            assert active(window) == "cfg-sender-batch", "the refused field has the focus"
            screenshot(window, "fit-config-refused")

            open_view(window, "rmm")
            screenshot(window, "fit-rmm")


# Control -> its accessible name, as the browser computes it.
NAMES = [
    ("#patch-type-filter", "Patch type"), ("#patch-severity-filter", "Patch severity"), ("#patch-status-filter", "Patch status"),
    ("#zt-type-filter", "Entity type"), ("#zt-risk-filter", "Risk level"), ("#zt-score-filter", "Lowest trust score"),
    ("#logs-level-filter", "Log level"), ("#threats-severity-filter", "Threat severity"),
    ("#quar-type-filter", "Item type"), ("#quar-threat-filter", "Threat level"), ("#quar-status-filter", "Quarantine status"),
    ("#dll-tier-filter", "Tier"), ("#dll-trigger-filter", "Trigger"), ("#dll-type-filter", "Hijack type"),
    ("#dll-system-filter", "Run-as account"),
    (".header-search input", "Search resources, IP addresses, hashes..."), ("#rules-search", "Search rule files"),
    ("#zt-search", "Search entities by name"), ("#quar-search", "Search name or source"),
    ("#dll-search", "Search binary, DLL or identifier"), ("#dlp-modal-password", "Administrator password"),
    ("#notification-bell", "Notifications"), ("#cfg-sender-batch", "Batch size"), ("#cfg-rmm-inventory", "Inventory"),
]


def test_every_control_has_a_name_and_the_language_is_announced():
    with workspace() as space:
        space.make_agent()
        with console(space) as window:
            # Hidden views have no accessibility tree: every section is shown while the names are read.
            window.execute("document.querySelectorAll('.page, #dlp-modal').forEach(p => p.style.display = 'block');")
            computed = []
            for css, name in NAMES:
                element = window.find(css)
                try:
                    label = window._session("GET", f"/element/{element}/computedlabel")
                except Exception:  # a driver without the computed label: the page's own reckoning
                    label = None
                computed.append((css, label))
            unnamed = window.execute(
                "const name = e => e.getAttribute('aria-label') || (e.getAttribute('aria-labelledby') &&"
                "  document.getElementById(e.getAttribute('aria-labelledby')).textContent) || (e.labels && e.labels.length &&"
                "  e.labels[0].textContent.trim());"
                "return [...document.querySelectorAll('input, select')].filter(e => !name(e)).map(e => e.id || e.outerHTML);")
            assert unnamed == [], unnamed
            if any(label is not None for _, label in computed):
                assert [(css, (label or "").strip()) for css, label in computed] == [(css, name) for css, name in NAMES]
            assert window.execute("return document.documentElement.lang;") == "en"
            window.execute("setLang('fr');")
            assert window.execute("return document.documentElement.lang;") == "fr"
            if any(label is not None for _, label in computed):
                label = window._session("GET", f"/element/{window.find('.header-search input')}/computedlabel")
                assert label.strip() == "Rechercher ressources, adresses IP, hashes..."
