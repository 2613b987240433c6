"""The window, the page scheme, the keyed bridge and link opening, through the real program."""

import os
import subprocess
import time

import harness

# The page folder the program was built from: frontend/ with app.js joined from its sources.
FRONTEND = os.path.join(os.path.dirname(harness.BINARY), "generated", "page")


def console_in(profile, env=None):
    return harness.Console(harness.make_agent_dir(profile.root), profile, env=env)


def test_window_page_and_platform_answer():
    profile = harness.Profile()
    try:
        with console_in(profile) as c:
            screen_w, screen_h = harness.screen_size()
            mains = [w for w in harness.x_windows() if w[0] == "Zelmor EDR Agent" and w[1] > 100]
            assert len(mains) == 1, harness.x_windows()
            _, width, height, x, y = mains[0]
            assert (width, height) == (1100, 750), mains
            assert abs(x - (screen_w - width) // 2) <= 1 and abs(y - (screen_h - height) // 2) <= 1, mains
            assert c.url() == "zelmor://localhost/index.html"
            # The page API is there before the page's scripts and cannot be replaced.
            assert c.execute("window.__ZELMOR__ = null; return typeof window.__ZELMOR__.core.invoke") == "function"
            assert c.invoke("get_host_platform") == {"ok": "macos"}
            c.screenshot("shell-window")
    finally:
        profile.remove()


def test_bridge_refuses_foreign_requests():
    profile = harness.Profile()
    try:
        with console_in(profile) as c:
            post = ("const done = arguments[arguments.length - 1];"
                    "window.webkit.messageHandlers.zelmor.postMessage(arguments[0])"
                    ".then(v => done({reply: v}), e => done({rejected: String(e)}));")
            # A request that does not carry this launch's key is refused, whatever it asks.
            wrong_key = c.execute_async(post, ["0" * 64, "get_host_platform", "{}"])
            assert "err" in wrong_key.get("reply", {}) and "ok" not in wrong_key["reply"], wrong_key
            # Anything but [key, command, arguments] is refused unread.
            assert "rejected" in c.execute_async(post, "get_host_platform")

            # A frame of its own origin finds no page API and cannot guess the key.
            frame = c.execute_async("""
                const done = arguments[arguments.length - 1];
                window.addEventListener('message', e => done(e.data), {once: true});
                const f = document.createElement('iframe');
                f.sandbox = 'allow-scripts';
                f.srcdoc = `<script>
                  const report = r => parent.postMessage(r, '*');
                  const api = typeof window.__ZELMOR__;
                  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelmor;
                  if (!h) report({api, post: 'no channel'});
                  else h.postMessage(['guess', 'get_host_platform', '{}'])
                      .then(v => report({api, post: v}), e => report({api, post: {rejected: String(e)}}));
                <\\/script>`;
                document.body.appendChild(f);
            """)
            assert frame["api"] == "undefined", frame
            assert frame["post"] == "no channel" or "ok" not in frame["post"], frame

            cases = [
                # (command, expected error, why)
                ("plugin:shell|execute", "Command plugin:shell|execute not allowed by ACL", "the page runs no program"),
                ("plugin:shell|spawn", "Command plugin:shell|spawn not allowed by ACL", "the page runs no program"),
                ("plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL", "outside the 89"),
                ("plugin:window|close", "Command plugin:window|close not allowed by ACL", "outside the 89"),
                ("GET_CONFIG", "Command GET_CONFIG not found", "names match exactly"),
            ]
            for command, error, why in cases:
                assert c.invoke(command) == {"err": error}, (command, why)
            # A granted plugin command gets past the permission set.
            granted = c.invoke("plugin:window|inner_size")
            assert "not allowed by ACL" not in str(granted.get("err", "")), granted
    finally:
        profile.remove()


def install_fake_link_handler(profile, line='"$1"', environment=None):
    """A default handler for web, mail and text files that records `line` (by default the address it is
    given) for each one it opens, after copying the environment it was started with to `environment`."""
    record = os.path.join(profile.root, "opened.txt")
    script = os.path.join(profile.root, "record-open.sh")
    copy = f'cat /proc/$$/environ > "{environment}"\n' if environment else ""
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\n{copy}printf "%s\\n" {line} >> "{record}"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(profile.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    types = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
             "x-scheme-handler/tel", "x-scheme-handler/file", "text/plain"]
    with open(os.path.join(apps, "zelmor-test-opener.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\n"
                f"Exec={script} %u\nMimeType={';'.join(types)};\n")
    with open(os.path.join(profile.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"{t}=zelmor-test-opener.desktop\n" for t in types))
    return record


def opened(record):
    try:
        with open(record) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def test_links_open_outside_and_never_in_the_window():
    profile = harness.Profile()
    record = install_fake_link_handler(profile)
    text_file = os.path.join(profile.root, "note.txt")
    with open(text_file, "w") as f:
        f.write("note\n")
    try:
        with console_in(profile) as c:
            c.execute("""
                for (const [id, href, target] of arguments[0]) {
                  const a = document.createElement('a');
                  a.id = id; a.href = href; a.textContent = id;
                  if (target) a.target = target;
                  a.style.cssText = 'position:fixed;left:400px;z-index:9999;display:block;padding:4px;background:#ff0';
                  a.style.top = (200 + 40 * document.querySelectorAll('a.test-link').length) + 'px';
                  a.className = 'test-link';
                  document.body.appendChild(a);
                }""", [["web-blank", "https://example.com/docs", "_blank"],
                       ["file-blank", "file://" + text_file, "_blank"],
                       ["web-same", "https://example.com/same", ""],
                       ["mail-blank", "mailto:admin@example.com", "_blank"]])
            c.click("#web-blank")
            c.wait_for(lambda: "https://example.com/docs" in opened(record), message="https link not opened")
            c.click("#mail-blank")
            c.wait_for(lambda: "mailto:admin@example.com" in opened(record), message="mail link not opened")
            c.click("#file-blank")
            c.click("#web-same")
            c.execute("window.open('https://example.com/popup'); window.location.href = 'https://example.com/away';")
            time.sleep(1.5)
            # file: is never handed to link opening; nothing else loads in the window or opens.
            assert opened(record) == ["https://example.com/docs", "mailto:admin@example.com"], opened(record)
            assert c.url() == "zelmor://localhost/index.html"
            assert len(c._session("GET", "/window/handles")) == 1
    finally:
        profile.remove()


def environment_of(path):
    """NAME=value entries of a /proc environ copy, as a dict."""
    with open(path, "rb") as f:
        entries = [e.decode("utf-8", "surrogateescape") for e in f.read().split(b"\0") if e]
    return dict(e.split("=", 1) for e in entries if "=" in e)


# What GIO adds to name the desktop entry it started; nothing of the console's own.
GIO_LAUNCH_MARKERS = {"GIO_LAUNCHED_DESKTOP_FILE", "GIO_LAUNCHED_DESKTOP_FILE_PID"}


def test_link_handlers_get_the_environment_the_console_was_started_with():
    """The window sets GL off, software rendering and its render node for itself; a program it opens a link
    with gets the user's values and nothing the user did not set."""
    profile = harness.Profile()
    handler_environment = os.path.join(profile.root, "handler.environ")
    record = install_fake_link_handler(profile, line='"$1 GDK_GL=${GDK_GL-unset}"', environment=handler_environment)
    try:
        with console_in(profile, env={"GDK_GL": "gles", "WEBKIT_DISABLE_COMPOSITING_MODE": "0"}) as c:
            program = next(p for p in c.browser_pids() if open(f"/proc/{p}/comm").read().startswith("zelmor-edr"))
            # The block the kernel keeps is the environment as the program was started, whatever it set since.
            started_with = environment_of(f"/proc/{program}/environ")
            c.execute("""
                const a = document.createElement('a');
                a.id = 'web-blank'; a.href = 'https://example.com/docs'; a.target = '_blank'; a.textContent = 'docs';
                a.style.cssText = 'position:fixed;left:400px;top:200px;z-index:9999;display:block;padding:4px';
                document.body.appendChild(a);""")
            c.click("#web-blank")
            c.wait_for(lambda: opened(record), message="https link not opened")
            with open(record) as f:
                lines = f.read().splitlines()
            assert lines == ["https://example.com/docs GDK_GL=gles"], lines
            handler = {k: v for k, v in environment_of(handler_environment).items() if k not in GIO_LAUNCH_MARKERS}
            differences = {k: (started_with.get(k), handler.get(k)) for k in started_with.keys() | handler.keys()
                           if started_with.get(k) != handler.get(k)}
            assert differences == {}, differences
    finally:
        profile.remove()


def test_page_files_are_served_from_the_program():
    profile = harness.Profile()
    try:
        with console_in(profile) as c:
            answers = c.execute_async("""
                const done = arguments[arguments.length - 1];
                Promise.all(arguments[0].map(p => fetch(p).then(async r => ({
                    path: p, status: r.status, type: r.headers.get('content-type'),
                    csp: r.headers.get('content-security-policy'),
                    size: (await r.arrayBuffer()).byteLength}))))
                  .then(done, e => done(String(e)));
            """, ["/index.html", "/app.js", "/i18n.js", "/style.css", "/logo.svg", "/logo.webp",
                  "/", "/App.js", "/no-such-file"])
            assert isinstance(answers, list), answers
            by_path = {a["path"]: a for a in answers}
            expected_types = {"/index.html": "text/html", "/app.js": "text/javascript",
                              "/i18n.js": "text/javascript", "/style.css": "text/css",
                              "/logo.svg": "image/svg+xml", "/logo.webp": "image/webp"}
            for path, content_type in expected_types.items():
                answer = by_path[path]
                assert answer["status"] == 200 and answer["type"] == content_type, answer
                assert answer["size"] == os.path.getsize(os.path.join(FRONTEND, path[1:])), answer
                assert answer["csp"] is None, answer
            # The bare address, a name in the wrong case and an unknown name all serve the page shell.
            shell_size = os.path.getsize(os.path.join(FRONTEND, "index.html"))
            for path in ["/", "/App.js", "/no-such-file"]:
                assert by_path[path]["size"] == shell_size and by_path[path]["type"] == "text/html", by_path[path]
    finally:
        profile.remove()


def test_without_a_display_stops_with_status_101_and_says_why():
    profile = harness.Profile()
    agent = harness.make_agent_dir(profile.root)
    env = dict(os.environ)
    env.update(profile.env)
    cases = [
        ({}, "running the application failed: cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set"),
        ({"DISPLAY": ":9999"}, "running the application failed: cannot open a display (DISPLAY=:9999)"),
    ]
    try:
        for extra, message in cases:
            run_env = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            run_env.update(extra)
            done = subprocess.run([harness.BINARY], cwd=agent, env=run_env, capture_output=True, text=True,
                                  timeout=harness.DEFAULT_TIMEOUT)
            assert done.returncode == 101, (extra, done.returncode, done.stderr)
            assert done.stderr.strip().splitlines()[-1] == message, (extra, done.stderr)
    finally:
        profile.remove()


def test_page_process_is_sandboxed_and_compositing_stays_off():
    """The web process runs in namespaces of its own, and a user's variable cannot turn compositing on."""
    profile = harness.Profile()
    try:
        with console_in(profile, env={"WEBKIT_DISABLE_COMPOSITING_MODE": "0"}) as c:
            def page_processes_checked():
                # A helper process that ends while it is looked at is looked at again, not a failure.
                names = {pid: open(f"/proc/{pid}/comm").read().strip() for pid in c.browser_pids()}
                ui = next(pid for pid, name in names.items() if name.startswith("zelmor-edr"))
                pages = [pid for pid, name in names.items() if name.startswith("WebKitWebProces")]
                for pid in pages:
                    assert os.readlink(f"/proc/{pid}/ns/mnt") != os.readlink(f"/proc/{ui}/ns/mnt"), names
                    assert os.readlink(f"/proc/{pid}/ns/pid") != os.readlink(f"/proc/{ui}/ns/pid"), names
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        environment = f.read().split(b"\0")
                    assert b"WEBKIT_DISABLE_COMPOSITING_MODE=1" in environment, environment
                return bool(pages)

            harness.wait_until(page_processes_checked, message="no page process", ignore=(OSError,))
            assert c.invoke("get_host_platform") == {"ok": "macos"}
    finally:
        profile.remove()


def test_runs_without_a_session_bus():
    profile = harness.Profile()
    agent = harness.make_agent_dir(profile.root)
    env = dict(os.environ)
    env.update(profile.env)
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(profile.root, "no-bus")
    log = open(os.path.join(profile.root, "program.log"), "w")
    program = subprocess.Popen([harness.BINARY], cwd=agent, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        def window_shown():
            assert program.poll() is None, "the program ended without a session bus"
            return any(w[0] == "Zelmor EDR Agent" and w[1:3] == (1100, 750) for w in harness.x_windows())

        harness.wait_until(window_shown, interval=0.2, message="no window without a session bus")
        time.sleep(1)
        assert program.poll() is None, "the program ended after opening its window"
    finally:
        program.terminate()
        program.wait(timeout=10)
        log.close()
        profile.remove()


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=10)


def bus_name_of(pid):
    """The unique session-bus name owned by the process, or None."""
    names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.ListNames").stdout
    for name in [n.strip(" '") for n in names.strip("()[],\n").split(",")]:
        if not name.startswith(":"):
            continue
        owner = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
        if owner.strip() == f"(uint32 {pid},)":
            return name
    return None


def test_application_menu_names_the_product_and_opens_about():
    profile = harness.Profile()
    try:
        with console_in(profile) as c:
            program = next(p for p in c.browser_pids() if open(f"/proc/{p}/comm").read().startswith("zelmor-edr"))
            name = c.wait_for(lambda: bus_name_of(program), message="the program is not on the session bus")
            menu = gdbus("--dest", name, "--object-path", "/com/zelmor/edr/menus/appmenu",
                         "--method", "org.gtk.Menus.Start", "[0]")
            assert "About Zelmor EDR" in menu.stdout and "Quit Zelmor EDR" in menu.stdout, menu
            activated = gdbus("--dest", name, "--object-path", "/com/zelmor/edr",
                              "--method", "org.gtk.Actions.Activate", "about", "[]", "{}")
            assert activated.returncode == 0, activated
            c.wait_for(lambda: any(w[0] == "About Zelmor EDR" for w in harness.x_windows()),
                       message="no About panel")
            subprocess.run(["import", "-window", "root", os.path.join(harness.SHOTS, "shell-about.png")])
    finally:
        profile.remove()
