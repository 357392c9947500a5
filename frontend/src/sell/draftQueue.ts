// At most `limit` tasks run at once; the rest wait in order and start as places free up. Each
// draft is a `claude -p` of up to 150 s, so a full inbox drafted together must not start one
// agent process per mail.
export const MAX_PARALLEL_DRAFTS = 3;

export function createLimiter(limit: number = MAX_PARALLEL_DRAFTS) {
  let running = 0;
  const waiting: (() => void)[] = [];
  const next = () => {
    if (running >= limit) return;
    const start = waiting.shift();
    if (start) start();
  };
  return {
    run<T>(task: () => Promise<T>): Promise<T> {
      return new Promise<T>((resolve, reject) => {
        waiting.push(() => {
          running += 1;
          let p: Promise<T>;
          try {
            p = task();
          } catch (e) {
            p = Promise.reject(e);
          }
          p.then(resolve, reject).finally(() => {
            running -= 1;
            next();
          });
        });
        next();
      });
    },
    get running() {
      return running;
    },
    get waiting() {
      return waiting.length;
    },
  };
}

export type Limiter = ReturnType<typeof createLimiter>;
