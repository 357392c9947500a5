// For tests: a mocked bridge whose commands answer from their handlers (a thrown value is the
// back end's error), recording every call.
export type Handler = (args: Record<string, unknown>) => unknown;

export function bridge(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const h = handlers[cmd];
    if (!h) throw `unknown command ${cmd}`;
    return h(args);
  }) as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  return { invoke, calls, called: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}
