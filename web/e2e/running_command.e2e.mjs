// A long approved command in the real window, against the stand-in service's
// own rule-based model: its step clock starts when it starts, deleting its
// chat ends it at once while the window stays usable, the Stop button ends
// it, and the end of the app (kill -9) ends it too, after which the chat
// says what became of the step. Each command sleeps for a length no other
// program on the machine uses, so its process can be found.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { byText, useWindow, waitFor, runningProcesses } from './harness.mjs';

const EMAIL = 'running@example.com';
const REASON = 'Wait a while for the test.';

const w = useWindow({ artefacts: 'webui-running-command' });
const { script, shot, bodyText } = w;

const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const transcript = () =>
  script("return [...document.querySelectorAll('.msg')].map(m => m.className.match(/msg-(user|assistant|system)/)?.[1] + ': ' + m.innerText.trim());");
const idle = () => waitFor(async () => (await count('.stop-button')) === 0 && (await count('.send-button')) === 1, 30000);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

const shellRun = (command) => `shell_run ${JSON.stringify({ command, reason: REASON })}`;

const running = runningProcesses;

// A command ended long before it would have ended by itself: the flows end
// commands that last 25 s or more, and look for them for 10 s.
const endedEarly = (args) => waitFor(async () => running(args).length === 0, 10000, 100);

// Sends the command, keeps its question open for `openMs`, then approves it;
// answers once its process runs.
async function runApproved(command, args, openMs = 0) {
  await w.send(shellRun(command));
  assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 1, 30000), 'the command is asked about');
  await pause(openMs);
  await w.driver.findElement(byText('button', 'Go ahead')).click();
  assert.ok(await waitFor(async () => running(args).length > 0, 15000, 100), `${args.join(' ')} runs`);
}

// The listed chat whose title begins with `title` (quotes and all), or null.
const chatRow = (title) =>
  script(
    "return [...document.querySelectorAll('.session-row')].find((r) => (r.querySelector('.session-title')?.textContent ?? '').trim().startsWith(arguments[0])) ?? null;",
    title,
  );

async function newChat() {
  await w.driver.findElement(byText('button', 'New chat')).click();
  assert.ok(await waitFor(async () => (await transcript()).length === 0), 'a new chat is open');
}

async function deleteShownChat() {
  // A chat is listed once its first message is stored, at the list's next read.
  assert.ok(await waitFor(async () => (await script("return document.querySelectorAll('.session-row.shown').length;")) === 1, 20000), 'the chat is listed');
  await script(`const row = document.querySelector('.session-row.shown');
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 60, clientY: 200 }));
    return true;`);
  const click = (text) =>
    script(
      "const b = [...document.querySelectorAll('.session-menu button')].find(b => b.innerText.trim() === arguments[0]); if (b) b.click(); return !!b;",
      text,
    );
  assert.ok(await waitFor(() => click('Delete')));
  assert.ok(await waitFor(() => click('Confirm')));
}

// Signs in after a start of the app, with the code the stand-in prints for
// this sign-in (an earlier one is printed too).
async function signInAgain() {
  await w.mounted();
  await w.gateSettled();
  if ((await bodyText()).includes('New chat')) return;
  const codes = () => w.serviceLog.split('\n').filter((l) => l.includes(`sign-in code for ${EMAIL}:`)).length;
  const before = codes();
  const field = await waitFor(async () => w.driver.findElement({ css: '#signin-email' }));
  assert.ok(field, 'the sign-in form is shown');
  await field.sendKeys(EMAIL);
  await w.driver.findElement(byText('button', 'Send code')).click();
  const codeField = await waitFor(async () => w.driver.findElement({ css: '#signin-code' }));
  assert.ok(await waitFor(async () => codes() > before), 'a new code was printed');
  await codeField.sendKeys(w.codeFor(EMAIL));
  assert.ok(await waitFor(async () => (await bodyText()).includes('New chat'), 30000), 'the shell is shown');
}

describe('a long approved command', () => {
  it('counts its step from the approval, not from the question', async () => {
    await w.signIn(EMAIL);
    await w.send('First chat of the flow');
    assert.ok(await waitFor(async () => (await bodyText()).includes('You wrote: First chat of the flow'), 30000));
    await idle();
    await newChat();
    const args = ['sleep', '25.417'];
    // The question stays open 4 s: a clock counting it would show 4s at once.
    await runApproved('sleep 25.417 && touch ~/deleted-chat-ran', args, 4000);
    const status = await script("return document.querySelector('.thinking-text')?.innerText ?? '';");
    assert.match(status, /^Running a command( [0-2]s)?$/, `the step's clock starts at the approval (${status})`);
    await shot('step-clock');
  });

  it('ends when its chat is deleted, and the window is usable at once', async () => {
    const args = ['sleep', '25.417'];
    assert.equal(running(args).length, 1, 'the command of the previous step still runs');
    await deleteShownChat();
    assert.ok(await endedEarly(args), 'deleting the chat ended its command');
    // The deleted chat leaves the list as its command ends: the row to click
    // is found once the list holds still, so the click is not aimed at a row
    // that moves up under the pointer.
    assert.ok(await waitFor(async () => (await count('.session-row.deleting')) === 0, 10000), 'the deletion ended');
    // Another chat opens at once.
    const first = await waitFor(async () => chatRow('First chat of the flow'), 10000);
    assert.ok(first, 'the first chat is listed');
    await first.click();
    const shown = await waitFor(async () => (await transcript()).some((m) => m.includes('You wrote: First chat of the flow')), 10000);
    await shot('other-chat-clicked');
    assert.ok(shown, `a click on another chat shows it: ${JSON.stringify(await transcript())}`);
    // A new chat takes what is typed into it, and only its own answers.
    await newChat();
    await w.send('Hello during deletion');
    assert.ok(
      await waitFor(async () => (await transcript()).some((m) => m.startsWith('assistant:') && m.includes('You wrote: Hello during deletion')), 30000),
      'the message typed into the new chat was sent and answered there',
    );
    await idle();
    const inNew = await transcript();
    assert.ok(!inNew.some((m) => m.includes('This chat was deleted.')), `the deleted chat's answer stayed out of the new chat: ${JSON.stringify(inNew)}`);
    assert.equal(inNew.filter((m) => m.startsWith('user:')).length, 1);
    assert.equal(fs.existsSync(path.join(w.home, 'deleted-chat-ran')), false, 'the command did not go on to its end');
    await shot('deleted-then-new-chat');
  });

  it('ends when Stop is pressed', async () => {
    await newChat();
    const args = ['sleep', '30.417'];
    await runApproved('sleep 30.417 && touch ~/stopped-ran', args);
    const stop = await waitFor(async () => w.driver.findElement({ css: '.stop-button' }), 10000);
    assert.ok(stop, 'the Stop button is shown');
    await stop.click();
    assert.ok(await endedEarly(args), 'Stop ended the command');
    assert.ok(await waitFor(async () => (await bodyText()).includes('this step was stopped while it was running'), 10000), 'the chat says the step was stopped');
    await idle();
    assert.equal(fs.existsSync(path.join(w.home, 'stopped-ran')), false);
    await shot('stopped');
  });

  it('ends when a new chat is started, and the chat left behind says which step was stopped', async () => {
    await newChat();
    const args = ['sleep', '35.417'];
    const command = 'sleep 35.417 && touch ~/new-chat-ran';
    await runApproved(command, args);
    await w.driver.findElement(byText('button', 'New chat')).click();
    assert.ok(await endedEarly(args), 'the new chat ended the command');
    assert.ok(await waitFor(async () => (await transcript()).length === 0), 'the new chat is open');
    const title = shellRun(command).slice(0, 60);
    const row = await waitFor(async () => chatRow(title), 20000);
    assert.ok(row, `the chat left behind is listed as "${title}"`);
    await row.click();
    const said = await waitFor(async () => {
      const t = await transcript();
      return t.some((m) => m.startsWith('system:') && m.includes(`Approved: ${REASON}`) && m.includes('this step was stopped while it was running') && m.includes(command))
        ? t
        : null;
    }, 20000);
    assert.ok(said, `the chat says which step was stopped: ${JSON.stringify(await transcript())}`);
    assert.ok(!said.some((m) => m.includes('[INFO]')), `and shows no protocol text: ${JSON.stringify(said)}`);
    assert.equal(fs.existsSync(path.join(w.home, 'new-chat-ran')), false);
    await shot('stopped-by-new-chat');
  });

  it('shows a step that runs on through a reload of the page with its clock and Stop at once', async () => {
    await newChat();
    const args = ['sleep', '45.417'];
    const command = 'sleep 45.417 && touch ~/reloaded-ran';
    await runApproved(command, args);
    // The step has run a few seconds before the page goes.
    await pause(3000);
    await script('location.reload(); return true;');
    await pause(300);
    assert.ok(await w.mounted(), 'the page mounted again');
    assert.ok(running(args).length > 0, 'the command runs on');
    const shown = await waitFor(async () => {
      const status = await script("return document.querySelector('.thinking-text')?.innerText ?? '';");
      return (await count('.stop-button')) === 1 && /^Running a command \d+s$/.test(status) ? status : null;
    }, 15000);
    await shot('reloaded-running-step');
    assert.ok(shown, `the running step shows its clock and Stop: ${JSON.stringify(await transcript())}`);
    // Its clock counts from the step's start, not from the reload.
    assert.ok(Number(/(\d+)s$/.exec(shown)[1]) >= 3, `the clock counts the whole step (${shown})`);
    assert.ok((await transcript()).some((m) => m.includes(`Approved: ${REASON}`) && m.includes(command)), 'its chat is the one shown');
    await w.driver.findElement({ css: '.stop-button' }).click();
    assert.ok(await endedEarly(args), 'Stop ended the command');
    assert.ok(await waitFor(async () => (await bodyText()).includes('this step was stopped while it was running'), 15000), 'the chat shows which step was stopped');
    await idle();
    assert.equal(fs.existsSync(path.join(w.home, 'reloaded-ran')), false);
    await shot('reloaded-step-stopped');
  });

  it('ends with the app when the app is killed, and the chat then says what became of the step', async () => {
    await newChat();
    const args = ['sleep', '40.417'];
    const command = 'sleep 40.417 && touch ~/killed-ran';
    await runApproved(command, args);
    const app = w.appPid();
    assert.ok(app, 'the app process is found');
    process.kill(app, 'SIGKILL');
    assert.ok(await endedEarly(args), 'the command ended with the app');

    await w.relaunch();
    await signInAgain();
    // Titled as a finished chat is: the first 60 characters of its message.
    const title = shellRun(command).slice(0, 60);
    const row = await waitFor(async () => chatRow(title), 20000);
    assert.ok(row, `the interrupted chat is listed as "${title}"`);
    await row.click();
    const said = await waitFor(async () => {
      const t = await transcript();
      return t.some((m) => m.startsWith('system:') && m.includes(`Approved: ${REASON}`) && m.includes('Zarn ended while this step was running') && m.includes(command)) ? t : null;
    }, 20000);
    assert.ok(said, `the chat says the step was interrupted: ${JSON.stringify(await transcript())}`);
    assert.equal(fs.existsSync(path.join(w.home, 'killed-ran')), false);
    await shot('interrupted-after-restart');
  });
});
