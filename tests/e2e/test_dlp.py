"""DLP view in the real window: counters, rows, the 5-second refresh and decisions under the administrator password."""

import json
import time

from fixtures import (ADMIN_PASSWORD, agent_config, console, hidden, jsonl, open_view, rows_text,
                      screenshot, set_value, text_of, wait_text, workspace)

ODD_ID = 'ev-"q" <b>\'x\''
PATH_61 = "E:\\exports\\" + "q" * 38 + "_report.docx"  # 61 characters: shortened
PATH_60 = "/srv/share/" + "p" * 45 + ".pdf"  # 60 characters: shown whole


def event(event_id, decision=None, **fields):
    record = {"id": event_id, "timestamp": "2026-05-18T14:03:07.123456+02:00", "channel": "usb", "direction": "outbound",
              "file_path": "E:\\docs\\plan.xlsx", "file_size": 2048, "drive_label": "KINGSTON"}
    if decision is not None:
        record["decision"] = decision
    record.update(fields)
    return record


EVENTS = [
    event("ev-1", "pending", file_path=PATH_61, file_size=1536),
    event("ev-2", "allowed", file_size=0, decided_by="admin", decided_at="2026-05-18T12:00:00+00:00"),
    event("ev-3", "denied", file_size=1048576),
    event("ev-4", "expired", channel="network", drive_label=None, file_path=PATH_60, file_size=1073741824,
          timestamp="2026-05-17T09:30:59Z"),
    event("ev-5", "held"),
    event(ODD_ID, "pending", file_size=1023, drive_label=""),
    event("ev-7"),
]


def stored(space):
    with open(space.data("dlp_events.jsonl")) as f:
        return {e["id"]: e for e in map(json.loads, f)}


def append_event(space, record):
    with open(space.data("dlp_events.jsonl"), "a") as f:
        f.write(json.dumps(record) + "\n")


def counters(window):
    return [text_of(window, i) for i in ("dlp-pending", "dlp-allowed", "dlp-denied", "dlp-expired")]


def open_dialog_for(window, event_id):
    """Clicks the "Unlock / Deny" button of the row whose file tooltip belongs to `event_id`'s row position."""
    ids = window.execute("return _dlpCache.map(e => e.id);")
    window.click(f"#dlp-table-body tr:nth-child({ids.index(event_id) + 1}) button")
    window.wait_for(lambda: not hidden(window, "dlp-modal"), message="the dialog did not open")


def test_dlp_rows_counters_and_decisions_under_the_administrator_password():
    with workspace() as space:
        space.make_agent(agent_config(), {"dlp_events.jsonl": jsonl(EVENTS)})
        with console(space) as window:
            open_view(window, "dlp")
            wait_text(window, "dlp-pending", "3")
            assert counters(window) == ["3", "1", "1", "1"], "an unknown decision is counted nowhere"
            rows = rows_text(window, "#dlp-table-body tr")
            assert [r[5] for r in rows] == ["pending", "pending", "held", "expired", "denied", "allowed", "pending"]
            assert [r[6] for r in rows] == ["Unlock / Deny", "Unlock / Deny", "-", "Unlock / Deny", "-", "-",
                                            "Unlock / Deny"]
            assert rows[6][:5] == ["2026-05-18 14:03:07", "usb", "KINGSTON", "\u2026" + PATH_61[1:], "1.5 KB"]
            assert rows[3][:5] == ["2026-05-17 09:30:59", "network", "-", PATH_60, "1.00 GB"]
            assert [r[4] for r in rows] == ["2.0 KB", "1023 B", "2.0 KB", "1.00 GB", "1.0 MB", "0 B", "1.5 KB"]
            assert rows[1][2] == "-", "an empty drive label shows -"
            assert window.execute("return document.querySelector('#dlp-table-body tr:last-child td:nth-child(4)').title;") \
                == PATH_61
            assert window.execute("return [...document.querySelectorAll('#dlp-table-body .badge')].map(b => b.className);") \
                == ["badge badge-warn", "badge badge-warn", "badge badge-info", "badge badge-muted", "badge badge-danger",
                    "badge badge-success", "badge badge-warn"]
            screenshot(window, "dlp")

            open_dialog_for(window, "ev-4")
            assert [text_of(window, i) for i in ("dlp-modal-file", "dlp-modal-channel", "dlp-modal-drive")] == \
                [PATH_60, "network", "-"]
            window.click("#dlp-modal .btn-success")
            wait_text(window, "dlp-modal-error", "Password required")
            assert stored(space)["ev-4"]["decision"] == "expired", "nothing is sent without a password"

            set_value(window, "dlp-modal-password", "not-the-password", "input")
            window.click("#dlp-modal .btn-success")
            wait_text(window, "dlp-modal-error", "Wrong admin password")
            screenshot(window, "dlp-dialog")

            # A refresh while the dialog is open redraws the table and leaves the dialog as it is.
            append_event(space, event("ev-8", "pending"))
            wait_text(window, "dlp-pending", "4", timeout=60)
            assert not hidden(window, "dlp-modal")
            assert window.execute("return document.getElementById('dlp-modal-password').value;") == "not-the-password"
            assert text_of(window, "dlp-modal-error") == "Wrong admin password"

            set_value(window, "dlp-modal-password", ADMIN_PASSWORD, "input")
            window.click("#dlp-modal .btn-success")
            window.wait_for(lambda: hidden(window, "dlp-modal"), message="the dialog stayed open after a decision")
            decided = stored(space)["ev-4"]
            assert (decided["decision"], decided["decided_by"]) == ("allowed", "admin")
            assert decided["decided_at"]
            wait_text(window, "dlp-expired", "0")
            assert counters(window) == ["4", "2", "1", "0"]

            open_dialog_for(window, ODD_ID)
            assert window.execute("return document.getElementById('dlp-modal-password').value;") == "", \
                "every opening empties the password"
            assert text_of(window, "dlp-modal-error") == ""
            assert text_of(window, "dlp-modal-drive") == "-"
            set_value(window, "dlp-modal-password", ADMIN_PASSWORD, "input")
            window.click("#dlp-modal .btn-danger")
            window.wait_for(lambda: hidden(window, "dlp-modal"), message="the deny decision did not close the dialog")
            assert stored(space)[ODD_ID]["decision"] == "denied", "the odd id reached the program unchanged"
            wait_text(window, "dlp-denied", "2")

            open_dialog_for(window, "ev-7")
            window.click("#dlp-modal .modal-actions .btn:first-child")
            window.wait_for(lambda: hidden(window, "dlp-modal"), message="cancel did not close the dialog")
            assert window.execute("return _dlpModalEventId;") is None


def test_dlp_list_is_refreshed_only_while_the_view_is_on_screen():
    with workspace() as space:
        space.make_agent(agent_config(), {"dlp_events.jsonl": jsonl(EVENTS[:1])})
        with console(space) as window:
            open_view(window, "dlp")
            wait_text(window, "dlp-pending", "1")
            append_event(space, event("ev-9", "pending"))
            wait_text(window, "dlp-pending", "2", timeout=60)

            open_view(window, "dashboard")
            append_event(space, event("ev-10", "pending"))
            time.sleep(6)
            assert text_of(window, "dlp-pending") == "2", "the list was fetched while another view was shown"
            open_view(window, "dlp")
            wait_text(window, "dlp-pending", "3", timeout=60)
