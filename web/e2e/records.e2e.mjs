// What a chat says afterwards, in the real window against the stand-in
// service's own rule-based model: a step read from the record while it ran
// and then stopped reads as stopped, the stop is said once and never as raw
// protocol text, and a chat opened again after a reload keeps each actions
// box under the answer of its own turn, with a restored change shown as one
// action that was undone, in the actions box and in the chat's summary.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { byText, useWindow, waitFor, runningProcesses } from './harness.mjs';

const EMAIL = 'records@example.com';
const REASON = 'Wait a while for the test.';

const w = useWindow({ artefacts: 'webui-records' });
const { script, shot, bodyText } = w;

const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const transcript = () =>
  script("return [...document.querySelectorAll('.msg')].map(m => m.className.match(/msg-(user|assistant|system)/)?.[1] + ': ' + m.innerText.trim());");
const idle = () => waitFor(async () => (await count('.stop-button')) === 0 && (await count('.send-button')) === 1, 30000);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

const running = runningProcesses;

// The listed chat whose title passes `test`, or null.
const chatRow = (title, not = false) =>
  script(
    `return [...document.querySelectorAll('.session-row')].find((r) => {
       const t = (r.querySelector('.session-title')?.textContent ?? '').trim();
       return t.startsWith(arguments[0]) !== arguments[1];
     }) ?? null;`,
    title,
    not,
  );

async function openChat(title, shows, not = false) {
  const row = await waitFor(async () => chatRow(title, not), 20000);
  assert.ok(row, `the chat ${not ? 'not ' : ''}titled "${title}" is listed`);
  await row.click();
  const shown = await waitFor(async () => (await transcript()).some((m) => m.includes(shows)), 15000);
  assert.ok(shown, `the chat is shown: ${JSON.stringify(await transcript())}`);
}

async function newChat() {
  await w.driver.findElement(byText('button', 'New chat')).click();
  assert.ok(await waitFor(async () => (await transcript()).length === 0), 'a new chat is open');
}

async function approve() {
  assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 1, 30000), 'the step is asked about');
  await w.driver.findElement(byText('button', 'Go ahead')).click();
  assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 0, 10000), 'the answer closes the question');
}

// The text of the message each actions box sits under.
const boxedAnswers = () =>
  script("return [...document.querySelectorAll('.actions-box')].map(b => b.previousElementSibling?.innerText.trim() ?? '');");

describe('records that stay true', () => {
  it('shows a step that was read running and then stopped as stopped, and says the stop once', async () => {
    await w.signIn(EMAIL);
    await w.send('First chat of the flow');
    assert.ok(await waitFor(async () => (await bodyText()).includes('You wrote: First chat of the flow'), 30000));
    await idle();
    await newChat();
    const args = ['sleep', '61.283'];
    const command = 'sleep 61.283 && touch ~/stopped-ran';
    await w.send(`shell_run ${JSON.stringify({ command, reason: REASON })}`);
    await approve();
    assert.ok(await waitFor(async () => running(args).length > 0, 15000, 100), 'the command runs');

    // Away and back while it runs: the chat is read from its record, which
    // holds the step as running.
    await openChat('First chat of the flow', 'You wrote: First chat of the flow');
    await openChat('First chat of the flow', `Running: ${command}`, true);
    await shot('step-read-running');
    const stop = await waitFor(async () => (await w.driver.findElements({ css: '.stop-button' }))[0], 10000);
    assert.ok(stop, 'the turn shows Stop');
    await stop.click();
    assert.ok(await waitFor(async () => running(args).length === 0, 10000, 100), 'Stop ended the command');
    await idle();
    const said = await waitFor(async () => {
      const t = await transcript();
      return t.some((m) => m.includes('this step was stopped while it was running')) ? t : null;
    }, 10000);
    await shot('step-stopped');
    assert.ok(said, `the step reads as stopped: ${JSON.stringify(await transcript())}`);
    assert.ok(!said.some((m) => m.includes('Running: ')), `nothing reads as running: ${JSON.stringify(said)}`);
    assert.ok(!(await bodyText()).includes('[INFO]'), `no protocol text is shown: ${JSON.stringify(said)}`);
    assert.ok(!said.some((m) => /Stopped by user/.test(m)), `the stop is said once, by the step: ${JSON.stringify(said)}`);
    assert.equal(fs.existsSync(path.join(w.home, 'stopped-ran')), false);

    // Opened again, the chat reads the same.
    await openChat('First chat of the flow', 'You wrote: First chat of the flow');
    await openChat('First chat of the flow', 'this step was stopped while it was running', true);
    const again = await transcript();
    await shot('stopped-step-reopened');
    assert.ok(!again.some((m) => m.includes('[INFO]') || m.includes('Running: ')), `the chat opened again reads the same: ${JSON.stringify(again)}`);
    assert.ok(again.some((m) => m.startsWith('assistant: Let me check that.')), `the answer stays: ${JSON.stringify(again)}`);
  });

  it('keeps each actions box under its own answer after a reload, a restored change as one undone action', async () => {
    await newChat();
    const file = path.join(w.home, 'Desktop', 'old-report.txt');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, 'last year\n');
    const ask = `Please move_to_trash ${JSON.stringify({ path: file, reason: 'You asked to throw away old-report.txt.' })}`;
    await w.send(ask);
    await approve();
    assert.ok(await waitFor(async () => !fs.existsSync(file), 30000), 'the file left the Desktop');
    const head = await waitFor(async () => (await w.driver.findElements({ css: '.actions-head' }))[0], 30000);
    assert.ok(head, 'the answer carries its actions box');
    await idle();
    await head.click();
    await w.driver.findElement(byText('button', 'Restore')).click();
    assert.ok(await waitFor(async () => fs.existsSync(file), 30000), 'the restore put the file back');
    assert.ok(await waitFor(async () => (await script("return document.querySelector('.change-pill')?.textContent ?? '';")) === 'Restored'));

    await w.send('Hello after the restore');
    assert.ok(await waitFor(async () => (await bodyText()).includes('You wrote: Hello after the restore'), 30000));
    await idle();
    assert.deepEqual((await boxedAnswers()).map((t) => t.includes('Here is what the check found')), [true], 'the box is under the first answer');

    await script('location.reload(); return true;');
    await pause(300);
    assert.ok(await w.mounted(), 'the page mounted again');
    await openChat(ask.slice(0, 60), 'You wrote: Hello after the restore');
    const reopened = await waitFor(async () => (await w.driver.findElements({ css: '.actions-head' }))[0], 10000);
    assert.ok(reopened, 'the reopened chat shows its actions box');
    await shot('reopened');
    // The restore is what undid the change, not a second action.
    assert.equal(await reopened.getAttribute('textContent'), '1 action taken▾');
    await script("arguments[0].scrollIntoView({ block: 'center' }); arguments[0].click(); return true;", reopened);
    const box = await w.driver.findElement({ css: '.actions-box' });
    const text = await waitFor(async () => {
      const t = await box.getText();
      return t.includes('Moved to the Trash') ? t : null;
    }, 5000);
    await shot('reopened-box');
    assert.deepEqual(await script("return [...document.querySelectorAll('.actions-box .change-pill')].map(p => p.textContent);"), ['Restored']);
    assert.doesNotMatch(text, /Cannot be undone/);
    const boxes = await boxedAnswers();
    assert.equal(boxes.length, 1, `one actions box: ${JSON.stringify(boxes)}`);
    assert.ok(boxes[0].includes('Here is what the check found'), `the box stays under the answer of its turn: ${JSON.stringify(boxes)}`);
    assert.match(text, /Put old-report\.txt back where it was\./);

    // The chat ends while no new one can start (another writer holds the
    // journal): its summary counts the move, not the restore that undid it.
    const card = await w.endChatWithJournalHeld();
    await shot('summary-after-restore');
    assert.ok(card, 'the summary card is shown');
    assert.match(card, /\b1 change made in this session/);
  });
});
