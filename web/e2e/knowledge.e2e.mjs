// The knowledge panel in the real window: the shipped playbooks, the user's
// own playbook and a learned note from the knowledge folder, search, the
// playbook page, and deleting a note.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byText, useWindow, waitFor } from './harness.mjs';

const w = useWindow({ artefacts: 'webui-knowledge' });
const { script, shot, bodyText } = w;

const knowledgeDir = () => path.join(w.home, '.local/share/com.jorvanek.zarn/subscription-cloud/knowledge');
const click = async (locator) => (await w.driver.findElement(locator)).click();
const texts = (css) => script(`return [...document.querySelectorAll(${JSON.stringify(css)})].map(e => e.textContent.trim());`);

describe('knowledge panel', () => {
  before(async () => {
    await w.signIn('reader@example.com');
    const dir = knowledgeDir();
    assert.ok(fs.existsSync(path.join(dir, 'playbooks')), 'start-up seeded the shipped playbooks');
    fs.mkdirSync(path.join(dir, 'playbooks', 'vpn-at-home'), { recursive: true });
    fs.writeFileSync(
      path.join(dir, 'playbooks', 'vpn-at-home', 'playbook.md'),
      '---\nsource: local\ndescription: Our office VPN from home\nplatform: macos\n---\n# VPN at home\n\n## Step 1: Open the VPN app\nClick **Connect**.\n',
    );
    fs.writeFileSync(path.join(dir, 'playbooks', 'vpn-at-home', 'extra.md'), '# Not listed on its own\n');
    fs.mkdirSync(path.join(dir, 'issues'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'issues', 'office-printer.md'), '# Office printer\n\nThe printer on floor 2 is at 10.0.0.7.\n');
  });

  it('lists shipped playbooks, the user\u2019s own and learned notes in their tabs', async () => {
    await click(byText('button', 'Knowledge'));
    assert.ok(await waitFor(async () => (await w.driver.findElements({ css: '.kb-tabs' })).length > 0), 'the knowledge view is shown');
    const builtin = await texts('.kb-card-entry .kb-title-two');
    assert.ok(builtin.includes('Printer problems'), `shipped playbooks: ${builtin}`);
    assert.ok(!builtin.includes('VPN at home'));
    assert.match(await bodyText(), /\d+ files/);
    await shot('knowledge-builtin');

    await click(byText('button', 'Your Playbooks'));
    assert.deepEqual(await texts('.kb-card-entry .kb-title-two'), ['VPN at home']);
    await click(byText('button', 'Zarn Learned'));
    assert.deepEqual(await texts('.kb-card-entry .kb-title-two'), ['Office printer']);
  });

  it('searches across the tab and says when nothing matches', async () => {
    await click(byText('button', 'Builtin'));
    // Control+F goes to the panel's own search field.
    await w.driver.actions().keyDown(Key.CONTROL).sendKeys('f').keyUp(Key.CONTROL).perform();
    assert.equal(await script("return document.activeElement?.classList.contains('kb-search-input');"), true);
    const field = await w.driver.findElement({ css: '.kb-search-input' });
    await field.sendKeys('PRINT');
    assert.deepEqual(await texts('.kb-card-entry .kb-title-two'), ['Printer problems']);
    await field.sendKeys('zzz');
    assert.match(await bodyText(), /No results for \u201cPRINTzzz\u201d/);
    await shot('knowledge-no-results');
    await click(byText('button', 'Clear search'));
    assert.equal(await field.getAttribute('value'), '');
  });

  it('opens a playbook as a page with its steps and goes back', async () => {
    await click({ xpath: "//button[contains(@class,'kb-card-entry')][.//span[normalize-space()='Printer problems']]" });
    assert.ok(await waitFor(async () => (await texts('.kb-card-title')).includes('Procedure')));
    const steps = await texts('.kb-step-title');
    assert.ok(steps.length >= 3 && steps[0] === 'Find the printer', `steps: ${steps}`);
    assert.ok((await texts('.kb-pill')).includes('macOS'));
    await shot('knowledge-playbook');
    await click({ css: '.kb-back' });
    assert.ok(await waitFor(async () => (await w.driver.findElements({ css: '.kb-tabs' })).length > 0));
  });

  it('deletes a learned note from the list after a confirmation', async () => {
    await click(byText('button', 'Zarn Learned'));
    await click({ css: '.kb-layout-btn[aria-label="List view"]' });
    // The delete button shows while the pointer is over the row.
    await w.driver.actions().move({ origin: await w.driver.findElement({ css: '.kb-row' }) }).perform();
    await click({ css: '.kb-row .kb-delete' });
    await shot('knowledge-delete-confirm');
    await click(byText('button', 'Confirm'));
    assert.ok(await waitFor(async () => (await bodyText()).includes('No entries in this tab yet.')));
    assert.equal(fs.existsSync(path.join(knowledgeDir(), 'issues', 'office-printer.md')), false);
  });

  it('starts a chat that learns from the user with the new-knowledge button', async () => {
    await click(byText('button', '+ New Knowledge'));
    assert.ok(await waitFor(async () => (await w.driver.findElements({ css: '.kb-tabs' })).length === 0), 'the chat is shown');
    assert.ok(await waitFor(async () => (await bodyText()).includes('What should Zarn learn?')), 'the chat greets in the learn mode');
    const composer = await w.driver.findElement({ css: 'textarea.composer-input' });
    assert.equal(await composer.getAttribute('placeholder'), 'Tell Zarn something it should remember…');
    await shot('knowledge-learn-chat');
  });

  it('opens again on the first tab with the chosen layout', async () => {
    await click(byText('button', 'Knowledge'));
    assert.ok(await waitFor(async () => (await w.driver.findElements({ css: '.kb-list .kb-row' })).length > 0), 'the list layout stays');
    assert.deepEqual(await texts('.kb-tab.active'), ['Builtin']);
    assert.equal(await w.driver.findElement({ css: '.kb-search-input' }).getAttribute('value'), '');
  });
});
