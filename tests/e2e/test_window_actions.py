"""Actions from the keyboard in the window's own size (1100x750), on a busy agent folder: where the focus goes after
each one, the lock opening at the top, one busy shape for every wait, a deployment that moves nothing, and threat
rows that the arrow keys walk. Pictures of the quarantine, of the rules after a sync and of the configuration
after Lock, in English and French."""

import contextlib
import os
import threading

from fixtures import (ADMIN_PASSWORD, ManagementServer, agent_config, console, hidden, open_view, rows_text,
                      screenshot, set_value, text_of, wait_text, workspace)
from test_window_fit import KEY_ENTER, KEY_TAB, active, active_element, check_window_size, realistic_agent, send_keys

KEY_UP, KEY_DOWN = "\ue013", "\ue015"
RULE_ROUTES = ("/rules/sigma/windows", "/rules/yara/windows")


class Gate:
    """Holds the server's answers to the paths it is given until it is opened, so a test sees the page wait."""

    def __init__(self, server, paths, answer):
        self.opened = threading.Event()
        for path in paths:
            server.routes[path] = self._answer(answer)

    def _answer(self, answer):
        def route(request):
            self.opened.wait(timeout=120)
            return answer
        return route

    def open(self):
        self.opened.set()


@contextlib.contextmanager
def busy_console():
    """The busy folder with a local management server for the rules and the update check; each of the two rules
    requests answers one rule."""
    with workspace() as space, ManagementServer(space.root) as server:
        realistic_agent(space)
        os.makedirs(os.path.join(space.root, "restored"))
        with open(os.path.join(space.agent, "config.toml"), "w") as f:
            f.write(agent_config(f'\n[sender]\nserver_url = "https://127.0.0.1:{server.port}/"\napi_key = "test-key"\n'
                                 'verify_tls = false\nbatch_size = 100\n'))
        for path in RULE_ROUTES:
            server.json(path, [{"filename": "fresh_rule.yml", "content": "title: fresh"}])
        # A deployment waits while the file "hold-deploy" exists (a minute at most).
        space.tool("osascript", f"n=0; while [ -e '{space.root}/hold-deploy' ] && [ $n -lt 1200 ]; do sleep 0.05; "
                                "n=$((n + 1)); done\n")
        with console(space) as window:
            check_window_size(window)
            yield space, server, window


def where(window):
    """The focused element, shortly: its id, or its tag and the start of its text."""
    return window.execute("const a = document.activeElement;"
                          "return a.id || (a.tagName + ':' + a.textContent.trim().slice(0, 30));")


def focused(window, expression):
    return window.execute(f"return document.activeElement === ({expression});")


def ring_shown(window):
    """Whether the focused element draws the keyboard's focus ring."""
    return window.execute("return document.activeElement.matches(':focus-visible');")


def unlock(window):
    send_keys(window, window.find("#config-password"), ADMIN_PASSWORD + KEY_ENTER)
    window.wait_for(lambda: window.execute("return document.getElementById('cfg-sender-batch').value !== '';"),
                    message="the form was not filled")


def lock_from_the_bottom(window):
    unlock(window)
    window.execute("const m = document.querySelector('.content'); m.scrollTop = m.scrollHeight;")


def quarantine_listed(window):
    wait_text(window, "quarantine-info", "Showing 1 to 10 of 23 items")


# After an action pressed from the keyboard: (what, view, prepare, the control pressed, the keys, done once the
# action's outcome is drawn, the element that then has the focus). Each row starts where the one before left. The
# focus is placed in the same turn of the page as the outcome, so it is looked at once the outcome shows.
ACTIONS = [
    ("Delete: the row leaves, the next row's Delete", "quarantine", quarantine_listed,
     "#quarantine-body tr:nth-child(3) .table-action-btn.danger", KEY_ENTER,
     lambda w: text_of(w, "quarantine-info") == "Showing 1 to 10 of 22 items" and
     w.execute("return document.querySelector('#quarantine-body tr:nth-child(3) td').title;").endswith("_03.pdf.exe"),
     "document.querySelector('#quarantine-body tr:nth-child(3) .table-action-btn.danger')"),
    ("Release: the row keeps no action, the next row's Release", "quarantine", None,
     "#quarantine-body tr:nth-child(2) .table-action-btn:not(.danger)", KEY_ENTER,
     lambda w: rows_text(w, "#quarantine-body tr")[1][6] == "Released",
     "document.querySelector('#quarantine-body tr:nth-child(3) .table-action-btn:not(.danger)')"),
    # The first item's file is gone: the release is refused and its button is still there to use.
    ("A refused release stays on its button", "quarantine", None,
     "#quarantine-body tr:nth-child(1) .table-action-btn:not(.danger)", KEY_ENTER,
     lambda w: text_of(w, "quar-status").startswith("Release error: "),
     "document.querySelector('#quarantine-body tr:nth-child(1) .table-action-btn:not(.danger)')"),
    ("The pager's Next stays on Next", "quarantine", None, "#quarantine-pagination button:last-child", KEY_ENTER,
     lambda w: text_of(w, "quarantine-info") == "Showing 11 to 20 of 22 items",
     "document.querySelector('#quarantine-pagination button:last-child')"),
    ("Sync stays on Sync", "rules", lambda w: wait_text(w, "rules-sigma-info", "Showing 1 to 5 of 12"), "#sync-btn",
     KEY_ENTER, lambda w: text_of(w, "rules-status") == "Sigma: 1 rules, YARA: 1 rules" and
     not w.execute("return document.getElementById('sync-btn').disabled;"), "document.getElementById('sync-btn')"),
    ("Scan stays on Scan", "patches", lambda w: wait_text(w, "patches-info", "Showing 1 to 10 of 25 patches", timeout=30),
     "#patch-scan-btn", KEY_ENTER, lambda w: text_of(w, "patch-status").startswith("Scan complete: ") and
     not w.execute("return document.getElementById('patch-scan-btn').disabled;"), "document.getElementById('patch-scan-btn')"),
    # The first three patches are installed; the fourth, deployed, shows "Deployed" in place of its button.
    ("Deploy: the next row's Deploy", "patches", None, "#patches-body tr:nth-child(4) .table-action-btn", KEY_ENTER,
     lambda w: rows_text(w, "#patches-body tr")[3][5] == "Deployed",
     "document.querySelector('#patches-body tr:nth-child(5) .table-action-btn')"),
    ("Lock: the password field", "config", lock_from_the_bottom, "#config-form .config-toolbar .btn:nth-child(3)",
     KEY_ENTER, lambda w: not hidden(w, "config-lock"), "document.getElementById('config-password')"),
    ("Unlock: the form's first field", "config", None, "#config-password", ADMIN_PASSWORD + KEY_ENTER,
     lambda w: not hidden(w, "config-form"), "document.getElementById('cfg-server-url')"),
]


def test_the_focus_stays_on_the_pressed_control_or_goes_to_the_nearest_one():
    with busy_console() as (space, server, window):
        lost = []
        for what, view, prepare, control, keys, done, focus in ACTIONS:
            if view != window.execute("return document.querySelector('.page.active').id.slice(5);"):
                open_view(window, view)
            if prepare:
                prepare(window)
            send_keys(window, window.find(control), keys)
            window.wait_for(lambda: done(window), timeout=30, message=f"{what}: the action did not end")
            if not (focused(window, focus) and ring_shown(window)):
                lost.append((what, where(window), ring_shown(window)))
        assert lost == [], f"the focus went elsewhere, or shows no ring: {lost}"
        # The next Tab goes on from the control, not from the top of the page.
        send_keys(window, active_element(window), KEY_TAB)
        assert focused(window, "document.getElementById('cfg-api-key')"), where(window)


def test_lock_opens_at_the_top_and_the_pictures_in_both_languages():
    with busy_console() as (space, server, window):
        for lang in ("en", "fr"):
            window.execute("setLang(arguments[0]);", lang)
            open_view(window, "quarantine")
            quarantine_listed(window)
            screenshot(window, f"actions-{lang}-quarantine")

            open_view(window, "rules")
            wait_text(window, "rules-sigma-info", lambda t: t.startswith("Showing 1 to 5 of "))
            send_keys(window, window.find("#sync-btn"), KEY_ENTER)
            wait_text(window, "rules-status", "Sigma: 1 rules, YARA: 1 rules")
            screenshot(window, f"actions-{lang}-rules-synced")

            open_view(window, "config")
            lock_from_the_bottom(window)
            assert window.execute("return document.querySelector('.content').scrollTop;") > 0
            send_keys(window, window.find("#config-form .config-toolbar .btn:nth-child(3)"), KEY_ENTER)
            window.wait_for(lambda: not hidden(window, "config-lock"), message="Lock did not lock")
            assert window.execute("return document.querySelector('.content').scrollTop;") == 0, "the lock opens at the top"
            assert window.execute("return document.querySelector('#page-config h1').getBoundingClientRect().top;") >= 0, \
                "the view's header shows whole"
            assert focused(window, "document.getElementById('config-password')")
            screenshot(window, f"actions-{lang}-config-locked")


def test_an_error_after_a_save_outlasts_the_saved_messages_timer():
    with busy_console() as (space, server, window):
        open_view(window, "config")
        unlock(window)
        window.click("#config-form .config-toolbar .btn-primary")
        wait_text(window, "config-status", "Configuration saved!")
        # Taken once the message shows, so no earlier than the success's 3 s timer was set.
        saved_at = window.execute("return performance.now();")
        set_value(window, "cfg-sender-batch", "-5")
        window.click("#config-form .config-toolbar .btn-primary")
        wait_text(window, "config-status", lambda t: t.startswith("Error: "))
        window.wait_for(lambda: window.execute("return performance.now();") > saved_at + 3500,
                        message="the page's clock did not move on")
        assert text_of(window, "config-status").startswith("Error: "), "the success's timer cleared a later error"


# The look of a wait's turning mark: the pseudo-element before the waiting line.
BUSY_MARK = """
const s = getComputedStyle(document.querySelector(arguments[0]), '::before');
return [s.content, s.width, s.height, s.borderTopWidth, s.borderRadius, s.animationName, s.animationIterationCount];
"""


def test_every_wait_has_the_same_busy_shape():
    with busy_console() as (space, server, window):
        open_view(window, "rules")
        wait_text(window, "rules-sigma-info", "Showing 1 to 5 of 12")
        gate = Gate(server, RULE_ROUTES, (200, b'[{"filename": "late.yml", "content": "title: late"}]', "application/json"))
        try:
            window.click("#sync-btn")
            wait_text(window, "rules-status", lambda t: t.startswith("Syncing "))
            sync_button = window.execute("const b = document.getElementById('sync-btn');"
                                         "return [b.disabled, b.textContent.trim(), !!b.querySelector('svg')];")
            sync_mark = window.execute(BUSY_MARK, "#rules-status")
        finally:
            gate.open()
        wait_text(window, "rules-status", "Sigma: 1 rules, YARA: 1 rules")

        # The agent's installation, held at its download.
        server.json("/update/check", {"update_available": True, "latest_version": "2.1.0", "size_bytes": 1572864,
                                      "download_url": f"https://127.0.0.1:{server.port}/files/agent-update.run",
                                      "sha256": "00" * 32})
        gate = Gate(server, ["/files/agent-update.run"], (200, b"#!/bin/sh\nexit 0\n", "application/octet-stream"))
        try:
            open_view(window, "services")
            wait_text(window, "update-status", "v2.1.0 available (1.5 MB)")
            send_keys(window, window.find("#update-actions .btn-primary"), KEY_ENTER)
            wait_text(window, "update-status", "Downloading and installing...")
            install = window.execute("return document.getElementById('update-status').className;")
            install_mark = window.execute(BUSY_MARK, "#update-status")
        finally:
            gate.open()
        wait_text(window, "update-status", lambda t: t.startswith("Telechargement echoue: SHA256 mismatch"))
        after = window.execute(BUSY_MARK, "#update-status")[0]

        assert sync_mark[5] == "busy-spin", f"the sync's line turns: {sync_mark}"
        assert (sync_button, install, install_mark, after) == ([True, "Syncing...", True], "update-status installing",
                                                               sync_mark, "none"), \
            "Sync keeps its icon while it waits, the installation waits with the same mark, which goes with the wait"
        window.wait_for(lambda: active(window) == "BUTTON:Retry", message=f"the focus is on {where(window)}")


def test_a_deployment_leaves_the_figures_and_the_table_where_they_stood():
    with busy_console() as (space, server, window):
        open_view(window, "patches")
        wait_text(window, "patch-status", lambda t: t.startswith("Scan complete: "), timeout=30)
        tops = "return ['#page-patches .kpi-grid', '#page-patches .data-card'].map(s =>" \
               " document.querySelector(s).getBoundingClientRect().top);"
        before = window.execute(tops)
        hold = os.path.join(space.root, "hold-deploy")
        open(hold, "w").close()
        try:
            window.click("#patches-body tr:nth-child(4) .table-action-btn")
            wait_text(window, "patch-status", lambda t: t.startswith("Deploying "))
            assert window.execute(tops) == before, "the waiting line takes the place of the one before it"
        finally:
            os.remove(hold)
        window.wait_for(lambda: rows_text(window, "#patches-body tr")[3][5] == "Deployed", timeout=30,
                        message="the patch was not deployed")
        assert text_of(window, "patch-status").endswith(" installed successfully"), "the deployment's answer shows"
        assert window.execute(tops) == before, "the figures and the table stay where they were"


def test_the_arrow_keys_walk_the_threat_rows_and_enter_opens_one():
    with busy_console() as (space, server, window):
        open_view(window, "threats")
        wait_text(window, "threats-info", "Showing 1 to 10 of 420 threats")
        row = "document.querySelector('#threats-body tr:nth-child({})')".format
        assert window.execute("return [...document.getElementById('threats-body').rows].map(r => r.tabIndex);") \
            == [0] + [-1] * 9, "the table is one Tab stop"
        send_keys(window, window.find("#threats-body tr:first-child"), KEY_DOWN + KEY_DOWN + KEY_UP)
        assert focused(window, row(2)) and ring_shown(window), where(window)
        send_keys(window, active_element(window), KEY_ENTER)
        window.wait_for(lambda: not hidden(window, "threat-detail"), message="Enter did not open the row")
        rule = rows_text(window, "#threats-body tr:nth-child(2)")[0][1]
        assert f'"rule.name": "{rule}"' in text_of(window, "threat-detail-content")
        assert focused(window, row(2))
        send_keys(window, active_element(window), KEY_TAB)
        assert window.execute("return !document.getElementById('threats-body').contains(document.activeElement);"), \
            "Tab leaves the table"
        screenshot(window, "actions-threat-keys")
