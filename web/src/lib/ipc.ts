// The page's only way to the back end: named IPC commands with one argument
// object, back-end events and progress channels, through the shell's bridge.

interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, callback: (e: { event: string; payload: unknown }) => void): () => void;
  channel(onmessage: (message: unknown) => void): { id: number; close(): void };
}

function bridge(): Bridge | undefined {
  return (globalThis as { __ZARN_INTERNALS__?: Bridge }).__ZARN_INTERNALS__;
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error('No connection to the application'));
  const answer = b.invoke(cmd, args ?? {}) as Promise<T>;
  return held.has(cmd) ? holdAnswer(cmd, answer) : answer;
}

// Window flows hold the answers of a command (the back end has answered, the
// page does not hear it yet) until they let them go, to show that what the
// user does meanwhile is never lost, however late the answer comes.
const held = new Map<string, Array<() => void>>();

function holdAnswer<T>(cmd: string, answer: Promise<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const deliver = (settle: () => void) => {
      const waiting = held.get(cmd);
      if (waiting) waiting.push(settle);
      else settle();
    };
    answer.then(
      (v) => deliver(() => resolve(v)),
      (e) => deliver(() => reject(e)),
    );
  });
}

export function holdAnswers(cmd: string, hold: boolean) {
  if (hold) {
    if (!held.has(cmd)) held.set(cmd, []);
    return;
  }
  const waiting = held.get(cmd) ?? [];
  held.delete(cmd);
  for (const settle of waiting) settle();
}

// How many answers of the command are held now.
export const heldAnswers = (cmd: string) => held.get(cmd)?.length ?? 0;

export function listen<T = unknown>(event: string, callback: (payload: T) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, (e) => callback(e.payload as T));
}

export interface ProgressChannel {
  id: number;
  close(): void;
}

export function channel<T = unknown>(onmessage: (message: T) => void): ProgressChannel | undefined {
  return bridge()?.channel((m) => onmessage(m as T));
}

// Strips a leading "Agent error:" (any case) and the blanks after it.
export function stripAgentPrefix(text: string): string {
  return text.replace(/^agent error:\s*/i, '');
}

// The text of a failure in any of its three forms: a text, an object with a
// text `code`, or an error whose message is the text.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return stripAgentPrefix(error);
  if (error && typeof error === 'object') {
    const code = (error as { code?: unknown }).code;
    if (typeof code === 'string') return code;
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string') return stripAgentPrefix(message);
  }
  return stripAgentPrefix(String(error));
}

// The error's message or text, for notes that quote the failure.
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof (error as { code?: unknown }).code === 'string') {
    return (error as { code: string }).code;
  }
  return String(error);
}

// The window shell's own operations.
export const shell = {
  showWindow: () => invoke('plugin:window|show'),
  setTitle: (title: string) => invoke('plugin:window|set_title', { title }),
  startDragging: () => invoke('plugin:window|start_dragging'),
  openUrl: (url: string) => invoke('plugin:opener|open_url', { url }),
  restart: () => invoke('plugin:process|restart'),
};
