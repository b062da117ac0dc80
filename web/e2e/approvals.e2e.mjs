// The approval dialog in the real window: it opens with the focus on itself
// so no stray key approves, its backdrop covers the whole window at any
// content zoom, and a question nobody answers times out as a No. The stand-in
// forwards its model endpoint to the small scripted model below; the approval
// time-out is set to its lowest allowed value.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byText, forwardModelTo, modelReply, toolUseId, useWindow, waitFor } from './harness.mjs';

const TIMEOUT_SECONDS = 30;
const model = { home: '' };


// Asks to move a file of ~/Documents to the Trash when the user names a flow;
// answers with the tool's result after it.
function answer(body) {
  const last = (body.messages ?? []).at(-1) ?? {};
  const blocks = Array.isArray(last.content) ? last.content : [{ type: 'text', text: String(last.content ?? '') }];
  const result = blocks.find((b) => b.type === 'tool_result');
  if (result) {
    const said = typeof result.content === 'string' ? result.content : JSON.stringify(result.content);
    return modelReply([{ type: 'text', text: `Done. The tool said: ${said.slice(0, 200)}` }]);
  }
  const said = blocks.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
  const file = said.includes('TIMEOUT-FLOW') ? 'late.txt' : said.includes('KEYS-FLOW') ? 'keep.txt' : null;
  if (!file) return modelReply([{ type: 'text', text: 'OK.' }]);
  const input = { path: path.join(model.home, 'Documents', file), reason: `Move ${file} to the Trash.` };
  return modelReply([{ type: 'tool_use', id: toolUseId(), name: 'move_to_trash', input }], 'tool_use');
}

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
await forwardModelTo(server);

const w = useWindow({ artefacts: 'webui-approvals', appEnv: { ZARN_APPROVAL_TIMEOUT_SECONDS: String(TIMEOUT_SECONDS) } });
const { script, shot, bodyText } = w;

const doc = (name) => path.join(w.home, 'Documents', name);
const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const idle = () => waitFor(async () => (await count('.stop-button')) === 0 && (await count('.send-button')) === 1, 30000);
const changeRows = () => w.journal('SELECT tool_name FROM journal');

async function ask(flow) {
  await w.send(`${flow} please tidy my documents`);
  assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 1, 30000), 'the approval dialog opened');
}

describe('approvals', () => {
  before(async () => {
    model.home = w.home;
    fs.mkdirSync(path.join(w.home, 'Documents'), { recursive: true });
    fs.writeFileSync(doc('keep.txt'), 'keep\n');
    fs.writeFileSync(doc('late.txt'), 'late\n');
    await w.signIn('approvals@example.com');
    await script(
      `window.__e2e = { requests: [], timeouts: [] };
       window.__ZARN_INTERNALS__.listen('approval-request', (e) => window.__e2e.requests.push(e.payload.approval_id));
       window.__ZARN_INTERNALS__.listen('approval-timeout', (e) => window.__e2e.timeouts.push(e.payload.approval_id));
       return true;`,
    );
  });

  it('opens with the focus on the dialog: Enter and Space never approve unseen', async () => {
    await ask('KEYS-FLOW');
    const focused = await script(
      "const a = document.activeElement; return { dialog: a?.classList.contains('approval-dialog') ?? false, text: a?.innerText ?? '' };",
    );
    assert.equal(focused.dialog, true, 'the dialog itself has the focus');
    await shot('approval-focus');
    await w.driver.actions().sendKeys(Key.ENTER).perform();
    await w.driver.actions().sendKeys(Key.SPACE).perform();
    // Give a wrongly focused button every chance to answer.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await count('.approval-dialog'), 1, 'the question is still open');
    assert.doesNotMatch(await bodyText(), /Approved:/);
    assert.equal(fs.existsSync(doc('keep.txt')), true);
    await w.driver.findElement(byText('button', 'No thanks')).click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('Skipped: Move keep.txt to the Trash.'), 30000));
    await idle();
    assert.equal(fs.existsSync(doc('keep.txt')), true, 'the file stayed');
    assert.deepEqual(changeRows(), [], 'no change was recorded');
  });

  it('covers the whole window, sidebar included, with the backdrop at any zoom', async () => {
    // Zoom the content to 150 %.
    for (let i = 0; i < 5; i++) await w.driver.actions().keyDown(Key.CONTROL).sendKeys('=').keyUp(Key.CONTROL).perform();
    // The key presses are handled after they are sent: wait for the last one.
    let zoom = 0;
    await waitFor(async () => {
      zoom = Number(await script("return localStorage.getItem('zarn-zoom');"));
      return Math.abs(zoom - 1.5) < 1e-9;
    });
    assert.ok(Math.abs(zoom - 1.5) < 1e-9, `zoomed to ${zoom}`);
    await ask('KEYS-FLOW');
    const cover = await script(
      `const b = document.querySelector('.dialog-backdrop').getBoundingClientRect();
       const nav = document.querySelector('nav.sidebar .sidebar-new').getBoundingClientRect();
       const hit = document.elementFromPoint(nav.left + nav.width / 2, nav.top + nav.height / 2);
       return { left: b.left, top: b.top, right: b.right, bottom: b.bottom, width: innerWidth, height: innerHeight,
                sidebarCovered: !!hit?.closest('.dialog-backdrop') };`,
    );
    assert.deepEqual(
      [cover.left, cover.top, cover.right, cover.bottom],
      [0, 0, cover.width, cover.height],
      'the backdrop spans the window',
    );
    assert.equal(cover.sidebarCovered, true, 'the sidebar is under the backdrop');
    await shot('approval-zoomed');
    await w.driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 0));
    await idle();
    await w.driver.actions().keyDown(Key.CONTROL).sendKeys('0').keyUp(Key.CONTROL).perform();
    assert.ok(await waitFor(async () => (await script("return localStorage.getItem('zarn-zoom');")) === '1'));
  });

  it('closes a question nobody answers after the time-out, and nothing is changed', async () => {
    const asked = (await script('return window.__e2e.requests.length;')) + 1;
    await ask('TIMEOUT-FLOW');
    assert.ok(await waitFor(async () => (await script('return window.__e2e.requests.length;')) === asked));
    await shot('approval-waiting');
    const closed = await waitFor(async () => (await count('.approval-dialog')) === 0, (TIMEOUT_SECONDS + 30) * 1000, 500);
    assert.ok(closed, 'the dialog closed by itself');
    const { requests, timeouts } = await script('return window.__e2e;');
    assert.ok(timeouts.includes(requests.at(-1)), 'the back end said this question timed out');
    // The call ran as a No: the model was told the user declined.
    assert.ok(await waitFor(async () => (await bodyText()).includes('Done. The tool said: Action denied by user'), 30000));
    await idle();
    const text = await bodyText();
    assert.doesNotMatch(text, /Approved: Move late\.txt|Skipped: Move late\.txt/);
    assert.equal(fs.existsSync(doc('late.txt')), true, 'the file stayed');
    assert.deepEqual(changeRows(), [], 'no change was recorded');
    await shot('approval-timed-out');
  });
});
