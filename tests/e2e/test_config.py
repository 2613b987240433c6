"""Configuration and RMM views in the real window: the password lock, the 28-field form round trip through
config.toml, save errors, the language switcher and the three RMM states."""

import os

from fixtures import (ADMIN_PASSWORD, GREEN, MUTED, RED, computed_colour, console, hidden, open_view,
                      screenshot, set_value, sha256_hex, text_of, wait_text, workspace)

ENTER = "\ue007"
NEW_PASSWORD = "n3w-Admin-pass"

CONFIG = f"""# agent settings
[sender]
server_url = "https://edr.example.test/api/edr"
api_key = "key-123"
verify_tls = true
interval_seconds = 15
batch_size = 250
rules_sync_interval_seconds = 7200

[agent]
admin_password_hash = "{sha256_hex(ADMIN_PASSWORD)}"

[logging]
level = "debug"

[collecte_logs]
enabled = true
interval_seconds = 45
max_events_per_pull = 800

[collecte_threats]
sigma_enabled = true
yara_enabled = false

[collecte_threats.response]
enabled = true
prevention_enabled = false
min_severity = "high"

[collecte_dlp]
enabled = true
usb_enabled = false
usb_poll_seconds = 7
decision_timeout_seconds = 120

[collecte_dlp.network]
enabled = true

[dllhijack]
enabled = false
profile = "safe"
scan_interval_hours = 0
preferred_scan_time = "04:30"
enable_canary = true

[rmm]
inventory_enabled = true
file_transfer_enabled = false
script_exec_enabled = true
"""

# control id -> value shown for CONFIG (checkboxes as booleans)
SHOWN = {
    "cfg-server-url": "https://edr.example.test/api/edr", "cfg-api-key": "key-123", "cfg-verify-tls": True,
    "cfg-logs-enabled": True, "cfg-logs-interval": "45", "cfg-logs-max-events": "800", "cfg-sigma-enabled": True,
    "cfg-yara-enabled": False, "cfg-response-enabled": True, "cfg-response-prevention": False,
    "cfg-response-severity": "high", "cfg-sender-interval": "15", "cfg-sender-batch": "250",
    "cfg-sender-rules-sync": "7200", "cfg-log-level": "debug", "cfg-admin-password": "", "cfg-dll-enabled": False,
    "cfg-dll-profile": "safe", "cfg-dll-scan-interval-hours": "24", "cfg-dll-preferred-time": "04:30",
    "cfg-dll-enable-canary": True, "cfg-dlp-enabled": True, "cfg-dlp-usb-enabled": False, "cfg-dlp-usb-poll": "7",
    "cfg-dlp-timeout": "120", "cfg-rmm-inventory": True, "cfg-rmm-file-transfer": False, "cfg-rmm-script-exec": True,
}


def type_into(window, css, text):
    """Types through WebDriver key events, as a user does."""
    element = window.find(css)
    window._session("POST", f"/element/{element}/value", {"text": text})


def controls(window):
    return window.execute(
        "const out = {};"
        "for (const id of arguments[0]) { const e = document.getElementById(id);"
        "  out[id] = e.type === 'checkbox' ? e.checked : e.value; }"
        "return out;", list(SHOWN))


def config_text(space):
    with open(os.path.join(space.agent, "config.toml")) as f:
        return f.read()


def unlock(window, password):
    set_value(window, "config-password", password, "input")
    window.click("#config-lock .btn-primary")


def test_configuration_lock_form_round_trip_and_errors():
    with workspace() as space:
        space.make_agent(CONFIG)
        with console(space) as window:
            open_view(window, "config")
            assert not hidden(window, "config-lock") and hidden(window, "config-form")
            window.wait_for(lambda: window.execute("return document.activeElement.id;") == "config-password",
                            message="the password input did not take the focus")
            screenshot(window, "config-locked")

            type_into(window, "#config-password", "wrong" + ENTER)
            wait_text(window, "config-lock-error", "Incorrect password")
            assert not hidden(window, "config-lock-error") and hidden(window, "config-form")
            assert window.execute("return [document.getElementById('config-password').value, document.activeElement.id];") \
                == ["", "config-password"]

            unlock(window, ADMIN_PASSWORD)
            window.wait_for(lambda: not hidden(window, "config-form"), message="the form did not open")
            assert hidden(window, "config-lock")
            window.wait_for(lambda: controls(window) == SHOWN, message=f"the form was not filled: {controls(window)}")
            screenshot(window, "config")

            original = config_text(space)
            edits = [
                ("cfg-server-url", "https://other.example.test/api/edr"),
                ("cfg-verify-tls", False),
                ("cfg-logs-interval", ""),        # empty: the fallback 30
                ("cfg-logs-max-events", "0"),     # 0 counts as no number: 5000
                ("cfg-dlp-usb-poll", ""),         # 2, not the 5 the program reports for a missing setting
                ("cfg-dll-preferred-time", ""),   # "03:00"
                ("cfg-dll-profile", "aggressive"),
                ("cfg-rmm-file-transfer", True),
            ]
            for element_id, value in edits:
                set_value(window, element_id, value)
            window.click("#config-form .config-toolbar .btn-primary")
            wait_text(window, "config-status", "Configuration saved!")
            assert computed_colour(window, "#config-status") == GREEN
            saved = config_text(space)
            for line in ('server_url = "https://other.example.test/api/edr"', "verify_tls = false",
                         "max_events_per_pull = 5000", "usb_poll_seconds = 2", 'preferred_scan_time = "03:00"',
                         'profile = "aggressive"', "file_transfer_enabled = true", "scan_interval_hours = 24",
                         f'admin_password_hash = "{sha256_hex(ADMIN_PASSWORD)}"'):
                assert line in saved, f"{line!r} not in the saved file:\n{saved}"
            assert "[collecte_logs]\nenabled = true\ninterval_seconds = 30\n" in saved
            assert saved.startswith("# agent settings\n[sender]\n"), "comments and layout are kept"
            assert saved != original
            wait_text(window, "config-status", "", timeout=60)

            # Reload reads the file again.
            set_value(window, "cfg-server-url", "typed but not saved")
            window.click("#config-form .config-toolbar .btn:nth-child(2)")
            window.wait_for(lambda: controls(window)["cfg-server-url"] == "https://other.example.test/api/edr",
                            message="reload did not read the file")
            assert controls(window)["cfg-logs-interval"] == "30"

            set_value(window, "cfg-sender-batch", "-5")
            window.click("#config-form .config-toolbar .btn-primary")
            wait_text(window, "config-status", lambda t: t.startswith("Error: "))
            assert computed_colour(window, "#config-status") == RED
            assert config_text(space) == saved, "a refused save writes nothing"
            assert controls(window)["cfg-sender-batch"] == "-5", "the form keeps what was typed"

            set_value(window, "cfg-sender-batch", "250")
            set_value(window, "cfg-admin-password", NEW_PASSWORD)
            window.click("#config-form .config-toolbar .btn-primary")
            wait_text(window, "config-status", "Configuration saved!")
            assert f'admin_password_hash = "{sha256_hex(NEW_PASSWORD)}"' in config_text(space)
            assert controls(window)["cfg-admin-password"] == NEW_PASSWORD, "the typed password stays after a save"

            # Unlocked, every opening reloads the form from the file.
            edited = config_text(space).replace("batch_size = 250", "batch_size = 333")
            with open(os.path.join(space.agent, "config.toml"), "w") as f:
                f.write(edited)
            open_view(window, "rmm")
            open_view(window, "config")
            window.wait_for(lambda: controls(window)["cfg-sender-batch"] == "333", message="reopening did not reload")
            assert controls(window)["cfg-admin-password"] == ""

            window.click("#config-form .config-toolbar .btn:nth-child(3)")
            assert not hidden(window, "config-lock") and hidden(window, "config-form")
            open_view(window, "dashboard")
            open_view(window, "config")
            assert not hidden(window, "config-lock"), "locking holds across openings"
            unlock(window, ADMIN_PASSWORD)
            wait_text(window, "config-lock-error", "Incorrect password")
            unlock(window, NEW_PASSWORD)
            window.wait_for(lambda: not hidden(window, "config-form"), message="the new password was refused")


def test_unknown_select_value_language_switch_and_rmm_states():
    with workspace() as space:
        space.make_agent(CONFIG.replace('level = "debug"', 'level = "verbose"'))
        with console(space) as window:
            open_view(window, "rmm")
            wait_text(window, "rmm-inventory-status", "ENABLED")
            states = [(text_of(window, i), computed_colour(window, "#" + i))
                      for i in ("rmm-inventory-status", "rmm-file-transfer-status", "rmm-script-exec-status")]
            assert states == [("ENABLED", GREEN), ("disabled", MUTED), ("ENABLED", GREEN)], "no password is asked"
            screenshot(window, "rmm")

            open_view(window, "config")
            unlock(window, ADMIN_PASSWORD)
            window.wait_for(lambda: controls(window)["cfg-dll-preferred-time"] == "04:30", message="the form was not filled")
            assert window.execute("return [document.getElementById('cfg-log-level').value,"
                                  " document.getElementById('cfg-log-level').selectedIndex];") == ["", -1]

            window.click('#page-config .lang-btn[data-lang="fr"]')
            assert text_of(window, "config-status") == ""
            texts = window.execute(
                "return [document.querySelector('#config-form .config-toolbar .btn-primary').textContent,"
                " document.querySelector('.nav-link[data-page=\"rules\"] span').textContent,"
                " document.querySelector('.nav-link[data-page=\"rules\"] svg') !== null,"
                " document.querySelector('.lang-btn[data-lang=\"fr\"]').classList.contains('active'),"
                " document.querySelector('.lang-btn[data-lang=\"en\"]').classList.contains('active'),"
                " localStorage.getItem('zelmor.lang')];")
            assert texts == ["Enregistrer", "R\u00e8gles de d\u00e9tection", True, True, False, "fr"]
            screenshot(window, "config-fr")
            window.click('#page-config .lang-btn[data-lang="en"]')
            assert window.execute("return document.querySelector('#config-form .config-toolbar .btn').textContent;") \
                == "Save changes"
