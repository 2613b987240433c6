"""The window's own size (1100x750) on a busy agent folder, with waits that take long: cells that read, select, copy and
tip as their data, actions that wait for a lock another user's process holds (the DLP dialog, a quarantine
release, a rules sync), the patch commands under a held data-folder lock, one installation at a time while a slow
installer runs, Deploy all holding the rows' Deploy, and the DLP and locked Configuration views that hold in the
window. Pictures of each wait in English and French."""

import contextlib
import hashlib
import json
import os
import time

import harness

from fixtures import (ADMIN_PASSWORD, GREEN, ManagementServer, agent_config, console, foreign_lock, open_view,
                      screenshot, text_of, wait_text, workspace)
from test_services import private_console
from test_window_actions import RULE_ROUTES, Gate
from test_window_fit import KEY_COLUMNS, TOUR, assert_readable, check_window_size, iso, realistic_agent, send_keys

SPACED_PROVIDER = "Service Control Manager"

# A finding with the texts that break badly: an account with a camel-case word, a 48-letter file name, a short DLL
# name that its column keeps the end of.
LONG_NAME = "ContosoEnterpriseSynchronisationAgentUpdaterTool"
ODD_FINDING = {"Id": "F-9999", "BinaryPath": f"C:\\Program Files\\Contoso\\{LONG_NAME}.exe", "DllName": "version.dll",
               "HijackWritablePath": f"C:\\ProgramData\\{LONG_NAME}", "Type": "SearchOrder", "Trigger": "Service",
               "TriggerIdentifier": LONG_NAME, "RunAsAccount": "NT AUTHORITY\\LocalService", "Tier": "Confirmed",
               "Confidence": 90, "FinalScore": 10.0}


def busy_agent(space, server):
    """The busy folder, its sender pointed at the local server; the DLL report holds ODD_FINDING first, and the newest
    log comes from a provider whose name parts at a space."""
    realistic_agent(space)
    with open(space.data("logs.jsonl"), "a") as f:
        f.write(json.dumps({"timestamp": iso(-1), "log_name": "System", "event_id": 7036,
                            "provider_name": SPACED_PROVIDER, "level": 4, "machine_name": "WS-FINANCE-00"}) + "\n")
    os.remove(os.path.join(space.root, "fail"))
    with open(os.path.join(space.agent, "config.toml"), "w") as f:
        f.write(agent_config(f'\n[sender]\nserver_url = "https://127.0.0.1:{server.port}/"\napi_key = "test-key"\n'
                             'verify_tls = false\nbatch_size = 100\n'))
    report_path = os.path.join(space.root, "report.json")
    with open(report_path) as f:
        report = json.load(f)
    report["Confirmed"].insert(0, ODD_FINDING)
    report["AllFindings"].insert(0, ODD_FINDING)
    report["TotalFindings"] += 1
    with open(report_path, "w") as f:
        json.dump(report, f)
    for path in RULE_ROUTES:
        server.json(path, [{"filename": "fresh_rule.yml", "content": "title: fresh"}])


@contextlib.contextmanager
def busy_window():
    with workspace() as space, ManagementServer(space.root) as server:
        busy_agent(space, server)
        with console(space) as window:
            check_window_size(window)
            yield space, server, window


def each_language(window):
    for lang in ("en", "fr"):
        window.execute("setLang(arguments[0]);", lang)
        yield lang


# Cells of the shown view whose text is not their data: a soft hyphen (or any other added character) in the text or
# the tooltip, or a text that is neither the tooltip nor its shortened end ("…" and its last characters).
CHANGED_CELLS = """
return [...document.querySelectorAll('.page.active tbody td')].map(td => {
  const text = td.textContent, title = td.getAttribute('title');
  const added = /[\\u00ad\\u200b\\u2010\\u2011]/.test(text + (title || ''));
  const data = title === null || text === title || (title === '' && text === '-') ||
    (text.startsWith('\\u2026') && title.endsWith(text.slice(1)));
  return added || !data ? [text, title] : null;
}).filter(Boolean);
"""

# Selects the whole contents of the cells matched by arguments[0] (one cell, or a row's cells from first to last).
SELECT = """
const cells = [...document.querySelectorAll(arguments[0])];
const range = document.createRange();
range.setStartBefore(cells[0].firstChild || cells[0]);
range.setEnd(cells[cells.length - 1], cells[cells.length - 1].childNodes.length);
if (cells.length === 1) range.selectNodeContents(cells[0]);
const selection = getSelection();
selection.removeAllRanges();
selection.addRange(range);
window.__copied = null;
return cells.map(c => c.textContent);
"""

# What a copy yields: the text the page puts on the clipboard, else what the browser copies of the selection.
COPY_WATCH = """
window.addEventListener('copy', e => {
  window.__copied = e.defaultPrevented ? e.clipboardData.getData('text/plain') : getSelection().toString();
});
"""


def undisturbed(window, body, act, tries=10):
    """Answers what `act()` answers once the rows of the table body `body` have stayed in place through it: the DLP
    view draws its rows anew every 5 s, which ends a selection in them, so an act that such a redraw met is made
    again."""
    for attempt in range(tries):
        if attempt > 0:
            time.sleep(1)  # a press where the last one was, right after it, would be a double click
        window.execute("document.getElementById(arguments[0]).rows[0].__kept = true;", body)
        result = act()
        if window.execute("return document.getElementById(arguments[0]).rows[0].__kept === true;", body):
            return result
    raise AssertionError(f"the rows of #{body} were drawn anew during each of {tries} tries")


def copy_of(window, css, body=None):
    """Selects the cells matched by `css` (in the table body `body`, whose rows must stay in place meanwhile), presses
    Ctrl+C, and answers (their texts, what the copy yielded)."""
    def copy():
        texts = window.execute(SELECT, css)
        window._session("POST", "/actions", {"actions": [{"type": "key", "id": "keys", "actions": [
            {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "c"},
            {"type": "keyUp", "value": "c"}, {"type": "keyUp", "value": "\ue009"}]}]})
        try:
            window.wait_for(lambda: window.execute("return window.__copied !== null;"), message=f"no copy of {css}")
        except AssertionError:
            if not body:
                raise
            return texts, None  # a redraw that ended the selection leaves nothing to copy: undisturbed tries again
        return texts, window.execute("return window.__copied;")
    return undisturbed(window, body, copy) if body else copy()


CELL_VIEWS = ["posture", "threats", "logs", "quarantine", "dlp", "rules", "zerotrust", "patches"]


def show_dll_view(window):
    """Shows the DLL view's link, which the console shows only on Windows."""
    window.execute("document.getElementById('page-posture').style.display = '';"
                   "document.querySelector('.nav-link[data-page=\"posture\"]').closest('li').style.display = '';")


def show_cells(window, view):
    """Opens a view and waits until its table is filled (the DLL view scanned first when it has no findings)."""
    open_view(window, view)
    window.wait_for(lambda: window.execute(dict(TOUR)[view]), timeout=40, message=f"the {view} view did not load")
    if view == "posture" and text_of(window, "dll-info") == "No findings":
        window.click("#dll-scan-btn")
        wait_text(window, "dll-info", lambda t: t.startswith("Showing"), timeout=30)


def test_cells_read_copy_and_tip_as_their_data():
    with busy_window() as (space, server, window):
        window.execute(COPY_WATCH)
        show_dll_view(window)
        changed, copies = [], []
        for view in CELL_VIEWS:
            show_cells(window, view)
            changed += [(view, *cell) for cell in window.execute(CHANGED_CELLS)]
            body, columns = KEY_COLUMNS[view]
            for column, kept_end in columns:
                assert_readable(window, body, column, kept_end)
            row = f"#{body} > tr:first-child > td"
            texts, copied = copy_of(window, row, body)
            if copied != "\t".join(texts):
                copies.append((view, "row", texts, copied))
            for k in range(1, len(texts) + 1):
                (text,), copied = copy_of(window, f"{row}:nth-child({k})", body)
                if copied != text:
                    copies.append((view, k, text, copied))
        assert changed == [], f"cells whose text is not their data: {changed[:4]}"
        assert copies == [], f"copies that are not the cells' text: {copies[:4]}"

        open_view(window, "posture")
        odd = window.execute("const r = document.querySelector('#dll-table-body tr');"
                             "return [...r.cells].map(c => [c.textContent, c.getAttribute('title')]);")
        for value in ("version.dll", "NT AUTHORITY\\LocalService", LONG_NAME):
            assert [value, value] in odd, f"{value!r} does not read as itself: {odd}"
        assert copy_of(window, "#dll-table-body > tr:first-child > td:nth-child(6)")[1] == "version.dll"
        window.execute("getSelection().removeAllRanges();")
        for lang in each_language(window):
            screenshot(window, f"waits-{lang}-cells-dll")
            open_view(window, "threats")
            screenshot(window, f"waits-{lang}-cells-threats")
            open_view(window, "posture")


# The selection of every cell, of every row and of the first two rows of the shown view, set as a Range: each one's
# text (what the primary selection, a middle-click paste and a drag of the text carry) against the cells' text as
# drawn (a word the stylesheet draws in capitals is taken in capitals), cells parted by tabs and rows by line feeds.
DRAWN = """
const drawn = (root) => {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let text = '';
  while (walker.nextNode()) {
    const node = walker.currentNode;
    text += getComputedStyle(node.parentElement).textTransform === 'uppercase' ? node.data.toUpperCase() : node.data;
  }
  return text;
};
"""
SELECTIONS = DRAWN + """
const rowText = (row) => [...row.cells].map(drawn).join('\\t');
const selected = (first, last) => {
  const range = document.createRange();
  if (first === last) range.selectNodeContents(first);
  else { range.setStart(first, 0); range.setEnd(last, last.childNodes.length); }
  const selection = getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  return selection.toString();
};
const rows = [...document.querySelectorAll('.page.active tbody tr')];
const out = [];
const check = (what, expected, got) => { if (got !== expected) out.push([what, expected, got]); };
rows.forEach((row, i) => {
  [...row.cells].forEach((cell, k) => check('row ' + (i + 1) + ' cell ' + (k + 1), drawn(cell), selected(cell, cell)));
  check('row ' + (i + 1), rowText(row), selected(row, row));
});
if (rows.length > 1) check('rows 1-2', rowText(rows[0]) + '\\n' + rowText(rows[1]), selected(rows[0], rows[1]));
getSelection().removeAllRanges();
return [rows.length, out];
"""

# Where a cell's text starts and ends on screen (its first and last characters), after scrolling it into view.
TEXT_ENDS = """
const cell = document.querySelector(arguments[0]);
cell.scrollIntoView({block: 'center'});
const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
const texts = [];
while (walker.nextNode()) if (walker.currentNode.data.trim() !== '') texts.push(walker.currentNode);
const box = (node, at) => { const r = document.createRange(); r.setStart(node, at); r.setEnd(node, at + 1); return r.getBoundingClientRect(); };
const first = box(texts[0], 0), last = box(texts[texts.length - 1], texts[texts.length - 1].data.length - 1);
return [first.left, (first.top + first.bottom) / 2, last.right, (last.top + last.bottom) / 2];
"""


def drag_through(window, css):
    """Selects a cell's text as a mouse does, pressed on its first character and let go past its last one; answers
    the selection's text, once the window has handed it to the X server as the primary selection."""
    x0, y0, x1, y1 = window.execute(TEXT_ENDS, css)
    window.execute("getSelection().removeAllRanges();")
    moves = [{"type": "pointerMove", "duration": 0, "x": int(x0) + 1, "y": int(y0), "origin": "viewport"},
             {"type": "pointerDown", "button": 0},
             {"type": "pointerMove", "duration": 0, "x": int((x0 + x1) / 2), "y": int((y0 + y1) / 2), "origin": "viewport"},
             {"type": "pointerMove", "duration": 0, "x": int(x1) + 1, "y": int(y1), "origin": "viewport"},
             {"type": "pointerUp", "button": 0}]
    window._session("POST", "/actions", {"actions": [
        {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": moves}]})
    window._session("DELETE", "/actions")
    selected = window.execute("return getSelection().toString();")
    # An empty selection is what a redraw of the rows leaves (see undisturbed): the X server keeps the text before it.
    if selected:
        window.wait_for(lambda: harness.primary_selection() == selected,
                        message=f"the primary selection is not the page's {selected!r}: {harness.primary_selection()!r}")
    return selected


# The cells of a view's first row that hold text to select with the mouse: their columns and their text as drawn. A
# button's label is not selectable, and a text cut at its end by an ellipsis can be dragged over only as far as it
# shows (its selection as a Range is checked above).
TEXT_CELLS = DRAWN + """
const endShows = (td) => {
  const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
  let last = null;
  while (walker.nextNode()) if (walker.currentNode.data.trim() !== '') last = walker.currentNode;
  for (let e = last && last.parentElement; e && e !== td.parentElement; e = e.parentElement)
    if (getComputedStyle(e).textOverflow === 'ellipsis' && e.scrollWidth > e.clientWidth) return false;
  return !!last;
};
return [...document.getElementById(arguments[0]).rows[0].cells]
  .map((td, i) => [i + 1, td.querySelector('button') || !endShows(td) ? '' : drawn(td)])
  .filter(([k, text]) => text.trim() !== '');
"""

# The room between the words where the provider's name parts: from the end of "Control" to the start of "Manager".
SPACE_SEEN = """
const cell = document.querySelector('#logs-body > tr:first-child > td:nth-child(4)');
const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
const texts = [];
while (walker.nextNode()) texts.push(walker.currentNode);
const at = (node, offset) => { const r = document.createRange(); r.setStart(node, offset); r.setEnd(node, offset + 1); return r.getBoundingClientRect(); };
const control = texts.find(t => t.data.includes('Control')), manager = texts.find(t => t.data.startsWith('Manager'));
const before = at(control, control.data.indexOf('Control') + 6), after = at(manager, 0);
return [cell.textContent, after.left - before.right, Math.abs(after.top - before.top)];
"""


def test_a_cells_selection_is_its_text_however_it_breaks():
    with busy_window() as (space, server, window):
        show_dll_view(window)
        wrong, dragged, unseen = [], [], []
        for lang in each_language(window):
            for view in CELL_VIEWS:
                show_cells(window, view)
                rows, bad = window.execute(SELECTIONS)
                assert rows >= 2, f"the {view} view shows {rows} rows"
                wrong += [(lang, view, *b) for b in bad]
                body = KEY_COLUMNS[view][0]
                # The row's longest text is dragged last, and the picture shows the mouse's selection of it.
                cells = sorted(window.execute(TEXT_CELLS, body), key=lambda cell: len(cell[1]))
                for k, expected in cells:
                    css = f"#{body} > tr:first-child > td:nth-child({k})"

                    def drag(last=k == cells[-1][0]):
                        got = drag_through(window, css)
                        if last:
                            # The press opens a clickable row's detail further down: the row is brought back.
                            window.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", css)
                            screenshot(window, f"waits-{lang}-cells-{view}-selected")
                        return got
                    got = undisturbed(window, body, drag)
                    if got != expected:
                        dragged.append((lang, view, k, expected, got))
                window.execute("getSelection().removeAllRanges();")
            open_view(window, "logs")
            text, room, rise = window.execute(SPACE_SEEN)
            print(f"{lang}: {text!r} shows {room:.1f} px between its words where it parts")
            if not (text == SPACED_PROVIDER and rise < 1 and room >= 2):
                unseen.append((lang, text, room, rise))
            screenshot(window, f"waits-{lang}-cells-logs")
        print(f"selections that are not the cells' text: {len(wrong)}; drags: {len(dragged)}")
        assert wrong == [], f"selections that are not the cells' text: {wrong[:4]}"
        assert dragged == [], f"drags that select other than the cell's text: {dragged[:4]}"
        assert unseen == [], f"the space where the name parts is not seen: {unseen}"


BUSY_MARK = "return getComputedStyle(document.querySelector(arguments[0]), '::before').animationName;"


def dialog_state(window):
    return window.execute(
        "const m = document.getElementById('dlp-modal');"
        "return {open: !m.classList.contains('hidden'), line: document.getElementById('dlp-modal-error').textContent,"
        " enabled: [...m.querySelectorAll('input, button')].filter(e => !e.disabled).map(e => e.textContent || e.id)};")


def press(window, css):
    """A press as the user makes it; a control that cannot be pressed (disabled) takes none."""
    try:
        window.click(css)
    except Exception:
        pass


def open_dialog_with_password(window, row):
    window.click(f"#dlp-table-body tr:nth-child({row}) .btn")
    window.wait_for(lambda: dialog_state(window)["open"], message="the dialog did not open")
    send_keys(window, window.find("#dlp-modal-password"), ADMIN_PASSWORD)


def decision_of(space, event_id):
    """The last decision the events file records for `event_id`."""
    with open(space.data("dlp_events.jsonl")) as f:
        records = [json.loads(line) for line in f if line.strip()]
    return [r.get("decision") for r in records if r.get("id") == event_id][-1]


FIRST_TO_DECIDE = """
const rows = [...document.querySelectorAll('#dlp-table-body tr')];
const at = rows.findIndex(r => r.querySelector('.btn'));
return [at + 1, rows[at].dataset.eventId];
"""


def test_the_dlp_dialog_waits_for_a_held_events_file_and_takes_no_second_press():
    with busy_window() as (space, server, window):
        open_view(window, "dlp")
        wait_text(window, "dlp-pending", lambda t: t not in ("-", "0"))
        for lang in each_language(window):
            row, event_id = window.execute(FIRST_TO_DECIDE)
            with foreign_lock(space.data("dlp_events.jsonl")):
                open_dialog_with_password(window, row)
                window.click("#dlp-modal .btn-success")
                started = time.time()
                waiting = dialog_state(window)
                assert waiting == {"open": True, "line": "Allowing the transfer...", "enabled": []}, waiting
                assert window.execute(BUSY_MARK, "#dlp-modal-error") == "busy-spin"
                screenshot(window, f"waits-{lang}-dlp-allowing")
                press(window, "#dlp-modal .btn-danger")
                press(window, "#dlp-modal .modal-actions .btn:first-child")
                window.wait_for(lambda: dialog_state(window)["enabled"], timeout=40, message="the decision never answered")
                answered = dialog_state(window)
                print(f"{lang}: the dialog waited {time.time() - started:.1f} s, then read {answered['line']!r}")
                assert answered["open"] and answered["line"] != "", "the locked error is shown in the dialog"
                assert len(answered["enabled"]) == 4
                screenshot(window, f"waits-{lang}-dlp-refused")
            window.click("#dlp-modal .btn-success")
            window.wait_for(lambda: not dialog_state(window)["open"], timeout=30, message="the allowed dialog stayed open")
            assert decision_of(space, event_id) == "allowed", "the Deny pressed during the wait went nowhere"


QUARANTINE_TOPS = ("return ['#page-quarantine .filter-bar', '#page-quarantine .data-card', '#quarantine-body']"
                   ".map(s => document.querySelector(s).getBoundingClientRect().top);")


def test_a_release_and_a_sync_under_a_held_data_folder_show_their_wait_and_answer_in_place():
    with busy_window() as (space, server, window):
        # Each language releases an item of its own (the first item's file is gone).
        for lang, row in zip(each_language(window), (2, 3)):
            button = f"#quarantine-body tr:nth-child({row}) .table-action-btn:not(.danger)"
            open_view(window, "quarantine")
            wait_text(window, "quarantine-info", lambda t: t.startswith("Showing 1 to 10 of "))
            before = window.execute(QUARANTINE_TOPS)
            with foreign_lock(space.data()):
                window.click(button)
                assert window.execute("const b = document.querySelector(arguments[0]);"
                                      "return [b.disabled, b.textContent, b.getAttribute('aria-busy')];", button) \
                    == [True, "Releasing", "true"]
                assert window.execute(BUSY_MARK, button) == "busy-spin", "the pressed button shows it waits"
                screenshot(window, f"waits-{lang}-quarantine-releasing")
                wait_text(window, "quar-status", lambda t: t.startswith("Release error: "), timeout=40)
                moved = [a - b for a, b in zip(window.execute(QUARANTINE_TOPS), before)]
                print(f"{lang}: the refused release moved the filters, the card and the rows by {moved} px")
                assert moved == [0, 0, 0], "the error moves nothing"
                assert window.execute("return document.getElementById('quar-status').closest('.data-card') !== null;"), \
                    "the error stands in the table's card"
                assert window.execute("const s = document.getElementById('quar-status'); return s.title === s.textContent;")
                screenshot(window, f"waits-{lang}-quarantine-refused")
            window.click(button)
            wait_text(window, "quar-status", lambda t: t != "" and not t.startswith("Release error: "), timeout=30)
            assert window.execute("return document.getElementById('quar-status').style.color;") == "var(--success)"
            assert [a - b for a, b in zip(window.execute(QUARANTINE_TOPS), before)] == [0, 0, 0]
            screenshot(window, f"waits-{lang}-quarantine-released")

            open_view(window, "rules")
            wait_text(window, "rules-sigma-info", lambda t: t.startswith("Showing 1 to 5 of "))
            with foreign_lock(space.data()):
                asked = len(server.requests)
                window.click("#sync-btn")
                # Both downloads are answered at once; what stays is the wait for the data folder (10 s).
                window.wait_for(lambda: sum(1 for p, _ in server.requests[asked:] if p.startswith("/rules/")) == 2,
                                message="the sync downloaded nothing")
                time.sleep(1)
                line = window.execute("const s = document.getElementById('rules-status');"
                                      "return [s.textContent, document.getElementById('sync-btn').disabled];")
                print(f"{lang}: after the downloads the line reads {line[0]!r}")
                assert line == ["Syncing Sigma and YARA rules with the management server...", True], line
                assert window.execute(BUSY_MARK, "#rules-status") == "busy-spin"
                screenshot(window, f"waits-{lang}-rules-syncing")
            wait_text(window, "rules-status", lambda t: not t.startswith("Syncing "), timeout=40)
            assert not window.execute("return document.getElementById('sync-btn').disabled;")


def test_the_patch_scan_and_a_deployment_under_a_held_data_folder_show_their_results():
    with workspace() as space, ManagementServer(space.root) as server:
        busy_agent(space, server)
        space.tool("osascript", "exit 0\n")
        with foreign_lock(space.data()), console(space) as window:
            check_window_size(window)
            open_view(window, "patches")
            wait_text(window, "patch-status", lambda t: t.startswith("Scan complete: ") or t.startswith("Scan error: "),
                      timeout=60)
            for lang in each_language(window):
                screenshot(window, f"waits-{lang}-patches-scanned")
            figures = [text_of(window, "patches-info"), text_of(window, "patch-available"), text_of(window, "patch-status")]
            print(f"the start-up scan under the held lock: {figures}")
            assert figures[0].startswith("Showing 1 to 10 of ") and figures[1] != "0", figures
            window.click("#patches-body tr:nth-child(4) .table-action-btn")
            wait_text(window, "patch-status", lambda t: not t.startswith("Deploying "), timeout=60)
            status = [text_of(window, "patch-status"), window.execute(
                "return getComputedStyle(document.getElementById('patch-status')).color;")]
            print(f"the deployment under the held lock: {status}")
            assert status[0].endswith(" installed successfully") and status[1] == GREEN, status
            assert text_of(window, "patches-info") == figures[0], "the scan's patches stay on screen"
            assert window.execute("return document.querySelector('#patches-body tr:nth-child(4) .table-action-btn')"
                                  ".getAttribute('aria-busy');") is None, "the deployed row waits no more"
            for lang in each_language(window):
                screenshot(window, f"waits-{lang}-patches-deployed")


def update_buttons(window):
    return window.execute("return [...document.querySelectorAll('#update-actions button')]"
                          ".map(b => [b.textContent, b.disabled]);")


def check_requests(server):
    return sum(1 for path, _ in server.requests if path.startswith("/update/check"))


def test_one_installation_at_a_time_and_a_recheck_that_shows_it_checks():
    assert os.geteuid() == 0, "the installation runs in a private mount namespace, which needs root"
    with workspace() as space, ManagementServer(space.root) as server:
        busy_agent(space, server)
        # A slow installer: it notes each start, waits while "hold-install" exists (a minute at most), then fails,
        # so that the window stays open.
        hold, runs = os.path.join(space.root, "hold-install"), os.path.join(space.root, "installer-runs")
        payload = (f"#!/bin/sh\necho run >> '{runs}'\nn=0; while [ -e '{hold}' ] && [ $n -lt 1200 ]; do sleep 0.05; "
                   "n=$((n + 1)); done\nexit 1\n").encode()
        record = {"update_available": True, "latest_version": "2.1.0", "size_bytes": 1572864,
                  "download_url": f"https://127.0.0.1:{server.port}/files/agent-update.run",
                  "sha256": hashlib.sha256(payload).hexdigest()}
        server.json("/update/check", record)
        server.routes["/files/agent-update.run"] = (200, payload, "application/octet-stream")
        private_binary, _ = private_console(space)
        profile = harness.Profile()
        try:
            with harness.Console(space.agent, profile, env=space.env(), binary=private_binary) as window:
                check_window_size(window)
                open_view(window, "services")
                wait_text(window, "update-status", "v2.1.0 available (1.5 MB)")

                # Re-check of the server's offer says it checks and cannot be pressed again until its answer.
                gate = Gate(server, ["/update/check"], (200, json.dumps(record).encode(), "application/json"))
                try:
                    window.click("#update-actions .btn:not(.btn-primary)")
                    checking = [text_of(window, "update-status"), update_buttons(window)]
                    assert checking == ["Checking...", []], checking
                    assert window.execute(BUSY_MARK, "#update-status") == "busy-spin"
                    for lang in each_language(window):
                        screenshot(window, f"waits-{lang}-update-checking")
                finally:
                    gate.open()
                server.json("/update/check", record)
                wait_text(window, "update-status", "v2.1.0 available (1.5 MB)")

                # The installer runs; the view reloads meanwhile, its checks answer, and nothing offers Install.
                open(hold, "w").close()
                try:
                    window.click("#update-actions .btn-primary")
                    wait_text(window, "update-status", "Downloading and installing...")
                    window.wait_for(lambda: os.path.exists(runs), timeout=30, message="the installer did not start")
                    offered = []
                    for _ in range(2):
                        checks = check_requests(server)
                        open_view(window, "dashboard")
                        open_view(window, "services")
                        window.wait_for(lambda: check_requests(server) > checks, message="the reload asked no check")
                        time.sleep(1)
                        offered.append(update_buttons(window))
                        press(window, "#update-actions .btn-primary")
                    print(f"buttons offered while the installer ran: {offered}")
                    assert offered == [[], []], "no Install is offered while the installation runs"
                    assert text_of(window, "update-status") == "Downloading and installing..."
                    for lang in each_language(window):
                        screenshot(window, f"waits-{lang}-update-installing")
                finally:
                    os.remove(hold)
                wait_text(window, "update-status", lambda t: t.endswith("Installer failed with exit code 1"), timeout=60)
                assert update_buttons(window) == [["Retry", False]]
                time.sleep(1)
                with open(runs) as f:
                    assert f.read().count("run") == 1, "one press, one installer"
        finally:
            profile.remove()


def test_deploy_all_holds_the_rows_deploy_until_it_answers():
    with busy_window() as (space, server, window):
        open_view(window, "patches")
        wait_text(window, "patch-status", lambda t: t.startswith("Scan complete: "), timeout=60)
        held = os.path.join(space.root, "hold-deploy")
        space.tool("osascript", f"n=0; while [ -e '{held}' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done\n")
        open(held, "w").close()
        try:
            window.click("#patch-deploy-all-btn")
            wait_text(window, "patch-status", "Deploying all pending patches...")
            rows = window.execute("return [...document.querySelectorAll('#patches-body .table-action-btn')]"
                                  ".map(b => b.disabled);")
            assert rows and all(rows), f"a row's Deploy is usable during Deploy all: {rows}"
            for lang in each_language(window):
                screenshot(window, f"waits-{lang}-patches-deploying-all")
        finally:
            os.remove(held)
        wait_text(window, "patch-status", lambda t: not t.startswith("Deploying "), timeout=60)
        assert text_of(window, "patch-status").endswith("patches installed successfully")
        rows = window.execute("return [...document.querySelectorAll('#patches-body .table-action-btn')].map(b => b.disabled);")
        assert not any(rows)


def overflow(window):
    return window.execute("const m = document.querySelector('.content'); return m.scrollHeight - m.clientHeight;")


def test_the_dlp_and_the_locked_configuration_views_hold_in_the_window():
    with busy_window() as (space, server, window):
        for lang in each_language(window):
            open_view(window, "dlp")
            wait_text(window, "dlp-pending", lambda t: t != "-")
            dlp = overflow(window)
            open_view(window, "config")
            config = overflow(window)
            print(f"{lang}: the DLP view scrolls {dlp} px, the locked configuration {config} px")
            assert (dlp, config) == (0, 0) or (dlp <= 0 and config <= 0), (dlp, config)
            screenshot(window, f"waits-{lang}-config-locked")
            open_view(window, "dlp")
            screenshot(window, f"waits-{lang}-dlp")
