// Benchmark of what waiting costs in the real window: the CPU share of the
// web process (and of the app's own process) while the window is idle, while
// the approval dialog is open over a running turn, and while a command runs
// with "Running a command" shown. The window runs under Xvfb, drawn in
// software, and is driven through the window flows' WebDriver harness; the
// figures come from /proc/<pid>/stat (user plus system time over wall time).
//
//   node bench/window_cpu.mjs [--seconds 10] [--runs 1]
//
// It uses build/default unless ZARN_BIN and ZARN_DEVSERVICE say otherwise.
import { parseArgs } from 'node:util';
import { cpuTicks, removeScratch, TICKS, windowHarness, windowProcesses } from './window_procs.mjs';

const { byText, makeWindow, waitFor } = await windowHarness('window-cpu');

const { values: opts } = parseArgs({
  options: { seconds: { type: 'string', default: '10' }, runs: { type: 'string', default: '1' } },
});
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

    await sleep(3000);
    results.idle = await measure(pids);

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
    ['idle', 'idle'],
    ['dialog', 'approval dialog over a running turn'],
    ['running', 'running a command'],
  ]) {
    const web = median(all.map((r) => r[state].web));
    const app = median(all.map((r) => r[state].app));
    console.log(`| ${label} | ${web.toFixed(1)} % | ${app.toFixed(1)} % |`);
  }
} finally {
  removeScratch();
}
