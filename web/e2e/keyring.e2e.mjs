// The first sign-in of a new user: the desktop has a Secret Service but no
// keyring yet, so keeping the refresh token makes gnome-keyring ask for the
// new keyring's password. A stand-in prompter answers it after a person's
// pause (ZARN_KEYRING_PROMPT_DELAY_MS, 12 s by default) while the page waits
// for its answer; the sign-in must end on the shell with the token kept in
// the new keyring, and the window must go on answering. The pause is longer
// than the ten idle seconds after which the web engine drops the script
// context a waiting call came in with: an answer sent through that context
// crashed the app.
//   scripts/first-sign-in-loop runs this file again and again.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { env, useWindow, waitFor } from './harness.mjs';

const kPassword = 'first-keyring';
const kEmail = 'keyring@example.com';
const delayMs = process.env.ZARN_KEYRING_PROMPT_DELAY_MS ?? '12000';
// Built beside the app.
const prompterBin =
  process.env.ZARN_KEYRING_PROMPTER ?? path.join(path.dirname(env('ZARN_BIN')), 'zarn-keyring-prompter');

// A private session bus with gnome-keyring on it, started before the window.
const desk = { children: [], dir: null, address: '' };

function firstLine(proc, what) {
  return new Promise((resolve, reject) => {
    let text = '';
    proc.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    proc.on('exit', (code) => reject(new Error(`${what} ended (${code})`)));
    setTimeout(() => reject(new Error(`${what} said nothing`)), 20000);
  });
}

// The standard output of one call on the private bus.
function busCall(...args) {
  return new Promise((resolve) => {
    const q = spawn('dbus-send', ['--session', '--print-reply', ...args], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: desk.address },
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    let out = '';
    q.stdout.on('data', (d) => (out += d));
    q.on('exit', () => resolve(out));
  });
}

const hasOwner = async (name) =>
  (
    await busCall('--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${name}`)
  ).includes('boolean true');

// The object paths of the app's refresh-token items in the Secret Service.
const tokenItems = async () =>
  (
    await busCall(
      '--dest=org.freedesktop.secrets',
      '/org/freedesktop/secrets',
      'org.freedesktop.Secret.Service.SearchItems',
      'dict:string:string:service,com.jorvanek.zarn,account,refresh-token',
    )
  ).match(/\/org\/freedesktop\/secrets\/collection\/[^"]+/g) ?? [];

before(async () => {
  desk.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zarn-keyring-e2e-'));
  const home = path.join(desk.dir, 'home');
  const runtime = path.join(desk.dir, 'run');
  fs.mkdirSync(home);
  fs.mkdirSync(runtime, { mode: 0o700 });

  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  desk.children.push(bus);
  desk.address = await firstLine(bus, 'dbus-daemon');
  const deskEnv = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: runtime,
    DBUS_SESSION_BUS_ADDRESS: desk.address,
  };

  // The prompter lives as long as its standard input stays open.
  const prompter = spawn(prompterBin, [kPassword, delayMs], {
    env: deskEnv,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  desk.children.push(prompter);
  const prompterName = await firstLine(prompter, 'the keyring prompter');

  // No --unlock and no keyring in the home: the first item stored in the
  // default collection makes the daemon create it, which asks for a password.
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--components=secrets'], {
    env: { ...deskEnv, GNOME_KEYRING_TEST_PROMPTER: prompterName },
    stdio: 'ignore',
  });
  desk.children.push(keyring);
  assert.ok(await waitFor(() => hasOwner('org.freedesktop.secrets'), 20000, 50), 'gnome-keyring answers');
});

const w = useWindow({
  artefacts: 'webui-keyring',
  appEnv: () => ({ DBUS_SESSION_BUS_ADDRESS: desk.address }),
});

after(() => {
  for (const c of desk.children.reverse()) c.kill('SIGTERM');
  if (desk.dir) fs.rmSync(desk.dir, { recursive: true, force: true });
});

const keyringFiles = () => {
  const dir = path.join(desk.dir, 'home', 'data', 'keyrings');
  return fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith('.keyring')) : [];
};

describe('first sign-in on a desktop without a keyring', () => {
  it('asks for the new keyring, keeps the token there and ends on the shell', async () => {
    assert.deepEqual(keyringFiles(), [], 'no keyring exists before the sign-in');
    await w.signIn(kEmail);
    await w.shot('signed-in');

    // The prompt was answered: the daemon made the default keyring.
    await waitFor(async () => keyringFiles().length > 0);
    const made = keyringFiles();
    assert.equal(made.length, 1, `one new keyring was created (${made.join(', ') || 'none'})`);
    const record = path.join(w.home, '.local', 'share', 'com.jorvanek.zarn', 'session-cloud.json');
    const saved = JSON.parse(fs.readFileSync(record, 'utf8'));
    assert.deepEqual(saved, { version: 1, email: kEmail, refresh_token: null }, 'the token is not in the file');

    assert.equal((await tokenItems()).length, 1, 'the refresh token is one item of the new keyring');

    // The back end goes on answering the page after the prompt went away;
    // the crash came within seconds of the shell showing.
    for (let i = 0; i < 8; ++i) {
      const account = await w.invoke('subscription_account');
      assert.ok(account.ok, `the account answers (${i}): ${JSON.stringify(account)}`);
      await new Promise((r) => setTimeout(r, 1000));
    }
  });
});
