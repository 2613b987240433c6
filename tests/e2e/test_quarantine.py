"""Quarantine view in the real window: counters, search and filters, paging, release and delete of real files."""

import datetime
import json
import os

from fixtures import (GREEN, click_pager, computed_colour, console, open_view, pager_labels, rows_text,
                      screenshot, set_value, text_of, wait_text, workspace)

ODD_ID = "q-\"quoted\" \\back <lt> 'apos'"
NOW = datetime.datetime.now(datetime.timezone.utc)


def entry(space, item_id, name, **fields):
    """A quarantine.json entry with its quarantined file written under data/quarantine."""
    stored = os.path.join(space.data("quarantine"), f"item-{abs(hash(item_id))}.bin")
    os.makedirs(os.path.dirname(stored), mode=0o700, exist_ok=True)
    with open(stored, "w") as f:
        f.write(f"payload of {name}\n")
    record = {"id": item_id, "name": name, "item_type": "file",
              "original_path": os.path.join(space.root, "restored", name), "quarantine_path": stored,
              "quarantine_date": (NOW - datetime.timedelta(days=fields.pop("days", 1))).strftime("%Y-%m-%dT%H:%M:%SZ"),
              "source": "Sigma rule", "threat_level": "high", "detection_reason": "Suspicious loader",
              "detection_engine": "sigma", "process_id": None, "file_hash": None, "status": "quarantined"}
    record.update(fields)
    return record


def write_store(space, items, total=None):
    info = {"total_items": total if total is not None else len(items), "files_quarantined": 0,
            "processes_quarantined": 0, "items_this_week": 0, "items": items}
    with open(space.data("quarantine.json"), "w") as f:
        json.dump(info, f, indent=2)


def stored_items(space):
    with open(space.data("quarantine.json")) as f:
        return {i["id"]: i for i in json.load(f)["items"]}


def counters(window):
    return [text_of(window, i) for i in ("quar-total", "quar-files", "quar-processes", "quar-week")]


def fixture_items(space):
    items = [entry(space, f"q-{i:02d}", f"dropper_{i:02d}.exe", source="YARA scan" if i % 2 else "Sigma rule",
                   threat_level=["critical", "High", "medium", "LOW"][i % 4], days=i) for i in range(1, 10)]
    items.append(entry(space, ODD_ID, "odd id.dll", threat_level="critical"))
    items.append(entry(space, "q-proc", "miner", item_type="process", threat_level="", status="pending",
                       detection_reason="Cryptominer sigma hit", process_id=4242, source="Behaviour"))
    items.append(entry(space, "q-gone", "old.bin", status="released", days=30))
    return items


def test_quarantine_lists_filters_and_releases_and_deletes_real_files():
    with workspace() as space:
        space.make_agent()
        os.makedirs(os.path.join(space.root, "restored"))
        items = fixture_items(space)
        write_store(space, items, total=11)
        with console(space) as window:
            open_view(window, "quarantine")
            wait_text(window, "quarantine-info", "Showing 1 to 10 of 12 items")
            assert counters(window) == ["11", "0", "0", "0"], "the counters are the store's last computed ones"
            rows = rows_text(window, "#quarantine-body tr")
            assert rows[0][:7] == ["dropper_01.exe", "file", items[0]["quarantine_date"], "YARA scan", "High",
                                   "Suspicious loader", "Quarantined"]
            assert rows[0][7] == "ReleaseDelete"
            assert pager_labels(window, "quarantine-pagination") == ["\u276e Previous", "[1]", "2", "Next \u276f"]
            screenshot(window, "quarantine")

            click_pager(window, "quarantine-pagination", "2")
            wait_text(window, "quarantine-info", "Showing 11 to 12 of 12 items")
            proc, gone = rows_text(window, "#quarantine-body tr")
            assert proc[:7] == ["miner", "process", items[10]["quarantine_date"], "Behaviour", "-",
                                "Cryptominer sigma hit", "Pending Review"]
            assert window.execute("return document.querySelector('#quarantine-body tr .badge').className;") \
                == "badge badge-medium", "no threat level draws the medium badge"
            assert gone[6:] == ["Released", "Released"]
            assert computed_colour(window, "#quarantine-body tr:nth-child(2) td:nth-child(8) span") == GREEN

            filter_rows = [
                # (search, type, threat, status) -> names kept
                (("sigma", "all", "all", "all"), None),                     # source in any letter case
                (("SUSPICIOUS", "all", "all", "all"), []),                 # the reason alone never matches
                (("restored", "all", "all", "all"), []),                   # nor a path
                (("DROPPER_0", "all", "critical", "all"), ["dropper_04.exe", "dropper_08.exe"]),
                (("", "process", "all", "pending"), ["miner"]),
                (("", "all", "all", "released"), ["old.bin"]),
            ]
            sigma_names = [i["name"] for i in items if "sigma" in i["source"].lower()]
            for (search, type_, threat, status), names in filter_rows:
                set_value(window, "quar-type-filter", type_)
                set_value(window, "quar-threat-filter", threat)
                set_value(window, "quar-status-filter", status)
                set_value(window, "quar-search", search, "input")
                expected = sigma_names if names is None else names
                body = rows_text(window, "#quarantine-body tr")
                if expected:
                    assert [r[0] for r in body] == expected[:10], (search, type_, threat, status)
                else:
                    assert body == [["No quarantined items"]], search
                    assert text_of(window, "quarantine-info") == "No items in quarantine"
                    assert window.execute("return document.getElementById('quarantine-pagination').innerHTML;") == ""
            set_value(window, "quar-status-filter", "all")
            set_value(window, "quar-search", "odd", "input")

            # The id with quotes, a backslash and "<" reaches the store unchanged.
            window.click("#quarantine-body tr .table-action-btn:not(.danger)")
            window.wait_for(lambda: rows_text(window, "#quarantine-body tr")[0][6:] == ["Released", "Released"],
                            message="the released item was not shown released")
            with open(os.path.join(space.root, "restored", "odd id.dll")) as f:
                assert f.read() == "payload of odd id.dll\n"
            assert not os.path.exists(items[9]["quarantine_path"])
            assert stored_items(space)[ODD_ID]["status"] == "released"
            assert counters(window) == ["10", "9", "1", "8"], "the counters come from the new answer"
            assert text_of(window, "quarantine-info") == "Showing 1 to 1 of 1 items", "the search is kept"

            set_value(window, "quar-search", "dropper_03", "input")
            window.click("#quarantine-body tr .table-action-btn.danger")
            window.wait_for(lambda: text_of(window, "quarantine-info") == "No items in quarantine",
                            message="the deleted item is still listed")
            assert not os.path.exists(items[2]["quarantine_path"])
            assert not os.path.exists(os.path.join(space.root, "restored", "dropper_03.exe"))
            assert "q-03" not in stored_items(space)
            assert counters(window) == ["9", "8", "1", "7"]

            # A held list is shown again on reopening, without asking the store.
            write_store(space, [], total=0)
            set_value(window, "quar-search", "", "input")
            open_view(window, "dashboard")
            open_view(window, "quarantine")
            wait_text(window, "quarantine-info", "Showing 1 to 10 of 11 items")
            assert counters(window) == ["9", "8", "1", "7"]


def test_an_empty_quarantine_asks_the_store_at_every_opening():
    with workspace() as space:
        space.make_agent()
        with console(space) as window:
            open_view(window, "quarantine")
            wait_text(window, "quarantine-info", "No items in quarantine")
            assert rows_text(window, "#quarantine-body tr") == [["No quarantined items"]]
            assert counters(window) == ["0", "0", "0", "0"]
            assert window.execute("return document.getElementById('quarantine-pagination').innerHTML;") == ""
            screenshot(window, "quarantine-empty")

            write_store(space, [entry(space, "q-late", "late.exe")], total=1)
            open_view(window, "dashboard")
            open_view(window, "quarantine")
            wait_text(window, "quarantine-info", "Showing 1 to 1 of 1 items")
            assert counters(window) == ["1", "0", "0", "0"]
