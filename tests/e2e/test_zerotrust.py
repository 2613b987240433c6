"""Zero Trust view in the real window: the start-up analysis, the entity table, its filters and a new analysis."""

import os

from fixtures import (computed_colour, console, iso, jsonl, open_view, rows_text, screenshot, text_of,
                      wait_text, workspace)

GREEN = "rgb(16, 185, 129)"
AMBER = "rgb(245, 158, 11)"
RED = "rgb(239, 68, 68)"


def threat(host, user, severity, rule="Suspicious process"):
    return {"@timestamp": iso(hours_back=1), "hostname": host, "user.name": user, "rule.severity": severity,
            "rule.name": rule, "process.executable": "/usr/bin/evil"}


def fixture_files():
    threats = [threat("WS-ALPHA", "alice", "critical") for _ in range(4)]
    threats += [threat("ws-beta", "bob", "high")]
    logs = [{"timestamp": iso(hours_back=2), "machine_name": "srv-gamma", "event_id": 4625, "level": 2}
            for _ in range(10)]
    return {"threats.jsonl": jsonl(threats), "logs.jsonl": jsonl(logs)}


def set_filters(window, search="", type_="all", risk="all", score="all"):
    window.execute(
        "const s = document.getElementById('zt-search'); s.value = arguments[0]; s.dispatchEvent(new Event('input'));"
        "for (const [id, v] of arguments[1]) { const e = document.getElementById(id); e.value = v;"
        " e.dispatchEvent(new Event('change')); }",
        search, [["zt-type-filter", type_], ["zt-risk-filter", risk], ["zt-score-filter", score]])
    return [r[0] for r in rows_text(window, "#zerotrust-body tr")]


def test_entities_from_the_start_up_analysis_filter_and_reanalyse():
    with workspace() as space:
        agent = space.make_agent(data_files=fixture_files())
        with console(space) as window:
            wait_text(window, "zerotrust-info", "Showing 1 to 5 of 5 entities")
            open_view(window, "zerotrust")
            stored = window.invoke("get_zero_trust")["ok"]
            assert text_of(window, "zt-trust-score") == f"{stored['overall_trust_score']}%"
            assert [text_of(window, i) for i in ("zt-users", "zt-endpoints", "zt-anomalies")] == \
                ["2", "3", str(stored["anomalies_detected"])]

            rows = rows_text(window, "#zerotrust-body tr")
            assert sorted(r[0] for r in rows[:2]) == ["WS-ALPHA", "alice"], "lowest score first"
            by_name = {r[0]: r for r in rows}
            assert by_name["WS-ALPHA"][1:4] == ["endpoint", "20%", "Critical"]
            assert by_name["srv-gamma"][1:4] == ["endpoint", "50%", "High"]
            assert by_name["bob"][1:4] == ["user", "88%", "Low"]
            stored_by_name = {e["name"]: e for e in stored["entities"]}
            for row in rows:
                entity = stored_by_name[row[0]]
                assert row[4] == (entity["last_activity"] or "-"), row
                assert row[5] == entity["ai_recommendation"], row
            assert [r[6] for r in rows] == ["View"] * 5
            bars = window.execute(
                "return [...document.querySelectorAll('#zerotrust-body tr')].map(r => {"
                " const f = r.querySelector('.trust-bar-fill'); const t = r.querySelector('.trust-bar-bg');"
                " return [r.cells[0].textContent, getComputedStyle(f).backgroundColor,"
                "  Math.round(100 * f.getBoundingClientRect().width / t.getBoundingClientRect().width),"
                "  r.querySelector('.ai-recommendation').title]; });")
            colours = {name: colour for name, colour, _, _ in bars}
            assert (colours["WS-ALPHA"], colours["srv-gamma"], colours["bob"]) == (RED, AMBER, GREEN)
            widths = {name: width for name, _, width, _ in bars}
            assert (widths["WS-ALPHA"], widths["srv-gamma"], widths["bob"]) == (20, 50, 88)
            assert all(title for *_, title in bars), "every recommendation has its whole text as tooltip"
            risk_colours = window.execute(
                "return [...document.querySelectorAll('#zerotrust-body .risk-badge')].map(b => getComputedStyle(b).color);")
            assert risk_colours[0] == RED
            screenshot(window, "zerotrust")

            filter_rows = [
                # (search, type, risk, minimum score) -> names shown
                (("ws", "all", "all", "all"), ["WS-ALPHA", "ws-beta"]),
                (("WS", "user", "all", "all"), ["No entities found"]),
                (("", "all", "all", "70"), ["ws-beta", "bob"]),
                (("", "user", "critical", "all"), ["alice"]),
            ]
            for choice, expected in filter_rows:
                shown = set_filters(window, *choice)
                assert sorted(shown) == sorted(expected), (choice, shown)
            assert text_of(window, "zerotrust-info") == "Showing 1 to 1 of 1 entities"
            set_filters(window)

            with open(os.path.join(agent, "data", "threats.jsonl"), "a") as f:
                f.write(jsonl([threat("new-host", "-", "medium")]))
            window.click("#zt-analyze-btn")
            window.wait_for(lambda: text_of(window, "zt-status").startswith("Analysis complete: 6 entities"),
                            message="the analysis did not report")
            fresh = window.invoke("get_zero_trust")["ok"]
            assert text_of(window, "zt-status") == (f"Analysis complete: 6 entities, {fresh['anomalies_detected']} anomalies, "
                                                    f"score {fresh['overall_trust_score']}%")
            assert computed_colour(window, "#zt-status") == GREEN
            assert window.execute("const b = document.getElementById('zt-analyze-btn'); return [b.disabled, b.textContent];") \
                == [False, "Analyze"]
            assert text_of(window, "zerotrust-info") == "Showing 1 to 6 of 6 entities"


def test_an_analysis_without_entities_scores_100():
    with workspace() as space:
        space.make_agent()
        with console(space) as window:
            open_view(window, "zerotrust")
            window.click("#zt-analyze-btn")
            wait_text(window, "zt-status", "Analysis complete: 0 entities, 0 anomalies, score 100%")
            assert text_of(window, "zt-trust-score") == "100%"
            assert text_of(window, "zerotrust-info") == "No entities"
            assert rows_text(window, "#zerotrust-body tr") == [["No entities found"]]
