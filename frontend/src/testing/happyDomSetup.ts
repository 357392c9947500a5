// The DOM tests' page, as far as happy-dom falls short of a browser's.

// The page has no server behind it: a request that no test answers fails at once, as at a
// network error, instead of reaching whatever listens on the page's own address.
interface HappyDomWindow {
  happyDOM?: { settings: { fetch: { interceptor: unknown } } };
}
const happyDOM = (window as unknown as HappyDomWindow).happyDOM;
if (happyDOM) {
  const refuse = ({ request }: { request: Request }): never => {
    throw new TypeError(`Failed to fetch ${request.url}: no server in tests`);
  };
  happyDOM.settings.fetch.interceptor = { beforeAsyncRequest: async (c: { request: Request }) => refuse(c), beforeSyncRequest: refuse };
}

// happy-dom has no alert, confirm or prompt; tests answer them with spies. Unanswered, they act
// as a dismissed dialog.
const dismissed = { alert: undefined, confirm: false, prompt: null };
for (const [name, answer] of Object.entries(dismissed)) {
  if (typeof (window as unknown as Record<string, unknown>)[name] !== 'function') {
    Object.defineProperty(window, name, { configurable: true, writable: true, value: () => answer });
  }
}
