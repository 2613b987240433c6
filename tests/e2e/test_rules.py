"""Detection rules view in the real window: listing, search, paging and the sync against a local HTTPS server."""

import json
import os

from fixtures import (ManagementServer, computed_colour, console, open_view, rows_text, screenshot,
                      sender_config, text_of, wait_text, workspace)

GREEN = "rgb(16, 185, 129)"
AMBER = "rgb(245, 158, 11)"
RED = "rgb(239, 68, 68)"


def search(window, text):
    window.execute("const s = document.getElementById('rules-search'); s.value = arguments[0];"
                   " s.dispatchEvent(new Event('input'));", text)


def sync_button(window):
    return window.execute("const b = document.getElementById('sync-btn'); return [b.disabled, b.textContent.trim()];")


def test_rule_tables_search_page_and_sync_from_the_server():
    rules = {f"sigma/proc_creation_{i:02d}.yml": "title: p" for i in range(6)}
    rules.update({f"sigma/net_conn_{i:02d}.yaml": "title: n" for i in range(6)})
    rules.update({"yara/Mal_Proc_A.yar": "rule a { condition: true }", "yara/ransom.yar": "rule r { condition: true }",
                  "yara/webshell.yara": "rule w { condition: true }", "yara/readme.md": "not a rule"})
    with workspace() as space, ManagementServer(space.root) as server:
        server.json("/rules/sigma/windows", {"platform": "windows", "count": 2, "rules": [
            {"filename": "new_rule.yml", "content": "title: new"},
            {"filename": "proc_creation_00.yml", "content": "title: replaced"}]})
        server.json("/rules/yara/windows", [{"filename": "fresh_proc.yar", "content": "rule fresh { condition: true }",
                                             "action_tier": "detect"}])
        agent = space.make_agent(sender_config(server.port), rule_files=rules)
        with console(space) as window:
            open_view(window, "rules")
            wait_text(window, "rules-sigma-count", "12")
            assert text_of(window, "rules-yara-count") == "3"
            assert text_of(window, "rules-sigma-info") == "Showing 1 to 5 of 12"
            assert rows_text(window, "#rules-sigma-body tr")[0] == ["net_conn_00.yaml", "SIGMA", "-"]
            assert rows_text(window, "#rules-yara-body tr") == [["Mal_Proc_A.yar", "YARA", "-"], ["ransom.yar", "YARA", "-"],
                                                                 ["webshell.yara", "YARA", "-"]]
            assert window.execute("return document.getElementById('rules-yara-pagination').innerHTML;") == "", \
                "a single page has no pager"
            screenshot(window, "rules")

            window.click("#rules-sigma-pagination button:nth-last-child(2)")
            wait_text(window, "rules-sigma-info", "Showing 11 to 12 of 12")
            assert [r[0] for r in rows_text(window, "#rules-sigma-body tr")] == ["proc_creation_04.yml", "proc_creation_05.yml"]

            search(window, "PROC")
            wait_text(window, "rules-sigma-info", "Showing 1 to 5 of 6")
            assert [r[0] for r in rows_text(window, "#rules-yara-body tr")] == ["Mal_Proc_A.yar"]
            search(window, "no such rule")
            assert rows_text(window, "#rules-sigma-body tr") == [["No rules found"]]
            assert text_of(window, "rules-yara-info") == "No rules"
            search(window, "PROC")

            server.delay = 1.0
            window.click("#sync-btn")
            window.wait_for(lambda: sync_button(window) == [True, "Syncing..."], message="the button was not disabled")
            wait_text(window, "rules-status", "Sigma: 2 rules, YARA: 1 rules")
            assert computed_colour(window, "#rules-status") == GREEN
            assert sync_button(window) == [False, "Sync from Server"]
            # The reload keeps the search: the new YARA file matches it, the new Sigma one does not.
            wait_text(window, "rules-sigma-count", "13")
            assert text_of(window, "rules-yara-count") == "4"
            assert [r[0] for r in rows_text(window, "#rules-yara-body tr")] == ["Mal_Proc_A.yar", "fresh_proc.yar"]
            assert text_of(window, "rules-sigma-info") == "Showing 1 to 5 of 6"
            with open(os.path.join(agent, "rules", "sigma", "proc_creation_00.yml")) as f:
                assert f.read() == "title: replaced"
            rule_requests = [(path, key) for path, key in server.requests if path.startswith("/rules/")]
            assert rule_requests == [("/rules/sigma/windows?limit=5000", "test-key"),
                                     ("/rules/yara/windows?limit=5000&tier=analyze", "test-key")]
            screenshot(window, "rules-synced")

            server.delay = 0
            server.routes["/rules/yara/windows"] = (500, b"boom", "text/plain")
            window.click("#sync-btn")
            wait_text(window, "rules-status", "Sigma: 2 rules, YARA: 0 rules | Errors: Failed to fetch yara rules")
            assert computed_colour(window, "#rules-status") == AMBER

            with open(os.path.join(agent, "config.toml"), "w") as f:
                f.write(sender_config(server.port, api_key=""))
            requests_before = len([p for p, _ in server.requests if p.startswith("/rules/")])
            window.click("#sync-btn")
            wait_text(window, "rules-status", "API key non configuree")
            assert computed_colour(window, "#rules-status") == RED
            assert sync_button(window) == [False, "Sync from Server"]
            assert len([p for p, _ in server.requests if p.startswith("/rules/")]) == requests_before
            with open(os.path.join(agent, "data", "sender_status.json")) as f:
                assert json.load(f)["last_rules_sync"]["message"] == "1 erreurs"


def test_no_rule_folders_show_empty_tables():
    with workspace() as space:
        space.make_agent()
        with console(space) as window:
            open_view(window, "rules")
            wait_text(window, "rules-sigma-count", "0")
            assert text_of(window, "rules-yara-count") == "0"
            for kind in ("sigma", "yara"):
                assert text_of(window, f"rules-{kind}-info") == "No rules"
                assert rows_text(window, f"#rules-{kind}-body tr") == [["No rules found"]]
