// The app's bridge as the unit tests fake it: each command is answered by its
// handler in the table of the moment (a command without one fails), and every
// call is reported to `record` first.
export type Handler = (args: Record<string, unknown>) => unknown;

export function installFakeBridge(
  table: () => Record<string, Handler>,
  record: (cmd: string, args: Record<string, unknown>) => void,
): void {
  (globalThis as { __ZARN_INTERNALS__?: unknown }).__ZARN_INTERNALS__ = {
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      record(cmd, args);
      const h = table()[cmd];
      if (!h) throw new Error(`no handler for ${cmd}`);
      return h(args);
    },
    listen: () => () => {},
    channel: () => ({ id: 0, close() {} }),
  };
}
