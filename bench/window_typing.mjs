// Benchmark of typing in the real window: 100 characters typed into the
// composer as fast as WebDriver can send them, once in an empty chat and once
// in a chat of 500 messages. It reports how long the keys took to show in the
// box (from each key's event to the frame that drew it, and for the whole
// run), and the CPU time of the web process (and of the app's own process)
// over the run. The window runs under Xvfb, drawn in software, driven through
// the window flows' WebDriver harness, as in bench/window_cpu.mjs.
//
//   node bench/window_typing.mjs [--messages 500] [--keys 100] [--runs 1]
//
// It uses build/default unless ZARN_BIN and ZARN_DEVSERVICE say otherwise.
import { parseArgs } from 'node:util';
import { cpuTicks, removeScratch, TICKS, windowHarness, windowProcesses } from './window_procs.mjs';

const { byText, makeWindow, waitFor } = await windowHarness('window-typing');

const { values: opts } = parseArgs({
  options: {
    messages: { type: 'string', default: '500' },
    keys: { type: 'string', default: '100' },
    runs: { type: 'string', default: '1' },
  },
});
const messageCount = Number(opts.messages);
const keyCount = Number(opts.keys);
const runs = Number(opts.runs);

const cpuSeconds = (pid) => cpuTicks(pid) / TICKS;

// Keys of ordinary text, as a user types them.
const TEXT = 'my wifi drops every few minutes and the printer is offline again ';
const typedText = () => TEXT.repeat(Math.ceil(keyCount / TEXT.length)).slice(0, keyCount);

// Records, for every key, the time from its event to the frame after the box
// took it (the frame that shows it).
const RECORD = `
  const box = document.querySelector('textarea.composer-input');
  box.value = '';
  box.dispatchEvent(new Event('input', { bubbles: true }));
  box.focus();
  if (window.__keyProbe) {
    box.removeEventListener('input', window.__keyProbe.onInput);
    document.removeEventListener('keydown', window.__keyProbe.onKey, true);
  }
  window.__keys = [];
  let pressed = null;
  const onKey = (e) => { pressed = e.timeStamp; };
  const onInput = () => {
    const at = pressed;
    if (at !== null) requestAnimationFrame(() => window.__keys.push(performance.now() - at));
  };
  window.__keyProbe = { onKey, onInput };
  box.addEventListener('input', onInput);
  document.addEventListener('keydown', onKey, true);
  return true;`;

async function typeOnce(w, pids) {
  const text = typedText();
  await w.script(RECORD);
  const cpu0 = { web: cpuSeconds(pids.web), app: cpuSeconds(pids.app) };
  const t0 = process.hrtime.bigint();
  await w.driver.actions().sendKeys(text).perform();
  const shown = await waitFor(async () => (await w.script("return document.querySelector('textarea.composer-input').value;")) === text, 120000, 20);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  if (!shown) throw new Error('the typed text never showed in full');
  const cpu = { web: cpuSeconds(pids.web) - cpu0.web, app: cpuSeconds(pids.app) - cpu0.app };
  const keys = (await w.script('return window.__keys;')).sort((a, b) => a - b);
  const pct = (p) => keys[Math.min(keys.length - 1, Math.floor((keys.length * p) / 100))];
  // Leave the box empty again without sending.
  await w.script("const b = document.querySelector('textarea.composer-input'); b.value = ''; b.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  return { seconds: wall, webCpu: cpu.web, appCpu: cpu.app, keyMedianMs: pct(50), keyP95Ms: pct(95), keyMaxMs: keys.at(-1), framesOver16: keys.filter((k) => k > 16.7).length };
}

async function runOnce(run) {
  const w = makeWindow({ artefacts: 'window-typing' });
  const results = {};
  try {
    await w.open();
    await w.signIn(`typing${run}@example.com`);
    const pids = windowProcesses(w.driverPid);
    if (!pids.web || !pids.app) throw new Error(`window processes not found: ${JSON.stringify(pids)}`);
    const count = (css) => w.script('return document.querySelectorAll(arguments[0]).length;', css);

    // The long chat: a first message through the window, then the rest of
    // its turns straight to the back end (the stand-in's model answers each).
    await w.send('First message of a long chat');
    if (!(await waitFor(async () => (await count('.msg-assistant')) === 1, 30000))) throw new Error('no answer');
    const sessionId = (await w.invoke('list_sessions')).ok?.[0]?.id;
    if (!sessionId) throw new Error('no session');
    for (let i = 1; i < messageCount / 2; i++) {
      const sent = await w.invoke('send_message_v2', { sessionId, message: `Message ${i}: the printer is offline again after the update` });
      if (sent.err) throw new Error(`turn ${i}: ${sent.err}`);
    }

    // The empty chat first.
    await w.driver.findElement(byText('button', 'New chat')).click();
    if (!(await waitFor(async () => (await count('.msg')) === 0 && (await w.driver.findElement({ css: 'textarea.composer-input' }).isEnabled()), 30000))) {
      throw new Error('no empty chat');
    }
    await new Promise((r) => setTimeout(r, 1000));
    results.empty = await typeOnce(w, pids);

    // Then the long chat (the other one in the list), opened as the user does.
    const row = await waitFor(async () => w.driver.findElement({ css: '.session-row:not(.shown)' }), 20000);
    if (!row) throw new Error('the long chat is not listed');
    await row.click();
    if (!(await waitFor(async () => (await count('.msg')) >= messageCount, 60000))) throw new Error(`the long chat shows ${await count('.msg')} messages`);
    await new Promise((r) => setTimeout(r, 2000));
    results.long = await typeOnce(w, pids);
    results.long.messages = await count('.msg');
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
    console.log(`run ${i + 1}: ${JSON.stringify(all.at(-1), (k, v) => (typeof v === 'number' ? Math.round(v * 100) / 100 : v))}`);
  }
  console.log(`\n| ${keyCount} keys (median of ${runs}) | all shown after | per key: median / p95 / max | keys over one frame | web process CPU | app process CPU |\n|---|---|---|---|---|---|`);
  for (const [chat, label] of [
    ['empty', 'empty chat'],
    ['long', `chat of ${messageCount} messages`],
  ]) {
    const m = (k) => median(all.map((r) => r[chat][k]));
    console.log(
      `| ${label} | ${m('seconds').toFixed(2)} s | ${m('keyMedianMs').toFixed(1)} / ${m('keyP95Ms').toFixed(1)} / ${m('keyMaxMs').toFixed(1)} ms | ${m('framesOver16')} | ${m('webCpu').toFixed(2)} s (${((m('webCpu') / keyCount) * 1000).toFixed(1)} ms a key) | ${m('appCpu').toFixed(2)} s |`,
    );
  }
} finally {
  removeScratch();
}
