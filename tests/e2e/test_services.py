"""Services view and update card in the real window, against a local HTTPS update server."""

import contextlib
import hashlib
import json
import os
import time

import harness
from fixtures import (ManagementServer, computed_colour, console, open_view, screenshot, sender_config,
                      text_of, wait_text, workspace)

ELEVATION = "Elevation disponible uniquement sur Windows"
RED = "rgb(239, 68, 68)"
AMBER = "rgb(245, 158, 11)"


def update_buttons(window):
    return window.execute("return [...document.querySelectorAll('#update-actions button')].map(b => b.textContent.trim());")


def card_shown(window):
    return window.is_displayed("#update-section")


def test_service_cards_show_the_elevation_error_and_the_recorded_update_rechecks_the_server():
    status = {"last_logs_send": None, "last_threats_send": None, "last_rules_sync": None,
              "last_update_check": {"timestamp": "2026-05-18T10:00:00+00:00", "update_available": True,
                                    "current_version": "2.0.1", "latest_version": "2.1.0"},
              "last_quarantine_send": None, "last_patches_send": None, "last_zero_trust_send": None}
    with workspace() as space, ManagementServer(space.root) as server:
        server.routes["/update/check"] = (503, b"", "text/plain")
        space.make_agent(sender_config(server.port), {"sender_status.json": json.dumps(status)})
        with console(space) as window:
            open_view(window, "services")
            wait_text(window, "services-total", "6")
            assert text_of(window, "services-active") == "0 active"
            cards = window.execute(
                "return [...document.querySelectorAll('.svc-mgmt-card')].map(c => [c.querySelector('.svc-mgmt-name').textContent,"
                " c.querySelector('.svc-mgmt-desc').textContent, c.querySelector('.svc-mgmt-status').textContent,"
                " [...c.querySelectorAll('button')].map(b => b.textContent.trim())]);")
            assert cards[0] == ["Collecte Threats (ETW)", "Real-time threat collection (Sigma + YARA)", "Stopped", ["Start"]]
            assert [c[3] for c in cards] == [["Start"]] * 6

            wait_text(window, "update-status", "v2.1.0 available")
            assert update_buttons(window) == ["Install v2.1.0", "Re-check"]
            screenshot(window, "services")

            window.execute("document.querySelector('.svc-mgmt-card').dataset.mark = 'first load';")
            window.click(".svc-mgmt-card .btn-success")
            wait_text(window, "msg-Zelmor-CollecteThreats", ELEVATION)
            assert computed_colour(window, "#msg-Zelmor-CollecteThreats") == RED
            screenshot(window, "services-error")
            time.sleep(2.5)
            assert window.execute("return document.querySelector('.svc-mgmt-card').dataset.mark;") == "first load", \
                "a failed action does not reload the cards"
            wait_text(window, "msg-Zelmor-CollecteThreats", "", timeout=60)

            # The agent's record made this offer, so Re-check asks the server directly.
            window.click("#update-actions .btn:not(.btn-primary)")
            wait_text(window, "update-status", "Update check returned 503 Service Unavailable")
            assert window.execute("return document.getElementById('update-status').className;") == "update-status error"
            assert update_buttons(window) == []
            assert card_shown(window), "a failed direct check keeps the card"
            assert all(key == "test-key" for _, key in server.requests)


# The console on a machine of its own: the installation works on /etc/zelmor, where it keeps its lock and its backup,
# so /tmp and /etc/zelmor become folders of the workspace in a private mount namespace (the script is the integration
# tests' too).
PRIVATE_CONSOLE = """exec unshare --mount --propagation private -- /bin/sh '%s' '%s' '%s' '%s' "$@"
""" % (os.path.join(harness.REPO, "tests", "support", "private_machine.sh"), "%s", "%s", "%s")


def private_console(space):
    """The console started on a machine of its own whose /tmp and /etc/zelmor are folders of the workspace."""
    machine = {name: os.path.join(space.root, "machine", name) for name in ("tmp", "etc")}
    for folder in machine.values():
        os.makedirs(folder, mode=0o755)
    return space.tool("zelmor-edr-ui-private", PRIVATE_CONSOLE % (machine["tmp"], machine["etc"], harness.BINARY)), machine


def offered_update(port, sha256, available=True):
    """The server's answer to an update check: version 2.1.0 of 1.5 MB, downloaded from its /files."""
    record = {"update_available": available, "latest_version": "2.1.0", "size_bytes": 1572864,
              "download_url": f"https://127.0.0.1:{port}/files/agent-update.run", "sha256": sha256}
    return 200, json.dumps(record).encode(), "application/json"


@contextlib.contextmanager
def offering_console(space, server, check, payload):
    """The agent folder, the private console program, its machine and a profile, with the server answering
    update checks through check and serving payload as the update's file."""
    server.routes["/update/check"] = check
    server.routes["/files/agent-update.run"] = (200, payload, "application/octet-stream")
    space.make_agent(sender_config(server.port))
    program, machine = private_console(space)
    profile = harness.Profile()
    try:
        yield program, machine, profile
    finally:
        profile.remove()


def console_window_open():
    return any(t == "Zelmor EDR Agent" and w >= 1000 for t, w, _, _, _ in harness.x_windows())


def test_update_found_by_the_server_installs_and_the_window_closes_after_an_installation_only():
    assert os.geteuid() == 0, "the installation runs in a private mount namespace, which needs root"
    backup_before = os.path.exists("/etc/zelmor/.zelmor_update_backup")
    payload = b"#!/bin/sh\nexit 0\n"
    digest = hashlib.sha256(payload).hexdigest()
    state = {"available": True, "sha256": "AB" * 32}

    def check(_request):
        return offered_update(server.port, state["sha256"], state["available"])

    with workspace() as space, ManagementServer(space.root) as server, \
            offering_console(space, server, check, payload) as (program, machine, profile):
        with harness.Console(space.agent, profile, env=space.env(), binary=program) as window:
            open_view(window, "services")
            wait_text(window, "update-status", "v2.1.0 available (1.5 MB)")
            assert update_buttons(window) == ["Install v2.1.0", "Re-check"]

            window.click("#update-actions .btn-primary")
            wait_text(window, "update-status",
                      f"Telechargement echoue: SHA256 mismatch: expected {'AB' * 32}, got {digest}")
            assert computed_colour(window, "#update-status") == RED
            assert update_buttons(window) == ["Retry"]

            window.click("#update-actions .btn")
            wait_text(window, "update-status", "v2.1.0 available (1.5 MB)")

            # By the time of the installation the server knows no newer version: nothing is installed, the
            # card says so without an install button, and the console stays open.
            state["available"] = False
            window.click("#update-actions .btn-primary")
            wait_text(window, "update-status", "Deja a jour")
            assert computed_colour(window, "#update-status") == AMBER
            assert update_buttons(window) == []
            time.sleep(3)
            assert console_window_open(), "the window closed although nothing was installed"
            assert text_of(window, "update-status") == "Deja a jour"

            # Offered again with the right digest: the installer runs and the window closes 2 s later.
            state.update(available=True, sha256=digest)
            open_view(window, "dashboard")
            open_view(window, "services")
            wait_text(window, "update-status", "v2.1.0 available (1.5 MB)")
            # The page stamps the moment the text appears; the driver may see it much later.
            window.execute("""
                const status = document.getElementById('update-status');
                new MutationObserver(() => {
                    if (!window.installedAt && status.textContent.startsWith('Mise a jour v2.1.0 installee')) {
                        window.installedAt = Date.now();
                        window.pillAtInstalled = !document.getElementById('header-update-pill').classList.contains('hidden');
                    }
                }).observe(status, {childList: true, characterData: true, subtree: true});""")
            window.click("#update-actions .btn-primary")
            wait_text(window, "update-status", "Mise a jour v2.1.0 installee avec succes.")
            installed_at, pill_shown = window.execute("return [window.installedAt, window.pillAtInstalled];")
            installed_at /= 1000
            assert pill_shown is False, "the header offers the installed update no more"
            harness.wait_until(lambda: not console_window_open(), timeout=60,
                               message="the window was not closed after the installation")
            assert time.time() - installed_at > 1.0, "the window closed without waiting"
        assert not os.path.exists(os.path.join(machine["etc"], ".zelmor_update_backup")), "the backup was left"
    assert backup_before or not os.path.exists("/etc/zelmor/.zelmor_update_backup"), "the backup left the private namespace"


def header_pill(window):
    """Whether the header offers the update, and the version it names."""
    return [window.is_displayed("#header-update-pill"), text_of(window, "header-update-version")]


def test_a_failed_installation_from_the_card_or_the_header_gives_the_header_its_update_back():
    assert os.geteuid() == 0, "the installation runs in a private mount namespace, which needs root"
    payload = b"#!/bin/sh\nexit 0\n"
    mismatch = f"Telechargement echoue: SHA256 mismatch: expected {'AB' * 32}, got {hashlib.sha256(payload).hexdigest()}"

    def offer(_request):
        # A digest that the file does not have: every installation fails at the download.
        return offered_update(server.port, "AB" * 32)

    with workspace() as space, ManagementServer(space.root) as server, \
            offering_console(space, server, offer, payload) as (program, _, profile):
        with harness.Console(space.agent, profile, env=space.env(), binary=program) as window:
            assert window.execute("return [innerWidth, innerHeight];") == [1100, 750]
            window.wait_for(lambda: header_pill(window) == [True, "v2.1.0"], message="the header offered no update")
            open_view(window, "services")
            for lang in ("en", "fr"):
                window.execute("setLang(arguments[0]);", lang)
                wait_text(window, "update-status", "v2.1.0 available (1.5 MB)")
                window.click("#update-actions .btn-primary")
                wait_text(window, "update-status", mismatch, timeout=30)
                pill = header_pill(window)
                print(f"{lang}: after the card's failed installation the header's pill reads {pill}")
                assert pill == [True, "v2.1.0"], "the update is offered in the header again"
                assert update_buttons(window) == ["Retry"]
                screenshot(window, f"services-{lang}-install-failed")
                window.click("#update-actions .btn")

            # The header's own installation fails the same way: an alert, and the pill is back.
            wait_text(window, "update-status", "v2.1.0 available (1.5 MB)")
            window.execute("window.__alerts = []; window.alert = (text) => window.__alerts.push(text);")
            window.click("#header-update-pill")
            window.wait_for(lambda: window.execute("return window.__alerts.length;") == 1, timeout=30,
                            message="the header's failed installation said nothing")
            assert window.execute("return window.__alerts;") == ["Update failed: " + mismatch]
            assert header_pill(window) == [True, "v2.1.0"]
            wait_text(window, "update-status", mismatch)


def program_ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_closing_the_window_during_an_installation_keeps_the_administrators_config():
    assert os.geteuid() == 0, "the installation runs in a private mount namespace, which needs root"
    admin = '[agent]\nname = "the administrator\'s"\n'
    payload = b"package bytes"
    with workspace() as space, ManagementServer(space.root) as server:
        record = {"update_available": True, "latest_version": "2.1.0", "sha256": hashlib.sha256(payload).hexdigest(),
                  "download_url": f"https://127.0.0.1:{server.port}/files/agent.deb"}
        server.routes["/update/check"] = (200, json.dumps(record).encode(), "application/json")
        server.routes["/files/agent.deb"] = (200, payload, "application/octet-stream")
        space.make_agent(sender_config(server.port))
        program, machine = private_console(space)
        with open(os.path.join(machine["etc"], "config.toml"), "w") as f:
            f.write(admin)
        started, release = os.path.join(space.root, "dpkg-started"), os.path.join(space.root, "dpkg-release")
        # The package's installer puts its own config.toml in place, then takes its time (five minutes at most).
        space.tool("dpkg", "exec >/dev/null 2>&1\nprintf '[agent]\\nname = \"package default\"\\n' > /etc/zelmor/config.toml\n"
                           f": > '{started}'\ni=0; while [ ! -e '{release}' ] && [ $i -lt 6000 ]; do sleep 0.05; i=$((i+1)); done\n")
        profile = harness.Profile()
        try:
            with harness.Console(space.agent, profile, env=space.env(), binary=program) as window:
                console_pid = next(p for p in window.browser_pids()
                                   if open(f"/proc/{p}/comm").read().startswith("zelmor-edr"))
                open_view(window, "services")
                wait_text(window, "update-status", "v2.1.0 available")
                window.click("#update-actions .btn-primary")
                harness.wait_until(lambda: os.path.exists(started), message="the installer never ran")
                wait_text(window, "update-status", "Downloading and installing...")
                screenshot(window, "services-installing")
                time.sleep(2)
                try:
                    window.execute("window.close();")
                except Exception:
                    pass  # the window may go before the driver has its answer
                harness.wait_until(lambda: not console_window_open(), message="the window did not close")
                assert not program_ended(console_pid), "the console ended while its installer ran"
                open(release, "w").close()
                harness.wait_until(lambda: program_ended(console_pid), timeout=60,
                                   message="the console did not end after its installation")
            with open(os.path.join(machine["etc"], "config.toml")) as f:
                text = f.read()
            assert text == admin, f"config.toml ends as {text!r}"
            own = f"zelmor-{os.geteuid()}"  # the console's own folder in the temporary folder
            left = [name for name in os.listdir(space.tmp) if name != own]
            if own in os.listdir(space.tmp):
                left += os.listdir(os.path.join(space.tmp, own))
            assert left == [], "the installation left its download"
        finally:
            profile.remove()
