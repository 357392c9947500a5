/*
 * Runs the program's GTK window with a web view inside, serves the page from compiled-in assets
 * over a private URL scheme, and carries traffic both ways. Commands arrive as script messages, go
 * to the handler given to `run`, and are answered by a script posted to the GTK thread. Events
 * from any thread queue in an EventBatcher, and one delivery at a time hands batches to the page
 * until the queue is empty. A shared ViewRef links queued work to the view and is cleared when the
 * window closes. The order is construct, `create_window`, then `run`, which blocks until the
 * window closes or a quit signal arrives.
 */
#include "platform/window_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "support/logging.hpp"
#include "platform/invoke_request.hpp"
#include "platform/reply_encoding.hpp"
#include "support/paths.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/lane_credit.hpp"
#include "platform/paced_wait.hpp"
#include "platform/bench_stamps.hpp"
#include "platform/window_batch.hpp"

namespace platform {

extern const unsigned char kWindowIconPng[];  // generated from icons/32x32.png
// The array is declared without a bound, so its length has to come as a separate symbol.
extern const std::size_t kWindowIconPngSize;

namespace {

constexpr const char* kTarget = "corvane_lib::window";
// The scheme and origin are also spelled out as literals in on_decide_policy and
// on_scheme_request. Change them together, or the page is refused or not found.
constexpr const char* kScheme = "plorin";
constexpr const char* kOrigin = "plorin://app";
using nlohmann::json;


// Owned by the GTK thread; queued callbacks reach the view through it and find it gone after
// the loop has ended.
struct ViewRef {
  // Null until `create_window` has built the view, and again once the window is destroyed or the
  // loop has ended. It is a borrowed pointer without a lock, so read and write it on the GTK
  // thread.
  WebKitWebView* view = nullptr;
  // Set and cleared by on_load_changed, on the GTK thread like `view`.
  bool loaded = false;  // a page of ours has finished loading; events before it are dropped
  EventBatcher events{kWindowBatchBytes, bench_stamps()};  // any thread; see window_batch.hpp
};

// One script waiting for the main loop. The idle source owns it and frees it through free_posted;
// the shared `ref` keeps the ViewRef alive even if the shell has been destroyed by then.
struct Posted {
  std::shared_ptr<ViewRef> ref;
  std::string script;
};

// A command's answer goes out on its own, not behind the events queued for the page.
gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  // Checked here and not when the script was posted: the window may have closed in between, and
  // then the answer is dropped.
  if (p->ref->view)
    webkit_web_view_evaluate_javascript(p->ref->view, p->script.c_str(),
                                        static_cast<gssize>(p->script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// Called by GLib when the source goes away, whether or not run_posted got to run, so the script is
// freed on both paths.
void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// Queues a script for the GTK thread. g_idle_add is safe from any thread, and (unlike
// g_main_context_invoke) never runs the script on the caller's thread.
void post_script(const std::shared_ptr<ViewRef>& ref, std::string script) {
  // Sources of equal priority run in the order they were added, so scripts posted one after
  // another from one thread reach the view in that order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{ref, std::move(script)}, free_posted);
}

// The bridge call's arguments for one event.
std::string event_args(std::string_view name, const json& payload) {
  // Leaves out the enclosing brackets, which EventBatcher adds. The name "selftest:ping" gives the
  // text "selftest:ping", {...} and becomes one array element of the batch. The length of this
  // text is also what counts against a pane's share and credit.
  return fmt::format("{}, {}", dump_safe(json(name)), dump_safe(payload));
}

// Declared ahead because the three functions form a loop: schedule_delivery queues deliver_events,
// which starts a batch whose completion, on_batch_evaluated, calls schedule_delivery again.
gboolean deliver_events(gpointer data);

// Runs one batch (`events`: its JSON text; `taken`: with bench stamps, when it left). The body
// is the same for every batch, so the web view compiles it once.
constexpr const char* kBatchBody = R"JS(const b = window.__plorinBridge;
if (!b) return;
if (taken) window.__plorinTaken = taken;
for (const [n, p, q] of JSON.parse(events)) {
  if (q) window.__plorinQueued = q;
  try { b.event(n, p); } catch (x) {}
})JS";

// Call this only when `push` answered true or when a batch has just finished. One more call would
// start a second chain of deliveries, and two batches could then be with the page at once. The
// source owns a heap copy of the shared pointer, deleted when the source is removed.
void schedule_delivery(const std::shared_ptr<ViewRef>& ref) {
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver_events, new std::shared_ptr<ViewRef>(ref),
                  [](gpointer p) { delete static_cast<std::shared_ptr<ViewRef>*>(p); });
}

// What has to outlive the asynchronous call: the way back to the queue, and the credit of the
// events in the batch. deliver_events allocates it and on_batch_evaluated frees it.
struct BatchRun {
  std::shared_ptr<ViewRef> ref;
  std::vector<LaneCredit::Ticket> credits;
};

// The page has run a batch: its credit goes back, and the next batch (whatever came in
// meanwhile) goes out from the main loop, after the input and drawing that are due.
void on_batch_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  // Takes ownership back first, so the run is freed however the call ended.
  std::unique_ptr<BatchRun> run(static_cast<BatchRun*>(data));
  GError* error = nullptr;
  // The script's result is of no use, but the finish call hands over a reference that has to be
  // released.
  if (JSCValue* value =
          webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  // An error, such as a page that went away during the call, is treated like success. The chain
  // has to go on: the batcher still counts a delivery as under way, and until `take` or `drop_all`
  // ends it, no later push would start a new one.
  if (error) g_error_free(error);
  // Released before the next delivery is scheduled, so a producer held back for credit can queue
  // its output in time for the next batch.
  run->credits.clear();
  // Scheduled even if nothing is queued: the `take` that finds the queue empty is what marks the
  // delivery as over.
  schedule_delivery(run->ref);
}

// GTK thread: hands the next batch to the page; events for a page that is gone or not ours
// yet are dropped, as they always were.
gboolean deliver_events(gpointer data) {
  // The pointer lives in the idle source, which keeps it until this function returns; whatever
  // lasts longer needs its own copy, as BatchRun takes.
  const auto& ref = *static_cast<std::shared_ptr<ViewRef>*>(data);
  // Dropping also ends the delivery in the batcher, so the first event pushed after the page has
  // loaded starts a fresh one. Returning without the drop would leave the batcher busy and the
  // queue growing with nobody to empty it.
  if (!ref->view || !ref->loaded) {
    ref->events.drop_all();
    return G_SOURCE_REMOVE;
  }
  auto batch = ref->events.take();
  // The queue is empty and `take` has marked the delivery as over; the chain stops here until a
  // push answers true.
  if (!batch) return G_SOURCE_REMOVE;
  // The credit moves out of the batch and stays with the run until the page is done, which is what
  // ties a producer's pace to the page and not to this queue.
  auto* run = new BatchRun{ref, std::move(batch->credits)};
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  // The names "events" and "taken" become the parameters of kBatchBody, so they have to match the
  // names used there. The text goes over as a string value, not as script source.
  g_variant_builder_add(&args, "{sv}", "events", g_variant_new_string(batch->json.c_str()));
  // Without bench stamps this is 0, which the script's `if (taken)` skips.
  g_variant_builder_add(&args, "{sv}", "taken", g_variant_new_double(batch->taken));
  // Returns at once; the length -1 means the body ends at its null character. The call takes over
  // the floating dictionary, and on_batch_evaluated receives `run` when the script has finished or
  // failed.
  webkit_web_view_call_async_javascript_function(
      ref->view, kBatchBody, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
      on_batch_evaluated, run);
  return G_SOURCE_REMOVE;
}

// Serialises on the caller's thread, before the batcher's lock is taken, so a large payload does
// not hold up other producers or the GTK thread. An empty `lane` makes the event wait for
// everything queued before it.
void post_event(const std::shared_ptr<ViewRef>& ref, std::string_view name, const json& payload,
                std::string lane, LaneCredit::Ticket credit = {}) {
  if (ref->events.push(event_args(name, payload), std::move(lane), std::move(credit)))
    schedule_delivery(ref);
}

// A fixed self-check of the page bridge (PLORIN_WINDOW_SELFTEST=1): reports the first paint,
// one command answered through `__plorinBridge.resolve`, one back-end event received through
// `__plorinBridge.event`, whether the page's policy refuses eval, and how many self-checks its
// local storage remembers. It calls nothing but the read-only version query.
//
// With PLORIN_WINDOW_SELFTEST_KEYS (JSON: {"write": {"<pane index>": "<input>"}, "watch":
// {"pane": <index>, "pattern": "<regex>"}}), once the panes are up it focuses the first one,
// writes each input to its pane, reports "keys-ready renderers <each pane's, comma-separated>",
// and then, for every printable key that reaches the first pane from the keyboard,
// "key <ms> bytes <n>": the key event's own time stamp to the render that holds the character,
// and the output bytes the page has received so far.
// "watch-seen <lines>" reports the watched pane showing the pattern, with its buffer's lines.
// Each key line also says when the page saw the key and when its echo's event came in (with
// bench stamps, also when the back end queued that event and when its batch left for the page),
// and the key's time stamp in ms since the epoch ("at"). With "stalls": true it also reports
// "stall <ms> at <ms>" (no timer answered for that long, that long after keys-ready), and each
// key and stall line ends with the page's own callbacks over its span ("tl ours ...").
constexpr const char* kSelftestScript = R"JS(((PANES, KEYS) => {
  const report = (m) => window.webkit.messageHandlers.plorinSelftest.postMessage(m);
  requestAnimationFrame(() => requestAnimationFrame(() => report('painted')));
  // The page's modules may still be running when the load finishes: give them a moment.
  const start = Date.now();
  const wait = () => {
    if (window.__plorinBridge) check(window.__plorinBridge);
    else if (Date.now() - start > 10000) report('no-bridge');
    else setTimeout(wait, 20);
  };
  const check = (b) => {
    const resolve = b.resolve.bind(b), event = b.event.bind(b);
    // The version call, then two bodies the page's own bridge never sends: arguments that
    // repeat a member, and a body that repeats `cmd`.
    const probes = {2147483000: 'answered', 2147483001: 'repeated-argument', 2147483002: 'repeated-member'};
    b.resolve = (id, reply) => {
      if (probes[id]) report(probes[id] + ' ' + JSON.stringify(reply)); else resolve(id, reply);
    };
    b.event = (name, payload) => {
      if (name === 'selftest:ping') report('event ' + JSON.stringify(payload));
      if (window.__selftestEvent) window.__selftestEvent(name, payload);
      event(name, payload);
    };
    const post = (text) => window.webkit.messageHandlers.plorinInvoke.postMessage(text);
    post(JSON.stringify({id: 2147483000, cmd: 'plugin:app|version', args: {}}));
    post('{"id":2147483001,"cmd":"plugin:app|version","args":{"a":1,"a":2}}');
    post('{"id":2147483002,"cmd":"nope","cmd":"plugin:app|version","args":{}}');
    let runs = -1;
    try {
      runs = Number(localStorage.getItem('plorin.selftest.runs') || 0);
      localStorage.setItem('plorin.selftest.runs', String(runs + 1));
    } catch (e) {}
    report('storage runs=' + runs);
    let csp = 'missing';
    try { (0, eval)('1'); } catch (e) { csp = 'enforced'; }
    report('installed csp=' + csp + ' origin=' + window.location.origin +
           ' secure=' + window.isSecureContext);
    if (PANES > 0) panes();
  };
  // With PLORIN_WINDOW_SELFTEST_PANES=N: stores a page of N panes for the active startup the
  // way the workspace stores it, reloads, opens the workspace and reports once N terminals are
  // up ("panes N"), so the benchmark can weigh a window with live panes.
  const panes = () => {
    const seeded = sessionStorage.getItem('plorin.selftest.panes') === String(PANES);
    const until = Date.now() + 60000;
    const later = (f) => (Date.now() > until ? report('panes-timeout') : setTimeout(f, 50));
    const seed = () => {
      const key = Object.keys(localStorage).find((k) => /^veskel\.pages\..+\.v1$/.test(k));
      if (!key) return later(seed);
      const ids = Array.from({length: PANES}, (_, i) => 'pane-selftest-' + i);
      const tree = (a, b, dir) => b - a === 1 ? ids[a] : {
        direction: dir, first: tree(a, (a + b) >> 1, dir === 'row' ? 'column' : 'row'),
        second: tree((a + b) >> 1, b, dir === 'row' ? 'column' : 'row'),
        splitPercentage: 100 * ((((a + b) >> 1) - a) / (b - a))};
      localStorage.setItem(key, JSON.stringify({pages: [tree(0, PANES, 'row')], active: 0}));
      sessionStorage.setItem('plorin.selftest.panes', String(PANES));
      location.reload();
    };
    const button = (text) =>
        [...document.querySelectorAll('button')].find((b) => b.textContent.includes(text));
    const open = () => {
      const look = button('Just look around');
      if (look) look.click();
      const terminal = button('\u{1F52C} Terminal');
      if (!terminal) return later(open);
      terminal.click();
      const count = () => {
        const n = document.querySelectorAll('.terminal-pane .xterm').length;
        if (n >= PANES) {
          report('panes ' + n);
          if (KEYS) keys(KEYS);
        } else later(count);
      };
      count();
    };
    if (seeded && KEYS && KEYS.stalls && window.__plorinBridge && window.__plorinTimeline) {
      const b = window.__plorinBridge;
      b.event = window.__plorinTimeline.wrap('bridge', b.event);
    }
    if (seeded) open(); else seed();
  };
  // With "stalls": what the page's own callbacks took over a key's span (or a stall's), all told
  // and by kind, the longest of them, and the longest stretch none of them ran in (ms, and where
  // it began, ms into the span): the rest is the web view's own work, or waiting.
  // Entries go in as their callbacks end, so from the newest back the first to end before the
  // span ends the search.
  const tl = window.__plorinTimeline || [];
  const spanOf = (from, to) => {
    const parts = {};
    const iv = [];
    let longest = ['-', 0, 0];
    for (let i = tl.length - 1; i >= 0; i--) {
      const [s, e, l] = tl[i];
      if (e < from) break;
      if (s > to) continue;
      const a = Math.max(s, from), z = Math.min(e, to);
      parts[l] = (parts[l] || 0) + (z - a);
      if (e - s > longest[1]) longest = [l, e - s, s - from];
      iv.push([a, z]);
    }
    iv.sort((x, y) => x[0] - y[0]);
    let covered = 0, at = from, gap = 0, gapAt = 0;
    for (const [a, z] of iv) {
      if (a > at) { if (a - at > gap) { gap = a - at; gapAt = at - from; } }
      if (z > at) { covered += z - Math.max(a, at); at = z; }
    }
    if (to - at > gap) { gap = to - at; gapAt = at - from; }
    return ' tl ours ' + covered.toFixed(0) + ' gap ' + gap.toFixed(0) + '@' + gapAt.toFixed(0) +
        ' longest ' + longest[0] + ' ' + longest[1].toFixed(0) + '@' + longest[2].toFixed(0) + ' by kind ' +
        Object.entries(parts).filter(([, v]) => v >= 1).sort((x, y) => y[1] - x[1])
            .map(([l, v]) => l + ' ' + v.toFixed(0)).join(', ') + ' |';
  };
  const keys = (o) => {
    const T = window.__plorinTerminals;
    const id = (i) => 'pane-selftest-' + i;
    const typed = id(0);
    const until = Date.now() + 60000;
    const prompts = () => {
      const up = Array.from({length: PANES}, (_, i) => /[$#>%]\s*$/m.test(T.text(id(i)) || ''));
      if (up.every(Boolean)) return start();
      if (Date.now() > until) return report('prompts-timeout');
      setTimeout(prompts, 100);
    };
    const start = () => {
      const tile = document.querySelector('.terminal-pane[data-pane-id="' + typed + '"]');
      tile.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
      const area = tile.querySelector('.xterm-helper-textarea');
      if (area) area.focus();
      let call = 2147483100;
      for (const [i, input] of Object.entries(o.write || {}))
        window.webkit.messageHandlers.plorinInvoke.postMessage(
            JSON.stringify({id: call++, cmd: 'pty_write', args: {id: id(i), input}}));
      const bytes = () => T.ids().reduce((a, p) => a + ((T.stats(p) || {}).bytes || 0), 0);
      const pending = [];
      document.addEventListener('keydown', (e) => {
        if (e.ctrlKey) pending.length = 0;  // a line cleared: keys not seen by now are missed
        if (e.key.length !== 1 || e.ctrlKey) return;
        const x = (pending.length ? pending[pending.length - 1].x : T.cursor(typed).x) + 1;
        pending.push({t0: e.timeStamp, ch: e.key, x, seen: performance.now()});
      }, true);
      // where a slow key's time went: the page seeing the key, the echo's event arriving
      window.__selftestEvent = (name, payload) => {
        if (name !== 'pty-output' || !payload || payload.id !== typed) return;
        for (const p of pending) if (p.echo === undefined) {
          p.echo = performance.now();
          if (window.__plorinQueued) p.queued = window.__plorinQueued - performance.timeOrigin;
          if (window.__plorinTaken) p.taken = window.__plorinTaken - performance.timeOrigin;
          break;
        }
      };
      T.onRender(typed, () => {
        if (pending.length === 0) return;
        const c = T.cursor(typed), now = performance.now();
        while (pending.length && c.x >= pending[0].x && c.line[pending[0].x - 1] === pending[0].ch) {
          const p = pending.shift();
          report('key ' + (now - p.t0).toFixed(2) + ' bytes ' + bytes() +
                 ' rest ' + Math.round(T.feed ? T.feed().backgroundMs : 0) +
                 ' seen ' + (p.seen - p.t0).toFixed(1) +
                 ' echo ' + (p.echo === undefined ? '-' : (p.echo - p.t0).toFixed(1)) +
                 (p.queued === undefined ? '' : ' queued ' + (p.queued - p.t0).toFixed(1) +
                  ' taken ' + (p.taken - p.t0).toFixed(1)) +
                 ' at ' + (performance.timeOrigin + p.t0).toFixed(1) +
                 (o.stalls ? spanOf(p.t0, now) : ''));
        }
      });
      if (o.watch) {
        const re = new RegExp(o.watch.pattern);
        const look = () => {
          const text = T.text(id(o.watch.pane)) || '';
          if (re.test(text.split('\n').slice(-20).join('\n')))
            report('watch-seen ' + text.split('\n').length);
          else setTimeout(look, 250);
        };
        look();
      }
      report('keys-ready renderers ' +
             Array.from({length: PANES}, (_, i) => T.renderer(id(i))).join(','));
      // "stall <ms> at <ms>": the page's main thread answered no timer for that long, that
      // long after keys-ready (a slow frame, or a long task)
      if (o.stalls) {
        const ready = performance.now();
        let last = ready;
        const tick = () => {
          const now = performance.now();
          if (now - last > 50)
            report('stall ' + (now - last).toFixed(0) + ' at ' + (last - ready).toFixed(0) +
                   spanOf(last, now));
          last = now;
          if (now - ready < 120000) setTimeout(tick, 10);
        };
        setTimeout(tick, 10);
      }
    };
    prompts();
  };
  wait();
}))JS";

// With the self-check's keys timing stalls: from the document's start, every callback the page
// hands the web view (frames, named by their source; timers, messages, events, observers) and
// every JSON parse is timed into `__plorinTimeline`, so a slow key can tell the page's own work
// from the web view's. The batches' own events are added once the bridge is up.
constexpr const char* kTimelineScript = R"JS((() => {
  const tl = [];
  const wrap = (label, f) => function(...a) {
    const s = performance.now();
    try { return f.apply(this, a); } finally {
      tl.push([s, performance.now(), label]);
      if (tl.length > 40000) tl.splice(0, 20000);
    }
  };
  tl.wrap = wrap;
  window.__plorinTimeline = tl;
  const raf = window.requestAnimationFrame.bind(window);
  const named = (cb) => 'frame ' + (cb.name || String(cb).slice(0, 40)).replace(/[\s,:|]+/g, ' ');
  window.requestAnimationFrame = (cb) => raf(wrap(named(cb), cb));
  for (const n of ['setTimeout', 'setInterval']) {
    const f = window[n].bind(window);
    window[n] = (cb, ms, ...a) => f(typeof cb === 'function' ? wrap('timer', cb) : cb, ms, ...a);
  }
  if (window.requestIdleCallback) {
    const f = window.requestIdleCallback.bind(window);
    window.requestIdleCallback = (cb, o) => f(wrap('idle', cb), o);
  }
  const add = EventTarget.prototype.addEventListener, rm = EventTarget.prototype.removeEventListener;
  const wrapped = new WeakMap();
  EventTarget.prototype.addEventListener = function(type, l, opt) {
    if (typeof l !== 'function') return add.call(this, type, l, opt);
    let m = wrapped.get(l);
    if (!m) wrapped.set(l, m = {});
    return add.call(this, type, m[type] || (m[type] = wrap(type, l)), opt);
  };
  EventTarget.prototype.removeEventListener = function(type, l, opt) {
    const m = typeof l === 'function' && wrapped.get(l);
    return rm.call(this, type, (m && m[type]) || l, opt);
  };
  const port = Object.getOwnPropertyDescriptor(MessagePort.prototype, 'onmessage');
  Object.defineProperty(MessagePort.prototype, 'onmessage', {
    configurable: true,
    get() { return port.get.call(this); },
    set(f) { port.set.call(this, typeof f === 'function' ? wrap('port', f) : f); },
  });
  for (const n of ['ResizeObserver', 'IntersectionObserver', 'MutationObserver']) {
    const C = window[n];
    if (C) window[n] = class extends C { constructor(cb, o) { super(wrap(n, cb), o); } };
  }
  const parse = JSON.parse;
  JSON.parse = wrap('json', parse);
})())JS";

// Seconds between the web process's checks of its own memory use.
constexpr double kMemoryPollSeconds = 300;

// The compiled-in 32 x 32 icon; null when it does not decode.
GdkPixbuf* window_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  // Both calls have to succeed: decoding may finish only in the close, which is also where a
  // cut-off image is reported.
  if (gdk_pixbuf_loader_write(loader, kWindowIconPng, kWindowIconPngSize, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it returns, so a reference is taken before the loader is
    // released. The caller has to unref the icon.
    if (icon) g_object_ref(icon);
  } else {
    // GdkPixbuf expects a loader to be closed before its last reference goes, also after a failed
    // write. If it was the close that failed, closing again does nothing.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

// Gives the text of a script message, or an empty string if the page posted something other than a
// string. `value` belongs to `result` and is not released here, while the characters from
// jsc_value_to_string are a copy to free.
std::string js_string_of(WebKitJavascriptResult* result) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  JSCValue* value = webkit_javascript_result_get_js_value(result);
#pragma GCC diagnostic pop
  if (!jsc_value_is_string(value)) return {};
  char* s = jsc_value_to_string(value);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// One object stands for the window, the event emitter and the plugin host, so all three share
// `ref_`. GTK and WebKit call the static `on_...` functions with the shell as user data, on the
// thread that runs the main loop. `emit`, `emit_paced` and the dialog methods do their GTK work
// through queued callbacks, so they can be called from other threads.
class GtkWindowShell final : public WindowShell, public events::Emitter, public PluginHost {
 public:
  explicit GtkWindowShell(const app_config::Context& context)
      : context_(context), started_(std::chrono::steady_clock::now()) {
    const char* s = std::getenv("PLORIN_WINDOW_SELFTEST");
    // Just the value "1" turns the self-check on; the two settings below are ignored without it.
    selftest_ = s && std::string_view(s) == "1";
    // Text that is not a number gives 0, and 0 skips the pane stage in the script. Larger values
    // are capped: "100" becomes 64 and "-3" becomes 0.
    if (const char* n = std::getenv("PLORIN_WINDOW_SELFTEST_PANES"); selftest_ && n)
      selftest_panes_ = std::clamp(std::atoi(n), 0, 64);
    if (const char* k = std::getenv("PLORIN_WINDOW_SELFTEST_KEYS"); selftest_ && k) {
      // Parsed with exceptions off: bad JSON gives a discarded value, which is not an object, so
      // `selftest_keys_` stays "null" and the script skips its key stage.
      const json keys = json::parse(k, nullptr, false);
      if (keys.is_object()) {
        // Written out again from the parsed value, because this text is placed in a script as an
        // argument and has to be exactly one JSON value.
        selftest_keys_ = dump_safe(keys);
        selftest_timeline_ = keys.value("stalls", false);
      }
    }
    // libnotify has to be initialised before a notification is shown. The result is kept, since it
    // decides both what `notifications_permitted` says and whether the destructor has anything to
    // undo.
    notifications_ = notify_init(context_.product_name.c_str());
  }

  ~GtkWindowShell() override {
    // Callbacks still queued hold their own share of the ViewRef, so it can outlive the shell;
    // with the pointer cleared they find no view.
    ref_->view = nullptr;
    if (notifications_) notify_uninit();
  }

  events::Emitter& emitter() override { return *this; }
  PluginHost& plugin_host() override { return *this; }

  // ---- events ------------------------------------------------------------------------------
  void emit(std::string_view name, const json& payload) override {
    // The empty lane makes this event a barrier: it leaves after everything queued earlier, and
    // later pane output cannot pass it.
    post_event(ref_, name, payload, {});
  }

  // An empty lane would make the event one that waits for every other: a pane always has an id.
  void emit_paced(std::string_view name, const json& payload, std::string_view lane,
                  const std::function<bool()>& stop) override {
    // Built before the credit is asked for, since the serialised size is the amount to acquire.
    std::string args = event_args(name, payload);
    // The ticket travels with the event through the queue and the batch, and is given back in
    // on_batch_evaluated once the page has run it. Events dropped for want of a page give theirs
    // back when they are destroyed.
    auto credit = paced_->acquire(lane, args.size(), stop);
    if (ref_->events.push(std::move(args), lane.empty() ? std::string("-") : std::string(lane),
                          std::move(credit)))
      schedule_delivery(ref_);
  }

  // ---- window ------------------------------------------------------------------------------
  std::expected<void, std::string> create_window() override {
    const auto& w = context_.window;
    const auto store = paths::app_dir() / "webview";
    // Fixed directories under the program's own folder let the page's local storage survive a
    // restart; the self-check's run counter relies on this. The argument list is read in pairs and
    // ends at the null.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (store / "data").c_str(), "base-cache-directory",
        (store / "cache").c_str(), nullptr);
    // The web process measures its own memory every poll, on its main thread, by reading its
    // mappings from /proc: 60-130 ms with the terminals' scrollback and the GL buffers, a stall
    // that typing ran into every 30 s (the default). Memory pressure is still acted on, later.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
    // The data manager and the memory settings can be given only while the context is constructed,
    // which is why both are prepared first.
    web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                   data, "memory-pressure-settings", pressure,
                                                   nullptr));
    // The context keeps its own copy of the settings and its own reference to the data manager, so
    // ours are released.
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    // Registered before anything is loaded, since the first request, for index.html, already comes
    // through on_scheme_request. The shell is passed as a bare pointer, so it has to outlive the
    // requests.
    webkit_web_context_register_uri_scheme(web_context_, kScheme, on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Makes the page a secure context, without which the web view withholds some web APIs. The
    // self-check reports the outcome as "secure=".
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The signal is connected before the handler is registered, so no message can arrive unheard.
    // The part after "::" has to equal the registered name, which is also the one the page uses
    // under window.webkit.messageHandlers.
    g_signal_connect(content, "script-message-received::plorinInvoke",
                     G_CALLBACK(on_invoke_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "plorinInvoke");
    // In a normal run this channel does not exist, and a page that tried to post to it would find
    // no such handler.
    if (selftest_) {
      g_signal_connect(content, "script-message-received::plorinSelftest",
                       G_CALLBACK(on_selftest_message), this);
      webkit_user_content_manager_register_script_message_handler(content, "plorinSelftest");
      if (selftest_timeline_) {
        // Injected at document start because it replaces functions such as setTimeout,
        // addEventListener and JSON.parse. Callbacks registered before the replacement would be
        // missing from the timeline.
        WebKitUserScript* timeline = webkit_user_script_new(
            kTimelineScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, timeline);
        webkit_user_script_unref(timeline);
      }
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_user_agent(settings, w.user_agent.c_str());
    webkit_settings_set_enable_developer_extras(settings, w.devtools);
    // The page comes from its own scheme and not from file URLs, so neither file permission is
    // needed.
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

    // The context and the content manager can be set only at construction. The new view has a
    // floating reference, which the window takes over in gtk_container_add below.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content, "settings", settings,
                                         nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    // From here posted scripts can reach the view; events are still dropped until on_load_changed
    // has seen one of our pages finish.
    ref_->view = view_;
    // Connected before the first load, so that the opening navigation passes the policy check and
    // its end sets `loaded`.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    // The flag says which fields of `hints` count; the zeros in the others are not applied.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_role(GTK_WINDOW(window_), w.label.c_str());
    if (GdkPixbuf* icon = window_icon()) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
    // The window now owns the view and destroys it along with itself, which is why on_destroy has
    // to clear the pointer in `ref_`.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    logging::event(logging::Level::Info, kTarget, "window created",
                   {{"label", w.label}, {"width", w.width}, {"height", w.height}});
    // Asked for now, so the web process starts while the setup hook runs. Its signals, the
    // page's invocations among them, are delivered by the main loop, which runs only once `run`
    // has the command handler, after the hook.
    webkit_web_view_load_uri(view_, fmt::format("{}/index.html", kOrigin).c_str());
    return {};
  }

  int run(InvokeHandler handler, std::function<bool()> quit_pending) override {
    handler_ = std::move(handler);
    // These handlers run as main loop sources and not in signal context, so on_quit_signal may log
    // and call GTK.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, this);
    // Asked after the handlers are installed: a quit that came earlier is seen here, and one that
    // comes later is seen by the loop. Asking first would leave a gap between the two. If a quit
    // is pending, the window is never shown and the loop never starts.
    if (quit_pending && quit_pending()) {
      logging::event(logging::Level::Info, "lifecycle", "shutting down");
    } else {
      gtk_widget_show_all(window_);
      gtk_main();
    }
    ref_->view = nullptr;  // queued answers after this point go nowhere
    // Releases whatever the handler captured. Should a page message still come in,
    // on_invoke_message finds no handler and answers that the window is closing.
    handler_ = nullptr;
    logging::event(logging::Level::Info, kTarget, "window closed");
    return 0;
  }

  // ---- dialogs -----------------------------------------------------------------------------
  void open_dialog(const OpenDialogOptions& options, commands::Responder respond) override {
    // The options are copied because the callback runs after this method has returned. It runs on
    // the GTK thread, and the answer comes later still, from the chooser's response signal.
    on_gtk_thread([this, options, respond = std::move(respond)]() mutable {
      // An empty title and the null button labels leave the choice of text to GTK. A native
      // chooser is not a widget and no container owns it, so on_chooser_response has to release
      // it.
      auto* chooser = gtk_file_chooser_native_new(
          options.title.empty() ? nullptr : options.title.c_str(), GTK_WINDOW(window_),
          options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
          nullptr, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
      if (!options.default_path.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                            options.default_path.c_str());
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
      auto* state = new DialogState{std::move(respond), options.multiple};
      // The signal connection owns `state`: it is deleted when the connection goes, which happens
      // when the chooser is released after answering.
      g_signal_connect_data(chooser, "response", G_CALLBACK(on_chooser_response), state,
                            [](gpointer p, GClosure*) { delete static_cast<DialogState*>(p); },
                            GConnectFlags(0));
      // Does not wait for the user, so the main loop and event delivery go on while the dialog is
      // open.
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
  }

  void message_dialog(const MessageDialogOptions& options, commands::Responder respond) override {
    on_gtk_thread([this, options, respond = std::move(respond)]() mutable {
      // A kind other than "warning" or "error" is shown as plain information.
      GtkMessageType type = GTK_MESSAGE_INFO;
      if (options.kind == "warning") type = GTK_MESSAGE_WARNING;
      else if (options.kind == "error") type = GTK_MESSAGE_ERROR;
      // The message is passed as an argument to "%s", so a percent sign in it is shown and not
      // read as a format. There are no stock buttons because the caller's labels are added below.
      GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, type,
                                                 GTK_BUTTONS_NONE, "%s", options.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
      if (options.cancel_label)
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label->c_str(),
                              GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      // Without a cancel label the OK label stands in for it. With one button "Close", leaving
      // through Escape also answers "Close", so the caller never gets a label it did not supply.
      auto* state = new MessageState{std::move(respond), options.ok_label,
                                     options.cancel_label.value_or(options.ok_label)};
      g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), state,
                            [](gpointer p, GClosure*) { delete static_cast<MessageState*>(p); },
                            GConnectFlags(0));
      gtk_widget_show_all(dialog);
    });
  }

  // ---- notifications -----------------------------------------------------------------------
  bool notifications_permitted() override { return notifications_; }

  std::expected<void, std::string> notify(const std::string& title,
                                          const std::string& body) override {
    // An empty body is passed as null, meaning no body text.
    NotifyNotification* n =
        notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    // The reference is ours alone to drop, on success and on failure, and `error` does not depend
    // on it.
    g_object_unref(n);
    if (shown) return {};
    std::string what = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("failed to show the notification: {}", what));
  }

 private:
  struct DialogState {
    commands::Responder respond;
    bool multiple;
  };
  struct MessageState {
    commands::Responder respond;
    std::string ok_label, cancel_label;
  };

  // Runs `fn` on the GTK thread (queued, so also safe from it).
  template <class F>
  static void on_gtk_thread(F fn) {
    // The function is moved to the heap because the caller's frame is gone when the idle source
    // runs. The source runs it once and then deletes it; std::function requires that what the
    // lambda captures can be copied.
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  static void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* state = static_cast<DialogState*>(data);
    // Stays null when the user cancels or closes the dialog. Otherwise the answer is an array if
    // several files were allowed, even for one choice, as in ["/a"], and a plain string "/a" if
    // not.
    json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      json paths = json::array();
      for (GSList* f = files; f; f = f->next) {
        // The JSON value copies the path, so the original can be freed at once. GTK hands over
        // both the names and the list, and g_slist_free releases just the list nodes.
        paths.push_back(static_cast<const char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
      if (state->multiple) answer = std::move(paths);
      else if (!paths.empty()) answer = paths[0];
    }
    // Answer first: dropping the reference on the next line ends the chooser and, with its signal
    // connection, `state`.
    state->respond(answer);
    g_object_unref(dialog);
  }

  static void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* state = static_cast<MessageState*>(data);
    // Cancel, Escape and closing the dialog all give something other than OK and count as the
    // cancel label.
    state->respond(response == GTK_RESPONSE_OK ? state->ok_label : state->cancel_label);
    // Comes after the answer because destroying the dialog breaks the connection that owns
    // `state`.
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  static gboolean on_quit_signal(gpointer) {
    logging::event(logging::Level::Info, "lifecycle", "shutting down");
    gtk_main_quit();
    // Keeps the source installed, so a second signal during shutdown comes here again and does not
    // kill the process by its default action.
    return G_SOURCE_CONTINUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    // The view is destroyed along with the window, so scripts and batches still queued must no
    // longer find it.
    self->ref_->view = nullptr;
    // Dialog callbacks that are still queued read this for their parent and would otherwise use a
    // destroyed window.
    self->window_ = nullptr;
    gtk_main_quit();
  }

  // The page's invocation: parsed here, run elsewhere, answered through the bridge.
  static void on_invoke_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    const std::string text = js_string_of(result);
    auto request = read_invoke_request(text);
    // A refused request still carries the envelope, so its id can be read and the refusal sent to
    // the right call.
    const json& message = request ? request->envelope : request.error().envelope;
    // Without an object, or below without an integer id, there is no call to answer, so the
    // message is logged and dropped.
    if (!message.is_object()) {
      logging::event(logging::Level::Warn, kTarget, "page sent a message that is not JSON");
      return;
    }
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) {
      logging::event(logging::Level::Warn, kTarget, "page sent a message without an id");
      return;
    }
    const std::int64_t call_id = id->get<std::int64_t>();
    // The answer may come from another thread and long after this function returns, so the
    // responder captures the shared ViewRef and not the shell.
    auto ref = self->ref_;
    commands::Responder respond = [ref, call_id](commands::Reply reply) {
      // For call 7 the script ends in resolve(7, ...). The test in front of it makes the script do
      // nothing on a page that has not set up its bridge.
      post_script(ref,
                  fmt::format("window.__plorinBridge && window.__plorinBridge.resolve({}, {})",
                              call_id, encode_reply(std::move(reply))));
    };
    // A refused body or arguments that repeat a member: the call's answer is the refusal.
    if (!request) return respond(std::unexpected(std::move(request.error().message)));
    std::string name = std::move(request->cmd);
    json args = std::move(request->args);
    if (self->selftest_)
      logging::event(logging::Level::Info, kTarget, "page invoked", {{"cmd", name}, {"id", call_id}});
    // The handler is set only while `run` is active. Outside that time the call is answered with
    // an error, so the page is not left waiting.
    if (self->handler_)
      self->handler_(std::move(name), std::move(args), self->context_.window.label,
                     std::move(respond));
    else
      respond(std::unexpected(std::string("the window is closing")));
  }

  static void on_selftest_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    const std::string what = js_string_of(result);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - self->started_)
                        .count();
    // One line per report, for a program reading standard output: the text from the page, the
    // process id, and the milliseconds since the shell was constructed.
    std::printf("PLORIN_SELFTEST %s pid=%d ms=%lld\n", what.c_str(), static_cast<int>(::getpid()),
                static_cast<long long>(ms));
    // Standard output into a pipe is buffered in blocks, and the reader needs each report when it
    // happens.
    std::fflush(stdout);
    logging::event(logging::Level::Info, kTarget, "selftest", {{"report", what}, {"ms", ms}});
    // The script sends "installed" after it has hooked the bridge's `event`, so a ping sent now is
    // sure to be noticed. It takes the usual way through the batcher and comes back as an "event"
    // report.
    if (what.starts_with("installed"))
      self->emit("selftest:ping", json{{"from", "back end"}});
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    // Cleared as soon as a new load starts, so events are not handed to a page on its way out;
    // they are dropped until the new page has finished.
    if (event == WEBKIT_LOAD_STARTED) self->ref_->loaded = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    // about:blank passes the navigation policy but does not match here, so it gets no events.
    self->ref_->loaded = uri && std::string_view(uri).starts_with(kOrigin);
    logging::event(logging::Level::Info, kTarget, "page loaded",
                   {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - self->started_)
                               .count()}});
    if (self->selftest_) {
      // The script is an argument and not the format string, since its braces would be read as
      // placeholders. It is a function in parentheses, so adding (4, null) calls it with four
      // panes and no keys. It runs after each finished load: the pane stage stores its layout,
      // reloads the page, and the second run finds the mark in session storage and opens the
      // workspace.
      const std::string script = fmt::format("{}({}, {})", kSelftestScript, self->selftest_panes_,
                                             self->selftest_keys_);
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  }

  // Only our own origin is shown in the window; links elsewhere go through the opener plugin.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // A response decision is of another type, so the cast below would not hold for it. FALSE
    // leaves it to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string_view target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (target.starts_with("plorin://app/") || target == "plorin://app" ||
         target == "about:blank"))
      return FALSE;
    logging::event(logging::Level::Warn, kTarget, "navigation refused",
                   {{"scheme", std::string(target.substr(0, target.find(':')))}});
    // The decision is settled here, and TRUE tells WebKit not to apply its own default as well.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no second window
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer) {
    logging::event(logging::Level::Error, kTarget, "web process ended",
                   {{"reason", static_cast<int>(reason)}});
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    // "plorin://app/<target>": only our one host, the target handed on still percent-encoded.
    constexpr std::string_view prefix = "plorin://app";
    std::optional<assets::Served> served;
    if (uri.starts_with(prefix) &&
        (uri.size() == prefix.size() || uri[prefix.size()] == '/' || uri[prefix.size()] == '?')) {
      std::string target(uri.substr(prefix.size()));
      if (target.empty() || target[0] != '/') target.insert(0, "/");
      served = assets::serve(*self->context_.assets, target);
    }
    // A foreign host and an unknown asset end in the same "not found", and each request is
    // finished one way or the other.
    if (!served) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The body is moved to the heap and wrapped without another copy. The pointer is taken after
    // the move, because moving a short string changes where its characters are.
    auto* body = new std::string(std::move(served->body));
    // The string is deleted with the last reference to `bytes`. The stream holds one of them, so
    // WebKit can go on reading after this function has released its own.
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    // Taken from the entry that was served and not from the address, which may name no file. The
    // body was moved out of `served`, but `entry` was not.
    const std::string type(assets::content_type(served->entry->path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The page's policy travels as a header on each asset response, and the self-check's "csp="
    // report shows whether it refuses eval.
    soup_message_headers_append(headers, "Content-Security-Policy",
                                self->context_.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The page's engine will not guess a type with this header, so a script or style sheet with
    // the wrong content type is not loaded.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Held by reference, so the context has to outlive the shell.
  const app_config::Context& context_;
  std::chrono::steady_clock::time_point started_;
  bool selftest_ = false;
  int selftest_panes_ = 0;  // PLORIN_WINDOW_SELFTEST_PANES
  bool selftest_timeline_ = false;  // "stalls" in PLORIN_WINDOW_SELFTEST_KEYS
  std::string selftest_keys_ = "null";  // PLORIN_WINDOW_SELFTEST_KEYS, as a script literal
  bool notifications_ = false;
  // Shared with each queued script, delivery and responder, and so never replaced while the shell
  // lives.
  std::shared_ptr<ViewRef> ref_ = std::make_shared<ViewRef>();
  // One pool for all paced events, with the account kept by lane.
  std::shared_ptr<LaneCredit> paced_ = LaneCredit::create(kPacedLaneBytes, kPacedStallLimit);
  WebKitWebContext* web_context_ = nullptr;
  // Borrowed from the window, which owns the view after `create_window`. Queued work goes through
  // `ref_->view` instead, since this copy is not cleared.
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  InvokeHandler handler_;
};

}  // namespace

// The program name has to be set before GTK starts, which reads it during initialisation. Answers
// null when GTK cannot open a display, so the caller has to test for that.
std::unique_ptr<WindowShell> make_window_shell(const app_config::Context& context) {
  // The desktop ties the window to its menu entry by this name (X11 WM_CLASS, Wayland app id),
  // which the installed desktop entry carries as StartupWMClass and file name.
  g_set_prgname(context.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkWindowShell>(context);
}

}  // namespace platform

// Has C linkage and default visibility so that it can be looked up in the loaded module by its
// plain name. The caller owns the shell it gets. Null means a version mismatch, no display, or a
// failed construction, and the context has to stay alive as long as the shell.
extern "C" __attribute__((visibility("default"))) platform::WindowShell* plorin_window_shell_create(
    const char* version, const app_config::Context* context) {
  // The module reaches into the program's own code (logging, assets, the dispatcher types),
  // so it only runs inside the build it came from.
  if (!version || !context || std::string_view(version) != PLORIN_APP_VERSION) {
    logging::event(logging::Level::Warn, "lifecycle", "window module of another version",
                   {{"module", PLORIN_APP_VERSION}, {"program", version ? version : ""}});
    return nullptr;
  }
  // Exceptions stop here and become a log entry and a null result, so the caller of this C entry
  // point has one kind of failure to handle.
  try {
    return platform::make_window_shell(*context).release();
  } catch (const std::exception& e) {
    logging::event(logging::Level::Error, "lifecycle", "window shell failed",
                   {{"error", e.what()}});
    return nullptr;
  }
}
