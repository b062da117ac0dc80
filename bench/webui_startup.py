#!/usr/bin/env python3
"""Benchmark of the web UI: start-up to the first painted sign-in view and the
resident memory of all processes after 30 s idle, for zarn and for WebKitGTK's
MiniBrowser showing the same built page, side by side under one Xvfb; and the
script and style sheet sizes, compressed.

  bench/webui_startup.py --zarn build/default/app/zarn \
      --devservice build/default/devservice/zarn-devservice \
      --dist build/default/app/web-dist [--runs 3] [--idle 30]

The sign-in view counts as painted when the screen shows the sign-in card:
at least a few thousand pixels of the card colour (dark or light theme)."""

import argparse
import ctypes
import ctypes.util
import functools
import http.server
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
CARDS = ((0x1F, 0x1F, 0x1C), (0xF7, 0xF6, 0xF1))  # --color-bg-secondary, dark and light
CARD_PIXELS = 4000


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """Reads the root window of an X display through libX11."""

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def card_pixels(self, w=1280, h=900):
        img = self.x.XGetImage(self.dpy, self.root, 0, 0, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        try:
            im = img.contents
            raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        finally:
            self.x.XDestroyImage(img)
        # BGRX in memory; a 4-byte stride, whose padding byte rarely aliases.
        return max(raw.count(bytes((c[2], c[1], c[0]))) for c in CARDS)


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    return proc, ":" + number.decode().strip()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kib(pid):
    rss = pss = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def run_once(argv, env, screen, idle):
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    painted = None
    try:
        deadline = t0 + 30
        while time.monotonic() < deadline:
            if screen.card_pixels() >= CARD_PIXELS:
                painted = time.monotonic() - t0
                break
            time.sleep(0.005)
        time.sleep(idle)
        rss, pss = memory_kib(proc.pid)
    finally:
        os.killpg(proc.pid, 15)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()
        time.sleep(0.5)
    return painted, rss, pss


def sizes(dist):
    script = ("const fs=require('fs'),z=require('zlib'),p=require('path');"
              "const d=p.join(process.argv[1],'assets');"
              "for(const f of fs.readdirSync(d)){const b=fs.readFileSync(p.join(d,f));"
              "console.log(JSON.stringify({file:f,bytes:b.length,gzip:z.gzipSync(b,{level:9}).length,"
              "brotli:z.brotliCompressSync(b,{params:{[z.constants.BROTLI_PARAM_QUALITY]:11}}).length}));}")
    out = subprocess.run(["node", "-e", script, dist], capture_output=True, text=True, check=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zarn", required=True)
    ap.add_argument("--devservice", required=True)
    ap.add_argument("--dist", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--idle", type=float, default=30)
    opts = ap.parse_args()

    work = tempfile.mkdtemp(prefix="zarn-bench-")
    xvfb, display = start_xvfb()
    service_port = free_port()
    service = subprocess.Popen([opts.devservice, "--port", str(service_port)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    page_port = free_port()
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass
    handler = functools.partial(Quiet, directory=opts.dist)
    page = http.server.ThreadingHTTPServer(("127.0.0.1", page_port), handler)
    threading.Thread(target=page.serve_forever, daemon=True).start()
    base_env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "ZARN_", "WAYLAND", "DBUS_SESSION"))}
    # Without GPU compositing both draw into their X windows, where the root window grab sees them.
    base_env.update({"DISPLAY": display, "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11",
                     "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
                     "ZARN_SERVICE_URL": f"http://127.0.0.1:{service_port}"})
    screen = Screen(display)
    results = {"zarn": [], "MiniBrowser": []}
    try:
        for i in range(opts.runs):
            for name in ("zarn", "MiniBrowser"):
                home = os.path.join(work, f"{name}-{i}")
                runtime = os.path.join(home, "run")
                os.makedirs(runtime, mode=0o700)
                env = dict(base_env, HOME=home, XDG_RUNTIME_DIR=runtime)
                argv = [opts.zarn] if name == "zarn" else [MINIBROWSER, f"http://127.0.0.1:{page_port}/"]
                results[name].append(run_once(argv, env, screen, opts.idle))
                print(name, i, results[name][-1], flush=True)
    finally:
        page.shutdown()
        service.terminate()
        xvfb.terminate()
        shutil.rmtree(work, ignore_errors=True)

    print("\n| measure | zarn | MiniBrowser | ratio |\n|---|---|---|---|")
    med = {n: [statistics.median([r[k] for r in rs if r[k] is not None] or [float('nan')]) for k in range(3)]
           for n, rs in results.items()}
    for k, label, unit in [(0, "start-up to painted sign-in view", "s"), (1, "RSS after idle", "MiB"),
                           (2, "PSS after idle", "MiB")]:
        z, m = med["zarn"][k], med["MiniBrowser"][k]
        if unit == "MiB":
            z, m = z / 1024, m / 1024
        print(f"| {label} (median of {opts.runs}) | {z:.3f} {unit} | {m:.3f} {unit} | {z / m:.2f} |")
    print("\n| asset | bytes | gzip | brotli |\n|---|---|---|---|")
    for s in sizes(opts.dist):
        print(f"| {s['file']} | {s['bytes']} | {s['gzip']} | {s['brotli']} |")


if __name__ == "__main__":
    main()
