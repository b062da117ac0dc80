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
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const which = (name) => execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
process.env.ZARN_BIN ??= path.join(root, 'build/default/app/zarn');
process.env.ZARN_DEVSERVICE ??= path.join(root, 'build/default/devservice/zarn-devservice');
process.env.WEBKIT_WEBDRIVER ??= which('WebKitWebDriver');
process.env.XVFB ??= which('Xvfb');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zarn-window-cpu-'));
process.env.ZARN_E2E_ARTIFACTS ??= path.join(scratch, 'shots', 'webui');

const { byText, makeWindow, waitFor } = await import('../web/e2e/harness.mjs');

const { values: opts } = parseArgs({
  options: { seconds: { type: 'string', default: '10' }, runs: { type: 'string', default: '1' } },
});
const seconds = Number(opts.seconds);
const runs = Number(opts.runs);
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function children() {
  const map = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!map.has(ppid)) map.set(ppid, []);
      map.get(ppid).push(Number(entry));
    } catch {
      /* the process ended meanwhile */
    }
  }
  return map;
}

// The app (the one program WebKitWebDriver starts) and its web process.
function windowProcesses(driverPid) {
  const map = children();
  const found = { app: map.get(driverPid)?.[0] };
  const todo = [...(map.get(found.app) ?? [])];
  while (todo.length) {
    const pid = todo.pop();
    todo.push(...(map.get(pid) ?? []));
    if (fs.readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces')) found.web = pid;
  }
  return found;
}

function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime, stime
}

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
  fs.rmSync(scratch, { recursive: true, force: true });
}
