"""Dashboard view in the real window: figures, services overview, notification badge and the two charts."""

import os

from fixtures import (canvas_colour_pixels, console, iso, jsonl, open_view, screenshot, text_of,
                      wait_text, workspace)

THREAT_RED = (0xef, 0x44, 0x44)
LOG_BLUE = (0x4f, 0x6e, 0xf7)


def test_dashboard_shows_the_agent_figures_services_badge_and_charts():
    logs = [{"timestamp": iso(hours_back=i % 30), "log_name": "Security", "event_id": 4624, "level": 4}
            for i in range(1500)]
    threats = [{"@timestamp": iso(hours_back=i % 20), "rule.name": f"Rule {i}", "rule.severity": "high"}
               for i in range(120)]
    rules = {"sigma/a.yml": "title: a", "sigma/b.yaml": "title: b", "sigma/notes.txt": "not a rule",
             "yara/x.yar": "rule x { condition: true }"}
    with workspace() as space:
        agent = space.make_agent(data_files={"logs.jsonl": jsonl(logs), "threats.jsonl": jsonl(threats)},
                                 rule_files=rules)
        size_mb = os.path.getsize(os.path.join(agent, "data", "logs.jsonl")) / 1048576
        with console(space) as window:
            wait_text(window, "dash-logs-count", "1.5K")
            assert text_of(window, "dash-logs-size") == f"{size_mb:.1f} MB collected"
            assert text_of(window, "dash-threats-count") == "120"
            assert text_of(window, "dash-threats-size") == "Total threats identified"
            wait_text(window, "dash-rules-count", "3")
            assert text_of(window, "dash-hostname") == os.uname().nodename

            services = window.execute(
                "return [...document.querySelectorAll('#dash-services .svc-overview-item')].map(i =>"
                " [i.querySelector('.svc-overview-name').textContent, i.querySelector('.svc-overview-status').textContent,"
                "  getComputedStyle(i.querySelector('.svc-dot')).backgroundColor]);")
            assert [s[0] for s in services] == ["Collecte Threats (ETW)", "Collecte Logs (Event Log)", "Quillspur",
                                                "DLP (USB enforcement)", "Sender (Upload)", "Heartbeat & Commands"]
            assert all(s[1] == "Stopped" and s[2] == "rgb(239, 68, 68)" for s in services), services

            assert window.is_displayed("#notification-count")
            assert text_of(window, "notification-count") == "99+"

            window.wait_for(lambda: canvas_colour_pixels(window, "chart-logs", LOG_BLUE) > 100,
                            message="the logs chart was not drawn")
            assert canvas_colour_pixels(window, "chart-threats", THREAT_RED) > 100
            ratio, buffer_width, shown_width = window.execute(
                "const c = document.getElementById('chart-logs');"
                "return [window.devicePixelRatio || 1, c.width, c.clientWidth];")
            assert buffer_width == round(shown_width * ratio)
            screenshot(window, "dashboard")

            # A chart drawn while its view is hidden has no size; the next opening redraws it.
            open_view(window, "services")
            window.execute("loadDashboard();")
            window.wait_for(lambda: window.execute("return document.getElementById('chart-logs').width === 0;"),
                            message="the hidden chart kept a size")
            open_view(window, "dashboard")
            window.wait_for(lambda: canvas_colour_pixels(window, "chart-logs", LOG_BLUE) > 100,
                            message="reopening the view did not redraw the chart")


def test_an_agent_without_data_hides_the_badge_and_draws_flat_charts():
    with workspace() as space:
        space.make_agent()
        with console(space) as window:
            wait_text(window, "dash-logs-size", "0.0 MB collected")
            assert text_of(window, "dash-logs-count") == "0"
            assert text_of(window, "dash-threats-count") == "0"
            wait_text(window, "dash-rules-count", "0")
            assert not window.is_displayed("#notification-count")
            # Every point is 0, so the line runs along the base line in the chart's colour.
            window.wait_for(lambda: canvas_colour_pixels(window, "chart-threats", THREAT_RED) > 50,
                            message="the empty threats chart was not drawn")
            screenshot(window, "dashboard-empty")
