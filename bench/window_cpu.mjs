// Benchmark of what waiting costs in the real window: the CPU share of the
// web process (and of the app's own process) while the window is idle in an
// empty chat and in a long one (with the caret in the message box, as the
// user leaves it, and with the focus nowhere), while the approval dialog is open over a
// running turn, and while a command runs with "Running a command" shown. The window runs under Xvfb, drawn in
// software, and is driven through the window flows' WebDriver harness; the
// figures come from /proc/<pid>/stat (user plus system time over wall time).
//
//   node bench/window_cpu.mjs [--seconds 10] [--runs 1] [--messages 160]
//
// It uses build/default unless ZARN_BIN and ZARN_DEVSERVICE say otherwise.
import { parseArgs } from 'node:util';
import { cpuTicks, removeScratch, TICKS, windowHarness, windowProcesses } from './window_procs.mjs';

const { byText, makeWindow, waitFor } = await windowHarness('window-cpu');

const { values: opts } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10' },
    runs: { type: 'string', default: '1' },
    messages: { type: 'string', default: '160' },
  },
});
const messageCount = Number(opts.messages);
const seconds = Number(opts.seconds);
const runs = Number(opts.runs);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Percent of one core each process used over the next `seconds`.
async function measure(pids) {
  const start = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, cpuTicks(pid)]));
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  return Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, ((cpuTicks(pid) - start[k]) / TICKS / wall) * 100]));
}

async function runOnce(run) {
  const w = makeWindow({ artefacts: 'window-cpu' });
  const results = {};
  try {
    await w.open();
    await w.signIn(`cpu${run}@example.com`);
    const pids = windowProcesses(w.driverPid);
    if (!pids.web || !pids.app) throw new Error(`window processes not found: ${JSON.stringify(pids)}`);
    const count = (css) => w.script('return document.querySelectorAll(arguments[0]).length;', css);
    const statusText = () => w.script("return document.querySelector('.thinking')?.innerText ?? '';");

    // The long chat: its turns straight to the back end (the stand-in's model
    // answers each), then opened from the list as the user does. Building it
    // first also lets the window settle after the sign-in.
    const created = await w.invoke('create_session');
    const sessionId = created.ok?.id;
    if (!sessionId) throw new Error(`no session: ${created.err}`);
    for (let i = 0; i < messageCount / 2; i++) {
      const sent = await w.invoke('send_message_v2', { sessionId, message: `Message ${i + 1}: the printer is offline again after the update` });
      if (sent.err) throw new Error(`turn ${i + 1}: ${sent.err}`);
    }
    // Both idle states as a user leaves them: the caret in the message box.
    const focusComposer = () => w.script("document.querySelector('textarea.composer-input').focus(); return document.activeElement?.matches('textarea.composer-input');");

    // And with the focus nowhere, which leaves out the caret's blinking.
    const blur = () => w.script('document.activeElement?.blur(); return document.activeElement === document.body;');

    if (!(await focusComposer())) throw new Error('the message box takes no focus');
    await sleep(3000);
    results.idle = await measure(pids);
    await blur();
    await sleep(1000);
    results.idleNoCaret = await measure(pids);

    const row = await waitFor(async () => w.driver.findElement({ css: '.session-row' }), 20000);
    if (!row) throw new Error('the long chat is not listed');
    await row.click();
    if (!(await waitFor(async () => (await count('.msg')) >= messageCount, 60000))) throw new Error(`the long chat shows ${await count('.msg')} messages`);
    if (!(await focusComposer())) throw new Error('the message box takes no focus');
    await sleep(3000);
    results.idleLong = await measure(pids);
    await blur();
    await sleep(1000);
    results.idleLongNoCaret = await measure(pids);

    await w.driver.findElement(byText('button', 'New chat')).click();
    if (!(await waitFor(async () => (await count('.msg')) === 0, 30000))) throw new Error('no new chat');
    await sleep(1000);

    // A command the policy asks about: the dialog opens while the turn runs.
    const command = `sleep ${seconds * 2 + 30}`;
    await w.send(`shell_run ${JSON.stringify({ command, reason: 'Waits a while.' })}`);
    if (!(await waitFor(async () => (await count('.approval-dialog')) === 1, 30000))) throw new Error('no approval dialog');
    if ((await count('.thinking')) !== 1) throw new Error('the turn is not shown running behind the dialog');
    await sleep(1000);
    results.dialog = await measure(pids);

    await w.driver.findElement(byText('button', 'Go ahead')).click();
    if (!(await waitFor(async () => (await statusText()).includes('Running a command'), 30000))) throw new Error('the command did not start');
    await sleep(1000);
    results.running = await measure(pids);
    if (!(await statusText()).includes('Running a command')) throw new Error('the command ended before the measure did');
  } finally {
    await w.close();
  }
  return results;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

try {
  const all = [];
  for (let i = 0; i < runs; i++) {
    all.push(await runOnce(i));
    console.log(`run ${i + 1}: ${JSON.stringify(all.at(-1), (k, v) => (typeof v === 'number' ? Math.round(v * 10) / 10 : v))}`);
  }
  console.log(`\n| state (${seconds} s, median of ${runs}) | web process | app process |\n|---|---|---|`);
  for (const [state, label] of [
    ['idle', 'idle in an empty chat'],
    ['idleLong', `idle in a chat of ${messageCount} messages`],
    ['idleNoCaret', 'idle in an empty chat, no caret'],
    ['idleLongNoCaret', `idle in a chat of ${messageCount} messages, no caret`],
    ['dialog', 'approval dialog over a running turn'],
    ['running', 'running a command'],
  ]) {
    const web = median(all.map((r) => r[state].web));
    const app = median(all.map((r) => r[state].app));
    console.log(`| ${label} | ${web.toFixed(1)} % | ${app.toFixed(1)} % |`);
  }
  const ratio = median(all.map((r) => r.idleLong.web)) / Math.max(0.05, median(all.map((r) => r.idle.web)));
  console.log(`\nweb process idle, long chat against empty chat: ${ratio.toFixed(2)}x`);
} finally {
  removeScratch();
}
