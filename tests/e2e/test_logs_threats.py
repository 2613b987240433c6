"""Logs and Threats views in the real window: newest-first sorting, level and severity filters, paging, detail panel."""

import datetime
import json
import re

from fixtures import (click_pager, console, jsonl, open_view, pager_labels, rows_text, screenshot,
                      set_value, text_of, wait_text, workspace)

BASE = datetime.datetime(2026, 5, 18, 8, 0, 0, tzinfo=datetime.timezone.utc)
LOG_LINES = 2105
UNDATED = range(200, 205)      # inside the newest 2000 lines, without a timestamp
SAME_TIME = range(2102, 2105)  # the three newest lines share one timestamp
DISPLAY_TIME = re.compile(r"^\d\d/\d\d/\d{4}, \d\d:\d\d:\d\d$")


def log_record(k):
    record = {"log_name": "System" if k % 2 else "", "event_id": k, "provider_name": f"Provider-{k % 3}",
              "level": k % 7, "machine_name": "host-a", "record_id": k}
    if k not in UNDATED:
        moment = BASE + datetime.timedelta(seconds=min(k, SAME_TIME.start))
        record["timestamp"] = moment.isoformat()
    return record


def event_ids(window):
    return [int(r[2]) for r in rows_text(window, "#logs-body tr")]


def test_logs_sort_newest_first_page_through_2000_records_and_filter_by_level():
    with workspace() as space:
        space.make_agent("", {"logs.jsonl": jsonl(log_record(k) for k in range(LOG_LINES))})
        newest = range(LOG_LINES - 2000, LOG_LINES)
        with console(space) as window:
            open_view(window, "logs")
            wait_text(window, "logs-info", "Showing 1 to 10 of 2000 logs")
            # Equal timestamps keep the answer's newest-first order.
            assert event_ids(window) == list(range(2104, 2094, -1))
            first = rows_text(window, "#logs-body tr")[0]
            assert DISPLAY_TIME.match(first[0]), first
            assert first[1:] == ["-", "2104", "Provider-1", "INFO", "host-a"]
            levels = window.execute("return [...document.querySelectorAll('#logs-body .level-badge')].map(b => b.className);")
            assert levels[4:6] == ["level-badge level-audit"] * 2, "levels 0 and 6 both take the audit badge"
            assert pager_labels(window, "logs-pagination") == [
                "\u276e Previous", "[1]", "2", "3", "4", "5", "...", "200", "Next \u276f"]
            assert window.execute("return document.querySelector('#logs-pagination button').disabled;")
            screenshot(window, "logs")

            click_pager(window, "logs-pagination", "200")
            wait_text(window, "logs-info", "Showing 1991 to 2000 of 2000 logs")
            # Records without a timestamp sort last.
            assert event_ids(window) == [109, 108, 107, 106, 105, 204, 203, 202, 201, 200]
            assert [r[0] for r in rows_text(window, "#logs-body tr")][5:] == ["-"] * 5
            assert pager_labels(window, "logs-pagination")[-3:] == ["199", "[200]", "Next \u276f"]
            assert window.execute("return document.querySelector('#logs-pagination button:last-child').disabled;")

            level_rows = [
                # filter value -> the levels of the records kept
                ("3", [3]),
                ("0", [0]),   # level 0 only: 6 shows AUDIT too but is another level
                ("5", [5]),
            ]
            for value, levels in level_rows:
                set_value(window, "logs-level-filter", value)
                expected = sum(1 for k in newest if k % 7 in levels)
                wait_text(window, "logs-info", f"Showing 1 to 10 of {expected} logs")
                assert all(int(r[2]) % 7 in levels for r in rows_text(window, "#logs-body tr")), value

            # The filter survives a reopening, on fresh data and the first page.
            click_pager(window, "logs-pagination", "2")
            wait_text(window, "logs-info", lambda t: t.startswith("Showing 11 to 20"))
            open_view(window, "dashboard")
            open_view(window, "logs")
            wait_text(window, "logs-info", lambda t: t.startswith("Showing 1 to 10 of"))
            assert {r[4] for r in rows_text(window, "#logs-body tr")} == {"VERBOSE"}


def test_logs_without_a_file_show_no_rows_and_no_pager():
    with workspace() as space:
        space.make_agent()
        with console(space) as window:
            open_view(window, "logs")
            wait_text(window, "logs-info", "No logs")
            assert rows_text(window, "#logs-body tr") == []
            assert window.execute("return document.getElementById('logs-pagination').innerHTML;") == ""


SEVERITIES = ["Critical", "critical", "CRITICAL", "High", "medium", "low", ""]
ENGINES = ["Sigma", "yara", ""]


def threat_record(k):
    return {"@timestamp": (BASE + datetime.timedelta(minutes=k)).isoformat(), "rule.name": f"Rule {k:02d}",
            "rule.severity": SEVERITIES[k % len(SEVERITIES)], "rule.engine": ENGINES[k % len(ENGINES)],
            "event.category": "process & <file> \"x\" 'y'", "process.executable": None if k % 4 == 0 else f"/usr/bin/t{k}",
            "host.name": f"host-{k}"}


def test_threats_filter_by_severity_page_and_show_the_chosen_record():
    with workspace() as space:
        space.make_agent("", {"threats.jsonl": jsonl(threat_record(k) for k in range(25))})
        with console(space) as window:
            open_view(window, "threats")
            wait_text(window, "threats-info", "Showing 1 to 10 of 25 threats")
            rows = rows_text(window, "#threats-body tr")
            assert [r[1] for r in rows[:3]] == ["Rule 24", "Rule 23", "Rule 22"]
            assert rows[0][2:] == ["High", "Sigma", "process & <file> \"x\" 'y'", "-"], "a null process shows -"
            badge_classes = window.execute(
                "return [...document.querySelectorAll('#threats-body tr')].map(r =>"
                " [...r.querySelectorAll('td:nth-child(3) span, td:nth-child(4) span')].map(s => s.className));")
            assert badge_classes[0] == ["badge badge-high", "engine-badge engine-sigma"]
            assert badge_classes[2] == ["badge badge-critical", "engine-badge engine-yara"]  # Rule 22: "CRITICAL"
            assert badge_classes[4] == ["badge badge-", "engine-badge engine-"]  # Rule 20: both empty
            assert rows[4][2:4] == ["", ""]
            assert rows[1][5] == "/usr/bin/t23"
            assert window.execute("return getComputedStyle(document.querySelector('#threats-body .badge')).textTransform;") \
                == "uppercase"

            click_pager(window, "threats-pagination", "3")
            wait_text(window, "threats-info", "Showing 21 to 25 of 25 threats")
            assert [r[1] for r in rows_text(window, "#threats-body tr")] == ["Rule 04", "Rule 03", "Rule 02", "Rule 01",
                                                                              "Rule 00"]

            # A row on page 2 opens its own record, not the one at its place on page 1.
            click_pager(window, "threats-pagination", "2")
            wait_text(window, "threats-info", "Showing 11 to 20 of 25 threats")
            assert window.execute("return document.getElementById('threat-detail').classList.contains('hidden');")
            window.click("#threats-body tr:nth-child(2) td:nth-child(2)")
            window.wait_for(lambda: "Rule 13" in text_of(window, "threat-detail-content"), message="detail not shown")
            detail = json.loads(text_of(window, "threat-detail-content"))
            assert detail["rule.name"] == "Rule 13" and detail["host.name"] == "host-13"
            assert text_of(window, "threat-detail-content").startswith('{\n  "'), "the record is shown indented"
            window.execute("const c = document.querySelector('.content'); c.scrollTop = c.scrollHeight;")
            screenshot(window, "threats")
            window.execute("document.querySelector('.content').scrollTop = 0;")

            set_value(window, "threats-severity-filter", "critical")
            critical = [k for k in range(25) if SEVERITIES[k % 7].lower() == "critical"]
            wait_text(window, "threats-info", f"Showing 1 to 10 of {len(critical)} threats")
            assert {r[2] for r in rows_text(window, "#threats-body tr")} == {"Critical", "critical", "CRITICAL"}
            assert "Rule 13" in text_of(window, "threat-detail-content"), "the panel keeps the last chosen record"
            set_value(window, "threats-severity-filter", "low")
            wait_text(window, "threats-info", f"Showing 1 to {sum(1 for k in range(25) if k % 7 == 5)} of "
                                              f"{sum(1 for k in range(25) if k % 7 == 5)} threats")
