// What the window benchmarks share: the environment the window flows'
// harness reads (build/default unless ZARN_BIN and ZARN_DEVSERVICE say
// otherwise), and the processes of the window with their CPU time, read from
// /proc/<pid>/stat.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const which = (name) => execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();

let scratch = null;

// Sets the harness's environment, with the screenshots in a scratch folder
// named after the benchmark, and answers the harness.
export async function windowHarness(name) {
  process.env.ZARN_BIN ??= path.join(root, 'build/default/app/zarn');
  process.env.ZARN_DEVSERVICE ??= path.join(root, 'build/default/devservice/zarn-devservice');
  process.env.WEBKIT_WEBDRIVER ??= which('WebKitWebDriver');
  process.env.XVFB ??= which('Xvfb');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), `zarn-${name}-`));
  process.env.ZARN_E2E_ARTIFACTS ??= path.join(scratch, 'shots', 'webui');
  return import('../web/e2e/harness.mjs');
}

// Removes the scratch folder once the benchmark is done.
export function removeScratch() {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
}

export const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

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
export function windowProcesses(driverPid) {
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

// Clock ticks of CPU (user plus system) the process has used.
export function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime, stime
}
