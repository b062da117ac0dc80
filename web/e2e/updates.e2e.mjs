// Service notices and the update state in the real window: the stand-in
// serves a notice feed that the app is pointed at; the update source is the
// app's own fixed https origin, so the window shows what its check found.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import { byText, useWindow, waitFor } from './harness.mjs';

const hour = 3600 * 1000;
const iso = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
const feedDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zarn-notices-'));
const feedFile = path.join(feedDir, 'notices.json');
fs.writeFileSync(
  feedFile,
  JSON.stringify({
    version: 1,
    notices: [
      {
        id: 'slow-answers',
        severity: 'warning',
        showFrom: iso(Date.now() - hour),
        showUntil: iso(Date.now() + 24 * hour),
        dismissible: true,
        platforms: ['macos'],
        audience: 'all',
        text: { en: 'Answers may be slow this afternoon.', es: 'Las respuestas pueden tardar esta tarde.', zh: '今天下午回复可能较慢。' },
        link: 'https://status.zarn.app/today',
      },
      {
        id: 'new-playbooks',
        severity: 'info',
        showFrom: iso(Date.now() - hour),
        showUntil: iso(Date.now() + 24 * hour),
        audience: 'signedIn',
        text: { en: 'New printer playbooks are here.' },
      },
      {
        id: 'for-windows-only',
        severity: 'critical',
        showFrom: iso(Date.now() - hour),
        showUntil: iso(Date.now() + 24 * hour),
        platforms: ['windows'],
        text: { en: 'Windows only: never shown here.' },
      },
    ],
  }),
);
after(() => fs.rmSync(feedDir, { recursive: true, force: true }));

const w = useWindow({
  artefacts: 'webui-updates',
  serviceArgs: ['--notices', feedFile],
  appEnv: (win) => ({ ZARN_NOTICES_URL: `${win.serviceUrl}/notices.json` }),
});
const { script, shot, bodyText, reloadWith } = w;

const noticeText = () => script("const b = document.querySelector('.notice-bar'); return b ? b.innerText.trim() : null;");

describe('notices and updates', () => {
  it('shows the notice for everybody on the sign-in screen, never one for another platform', async () => {
    assert.ok(await w.gateSettled());
    const text = await waitFor(noticeText);
    assert.match(text ?? '', /Answers may be slow this afternoon\.\s*Learn more/);
    assert.doesNotMatch(await bodyText(), /Windows only/);
    assert.equal(await script("return document.querySelector('.notice-bar').classList.contains('notice-warning');"), true);
    await shot('notice-signin');
  });

  it('keeps it after sign-in, and a dismissed notice stays away after a restart of the page', async () => {
    await w.signIn('notices@example.com');
    assert.match((await noticeText()) ?? '', /Answers may be slow/);
    await shot('notice-signed-in');
    await w.driver.findElement({ css: '.notice-bar button[aria-label="Close this notice"]' }).click();
    // The notice for signed-in users comes next.
    assert.ok(await waitFor(async () => /New printer playbooks are here\./.test((await noticeText()) ?? '')));
    assert.equal(await script("return localStorage.getItem('zarn-dismissed-notices');"), '["slow-answers"]');
    await reloadWith({});
    assert.ok(await waitFor(async () => (await bodyText()).includes('New chat'), 30000));
    assert.ok(await waitFor(async () => /New printer playbooks/.test((await noticeText()) ?? '')));
    assert.doesNotMatch(await bodyText(), /Answers may be slow/);
    await shot('notice-after-dismiss');
  });

  it('shows the update state of the fixed source in the about card', async () => {
    await w.driver.findElement({ css: 'nav.sidebar .sidebar-item[aria-label^="Settings"]' }).click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('Version 2.5.42')));
    // The check ran at start against the built-in https source; whatever it
    // found, the card names it in words and offers the next step.
    const state = await waitFor(async () => {
      const t = await bodyText();
      return /Up to date|Needs attention|v\d+\.\d+\.\d+ available/.test(t) ? t : null;
    }, 30000);
    assert.ok(state, 'the about card shows the result of the check');
    if (/Needs attention/.test(state)) assert.ok(await w.driver.findElement(byText('button', 'Retry')));
    await script("document.querySelector('.about-name')?.closest('.settings-card')?.scrollIntoView({ block: 'center' }); return true;");
    await shot('about-update');
  });
});
