// The account in the real window: the context-window card saves a new size
// with the stand-in service, and the delete-account dialog deletes the
// account only after DELETE is typed, signs the window out and removes the
// account's journal file from this computer.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { before, describe, it } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byText, useWindow, waitFor } from './harness.mjs';

const w = useWindow({ artefacts: 'webui-account' });
const { script, shot, bodyText } = w;

const card = () =>
  script(
    "const c = [...document.querySelectorAll('.settings-card')].find(e => /context window/i.test(e.innerText)); return c ? c.innerText : null;",
  );
const openSettings = () => w.driver.findElement({ css: 'nav.sidebar .sidebar-item[aria-label^="Settings"]' }).click();

describe('the account', () => {
  before(async () => {
    await w.signIn('account@example.com');
    // The first chat's row makes the account's journal file.
    await w.send('Hello there');
    assert.ok(await waitFor(async () => (await bodyText()).includes('You wrote: Hello there'), 30000));
  });

  it('saves a new context window that the service then holds', async () => {
    await openSettings();
    assert.ok(await waitFor(async () => /131,072 tokens/.test((await card()) ?? ''), 30000), 'the card shows the saved window');
    const save = () => w.driver.findElement(byText('button', 'Save window'));
    assert.equal(await (await save()).isEnabled(), false, 'nothing to save yet');
    await w.driver.findElement(byText('button', '256K')).click();
    assert.match(await card(), /Available input: 258,048 tokens\./);
    await shot('context-window-edited');
    await (await save()).click();
    assert.ok(await waitFor(async () => /Context window saved\./.test((await card()) ?? '')), 'the card says it was saved');
    assert.match(await card(), /262,144 tokens/);
    assert.equal((await w.invoke('subscription_context_window')).ok.totalLimitTokens, 262144, 'the service holds the new size');
    // Shown again, the card reads the saved size back.
    await openSettings();
    await openSettings();
    assert.ok(await waitFor(async () => /262,144 tokens/.test((await card()) ?? ''), 30000));
    await shot('context-window-saved');
  });

  it('deletes the account only after DELETE is typed, and its journal leaves this computer', async () => {
    assert.equal(w.journalFiles().length, 1, 'the account has its journal file');
    await w.driver.findElement({ css: '.account-chip' }).click();
    await w.driver.findElement(byText('button', 'Delete account')).click();
    const field = await waitFor(async () => w.driver.findElement({ css: '#delete-confirm' }));
    assert.ok(field, 'the dialog asks');
    assert.match(await script("return document.querySelector('[role=dialog]').innerText;"), /account@example\.com/);
    const confirm = () => w.driver.findElement({ css: '[role=dialog] .btn-danger' });
    await field.sendKeys('delete');
    assert.equal(await (await confirm()).isEnabled(), false, 'lower case does not confirm');
    await field.clear();
    await field.sendKeys(' DELETE ');
    assert.equal(await (await confirm()).isEnabled(), true);
    await shot('delete-account');
    await field.sendKeys(Key.ENTER);
    assert.ok(await waitFor(async () => (await bodyText()).includes('Your account was deleted.'), 30000), 'the sign-in screen says so');
    assert.ok(await w.driver.findElement({ css: '#signin-email' }));
    assert.ok(await waitFor(async () => w.journalFiles().length === 0), 'the journal file is gone');
    assert.match(String((await w.invoke('subscription_account')).err), /login_required/);
    await shot('account-deleted');
  });
});
