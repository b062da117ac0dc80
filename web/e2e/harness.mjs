// The real application window for end-to-end flows: zarn runs under a private
// Xvfb in WebKit automation mode, against the local stand-in service, and
// selenium-webdriver drives it through WebKitWebDriver. Each test file opens
// one window with its own home folder; screenshots go to the artefacts folder.
// The app talks only to loopback: every proxy setting points at a catch-all
// on loopback that records where the app tried to go and refuses it, so a
// request meant for the internet (the built-in update source) ends here.
//   ZARN_BIN ZARN_DEVSERVICE WEBKIT_WEBDRIVER XVFB ZARN_E2E_ARTIFACTS
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { Capabilities, Key, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

export const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};

export const byText = (tag, text) => ({ xpath: `//${tag}[normalize-space()=${JSON.stringify(text)}]` });

// A 24 by 16 PNG, for the flows that attach a picture.
export const SMALL_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAABgAAAAQCAIAAACDRijCAAACk0lEQVR4nA3MkQLFIABA0XiSjONJMo4nyTieJON4kozjK8k4niTjeJLsO947H3CEEAyCUaAEk2AWGMEiWAVOsAl2QRAcglOQBAguQRHcgkfQBK/gEwghGSSjREkmySwxkkWySpxkk+ySIDkkpyRJkFySIrklj6RJXskn/5FiUIwKpZgUs8IoFsWqcIpNsSuC4lCciqRAcSmK4lY8iqZ4FZ/6R5pBM2qUZtLMGqNZNKvGaTbNrgmaQ3NqkgbNpSmaW/NomubVfPofGQbDaFCGyTAbjGExrAZn2Ay7IRgOw2lIBgyXoRhuw2NohtfwmX9kGSyjRVkmy2wxlsWyWpxls+yWYDkspyVZsFyWYrktj6VZXstn/5FjcIwO5Zgcs8M4FsfqcI7NsTuC43CcjuTAcTmK43Y8juZ4HZ/7R57BM3qUZ/LMHuNZPKvHeTbP7gmew3N6kgfP5Sme2/N4muf1fP4fBYbAGFCBKTAHTGAJrAEX2AJ7IASOwBlIAQJXoATuwBNogTfwhX8UGSJjREWmyBwxkSWyRlxki+yREDkiZyRFiFyRErkjT6RF3sgX/1FiSIwJlZgSc8IklsSacIktsSdC4kiciZQgcSVK4k48iZZ4E1/6R5khM2ZUZsrMGZNZMmvGZbbMngmZI3NmUobMlSmZO/NkWubNfPkfFYbCWFCFqTAXTGEprAVX2Ap7IRSOwllIBQpXoRTuwlNohbfwlX9UGSpjRVWmylwxlaWyVlxlq+yVUDkqZyVVqFyVUrkrT6VV3spX/1FjaIwN1Zgac8M0lsbacI2tsTdC42icjdSgcTVK4248jdZ4G1/7R52hM3ZUZ+rMHdNZOmvHdbbO3gmdo3N2UofO1Smdu/N0WuftfJ0fPONFX3tvn30AAAAASUVORK5CYII=';

// The live processes whose command line is exactly `args`.
export function runningProcesses(args) {
  const want = args.join('\0');
  return fs
    .readdirSync('/proc')
    .filter((d) => /^\d+$/.test(d))
    .filter((pid) => {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
        if (stat[stat.lastIndexOf(')') + 2] === 'Z') return false;
        return fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').replace(/\0$/, '') === want;
      } catch {
        return false;
      }
    })
    .map(Number);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// A reply of a flow's scripted model in the service's message shape, and the
// id of a tool call in one; ids are unique within the flow.
let modelIds = 0;
export const modelReply = (content, stop = 'end_turn') => ({
  id: `msg_e2e_${++modelIds}`,
  type: 'message',
  role: 'assistant',
  model: 'zarn',
  content,
  stop_reason: stop,
  usage: { input_tokens: 100, output_tokens: 20 },
});
export const toolUseId = () => `toolu_e2e_${++modelIds}`;

// Serves a flow's scripted model on loopback and makes it the model the
// stand-in service forwards to; closed when the flow ends.
export async function forwardModelTo(server) {
  const port = await freePort();
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  server.unref();
  after(() => {
    server.closeAllConnections();
    server.close();
  });
  process.env.ZARN_DEVSERVICE_FORWARD_URL = `http://127.0.0.1:${port}`;
}

// A scripted model that answers each request body (parsed JSON; an empty
// object when it is not) with `answer(body)`, forwarded to as above.
export function scriptModel(answer) {
  const server = http.createServer((req, res) => {
    let data = '';
    req.on('data', (d) => (data += d));
    req.on('end', () => {
      let body = {};
      try {
        body = JSON.parse(data);
      } catch {
        /* answered as an empty turn */
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(answer(body)));
    });
  });
  return forwardModelTo(server);
}

export async function waitFor(predicate, timeout = 20000, step = 200) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await predicate().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, step));
  }
}

// The desktop's file chooser cannot be driven from here: the page's file input
// (`input.file-input`) is given `file` as the user's pick in the chooser would
// give it, at once or, with `whenClicked`, when the page next opens the chooser.
export async function giveFileInput(script, file, type, { whenClicked = false } = {}) {
  await script(
    `const [b64, name, type, whenClicked] = arguments;
     const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
     const input = document.querySelector('input.file-input');
     const pick = () => {
       const dt = new DataTransfer();
       dt.items.add(new File([bytes], name, { type }));
       input.files = dt.files;
       input.dispatchEvent(new Event('change', { bubbles: true }));
     };
     if (whenClicked) {
       input.click = () => {
         delete input.click;
         pick();
       };
     } else {
       pick();
     }
     return true;`,
    fs.readFileSync(file).toString('base64'),
    path.basename(file),
    type,
    whenClicked,
  );
}

export async function waitHttp(url, timeout = 20000) {
  return waitFor(async () => (await fetch(url).catch(() => null)) !== null, timeout);
}

// The catch-all: answers every proxied request and tunnel with 403 and keeps
// the target ("host:port" for a tunnel, the URL otherwise) in `seen`.
async function startOutsideCatcher(seen) {
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    res.writeHead(403, { connection: 'close' });
    res.end();
  });
  server.on('connect', (req, socket) => {
    seen.push(req.url);
    socket.on('error', () => {});
    socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

function startXvfb(children) {
  return new Promise((resolve, reject) => {
    const proc = spawn(env('XVFB'), ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    children.push(proc);
    let text = '';
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(':' + text.trim());
    });
    proc.on('exit', () => reject(new Error('Xvfb ended')));
    setTimeout(() => reject(new Error('Xvfb did not report a display')), 20000);
  });
}

// Opens the window before the file's tests and closes everything after them.
// `artefacts` names the screenshot folder; `serviceArgs` go to the stand-in;
// `appEnv` (an object, or a function of the window record once the stand-in
// runs) adds to the app's environment.
export function useWindow(options = {}) {
  const w = makeWindow(options);
  before(w.open);
  after(w.close);
  return w;
}

// The same window for a script outside the test runner: `await w.open()`
// starts it and `await w.close()` ends everything it started.
export function makeWindow({ artefacts = 'webui', serviceArgs = [], appEnv = {} } = {}) {
  const children = [];
  const dir = path.join(env('ZARN_E2E_ARTIFACTS'), '..', artefacts);
  fs.mkdirSync(dir, { recursive: true });
  const w = {
    driver: null,
    work: null,
    home: null,
    servicePort: 0,
    serviceUrl: '',
    serviceLog: '',
    // Where the app tried to go past loopback (each attempt was refused).
    outbound: [],
  };
  let service = null;
  let catcher = null;

  // The app's data folder and its journal: the signed-in account's database.
  w.dataRoot = () => path.join(w.home, '.local/share/com.jorvanek.zarn/subscription-cloud');
  w.journalFiles = () => {
    const dir = w.dataRoot();
    return fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => /^subscription-.+\.db$/.test(f)) : [];
  };
  // Rows of a read-only query of the account's journal file.
  w.journal = (query) => {
    const [file] = w.journalFiles();
    assert.ok(file, 'the account has its journal file');
    const out = execFileSync('sqlite3', ['-readonly', '-json', '-cmd', '.timeout 5000', path.join(w.dataRoot(), file), query], {
      encoding: 'utf8',
    });
    return out.trim() === '' ? [] : JSON.parse(out);
  };

  // Runs `fn` while another writer holds the journal (an open write
  // transaction), so nothing the app writes meanwhile can be stored.
  w.withJournalHeld = async (fn) => {
    const [db] = w.journalFiles();
    assert.ok(db, 'the account has its journal file');
    const holder = spawn('sqlite3', [path.join(w.dataRoot(), db)], { stdio: ['pipe', 'pipe', 'ignore'] });
    const held = new Promise((resolve) => holder.stdout.on('data', (d) => String(d).includes('held') && resolve(true)));
    holder.stdin.write("BEGIN IMMEDIATE;\nSELECT 'held';\n");
    try {
      assert.ok(await Promise.race([held, new Promise((r) => setTimeout(() => r(false), 10000))]), 'the journal is held');
      return await fn();
    } finally {
      const gone = new Promise((r) => holder.on('exit', r));
      holder.stdin.end('ROLLBACK;\n');
      await gone;
    }
  };

  // Ends the open chat while no new one can start (another writer holds the
  // journal, so the new chat's row cannot be written), and answers the ended
  // chat's summary card once its summary is written (null if none shows).
  w.endChatWithJournalHeld = async () => {
    await w.withJournalHeld(async () => {
      await w.driver.findElement(byText('button', 'New chat')).click();
      assert.ok(await waitFor(async () => /Failed to start session/.test(await w.bodyText()), 20000), 'the start failed visibly');
    });
    return waitFor(async () => {
      const t = await w.script("const c = document.querySelector('.summary-card'); return c ? c.innerText : null;");
      return t && !t.includes('Writing a summary') ? t : null;
    }, 30000);
  };

  // The ids of the picture chips in the composer.
  w.chipIds = () => w.script("return [...document.querySelectorAll('.image-chip')].map(c => c.dataset.id);");

  // Drops a small PNG named `name` on the composer, as a file dragged from the
  // desktop; ends when it shows as a chip.
  w.dropPicture = async (name) => {
    const before = (await w.chipIds()).length;
    await w.script(
      `const [b64, name] = arguments;
       const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
       const dt = new DataTransfer();
       dt.items.add(new File([bytes], name, { type: 'image/png' }));
       document.querySelector('form.composer').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
       return true;`,
      SMALL_PNG,
      name,
    );
    assert.ok(await waitFor(async () => (await w.chipIds()).length === before + 1, 20000), 'the picture became a chip');
  };

  // Stops the stand-in service: every later call to it fails as offline.
  w.stopService = async () => {
    if (!service || service.exitCode !== null) return;
    const gone = new Promise((resolve) => service.once('exit', resolve));
    service.kill('SIGTERM');
    await gone;
  };

  // The one-time code the stand-in service printed for the address.
  w.codeFor = (email) => {
    const lines = w.serviceLog.split('\n').filter((l) => l.includes(`sign-in code for ${email}:`));
    return lines.length ? lines.at(-1).split(':').at(-1).trim() : null;
  };

  w.script = (source, ...args) => w.driver.executeScript(source, ...args);

  // {ok} or {err} of one IPC call made by the page.
  w.invoke = (cmd, args = {}) =>
    w.driver.executeAsyncScript(
      `const [cmd, args, done] = arguments;
       window.__ZARN_INTERNALS__.invoke(cmd, args).then(v => done({ ok: v === undefined ? null : v }), e => done({ err: String(e) }));`,
      cmd,
      args,
    );

  w.shot = async (name) => {
    // Let the page paint what the checks just saw before the picture is taken.
    await w.driver.executeAsyncScript(
      'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));',
    );
    fs.writeFileSync(path.join(dir, `${name}.png`), Buffer.from(await w.driver.takeScreenshot(), 'base64'));
  };

  w.bodyText = () => w.script('return document.body.innerText;');

  w.mounted = () =>
    waitFor(() =>
      w.script(
        "const r = document.getElementById('root'); return !!r && r.childElementCount > 0 && !document.getElementById('splash');",
      ),
    );

  w.reloadWith = async (storage) => {
    await w.script(
      `for (const [k, v] of Object.entries(arguments[0])) { if (v === null) localStorage.removeItem(k); else localStorage.setItem(k, v); }
       location.reload(); return true;`,
      storage,
    );
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(await w.mounted(), 'the page mounted again');
  };

  // The screen the gate settles on: the form, the service error, or the shell.
  w.gateSettled = () =>
    waitFor(async () => {
      const t = await w.bodyText();
      return !/Checking account|Comprobando la cuenta|正在检查账户/.test(t) && t.trim() !== '';
    });

  // Signs in through the form with the code the stand-in printed; ends on the shell.
  w.signIn = async (email) => {
    await w.mounted();
    await w.gateSettled();
    const field = await waitFor(async () => w.driver.findElement({ css: '#signin-email' }));
    assert.ok(field, 'the sign-in form is shown');
    await field.clear();
    await field.sendKeys(email);
    await w.driver.findElement(byText('button', 'Send code')).click();
    const codeField = await waitFor(async () => w.driver.findElement({ css: '#signin-code' }));
    assert.ok(codeField, 'the form moved to its code step');
    const code = await waitFor(async () => w.codeFor(email));
    assert.ok(code, 'the stand-in printed a code');
    await codeField.sendKeys(code);
    assert.ok(await waitFor(async () => (await w.bodyText()).includes('New chat'), 30000), 'the shell is shown');
  };

  // Types a message into the composer and sends it with Enter.
  w.send = async (text) => {
    const box = await waitFor(async () => {
      const el = await w.driver.findElement({ css: 'textarea.composer-input' });
      return (await el.isEnabled()) ? el : null;
    });
    assert.ok(box, 'the composer is ready');
    await box.sendKeys(text);
    // The send button comes alive once the conversation exists.
    const ready = await waitFor(async () => w.driver.findElement({ css: 'button[type="submit"]' }).isEnabled());
    assert.ok(ready, 'a conversation is open to send to');
    await box.sendKeys(Key.ENTER);
  };

  w.open = async () => {
    w.work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarn-webui-e2e-'));
    w.home = path.join(w.work, 'home');
    const runtime = path.join(w.work, 'run');
    fs.mkdirSync(w.home);
    // The desktop's user folders, as a real session has them: downloads the
    // window saves go to ~/Downloads.
    fs.mkdirSync(path.join(w.home, '.config'), { recursive: true });
    fs.writeFileSync(path.join(w.home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
    fs.mkdirSync(path.join(w.home, 'Downloads'));
    fs.mkdirSync(runtime, { mode: 0o700 });
    const display = await startXvfb(children);
    // The X display the window is on, for flows that use the X server's own input.
    w.display = display;

    w.servicePort = await freePort();
    w.serviceUrl = `http://127.0.0.1:${w.servicePort}`;
    service = spawn(env('ZARN_DEVSERVICE'), ['--port', String(w.servicePort), ...serviceArgs], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    service.stderr.on('data', (d) => {
      w.serviceLog += d;
    });
    children.push(service);
    await waitHttp(`${w.serviceUrl}/`);

    catcher = await startOutsideCatcher(w.outbound);
    const outside = `http://127.0.0.1:${catcher.address().port}`;
    const childEnv = Object.fromEntries(
      Object.entries(process.env).filter(([k]) => !/^(XDG_|ZARN_|WAYLAND|DBUS_SESSION)/.test(k) && !/_proxy$/i.test(k)),
    );
    for (const name of ['http_proxy', 'https_proxy', 'all_proxy']) {
      childEnv[name] = outside;
      childEnv[name.toUpperCase()] = outside;
    }
    childEnv.no_proxy = childEnv.NO_PROXY = '127.0.0.1,localhost,::1';
    Object.assign(childEnv, {
      HOME: w.home,
      XDG_RUNTIME_DIR: runtime,
      DISPLAY: display,
      NO_AT_BRIDGE: '1',
      GDK_BACKEND: 'x11',
      LANG: 'en_US.UTF-8',
      ZARN_SERVICE_URL: w.serviceUrl,
      ...(typeof appEnv === 'function' ? appEnv(w) : appEnv),
    });
    const port = await freePort();
    // The app's standard error comes through WebKitWebDriver's; its warnings
    // go to the flow's own, which ctest shows when the flow fails.
    const wd = spawn(env('WEBKIT_WEBDRIVER'), [`--port=${port}`], {
      env: childEnv,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let errText = '';
    wd.stderr.on('data', (d) => {
      errText += d;
      const lines = errText.split('\n');
      errText = lines.pop();
      for (const line of lines) if (line.trim()) process.stderr.write(`app: ${line}\n`);
    });
    children.push(wd);
    // The app and its WebKit processes are started by WebKitWebDriver.
    w.driverPid = wd.pid;
    const url = `http://127.0.0.1:${port}`;
    assert.ok(await waitHttp(`${url}/status`), 'WebKitWebDriver started');
    const caps = new Capabilities();
    caps.set('webkitgtk:browserOptions', { binary: env('ZARN_BIN'), args: ['--automation'] });
    w.driver = await WebDriver.createSession(new Executor(new HttpClient(url)), caps);
    // Starts the app again with the same home, as the user does after it
    // ended (the window of the ended app is given up first).
    w.relaunch = async () => {
      await w.driver.quit().catch(() => {});
      w.driver = await WebDriver.createSession(new Executor(new HttpClient(url)), caps);
    };
  };

  // The pid of this window's app: the zarn binary running with this home
  // that no other of them started (the app forks helpers of its own).
  w.appPid = () => {
    const parentOf = (pid) => {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    };
    const ours = fs
      .readdirSync('/proc')
      .filter((d) => /^\d+$/.test(d))
      .filter((pid) => {
        try {
          return (
            fs.realpathSync(`/proc/${pid}/exe`) === fs.realpathSync(env('ZARN_BIN')) &&
            fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`HOME=${w.home}`)
          );
        } catch {
          return false;
        }
      })
      .map(Number);
    return ours.find((pid) => !ours.includes(parentOf(pid))) ?? null;
  };

  w.close = async () => {
    await w.driver?.quit().catch(() => {});
    for (const c of children.reverse()) c.kill('SIGTERM');
    catcher?.closeAllConnections?.();
    catcher?.close();
    if (w.work) fs.rmSync(w.work, { recursive: true, force: true });
  };

  return w;
}
