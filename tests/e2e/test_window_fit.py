"""Every view in the window's own size (1100x750) with a realistic agent folder: each primary action and pager
is brought into view by vertical scrolling alone and is then clicked, key columns fit their card and their cells
read whole or keep their end with the whole text as tooltip, badges stay in their columns, a failing action shows
its error in its view, the keyboard closes, saves and keeps its place, and every control has a name. A tour of
every view in English and French, on the sample folder and on a busy one, leaves a picture of each."""

import datetime
import json
import os
import shutil

import harness

from fixtures import (ADMIN_PASSWORD, RED, agent_config, console, hidden, jsonl, open_view, rows_text, screenshot,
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
return [...document.querySelectorAll('.page.active .table-container, .page.active .rules-table-card')]
  .filter(c => c.getClientRects().length && c.scrollWidth > c.clientWidth + 1)
  .map(c => [c.closest('.page').id, c.scrollWidth, c.clientWidth]);
"""


# How each cell matched by arguments[0] reads where it stands: "whole", "end kept" (the start of a name or path cut
# with an ellipsis, its end whole and the whole text in the cell's tooltip) or "cut", with the reasons. A cell is
# also cut when it lies outside its card or under a pinned column, or when a badge runs out of its column.
READABILITY = """
return [...document.querySelectorAll(arguments[0])].map(td => {
  const card = td.closest('.table-container, .rules-table-card');
  const cardBox = card.getBoundingClientRect(), box = td.getBoundingClientRect(), style = getComputedStyle(td);
  const left = box.left + parseFloat(style.paddingLeft), right = box.right - parseFloat(style.paddingRight);
  const problems = [];
  if (box.left < cardBox.left - 0.5 || box.right > cardBox.right + 0.5) problems.push('outside its card');
  let leadCut = false;
  for (const el of [td, ...td.querySelectorAll('*')]) {
    const s = getComputedStyle(el);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    if (el.scrollWidth <= el.clientWidth + 0.5 && el.scrollHeight <= el.clientHeight + 0.5) continue;
    // The start giving way: a start of its own (two lines), or the line of a one-line name before its end.
    const startGivesWay = el.classList.contains('lead') ? el.parentElement.classList.contains('keep-end')
      : el.classList.contains('keep-end') && el.querySelector(':scope > .lead') !== null;
    if (startGivesWay) leadCut = true;
    else problems.push('cut: ' + (el.className || el.tagName) + ' ' + JSON.stringify(el.textContent));
  }
  for (const badge of td.querySelectorAll('[class*="badge"]')) {
    const b = badge.getBoundingClientRect();
    if (b.left < left - 0.5 || b.right > right + 0.5) problems.push('badge out of its column: ' + badge.textContent);
  }
  for (const x of [Math.max(left, cardBox.left) + 1, Math.min(right, cardBox.right) - 1]) {
    const hit = document.elementFromPoint(x, box.top + box.height / 2);
    if (!hit || !td.contains(hit)) problems.push('covered at x=' + Math.round(x) + ' by ' + (hit ? hit.tagName + '.' + hit.className : 'nothing'));
  }
  const text = td.textContent, title = td.getAttribute('title') || '';
  const tooltipWhole = title === text || (text.startsWith('\u2026') && title.endsWith(text.slice(1)));
  if (leadCut && !tooltipWhole) problems.push('end kept without the whole text as its tooltip');
  return {text, state: problems.length ? 'cut' : leadCut ? 'end kept' : 'whole', problems};
});
"""


# Each cell of a column, row by row: brought into view by vertical scrolling alone (REVEAL), then read (READABILITY),
# in one script, so a column costs one round trip to the window.
COLUMN = ("const reveal = function () {" + REVEAL + "}, read = function () {" + READABILITY + "};"
          "const rows = document.getElementById(arguments[0]).rows.length, out = [];"
          "for (let row = 1; row <= rows; row++) {"
          "  const css = '#' + arguments[0] + ' > tr:nth-child(' + row + ') > td:nth-child(' + arguments[1] + ')';"
          "  out.push({css, state: reveal(css), cells: read(css)});"
          "}"
          "return out;")


def readability(window, body, column):
    """The readability of the cells of a table column (1-based) over the rows of `body` on screen, each row
    brought into view by vertical scrolling alone."""
    rows = window.execute(COLUMN, body, column)
    assert rows, f"#{body} has no rows"
    results = []
    for row in rows:
        check_reached(row["css"], row["state"])
        results.extend(row["cells"])
    return results


def assert_readable(window, body, column, kept_end=True):
    """Every cell of the column reads whole, or (when `kept_end`) keeps its end with the whole text as tooltip;
    answers the states seen."""
    allowed = {"whole", "end kept"} if kept_end else {"whole"}
    results = readability(window, body, column)
    bad = [r for r in results if r["state"] not in allowed]
    assert not bad, f"column {column} of #{body} is not readable: {bad[:3]}"
    return {r["state"] for r in results}


# Cells of the shown view whose text or tooltip holds a character the page added to mark where a word may break.
MARKED_BREAKS = """
return [...document.querySelectorAll('.page.active tbody td')]
  .filter(td => /[\\u00ad\\u200b]/.test(td.textContent + (td.getAttribute('title') || ''))).map(td => td.textContent);
"""


def no_marked_breaks(window, view):
    """A long word breaks where the stylesheet lets it; its text stays the data."""
    marked = window.execute(MARKED_BREAKS)
    assert marked == [], f"cells of the {view} view hold break marks: {marked[:3]}"


def no_sideways_scroll(window, body):
    assert window.execute("return document.getElementById(arguments[0]).closest('.table-container').scrollLeft;", body) == 0


def reach(window, css):
    """Asserts that `css` can be brought into view by vertical scrolling alone and is clickable there."""
    return check_reached(css, window.execute(REVEAL, css))


def check_reached(css, state):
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
    """A busy agent folder: 30 DLP events, 23 quarantined items, 2,000 logs, 420 threats, 25 patches (3 of them
    installed), 19 rule files and 14 DLL findings, with the long names and paths of a real endpoint."""
    logs = [{"timestamp": iso(k), "log_name": "Microsoft-Windows-Security-Auditing/Operational" if k % 3 else "System",
             "event_id": 4624 + k % 40, "provider_name": f"Microsoft-Windows-Kernel-Process-Provider-{k % 9}",
             "level": k % 6, "machine_name": f"WS-FINANCE-{k % 12:02d}.corp.example.com", "record_id": k}
            for k in range(2000)]
    rules = ["Suspicious PowerShell download cradle with encoded command", "Mimikatz credential dumping",
             "Office application spawning a command shell from a macro document"]
    threats = [{"@timestamp": iso(3 * k), "rule.name": f"{rules[k % 3]} {k:03d}",
                "rule.severity": ["critical", "high", "medium", "low"][k % 4], "rule.engine": ["sigma", "yara"][k % 2],
                "event.category": ["process_creation", "network_connection", "file_event"][k % 3],
                **({} if k % 7 == 6 else {"process.executable":
                    f"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell_{k}.exe"}),
                "hostname": f"WS-FINANCE-{k % 8:02d}", "user.name": f"CORP\\user{k % 7:02d}"} for k in range(420)]
    decisions = ["pending", "allowed", "denied", "expired", None]
    files = ["C:\\Users\\jdoe\\Documents\\Projects\\2026\\Quarterly planning\\Finance\\forecast-q{q}-final-v{k}.xlsx",
             "D:\\Compta\\Clôture 2026\\grand-livre-novembre-2026-version-définitive-{k}.xlsx", "E:\\a{k}.txt"]
    dlp = [{"id": f"dlp-{k:03d}", "timestamp": iso(k), "channel": ["usb_copy", "network_upload"][k % 2],
            "direction": "outbound", "file_path": files[k % 3].format(q=k % 4 + 1, k=k), "file_size": 1536 * (k + 1) ** 3,
            "drive_label": f"KINGSTON DT ({chr(69 + k % 3)}:)", **({"decision": decisions[k % 5]} if decisions[k % 5] else {})}
           for k in range(30)]
    space.make_agent(agent_config("\n[sender]\nbatch_size = 100\n"),
                     {"logs.jsonl": jsonl(logs), "threats.jsonl": jsonl(threats), "dlp_events.jsonl": jsonl(dlp)})
    items = []
    os.makedirs(space.data("quarantine"), mode=0o700, exist_ok=True)
    for k in range(23):
        stored = space.data("quarantine", f"item-{k:02d}.bin")
        if k != 0:  # the first item's file is gone
            with open(stored, "w") as f:
                f.write("payload\n")
        date = iso(60 * k)
        date = [date.replace("+00:00", "Z"), date, date.replace("+00:00", ".250+00:00")][k % 3]
        process = k % 3 == 2
        items.append({"id": f"q-{k:02d}", "name": f"svch0st_{k:02d}.exe" if process else
                      f"invoice_2026_05_scan_document_copy_{k:02d}.pdf.exe", "item_type": "process" if process else "file",
                      "original_path": os.path.join(space.root, "restored", f"invoice_{k:02d}.exe"), "quarantine_path": stored,
                      "quarantine_date": date, "source": ["YARA memory scan", "collecte-threats", "active-response"][k % 3],
                      "threat_level": ["critical", "high", "medium", "low"][k % 4],
                      "detection_reason": "Packed executable with a double extension in a mail attachment",
                      "detection_engine": "yara", "process_id": 4000 + k if process else None, "file_hash": None,
                      "status": "pending" if k % 5 == 4 else "quarantined"})
    with open(space.data("quarantine.json"), "w") as f:
        json.dump({"total_items": 23, "files_quarantined": 15, "processes_quarantined": 8, "items_this_week": 23,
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

    history = ["Display Name                                       Version    Date",
               "------------------------------------------------   --------   ---------",
               "Security Update 2026-001                           1.0        04/01/2026, 10:00:00",
               "System Update                                      14.5       03/15/2026, 09:00:00",
               "Hotfix Safari                                      17.5       02/10/2026, 08:00:00"]
    with open(os.path.join(space.root, "history.txt"), "w") as f:
        f.write("\n".join(history) + "\n")
    listing = ["Software Update Tool", "", "Finding available software",
               "Software Update found the following new or updated software:"]
    for k in range(22):
        listing.append(f"* Label: KB50312{k:02d}")
        listing.append(f"\tTitle: Cumulative Security Update for Endpoint Protection Platform (KB50312{k:02d}), "
                       f"Version: 1.{k}, Size: {k * 1024}K, Recommended: YES, Action: restart,")
    with open(os.path.join(space.root, "list.txt"), "w") as f:
        f.write("\n".join(listing) + "\n")
    root = space.root
    space.tool("softwareupdate", f"case \"$1\" in -l) cat '{root}/list.txt' ;; --history) cat '{root}/history.txt' ;; esac\n")
    space.tool("osascript", f"exit $(cat '{root}/osascript_rc' 2>/dev/null || echo 0)\n")

    findings = [{"Id": f"F-{k:04d}", "BinaryPath": f"C:\\Program Files (x86)\\Contoso Enterprise Suite\\bin\\updater{k:02d}.exe",
                 "DllName": f"VERSION{k:02d}.dll", "HijackWritablePath": f"C:\\ProgramData\\Contoso\\Updater\\cache\\v{k}",
                 "Type": ["SearchOrder", "Phantom", "SideLoading"][k % 3], "Trigger": ["ScheduledTask", "Service", "RunKey"][k % 3],
                 "TriggerIdentifier": f"\\Contoso\\UpdateTask{k:02d}" if k % 3 == 0 else f"ContosoUpdaterService{k:02d}",
                 "RunAsAccount": ["NT AUTHORITY\\SYSTEM", "LocalSystem", "NT AUTHORITY\\NetworkService", "CORP\\svc_backup"][k % 4],
                 "Tier": ["Confirmed", "High", "Medium", "Low"][k % 4],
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
            window.wait_for(lambda: text_of(window, "notifications-popover-count") == "99+", message="the count pill")
            assert window.execute(
                "const bell = document.querySelector('#notification-bell svg').getBoundingClientRect();"
                "const count = document.getElementById('notification-count').getBoundingClientRect();"
                "return count.width > 0 && count.left >= bell.left + bell.width / 2 && count.bottom <= bell.top + bell.height / 2;"), \
                "the count covers no more than the bell's top right quarter"
            screenshot(window, "fit-notifications")
            reach_and_click(window, "#notification-bell")

            open_view(window, "patches")
            wait_text(window, "patches-info", "Showing 1 to 10 of 25 patches", timeout=30)
            assert "No patches found" not in text_of(window, "patch-status")
            no_wide_tables(window)
            for css in ("#patch-scan-btn", "#patch-deploy-all-btn", "#page-patches .header-buttons .btn:last-child",
                        "#patches-body tr:last-child .table-action-btn", "#patches-body tr:last-child td:nth-child(5)"):
                reach(window, css)
            assert rows_text(window, "#patches-body tr:first-child")[0][3] == "04/01/2026, 10:00:00"
            for column in (3, 4, 5, 6):  # severity, release date, status, action
                assert_readable(window, "patches-body", column, kept_end=False)
            # A deployment's waiting button fits its cell too (drawn as the view draws it while one runs).
            window.execute("window._patches.forEach(p => patchDeploying.add(p.id)); renderPatchesPage();")
            assert_readable(window, "patches-body", 6, kept_end=False)
            screenshot(window, "fit-patches-deploying")
            window.execute("patchDeploying.clear(); renderPatchesPage();")
            assert window.execute("return document.querySelector('#patches-body tr:last-child td').title;").startswith(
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
            assert_readable(window, "logs-body", 1, kept_end=False)  # the time
            assert_readable(window, "logs-body", 5, kept_end=False)  # the level badge
            screenshot(window, "fit-logs")

            open_view(window, "threats")
            wait_text(window, "threats-info", "Showing 1 to 10 of 420 threats")
            no_wide_tables(window)
            # The time shows whole; rule names and processes keep their end, with the whole text as tooltip.
            assert_readable(window, "threats-body", 1, kept_end=False)
            assert assert_readable(window, "threats-body", 2) >= {"end kept"}, "the long rule names are cut in the middle"
            for column in (3, 4, 5):  # severity and engine badges, category
                assert_readable(window, "threats-body", column, kept_end=False)
            assert_readable(window, "threats-body", 6)
            assert rows_text(window, "#threats-body tr:first-child")[0][1] == \
                "Suspicious PowerShell download cradle with encoded command 000"
            screenshot(window, "fit-threats")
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
            wait_text(window, "threats-info", "Showing 11 to 20 of 420 threats")

            open_view(window, "quarantine")
            wait_text(window, "quarantine-info", "Showing 1 to 10 of 23 items")
            no_wide_tables(window)
            for css in ("#quarantine-body tr:last-child .table-action-btn:not(.danger)",
                        "#quarantine-body tr:last-child .table-action-btn.danger",
                        "#quarantine-body tr:last-child td:nth-child(7)"):
                reach(window, css)
            # Without sideways scrolling: the threat level whole and in view, between the pinned columns; the name keeps
            # its end; type, date, source, status and actions read whole.
            no_sideways_scroll(window, "quarantine-body")
            assert_readable(window, "quarantine-body", 5, kept_end=False)
            assert assert_readable(window, "quarantine-body", 1) >= {"end kept"}
            assert window.execute("return document.querySelector('#quarantine-body td .tail').textContent;") == "00.pdf.exe", \
                "the name keeps what tells it apart"
            # The reason, the one place that says why an item was isolated, keeps its start and its end beside them.
            assert assert_readable(window, "quarantine-body", 6) >= {"end kept"}
            assert window.execute("return document.querySelector('#quarantine-body td:nth-child(6) .tail').textContent;") \
                == "mail attachment"
            for column in (2, 3, 4, 7, 8):
                assert_readable(window, "quarantine-body", column, kept_end=False)
            lines = window.execute("return [...document.getElementById('quarantine-body').rows].map(r =>"
                                   " [...r.cells[2].querySelectorAll('.day, .time')].map(e =>"
                                   "  Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight))));")
            # A time of day with a zone offset or a fraction of a second parts before them.
            assert all(line == ([1, 1] if k % 3 == 0 else [1, 2]) for k, line in enumerate(lines)), \
                f"a date takes short lines: {lines}"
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
            assert not text_of(window, "quar-status").startswith("Release error: ")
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
            # The DLL name reads whole; the paths, the identifier and the account keep their end; badges fit.
            assert_readable(window, "dll-table-body", 6)
            for column in (1, 2, 3, 8):
                assert_readable(window, "dll-table-body", column, kept_end=False)
            for column in (4, 5, 7, 9):
                assert_readable(window, "dll-table-body", column)
            assert window.execute("return document.querySelector('#dll-table-body td:nth-child(5) .tail').textContent;") \
                == "updater00.exe", "the binary's file name is what stays in view"
            screenshot(window, "fit-dll")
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
            # The file keeps its name whole, long ones included; the other columns and the badges read whole.
            assert_readable(window, "dlp-table-body", 4)
            for column in (1, 2, 3, 5, 6, 7):
                assert_readable(window, "dlp-table-body", column, kept_end=False)
            assert window.execute("return document.querySelector('#dlp-table-body tr:nth-child(2) td:nth-child(4) .tail')"
                                  ".textContent;") == "grand-livre-novembre-2026-version-définitive-28.xlsx"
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
            assert window.execute("return getComputedStyle(document.getElementById('cfg-sender-batch')).borderColor;") == RED, \
                "the refused field stays red with the focus on it"
            screenshot(window, "fit-config-refused")

            open_view(window, "rmm")
            screenshot(window, "fit-rmm")


def open_notifications(window):
    send_keys(window, window.find("#notification-bell"), KEY_ENTER)
    window.wait_for(lambda: window.execute("return document.querySelectorAll('.notif-item').length;") == 8,
                    message="Enter on the bell did not open the notifications")


def open_third_threat(window):
    wait_text(window, "threats-info", "Showing 1 to 10 of 420 threats")
    send_keys(window, window.find("#threats-body tr:nth-child(3)"), KEY_ENTER)
    window.wait_for(lambda: not hidden(window, "threat-detail"), message="Enter on a row did not open its detail")


def unlock_and_refuse_batch(window):
    """Opens the form and has Enter refuse a negative batch size, then empties the field."""
    send_keys(window, window.find("#config-password"), ADMIN_PASSWORD + KEY_ENTER)
    window.wait_for(lambda: window.execute("return document.getElementById('cfg-sender-batch').value !== '';"),
                    message="the form was not filled")
    set_value(window, "cfg-sender-batch", "-5")
    send_keys(window, window.find("#cfg-sender-batch"), KEY_ENTER)
    wait_text(window, "config-status", lambda t: t.startswith("Error: Batch size refused: "))
    window._session("POST", f"/element/{window.find('#cfg-sender-batch')}/clear", {})
    # The success line clears itself after a while: every text it shows is kept for the check.
    window.execute("window.__statusTexts = []; new MutationObserver(() => window.__statusTexts.push("
                   "document.getElementById('config-status').textContent)).observe("
                   "document.getElementById('config-status'), {childList: true, characterData: true, subtree: true});")


def batch_saved(window, space):
    with open(os.path.join(space.agent, "config.toml")) as f:
        written = "batch_size = 250" in f.read()
    return written and window.execute(
        "return window.__statusTexts.includes('Configuration saved!') &&"
        " document.getElementById('cfg-sender-batch').getAttribute('aria-invalid') === null;")


def open_last_dlp_dialog(window):
    wait_text(window, "dlp-pending", "12")
    send_keys(window, window.find("#dlp-table-body tr:last-child .btn"), KEY_ENTER)
    window.wait_for(lambda: active(window) == "dlp-modal-password", message="the dialog did not take the focus")


# Keys and where they leave the console, on the busy folder in one window: (what, view, prepare, the element the
# keys go to (None: the focused one), keys, done once the keys have acted, the element that then has the focus,
# picture). The DLP dialog's own keys (Tab, Escape) are in the DLP test above.
KEYS = [
    ("Escape closes the notifications from inside and gives the bell the focus", "dashboard", open_notifications,
     ".notif-item", KEY_ESCAPE, lambda window, space: hidden(window, "notifications-popover"),
     "document.getElementById('notification-bell')", "keys-notifications-closed"),
    ("Escape closes the threat detail and gives its row the focus", "threats", open_third_threat, None, KEY_ESCAPE,
     lambda window, space: hidden(window, "threat-detail"), "document.querySelector('#threats-body tr:nth-child(3)')",
     "keys-threat-detail-closed"),
    ("Enter in a configuration field saves the form, and a field it refused loses its mark", "config",
     unlock_and_refuse_batch, "#cfg-sender-batch", "250" + KEY_ENTER, batch_saved,
     "document.getElementById('cfg-sender-batch')", "keys-config-saved"),
    # The decided event has no button any more: the focus goes to the nearest event above it still to decide.
    ("Enter in the DLP password allows, and the focus stays in the list", "dlp", open_last_dlp_dialog, None,
     ADMIN_PASSWORD + KEY_ENTER,
     lambda window, space: hidden(window, "dlp-modal") and text_of(window, "dlp-allowed") == "7",
     "[...document.getElementById('dlp-table-body').rows].slice(0, -1).reverse().find(r => r.querySelector('button'))"
     "?.querySelector('button')", "fit-dlp-decided"),
]


def test_keys_close_save_and_keep_the_place():
    with workspace() as space:
        realistic_agent(space)
        with console(space) as window:
            for what, view, prepare, target, keys, done, focus, picture in KEYS:
                open_view(window, view)
                prepare(window)
                send_keys(window, window.find(target) if target else active_element(window), keys)
                window.wait_for(lambda: done(window, space), message=f"{what}: the keys did not act")
                window.wait_for(lambda: window.execute(f"return document.activeElement === ({focus});"),
                                message=f"{what}: the focus is on {active(window)}")
                screenshot(window, picture)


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


def sample_agent(space):
    """A copy of the repository's sample agent folder, the one a newcomer first opens."""
    space.agent = os.path.join(space.root, "agent")
    shutil.copytree(os.path.join(harness.REPO, "samples", "agent"), space.agent)


# The views in navigation order, each with what shows it has loaded.
TOUR = [
    ("dashboard", "return document.getElementById('dash-threats-count').textContent !== '-';"),
    ("services", "return document.getElementById('services-total').textContent !== '-';"),
    ("patches", "return !document.getElementById('patch-scan-btn').disabled && !!document.getElementById('patches-info').textContent;"),
    ("rules", "return !!document.getElementById('rules-sigma-info').textContent;"),
    ("zerotrust", "return !document.getElementById('zt-analyze-btn').disabled && !!document.getElementById('zerotrust-info').textContent;"),
    ("logs", "return !!document.getElementById('logs-info').textContent;"),
    ("threats", "return !!document.getElementById('threats-info').textContent;"),
    ("quarantine", "return !!document.getElementById('quarantine-info').textContent;"),
    ("posture", "return /^(Showing|No findings)/.test(document.getElementById('dll-info').textContent);"),
    ("dlp", "return document.getElementById('dlp-pending').textContent !== '-';"),
    ("rmm", "return document.getElementById('rmm-inventory-status').textContent !== '-';"),
    ("config", "return document.activeElement === document.getElementById('config-password');"),
]

# The columns that must read whole (False) or may keep their end (True), by table body.
KEY_COLUMNS = {
    "patches": ("patches-body", [(3, False), (4, False), (5, False), (6, False)]),
    "rules": ("rules-sigma-body", [(1, True), (2, False)]),
    "zerotrust": ("zerotrust-body", [(4, False), (5, False)]),
    "logs": ("logs-body", [(1, False), (5, False)]),
    "threats": ("threats-body", [(1, False), (2, True), (3, False), (4, False), (6, True)]),
    "quarantine": ("quarantine-body", [(1, True), (2, False), (3, False), (4, False), (5, False), (6, True), (7, False),
                                       (8, False)]),
    "posture": ("dll-table-body", [(1, False), (5, True), (6, True), (9, True)]),
    "dlp": ("dlp-table-body", [(2, False), (4, True), (6, False)]),
}


# The views whose whole content the window holds on the sample folder, without scrolling.
FITS_ON_SAMPLE = {"services", "patches", "rules", "zerotrust", "logs", "threats", "quarantine", "posture", "dlp", "rmm"}


def tour(window, tag, password):
    """Opens every view in the window's own size, checks that no table is wider than its card and that the key
    columns read, and takes a picture of each as build/e2e/tour-<tag>-<view>.png."""
    check_window_size(window)
    window.execute("document.getElementById('page-posture').style.display = '';"
                   "document.querySelector('.nav-link[data-page=\"posture\"]').closest('li').style.display = '';")
    for view, ready in TOUR:
        open_view(window, view)
        window.wait_for(lambda: window.execute(ready), timeout=40, message=f"the {view} view did not load")
        if view == "posture" and text_of(window, "dll-info") == "No findings":
            reach_and_click(window, "#dll-scan-btn")
            wait_text(window, "dll-info", lambda t: t.startswith("Showing"), timeout=30)
        no_wide_tables(window)
        body, columns = KEY_COLUMNS.get(view, (None, []))
        has_rows = body and window.execute(
            "const b = document.getElementById(arguments[0]); return b.rows.length > 0 && b.rows[0].cells.length > 1;", body)
        for column, kept_end in columns if has_rows else []:
            assert_readable(window, body, column, kept_end)
        no_marked_breaks(window, view)
        if view in FITS_ON_SAMPLE and tag.startswith("sample"):
            assert window.execute("const m = document.querySelector('.content'); return m.scrollHeight - m.clientHeight;") \
                <= 0, f"the {view} view scrolls on the sample folder"
        # The picture shows the view as it opens: the page and its scrolling lists at their top.
        window.execute("document.querySelectorAll('.content, .page.active *').forEach(e => { e.scrollTop = 0; });")
        screenshot(window, f"tour-{tag}-{view}")
    send_keys(window, window.find("#config-password"), password + KEY_ENTER)
    window.wait_for(lambda: window.execute("return document.getElementById('cfg-sender-batch').value !== '';"),
                    message="the form was not filled")
    screenshot(window, f"tour-{tag}-config-form")
    reach_and_click(window, "#notification-bell")
    window.wait_for(lambda: window.execute("return document.querySelectorAll('.notif-item').length > 0;"))
    screenshot(window, f"tour-{tag}-notifications")


def test_every_view_in_english_and_french_on_the_sample_and_a_busy_folder():
    for folder, make, password in (("sample", sample_agent, "sample-admin"), ("busy", realistic_agent, ADMIN_PASSWORD)):
        for lang in ("en", "fr"):
            with workspace() as space:
                make(space)
                if folder == "busy":
                    os.remove(os.path.join(space.root, "fail"))
                with console(space) as window:
                    window.execute("setLang(arguments[0]);", lang)
                    assert text_of(window, "page-config").count("Verrouiller" if lang == "fr" else "Lock") == 1
                    tour(window, f"{folder}-{lang}", password)
