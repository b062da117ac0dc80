#!/usr/bin/env python3
"""End-to-end test of the window: starts the real zarn under a private Xvfb in
WebKit automation mode, drives it through WebKitWebDriver over the WebDriver
HTTP protocol and checks the page, the IPC bridge and a second launch.
Screenshots of the window are left in the artefacts folder."""

import argparse
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

CSP = ("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
       "img-src 'self' data: blob: asset: http://asset.localhost; font-src 'self' data:; "
       "connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; "
       "form-action 'none'; frame-src 'none'")

failures = []


def check(name, got, want):
    if got == want:
        print(f"ok   {name}")
    else:
        print(f"FAIL {name}\n     got:  {got!r}\n     want: {want!r}")
        failures.append(name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb(xvfb):
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        [xvfb, "-displayfd", str(write_fd), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    deadline = time.time() + 20
    while not number.endswith(b"\n") and time.time() < deadline:
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    if not number.strip():
        proc.kill()
        raise RuntimeError("Xvfb did not report a display")
    return proc, ":" + number.decode().strip()


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}")

    def wait_ready(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                self.request("GET", "/status", timeout=2)
                return
            except Exception:
                time.sleep(0.2)
        raise RuntimeError("WebKitWebDriver did not start")

    def new_session(self, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation", "zarn://first"]}}}}
        value = self.request("POST", "/session", caps, timeout=90)
        self.session = value["sessionId"]

    def script(self, source, *args):
        return self.request("POST", f"/session/{self.session}/execute/sync",
                            {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self.request("POST", f"/session/{self.session}/execute/async",
                            {"script": source, "args": list(args)})

    def invoke(self, cmd, args=None):
        """{"ok": answer} or {"err": text} of one IPC call made by the page."""
        return self.async_script(
            "const [cmd, args, done] = arguments;"
            "window.__ZARN_INTERNALS__.invoke(cmd, args)"
            ".then(v => done({ok: JSON.stringify(v)}), e => done({err: String(e)}));",
            cmd, {} if args is None else args)

    def screenshot(self, path):
        png = self.request("GET", f"/session/{self.session}/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))

    def close(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=20)
            except Exception:
                pass


def zarn_pids(zarn, runtime):
    """Processes of this test's zarn binary (by executable and runtime folder),
    leaving out the watcher that ends the app's commands with it: it is the
    app's own helper, not an instance."""
    pids = []
    real = os.path.realpath(zarn)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != real:
                continue
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() == "zarn-watch":
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"XDG_RUNTIME_DIR={runtime}".encode() in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


def settled_pids(zarn, runtime):
    """zarn_pids once a single process remains, or what is there after the wait."""
    def single():
        pids = zarn_pids(zarn, runtime)
        return pids if len(pids) == 1 else None
    return wait_for(single, timeout=10) or zarn_pids(zarn, runtime)


def wait_for(predicate, timeout=20, step=0.2):
    deadline = time.time() + timeout
    value = predicate()
    while not value and time.time() < deadline:
        time.sleep(step)
        value = predicate()
    return value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zarn", required=True)
    parser.add_argument("--webdriver", default="WebKitWebDriver")
    parser.add_argument("--xvfb", default="Xvfb")
    parser.add_argument("--artifacts", required=True)
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)

    work = tempfile.mkdtemp(prefix="zarn-e2e-")
    home, runtime = os.path.join(work, "home"), os.path.join(work, "run")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    xvfb, display = start_xvfb(opts.xvfb)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("XDG_", "ZARN_", "WAYLAND", "DBUS_SESSION"))}
    env.update({"HOME": home, "XDG_RUNTIME_DIR": runtime, "DISPLAY": display,
                "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11"})
    driver_proc = None
    driver = None
    try:
        # An invalid setting stops the start with the reader's message.
        bad_env = dict(env, ZARN_UPDATE_CACHE_MAX_ENTRIES="abc",
                       XDG_RUNTIME_DIR=os.path.join(work, "run-bad"))
        os.makedirs(bad_env["XDG_RUNTIME_DIR"], mode=0o700)
        bad = subprocess.run([opts.zarn], env=bad_env, capture_output=True, text=True, timeout=60)
        check("invalid setting: exit status", bad.returncode != 0, True)
        check("invalid setting: message",
              'Failed to setup app: ZARN_UPDATE_CACHE_MAX_ENTRIES must be a whole number from '
              '10000 to 2000000 (got "abc")' in bad.stderr.splitlines(), True)

        # A data root that cannot be created ends the process with its own message.
        blocked_home = os.path.join(work, "home-blocked")
        os.makedirs(os.path.join(blocked_home, ".local/share/com.jorvanek.zarn"))
        with open(os.path.join(blocked_home, ".local/share/com.jorvanek.zarn/subscription-cloud"), "w") as f:
            f.write("a file where the data root belongs")
        blocked_env = dict(env, HOME=blocked_home, XDG_RUNTIME_DIR=os.path.join(work, "run-blocked"))
        os.makedirs(blocked_env["XDG_RUNTIME_DIR"], mode=0o700)
        blocked = subprocess.run([opts.zarn], env=blocked_env, capture_output=True, text=True, timeout=60)
        check("data root blocked: exit status", blocked.returncode != 0, True)
        check("data root blocked: message",
              any(line.startswith("Failed to create app data directory")
                  for line in blocked.stderr.splitlines()), True)

        # A damaged journal is moved aside and a fresh one created.
        damaged_home = os.path.join(work, "home-damaged")
        damaged_root = os.path.join(damaged_home, ".local/share/com.jorvanek.zarn/subscription-cloud")
        os.makedirs(damaged_root)
        with open(os.path.join(damaged_root, "journal.db"), "wb") as f:
            f.write(b"this is not a database" * 100)
        damaged_env = dict(env, HOME=damaged_home, XDG_RUNTIME_DIR=os.path.join(work, "run-damaged"))
        os.makedirs(damaged_env["XDG_RUNTIME_DIR"], mode=0o700)
        proc = subprocess.Popen([opts.zarn], env=damaged_env, stderr=subprocess.PIPE, text=True)
        moved = wait_for(lambda: os.path.exists(os.path.join(damaged_root, "journal.db.bak")), timeout=30)
        time.sleep(0.5)
        proc.terminate()
        _, damaged_err = proc.communicate(timeout=30)
        check("damaged journal moved aside", bool(moved), True)
        check("damaged journal warning",
              "Warning: journal.db was corrupted. Backed up to journal.db.bak and starting fresh."
              in damaged_err.splitlines(), True)

        port = free_port()
        driver_proc = subprocess.Popen([opts.webdriver, f"--port={port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        driver = WebDriver(port)
        driver.wait_ready()
        driver.new_session(opts.zarn)

        ready = wait_for(lambda: driver.script(
            "const r = document.getElementById('root');"
            "return !!r && r.childElementCount > 0 && !document.getElementById('splash');"), timeout=30)
        check("page mounted and the splash removed", bool(ready), True)
        check("the page showed the window",
              bool(wait_for(lambda: driver.invoke("plugin:window|is_visible") == {"ok": "true"}, timeout=5)),
              True)
        check("page served from the embedded table",
              driver.script("return location.href;"), "zarn://localhost/")
        check("a URL among the first launch's arguments is the current deep link",
              driver.invoke("plugin:deep-link|get_current"), {"ok": '["zarn://first"]'})

        csp = driver.async_script(
            "const done = arguments[0];"
            "fetch('/index.html').then(r => done(r.headers.get('content-security-policy')),"
            " e => done('fetch failed: ' + e));")
        check("CSP header present", isinstance(csp, str) and csp.startswith("default-src 'self'; script-src 'self' 'sha256-"), True)
        script_src = next((d for d in (csp or "").split("; ") if d.startswith("script-src ")), "")
        check("CSP admits three script hashes (file + two inline)", script_src.count("'sha256-"), 3)
        style_src = next((d for d in (csp or "").split("; ") if d.startswith("style-src ")), "")
        check("CSP carries one style nonce", style_src.count("'nonce-"), 1)
        stripped = "; ".join(" ".join(w for w in d.split(" ")
                                      if not w.startswith(("'sha256-", "'nonce-")))
                             for d in (csp or "").split("; "))
        check("CSP is the configured policy", stripped, CSP)

        icon = driver.async_script(
            "const done = arguments[0];"
            "fetch('/zarn%2Dicon.png').then(r => done(r.status + ' ' + r.headers.get('content-type')),"
            " e => done('fetch failed: ' + e));")
        check("a percent escape in the path is decoded", icon, "200 image/png")
        fallback = driver.async_script(
            "const done = arguments[0];"
            "fetch('/settings').then(r => r.text().then(t => done([r.status, t.includes('<div id=\"root\">'),"
            " !!r.headers.get('content-security-policy')])), e => done('fetch failed: ' + e));")
        check("a path without an asset serves the page with its policy", fallback, [200, True, True])

        driver.script("const s = document.createElement('script');"
                      "s.textContent = 'window.__cspProbe = 1;';"
                      "document.head.appendChild(s); return true;")
        time.sleep(0.3)
        check("an unlisted inline script is refused",
              driver.script("return window.__cspProbe === undefined;"), True)

        check("app_env", driver.invoke("app_env"), {"ok": '{"productName":"Zarn","urlScheme":"zarn"}'})
        check("get_app_version", driver.invoke("get_app_version"), {"ok": '"2.5.42"'})
        for name in ["no_such_command", "APP_ENV", " app_env", "app_en", "get_feedback_context_and_more_x"]:
            check(f"unknown command {name!r}", driver.invoke(name), {"err": f"Command {name} not found"})
        check("missing key", driver.invoke("set_ui_locale"),
              {"err": "invalid args `locale` for command `set_ui_locale`: "
                      "command set_ui_locale missing required key locale"})
        check("wrong type", driver.invoke("set_ui_locale", {"locale": 5}),
              {"err": "invalid args `locale` for command `set_ui_locale`: "
                      "invalid type: integer `5`, expected a string"})
        check("unsupported locale", driver.invoke("set_ui_locale", {"locale": " EN-us "}),
              {"err": "Unsupported UI locale: en-us"})
        check("menu in Spanish", driver.invoke("set_ui_locale", {"locale": "ES"}), {"ok": "null"})
        check("plug-in command outside the permissions",
              driver.invoke("plugin:window|close"), {"err": 'window.close not allowed on window "main"'})
        check("opener scope", driver.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"}),
              {"err": "Not allowed to open url file:///etc/passwd"})
        odd = driver.invoke("plugin:window|monitor_from_point", {"x": "left", "y": None})
        check("a plug-in argument of the wrong kind answers the call", "ok" in odd, True)
        check("the process still answers after it", driver.invoke("get_app_version"), {"ok": '"2.5.42"'})

        # The settings commands run against the journal opened at start-up.
        check("consent starts off", driver.invoke("get_telemetry_consent"), {"ok": "false"})
        check("consent saved", driver.invoke("set_telemetry_consent", {"enabled": True}), {"ok": "null"})
        check("consent read back", driver.invoke("get_telemetry_consent"), {"ok": "true"})
        check("event tracked", driver.invoke("track_event", {"eventType": "e2e", "data": "{}"}),
              {"ok": "null"})
        check("feedback context", driver.invoke("get_feedback_context"),
              {"ok": '{"version":"2.5.42","os":"macos","traces":[]}'})
        check("invalid session mode", driver.invoke("set_session_mode", {"sessionId": "s", "mode": "LEARN"}),
              {"err": "Invalid session mode: LEARN"})
        notices = driver.invoke("get_license_notices")
        check("licence notices from the resources beside the executable",
              "Zarn - AI-Powered IT Support" in json.loads(notices.get("ok", "{}")).get("notice", ""), True)
        data_root = os.path.join(home, ".local/share/com.jorvanek.zarn/subscription-cloud")
        check("journal created in the data root", os.path.isfile(os.path.join(data_root, "journal.db")), True)

        # Back-end events reach the page's listeners.
        heard = driver.async_script(
            "const done = arguments[0];"
            "const stop = window.__ZARN_INTERNALS__.listen('e2e-ping', e => { stop(); done(e.payload); });"
            "window.__ZARN_INTERNALS__.invoke('plugin:event|emit', {event: 'e2e-ping', payload: {n: 1}})"
            ".catch(e => done('emit failed: ' + e));")
        check("event delivered to the page", heard, {"n": 1})

        # A second launch hands its URL to the running instance and ends.
        driver.script("window.__e2eDeepLinks = [];"
                      "window.__ZARN_INTERNALS__.listen('deep-link', e => window.__e2eDeepLinks.push(e.payload));"
                      "return true;")
        second = subprocess.run([opts.zarn, "--flag", "  zarn://open/e2e  "], env=env,
                                capture_output=True, text=True, timeout=30)
        check("second launch ends at once", second.returncode, 0)
        seen = wait_for(lambda: driver.script("return window.__e2eDeepLinks;") == [["zarn://open/e2e"]])
        check("deep link reached the first instance", bool(seen), True)

        driver.screenshot(os.path.join(opts.artifacts, "window.png"))
        if shutil.which("import"):
            subprocess.run(["import", "-window", "root", os.path.join(opts.artifacts, "screen.png")],
                           env=env, timeout=30, check=False)

        # Restart: the process starts again from its executable and listens
        # for later launches once more; SIGTERM then ends it with its clean-up.
        # A child the app has forked shows this executable until it execs its
        # program (the health probes run at start), so counts are taken once
        # they settle.
        before = settled_pids(opts.zarn, runtime)
        # The page goes away with the process, so the call is not awaited.
        driver.script("setTimeout(() => window.__ZARN_INTERNALS__.invoke('plugin:process|restart'), 300);"
                      "return true;")

        def session_gone():  # the new image runs without automation
            try:
                driver.script("return 1;")
                return False
            except Exception:
                return True
        check("the process image was replaced", bool(wait_for(session_gone, timeout=20)), True)
        socket_path = os.path.join(runtime, "com.jorvanek.zarn", "single-instance.sock")
        relaunched = wait_for(lambda: os.path.exists(socket_path) and subprocess.run(
            [opts.zarn], env=env, capture_output=True, timeout=30).returncode == 0, timeout=30, step=0.5)
        check("restarted instance takes later launches", bool(relaunched), True)
        after = settled_pids(opts.zarn, runtime)
        check("one instance before and after the restart", (len(before), len(after)), (1, 1))
        for pid in after:
            os.kill(pid, 15)
        check("SIGTERM ends it and frees the socket",
              bool(wait_for(lambda: not zarn_pids(opts.zarn, runtime)
                            and not os.path.exists(socket_path))), True)
    finally:
        if driver:
            driver.close()
        if driver_proc:
            driver_proc.terminate()
            try:
                driver_proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                driver_proc.kill()
        xvfb.terminate()
        xvfb.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)

    if failures:
        print(f"{len(failures)} check(s) failed: {', '.join(failures)}")
        return 1
    print("all window checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
