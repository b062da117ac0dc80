// End-to-end flows of the page, the frame and sign-in in the real application
// window (see harness.mjs for how the window is run).
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { byText, useWindow, waitFor } from './harness.mjs';

const w = useWindow({ artefacts: 'webui' });
const { script, invoke, shot, bodyText, mounted, reloadWith, gateSettled, codeFor } = w;

describe('page and frame', () => {
  it('mounts the interface, removes the splash and shows the window', async () => {
    assert.ok(await mounted());
    assert.deepEqual(await invoke('plugin:window|is_visible'), { ok: true });
    assert.equal(await script('return typeof window.__zarnChatDebug.snapshot;'), 'function');
  });

  it('serves the page with hashes for the script file and both inline scripts', async () => {
    const csp = await w.driver.executeAsyncScript(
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
    assert.doesNotMatch(text, /not found|Command |Service unavailable/);
    // Nobody is signed in yet: the account read answers that, and nothing else.
    const account = await invoke('subscription_account');
    assert.match(String(account.err), /login_required/);
    assert.ok(await w.driver.findElement({ css: '#signin-email' }));
    await shot('signin');
  });

  it('shows the update footer with the version under the sign-in card', async () => {
    const footer = await waitFor(async () => (await w.driver.findElement({ css: '.update-footer' }).getText()) || null);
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
  before(async () => {
    await reloadWith({ 'zarn-locale': 'en', 'zarn-theme': 'dark' });
    await gateSettled();
  });

  it('signs in with the e-mailed code and reaches the chat', async () => {
    const email = 'newcomer@example.com';
    const field = await w.driver.findElement({ css: '#signin-email' });
    await field.clear();
    await field.sendKeys(email);
    await w.driver.findElement(byText('button', 'Send code')).click();
    const codeField = await waitFor(async () => w.driver.findElement({ css: '#signin-code' }));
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

  it('grows the composer with its text up to 300 px, then scrolls inside it', async () => {
    const box = await waitFor(async () => w.driver.findElement({ css: 'textarea.composer-input' }));
    const oneLine = await script("return document.querySelector('textarea.composer-input').offsetHeight;");
    await script(
      `const el = document.querySelector('textarea.composer-input');
       el.value = Array.from({ length: 40 }, (_, i) => 'line ' + i).join('\\n');
       el.dispatchEvent(new Event('input', { bubbles: true }));
       return true;`,
    );
    const grown = await waitFor(async () => {
      const h = await script("return document.querySelector('textarea.composer-input').offsetHeight;");
      return h > oneLine ? h : null;
    });
    assert.equal(grown, 300);
    assert.ok(await script("const el = document.querySelector('textarea.composer-input'); return el.scrollHeight > el.clientHeight;"));
    await shot('composer-grown');
    await box.clear();
    await script("const el = document.querySelector('textarea.composer-input'); el.value = ''; el.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  });

  it('changes language and theme from the settings view', async () => {
    await w.driver.findElement({ css: 'nav.sidebar .sidebar-item[aria-label="Settings"], nav.sidebar .sidebar-item[aria-label="Settings · Update available"]' }).click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('Your account, context, appearance')));
    await shot('settings');
    await w.driver.findElement({ css: '.theme-picker button:nth-of-type(2)' }).click();
    assert.equal(await script("return document.documentElement.classList.contains('light');"), true);
    assert.equal(await script("return localStorage.getItem('zarn-theme');"), 'light');
    await w.driver.findElement({ css: 'select.select-field option[value="es"]' }).click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('Ajustes')));
    assert.equal(await script("return localStorage.getItem('zarn-locale');"), 'es');
    // The session list is named in the page's language too.
    assert.equal(await script("return document.querySelector('nav.sidebar').getAttribute('aria-label');"), 'Sesiones');
    await shot('settings-es-light');
    await w.driver.findElement({ css: 'select.select-field option[value="en"]' }).click();
    await w.driver.findElement({ css: '.theme-picker button:nth-of-type(3)' }).click();
  });

  it('signs out from the account menu back to the sign-in screen', async () => {
    await w.driver.findElement({ css: '.account-chip' }).click();
    await shot('account-menu');
    await w.driver.findElement(byText('button', 'Sign out')).click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('Sign in to Zarn')));
    assert.equal(await w.driver.findElement({ css: '#signin-email' }).getAttribute('value'), '');
  });
});
