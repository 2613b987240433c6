"""The page frame in the real window: platform check, navigation, language choice, notifications popover."""

import harness

PAGES = ["dashboard", "services", "patches", "rules", "zerotrust", "logs", "threats", "quarantine",
         "dlp", "rmm", "config"]


def test_dll_entry_hidden_and_navigation_shows_each_section():
    profile = harness.Profile()
    try:
        with harness.Console(harness.make_agent_dir(profile.root), profile) as c:
            # The platform answer is "macos", so the DLL entry and its view are hidden.
            c.wait_for(lambda: not c.is_displayed('.nav-link[data-page="posture"]'),
                       message="the DLL entry is still shown")
            assert not c.is_displayed("#page-posture")
            for page in PAGES:
                c.click(f'.nav-link[data-page="{page}"]')
                shown = c.execute("return [...document.querySelectorAll('section.page')]"
                                  ".filter(s => getComputedStyle(s).display !== 'none').map(s => s.id)")
                assert shown == [f"page-{page}"], (page, shown)
                assert c.execute("return document.querySelector('.nav-link.active').dataset.page") == page
                assert c.url() == "zelmor://localhost/index.html", page
            c.screenshot("frame-config-view")
    finally:
        profile.remove()


def test_french_choice_survives_a_restart():
    profile = harness.Profile()
    agent = harness.make_agent_dir(profile.root)
    label = 'return document.querySelector(\'.nav-link[data-page="dashboard"] [data-i18n]\').textContent.trim()'
    try:
        with harness.Console(agent, profile) as c:
            assert c.execute(label) == "Dashboard"
            c.execute("setLang('fr')")
            assert c.execute(label) == "Tableau de bord"
            assert c.execute("return localStorage.getItem('zelmor.lang')") == "fr"
        with harness.Console(agent, profile) as c:
            c.wait_for(lambda: c.execute(label) == "Tableau de bord", message="French was not kept")
            c.screenshot("frame-french-after-restart")
    finally:
        profile.remove()


def test_popover_opens_and_closes():
    profile = harness.Profile()
    threat = '{"@timestamp":"2026-12-16T03:00:00Z","rule.name":"Suspicious shell","rule.severity":"Critical"}\n'
    agent = harness.make_agent_dir(profile.root, data_files={"threats.jsonl": threat})
    hidden = "return document.getElementById('notifications-popover').classList.contains('hidden')"
    try:
        with harness.Console(agent, profile) as c:
            assert c.execute(hidden)
            c.click("#notification-bell")
            c.wait_for(lambda: not c.execute(hidden), message="the popover did not open")
            c.wait_for(lambda: c.execute("return document.querySelectorAll('.notif-item').length") == 1,
                       message="the threat is not listed")
            c.screenshot("frame-popover-open")
            # A click inside keeps it open, a click elsewhere closes it.
            c.click(".notifications-popover-header")
            assert not c.execute(hidden)
            c.click(".page-header")
            c.wait_for(lambda: c.execute(hidden), message="the popover did not close")
            # The bell toggles it.
            c.click("#notification-bell")
            c.wait_for(lambda: not c.execute(hidden), message="the popover did not reopen")
            c.click("#notification-bell")
            c.wait_for(lambda: c.execute(hidden), message="a second bell click did not close it")
    finally:
        profile.remove()
