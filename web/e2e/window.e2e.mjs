// End-to-end flows of the web UI in the real application window: zarn runs
// under a private Xvfb in WebKit automation mode, against the local stand-in
// service, and selenium-webdriver drives it through WebKitWebDriver.
// Screenshots of each main view are left in the artefacts folder.
//   ZARN_BIN ZARN_DEVSERVICE WEBKIT_WEBDRIVER XVFB ZARN_E2E_ARTIFACTS
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const artifacts = env('ZARN_E2E_ARTIFACTS');
fs.mkdirSync(artifacts, { recursive: true });

const children = [];
let driver;
let work;
let serviceLog = '';

// The one-time code the stand-in service printed for the address.
function codeFor(email) {
  const lines = serviceLog.split('\n').filter((l) => l.includes(`sign-in code for ${email}:`));
  return lines.length ? lines.at(-1).split(':').at(-1).trim() : null;
}

const byText = (tag, text) => ({ xpath: `//${tag}[normalize-space()=${JSON.stringify(text)}]` });

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

function startXvfb() {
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

async function waitFor(predicate, timeout = 20000, step = 200) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await predicate().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, step));
  }
}

async function waitHttp(url, timeout = 20000) {
  return waitFor(async () => (await fetch(url).catch(() => null)) !== null, timeout);
}

const script = (source, ...args) => driver.executeScript(source, ...args);

// {ok} or {err} of one IPC call made by the page.
const invoke = (cmd, args = {}) =>
  driver.executeAsyncScript(
    `const [cmd, args, done] = arguments;
     window.__ZARN_INTERNALS__.invoke(cmd, args).then(v => done({ ok: v === undefined ? null : v }), e => done({ err: String(e) }));`,
    cmd,
    args,
  );

async function shot(name) {
  // Let the page paint what the checks just saw before the picture is taken.
  await driver.executeAsyncScript(
    'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));',
  );
  fs.writeFileSync(path.join(artifacts, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

const bodyText = () => script('return document.body.innerText;');

async function mounted() {
  return waitFor(() =>
    script("const r = document.getElementById('root'); return !!r && r.childElementCount > 0 && !document.getElementById('splash');"),
  );
}

async function reloadWith(storage) {
  await script(
    `for (const [k, v] of Object.entries(arguments[0])) { if (v === null) localStorage.removeItem(k); else localStorage.setItem(k, v); }
     location.reload(); return true;`,
    storage,
  );
  await new Promise((r) => setTimeout(r, 300));
  assert.ok(await mounted(), 'the page mounted again');
}

// The screen the gate settles on: the form, the service error, or the shell.
async function gateSettled() {
  return waitFor(async () => {
    const t = await bodyText();
    return !/Checking account|Comprobando la cuenta|正在检查账户/.test(t) && t.trim() !== '';
  });
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarn-webui-e2e-'));
  const home = path.join(work, 'home');
  const runtime = path.join(work, 'run');
  fs.mkdirSync(home);
  fs.mkdirSync(runtime, { mode: 0o700 });
  const display = await startXvfb();

  const servicePort = await freePort();
  const service = spawn(env('ZARN_DEVSERVICE'), ['--port', String(servicePort)], { stdio: ['ignore', 'ignore', 'pipe'] });
  service.stderr.on('data', (d) => {
    serviceLog += d;
  });
  children.push(service);
  await waitHttp(`http://127.0.0.1:${servicePort}/`);

  const childEnv = Object.fromEntries(
    Object.entries(process.env).filter(([k]) => !/^(XDG_|ZARN_|WAYLAND|DBUS_SESSION)/.test(k)),
  );
  Object.assign(childEnv, {
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    DISPLAY: display,
    NO_AT_BRIDGE: '1',
    GDK_BACKEND: 'x11',
    LANG: 'en_US.UTF-8',
    ZARN_SERVICE_URL: `http://127.0.0.1:${servicePort}`,
  });
  const port = await freePort();
  const wd = spawn(env('WEBKIT_WEBDRIVER'), [`--port=${port}`], { env: childEnv, stdio: 'ignore' });
  children.push(wd);
  const url = `http://127.0.0.1:${port}`;
  assert.ok(await waitHttp(`${url}/status`), 'WebKitWebDriver started');
  const caps = new Capabilities();
  caps.set('webkitgtk:browserOptions', { binary: env('ZARN_BIN'), args: ['--automation'] });
  driver = await WebDriver.createSession(new Executor(new HttpClient(url)), caps);
});

after(async () => {
  await driver?.quit().catch(() => {});
  for (const c of children.reverse()) c.kill('SIGTERM');
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

describe('page and frame', () => {
  it('mounts the interface, removes the splash and shows the window', async () => {
    assert.ok(await mounted());
    assert.deepEqual(await invoke('plugin:window|is_visible'), { ok: true });
    assert.equal(await script('return typeof window.__zarnChatDebug.snapshot;'), 'function');
  });

  it('serves the page with hashes for the script file and both inline scripts', async () => {
    const csp = await driver.executeAsyncScript(
      "const done = arguments[0]; fetch('/index.html').then(r => done(r.headers.get('content-security-policy')), e => done(String(e)));",
    );
    const scriptSrc = csp.split('; ').find((d) => d.startsWith('script-src '));
    assert.equal(scriptSrc.match(/'sha256-/g).length, 3);
    const styleSrc = csp.split('; ').find((d) => d.startsWith('style-src '));
    assert.equal(styleSrc.match(/'nonce-/g).length, 1);
  });

  it('settles on the sign-in screen and never shows a raw back-end error', async () => {
    assert.ok(await gateSettled());
    const text = await bodyText();
    assert.match(text, /Sign in to Zarn/);
    assert.doesNotMatch(text, /not found|Command /);
    const account = await invoke('subscription_account');
    if (String(account.err ?? '').includes('not found')) {
      // Without the sign-in back end the gate reports the service as unavailable.
      assert.match(text, /Service unavailable\. Please retry later\./);
      assert.ok(await driver.findElement({ xpath: "//button[normalize-space()='Retry']" }));
    } else {
      assert.ok(await driver.findElement({ css: '#signin-email' }));
    }
    await shot('signin');
  });

  it('shows the update footer with the version under the sign-in card', async () => {
    const footer = await waitFor(async () => (await driver.findElement({ css: '.update-footer' }).getText()) || null);
    assert.match(footer, /Version 2\.5\.42/);
  });

  it('applies the stored theme from the first paint', async () => {
    await reloadWith({ 'zarn-theme': 'light' });
    assert.equal(await script("return document.documentElement.classList.contains('light');"), true);
    assert.equal(await script('return getComputedStyle(document.body).backgroundColor;'), 'rgb(255, 255, 255)');
    await gateSettled();
    await shot('signin-light');
    await reloadWith({ 'zarn-theme': 'dark' });
    assert.equal(await script("return document.documentElement.classList.contains('light');"), false);
    assert.equal(await script('return getComputedStyle(document.body).backgroundColor;'), 'rgb(23, 23, 21)');
  });

  it('shows every text in the stored language', async () => {
    await reloadWith({ 'zarn-locale': 'es' });
    await gateSettled();
    assert.match(await bodyText(), /Inicia sesión en Zarn/);
    await shot('signin-es');
    await reloadWith({ 'zarn-locale': 'zh' });
    await gateSettled();
    assert.match(await bodyText(), /登录 Zarn/);
    await shot('signin-zh');
    await reloadWith({ 'zarn-locale': 'fr' });
    await gateSettled();
    assert.match(await bodyText(), /Sign in to Zarn/);
  });
});

describe('sign-in and the signed-in window', () => {
  let available = false;
  before(async () => {
    await reloadWith({ 'zarn-locale': 'en', 'zarn-theme': 'dark' });
    await gateSettled();
    const start = await invoke('subscription_login_start', { email: 'probe@example.com', locale: 'en' });
    available = !String(start.err ?? '').includes('not found');
  });

  it('signs in with the e-mailed code and reaches the chat', async (t) => {
    if (!available) return t.skip('the sign-in back end is not built yet');
    await reloadWith({});
    await gateSettled();
    const email = 'newcomer@example.com';
    const field = await driver.findElement({ css: '#signin-email' });
    await field.clear();
    await field.sendKeys(email);
    await driver.findElement(byText('button', 'Send code')).click();
    const codeField = await waitFor(async () => driver.findElement({ css: '#signin-code' }));
    assert.ok(codeField, 'the form moved to its code step');
    assert.match(await bodyText(), new RegExp(`code to ${email.replace('.', '\\.')}`));
    await shot('signin-code');
    const code = await waitFor(async () => codeFor(email));
    assert.ok(code, 'the stand-in printed a code');
    await codeField.sendKeys(`x${code}`);
    assert.ok(await waitFor(async () => (await bodyText()).includes('New chat'), 30000), 'the shell is shown');
    await waitFor(async () => !(await bodyText()).includes('Sign in to Zarn'));
    await shot('chat');
  });

  it('changes language and theme from the settings view', async (t) => {
    if (!available) return t.skip('the sign-in back end is not built yet');
    await driver.findElement({ css: 'nav.sidebar .sidebar-item[aria-label="Settings"], nav.sidebar .sidebar-item[aria-label="Settings · Update available"]' }).click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('Your account, context, appearance')));
    await shot('settings');
    await driver.findElement({ css: '.theme-picker button:nth-of-type(2)' }).click();
    assert.equal(await script("return document.documentElement.classList.contains('light');"), true);
    assert.equal(await script("return localStorage.getItem('zarn-theme');"), 'light');
    await driver.findElement({ css: 'select.select-field option[value="es"]' }).click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('Ajustes')));
    assert.equal(await script("return localStorage.getItem('zarn-locale');"), 'es');
    await shot('settings-es-light');
    await driver.findElement({ css: 'select.select-field option[value="en"]' }).click();
    await driver.findElement({ css: '.theme-picker button:nth-of-type(3)' }).click();
  });

  it('signs out from the account menu back to the sign-in screen', async (t) => {
    if (!available) return t.skip('the sign-in back end is not built yet');
    await driver.findElement({ css: '.account-chip' }).click();
    await shot('account-menu');
    await driver.findElement(byText('button', 'Sign out')).click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('Sign in to Zarn')));
    assert.equal(await driver.findElement({ css: '#signin-email' }).getAttribute('value'), '');
  });
});
